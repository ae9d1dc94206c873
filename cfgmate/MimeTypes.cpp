// The MIME type table of this process: the file's lines, looked up by extension.
#include "cfgmate/MimeTypes.h"

#include "cfgmate/CacheLock.h"
#include "cfgmate/ConfigAccess.h"
#include "cfgmate/ConfigCache.h"
#include "cfgmate/Export.h"
#include "cfgmate/MessageQueue.h"
#include "cfgmate/cfgmate.h"
#include "platform/FileWrite.h"
#include "platform/UniqueFd.h"
#include "platform/ipc/Win32Errors.h"
#include "platform/Win32Types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace cfgmate {

namespace {

constexpr std::size_t kLineLimit = 255;   // characters of one line, without its NUL

// Index of the first character after the run of TABs that starts at the first TAB at
// or after from; 0 when there is no TAB or nothing follows the run.
std::uint16_t AfterTabRun(std::string_view text, std::size_t from) {
    std::size_t tab = text.find('\t', from);
    if (tab == std::string_view::npos) return 0;
    std::size_t next = text.find_first_not_of('\t', tab);
    if (next == std::string_view::npos) return 0;
    return static_cast<std::uint16_t>(next);
}

std::string_view FieldAt(std::string_view text, std::size_t start) {
    std::string_view rest = text.substr(start);
    return rest.substr(0, rest.find('\t'));
}

}  // namespace

MimeLine MimeLine::FromText(std::string_view line) {
    MimeLine result;
    line = line.substr(0, std::min(line.find('\0'), kLineLimit));
    std::memcpy(result.text.data(), line.data(), line.size());
    result.text[line.size()] = '\0';
    result.extensionLength = static_cast<std::uint16_t>(std::min(line.find('\t'), line.size()));
    result.typeStart = AfterTabRun(line, 0);
    if (result.typeStart != 0) result.encodingStart = AfterTabRun(line, result.typeStart);
    return result;
}

std::string_view MimeLine::Extension() const { return {text.data(), extensionLength}; }

std::string_view MimeLine::Type() const {
    if (typeStart == 0) return {};
    return FieldAt(text.data(), typeStart);
}

std::string_view MimeLine::Encoding() const {
    if (encodingStart == 0) return {};
    return FieldAt(text.data(), encodingStart);
}

MimeTable MimeTable::Parse(std::string_view content) {
    MimeTable table;
    std::size_t pos = 0;
    while (pos < content.size()) {
        // One read of at most 255 characters that stops after a line feed.
        std::size_t take = std::min(kLineLimit, content.size() - pos);
        std::string_view piece = content.substr(pos, take);
        std::size_t feed = piece.find('\n');
        if (feed != std::string_view::npos) piece = piece.substr(0, feed + 1);
        pos += piece.size();
        if (!piece.empty() && piece.back() == '\n') {
            piece.remove_suffix(1);
            if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        } else if (!piece.empty() && piece.back() == '\r' && pos < content.size() && content[pos] == '\n') {
            // The cut after 255 characters fell inside a CR LF: it still ends this line,
            // as a text-mode read takes it.
            piece.remove_suffix(1);
            ++pos;
        }
        if (piece.empty()) continue;
        table.lines.push_back(MimeLine::FromText(piece));
    }
    std::reverse(table.lines.begin(), table.lines.end());
    table.BuildIndex();
    return table;
}

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

void MimeTable::BuildIndex() {
    firstLine.clear();
    longestExtension = 0;
    std::string key;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const MimeLine& line = lines[index];
        key.assign(line.text.data(), line.extensionLength);
        for (char& c : key) c = LowerAscii(c);
        firstLine.try_emplace(key, index);   // an earlier line keeps the field
        longestExtension = std::max<std::size_t>(longestExtension, line.extensionLength);
    }
}

const MimeLine* MimeTable::Match(std::string_view extension) const {
    // The first line whose field is a prefix of the extension: of the lines found for
    // each prefix, the one that comes first.
    char lowered[kLineLimit + 1];
    const std::size_t most = std::min({extension.size(), longestExtension, kLineLimit});
    for (std::size_t i = 0; i < most; ++i) lowered[i] = LowerAscii(extension[i]);
    std::size_t best = lines.size();
    for (std::size_t length = 0; length <= most; ++length) {
        auto found = firstLine.find(std::string_view(lowered, length));
        if (found != firstLine.end()) best = std::min(best, found->second);
    }
    return best < lines.size() ? &lines[best] : nullptr;
}

namespace {

// The written form of one entry without its line feed. A line longer than the reader
// takes drops the TABs of its empty trailing fields, which read back empty all the same.
std::string MimeFileText(const MimeFileLine& line) {
    std::string text;
    text.append(line.extension);
    const std::size_t full = line.extension.size() + line.type.size() + line.encoding.size() + 2;
    if (full <= kLineLimit || !line.type.empty() || !line.encoding.empty()) {
        text.push_back('\t');
        text.append(line.type);
    }
    if (full <= kLineLimit || !line.encoding.empty()) {
        text.push_back('\t');
        text.append(line.encoding);
    }
    return text;
}

}  // namespace

std::string FormatMimeFile(const std::vector<MimeFileLine>& lines) {
    std::string content;
    for (const MimeFileLine& line : lines) {
        content.append(MimeFileText(line));
        content.push_back('\n');
    }
    return content;
}

std::int32_t WriteFileReplacing(const std::string& path, std::string_view content) {
    if (path.empty()) return platform::ERROR_PATH_NOT_FOUND;

    // Through a symbolic link the file it names is replaced, not the link.
    std::string target = path;
    struct stat old{};
    if (::lstat(path.c_str(), &old) == 0) {
        if (S_ISLNK(old.st_mode)) {
            char resolved[PATH_MAX];
            if (::realpath(path.c_str(), resolved)) target = resolved;
        }
        if (::stat(target.c_str(), &old) == 0 && !S_ISREG(old.st_mode)) return platform::ERROR_ACCESS_DENIED;
    }
    // A new file is readable by all, as the file it stands in for was; an old one keeps
    // its mode and, where we may, its owner.
    const int error = platform::ReplaceFileAtomically(target, content);
    return error == 0 ? platform::ERROR_SUCCESS : platform::ipc::Win32ErrorFromErrno(error);
}

namespace {

constexpr const char* kMimeTypes = "MIMETypes";
constexpr const char* kDefaultMimeType = "DefaultMIMEType";

// The table of this process. Readers hold the reader side of tableLock while they use
// the table; a reload builds the new table first and only swaps the pointer under the
// writer side, so a lookup sees the old or the new table whole. The lock is its own,
// not the cache's: a reload reads the file without holding anything.
struct TableState {
    CacheLock tableLock;
    std::unique_ptr<const MimeTable> table = std::make_unique<MimeTable>();
};

TableState& State() {
    static TableState state;
    return state;
}

class TableReader {
public:
    TableReader() : guard(State().tableLock) {}
    const MimeTable& Table() const { return *State().table; }

private:
    CacheReadLock guard;
};

// The whole file, or false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& content) {
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return false;
    content.clear();
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

// The MIMETypes setting: RM_OK, RM_ERR_TREE_CORRUPT without "Parameters\Server",
// RM_ERR_MIME_NOT_FOUND without the value.
std::int32_t MimeFilePath(std::string& path) {
    CacheReader reader;
    const CacheKey* server = reader.Root().FindChild("Server");
    if (!server) return RM_ERR_TREE_CORRUPT;
    std::string_view text;
    if (!CacheText(server->FindValue(kMimeTypes), text)) return RM_ERR_MIME_NOT_FOUND;
    path.assign(text);
    return RM_OK;
}

// A field that would change the file's lines or fields if written.
bool BreaksLine(std::string_view field) {
    return field.find_first_of("\t\n\r") != std::string_view::npos;
}

void CopyFieldOut(char* out, std::string_view text) { CopyField(out, RM_STRING_SIZE, text); }

}  // namespace

std::int32_t LoadMimeTypeList() {
    std::string path;
    std::int32_t result = MimeFilePath(path);
    if (result != RM_OK) return result;
    std::string content;
    // A file that cannot be opened keeps the table as it was.
    if (!ReadWholeFile(path, content)) return RM_OK;
    auto table = std::make_unique<const MimeTable>(MimeTable::Parse(content));
    // An empty file keeps the table as it was too.
    if (table->Size() == 0) return RM_OK;
    {
        CacheWriteLock guard(State().tableLock);
        State().table.swap(table);
    }
    return RM_OK;   // the old table goes here, outside the lock
}

void ReloadMimeTypeList() { LoadMimeTypeList(); }

void FreeMimeTypeList() {
    auto empty = std::make_unique<const MimeTable>();
    CacheWriteLock guard(State().tableLock);
    State().table.swap(empty);
}

}  // namespace cfgmate

using namespace cfgmate;

extern "C" {

int32_t RMGetDefMIMEType(MimeTypeEntry* entry) {
    return Guarded([&]() -> std::int32_t {
        if (!entry) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* server = reader.Root().FindChild("Server");
        if (!server) return RM_ERR_TREE_CORRUPT;
        std::string_view text;
        if (!CacheText(server->FindValue(kDefaultMimeType), text)) return RM_ERR_TREE_CORRUPT;
        CopyField(entry->mimeType, text);
        entry->extension[0] = '\0';
        entry->encoding[0] = '\0';
        return RM_OK;
    });
}

int32_t RMSetDefMIMEType(const MimeTypeEntry* entry) {
    return Guarded([&]() -> std::int32_t {
        if (!entry) return RM_ERR_BAD_PARAMETER;
        const std::string path = "Parameters\\Server";
        UniqueKey key;
        if (OpenConfigKey(path, key) != RM_OK) return RM_ERR_PATH_NOT_FOUND;
        std::int32_t result = SetConfigString(key.get(), kDefaultMimeType, FieldText(entry->mimeType));
        if (result != RM_OK) return result;
        BroadcastChange(RM_VALUE_SET, path + "\\" + kDefaultMimeType);
        return RM_OK;
    });
}

int32_t RMGetExtMIMETypeCount(int32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (!count) return RM_ERR_BAD_PARAMETER;
        TableReader reader;
        *count = static_cast<int32_t>(reader.Table().Size());
        return RM_OK;
    });
}

int32_t RMGetExtMIMETypeList(uint32_t capacity, MimeTypeEntry* entries, uint32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (!count || (capacity > 0 && !entries)) return RM_ERR_BAD_PARAMETER;
        TableReader reader;
        const MimeTable& table = reader.Table();
        uint32_t filled = 0;
        for (; filled < capacity && filled < table.Size(); ++filled) {
            const MimeLine& line = table.Line(filled);
            CopyFieldOut(entries[filled].extension, line.Extension());
            CopyFieldOut(entries[filled].mimeType, line.Type());
            CopyFieldOut(entries[filled].encoding, line.Encoding());
        }
        *count = filled;
        return RM_OK;
    });
}

int32_t RMGetExtMIMEType(const char* extension, char* mimeType, char* encoding) {
    return Guarded([&]() -> std::int32_t {
        if (!mimeType || !encoding) return RM_ERR_BAD_PARAMETER;
        {
            TableReader reader;
            if (const MimeLine* line = reader.Table().Match(extension ? extension : "")) {
                CopyFieldOut(mimeType, line->Type());
                CopyFieldOut(encoding, line->Encoding());
                return RM_OK;
            }
        }
        // No line: the default type, and the encoding as it was.
        CacheReader reader;
        const CacheKey* server = reader.Root().FindChild("Server");
        std::string_view text;
        if (server && CacheText(server->FindValue(kDefaultMimeType), text))
            CopyFieldOut(mimeType, text);
        return RM_OK;
    });
}

int32_t RMSetExtMIMETypeList(uint32_t n, const MimeTypeEntry* entries, uint32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (count) *count = 0;
        if (n > 0 && !entries) return RM_ERR_BAD_PARAMETER;
        std::string path;
        if (MimeFilePath(path) != RM_OK) return RM_ERR_TREE_CORRUPT;

        std::vector<MimeFileLine> lines;
        lines.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            MimeFileLine line{FieldText(entries[i].extension), FieldText(entries[i].mimeType),
                              FieldText(entries[i].encoding)};
            // A TAB or a line end inside a field would read back as other fields or lines,
            // and so would a line longer than the reader takes.
            if (BreaksLine(line.extension) || BreaksLine(line.type) || BreaksLine(line.encoding) ||
                MimeFileText(line).size() > kLineLimit)
                return RM_ERR_BAD_PARAMETER;
            lines.push_back(line);
        }
        std::int32_t result = WriteFileReplacing(path, FormatMimeFile(lines));
        if (result != RM_OK) return result;
        if (count) *count = n;
        BroadcastChange(RM_MIME_RELOAD, "");
        return RM_OK;
    });
}

}  // extern "C"
