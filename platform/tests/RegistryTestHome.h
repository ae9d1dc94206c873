// A fresh home for one registry test: a new folder under PELORIN_TEST_ROOT set as
// PELORIN_HOME, with the hive connections of earlier tests closed.
#pragma once

#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace platform::reg::testing {

inline std::string MakeTestHome(const char* prefix) {
    const char* root = std::getenv("PELORIN_TEST_ROOT");
    std::string base = root && *root ? root : std::filesystem::temp_directory_path().string();
    std::filesystem::create_directories(base);
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return {};
    return buffer.data();
}

class RegistryHome : public ::testing::Test {
protected:
    void SetUp() override {
        home = MakeTestHome("registry");
        ASSERT_FALSE(home.empty());
        setenv("PELORIN_HOME", home.c_str(), 1);
        unsetenv("PELORIN_USER_HIVE");
        unsetenv("PELORIN_REGISTRY_BUSY_MS");
        RegCloseHives();
    }
    void TearDown() override {
        RegCloseHives();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    std::string MachineHive() const { return home + "/registry/machine.db"; }

    std::string home;
};

// Small helpers that read the registry as a caller would.
inline LONG ReadString(HKEY key, const char* name, std::string* out, DWORD* type = nullptr) {
    DWORD size = 0;
    LONG error = RegQueryValueEx(key, name, type, nullptr, &size);
    if (error != ERROR_SUCCESS) return error;
    out->assign(size, '\0');
    return RegQueryValueEx(key, name, type, reinterpret_cast<BYTE*>(out->data()), &size);
}

inline LONG WriteBytes(HKEY key, const char* name, DWORD type, const std::string& bytes) {
    return RegSetValueEx(key, name, type, reinterpret_cast<const BYTE*>(bytes.data()),
                         static_cast<DWORD>(bytes.size()));
}

inline std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    char name[MAX_KEY_NAME + 1];
    for (DWORD index = 0;; ++index) {
        DWORD length = sizeof name;
        if (RegEnumKeyEx(key, index, name, &length) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    return names;
}

inline std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    char name[MAX_KEY_NAME + 1];
    for (DWORD index = 0;; ++index) {
        DWORD length = sizeof name;
        if (RegEnumValue(key, index, name, &length, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    return names;
}

}  // namespace platform::reg::testing
