// Where an installation's folders and files lie inside its home.
#pragma once

#include <string>

namespace setup {

struct HomeLayout {
    std::string home;       // absolute, normalised, without a trailing "/"
    std::string registryDir;
    std::string runDir;
    std::string logsDir;
    std::string confDir;
    std::string htdocsDir;
    std::string iconsDir;
    std::string cgiBinDir;
    std::string spoolDir;

    std::string machineHive;    // registry/machine.db
    std::string accessLog;
    std::string errorLog;
    std::string debugLog;
    std::string mimeTypesFile;  // conf/mime.types
    std::string unitFile;       // conf/pelorin.service
};

// home must already be absolute and normalised.
HomeLayout MakeHomeLayout(const std::string& home);

// Makes path absolute against cwd and normalises it ("a/./b/../c/" gives "cwd/a/c");
// the root stays "/".
std::string AbsolutePath(const std::string& path, const std::string& cwd);

}  // namespace setup
