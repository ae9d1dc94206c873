// The loader's run from start to end.
#include "installer/InstallLoader.h"

#include <QApplication>
#include <QMessageBox>

#include "installer/LoaderDialogs.h"
#include "installer/LoaderStrings.h"

namespace installer {

LoaderUi DefaultLoaderUi() {
    LoaderUi ui;
    ui.showMessage = [](QWidget* parent, const QString& text) {
        QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(strings::kUnableTitle), text, QMessageBox::Ok, parent);
        box.exec();
    };
    ui.startSetup = [](const std::string& loadPath, const std::string& distribution) {
        return StartSetup(loadPath, distribution);
    };
    return ui;
}

// Tries the automatic load first and falls back to the retry dialog. A path without a slash gets
// its message, but the run goes on. Loading can end in three ways: a started setup returns 0 at
// once, a failed copy or start shows its message and then opens the dialog, and no suitable folder
// opens the dialog with no message before it.
int RunInstallLoader(const LoaderSystem& system, const std::string& programPath, const WindowsVersion& version,
                     const LoaderUi& ui) {
    std::string distribution;
    if (!DistributionFolder(programPath, distribution))
        ui.showMessage(nullptr, QString::fromUtf8(strings::kNoSeparator));

    // The setup program's start ends a loading or a retry; a start that fails is said.
    auto started = [&](QWidget* parent, const LoaderOutcome& outcome) {
        if (ui.startSetup(outcome.loadPath, distribution) == 0) return true;
        ui.showMessage(parent, QString::fromStdString(
                                   FormatMessage(strings::kSetupNotStarted, SetupCommand(outcome.loadPath, distribution)[0])));
        return false;
    };

    LoaderOutcome loaded;
    {
        // The scope destroys the loading dialog before a later message or dialog appears. LoadInto
        // blocks this thread, so events are processed once by hand to let the dialog paint.
        VLoadingDialog loading;
        loading.show();
        QApplication::processEvents();
        loaded = LoadInto(system, distribution, version);
        loading.close();
    }
    if (loaded.ok && started(nullptr, loaded)) return 0;
    if (!loaded.ok && !loaded.message.empty()) ui.showMessage(nullptr, QString::fromStdString(loaded.message));

    // The callback needs the dialog as parent for its messages, yet is built before the dialog
    // exists. It captures this pointer by reference, and the pointer is set before exec can run
    // the callback.
    VUnableToLoadDialog* shown = nullptr;
    VUnableToLoadDialog retryDialog(
        [&](const std::string& typed) {
            LoaderOutcome outcome = RetryInto(system, typed, distribution, version);
            if (outcome.ok && !started(shown, outcome)) {
                outcome.ok = false;
                outcome.message.clear();  // already said
            }
            return outcome;
        },
        ui.showMessage);
    shown = &retryDialog;
    return retryDialog.exec() == QDialog::Accepted ? 0 : 1;
}

}  // namespace installer
