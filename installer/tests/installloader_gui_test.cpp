// The loader's dialogs offscreen: 1090 while loading, 1091 with its retry loop.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "installer/InstallLoader.h"
#include "installer/LoaderDialogs.h"
#include "installer/LoaderStrings.h"
#include "platform/testsupport/TestHome.h"

namespace installer {
namespace {

// Runs `act` once dialog 1091 is up (the loading runs its own events before it).
void WhenRetryDialogUp(std::function<void(VUnableToLoadDialog*)> act) {
    // On the heap because this function returns before the dialog exists; the timer then fires
    // from the event loop that the dialog runs.
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        // The cast gives null while no modal widget is up or another kind is, and the timer simply
        // tries again 10 ms later.
        if (auto* dialog = qobject_cast<VUnableToLoadDialog*>(QApplication::activeModalWidget())) {
            // Stopped before `act` runs, because `act` may process events and another tick would
            // call it a second time. deleteLater() is needed as the timer is still sending its
            // signal here.
            poll->stop();
            poll->deleteLater();
            act(dialog);
        }
    });
    poll->start();
}

// The folder named by the variable must exist and be writable, since the tests expect each
// screenshot to be saved.
QString Shots() { return QString::fromLocal8Bit(qgetenv("INSTALLER_SCREENSHOTS")); }

// No folder with room; making folders works; every copy source is a stand-in.
LoaderSystem NoRoomSystem() {
    LoaderSystem system;
    // TEMP and TMP both give "/t".
    system.getEnv = [](const char*) -> std::optional<std::string> { return std::string("/t"); };
    system.isUsableDir = [](const std::string&) { return true; };
    // Paths beginning with "/big" have 5000 KB, others 100. So "/t" and "/var/tmp" both miss the
    // limit of 300, the first loading fails and dialog 1091 comes up.
    system.freeKiB = [](const std::string& path) -> std::uint64_t { return path.rfind("/big", 0) == 0 ? 5000 : 100; };
    system.exists = [](const std::string&) { return false; };
    system.makeFolders = [](const std::string&) { return true; };
    return system;
}

TEST(LoadingDialog, SaysInstallIsLoading) {
    VLoadingDialog dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Please wait..."));
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("loadingText"))->text(), QStringLiteral("Install is loading."));
    EXPECT_FALSE(dialog.isModal());
    EXPECT_TRUE(dialog.grab().save(Shots() + QStringLiteral("/Dialog1090.png")));
}

// Drives one whole run: the loading finds no room, the first typed path is refused, the second
// works, and the setup start is recorded instead of carried out.
TEST(UnableToLoadDialog, RetriesUntilAPathWorksAndStartsTheSetupThere) {
    QStringList messages;
    std::vector<std::pair<std::string, std::string>> starts;
    LoaderUi ui;
    ui.showMessage = [&](QWidget*, const QString& text) { messages << text; };
    ui.startSetup = [&](const std::string& loadPath, const std::string& distribution) {
        starts.emplace_back(loadPath, distribution);
        return 0L;
    };
    // The copies of the retry fail in this fake system unless the sources exist, so the
    // distribution is a real folder of stand-ins.
    const platform::testsupport::TestFolder scratch("loader-gui");
    ASSERT_TRUE(scratch) << "no test folder";
    const QString dist = QString::fromStdString(scratch / "dist");
    QDir().mkpath(dist);
    // There is no setup32.ldx, so SetupSource falls back to setup16.ldx even for Windows NT.
    // install.hlp is left out too, which must not fail the loading.
    for (const char* name : {"setup16.ldx", "setupdel.ldx"}) {
        QFile file(dist + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("stand-in");
    }
    const QString target = QString::fromStdString(scratch / "target");
    QDir().mkpath(target);
    LoaderSystem system = NoRoomSystem();
    // The real call, because the retry types a folder "load" that does not exist yet and the
    // copies go to the real disk.
    system.makeFolders = DefaultLoaderSystem().makeFolders;
    system.freeKiB = [&](const std::string& path) -> std::uint64_t {
        // A prefix match, so "load" below the target has room as well, while the automatic
        // candidates stay at 100 KB.
        return path.rfind(target.toStdString(), 0) == 0 ? 5000 : 100;
    };

    bool sawDialog = false;
    bool focusInEdit = false;
    // Has to be set up before RunInstallLoader, which does not return until the dialog has closed.
    WhenRetryDialogUp([&](VUnableToLoadDialog* dialog) {
        sawDialog = true;
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Install is Unable to Load"));
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("loadPath"));
        auto* retry = dialog->findChild<QPushButton*>(QStringLiteral("retryButton"));
        ASSERT_TRUE(edit && retry);
        EXPECT_TRUE(edit->text().isEmpty());
        EXPECT_TRUE(dialog->grab().save(Shots() + QStringLiteral("/Dialog1091.png")));
        // "abc" has no leading slash, so it is refused as an invalid path and no folder is made.
        QTest::keyClicks(edit, QStringLiteral("abc"));
        QTest::mouseClick(retry, Qt::LeftButton);
        EXPECT_TRUE(dialog->isVisible());
        // Noted here and checked after the run, as the focus is gone once the dialog closes.
        focusInEdit = QApplication::focusWidget() == edit;
        edit->clear();
        QTest::keyClicks(edit, target + QStringLiteral("/load"));
        QTest::mouseClick(retry, Qt::LeftButton);
        if (dialog->isVisible()) dialog->reject();  // the retry failed: end, do not hang
    });
    // Only the part before the last slash counts, so "<dist>/install" names the distribution
    // without such a file being there.
    const int status = RunInstallLoader(system, (dist + QStringLiteral("/install")).toStdString(), WindowsVersion{}, ui);
    EXPECT_TRUE(sawDialog);
    EXPECT_EQ(status, 0);
    // One message for two tries: the refused path reports itself, the successful one says nothing.
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], QStringLiteral("The path abc is Invalid.  Please specify a valid path."));
    EXPECT_TRUE(focusInEdit);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].first, (target + QStringLiteral("/load")).toStdString());
    EXPECT_EQ(starts[0].second, dist.toStdString());
    EXPECT_TRUE(QFile::exists(target + QStringLiteral("/load/setupld")));
}

// Leaving through Exit must end the run with status 1, where a started setup gives 0.
TEST(UnableToLoadDialog, ExitEndsTheProgram) {
    LoaderUi ui;
    ui.showMessage = [](QWidget*, const QString&) {};
    ui.startSetup = [](const std::string&, const std::string&) { return 0L; };
    WhenRetryDialogUp([](VUnableToLoadDialog* dialog) {
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("exitButton")), Qt::LeftButton);
    });
    EXPECT_EQ(RunInstallLoader(NoRoomSystem(), "/media/dist/install", WindowsVersion{}, ui), 1);
}

}  // namespace
}  // namespace installer

// The test brings its own main because a QApplication must exist before any widget is created.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
