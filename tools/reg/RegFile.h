// The REGEDIT4 text format: key names, value lines and whole files, read and written
// without touching the registry.
#pragma once

#include "platform/Win32Types.h"

#include <string>
#include <string_view>
#include <vector>

namespace regtool {

using platform::DWORD;

enum class Root { Machine, User };

// A key named from a hive's root: "HKEY_LOCAL_MACHINE\SOFTWARE\Tarnvale".
struct KeyName {
    Root root = Root::Machine;
    std::string subPath;   // below the root, "\" between components; "" for the root

    // The full name with the long root name, as files and listings show it.
    std::string Full() const;
};

// Reads a key name whose root is HKEY_LOCAL_MACHINE, HKLM, HKEY_CURRENT_USER or HKCU (in
// any case). One trailing "\" is dropped; empty components and components longer than
// 255 characters are refused. False with a one-line reason in *error.
bool ParseKeyName(std::string_view text, KeyName* out, std::string* error);

const char* RootName(Root root);

// One value line of a section.
struct ValueEntry {
    std::string name;          // "" for the default value ("@")
    DWORD type = 0;
    std::string data;          // the exact bytes
    bool remove = false;       // "name"=- : delete the value
    int line = 0;
};

// One "[key]" section; "[-key]" deletes the key with everything below it.
struct KeySection {
    KeyName key;
    bool remove = false;
    int line = 0;
    std::vector<ValueEntry> values;
};

struct RegDocument {
    std::vector<KeySection> sections;
};

struct ParseError {
    int line = 0;
    std::string message;
};

// Reads a whole file. Every line is checked before the caller writes anything; the first
// fault is returned with its line number.
bool ParseRegFile(std::string_view text, RegDocument* out, ParseError* error);

// The first line of every file, and the file's opening ("REGEDIT4" and a blank line).
inline constexpr std::string_view kHeader = "REGEDIT4";
std::string FileOpening();

// The section header line of a key, without the line end; false when the key's name
// cannot be written in the format (a line break in it).
bool FormatSectionHeader(const std::string& fullKeyName, std::string* out);

// The value's line(s) as the format writes them (long hex data continued over lines
// with a trailing "\"), with the line end. A REG_SZ whose bytes end with exactly one NUL
// and hold no other NUL and no line break is written as "text"; one that holds no NUL at
// all and no line break (the document trees' strings) as str:"text", which reads back
// without a NUL; any other REG_SZ as hex(1:), so that reading the file back gives the
// same bytes.
std::string FormatValue(std::string_view name, DWORD type, std::string_view data);

// Quoted and escaped ("\\", "\"", and "\n", "\r" for line breaks in names).
std::string QuoteString(std::string_view text);

}  // namespace regtool
