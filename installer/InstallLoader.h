// The loader's run from start to end: the distribution folder, dialog 1090 while
// loading, dialog 1091 when the loading failed, and the setup program's start.
#pragma once

#include <QString>

#include <functional>
#include <string>

#include "installer/Loader.h"

class QWidget;

namespace installer {

struct LoaderUi {
    std::function<void(QWidget* parent, const QString& text)> showMessage;
    // Starts the setup program; a Win32 error code, 0 when started.
    std::function<long(const std::string& loadPath, const std::string& distribution)> startSetup;
};
LoaderUi DefaultLoaderUi();

// Returns the program's exit status: 0 when the setup program was started, 1 when the
// user left with Exit.
int RunInstallLoader(const LoaderSystem& system, const std::string& programPath, const WindowsVersion& version,
                     const LoaderUi& ui);

}  // namespace installer
