// The Windows CGI profile file: INI text, form fields and the keys of one request.
#include "server/ext/CgiProfile.h"

#include "server/http/TextUtil.h"
#include "server/http/Url.h"

#include <algorithm>

namespace sorvane {
namespace {

// Writes one byte as '%' and two upper-case hex digits, so '=' (0x3D) becomes "%3D". The parameter
// is unsigned because a negative char, shifted right, would index before the start of kHex.
void AppendEscape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
}

// Keeps a key on one line and in one piece: a control character would break the line, a '=' would
// end the key early, and a leading '[' or ';' would make the line a section or a comment. "a[0]"
// stays as it is, while "  [x" becomes "  %5Bx".
std::string SafeKey(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    // The profile reader skips the blanks that start a line before it looks for '[' or ';'.
    bool lineStart = true;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        if (c < 0x20 || c == '=' || (lineStart && (c == '[' || c == ';'))) {
            AppendEscape(out, c);
        } else {
            out += static_cast<char>(c);
        }
        // Stays true only while nothing but spaces has gone by; after the first other character
        // '[' and ';' are harmless and are kept.
        lineStart = lineStart && c == ' ';
    }
    return out;
}

// Only CR, LF and NUL are escaped: a line break in a value could otherwise begin a key or section
// of its own. A '=' may stay, since the first one on the line has already ended the key.
std::string SafeValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') {
            AppendEscape(out, static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out;
}

constexpr std::string_view kCgi = "CGI";
constexpr std::string_view kSystem = "System";

}  // namespace

// Sections and keys match without regard to case and keep the spelling and place of their first
// write; a repeated key has its value replaced. Texts are stored raw and escaped only in Text().
void ProfileWriter::Write(std::string_view sectionName, std::string_view key, std::string_view value) {
    auto section = std::find_if(sections.begin(), sections.end(),
                                [&](const Section& s) { return EqualsNoCase(s.name, sectionName); });
    if (section == sections.end()) {
        sections.push_back({std::string(sectionName), {}});
        // push_back may have moved the sections, so the iterator is taken anew.
        section = sections.end() - 1;
    }
    for (auto& entry : section->keys) {
        if (EqualsNoCase(entry.first, key)) {
            entry.second = std::string(value);
            return;
        }
    }
    section->keys.emplace_back(std::string(key), std::string(value));
}

// Gives the unescaped value, or null when there is none. The pointer leads into the writer's own
// storage, so a later Write may change the text or leave the pointer dangling.
const std::string* ProfileWriter::Find(std::string_view sectionName, std::string_view key) const {
    for (const Section& section : sections) {
        if (!EqualsNoCase(section.name, sectionName)) continue;
        for (const auto& entry : section.keys) {
            if (EqualsNoCase(entry.first, key)) return &entry.second;
        }
    }
    return nullptr;
}

// Sections and keys come out in the order they were first written. The section name is not
// escaped; the functions below pass fixed names only.
std::string ProfileWriter::Text() const {
    std::string text;
    for (const Section& section : sections) {
        text += '[';
        text += section.name;
        text += "]\n";
        for (const auto& [key, value] : section.keys) {
            text += SafeKey(key);
            text += '=';
            text += SafeValue(value);
            text += '\n';
        }
    }
    return text;
}

// Turns '+' into a space and %XX into its byte: "a+b%21" gives "a b!", as 16 * 2 + 1 is 33. A '%'
// with fewer than two characters after it ends the value there, so "ab%4" gives "ab".
std::string DecodeFormValue(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            out += ' ';
        } else if (c != '%') {
            out += c;
        } else if (i + 2 < raw.size()) {
            out += static_cast<char>(16 * HexDigitValue(raw[i + 1]) + HexDigitValue(raw[i + 2]));
            i += 2;
        } else {
            break;
        }
    }
    return out;
}

// True for empty text. Line breaks, tabs and bytes from 0x7f up make it false, which sends a form
// value to the External kind.
bool IsPrintableText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f;
    });
}

FormFieldReader::FormFieldReader(Sink sinkIn, std::function<void()> onLongNameIn)
    : sink(std::move(sinkIn)), onLongName(std::move(onLongNameIn)) {}

// Hands the finished field to the sink, which must be set, and makes the reader ready for the next
// name. A sink that returns false stops the reader for good.
bool FormFieldReader::EmitField() {
    FormField field;
    field.name = fieldName;
    field.rawOffset = valueOffset;
    field.rawLength = valueLength;
    if (valueLength >= kHugeFieldBytes) {
        field.kind = FormField::Kind::Huge;
    } else {
        field.value = DecodeFormValue(rawValue);
        // The limit applies to the decoded value, not to the longer raw text.
        field.kind = field.value.size() <= kMaxLiteralValue && IsPrintableText(field.value)
                         ? FormField::Kind::Literal
                         : FormField::Kind::External;
    }
    rawValue.clear();
    name.clear();
    state = State::Name;
    if (!sink(field)) stopped = true;
    return !stopped;
}

// State, name and position outlast the call, so a field may be split anywhere between two pieces.
// Returns false once the sink has stopped the reading.
bool FormFieldReader::Feed(std::span<const char> bytes) {
    for (std::size_t i = 0; i < bytes.size() && !stopped; ++i, ++position) {
        const char c = bytes[i];
        switch (state) {
        case State::Name:
        case State::SkipToEquals:
            if (c == '=') {
                // Only a name equal to the one just before it is numbered: "a=1&a=2&a=3" gives a,
                // a_1 and a_2, and another name sets the counter back to 1. The comparison uses
                // previousName, without the suffix, or the third "a" would not match.
                if (name == previousName) {
                    fieldName = name + "_" + std::to_string(repeatCounter++);
                } else {
                    repeatCounter = 1;
                    fieldName = name;
                }
                previousName = name;
                // position is still at the '=', so the value starts one further: in "ab=xy" the
                // offset is 3.
                valueOffset = position + 1;
                valueLength = 0;
                rawValue.clear();
                state = State::Value;
            } else if (state == State::Name) {
                name += c;
                if (name.size() > kMaxFieldName) {
                    name.resize(kMaxFieldName);
                    if (onLongName) onLongName();
                    // The rest of the name is skipped without being stored, so the callback runs
                    // once for such a field.
                    state = State::SkipToEquals;
                }
            }
            break;
        case State::Value:
            if (c == '&') {
                EmitField();
                break;
            }
            rawValue += c;
            // From this length on bytes are only counted. EmitField tests the same limit, so a
            // value whose bytes were dropped is never decoded.
            if (++valueLength >= kHugeFieldBytes) {
                rawValue.clear();
                rawValue.shrink_to_fit();
                state = State::SkipValue;
            }
            break;
        case State::SkipValue:
            if (c == '&') {
                EmitField();
            } else {
                ++valueLength;
            }
            break;
        }
    }
    return !stopped;
}

// The last value has no '&' after it and is emitted here, even when empty; a name that never got
// its '=' is dropped.
bool FormFieldReader::Finish() {
    if (stopped) return false;
    if (state == State::Value || state == State::SkipValue) return EmitField();
    name.clear();
    state = State::Name;
    return true;
}

// The whole text has to match, so a type with parameters after it does not.
bool IsUrlEncodedForm(std::string_view contentType) {
    return EqualsNoCase(contentType, "application/x-www-form-urlencoded") ||
           EqualsNoCase(contentType, "application/www-form-urlencoded");
}

void AddProfileHead(ProfileWriter& profile, const CgiRequestFacts& facts) {
    profile.Write(kCgi, "Request Protocol", facts.simpleRequest ? "HTTP/0.9" : "HTTP/1.0");
    profile.Write(kCgi, "Request Method", facts.method);
    profile.Write(kCgi, "Executable Path", facts.scriptName);
    // A flag decides, because an offset of 0 is a valid one.
    if (facts.hasGmtOffset) profile.Write(kSystem, "GMT Offset", std::to_string(facts.gmtOffsetSeconds));
    if (!facts.pathInfo.empty()) {
        profile.Write(kCgi, "Logical Path", facts.pathInfo);
        profile.Write(kCgi, "Physical Path", facts.pathTranslated);
    }
    if (!facts.urlArguments.empty()) profile.Write(kCgi, "Query String", facts.urlArguments);
    profile.Write(kCgi, "Server Software", facts.serverSoftware);
    profile.Write(kCgi, "Server Name", facts.serverName);
    profile.Write(kCgi, "Server Port", std::to_string(facts.serverPort));
    profile.Write(kCgi, "Server Admin", facts.serverAdmin);
    profile.Write(kCgi, "CGI Version", "CGI/1.2 (WIN)");
    if (!facts.remoteHost.empty()) profile.Write(kCgi, "Remote Host", facts.remoteHost);
    profile.Write(kCgi, "Remote Address", facts.remoteAddress);
    if (!facts.userName.empty()) profile.Write(kCgi, "Authenticated Username", facts.userName);
    if (!facts.authScheme.empty()) profile.Write(kCgi, "Authentication Method", facts.authScheme);
    profile.Write(kSystem, "Debug Mode", facts.traceOn ? "Yes" : "No");
    profile.Write(kSystem, "Output File", facts.outputFile);
    if (facts.isPost) {
        profile.Write(kCgi, "Content Type", facts.contentType);
        profile.Write(kCgi, "Content Length", std::to_string(facts.contentLength));
        profile.Write(kSystem, "Content File", facts.contentFile);
    }
}

// External gives the path and the decoded size; Huge gives the offset and length of the undecoded
// bytes in the body. externalPath matters for External alone.
void AddFormField(ProfileWriter& profile, const FormField& field, std::string_view externalPath) {
    switch (field.kind) {
    case FormField::Kind::Literal:
        profile.Write("Form Literal", field.name, field.value);
        break;
    case FormField::Kind::External:
        profile.Write("Form External", field.name,
                      std::string(externalPath) + " " + std::to_string(field.value.size()));
        break;
    case FormField::Kind::Huge:
        profile.Write("Form Huge", field.name,
                      std::to_string(field.rawOffset) + " " + std::to_string(field.rawLength));
        break;
    }
}

void AddProfileTail(ProfileWriter& profile, const CgiRequestFacts& facts, std::string_view accept) {
    for (const std::string& type : AcceptMediaTypes(accept)) profile.Write("Accept", type, "Yes");
    if (!facts.userAgent.empty()) profile.Write("Extra Headers", "User-Agent", facts.userAgent);
    for (const CgiHeader& header : facts.headers) {
        // The two authorization headers carry the client's credentials and stay out of the
        // profile.
        if (!IsHeaderToken(header.name) || EqualsNoCase(header.name, "Authorization") ||
            EqualsNoCase(header.name, "Proxy-Authorization")) {
            continue;
        }
        const bool cgiSection = EqualsNoCase(header.name, "From") || EqualsNoCase(header.name, "Referer");
        // A header that comes twice keeps its last value, since Write replaces.
        profile.Write(cgiSection ? kCgi : "Extra Headers", header.name, header.value);
    }
}

}  // namespace sorvane
