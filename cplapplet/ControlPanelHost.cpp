// The Control Panel's side of an applet library.
#include "cplapplet/ControlPanelHost.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

namespace ambercpl {

void ControlPanelHost::LibraryCloser::operator()(void* handle) const {
    if (handle) ::dlclose(handle);
}

ControlPanelHost::~ControlPanelHost() { Unload(); }

// Drops the library loaded before, so after a failure the host holds no library and no applets.
bool ControlPanelHost::Load(const std::string& libraryPath, void* hostWindow, std::string& error) {
    Unload();
    library.reset(::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library) {
        // dlerror() hands out its message once and then clears it, so the pointer is kept and
        // tested instead of calling twice.
        const char* why = ::dlerror();
        error = why ? why : ("cannot load " + libraryPath);
        return false;
    }
    entry = reinterpret_cast<CplAppletFunction>(::dlsym(library.get(), "CPlApplet"));
    if (!entry) {
        error = libraryPath + " has no CPlApplet";
        library.reset();
        return false;
    }
    window = hostWindow;
    // After a refusal the entry is cleared and `initialised` stays false, so a later Unload()
    // sends neither CPL_STOP nor CPL_EXIT.
    if (entry(window, CPL_INIT, 0, 0) == 0) {
        error = libraryPath + " refused to start";
        entry = nullptr;
        library.reset();
        return false;
    }
    initialised = true;
    const int32_t count = entry(window, CPL_GETCOUNT, 0, 0);
    // At most 64 applets are asked, whatever the library answers; a zero or negative count leaves
    // the list empty.
    for (int32_t index = 0; index < count && index < 64; ++index) {
        NEWCPLINFO info;
        // Fields the applet leaves alone then read as zero or as empty text.
        std::memset(&info, 0, sizeof info);
        info.size = sizeof info;
        entry(window, CPL_NEWINQUIRE, index, reinterpret_cast<intptr_t>(&info));
        // Ends both texts inside their arrays, because the std::string copies below read up to a
        // zero byte.
        info.name[sizeof info.name - 1] = '\0';
        info.info[sizeof info.info - 1] = '\0';
        applets.push_back({index, info.appletData, info.icon, info.name, info.info});
    }
    return true;
}

void ControlPanelHost::Open(std::size_t position) {
    if (!entry || position >= applets.size()) return;
    entry(window, CPL_DBLCLK, applets[position].index, applets[position].appletData);
}

void ControlPanelHost::Unload() {
    if (entry && initialised) {
        // The stops and the exit call into the library, so they come before library.reset(). A
        // second Unload() finds no entry and sends nothing.
        for (const AppletEntry& applet : applets) entry(window, CPL_STOP, applet.index, applet.appletData);
        entry(window, CPL_EXIT, 0, 0);
    }
    initialised = false;
    entry = nullptr;
    applets.clear();
    library.reset();
}

std::string DefaultAppletPath(const std::string& programDir) {
    const std::string installed = programDir + "/../" PELORIN_LIBDIR "/pelorin/ambercpl.cpl";
    // Only the installed path is probed. The build tree's path is returned untested, and Load()
    // reports it if nothing is there.
    if (::access(installed.c_str(), R_OK) == 0) return installed;
    return programDir + "/../lib/ambercpl.cpl";
}

}  // namespace ambercpl
