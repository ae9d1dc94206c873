// Fixed-size text fields of the request and response records: their sizes and the
// helpers that fill and read them.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace sorvane {

// Buffer sizes, each including the terminating zero.
inline constexpr std::size_t kLineBufferSize = 4096;     // one request or header line
inline constexpr std::size_t kOutBufferSize = 4096;      // the response buffer
inline constexpr std::size_t kPathSize = 4096;
inline constexpr std::size_t kTokenSize = 16;            // method and protocol
inline constexpr std::size_t kUrlTokenSize = 256;
inline constexpr std::size_t kUserAgentSize = 256;
inline constexpr std::size_t kAuthSchemeSize = 32;
inline constexpr std::size_t kCredentialSize = 128;      // user name and password
inline constexpr std::size_t kDateTextSize = 64;         // Last-modified, If-Modified-Since
inline constexpr std::size_t kMaxExtraHeaders = 100;

// Copies text into a fixed field, cut to the field's size minus one, and ends it with a
// zero. Returns the number of characters kept.
template <std::size_t N>
std::size_t CopyField(char (&field)[N], std::string_view text) {
    static_assert(N > 0);
    const std::size_t kept = text.size() < N ? text.size() : N - 1;
    if (kept != 0) std::memcpy(field, text.data(), kept);
    field[kept] = '\0';
    return kept;
}

// Appends text to a fixed field as far as it fits. Returns the number of characters added.
template <std::size_t N>
std::size_t AppendField(char (&field)[N], std::string_view text) {
    static_assert(N > 0);
    const std::size_t used = ::strnlen(field, N - 1);
    const std::size_t room = N - 1 - used;
    const std::size_t added = text.size() < room ? text.size() : room;
    if (added != 0) std::memcpy(field + used, text.data(), added);
    field[used + added] = '\0';
    return added;
}

// The value of a field as a view (up to its zero).
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
    return std::string_view(field, ::strnlen(field, N));
}

}  // namespace sorvane
