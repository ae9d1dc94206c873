// How a CGI program is run: the command chosen by its name and its first bytes, as the
// program associations and binary types of the platform tell it.
#pragma once

#include "server/http/TargetKind.h"

#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

// Binary types as the program kinds are told apart (-1: not known yet).
inline constexpr int kBinaryUnknown = -1;
inline constexpr int kBinary32Bit = 0;
inline constexpr int kBinaryDos = 1;
inline constexpr int kBinary16Bit = 2;
inline constexpr int kBinaryPif = 3;

struct CgiCommand {
    // The program and the arguments that come before the interface arguments: an
    // interpreter, its one option from the "#!" line, and the script. Empty: the
    // physical path runs itself.
    std::vector<std::string> argv;
    int binaryType = kBinaryUnknown;
    bool commandInterpreter = false;   // a .bat or .cmd script: URL arguments escaped
    bool batchMode = false;            // Windows 95: the script runs from a batch file
};

enum class CommandChoice {
    Chosen,
    NoAssociation,   // 400: nothing is associated with the file
    NotFound,        // 404: the file cannot be read
};

// The extension of a path: from its last '.' on (a '.' in a folder name counts too);
// empty without a '.'.
std::string_view CgiExtension(std::string_view path);

// The "#!" line of a script's first bytes: the interpreter and, when the line has more,
// its one option (the rest of the line, trimmed). Empty when the bytes are no "#!" line.
std::vector<std::string> ParseInterpreterLine(std::string_view head);

// True when the bytes begin with the ELF magic number.
bool IsElfImage(std::string_view head);

// Chooses the command of a program from its extension and its first bytes: ".bat" and
// ".cmd" run through /bin/sh (on Windows 95 through a batch file), an ELF executable runs
// itself, a "#!" script through its interpreter, anything else has no association.
CommandChoice ChooseCgiCommand(std::string_view physicalPath, std::string_view head, bool isNT,
                               CgiCommand& command);

// The binary type of a file's first bytes: an ELF file or a "#!" script is a 32-bit
// program; anything else has none (-1).
int BinaryTypeOf(std::string_view head);

// The flavour after the binary type had its say (on NT only): DOS and PIF programs get
// the DOS CGI flavour (Cgi), 16-bit Windows programs the Windows CGI flavour (WinCgi).
TargetKind FlavourForBinaryType(TargetKind targetKind, int binaryType, bool isNT);

}  // namespace sorvane
