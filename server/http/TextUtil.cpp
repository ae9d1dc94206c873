// Small text routines of the server: Base64, size texts, tokens, addresses.
#include "server/http/TextUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace sorvane {

// Independent helpers that cut tokens, decode Base64 and format sizes and addresses. CopyToken,
// Base64Decode and DottedAddress write into the caller's buffer, while SizeText returns a
// per-thread one that its next call overwrites. To read several tokens, a caller continues from
// CopyToken's result but must step over the delimiter itself, or the next call copies nothing.
const char* CopyToken(char* destination, const char* source, char delimiter, std::size_t capacity) {
    if (destination && capacity > 0) destination[0] = '\0';
    if (!source || source[0] == '\0') return nullptr;
    std::size_t copied = 0;
    const char* at = source;
    while (*at != '\0' && *at != delimiter) {
        // Written as copied + 1 so that a capacity of 0 does not wrap around. With no destination
        // the loop ends at once and the source is returned.
        if (!destination || copied + 1 >= capacity) break;
        destination[copied++] = *at++;
    }
    if (destination && capacity > 0) destination[copied] = '\0';
    return at;
}

std::size_t Base64Decode(std::string_view encoded, std::span<char> output) {
    if (output.empty()) return 0;
    // One byte is kept back for the closing zero.
    std::size_t maximum = output.size() - 1;
    std::size_t pos = 0;
    while (pos < encoded.size() && (encoded[pos] == ' ' || encoded[pos] == '\t')) ++pos;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::size_t end = pos;
    while (end < encoded.size() && value(encoded[end]) >= 0) ++end;
    // Never more input than the output can take: 4 characters give 3 bytes.
    std::size_t limit = (maximum * 4 + 2) / 3;
    // The limit is rounded up: room for 1 byte allows 2 characters, room for 3 allows 4.
    if (end - pos > limit) end = pos + limit;

    std::size_t written = 0;
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (std::size_t i = pos; i < end && written < maximum; ++i) {
        // Old bits fall off the top of the unsigned value harmlessly, as at most 12 are still
        // needed. "YWI=" supplies 18 bits from three characters: two bytes, "ab", and 2 bits left
        // over.
        bits = (bits << 6) | static_cast<std::uint32_t>(value(encoded[i]));
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            output[written++] = static_cast<char>((bits >> bitCount) & 0xff);
        }
    }
    // Leftover bits of an incomplete group (the "=" padding) make no byte.
    output[written] = '\0';
    return written;
}

const char* SizeText(std::uint64_t bytes) {
    thread_local char buffer[16];
    if (bytes == 0) {
        std::snprintf(buffer, sizeof buffer, "0K");
    } else if (bytes < 1024) {
        std::snprintf(buffer, sizeof buffer, "&#60; 1K");
    } else if (bytes < 1048576) {
        // The division rounds down, so 1536 bytes show as "   1K".
        std::snprintf(buffer, sizeof buffer, "%4dK", static_cast<int>(bytes / 1024));
    } else {
        // Cut to what the 16-byte buffer shows; a size this large would need an exabyte.
        unsigned long long megabytes = bytes / 1048576;
        std::snprintf(buffer, sizeof buffer, "%4lluM", megabytes);
    }
    return buffer;
}

static_assert(kDottedSize == INET_ADDRSTRLEN);

std::string_view DottedAddress(std::uint32_t address, char (&text)[kDottedSize]) {
    in_addr in{};
    // Stored without swapping bytes, because the address is already in network order.
    in.s_addr = address;
    if (::inet_ntop(AF_INET, &in, text, kDottedSize) == nullptr) text[0] = '\0';
    return std::string_view(text);
}

}  // namespace sorvane
