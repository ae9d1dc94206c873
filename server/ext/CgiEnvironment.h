// What a CGI program is told about its request: the query split, the URL arguments, the
// accepted media types, the DOS CGI variables with their environment block and batch file,
// and the argument vector of the run. Pure values, built from a plain record of the request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvane {

// One request header as received (name and value), in arrival order.
struct CgiHeader {
    std::string name;
    std::string value;
};

// Everything the interface writers need to know about one run, taken from the request
// context and the server's settings in one place (CgiRun.cpp).
struct CgiRequestFacts {
    std::string method;            // the method token as sent
    bool simpleRequest = false;    // HTTP/0.9: SERVER_PROTOCOL "HTTP/0.9"
    bool isPost = false;           // the method is exactly "POST": a content file is named
    std::int32_t contentLength = 0;
    std::string contentType;
    std::string authScheme;
    std::string userAgent;
    std::string remoteAddress;     // dotted
    std::string remoteHost;        // empty when unknown
    std::string userName;
    std::string scriptName;        // urlPath, shortened by the extra path
    std::string serverAdmin;
    std::string serverName;
    std::int32_t serverPort = 0;
    std::string serverSoftware;
    std::string pathInfo;          // empty: none
    std::string pathTranslated;    // set when pathInfo is
    std::string urlArguments;      // the query with '=' turned into '~'
    std::vector<CgiHeader> headers;
    std::string contentFile;       // empty when the request names none
    std::string outputFile;
    std::string acceptFile;
    bool traceOn = false;          // the CGI trace option (profile's "Debug Mode")
    bool hasGmtOffset = false;
    long gmtOffsetSeconds = 0;     // seconds to add to GMT to reach local standard time
};

// The extra path and the URL's own query of a queryString, split at its first ';' or '?'
// (whichever comes first): before it the path info, after it the query.
struct CgiQuerySplit {
    std::string pathInfo;
    std::string query;
};
CgiQuerySplit SplitCgiQuery(std::string_view queryString);

// The query with every '=' replaced by '~'.
std::string UrlArguments(std::string_view query);

// The media types of an Accept text that carry no parameters, in order: "text/html,
// image/gif; q=0.2, */*" gives "text/html" and "*/*". Empty items are left out.
std::vector<std::string> AcceptMediaTypes(std::string_view accept);

// True when every character of the name is an HTTP token character and it is not empty.
bool IsHeaderToken(std::string_view name);

// The request headers as DOS CGI variables ("HTTP_" and the name, '-' as '_', upper case),
// in table order. Left out: names that are not HTTP tokens; "Proxy" (HTTP_PROXY names a
// proxy to many programs); "Authorization" and "Proxy-Authorization" (credentials never
// reach the program); names that fold onto HTTP_ACCEPT or HTTP_USER_AGENT; and every name
// that folds onto the variable of a differently spelled header ("X-A" beside "X_A").
// Repeats of one header (names equal without regard to case) are joined with ", ".
std::vector<std::pair<std::string, std::string>> HeaderVariables(const std::vector<CgiHeader>& headers);

// The DOS CGI variables in environment-block order, each only when its condition holds.
using CgiVariables = std::vector<std::pair<std::string, std::string>>;
CgiVariables BuildCgiVariables(const CgiRequestFacts& facts);

// The environment of a DOS CGI program: the server's own entries ("NAME=value"), less
// every entry whose name is one of the CGI variables (whether the request sets it or not:
// a server's own REMOTE_USER must never stand in for the request's) or one that the
// request sets, then the request's variables in their order.
std::vector<std::string> BuildEnvironmentBlock(const std::vector<std::string>& serverEnvironment,
                                               const CgiVariables& variables);

// The fixed variable names a DOS CGI environment may carry.
bool IsCgiVariableName(std::string_view name);

// A value made inert for the command interpreter of a batch file: '%' doubled; < > | & ^
// '"', CR and LF written as %XX in capital hex with the percent sign doubled ("%%3E").
std::string EscapeBatchValue(std::string_view value);

// The batch file of a Windows 95 DOS CGI run: "@echo off", the SET lines in their order,
// and the call of the script with the URL arguments as %1.
std::string BuildBatchFile(const CgiRequestFacts& facts, std::string_view scriptPath);

// What the command interpreter makes of a batch file written by BuildBatchFile: the
// variables it sets (percent doubling undone) and the script it calls with "%1".
struct BatchFileRun {
    std::vector<std::pair<std::string, std::string>> variables;
    std::string script;           // empty: the file calls nothing
    bool passesFirstArgument = false;
};
BatchFileRun InterpretBatchFile(std::string_view text);

// A URL argument handed to a script through a command interpreter: & | < > ^ ( ) and '"'
// become %XX in capital hex, so the script gets them as data.
std::string EscapeInterpreterArgument(std::string_view argument);

// URL arguments split at runs of blanks and tabs, as a command interpreter splits its
// command line.
std::vector<std::string> SplitArguments(std::string_view arguments);

}  // namespace sorvane
