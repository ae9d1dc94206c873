// Where an installation's folders and files lie inside its home.
#include "tools/setup/HomeLayout.h"

#include <filesystem>

namespace setup {

// Derives the paths of an installation from its home by joining text, without touching the disk.
// AbsolutePath brings a path into the form that MakeHomeLayout expects of home.
HomeLayout MakeHomeLayout(const std::string& home) {
    HomeLayout layout;
    layout.home = home;
    // A home of "/" is joined without a second slash: "/run", not "//run".
    auto in = [&](const char* name) { return home == "/" ? "/" + std::string(name) : home + "/" + name; };
    layout.registryDir = in("registry");
    layout.runDir = in("run");
    layout.logsDir = in("logs");
    layout.confDir = in("conf");
    layout.htdocsDir = in("htdocs");
    layout.iconsDir = in("icons");
    layout.cgiBinDir = in("cgi-bin");
    layout.spoolDir = in("spool");
    layout.machineHive = layout.registryDir + "/machine.db";
    layout.accessLog = layout.logsDir + "/access.log";
    layout.errorLog = layout.logsDir + "/error.log";
    layout.debugLog = layout.logsDir + "/debug.log";
    layout.mimeTypesFile = layout.confDir + "/mime.types";
    layout.unitFile = layout.confDir + "/pelorin.service";
    return layout;
}

std::string AbsolutePath(const std::string& path, const std::string& cwd) {
    namespace fs = std::filesystem;
    fs::path result = fs::path(path).is_absolute() ? fs::path(path) : fs::path(cwd) / path;
    // Normalising is done on the text, so symbolic links are not resolved and the path need not
    // exist. A final slash survives it, as in "/srv/a/", and is cut off below.
    std::string text = result.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace setup
