// ambercpl.cpl: the Control Panel applet that opens the Control Center of the service
// installation, found through the server's ImagePath.
#include "cplapplet/Cpl.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cplapplet/AppletStrings.h"
#include "platform/process/ChildProcess.h"
#include "platform/registry/Registry.h"

namespace ambercpl {
namespace {

namespace reg = platform::reg;

constexpr const char* kServerKey = "SYSTEM\\CurrentControlSet\\Services\\Pelorin\\Parameters\\Server";
constexpr std::size_t kPathSize = 1037;
constexpr std::size_t kMaxCaption = 80;
constexpr std::size_t kMaxMessage = 1024;
constexpr const char* kControlCenter = "ambercon";

// The two path buffers, there from an opening until CPL_EXIT.
struct Paths {
    std::string installDir;
    std::string controlCenter;
};
std::mutex pathsMutex;
std::unique_ptr<Paths> paths;

void CopyText(char* to, std::size_t size, std::string_view text) {
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(to, text.data(), length);
    to[length] = '\0';
}

// The message box of a failure, with the system's text for the code, else the
// applet's own string of that number; nothing when neither has a text.
void ReportError(long error) {
    std::string caption(AppletString(kCaptionId).substr(0, kMaxCaption));
    std::string_view text = SystemErrorText(error);
    if (text.empty()) text = AppletString(static_cast<int>(error));
    if (text.empty()) return;
    const std::string message(text.substr(0, kMaxMessage));
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QMessageBox box(QMessageBox::Critical, QString::fromUtf8(caption.c_str()), QString::fromUtf8(message.c_str()),
                        QMessageBox::Ok);
        box.setObjectName(QStringLiteral("appletError"));
        box.exec();
    } else {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), message.c_str());
    }
}

// Reads ImagePath and makes the installation folder and the Control Center's path.
long ReadInstallation(Paths& found) {
    reg::UniqueKey key;
    platform::LONG result = reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, kServerKey, key.out());
    if (result != platform::ERROR_SUCCESS) return result;
    std::string imagePath(kPathSize, '\0');
    platform::DWORD type = 0;
    platform::DWORD length = static_cast<platform::DWORD>(imagePath.size());
    result = reg::RegQueryValueEx(key.get(), "ImagePath", &type, reinterpret_cast<platform::BYTE*>(imagePath.data()),
                                  &length);
    key.reset();
    if (result != platform::ERROR_SUCCESS) return result;
    if (type != reg::REG_SZ) return 13;  // ERROR_INVALID_DATA
    imagePath.resize(std::strlen(imagePath.c_str()));
    const std::size_t slash = imagePath.rfind('/');
    found.installDir = slash == std::string::npos ? std::string() : imagePath.substr(0, slash);
    found.controlCenter = (found.installDir.empty() ? std::string(".") : found.installDir) + "/" + kControlCenter;
    return platform::ERROR_SUCCESS;
}

// The hive is opened for the one read and closed again: the applet keeps nothing open
// in the Control Panel's process between openings.
long FindInstallation(Paths& found) {
    const long result = ReadInstallation(found);
    reg::RegCloseHives();
    return result;
}

void OpenControlCenter() {
    std::lock_guard lock(pathsMutex);
    if (!paths) paths = std::make_unique<Paths>();
    const long found = FindInstallation(*paths);
    if (found != platform::ERROR_SUCCESS) {
        ReportError(found);
        return;
    }
    platform::SpawnOptions options;
    options.argv = {paths->controlCenter, "Applet"};
    options.workingDirectory = paths->installDir;
    options.inheritStdio = true;
    platform::ChildProcess child;
    const long started = platform::ChildProcess::Spawn(options, child);
    if (started != platform::ERROR_SUCCESS) {
        ReportError(started);
        return;
    }
    child.Detach();
}

}  // namespace
}  // namespace ambercpl

extern "C" __attribute__((visibility("default"))) int32_t CPlApplet(void* controlPanelWindow, uint32_t message,
                                                                    intptr_t param1, intptr_t param2) {
    (void)controlPanelWindow;
    (void)param1;
    try {
        switch (message) {
        case CPL_INIT: return 1;
        case CPL_GETCOUNT: return 1;
        case CPL_NEWINQUIRE: {
            auto* info = reinterpret_cast<NEWCPLINFO*>(param2);
            if (!info) return 0;
            std::memset(info, 0, sizeof *info);
            info->size = sizeof(NEWCPLINFO);
            info->icon = ambercpl::kIconId;
            ambercpl::CopyText(info->name, sizeof info->name, ambercpl::AppletString(ambercpl::kNameId));
            ambercpl::CopyText(info->info, sizeof info->info, ambercpl::AppletString(ambercpl::kInfoId));
            return 0;
        }
        case CPL_DBLCLK: ambercpl::OpenControlCenter(); return 0;
        case CPL_EXIT: {
            std::lock_guard lock(ambercpl::pathsMutex);
            ambercpl::paths.reset();
            return 0;
        }
        default: return 0;
        }
    } catch (...) {
        return 0;  // nothing crosses into the host
    }
}
