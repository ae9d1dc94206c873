// Opens a log in the log browser's window and reports: the time until the last record
// is in the list, the longest time the window's thread did not answer while loading,
// the peak resident memory, and the time of a sort by each column.
//   logvista_bench FILE
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>

#include "logviewer/CLogVistaerView.h"
#include "logviewer/CMainFrame.h"
#include "logviewer/LogTableModel.h"

namespace {

long PeakRssKiB() {
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: logvista_bench FILE\n");
        return 2;
    }
    logvista::FrameDialogs dialogs;
    dialogs.showMessage = [](QWidget*, const QString& text) { std::fprintf(stderr, "message: %s\n", qPrintable(text)); };
    dialogs.chooseLogFile = [](QWidget*) { return QString(); };
    logvista::CMainFrame frame(dialogs);
    frame.resize(1200, 700);
    frame.show();
    QApplication::processEvents();

    // A timer that should fire every 5 ms: the longest gap is the longest stall.
    QElapsedTimer sinceTick;
    qint64 longestStallMs = 0;
    bool measuring = false;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (measuring) longestStallMs = std::max(longestStallMs, sinceTick.elapsed());
        sinceTick.restart();
    });

    bool ended = false;
    QObject::connect(&frame.Doc(), &logvista::CLogVistaerDoc::loadingEnded, [&] { ended = true; });
    QElapsedTimer load;
    load.start();
    sinceTick.start();
    measuring = true;
    ticker.start();
    if (!frame.OpenLog(QString::fromLocal8Bit(argv[1]))) return 1;
    while (!ended) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The last rows drawn: scroll to the end and let the list paint.
    frame.View().scrollToBottom();
    QApplication::processEvents();
    frame.View().viewport()->repaint();
    const qint64 loadMs = load.elapsed();
    measuring = false;
    ticker.stop();

    std::printf("records %d\n", frame.Model().rowCount());
    std::printf("status %s\n", qPrintable(frame.StatusText()));
    std::printf("load_ms %lld\n", static_cast<long long>(loadMs));
    std::printf("longest_stall_ms %lld\n", static_cast<long long>(longestStallMs));
    std::printf("peak_rss_mib_after_load %.1f\n", PeakRssKiB() / 1024.0);
    for (int column = 0; column < frame.Model().columnCount(); ++column) {
        QElapsedTimer sort;
        sort.start();
        frame.Model().sort(column, Qt::AscendingOrder);
        QApplication::processEvents();
        std::printf("sort_ms column %d %s %lld\n", column,
                    qPrintable(frame.Model().headerData(column, Qt::Horizontal).toString()),
                    static_cast<long long>(sort.elapsed()));
    }
    std::printf("peak_rss_mib_after_sorts %.1f\n", PeakRssKiB() / 1024.0);
    return 0;
}
