// Fuzzes the MIME type file loader. Every line fits the 256-byte records the table is
// listed in, its fields hold no TAB and lie inside the line; the table written back as the
// registry manager writes it loads as the same table; a lookup gives the last line of the
// file whose extension field is a prefix of the extension asked for.
#include "cfgmate/MimeTypes.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <vector>

namespace {

using cfgmate::MimeLine;
using cfgmate::MimeTable;
using fuzz::Require;

bool PrefixNoCase(std::string_view prefix, std::string_view text) {
    if (prefix.size() > text.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = prefix[i], b = text[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        if (a != b) return false;
    }
    return true;
}

void CheckLine(const MimeLine& line) {
    const std::string_view text(line.text.data(), ::strnlen(line.text.data(), line.text.size()));
    Require(text.size() < line.text.size(), "a line is not ended inside its buffer");
    for (std::string_view field : {line.Extension(), line.Type(), line.Encoding()}) {
        Require(field.size() < 256, "a field longer than its record field");
        Require(field.find('\t') == std::string_view::npos, "a field holds a TAB", field);
        Require(field.empty() || (field.data() >= line.text.data() &&
                                  field.data() + field.size() <= line.text.data() + text.size()),
                "a field lies outside its line", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    // The last line of the input is an extension to look up, the rest is the file.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.rfind('\n');
    const std::string_view content = split == std::string_view::npos ? input : input.substr(0, split + 1);
    const std::string_view extension = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const MimeTable table = MimeTable::Parse(content);
    std::vector<cfgmate::MimeFileLine> fileOrder;
    bool writable = true;
    for (std::size_t i = table.Size(); i-- > 0;) {
        const MimeLine& line = table.Line(i);
        CheckLine(line);
        fileOrder.push_back({line.Extension(), line.Type(), line.Encoding()});
        // The writer refuses line breaks in a field (they would read back as more lines).
        for (std::string_view field : {line.Extension(), line.Type(), line.Encoding()}) {
            if (field.find_first_of("\r\n") != std::string_view::npos) writable = false;
        }
    }

    // The file is read in text mode: each CR LF is one line end, as a LF is, and lines
    // are taken 255 characters at most. The loader must give the lines this reading gives.
    std::string textMode;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
        textMode.push_back(content[i]);
    }
    std::vector<std::string> expected;
    for (std::size_t pos = 0; pos < textMode.size();) {
        std::string_view piece = std::string_view(textMode).substr(pos, 255);
        const std::size_t feed = piece.find('\n');
        if (feed != std::string_view::npos) piece = piece.substr(0, feed + 1);
        pos += piece.size();
        if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
        if (!piece.empty()) expected.emplace_back(piece.substr(0, piece.find('\0')));
    }
    Require(expected.size() == table.Size(), "the file loads as another number of lines than text mode reads");
    for (std::size_t i = 0; i < table.Size(); ++i) {
        const std::string& line = expected[table.Size() - 1 - i];
        Require(std::string_view(table.Line(i).text.data()) == line, "a line loads other than text mode reads it",
                table.Line(i).text.data());
    }

    // The lookup: the first line of the table, the last of the file, that matches.
    const MimeLine* match = table.Match(extension);
    for (std::size_t i = 0; i < table.Size(); ++i) {
        const bool matches = PrefixNoCase(table.Line(i).Extension(), extension);
        if (match == &table.Line(i)) {
            Require(matches, "a lookup gave a line that does not match", extension);
            break;
        }
        Require(!matches, "a lookup passed over a matching line", extension);
    }
    if (!match) {
        for (std::size_t i = 0; i < table.Size(); ++i) {
            Require(!PrefixNoCase(table.Line(i).Extension(), extension), "a lookup missed a matching line");
        }
    }

    // Written back as the registry manager writes the table, the file loads the same.
    if (!writable) return 0;
    const MimeTable again = MimeTable::Parse(cfgmate::FormatMimeFile(fileOrder));
    Require(again.Size() == table.Size(), "the table written back loads with another number of lines");
    for (std::size_t i = 0; i < table.Size(); ++i) {
        const MimeLine& a = table.Line(i);
        const MimeLine& b = again.Line(i);
        Require(a.Extension() == b.Extension() && a.Type() == b.Type() && a.Encoding() == b.Encoding(),
                "a line written back loads as another", std::string(a.Extension()) + "|" +
                                                            std::string(a.Type()) + "|" + std::string(a.Encoding()));
    }
    return 0;
}
