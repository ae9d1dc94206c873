// Small text routines of the server: Base64, size texts, tokens, addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace sorvane {

// Equality of two texts with ASCII letters compared without regard to case (names of
// headers, methods, sections, extensions).
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The dotted form of an IPv4 address given in network byte order, written into text;
// empty when it cannot be written.
inline constexpr std::size_t kDottedSize = 16;   // INET_ADDRSTRLEN
std::string_view DottedAddress(std::uint32_t address, char (&text)[kDottedSize]);

// Copies `source` into `destination` (of `capacity` bytes) up to `delimiter`, the end of
// the text or capacity - 1 characters, and always ends the destination with a zero when
// capacity is not 0. Returns where copying stopped in the source (the delimiter itself,
// the end of the text, or the first character that did not fit), or nullptr when the
// source is missing or empty. A source that begins with the delimiter copies nothing and
// returns the source.
const char* CopyToken(char* destination, const char* source, char delimiter, std::size_t capacity);

// Decodes Base64 (RFC 1521 alphabet): leading blanks and tabs are skipped, then the run of
// alphabet characters is decoded; "=" at the end of the run shortens the result. At most
// output.size() - 1 bytes are produced and the output is always ended with a zero (when
// it has room for one). Returns the number of bytes decoded.
std::size_t Base64Decode(std::string_view encoded, std::span<char> output);

// Size text of directory listings: 0 "0K"; 1-1023 "&#60; 1K"; then "%4dK" of the count
// divided by 1024, from 1048576 on "%4dM" of the count divided by 1048576. Per-thread
// buffer as above.
const char* SizeText(std::uint64_t bytes);

}  // namespace sorvane
