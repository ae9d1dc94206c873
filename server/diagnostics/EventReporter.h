// Reporting of server events: the system log and their copy in the debug log.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

// One reported event as it went out, for observers.
struct ReportedEvent {
    std::uint32_t messageId = 0;
    int systemError = 0;
    bool errorEvent = false;           // systemError != 0, whatever the id's severity bits say
    std::vector<std::string> strings;  // the insert when given, then the error text or the
                                       // text of message MSG_NO_SYSTEM_ERROR
    std::string text;                  // the message formatted with the strings
};

// Reports event `messageId` from any thread. The strings are `insert` when given, then
// the system's text for `systemError` (an errno value) when it is not 0, else the text of
// message MSG_NO_SYSTEM_ERROR. When the event log is on, the event goes to syslog (LOG_DAEMON,
// ident = the text of message MSG_EVENT_SOURCE) at LOG_ERR when there is a system error, else
// LOG_INFO, as "[0x%08x] " and the formatted message. Then, except for MSG_MESSAGE_FILE_FAILED, a
// debug-log line with mask -1 carries the formatted message (through the logger queue when
// the logger runs, else straight to the debug-log file). Never fails, never throws.
void ReportServerEvent(int systemError, std::uint32_t messageId, const char* insert = nullptr);
// The same in the form the logger takes for its own events (LoggerOptions::report).
inline void ReportLoggerEvent(int systemError, std::uint32_t messageId, const char* insert) {
    ReportServerEvent(systemError, messageId, insert);
}
void ReportServerEvent(int systemError, std::uint32_t messageId, std::string_view insert);
inline void ReportServerEvent(int systemError, std::uint32_t messageId, const std::string& insert) {
    ReportServerEvent(systemError, messageId, std::string_view(insert));
}

// The same with several inserts (%1, %2, ...), the error text after them.
void ReportServerEventInserts(int systemError, std::uint32_t messageId,
                              std::initializer_list<std::string_view> inserts);

// The system's text for an errno value: "No such file or directory (error 2)".
std::string SystemErrorText(int systemError);

// Whether events go to syslog: on for Windows NT (isNT = 1, the default); off keeps only
// the debug-log copy, as on Windows 95.
void SetEventLogEnabled(bool enabled);

// Sees every reported event after it went out (tests, the application window); called on
// the reporting thread, so it must be thread-safe. An empty function removes it.
using EventObserver = std::function<void(const ReportedEvent&)>;
void SetEventObserver(EventObserver observer);

// Where system-log entries go: syslog(3) unless replaced (tests see the priority, the
// ident and the text this way). An empty function puts syslog back.
using SystemLogWriter = std::function<void(int priority, std::string_view ident, std::string_view text)>;
void SetSystemLogWriter(SystemLogWriter writer);

}  // namespace sorvane
