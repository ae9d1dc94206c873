// The meta-variables, environment and command-line words of a CGI/1.1 run.
#include "server/ext/CgiStandard.h"

#include "server/http/TextUtil.h"
#include "server/http/Url.h"

#include <algorithm>

namespace sorvane {
namespace {

// Turns the facts of one request into what a CGI/1.1 program receives: named variables,
// environment strings and command-line words. The variables are built first and then handed to
// BuildStandardEnvironment, which filters the server's own entries before BuildEnvironmentBlock
// joins the two. The query goes into QUERY_STRING as it was given, and only StandardCgiArguments
// decodes it. The functions here keep no state between calls.
constexpr std::string_view kGatewayInterface = "CGI/1.1";

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Header variables no program gets: proxy settings and credentials, and the two that
// stand for the body under their own names.
bool IsWithheldHeaderVariable(std::string_view name) {
    // Many HTTP client libraries read HTTP_PROXY as their proxy setting, so a request's Proxy
    // header under that name would steer the program's own connections. The trailing '_' in the
    // prefix catches HTTP_PROXY_AUTHORIZATION but lets a name such as HTTP_PROXYING through.
    return name == "HTTP_PROXY" || StartsWith(name, "HTTP_PROXY_") || name == "HTTP_AUTHORIZATION" ||
           name == "HTTP_CONTENT_LENGTH" || name == "HTTP_CONTENT_TYPE";
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

CgiQuerySplit SplitStandardQuery(std::string_view queryString) {
    // Only the first '?' cuts: "/a?b?c" gives "/a" and "b?c". Without a '?' the whole text is the
    // path part, and the empty query then looks the same as that of "/a?".
    const std::size_t cut = queryString.find('?');
    if (cut == std::string_view::npos) return {std::string(queryString), {}};
    return {std::string(queryString.substr(0, cut)), std::string(queryString.substr(cut + 1))};
}

CgiVariables BuildStandardCgiVariables(const CgiRequestFacts& facts, const StandardCgiRequest& request) {
    CgiVariables v;
    auto add = [&v](std::string_view name, std::string_view value) { v.emplace_back(name, value); };
    if (!facts.authScheme.empty()) add("AUTH_TYPE", facts.authScheme);
    if (request.hasBody) {
        add("CONTENT_LENGTH", std::to_string(facts.contentLength));
        if (!facts.contentType.empty()) add("CONTENT_TYPE", facts.contentType);
    }
    add("GATEWAY_INTERFACE", kGatewayInterface);
    if (!request.accept.empty()) add("HTTP_ACCEPT", request.accept);
    // The filter lets HTTP_ACCEPT and HTTP_USER_AGENT pass, so HeaderVariables must not yield
    // them, or the names would stand in the list twice.
    for (auto& header : HeaderVariables(facts.headers)) {
        if (!IsWithheldHeaderVariable(header.first)) v.push_back(std::move(header));
    }
    if (!facts.userAgent.empty()) add("HTTP_USER_AGENT", facts.userAgent);
    if (!facts.pathInfo.empty()) {
        add("PATH_INFO", facts.pathInfo);
        add("PATH_TRANSLATED", facts.pathTranslated);
    }
    add("QUERY_STRING", request.query);
    add("REMOTE_ADDR", facts.remoteAddress);
    if (!facts.remoteHost.empty()) add("REMOTE_HOST", facts.remoteHost);
    if (!facts.userName.empty()) add("REMOTE_USER", facts.userName);
    add("REQUEST_METHOD", facts.method);
    add("SCRIPT_NAME", facts.scriptName);
    if (!facts.serverAdmin.empty()) add("SERVER_ADMIN", facts.serverAdmin);
    add("SERVER_NAME", facts.serverName);
    add("SERVER_PORT", std::to_string(facts.serverPort));
    add("SERVER_PROTOCOL", facts.simpleRequest ? "HTTP/0.9" : "HTTP/1.0");
    add("SERVER_SOFTWARE", facts.serverSoftware);
    return v;
}

std::vector<std::string> BuildStandardEnvironment(const std::vector<std::string>& serverEnvironment,
                                                  const CgiVariables& variables) {
    std::vector<std::string> own;
    own.reserve(serverEnvironment.size());
    for (const std::string& entry : serverEnvironment) {
        // A server's own HTTP_PROXY or HTTP_COOKIE must never pass for the request's.
        if (!StartsWith(entry, "HTTP_")) own.push_back(entry);
    }
    return BuildEnvironmentBlock(own, variables);
}

std::vector<std::string> StandardCgiArguments(std::string_view query) {
    // The '=' is looked for before decoding, so "a%3Db" still gives the word "a=b". Splitting also
    // comes first: "a%2Bb+c" gives "a+b" and "c", and "a++b" has an empty word in the middle.
    if (query.empty() || query.find('=') != std::string_view::npos) return {};
    std::vector<std::string> words;
    std::size_t at = 0;
    for (;;) {
        const std::size_t plus = query.find('+', at);
        const std::string_view raw = query.substr(at, plus == std::string_view::npos ? query.npos : plus - at);
        std::string word;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '%') {
                word += raw[i];
                continue;
            }
            // The bound is the end of this word, so an escape cannot reach across a '+'. One bad
            // escape drops the words already gathered too: the program gets the full list or none.
            if (i + 2 >= raw.size() || !IsHexDigit(raw[i + 1]) || !IsHexDigit(raw[i + 2])) return {};
            const int h = HexDigitValue(raw[i + 1]);
            const int l = HexDigitValue(raw[i + 2]);
            const char decoded = static_cast<char>(h * 16 + l);
            if (decoded == '\0') return {};
            word += decoded;
            i += 2;
        }
        words.push_back(std::move(word));
        if (plus == std::string_view::npos) break;
        at = plus + 1;
    }
    return words;
}

}  // namespace sorvane
