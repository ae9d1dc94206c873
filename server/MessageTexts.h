// The server's message table: every text of the server, loaded from pelorms1.mc at start.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sorvane {

// Every message id of the server in table order. The low byte of each id is unique
// (1 to 184), which is how an id finds its row.
inline constexpr std::array<std::uint32_t, 184> kMessageIds = {
    0x40000001, 0x40000002, 0x40000003, 0x40000004, 0x40000005, 0x40000007, 0x40000009, 0x4000000a,
    0x4000000b, 0xc000000c, 0xc000000d, 0x4000000e, 0xc000000f, 0x40000010, 0xc0000011, 0x40000006,
    0x40000008, 0x40000012, 0x40000013, 0x40000014, 0xc0000015, 0x40000016, 0x40000017, 0x80000018,
    0xc0000019, 0xc000001a, 0xc000001b, 0xc000001c, 0x4000001e, 0x4000001f, 0x80000020, 0xc0000021,
    0xc0000022, 0x4000001d, 0xc0000023, 0x40000024, 0xc0000025, 0x40000026, 0x40000027, 0xc0000028,
    0xc0000029, 0xc000002a, 0xc000002b, 0xc000002c, 0xc000002d, 0xc000002e, 0x8000002f, 0x80000030,
    0x80000031, 0xc0000032, 0xc0000033, 0xc0000034, 0x40000035, 0x40000036, 0x40000037, 0x40000038,
    0x40000039, 0x4000003a, 0xc000003b, 0x4000003c, 0xc000003d, 0x4000003e, 0x4000003f, 0x40000041,
    0x40000040, 0x40000042, 0x40000043, 0xc0000044, 0x40000045, 0x40000046, 0x40000047, 0x40000048,
    0x40000049, 0x4000004a, 0x4000004b, 0x4000004c, 0x4000004d, 0x4000004e, 0x4000004f, 0x40000050,
    0x40000051, 0x40000052, 0x40000053, 0x40000054, 0x40000055, 0x40000056, 0x40000057, 0x40000058,
    0x40000059, 0x4000005a, 0x4000005b, 0x4000005c, 0x4000005d, 0x4000005e, 0x4000005f, 0x40000060,
    0x40000061, 0x40000062, 0x40000063, 0x40000064, 0x40000065, 0x40000066, 0x40000067, 0x40000068,
    0x40000069, 0xc000006a, 0x4000006b, 0x4000006c, 0x4000006d, 0x4000006e, 0x4000006f, 0x40000070,
    0x40000071, 0x40000072, 0x40000073, 0xc0000074, 0x40000075, 0x80000076, 0x40000077, 0xc0000078,
    0xc0000079, 0xc000007a, 0xc000007b, 0xc000007c, 0xc000007d, 0x4000007e, 0x4000007f, 0x40000080,
    0x40000081, 0xc0000082, 0x40000083, 0x40000084, 0x40000085, 0x40000086, 0xc0000088, 0xc0000087,
    0x80000089, 0xc000008a, 0xc000008c, 0xc000008b, 0x4000008d, 0xc000008e, 0x8000008f, 0x40000090,
    0x40000091, 0x40000092, 0x40000093, 0x40000094, 0x40000095, 0xc0000096, 0x40000097, 0x40000098,
    0x40000099, 0x4000009a, 0xc000009b, 0xc000009c, 0x4000009d, 0x4000009e, 0xc000009f, 0x400000a0,
    0xc00000a1, 0x400000a2, 0x800000a3, 0xc00000a4, 0x400000a5, 0x400000a7, 0x400000a6, 0x400000a8,
    0x400000a9, 0x400000aa, 0xc00000ab, 0xc00000ac, 0x400000ad, 0x400000ae, 0x400000af, 0x400000b0,
    0x400000b1, 0x400000b2, 0x400000b3, 0x400000b4, 0xc00000b5, 0x400000b6,
    0x400000b7, 0x400000b8,
};

// Ids with a fixed role; every other id is used by its hex value where it is needed.
namespace msg {
inline constexpr std::uint32_t LoggerStartedService = 0x40000001;  // event, service mode
inline constexpr std::uint32_t ServiceName = 0x40000002;           // control handler name
inline constexpr std::uint32_t EventSourceName = 0x40000003;       // syslog ident
inline constexpr std::uint32_t ServerSoftware = 0x40000004;        // Server header value
inline constexpr std::uint32_t ServerCaption = 0x40000005;         // debug-log source, boxes
inline constexpr std::uint32_t ControlCenterFailed = 0x40000007;   // insert: error text
inline constexpr std::uint32_t WindowTitle = 0x40000009;
inline constexpr std::uint32_t LoggerStartedApplication = 0x4000000b;
inline constexpr std::uint32_t NoSystemError = 0x4000000e;         // 2nd event string
inline constexpr std::uint32_t WriteLogFailed = 0xc000001c;        // file name, error text
inline constexpr std::uint32_t MessageFileFailed = 0x80000020;     // file name, error text
inline constexpr std::uint32_t LoggerStopped = 0x40000024;         // insert: RFC 1123 date
inline constexpr std::uint32_t OpenLogsFailed = 0xc0000025;        // file name, error text
inline constexpr std::uint32_t HeaderTrace = 0x4000006b;           // insert: header line
inline constexpr std::uint32_t EscapeTooLong = 0x80000076;         // insert: routine name
inline constexpr std::uint32_t TitleBusy = 0x400000a5;
inline constexpr std::uint32_t TitleIdle = 0x400000a6;
inline constexpr std::uint32_t TitlePaused = 0x400000a7;
inline constexpr std::uint32_t RefusePaused = 0x400000ae;  // date, host name
inline constexpr std::uint32_t RefuseFailed = 0x400000af;  // date, host name
inline constexpr std::uint32_t RefuseFull = 0x400000b0;    // date, host name, ServerHost
}  // namespace msg

// Size of one loaded text, and the most that one formatting produces.
inline constexpr std::size_t kMessageTextSize = 512;
inline constexpr std::size_t kMaxFormattedText = 1024;

// One insert of a formatted message: a text, a number or a character. A text is always
// copied as it stands: whatever "%" sequences it holds are never interpreted. A text insert
// is a view, so the text must outlive the formatting call (a temporary argument does).
class MessageArg {
public:
    enum class Kind { Text, Signed, Unsigned, Character };

    MessageArg(std::string_view text) : kind(Kind::Text), text(text) {}
    MessageArg(const char* text) : kind(Kind::Text), text(text ? text : "") {}
    MessageArg(const std::string& text) : kind(Kind::Text), text(text) {}
    MessageArg(char c) : kind(Kind::Character), number(static_cast<unsigned char>(c)) {}
    MessageArg(int value) : kind(Kind::Signed), number(value) {}
    MessageArg(long value) : kind(Kind::Signed), number(value) {}
    MessageArg(long long value) : kind(Kind::Signed), number(value) {}
    MessageArg(unsigned value) : kind(Kind::Unsigned), number(static_cast<long long>(value)) {}
    MessageArg(unsigned long value) : kind(Kind::Unsigned), number(static_cast<long long>(value)) {}
    MessageArg(unsigned long long value)
        : kind(Kind::Unsigned), number(static_cast<long long>(value)) {}

    Kind kind;
    std::string_view text;
    long long number = 0;
};

// What LoadMessageTable found: on failure, the event it reported (0x80000020 with
// systemError, an errno value, and insert) and, for a missing id, the debug-log line
// "Failed to load string id %x from %s".
struct MessageLoadReport {
    bool loaded = false;
    std::string path;           // the file read, or the last place looked at
    std::uint32_t eventId = 0;  // 0 on success
    int systemError = 0;
    std::string insert;
    std::string debugLine;
};

// The message file: $PELORIN_HOME/messages/pelorms1.mc when present, else the build
// tree's share/pelorin/messages/pelorms1.mc when this program runs from the build tree,
// else the installed data directory's messages/pelorms1.mc.
std::string FindMessageFile();

// Loads every id of kMessageIds from FindMessageFile(). Returns 0, or -1 when the start
// must end: the file cannot be read or parsed, or an id is missing. On failure event
// 0x80000020 is reported (system log only; there is no table yet) and `report` says why.
// Called once at start, before any other thread runs.
int LoadMessageTable(MessageLoadReport* report = nullptr);
// The same from a named file.
int LoadMessageTableFrom(const std::string& path, MessageLoadReport* report = nullptr);
// Empties the table (rows loaded 0).
void UnloadMessageTable();

// Number of rows loaded (184 once loaded, 0 before).
std::size_t LoadedMessageCount();
// Row index of an id, or -1 when the id is not in the table or not loaded.
int MessageIndex(std::uint32_t id);
// The stored text of a message with its inserts rewritten to the printf-like form ("%1"
// is "%s", "%2!d!" is "%d"); empty when not loaded.
std::string_view MessageTemplate(std::uint32_t id);

// Formats message `id` with its inserts taken in the order they appear in the text. A
// missing insert is empty; the result is cut at kMaxFormattedText bytes. Unknown id or
// table not loaded: empty text.
std::string FormatMessageText(std::uint32_t id, std::span<const MessageArg> args);
template <typename... Args>
std::string FormatMessage(std::uint32_t id, const Args&... args) {
    const std::array<MessageArg, sizeof...(Args)> list{MessageArg(args)...};
    return FormatMessageText(id, list);
}

// Formats with a literal format written by the program (never one taken from a request):
// "%s", "%c", "%d", "%i", "%u", "%x", "%X" with optional flags "-", "+", "0", " ", width,
// ".precision" and "l"/"ll"/"h" sizes; "%%" is a percent sign. Widths and precisions are
// bounded, and the result is cut at kMaxFormattedText bytes.
std::string FormatLiteralText(std::string_view format, std::span<const MessageArg> args);
template <typename... Args>
std::string FormatLiteral(std::string_view format, const Args&... args) {
    const std::array<MessageArg, sizeof...(Args)> list{MessageArg(args)...};
    return FormatLiteralText(format, list);
}

// Rewrites a message text as the loader does: "%N!spec!" becomes "%spec", "%N" becomes
// "%s", "%%" stays a percent sign ("%%"), "%n" becomes CR LF, "%r" CR, "%t" a tab, "%0"
// ends the text, "%." "%!" and "% " are the character itself. Exposed for tests.
std::string RewriteInserts(std::string_view text);

}  // namespace sorvane
