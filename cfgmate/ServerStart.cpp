// Starting the server: through the service start command, or as a program.
#include "cfgmate/ServerStart.h"

#include "cfgmate/ConfigAccess.h"
#include "cfgmate/cfgmate.h"
#include "platform/process/ChildProcess.h"

#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>

namespace cfgmate {

namespace reg = platform::reg;

namespace {

// Starts the server in one of two ways, chosen by StartServer from the install kind. A service
// install runs a configurable command, split into words without a shell, and waits for it to
// succeed. Any other kind launches the server program directly and detaches from it, so success
// there means only that it was launched.
constexpr const char* DefaultServiceStartCommand = "systemctl start pelorin.service";
constexpr const char* ServerProgramName = "pelorin";
constexpr platform::DWORD ServiceStartTimeOutMs = 60000;

// A missing root key, a missing value, a type other than REG_SZ and an empty text all lead to the
// default command.
std::string ServiceStartCommand() {
    HKEY root = RootConfigKey();
    if (!root) return DefaultServiceStartCommand;
    DWORD type = 0;
    std::vector<BYTE> data;
    if (QueryConfigValue(root, "ServiceStartCommand", type, data) != RM_OK ||
        type != reg::REG_SZ) {
        return DefaultServiceStartCommand;
    }
    std::string command(reinterpret_cast<const char*>(data.data()), data.size());
    // The stored bytes may include the closing NUL, which would otherwise become part of the last
    // word. Without a NUL, find gives npos and the whole text stays.
    command = command.substr(0, command.find('\0'));
    return command.empty() ? DefaultServiceStartCommand : command;
}

std::int32_t StartService() {
    platform::SpawnOptions options;
    options.argv = SplitCommandLine(ServiceStartCommand());
    // A command of blanks only is not empty, so it passes ServiceStartCommand but splits into no
    // words.
    if (options.argv.empty()) return RM_ERR_SYSTEM;
    options.searchPath = true;
    platform::ChildProcess child;
    LONG rc = platform::ChildProcess::Spawn(options, child);
    if (rc != platform::ERROR_SUCCESS) {
        syslog(LOG_DAEMON | LOG_ERR, "cfgmate: the service start command %s could not run (error %d)",
               options.argv[0].c_str(), rc);
        return RM_ERR_SYSTEM;
    }
    platform::WaitResult waited = child.Wait(ServiceStartTimeOutMs);
    if (waited != platform::WaitResult::Exited) {
        // Anything but an exit within the 60 seconds ends the command, so it isn't left running
        // after the failure is reported.
        child.Terminate();
        syslog(LOG_DAEMON | LOG_ERR, "cfgmate: the service start command %s did not finish",
               options.argv[0].c_str());
        return RM_ERR_SYSTEM;
    }
    int status = child.exitStatus();
    // This is a wait status, not an exit code: WEXITSTATUS means something only after WIFEXITED,
    // and death by a signal counts as failure. On Linux the log shows exit code 1 as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        syslog(LOG_DAEMON | LOG_ERR, "cfgmate: the service start command %s failed (status %d)",
               options.argv[0].c_str(), status);
        return RM_ERR_SYSTEM;
    }
    return RM_OK;
}

std::string OwnExecutableDir() {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return exe.parent_path().string();
}

}  // namespace

// Runs of spaces and TABs separate words, and quotes are ordinary characters: a "b c" gives the
// three words a, "b and c".
std::vector<std::string> SplitCommandLine(const std::string& command) {
    std::vector<std::string> words;
    std::string word;
    for (char c : command) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::int32_t StartServerProgram(const std::string& programDir) {
    platform::SpawnOptions options;
    // An empty directory must not become "/pelorin", a path at the root; it leads to the PATH
    // search instead.
    std::string beside = programDir.empty() ? std::string() : programDir + "/" + ServerProgramName;
    if (!beside.empty() && ::access(beside.c_str(), X_OK) == 0) {
        options.argv = {beside};
    } else {
        options.argv = {ServerProgramName};
        options.searchPath = true;
    }
    // The caller's environment and current directory; a process group of its own, so
    // that the server runs on after the Control Center ends.
    options.inheritEnvironment = true;
    options.newProcessGroup = true;
    platform::ChildProcess child;
    if (platform::ChildProcess::Spawn(options, child) != platform::ERROR_SUCCESS) {
        return RM_ERR_GENERIC;
    }
    // The server runs on by itself; the platform reaps it when it ends.
    child.Detach();
    return RM_OK;
}

std::int32_t StartServer(int installKind) {
    if (installKind == RM_INSTALL_SERVICE) return StartService();
    return StartServerProgram(OwnExecutableDir());
}

}  // namespace cfgmate
