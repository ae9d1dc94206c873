// Tests of the message file, its loader and the message formatter.
#include "messages/MessageIds.h"
#include "server/diagnostics/MessageTexts.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "server/diagnostics/MessageFile.h"
#include "server/tests/logger_test_support.h"

namespace sorvane {
namespace {

using testing::EventLog;
using testing::HexId;
using testing::ReadFile;
using testing::TestHome;
using testing::WriteFile;

// GoogleTest accepts only letters, digits and underscores in a parameterized test's name, so every
// other character becomes an underscore: "a-b" gives "a_b". Two rows whose names differ only in
// such characters would collide. The cast matters because isalnum is undefined for negative char
// values.
std::string TestName(const std::string& name) {
    std::string out;
    for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return out;
}

// The message table outlives a single test, because the loading and formatting calls are free
// functions working on shared state. Unloading it after each test keeps one test's texts from
// answering the next one's lookups. TearDown runs before the home member is destroyed.
class MessageTableTest : public ::testing::Test {
protected:
    void TearDown() override { UnloadMessageTable(); }
    TestHome home;
};

// --- The shipped file -----------------------------------------------------------------

TEST(ShippedMessageFile, HoldsEveryIdOnceWithItsSeverity) {
    MessageFileContent file = ParseMessageFile(ReadFile(testing::SourceMessageFile()));
    ASSERT_EQ(file.error, "");
    // Counting per id tells the two failures apart: a duplicate shows as 2 and a missing id as 0,
    // since operator[] creates the absent entry with zero. The size comparison below adds the
    // third case, an id in the file that the table does not know.
    std::map<std::uint32_t, int> seen;
    for (const MessageFileEntry& entry : file.entries) ++seen[entry.id];
    EXPECT_EQ(file.entries.size(), kMessageIds.size());
    for (std::uint32_t id : kMessageIds) EXPECT_EQ(seen[id], 1) << std::hex << id;

    // The severity keyword gives the id's top bits; check it against the words written.
    std::string content = ReadFile(testing::SourceMessageFile());
    // This second pass reads the raw text without the parser, so a parser that maps severities
    // wrongly cannot confirm its own mistake.
    std::size_t at = 0;
    int checked = 0;
    // The leading line feed ties the match to the start of a line, so the same words inside a
    // comment or a text do not count.
    while ((at = content.find("\nMessageId=0x", at)) != std::string::npos) {
        std::size_t lineEnd = content.find('\n', at + 1);
        // The searched string has 13 characters including its line feed, so the hex digits start
        // at at + 13 and run to the line end. "\nMessageId=0x63\n" gives 0x63.
        std::uint32_t code = static_cast<std::uint32_t>(std::stoul(content.substr(at + 13, lineEnd - at - 13), nullptr, 16));
        std::size_t severityAt = content.find("Severity=", lineEnd);
        std::string severity = content.substr(severityAt + 9, content.find('\n', severityAt) - severityAt - 9);
        // The severity fills the two top bits: 01 is Informational, 10 Warning and 11 Error, and
        // any other word gives 00. An Informational message with code 0x63 must therefore be known
        // as 0x40000063. No facility bits are added, so the check also needs every shipped id to
        // have facility zero.
        std::uint32_t top = severity == "Informational" ? 0x40000000u : severity == "Warning" ? 0x80000000u
                            : severity == "Error"       ? 0xc0000000u
                                                        : 0;
        EXPECT_EQ(seen.count(top | code), 1u) << severity << " " << std::hex << code;
        ++checked;
        // Going on from the line feed that ends this line, not from behind it, lets a MessageId
        // line directly below still match.
        at = lineEnd;
    }
    // Without this count the loop would pass silently if the search string stopped matching the
    // file's layout. It has to change together with the number of messages.
    EXPECT_EQ(checked, 184);
}

struct StatusCase {
    std::string name;
    std::uint32_t id;
    std::string statusLine;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from MessageTableTest.
class StatusTextTest : public MessageTableTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTextTest, CarriesTheNumberAndTheReasonPhrase) {
    home.LoadMessages();
    EXPECT_EQ(FormatMessage(GetParam().id), GetParam().statusLine);
}

// Two different ids share the line "403 Forbidden", so the status text alone does not tell which
// of them was sent.
INSTANTIATE_TEST_SUITE_P(Rows, StatusTextTest,
                         ::testing::Values(StatusCase{"no_content", MSG_STATUS_204, "204 No Content"},
                                           StatusCase{"found", MSG_STATUS_302, "302 Found"},
                                           StatusCase{"not_modified", MSG_STATUS_304, "304 Not Modified"},
                                           StatusCase{"bad_request", MSG_STATUS_400, "400 Bad Request"},
                                           StatusCase{"unauthorized", MSG_STATUS_401, "401 Unauthorized"},
                                           StatusCase{"forbidden", MSG_STATUS_403, "403 Forbidden"},
                                           StatusCase{"forbidden_authorization", MSG_STATUS_403_AUTHORIZATION, "403 Forbidden"},
                                           StatusCase{"not_found", MSG_STATUS_404, "404 Not Found"},
                                           StatusCase{"server_error", MSG_STATUS_500, "500 Server Error"},
                                           StatusCase{"not_implemented", MSG_STATUS_501, "501 Not Implemented"}),
                         [](const auto& info) { return TestName(info.param.name); });

// The conversions each message's callers count on, in the order they pass the inserts.
struct InsertCase {
    std::string name;
    std::uint32_t id;
    std::string conversions;  // the "%x" sequences of the rewritten text, in order
};

// Collects the printf conversions of a text with their flags, width and length, and drops
// everything else. "100%% of %5d by %s" gives "%5d%s": the doubled percent sign is stepped over as
// a pair, so its second half cannot start a conversion.
std::string ConversionsOf(std::string_view text) {
    std::string out;
    // Stopping one short of the end keeps text[i + 1] in range, and a lone percent sign in last
    // place is ignored.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (text[i + 1] == '%') {
            ++i;
            continue;
        }
        // The scan runs to the first conversion letter. If there is none, end stops at the text's
        // size and substr cuts the count down, so the whole rest lands in the result and the
        // comparison fails with the stray part visible.
        std::size_t end = i + 1;
        while (end < text.size() && std::string_view("sdcuxXi").find(text[end]) == std::string_view::npos) ++end;
        out.append(text.substr(i, end - i + 1));
        i = end;
    }
    return out;
}

class InsertsTest : public MessageTableTest, public ::testing::WithParamInterface<InsertCase> {};

TEST_P(InsertsTest, TakeTheCallersArguments) {
    home.LoadMessages();
    // The template is compared after its inserts were rewritten, because that is the form the
    // arguments are matched against. The full text is printed on failure, since the conversions
    // alone do not show which insert moved.
    EXPECT_EQ(ConversionsOf(MessageTemplate(GetParam().id)), GetParam().conversions) << MessageTemplate(GetParam().id);
}

// Many texts take their line feed as a %c argument, so a caller passes the character after the
// strings. Changing a text in the message file so that a conversion is added, dropped or moved
// breaks the row here before it shifts the arguments of a caller.
INSTANTIATE_TEST_SUITE_P(
    Rows, InsertsTest,
    ::testing::Values(InsertCase{"method_body_method_and_lf", MSG_METHOD_BODY, "%s%c"},
                      InsertCase{"software_line", MSG_METHOD_SOFTWARE, "%s%s%c"},
                      InsertCase{"moved_body_location_and_lf", MSG_MOVED_BODY, "%s%c"},
                      InsertCase{"internal_detail_and_lf", MSG_INTERNAL_DETAIL, "%s%c"},
                      InsertCase{"internal_admin_and_lf", MSG_INTERNAL_ADMIN, "%s%c"},
                      InsertCase{"internal_log_lf", MSG_INTERNAL_LOG, "%c"},
                      InsertCase{"authorization_body_two_lf", MSG_AUTHORIZATION_BODY, "%c%c"},
                      InsertCase{"bad_request_body_two_lf", MSG_BAD_REQUEST_BODY, "%c%c"},
                      InsertCase{"bad_request_detail_and_lf", MSG_BAD_REQUEST_DETAIL, "%s%c"},
                      InsertCase{"not_modified_lf", MSG_NOT_MODIFIED_BODY, "%c"}, InsertCase{"no_content_lf", MSG_NO_CONTENT_BODY, "%c"},
                      InsertCase{"forbidden_url", MSG_FORBIDDEN_BODY, "%s"}, InsertCase{"listing_title_url", MSG_LISTING_TITLE, "%s"},
                      InsertCase{"trace_connection_socket_and_client", MSG_TRACE_CONNECTION, "%d%s"},
                      InsertCase{"trace_read_two_counts", MSG_TRACE_READ, "%d%d"},
                      InsertCase{"trace_write_piece", MSG_TRACE_WRITE_PIECE, "%d%d"},
                      InsertCase{"trace_cgi_body", MSG_TRACE_CGI_BODY, "%s%d%s"},
                      InsertCase{"logger_stopped_date", MSG_LOGGER_STOPPED, "%s"},
                      InsertCase{"write_failed_name_and_error", MSG_LOG_WRITE_FAILED, "%s%s"},
                      InsertCase{"refused_paused_date_and_host", MSG_REFUSE_PAUSED, "%s%s"},
                      InsertCase{"refused_full_date_host_server", MSG_REFUSE_FULL, "%s%s%s"},
                      InsertCase{"fixed_texts_have_none", MSG_REALM, ""}),
    [](const auto& info) { return TestName(info.param.name); });

TEST_F(MessageTableTest, RefusalTextsAreWholeHttpReplies) {
    home.LoadMessages();
    // The inserts go in as date, host and server, the order that the row
    // refused_full_date_host_server fixes only by their types. The checks below show where the
    // date lands.
    std::string reply = FormatMessage(MSG_REFUSE_FULL, "Tuesday, 22 Dec 2026 03:11:54 GMT", "web1", "www.example.org");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that does not scan the whole reply.
    EXPECT_EQ(reply.rfind("HTTP/1.0 503 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nDate: Tuesday, 22 Dec 2026 03:11:54 GMT\r\n"), std::string::npos);
    // The empty line ends the HTTP head; without it a client would take the body for more header
    // fields.
    EXPECT_NE(reply.find("\r\n\r\n"), std::string::npos);
    EXPECT_NE(reply.find("web1"), std::string::npos);
    EXPECT_NE(reply.find("www.example.org"), std::string::npos);
    // Compares the first line feed with the first CR LF pair. If the reply had a bare line feed
    // first, the two positions would differ; if it had no line end at all, npos and npos + 1 would
    // differ too. Later line ends are not covered.
    EXPECT_EQ(reply.find('\n', 0), reply.find("\r\n", 0) + 1);  // line ends are CR LF
}

// --- Insert rewriting and formatting --------------------------------------------------

struct RewriteCase {
    std::string name;
    std::string text;
    std::string rewritten;
};

// Rewriting works on the text alone, so these cases need neither a home directory nor a loaded
// table.
class RewriteInsertsTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteInsertsTest, GivesThePrintfForm) { EXPECT_EQ(RewriteInserts(GetParam().text), GetParam().rewritten); }

// Insert numbers disappear in the rewriting, which leaves only the order of appearance: "%2!d! of
// %1" becomes "%d of %s". Up to two digits belong to the number, so "%12 x" is one insert and not
// insert 1 followed by a 2. A lone percent sign at the end is doubled because the formatter turns
// "%%" back into one. A format that is not understood falls back to %s and leaves its "!q!"
// standing as text.
INSTANTIATE_TEST_SUITE_P(
    Rows, RewriteInsertsTest,
    ::testing::Values(RewriteCase{"plain_insert", "File %1 missing", "File %s missing"},
                      RewriteCase{"formatted_insert", "%1!d! bytes", "%d bytes"},
                      RewriteCase{"width_and_precision", "%1!2.2d!", "%2.2d"},
                      RewriteCase{"long_size", "%1!lu!", "%lu"},
                      RewriteCase{"order_of_appearance", "%2!d! of %1", "%d of %s"},
                      RewriteCase{"two_digit_insert", "%12 x", "%s x"},
                      RewriteCase{"percent_sign_stays_one", "100%% done", "100%% done"},
                      RewriteCase{"line_break", "a%nb", "a\r\nb"}, RewriteCase{"tab", "a%tb", "a\tb"},
                      RewriteCase{"carriage_return", "a%rb", "a\rb"},
                      RewriteCase{"zero_ends_the_text", "kept%0dropped %1", "kept"},
                      RewriteCase{"escaped_punctuation", "%. %! %  ", ". !   "},
                      RewriteCase{"other_letter_loses_its_percent", "%z", "z"},
                      RewriteCase{"lone_percent_at_end", "end%", "end%%"},
                      RewriteCase{"unknown_format_is_a_string", "%1!q! x", "%s!q! x"},
                      RewriteCase{"unclosed_format_is_a_string", "%1!d", "%s!d"}),
    [](const auto& info) { return TestName(info.param.name); });

struct FormatCase {
    std::string name;
    std::string format;
    std::vector<MessageArg> args;
    std::string expected;
};

// Calls the vector form directly, so that a row can hold any number and mix of arguments,
// including too few or too many.
class FormatLiteralTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatLiteralTest, Formats) {
    EXPECT_EQ(FormatLiteralText(GetParam().format, GetParam().args), GetParam().expected);
}

// Arguments carry their own type, so a mismatch with the conversion converts and does not read
// wrong memory: 42 for %s prints "42", and "12" for %d prints "12". Hex output of -1 is cut to 32
// bits, while %d keeps 5000000000 whole. The width row expects 255 spaces and one digit, so 9999
// is brought down to 256.
INSTANTIATE_TEST_SUITE_P(
    Rows, FormatLiteralTest,
    ::testing::Values(
        FormatCase{"string", "[%s]", {MessageArg("abc")}, "[abc]"},
        FormatCase{"insert_text_is_never_a_format", "%s", {MessageArg("%s%n%d%%")}, "%s%n%d%%"},
        FormatCase{"decimal", "%d|%i|%u", {MessageArg(-5), MessageArg(7), MessageArg(9u)}, "-5|7|9"},
        FormatCase{"large_counts_are_not_cut", "%d", {MessageArg(5000000000LL)}, "5000000000"},
        FormatCase{"mask_of_minus_one", "%8.8x", {MessageArg(-1)}, "ffffffff"},
        FormatCase{"mask_padded", "%8.8x", {MessageArg(0x1000u)}, "00001000"},
        FormatCase{"upper_hex", "%X", {MessageArg(255)}, "FF"},
        FormatCase{"character_from_number", "a%cb", {MessageArg(10)}, "a\nb"},
        FormatCase{"character", "%c", {MessageArg('x')}, "x"},
        FormatCase{"number_for_string", "%s", {MessageArg(42)}, "42"},
        FormatCase{"text_for_number", "%d bytes", {MessageArg("12")}, "12 bytes"},
        FormatCase{"width", "%5s|%-5s|", {MessageArg("ab"), MessageArg("cd")}, "   ab|cd   |"},
        FormatCase{"precision_cuts_strings", "%.2s", {MessageArg("abcd")}, "ab"},
        FormatCase{"zero_padding", "%2.2d:%02d", {MessageArg(3), MessageArg(4)}, "03:04"},
        FormatCase{"signed_plus", "%+4.4ld", {MessageArg(500L)}, "+0500"},
        FormatCase{"missing_arguments_are_empty", "%s-%s-%d", {MessageArg("a")}, "a--"},
        FormatCase{"extra_arguments_are_ignored", "%s", {MessageArg("a"), MessageArg("b")}, "a"},
        FormatCase{"percent_sign", "100%%", {}, "100%"},
        FormatCase{"unsupported_conversion_stays_literal", "%n %p %", {MessageArg("x")}, "%n %p %"},
        FormatCase{"width_is_bounded", "%9999d", {MessageArg(1)}, std::string(255, ' ') + "1"}),
    [](const auto& info) { return TestName(info.param.name); });

// The two inserts ask for 6000 characters together, so the result can equal the limit only if the
// formatter cuts it. Raising kMaxFormattedText above 6000 would need larger inserts here.
TEST(FormatLiteral, StopsAtTheLimit) {
    std::string big(3000, 'x');
    std::string result = FormatLiteral("%s%s", big, big);
    EXPECT_EQ(result.size(), kMaxFormattedText);
}

TEST(FormatLiteral, SecondInsertAsNumberFirstAsString) {
    // Inserts in order of appearance: %2!d! first takes the first argument as a number.
    EXPECT_EQ(FormatLiteral(RewriteInserts("%2!d! of %1"), 3, "trees"), "3 of trees");
}

// --- Loading --------------------------------------------------------------------------

TEST_F(MessageTableTest, LoadsEveryRowInTableOrder) {
    home.LoadMessages();
    EXPECT_EQ(LoadedMessageCount(), 184u);
    // The index of a message is its position in kMessageIds, whatever the order in the file, so
    // both must stay in step for each row.
    for (std::size_t index = 0; index < kMessageIds.size(); ++index)
        EXPECT_EQ(MessageIndex(kMessageIds[index]), static_cast<int>(index));
    // Informational severity with code 0 belongs to no message, and an unknown id has to give -1
    // and not a neighbouring row.
    EXPECT_EQ(MessageIndex(0x40000000), -1);
    EXPECT_EQ(MessageIndex((MSG_LOGGER_STARTED_SERVICE & 0xffffu) | 0xc0000000u), -1);  // right code, wrong severity
    EXPECT_EQ(FormatMessage(MSG_AUTHORIZATION_SCHEME, "Digest"), "The authorization scheme Digest is not supported");
}

TEST_F(MessageTableTest, FindsTheFileInTheHomeFirst) {
    std::string inHome = home.path + "/messages/pelorms1.mc";
    // At this point the home holds no message file, so the search must have ended at some other
    // place.
    EXPECT_NE(FindMessageFile(), inHome);
    // The expected ending has 21 characters, so this compares the tail of the path and leaves open
    // which directory precedes it. The same file name must be found in both places.
    EXPECT_EQ(FindMessageFile().substr(FindMessageFile().size() - 21), "/messages/pelorms1.mc");
    home.LoadMessages();
    // LoadMessages has put a copy into the home, which now wins over the place found before. The
    // result is therefore worked out anew on each call and not remembered from the first.
    EXPECT_EQ(FindMessageFile(), inHome);
}

TEST_F(MessageTableTest, MissingFileEndsTheStartWithItsEvent) {
    EventLog events;
    MessageLoadReport report;
    // The directory does not exist either, so opening fails with ENOENT, which the report has to
    // carry on unchanged as the system error.
    std::string path = home.path + "/nowhere/pelorms1.mc";
    EXPECT_EQ(LoadMessageTableFrom(path, &report), -1);
    EXPECT_FALSE(report.loaded);
    EXPECT_EQ(report.eventId, MSG_MESSAGE_FILE_FAILED);
    EXPECT_EQ(report.systemError, ENOENT);
    // After a failed load the table is empty, and formatting gives an empty string instead of
    // failing. Code that reports this very failure can thus run without any message texts.
    EXPECT_EQ(LoadedMessageCount(), 0u);
    EXPECT_EQ(FormatMessage(MSG_SERVER_SOFTWARE), "");
    // The loader only tells; the start reports what it was told.
    EXPECT_EQ(events.Count(MSG_MESSAGE_FILE_FAILED), 0);
    ReportServerEvent(report.systemError, report.eventId, report.insert);

    ASSERT_EQ(events.Count(MSG_MESSAGE_FILE_FAILED), 1);
    ReportedEvent event = events.Events()[0];
    EXPECT_TRUE(event.errorEvent);
    // The event carries two strings, of which only the path is checked, because it comes from the
    // report's insert.
    ASSERT_EQ(event.strings.size(), 2u);
    EXPECT_EQ(event.strings[0], path);
    auto systemLog = events.SystemLog();
    ASSERT_EQ(systemLog.size(), 1u);
    // A syslog priority is the facility and the level combined in one number, so this fixes both
    // at once.
    EXPECT_EQ(systemLog[0].priority, LOG_DAEMON | LOG_ERR);
    // With no texts loaded, the log line must still name the event by its hex id and the file by
    // its path, the two things an administrator needs to find the cause.
    EXPECT_NE(systemLog[0].text.find(HexId(MSG_MESSAGE_FILE_FAILED)), std::string::npos);
    EXPECT_NE(systemLog[0].text.find(path), std::string::npos);
}

TEST_F(MessageTableTest, MissingIdEndsTheStart) {
    std::string content = ReadFile(testing::SourceMessageFile());
    // The line feed in the search string keeps a longer code such as 0x630 from matching.
    std::size_t at = content.find("MessageId=0x63\n");
    ASSERT_NE(at, std::string::npos);
    std::size_t end = content.find("\n.\n", at);
    // Removes the message from its MessageId line up to and including the line with the single
    // dot. The three characters of "\n.\n" are added to end for that, so the remaining file is
    // still well formed and the load fails for the missing id and not for a syntax error.
    content.erase(at, end + 3 - at);
    std::string path = home.path + "/pelorms1.mc";
    WriteFile(path, content);

    EventLog events;
    MessageLoadReport report;
    EXPECT_EQ(LoadMessageTableFrom(path, &report), -1);
    // The debug line shows the id without the first two characters that HexId puts out, so the
    // comparison cuts them off.
    EXPECT_EQ(report.debugLine, "Failed to load string id " + HexId(MSG_REALM).substr(2) + " from " + path);
    EXPECT_EQ(report.eventId, MSG_MESSAGE_FILE_FAILED);
    // One missing text discards the whole table: the other ids that were read do not stay usable.
    EXPECT_EQ(LoadedMessageCount(), 0u);
    EXPECT_EQ(events.Count(MSG_MESSAGE_FILE_FAILED), 0);
}

TEST_F(MessageTableTest, ATextLongerThanARowIsRefused) {
    std::string content = ReadFile(testing::SourceMessageFile());
    std::size_t at = content.find("Pelorin/0.1\n");
    ASSERT_NE(at, std::string::npos);
    // The 600 characters go in front of the existing text, so the message is still complete and
    // only its length is at fault. The report has to name the id, because the file as a whole can
    // be read.
    content.insert(at, std::string(600, 'v'));
    std::string path = home.path + "/pelorms1.mc";
    WriteFile(path, content);
    EventLog events;
    MessageLoadReport report;
    EXPECT_EQ(LoadMessageTableFrom(path, &report), -1);
    EXPECT_NE(report.insert.find(HexId(MSG_SERVER_SOFTWARE)), std::string::npos) << report.insert;
}

TEST_F(MessageTableTest, AReloadReplacesTheTable) {
    home.LoadMessages();
    std::string content = ReadFile(testing::SourceMessageFile());
    std::size_t at = content.find("Pelorin/0.1\n");
    // "Pelorin/0.1" has 11 characters, all replaced. The new text also gains an insert, so the
    // check below shows that a reloaded text passes through insert rewriting as well. If the
    // search had failed, replace would throw and end the test.
    content.replace(at, 11, "Pelorin/9.9 (%1)");
    std::string path = home.path + "/other.mc";
    WriteFile(path, content);
    // The second load runs without an unload in between and without a report, which the loader
    // accepts as optional.
    ASSERT_EQ(LoadMessageTableFrom(path), 0);
    EXPECT_EQ(FormatMessage(MSG_SERVER_SOFTWARE, "test"), "Pelorin/9.9 (test)");
}

// --- The message-file reader ----------------------------------------------------------

TEST(MessageFileReader, FollowsTheCompilersRules) {
    // The sample puts several rules into three messages: name lists that run over lines, a symbol
    // after a colon, CR LF line ends, and values that carry over. German stands before English in
    // the first message, so choosing English there cannot be a matter of order.
    const std::string content =
        "; a comment\r\n"
        "MessageIdTypedef=DWORD\r\n"
        "SeverityNames=(Success=0x0\r\n"
        "               Informational=0x1:STATUS_INFO\r\n"
        "               Oops=0x3)\r\n"
        "FacilityNames=(Web=0x12)\r\n"
        "LanguageNames=(English=0x409:MSG00409 German=0x407:MSG00407)\r\n"
        "MessageId=0x10\r\n"
        "Severity=Informational\r\n"
        "SymbolicName=FIRST\r\n"
        "Language=German\r\n"
        "Erste Zeile\r\n"
        ".\r\n"
        "Language=English\r\n"
        "First line\r\n"
        "Second line\r\n"
        ".\r\n"
        "MessageId=\r\n"
        "Facility=Web\r\n"
        "Language=German\r\n"
        "Nur deutsch\r\n"
        ".\r\n"
        "MessageId=+3\r\n"
        "Severity=Oops\r\n"
        "Language=English\r\n"
        "\r\n"
        "after an empty line\r\n"
        ".\r\n";
    MessageFileContent file = ParseMessageFile(content);
    ASSERT_EQ(file.error, "");
    ASSERT_EQ(file.entries.size(), 3u);
    // Code 0x10 with Informational, value 1 in the top two bits, gives 0x40000010; no facility has
    // been named yet.
    EXPECT_EQ(file.entries[0].id, MSG_DOCUMENT_UNREADABLE);
    EXPECT_EQ(file.entries[0].symbolicName, "FIRST");
    EXPECT_EQ(file.entries[0].text, "First line\r\nSecond line");
    // An empty MessageId means the last code plus one, 0x11. Facility 0x12 moves up 16 bits to
    // 0x00120000, and together with 0x40000000 this makes 0x40120011.
    EXPECT_EQ(file.entries[1].id, 0x40120011u);  // severity carried over, facility set
    // Without an English text the German one is taken, so the message is not dropped.
    EXPECT_EQ(file.entries[1].text, "Nur deutsch");
    // "+3" counts from the last code: 0x11 + 3 = 0x14. Facility 0x12 carries over, and Oops with
    // value 3 sets both top bits.
    EXPECT_EQ(file.entries[2].id, 0xc0120014u);
    // An empty line inside a text is kept, but the line break before the closing dot is not part
    // of it.
    EXPECT_EQ(file.entries[2].text, "\r\nafter an empty line");
}

struct BadFileCase {
    std::string name;
    std::string content;
    std::string error;  // start of the error text
};

class MessageFileErrorTest : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(MessageFileErrorTest, NamesTheLine) {
    MessageFileContent file = ParseMessageFile(GetParam().content);
    // Only the start is compared, so a row need not spell out the whole message. substr shortens
    // itself if the error is shorter than expected, and an empty error then fails the comparison.
    EXPECT_EQ(file.error.substr(0, GetParam().error.size()), GetParam().error) << file.error;
    // An error leaves no entries at all, even when earlier messages in the file were read
    // correctly.
    EXPECT_TRUE(file.entries.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MessageFileErrorTest,
    ::testing::Values(
        BadFileCase{"text_never_ends", "MessageId=1\nSeverity=Error\nLanguage=English\nno end\n", "line 3: the text"},
        BadFileCase{"unknown_severity", "MessageId=1\nSeverity=Fatal\n", "line 2: unknown severity name \"Fatal\""},
        BadFileCase{"unknown_language", "MessageId=1\nLanguage=Klingon\nx\n.\n", "line 2: unknown language"},
        BadFileCase{"duplicate_id",
                    "MessageId=1\nSeverity=Error\nLanguage=English\na\n.\nMessageId=1\nLanguage=English\nb\n.\n",
                    "line 6: the message id 0xc0000001 is given twice"},
        BadFileCase{"message_without_text", "MessageId=1\nMessageId=2\nLanguage=English\nb\n.\n",
                    "line 1: a message without a Language= text"},
        BadFileCase{"id_not_a_number", "MessageId=one\n", "line 1: MessageId is not a number"},
        BadFileCase{"unknown_keyword", "Colour=blue\n", "line 1: unknown keyword"},
        BadFileCase{"text_before_a_keyword", "just text\n", "line 1: a keyword line"},
        BadFileCase{"next_id_past_the_last_code",
                    "MessageId=0xFFFF\nLanguage=English\na\n.\nMessageId=\nLanguage=English\nb\n.\n",
                    "line 5: MessageId above 0xFFFF"},
        // The next message can also begin without a MessageId= line; its code must not
        // run over into the facility bits either.
        BadFileCase{"implicit_next_id_past_the_last_code",
                    "MessageId=0xFFFF\nLanguage=English\na\n.\nSymbolicName=NEXT\nLanguage=English\nb\n.\n",
                    "line 5: MessageId above 0xFFFF"},
        // Severity and facility have two and twelve bits of the id; a larger value would
        // land in the other fields and give a wrong id without a word.
        BadFileCase{"severity_value_too_large", "SeverityNames=(Fatal=0x5)\nMessageId=1\nSeverity=Fatal\n",
                    "line 1: a name list value above 0x3"},
        BadFileCase{"facility_value_too_large", "FacilityNames=(Web=0x1000)\n",
                    "line 1: a name list value above 0xfff"}),
    [](const auto& info) { return TestName(info.param.name); });

}  // namespace
}  // namespace sorvane
