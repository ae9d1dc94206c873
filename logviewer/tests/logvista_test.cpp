// The log browser's window, offscreen, on logs written by a real pelorin and on small
// logs written here: kinds, refusal, sorting, Refresh, filter, follow, printing,
// settings in the current user's hive, and the model under QAbstractItemModelTester.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "logviewer/CLogVistaerView.h"
#include "logviewer/CMainFrame.h"
#include "logviewer/LogTableModel.h"
#include "logviewer/LogVistaSettings.h"
#include "logviewer/LogVistaStrings.h"
#include "platform/registry/Registry.h"
#include "platform/testsupport/TestHome.h"

namespace logvista {
namespace {

// The longest a wait may take, in milliseconds. Waits end as soon as their condition holds, so a
// high limit costs time only when something fails.
constexpr int kWaitMs = 30000;

// An unset variable gives an empty string, and paths built on it then start at the root folder.
// The run needs PELORIN_BIN_DIR, LOGVISTA_FIXTURES and LOGVISTA_SCREENSHOTS.
QString Env(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

QString Program(const QString& name) { return Env("PELORIN_BIN_DIR") + QLatin1Char('/') + name; }

// A home of its own with a running pelorin on a free port, started once for all tests.
class ServerHome {
public:
    // Finds a port, sets up the home, changes one setting, starts the server and waits until it
    // answers, in that order, since each step uses what the one before left. On false, `error`
    // says which step failed, and the server may already be running, so the caller still has to
    // call Stop.
    bool Start() {
        home = std::make_unique<platform::testsupport::TestFolder>("logvista");
        if (!*home) return Fail("no home");
        {
            // The probe lives in this block only. Its end closes the socket, which must happen
            // before the server can listen on the same port.
            QTcpServer probe;
            // Tries up to 50 random ports from 20000 to 31999, so that runs side by side seldom
            // meet on the same one.
            for (int tries = 0; tries < 50 && !probe.isListening(); ++tries)
                probe.listen(QHostAddress::LocalHost, static_cast<quint16>(20000 + QRandomGenerator::global()->bounded(12000)));
            if (!probe.isListening()) return Fail("no free port");
            port = probe.serverPort();
        }
        const QString dir = QString::fromStdString(home->path());
        if (Run(Program(QStringLiteral("pelorin-setup")),
                {QStringLiteral("--home"), dir, QStringLiteral("--application"), QStringLiteral("--tree"),
                 QStringLiteral("127.0.0.1:%1:%2/htdocs").arg(port).arg(dir)}) != 0)
            return Fail("pelorin-setup failed");
        // Request steps traced, so the debug log has lines with a source.
        if (Run(Program(QStringLiteral("pelorin-reg")),
                {QStringLiteral("--home"), dir, QStringLiteral("add"),
                 QStringLiteral("HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server"), QStringLiteral("/v"),
                 QStringLiteral("DebugMask"), QStringLiteral("/t"), QStringLiteral("REG_DWORD"), QStringLiteral("/d"),
                 QStringLiteral("0x43040"), QStringLiteral("/f")}) != 0)
            return Fail("pelorin-reg failed");
        server.setProcessEnvironment(Environment());
        server.setWorkingDirectory(dir);
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start(Program(QStringLiteral("pelorin")), {});
        if (!server.waitForStarted(kWaitMs)) return Fail("pelorin did not start");
        QElapsedTimer waited;
        waited.start();
        // A started process need not be listening yet, so the root page is asked for until an HTTP
        // reply comes. The loop also ends when the process has died, without waiting for the time
        // limit. The request that succeeds is served like any other and so adds to the logs.
        while (!Get(QStringLiteral("/")).startsWith("HTTP/1.0")) {
            if (waited.elapsed() > kWaitMs || server.state() != QProcess::Running) return Fail("pelorin does not answer");
            QTest::qWait(50);
        }
        return true;
    }

    void Stop() {
        // Does nothing when no process runs, so it may be called after a failed Start. SIGQUIT
        // gives the server the chance to end by itself; after kWaitMs it is killed.
        if (server.state() == QProcess::Running) {
            ::kill(static_cast<pid_t>(server.processId()), SIGQUIT);
            if (!server.waitForFinished(kWaitMs)) {
                server.kill();
                server.waitForFinished(kWaitMs);
            }
        }
    }

    // Passes on this process's variables and adds the home. Needs `home`, so it can be called only
    // after Start has created the folder.
    QProcessEnvironment Environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PELORIN_HOME"), Dir());
        return env;
    }

    // Returns the whole reply, headers included, or an empty array when no connection is made.
    // Start relies on that: an empty array does not begin with HTTP/1.0, so it tries again.
    QByteArray Get(const QString& path) const {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(2000)) return {};
        socket.write(QStringLiteral("GET %1 HTTP/1.0\r\n\r\n").arg(path).toLatin1());
        QByteArray reply;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(kWaitMs)) reply += socket.readAll();
        // Bytes that came together with the closing of the connection are still in the buffer
        // after the loop ends, and would be lost without this second read.
        reply += socket.readAll();
        return reply;
    }

    QString Log(const char* name) const { return Dir() + QStringLiteral("/logs/") + QLatin1String(name); }
    QString Dir() const { return QString::fromStdString(home->path()); }
    QString error;

private:
    // Returns false so that Start can note the reason and leave in one statement.
    bool Fail(const char* what) {
        error = QString::fromLatin1(what);
        return false;
    }
    // Gives the program's exit code, or -1 when it could not start, crashed or took longer than
    // kWaitMs. Callers compare with 0, so these count as failures too. Its standard output is
    // dropped and its error output goes to the test's own.
    int Run(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(program, arguments);
        if (!process.waitForFinished(kWaitMs)) return -1;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // Declared before `server`, so it is destroyed after it: the process is gone before the folder
    // object it works in.
    std::unique_ptr<platform::testsupport::TestFolder> home;
    QProcess server;
    quint16 port = 0;
};

// Set by main before the tests run and not owned here. SetUp fails each test while it is null.
ServerHome* theServer = nullptr;

// Gives 0 for a file that cannot be opened, so a test can poll a log that the server has not
// created yet. A last line without its line feed is not counted.
int LineCount(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return static_cast<int>(file.readAll().count('\n'));
}

// A failed ASSERT leaves this function but not the test that called it; the test is still marked
// as failed. Without `append` the old contents are cut off, which the shrinking test relies on.
void WriteFile(const QString& path, const QByteArray& bytes, bool append = false) {
    QFile file(path);
    ASSERT_TRUE(file.open(append ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Each arg call fills the lowest marks still there, so the order has to stay date and request,
// status, size and elapsed time. A request holding text such as %1 would itself be filled in by
// the later calls.
QByteArray AccessLine(const char* date, const char* request, int status, const char* size, const char* elapsed) {
    return QStringLiteral("127.0.0.1 - - [%1] \"%2\" %3 %4 %5 \"Sample site\"\r\n")
        .arg(QLatin1String(date), QLatin1String(request))
        .arg(status)
        .arg(QLatin1String(size), QLatin1String(elapsed))
        .toLatin1();
}

class LogVistaTest : public testing::Test {
protected:
    // The hive is chosen before the frame is made, because the frame takes its settings from
    // there. The dialogs are replaced so that none waits for a user: messages are collected in
    // `messages`, and choosing a file gives an empty name.
    void SetUp() override {
        ASSERT_NE(theServer, nullptr);
        dir = std::make_unique<QTemporaryDir>(theServer->Dir() + QStringLiteral("/own-XXXXXX"));
        // Each test has a user hive of its own, so that no setting carries over.
        qputenv("PELORIN_USER_HIVE", QFile::encodeName(Own("user.db")));
        // Closes hives left open, so that the next access opens the file just named in
        // PELORIN_USER_HIVE.
        platform::reg::RegCloseHives();
        FrameDialogs dialogs;
        dialogs.showMessage = [this](QWidget*, const QString& text) { messages << text; };
        dialogs.chooseLogFile = [](QWidget*) { return QString(); };
        frame = std::make_unique<CMainFrame>(dialogs);
        frame->resize(1000, 420);
        frame->show();
        // Mouse clicks and grabs need a window that is really shown.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
    }

    QString Own(const char* name) const { return dir->path() + QLatin1Char('/') + QLatin1String(name); }

    // Runs `start` and waits for the load it starts to end.
    template <typename Start>
    bool Loaded(Start start) {
        // The spy is set up before `start` runs, so a load that ends at once is not missed.
        QSignalSpy ended(&frame->Doc(), &CLogVistaerDoc::loadingEnded);
        start();
        return QTest::qWaitFor([&] { return ended.count() > 0; }, kWaitMs);
    }
    // True only if the file was accepted and its load has ended. A test that must act during the
    // load, or expects a refusal, calls frame->OpenLog itself.
    bool Open(const QString& path) {
        bool opened = false;
        const bool loaded = Loaded([&] { opened = frame->OpenLog(path); });
        return opened && loaded;
    }
    // Goes through the menu's action as a user would. A disabled action ignores trigger, so then
    // no load starts and this gives false after the full wait.
    bool Refresh() {
        return Loaded([&] { frame->findChild<QAction*>(QStringLiteral("refreshAction"))->trigger(); });
    }
    // `row` counts the rows as shown, after sorting and filtering, not the lines of the file.
    QString Cell(int row, int column) const { return frame->Model().Text(row, column); }
    QStringList ColumnTexts(int column) const {
        QStringList texts;
        for (int row = 0; row < frame->Model().rowCount(); ++row) texts << Cell(row, column);
        return texts;
    }
    // Clicks the middle of the section, away from its edges, where the mouse would resize the
    // column. The position is relative to the viewport, so the click goes there too.
    void ClickHeader(int column) {
        QHeaderView* header = frame->View().horizontalHeader();
        const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    }
    // The frame must go first. It may still write settings, so the hive has to be open, and its
    // showMessage uses `messages`, which as a later member would otherwise be destroyed before it.
    // The hives are closed before `dir` and the file in it go.
    void TearDown() override {
        frame.reset();
        platform::reg::RegCloseHives();
    }
    // Handles waiting events first, so that the picture shows the latest rows. The folder in
    // LOGVISTA_SCREENSHOTS must exist, since a picture that cannot be saved fails the test.
    void Screenshot(const QString& name) {
        QApplication::processEvents();
        EXPECT_TRUE(frame->grab().save(Env("LOGVISTA_SCREENSHOTS") + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<CMainFrame> frame;
    QStringList messages;
};

struct RealLogCase {
    const char* name;
    const char* file;
    LogKind kind;
    QStringList titles;
};

class RealLogTest : public LogVistaTest, public testing::WithParamInterface<RealLogCase> {};

TEST_P(RealLogTest, IsRecognisedAndShown) {
    const RealLogCase& row = GetParam();
    // The server may write its lines some time after it has replied, so the test waits for two of
    // them before it opens the log.
    ASSERT_TRUE(QTest::qWaitFor([&] { return LineCount(theServer->Log(row.file)) >= 2; }, kWaitMs));
    ASSERT_TRUE(Open(theServer->Log(row.file)));
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(frame->Model().Kind(), row.kind);
    QStringList titles;
    for (int column = 0; column < frame->Model().columnCount(); ++column)
        titles << frame->Model().headerData(column, Qt::Horizontal).toString();
    EXPECT_EQ(titles, row.titles);
    const int rows = frame->Model().rowCount();
    EXPECT_GE(rows, 2);
    // With no filter set, the rows shown equal the records loaded, and the status line must name
    // the same number.
    EXPECT_EQ(frame->StatusText(), QStringLiteral("%1 new records loaded").arg(rows));
    if (row.kind == LogKind::Access) {
        EXPECT_TRUE(ColumnTexts(5).contains(QStringLiteral("OK")));
        EXPECT_TRUE(ColumnTexts(4).contains(QStringLiteral("GET / HTTP/1.0")));
        EXPECT_EQ(Cell(0, 8), QStringLiteral("Sample site"));
    } else if (row.kind == LogKind::Error) {
        EXPECT_TRUE(ColumnTexts(5).contains(QStringLiteral("Not Found")));
        EXPECT_TRUE(ColumnTexts(4).contains(QStringLiteral("GET /no-such-page HTTP/1.0")));
    } else {
        // The banner line is a single field. It is shown in the last column, Debug Info, and
        // leaves the first two empty.
        EXPECT_TRUE(Cell(0, 0).isEmpty());
        EXPECT_TRUE(Cell(0, 2).startsWith(QStringLiteral("****")));  // the start banner
        EXPECT_TRUE(ColumnTexts(0).contains(QStringLiteral("General")));
        // These names come from the DebugMask 0x43040 set in Start, which is 0x40000
        // (Connections), 0x2000 (TCP/IP), 0x1000 (HTTP) and 0x40 (CGI scripts) added up. General
        // has code 0 and needs no bit. A change to the mask has to be matched here.
        EXPECT_TRUE(ColumnTexts(0).contains(QStringLiteral("HTTP")));
        EXPECT_TRUE(ColumnTexts(0).contains(QStringLiteral("TCP/IP")));
        EXPECT_TRUE(ColumnTexts(0).contains(QStringLiteral("Connections")));
        EXPECT_TRUE(ColumnTexts(1).contains(QStringLiteral("Sample site")));
    }
    Screenshot(QString::fromLatin1(row.name));
}

// The second title is a single blank, not an empty string, and is compared exactly like the
// others.
const QStringList kAccessTitles = {"Host Name", " ", "User", "Access", "Request", "Status", "Size (bytes)",
                                   "Process Time (sec)", "Document Tree"};

INSTANTIATE_TEST_SUITE_P(
    Pelorin, RealLogTest,
    testing::Values(RealLogCase{"AccessLog", "access.log", LogKind::Access, kAccessTitles},
                    RealLogCase{"ErrorLog", "error.log", LogKind::Error,
                                {"Host Name", " ", "User", "Access", "Request", "Status", "Referrer URL",
                                 "Document Tree", "Error Message"}},
                    RealLogCase{"DebugLog", "debug.log", LogKind::Debug,
                                {"Trace Option", "Document Tree", "Debug Info"}}),
    [](const testing::TestParamInfo<RealLogCase>& info) { return std::string(info.param.name); });

TEST_F(LogVistaTest, MenusCarryTheirCommands) {
    ASSERT_TRUE(Open(theServer->Log("access.log")));
    QStringList menus;
    for (QAction* action : frame->menuBar()->actions()) menus << action->text();
    EXPECT_EQ(menus, QStringList({"&File", "&View", "&Refresh!", "&Help"}));
    QMenu* file = frame->menuBar()->actions().first()->menu();
    QStringList commands;
    for (QAction* action : file->actions()) {
        if (!action->isSeparator()) commands << action->text();
    }
    // The numbered entry is the log opened above. It is the only one because each test begins with
    // a new user hive, and so with no recent files.
    EXPECT_EQ(commands, QStringList({"&Open...", "&Print...", "Print Pre&view", "P&rint Setup...",
                                     "&1 " + theServer->Log("access.log"), "E&xit"}));
    EXPECT_EQ(frame->findChild<QAction*>(QStringLiteral("openAction"))->shortcut(), QKeySequence(QStringLiteral("Ctrl+O")));
    EXPECT_EQ(frame->findChild<QAction*>(QStringLiteral("refreshAction"))->shortcut(), QKeySequence(QStringLiteral("Ctrl+R")));
    // popup returns at once, where exec would wait for a choice. The menu can then be painted,
    // grabbed and hidden from here.
    file->popup(frame->mapToGlobal(QPoint(0, frame->menuBar()->height())));
    QApplication::processEvents();
    EXPECT_TRUE(file->grab().save(Env("LOGVISTA_SCREENSHOTS") + QStringLiteral("/FileMenu.png")));
    file->hide();
}

TEST_F(LogVistaTest, CombinedFormatIsAFourthKind) {
    ASSERT_TRUE(Open(Env("LOGVISTA_FIXTURES") + QStringLiteral("/combined.log")));
    EXPECT_EQ(frame->Model().Kind(), LogKind::Combined);
    ASSERT_EQ(frame->Model().rowCount(), 4);
    EXPECT_EQ(frame->Model().headerData(8, Qt::Horizontal).toString(), QStringLiteral("User Agent"));
    EXPECT_EQ(Cell(1, 2), QStringLiteral("frank"));
    EXPECT_EQ(Cell(1, 5), QStringLiteral("Unauthorized"));
    // A size of "-" is shown as an empty cell, as is the referer two lines below.
    EXPECT_EQ(Cell(2, 6), QString());
    EXPECT_EQ(Cell(0, 7), QString());  // a referer of "-"
    EXPECT_EQ(Cell(1, 7), QStringLiteral("http://example.test/"));
    // Quotes escaped by a backslash do not end the field, and the backslashes are shown as they
    // are in the file.
    EXPECT_EQ(Cell(3, 8), QStringLiteral("Agent with \\\"quotes\\\""));
    ClickHeader(3);  // Access, by date: the day in 2027 comes last
    EXPECT_EQ(Cell(3, 0), QStringLiteral("203.0.113.9"));
    Screenshot(QStringLiteral("CombinedLog"));
}

TEST_F(LogVistaTest, AFileOfNoKindIsRefusedWithString129) {
    WriteFile(Own("letter.txt"), "Dear administrator,\r\nthis is no log.\r\n");
    // A good log is opened first, to show that a refused file does not leave the old rows behind:
    // the document is closed and the model empty. The check of `rows` further down proves that
    // there was something to clear.
    ASSERT_TRUE(Open(theServer->Log("access.log")));
    const int rows = frame->Model().rowCount();
    EXPECT_FALSE(frame->OpenLog(Own("letter.txt")));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], QString::fromLatin1(strings::kNoLogInformation));
    EXPECT_EQ(strings::kNoLogInformationId, 129);
    EXPECT_FALSE(frame->Doc().IsOpen());
    EXPECT_EQ(frame->Model().rowCount(), 0);
    EXPECT_GT(rows, 0);
    // A file that cannot be found is refused in the same way and adds a second message.
    EXPECT_FALSE(frame->OpenLog(Own("missing.wac")));
    EXPECT_EQ(messages.size(), 2);
}

TEST_F(LogVistaTest, ColumnsSortByTheirSortKeys) {
    // Each column is filled so that comparing plain text would give another order: the latest date
    // has a low day, the sizes run from one to three digits, and one elapsed time is "-".
    QByteArray log;
    log += AccessLine("02/01/2027:00:00:01 +0000", "GET /c HTTP/1.0", 200, "10", "0.250");
    log += AccessLine("31/12/2026:23:59:59 +0000", "GET /b HTTP/1.0", 404, "9", "-");
    log += AccessLine("15/11/2026:12:00:00 +0000", "GET /a HTTP/1.0", 304, "100", "12.000");
    log += AccessLine("01/12/2026:08:00:00 +0000", "GET /d HTTP/1.0", 200, "0", "2.500");
    WriteFile(Own("sort.wac"), log);
    ASSERT_TRUE(Open(Own("sort.wac")));
    ClickHeader(3);
    EXPECT_EQ(ColumnTexts(4), QStringList({"GET /a HTTP/1.0", "GET /d HTTP/1.0", "GET /b HTTP/1.0", "GET /c HTTP/1.0"}));
    ClickHeader(6);
    EXPECT_EQ(ColumnTexts(6), QStringList({"0", "9", "10", "100"}));
    // A second click on the same column turns the order round. The click on column 7 that follows
    // starts upwards again.
    ClickHeader(6);  // again: the other way
    EXPECT_EQ(ColumnTexts(6), QStringList({"100", "10", "9", "0"}));
    ClickHeader(7);
    EXPECT_EQ(ColumnTexts(7), QStringList({"", "0.250", "2.500", "12.000"}));
    ClickHeader(5);  // by the shown text
    // By code the two 200 lines would come first. By shown text N comes before O, so both OK rows
    // are last.
    EXPECT_EQ(ColumnTexts(5), QStringList({"Not Found", "Not Modified", "OK", "OK"}));
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(LogVistaTest, SortingWhileLoadingIsRefused) {
    QByteArray log;
    // Enough lines that the load is still running when OpenLog returns. The assert on IsLoading
    // below stops the test if that no longer holds, as the rest would prove nothing.
    for (int i = 0; i < 200000; ++i) log += AccessLine("25/12/2026:08:00:00 +0000", "GET / HTTP/1.0", 200, "1", "-");
    WriteFile(Own("big.wac"), log);
    QSignalSpy ended(&frame->Doc(), &CLogVistaerDoc::loadingEnded);
    ASSERT_TRUE(frame->OpenLog(Own("big.wac")));
    ASSERT_TRUE(frame->Doc().IsLoading());
    for (const char* name : {"refreshAction", "printAction", "previewAction"})
        EXPECT_FALSE(frame->findChild<QAction*>(QString::fromLatin1(name))->isEnabled()) << name;
    EXPECT_TRUE(frame->StatusText().startsWith(QStringLiteral("Loading new log records...")));
    // The click is refused, not put off: after the load there is one message and the sort column
    // is still -1, which means unsorted.
    ClickHeader(6);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, kWaitMs));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], QString::fromLatin1(strings::kStillLoading));
    EXPECT_EQ(frame->Model().SortColumn(), -1);
    EXPECT_EQ(frame->Model().rowCount(), 200000);
    for (const char* name : {"refreshAction", "printAction", "previewAction"})
        EXPECT_TRUE(frame->findChild<QAction*>(QString::fromLatin1(name))->isEnabled()) << name;
}

TEST_F(LogVistaTest, AnEmptyLineEndsTheLoadAndRefreshGoesOnAfterIt) {
    const QByteArray line = AccessLine("25/12/2026:08:00:00 +0000", "GET / HTTP/1.0", 200, "1", "-");
    // Two records, an empty line, then three more. Open shows 2 and Refresh brings the total to 5,
    // with the status line counting only the 3 new ones.
    WriteFile(Own("gap.wac"), line + line + "\r\n" + line + line + line);
    ASSERT_TRUE(Open(Own("gap.wac")));
    EXPECT_EQ(frame->Model().rowCount(), 2);
    EXPECT_EQ(frame->StatusText(), QStringLiteral("2 new records loaded; stopped at an empty line"));
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(frame->Model().rowCount(), 5);
    EXPECT_EQ(frame->StatusText(), QStringLiteral("3 new records loaded"));
}

TEST_F(LogVistaTest, RefreshAddsTheThreeRecordsTheServerAppended) {
    ASSERT_TRUE(Open(theServer->Log("access.log")));
    const int before = frame->Model().rowCount();
    // Counted before the requests are sent, so that the wait below can tell when the three new
    // lines are in the file. A reply can arrive before its line is written.
    const int lines = LineCount(theServer->Log("access.log"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(theServer->Get(QStringLiteral("/?refresh=%1").arg(i)).startsWith("HTTP/1.0"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return LineCount(theServer->Log("access.log")) >= lines + 3; }, kWaitMs));
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(frame->Model().rowCount(), before + 3);
    EXPECT_EQ(frame->StatusText(), QStringLiteral("3 new records loaded"));
    // Unsorted rows keep the order of the file, so the last request, refresh=2, is at index before
    // + 2.
    EXPECT_EQ(Cell(before + 2, 4), QStringLiteral("GET /?refresh=2 HTTP/1.0"));
}

TEST_F(LogVistaTest, TheFilterKeepsItsRowsAndSortWhileRefreshAppends) {
    QByteArray log;
    log += AccessLine("25/12/2026:08:00:00 +0000", "GET /a HTTP/1.0", 404, "300", "-");
    log += AccessLine("25/12/2026:08:00:01 +0000", "GET /b HTTP/1.0", 200, "100", "-");
    log += AccessLine("25/12/2026:08:00:02 +0000", "GET /c HTTP/1.0", 403, "100", "-");
    WriteFile(Own("filter.wac"), log);
    ASSERT_TRUE(Open(Own("filter.wac")));
    auto* column = frame->findChild<QComboBox*>(QStringLiteral("filterColumn"));
    auto* text = frame->findChild<QLineEdit*>(QStringLiteral("filterText"));
    column->setCurrentIndex(column->findText(QStringLiteral("Status")));
    QTest::keyClicks(text, QStringLiteral("4xx"));
    // The filter takes effect on Return, not while typing.
    QTest::keyClick(text, Qt::Key_Return);
    EXPECT_EQ(ColumnTexts(4), QStringList({"GET /a HTTP/1.0", "GET /c HTTP/1.0"}));
    ClickHeader(6);
    EXPECT_EQ(ColumnTexts(4), QStringList({"GET /c HTTP/1.0", "GET /a HTTP/1.0"}));
    QByteArray more;
    more += AccessLine("25/12/2026:08:00:03 +0000", "GET /d HTTP/1.0", 401, "200", "-");
    more += AccessLine("25/12/2026:08:00:04 +0000", "GET /e HTTP/1.0", 200, "150", "-");
    more += AccessLine("25/12/2026:08:00:05 +0000", "GET /f HTTP/1.0", 400, "50", "-");
    WriteFile(Own("filter.wac"), more, true);
    ASSERT_TRUE(Refresh());
    // Counts the records read, including /e, whose status 200 keeps it out of the filtered rows.
    EXPECT_EQ(frame->StatusText(), QStringLiteral("3 new records loaded"));
    // New records are sorted in among the old ones rather than added at the end: by size the rows
    // are f 50, c 100, d 200 and a 300.
    EXPECT_EQ(ColumnTexts(4),
              QStringList({"GET /f HTTP/1.0", "GET /c HTTP/1.0", "GET /d HTTP/1.0", "GET /a HTTP/1.0"}));
    Screenshot(QStringLiteral("Filtered"));
    text->clear();
    QTest::keyClick(text, Qt::Key_Return);
    EXPECT_EQ(frame->Model().rowCount(), 6);
}

TEST_F(LogVistaTest, FollowModeReadsGrowthAndFollowsARotatedLog) {
    const QByteArray line = AccessLine("25/12/2026:08:00:00 +0000", "GET /old HTTP/1.0", 200, "1", "-");
    WriteFile(Own("follow.wac"), line);
    ASSERT_TRUE(Open(Own("follow.wac")));
    frame->SetFollow(true);
    WriteFile(Own("follow.wac"), line, true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return frame->Model().rowCount() == 2; }, kWaitMs));
    // The last line of the old file, then the old file renamed and a new one begun.
    WriteFile(Own("follow.wac"), line, true);
    // Renaming leaves the old file's contents as they are, so the line written just before can
    // still be read by whoever has the file open. The test demands that line: a switch straight to
    // the new file would lose it.
    ASSERT_EQ(::rename(QFile::encodeName(Own("follow.wac")).constData(),
                       QFile::encodeName(Own("follow.wac.1")).constData()),
              0);
    WriteFile(Own("follow.wac"), AccessLine("25/12/2026:09:00:00 +0000", "GET /new HTTP/1.0", 200, "1", "-"));
    // Three old lines and one new line make 4. Waiting for the load to end as well keeps the
    // comparison below from running in the middle of it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return frame->Model().rowCount() == 4 && !frame->Doc().IsLoading(); }, kWaitMs));
    EXPECT_EQ(ColumnTexts(4),
              QStringList({"GET /old HTTP/1.0", "GET /old HTTP/1.0", "GET /old HTTP/1.0", "GET /new HTTP/1.0"}));
    // Growth of the new file must be noticed too, so following has to move over to it and not stay
    // with the renamed one.
    WriteFile(Own("follow.wac"), AccessLine("25/12/2026:09:00:01 +0000", "GET /newer HTTP/1.0", 200, "1", "-"), true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return frame->Model().rowCount() == 5; }, kWaitMs));
}

TEST_F(LogVistaTest, AShrunkenFileIsReadAgainFromItsStart) {
    const QByteArray line = AccessLine("25/12/2026:08:00:00 +0000", "GET /before HTTP/1.0", 200, "1", "-");
    WriteFile(Own("shrink.wac"), line + line + line);
    ASSERT_TRUE(Open(Own("shrink.wac")));
    EXPECT_EQ(frame->Model().rowCount(), 3);
    // Overwrites the same file with one line where there were three. The old position now lies
    // past its end, so the rows are replaced instead of added to.
    WriteFile(Own("shrink.wac"), AccessLine("25/12/2026:10:00:00 +0000", "GET /after HTTP/1.0", 200, "1", "-"));
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(ColumnTexts(4), QStringList({"GET /after HTTP/1.0"}));
    EXPECT_EQ(frame->StatusText(),
              QStringLiteral("1 new records loaded; the file had shrunk and was read again from its start"));
}

TEST_F(LogVistaTest, OddLinesAreLeftOutAndReported) {
    const QByteArray line = AccessLine("25/12/2026:08:00:00 +0000", "GET / HTTP/1.0", 200, "1", "-");
    QByteArray log = line;
    log += QByteArray("127.0.0.1 - - [25/12/2026:08:00:00 +0000] \"GET /") + QByteArray(70000, 'x') + " HTTP/1.0\" 200 1 - \"t\"\r\n";
    // The blank after \x01 ends the escape, as it does after \xe9 below. A hex digit in its place
    // would be taken as part of the number.
    log += QByteArray("127.0.0.1 - - [25/12/2026:08:00:00 +0000] \"GET /\x01 HTTP/1.0\" 200 1 - \"t\"\r\n");
    log += "127.0.0.1 - - [25/12/2026:08:00:00 +0000] \"GET / HTTP/1.0\" 200\r\n";
    log += QByteArray("127.0.0.1 - - [25/12/2026:08:00:00 +0000] \"GET /caf\xe9 HTTP/1.0\" 200 1 - \"t\"\r\n");
    log += line + "127.0.0.1 - - [25/12/2026:08:00:00 +0000] \"GET /half";
    WriteFile(Own("odd.wac"), log);
    ASSERT_TRUE(Open(Own("odd.wac")));
    EXPECT_EQ(frame->Model().rowCount(), 3);
    EXPECT_EQ(Cell(1, 4), QStringLiteral("GET /caf\u00e9 HTTP/1.0"));
    EXPECT_EQ(frame->StatusText(),
              QStringLiteral("3 new records loaded; 3 lines left out (1 too long, 1 not text, 1 not a whole record), "
                             "the first at line 2; 1 not UTF-8, shown as Latin-1; the last line is not finished yet"));
    WriteFile(Own("odd.wac"), " HTTP/1.0\" 200 1 - \"t\"\r\n", true);
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(frame->Model().rowCount(), 4);
    EXPECT_EQ(Cell(3, 4), QStringLiteral("GET /half HTTP/1.0"));
}

TEST_F(LogVistaTest, PrintsASmallLogToPdf) {
    QByteArray log;
    log += AccessLine("25/12/2026:08:00:00 +0000", "GET /printed.html HTTP/1.0", 200, "512", "0.125");
    log += AccessLine("25/12/2026:08:00:01 +0000", "GET /missing HTTP/1.0", 404, "0", "-");
    WriteFile(Own("small.wac"), log);
    ASSERT_TRUE(Open(Own("small.wac")));
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(Own("small.pdf"));
    // PrintTo gives the number of pages printed; two records fit on one.
    EXPECT_EQ(frame->PrintTo(printer), 1);
    QProcess pdftotext;
    // Needs the program pdftotext on the path. With -layout it keeps columns side by side, and the
    // last "-" sends the text to standard output.
    pdftotext.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), Own("small.pdf"), QStringLiteral("-")});
    ASSERT_TRUE(pdftotext.waitForFinished(kWaitMs));
    const QString text = QString::fromUtf8(pdftotext.readAllStandardOutput());
    // The report gives the file's name in capitals.
    EXPECT_TRUE(text.contains(QStringLiteral("SMALL.WAC"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Host Name")));
    EXPECT_TRUE(text.contains(QStringLiteral("Request")));
    EXPECT_TRUE(text.contains(QStringLiteral("Sample site")));
    EXPECT_TRUE(text.contains(QStringLiteral("GET /printed.html HTTP/1.0")));
    EXPECT_TRUE(text.contains(QStringLiteral("Not Found")));
    // The page number, "- 1 -", as pdftotext lays it out.
    EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("-\\s*1\\s*-")))) << text.toStdString();
}

TEST_F(LogVistaTest, PrintPreviewShowsTheReport) {
    QByteArray log;
    for (int i = 0; i < 150; ++i) log += AccessLine("25/12/2026:08:00:00 +0000", "GET /page HTTP/1.0", 200, "1", "-");
    WriteFile(Own("preview.wac"), log);
    ASSERT_TRUE(Open(Own("preview.wac")));
    int pages = 0;
    auto* poll = new QTimer(frame.get());
    poll->setInterval(20);
    // The preview dialog is modal and keeps trigger() from returning, so this timer works inside
    // the dialog's own event loop. It waits until the dialog is up and its pages are laid out,
    // takes the picture and closes the dialog, which lets the test go on.
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
        auto* dialog = qobject_cast<QPrintPreviewDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        auto* preview = dialog->findChild<QPrintPreviewWidget*>();
        if (!preview || preview->pageCount() == 0) return;
        // Stopped before the grab, so that the timer cannot fire again for this dialog and save or
        // reject twice.
        poll->stop();
        pages = preview->pageCount();
        EXPECT_TRUE(dialog->grab().save(Env("LOGVISTA_SCREENSHOTS") + QStringLiteral("/PrintPreview.png")));
        dialog->reject();
    });
    poll->start();
    frame->findChild<QAction*>(QStringLiteral("previewAction"))->trigger();
    EXPECT_GE(pages, 2);  // 150 rows do not fit on one page
}

TEST_F(LogVistaTest, PlacementAndColumnWidthsAreKeptInTheUsersHive) {
    ASSERT_TRUE(Open(theServer->Log("error.log")));
    frame->View().setColumnWidth(0, 211);
    const int messageWidth = frame->View().columnWidth(8);
    EXPECT_GE(messageWidth, 325);  // the default, or more for a wider font
    frame->findChild<QAction*>(QStringLiteral("toolBarAction"))->setChecked(false);
    frame->setGeometry(40, 50, 800, 400);
    // Closing the window writes the settings. The frame object itself lives on until TearDown,
    // beside the second frame below.
    frame->close();

    namespace reg = platform::reg;
    reg::UniqueKey key;
    ASSERT_EQ(reg::RegOpenKeyEx(reg::HKEY_CURRENT_USER, kSettingsKey, key.out()), platform::ERROR_SUCCESS);
    // Reads a value straight from the registry, so that the names and types as stored are tested
    // and not just that the program can read back what it wrote. `length` goes in as the buffer's
    // size in bytes.
    auto dword = [&](const char* name) {
        platform::DWORD type = 0, value = 0, length = sizeof value;
        EXPECT_EQ(reg::RegQueryValueEx(key.get(), name, &type, reinterpret_cast<platform::BYTE*>(&value), &length),
                  platform::ERROR_SUCCESS)
            << name;
        EXPECT_EQ(type, reg::REG_DWORD) << name;
        return static_cast<int>(value);
    };
    // A width is stored under the kind of log and the column's title, here ErrorLog_ and Host
    // Name. Renaming a title would therefore lose the widths users have saved.
    EXPECT_EQ(dword("ErrorLog_Host Name"), 211);
    EXPECT_EQ(dword("ErrorLog_Error Message"), messageWidth);
    EXPECT_EQ(dword("WidthPixels"), 800);
    EXPECT_EQ(dword("HeightPixels"), 400);
    EXPECT_EQ(dword("WindowState"), kShowNormal);
    EXPECT_EQ(dword("ToolBarState"), kBarHidden);
    EXPECT_EQ(dword("StatusBarState"), kBarVisible);
    EXPECT_EQ(ReadRecentFiles().value(0), theServer->Log("error.log"));

    FrameDialogs quiet;
    quiet.showMessage = [](QWidget*, const QString&) {};
    quiet.chooseLogFile = [](QWidget*) { return QString(); };
    // A second frame on the same hive, as after a restart. Size and tool bar are back once it is
    // made; the column widths follow when a log is opened, as they depend on its kind.
    CMainFrame again(quiet);
    EXPECT_EQ(again.size(), QSize(800, 400));
    EXPECT_FALSE(again.findChild<QAction*>(QStringLiteral("toolBarAction"))->isChecked());
    QSignalSpy ended(&again.Doc(), &CLogVistaerDoc::loadingEnded);
    ASSERT_TRUE(again.OpenLog(theServer->Log("error.log")));
    // Checked before the load has ended: widths are set on opening, not when the records have
    // arrived.
    EXPECT_EQ(again.View().columnWidth(0), 211);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, kWaitMs));
    EXPECT_NE(again.findChild<QAction*>(QStringLiteral("recentFile1")), nullptr);
}

TEST_F(LogVistaTest, TheModelKeepsItsContractThroughLoadSortFilterAndRefresh) {
    // Checks the model's signals and indexes through the whole test; with Fatal a broken rule ends
    // the run at once. As a local it is destroyed before TearDown deletes the model's frame.
    QAbstractItemModelTester tester(&frame->Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QByteArray log;
    // Dates alternate between two days, every third record is a 404, and sizes run from 0 to 96,
    // so each sort has to move rows and many keys are equal.
    for (int i = 0; i < 40000; ++i)
        log += AccessLine(i % 2 ? "25/12/2026:08:00:00 +0000" : "24/11/2025:08:00:00 +0000", "GET / HTTP/1.0",
                          i % 3 ? 200 : 404, QByteArray::number(i % 97).constData(), "-");
    WriteFile(Own("contract.wac"), log);
    ASSERT_TRUE(Open(Own("contract.wac")));
    // A selected row makes the view hold persistent indexes, which the model must carry along when
    // it sorts and filters.
    frame->View().selectRow(5);
    ClickHeader(3);
    auto* text = frame->findChild<QLineEdit*>(QStringLiteral("filterText"));
    QTest::keyClicks(text, QStringLiteral("Not"));
    QTest::keyClick(text, Qt::Key_Return);
    // Takes the first line up to and including its line feed and appends it 100 times. It is a 404
    // (i is 0), so the filter has new rows to let in during Refresh.
    WriteFile(Own("contract.wac"), log.left(log.indexOf('\n') + 1).repeated(100), true);
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(frame->StatusText(), QStringLiteral("100 new records loaded"));
    ClickHeader(6);
    text->clear();
    QTest::keyClick(text, Qt::Key_Return);
    // The 40000 first records and the 100 appended ones: none may be lost or doubled by sorting
    // and filtering.
    EXPECT_EQ(frame->Model().rowCount(), 40100);
}

struct CommandLineCase {
    const char* name;
    // The arguments after the program's name, as main passes them with mid(1).
    QStringList arguments;
    QString file;
};

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, NamesTheLog) { EXPECT_EQ(LogFileOfCommandLine(GetParam().arguments), GetParam().file); }

// A path in quotes may be spread over several arguments; they are joined by a blank up to the
// closing quote, and the "x" after it is ignored. Without quotes the first argument counts whole,
// even with a blank in it.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    testing::Values(CommandLineCase{"Nothing", {}, {}},
                    CommandLineCase{"QuotedAsOneArgument", {"\"/var/log/a b/access.log\""}, "/var/log/a b/access.log"},
                    CommandLineCase{"QuotedAcrossArguments", {"\"/var/log/a", "b/access.log\"", "x"}, "/var/log/a b/access.log"},
                    CommandLineCase{"PlainArgumentWhole", {"/var/log/a b/access.log", "x"}, "/var/log/a b/access.log"}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace logvista

int main(int argc, char** argv) {
    // Has to exist before any widget, and lives until after the last test.
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    logvista::ServerHome server;
    if (!server.Start()) {
        std::fprintf(stderr, "the server could not be started: %s\n", server.error.toLocal8Bit().constData());
        // Start can fail with the process already running, for example when it does not answer in
        // time, so it is ended here too.
        server.Stop();
        return 1;
    }
    // The logs have an access line, an error line and traced request steps.
    server.Get(QStringLiteral("/"));
    // Two pages that do not exist, because the test of the real logs waits for at least two lines
    // in error.log.
    server.Get(QStringLiteral("/no-such-page"));
    server.Get(QStringLiteral("/no-such-page-either"));
    // Until now only the server's own environment named the home. This process runs the frames and
    // opens the registry itself, so it needs the variable as well.
    qputenv("PELORIN_HOME", server.Dir().toLocal8Bit());
    logvista::theServer = &server;
    const int result = RUN_ALL_TESTS();
    // Stopped here rather than in a test, since the tests share the one server and may run in any
    // order.
    server.Stop();
    platform::reg::RegCloseHives();
    return result;
}
