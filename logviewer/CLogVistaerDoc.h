// The open log: which kind it is, where reading stopped, and the reading itself, which
// runs on a thread of its own and hands the window batches of records.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "logviewer/LogKinds.h"
#include "logviewer/LogReader.h"
#include "logviewer/RecordStore.h"
#include "platform/UniqueFd.h"

namespace logvista {

// What one load (an open or a Refresh) found, for the status bar.
struct LoadSummary {
    std::uint64_t records = 0;
    ReadProblems problems;
    bool endedByEmptyLine = false;
    bool unfinishedLine = false;
    bool truncated = false;       // the file had shrunk and was read again from its start
    bool followedRotation = false;
    int error = 0;                // errno of a failed read
};

class CLogVistaerDoc : public QObject {
    Q_OBJECT
public:
    explicit CLogVistaerDoc(QObject* parent = nullptr);
    ~CLogVistaerDoc() override;

    // Opens `path` when its first record is of a known kind; false (nothing changes) when
    // it cannot be read or is of no kind. Closes the log open before.
    bool Open(const QString& path);
    void Close();

    bool IsOpen() const { return static_cast<bool>(file); }
    bool IsLoading() const { return loading; }
    LogKind Kind() const { return kind; }
    const QString& Path() const { return path; }

    // Reads the records written since the last load (the whole file after Open). Does
    // nothing while a load runs, except to remember that another is wanted.
    void Load();
    // Ends a running load after the batch being read.
    void Stop();

    // With follow on, the file's growth starts a load by itself.
    void SetFollow(bool on);

signals:
    void loadingStarted();
    // Every record of the file so far is to be dropped: it shrank and is read anew.
    void recordsDropped();
    void recordsArrived(std::shared_ptr<const RecordChunk> chunk);
    void loadingProgress();
    void loadingEnded(const logvista::LoadSummary& summary);

private:
    struct Batch;
    void StartReader();
    void JoinReader();
    void OnBatch(const std::shared_ptr<Batch>& batch);
    // Before a load: a shrunk file is read from its start, a replaced one is noted.
    void CheckFile();
    void WatchPath();

    QString path;
    LogKind kind = LogKind::Access;
    platform::UniqueFd file;
    ino_t inode = 0;
    dev_t device = 0;
    ReadPosition position;
    LogReader reader{LogKind::Access};

    unsigned generation = 0;  // of the running load; batches of an ended one are dropped
    bool loading = false;
    bool loadWanted = false;
    bool switchToNewFile = false;  // the path names a new file; read it once the old one is done
    LoadSummary summary;

    bool following = false;
    QFileSystemWatcher watcher;
    QTimer followTimer;

    // The reading thread and the batches it has handed over but the window not yet taken.
    std::thread readerThread;
    std::atomic<bool> stopWanted{false};
    std::mutex flowMutex;
    std::condition_variable flowChanged;
    int batchesInFlight = 0;
};

}  // namespace logvista

Q_DECLARE_METATYPE(logvista::LoadSummary)
