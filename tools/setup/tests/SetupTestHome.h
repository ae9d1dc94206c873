// A fresh folder for one test under PELORIN_TEST_ROOT, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace setup::testing {

inline std::string MakeScratchFolder(const char* prefix) {
    const char* root = std::getenv("PELORIN_TEST_ROOT");
    const std::string base = root && *root ? root : std::filesystem::temp_directory_path().string();
    std::filesystem::create_directories(base);
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return {};
    return buffer.data();
}

class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        folder = MakeScratchFolder("setup");
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    std::string folder;
};

}  // namespace setup::testing
