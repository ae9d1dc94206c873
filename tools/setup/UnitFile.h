// The systemd unit of the service installation, filled in from its template.
#pragma once

#include <string>
#include <string_view>

namespace setup {

// One word of a unit file: "%" doubled so that systemd does not read it as a
// specifier, and in double quotes with backslash and quote escaped when it holds a
// blank, a quote, a backslash or a semicolon.
std::string SystemdQuote(std::string_view word);

// Replaces @EXEC_START@, @ENVIRONMENT@ and @WORKING_DIRECTORY@ in the template: the
// server with the service marker "1 Serv", PELORIN_HOME=home, and the spool folder
// (the service's current folder, where the CGI spool files go).
std::string BuildUnitFile(std::string_view unitTemplate, const std::string& imagePath,
                          const std::string& home, const std::string& spoolDir);

}  // namespace setup
