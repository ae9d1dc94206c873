// The server's message table: loading pelorms1.mc and formatting its messages.
#include "server/diagnostics/MessageTexts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <unordered_map>

#include "messages/MessageIds.h"
#include "platform/Home.h"
#include "platform/UniqueFd.h"
#include "server/diagnostics/MessageFile.h"

namespace sorvane {
namespace {

// Loads the server's message texts into a fixed table and turns a message id plus arguments into
// finished text. Loading reads a size-limited file, has ParseMessageFile split it into entries,
// checks that each id of kMessageIds has a text that fits, and stores that text with its inserts
// rewritten as printf-like conversions. Formatting finds the row through the low byte of the id,
// then walks the stored template and hands each conversion the next argument. Both stages share
// ParseConversion, so a conversion accepted while loading is read the same way while formatting.
// The table is shared state: lookups give empty results until a load has succeeded, and a failed
// load leaves it empty.
constexpr const char* kMessageFileName = "pelorms1.mc";
// 1 MiB; a file of exactly this size is still accepted.
constexpr std::size_t kMaxMessageFileBytes = 1 << 20;
// Widths and precisions beyond this are cut: no field ever runs past a fixed size.
constexpr int kMaxFieldWidth = 256;

struct MessageRow {
    std::uint32_t id = 0;
    std::string text;  // inserts rewritten to the printf-like form
};

// Written only while loading at start, before other threads exist; read-only after.
std::array<MessageRow, kMessageIds.size()> rows;
// Either 0 or the full row count, because a load publishes all rows or none. MessageIndex refuses
// any index at or above it.
std::size_t loadedRows = 0;
// An id finds its row by its low byte, so no two ids of the file may share one.
constexpr bool LowBytesUnique() {
    std::array<bool, 256> seen{};
    for (std::uint32_t id : kMessageIds) {
        if (seen[id & 0xff]) return false;
        seen[id & 0xff] = true;
    }
    return true;
}
static_assert(LowBytesUnique(), "two message ids share a low byte");

// Maps the low byte of an id to its index in rows, with -1 for a byte no loaded id uses. Different
// full ids can still reach the same slot, so a hit has to be confirmed against the id in the row.
std::array<short, 256> rowByCode = [] {
    std::array<short, 256> table{};
    table.fill(-1);
    return table;
}();

// One conversion of a literal format: "%[flags][width][.precision][size]letter".
struct ConversionSpec {
    std::string flags;
    // -1 means not given, for the width and the precision alike; a precision of 0 is a real value.
    int width = -1;
    int precision = -1;
    int longs = 0;  // "l" count; "h" is read and ignored
    char letter = 0;
};

bool IsConversionLetter(char c) {
    switch (c) {
    case 's': case 'c': case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        return true;
    default:
        return false;
    }
}

// Reads a conversion starting just after its "%"; returns the position after its letter,
// or std::string_view::npos when the text there is not a conversion this formatter knows.
std::size_t ParseConversion(std::string_view format, std::size_t pos, ConversionSpec& spec) {
    // A leading zero is taken as a flag here, before the width is read: "08x" gives flags "0",
    // width 8 and letter x. Flags after the fifth are skipped, which bounds the conversion string
    // AppendNumber builds.
    while (pos < format.size() && std::string_view("-+ 0#").find(format[pos]) != std::string_view::npos) {
        if (spec.flags.size() < 5) spec.flags.push_back(format[pos]);
        ++pos;
    }
    auto readNumber = [&](int& value) {
        bool any = false;
        long number = 0;
        while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') {
            // Clamping at each digit keeps a long run of digits from overflowing: "999" goes 9,
            // 99, then 256 instead of 999. The remaining digits are still consumed, so parsing
            // goes on at the right place.
            number = std::min<long>(number * 10 + (format[pos] - '0'), kMaxFieldWidth);
            ++pos;
            any = true;
        }
        if (any) value = static_cast<int>(number);
        return any;
    };
    readNumber(spec.width);
    if (pos < format.size() && format[pos] == '.') {
        ++pos;
        // As in printf, a "." without digits means precision 0, not an absent one.
        if (!readNumber(spec.precision)) spec.precision = 0;
    }
    while (pos < format.size() && (format[pos] == 'l' || format[pos] == 'h')) {
        if (format[pos] == 'l') ++spec.longs;
        ++pos;
    }
    // The end of the text is tested before the letter is read, so a format cut short, such as
    // "%5", is rejected without reading past it. Three or more "l" are rejected too.
    if (pos >= format.size() || !IsConversionLetter(format[pos]) || spec.longs > 2) return std::string_view::npos;
    spec.letter = format[pos];
    return pos + 1;
}

// Text that stops growing at kMaxFormattedText bytes.
class BoundedText {
public:
    void Append(std::string_view piece) {
        // Cannot wrap below zero: both Append methods add at most the room left, so the text never
        // exceeds kMaxFormattedText.
        std::size_t room = kMaxFormattedText - text.size();
        text.append(piece.substr(0, std::min(room, piece.size())));
    }
    void Append(std::size_t count, char c) {
        std::size_t room = kMaxFormattedText - text.size();
        text.append(std::min(room, count), c);
    }
    bool Full() const { return text.size() >= kMaxFormattedText; }
    std::string Take() { return std::move(text); }

private:
    std::string text;
};

// Pads with spaces only; a "0" flag has no effect here. Precision cuts the value for "s" alone and
// before the padding is worked out: "%5.2s" with "abc" gives three spaces and "ab".
void AppendPadded(BoundedText& out, std::string_view value, const ConversionSpec& spec) {
    if (spec.precision >= 0 && spec.letter == 's' && value.size() > static_cast<std::size_t>(spec.precision))
        value = value.substr(0, static_cast<std::size_t>(spec.precision));
    std::size_t pad = spec.width > 0 && value.size() < static_cast<std::size_t>(spec.width)
                          ? static_cast<std::size_t>(spec.width) - value.size()
                          : 0;
    bool left = spec.flags.find('-') != std::string::npos;
    if (!left) out.Append(pad, ' ');
    out.Append(value);
    if (left) out.Append(pad, ' ');
}

// A number through snprintf with a conversion built here from the parsed, bounded parts,
// never from outside text.
void AppendNumber(BoundedText& out, const MessageArg& arg, const ConversionSpec& spec) {
    char letter = spec.letter;
    bool isSigned = letter == 'd' || letter == 'i';
    std::string conversion = "%" + spec.flags;
    if (spec.width >= 0) conversion += std::to_string(spec.width);
    if (spec.precision >= 0) conversion += "." + std::to_string(spec.precision);
    // Width and precision are each at most kMaxFieldWidth, so this holds the longest field plus
    // sign and prefix.
    char buffer[2 * kMaxFieldWidth + 64];
    // The "ll" size is used whatever size the format named, because MessageArg holds each number
    // as a long long; the argument and the conversion must keep matching in width.
    if (isSigned && arg.kind != MessageArg::Kind::Unsigned) {
        conversion += "lld";
        std::snprintf(buffer, sizeof buffer, conversion.c_str(), arg.number);
    } else {
        unsigned long long value = static_cast<unsigned long long>(arg.number);
        // A negative 32-bit value prints as its 32-bit pattern, as the 32-bit formatter did
        // (a mask of -1 is "ffffffff").
        if (arg.kind == MessageArg::Kind::Signed && arg.number < 0 && arg.number >= INT_MIN)
            value = static_cast<std::uint32_t>(static_cast<std::int32_t>(arg.number));
        conversion += "ll";
        // An unsigned argument under "%d" prints as unsigned, so 4294967295 does not turn
        // negative.
        conversion += isSigned ? 'u' : letter;
        std::snprintf(buffer, sizeof buffer, conversion.c_str(), value);
    }
    out.Append(buffer);
}

// The argument's kind wins over the letter, so a mismatch between format and argument still prints
// something sensible and never reads a value as the wrong type.
void AppendArgument(BoundedText& out, const MessageArg* arg, const ConversionSpec& spec) {
    if (!arg) {
        // A missing insert still fills its width, which keeps columns aligned.
        AppendPadded(out, "", spec);
        return;
    }
    switch (spec.letter) {
    case 's':
        if (arg->kind == MessageArg::Kind::Text) {
            AppendPadded(out, arg->text, spec);
        } else if (arg->kind == MessageArg::Kind::Character) {
            char c = static_cast<char>(arg->number);
            AppendPadded(out, std::string_view(&c, 1), spec);
        } else {
            // Unsigned values were stored through a signed long long; casting back restores those
            // above its maximum, which would otherwise print as negative.
            std::string number = arg->kind == MessageArg::Kind::Signed
                                     ? std::to_string(arg->number)
                                     : std::to_string(static_cast<unsigned long long>(arg->number));
            AppendPadded(out, number, spec);
        }
        return;
    case 'c':
        if (arg->kind == MessageArg::Kind::Text) {
            AppendPadded(out, arg->text, spec);
        } else {
            // Only the low byte is kept: 321 (0x141) prints as "A" (0x41).
            char c = static_cast<char>(arg->number & 0xff);
            AppendPadded(out, std::string_view(&c, 1), spec);
        }
        return;
    default:
        if (arg->kind == MessageArg::Kind::Text) {
            ConversionSpec asText = spec;
            asText.letter = 's';
            // For a number the precision is a digit count, so it is dropped here and does not cut
            // the text.
            asText.precision = -1;
            AppendPadded(out, arg->text, asText);
        } else {
            AppendNumber(out, *arg, spec);
        }
        return;
    }
}

// Appends literal text to a template in the printf-like form ("%" doubled).
void AppendLiteral(std::string& out, std::string_view text) {
    for (char c : text) {
        out.push_back(c);
        if (c == '%') out.push_back('%');
    }
}

std::string MessageFilePath(const std::string& folder) { return folder + "/messages/" + kMessageFileName; }

bool FileExists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// True when this program's executable lies inside the build tree.
[[maybe_unused]] bool RunsFromBuildTree(const std::string& buildDataDir) {
    const std::string suffix = "/share/pelorin";
    if (buildDataDir.size() <= suffix.size()) return false;
    std::string buildDir = buildDataDir.substr(0, buildDataDir.size() - suffix.size());
    char exe[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) return false;
    std::string_view exePath(exe, static_cast<std::size_t>(length));
    return exePath.size() > buildDir.size() && exePath.substr(0, buildDir.size()) == buildDir &&
           exePath[buildDir.size()] == '/';
}

// Returns 0 or an errno value, which FailLoad passes on as systemError. On failure, content may
// hold part of the file.
int ReadWholeFile(const std::string& path, std::string& content) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return errno;
    // Anything that is not a regular file gets this code, not just a directory.
    if (!S_ISREG(info.st_mode)) return EISDIR;
    if (static_cast<std::size_t>(info.st_size) > kMaxMessageFileBytes) return EFBIG;
    content.clear();
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A signal can interrupt the read before any data arrives; that is no error, so the
            // read is repeated.
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        // Checked again while reading because the file may have grown since fstat.
        if (content.size() > kMaxMessageFileBytes) return EFBIG;
    }
    return 0;
}

// The common way out of a failed load: empties the table, fills each field of the report when
// there is one, and returns -1 so callers can return its result directly.
int FailLoad(MessageLoadReport* report, const std::string& path, int systemError, const std::string& insert,
             const std::string& debugLine = {}) {
    UnloadMessageTable();
    if (report) {
        report->loaded = false;
        report->path = path;
        report->eventId = MSG_MESSAGE_FILE_FAILED;
        report->systemError = systemError;
        report->insert = insert;
        report->debugLine = debugLine;
    }
    return -1;
}

}  // namespace

// Scans once from left to right. The insert number is dropped: "%2 %1" becomes "%s %s", so
// arguments are matched by their place in the text and not by their number.
std::string RewriteInserts(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    while (pos < text.size()) {
        char c = text[pos];
        if (c != '%') {
            out.push_back(c);
            ++pos;
            continue;
        }
        if (pos + 1 >= text.size()) {  // a lone "%" at the end stays a percent sign
            out.append("%%");
            break;
        }
        char next = text[pos + 1];
        if (next == '0') break;  // "%0" ends the text here
        if (next >= '1' && next <= '9') {
            std::size_t end = pos + 2;
            // At most two digits belong to the number: "%100" is insert 10 followed by a literal
            // "0".
            if (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;  // %1 to %99
            std::size_t specEnd =
                end < text.size() && text[end] == '!' ? text.find('!', end + 1) : std::string_view::npos;
            // The conversion must fill the whole space between the two "!". For "%2!d!", end is 2
            // and specEnd is 4; parsing from 3 returns 4, so "%d" is written and scanning resumes
            // at 5. Otherwise the insert becomes "%s" and the "!" stays as ordinary text.
            ConversionSpec spec;
            if (specEnd != std::string_view::npos && specEnd > end + 1 &&
                ParseConversion(text.substr(0, specEnd), end + 1, spec) == specEnd) {
                out.push_back('%');
                out.append(text.substr(end + 1, specEnd - end - 1));
                pos = specEnd + 1;
            } else {
                out.append("%s");
                pos = end;
            }
            continue;
        }
        switch (next) {
        case '%': out.append("%%"); break;
        case 'n': out.append("\r\n"); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: AppendLiteral(out, std::string_view(&next, 1)); break;  // "%." "%!" "% " ...
        }
        pos += 2;
    }
    return out;
}

std::string FormatLiteralText(std::string_view format, std::span<const MessageArg> args) {
    BoundedText out;
    std::size_t nextArg = 0;
    std::size_t pos = 0;
    // Stops early once the output is full, since later pieces would be discarded anyway.
    while (pos < format.size() && !out.Full()) {
        std::size_t percent = format.find('%', pos);
        if (percent == std::string_view::npos) {
            out.Append(format.substr(pos));
            break;
        }
        out.Append(format.substr(pos, percent - pos));
        if (percent + 1 < format.size() && format[percent + 1] == '%') {
            out.Append("%");
            pos = percent + 2;
            continue;
        }
        ConversionSpec spec;
        std::size_t end = ParseConversion(format, percent + 1, spec);
        if (end == std::string_view::npos) {  // not a conversion: the text stands as written
            // Only the "%" is copied; scanning resumes right after it, so "%q" comes out
            // unchanged.
            out.Append("%");
            pos = percent + 1;
            continue;
        }
        const MessageArg* arg = nextArg < args.size() ? &args[nextArg] : nullptr;
        // Advances even when the argument is missing. Arguments beyond the last conversion are
        // ignored.
        ++nextArg;
        AppendArgument(out, arg, spec);
        pos = end;
    }
    return out.Take();
}

std::string FindMessageFile() {
    std::string inHome = MessageFilePath(platform::HomeDir());
    if (FileExists(inHome)) return inHome;
#ifdef PELORIN_BUILD_DATA_DIR
    if (RunsFromBuildTree(PELORIN_BUILD_DATA_DIR)) {
        std::string inBuildTree = MessageFilePath(PELORIN_BUILD_DATA_DIR);
        if (FileExists(inBuildTree)) return inBuildTree;
    }
#endif
#ifdef PELORIN_DATA_DIR
    // Returned without checking that it exists, so a missing file shows up as an open error in the
    // load, with this path in the report.
    return MessageFilePath(PELORIN_DATA_DIR);
#else
    return inHome;
#endif
}

int LoadMessageTable(MessageLoadReport* report) { return LoadMessageTableFrom(FindMessageFile(), report); }

int LoadMessageTableFrom(const std::string& path, MessageLoadReport* report) {
    // The old table goes first, so a failed reload leaves no earlier texts in use.
    UnloadMessageTable();
    std::string content;
    if (int error = ReadWholeFile(path, content); error != 0) return FailLoad(report, path, error, path);
    MessageFileContent parsed = ParseMessageFile(content);
    if (!parsed.error.empty()) return FailLoad(report, path, EINVAL, path + ": " + parsed.error);

    // A file may hold more ids than the table; only the table's count.
    std::unordered_map<std::uint32_t, const MessageFileEntry*> byId;
    // The map points into parsed.entries, which must stay unchanged until the loop below is done.
    for (const MessageFileEntry& entry : parsed.entries) byId.emplace(entry.id, &entry);
    // Rows are built aside and moved into the shared table only after the last id has passed its
    // checks.
    std::array<MessageRow, kMessageIds.size()> loaded;
    for (std::size_t index = 0; index < kMessageIds.size(); ++index) {
        std::uint32_t id = kMessageIds[index];
        auto found = byId.find(id);
        if (found == byId.end()) {
            char line[600];
            // snprintf cuts the line if the path is too long for the buffer; the insert below is
            // joined as a string and keeps the full path.
            std::snprintf(line, sizeof line, "Failed to load string id %x from %s", id, path.c_str());
            char insert[64];
            std::snprintf(insert, sizeof insert, ": no text for message id 0x%08x", id);
            return FailLoad(report, path, ENOMSG, path + insert, line);
        }
        const MessageFileEntry* entry = found->second;
        // Measures the text as written in the file, before its inserts are rewritten; 511 bytes is
        // the longest accepted.
        if (entry->text.size() >= kMessageTextSize) {
            char insert[96];
            std::snprintf(insert, sizeof insert, ": line %d: the text of 0x%08x is longer than %zu characters",
                          entry->line, id, kMessageTextSize - 1);
            return FailLoad(report, path, EMSGSIZE, path + insert);
        }
        loaded[index].id = id;
        loaded[index].text = RewriteInserts(entry->text);
    }
    rows = std::move(loaded);
    for (std::size_t index = 0; index < rows.size(); ++index)
        rowByCode[rows[index].id & 0xff] = static_cast<short>(index);
    // Set together with rowByCode: an index alone is not enough for MessageIndex, which also needs
    // this count to cover it.
    loadedRows = rows.size();
    if (report) {
        *report = MessageLoadReport{};
        report->loaded = true;
        report->path = path;
    }
    return 0;
}

void UnloadMessageTable() {
    loadedRows = 0;
    rowByCode.fill(-1);
    for (MessageRow& row : rows) row = MessageRow{};
}

std::size_t LoadedMessageCount() { return loadedRows; }

// Comparing the full id rejects an unknown id that merely shares its low byte with a loaded one.
int MessageIndex(std::uint32_t id) {
    int index = rowByCode[id & 0xff];
    if (index < 0 || static_cast<std::size_t>(index) >= loadedRows || rows[static_cast<std::size_t>(index)].id != id)
        return -1;
    return index;
}

// The view points into the table, so it must not be used after an unload or another load.
std::string_view MessageTemplate(std::uint32_t id) {
    int index = MessageIndex(id);
    return index < 0 ? std::string_view() : std::string_view(rows[static_cast<std::size_t>(index)].text);
}

// An empty result can also come from a message whose text is empty; MessageIndex tells the two
// apart.
std::string FormatMessageText(std::uint32_t id, std::span<const MessageArg> args) {
    int index = MessageIndex(id);
    if (index < 0) return {};
    return FormatLiteralText(rows[static_cast<std::size_t>(index)].text, args);
}

}  // namespace sorvane
