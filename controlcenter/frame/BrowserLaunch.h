// Starting the log browser on one of the server's logs, and closing the browsers started.
#pragma once

#include "platform/process/ChildProcess.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace cc {

// The program and arguments for the browser on logFile: "logvista" beside this program
// (else on PATH) with the file name as one argument.
QStringList BrowserCommand(const QString& programDir, const QString& logFile);

struct BrowserLaunch {
    int kind = 0;   // BROWSER_ACCESS, BROWSER_DEBUG or BROWSER_ERROR
    platform::ChildProcess process;
};

class BrowserList {
public:
    // Starts the browser found in programDir (else on PATH) in workingDir; 0, or the
    // system error number.
    int Launch(int kind, const QString& logFile, const QString& workingDir, const QString& programDir);
    // At exit: asks every browser still running to close when closeAll, else leaves them
    // running on their own.
    void Finish(bool closeAll);
    int size() const { return static_cast<int>(m_launches.size()); }
    const BrowserLaunch& at(int index) const { return m_launches[static_cast<std::size_t>(index)]; }

    ~BrowserList();

private:
    std::vector<BrowserLaunch> m_launches;
};

}  // namespace cc
