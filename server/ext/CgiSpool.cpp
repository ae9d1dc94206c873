// Spool folder and spool files of CGI runs.
#include "server/ext/CgiSpool.h"

#include "platform/Home.h"
#include "platform/UniqueDir.h"

#include <charconv>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane {
namespace {

// The spool bases of the process's spool folder: free, held by a run, or with a file in
// the folder that no run of this process holds.
class SpoolBases {
public:
    static constexpr unsigned kCount = 0x10000;

    // A base to claim, marked held; kCount when none is free. Reads the folder first when
    // it has not been read yet or is another folder now.
    unsigned Take(const std::string& directory, dev_t device, ino_t inode) {
        const std::lock_guard<std::mutex> guard(lock);
        if (!scanned || device != folderDevice || inode != folderInode) Scan(directory, device, inode);
        for (int round = 0; round < 2; ++round) {
            for (unsigned tries = 0; tries < kCount; ++tries) {
                const unsigned number = next++ & (kCount - 1);
                if (number == 0 || state[number] != State::Free) continue;
                state[number] = State::Held;
                return number;
            }
            // None free: files kept by traced runs may have been cleared away since.
            Scan(directory, device, inode);
        }
        return kCount;
    }

    void Give(unsigned number, bool filesStay) {
        const std::lock_guard<std::mutex> guard(lock);
        if (number < kCount) state[number] = filesStay ? State::OnDisk : State::Free;
    }

private:
    enum class State : std::uint8_t { Free, Held, OnDisk };

    void Scan(const std::string& directory, dev_t device, ino_t inode) {
        for (State& one : state) {
            if (one == State::OnDisk) one = State::Free;
        }
        if (const platform::UniqueDir folder(::opendir(directory.c_str())); folder) {
            while (const dirent* entry = ::readdir(folder.get())) {
                const std::string_view name(entry->d_name);
                if (name.size() < 6 || name.substr(0, 2) != "KS") continue;
                unsigned number = 0;
                const auto [end, error] = std::from_chars(name.data() + 2, name.data() + 6, number, 16);
                if (error != std::errc() || end != name.data() + 6) continue;
                if (state[number] == State::Free) state[number] = State::OnDisk;
            }
        }
        scanned = true;
        folderDevice = device;
        folderInode = inode;
    }

    std::mutex lock;
    std::vector<State> state = std::vector<State>(kCount, State::Free);
    bool scanned = false;
    dev_t folderDevice = 0;
    ino_t folderInode = 0;
    unsigned next = static_cast<unsigned>(
        ::getpid() * 2654435761u ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
};

SpoolBases& TheSpoolBases() {
    static SpoolBases bases;
    return bases;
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

int CreateSpoolFiles(const std::string& directory, SpoolFiles& out, SpoolName claim) {
    struct stat folder{};
    if (::stat(directory.c_str(), &folder) != 0) return errno;
    SpoolBases& bases = TheSpoolBases();
    for (unsigned attempt = 0; attempt < SpoolBases::kCount; ++attempt) {
        const unsigned number = bases.Take(directory, folder.st_dev, folder.st_ino);
        if (number == SpoolBases::kCount) return EEXIST;
        char name[16];
        std::snprintf(name, sizeof name, "/KS%04X", number);
        SpoolFiles files;
        files.directory = directory;
        files.base = directory + name;
        files.baseNumber = number;
        files.contentFile = files.base + ".tmp";
        files.acceptFile = files.base + ".acc";
        files.outputFile = files.base + ".out";
        files.profileFile = files.base + ".ini";
        files.batchFile = files.base + ".bat";
        platform::UniqueFd file = CreateNewFile(claim == kSpoolAccept ? files.acceptFile : files.contentFile);
        if (!file) {
            const int error = errno;
            // Made since the folder was read: not this process's to use.
            bases.Give(number, error == EEXIST);
            if (error == EEXIST) continue;
            return error;
        }
        out = std::move(files);
        return 0;
    }
    return EEXIST;
}

void ReleaseSpoolBase(const SpoolFiles& files, bool filesStay) { TheSpoolBases().Give(files.baseNumber, filesStay); }

bool RemoveSpoolFile(const std::string& path) {
    return path.empty() || ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

void SpoolRun::Remove(const std::string& path) {
    if (!RemoveSpoolFile(path)) removalFailed = true;
}

void SpoolRun::RemoveInputs() {
    if (keepFiles || inputsRemoved || files.base.empty()) return;
    inputsRemoved = true;
    // A removal takes the folder's lock even for a name that is not there: only the
    // files the run made are removed.
    if (batchMode) Remove(files.batchFile);
    if ((made & kSpoolContent) != 0) Remove(files.contentFile);
    if ((made & kSpoolAccept) != 0) Remove(files.acceptFile);
    if ((made & kSpoolProfile) != 0) Remove(files.profileFile);
    for (unsigned i = 0; i < externalFiles; ++i) Remove(files.ExternalFile(i));
}

void SpoolRun::RemoveOutput() {
    if (keepFiles || outputRemoved || files.base.empty()) return;
    outputRemoved = true;
    Remove(files.outputFile);
}

}  // namespace sorvane
