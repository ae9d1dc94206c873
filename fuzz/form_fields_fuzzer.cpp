// Fuzzes the form field reader of the profile writer and the INI text the fields go
// into. The body is read whole and in pieces of sizes chosen by the input: both give the
// same fields. Every field keeps to its kind's rules and points at its raw bytes; the
// profile, read back the way the profile API reads an INI file, holds exactly the sections
// and keys written, whatever names and values the client sent.
#include "fuzz/FuzzSupport.h"
#include "server/ext/CgiProfile.h"

#include <string>
#include <vector>

namespace {

using namespace sorvane;
using fuzz::Require;

struct Field {
    FormField::Kind kind;
    std::string name, value;
    std::uint64_t rawOffset, rawLength;
    bool operator==(const Field&) const = default;
};

struct Reading {
    std::vector<Field> fields;
    int longNames = 0;
    bool operator==(const Reading&) const = default;
};

Reading Read(std::string_view body, fuzz::Sequence* pieces) {
    Reading reading;
    FormFieldReader reader(
        [&](const FormField& f) {
            reading.fields.push_back({f.kind, f.name, f.value, f.rawOffset, f.rawLength});
            return true;
        },
        [&] { ++reading.longNames; });
    if (!pieces) {
        Require(reader.Feed(body), "the reader stopped with a sink that never stops it");
    } else {
        for (std::size_t at = 0; at < body.size();) {
            const std::size_t piece = std::min(pieces->Next(300), body.size() - at);
            Require(reader.Feed(body.substr(at, piece)), "the reader stopped with a sink that never stops it");
            at += piece;
        }
    }
    Require(reader.Finish(), "the reader did not finish");
    return reading;
}

void CheckField(const Field& field, std::string_view body) {
    Require(field.rawOffset <= body.size() && field.rawLength <= body.size() - field.rawOffset,
            "a field's raw value lies outside the body", field.name);
    const std::string_view raw = body.substr(field.rawOffset, field.rawLength);
    Require(raw.find('&') == std::string_view::npos, "a raw value holds its '&'", field.name);
    Require(field.rawOffset > 0 && body[field.rawOffset - 1] == '=', "a raw value does not follow a '='",
            field.name);
    Require(field.rawOffset + field.rawLength == body.size() || body[field.rawOffset + field.rawLength] == '&',
            "a raw value does not end at '&' or the end of the body", field.name);
    Require(field.name.find('=') == std::string::npos, "a field name holds a '='", field.name);
    switch (field.kind) {
    case FormField::Kind::Huge:
        Require(field.rawLength >= kHugeFieldBytes, "a huge field that is not huge");
        Require(field.value.empty(), "a huge field was decoded");
        break;
    case FormField::Kind::Literal:
        Require(field.rawLength < kHugeFieldBytes, "a huge value was decoded");
        Require(field.value.size() <= kMaxLiteralValue && IsPrintableText(field.value),
                "a literal field that must be external", field.value);
        Require(field.value == DecodeFormValue(raw), "a literal field is not its decoded raw value");
        break;
    case FormField::Kind::External:
        Require(field.rawLength < kHugeFieldBytes, "a huge value was decoded");
        Require(field.value.size() > kMaxLiteralValue || !IsPrintableText(field.value),
                "an external field that could be literal");
        Require(field.value == DecodeFormValue(raw), "an external field is not its decoded raw value");
        break;
    }
    Require(field.value.size() <= raw.size(), "decoding made a value longer");
}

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

// An INI text as the profile API reads it: blanks before a line's text are skipped, a
// '[' there opens a section (up to ']'), a ';' there makes a comment, any other line is a
// key up to its first '='. Keys and values are compared as written, so no trimming else.
struct IniKey {
    std::string section, key;
};

std::vector<IniKey> ReadIni(std::string_view text, std::vector<std::string>& sections) {
    std::vector<IniKey> keys;
    std::string current;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::string_view start = line;
        while (!start.empty() && (start.front() == ' ' || start.front() == '\t')) start.remove_prefix(1);
        if (start.empty() || start.front() == ';') continue;
        if (start.front() == '[') {
            const std::size_t close = start.find(']');
            current = std::string(start.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            sections.push_back(current);
            continue;
        }
        keys.push_back({current, std::string(line.substr(0, line.find('=')))});
    }
    return keys;
}

void CheckProfile(const std::vector<Field>& fields) {
    ProfileWriter profile;
    profile.Write("CGI", "Authenticated Username", "");
    for (const Field& field : fields) {
        FormField formField;
        formField.kind = field.kind;
        formField.name = field.name;
        formField.value = field.value;
        formField.rawOffset = field.rawOffset;
        formField.rawLength = field.rawLength;
        AddFormField(profile, formField, "/spool/KS1234.000");
    }
    const std::string text = profile.Text();
    std::vector<std::string> sections;
    const std::vector<IniKey> keys = ReadIni(text, sections);

    // Each section once, in the order of its first key: CGI, then the form sections used.
    Require(!sections.empty() && sections.front() == "CGI", "the profile does not start with [CGI]", text);
    for (std::size_t i = 1; i < sections.size(); ++i) {
        const std::string& name = sections[i];
        Require(name == "Form Literal" || name == "Form External" || name == "Form Huge",
                "a form field made a section of its own", name);
        for (std::size_t j = 0; j < i; ++j) {
            Require(sections[j] != name, "a form field opened a section again", name);
        }
    }
    std::size_t inCgi = 0;
    for (const IniKey& key : keys) inCgi += key.section == "CGI" ? 1 : 0;
    Require(inCgi == 1, "a form field wrote a key into [CGI]", text.substr(0, 400));

    // Every key written reads back as one key of its section; a name written again stays one.
    std::size_t expected = 1;
    for (const std::string& section : {"Form Literal", "Form External", "Form Huge"}) {
        std::vector<std::string> names;
        for (const Field& field : fields) {
            const char* kind = field.kind == FormField::Kind::Literal    ? "Form Literal"
                               : field.kind == FormField::Kind::External ? "Form External"
                                                                          : "Form Huge";
            if (section != kind) continue;
            bool seen = false;
            for (const std::string& name : names) seen = seen || EqualNoCase(name, field.name);
            if (!seen) names.push_back(field.name);
            Require(profile.Find(section, field.name) != nullptr, "a field written is not found", field.name);
        }
        expected += names.size();
    }
    Require(keys.size() == expected, "the profile reads back with another number of keys", text.substr(0, 400));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 300 * 1024) return 0;
    fuzz::InputReader input(data, size);
    const std::uint8_t seed = input.Byte();
    std::string_view body = input.Rest();
    // With the seed's top bit set, every byte 0x01 stands for a run of 65,530 'h': the
    // huge fields and the fields just below the bound stay in reach of small inputs.
    std::string expanded;
    if ((seed & 0x80) != 0 && body.size() <= 64) {
        for (char c : body) {
            if (c == '\x01') {
                expanded.append(65530, 'h');
            } else {
                expanded.push_back(c);
            }
        }
        body = expanded;
    }

    const Reading whole = Read(body, nullptr);
    fuzz::Sequence pieces(seed);
    const Reading cut = Read(body, &pieces);
    Require(whole == cut, "the body reads differently when it arrives in pieces");
    for (const Field& field : whole.fields) CheckField(field, body);
    CheckProfile(whole.fields);
    return 0;
}
