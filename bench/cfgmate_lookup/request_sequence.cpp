// The registry manager's share of one request, as a server worker asks it: for each of
// the five directory levels of /docs/2026/reports/q4/index.html RMIsAlias, RMTestUser and
// RMTestHostAddress (and RMTestHostName where the address decides nothing), then one
// RMGetExtMIMEType. The tree has 50 aliases and 20 restricted directories; the MIME
// table has 200 lines. ns_per_request is each thread's own time per request, averaged
// over the threads. A request that passes a user-restricted level pays one crypt there:
// BM_RequestSequenceWithPassword and BM_TestUserPassword show that cost apart.
#include "cfgmate/cfgmate.h"
#include "platform/registry/Registry.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace reg = platform::reg;
using platform::BYTE;
using platform::DWORD;

constexpr const char* kRoot = "SOFTWARE\\Tarnvale\\Pelorin";
constexpr const char* kTree = "Parameters\\DocumentTrees\\1";
constexpr int kAliases = 50;
constexpr int kRestricted = 20;
constexpr int kMimeLines = 200;

// The directory levels of the request, from the root down.
const char* const kOpenLevels[] = {"", "/docs", "/docs/2026", "/docs/2026/reports",
                                   "/docs/2026/reports/q4"};
// As deep as the open path, so both sequences walk five levels. The user list sits at the
// "reports" level.
const char* const kGuardedLevels[] = {"", "/staff", "/staff/2026", "/staff/2026/reports",
                                      "/staff/2026/reports/q4"};

void SetDword(reg::HKEY key, const char* name, std::int32_t value) {
    reg::RegSetValueEx(key, name, reg::REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
}
// Unlike SetString in lookup_bench.cpp, the length here counts the terminating null.
void SetString(reg::HKEY key, const char* name, const std::string& text) {
    reg::RegSetValueEx(key, name, reg::REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
}
// Lays the entries out as REG_MULTI_SZ: each ends in a null and one more null ends the list.
// {"bob", "carol"} becomes 4 + 6 + 1 = 11 bytes. An empty entry would look like the end of the
// list.
void SetList(reg::HKEY key, const char* name, const std::vector<std::string>& entries) {
    std::string data;
    // The null is added as a char; as a string literal "\0" it would count as empty and add
    // nothing.
    for (const auto& entry : entries) data += entry + '\0';
    data += '\0';
    reg::RegSetValueEx(key, name, reg::REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()));
}
reg::UniqueKey Create(const std::string& path) {
    reg::UniqueKey key;
    DWORD disposition = 0;
    reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, (std::string(kRoot) + "\\" + path).c_str(),
                        key.out(), &disposition);
    return key;
}

// A server attached to one tree configured as above. Attaching detaches whatever this
// benchmark program had attached before.
class RequestInstallation {
public:
    RequestInstallation() {
        char pattern[] = "/tmp/cfgmate-request-XXXXXX";
        home = mkdtemp(pattern);
        setenv("PELORIN_HOME", home.c_str(), 1);
        // The static installation of lookup_bench.cpp may still be attached, as it lives until
        // exit. It is detached before its hives are closed and the new home is filled.
        RMTermConfig();
        reg::RegCloseHives();

        std::ofstream mime(home + "/mime.types");
        for (int i = 0; i < kMimeLines; ++i) {
            // The one extension the benchmarks ask for stands in the middle, with 100 lines before
            // it. It takes the place of ".x100", so the table keeps its 200 lines.
            if (i == kMimeLines / 2) mime << ".html\ttext/html\t\n";
            else mime << ".x" << i << "\tapplication/x-type" << i << "\t\n";
        }
        // The stream is still in scope at the attach below, so without this close the end of the
        // table could still sit in its buffer.
        mime.close();

        reg::UniqueKey server = Create("Parameters\\Server");
        SetString(server.get(), "MIMETypes", home + "/mime.types");
        SetString(server.get(), "DefaultMIMEType", "application/octet-stream");
        Create("Parameters\\DocumentTrees");
        reg::UniqueKey tree = Create(kTree);
        SetString(tree.get(), "TreeName", "Bench");
        SetDword(tree.get(), "TreeStatus", RM_STATUS_STOPPED);
        // The tree's root directory is a key whose own name is "/", and the directories hang below
        // it.
        const std::string rootDir = std::string(kTree) + "\\/";
        Create(rootDir);

        std::vector<std::string> index;
        for (int i = 0; i < kAliases; ++i) {
            // Odd numbers are CGI and even ones Standard, 25 of each. The type is both the name of
            // the value holding the target and the end of the index entry: alias 7 has a value
            // "CGI" with /srv/alias7 and is listed as "/alias7/CGI".
            const char* type = i % 2 ? "CGI" : "Standard";
            std::string url = "/alias" + std::to_string(i);
            reg::UniqueKey key = Create(rootDir + "\\alias" + std::to_string(i));
            SetString(key.get(), type, "/srv/alias" + std::to_string(i));
            index.push_back(url + "/" + type);
        }
        // The index is a value of the tree itself and has to name the same aliases as the keys
        // made in the loop.
        SetList(tree.get(), "Alias", index);

        reg::UniqueKey users = Create(std::string(kTree) + "\\<Users>");
        SetString(users.get(), "alice", "abJnggxhB/yWI");   // "password"
        reg::UniqueKey groups = Create(std::string(kTree) + "\\<Groups>");
        // alice is left out of the group on purpose of the test: in the guarded list below she
        // matches by her own entry, not through "staff".
        SetList(groups.get(), "staff", {"bob", "carol"});

        // A host restriction on the open path, a user restriction on the guarded one,
        // and the rest of the 20 elsewhere in the tree.
        {
            reg::UniqueKey key = Create(rootDir + "\\docs\\2026\\<Permissions>");
            SetDword(key.get(), "AllowAllHosts", 1);
            SetList(key.get(), "Hosts", {"10.9.9.9", ".blocked.example.com"});
        }
        {
            reg::UniqueKey key = Create(rootDir + "\\staff\\2026\\reports\\<Permissions>");
            // With 0 the list names those who are let in. The first character tells the kind of
            // entry: "0staff" is a group from <Groups>, "1alice" a user from <Users>.
            SetDword(key.get(), "AllowUserGroup", 0);
            SetList(key.get(), "Users", {"0staff", "1alice"});
        }
        // Starts at 2 because the two restrictions above count towards the 20. The directories
        // private2 to private19 lie on neither request path.
        for (int i = 2; i < kRestricted; ++i) {
            reg::UniqueKey key = Create(rootDir + "\\private" + std::to_string(i) + "\\<Permissions>");
            SetDword(key.get(), "AllowUserGroup", 0);
            SetList(key.get(), "Users", {"1alice"});
        }
        // The deepest level of both paths exists as a key but has no permissions of its own.
        Create(rootDir + "\\docs\\2026\\reports\\q4");
        Create(rootDir + "\\staff\\2026\\reports\\q4");

        if (RMInitConfig(RM_ROLE_SERVER, RM_INSTALL_APPLICATION, RM_SERVER_IGNORE_MASK, nullptr) !=
            RM_OK) {
            std::fprintf(stderr, "cannot attach in %s\n", home.c_str());
            std::exit(1);
        }
    }
    ~RequestInstallation() {
        RMTermConfig();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

private:
    std::string home;
};

RequestInstallation& TheRequestInstallation() {
    static RequestInstallation installation;
    return installation;
}

// inet_pton leaves the address in network byte order, and it is passed on that way. Converted once
// at startup, so the conversion is not in the measured time.
const std::uint32_t kClient = [] {
    in_addr address{};
    inet_pton(AF_INET, "10.0.0.1", &address);
    return address.s_addr;
}();

// One request through the five levels; false when something refused it.
template <std::size_t N>
bool Request(const char* const (&levels)[N], const char* user, const char* password) {
    char destination[4096], mimeType[4096], encoding[4096];
    bool admitted = true;
    // A refusal does not end the loop: all levels are asked, so the amount of work doesn't depend
    // on where one happens.
    for (const char* level : levels) {
        int32_t type = 0, answer = 0;
        RMIsAlias(1, level, &type, destination);
        RMTestUser(1, level, user, password, &answer);
        // The user's answer is taken into account here because the host test overwrites the same
        // variable.
        admitted &= answer == RM_ACCESS_ALLOWED;
        RMTestHostAddress(1, level, kClient, &answer);
        // Replaces the undecided answer, so the check below sees the final one. Without this step
        // RM_ACCESS_TEST_NAME would count as a refusal.
        if (answer == RM_ACCESS_TEST_NAME) RMTestHostName(1, level, "client.example.com", &answer);
        admitted &= answer == RM_ACCESS_ALLOWED;
    }
    encoding[0] = '\0';
    RMGetExtMIMEType(".html", mimeType, encoding);
    benchmark::DoNotOptimize(mimeType);
    return admitted;
}

// Body does one unit of work and returns whether the outcome was the expected one, so a benchmark
// can't report a good time for requests that were turned away.
template <class Body>
void RunRequests(benchmark::State& state, Body body) {
    TheRequestInstallation();
    std::chrono::steady_clock::time_point start;
    bool first = true;
    for (auto _ : state) {
        if (first) {
            start = std::chrono::steady_clock::now();
            first = false;
        }
        if (!body()) {
            // The library then reports an error for this run instead of a time. SkipWithError does
            // not leave the loop by itself, hence the break.
            state.SkipWithError("the request was refused");
            break;
        }
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The divisor is held at 1 or more, so a run without iterations doesn't divide by zero.
    state.counters["ns_per_request"] = benchmark::Counter(
        std::chrono::duration<double, std::nano>(elapsed).count() /
            static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)),
        benchmark::Counter::kAvgThreads);
}

void BM_RequestSequence(benchmark::State& state) {
    // The password is handed over here too, but this path has no user list, so the crypt is not
    // part of the figure.
    RunRequests(state, [] { return Request(kOpenLevels, "alice", "password"); });
}

void BM_RequestSequenceWithPassword(benchmark::State& state) {
    RunRequests(state, [] { return Request(kGuardedLevels, "alice", "password"); });
}

void BM_TestUserPassword(benchmark::State& state) {
    RunRequests(state, [] {
        int32_t answer = 0;
        // Asks only the level that holds the user list, without the aliases, hosts and other
        // levels of the full sequence.
        RMTestUser(1, "/staff/2026/reports", "alice", "password", &answer);
        return answer == RM_ACCESS_ALLOWED;
    });
}

void BM_ExtMimeType(benchmark::State& state) {
    RunRequests(state, [] {
        char mimeType[256], encoding[256];
        RMGetExtMIMEType(".html", mimeType, encoding);
        // The comparison proves that the table line was found: the configured default,
        // application/octet-stream, would fail it.
        return std::strcmp(mimeType, "text/html") == 0;
    });
}

void AllCores(benchmark::internal::Benchmark* b) {
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    b->Threads(1);
    // Skipped on a single core, where it would repeat the run above, and when the count is unknown
    // and comes back as 0.
    if (cores > 1) b->Threads(cores);
    b->UseRealTime();
}

BENCHMARK(BM_RequestSequence)->Apply(AllCores);
BENCHMARK(BM_RequestSequenceWithPassword)->Apply(AllCores);
BENCHMARK(BM_TestUserPassword)->Apply(AllCores);
BENCHMARK(BM_ExtMimeType)->Apply(AllCores);

}  // namespace
