// The Control Panel's side of an applet library: loads it, speaks the message sequence
// (CPL_INIT, CPL_GETCOUNT, CPL_NEWINQUIRE; CPL_DBLCLK per opening; CPL_STOP, CPL_EXIT)
// and unloads it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cplapplet/Cpl.h"

namespace ambercpl {

struct AppletEntry {
    int index = 0;
    int appletData = 0;
    int icon = 0;
    std::string name;
    std::string info;
};

class ControlPanelHost {
public:
    ControlPanelHost() = default;
    ControlPanelHost(const ControlPanelHost&) = delete;
    ControlPanelHost& operator=(const ControlPanelHost&) = delete;
    // Sends CPL_STOP and CPL_EXIT when the library was initialised, then unloads it.
    ~ControlPanelHost();

    // Loads the library and asks it for its applets; false with `error` set when it
    // cannot be loaded, has no CPlApplet, or refuses CPL_INIT.
    bool Load(const std::string& libraryPath, void* window, std::string& error);
    const std::vector<AppletEntry>& Applets() const { return applets; }
    // CPL_DBLCLK for the applet at `position` in Applets().
    void Open(std::size_t position);
    void Unload();

private:
    struct LibraryCloser {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, LibraryCloser> library;
    CplAppletFunction entry = nullptr;
    void* window = nullptr;
    bool initialised = false;
    std::vector<AppletEntry> applets;
};

// The applet library beside the program: <bin>/../lib/pelorin/ambercpl.cpl when
// installed, <bin>/../lib/ambercpl.cpl in a build tree.
std::string DefaultAppletPath(const std::string& programDir);

}  // namespace ambercpl
