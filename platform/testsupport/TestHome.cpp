// Making and removing the folders and homes of tests.
#include "platform/testsupport/TestHome.h"

#include "platform/registry/Registry.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace platform::testsupport {

// Gives a test its own folder and points the process environment at it, undoing both at the end.
// TestHome holds a TestFolder, which gets its path from MakeTestFolder. If no folder could be
// made, the path is empty, and both TestHome's constructor and destructor leave the environment
// untouched.
std::string TestRoot() {
    const char* root = std::getenv("PELORIN_TEST_ROOT");
    std::string base = root && *root ? root : std::filesystem::temp_directory_path().string();
    std::error_code ignored;
    std::filesystem::create_directories(base, ignored);
    return base;
}

std::string MakeTestFolder(std::string_view prefix) {
    std::string pattern = TestRoot() + "/" + std::string(prefix) + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer ending in NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) return {};
    return buffer.data();
}

TestFolder::TestFolder(std::string_view prefix) : folder(MakeTestFolder(prefix)) {}

TestFolder::~TestFolder() {
    if (folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::string TestFolder::operator/(std::string_view name) const { return folder + "/" + std::string(name); }

TestHome::TestHome(std::string_view prefix) : folder(prefix) {
    if (!folder) return;
    const char* names[] = {"PELORIN_HOME", "PELORIN_USER_HIVE", "PELORIN_REGISTRY_BUSY_MS"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        saved[i].name = names[i];
        // The value is copied before unsetenv, which may invalidate the pointer from getenv. An
        // empty but set variable still counts as set.
        if (const char* value = std::getenv(names[i])) {
            saved[i].wasSet = true;
            saved[i].value = value;
        }
        ::unsetenv(names[i]);
    }
    ::setenv("PELORIN_HOME", folder.path().c_str(), 1);
    reg::RegCloseHives();
}

TestHome::~TestHome() {
    if (!folder) return;
    // This body runs before the member folder is destroyed, so the connections are closed before
    // their files are removed.
    reg::RegCloseHives();
    for (const Saved& variable : saved) {
        if (variable.wasSet) {
            ::setenv(variable.name.c_str(), variable.value.c_str(), 1);
        } else {
            ::unsetenv(variable.name.c_str());
        }
    }
}

}  // namespace platform::testsupport
