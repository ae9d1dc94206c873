// The server's access, error and debug logs and the logger thread that writes them.
//
// Workers format a line and append it to the logger's queue; only the logger thread
// touches the files, so lines are never torn or interleaved. Every line ends in CR LF.
// The logger writes the lines queued for one log together, each line once and in order.
//
// A write that fails (a full disk) loses its lines and is reported as event MSG_LOG_WRITE_FAILED
// with the file name, once until a write to that log succeeds again. A log file deleted
// while open (or with its folder) is opened again by its name before the next write; while
// that fails, its lines are lost the same way. The logger goes on in every case.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "server/diagnostics/LoggerLines.h"
#include "server/diagnostics/MessageTexts.h"

namespace sorvane {

// Hooks of the logger's start and end.
struct LoggerOptions {
    bool serviceMode = false;            // event MSG_LOGGER_STARTED_SERVICE (service) or MSG_LOGGER_STARTED_APPLICATION
    std::function<void()> onStopped;     // run by the logger thread after it closed the
                                         // logs for a stop item: signals the listener's
                                         // stop event, or doneEvent when it is gone
    // Reports the logger's own events, its start and its failures (an errno value or 0,
    // the message id, the insert or nullptr for none); the server gives the event
    // reporter's ReportServerEvent. Empty: they go unreported.
    std::function<void(int systemError, std::uint32_t messageId, const char* insert)> report;
};

// Starts the logger: writes the start banner straight to the debug log ("DEBUG.LOG" in
// the current folder when the name is empty), reports the start event, opens the debug,
// access and error logs each on its own (O_APPEND; one that cannot be opened, or has no
// name, is reported as event MSG_LOG_OPEN_FAILED with its name and stays closed, dropping its lines
// until the next reopen) and starts the logger thread. Returns 0, or -1 when the
// thread cannot be started (event MSG_THREAD_FAILED "Logger") or the logger already runs.
int StartLogger(const LogSettings& settings, LoggerOptions options = {});

// Queues the stop item: the logger writes its stop line, closes the logs, runs
// onStopped and ends. Returns 0 when queued, -1 when the logger does not run.
int RequestLoggerStop();
// Waits until the logger thread has ended (after RequestLoggerStop) and releases it.
// Does nothing when there is no logger thread. Not to be called from onStopped.
void JoinLogger();
// True between StartLogger and the logger's stop item.
bool LoggerRunning();

// New server settings: DebugMask, AccessTime and ReverseDNS take effect at once for the
// lines formatted from now on; when a log name changed, a reopen is queued so that lines
// queued before go to the old files and later ones to the new. Returns 0, or -1 when the
// logger does not run (the settings are kept for its next start).
int ApplyLogSettings(const LogSettings& settings);
// Queues a reopen of the three logs with the current names (the Control Center asked for
// it, or a log was renamed away). Returns 0 when queued, -1 when the logger does not run.
int RequestLogReopen();

// True when a trace line of `mask` would be written now (mask -1, or a bit in common with
// DebugMask). Callers test it before gathering costly inserts.
bool DebugEnabled(std::uint32_t mask);

// Access-log and error-log lines (formats in LoggerLines.h). Each returns 0 when queued,
// -1 when the logger does not run (the line is dropped).
int WriteAccessLog(const AccessLogEntry& entry);
int WriteErrorLog(const ErrorLogEntry& entry);

// A debug line of message `messageId` formatted with `args`, for `mask`: written as
// "%8.8x %s \"%s\"" with the text of message MSG_SERVER_CAPTION when `source` is empty, else as
// "%8.8x \"%s\" \"%s\"" with the source (a tree's TreeName). The formatted text is cut to
// 255 characters. Returns 0 when queued or filtered out by DebugMask, -1 when the logger
// does not run.
int WriteDebugMessageArgs(std::uint32_t mask, std::string_view source, std::uint32_t messageId,
                          std::span<const MessageArg> args);
template <typename... Args>
int WriteDebugMessage(std::uint32_t mask, std::string_view source, std::uint32_t messageId,
                      const Args&... args) {
    if (!DebugEnabled(mask)) return LoggerRunning() ? 0 : -1;
    const std::array<MessageArg, sizeof...(Args)> list{MessageArg(args)...};
    return WriteDebugMessageArgs(mask, source, messageId, list);
}

// The same with a literal format of the program (FormatLiteralText rules).
int WriteDebugFormatArgs(std::uint32_t mask, std::string_view source, std::string_view format,
                         std::span<const MessageArg> args);
template <typename... Args>
int WriteDebugFormat(std::uint32_t mask, std::string_view source, std::string_view format,
                     const Args&... args) {
    if (!DebugEnabled(mask)) return LoggerRunning() ? 0 : -1;
    const std::array<MessageArg, sizeof...(Args)> list{MessageArg(args)...};
    return WriteDebugFormatArgs(mask, source, format, list);
}

// Traces one request header line (mask 0x1000, message MSG_TRACE_HEADER). The value of an
// Authorization or Proxy-Authorization header is shown as "[hidden]": credentials never
// reach a log.
int TraceHeaderLine(std::string_view source, std::string_view headerLine);

// The debug copy of a reported event (mask -1, written as 00000000): queued when the
// logger runs, else written straight to the debug-log file of the last settings (dropped
// when the logger was never started). Used by ReportServerEvent.
void WriteEventDebugLine(std::string_view formattedText);

}  // namespace sorvane
