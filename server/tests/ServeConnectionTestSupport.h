// Test support for the connection code: a home with message texts of its own and running
// logs, a home with an attached configuration that serves one tree, loopback TCP
// connections, and helpers that read what a client received.
#pragma once

#include "cfgmate/tests/CfgmateTestSupport.h"
#include "messages/MessageIds.h"
#include "platform/UniqueFd.h"
#include "platform/testsupport/TestHome.h"
#include "server/diagnostics/EventReporter.h"
#include "server/diagnostics/Logger.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/state/ServerState.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace sorvane::testsupport {

// The texts the tests expect; every other id gets a text without inserts.
inline const std::map<std::uint32_t, std::string>& TestTexts() {
    static const std::map<std::uint32_t, std::string> texts = {
        {MSG_SERVER_SOFTWARE, "Pelorin/0.1"},
        {MSG_SERVER_CAPTION, "Pelorin"},
        {MSG_TRACE_REQUEST, "Request from %1 for %2"},
        {MSG_TRACE_HEADER, "Header %1"},
        {MSG_MOVED_TITLE, "Document moved"},
        {MSG_MOVED_BODY, "It is now <A HREF=\"%1\">here</A>.%2!c!"},
        {MSG_NO_CONTENT_BODY, "No content.%1!c!"},
        {MSG_STATUS_204, "204 No Content"},
        {MSG_STATUS_304, "304 Not Modified"},
        {MSG_NOT_MODIFIED_BODY, "Not modified.%1!c!"},
        {MSG_STATUS_302, "302 Found"},
        {MSG_STATUS_401, "401 Unauthorized"},
        {MSG_STATUS_403_AUTHORIZATION, "403 Forbidden"},
        {MSG_AUTHORIZATION_TITLE, "Authorization required"},
        {MSG_AUTHORIZATION_BODY, "Log in first.%1!c!%2!c!"},
        {MSG_STATUS_400, "400 Bad Request"},
        {MSG_BAD_REQUEST_BODY, "The request could not be understood.%1!c!%2!c!"},
        {MSG_BAD_REQUEST_DETAIL, "Reason: %1%2!c!"},
        {MSG_STATUS_403, "403 Forbidden"},
        {MSG_FORBIDDEN_BODY, "You may not see %1 here."},
        {MSG_STATUS_404, "404 Not Found"},
        {MSG_AUTHORIZATION_UNUSABLE, "The Authorization header cannot be used"},
        {MSG_NOT_FOUND_TEXT, "The requested URL was not found on this server"},
        {MSG_STATUS_500, "500 Server Error"},
        {MSG_INTERNAL_ERROR, "The server failed."},
        {MSG_INTERNAL_DETAIL, "Detail: %1%2!c!"},
        {MSG_INTERNAL_ADMIN, "Please tell %1.%2!c!"},
        {MSG_INTERNAL_LOG, "Sorry.%1!c!"},
        {MSG_METHOD_DETAIL, "Method %1 is not implemented"},
        {MSG_STATUS_501, "501 Not Implemented"},
        {MSG_METHOD_BODY, "The method %1 is not served here.%2!c!"},
        {MSG_METHOD_LIST, "<P>"},
        {MSG_METHOD_SOFTWARE, "%1 serves %2.%3!c!"},
        {MSG_REALM, "\"Pelorin\""},
        {MSG_SIMPLE_HEAD, "A simple request cannot use the HEAD method"},
        {MSG_NO_URL, "The request line has no blank after the method"},
        {MSG_EMPTY_URL, "The request line has no URL"},
        {MSG_PROTOCOL, "GET, HEAD and POST"},
        {MSG_ABOVE_ROOT, "The path climbs above the root"},
        {MSG_AUTHORIZATION_NO_SCHEME, "The Authorization value has no blank after its scheme"},
        {MSG_AUTHORIZATION_SCHEME, "The scheme %1 is not supported"},
        {MSG_REFUSE_FAILED, "Cannot serve the request now."},
    };
    return texts;
}

inline std::string SeverityName(std::uint32_t id) {
    switch (id >> 30) {
    case 0: return "Success";
    case 1: return "Informational";
    case 2: return "Warning";
    default: return "Error";
    }
}

// The text a message has in the test file when TestTexts() gives it none.
inline std::string FallbackText(std::uint32_t id) {
    char text[32];
    std::snprintf(text, sizeof text, "Text of message %08x", id);
    return text;
}

inline std::string MessageFileText() {
    std::string file = "LanguageNames=(English=0x409:MSG00409)\n\n";
    for (const std::uint32_t id : kMessageIds) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%x", id & 0xffffu);
        const auto found = TestTexts().find(id);
        file += std::string("MessageId=") + code + "\nSeverity=" + SeverityName(id) +
                "\nLanguage=English\n" + (found != TestTexts().end() ? found->second : FallbackText(id)) +
                "\n.\n\n";
    }
    return file;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A fresh home for one test: its own folder, message texts and logs. The logger runs
// from construction until StopLogs (or the end of the test).
class TestHome {
public:
    explicit TestHome(std::uint32_t debugMask = 0) : owned(std::in_place, "srvhttp") {
        if (!*owned) {
            ADD_FAILURE() << "no test home";
            return;
        }
        dir = owned->path();
        Open(debugMask);
    }
    // Message texts and logs in a folder that exists already (a configured home, or a
    // folder in one); PELORIN_HOME stays as it is.
    TestHome(std::string existingDir, std::uint32_t debugMask) : dir(std::move(existingDir)) {
        Open(debugMask);
    }
    ~TestHome() { StopLogs(); }
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    // Ends the logger, so that every line queued so far is in its file.
    void StopLogs() {
        if (LoggerRunning()) RequestLoggerStop();
        JoinLogger();
    }

    // Trace categories from now on.
    void SetDebugMask(std::uint32_t mask) {
        settings.debugMask = mask;
        ApplyLogSettings(settings);
    }

    std::string AccessLog() const { return ReadFile(dir + "/logs/access.log"); }
    std::string ErrorLog() const { return ReadFile(dir + "/logs/error.log"); }
    std::string DebugLog() const { return ReadFile(dir + "/logs/debug.log"); }

private:
    std::optional<platform::testsupport::TestHome> owned;   // removed after the logger stops

public:
    std::string dir;
    LogSettings settings;

private:
    void Open(std::uint32_t debugMask) {
        SetEventLogEnabled(false);   // events still reach observers and the debug log
        ::mkdir((dir + "/logs").c_str(), 0700);
        const std::string messages = dir + "/pelorms1.mc";
        std::ofstream(messages, std::ios::binary) << MessageFileText();
        MessageLoadReport report;
        if (LoadMessageTableFrom(messages, &report) != 0) {
            ADD_FAILURE() << "message table: " << report.insert;
        }
        settings.accessLog = dir + "/logs/access.log";
        settings.errorLog = dir + "/logs/error.log";
        settings.debugLog = dir + "/logs/debug.log";
        settings.debugMask = debugMask;
        if (StartLogger(settings, {false, {}, &ReportLoggerEvent}) != 0) ADD_FAILURE() << "the logger did not start";
    }
};

// A home whose configuration the test attaches in the server's role, as the server does
// at its start: the keys an installation has, one tree (kServedTree, "Test Tree", run by
// webmaster@test) whose document root is an empty folder of the home, a MIME types file,
// and the logs and message texts of a TestHome in the same home. Every request goes
// through the real mapping, access checks and handlers. The home is removed afterwards.
class ServedTreeTest : public cfgmate::testing::ConfigHome {
protected:
    static constexpr std::int32_t kServedTree = 7;

    void SetUp() override {
        ConfigHome::SetUp();
        if (HasFatalFailure()) return;
        WriteTree(kServedTree, "Test Tree");
        if (HasFatalFailure()) return;
        {
            cfgmate::testing::reg::UniqueKey tree =
                OpenKey("Parameters\\DocumentTrees\\" + std::to_string(kServedTree));
            ASSERT_TRUE(tree);
            cfgmate::testing::SetString(tree.get(), "TreeAdmin", "webmaster@test", false);
            // Error pages name the URL path, not the file behind it.
            cfgmate::testing::SetDword(tree.get(), "PhysicalPathOnError", 0);
        }
        if (HasFatalFailure()) return;
        std::filesystem::create_directories(DocumentRoot());
        std::filesystem::create_directories(home + "/conf");
        std::ofstream(home + "/conf/mime.types", std::ios::binary)
            << ".html\ttext/html\t\n.txt\ttext/plain\t\n.gz\tapplication/x-gzip\tgzip\n";
        logs.emplace(home, 0);
        ASSERT_EQ(RMInitConfig(RM_ROLE_SERVER, RM_INSTALL_APPLICATION, 0, nullptr), RM_OK);
    }

    void TearDown() override {
        logs.reset();   // every line written before the home goes
        ConfigHome::TearDown();
    }

    std::string DocumentRoot() const { return home + "/htdocs" + std::to_string(kServedTree); }

    // A document under the root, named by its URL path, with a fixed modification time
    // so that its Last-modified header is known.
    void WriteDocument(const std::string& urlPath, const std::string& content,
                       std::time_t modified = kDocumentTime) {
        const std::string path = DocumentRoot() + urlPath;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        const timespec times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    // Sun, 06 Nov 1994 08:49:37 GMT
    static constexpr std::time_t kDocumentTime = 784111777;

    std::optional<TestHome> logs;
};

// Both ends of one TCP connection over 127.0.0.1.
struct Connection {
    platform::UniqueFd client;
    platform::UniqueFd server;
};

inline Connection ConnectLoopback() {
    Connection pair;
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "no listening socket";
        return pair;
    }
    pair.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "connect failed";
        return pair;
    }
    pair.server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!pair.server) ADD_FAILURE() << "accept failed";
    return pair;
}

inline void SendText(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            ADD_FAILURE() << "send failed";
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Everything the peer sends until it closes its side (or ten quiet seconds pass, which
// only a broken server causes).
inline std::string ReadUntilClosed(int fd) {
    std::string received;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            ADD_FAILURE() << "the server neither answered nor closed";
            return received;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

// True when `text` has the shape of `pattern`: "9" stands for a digit, "A" for a letter,
// "*" for one or more letters; everything else stands for itself.
inline bool HasShape(std::string_view text, std::string_view pattern) {
    std::size_t t = 0;
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        const char want = pattern[p];
        if (want == '*') {
            std::size_t run = 0;
            while (t < text.size() && std::isalpha(static_cast<unsigned char>(text[t]))) ++t, ++run;
            if (run == 0) return false;
            continue;
        }
        if (t >= text.size()) return false;
        const unsigned char c = static_cast<unsigned char>(text[t++]);
        if (want == '9' ? !std::isdigit(c) : want == 'A' ? !std::isalpha(c) : c != static_cast<unsigned char>(want)) {
            return false;
        }
    }
    return t == text.size();
}

// The response with the values of its Date headers replaced by "*", where they have the
// form the server writes: full weekday name, day, month, four-digit year, time, GMT.
inline std::string MaskDate(std::string response) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t start = response.find("\r\nDate: ", from);
        if (start == std::string::npos) return response;
        const std::size_t value = start + 8;
        const std::size_t end = response.find("\r\n", value);
        if (end == std::string::npos) return response;
        const std::string_view date(response.data() + value, end - value);
        const std::size_t comma = date.find(',');
        const bool fullWeekday = comma != std::string_view::npos && comma >= 6 &&
                                 date.substr(comma - 3, 3) == "day";
        const std::string_view rest = comma != std::string_view::npos ? date.substr(comma) : date;
        if (fullWeekday && (HasShape(rest, ", 9 AAA 9999 99:99:99 GMT") ||
                            HasShape(rest, ", 99 AAA 9999 99:99:99 GMT"))) {
            response.replace(value, end - value, "*");
        }
        from = value;
    }
}

// Log lines with their date fields "[dd/mm/yyyy:hh:mm:ss +hhmm]" replaced by "[*]".
inline std::string MaskLogDate(std::string lines) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = lines.find('[', from);
        if (open == std::string::npos) return lines;
        const std::size_t close = lines.find(']', open);
        if (close == std::string::npos) return lines;
        const std::string_view date(lines.data() + open + 1, close - open - 1);
        if (HasShape(date, "99/99/9999:99:99:99 +9999") || HasShape(date, "99/99/9999:99:99:99 -9999")) {
            lines.replace(open, close - open + 1, "[*]");
            from = open + 3;
        } else {
            from = open + 1;
        }
    }
}

inline void SetNetworkTimeOut(int seconds) {
    TheServerState().networkTimeOut.store(seconds, std::memory_order_relaxed);
}

}  // namespace sorvane::testsupport
