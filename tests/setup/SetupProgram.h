// Runs the programs of the build for the black-box tests: a scratch folder per test and
// a run with its exit code and output.
#pragma once

#include "platform/testsupport/TestHome.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace setup::blackbox {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string BinDir() {
    const char* dir = std::getenv("PELORIN_BIN_DIR");
    return dir ? dir : "";
}

// A new folder under PELORIN_TEST_ROOT (or the temporary folder); empty on failure.
inline std::string MakeScratchFolder(const char* prefix) { return platform::testsupport::MakeTestFolder(prefix); }

// Runs a program of the build with this process's environment; its output goes through
// files in the scratch folder.
inline RunResult RunProgram(const std::string& scratch, const std::string& program,
                            const std::vector<std::string>& args) {
    RunResult result;
    const std::string outPath = scratch + "/out.txt";
    const std::string errPath = scratch + "/err.txt";
    std::vector<std::string> argv = {BinDir() + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argvPointers;
    for (std::string& arg : argv) argvPointers.push_back(arg.data());
    argvPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argvPointers[0], &actions, nullptr, argvPointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(spawned);
        return result;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadAll(outPath);
    result.err = ReadAll(errPath);
    return result;
}

}  // namespace setup::blackbox
