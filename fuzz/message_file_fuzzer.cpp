// Fuzzes the message file reader and the rewriting of its texts into formats. A file
// either gives messages with distinct ids or one error naming a line of the file; the
// messages written out again in the plainest form read back the same; a text, however
// its "%" sequences look, formats within the bound and never takes an insert's own "%"
// sequences as format.
#include "fuzz/FuzzSupport.h"
#include "server/diagnostics/MessageFile.h"
#include "server/diagnostics/MessageTexts.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <string>

namespace {

using namespace sorvane;
using fuzz::Require;

// The messages in the plainest form: every severity and facility by a name of its own.
std::string WriteMessages(const std::vector<MessageFileEntry>& entries) {
    std::string file = "SeverityNames=(S0=0 S1=1 S2=2 S3=3)\r\nFacilityNames=(";
    std::set<std::uint32_t> facilities;
    for (const MessageFileEntry& entry : entries) facilities.insert((entry.id >> 16) & 0xFFF);
    for (std::uint32_t facility : facilities) {
        file += "F" + std::to_string(facility) + "=" + std::to_string(facility) + " ";
    }
    file += ")\r\n";
    for (const MessageFileEntry& entry : entries) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%x", entry.id & 0xFFFF);
        file += std::string("MessageId=") + id + "\r\n";
        file += "Severity=S" + std::to_string(entry.id >> 30) + "\r\n";
        file += "Facility=F" + std::to_string((entry.id >> 16) & 0xFFF) + "\r\n";
        if (!entry.symbolicName.empty()) file += "SymbolicName=" + entry.symbolicName + "\r\n";
        file += "Language=English\r\n" + entry.text + "\r\n.\r\n";
    }
    return file;
}

void CheckFormatting(const std::string& text) {
    const std::string format = RewriteInserts(text);
    const std::string insert = "%s%n%d%%";   // must come out as it stands
    const std::array<MessageArg, 4> args = {MessageArg(insert), MessageArg(-12345), MessageArg('x'),
                                            MessageArg(4294967295u)};
    const std::string formatted = FormatLiteralText(format, args);
    Require(formatted.size() <= kMaxFormattedText, "a formatted text longer than its bound", text);
    if (format.find('%') == std::string::npos) {
        Require(formatted == format.substr(0, kMaxFormattedText), "a text without inserts changed in formatting",
                text);
    }
    const std::array<MessageArg, 1> one = {MessageArg(insert)};
    Require(FormatLiteralText("%s", one) == insert, "an insert's own % sequences were formatted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const MessageFileContent parsed = ParseMessageFile(content);
    const int lines = static_cast<int>(std::count(content.begin(), content.end(), '\n')) + 1;

    // Lines ended by CR LF read as lines ended by LF do.
    const MessageFileContent crlf = ParseMessageFile(fuzz::WithCrLf(content));
    Require(crlf.error == parsed.error, "CR LF line ends give another error", crlf.error + " | " + parsed.error);
    Require(crlf.entries.size() == parsed.entries.size(), "CR LF line ends give other messages");
    for (std::size_t i = 0; i < crlf.entries.size(); ++i) {
        Require(crlf.entries[i].id == parsed.entries[i].id && crlf.entries[i].text == parsed.entries[i].text &&
                    crlf.entries[i].symbolicName == parsed.entries[i].symbolicName,
                "a message reads otherwise with CR LF line ends", parsed.entries[i].text);
    }

    if (!parsed.error.empty()) {
        Require(parsed.entries.empty(), "messages kept from a file with an error", parsed.error);
        int line = 0;
        Require(std::sscanf(parsed.error.c_str(), "line %d: ", &line) == 1 && line >= 1 && line <= lines,
                "the error does not name a line of the file", parsed.error);
        return 0;
    }

    std::set<std::uint32_t> ids;
    for (const MessageFileEntry& entry : parsed.entries) {
        Require(ids.insert(entry.id).second, "two messages with one id");
        Require(((entry.id >> 28) & 3) == 0, "a facility ran into the reserved bits of an id");
        Require(entry.line >= 1 && entry.line <= lines, "a message placed on a line the file does not have");
        for (std::size_t at = entry.text.find('\n'); at != std::string::npos; at = entry.text.find('\n', at + 1)) {
            Require(at > 0 && entry.text[at - 1] == '\r', "text lines are not joined by CR LF", entry.text);
        }
        CheckFormatting(entry.text);
    }

    const std::string written = WriteMessages(parsed.entries);
    const MessageFileContent again = ParseMessageFile(written);
    Require(again.error.empty(), "messages written out again do not read back", again.error);
    Require(again.entries.size() == parsed.entries.size(), "messages written out again read back as others");
    for (std::size_t i = 0; i < again.entries.size(); ++i) {
        const MessageFileEntry& a = parsed.entries[i];
        const MessageFileEntry& b = again.entries[i];
        Require(a.id == b.id && a.symbolicName == b.symbolicName && a.text == b.text,
                "a message written out again reads back as another", a.symbolicName + " | " + a.text);
    }
    return 0;
}
