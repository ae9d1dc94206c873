// The access, error and debug log lines, formatted on the caller's thread.
//
// Request text (paths, header values, user names) in a line is escaped so that no request
// can forge a line or a field: bytes below 0x20, 0x7F and '"' become "\xHH" with two
// lower-case hex digits, and so does a blank in the fields written without quotes (client,
// user without blanks, referer). A user name with a blank or a tab is written in quotes.
// Every line ends in CR LF and is at most 1023 characters long, CR LF included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvane {

// The log settings of the server settings (ServerProps), copied by the caller.
struct LogSettings {
    std::string accessLog;  // AccessLog; empty: no access log
    std::string errorLog;   // ErrorLog; empty: no error log
    std::string debugLog;   // DebugLog; empty: "DEBUG.LOG" for the start banner only
    bool accessTime = false;       // AccessTime: access lines carry the elapsed time
    bool combinedFormat = false;   // AccessLogFormat 1: access lines in the NCSA combined
                                   // format, ended by LF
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
    std::string_view referer;        // the Referer and User-Agent headers' values, for the
    std::string_view userAgent;      // combined format; empty: "-"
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

// The lines as they are written, CR LF included. `settings` gives AccessTime and ReverseDNS;
// `logDate` is the LogDate() text. With settings.combinedFormat the access line is the
// NCSA combined one that other servers write, LF ended:
//   client - user [25/Dec/2026:07:21:36 +0000] "request" status bytes "referer" "agent"
// (`logDate` is then the CombinedLogDate() text; bytes "-" when none were sent; the user
// with its blanks escaped, so that every field stays one word or one quoted string).
std::string FormatAccessLine(const AccessLogEntry& entry, const LogSettings& settings,
                             std::string_view logDate);
std::string FormatErrorLine(const ErrorLogEntry& entry, const LogSettings& settings,
                            std::string_view logDate);

// The debug line of a trace or an event: "%8.8x %s \"%s\"" with the text of message
// MSG_SERVER_CAPTION when `source` is empty, else "%8.8x \"%s\" \"%s\"" with the source. `text` is
// cut to 255 characters before it is escaped.
std::string FormatDebugLine(std::uint32_t mask, std::string_view source, std::string_view text);

// A request header line as the debug log shows it: the value of an Authorization or
// Proxy-Authorization header (any case) becomes "[hidden]", so "Authorization: [hidden]".
std::string HeaderLineForLog(std::string_view headerLine);

// Appends `text` escaped as described above; `blanks` escapes blanks too.
void AppendLogEscaped(std::string& out, std::string_view text, bool blanks);

}  // namespace sorvane
