// The CGI/1.1 interface values: the query split, the meta-variables with their
// conditions, the environment, the search-query arguments and the header block's end in
// output that is still coming in.
#include "server/ext/CgiStandard.h"
#include "server/ext/CgiOutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {
namespace {

// Drives five functions of the CGI/1.1 interface with tables of inputs and expected values, and
// checks what comes back without running a program. In the table suites a row struct feeds one
// parameterized body, and the row's name becomes part of the test's name. The meta-variable rows
// start from PlainFacts, change it through a function held in the row, build the variables and
// look one up here, where nullopt keeps "not set" apart from "set to an empty string". The
// header-block suite also feeds the shorter beginnings of its output, as a reader of a pipe would
// see them. The tests share no state that changes.
std::optional<std::string> Value(const CgiVariables& variables, std::string_view name) {
    for (const auto& variable : variables) {
        if (variable.first == name) return variable.second;
    }
    return std::nullopt;
}

// ---- query split ----

struct SplitRow {
    // Becomes the suffix of the test's name, so it has to be unique within the suite and made of
    // letters and digits, which googletest demands.
    const char* name;
    const char* queryString;
    const char* pathInfo;
    const char* query;
};

class StandardSplit : public ::testing::TestWithParam<SplitRow> {};

// The cut falls at the first question mark, which belongs to neither half: "?a?b" gives an empty
// path and the query "a?b". With no mark at all the whole string is path and the query is empty.
TEST_P(StandardSplit, CutsAtTheQuestionMarkOnly) {
    const CgiQuerySplit split = SplitStandardQuery(GetParam().queryString);
    EXPECT_EQ(split.pathInfo, GetParam().pathInfo);
    EXPECT_EQ(split.query, GetParam().query);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StandardSplit,
    ::testing::Values(SplitRow{"PathAndQuery", "/p/q?name=Ann&x=1", "/p/q", "name=Ann&x=1"},
                      SplitRow{"EqualsKept", "?a=1=2", "", "a=1=2"},
                      SplitRow{"SemicolonStaysInThePath", "/p;v=1?b=2", "/p;v=1", "b=2"},
                      SplitRow{"SecondQuestionMarkInTheQuery", "?a?b", "", "a?b"},
                      SplitRow{"PathOnly", "/x/y", "/x/y", ""},
                      SplitRow{"Empty", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- meta-variables ----

CgiRequestFacts PlainFacts() {
    // A GET without body, path information, user or extra headers, so a row has to state just what
    // it changes.
    CgiRequestFacts facts;
    facts.method = "GET";
    facts.remoteAddress = "127.0.0.1";
    facts.scriptName = "/bin/prog";
    facts.serverName = "www.example.test";
    facts.serverPort = 8080;
    facts.serverSoftware = "Pelorin/1.0";
    // The two spool files are set although the standard variables must not mention them: the row
    // NoOutputFile would prove nothing if this were empty.
    facts.outputFile = "/spool/KS0001.out";
    facts.acceptFile = "/spool/KS0001.acc";
    return facts;
}

struct VariableRow {
    const char* name;
    // Gets both structures, because some conditions hang on the facts of the request and others on
    // what was worked out for the standard interface, such as hasBody.
    std::function<void(CgiRequestFacts&, StandardCgiRequest&)> change;
    const char* variable;
    std::optional<std::string> expected;   // nullopt: the variable is not set
};

class StandardVariables : public ::testing::TestWithParam<VariableRow> {};

TEST_P(StandardVariables, SetWhenTheirConditionHolds) {
    CgiRequestFacts facts = PlainFacts();
    StandardCgiRequest request;
    GetParam().change(facts, request);
    const CgiVariables variables = BuildStandardCgiVariables(facts, request);
    // Compares two optionals, so an expected nullopt fails on a variable that is present but
    // empty, and an expected "" fails on one that is missing.
    EXPECT_EQ(Value(variables, GetParam().variable), GetParam().expected);
    // Never one name twice, whatever the request held.
    std::vector<std::string> names;
    for (const auto& variable : variables) names.push_back(variable.first);
    std::sort(names.begin(), names.end());
    // Sorting brings equal names side by side, so adjacent_find reaches the end exactly when no
    // name occurs twice.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

auto Nothing = [](CgiRequestFacts&, StandardCgiRequest&) {};
// Captures name and value by copy, because the returned function runs long after these parameters
// are gone.
auto Header(std::string name, std::string value) {
    return [name, value](CgiRequestFacts& facts, StandardCgiRequest&) { facts.headers.push_back({name, value}); };
}
// Sets the length and type together with hasBody, since the variables depend on that flag:
// NoContentTypeWithoutBody fills in contentType, leaves hasBody false and expects no CONTENT_TYPE.
auto WithBody = [](CgiRequestFacts& facts, StandardCgiRequest& request) {
    facts.method = "POST";
    facts.isPost = true;
    facts.contentLength = 9;
    facts.contentType = "application/x-www-form-urlencoded";
    request.hasBody = true;
};

// A request header becomes "HTTP_" plus its name in capitals with "-" turned into "_":
// X-Forwarded-For gives HTTP_X_FORWARDED_FOR. Some are held back. Many HTTP clients read
// HTTP_PROXY as their own proxy setting, so a client's Proxy header must not set it; credentials
// stay out as well, and an Accept in the header list adds no HTTP_ACCEPT, which comes from
// request.accept.
INSTANTIATE_TEST_SUITE_P(
    Rows, StandardVariables,
    ::testing::Values(
        VariableRow{"GatewayInterface", Nothing, "GATEWAY_INTERFACE", "CGI/1.1"},
        VariableRow{"QueryStringAlwaysSet", Nothing, "QUERY_STRING", ""},
        VariableRow{"QueryStringAsSent",
                    [](CgiRequestFacts&, StandardCgiRequest& r) { r.query = "a=%41+b&c=1"; }, "QUERY_STRING",
                    "a=%41+b&c=1"},
        VariableRow{"NoContentLengthWithoutBody", Nothing, "CONTENT_LENGTH", std::nullopt},
        VariableRow{"NoContentTypeWithoutBody",
                    [](CgiRequestFacts& f, StandardCgiRequest&) { f.contentType = "text/plain"; }, "CONTENT_TYPE",
                    std::nullopt},
        VariableRow{"ContentLengthOfTheBody", WithBody, "CONTENT_LENGTH", "9"},
        VariableRow{"ContentTypeOfTheBody", WithBody, "CONTENT_TYPE", "application/x-www-form-urlencoded"},
        VariableRow{"NoFileVariables", WithBody, "CONTENT_FILE", std::nullopt},
        VariableRow{"NoOutputFile", Nothing, "OUTPUT_FILE", std::nullopt},
        VariableRow{"PathInfo",
                    [](CgiRequestFacts& f, StandardCgiRequest&) {
                        f.pathInfo = "/a b";
                        f.pathTranslated = "/srv/htdocs/a b";
                    },
                    "PATH_TRANSLATED", "/srv/htdocs/a b"},
        VariableRow{"NoPathInfo", Nothing, "PATH_INFO", std::nullopt},
        VariableRow{"AcceptAsSent",
                    [](CgiRequestFacts&, StandardCgiRequest& r) { r.accept = "text/html, */*; q=0.1"; }, "HTTP_ACCEPT",
                    "text/html, */*; q=0.1"},
        VariableRow{"NoEmptyAccept", Nothing, "HTTP_ACCEPT", std::nullopt},
        VariableRow{"UserAgent", [](CgiRequestFacts& f, StandardCgiRequest&) { f.userAgent = "t/1"; },
                    "HTTP_USER_AGENT", "t/1"},
        VariableRow{"OtherHeader", Header("X-Forwarded-For", "1.2.3.4"), "HTTP_X_FORWARDED_FOR", "1.2.3.4"},
        VariableRow{"Cookie", Header("Cookie", "a=1"), "HTTP_COOKIE", "a=1"},
        VariableRow{"NoProxy", Header("Proxy", "http://evil.test/"), "HTTP_PROXY", std::nullopt},
        VariableRow{"NoProxyStar", Header("Proxy-Connection", "keep"), "HTTP_PROXY_CONNECTION", std::nullopt},
        VariableRow{"NoProxyAuthorization", Header("Proxy-Authorization", "Basic x"), "HTTP_PROXY_AUTHORIZATION",
                    std::nullopt},
        VariableRow{"NoAuthorization", Header("Authorization", "Basic dTpw"), "HTTP_AUTHORIZATION",
                    std::nullopt},
        VariableRow{"NoHeaderContentLength", Header("Content-Length", "5"), "HTTP_CONTENT_LENGTH",
                    std::nullopt},
        VariableRow{"AcceptHeaderNeverTwice", Header("Accept", "x/y"), "HTTP_ACCEPT", std::nullopt},
        VariableRow{"AuthType", [](CgiRequestFacts& f, StandardCgiRequest&) { f.authScheme = "Basic"; },
                    "AUTH_TYPE", "Basic"},
        VariableRow{"RemoteUser", [](CgiRequestFacts& f, StandardCgiRequest&) { f.userName = "ann"; },
                    "REMOTE_USER", "ann"},
        VariableRow{"NoRemoteHostUnknown", Nothing, "REMOTE_HOST", std::nullopt},
        VariableRow{"RemoteAddress", Nothing, "REMOTE_ADDR", "127.0.0.1"},
        VariableRow{"ScriptName", Nothing, "SCRIPT_NAME", "/bin/prog"},
        VariableRow{"ServerName", Nothing, "SERVER_NAME", "www.example.test"},
        VariableRow{"ServerPort", Nothing, "SERVER_PORT", "8080"},
        VariableRow{"ServerProtocol", Nothing, "SERVER_PROTOCOL", "HTTP/1.0"},
        VariableRow{"SimpleRequestProtocol",
                    [](CgiRequestFacts& f, StandardCgiRequest&) { f.simpleRequest = true; }, "SERVER_PROTOCOL",
                    "HTTP/0.9"},
        VariableRow{"ServerSoftware", Nothing, "SERVER_SOFTWARE", "Pelorin/1.0"},
        VariableRow{"Method", WithBody, "REQUEST_METHOD", "POST"}),
    [](const auto& info) { return std::string(info.param.name); });

// Of the server's own entries PATH and LANG survive. HTTP_COOKIE and REMOTE_USER go even though
// this request sets neither, since a program would otherwise take the server's values for the
// client's. The kept entries come first, then the variables in the order given.
TEST(StandardEnvironment, ServerEntriesNeverPassForTheRequests) {
    const std::vector<std::string> server = {"PATH=/usr/bin", "HTTP_PROXY=http://own.test/", "HTTP_COOKIE=x",
                                             "REMOTE_USER=root", "QUERY_STRING=old", "LANG=C"};
    CgiVariables variables = {{"QUERY_STRING", "a=1"}, {"GATEWAY_INTERFACE", "CGI/1.1"}};
    EXPECT_EQ(BuildStandardEnvironment(server, variables),
              (std::vector<std::string>{"PATH=/usr/bin", "LANG=C", "QUERY_STRING=a=1", "GATEWAY_INTERFACE=CGI/1.1"}));
}

// ---- search-query arguments ----

struct ArgumentRow {
    const char* name;
    const char* query;
    // Empty when the query gives no arguments, which differs from one empty word.
    std::vector<std::string> words;
};

class StandardArguments : public ::testing::TestWithParam<ArgumentRow> {};

TEST_P(StandardArguments, OnlyForASearchQuery) {
    EXPECT_EQ(StandardCgiArguments(GetParam().query), GetParam().words);
}

// The test for "=" comes before decoding, so "a=1+b" is form data and gives nothing while "a%3D1"
// is the word "a=1". "+a+" splits into three words, the outer two empty. One bad escape drops the
// whole list: "a+%4" does not even give "a". A decoded NUL does the same, as a C argument string
// would end there.
INSTANTIATE_TEST_SUITE_P(
    Rows, StandardArguments,
    ::testing::Values(ArgumentRow{"Words", "one+two", {"one", "two"}},
                      ArgumentRow{"Decoded", "a%20b+%2Dc", {"a b", "-c"}},
                      ArgumentRow{"OneWord", "word", {"word"}},
                      ArgumentRow{"EmptyWords", "+a+", {"", "a", ""}},
                      ArgumentRow{"FormQueryGivesNone", "a=1+b", {}},
                      ArgumentRow{"EncodedEqualsIsAWord", "a%3D1", {"a=1"}},
                      ArgumentRow{"Empty", "", {}},
                      ArgumentRow{"BadEscapeGivesNone", "a+%4", {}},
                      ArgumentRow{"NonHexEscapeGivesNone", "%zz", {}},
                      ArgumentRow{"NulGivesNone", "a%00b", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the header block's end ----

struct BlockRow {
    const char* name;
    std::string output;
    // Counts the bytes up to and including the blank line, or is 0 while the end has not come.
    // "Content-type: a/b" has 17 bytes, so two LFs give 19 and two CR LF pairs 21.
    std::size_t length;
};

class HeaderBlockEnd : public ::testing::TestWithParam<BlockRow> {};

TEST_P(HeaderBlockEnd, FoundOnceItHasCome) {
    const std::string& output = GetParam().output;
    EXPECT_EQ(CgiHeaderBlockLength(std::span<const char>(output.data(), output.size())), GetParam().length);
    // Every shorter piece of it has no end yet, or the same end.
    for (std::size_t cut = 0; cut < output.size(); ++cut) {
        // Plays the output arriving bit by bit, from nothing at all up to one byte short. For a
        // row of length 0 both halves of the check below mean 0, so no shorter piece may report an
        // end either.
        const std::size_t found = CgiHeaderBlockLength(std::span<const char>(output.data(), cut));
        EXPECT_TRUE(found == 0 || found == GetParam().length) << "cut at " << cut;
        // From here the whole block is in the piece, and what follows it must not move the answer.
        if (GetParam().length != 0 && cut >= GetParam().length) {
            EXPECT_EQ(found, GetParam().length);
        }
    }
}

std::string HundredLines() {
    std::string text;
    // A line is 7 bytes, so a hundred make 700, the length the row expects. There is no blank line
    // among them: the block ends because of the number of lines.
    for (int i = 0; i < 100; ++i) text += "X-H: 1\n";
    return text + "rest";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderBlockEnd,
    ::testing::Values(BlockRow{"LfLf", "Content-type: a/b\n\nbody", 19},
                      BlockRow{"CrLf", "Content-type: a/b\r\n\r\nbody", 21},
                      BlockRow{"BlankWithSpaces", "A: 1\n \t\nbody", 8},
                      BlockRow{"NotYet", "A: 1\nB: 2\n", 0},
                      BlockRow{"NoLineEnd", "A: 1", 0},
                      BlockRow{"AtTheHundredthLine", HundredLines(), 700}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvane
