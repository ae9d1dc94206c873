// Fixtures of the setup program's tests: a fresh folder, or a fresh home, per test.
#pragma once

#include "platform/testsupport/TestHome.h"

#include <gtest/gtest.h>

#include <string>

namespace setup::testing {

// A folder of its own, removed afterwards.
class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch) << "no test folder"; }

    platform::testsupport::TestFolder scratch{"setup"};
    const std::string folder = scratch.path();
};

// A folder that is also the home of the process (PELORIN_HOME, the registry's hives).
class ScratchHome : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home) << "no test home"; }

    platform::testsupport::TestHome home{"setup"};
    const std::string folder = home.path();
};

}  // namespace setup::testing
