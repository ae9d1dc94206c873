// Test support of the registry manager: a fresh home with the configuration keys an
// installation would have, an in-process callback recorder, and a second process.
#pragma once

#include "cfgmate/cfgmate.h"
#include "platform/FileWrite.h"
#include "platform/UniqueFd.h"
#include "platform/process/ChildProcess.h"
#include "platform/registry/Registry.h"
#include "platform/testsupport/TestHome.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cfgmate::testing {

namespace reg = platform::reg;
using platform::BYTE;
using platform::DWORD;

// Any installKind other than RM_INSTALL_SERVICE gives the application path. The result has no
// trailing backslash, so callers add "\\" before a subkey, and they open it below
// HKEY_LOCAL_MACHINE.
inline const char* RootKeyPath(int installKind) {
    return installKind == RM_INSTALL_SERVICE ? "SYSTEM\\CurrentControlSet\\Services\\Pelorin"
                                             : "SOFTWARE\\Tarnvale\\Pelorin";
}

// Waits until ready() holds, polling; false when it did not within the limit.
template <class Ready>
bool WaitUntil(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The steady clock keeps the limit independent of changes to the system time. Because ready()
    // is tested before the deadline, even a zero limit gives it one try, and a slow ready() can
    // run past the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Registry writes the way the setup program would make them.
inline void SetDword(reg::HKEY key, const char* name, std::int32_t value) {
    // The value is stored as its four bytes in host order. A failed ASSERT leaves only this
    // helper, so the caller goes on unless it checks HasFatalFailure().
    ASSERT_EQ(reg::RegSetValueEx(key, name, reg::REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
}
// withNul decides whether the terminating NUL counts as part of the stored data: "Main" is written
// as 5 bytes with it and 4 without. WriteBaseConfig stores its texts with the NUL and WriteTree
// without, so both forms occur in a test home.
inline void SetString(reg::HKEY key, const char* name, const std::string& text, bool withNul = true) {
    ASSERT_EQ(reg::RegSetValueEx(key, name, reg::REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + (withNul ? 1 : 0))),
              0);
}

// Records the callbacks of this process; in take mode the callback takes the message.
struct CallbackRecorder {
    // RMCallback takes no argument, so the callback can find its recorder only through one
    // process-wide object.
    static CallbackRecorder& Instance() {
        static CallbackRecorder recorder;
        return recorder;
    }
    // Runs on the queue watcher thread while the test thread reads the results, hence the mutex.
    // The count goes up for every call, even when no message is taken, so it can exceed the size
    // of taken.
    static void Callback() {
        CallbackRecorder& r = Instance();
        std::lock_guard lock(r.mutex);
        ++r.count;
        if (r.take) {
            ControlMessage message{};
            if (RMGetMessage(&message) == RM_OK) r.taken.push_back(message);
        }
        // Notified only after the message is stored, so a waiter that sees the new count also
        // finds the message in Taken().
        r.changed.notify_all();
    }
    // Call this before attaching: callbacks may arrive as soon as the process is attached, and a
    // later reset would drop what they recorded.
    void Reset(bool takeMessages) {
        std::lock_guard lock(mutex);
        count = 0;
        take = takeMessages;
        taken.clear();
    }
    int Count() {
        std::lock_guard lock(mutex);
        return count;
    }
    // Returns a copy, so the test can look through it while the watcher thread appends more.
    std::vector<ControlMessage> Taken() {
        std::lock_guard lock(mutex);
        return taken;
    }
    // Counts from the last Reset, not from this call. The test is "at least n", so callbacks
    // arriving in a burst cannot step over the awaited number.
    bool WaitForCount(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return count >= n; });
    }

    // Guards count, take and taken.
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    bool take = false;
    std::vector<ControlMessage> taken;
};

// A fresh home with the root key, "Parameters\DocumentTrees" and "Parameters\Server".
class ConfigHome : public ::testing::Test {
protected:
    // The recorder outlives each test, so counts left by the previous one are cleared here. Both
    // installation kinds are written so that a test can attach as either.
    void SetUp() override {
        ASSERT_TRUE(testHome) << "no test home";
        CallbackRecorder::Instance().Reset(false);
        WriteBaseConfig(RM_INSTALL_APPLICATION);
        WriteBaseConfig(RM_INSTALL_SERVICE);
    }
    // Runs before the fixture's members are destroyed, so the process detaches while testHome
    // still exists.
    void TearDown() override { RMTermConfig(); }

    void WriteBaseConfig(int installKind) {
        reg::UniqueKey server;
        DWORD disposition = 0;
        std::string root = RootKeyPath(installKind);
        ASSERT_EQ(reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, (root + "\\Parameters\\DocumentTrees").c_str(),
                                      server.out(), &disposition), 0);
        // The same handle is reused: from here on server refers to "Parameters\Server", which
        // receives all the values below.
        ASSERT_EQ(reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, (root + "\\Parameters\\Server").c_str(),
                                      server.out(), &disposition), 0);
        SetString(server.get(), "AccessLog", home + "/logs/access.log");
        SetDword(server.get(), "AccessTime", 1);
        SetString(server.get(), "DebugLog", home + "/logs/debug.log");
        SetDword(server.get(), "DebugMask", 0x0F);
        SetString(server.get(), "ErrorLog", home + "/logs/error.log");
        SetDword(server.get(), "ForceExit", 0);
        SetString(server.get(), "MIMETypes", home + "/conf/mime.types");
        SetDword(server.get(), "NetworkTimeOut", 60);
        SetDword(server.get(), "ReverseDNS", 0);
        SetString(server.get(), "DefaultMIMEType", "text/plain");
    }

    // Opens a key below the root key of installKind.
    reg::UniqueKey OpenKey(const std::string& path, int installKind = RM_INSTALL_APPLICATION) {
        reg::UniqueKey key;
        // An empty path opens the root key itself, without a trailing backslash.
        std::string full = std::string(RootKeyPath(installKind)) + (path.empty() ? "" : "\\" + path);
        // The result is not checked here; callers test the returned key instead, as KeyExists and
        // RegistryDword do.
        reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, full.c_str(), key.out());
        return key;
    }
    reg::UniqueKey CreateKey(const std::string& path, int installKind = RM_INSTALL_APPLICATION) {
        reg::UniqueKey key;
        DWORD disposition = 0;
        std::string full = std::string(RootKeyPath(installKind)) + "\\" + path;
        EXPECT_EQ(reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, full.c_str(), key.out(), &disposition), 0);
        return key;
    }
    bool KeyExists(const std::string& path, int installKind = RM_INSTALL_APPLICATION) {
        return static_cast<bool>(OpenKey(path, installKind));
    }

    // A tree written straight into the registry, as the setup program would.
    void WriteTree(int number, const std::string& name, int installKind = RM_INSTALL_APPLICATION) {
        std::string path = "Parameters\\DocumentTrees\\" + std::to_string(number);
        reg::UniqueKey tree = CreateKey(path, installKind);
        SetString(tree.get(), "ServerHost", "host" + std::to_string(number) + ".example.com", false);
        SetString(tree.get(), "HostIP", "127.0.0." + std::to_string(number), false);
        SetDword(tree.get(), "Port", 8000 + number);
        SetDword(tree.get(), "MaxConnections", 16);
        SetDword(tree.get(), "Priority", 0);
        SetDword(tree.get(), "AutoStart", RM_STATUS_RUNNING);
        SetDword(tree.get(), "PhysicalPathOnError", 1);
        SetDword(tree.get(), "TreeStatus", RM_STATUS_STOPPED);
        SetString(tree.get(), "TreeAdmin", "admin@example.com", false);
        SetString(tree.get(), "DocumentRoot", home + "/htdocs" + std::to_string(number), false);
        SetString(tree.get(), "TreeName", name, false);
        // The tree's "/" subkey is created empty; the returned handle is dropped at once, but the
        // key stays.
        CreateKey(path + "\\/", installKind);
    }

    // Reads the registry directly, not the process's cache. A missing key, a missing value and a
    // failed query all give -1, which a stored -1 cannot be told from.
    std::int32_t RegistryDword(const std::string& keyPath, const char* name,
                               int installKind = RM_INSTALL_APPLICATION) {
        reg::UniqueKey key = OpenKey(keyPath, installKind);
        std::int32_t value = -1;
        DWORD size = 4;
        if (!key || reg::RegQueryValueEx(key.get(), name, nullptr, reinterpret_cast<BYTE*>(&value), &size) != 0) {
            return -1;
        }
        return value;
    }

    std::int32_t Attach(int role = RM_ROLE_CONTROL_CENTER, int installKind = RM_INSTALL_APPLICATION,
                        std::uint32_t ignoreMask = 0) {
        return RMInitConfig(role, installKind, ignoreMask, &CallbackRecorder::Callback);
    }

    // Must stay declared before home, which is initialised from it.
    platform::testsupport::TestHome testHome{"cfgmate"};
    const std::string home = testHome.path();
};

// The second process: tests/peer/cfgmate_peer, one command line in, one line out.
class PeerProcess {
public:
    explicit PeerProcess(const std::string& dir) {
        // The serial number gives each peer its own pair of FIFOs, so several can share one
        // directory.
        inPath = dir + "/peer-in-" + std::to_string(serial);
        outPath = dir + "/peer-out-" + std::to_string(serial);
        ++serial;
        mkfifo(inPath.c_str(), 0600);
        mkfifo(outPath.c_str(), 0600);
        // Both ends held read-write here, so that neither open blocks nor sees an end.
        input = platform::UniqueFd(::open(inPath.c_str(), O_RDWR | O_CLOEXEC));
        output = platform::UniqueFd(::open(outPath.c_str(), O_RDWR | O_CLOEXEC));
        const char* bin = std::getenv("PELORIN_BIN_DIR");
        platform::SpawnOptions options;
        options.argv = {std::string(bin ? bin : ".") + "/cfgmate_peer"};
        options.stdinPath = inPath;
        options.stdoutPath = outPath;
        started = platform::ChildProcess::Spawn(options, child) == 0;
    }
    ~PeerProcess() {
        if (started && child.running()) {
            // Asks the peer to leave by itself first; it is terminated only if it has not exited
            // within the wait.
            Command("exit");
            if (child.Wait(5000) != platform::WaitResult::Exited) child.Terminate();
        }
        ::unlink(inPath.c_str());
        ::unlink(outPath.c_str());
    }
    bool Started() const { return started; }

    // Sends one command and returns its answer line ("" when none came in time).
    std::string Command(const std::string& line) {
        std::string text = line + "\n";
        if (platform::WriteAll(input.get(), text) != 0) return {};
        for (;;) {
            // Looks at what is already buffered before polling. Bytes after the newline stay in
            // pending for the next call: from "ok\nne" this returns "ok" and keeps "ne".
            auto end = pending.find('\n');
            if (end != std::string::npos) {
                std::string answer = pending.substr(0, end);
                pending.erase(0, end + 1);
                return answer;
            }
            pollfd fd{output.get(), POLLIN, 0};
            // This process holds a write end of the FIFO too, so a peer that dies causes no end of
            // file; the 20-second timeout is what ends the wait. It applies to each poll, so it
            // starts afresh whenever a piece of a line arrives.
            if (::poll(&fd, 1, 20000) <= 0) return {};
            char buffer[4096];
            ssize_t n = ::read(output.get(), buffer, sizeof buffer);
            if (n <= 0) return {};
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Repeats a command until its answer is expected; the last answer.
    std::string CommandUntil(const std::string& line, const std::string& expected) {
        std::string answer;
        // Uses WaitUntil's default limit of 10 seconds, checked only between commands. On a
        // timeout the differing last answer is returned, so the caller has to compare it.
        WaitUntil([&] { return (answer = Command(line)) == expected; });
        return answer;
    }
    // Ends the peer without sending "exit", for tests of a process that vanishes without
    // detaching.
    void Kill() { child.Terminate(); }

private:
    static inline int serial = 0;
    std::string inPath, outPath, pending;
    platform::UniqueFd input, output;
    platform::ChildProcess child;
    bool started = false;
};

}  // namespace cfgmate::testing
