// Starting the server when the Control Center asks a server that is not running.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cfgmate {

// Service installation (installKind 1): runs the command of the root key's value
// ServiceStartCommand (default "systemctl start pelorin.service"), split at blanks,
// and waits for it; RM_OK when it exits with 0, else RM_ERR_SYSTEM.
// Application installation (0): starts the program "pelorin" found beside this
// process's executable, else on PATH, with no arguments, detached; RM_OK or
// RM_ERR_GENERIC.
std::int32_t StartServer(int installKind);

// The application start with the folder to look in first given (tests).
std::int32_t StartServerProgram(const std::string& programDir);

// The words of a command line split at blanks (spaces and tabs); empty words dropped.
std::vector<std::string> SplitCommandLine(const std::string& command);

}  // namespace cfgmate
