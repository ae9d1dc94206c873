// Fuzzes the request line and header reader. The same bytes are parsed twice: all at
// once, and arriving in pieces of sizes chosen by the input, as a slow client sends them;
// either way as one connection that sends request after request, each head read afresh
// from the bytes the one before left over.
// Both runs must take the same steps and fill the same fields; every field stays inside
// its buffer; credential headers are only ever shown hidden; a parsed request line reads
// back the same; the decoded path survives the escaping of directory listings.
#include "fuzz/FuzzSupport.h"
#include "server/dispatch/Dispatch.h"
#include "server/http/KeepAlive.h"
#include "server/http/RequestParser.h"
#include "server/http/TextUtil.h"
#include "server/http/Url.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace sorvane;
using fuzz::Require;

// One step as the connection code sees it. How many bytes each step used is left out: the
// empty lines before the request line go with whichever step comes first, which depends on
// how the bytes arrived; the sum of all steps does not.
struct StepRecord {
    ParseEvent event;
    std::string line;
    std::string hiddenName;
    bool operator==(const StepRecord&) const = default;
};

struct Outcome {
    std::vector<StepRecord> steps;   // NeedMore steps left out
    std::size_t consumed = 0;
    std::uint32_t failureMessage = 0;
    bool schemeInsert = false;
    std::vector<std::string> fields;
    bool operator==(const Outcome&) const = default;
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

template <std::size_t N>
std::string Field(const char (&field)[N], const char* name) {
    Require(fuzz::FieldIsTerminated(field), "a field is not ended inside its buffer", name);
    return std::string(FieldText(field));
}

std::vector<std::string> Fields(const RequestHead& context) {
    std::vector<std::string> fields = {
        Field(context.methodName, "method"),
        Field(context.urlPath, "urlPath"),
        Field(context.queryString, "queryString"),
        Field(context.protocol, "protocol"),
        Field(context.requestLine, "requestLine"),
        Field(context.contentType, "contentType"),
        Field(context.authorization, "authorization"),
        Field(context.ifModifiedSince, "ifModifiedSince"),
        Field(context.accept, "accept"),
        Field(context.userAgent, "userAgent"),
        Field(context.authScheme, "authScheme"),
        Field(context.userName, "userName"),
        Field(context.password, "password"),
        std::to_string(context.simpleRequest),
        std::to_string(context.contentLength),
        std::to_string(context.extraHeaderCount),
    };
    Require(context.extraHeaderCount >= 0 &&
                static_cast<std::size_t>(context.extraHeaderCount) <= kMaxExtraHeaders,
            "extraHeaderCount outside the table");
    for (std::int32_t i = 0; i < context.extraHeaderCount; ++i) {
        const ExtraHeader& header = context.extraHeaders[static_cast<std::size_t>(i)];
        Require(header.name.find(':') == std::string::npos, "an extra header name holds a ':'",
                header.name);
        fields.push_back(header.name);
        fields.push_back(header.value);
    }
    return fields;
}

// credentialHeader: the header being read names credentials (for its continuation lines).
void CheckStep(const ParseStep& step, const RequestParser& parser, bool& credentialHeader) {
    Require(step.line.size() < kMaxLineLength, "a line as long as the line buffer was taken");
    Require(step.line.find('\n') == std::string_view::npos, "a line holds a line feed", step.line);
    if (!step.hiddenName.empty()) {
        Require(IsCredentialHeader(step.hiddenName), "a header hidden that holds no credentials",
                step.hiddenName);
    }
    if (step.event != ParseEvent::HeaderLine || !parser.requestLineDone()) return;
    // A header naming credentials is never shown as it stands, nor are its continuations.
    const bool continuation = !step.line.empty() && (step.line.front() == ' ' || step.line.front() == '\t');
    if (!continuation) {
        credentialHeader = StartsWithNoCase(step.line, "Authorization:") ||
                           StartsWithNoCase(step.line, "Proxy-Authorization:");
    }
    if (credentialHeader) {
        Require(!step.hiddenName.empty(), "credentials would be traced in the clear", step.line);
    }
}

void CheckRequestLine(const RequestHead& context) {
    const std::string_view method = FieldText(context.methodName);
    Require(method.find(' ') == std::string_view::npos, "the method holds a blank", method);
    const std::string_view query = FieldText(context.queryString);
    Require(query.size() < kUrlTokenSize, "the query is longer than the URL token", query);
    Require(query.empty() || query.front() == '?' || query.front() == ';',
            "the query does not start at its delimiter", query);
    Require(FieldText(context.urlPath).size() < kUrlTokenSize, "the path is longer than the URL token");
    const bool letter = (context.protocol[0] >= 'A' && context.protocol[0] <= 'Z') ||
                        (context.protocol[0] >= 'a' && context.protocol[0] <= 'z');
    Require(context.simpleRequest == (letter ? 0 : 1), "simpleRequest disagrees with the protocol");

    // The request line as kept parses to the same fields again.
    auto again = std::make_unique<RequestHead>();
    ParseFailure failure;
    Require(ParseRequestLine(FieldText(context.requestLine), *again, failure),
            "the kept request line no longer parses", FieldText(context.requestLine));
    Require(FieldText(again->methodName) == method && FieldText(again->urlPath) == FieldText(context.urlPath) &&
                FieldText(again->queryString) == query &&
                FieldText(again->protocol) == FieldText(context.protocol) &&
                again->simpleRequest == context.simpleRequest,
            "the kept request line parses to other fields", FieldText(context.requestLine));

    // What a set that escapes "%" escapes unescapes to the same path (a path cut at a %00
    // aside); HeaderLine takes URLs already escaped and leaves "%" alone.
    const std::string_view path = FieldText(context.urlPath);
    for (const UrlEscape set : {UrlEscape::Location, UrlEscape::ListingName, UrlEscape::ListingLink}) {
        std::string text;
        AppendUrlEscaped(text, path, set);
        std::vector<char> escaped(text.begin(), text.end());
        escaped.push_back('\0');
        const std::size_t length = UnescapeUrl(escaped.data());
        Require(std::string_view(escaped.data(), length) == path, "escaping and unescaping changed the path",
                path);
    }
}

// The folding of a decoded path as a list of segments: what the checks and the file
// system are both given. Nothing when a ".." would climb above the root.
std::optional<std::string> FoldModel(std::string path) {
    for (char& c : path) c = c == '\\' ? '/' : c;
    std::vector<std::string_view> kept;
    bool trailing = false;
    std::string_view rest = std::string_view(path).substr(1);
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (segment.empty() || segment == ".") {
            trailing = last;
        } else if (segment == "..") {
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            trailing = false;
        } else {
            kept.push_back(segment);
            trailing = false;
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string folded;
    for (std::string_view segment : kept) folded.append("/").append(segment);
    if (trailing) folded.push_back('/');
    return folded;
}

// The path as dispatch takes it from the parser, decoded and folded.
void CheckPathFolding(const RequestHead& context) {
    char decoded[kPathSize];
    const bool accepted = DecodeUrlPath(FieldText(context.rawPath), decoded);
    Require(accepted == !context.pathHasNul, "the parser and the decoder disagree on a NUL", FieldText(context.rawPath));
    if (!accepted) return;   // a NUL inside: refused
    Require(FieldText(decoded) == FieldText(context.urlPath), "the raw path decodes to another path than the parser's",
            FieldText(decoded));
    if (decoded[0] != '/') return;   // answered without mapping
    const std::string before(FieldText(decoded));
    const std::optional<std::string> expected = FoldModel(before);
    const bool folded = FoldUrlPath(decoded);
    Require(folded == expected.has_value(), "a path is taken or refused against the climbing rule", before);
    if (!folded) return;
    Require(FieldText(decoded) == *expected, "a path folds to another than its segments give",
            before + " -> " + std::string(FieldText(decoded)));
    const std::string once(FieldText(decoded));
    Require(FoldUrlPath(decoded) && FieldText(decoded) == once, "folding a folded path changes it", once);
}

// Most heads a kept connection reads one after the other from one input.
constexpr int kMaxRequests = 16;

void CheckKeepAlive(const RequestHead& context) {
    if (KeepAliveAsked(context)) {
        Require(!context.simpleRequest && context.contentLength == 0,
                "a request with a body or without headers would keep its connection");
    }
    if (HostMissing(context) || ExpectsContinue(context)) {
        Require(IsHttp11OrLater(context), "an HTTP/1.1 rule applied to another protocol",
                FieldText(context.protocol));
    }
}

void CheckHeadersDone(const RequestHead& context) {
    CheckKeepAlive(context);
    if (context.authorization[0] == '\0') return;
    const std::string_view user = FieldText(context.userName);
    Require(user.find(':') == std::string_view::npos, "the user name holds a ':'", user);
    const std::string_view password = FieldText(context.password);
    Require(password.empty() || (password.front() != ':' && password.front() != ' ' && password.front() != '\t'),
            "the password starts with what the decoder skips");
}

// Feeds the bytes as they arrive: at once when pieces is null, else in pieces. After a
// whole head the bytes left are the next request's start, read with a fresh head.
Outcome Parse(std::string_view request, fuzz::Sequence* pieces) {
    Outcome outcome;
    RequestParser parser;
    std::string buffer;
    std::size_t arrived = 0;
    bool endOfInput = false;
    if (!pieces) {
        buffer.assign(request);
        arrived = request.size();
        endOfInput = true;
    }
    for (int index = 0; index < kMaxRequests; ++index) {
        auto context = std::make_unique<RequestHead>();
        parser.Reset();
        bool credentialHeader = false;
        bool another = false;
        for (;;) {
            const ParseStep step = parser.Feed(std::span<const char>(buffer.data(), buffer.size()), endOfInput, *context);
            Require(step.consumed <= buffer.size(), "a step used more bytes than it was given");
            CheckStep(step, parser, credentialHeader);
            if (step.event != ParseEvent::NeedMore) {
                outcome.steps.push_back(
                    {step.event, std::string(step.line), std::string(step.hiddenName)});
            }
            outcome.consumed += step.consumed;
            buffer.erase(0, step.consumed);

            if (step.event == ParseEvent::RequestLine) {
                CheckRequestLine(*context);
                CheckPathFolding(*context);
                if (context->simpleRequest) {
                    CheckKeepAlive(*context);
                    break;
                }
                continue;
            }
            if (step.event == ParseEvent::HeadersDone) {
                CheckHeadersDone(*context);
                another = true;
                break;
            }
            if (step.event == ParseEvent::BadRequest) break;
            if (step.event == ParseEvent::HeaderLine) continue;

            // NeedMore: the client sends more, or has closed.
            if (endOfInput) break;
            if (arrived == request.size()) {
                endOfInput = true;
                continue;
            }
            const std::size_t piece = std::min(pieces->Next(700), request.size() - arrived);
            buffer.append(request.substr(arrived, piece));
            arrived += piece;
        }
        outcome.failureMessage = parser.failure().detailMessage;
        outcome.schemeInsert = parser.failure().schemeInsert;
        const std::vector<std::string> fields = Fields(*context);
        outcome.fields.insert(outcome.fields.end(), fields.begin(), fields.end());
        // A connection whose client sent nothing more ends there.
        if (!another || (buffer.empty() && arrived == request.size())) break;
    }
    Require(outcome.consumed <= request.size(), "more bytes used than were sent");
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputReader input(data, size);
    const std::uint8_t seed = input.Byte();
    const std::string_view request = input.Rest();

    const Outcome whole = Parse(request, nullptr);
    fuzz::Sequence pieces(seed);
    const Outcome cut = Parse(request, &pieces);
    Require(whole == cut, "the request parses differently when it arrives in pieces", request);

    // A client that ends its lines with LF alone is read as one that sends CR LF (short
    // heads only, where the CRs cannot bring a line to the length limit).
    if (request.size() < kMaxLineLength / 2) {
        Outcome crlf = Parse(fuzz::WithCrLf(request), nullptr);
        crlf.consumed = whole.consumed;   // the CRs themselves are counted there
        Require(crlf == whole, "the request parses differently with CR LF line ends", request);
    }
    return 0;
}
