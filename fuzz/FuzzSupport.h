// Helpers shared by the fuzzers: a check that stops the run with a message, and the
// reading of fuzzer input as a few small numbers followed by the text under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace fuzz {

// Stops the run when an invariant does not hold. abort() makes libFuzzer keep the input
// as a crash file, which scripts/fuzz.sh counts as a failure.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz invariant broken: %s", what);
    if (!detail.empty()) {
        std::fprintf(stderr, " [");
        for (char c : detail.substr(0, 300)) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
                std::fputc(byte, stderr);
            } else {
                std::fprintf(stderr, "\\x%02x", byte);
            }
        }
        std::fprintf(stderr, "]");
    }
    std::fprintf(stderr, "\n");
    std::abort();
}

inline void Require(bool holds, const char* what, std::string_view detail = {}) {
    if (!holds) Fail(what, detail);
}

// The fuzzer's input, taken from the front: control bytes first, the rest as text.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size)
        : rest(reinterpret_cast<const char*>(data), size) {}

    // One byte of control data; 0 once the input is used up.
    std::uint8_t Byte() {
        if (rest.empty()) return 0;
        const auto value = static_cast<std::uint8_t>(rest.front());
        rest.remove_prefix(1);
        return value;
    }

    // Everything not taken yet.
    std::string_view Rest() const { return rest; }

private:
    std::string_view rest;
};

// A small deterministic sequence (for cut points), seeded from the input.
class Sequence {
public:
    explicit Sequence(std::uint32_t seed) : state(seed * 2654435761u + 1) {}
    // A number from 1 to limit.
    std::size_t Next(std::size_t limit) {
        state = state * 1103515245u + 12345u;
        return 1 + (state >> 8) % limit;
    }

private:
    std::uint32_t state;
};

// The text with every LF that has no CR before it written as CR LF, as a file saved on
// another system has it.
inline std::string WithCrLf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
        out.push_back(text[i]);
    }
    return out;
}

// Length of a fixed field's text, and whether a zero ends it inside the field.
template <std::size_t N>
bool FieldIsTerminated(const char (&field)[N]) {
    return ::strnlen(field, N) < N;
}

}  // namespace fuzz
