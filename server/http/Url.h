// URLs as the server reads and writes them: splitting a URL into path and query, decoding
// and folding its path, and percent-escaping text by one of the named escape sets. Pure
// text functions: none of them reports anything.
#pragma once

#include "server/http/Fields.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvane {

// A URL as sent, in its parts. The query starts at the first ";" or "?"; a "#" ends the
// path too (a fragment), and there is no query when the fragment began before it.
struct UrlParts {
    std::string_view path;    // up to the query or the fragment, not decoded
    std::string_view query;   // from its delimiter on (a later fragment included); empty: none
};
UrlParts SplitUrl(std::string_view url);

// "0"-"9" give 0-9, "A"-"F" and "a"-"f" give 10-15; any other character gives its own code.
int HexDigitValue(char c);

// Every "+" of the NUL-ended text becomes a blank, in place.
void PlusToBlank(char* text);

// Unescapes the NUL-ended text in place: every "%" and the two characters after it become
// the byte 16 * first + second (digits by HexDigitValue). A "%" with fewer than two
// characters left takes the end of the text as value 0 and unescaping stops there: nothing
// past the end is ever read. Returns the new length; a "%00" leaves a NUL inside the text,
// which the caller can tell from the returned length.
std::size_t UnescapeUrl(char* text);

// Decodes a raw path as a request's is ("+" is a blank, "%XY" a byte) into `out`.
// Returns false when the decoded path holds a NUL byte: such a path names one thing to
// the checks and another to the file system, and is refused.
bool DecodeUrlPath(std::string_view rawPath, char (&out)[kPathSize]);

// Folds a decoded URL path in place so that the checks and the file opened always see
// the same path: every "\" becomes "/", empty and "." segments go, and ".." removes
// itself and the segment before it (a ".." at the end leaves no slash: "/a/.." is empty).
// A trailing "/" or "/." keeps one trailing slash. Returns false when a ".." would climb
// above the root.
bool FoldUrlPath(char* path);

// The characters each use of percent-escaping writes as "%" and two hex digits.
enum class UrlEscape {
    // A decoded path put into a URL the server builds (a redirect's Location): blank,
    // '"', '#', '%', '<', '>', '?', DEL, the control bytes and every byte from 0x80 on;
    // upper-case digits.
    Location,
    // A URL put on a header line as it stands: the control bytes, blank, DEL and every
    // byte from 0x80 on; upper-case digits.
    HeaderLine,
    // The shown name of a listing entry: "%", blank, "?", "+", "&"; lower-case digits.
    ListingName,
    // The link of a listing entry: those of ListingName and '"', "'", "<", ">", "#", ";",
    // DEL and the control bytes; lower-case digits.
    ListingLink,
};

// Appends `text` to `out` with the bytes of `set` percent-escaped.
void AppendUrlEscaped(std::string& out, std::string_view text, UrlEscape set);

}  // namespace sorvane
