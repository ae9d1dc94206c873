// BrowserList: the log browsers this Control Center started.
#include "controlcenter/frame/BrowserLaunch.h"

#include <QFileInfo>

#include <cerrno>
#include <signal.h>

namespace cc {

namespace {

// Win32-style codes of ChildProcess::Spawn as the system error numbers the reporter reads.
int ErrnoOf(platform::LONG error) {
    // Codes without a line of their own end as EINVAL, so a failed start never turns into 0, which
    // Launch's callers read as success.
    switch (error) {
    case platform::ERROR_FILE_NOT_FOUND: return ENOENT;
    case platform::ERROR_PATH_NOT_FOUND: return ENOTDIR;
    case platform::ERROR_ACCESS_DENIED: return EACCES;
    case platform::ERROR_NOT_ENOUGH_MEMORY: return ENOMEM;
    case platform::ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    default: return EINVAL;
    }
}

}  // namespace

QStringList BrowserCommand(const QString& programDir, const QString& logFile) {
    const QString beside = programDir + QStringLiteral("/logvista");
    const QFileInfo info(beside);
    // A directory or a file without execute permission does not count as the browser. The bare
    // name is then returned, which works only because Launch sets searchPath.
    return {info.isFile() && info.isExecutable() ? beside : QStringLiteral("logvista"), logFile};
}

int BrowserList::Launch(int kind, const QString& logFile, const QString& workingDir, const QString& programDir) {
    const QStringList command = BrowserCommand(programDir, logFile);
    platform::SpawnOptions options;
    // Each word stays a separate argument, so a log path with spaces needs no quoting.
    for (const QString& word : command) options.argv.push_back(word.toStdString());
    options.searchPath = true;
    options.workingDirectory = workingDir.toStdString();
    BrowserLaunch launch;
    launch.kind = kind;
    const platform::LONG rc = platform::ChildProcess::Spawn(options, launch.process);
    if (rc != platform::ERROR_SUCCESS) return ErrnoOf(rc);
    // Only a browser that really started enters the list, so Finish has no failed entries to deal
    // with.
    m_launches.push_back(std::move(launch));
    return 0;
}

void BrowserList::Finish(bool closeAll) {
    for (BrowserLaunch& launch : m_launches) {
        // Wait(0) only polls: a browser that has already ended is not sent a signal.
        if (closeAll && launch.process.running() && launch.process.Wait(0) == platform::WaitResult::TimedOut) {
            // A close request, as a window's close box gives: the browser ends itself.
            ::kill(launch.process.pid(), SIGTERM);
            // Browsers are closed one after another, so the waits add up: three that ignore
            // SIGTERM cost three full waits.
            if (launch.process.Wait(3000) == platform::WaitResult::TimedOut) launch.process.Terminate();
        }
        if (launch.process.running()) launch.process.Detach();
    }
    m_launches.clear();
}

// Lets go of browsers when Finish was not called; after Finish the list is empty and this does
// nothing.
BrowserList::~BrowserList() {
    for (BrowserLaunch& launch : m_launches) {
        if (launch.process.running()) launch.process.Detach();
    }
}

}  // namespace cc
