// The request line and header parser: pure code over the bytes received so far, filling
// a RequestHead. The connection code owns the socket and the buffers; it feeds the parser
// and acts on each step.
#pragma once

#include "server/http/RequestHead.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace sorvane {

// The longest line taken, CR LF included, and the longest request head (request line and
// all header lines). Anything longer is answered 400.
inline constexpr std::size_t kMaxLineLength = kLineBufferSize;
inline constexpr std::size_t kMaxHeadLength = 64 * 1024;

enum class ParseEvent {
    NeedMore,      // no complete line in the input: feed again once more bytes are there
    RequestLine,   // the request line is parsed into the request head
    HeaderLine,    // a header line was taken
    HeadersDone,   // the empty line that ends the headers; the head is complete
    BadRequest,    // the request must be answered 400; failure() says why
};

struct ParseStep {
    ParseEvent event = ParseEvent::NeedMore;
    std::size_t consumed = 0;     // bytes of the input this step used up
    std::string_view line;        // the line taken, CR and LF removed (valid until the
                                  // input changes)
    std::string_view hiddenName;  // not empty: the line carries credentials and may be
                                  // traced only as this header name and "[hidden]"
};

// Why a request is answered 400.
struct ParseFailure {
    std::uint32_t detailMessage = 0;   // message id of the detail text; 0: no detail
    bool schemeInsert = false;         // the detail takes the request's authScheme as insert
};

// Reads one request head, line by line. Each Feed takes at most one line from the start
// of the input and reports it; the caller drops `consumed` bytes and feeds the rest
// (adding bytes as they arrive) until HeadersDone or BadRequest. A simple request (no
// protocol token) ends with RequestLine: its headers are not read.
//
// A line ends at LF; a line longer than kMaxLineLength, a head longer than
// kMaxHeadLength, a NUL byte, a header line without a name and ":", and a continuation
// line with nothing to continue are answered 400. Empty lines before the request line are
// skipped. A header line that begins with a blank or a tab continues the header before it.
class RequestParser {
public:
    // Starts a new request.
    void Reset();

    // endOfInput: no more bytes will come, so a last line without LF counts as a line.
    ParseStep Feed(std::span<const char> input, bool endOfInput, RequestHead& request);

    const ParseFailure& failure() const { return lastFailure; }
    // True once the request line has been parsed.
    bool requestLineDone() const { return phase != Phase::RequestLine; }

private:
    enum class Phase { RequestLine, Headers, Done };

    ParseStep Fail(std::uint32_t detailMessage, std::size_t consumed);
    ParseStep TakeHeaderLine(std::string_view line, std::size_t consumed,
                             RequestHead& request);
    void ApplyPendingHeader(RequestHead& request);

    Phase phase = Phase::RequestLine;
    std::size_t headBytes = 0;
    ParseFailure lastFailure;

    // The header being gathered: its first line and any continuation lines, joined by a
    // blank, cut at the buffer. It is applied when the next header starts or the head ends.
    char pendingHeader[kLineBufferSize];
    std::size_t pendingLength = 0;
    std::size_t pendingNameLength = 0;
    bool pendingHidden = false;
};

// Parses a request line (CR and LF removed) into method and methodName, urlPath (decoded,
// up to the query or a fragment; pathHasNul when it held a NUL), queryString, protocol,
// requestLine and simpleRequest. Returns false with `failure` set when it is answered 400.
bool ParseRequestLine(std::string_view line, RequestHead& request, ParseFailure& failure);

// Applies one complete header (name, ":" and value, continuations joined) to the request.
void ApplyHeader(std::string_view header, RequestHead& request);

// Splits the request's authorization value into authScheme, userName and password.
// Returns false with `failure` set when it cannot be used (answered 400).
bool DecodeAuthorizationHeader(RequestHead& request, ParseFailure& failure);

// True for the names of headers whose values are credentials.
bool IsCredentialHeader(std::string_view name);

}  // namespace sorvane
