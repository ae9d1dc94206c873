// The server's window, offscreen, as the server opens it: the titles follow the
// connections and the server's status, and Exit stops the server as SIGTERM does with
// the connections cut.
#include "cfgmate/cfgmate.h"
#include "messages/MessageIds.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/net/ActiveConnections.h"
#include "server/state/ServerState.h"
#include "server/window/WindowHost.h"
#include "server/window/WindowLoader.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace sorvane {
namespace {

std::string Title(PelorinWindowTitleFn title) {
    char text[512] = {};
    title(text, sizeof text);
    return text;
}

// Opens the window once for the whole binary, as the server opens it once.
class ServerWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (library != nullptr) return;
        ASSERT_EQ(LoadMessageTable(), 0);
        SetBusyIdleSender([](std::uint32_t) {});
        // As the server does: its signals come from a signalfd of the main thread.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        signals = ::signalfd(-1, &set, SFD_CLOEXEC);
        ASSERT_GE(signals, 0);
        ASSERT_TRUE(OpenServerWindow());
        // The library the server loaded, for the automation calls.
        const char* bin = std::getenv("PELORIN_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        library = ::dlopen((std::string(bin) + "/../lib/libpelorin-window.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(library, nullptr) << "the window library is not loaded";
        title = reinterpret_cast<PelorinWindowTitleFn>(::dlsym(library, "PelorinWindowTitle"));
        command = reinterpret_cast<PelorinWindowCommandFn>(::dlsym(library, "PelorinWindowCommand"));
        grab = reinterpret_cast<PelorinWindowGrabFn>(::dlsym(library, "PelorinWindowGrab"));
        ASSERT_TRUE(title && command && grab);
    }

    static inline int signals = -1;
    static inline void* library = nullptr;
    static inline PelorinWindowTitleFn title = nullptr;
    static inline PelorinWindowCommandFn command = nullptr;
    static inline PelorinWindowGrabFn grab = nullptr;
};

struct TitleCase {
    const char* name;
    int connections;
    std::int32_t status;
    std::uint32_t titleId;
};

class ServerWindowTitleTest : public ServerWindowTest, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(ServerWindowTitleTest, FollowsConnectionsAndStatus) {
    const TitleCase& row = GetParam();
    TheServerState().serverStatus.store(row.status);
    for (int i = 0; i < row.connections; ++i) CountConnectionActive();
    const std::string expected = FormatMessage(row.titleId);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Title(title), expected);
    const char* folder = std::getenv("PELORIN_SCREENSHOTS");
    if (folder != nullptr) {
        EXPECT_EQ(grab((std::string(folder) + "/window-" + row.name + ".png").c_str()), 0);
    }
    for (int i = 0; i < row.connections; ++i) CountConnectionInactive();
    TheServerState().serverStatus.store(RM_STATUS_RUNNING);
    // Back to idle once the last connection has ended.
    EXPECT_EQ(Title(title), FormatMessage(MSG_TITLE_IDLE));
}

INSTANTIATE_TEST_SUITE_P(
    States, ServerWindowTitleTest,
    ::testing::Values(TitleCase{"idle", 0, RM_STATUS_RUNNING, MSG_TITLE_IDLE},
                      TitleCase{"busy", 2, RM_STATUS_RUNNING, MSG_TITLE_BUSY},
                      TitleCase{"paused", 0, RM_STATUS_PAUSED, MSG_TITLE_PAUSED},
                      TitleCase{"busy_while_paused", 1, RM_STATUS_PAUSED, MSG_TITLE_BUSY}),
    [](const ::testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });

// The menu's Exit ends the window, so it comes last: parameterised suites run in the
// order they are instantiated, after the title cases.
class ServerWindowExitTest : public ServerWindowTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServerWindowExitTest, CutsConnectionsAndStopsTheServer) {
    TheServerState().forceExit.store(0);
    command(PELORIN_WINDOW_EXIT);
    pollfd wait{signals, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 10000), 1) << "Exit sent the server no SIGTERM";
    signalfd_siginfo info{};
    ASSERT_EQ(::read(signals, &info, sizeof info), static_cast<ssize_t>(sizeof info));
    EXPECT_EQ(info.ssi_signo, static_cast<std::uint32_t>(SIGTERM));
    EXPECT_TRUE(ForceExit()) << "Exit must cut the connections rather than await them";
    // The window has gone; closing it again returns at once.
    CloseServerWindow();
    EXPECT_EQ(Title(title), "");
    SetBusyIdleSender({});
}

INSTANTIATE_TEST_SUITE_P(Last, ServerWindowExitTest, ::testing::Values("exit"));

}  // namespace
}  // namespace sorvane
