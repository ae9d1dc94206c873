// The Windows CGI profile file: an INI writer with the profile API's order rules, the
// reader of URL-encoded form fields, and the sections and keys of one request.
#pragma once

#include "server/ext/CgiEnvironment.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

// An INI file built key by key: sections in the order of their first key, keys in the
// order of their first writing; a key written again (names compared without regard to
// case) keeps its place and takes the new value. Text() gives "[Section]" lines, each
// followed by its "key=value" lines. A CR or LF in a key or value, a '=' in a key and a
// '[' or ';' that would open a key's line (also after blanks, which a profile reader skips)
// are written as %XX, so no text can make a line or a section of its own.
class ProfileWriter {
public:
    void Write(std::string_view section, std::string_view key, std::string_view value);
    std::string Text() const;
    // The value of a key, or nullptr.
    const std::string* Find(std::string_view section, std::string_view key) const;

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> keys;
    };
    std::vector<Section> sections;
};

// One field of a URL-encoded form body.
struct FormField {
    enum class Kind { Literal, External, Huge };
    Kind kind = Kind::Literal;
    std::string name;           // raw, cut to 123 characters, with its repeat suffix
    std::string value;          // decoded (Literal and External)
    std::uint64_t rawOffset = 0;   // where the raw value starts in the body
    std::uint64_t rawLength = 0;   // raw bytes of the value, the '&' not counted
};

inline constexpr std::size_t kMaxFieldName = 123;
inline constexpr std::size_t kMaxLiteralValue = 256;
inline constexpr std::uint64_t kHugeFieldBytes = 65536;

// Decodes a raw form value: '+' is a blank, then "%XY" is one byte (a '%' with fewer than
// two characters after it ends the value).
std::string DecodeFormValue(std::string_view raw);

// True when every byte is a letter, digit, punctuation or blank in the C locale.
bool IsPrintableText(std::string_view text);

// Reads the fields of a URL-encoded body fed in pieces of any size. Each complete field
// goes to the sink as it is found; a sink that returns false stops the reading (Feed and
// Finish then return false). A trailing name without '=' is dropped; a name longer than
// 123 characters is cut and `onLongName` is called once for it.
class FormFieldReader {
public:
    using Sink = std::function<bool(const FormField&)>;
    explicit FormFieldReader(Sink sink, std::function<void()> onLongName = {});

    bool Feed(std::span<const char> bytes);
    // The end of the body: a value in progress is complete.
    bool Finish();

private:
    enum class State { Name, SkipToEquals, Value, SkipValue };
    bool EmitField();

    Sink sink;
    std::function<void()> onLongName;
    State state = State::Name;
    bool stopped = false;
    std::uint64_t position = 0;
    std::string name;
    std::string previousName;
    int repeatCounter = 1;
    std::string fieldName;
    std::string rawValue;
    std::uint64_t valueOffset = 0;
    std::uint64_t valueLength = 0;
};

// Whether the content type names a URL-encoded form (the whole value, without regard to
// case: "application/x-www-form-urlencoded" or "application/www-form-urlencoded").
bool IsUrlEncodedForm(std::string_view contentType);

// The profile keys of a request up to the content keys, in the order they are written:
// [CGI] and [System] (GMT Offset, Debug Mode, Output File, and for a POST the content
// keys). The form sections come next (written by the caller field by field), then
// AddProfileTail.
void AddProfileHead(ProfileWriter& profile, const CgiRequestFacts& facts);
// [Accept] from the Accept text, "User-Agent", and the request headers: "From" and
// "Referer" in [CGI], the others in [Extra Headers]. Headers whose names are not HTTP
// tokens, and the credentials of Authorization and Proxy-Authorization, are left out.
void AddProfileTail(ProfileWriter& profile, const CgiRequestFacts& facts, std::string_view accept);
// The key of a form field in its section, with its value.
void AddFormField(ProfileWriter& profile, const FormField& field, std::string_view externalPath);

}  // namespace sorvane
