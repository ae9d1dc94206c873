// Fuzzes the reader of a CGI program's output head. Every value keeps to its bound; the
// body is the end of the output right after a line; the outcome follows the location;
// and the head written out again in its plainest form, followed by the same body, reads
// back as the same head.
#include "fuzz/FuzzSupport.h"
#include "server/ext/CgiOutput.h"

#include <string>

namespace {

using namespace sorvane;
using fuzz::Require;

std::string_view TrimEnd(std::string_view text) {
    auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && white(text.back())) text.remove_suffix(1);
    return text;
}

void CheckHead(const CgiOutputHead& head, std::string_view output) {
    Require(head.outcome == kCgiOutputError || head.outcome == kCgiReply || head.outcome == kCgiLocalRedirect ||
                head.outcome == kCgiRemoteRedirect,
            "an outcome that is none of the four");
    if (head.outcome == kCgiOutputError) return;
    Require(head.contentType.size() <= kMaxCgiValue, "a content type over its bound");
    Require(head.location.size() <= kMaxCgiValue, "a location over its bound");
    Require(head.statusText.size() <= kMaxCgiStatusText, "a status text over its bound");
    Require(head.extraHeaders.size() <= kMaxCgiHeaderLines, "more extra headers than header lines");
    Require(head.bodyLength <= output.size(), "a body longer than the output");
    const std::size_t headLength = output.size() - head.bodyLength;
    Require(headLength == 0 || output[headLength - 1] == '\n', "the body does not start after a line",
            output.substr(0, 200));
    for (const std::string* value : {&head.contentType, &head.location, &head.statusText}) {
        Require(value->find('\n') == std::string::npos, "a value holds a line feed", *value);
    }
    for (const CgiHeader& header : head.extraHeaders) {
        Require(header.name.find(':') == std::string::npos, "a header name holds a ':'", header.name);
        Require(header.value.find('\n') == std::string::npos, "a header value holds a line feed", header.value);
    }
    if (head.outcome == kCgiReply) {
        Require(head.location.empty(), "a reply that carries a location", head.location);
    } else {
        Require(IsRemoteLocation(head.location) == (head.outcome == kCgiRemoteRedirect),
                "the redirect kind disagrees with the location", head.location);
    }
}

// The head in its plainest form. The location goes in a URI line, which keeps leading
// blanks, unless it ends in '>', which only a Location line keeps.
std::string WriteHead(const CgiOutputHead& head) {
    std::string text;
    std::size_t lines = 0;
    auto line = [&](std::string_view name, std::string_view value) {
        text.append(name);
        text.append(": ");
        text.append(value);
        text.push_back('\n');
        ++lines;
    };
    for (const CgiHeader& header : head.extraHeaders) line(header.name, header.value);
    if (!head.contentType.empty()) line("Content-type", head.contentType);
    if (head.outcome != kCgiReply) {
        if (!head.location.empty() && head.location.back() == '>') {
            line("Location", head.location);
        } else {
            line("URI", "<" + head.location + ">");
        }
    }
    if (head.statusCode != 0 || !head.statusText.empty()) {
        line("Status", std::to_string(head.statusCode) + (head.statusText.empty() ? "" : " " + head.statusText));
    }
    // A block of fewer lines than the limit ends with a blank line; a full one ends there.
    if (lines < kMaxCgiHeaderLines) text.push_back('\n');
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 128 * 1024) return 0;
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const CgiOutputHead head = ParseCgiOutput(std::span<const char>(output.data(), output.size()));
    CheckHead(head, output);

    // A head with CR LF line ends reads as the same head with LF ones. Only the head is
    // given CR LF: the body is the program's own bytes.
    const std::size_t headLength = head.outcome == kCgiOutputError ? output.size() : output.size() - head.bodyLength;
    const std::string crlf = fuzz::WithCrLf(output.substr(0, headLength)) + std::string(output.substr(headLength));
    const CgiOutputHead crlfHead = ParseCgiOutput(std::span<const char>(crlf.data(), crlf.size()));
    Require(crlfHead.outcome == head.outcome, "CR LF line ends give another outcome", output.substr(0, 200));
    if (head.outcome != kCgiOutputError) {
        Require(crlfHead.contentType == head.contentType && crlfHead.location == head.location &&
                    crlfHead.statusCode == head.statusCode && crlfHead.statusText == head.statusText &&
                    crlfHead.bodyLength == head.bodyLength && crlfHead.extraHeaders.size() == head.extraHeaders.size(),
                "CR LF line ends give another head", output.substr(0, 200));
    }
    if (head.outcome == kCgiOutputError) return 0;

    const std::string_view body = output.substr(output.size() - head.bodyLength);
    const std::string again = WriteHead(head) + std::string(body);
    const CgiOutputHead reread = ParseCgiOutput(std::span<const char>(again.data(), again.size()));
    Require(reread.outcome == head.outcome, "the head written out again reads with another outcome", again.substr(0, 300));
    // A value cut at its bound may end in a blank, which the next reading trims.
    Require(reread.contentType == TrimEnd(head.contentType) && reread.location == head.location &&
                reread.statusCode == head.statusCode && reread.statusText == TrimEnd(head.statusText),
            "the head written out again reads back other values", again.substr(0, 300));
    Require(reread.extraHeaders.size() == head.extraHeaders.size(), "the head written out again has other headers");
    for (std::size_t i = 0; i < head.extraHeaders.size(); ++i) {
        Require(reread.extraHeaders[i].name == head.extraHeaders[i].name &&
                    reread.extraHeaders[i].value == head.extraHeaders[i].value,
                "a header written out again reads back as another", head.extraHeaders[i].name);
    }
    Require(reread.bodyLength == head.bodyLength, "the body written out again has another length");
    return 0;
}
