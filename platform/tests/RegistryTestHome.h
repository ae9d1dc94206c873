// A fresh home for one registry test: a new folder under PELORIN_TEST_ROOT set as
// PELORIN_HOME, with the hive connections of earlier tests closed.
#pragma once

#include "platform/registry/Registry.h"
#include "platform/testsupport/TestHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace platform::reg::testing {

// Gives a registry test its own home folder and wraps the registry calls a test repeats. The
// fixture builds the home before SetUp runs and SetUp stops the test if that failed, so test
// bodies can rely on it. The helpers work on a key the caller has already opened.
class RegistryHome : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testHome) << "no test home"; }

    std::string MachineHive() const { return home + "/registry/machine.db"; }

    platform::testsupport::TestHome testHome{"registry"};
    // Must stay declared after testHome, because members are initialized in declaration order and
    // this one reads the path from it.
    const std::string home = testHome.path();
};

// Small helpers that read the registry as a caller would.
inline LONG ReadString(HKEY key, const char* name, std::string* out, DWORD* type = nullptr) {
    // The first call passes no buffer and only learns the size; the second fills a string of that
    // size.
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
        // Reset on each pass, since the call replaces the buffer's capacity with the length of the
        // name found.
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
