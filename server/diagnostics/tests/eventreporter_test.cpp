// Tests of event reporting: the system log entry and the copy in the debug log.
#include "messages/MessageIds.h"
#include "server/diagnostics/EventReporter.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "server/diagnostics/Logger.h"
#include "server/tests/logger_test_support.h"

namespace sorvane {
namespace {

using testing::EventLog;
using testing::HexId;
using testing::ReadFile;
using testing::SplitLines;
using testing::TestHome;

// Reports events through ReportServerEvent and checks where they arrive: the system log, captured
// by an EventLog object, and the debug log file. The message table, the event log switch and the
// logger are shared by the whole process, so EventTest sets them up and puts them back around each
// test. An EventLog is created before the event it has to capture. A debug log is read only after
// the logger was stopped and joined. The parameterized test covers type, strings and text; the
// others cover the debug copy and the fallbacks.
std::string TestName(const std::string& name) {
    std::string out;
    // GoogleTest accepts only ASCII letters, digits and underscores in parameterized names. The
    // cast matters because isalnum is undefined for a negative char.
    for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return out;
}

class EventTest : public ::testing::Test {
protected:
    void SetUp() override {
        home.LoadMessages();
        SetEventLogEnabled(true);
    }
    void TearDown() override {
        // A test that stopped the logger itself skips this request, but the join below then runs a
        // second time.
        if (LoggerRunning()) RequestLoggerStop();
        JoinLogger();
        // One test turns the switch off; without this line the setting would carry over to the
        // next test in the process.
        SetEventLogEnabled(true);
        UnloadMessageTable();
    }
    // Starts a logger whose debug log takes every event, and returns the debug log's path.
    std::string StartDebugLog() {
        LogSettings settings;
        settings.debugLog = home.path + "/debug.log";
        settings.accessLog = home.path + "/access.log";
        settings.errorLog = home.path + "/error.log";
        // With no trace selected, the event lines found later cannot owe their place to the mask.
        settings.debugMask = 0;
        // EXPECT is used because a fatal ASSERT only compiles in a function that returns void.
        EXPECT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), 0);
        return settings.debugLog;
    }
    std::vector<std::string> StopAndReadDebugLog(const std::string& path) {
        RequestLoggerStop();
        // The join waits until the queued lines are written, so the file is complete when it is
        // read.
        JoinLogger();
        return SplitLines(ReadFile(path));
    }

    TestHome home;
};

struct EventCase {
    std::string name;
    int systemError;
    std::uint32_t id;
    // Without a value the test calls ReportServerEvent without an insert.
    std::optional<std::string> insert;
    // Follows the system error and not the severity of the message: nonzero gives an error event,
    // 0 an information event.
    bool errorEvent;
    std::vector<std::string> strings;  // "<error>" stands for the system's text of the error
    std::string text;
};

class EventKindTest : public EventTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventKindTest, GoesOutWithItsTypeAndStrings) {
    const EventCase& row = GetParam();
    EventLog events;
    if (row.insert) {
        ReportServerEvent(row.systemError, row.id, *row.insert);
    } else {
        ReportServerEvent(row.systemError, row.id);
    }
    std::vector<std::string> expectedStrings;
    // The system's error text differs between platforms, so the table holds a placeholder that is
    // filled in at run time.
    for (const std::string& text : row.strings)
        expectedStrings.push_back(text == "<error>" ? SystemErrorText(row.systemError) : text);

    // Fatal on a mismatch, because the next line reads element 0.
    ASSERT_EQ(events.Count(row.id), 1);
    ReportedEvent event = events.Events()[0];
    EXPECT_EQ(event.errorEvent, row.errorEvent);
    EXPECT_EQ(event.strings, expectedStrings);
    std::string text = row.text;
    std::size_t marker = text.find("<error>");
    // 7 is the length of "<error>". Rows whose message does not show the error have no marker and
    // stay unchanged.
    if (marker != std::string::npos) text.replace(marker, 7, SystemErrorText(row.systemError));
    EXPECT_EQ(event.text, text);

    auto systemLog = events.SystemLog();
    ASSERT_EQ(systemLog.size(), 1u);
    // A syslog priority is the facility and the severity combined by OR.
    EXPECT_EQ(systemLog[0].priority, LOG_DAEMON | (row.errorEvent ? LOG_ERR : LOG_INFO));
    EXPECT_EQ(systemLog[0].ident, "Pelorin");
    // The prefix takes 13 characters, 3 for "[0x", 8 digits and 2 for "] ", so 14 bytes with the
    // terminator.
    char head[16];
    std::snprintf(head, sizeof head, "[0x%08x] ", row.id);
    EXPECT_EQ(systemLog[0].text, head + text);
}

// Two rows set the message severity against the system error, and the error decides. "no system
// error" is among the strings even where the message text does not show it. The last row holds
// conversion characters that would change or crash the output if the insert were ever used as a
// format string.
INSTANTIATE_TEST_SUITE_P(
    Rows, EventKindTest,
    ::testing::Values(
        EventCase{"error_with_insert", ENOSPC, MSG_LOG_WRITE_FAILED, "/var/log/access.log", true, {"/var/log/access.log", "<error>"},
                  "A line for the log file /var/log/access.log was lost because the write failed (<error>)."},
        EventCase{"error_severity_without_system_error_is_information", 0, MSG_QUEUE_FAILED, "StartLogger", false,
                  {"StartLogger", "no system error"}, "The queue of StartLogger could not be created (no system error)."},
        EventCase{"information_severity_with_system_error_is_error", EACCES, MSG_LISTING_SEARCH_FAILED, std::nullopt, true,
                  {"<error>"}, "A directory could not be listed to its end (<error>)."},
        EventCase{"no_insert_no_error", 0, MSG_NO_TREES, std::nullopt, false, {"no system error"},
                  "No document tree is configured, so the server ends."},
        EventCase{"request_text_stays_literal", 0, MSG_PATH_TRANSLATE_FAILED, "/%s%n%d%x", false, {"/%s%n%d%x", "no system error"},
                  "The path /%s%n%d%x could not be translated."}),
    [](const auto& info) { return TestName(info.param.name); });

TEST_F(EventTest, ErrorTextNamesTheError) {
    std::string text = SystemErrorText(ENOENT);
    EXPECT_NE(text.find(std::strerror(ENOENT)), std::string::npos);
    // ENOENT has the value 2 on Linux.
    EXPECT_NE(text.find("(error 2)"), std::string::npos);
}

TEST_F(EventTest, EveryEventIsCopiedToTheDebugLogWhateverTheMask) {
    std::string debugLog = StartDebugLog();
    EventLog events;
    ReportServerEvent(ENOSPC, MSG_LOG_WRITE_FAILED, "some.log");
    // The insert holds a quote, a conversion and a line break, each of which could spoil a log
    // line.
    ReportServerEvent(0, MSG_PATH_TRANSLATE_FAILED, "/a\"b%n\r\nforged line");
    auto lines = StopAndReadDebugLog(debugLog);

    std::string expected =
        "00000000 Pelorin \"A line for the log file some.log was lost because the write failed (" +
        SystemErrorText(ENOSPC) + ").\"";
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
    // The quote becomes \x22 and the line break \x0d\x0a, while the percent sign stays as it is.
    std::string escaped = "00000000 Pelorin \"The path /a\\x22b%n\\x0d\\x0aforged line could not be translated.\"";
    EXPECT_NE(std::find(lines.begin(), lines.end(), escaped), lines.end());
    // rfind with position 0 tests for a prefix. A raw line break would have put "forged line" at
    // the start of a line of its own.
    for (const std::string& line : lines) EXPECT_NE(line.rfind("forged line", 0), 0u);
}

TEST_F(EventTest, WithoutTheEventLogOnlyTheDebugLineIsWritten) {
    std::string debugLog = StartDebugLog();
    EventLog events;
    SetEventLogEnabled(false);
    ReportServerEvent(0, MSG_NO_TREES);
    auto lines = StopAndReadDebugLog(debugLog);
    EXPECT_TRUE(events.SystemLog().empty());
    // The EventLog object still counts the event, so the switch governs only the system log entry.
    EXPECT_EQ(events.Count(MSG_NO_TREES), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "00000000 Pelorin \"No document tree is configured, so the server ends.\""),
              lines.end());
}

TEST_F(EventTest, TheMessageFileEventIsNotCopiedToTheDebugLog) {
    std::string debugLog = StartDebugLog();
    EventLog events;
    ReportServerEvent(ENOENT, MSG_MESSAGE_FILE_FAILED, "pelorms1.mc");
    auto lines = StopAndReadDebugLog(debugLog);
    // The system log is the one place left for this event, since the debug log must not show it.
    EXPECT_EQ(events.SystemLog().size(), 1u);
    for (const std::string& line : lines) EXPECT_EQ(line.find("pelorms1.mc"), std::string::npos) << line;
}

TEST_F(EventTest, AfterTheLoggerStopsEventsGoStraightToTheDebugLogFile) {
    std::string debugLog = StartDebugLog();
    RequestLoggerStop();
    JoinLogger();
    ReportServerEvent(0, MSG_NO_TREES);
    auto lines = SplitLines(ReadFile(debugLog));
    // back() on an empty vector is undefined, so an empty file has to end the test here.
    ASSERT_FALSE(lines.empty());
    // The event comes last, after the lines the logger wrote while it ran.
    EXPECT_EQ(lines.back(), "00000000 Pelorin \"No document tree is configured, so the server ends.\"");
}

TEST_F(EventTest, AnUnknownIdStillReachesTheSystemLog) {
    EventLog events;
    // With no table there is no message text, so the entry is built from the id, the insert and
    // the error text, and the ident is expected in lower case.
    UnloadMessageTable();
    ReportServerEvent(ENOENT, MSG_MESSAGE_FILE_FAILED, "/usr/share/pelorin/messages/pelorms1.mc");
    auto systemLog = events.SystemLog();
    ASSERT_EQ(systemLog.size(), 1u);
    EXPECT_EQ(systemLog[0].ident, "pelorin");
    const std::string id = HexId(MSG_MESSAGE_FILE_FAILED);
    EXPECT_EQ(systemLog[0].text, "[" + id + "] Event " + id + ": /usr/share/pelorin/messages/pelorms1.mc: " +
                                     SystemErrorText(ENOENT));
}

TEST_F(EventTest, AMultiLineMessageIsOneSystemLogLine) {
    EventLog events;
    // The insert has no line break, so a break in the entry could only come from the message text.
    ReportServerEvent(0, MSG_REFUSE_PAUSED, "x");
    auto systemLog = events.SystemLog();
    ASSERT_EQ(systemLog.size(), 1u);
    EXPECT_EQ(systemLog[0].text.find_first_of("\r\n"), std::string::npos);
}

}  // namespace
}  // namespace sorvane
