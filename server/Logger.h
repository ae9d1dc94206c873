// The server's access, error and debug logs and the logger thread that writes them.
//
// Workers format a line and append it to the logger's queue; only the logger thread
// touches the files, so lines are never torn or interleaved. Every line ends in CR LF.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "server/MessageTexts.h"

namespace sorvane {

// The log settings of the server settings (ServerProps), copied by the caller.
struct LogSettings {
    std::string accessLog;  // AccessLog; empty: no access log
    std::string errorLog;   // ErrorLog; empty: no error log
    std::string debugLog;   // DebugLog; empty: "DEBUG.LOG" for the start banner only
    bool accessTime = false;       // AccessTime: access lines carry the elapsed time
    std::uint32_t debugMask = 0;   // DebugMask: trace categories written to the debug log
    bool reverseDns = false;       // ReverseDNS: lines name the client by host name
};

// Trace categories of debug lines (compared with DebugMask). Events always pass.
inline constexpr std::uint32_t kTraceConnection = 0x40000;  // connection start
inline constexpr std::uint32_t kTraceSocketIo = 0x2000;     // bytes read and written
inline constexpr std::uint32_t kTraceRequest = 0x1000;      // request steps, header lines
inline constexpr std::uint32_t kTraceCgi = 0x40;            // CGI steps
inline constexpr std::uint32_t kTraceEvent = 0xffffffff;    // reported events (-1)

// One answered request. The client is named by `clientHost` when ReverseDNS is on and the
// name is known, else by `clientAddress`; empty fields are written as "-".
struct AccessLogEntry {
    std::string_view clientHost;
    std::string_view clientAddress;  // dotted address
    std::string_view userName;
    std::string_view requestLine;    // trailing CR and LF are removed
    int status = 0;
    std::int64_t bytesSent = 0;
    std::int64_t elapsedMs = 0;      // written only when AccessTime is on and it is not 0
    std::string_view treeName;
};

// One refused or failed request. `hasDetail` false writes "-" without quotes as detail.
struct ErrorLogEntry {
    std::string_view clientHost;
    std::string_view clientAddress;
    std::string_view userName;
    std::string_view requestLine;
    int status = 0;
    std::string_view referer;        // the Referer header's value; empty: "-"
    std::string_view treeName;
    bool hasDetail = false;
    std::string_view detail;
};

// Hooks of the logger's start and end.
struct LoggerOptions {
    bool serviceMode = false;            // event 0x40000001 (service) or 0x4000000b
    std::function<void()> onStopped;     // run by the logger thread after it closed the
                                         // logs for a stop item: signals the listener's
                                         // stop event, or doneEvent when it is gone
};

// Starts the logger: writes the start banner straight to the debug log ("DEBUG.LOG" in
// the current folder when the name is empty), reports the start event, opens the debug,
// access and error logs (O_APPEND; each one that cannot be opened is reported as event
// 0xc0000025 and stays closed) and starts the logger thread. Returns 0, or -1 when the
// thread cannot be started (event 0xc0000023 "Logger") or the logger already runs.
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

// Access-log and error-log lines. Request text in them is escaped so that no request can
// forge a line: bytes below 0x20, 0x7F and '"' become "\xHH" (blanks too in the unquoted
// client and user fields). Each returns 0 when queued, -1 when the logger does not run
// (the line is dropped).
int WriteAccessLog(const AccessLogEntry& entry);
int WriteErrorLog(const ErrorLogEntry& entry);

// A debug line of message `messageId` formatted with `args`, for `mask`: written as
// "%8.8x %s \"%s\"" with the text of message 0x40000005 when `source` is empty, else as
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

// Traces one request header line (mask 0x1000, message 0x4000006b). The value of an
// Authorization or Proxy-Authorization header is shown as "[hidden]": credentials never
// reach a log.
int TraceHeaderLine(std::string_view source, std::string_view headerLine);

// The debug copy of a reported event (mask -1, written as 00000000): queued when the
// logger runs, else written straight to the debug-log file of the last settings (dropped
// when the logger was never started). Used by ReportServerEvent.
void WriteEventDebugLine(std::string_view formattedText);

// The log lines as they are written, CR LF included; exposed for tests and the benchmark.
std::string FormatAccessLine(const AccessLogEntry& entry, const LogSettings& settings,
                             std::string_view logDate);
std::string FormatErrorLine(const ErrorLogEntry& entry, const LogSettings& settings,
                            std::string_view logDate);
std::string FormatDebugLine(std::uint32_t mask, std::string_view source, std::string_view text);

}  // namespace sorvane
