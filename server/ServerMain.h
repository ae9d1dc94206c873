// The server process: run mode, start-up in a fixed order, waiting, and shutdown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sorvane {

// The application-mode options of the command line.
struct CommandLineOptions {
    std::vector<std::string> libraries;   // /l NAME: loaded with dlopen
    bool reverseDNS = false;              // /r
    bool debugMaskGiven = false;          // /x NUMBER (C base: 0x.. hex, 0.. octal)
    std::uint32_t debugMask = 0;
};

// Reads the options from the arguments after the program name. A token that begins
// with "/" or "-" is an option judged by its second character (case-sensitive); others
// are skipped. Tokens are cut to 256 characters.
CommandLineOptions ParseCommandLineOptions(const std::vector<std::string>& arguments);

// The process entry: picks the run mode, loads the message texts and runs ServerMain.
// Always returns 0 (the process's exit code).
int ProcessEntry(int argc, char** argv);

// Start, wait, stop. arguments holds the whole command line, program name first.
//
// Signals while it waits. Application mode: SIGINT, SIGTERM and SIGHUP close the server
// as closing its window does (open connections are awaited, at most NetworkTimeOut + 60
// seconds here and 5 minutes by the listener, then cut); SIGQUIT is the menu's Exit
// (ForceExit: connections are cut), also during such a wait. Service mode: SIGINT and
// SIGTERM are the service stop, SIGQUIT a stop that cuts connections; SIGHUP is ignored.
void ServerMain(const std::vector<std::string>& arguments);

// The service control handler: 1 stop and 5 shutdown stop the server, 2 pauses and 3
// continues it, 4 reports the state for the server's status; other codes are ignored.
void ServiceControlHandler(std::uint32_t control);

}  // namespace sorvane
