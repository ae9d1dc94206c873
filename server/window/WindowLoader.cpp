// Loads the window library beside the program and hands it the server's texts and state.
#include "server/window/WindowLoader.h"

#include "cfgmate/cfgmate.h"
#include "messages/MessageIds.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/net/ActiveConnections.h"
#include "server/state/ServerState.h"
#include "server/window/WindowHost.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sorvane {
namespace {

// Finds the window library relative to the running program, loads it, and starts the window with a
// host record made of the server's texts and three callbacks. The one loaded record keeps the
// library's entry points and the strings the host record points into. Minimising and closing work
// only after OpenServerWindow has succeeded; both test their pointer first, so a server without a
// window may call them too. Control comes back through the callbacks: the window asks for its
// title state, and closing it sends the process SIGTERM.
struct LoadedWindow {
    void* library = nullptr;
    PelorinWindowMinimizeFn minimize = nullptr;
    PelorinWindowStopFn stop = nullptr;
    // The texts the host record points into; they live as long as the window.
    std::string title, idle, busy, paused, caption, helpPage, controlCenter;
};
LoadedWindow loaded;

// The link names the running binary, so the result does not depend on the working directory. For
// /opt/pelorin/bin/server it is /opt/pelorin/bin, without a slash at the end; callers add their
// own.
std::string OwnFolder() {
    char path[4096];
    // readlink writes no NUL, so the string below is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    std::string text(path, static_cast<std::size_t>(length));
    return text.substr(0, text.rfind('/'));
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

int TitleState() {
    // Connections are tested before the pause: a paused server with one connection still open
    // reports busy.
    if (ActiveConnectionCount() > 0) return PELORIN_WINDOW_BUSY;
    if (ServerStatus() == RM_STATUS_PAUSED) return PELORIN_WINDOW_PAUSED;
    return PELORIN_WINDOW_IDLE;
}

void LaunchFailedText(const char* systemText, char* out, std::size_t size) {
    const std::string text = FormatMessage(MSG_CONTROL_CENTER_FAILED, std::string(systemText));
    // Cuts a long text to size - 1 bytes and ends it with a NUL, so the caller's buffer is not
    // overrun.
    std::snprintf(out, size, "%s", text.c_str());
}

// The window's close and Exit end the server through the main thread's signal wait.
void Closed(int force) {
    // Stored before the signal goes out, so the thread that SIGTERM wakes already finds the flag.
    // Force 0 leaves the flag as it is.
    if (force != 0) TheServerState().forceExit.store(1);
    ::kill(::getpid(), SIGTERM);
}

}  // namespace

bool WantsWindow(const std::vector<std::string>& arguments) {
    bool asked = false;
    // Index 0 is the program's name. --no-window returns at once, so it wins over --window in
    // either order and over a display.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--no-window") return false;
        if (arguments[i] == "--window") asked = true;
    }
    // A variable that is set but empty counts as no display.
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return asked || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

bool OpenServerWindow() {
    const std::string own = OwnFolder();
    std::string library;
    for (const std::string& candidate : {own + "/../lib/libpelorin-window.so",
                                         own + "/../" PELORIN_LIBDIR "/pelorin/libpelorin-window.so"}) {
        if (Exists(candidate)) {
            library = candidate;
            break;
        }
    }
    if (library.empty()) {
        std::fprintf(stderr, "pelorin: no window: libpelorin-window.so is not beside %s/../lib\n", own.c_str());
        return false;
    }
    // RTLD_NOW resolves the library's functions here, so an unresolved one fails now with a text
    // from dlerror, not at a later call.
    loaded.library = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (loaded.library == nullptr) {
        std::fprintf(stderr, "pelorin: no window: %s\n", ::dlerror());
        return false;
    }
    auto start = reinterpret_cast<PelorinWindowStartFn>(::dlsym(loaded.library, "PelorinWindowStart"));
    loaded.minimize = reinterpret_cast<PelorinWindowMinimizeFn>(::dlsym(loaded.library, "PelorinWindowMinimize"));
    loaded.stop = reinterpret_cast<PelorinWindowStopFn>(::dlsym(loaded.library, "PelorinWindowStop"));
    if (start == nullptr || loaded.minimize == nullptr || loaded.stop == nullptr) {
        std::fprintf(stderr, "pelorin: no window: %s lacks its functions\n", library.c_str());
        // One of the two pointers may have been found; clearing the record keeps later minimise
        // and close calls without effect.
        loaded = LoadedWindow{};
        return false;
    }
    // The texts must be in place before the host record takes their c_str() pointers, and must not
    // be assigned again while the window is open.
    loaded.title = FormatMessage(MSG_WINDOW_TITLE);
    loaded.idle = FormatMessage(MSG_TITLE_IDLE);
    loaded.busy = FormatMessage(MSG_TITLE_BUSY);
    loaded.paused = FormatMessage(MSG_TITLE_PAUSED);
    loaded.caption = FormatMessage(MSG_SERVER_CAPTION);
    loaded.helpPage = PELORIN_HELP_PAGE;
    if (Exists(own + "/help/webserve-13.html")) loaded.helpPage = own + "/help/webserve-13.html";
    loaded.controlCenter = Exists(own + "/ambercon") ? own + "/ambercon" : "ambercon";
    // The members are filled by position and the first seven have the same type, so two swapped
    // texts would still compile.
    const PelorinWindowHost host{loaded.title.c_str(),   loaded.idle.c_str(),     loaded.busy.c_str(),
                                 loaded.paused.c_str(),  loaded.caption.c_str(),  loaded.helpPage.c_str(),
                                 loaded.controlCenter.c_str(), &TitleState, &LaunchFailedText, &Closed};
    // The window's thread leaves the server's signals to the main thread's signalfd.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    // A new thread inherits the mask of the thread that creates it. The signals are therefore
    // blocked before start and the earlier mask is put back right after it, whether or not the
    // window was shown.
    for (int signo : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGHUP}) sigaddset(&blocked, signo);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const int shown = start(&host);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (shown != 0) {
        std::fprintf(stderr, "pelorin: no window: it could not be shown\n");
        loaded.minimize = nullptr;
        loaded.stop = nullptr;
        return false;
    }
    return true;
}

void MinimizeServerWindow() {
    if (loaded.minimize != nullptr) loaded.minimize();
}

void CloseServerWindow() {
    if (loaded.stop == nullptr) return;
    loaded.stop();
    // With both pointers cleared a second close returns at once and a late minimise does nothing.
    loaded.minimize = nullptr;
    loaded.stop = nullptr;
}

}  // namespace sorvane
