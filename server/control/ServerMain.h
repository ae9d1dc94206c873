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

// The process entry: prints the usage for --help (exit code 0); refuses a home that
// pelorin-setup has not made (no registry/machine.db: nothing is created, exit code 1); picks the run mode, loads the message texts (exit code 1 when they
// cannot be) and runs ServerMain. Returns the process's exit code.
int ProcessEntry(int argc, char** argv);

// Start, wait, stop. arguments holds the whole command line, program name first.
//
// Signals while it waits. SIGINT and SIGTERM stop the server (the service stop in
// service mode, closing the window in application mode): no new connection is taken,
// connections that have not sent a whole request close at once, and requests in
// progress get StopTimeOut seconds before they are cut. A second SIGINT or SIGTERM, or
// SIGQUIT at any time, cuts every connection at once (ForceExit). SIGHUP stops the
// server in application mode, unless it was ignored when the server started (nohup);
// a service ignores it. SIGUSR1 reopens the three logs.
//
// Returns the exit code: 0 after a requested stop, 1 when the server could not start
// (no configuration, no tree that could start) or could not go on.
int ServerMain(const std::vector<std::string>& arguments);

// The service control handler: 1 stop and 5 shutdown stop the server, 2 pauses and 3
// continues it, 4 reports the state for the server's status; other codes are ignored.
void ServiceControlHandler(std::uint32_t control);

}  // namespace sorvane
