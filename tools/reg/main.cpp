// pelorin-reg: query, add, delete, export and import registry keys of a Pelorin home.
#include "tools/reg/RegTool.h"
#include "tools/reg/ServerNotice.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The home may be named anywhere on the line; it applies before any hive opens.
        if (arg == "--home") {
            if (i + 1 >= argc) {
                std::cerr << "pelorin-reg: --home needs a folder\n";
                return regtool::kExitUsage;
            }
            setenv("PELORIN_HOME", argv[++i], 1);
            continue;
        }
        if (arg.rfind("--home=", 0) == 0) {
            setenv("PELORIN_HOME", arg.c_str() + 7, 1);
            continue;
        }
        args.push_back(std::move(arg));
    }
    std::ios::sync_with_stdio(false);
    int status = regtool::kExitFailed;
    try {
        status = regtool::RunCommand(args, std::cin, std::cout, std::cerr);
    } catch (const std::exception& failure) {
        std::cerr << "pelorin-reg: " << failure.what() << "\n";
        return regtool::kExitFailed;
    }
    // A change is of use only once the server reads it: say whether the running one has.
    if (status == regtool::kExitOk && !args.empty()) {
        std::string command = args[0];
        for (char& c : command) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (command == "add" || command == "delete" || command == "import") {
            if (const std::string notice = regtool::AwaitServerReading(); !notice.empty()) std::cout << notice << "\n";
        }
    }
    std::cout.flush();
    if (!std::cout && status == regtool::kExitOk) {
        std::cerr << "pelorin-reg: standard output: cannot write\n";
        return regtool::kExitFailed;
    }
    return status;
}
