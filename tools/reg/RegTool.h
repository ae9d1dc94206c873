// The commands of pelorin-reg: query, add, delete, export and import of registry keys.
#pragma once

#include "platform/Win32Types.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace regtool {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;    // a key or value missing, the registry failed, output not written
inline constexpr int kExitUsage = 2;     // bad command line: unknown command, option or type, bad data
inline constexpr int kExitBadFile = 3;   // an import file that cannot be read or is not valid

// Runs one command (args without the program name and without --home); output goes to
// out, one-line errors "pelorin-reg: ..." to err, "-" files are in and out.
int RunCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// A short text for a Win32 code the registry calls return.
std::string Win32ErrorText(platform::LONG error);

std::string UsageText();

}  // namespace regtool
