// The DOS CGI interface values: query split, URL arguments, accept list, header
// variables, environment block, batch file, command interpreter arguments and the
// program associations.
#include "server/ext/CgiEnvironment.h"
#include "server/ext/CgiProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace sorvane {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the order and any repeats, so comparing with a full list catches a variable that is
// missing, added or out of place.
std::vector<std::string> Names(const CgiVariables& variables) {
    std::vector<std::string> names;
    for (const auto& variable : variables) names.push_back(variable.first);
    return names;
}

// Gives the first match, or null when the name is absent. The pointer leads into variables, so it
// may be used only while that container lives.
const std::string* Value(const CgiVariables& variables, std::string_view name) {
    for (const auto& variable : variables) {
        if (variable.first == name) return &variable.second;
    }
    return nullptr;
}

// ---- query split and URL arguments ----

struct QueryRow {
    // Becomes the last part of the test's name. GoogleTest wants letters and digits there, and no
    // two rows of a suite alike.
    const char* name;
    const char* queryString;
    const char* pathInfo;
    // What UrlArguments makes of the query part, not the query part itself.
    const char* arguments;
};

class QuerySplit : public ::testing::TestWithParam<QueryRow> {};

// Feeds the query half of the split straight into UrlArguments, so a row covers both steps:
// "/p/q?name=Ann&x=1" is split into "/p/q" and "name=Ann&x=1", and the second becomes
// "name~Ann&x~1".
TEST_P(QuerySplit, GivesPathInfoAndArguments) {
    const QueryRow& row = GetParam();
    const CgiQuerySplit split = SplitCgiQuery(row.queryString);
    EXPECT_EQ(split.pathInfo, row.pathInfo);
    EXPECT_EQ(UrlArguments(split.query), row.arguments);
}

// The path info ends at the first "?" or ";", whichever comes earlier, and the other one is then
// ordinary text: ";a=1?b=2" gives "a~1?b~2". Each "=" turns into "~", also when doubled or at the
// end, while "&" and ";" stay. An empty query and a missing one both give empty arguments.
INSTANTIATE_TEST_SUITE_P(
    Rows, QuerySplit,
    ::testing::Values(QueryRow{"PathAndQuery", "/p/q?name=Ann&x=1", "/p/q", "name~Ann&x~1"},
                      QueryRow{"SemicolonBeforeQuestionMark", ";a=1?b=2", "", "a~1?b~2"},
                      QueryRow{"QuestionMarkBeforeSemicolon", "?a=1;b=2", "", "a~1;b~2"},
                      QueryRow{"PathOnly", "/x/y", "/x/y", ""},
                      QueryRow{"Empty", "", "", ""},
                      QueryRow{"EmptyQuery", "/x?", "/x", ""},
                      QueryRow{"EveryEquals", "?==a=", "", "~~a~"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- accept list ----

struct AcceptRow {
    const char* name;
    const char* accept;
    // Expected in the order in which the header lists them.
    std::vector<std::string> types;
};

class AcceptList : public ::testing::TestWithParam<AcceptRow> {};

TEST_P(AcceptList, KeepsTypesWithoutParameters) {
    EXPECT_EQ(AcceptMediaTypes(GetParam().accept), GetParam().types);
}

// An item with a parameter is dropped whole, not stripped: "image/gif; q=0.2" leaves nothing
// behind. The one parameter that keeps its type is "yes", so "text/x; yes" gives "text/x". Blanks
// before a type and empty items between commas leave no trace.
INSTANTIATE_TEST_SUITE_P(
    Rows, AcceptList,
    ::testing::Values(
        AcceptRow{"ParameterLeavesTypeOut", "text/html, image/gif; q=0.2, */*", {"text/html", "*/*"}},
        AcceptRow{"QualityOnFirst", "text/html; q=0.9, image/gif", {"image/gif"}},
        AcceptRow{"LeadingBlanks", "   text/plain", {"text/plain"}},
        AcceptRow{"ExplicitYes", "text/x; yes, a/b", {"text/x", "a/b"}},
        AcceptRow{"EmptyItemsLeftOut", ",, a/b,", {"a/b"}},
        AcceptRow{"Empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- header variables ----

struct HeaderRow {
    const char* name;
    std::vector<CgiHeader> headers;
    // Compared as a whole with the result, so the order counts as well as the content.
    Pairs variables;
};

class HeaderVariableRows : public ::testing::TestWithParam<HeaderRow> {};

TEST_P(HeaderVariableRows, FoldNamesAndLeaveOutTheUnsafe) {
    EXPECT_EQ(HeaderVariables(GetParam().headers), GetParam().variables);
}

// A name is put in capitals, "-" becomes "_" and HTTP_ goes in front. Two different names that
// fold alike (X-A and X_A) are both dropped, since a program could not tell which it got, but the
// same name in another case is a repeat and its values are joined as "a, b". User_Agent and accept
// would fold to names the server fills itself. HTTP_PROXY is where many HTTP client libraries look
// for their proxy, so a request header must not set it.
INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderVariableRows,
    ::testing::Values(
        HeaderRow{"Folded", {{"X-Forwarded-For", "1.2.3.4"}}, {{"HTTP_X_FORWARDED_FOR", "1.2.3.4"}}},
        HeaderRow{"TableOrder", {{"b", "2"}, {"a", "1"}}, {{"HTTP_B", "2"}, {"HTTP_A", "1"}}},
        HeaderRow{"ProxyNeverBecomesHttpProxy", {{"Proxy", "http://evil"}, {"Host", "h"}}, {{"HTTP_HOST", "h"}}},
        HeaderRow{"ProxyInAnyCase", {{"pRoXy", "http://evil"}}, {}},
        HeaderRow{"CredentialsLeftOut", {{"Authorization", "Basic x"}, {"Proxy-Authorization", "Basic y"}}, {}},
        HeaderRow{"CollisionLeavesBothOut", {{"X-A", "1"}, {"Keep", "k"}, {"X_A", "2"}}, {{"HTTP_KEEP", "k"}}},
        HeaderRow{"FixedNamesNotShadowed", {{"User_Agent", "fake"}, {"accept", "fake"}}, {}},
        HeaderRow{"RepeatsJoined", {{"X-Tag", "a"}, {"x-tag", "b"}}, {{"HTTP_X_TAG", "a, b"}}},
        HeaderRow{"NotATokenLeftOut", {{"Bad Name", "1"}, {"Bad=Name", "2"}, {"", "3"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the variables in their order ----

CgiRequestFacts GetFacts() {
    // The smallest request: user agent, path info, arguments, user and content are left at their
    // defaults. Tests use this to see which variables appear even so, and change single fields for
    // their own case.
    CgiRequestFacts facts;
    facts.method = "GET";
    facts.remoteAddress = "10.1.2.3";
    facts.scriptName = "/cgi-bin/x";
    facts.serverAdmin = "admin@example.org";
    facts.serverName = "www.example.org";
    facts.serverPort = 8080;
    facts.serverSoftware = "Pelorin/0.1";
    facts.outputFile = "/spool/KS0001.out";
    // The path of a file. HTTP_ACCEPT hands this path to the program instead of the accept list
    // itself.
    facts.acceptFile = "/spool/KS0001.acc";
    return facts;
}

// Starts from GetFacts and fills the optional fields too, so that each optional variable has a
// reason to appear.
CgiRequestFacts PostFacts() {
    CgiRequestFacts facts = GetFacts();
    facts.method = "POST";
    // A flag apart from the method text, so both have to be set for a POST.
    facts.isPost = true;
    facts.contentLength = 12;
    facts.contentType = "application/x-www-form-urlencoded";
    facts.contentFile = "/spool/KS0001.tmp";
    facts.authScheme = "Basic";
    facts.userName = "ann";
    facts.remoteHost = "client.example.org";
    facts.userAgent = "Agent/1";
    facts.pathInfo = "/p/q";
    facts.pathTranslated = "/srv/htdocs/p/q";
    // Already in the form UrlArguments gives, with "~" for "="; it comes out unchanged as
    // QUERY_STRING.
    facts.urlArguments = "a~1";
    // X-Forwarded-For stands before Referer on purpose: the order is not alphabetical, so the
    // tests can see that the request's order is kept.
    facts.headers = {{"X-Forwarded-For", "1.2.3.4"}, {"Referer", "http://r/"}};
    return facts;
}

// The list is exact, so an optional variable that turned up empty would fail here. HTTP_USER_AGENT
// is the exception to leaving out what is not known: it is present with an empty value.
TEST(CgiVariableOrder, GetCarriesOnlyTheAlwaysPresentVariables) {
    const CgiVariables variables = BuildCgiVariables(GetFacts());
    EXPECT_EQ(Names(variables),
              (std::vector<std::string>{"GATEWAY_INTERFACE", "HTTP_ACCEPT", "HTTP_USER_AGENT", "OUTPUT_FILE",
                                        "REMOTE_ADDR", "REQUEST_METHOD", "SCRIPT_NAME", "SERVER_ADMIN",
                                        "SERVER_NAME", "SERVER_PORT", "SERVER_PROTOCOL", "SERVER_SOFTWARE"}));
    EXPECT_EQ(*Value(variables, "GATEWAY_INTERFACE"), "CGI/1.1 (DOS)");
    EXPECT_EQ(*Value(variables, "HTTP_ACCEPT"), "/spool/KS0001.acc");
    EXPECT_EQ(*Value(variables, "HTTP_USER_AGENT"), "");
    EXPECT_EQ(*Value(variables, "SERVER_PORT"), "8080");
    EXPECT_EQ(*Value(variables, "SERVER_PROTOCOL"), "HTTP/1.0");
}

// The request's own headers go between HTTP_ACCEPT and HTTP_USER_AGENT in the order they came,
// which is why HTTP_X_FORWARDED_FOR stands before HTTP_REFERER in an otherwise alphabetical list.
TEST(CgiVariableOrder, PostCarriesEveryVariableInTableOrder) {
    const CgiVariables variables = BuildCgiVariables(PostFacts());
    EXPECT_EQ(Names(variables),
              (std::vector<std::string>{"AUTH_TYPE", "CONTENT_FILE", "CONTENT_LENGTH", "CONTENT_TYPE",
                                        "GATEWAY_INTERFACE", "HTTP_ACCEPT", "HTTP_X_FORWARDED_FOR",
                                        "HTTP_REFERER", "HTTP_USER_AGENT", "OUTPUT_FILE", "PATH_INFO",
                                        "PATH_TRANSLATED", "QUERY_STRING", "REMOTE_ADDR", "REMOTE_HOST",
                                        "REMOTE_USER", "REQUEST_METHOD", "SCRIPT_NAME", "SERVER_ADMIN",
                                        "SERVER_NAME", "SERVER_PORT", "SERVER_PROTOCOL", "SERVER_SOFTWARE"}));
    EXPECT_EQ(*Value(variables, "CONTENT_LENGTH"), "12");
    EXPECT_EQ(*Value(variables, "QUERY_STRING"), "a~1");
}

// The rest of the facts are those of the GET, for which the protocol is HTTP/1.0, so the flag
// alone makes the difference.
TEST(CgiVariableOrder, SimpleRequestSaysHttp09) {
    CgiRequestFacts facts = GetFacts();
    facts.simpleRequest = true;
    EXPECT_EQ(*Value(BuildCgiVariables(facts), "SERVER_PROTOCOL"), "HTTP/0.9");
}

// The server's variables are filtered by name, then the request's are appended. Of the six
// entries, PATH, HTTP_PROXY and LANG remain in their order, and GATEWAY_INTERFACE follows as the
// first CGI variable. REMOTE_USER and QUERY_STRING are removed even though this request has
// neither to put in their place.
TEST(EnvironmentBlock, ServerEntriesFirstWithoutTheCgiNames) {
    const std::vector<std::string> server = {"PATH=/bin", "REMOTE_USER=root", "QUERY_STRING=old",
                                             "HTTP_X_FORWARDED_FOR=9.9.9.9", "HTTP_PROXY=http://own", "LANG=C"};
    CgiRequestFacts facts = GetFacts();
    facts.headers = {{"X-Forwarded-For", "1.2.3.4"}};
    const std::vector<std::string> block = BuildEnvironmentBlock(server, BuildCgiVariables(facts));
    ASSERT_GE(block.size(), 3u);
    EXPECT_EQ(block[0], "PATH=/bin");
    EXPECT_EQ(block[1], "HTTP_PROXY=http://own");   // the server's own setting stays
    EXPECT_EQ(block[2], "LANG=C");
    EXPECT_EQ(block[3], "GATEWAY_INTERFACE=CGI/1.1 (DOS)");
    // A request without a user never inherits the server's REMOTE_USER, nor its query.
    for (const std::string& entry : block) {
        // rfind with position 0 looks only at the start of the entry, so the result is 0 exactly
        // when the entry begins with that name.
        EXPECT_NE(entry.rfind("REMOTE_USER=", 0), 0u) << entry;
        EXPECT_NE(entry.rfind("QUERY_STRING=", 0), 0u) << entry;
        // The whole entry is compared, because the name itself must be there with the request's
        // value.
        EXPECT_NE(entry, "HTTP_X_FORWARDED_FOR=9.9.9.9");
    }
    EXPECT_NE(std::find(block.begin(), block.end(), "HTTP_X_FORWARDED_FOR=1.2.3.4"), block.end());
}

// ---- batch file ----

struct EscapeRow {
    const char* name;
    const char* value;
    // The text as it stands in the batch file, before an interpreter has read it.
    const char* escaped;
};

class BatchEscape : public ::testing::TestWithParam<EscapeRow> {};

TEST_P(BatchEscape, MakesValuesInert) { EXPECT_EQ(EscapeBatchValue(GetParam().value), GetParam().escaped); }

// An operator becomes "%%" and two hex digits. The interpreter turns "%%" into "%", so ">" is
// written as "%%3E" and arrives as "%3E", while "100%" is written as "100%%" and arrives
// unchanged. Carriage return and line feed are turned into digits as well, which keeps a value on
// its own SET line.
INSTANTIATE_TEST_SUITE_P(
    Rows, BatchEscape,
    ::testing::Values(EscapeRow{"Plain", "abc def", "abc def"},
                      EscapeRow{"Redirection", "a>b", "a%%3Eb"},
                      EscapeRow{"Percent", "100%", "100%%"},
                      EscapeRow{"EveryOperator", "<>|&^\"", "%%3C%%3E%%7C%%26%%5E%%22"},
                      EscapeRow{"LineBreaksNeverMakeALine", "a\r\ncall x", "a%%0D%%0Acall x"},
                      EscapeRow{"ParenthesesStay", "(x)", "(x)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares the complete text, so the line order, the line ends and the final call are all fixed.
// This order is the batch file's own and differs from the one BuildCgiVariables gives: OUTPUT_FILE
// is first here, and HTTP_ACCEPT comes after SERVER_SOFTWARE.
TEST(BatchFile, LinesInTheirOrder) {
    CgiRequestFacts facts = PostFacts();
    // Puts one operator among the plain values, which shows that values are escaped on their way
    // into the file: "A>B" is written as "A%%3EB".
    facts.userAgent = "A>B";
    const std::string expected =
        "@echo off\n"
        "SET OUTPUT_FILE=/spool/KS0001.out\n"
        "SET CONTENT_FILE=/spool/KS0001.tmp\n"
        "SET CONTENT_LENGTH=12\n"
        "SET CONTENT_TYPE=application/x-www-form-urlencoded\n"
        "SET PATH_INFO=/p/q\n"
        "SET PATH_TRANSLATED=/srv/htdocs/p/q\n"
        "SET QUERY_STRING=a~1\n"
        "SET HTTP_USER_AGENT=A%%3EB\n"
        "SET REQUEST_METHOD=POST\n"
        "SET SCRIPT_NAME=/cgi-bin/x\n"
        "SET SERVER_ADMIN=admin@example.org\n"
        "SET SERVER_NAME=www.example.org\n"
        "SET SERVER_PORT=8080\n"
        "SET SERVER_SOFTWARE=Pelorin/0.1\n"
        "SET HTTP_ACCEPT=/spool/KS0001.acc\n"
        "SET AUTH_TYPE=Basic\n"
        "SET GATEWAY_INTERFACE=CGI/1.1 (DOS)\n"
        "SET HTTP_X_FORWARDED_FOR=1.2.3.4\n"
        "SET HTTP_REFERER=http://r/\n"
        "SET REMOTE_ADDR=10.1.2.3\n"
        "SET REMOTE_HOST=client.example.org\n"
        "SET REMOTE_USER=ann\n"
        "SET SERVER_PROTOCOL=HTTP/1.0\n"
        "call \"/srv/cgi/x.bat\" %1\n";
    EXPECT_EQ(BuildBatchFile(facts, "/srv/cgi/x.bat"), expected);
}

TEST(BatchFile, GetWithoutAgentHasAnEmptyAgentLine) {
    const std::string file = BuildBatchFile(GetFacts(), "/x.bat");
    // The line ends on both sides make this match a whole line with nothing after the "=".
    EXPECT_NE(file.find("\nSET HTTP_USER_AGENT=\n"), std::string::npos);
    // Covers CONTENT_FILE, CONTENT_LENGTH and CONTENT_TYPE in one search.
    EXPECT_EQ(file.find("CONTENT_"), std::string::npos);
    EXPECT_EQ(file.find("PATH_INFO"), std::string::npos);
    EXPECT_EQ(file.find("QUERY_STRING"), std::string::npos);
}

// HTTP allows "&" and "|" in header names, so checking for a valid token does not hold these back.
// In a SET line they would act as operators, and the whole variable is left out.
TEST(BatchFile, HeaderNamesThatAreNoPlainWordStayOut) {
    CgiRequestFacts facts = GetFacts();
    facts.headers = {{"X&calc", "1"}, {"X|y", "2"}, {"Good-One", "3"}};
    const std::string file = BuildBatchFile(facts, "/x.bat");
    // The names are searched for in capitals because that is how a header name would appear after
    // folding.
    EXPECT_EQ(file.find("CALC"), std::string::npos);
    EXPECT_EQ(file.find("X|Y"), std::string::npos);
    EXPECT_NE(file.find("SET HTTP_GOOD_ONE=3\n"), std::string::npos);
}

// Writes a batch file and reads it back, so escaping and interpreting are tested against each
// other. The agent is written as "a%%3Eb 100%% %%22q%%22 %%1". Reading halves each "%%" and leaves
// the hex digits for the program, and "%1" stays text instead of standing for the first argument.
TEST(BatchFile, InterpreterReadsTheVariablesAsData) {
    CgiRequestFacts facts = GetFacts();
    facts.userAgent = "a>b 100% \"q\" %1";
    // If the line break got through, the rest of this value would become a second call line and
    // name another script.
    facts.headers = {{"X-Line", "one\r\ncall \"/bin/evil\" %1"}};
    const BatchFileRun run = InterpretBatchFile(BuildBatchFile(facts, "/srv/x.bat"));
    EXPECT_EQ(run.script, "/srv/x.bat");
    EXPECT_TRUE(run.passesFirstArgument);
    // Copied into the type Value searches.
    const CgiVariables variables(run.variables.begin(), run.variables.end());
    // Value gives null for a missing name, so the test has to stop here before the pointer is
    // used.
    ASSERT_NE(Value(variables, "HTTP_USER_AGENT"), nullptr);
    EXPECT_EQ(*Value(variables, "HTTP_USER_AGENT"), "a%3Eb 100% %22q%22 %1");
    ASSERT_NE(Value(variables, "HTTP_X_LINE"), nullptr);
    EXPECT_EQ(*Value(variables, "HTTP_X_LINE"), "one%0D%0Acall %22/bin/evil%22 %1");
    // Equal counts show that no value spilled into a line of its own and that no variable was lost
    // on the way.
    EXPECT_EQ(run.variables.size(), BuildCgiVariables(facts).size());
}

// ---- command interpreter arguments ----

TEST(InterpreterArguments, OperatorsBecomeEscapes) {
    // Here the escape has a single "%", as there is no batch file in which "%%" would be halved.
    // Parentheses are escaped too ("(2)" becomes "%282%29"), although EscapeBatchValue leaves them
    // as they are.
    EXPECT_EQ(EscapeInterpreterArgument("a~1&b~(2)|<x>^\"y\""), "a~1%26b~%282%29%7C%3Cx%3E%5E%22y%22");
    EXPECT_EQ(EscapeInterpreterArgument("plain~1"), "plain~1");
}

// Blanks and tabs in any number separate two arguments, and those at the end add no empty one.
// Text of blanks alone gives no arguments, the same as empty text.
TEST(InterpreterArguments, SplitAtRunsOfBlanks) {
    EXPECT_EQ(SplitArguments("a~1  b\tc "), (std::vector<std::string>{"a~1", "b", "c"}));
    EXPECT_TRUE(SplitArguments("").empty());
    EXPECT_TRUE(SplitArguments("   ").empty());
}

// ---- program associations ----

struct ShebangRow {
    const char* name;
    // The first bytes of the script file, which may stop before the line does.
    const char* head;
    std::vector<std::string> words;
};

class InterpreterLine : public ::testing::TestWithParam<ShebangRow> {};

TEST_P(InterpreterLine, NamesTheInterpreterAndItsOneOption) {
    EXPECT_EQ(ParseInterpreterLine(GetParam().head), GetParam().words);
}

// Everything after the interpreter's path is one word, as the Linux kernel does it:
// "#!/usr/bin/env python3 -u" gives "python3 -u" unsplit. Blanks and a carriage return at the
// line's end are cut off. No "#!", or nothing after it, gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    Rows, InterpreterLine,
    ::testing::Values(ShebangRow{"Plain", "#!/bin/sh\necho", {"/bin/sh"}},
                      ShebangRow{"WithOption", "#! /usr/bin/perl -w \r\n", {"/usr/bin/perl", "-w"}},
                      ShebangRow{"OptionKeptWhole", "#!/usr/bin/env python3 -u\n", {"/usr/bin/env", "python3 -u"}},
                      ShebangRow{"NoLineEnd", "#!/bin/sh", {"/bin/sh"}},
                      ShebangRow{"EmptyLine", "#!\n", {}},
                      ShebangRow{"NoScript", "echo hi\n", {}},
                      ShebangRow{"Empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct CommandRow {
    const char* name;
    const char* path;
    const char* head;
    bool isNT;
    CommandChoice choice;
    // Empty for a program that is started directly; otherwise the interpreter, its option if there
    // is one, and the script's path last.
    std::vector<std::string> argv;
    int binaryType;
    bool interpreter;
    bool batchMode;
};

class CommandChoiceRows : public ::testing::TestWithParam<CommandRow> {};

TEST_P(CommandChoiceRows, ByExtensionAndFirstBytes) {
    const CommandRow& row = GetParam();
    CgiCommand command;
    ASSERT_EQ(ChooseCgiCommand(row.path, std::string_view(row.head, std::strlen(row.head)), row.isNT, command),
              row.choice);
    // Without an association there is no command to compare, so the remaining columns of such a
    // row are not used.
    if (row.choice != CommandChoice::Chosen) return;
    EXPECT_EQ(command.argv, row.argv);
    EXPECT_EQ(command.binaryType, row.binaryType);
    EXPECT_EQ(command.commandInterpreter, row.interpreter);
    EXPECT_EQ(command.batchMode, row.batchMode);
}

// A .bat or .cmd ending in any case goes to /bin/sh with commandInterpreter set, and batchMode is
// added when isNT is false. ELF bytes win over an .exe name and give no argv and the type -1. For
// "/c.bat/prog" the /bin/sh comes from the file's first line, so commandInterpreter stays false.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandChoiceRows,
    ::testing::Values(
        CommandRow{"BatOnNt", "/c/x.BAT", "", true, CommandChoice::Chosen, {"/bin/sh", "/c/x.BAT"}, 0, true, false},
        CommandRow{"CmdOn95", "/c/x.cmd", "", false, CommandChoice::Chosen, {"/bin/sh", "/c/x.cmd"}, 0, true, true},
        CommandRow{"Elf", "/c/prog", "\x7f" "ELF\x02", true, CommandChoice::Chosen, {}, -1, false, false},
        CommandRow{"ElfNamedExe", "/c/prog.exe", "\x7f" "ELF", true, CommandChoice::Chosen, {}, -1, false, false},
        CommandRow{"Script", "/c/x.pl", "#!/usr/bin/perl -w\n", true, CommandChoice::Chosen,
                   {"/usr/bin/perl", "-w", "/c/x.pl"}, 0, false, false},
        CommandRow{"DotInFolderCounts", "/c.bat/prog", "#!/bin/sh\n", true, CommandChoice::Chosen,
                   {"/bin/sh", "/c.bat/prog"}, 0, false, false},
        CommandRow{"NoAssociation", "/c/data.txt", "hello", true, CommandChoice::NoAssociation, {}, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BinaryType, ElfAndScriptsAre32BitOthersHaveNone) {
    // The literal is in two pieces because "E" is a hex digit and would otherwise be read as part
    // of the \x7f escape.
    EXPECT_EQ(BinaryTypeOf("\x7f" "ELF"), kBinary32Bit);
    EXPECT_EQ(BinaryTypeOf("#!/bin/sh\n"), kBinary32Bit);
    EXPECT_EQ(BinaryTypeOf("MZ\x90"), kBinaryUnknown);
}

// On NT the program's type can overrule the flavour asked for: DOS and PIF programs move from
// WinCgi to Cgi, and 16-bit ones from Cgi to WinCgi. An unknown type changes nothing. The last
// line repeats the 16-bit case with isNT false, and there the flavour stays.
TEST(BinaryType, OverridesTheFlavourOnNtOnly) {
    EXPECT_EQ(FlavourForBinaryType(TargetKind::WinCgi, kBinaryDos, true), TargetKind::Cgi);
    EXPECT_EQ(FlavourForBinaryType(TargetKind::WinCgi, kBinaryPif, true), TargetKind::Cgi);
    EXPECT_EQ(FlavourForBinaryType(TargetKind::Cgi, kBinary16Bit, true), TargetKind::WinCgi);
    EXPECT_EQ(FlavourForBinaryType(TargetKind::Cgi, kBinary32Bit, true), TargetKind::Cgi);
    EXPECT_EQ(FlavourForBinaryType(TargetKind::WinCgi, kBinaryUnknown, true), TargetKind::WinCgi);
    EXPECT_EQ(FlavourForBinaryType(TargetKind::Cgi, kBinary16Bit, false), TargetKind::Cgi);
}

}  // namespace
}  // namespace sorvane
