// The server's message table: every text of the server, loaded from pelorms1.mc at start.
#pragma once

#include "messages/MessageIds.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sorvane {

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

// What LoadMessageTable found: on failure, the event its caller reports (MSG_MESSAGE_FILE_FAILED
// with systemError, an errno value, and insert) and, for a missing id, the debug-log line
// "Failed to load string id %x from %s". The loader itself reports nothing.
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
// must end: the file cannot be read or parsed, or an id is missing. On failure `report`
// says why and holds the event for the caller to report (system log only: there is no
// table yet).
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
