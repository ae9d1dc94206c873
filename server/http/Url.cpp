// URL splitting, decoding, folding and the escape sets.
#include "server/http/Url.h"

#include <array>
#include <cstring>

namespace sorvane {

namespace {

// Splits URLs, decodes and folds their paths in place, and percent-escapes text. The escape sets
// become tables of 256 flags at compile time, so escaping text costs one lookup per byte. A raw
// path is decoded first and folded after that, because an escape such as "%2e" or "%5c" must be a
// plain character before segments are compared. The constant tables are the only state that calls
// share.
struct EscapeTable {
    std::array<bool, 256> escaped{};
    const char* digits = "0123456789ABCDEF";
};

constexpr EscapeTable MakeTable(UrlEscape set) {
    EscapeTable table;
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const bool control = byte < 0x20 || byte == 0x7f;
        const bool listingName = c == '%' || c == ' ' || c == '?' || c == '+' || c == '&';
        bool escaped = false;
        switch (set) {
        case UrlEscape::Location:
            // "%" belongs to the set because the text is already decoded: left alone, a literal
            // "%41" in a name would read back as "A".
            escaped = control || byte >= 0x80 || c == ' ' || c == '"' || c == '#' || c == '%' ||
                      c == '<' || c == '>' || c == '?';
            break;
        case UrlEscape::HeaderLine:
            // "%" passes through here, so a URL that already holds escapes is not escaped twice.
            escaped = byte <= 0x20 || byte >= 0x7f;
            break;
        case UrlEscape::ListingName:
            escaped = listingName;
            break;
        case UrlEscape::ListingLink:
            escaped = listingName || control || c == '"' || c == '\'' || c == '<' || c == '>' || c == '#' ||
                      c == ';';
            break;
        }
        table.escaped[static_cast<std::size_t>(byte)] = escaped;
    }
    if (set == UrlEscape::ListingName || set == UrlEscape::ListingLink) table.digits = "0123456789abcdef";
    return table;
}

// TableOf indexes by the enumerator's value, so the entries must stay in the order UrlEscape
// declares them.
constexpr std::array<EscapeTable, 4> kTables = {MakeTable(UrlEscape::Location), MakeTable(UrlEscape::HeaderLine),
                                                MakeTable(UrlEscape::ListingName),
                                                MakeTable(UrlEscape::ListingLink)};

constexpr const EscapeTable& TableOf(UrlEscape set) { return kTables[static_cast<std::size_t>(set)]; }

}  // namespace

UrlParts SplitUrl(std::string_view url) {
    const std::size_t query = url.find_first_of(";?");
    const std::size_t fragment = url.find('#');
    UrlParts parts;
    // npos is the largest size_t, so min picks whichever delimiter exists, and with neither substr
    // takes the whole URL. For "/f#x?q" the fragment at 2 comes before the query at 4: the path is
    // "/f".
    parts.path = url.substr(0, std::min(query, fragment));
    if (query != std::string_view::npos && (fragment == std::string_view::npos || query < fragment)) {
        parts.query = url.substr(query);
    }
    return parts;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return static_cast<unsigned char>(c);
}

void PlusToBlank(char* text) {
    if (!text) return;
    for (; *text; ++text) {
        if (*text == '+') *text = ' ';
    }
}

std::size_t UnescapeUrl(char* text) {
    if (!text) return 0;
    // The result is never longer than the text, so it is built in place.
    std::size_t in = 0, out = 0;
    while (text[in] != '\0') {
        if (text[in] != '%') {
            text[out++] = text[in++];
            continue;
        }
        char first = text[in + 1];
        char second = first != '\0' ? text[in + 2] : '\0';
        // "%2F" gives 16 * 2 + 15 = 47, a "/". A cut "%4" gives 16 * 4 + 0 = 64, an "@", and ends
        // the loop.
        text[out++] = static_cast<char>(16 * HexDigitValue(first) + HexDigitValue(second));
        if (first == '\0' || second == '\0') break;  // the end of the text was a digit
        in += 3;
    }
    text[out] = '\0';
    return out;
}

bool DecodeUrlPath(std::string_view rawPath, char (&out)[kPathSize]) {
    CopyField(out, rawPath);
    // Must run before unescaping: "%2B" stands for a real "+", which would otherwise become a
    // blank.
    PlusToBlank(out);
    const std::size_t length = UnescapeUrl(out);
    // The length counts decoded NULs but not the terminator. A lone "%" at the end also decodes to
    // a NUL, so "/a%" returns false.
    return std::memchr(out, '\0', length) == nullptr;
}

bool FoldUrlPath(char* path) {
    for (char* p = path; *p != '\0'; ++p) {
        // Done before the split, so that "\..\" is folded as a ".." segment too.
        if (*p == '\\') *p = '/';
    }
    if (path[0] != '/') return true;

    const std::size_t length = std::strlen(path);
    std::size_t in = 0;
    std::size_t out = 0;       // the folded path is path[0, out), never longer than the input
    bool trailing = false;
    while (in < length) {
        // path[in] is a "/": the segment runs to the next one.
        const std::size_t start = in + 1;
        std::size_t stop = start;
        while (stop < length && path[stop] != '/') ++stop;
        const std::size_t size = stop - start;
        const bool last = stop >= length;
        if (size == 0 || (size == 1 && path[start] == '.')) {
            if (last) trailing = true;
        } else if (size == 2 && path[start] == '.' && path[start + 1] == '.') {
            if (out == 0) return false;   // nothing left to climb out of
            while (out > 0 && path[out - 1] != '/') --out;
            // Folding "/a/b/../c" backs `out` from 4 to 3 and then to 2, leaving "/a" for "/c" to
            // follow.
            if (out > 0) --out;           // the slash before the removed segment
            trailing = false;
        } else {
            path[out++] = '/';
            // `out` never passes `in`, so the slash just written cannot hit the segment, but the
            // ranges may overlap, hence memmove.
            std::memmove(path + out, path + start, size);
            out += size;
            trailing = false;
        }
        in = stop;
    }
    if (trailing) path[out++] = '/';
    path[out] = '\0';
    return true;
}

void AppendUrlEscaped(std::string& out, std::string_view text, UrlEscape set) {
    const EscapeTable& table = TableOf(set);
    for (const char c : text) {
        // A plain char may be negative from 0x80 on and would index outside the table.
        const auto byte = static_cast<unsigned char>(c);
        if (table.escaped[byte]) {
            out += '%';
            out += table.digits[byte >> 4];
            out += table.digits[byte & 0x0f];
        } else {
            out += c;
        }
    }
}

}  // namespace sorvane
