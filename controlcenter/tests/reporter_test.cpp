// The error reporter's texts: every code space, the two paragraphs, the fall-backs.
#include "controlcenter/common/ErrorReporter.h"
#include "controlcenter/common/ResultCodes.h"
#include "controlcenter/common/StringTable.h"
#include "controlcenter/tests/GuiTestSupport.h"

#include <QApplication>
#include <QSet>
#include <QTest>

#include <cstring>

using namespace cc;

// Checks how a message id and a result code become the text of a box. CodeText() turns a code into
// a text or into nothing, Report() joins the string of the message id and that text into two
// paragraphs, and Message() shows one text alone. The tables feed codeText() and report(); a
// BoxRecorder on the stack catches the boxes, so it has to exist before the reporter is called.
class ReporterTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void codeText_data();
    void codeText();
    void report_data();
    void report();
    void messageFallsBackToTheCodeText();
    void stringIdsAreUnique();
    void reportBoxScreenshot();
};

// The codes fall into three spaces: registry codes from 0x10000000, own codes from 0x20000000, and
// small numbers for system errors. The rows sit at the edges of each, where a wrong bound in the
// lookup would show.
void ReporterTest::codeText_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");   // empty: no text
    QTest::newRow("first registry code") << 0x10000000 << QStringLiteral("The registry manager indicates that a generic error has occurred");
    QTest::newRow("tree not found") << 0x1000000F
                                    << QStringLiteral("The registry manager indicates that it could not find the specified document tree.");
    QTest::newRow("last registry code with text") << 0x1000001C
                                                  << QStringLiteral("The registry manager indicates that it recevied a bad parameter.");
    // The registry space has a text of its own for codes past its table, so this still yields one.
    // Past the own table, at 0x20000015, there is none.
    QTest::newRow("registry code past the table") << 0x1000001D
                                                  << QStringLiteral("The registry manager has returned an unexpected result code.");
    QTest::newRow("no error") << 0x20000000 << QStringLiteral("No error condition exists.");
    QTest::newRow("empty queue shares the registry text") << 0x20000005
                                                          << QStringLiteral("No information available from the registry manager.");
    QTest::newRow("already in state") << 0x20000009 << QStringLiteral("The document is already in the specified state.");
    QTest::newRow("cannot set state") << 0x2000000A << QStringLiteral("The document cannot be set to the indicated state.");
    QTest::newRow("not started") << 0x2000000D
                                 << QStringLiteral("Pelorin must be started before the requested action can be successfully completed");
    QTest::newRow("no resources") << 0x2000000F << QStringLiteral("Resources could not be allocated.");
    QTest::newRow("internal") << 0x20000010 << QStringLiteral("An internal system error occurred.");
    QTest::newRow("last own code") << 0x20000013
                                   << QStringLiteral("Pelorin's logging information could not be saved because the following error occurred:");
    QTest::newRow("no information") << 0x20000014 << QStringLiteral("Error information no available.");
    QTest::newRow("own code past the table") << 0x20000015 << QString();
    // Taken from strerror at run time, since the wording depends on the C library and the locale.
    QTest::newRow("system error 2") << 2 << QString::fromLocal8Bit(std::strerror(2));
    // strerror may well return a phrase such as "Unknown error" for this number, but CodeText()
    // must treat it as having no text.
    QTest::newRow("system number without text") << 99999 << QString();
}

// An empty expected text stands for an empty optional, not for an empty string. The optional is
// checked before it is dereferenced.
void ReporterTest::codeText() {
    QFETCH(int, code);
    QFETCH(QString, text);
    const std::optional<QString> found = CodeText(code);
    if (text.isEmpty()) {
        QVERIFY(!found.has_value());
    } else {
        QVERIFY(found.has_value());
        QCOMPARE(*found, text);
    }
}

// Covers both halves of the text and the fall-back of each: rows with a known message id and code,
// one with an unknown id, and one with an unknown code.
void ReporterTest::report_data() {
    QTest::addColumn<int>("messageId");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("log browser, tree not found")
        << 301 << 0x1000000F
        << QStringLiteral("The log browser could not be launched for the following reason:\n\n"
                          "The registry manager indicates that it could not find the specified document tree.");
    QTest::newRow("outside the registry table")
        << 301 << 0x1000001D
        << QStringLiteral("The log browser could not be launched for the following reason:\n\n"
                          "The registry manager has returned an unexpected result code.");
    QTest::newRow("system error")
        << 306 << 2
        << QStringLiteral("Pelorin could not be started for the following reason:\n\n") + QString::fromLocal8Bit(std::strerror(2));
    // 4242 is not in the string table, so a general first paragraph takes its place; the code's
    // own text still follows.
    QTest::newRow("message id without string")
        << 4242 << 0x20000002
        << QStringLiteral("The following error has occurred in the Pelorin Control Center:\n\n"
                          "The requested status change is not valid.");
    // CodeText() has nothing for 0x20000099, so the second paragraph is the text of 0x20000014.
    QTest::newRow("code without text")
        << 310 << 0x20000099
        << QStringLiteral("The following error occurred while retrieving change notification information from the registry:\n\n"
                          "Error information no available.");
}

void ReporterTest::report() {
    QFETCH(int, messageId);
    QFETCH(int, code);
    QFETCH(QString, text);
    testing::BoxRecorder recorder;
    VErrorReporter reporter;
    reporter.Report(nullptr, messageId, code);
    QCOMPARE(recorder.boxes.size(), std::size_t{1});
    QCOMPARE(recorder.boxes[0].text, text);
    QCOMPARE(recorder.boxes[0].caption, QStringLiteral("Pelorin Control Center"));
    QCOMPARE(recorder.boxes[0].icon, QMessageBox::Warning);
    // The code is kept as it was passed in, even if the box had to fall back to another text.
    QCOMPARE(reporter.lastResult(), code);
}

// Message() takes either kind of number. IDS_TREE_WITHOUT_HOST is found in the string table;
// 0x2000000D is not, and gets the text CodeText() has for it. lastResult() then holds the number
// of the later call.
void ReporterTest::messageFallsBackToTheCodeText() {
    testing::BoxRecorder recorder;
    VErrorReporter reporter;
    reporter.Message(nullptr, IDS_TREE_WITHOUT_HOST, IDS_CAPTION, QMessageBox::Information);
    reporter.Message(nullptr, 0x2000000D, IDS_CAPTION, QMessageBox::Information);
    QCOMPARE(recorder.boxes.size(), std::size_t{2});
    QVERIFY(recorder.boxes[0].text.startsWith(QStringLiteral("You have attempted to activate a document tree")));
    QCOMPARE(recorder.boxes[1].text, *CodeText(0x2000000D));
    QCOMPARE(reporter.lastResult(), 0x2000000D);
}

// CC_STRING_TABLE applies the macro to each entry, so the two statements are repeated for every
// string. The check comes before the insert, or each id would find itself. On a repeated id the
// failure message is the name of the second entry.
void ReporterTest::stringIdsAreUnique() {
    QSet<int> seen;
#define CC_CHECK_ID(name, id, text) QVERIFY2(!seen.contains(id), #name); seen.insert(id);
    CC_STRING_TABLE(CC_CHECK_ID)
#undef CC_CHECK_ID
}

void ReporterTest::reportBoxScreenshot() {
    testing::BoxRecorder recorder;
    VErrorReporter reporter;
    reporter.Report(nullptr, 301, 0x1000000F);
    // Checked before the first box is used, since indexing an empty list would be undefined.
    QCOMPARE(recorder.boxes.size(), std::size_t{1});
    testing::BoxRecorder::SaveBox(recorder.boxes[0], QStringLiteral("box-301-report"));
}

QTEST_MAIN(ReporterTest)
#include "reporter_test.moc"
