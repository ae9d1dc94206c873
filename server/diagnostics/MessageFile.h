// Reader of message files in the message compiler's source format (.mc).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

// One message of the file: the full id (severity in the top two bits, facility, code),
// its symbolic name and the text of the language chosen (English when the message has
// it, else its first language). Text lines are joined by CR LF; the line break before the
// closing "." is not part of the text. Inserts and "%" escapes are left as written.
struct MessageFileEntry {
    std::uint32_t id = 0;
    std::string symbolicName;
    std::string text;
    int line = 0;  // line of its MessageId= (or first keyword)
};

// Result of reading a message file: `error` is empty on success, else it names the line
// and what is wrong there ("line 12: unknown severity name \"Fatal\"").
struct MessageFileContent {
    std::vector<MessageFileEntry> entries;
    std::string error;
};

// Parses the file's text. Understood: comment lines (";"), the header keywords
// MessageIdTypedef, SeverityNames, FacilityNames, LanguageNames and OutputBase, and per
// message MessageId (a number, "+n" or empty for the next id), Severity, Facility,
// SymbolicName and one or more Language= blocks each ended by a line with a single ".".
// Severity and facility carry over from one message to the next, as the compiler does.
// A duplicate id, an unknown name or a text that never ends is an error.
MessageFileContent ParseMessageFile(std::string_view content);

}  // namespace sorvane
