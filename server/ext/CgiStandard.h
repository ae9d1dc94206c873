// What a CGI/1.1 program is told about its request: its meta-variables, its environment
// and its command-line words. Pure values, built from the same record of the request as
// the file-based flavours' (CgiRequestFacts).
#pragma once

#include "server/ext/CgiEnvironment.h"

#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

// The parts of a CGI/1.1 run's request that the file-based flavours tell otherwise.
struct StandardCgiRequest {
    std::string query;      // the URL's query as sent, after its '?'; empty: none
    std::string accept;     // the Accept header's values joined with ", "; empty: none
    bool hasBody = false;   // a body goes to standard input: CONTENT_LENGTH is set
};

// The extra path and the query of a queryString: the query is what follows the first
// '?', the path info all before it (a ';' is part of the path).
CgiQuerySplit SplitStandardQuery(std::string_view queryString);

// The meta-variables, each only when its condition holds: AUTH_TYPE (a checked user),
// CONTENT_LENGTH and CONTENT_TYPE (a body), GATEWAY_INTERFACE "CGI/1.1", HTTP_ACCEPT,
// HTTP_* of the request's other headers (never Authorization, Proxy or Proxy-*, nor
// Content-Length and Content-Type, which have variables of their own), HTTP_USER_AGENT,
// PATH_INFO and PATH_TRANSLATED, QUERY_STRING (always, the query as sent), REMOTE_ADDR,
// REMOTE_HOST (a known name), REMOTE_USER (a checked user), REQUEST_METHOD, SCRIPT_NAME,
// SERVER_ADMIN, SERVER_NAME, SERVER_PORT, SERVER_PROTOCOL, SERVER_SOFTWARE.
CgiVariables BuildStandardCgiVariables(const CgiRequestFacts& facts, const StandardCgiRequest& request);

// The program's environment: the server's own entries less every name a CGI program
// could take for the request's (the CGI variables and all of HTTP_*), then the variables.
std::vector<std::string> BuildStandardEnvironment(const std::vector<std::string>& serverEnvironment,
                                                  const CgiVariables& variables);

// The command-line words of a search query: a query without an '=' split at each '+',
// every word %XX-decoded. None when the query has an '=', is empty, or a word cannot be
// decoded (a '%' without two hex digits, a NUL).
std::vector<std::string> StandardCgiArguments(std::string_view query);

}  // namespace sorvane
