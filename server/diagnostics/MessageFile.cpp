// Reader of message files in the message compiler's source format (.mc).
#include "server/diagnostics/MessageFile.h"
#include "server/http/TextUtil.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <charconv>
#include <map>
#include <optional>
#include <set>

namespace sorvane {
namespace {

// Turns the text of a message file into a list of messages, each with its numeric id, symbolic
// name, one text and starting line. Run takes the keyword lines in order and passes each to
// Keyword, which fills a name table, sets a part of the message being built or reads its text up
// to the closing "." line. A message joins the list only when the next one starts or the file
// ends, because its parts are spread over several lines. The first error ends the reading and
// empties the list, so the result holds either the messages or an error with its line number.
constexpr std::uint32_t kEnglish = 0x409;

// Keyword names compare without regard to case.
struct NoCaseLess {
    // Names that differ only in case are one key, so a file that defines "error" replaces the
    // value of the built-in "Error".
    bool operator()(const std::string& a, const std::string& b) const {
        return ::strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};
using NameTable = std::map<std::string, std::uint32_t, NoCaseLess>;

// Returns a part of the same characters without copying. The casts matter because isspace is
// undefined for negative char values.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// A number as the compiler reads it: decimal, or hexadecimal after "0x".
std::optional<std::uint32_t> ParseNumber(std::string_view text) {
    text = Trim(text);
    int base = 10;
    // A bare "0x" is not taken as a prefix; it is read as decimal, stops at the "x" and is refused
    // below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be used up, so "12ab" is refused, as are "-1" and values that do not fit
    // 32 bits.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Holds the state of one pass over one file. It reads through a view, so the content must outlive
// it, and it is used for a single Run because reading consumes that view.
class Parser {
public:
    explicit Parser(std::string_view content) : rest(content) {
        // Names known without any definition in the file. The file's own name lists add to these
        // tables or replace single values; they do not clear them.
        severities = {{"Success", 0}, {"Informational", 1}, {"Warning", 2}, {"Error", 3}};
        facilities = {{"System", 0x0FF}, {"Application", 0xFFF}};
        languages = {{"English", kEnglish}};
    }

    MessageFileContent Run() {
        MessageFileContent result;
        std::string_view line;
        while (NextLine(line)) {
            std::string_view trimmed = Trim(line);
            // Blank lines and lines starting with ";" are skipped only between keywords. Inside a
            // message text ReadText keeps them as text.
            if (trimmed.empty() || trimmed.front() == ';') continue;
            // The first "=" divides the line, so a value such as "(Success=0x0" keeps its own
            // equals signs.
            std::size_t equals = trimmed.find('=');
            if (equals == std::string_view::npos) return Fail(result, "a keyword line without \"=\"");
            std::string_view keyword = Trim(trimmed.substr(0, equals));
            std::string_view value = Trim(trimmed.substr(equals + 1));
            if (!Keyword(result, keyword, value)) return Finish(result);
        }
        // The last message has no successor to close it. This comes before Finish because closing
        // can still find an error, such as a missing text.
        if (open) Close(result);
        return Finish(result);
    }

private:
    bool NextLine(std::string_view& line) {
        if (done) return false;
        std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            line = rest;
            done = true;
            // A file that ends in a line feed has nothing after it, and that empty rest is not
            // counted as a line: "a\nb" and "a\nb\n" both give two lines.
            if (line.empty()) return false;
        } else {
            line = rest.substr(0, end);
            rest.remove_prefix(end + 1);
        }
        // Makes files with CR LF read like those with LF; otherwise the "." that ends a text would
        // not match.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++lineNumber;
        return true;
    }

    MessageFileContent& Fail(MessageFileContent& result, const std::string& what) {
        if (error.empty()) error = "line " + std::to_string(lineNumber) + ": " + what;
        return Finish(result);
    }
    MessageFileContent& Finish(MessageFileContent& result) {
        // Messages read before the error are dropped, so a caller does not get a partial list.
        if (!error.empty()) {
            result.entries.clear();
            result.error = error;
        }
        return result;
    }
    // Keeps the first error, since later ones may only follow from it. It returns false so that
    // callers can report and leave in one statement.
    bool SetError(const std::string& what) {
        if (error.empty()) error = "line " + std::to_string(lineNumber) + ": " + what;
        return false;
    }

    // A value in parentheses may run over several lines up to the closing ")".
    bool ReadParenthesised(std::string_view first, std::string& whole) {
        whole.assign(first);
        while (whole.find(')') == std::string::npos) {
            std::string_view line;
            if (!NextLine(line)) return SetError("a name list without its closing \")\"");
            // The blank stands in for the line break: "(A=1" followed by "B=2)" becomes "A=1 B=2"
            // and not "A=1B=2".
            whole.push_back(' ');
            whole.append(line);
        }
        std::size_t openAt = whole.find('(');
        std::size_t closeAt = whole.find(')');
        // The loop above ensures that a ")" exists, so this refuses a missing "(" or one that
        // comes after the first ")". Text outside the parentheses is ignored.
        if (openAt == std::string::npos || closeAt < openAt) return SetError("a name list must be written in parentheses");
        whole = whole.substr(openAt + 1, closeAt - openAt - 1);
        return true;
    }

    // "Name=number[:symbol]" pairs separated by blanks; a number above `largest` would not
    // fit its bits of a message id.
    bool ReadNameTable(std::string_view first, NameTable& table, std::uint32_t largest) {
        std::string whole;
        if (!ReadParenthesised(first, whole)) return false;
        std::size_t pos = 0;
        while (pos < whole.size()) {
            while (pos < whole.size() && std::isspace(static_cast<unsigned char>(whole[pos]))) ++pos;
            if (pos >= whole.size()) break;
            std::size_t end = pos;
            while (end < whole.size() && !std::isspace(static_cast<unsigned char>(whole[end]))) ++end;
            std::string_view pair(whole.data() + pos, end - pos);
            pos = end;
            std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos) return SetError("a name without \"=value\" in a name list");
            std::string_view number = pair.substr(equals + 1);
            // Drops the optional symbol: "Error=0x3:NAME" leaves "0x3". Without a colon the whole
            // text stays.
            number = number.substr(0, number.find(':'));
            std::optional<std::uint32_t> value = ParseNumber(number);
            if (!value) return SetError("a name list value that is not a number");
            if (*value > largest) {
                char limit[16];
                std::snprintf(limit, sizeof limit, "0x%x", largest);
                return SetError("a name list value above " + std::string(limit));
            }
            table[std::string(pair.substr(0, equals))] = *value;
        }
        return true;
    }

    bool Keyword(MessageFileContent& result, std::string_view keyword, std::string_view value) {
        // Accepted without effect, because these keywords do not change any message.
        if (EqualsNoCase(keyword, "MessageIdTypedef") || EqualsNoCase(keyword, "OutputBase")) return true;
        // The limits match the shifts in Close: two bits for the severity and twelve for the
        // facility. Language numbers are not part of an id and may use all 32 bits.
        if (EqualsNoCase(keyword, "SeverityNames")) return ReadNameTable(value, severities, 0x3);
        if (EqualsNoCase(keyword, "FacilityNames")) return ReadNameTable(value, facilities, 0xFFF);
        if (EqualsNoCase(keyword, "LanguageNames")) return ReadNameTable(value, languages, 0xFFFFFFFF);
        if (EqualsNoCase(keyword, "MessageId")) {
            // Must come before the code changes, because closing the previous message builds its
            // id from the current code.
            if (!StartEntry(result)) return false;
            if (value.empty()) {
                // An empty value counts on from the last code, or starts at 1. With "+", the step
                // is added instead: "+5" after 10 gives 15, and as the first message gives 5.
                code = haveCode ? code + 1 : 1;
            } else if (value.front() == '+') {
                std::optional<std::uint32_t> step = ParseNumber(value.substr(1));
                if (!step) return SetError("MessageId=+ must be followed by a number");
                code = (haveCode ? code : 0) + *step;
            } else {
                std::optional<std::uint32_t> number = ParseNumber(value);
                if (!number) return SetError("MessageId is not a number");
                code = *number;
            }
            // The code has the low 16 bits of the id; a larger one would run into the facility
            // bits.
            if (code > 0xFFFF) return SetError("MessageId above 0xFFFF");
            haveCode = true;
            return true;
        }
        if (EqualsNoCase(keyword, "Severity") || EqualsNoCase(keyword, "Facility")) {
            bool isSeverity = EqualsNoCase(keyword, "Severity");
            NameTable& table = isSeverity ? severities : facilities;
            auto found = table.find(std::string(value));
            if (found == table.end())
                return SetError(std::string(isSeverity ? "unknown severity name \"" : "unknown facility name \"") +
                                std::string(value) + "\"");
            (isSeverity ? severity : facility) = found->second;
            return BeginIfNeeded(result);
        }
        if (EqualsNoCase(keyword, "SymbolicName")) {
            // Comes before the assignment because starting a message resets `entry`, which would
            // lose the name.
            if (!BeginIfNeeded(result)) return false;
            entry.symbolicName.assign(value);
            return true;
        }
        if (EqualsNoCase(keyword, "Language")) {
            // Unlike the keywords above, Language= does not start a message. It may be repeated
            // within one to give the text in several languages.
            if (!open) return SetError("Language= before any MessageId=");
            auto found = languages.find(std::string(value));
            if (found == languages.end()) return SetError("unknown language name \"" + std::string(value) + "\"");
            return ReadText(found->second);
        }
        return SetError("unknown keyword \"" + std::string(keyword) + "\"");
    }

    // Ends the message being read, if any, and starts an empty one at this line; false
    // when the file already failed.
    bool StartEntry(MessageFileContent& result) {
        if (open) Close(result);
        // Close returns nothing, so a failure while ending the previous message shows only in
        // `error`.
        if (!error.empty()) return false;
        open = true;
        entry = MessageFileEntry{};
        entry.line = lineNumber;
        chosenLanguage.reset();
        return true;
    }

    // Severity=, Facility= or SymbolicName= without a MessageId= starts the next message.
    bool BeginIfNeeded(MessageFileContent& result) {
        // Once a text has been read, these keywords no longer belong to that message but open the
        // next one, numbered as if by an empty MessageId=.
        if (open && !textSeen) return true;
        if (!StartEntry(result)) return false;
        code = haveCode ? code + 1 : 1;
        if (code > 0xFFFF) return SetError("MessageId above 0xFFFF");
        haveCode = true;
        return true;
    }

    bool ReadText(std::uint32_t language) {
        int startLine = lineNumber;
        std::string text;
        bool first = true;
        std::string_view line;
        for (;;) {
            if (!NextLine(line)) {
                // The reader is at the end of the file by now, so the error is set back to the
                // Language= line where the text began.
                lineNumber = startLine;
                return SetError("the text of this language never ends with a line holding only \".\"");
            }
            // Compared untrimmed, so a "." with blanks around it is part of the text.
            if (line == ".") break;
            // Line breaks go between lines only: "a" and "b" give "a\r\nb" with no break at the
            // end. The flag is used instead of testing for an empty text, so that leading blank
            // lines are kept.
            if (!first) text.append("\r\n");
            text.append(line);
            first = false;
        }
        textSeen = true;
        // English wins; otherwise the first language given.
        if (!chosenLanguage || (language == kEnglish && *chosenLanguage != kEnglish)) {
            chosenLanguage = language;
            entry.text = std::move(text);
        }
        return true;
    }

    void Close(MessageFileContent& result) {
        open = false;
        bool hadText = textSeen;
        textSeen = false;
        if (!hadText) {
            // Reading has already moved past this message, so the error is given the line where
            // the message started.
            lineNumber = entry.line;
            SetError("a message without a Language= text");
            return;
        }
        // Severity in bits 30 and 31, facility from bit 16, code below: severity 3, facility 0xFFF
        // and code 5 give 0xCFFF0005.
        entry.id = (severity << 30) | (facility << 16) | code;
        // The complete id must be unique, not the code alone: code 5 may appear once as 0x40000005
        // and again as 0x80000005.
        if (!ids.insert(entry.id).second) {
            lineNumber = entry.line;
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08x", entry.id);
            SetError(std::string("the message id ") + hex + " is given twice");
            return;
        }
        result.entries.push_back(std::move(entry));
    }

    std::string_view rest;
    bool done = false;
    int lineNumber = 0;
    std::string error;

    NameTable severities, facilities, languages;
    // These keep their values from one message to the next, so a message without its own Severity=
    // or Facility= takes the ones set before it. Both are 0 until first set.
    std::uint32_t severity = 0, facility = 0, code = 0;
    bool haveCode = false;

    bool open = false;
    bool textSeen = false;
    MessageFileEntry entry;
    // The language of the text now in `entry`, empty until the first one is read. A second text in
    // the same language does not replace it.
    std::optional<std::uint32_t> chosenLanguage;
    std::set<std::uint32_t> ids;
};

}  // namespace

MessageFileContent ParseMessageFile(std::string_view content) {
    Parser parser(content);
    return parser.Run();
}

}  // namespace sorvane
