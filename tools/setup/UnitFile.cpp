// The systemd unit of the service installation, filled in from its template.
#include "tools/setup/UnitFile.h"

namespace setup {
namespace {

// Fills the unit template by plain text substitution. BuildUnitFile copies the template and calls
// ReplaceAll once per placeholder, with SystemdQuote preparing the values that systemd splits into
// words. ReplaceAll resumes its search behind the text it has just inserted, so a value that
// contains its own placeholder cannot make it loop forever.
void ReplaceAll(std::string& text, std::string_view placeholder, const std::string& replacement) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + replacement.size()))
        text.replace(at, placeholder.size(), replacement);
}

}  // namespace

std::string SystemdQuote(std::string_view word) {
    // An empty word is not plain either: it comes out as a pair of quotes instead of vanishing
    // from the line.
    const bool plain = !word.empty() && word.find_first_of(" \t\"'\\;") == std::string_view::npos;
    std::string quoted = plain ? "" : "\"";
    for (char c : word) {
        if (!plain && (c == '\\' || c == '"')) quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    if (!plain) quoted += '"';
    return quoted;
}

std::string BuildUnitFile(std::string_view unitTemplate, const std::string& imagePath,
                          const std::string& home, const std::string& spoolDir) {
    std::string unit(unitTemplate);
    ReplaceAll(unit, "@EXEC_START@", SystemdQuote(imagePath) + " 1 Serv");
    ReplaceAll(unit, "@ENVIRONMENT@", SystemdQuote("PELORIN_HOME=" + home));
    // WorkingDirectory= takes the rest of the line as the path, without quotes.
    std::string workingDirectory;
    for (char c : spoolDir) {
        if (c == '%') workingDirectory += '%';
        workingDirectory += c;
    }
    ReplaceAll(unit, "@WORKING_DIRECTORY@", workingDirectory);
    return unit;
}

}  // namespace setup
