// Fresh folders and homes for the tests of every module, under the build tree's test root.
//
// A folder is made under $PELORIN_TEST_ROOT (the build tree's test-homes, set by CTest),
// or under the temporary folder when that is unset, named "<prefix>-XXXXXX" so that a
// left-over folder says which test made it. Parallel test binaries never share one.
#pragma once

#include <string>
#include <string_view>

namespace platform::testsupport {

// The folder tests make their folders in (made when missing).
std::string TestRoot();

// A new empty folder in TestRoot(); empty when it could not be made.
std::string MakeTestFolder(std::string_view prefix);

// Owner of a new folder: removed with everything in it when the owner goes.
class TestFolder {
public:
    explicit TestFolder(std::string_view prefix);
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;
    ~TestFolder();

    // Empty when the folder could not be made.
    const std::string& path() const { return folder; }
    explicit operator bool() const { return !folder.empty(); }
    // A name inside the folder.
    std::string operator/(std::string_view name) const;

private:
    std::string folder;
};

// A new folder made the home of this process: PELORIN_HOME names it, the variables that
// point the registry elsewhere (PELORIN_USER_HIVE, PELORIN_REGISTRY_BUSY_MS) are cleared,
// and the registry's connections to an earlier home are closed. When the owner goes the
// connections are closed again, the variables are put back as they were and the folder
// is removed.
class TestHome {
public:
    explicit TestHome(std::string_view prefix);
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;
    ~TestHome();

    // Empty when the folder could not be made (the environment is then left alone).
    const std::string& path() const { return folder.path(); }
    explicit operator bool() const { return static_cast<bool>(folder); }
    std::string operator/(std::string_view name) const { return folder / name; }

private:
    struct Saved {
        std::string name;
        bool wasSet = false;
        std::string value;
    };

    TestFolder folder;
    Saved saved[3];
};

}  // namespace platform::testsupport
