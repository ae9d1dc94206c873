// Spool folder and spool files of CGI runs.
#include "server/ext/CgiSpool.h"

#include "platform/Home.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane {
namespace {

bool Exists(const std::string& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

unsigned NextNumber() {
    static std::atomic<unsigned> counter{static_cast<unsigned>(
        ::getpid() * 2654435761u ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()))};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::string SpoolFiles::ExternalFile(unsigned index) const {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%03u", index);
    return base + suffix;
}

int PrepareSpoolDirectory(std::string& directory) {
    directory = platform::HomeDir() + "/spool";
    struct stat status{};
    if (::lstat(directory.c_str(), &status) != 0) {
        if (errno != ENOENT) return errno;
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        if (::lstat(directory.c_str(), &status) != 0) return errno;
    }
    if (S_ISLNK(status.st_mode)) return EACCES;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    if (status.st_uid != ::geteuid()) return EACCES;
    // The program runs in another folder than the server: every name it gets is absolute.
    // The absolute name of the folder found last is kept while the same name still leads
    // to the same folder, which spares a look at every folder above it on every run.
    static std::mutex lock;
    static std::string lastName;
    static std::string lastReal;
    static dev_t lastDevice = 0;
    static ino_t lastInode = 0;
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (!lastReal.empty() && lastName == directory && lastDevice == status.st_dev &&
            lastInode == status.st_ino) {
            directory = lastReal;
            return 0;
        }
    }
    char real[PATH_MAX];
    if (::realpath(directory.c_str(), real) == nullptr) return errno;
    const std::lock_guard<std::mutex> guard(lock);
    lastName = directory;
    lastReal = real;
    lastDevice = status.st_dev;
    lastInode = status.st_ino;
    directory = real;
    return 0;
}

platform::UniqueFd CreateNewFile(const std::string& path) {
    return platform::UniqueFd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

int CreateSpoolFiles(const std::string& directory, SpoolFiles& out, unsigned names) {
    for (unsigned attempt = 0; attempt < 0x10000; ++attempt) {
        const unsigned number = NextNumber() & 0xffffu;
        if (number == 0) continue;
        char name[16];
        std::snprintf(name, sizeof name, "/KS%04X", number);
        SpoolFiles files;
        files.directory = directory;
        files.base = directory + name;
        files.contentFile = files.base + ".tmp";
        files.acceptFile = files.base + ".acc";
        files.outputFile = files.base + ".out";
        files.profileFile = files.base + ".ini";
        files.batchFile = files.base + ".bat";
        // A base whose other files are still there (a traced run, a run still ending)
        // is not taken: its old output must never pass for the new program's.
        if (((names & kSpoolAccept) != 0 && Exists(files.acceptFile)) ||
            ((names & kSpoolOutput) != 0 && Exists(files.outputFile)) ||
            ((names & kSpoolProfile) != 0 && Exists(files.profileFile)) ||
            ((names & kSpoolBatch) != 0 && Exists(files.batchFile)) ||
            ((names & kSpoolExternal) != 0 && Exists(files.ExternalFile(0)))) {
            continue;
        }
        platform::UniqueFd file = CreateNewFile(files.contentFile);
        if (!file) {
            if (errno == EEXIST) continue;
            return errno;
        }
        out = std::move(files);
        return 0;
    }
    return EEXIST;
}

void RemoveSpoolFile(const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

void SpoolRun::RemoveInputs() {
    if (keepFiles || inputsRemoved || files.base.empty()) return;
    inputsRemoved = true;
    // A removal takes the folder's lock even for a name that is not there: only the
    // files the run made are removed.
    if (batchMode) RemoveSpoolFile(files.batchFile);
    RemoveSpoolFile(files.contentFile);
    if ((made & kSpoolAccept) != 0) RemoveSpoolFile(files.acceptFile);
    if ((made & kSpoolProfile) != 0) RemoveSpoolFile(files.profileFile);
    for (unsigned i = 0; i < externalFiles; ++i) RemoveSpoolFile(files.ExternalFile(i));
}

void SpoolRun::RemoveOutput() {
    if (keepFiles || outputRemoved || files.base.empty()) return;
    outputRemoved = true;
    RemoveSpoolFile(files.outputFile);
}

}  // namespace sorvane
