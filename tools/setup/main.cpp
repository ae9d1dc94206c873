// pelorin-setup: writes a new installation (registry, folders, sample site) into a home.
#include "tools/setup/Setup.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return setup::RunSetup(args, std::cout, std::cerr);
}
