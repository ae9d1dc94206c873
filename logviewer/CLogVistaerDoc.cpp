// The open log and the thread that reads it.
#include "logviewer/CLogVistaerDoc.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QFileInfo>

#include <cerrno>
#include <new>

namespace logvista {
namespace {

// Reads an open log on a thread of its own and passes its records on in batches. Open checks the
// file and its kind; Load starts the thread, whose batches are queued to OnBatch, which adds them
// to the summary until the last one ends the load. A count of batches in flight holds the reader
// back when they are taken slowly. The thread uses the descriptor and the LogReader while it runs,
// so both are replaced or reset only once it is joined.
constexpr std::size_t kRecordsPerBatch = 16384;
constexpr int kMaxBatchesInFlight = 3;
constexpr int kFollowDelayMs = 150;  // growth seen within this is read in one load

}  // namespace

struct CLogVistaerDoc::Batch {
    std::shared_ptr<RecordChunk> chunk;
    ReadPosition position;
    ReadProblems problems;
    ReadOutcome outcome;
    bool last = false;
    unsigned generation = 0;
};

CLogVistaerDoc::CLogVistaerDoc(QObject* parent) : QObject(parent) {
    qRegisterMetaType<logvista::LoadSummary>();
    qRegisterMetaType<std::shared_ptr<const RecordChunk>>();
    followTimer.setSingleShot(true);
    followTimer.setInterval(kFollowDelayMs);
    connect(&followTimer, &QTimer::timeout, this, &CLogVistaerDoc::Load);
    // Each signal restarts the single-shot timer, so a burst of writes leads to one load, 150 ms
    // after the last of them.
    connect(&watcher, &QFileSystemWatcher::fileChanged, this, [this] { followTimer.start(); });
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, [this] { followTimer.start(); });
}

CLogVistaerDoc::~CLogVistaerDoc() {
    Stop();
    JoinReader();
}

// Closes the old log first, so a failure leaves none open. The members are set only once the file
// has proved to be a regular one whose first line fits a known kind.
bool CLogVistaerDoc::Open(const QString& newPath) {
    Close();
    const QByteArray name = QFile::encodeName(newPath);
    platform::UniqueFd opened(::open(name.constData(), O_RDONLY | O_CLOEXEC));
    if (!opened) return false;
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::string first;
    if (!ReadFirstLine(opened.get(), first)) return false;
    LogKind detected;
    if (!DetectKind(SplitFields(first), detected)) return false;

    file = std::move(opened);
    inode = info.st_ino;
    device = info.st_dev;
    path = newPath;
    kind = detected;
    reader = LogReader(kind);
    position = {};
    switchToNewFile = false;
    WatchPath();
    return true;
}

void CLogVistaerDoc::Close() {
    Stop();
    JoinReader();
    // Batches of the ended load may still wait in the event queue; the new number makes OnBatch
    // drop them. The file is reset after the join because the thread reads from its raw
    // descriptor.
    ++generation;
    loading = false;
    loadWanted = false;
    followTimer.stop();
    file.reset();
    path.clear();
    position = {};
    WatchPath();
}

void CLogVistaerDoc::SetFollow(bool on) {
    following = on;
    WatchPath();
    if (on && IsOpen()) Load();
}

void CLogVistaerDoc::WatchPath() {
    // Starts from an empty watch list. The directory is watched as well because Qt stops watching
    // a file that is renamed or removed; the directory's change then tells of a new file at the
    // path.
    const QStringList watched = watcher.files() + watcher.directories();
    if (!watched.isEmpty()) watcher.removePaths(watched);
    if (!following || path.isEmpty()) return;
    if (QFileInfo::exists(path)) watcher.addPath(path);
    watcher.addPath(QFileInfo(path).absolutePath());
}

void CLogVistaerDoc::CheckFile() {
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) < position.offset) {
        position = {};
        reader.Reset();
        summary.truncated = true;
        emit recordsDropped();
    }
    struct stat named {};
    const QByteArray name = QFile::encodeName(path);
    // The open descriptor stays with the old file after a rename, so the path is looked up afresh.
    // Inode and device are compared together, as an inode number is unique only within its device.
    if (::stat(name.constData(), &named) == 0 && (named.st_ino != inode || named.st_dev != device))
        switchToNewFile = true;
    if (following && !watcher.files().contains(path)) WatchPath();
}

void CLogVistaerDoc::Load() {
    if (!IsOpen()) return;
    if (loading) {
        loadWanted = true;
        return;
    }
    // Cleared before CheckFile, which may set the truncated flag for this load.
    summary = {};
    CheckFile();
    loading = true;
    emit loadingStarted();
    StartReader();
}

void CLogVistaerDoc::Stop() {
    {
        std::lock_guard lock(flowMutex);
        stopWanted = true;
    }
    flowChanged.notify_all();
}

void CLogVistaerDoc::StartReader() {
    stopWanted = false;
    batchesInFlight = 0;
    const int fd = file.get();
    const ReadPosition start = position;
    const unsigned thisLoad = ++generation;
    readerThread = std::thread([this, fd, start, thisLoad] {
        ReadPosition at = start;
        while (true) {
            auto batch = std::make_shared<Batch>();
            batch->chunk = std::make_shared<RecordChunk>();
            // A stop still sends a last, empty batch, so OnBatch ends the load in the usual way
            // and the next one goes on from `at`.
            if (stopWanted) {
                batch->outcome.stop = ReadStop::EndOfData;
                batch->last = true;
            } else {
                try {
                    batch->outcome = reader.Read(fd, at, *batch->chunk, batch->problems, kRecordsPerBatch);
                    batch->chunk->Shrink();
                } catch (const std::bad_alloc&) {
                    // What was read so far stays; the window reports the shortage.
                    batch->outcome.stop = ReadStop::Failed;
                    batch->outcome.error = ENOMEM;
                }
                batch->last = batch->outcome.stop != ReadStop::BatchFull;
            }
            batch->position = at;
            batch->generation = thisLoad;
            {
                std::unique_lock lock(flowMutex);
                // Waits while three batches are untaken. A stop has to end this wait too: Close
                // joins the thread from the one that takes the batches, and the two would
                // otherwise wait for each other.
                flowChanged.wait(lock, [this] { return batchesInFlight < kMaxBatchesInFlight || stopWanted; });
                ++batchesInFlight;
            }
            const bool last = batch->last;
            QMetaObject::invokeMethod(this, [this, batch] { OnBatch(batch); }, Qt::QueuedConnection);
            if (last) return;
        }
    });
}

void CLogVistaerDoc::JoinReader() {
    if (readerThread.joinable()) readerThread.join();
}

void CLogVistaerDoc::OnBatch(const std::shared_ptr<Batch>& batch) {
    {
        std::lock_guard lock(flowMutex);
        --batchesInFlight;
    }
    flowChanged.notify_all();
    if (!loading || batch->generation != generation) return;  // of a load that Close ended

    position = batch->position;
    summary.records += batch->chunk->size();
    summary.problems.Add(batch->problems);
    if (batch->chunk->size() > 0) emit recordsArrived(std::shared_ptr<const RecordChunk>(batch->chunk));
    emit loadingProgress();
    if (!batch->last) return;

    JoinReader();
    loading = false;
    const ReadOutcome& outcome = batch->outcome;
    summary.endedByEmptyLine = outcome.stop == ReadStop::EmptyLine;
    summary.unfinishedLine = outcome.unfinishedLine;
    if (outcome.stop == ReadStop::Failed) summary.error = outcome.error;

    // A stopped load also reports EndOfData, hence the test of stopWanted. The summary is kept
    // across the switch, so the records of both files are counted together and loadingEnded comes
    // once.
    if (switchToNewFile && outcome.stop == ReadStop::EndOfData && !stopWanted) {
        // The old file is read to its end; the log goes on in the file now at the path.
        switchToNewFile = false;
        const QByteArray name = QFile::encodeName(path);
        platform::UniqueFd next(::open(name.constData(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        if (next && ::fstat(next.get(), &info) == 0 && S_ISREG(info.st_mode)) {
            file = std::move(next);
            inode = info.st_ino;
            device = info.st_dev;
            position = {};
            reader.Reset();
            summary.followedRotation = true;
            summary.unfinishedLine = false;
            if (following) WatchPath();
            loading = true;
            StartReader();
            return;
        }
    }
    emit loadingEnded(summary);
    if (loadWanted) {
        loadWanted = false;
        Load();
    }
}

}  // namespace logvista
