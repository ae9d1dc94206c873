// The REGEDIT4 text format: key names, value lines and whole files, read and written
// without touching the registry.
#include "tools/reg/RegFile.h"

#include "platform/registry/Registry.h"

#include <cstdio>

namespace regtool {

namespace {

using platform::reg::MAX_KEY_NAME;
using platform::reg::REG_BINARY;
using platform::reg::REG_DWORD;
using platform::reg::REG_SZ;

// Folds only a-z to A-Z, byte by byte, so the result does not depend on the locale. A byte outside
// ASCII has to match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    return text;
}

// Takes a '\r' as well as blanks. This is what lets files with CRLF line ends parse: ParseRegFile
// splits at '\n' only and leaves the '\r' at the end of the line.
std::string_view TrimRight(std::string_view text) {
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::string_view Trim(std::string_view text) { return TrimRight(TrimLeft(text)); }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to 8 hex digits.
bool ParseHexNumber(std::string_view text, DWORD* out) {
    // Eight digits fill the 32 bits of a DWORD, so the shift below cannot push a digit out at the
    // top. *out stays untouched on failure.
    if (text.empty() || text.size() > 8) return false;
    DWORD value = 0;
    for (char c : text) {
        int digit = HexDigit(c);
        if (digit < 0) return false;
        value = (value << 4) | static_cast<DWORD>(digit);
    }
    *out = value;
    return true;
}

// A quoted string starting at text[0] == '"'; *rest gets what follows the closing quote.
bool ParseQuoted(std::string_view text, std::string* out, std::string_view* rest, std::string* error) {
    out->clear();
    // Starts at 1 because text[0] is the opening quote. The first quote that is not escaped ends
    // the string, and the caller judges what follows it.
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            *rest = text.substr(i + 1);
            return true;
        }
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        // A backslash as the very last character has nothing to escape, so it is reported as a
        // missing closing quote and not as a bad escape.
        if (++i >= text.size()) break;
        // These four escapes are the ones QuoteString writes; a new one has to be added in both
        // places.
        switch (text[i]) {
        case '\\': out->push_back('\\'); break;
        case '"': out->push_back('"'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        default:
            *error = std::string("unknown escape \"\\") + text[i] + "\" (write a backslash as \\\\)";
            return false;
        }
    }
    *error = "string without its closing quote";
    return false;
}

// Turns "0a,ff" into the bytes 0x0a and 0xff. Blanks around a number and single digits are
// accepted, and empty text is a valid value of no bytes. On failure *out may already hold the
// bytes before the bad one.
bool ParseHexBytes(std::string_view text, std::string* out, std::string* error) {
    out->clear();
    text = Trim(text);
    if (text.empty()) return true;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        std::string_view token = Trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                       : comma - start));
        bool last = comma == std::string_view::npos;
        // A trailing comma (as a continued line may leave) ends the list.
        if (token.empty() && last && start > 0) break;
        DWORD value = 0;
        // ParseHexNumber alone would take up to eight digits, so the length test is what holds a
        // token to one byte: "1ff" is refused instead of being cut to 0xff. The empty token in
        // "0a,,ff" fails in ParseHexNumber.
        if (token.size() > 2 || !ParseHexNumber(token, &value)) {
            *error = "bad hex byte \"" + std::string(token) + "\"";
            return false;
        }
        out->push_back(static_cast<char>(value));
        if (last) break;
        start = comma + 1;
    }
    return true;
}

void AppendHex(std::string* out, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    out->push_back(digits[byte >> 4]);
    out->push_back(digits[byte & 0xF]);
}

// Decides whether value data may use a quoted form. A NUL has to stay out because ParseQuoted has
// no escape for it. Data with a line break goes the hex way too, although QuoteString could escape
// it.
bool TextFitsQuotes(std::string_view text) {
    return text.find('\0') == std::string_view::npos && text.find('\n') == std::string_view::npos &&
           text.find('\r') == std::string_view::npos;
}

// "ab" with one NUL after it passes; "ab" without a NUL, or with two, does not. Empty data fails
// here and is then written as str:"" by FormatValue.
bool StringFitsQuotes(std::string_view data) {
    if (data.empty() || data.back() != '\0') return false;
    return TextFitsQuotes(data.substr(0, data.size() - 1));
}

// The marker of a string stored without its terminating NUL: "name"=str:"text".
constexpr std::string_view kBareStringMarker = "str:";

// The value part of a value line, from just after "=": *next is advanced past any
// continuation lines that hex data takes.
struct LineSource {
    // Both members refer to ParseRegFile's own variables. The struct is passed by value, but
    // advancing *next still moves that function's loop past the lines taken here.
    const std::vector<std::string_view>& lines;
    std::size_t* next;
};

// Tries the forms in turn: a lone dash, a quoted string with or without str:, dword:, then hex:
// and hex(N):. The type is set only after the data has parsed.
bool ParseValueData(std::string_view text, LineSource source, ValueEntry* value, std::string* error) {
    text = TrimLeft(text);
    if (Trim(text) == "-") {
        value->remove = true;
        return true;
    }
    // The size test has to come first, as it makes the index just behind the marker valid. A str:
    // without a quote after it falls through and ends as an unknown value type.
    const bool bare = text.size() > kBareStringMarker.size() &&
                      EqualNoCase(text.substr(0, kBareStringMarker.size()), kBareStringMarker) &&
                      text[kBareStringMarker.size()] == '"';
    if (bare) text.remove_prefix(kBareStringMarker.size());
    if (!text.empty() && text.front() == '"') {
        std::string_view rest;
        if (!ParseQuoted(TrimRight(text), &value->data, &rest, error)) return false;
        if (!Trim(rest).empty()) {
            *error = "unexpected text after the closing quote: \"" + std::string(Trim(rest)) + "\"";
            return false;
        }
        value->type = REG_SZ;
        // The terminating NUL belongs to the stored bytes: "ab" gives three bytes, str:"ab" gives
        // two.
        if (!bare) value->data.push_back('\0');
        return true;
    }
    std::size_t colon = text.find(':');
    std::string_view kind = colon == std::string_view::npos ? text : text.substr(0, colon);
    std::string_view body = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    if (colon != std::string_view::npos && EqualNoCase(kind, "dword")) {
        DWORD number = 0;
        if (!ParseHexNumber(Trim(body), &number)) {
            *error = "bad dword \"" + std::string(Trim(body)) + "\" (1 to 8 hex digits)";
            return false;
        }
        value->type = REG_DWORD;
        value->data.assign(4, '\0');
        // Stores the low byte first whatever the host's byte order: dword:00000102 becomes 02 01
        // 00 00. FormatValue reads the bytes back in the same order.
        for (int i = 0; i < 4; ++i) value->data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
        return true;
    }
    bool isHex = EqualNoCase(kind, "hex");
    DWORD type = REG_BINARY;
    // "hex()" is five characters long, so more than five means there is something between the
    // parentheses. N is itself hex: hex(b) is type 11. If N does not parse, isHex stays false and
    // the value is refused as an unknown type.
    if (!isHex && kind.size() > 5 && EqualNoCase(kind.substr(0, 4), "hex(") && kind.back() == ')') {
        isHex = ParseHexNumber(kind.substr(4, kind.size() - 5), &type);
    }
    if (colon == std::string_view::npos || !isHex) {
        *error = "unknown value type \"" + std::string(Trim(text)) +
                 "\" (a quoted string, str:\"...\", dword:, hex: or hex(N):, or - to delete)";
        return false;
    }
    // Long data continues on the next lines after a trailing backslash.
    std::string joined(TrimRight(body));
    // Each round drops the backslash and appends the next line without its indent, so "01,02,\"
    // followed by "  03" becomes "01,02,03". The line just added may end in a backslash too, which
    // keeps the loop going.
    while (!joined.empty() && joined.back() == '\\') {
        joined.pop_back();
        if (*source.next >= source.lines.size()) {
            *error = "the hex data continues past the end of the file";
            return false;
        }
        // The increment goes through the shared pointer; without it ParseRegFile would read the
        // continuation line again as a line of its own.
        joined += Trim(source.lines[(*source.next)++]);
    }
    if (!ParseHexBytes(joined, &value->data, error)) return false;
    value->type = type;
    return true;
}

// Expects a trimmed line that starts with a quote or @, as ParseRegFile has checked; front() would
// be invalid on an empty one. The default value is held as an empty name, so ""= and @= mean the
// same.
bool ParseValueLine(std::string_view line, LineSource source, ValueEntry* value, std::string* error) {
    std::string_view rest;
    if (line.front() == '@') {
        value->name.clear();
        rest = line.substr(1);
    } else if (!ParseQuoted(line, &value->name, &rest, error)) {
        return false;
    }
    // Measured after the escapes are resolved, so an escaped character counts once.
    if (value->name.size() > MAX_KEY_NAME) {
        *error = "value name longer than 255 characters";
        return false;
    }
    rest = TrimLeft(rest);
    if (rest.empty() || rest.front() != '=') {
        *error = "expected = after the value name";
        return false;
    }
    return ParseValueData(rest.substr(1), source, value, error);
}

}  // namespace

const char* RootName(Root root) { return root == Root::Machine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER"; }

std::string KeyName::Full() const {
    std::string full = RootName(root);
    if (!subPath.empty()) full += "\\" + subPath;
    return full;
}

// *out is filled in as the parsing goes on, so after a false return it may hold a root or path
// that was refused.
bool ParseKeyName(std::string_view text, KeyName* out, std::string* error) {
    std::size_t slash = text.find('\\');
    std::string_view rootText = text.substr(0, slash);
    if (EqualNoCase(rootText, "HKEY_LOCAL_MACHINE") || EqualNoCase(rootText, "HKLM")) {
        out->root = Root::Machine;
    } else if (EqualNoCase(rootText, "HKEY_CURRENT_USER") || EqualNoCase(rootText, "HKCU")) {
        out->root = Root::User;
    } else {
        *error = "unknown root key \"" + std::string(rootText) +
                 "\" (HKEY_LOCAL_MACHINE, HKLM, HKEY_CURRENT_USER or HKCU)";
        return false;
    }
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    // "HKLM\A\" names A and "HKLM\" names the root itself. With two backslashes at the end one
    // remains, and the loop below refuses the empty component behind it.
    if (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    out->subPath = std::string(rest);
    if (rest.empty()) return true;
    while (true) {
        std::size_t next = rest.find('\\');
        std::string_view part = rest.substr(0, next);
        if (part.empty()) {
            *error = "empty component in key name \"" + std::string(text) + "\"";
            return false;
        }
        if (part.size() > MAX_KEY_NAME) {
            *error = "key name component longer than 255 characters in \"" + std::string(text.substr(0, 80)) + "...\"";
            return false;
        }
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
    }
    return true;
}

bool ParseRegFile(std::string_view text, RegDocument* out, ParseError* error) {
    out->sections.clear();
    std::vector<std::string_view> lines;
    // Splits without copying: the views point into text, which must outlive them. A '\n' at the
    // very end does not add an empty last line.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    auto fail = [&](int line, std::string message) {
        error->line = line;
        error->message = std::move(message);
        return false;
    };
    std::string_view first = lines.empty() ? std::string_view() : TrimRight(lines[0]);
    // These three bytes are the UTF-8 byte order mark. It has to go before the comparison with the
    // header, which is exact and case-sensitive.
    if (first.substr(0, 3) == "\xEF\xBB\xBF") first.remove_prefix(3);
    if (first != kHeader) return fail(1, "not a REGEDIT4 file (the first line must be REGEDIT4)");

    std::size_t next = 1;
    while (next < lines.size()) {
        // Taken before next moves on, and counted from 1. For hex data spread over several lines,
        // errors therefore name the line on which the value starts.
        int lineNumber = static_cast<int>(next) + 1;
        std::string_view line = Trim(lines[next++]);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            // This also refuses a line that is just "[", so the size() - 2 below cannot wrap
            // around.
            if (line.back() != ']') return fail(lineNumber, "key line without its closing ]");
            std::string_view name = line.substr(1, line.size() - 2);
            KeySection section;
            section.line = lineNumber;
            if (!name.empty() && name.front() == '-') {
                section.remove = true;
                name.remove_prefix(1);
            }
            std::string reason;
            if (!ParseKeyName(name, &section.key, &reason)) return fail(lineNumber, reason);
            if (section.remove && section.key.subPath.empty()) {
                return fail(lineNumber, "a hive's root cannot be deleted");
            }
            out->sections.push_back(std::move(section));
            continue;
        }
        if (line.front() != '"' && line.front() != '@') {
            return fail(lineNumber, "expected [key], \"name\"=value or @=value, found \"" +
                                        std::string(line.substr(0, 60)) + "\"");
        }
        // A value belongs to the last section read, so there must be one, and it must not be a
        // deletion, which has no key to put values in.
        if (out->sections.empty()) return fail(lineNumber, "value line before the first [key] line");
        if (out->sections.back().remove) return fail(lineNumber, "value line in a [-key] section");
        ValueEntry value;
        value.line = lineNumber;
        std::string reason;
        if (!ParseValueLine(line, LineSource{lines, &next}, &value, &reason)) return fail(lineNumber, reason);
        out->sections.back().values.push_back(std::move(value));
    }
    return true;
}

std::string FileOpening() { return std::string(kHeader) + "\n\n"; }

bool FormatSectionHeader(const std::string& fullKeyName, std::string* out) {
    // Key names have no escapes in this format and the reader works line by line, so a line break
    // inside the brackets could not be read back.
    if (fullKeyName.find_first_of("\r\n") != std::string::npos) return false;
    *out = "[" + fullKeyName + "]";
    return true;
}

// The inverse of ParseQuoted: what is written here, it turns back into the same text.
std::string QuoteString(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        default: quoted.push_back(c);
        }
    }
    quoted.push_back('"');
    return quoted;
}

// Picks the most readable form that keeps the bytes exactly and falls back to hex. The result may
// span several lines and always ends with a line end.
std::string FormatValue(std::string_view name, DWORD type, std::string_view data) {
    std::string line = name.empty() ? "@=" : QuoteString(name) + "=";
    if (type == REG_SZ && StringFitsQuotes(data)) {
        return line + QuoteString(data.substr(0, data.size() - 1)) + "\n";
    }
    if (type == REG_SZ && TextFitsQuotes(data)) {
        return line + std::string(kBareStringMarker) + QuoteString(data) + "\n";
    }
    // A REG_DWORD that is not four bytes long goes to the hex form below, so its odd length
    // survives.
    if (type == REG_DWORD && data.size() == 4) {
        DWORD number = 0;
        for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(data[i]);
        char text[16];
        std::snprintf(text, sizeof text, "dword:%08x", number);
        return line + text + "\n";
    }
    if (type == REG_BINARY) {
        line += "hex:";
    } else {
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "hex(%x):", type);
        line += prefix;
    }
    // Lines are kept within 80 columns, continued with a trailing backslash and two
    // spaces of indent, as the format's own writer does.
    std::size_t column = line.size();
    for (std::size_t i = 0; i < data.size(); ++i) {
        AppendHex(&line, static_cast<unsigned char>(data[i]));
        column += 2;
        if (i + 1 < data.size()) {
            line.push_back(',');
            ++column;
            // A continuation line starts at column 2 and grows by 3 for each byte with its comma.
            // After 25 bytes it stands at 77, and the backslash makes it 78 wide. Breaking only
            // after a comma lets the reader join the lines into one unbroken list.
            if (column > 75) {
                line += "\\\n  ";
                column = 2;
            }
        }
    }
    line.push_back('\n');
    return line;
}

}  // namespace regtool
