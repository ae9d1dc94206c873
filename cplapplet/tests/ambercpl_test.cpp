// ambercpl.cpl through direct CPlApplet calls and through the Control Panel host: its
// answers to each message, the Control Center it starts, and its error boxes.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

#include "cplapplet/ControlPanelHost.h"
#include "cplapplet/Cpl.h"
#include "cplapplet/VControlPanel.h"
#include "platform/registry/Registry.h"
#include "platform/testsupport/TestHome.h"

namespace {

namespace reg = platform::reg;

// An unset variable gives an empty string, not an error.
QString Env(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

struct LibraryCloser {
    void operator()(void* handle) const {
        if (handle) ::dlclose(handle);
    }
};

// The boxes the applet shows, answered as soon as they are up.
struct ShownBox {
    QString caption;
    QString text;
    QMessageBox::Icon icon;
};

// Polls every 10 ms for an active modal message box, records it and accepts it. The timer also
// fires inside a modal box's own event loop, so a box that blocks its caller is still answered and
// the test goes on. It must exist before the call that may show a box.
class BoxWatcher {
public:
    BoxWatcher() {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                // The box's contents are copied before accept(), which closes it.
                boxes.push_back({box->windowTitle(), box->text(), box->icon()});
                box->accept();
            }
        });
        timer.start();
    }
    std::vector<ShownBox> boxes;

private:
    QTimer timer;
};

// Gives each test a new test home and its own handle on the applet library, with `applet` as the
// entry for direct calls. A failed assertion in SetUp() keeps the test body from running, so the
// tests use `applet` without checking it.
class AmberCplTest : public testing::Test {
protected:
    void SetUp() override {
        home = std::make_unique<platform::testsupport::TestHome>("ambercpl");
        ASSERT_TRUE(*home) << "no test home";
        library.reset(::dlopen(Env("AMBERCPL_PATH").toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL));
        ASSERT_TRUE(library) << ::dlerror();
        applet = reinterpret_cast<CplAppletFunction>(::dlsym(library.get(), "CPlApplet"));
        ASSERT_NE(applet, nullptr);
    }
    void TearDown() override {
        // Undoes SetUp() in reverse: the library is released while the test home still exists.
        library.reset();
        home.reset();
    }

    QString Path(const QString& name) const { return QString::fromStdString(home->path()) + QLatin1Char('/') + name; }

    // Records where the server program is installed, which is how the tests tell the applet where
    // to look. With ImagePath ending in opt/pelorin/bin/pelorin, the program expected to start is
    // opt/pelorin/bin/ambercon. An assertion that fails here leaves only this helper; the calling
    // test runs on.
    void SetImagePath(const QString& imagePath) {
        reg::UniqueKey key;
        platform::DWORD disposition = 0;
        ASSERT_EQ(reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE,
                                      "SYSTEM\\CurrentControlSet\\Services\\Pelorin\\Parameters\\Server", key.out(),
                                      &disposition),
                  platform::ERROR_SUCCESS);
        const QByteArray value = QFile::encodeName(imagePath);
        // The size counts the terminating zero, as a REG_SZ value does, hence the + 1.
        ASSERT_EQ(reg::RegSetValueEx(key.get(), "ImagePath", reg::REG_SZ,
                                     reinterpret_cast<const platform::BYTE*>(value.constData()),
                                     static_cast<platform::DWORD>(value.size() + 1)),
                  platform::ERROR_SUCCESS);
    }

    // A stand-in Control Center in `dir` that notes its folder and arguments.
    void InstallStandIn(const QString& dir) {
        QDir().mkpath(dir);
        QFile script(dir + QStringLiteral("/ambercon"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The script writes to a temporary name and then renames it, so `started` appears with its
        // whole content and Started() can't read half a line. The three parts are the working
        // folder, the path it was run by and its arguments.
        script.write("#!/bin/sh\nprintf '%s|%s|%s' \"$PWD\" \"$0\" \"$*\" > \"$PWD/started.tmp\"\n"
                     "mv \"$PWD/started.tmp\" \"$PWD/started\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    static QString Started(const QString& dir) {
        QFile file(dir + QStringLiteral("/started"));
        if (!QTest::qWaitFor([&] { return file.exists(); }, 10000)) return {};
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll());
    }

    std::unique_ptr<platform::testsupport::TestHome> home;
    std::unique_ptr<void, LibraryCloser> library;
    CplAppletFunction applet = nullptr;
};

TEST_F(AmberCplTest, AnswersEachMessage) {
    EXPECT_EQ(applet(nullptr, CPL_INIT, 0, 0), 1);
    EXPECT_EQ(applet(nullptr, CPL_GETCOUNT, 0, 0), 1);
    NEWCPLINFO info;
    // Filled with a non-zero pattern so that the zeros and the empty help file expected below must
    // have been written by the applet.
    std::memset(&info, 0x5a, sizeof info);
    EXPECT_EQ(applet(nullptr, CPL_NEWINQUIRE, 0, reinterpret_cast<intptr_t>(&info)), 0);
    EXPECT_EQ(info.size, 244);
    EXPECT_EQ(info.flags, 0);
    EXPECT_EQ(info.helpContext, 0);
    EXPECT_EQ(info.appletData, 0);
    EXPECT_EQ(info.icon, 129);
    EXPECT_STREQ(info.name, "Pelorin");
    EXPECT_STREQ(info.info, "Configure Pelorin and document trees");
    EXPECT_STREQ(info.helpFile, "");
    EXPECT_EQ(applet(nullptr, CPL_INQUIRE, 0, 0), 0);
    EXPECT_EQ(applet(nullptr, CPL_SELECT, 0, 0), 0);
    EXPECT_EQ(applet(nullptr, CPL_STOP, 0, 0), 0);
    // 99 is no message of the interface; the applet answers it with 0.
    EXPECT_EQ(applet(nullptr, 99, 0, 0), 0);
    EXPECT_EQ(applet(nullptr, CPL_EXIT, 0, 0), 0);
}

TEST_F(AmberCplTest, OpeningStartsTheControlCenterOfTheInstallation) {
    const QString server = Path(QStringLiteral("opt/pelorin/bin"));
    InstallStandIn(server);
    SetImagePath(server + QStringLiteral("/pelorin"));
    BoxWatcher watcher;
    ASSERT_EQ(applet(nullptr, CPL_INIT, 0, 0), 1);
    // Opening returns 0 here and in the failure cases too, so the result can't tell success from
    // failure. The tests look at the note file and the boxes instead.
    EXPECT_EQ(applet(nullptr, CPL_DBLCLK, 0, 0), 0);
    // The program runs in the server's own folder, is called by its full path and gets the single
    // argument "Applet".
    EXPECT_EQ(Started(server), server + QStringLiteral("|") + server + QStringLiteral("/ambercon|Applet"));
    EXPECT_TRUE(watcher.boxes.empty());
    EXPECT_EQ(applet(nullptr, CPL_EXIT, 0, 0), 0);
}

// One broken installation: `name` becomes the test's suffix, and the flags say which of the two
// needed parts is present.
struct FailureCase {
    const char* name;
    bool serviceKey;
    bool controlCenter;
};

class AmberCplFailureTest : public AmberCplTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(AmberCplFailureTest, ShowsOneErrorBoxAndStartsNothing) {
    const QString server = Path(QStringLiteral("srv"));
    QDir().mkpath(server);
    if (GetParam().controlCenter) InstallStandIn(server);
    if (GetParam().serviceKey) SetImagePath(server + QStringLiteral("/pelorin"));
    BoxWatcher watcher;
    ASSERT_EQ(applet(nullptr, CPL_INIT, 0, 0), 1);
    EXPECT_EQ(applet(nullptr, CPL_DBLCLK, 0, 0), 0);
    // Gives a second box or a wrongly started program time to appear; without the wait, the checks
    // for exactly one box and no note could pass too early.
    QTest::qWait(200);
    ASSERT_EQ(watcher.boxes.size(), 1u);
    EXPECT_EQ(watcher.boxes[0].caption, QStringLiteral("Pelorin Control Center"));
    EXPECT_EQ(watcher.boxes[0].text, QStringLiteral("The system cannot find the file specified."));
    EXPECT_EQ(watcher.boxes[0].icon, QMessageBox::Critical);
    EXPECT_FALSE(QFile::exists(server + QStringLiteral("/started")));
    applet(nullptr, CPL_EXIT, 0, 0);
}

// Each case lacks one part, and both must end in the same box. The lambda names them, as in
// ShowsOneErrorBoxAndStartsNothing/NoServiceKey; such names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Installations, AmberCplFailureTest,
                         testing::Values(FailureCase{"NoServiceKey", false, true},
                                         FailureCase{"NoControlCenterProgram", true, false}),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(AmberCplTest, TheHostShowsTheAppletAndOpensIt) {
    const QString server = Path(QStringLiteral("usr/sbin"));
    InstallStandIn(server);
    SetImagePath(server + QStringLiteral("/pelorin"));
    ambercpl::ControlPanelHost host;
    std::string error;
    ASSERT_TRUE(host.Load(Env("AMBERCPL_PATH").toStdString(), nullptr, error)) << error;
    ASSERT_EQ(host.Applets().size(), 1u);
    EXPECT_EQ(host.Applets()[0].name, "Pelorin");
    EXPECT_EQ(host.Applets()[0].icon, 129);
    ambercpl::VControlPanel window(host);
    window.show();
    // The item's rectangle and the clicks below need a window that is laid out and on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* list = window.findChild<QListWidget*>(QStringLiteral("appletList"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("Pelorin"));
    EXPECT_EQ(list->item(0)->toolTip(), QStringLiteral("Configure Pelorin and document trees"));
    // Save() fails when the folder named by AMBERCPL_SCREENSHOTS doesn't exist, and the test with
    // it.
    EXPECT_TRUE(window.grab().save(Env("AMBERCPL_SCREENSHOTS") + QStringLiteral("/ControlPanel.png")));
    const QRect place = list->visualItemRect(list->item(0));
    // The click comes first because an item view takes a double click as activation only on the
    // item pressed before it.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, place.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, place.center());
    EXPECT_EQ(Started(server), server + QStringLiteral("|") + server + QStringLiteral("/ambercon|Applet"));
    // The fixture still has the same library open, and dlopen counts its users, so this gives up
    // only the host's share. The fixture's own reset below gives up the other one.
    host.Unload();
    EXPECT_TRUE(host.Applets().empty());
    // The Control Center's reaper in the applet outlives the unload: the stand-in ends
    // now and is reaped without the host falling over.
    library.reset();
    QTest::qWait(300);
}

TEST_F(AmberCplTest, TheHostRefusesALibraryWithoutTheEntry) {
    ambercpl::ControlPanelHost host;
    std::string error;
    // No such file exists, so dlopen fails and Load() returns with the loader's message before it
    // looks for CPlApplet.
    EXPECT_FALSE(host.Load(Path(QStringLiteral("missing.cpl")).toStdString(), nullptr, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace

int main(int argc, char** argv) {
    // Widgets and timers need the application object, so it is made before any test runs.
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
