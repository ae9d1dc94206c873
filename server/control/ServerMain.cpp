// The process frame of the server: run mode, start-up order, waiting, shutdown order.
#include "server/control/ServerMain.h"

#include "cfgmate/cfgmate.h"
#include "messages/MessageIds.h"
#include "platform/EventSignal.h"
#include "platform/Home.h"
#include "platform/UniqueFd.h"
#include "platform/registry/Registry.h"
#include "server/control/ControlMessages.h"
#include "server/control/ServiceMode.h"
#include "server/diagnostics/EventReporter.h"
#include "server/diagnostics/Logger.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/dispatch/HandlerTable.h"
#include "server/net/ActiveConnections.h"
#include "server/net/Listener.h"
#include "server/net/ServeConnection.h"
#include "server/net/TreeRuntime.h"
#include "server/net/Workers.h"
#include "server/state/ServerState.h"
#include "server/window/WindowLoader.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace sorvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxTokenLength = 256;
constexpr int kExitStopped = 0;   // a stop that was asked for
constexpr int kExitFailed = 1;    // the server could not start, or not go on
// Workers that use a core at once (see WorkerPool): one, so that a busy core serves its
// connections one after the other instead of switching among a thread each, and a
// connection taken is never put aside for another's time slice. A worker that holds its
// place longer than kLongHold (held in a way no wait mark covers: a file read from the
// disk, a registry lock) lets one more a core through, so that the core goes on serving.
// kLongHold is well above what a request takes and above a scheduler's time slice, so
// that a worker merely preempted by another program lets nobody in. A port of several
// listening sockets (three cores or more) keeps two places a core: the kernel fills each
// socket's queue by its hash, and with one place a core the places of a socket whose
// queue ran dry would idle while another's queue grows.
constexpr unsigned kRunPlacesPerCore = 1;
constexpr unsigned kShardedPlacesPerCore = 2;
constexpr unsigned kLongHoldPlacesPerCore = 1;
constexpr std::chrono::microseconds kLongHold{5000};


// Everything that lives from the document trees' start to the end of the server.
struct Engine {
    Engine();

    // Never consumed: once done, the descriptor stays readable.
    void SignalDone() { doneEvent.Raise(); }
    bool DoneSignalled() const {
        pollfd done{doneEvent.fd(), POLLIN, 0};
        return ::poll(&done, 1, 0) == 1;
    }
    void StopServer();
    int StartDocumentTrees();

    platform::EventSignal doneEvent;
    ControlQueue controlQueue{true};
    TreeTable trees{RegistryTreeHooks()};
    WorkerPool workers;
    ControlHandler control;
    Listener listener;
    std::atomic<bool> listenerStarted{false};
};

WorkerHooks ServerWorkerHooks() {
    WorkerHooks hooks;
    hooks.serve = [](ConnectionTask& task) {
        return ServeConnection(task) != ServeOutcome::Aborted;
    };
    hooks.connectionStarted = &CountConnectionActive;
    hooks.connectionEnded = &CountConnectionInactive;
    hooks.workerEnding = &ReleaseWorkerContext;
    return hooks;
}

Engine::Engine()
    : workers(ServerWorkerHooks()),
      control(trees, ControlHooks{&ReportServiceStatus, [this] { StopServer(); }, {}, {}}),
      listener(
          trees, workers, controlQueue,
          [this](const ControlMessage& message) { return control.HandleControlMessage(message); },
          [this] { SignalDone(); }) {
    workers.SetRunLimit(kRunPlacesPerCore, 0, kLongHoldPlacesPerCore, kLongHold,
                        kShardedPlacesPerCore);
}

// The server was told to stop (control message, or no listener to tell).
void Engine::StopServer() {
    trees.StopAllTrees();
    workers.EndAll();
    ReportServiceStatus(SERVICE_STOP_PENDING, 2);
    RequestLoggerStop();
    ReportServiceStatus(SERVICE_STOP_PENDING, 3);
}

// Loads the trees, opens the listeners of those that start automatically and starts the
// listener thread. Returns 0 when the server runs, -1 when it ends at once (doneEvent has
// been signalled then).
int Engine::StartDocumentTrees() {
    auto endNow = [this] {
        RequestLoggerStop();
        SignalDone();
        return -1;
    };
    if (int error = listener.Init(); error != 0) {
        ReportServerEvent(error, MSG_OUT_OF_MEMORY);
        return endNow();
    }
    std::int32_t count = 0;
    if (RMGetTreeCount(&count) != RM_OK) {
        ReportServerEvent(EIO, MSG_TREE_LIST_FAILED, "RMGetTreeCount");
        return endNow();
    }
    std::vector<std::int32_t> ids(static_cast<std::size_t>(count > 0 ? count : 0));
    std::int32_t listed = 0;
    if (count > 0 && RMGetTreeList(count, ids.data(), &listed) != RM_OK) {
        ReportServerEvent(EIO, MSG_TREE_LIST_FAILED, "RMGetTreeList");
        return endNow();
    }
    ids.resize(static_cast<std::size_t>(listed));

    ReportServiceStatus(SERVICE_START_PENDING, 5);
    TheServerState().serverStatus.store(RM_STATUS_RUNNING);
    RMSetServerStatus(0, RM_STATUS_RUNNING);

    std::size_t configured = 0;
    for (std::int32_t id : ids) {
        ++configured;
        std::int32_t stored = RM_STATUS_STOPPED;
        if (trees.LoadTree(id, &stored) != RM_OK) {
            ReportServerEvent(0, MSG_TREE_LOAD_FAILED, std::to_string(id));
            RMSetServerStatus(id, RM_STATUS_STOPPED);
            continue;
        }
        TreeRuntime* tree = trees.Find(id);
        if (stored == RM_STATUS_RUNNING) {
            if (trees.OpenListener(*tree) != 0) {
                trees.StopTree(*tree);
                trees.DestroyTree(id);
            }
        } else {
            trees.ReportStatus(id, RM_STATUS_STOPPED);
        }
    }

    if (trees.Empty()) {
        // No tree at all, or none of those configured could start (each said why).
        ReportServerEvent(0, configured == 0 ? MSG_NO_TREES : MSG_NO_TREE_STARTED);
        return endNow();
    }
    // Where it can be reached and where it writes, for the one who started it.
    for (std::int32_t id : trees.Ids()) {
        const TreeRuntime* tree = trees.Find(id);
        if (tree == nullptr || tree->Status() != RM_STATUS_RUNNING) continue;
        ReportServerEventInserts(0, MSG_TREE_ANSWERS, {tree->props.treeName, tree->props.hostIP,
                                                 std::to_string(tree->props.port)});
    }
    {
        const ServerProps props = TheServerState().Props();
        ReportServerEventInserts(0, MSG_LOG_FILES, {props.accessLog, props.errorLog, props.debugLog});
    }
    ReportServiceStatus(SERVICE_START_PENDING, 6);
    if (int error = listener.Start(); error != 0) {
        ReportServerEvent(error, MSG_THREAD_FAILED, "Listener");
        StopServer();
        SignalDone();
        return -1;
    }
    listenerStarted.store(true);
    return 0;
}

std::mutex engineLock;
Engine* theEngine = nullptr;

void ApplyOptions(const CommandLineOptions& options) {
    ServerState& state = TheServerState();
    for (const std::string& library : options.libraries) {
        if (::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
            ReportServerEvent(errno != 0 ? errno : ENOENT, MSG_LIBRARY_LOAD_FAILED, library);
        }
    }
    if (options.reverseDNS) state.reverseDNS.store(1);
    if (options.debugMaskGiven) {
        state.debugMask.store(static_cast<std::int32_t>(options.debugMask));
    }
}

// Blocks the signals the server acts on in every thread; the main thread takes them from
// a signalfd. A SIGHUP that the server inherited as ignored (nohup) stays ignored.
platform::UniqueFd TakeOverSignals() {
    ::signal(SIGPIPE, SIG_IGN);
    // A log that reaches the file-size limit fails its write (EFBIG) like a full disk;
    // it does not end the server.
    ::signal(SIGXFSZ, SIG_IGN);
    struct sigaction hangUp{};
    const bool hangUpIgnored = ::sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler == SIG_IGN;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGUSR1);
    if (!hangUpIgnored) sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return platform::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

// How long the main thread waits for a stop it asked for before it cuts what is left:
// the listener's grace for the requests in progress (StopTimeOut), the time it takes to
// cut them, and a margin.
std::chrono::milliseconds ClosingLimit() {
    return std::chrono::milliseconds(TheServerState().StopTimeOutMs()) + std::chrono::seconds(10);
}

// Waits for doneEvent, turning signals into the ways the server ends. Returns true when
// doneEvent was signalled, false when the wait for a closing server ran out.
//
// SIGINT, SIGTERM (and SIGHUP in application mode, the terminal gone) stop the server:
// new connections are refused, those without a request close, requests in progress get
// StopTimeOut. The second of them, or SIGQUIT at any time, cuts every connection at once
// (ForceExit). SIGUSR1 reopens the logs.
bool WaitForEnd(Engine& engine, int signals) {
    ServerState& state = TheServerState();
    bool closing = false;
    Clock::time_point closingDeadline{};
    for (;;) {
        int timeoutMs = -1;
        if (closing) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                closingDeadline - Clock::now());
            if (left.count() <= 0) return engine.DoneSignalled();
            timeoutMs = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        pollfd waits[2] = {{engine.doneEvent.fd(), POLLIN, 0}, {signals, POLLIN, 0}};
        int ready = ::poll(waits, signals >= 0 ? 2 : 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (waits[0].revents & POLLIN) return true;
        if (ready <= 0 || !(waits[1].revents & POLLIN)) continue;

        signalfd_siginfo info;
        if (::read(signals, &info, sizeof info) != sizeof info) continue;
        const auto signo = static_cast<int>(info.ssi_signo);
        if (signo == SIGUSR1) {
            // logrotate's postrotate: the logs are opened again by their names.
            RequestLogReopen();
            continue;
        }
        // A service has no terminal to lose: a hang-up is not a stop.
        if (signo == SIGHUP && state.serviceMode) continue;
        if (signo == SIGQUIT || closing) {
            // Cut what is open now instead of awaiting it.
            state.forceExit.store(1);
            if (closing) continue;
        }
        closing = true;
        closingDeadline = Clock::now() + ClosingLimit();
        if (state.serviceMode) {
            ServiceControlHandler(1);
            continue;
        }
        // Closing the window: the listener stops every tree and awaits the requests in
        // progress; the logger stops after it so that their lines are written.
        if (!engine.listener.StopEventExists()) return engine.DoneSignalled();
        engine.listener.RequestStop();
    }
}

constexpr const char* kUsage =
    "Usage: pelorin [/x MASK] [/r] [/l LIBRARY]...   (application mode)\n"
    "       pelorin 1 Serv                          (service mode, as systemd runs it)\n"
    "\n"
    "Serves the document trees of the home named by PELORIN_HOME (default\n"
    "/var/lib/pelorin); pelorin-setup --home DIR makes one.\n"
    "\n"
    "  /x MASK     trace mask for the debug log (0x1000 requests, 0x2000 socket I/O,\n"
    "              0x40 CGI, 0x40000 connections), instead of DebugMask\n"
    "  /r          name clients by their host names in the logs (ReverseDNS)\n"
    "  /l LIBRARY  load a shared library at start\n"
    "  --no-window run without the window even where a display is (DISPLAY,\n"
    "              WAYLAND_DISPLAY); --window shows it anyway (QT_QPA_PLATFORM)\n"
    "\n"
    "Signals: SIGINT or SIGTERM stop (requests in progress get StopTimeOut seconds, 5\n"
    "by default; a second one cuts them), SIGQUIT stops and cuts at once, SIGUSR1\n"
    "reopens the logs, SIGHUP stops in application mode unless it was ignored (nohup).\n"
    "Exit status: 0 after a requested stop, 1 when the server could not start or run.\n";

bool WantsUsage(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "--help" || word == "-h" || word == "/?" || word == "-?") return true;
    }
    return false;
}

// What a home needs before the server may use it (its machine hive: the logs may be
// configured anywhere), as the missing part's path relative to the home; empty when the
// home is there.
std::string MissingHomePart(const std::string& home) {
    constexpr const char* kMachineHive = "registry/machine.db";
    struct stat status{};
    if (::stat((home + "/" + kMachineHive).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return kMachineHive;
    }
    return std::string();
}

void PrintEventsToConsole(const ReportedEvent& event) {
    std::fprintf(stderr, "pelorin: %s\n", event.text.c_str());
}

}  // namespace

CommandLineOptions ParseCommandLineOptions(const std::vector<std::string>& arguments) {
    CommandLineOptions options;
    std::vector<std::string> tokens;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        tokens.push_back(arguments[i].substr(0, kMaxTokenLength));
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        if (token.size() < 2 || (token[0] != '/' && token[0] != '-')) continue;
        switch (token[1]) {
        case 'l':
            if (i + 1 < tokens.size()) options.libraries.push_back(tokens[++i]);
            break;
        case 'r':
            options.reverseDNS = true;
            break;
        case 'x':
            if (i + 1 >= tokens.size()) return options;
            options.debugMask =
                static_cast<std::uint32_t>(std::strtoul(tokens[++i].c_str(), nullptr, 0));
            options.debugMaskGiven = true;
            break;
        default:
            break;
        }
    }
    return options;
}

void ServiceControlHandler(std::uint32_t control) {
    std::lock_guard guard(engineLock);
    Engine* engine = theEngine;
    switch (control) {
    case 1:
    case 5:
        if (engine == nullptr) return;
        // systemd hears at once that the stop has begun (it may await connections).
        ReportServiceStatus(SERVICE_STOP_PENDING, 1);
        if (engine->listener.StopEventExists()) engine->listener.RequestStop();
        else if (!engine->listenerStarted.load()) engine->StopServer();
        return;
    case 2: {
        if (engine == nullptr) return;
        ReportServiceStatus(SERVICE_PAUSE_PENDING, 1);
        ControlMessage pause{};
        pause.id = RM_DT_PAUSE;
        engine->control.HandleControlMessage(pause);
        return;
    }
    case 3: {
        if (engine == nullptr) return;
        ReportServiceStatus(SERVICE_CONTINUE_PENDING, 1);
        ControlMessage resume{};
        resume.id = RM_DT_START;
        engine->control.HandleControlMessage(resume);
        return;
    }
    case 4: {
        std::int32_t status = ServerStatus();
        ReportServiceStatus(status == RM_STATUS_PAUSED    ? SERVICE_PAUSED
                            : status == RM_STATUS_RUNNING ? SERVICE_RUNNING
                                                          : SERVICE_STOPPED);
        return;
    }
    default:
        return;
    }
}

namespace {

// The insert of the attach failure: the result, and for a failure of the store (a Win32
// code, below the registry manager's own codes) its file and what is wrong with it.
std::string AttachFailureText(std::int32_t result) {
    std::string text = std::to_string(result);
    if (result > 0 && result < 0x10000000) {
        text += ": " + platform::reg::HiveFilePath(platform::reg::HKEY_LOCAL_MACHINE) + ": " +
                platform::reg::RegistryErrorText(result);
    }
    return text;
}

}  // namespace

int ServerMain(const std::vector<std::string>& arguments) {
    ServerState& state = TheServerState();
    platform::UniqueFd signals = TakeOverSignals();

    if (state.serviceMode) {
        ReportServiceStatus(SERVICE_START_PENDING, 1);
        if (std::getenv("TEMP") == nullptr) {
            char here[4096];
            if (::getcwd(here, sizeof here) != nullptr) ::setenv("TEMP", here, 1);
        }
    }

    auto engine = std::make_unique<Engine>();
    if (!engine->controlQueue.valid() || !engine->doneEvent) {
        ReportServerEvent(errno, MSG_OUT_OF_MEMORY);
        ReportServiceStatus(SERVICE_STOPPED);
        return kExitFailed;
    }
    SetControlQueue(&engine->controlQueue);

    std::int32_t result = RMInitConfig(RM_ROLE_SERVER, state.serviceMode, RM_SERVER_IGNORE_MASK,
                                       &OnRegistryMessage);
    if (result != RM_OK) {
        ReportServerEvent(0, MSG_CONFIG_ATTACH_FAILED, AttachFailureText(result));
        SetControlQueue(nullptr);
        ReportServiceStatus(SERVICE_STOPPED);
        return kExitFailed;
    }
    if (int error = StartBusyIdleNotifier(); error != 0) {
        ReportServerEvent(error, MSG_THREAD_FAILED, "BusyIdle");   // they go out from the workers then
    }
    auto stopExit = [&] {
        SetControlQueue(nullptr);
        RMSetServerStatus(0, RM_STATUS_STOPPED);
        RMTermConfig();
        ReportServiceStatus(SERVICE_STOPPED);
    };

    // Sockets need no start-up on Linux, and the 1.1 version check always passes.
    ReportServiceStatus(SERVICE_START_PENDING, 3);
    char hostName[256] = {};
    ::gethostname(hostName, sizeof hostName - 1);
    state.hostName = hostName;

    ServerProps props;
    std::memset(&props, 0, sizeof props);
    result = RMGetServerProps(&props);
    state.SetProps(props);
    {
        ServerRunProps runProps{};
        // A value of the wrong type keeps its default; the others still count.
        RMGetServerRunProps(&runProps);
        state.SetRunProps(runProps);
    }
    StartLogger(LogSettingsOf(props), LoggerOptions{state.serviceMode != 0, [] {
                    std::lock_guard guard(engineLock);
                    if (theEngine == nullptr) return;
                    if (theEngine->listener.StopEventExists()) theEngine->listener.RequestStop();
                    else theEngine->SignalDone();
                }, &ReportLoggerEvent});
    if (result != RM_OK) {
        ReportServerEvent(0, MSG_SERVER_PROPS_FAILED, std::to_string(result));
        RequestLoggerStop();
        JoinLogger();
        StopBusyIdleNotifier(std::chrono::seconds(2));
        stopExit();
        return kExitFailed;
    }
    if (!state.serviceMode) {
        ApplyOptions(ParseCommandLineOptions(arguments));
        ApplyLogSettings(LogSettingsOf(state.Props()));
    }
    ReportServiceStatus(SERVICE_START_PENDING, 2);
    ReportServiceStatus(SERVICE_START_PENDING, 4);

    {
        std::lock_guard guard(engineLock);
        theEngine = engine.get();
    }
    RunStartHooks();
    const bool started = engine->StartDocumentTrees() == 0;
    if (started) ReportServiceStatus(SERVICE_RUNNING);
    if (started) MinimizeServerWindow();

    bool ended = WaitForEnd(*engine, signals.get());
    if (!ended) {
        // The wait for open connections ran out: cut them and give the listener a moment.
        state.forceExit.store(1);
        pollfd done{engine->doneEvent.fd(), POLLIN, 0};
        ended = ::poll(&done, 1, 3000) == 1;
    }
    if (ended) engine->listener.Join();
    if (LoggerRunning()) RequestLoggerStop();
    JoinLogger();
    {
        std::lock_guard guard(engineLock);
        theEngine = nullptr;
    }
    bool workersEnded = ended && engine->workers.WaitAllEnded(Clock::now() + std::chrono::seconds(3));
    if (!StopBusyIdleNotifier(std::chrono::seconds(2))) {
        // A busy/idle message is stuck on a Control Center that does not read its queue;
        // detaching under the send would pull the queue away from it.
        std::fflush(nullptr);
        ::_exit(started ? kExitStopped : kExitFailed);
    }
    stopExit();
    if (!workersEnded) {
        // A thread still runs in code that needs the engine: leave without tearing it down.
        std::fflush(nullptr);
        ::_exit(started ? kExitStopped : kExitFailed);
    }
    return started ? kExitStopped : kExitFailed;
}

int ProcessEntry(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    ServerState& state = TheServerState();
    state.useTransmitFile = 1;
    state.isNT = 1;

    if (WantsUsage(arguments)) {
        std::fputs(kUsage, stdout);
        return kExitStopped;
    }
    // The server never makes a home: opening the registry of a missing one would create
    // an empty hive that looks like a home to everyone afterwards.
    if (std::string missing = MissingHomePart(platform::HomeDir()); !missing.empty()) {
        std::fprintf(stderr,
                     "pelorin: no home at %s (%s is missing).\n"
                     "pelorin: make one with: pelorin-setup --home %s --application\n"
                     "pelorin: or name another with PELORIN_HOME.\n",
                     platform::HomeDir().c_str(), missing.c_str(), platform::HomeDir().c_str());
        return kExitFailed;
    }

    MessageLoadReport report;
    if (LoadMessageTable(&report) != 0) {
        // System log only: there is no table to format a debug line with.
        ReportServerEvent(report.systemError, report.eventId, report.insert);
        std::fprintf(stderr, "pelorin: cannot load the message texts from %s%s%s\n",
                     report.path.c_str(), report.debugLine.empty() ? "" : ": ",
                     report.debugLine.c_str());
        return kExitFailed;
    }
    state.serviceMode = state.isNT && HasServiceMarker(arguments) ? 1 : 0;
    if (!state.serviceMode) SetEventObserver(&PrintEventsToConsole);
    if (!state.serviceMode && WantsWindow(arguments)) OpenServerWindow();
    const int exitCode = ServerMain(arguments);
    CloseServerWindow();
    SetEventObserver({});
    return exitCode;
}

}  // namespace sorvane
