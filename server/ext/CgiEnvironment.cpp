// The DOS CGI variables, their environment block and batch file, and the URL arguments.
#include "server/ext/CgiEnvironment.h"
#include "server/http/TextUtil.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

namespace sorvane {
namespace {

// Turns the facts of one request into what a DOS CGI program receives: a list of variables, an
// environment block or a batch file of SET lines. HeaderVariables filters and folds the request
// headers, and both BuildCgiVariables and BuildBatchFile take their header entries from it.
// BuildEnvironmentBlock then merges a finished variable list with the server's own entries.
// InterpretBatchFile reads back the text that BuildBatchFile writes, so the two must change
// together. The functions share no mutable state; text for a command interpreter passes through
// one of two escapers with different rules.
constexpr std::string_view kGatewayInterface = "CGI/1.1 (DOS)";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Works on ASCII only, whatever the locale; bytes outside a to z come back unchanged.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "X-Trace-Id" becomes "HTTP_X_TRACE_ID". The mapping loses information, since '-' and '_' end up
// alike, which is why HeaderVariables has to look for collisions.
std::string FoldedVariableName(std::string_view headerName) {
    std::string name = "HTTP_";
    for (char c : headerName) name += c == '-' ? '_' : UpperAscii(c);
    return name;
}

// The byte is unsigned so that the shift yields an index from 0 to 15 even for values above 0x7F.
// The caller chooses the percent text: "%%" inside a batch file, "%" elsewhere.
void AppendHexEscape(std::string& out, unsigned char c, std::string_view percent) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += percent;
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
}

// This list decides which server entries BuildEnvironmentBlock drops, so it also names variables
// that a given request may leave unset, and REMOTE_IDENT, which BuildCgiVariables does not set at
// all. A new conditional variable belongs here too, with the array size raised to match.
constexpr std::array<std::string_view, 22> kCgiVariableNames = {
    "AUTH_TYPE",      "CONTENT_FILE", "CONTENT_LENGTH",  "CONTENT_TYPE", "GATEWAY_INTERFACE",
    "HTTP_ACCEPT",    "HTTP_USER_AGENT", "OUTPUT_FILE",  "PATH_INFO",    "PATH_TRANSLATED",
    "QUERY_STRING",   "REMOTE_ADDR",  "REMOTE_HOST",     "REMOTE_USER",  "REQUEST_METHOD",
    "SCRIPT_NAME",    "SERVER_ADMIN", "SERVER_NAME",     "SERVER_PORT",  "SERVER_PROTOCOL",
    "SERVER_SOFTWARE", "REMOTE_IDENT",
};

// A variable name that a command interpreter reads as a plain word.
bool IsPlainVariableName(std::string_view name) {
    // Lower case is refused because FoldedVariableName has already raised the letters. A header
    // "X-A&B" is a valid token but folds to "HTTP_X_A&B" and fails here.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

}  // namespace

CgiQuerySplit SplitCgiQuery(std::string_view queryString) {
    // Only the first separator cuts: "/extra;a=b?c" gives "/extra" and "a=b?c", with the later '?'
    // left in the query. Without a separator the whole text is path info.
    const std::size_t cut = queryString.find_first_of(";?");
    if (cut == std::string_view::npos) return {std::string(queryString), {}};
    return {std::string(queryString.substr(0, cut)), std::string(queryString.substr(cut + 1))};
}

std::string UrlArguments(std::string_view query) {
    std::string arguments(query);
    std::replace(arguments.begin(), arguments.end(), '=', '~');
    return arguments;
}

std::vector<std::string> AcceptMediaTypes(std::string_view accept) {
    std::vector<std::string> types;
    std::size_t at = 0;
    while (at < accept.size() && IsBlank(accept[at])) ++at;
    while (at < accept.size()) {
        std::size_t end = accept.find(',', at);
        if (end == std::string_view::npos) end = accept.size();
        std::string_view item = accept.substr(at, end - at);
        // The preset "Yes" stands for an item without parameters, so a single comparison further
        // down accepts both that case and a literal "yes".
        std::string_view parameter = "Yes";
        std::size_t cut = item.find(';');
        if (cut == std::string_view::npos) cut = item.find(' ');
        if (cut != std::string_view::npos) {
            parameter = item.substr(cut + 1);
            while (!parameter.empty() && IsBlank(parameter.front())) parameter.remove_prefix(1);
            item = item.substr(0, cut);
        }
        if (!item.empty() && EqualsNoCase(parameter, "yes")) types.emplace_back(item);
        // Stepping past the comma guarantees progress even on an empty item, as in "a,,b"; for the
        // last item the position lands on the end and stops the loop.
        at = end < accept.size() ? end + 1 : end;
        while (at < accept.size() && IsBlank(accept[at])) ++at;
    }
    return types;
}

bool IsHeaderToken(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Works in two passes, because a later header can still disqualify a variable that an earlier one
// created. The first pass collects candidates in arrival order, the second emits those that never
// collided.
std::vector<std::pair<std::string, std::string>> HeaderVariables(const std::vector<CgiHeader>& headers) {
    struct Candidate {
        std::string variable;
        std::string spelling;   // the first header name that gave it
        std::string value;
        bool collided = false;
    };
    std::vector<Candidate> candidates;
    for (const CgiHeader& header : headers) {
        if (!IsHeaderToken(header.name)) continue;
        if (EqualsNoCase(header.name, "Proxy") || EqualsNoCase(header.name, "Authorization") ||
            EqualsNoCase(header.name, "Proxy-Authorization")) {
            continue;
        }
        std::string variable = FoldedVariableName(header.name);
        // The test is on the folded name, so "User_Agent" is caught as well as "User-Agent".
        // BuildCgiVariables adds both variables itself, and a header let through would give a
        // second entry of the same name.
        if (variable == "HTTP_ACCEPT" || variable == "HTTP_USER_AGENT") continue;
        auto same = std::find_if(candidates.begin(), candidates.end(),
                                 [&](const Candidate& c) { return c.variable == variable; });
        if (same == candidates.end()) {
            candidates.push_back({std::move(variable), header.name, header.value, false});
        } else if (EqualsNoCase(same->spelling, header.name)) {
            // "X-A: 1" followed by "x-a: 2" yields one variable with the value "1, 2".
            same->value += ", ";
            same->value += header.value;
        } else {
            // The mark is never cleared, so a further repeat of either spelling cannot bring the
            // variable back.
            same->collided = true;
        }
    }
    std::vector<std::pair<std::string, std::string>> variables;
    for (Candidate& candidate : candidates) {
        if (!candidate.collided) variables.emplace_back(std::move(candidate.variable), std::move(candidate.value));
    }
    return variables;
}

CgiVariables BuildCgiVariables(const CgiRequestFacts& facts) {
    CgiVariables v;
    // The pair holds its own strings, so a temporary from std::to_string may be passed as the
    // value.
    auto add = [&v](std::string_view name, std::string_view value) { v.emplace_back(name, value); };
    if (!facts.authScheme.empty()) add("AUTH_TYPE", facts.authScheme);
    // Unless the method is POST, the three content variables are absent rather than empty; the
    // other conditional variables follow the same principle.
    if (facts.isPost) {
        add("CONTENT_FILE", facts.contentFile);
        add("CONTENT_LENGTH", std::to_string(facts.contentLength));
        add("CONTENT_TYPE", facts.contentType);
    }
    add("GATEWAY_INTERFACE", kGatewayInterface);
    // The value is the acceptFile fact, not the text of the Accept header.
    add("HTTP_ACCEPT", facts.acceptFile);
    for (auto& header : HeaderVariables(facts.headers)) v.push_back(std::move(header));
    add("HTTP_USER_AGENT", facts.userAgent);
    add("OUTPUT_FILE", facts.outputFile);
    if (!facts.pathInfo.empty()) {
        add("PATH_INFO", facts.pathInfo);
        add("PATH_TRANSLATED", facts.pathTranslated);
    }
    if (!facts.urlArguments.empty()) add("QUERY_STRING", facts.urlArguments);
    add("REMOTE_ADDR", facts.remoteAddress);
    if (!facts.remoteHost.empty()) add("REMOTE_HOST", facts.remoteHost);
    if (!facts.userName.empty()) add("REMOTE_USER", facts.userName);
    add("REQUEST_METHOD", facts.method);
    add("SCRIPT_NAME", facts.scriptName);
    add("SERVER_ADMIN", facts.serverAdmin);
    add("SERVER_NAME", facts.serverName);
    add("SERVER_PORT", std::to_string(facts.serverPort));
    add("SERVER_PROTOCOL", facts.simpleRequest ? "HTTP/0.9" : "HTTP/1.0");
    add("SERVER_SOFTWARE", facts.serverSoftware);
    return v;
}

bool IsCgiVariableName(std::string_view name) {
    return std::find(kCgiVariableNames.begin(), kCgiVariableNames.end(), name) != kCgiVariableNames.end();
}

std::vector<std::string> BuildEnvironmentBlock(const std::vector<std::string>& serverEnvironment,
                                               const CgiVariables& variables) {
    // The set holds views into the strings of variables, which stay unchanged while it is in use.
    std::set<std::string_view> setByRequest;
    for (const auto& variable : variables) setByRequest.insert(variable.first);
    std::vector<std::string> block;
    block.reserve(serverEnvironment.size() + variables.size());
    for (const std::string& entry : serverEnvironment) {
        // For an entry without '=', find returns npos and the whole entry counts as the name.
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        if (IsCgiVariableName(name) || setByRequest.count(name) != 0) continue;
        block.push_back(entry);
    }
    for (const auto& [name, value] : variables) block.push_back(name + "=" + value);
    return block;
}

std::string EscapeBatchValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '%') {
            // The value "50%>a" is written as "50%%%%3Ea": two percent signs for the '%', then
            // "%%3E" for the '>'. Undoing the doubling leaves "50%%3Ea".
            out += "%%";
        } else if (std::string_view("<>|&^\"\r\n").find(c) != std::string_view::npos) {
            // A raw CR or LF would end the SET line, and the rest of the value would be read as a
            // command of its own.
            AppendHexEscape(out, static_cast<unsigned char>(c), "%%");
        } else {
            out += c;
        }
    }
    return out;
}

std::string BuildBatchFile(const CgiRequestFacts& facts, std::string_view scriptPath) {
    std::string file = "@echo off\n";
    // Only the value is escaped. The name is written as it stands, so a name taken from the
    // request has to pass IsPlainVariableName first.
    auto set = [&file](std::string_view name, std::string_view value) {
        file += "SET ";
        file += name;
        file += '=';
        file += EscapeBatchValue(value);
        file += '\n';
    };
    set("OUTPUT_FILE", facts.outputFile);
    if (facts.isPost) {
        set("CONTENT_FILE", facts.contentFile);
        set("CONTENT_LENGTH", std::to_string(facts.contentLength));
        set("CONTENT_TYPE", facts.contentType);
    }
    if (!facts.pathInfo.empty()) {
        set("PATH_INFO", facts.pathInfo);
        set("PATH_TRANSLATED", facts.pathTranslated);
    }
    if (!facts.urlArguments.empty()) set("QUERY_STRING", facts.urlArguments);
    set("HTTP_USER_AGENT", facts.userAgent);
    set("REQUEST_METHOD", facts.method);
    set("SCRIPT_NAME", facts.scriptName);
    set("SERVER_ADMIN", facts.serverAdmin);
    set("SERVER_NAME", facts.serverName);
    set("SERVER_PORT", std::to_string(facts.serverPort));
    set("SERVER_SOFTWARE", facts.serverSoftware);
    set("HTTP_ACCEPT", facts.acceptFile);
    if (!facts.authScheme.empty()) set("AUTH_TYPE", facts.authScheme);
    set("GATEWAY_INTERFACE", kGatewayInterface);
    // A header name is a token, which may hold & | ^ %: only plain names reach a SET line.
    for (const auto& [name, value] : HeaderVariables(facts.headers)) {
        if (IsPlainVariableName(name)) set(name, value);
    }
    set("REMOTE_ADDR", facts.remoteAddress);
    if (!facts.remoteHost.empty()) set("REMOTE_HOST", facts.remoteHost);
    if (!facts.userName.empty()) set("REMOTE_USER", facts.userName);
    set("SERVER_PROTOCOL", facts.simpleRequest ? "HTTP/0.9" : "HTTP/1.0");
    // The quotes keep a path with blanks together as one word. InterpretBatchFile recognises the
    // line by this exact opening, the word call, a blank and a quote.
    file += "call \"";
    file += scriptPath;
    file += "\" %1\n";
    return file;
}

BatchFileRun InterpretBatchFile(std::string_view text) {
    BatchFileRun run;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Without a line feed, end is npos and the view takes all the remaining text, so a last
        // unterminated line is still read.
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > 4 && EqualsNoCase(line.substr(0, 4), "SET ")) {
            const std::string_view assignment = line.substr(4);
            const std::size_t equals = assignment.find('=');
            // A SET line without '=' or without a name sets nothing and is passed over.
            if (equals == std::string_view::npos || equals == 0) continue;
            std::string value;
            const std::string_view raw = assignment.substr(equals + 1);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                value += raw[i];
                // Each pair gives one '%', so "%%%%" gives "%%"; a lone '%' is kept as it is.
                if (raw[i] == '%' && i + 1 < raw.size() && raw[i + 1] == '%') ++i;
            }
            run.variables.emplace_back(std::string(assignment.substr(0, equals)), std::move(value));
        } else if (line.size() > 6 && EqualsNoCase(line.substr(0, 6), "call \"")) {
            const std::string_view rest = line.substr(6);
            const std::size_t quote = rest.find('"');
            if (quote == std::string_view::npos) continue;
            run.script = std::string(rest.substr(0, quote));
            // Only the text after the closing quote is searched, so a "%1" within the script path
            // does not count.
            run.passesFirstArgument = rest.substr(quote + 1).find("%1") != std::string_view::npos;
        }
    }
    return run;
}

std::string EscapeInterpreterArgument(std::string_view argument) {
    std::string out;
    out.reserve(argument.size());
    for (char c : argument) {
        if (std::string_view("&|<>^()\"").find(c) != std::string_view::npos) {
            // The percent sign stays single because this text is an argument and not a line of a
            // batch file: "a&b" becomes "a%26b".
            AppendHexEscape(out, static_cast<unsigned char>(c), "%");
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> SplitArguments(std::string_view arguments) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < arguments.size()) {
        while (at < arguments.size() && IsBlank(arguments[at])) ++at;
        const std::size_t start = at;
        while (at < arguments.size() && !IsBlank(arguments[at])) ++at;
        // Trailing blanks leave the position equal to start, so no empty word is added.
        if (at > start) words.emplace_back(arguments.substr(start, at - start));
    }
    return words;
}

}  // namespace sorvane
