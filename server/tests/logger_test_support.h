// A fresh home with the message texts in it, and file helpers, for the text and log tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testsupport/TestHome.h"
#include "server/diagnostics/EventReporter.h"
#include "server/diagnostics/MessageTexts.h"

namespace sorvane::testing {

inline std::string SourceMessageFile() {
    const char* source = std::getenv("PELORIN_SOURCE_DIR");
    return std::string(source ? source : ".") + "/messages/pelorms1.mc";
}

// A message id as the texts write it: "0x" and eight hex digits.
inline std::string HexId(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", id);
    return text;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Waits (up to a generous limit, so a slow sanitizer build still passes) until `ready`.
inline bool WaitUntil(const std::function<bool()>& ready) {
    for (int i = 0; i < 2000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
}

// A home of its own (the test-home helper's), set as PELORIN_HOME, removed afterwards.
class TestHome {
public:
    TestHome() : home("srvtext"), path(home.path()) {}
    ~TestHome() {
        // A test may have taken the owner's rights away; the folder must still go.
        std::error_code ignored;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
    }
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    // Copies the shipped message file into the home and loads it.
    void LoadMessages() {
        std::filesystem::create_directories(path + "/messages");
        std::filesystem::copy_file(SourceMessageFile(), path + "/messages/pelorms1.mc",
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(LoadMessageTable(), 0);
    }

private:
    platform::testsupport::TestHome home;

public:
    std::string path;
};

// Collects reported events and keeps syslog out of the tests.
class EventLog {
public:
    EventLog() {
        SetEventObserver([this](const ReportedEvent& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
        });
        SetSystemLogWriter([this](int priority, std::string_view ident, std::string_view text) {
            std::lock_guard lock(mutex);
            systemLog.push_back({priority, std::string(ident), std::string(text)});
        });
    }
    ~EventLog() {
        SetEventObserver({});
        SetSystemLogWriter({});
    }

    struct SystemLogEntry {
        int priority;
        std::string ident;
        std::string text;
    };

    std::vector<ReportedEvent> Events() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<SystemLogEntry> SystemLog() {
        std::lock_guard lock(mutex);
        return systemLog;
    }
    int Count(std::uint32_t id) {
        std::lock_guard lock(mutex);
        int count = 0;
        for (const ReportedEvent& event : events) count += event.messageId == id;
        return count;
    }

private:
    std::mutex mutex;
    std::vector<ReportedEvent> events;
    std::vector<SystemLogEntry> systemLog;
};

}  // namespace sorvane::testing
