// The window library on its own, offscreen, with a host record of the test's: starting
// the Control Center from the menu, and the message box when it cannot be started.
#include "server/window/WindowHost.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Drives the window library through its exported functions, with a host record of fixed texts and
// callbacks. Load finds the library and its functions; a test then starts the window, sends a menu
// command or key, and polls until a marker file or a message box appears. The programs the window
// is to start are shell scripts that write what they were given to the marker. The callbacks leave
// their traces in closedCalls and lastSystemText; the counter is atomic because the library runs
// its window on another thread.
std::atomic<int> closedCalls{0};
// Set by the callback that writes the message text; the refused case reads it only after the box
// has been reported.
std::string lastSystemText;

int Idle() { return PELORIN_WINDOW_IDLE; }
void FailureText(const char* systemText, char* out, std::size_t size) {
    lastSystemText = systemText;
    std::snprintf(out, size, "The Control Center could not be started: %s", systemText);
}
void Closed(int) { closedCalls.fetch_add(1); }

// Tries 1000 times, 20 ms apart, so it gives up after about 20 seconds. The last call catches a
// condition that came true during the final sleep. The predicate runs many times and must allow
// that.
template <typename Predicate>
bool WaitFor(Predicate predicate) {
    for (int i = 0; i < 1000; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

// A file that cannot be opened gives an empty string, which then fails the caller's comparison.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Library {
    void* handle = nullptr;
    PelorinWindowStartFn start = nullptr;
    PelorinWindowStopFn stop = nullptr;
    PelorinWindowCommandFn command = nullptr;
    PelorinWindowMessageBoxFn messageBox = nullptr;
    PelorinWindowGrabFn grab = nullptr;
    PelorinWindowKeyFn key = nullptr;
};

// Whatever cannot be found stays null, from the handle to a single function, so a test has to
// assert the pointers it uses before it calls them.
Library Load() {
    Library library;
    const char* bin = std::getenv("PELORIN_BIN_DIR");
    if (bin == nullptr) return library;
    library.handle = ::dlopen((std::string(bin) + "/../lib/libpelorin-window.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle == nullptr) return library;
    auto find = [&](const char* name) { return ::dlsym(library.handle, name); };
    library.start = reinterpret_cast<PelorinWindowStartFn>(find("PelorinWindowStart"));
    library.stop = reinterpret_cast<PelorinWindowStopFn>(find("PelorinWindowStop"));
    library.command = reinterpret_cast<PelorinWindowCommandFn>(find("PelorinWindowCommand"));
    library.messageBox = reinterpret_cast<PelorinWindowMessageBoxFn>(find("PelorinWindowMessageBox"));
    library.grab = reinterpret_cast<PelorinWindowGrabFn>(find("PelorinWindowGrab"));
    library.key = reinterpret_cast<PelorinWindowKeyFn>(find("PelorinWindowKey"));
    return library;
}

// programExists decides both whether the script is written and which outcome the test expects.
struct LaunchCase {
    const char* name;
    bool programExists;
};

class ServerWindowLaunch : public ::testing::TestWithParam<LaunchCase> {};

// Qt takes one application per process: ctest runs each case in a process of its own.
TEST_P(ServerWindowLaunch, StartsTheControlCenterOrShowsTheSystemsText) {
    // The static outlives a single case: when both rows run in one process, the second is skipped
    // instead of starting a second window.
    static bool windowShown = false;
    if (windowShown) GTEST_SKIP() << "one window per process: run each case alone (ctest does)";
    windowShown = true;
    const LaunchCase& row = GetParam();
    const Library library = Load();
    ASSERT_NE(library.handle, nullptr) << ::dlerror();
    ASSERT_TRUE(library.start && library.stop && library.command && library.messageBox && library.grab);

    const char* root = std::getenv("PELORIN_TEST_ROOT");
    ASSERT_NE(root, nullptr);
    // mkdtemp replaces the six X in place, so the string must be writable and holds the real
    // folder name afterwards.
    std::string folder = std::string(root) + "/window-XXXXXX";
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    // A stand-in Control Center that notes how many arguments it was given.
    const std::string program = folder + (row.programExists ? "/ambercon" : "/missing/ambercon");
    const std::string marker = folder + "/started";
    // In the other case nothing is written and the path leads through a folder that does not
    // exist, so the start must fail.
    if (row.programExists) {
        std::ofstream script(program);
        // The script writes a temporary file and renames it, so the marker appears with its full
        // content and the polling test cannot read half of it.
        script << "#!/bin/sh\necho \"$#\" > '" << marker << ".tmp' && mv '" << marker << ".tmp' '" << marker << "'\n";
        // Closing writes the text out before the script is run; Linux can also refuse to execute a
        // file still open for writing.
        script.close();
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    }
    const PelorinWindowHost host{"Pelorin", "Pelorin - idle", "Pelorin - busy", "Pelorin - paused",
                                 "Pelorin server", "/nonexistent/help.html", program.c_str(),
                                 &Idle, &FailureText, &Closed};
    // The record points into program, which stays in scope until the window has been stopped.
    ASSERT_EQ(library.start(&host), 0);
    library.command(PELORIN_WINDOW_LAUNCH_CONTROL_CENTER);

    char text[1024] = {};
    if (row.programExists) {
        ASSERT_TRUE(WaitFor([&] { return ::access(marker.c_str(), F_OK) == 0; })) << "the Control Center never started";
        // The shell's $# is the number of arguments, so a start without any leaves 0 and a
        // newline.
        EXPECT_EQ(ReadFile(marker), "0\n") << "the Control Center is started without a command line";
        // 0 means no box is up: a successful start reports nothing to the user.
        EXPECT_EQ(library.messageBox(text, sizeof text, 0), 0) << text;
    } else {
        ASSERT_TRUE(WaitFor([&] { return library.messageBox(text, sizeof text, 0) == 1; })) << "no message box";
        const char* shots = std::getenv("PELORIN_SCREENSHOTS");
        if (shots != nullptr) {
            // The box is a window of its own; the picture shows the window behind it.
            library.grab((std::string(shots) + "/window-launch-failed.png").c_str());
        }
        EXPECT_FALSE(lastSystemText.empty()) << "the box names no system error";
        EXPECT_EQ(std::string(text), "Pelorin server\nThe Control Center could not be started: " + lastSystemText);
        // The call that dismisses the box still returns 1 for it. The next check polls, so the box
        // may take a moment to go.
        EXPECT_EQ(library.messageBox(text, sizeof text, 1), 1);
        EXPECT_TRUE(WaitFor([&] { return library.messageBox(text, sizeof text, 0) == 0; })) << "the box stays";
        EXPECT_EQ(::access(marker.c_str(), F_OK), -1);
    }
    // Stopping the window is not the user closing it: the server is not told to stop.
    library.stop();
    EXPECT_EQ(closedCalls.load(), 0);
    ::dlclose(library.handle);
}

// F1 opens the help page of context 13 with the desktop's opener (xdg-open, here a
// stand-in first on PATH that notes what it was asked to open).
TEST(ServerWindowHelp, F1OpensTheHelpPage) {
    const Library library = Load();
    ASSERT_NE(library.handle, nullptr) << ::dlerror();
    ASSERT_TRUE(library.start && library.stop && library.key);
    const char* root = std::getenv("PELORIN_TEST_ROOT");
    ASSERT_NE(root, nullptr);
    std::string folder = std::string(root) + "/window-help-XXXXXX";
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::string marker = folder + "/opened";
    {
        // The inner block closes the script before it is made executable and run.
        std::ofstream script(folder + "/xdg-open");
        script << "#!/bin/sh\necho \"$@\" > '" << marker << ".tmp' && mv '" << marker << ".tmp' '" << marker << "'\n";
    }
    ASSERT_EQ(::chmod((folder + "/xdg-open").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    // Set before the window starts, so that a process it launches sees the new PATH. The folder
    // comes first and hides an installed xdg-open; the rest stays because the script itself needs
    // mv.
    ASSERT_EQ(::setenv("PATH", (folder + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1), 0);
    const std::string helpPage = folder + "/webserve-13.html";
    { std::ofstream page(helpPage); page << "<html></html>\n"; }

    const PelorinWindowHost host{"Pelorin", "Pelorin - idle", "Pelorin - busy", "Pelorin - paused",
                                 "Pelorin server", helpPage.c_str(), "/nonexistent/ambercon",
                                 &Idle, &FailureText, &Closed};
    ASSERT_EQ(library.start(&host), 0);
    // The value of Qt::Key_F1, written as a number because no Qt header is included here.
    constexpr int kQtKeyF1 = 0x01000030;
    library.key(kQtKeyF1);
    ASSERT_TRUE(WaitFor([&] { return ::access(marker.c_str(), F_OK) == 0; })) << "F1 opened nothing";
    EXPECT_EQ(ReadFile(marker), "file://" + helpPage + "\n");
    library.stop();
    ::dlclose(library.handle);
}

// The last argument turns a row's name into the end of the test's name, such as /started, by which
// a single case can be run alone.
INSTANTIATE_TEST_SUITE_P(Cases, ServerWindowLaunch,
                         ::testing::Values(LaunchCase{"started", true}, LaunchCase{"refused", false}),
                         [](const ::testing::TestParamInfo<LaunchCase>& info) { return std::string(info.param.name); });

}  // namespace
