// pelorin-setup as a function: the command line in, the report and the exit code out.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace setup {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// args are the arguments after the program name. Writes one line per folder, file and
// key to out, and a one-line error to err; returns the exit code.
int RunSetup(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace setup
