// Cache lookups under the reader side of CacheLock: a tree's data props and a deep key
// path, on 1, 4 and all cores, with and without the watcher applying a change every
// millisecond. The counter ns_per_lookup is each thread's own time per lookup,
// averaged over the threads.
#include "cfgmate/ConfigCache.h"
#include "cfgmate/cfgmate.h"
#include "platform/registry/Registry.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace reg = platform::reg;
using platform::BYTE;
using platform::DWORD;

constexpr const char* Root = "SOFTWARE\\Tarnvale\\Pelorin";
// The middle one of the three slashes is the key named "/" under tree 7, the outer two are
// separators. The path has to match the deep key that Installation creates, or the lookup would
// search for something that isn't there.
constexpr const char* DeepPath = "Parameters/DocumentTrees/7///docs/2026/reports/q4/drafts/<Permissions>";
constexpr int TreeCount = 12;

void SetDword(reg::HKEY key, const char* name, std::int32_t value) {
    reg::RegSetValueEx(key, name, reg::REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
}
void SetString(reg::HKEY key, const char* name, const std::string& text) {
    reg::RegSetValueEx(key, name, reg::REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                       static_cast<DWORD>(text.size()));
}
// The path is relative to Root. The key is handed back owned by a UniqueKey; callers that drop the
// result only want the key to exist.
reg::UniqueKey Create(const std::string& path) {
    reg::UniqueKey key;
    DWORD disposition = 0;
    reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, (std::string(Root) + "\\" + path).c_str(), key.out(),
                        &disposition);
    return key;
}

// One attached process over a configuration of a dozen trees with some directories.
class Installation {
public:
    Installation() {
        char pattern[] = "/tmp/cfgmate-bench-XXXXXX";
        // mkdtemp writes the final name over the X's, so pattern has to be a writable array and
        // not a pointer to a literal.
        home = mkdtemp(pattern);
        // The home is switched and the hives closed before the first Create, so that the keys
        // below and the attach at the end work in the fresh directory.
        setenv("PELORIN_HOME", home.c_str(), 1);
        reg::RegCloseHives();
        reg::UniqueKey server = Create("Parameters\\Server");
        SetString(server.get(), "MIMETypes", home + "/mime.types");
        Create("Parameters\\DocumentTrees");
        for (int n = 1; n <= TreeCount; ++n) {
            std::string tree = "Parameters\\DocumentTrees\\" + std::to_string(n);
            reg::UniqueKey key = Create(tree);
            SetString(key.get(), "ServerHost", "host.example.com");
            SetString(key.get(), "HostIP", "10.0.0." + std::to_string(n));
            SetDword(key.get(), "Port", 8000 + n);
            SetDword(key.get(), "MaxConnections", 64);
            SetDword(key.get(), "Priority", 0);
            SetDword(key.get(), "AutoStart", RM_STATUS_RUNNING);
            SetDword(key.get(), "PhysicalPathOnError", 0);
            SetDword(key.get(), "TreeStatus", RM_STATUS_STOPPED);
            SetString(key.get(), "TreeAdmin", "webmaster@example.com");
            SetString(key.get(), "DocumentRoot", "/srv/www/site" + std::to_string(n));
            SetString(key.get(), "TreeName", "Site number " + std::to_string(n));
            // With the deep key after the loop this makes five permission keys per tree, 60 over
            // the twelve trees.
            for (const char* dir : {"cgi-bin", "icons", "images", "docs"}) {
                Create(tree + "\\/\\" + dir + "\\<Permissions>");
            }
            Create(tree + "\\/\\docs\\2026\\reports\\q4\\drafts\\<Permissions>");
        }
        // Attached only once the whole configuration is written. Without an attachment there is
        // nothing to measure, so a failure ends the program.
        if (RMInitConfig(RM_ROLE_SERVER, RM_INSTALL_APPLICATION, RM_SERVER_IGNORE_MASK, nullptr) != RM_OK) {
            std::fprintf(stderr, "cannot attach in %s\n", home.c_str());
            std::exit(1);
        }
    }
    ~Installation() {
        RMTermConfig();
        // The error_code overload reports a failed removal through ec instead of throwing a
        // filesystem error out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

private:
    std::string home;
};

Installation& TheInstallation() {
    // Benchmark threads arrive here together: the language lets one of them build the static while
    // the others wait, and it lives until the program exits.
    static Installation installation;
    return installation;
}

// Announces a change every millisecond; the watcher rereads the value from the registry
// and applies it under the writer side.
class Changer {
public:
    void Start() {
        // Set before the thread exists; otherwise the loop could find false and end at once.
        running = true;
        thread = std::thread([this] {
            ControlMessage message{};
            message.id = RM_VALUE_CHANGED;
            // Names a value of the tree that both benchmarks look up. The stored text is not
            // rewritten, so the lookups compete with the update but keep finding the same data.
            std::strcpy(message.payload.text, "Parameters\\DocumentTrees\\7\\TreeName");
            while (running) {
                RMBrdCastMessage(&message, 0);
                ++changes;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void Stop() {
        // The flag goes first, since join waits for the loop to see it after its current broadcast
        // and sleep. Joining also leaves the thread object free for the next Start: assigning to
        // one still joinable would terminate the program.
        running = false;
        if (thread.joinable()) thread.join();
    }
    std::atomic<long> changes{0};

private:
    std::atomic<bool> running{false};
    std::thread thread;
};

Changer changer;

template <class Lookup>
void RunLookups(benchmark::State& state, bool withChanges, Lookup lookup) {
    TheInstallation();
    // Every benchmark thread runs this function, but only thread 0 handles the shared changer. The
    // loop below starts for all threads together, so changes are already under way at the first
    // lookup.
    if (withChanges && state.thread_index() == 0) changer.Start();
    // Timed from the first lookup, after every thread has been let go.
    std::chrono::steady_clock::time_point start;
    bool first = true;
    for (auto _ : state) {
        if (first) {
            start = std::chrono::steady_clock::now();
            first = false;
        }
        lookup();
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    // kAvgThreads divides the sum over the threads by their number: four threads at 200 ns each
    // show 200, not 800.
    state.counters["ns_per_lookup"] = benchmark::Counter(
        std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(state.iterations()),
        benchmark::Counter::kAvgThreads);
    if (withChanges && state.thread_index() == 0) changer.Stop();
}

void TreeDataPropsLookup() {
    TreeDataProps props;
    benchmark::DoNotOptimize(RMGetTreeDataProps(7, &props));
    benchmark::DoNotOptimize(props);
}

void DeepKeyLookup() {
    // Built anew for each lookup, so entering and leaving the reader side is part of the measured
    // time. The result is used while the reader still exists.
    cfgmate::CacheReader reader;
    benchmark::DoNotOptimize(reader.Find(DeepPath, '/'));
}

void BM_TreeDataProps(benchmark::State& state) { RunLookups(state, false, TreeDataPropsLookup); }
void BM_TreeDataPropsWhileChanging(benchmark::State& state) { RunLookups(state, true, TreeDataPropsLookup); }
void BM_DeepKeyPath(benchmark::State& state) { RunLookups(state, false, DeepKeyLookup); }
void BM_DeepKeyPathWhileChanging(benchmark::State& state) { RunLookups(state, true, DeepKeyLookup); }

void Threads(benchmark::internal::Benchmark* b) {
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    b->Threads(1)->Threads(4);
    // Avoids running 4 threads twice on a four-core machine, and also covers a count of 0, which
    // means unknown. With 16 cores the runs are 1, 4 and 16.
    if (cores > 4) b->Threads(cores);
    b->UseRealTime();
}

BENCHMARK(BM_TreeDataProps)->Apply(Threads);
BENCHMARK(BM_TreeDataPropsWhileChanging)->Apply(Threads);
BENCHMARK(BM_DeepKeyPath)->Apply(Threads);
BENCHMARK(BM_DeepKeyPathWhileChanging)->Apply(Threads);

}  // namespace

// Supplies main for the whole program; request_sequence.cpp only registers its benchmarks.
BENCHMARK_MAIN();
