// Spool folder and spool files of CGI runs.
#include "server/ext/CgiSpool.h"

#include "platform/Home.h"
#include "platform/UniqueDir.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <thread>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <csignal>
#include <cstring>
#include <string_view>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane {
namespace {

// A spool file's name: "KS" and four hex digits, then anything.
bool IsSpoolFileName(std::string_view name) {
    if (name.size() < 6 || name.substr(0, 2) != "KS") return false;
    unsigned number = 0;
    const auto [end, error] = std::from_chars(name.data() + 2, name.data() + 6, number, 16);
    return error == std::errc() && end == name.data() + 6;
}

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
                if (!IsSpoolFileName(name)) continue;
                unsigned number = 0;
                std::from_chars(name.data() + 2, name.data() + 6, number, 16);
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

SpoolBases& TheSpoolBases(unsigned shard) {
    static std::array<SpoolBases, kMaxSpoolShards> bases;
    return bases[shard % kMaxSpoolShards];
}

// The record's slots: first those of the runs without a spool base, then those of the
// bases, shard after shard.
constexpr unsigned kPipeRunSlots = 4096;

unsigned BaseSlot(unsigned shard, unsigned number) {
    return kPipeRunSlots + (shard % kMaxSpoolShards) * SpoolBases::kCount + number;
}

// The record of the program groups of running CGI runs: "cgi-groups" in the home's run/, one
// slot of 16 bytes for each spool base (the group id and its leader's start time), held
// with an exclusive lock for the server's life so that a second server of the home
// neither reads nor writes it.
struct GroupSlot {
    std::int32_t group = 0;
    std::uint32_t unused = 0;
    std::uint64_t startTime = 0;   // in clock ticks since boot, as /proc tells it
};

struct GroupRecord {
    std::mutex lock;
    bool started = false;
    platform::UniqueFd file;   // open and locked: this server keeps the record
};

GroupRecord& TheGroupRecord() {
    static GroupRecord record;
    return record;
}

// The start time of a process, 0 when it is gone or cannot be read.
std::uint64_t ProcessStartTime(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    platform::UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) return 0;
    char text[1024];
    ssize_t got;
    do {
        got = ::read(file.get(), text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return 0;
    text[got] = '\0';
    // The name in parentheses may hold anything: the fields follow its last ')'.
    const char* at = std::strrchr(text, ')');
    if (at == nullptr) return 0;
    ++at;
    // state is field 3, starttime field 22.
    for (int field = 2; field < 22 && at != nullptr; ++field) {
        at = std::strchr(at + 1, ' ');
    }
    if (at == nullptr) return 0;
    return std::strtoull(at + 1, nullptr, 10);
}

// Kills the groups a killed server noted. A group whose leader still runs is killed when
// it is the leader noted; one whose leader is gone may still hold the leader's children
// (its id cannot pass to another process while it does): killed too.
void KillNotedGroups(int file) {
    std::vector<GroupSlot> slots(4096);
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(file, slots.data(), slots.size() * sizeof(GroupSlot), offset);
        if (got < static_cast<ssize_t>(sizeof(GroupSlot))) break;
        const std::size_t count = static_cast<std::size_t>(got) / sizeof(GroupSlot);
        for (std::size_t i = 0; i < count; ++i) {
            const GroupSlot& slot = slots[i];
            if (slot.group <= 1) continue;
            const std::uint64_t now = ProcessStartTime(slot.group);
            if (now == 0 || now == slot.startTime) ::kill(-slot.group, SIGKILL);
        }
        offset += static_cast<off_t>(count * sizeof(GroupSlot));
    }
}

// True when the name is there (as anything, a link included) or cannot be looked up.
bool Exists(const std::string& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

void RemoveSpoolLeftovers(const std::string& directory) {
    const platform::UniqueDir folder(::opendir(directory.c_str()));
    if (!folder) return;
    while (const dirent* entry = ::readdir(folder.get())) {
        if (IsSpoolFileName(entry->d_name)) ::unlinkat(::dirfd(folder.get()), entry->d_name, 0);
    }
}

// A sub-folder name of the spool folder: its decimal number, from 0.
bool IsShardName(std::string_view name) {
    return !name.empty() && name.size() <= 3 &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The spool files left in the folder and in each of its sub-folders, also those of a
// server that had more of them. A sub-folder that is a link or another account's is left.
void RemoveAllSpoolLeftovers(const std::string& directory) {
    RemoveSpoolLeftovers(directory);
    const platform::UniqueDir folder(::opendir(directory.c_str()));
    if (!folder) return;
    while (const dirent* entry = ::readdir(folder.get())) {
        if (!IsShardName(entry->d_name)) continue;
        struct stat status{};
        if (::fstatat(::dirfd(folder.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) continue;
        RemoveSpoolLeftovers(directory + "/" + entry->d_name);
    }
}

// Makes a spool folder 0700 when missing; refuses a link, a non-folder, another account's.
int EnsurePrivateFolder(const std::string& directory) {
    struct stat status{};
    if (::lstat(directory.c_str(), &status) != 0) {
        if (errno != ENOENT) return errno;
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        if (::lstat(directory.c_str(), &status) != 0) return errno;
    }
    if (S_ISLNK(status.st_mode)) return EACCES;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    if (status.st_uid != ::geteuid()) return EACCES;
    return 0;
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

unsigned SpoolShardCount() {
    static const unsigned count = [] {
        if (const char* wanted = std::getenv("PELORIN_SPOOL_SHARDS"); wanted != nullptr && *wanted != '\0') {
            unsigned value = 0;
            const auto [end, error] = std::from_chars(wanted, wanted + std::strlen(wanted), value);
            if (error == std::errc() && *end == '\0' && value >= 1 && value <= kMaxSpoolShards) return value;
        }
        return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxSpoolShards);
    }();
    return count;
}

int PrepareSpoolShard(std::string& directory, unsigned& shard) {
    static std::atomic<unsigned> nextShard{0};
    thread_local const unsigned ownShard = nextShard.fetch_add(1, std::memory_order_relaxed) % SpoolShardCount();
    if (const int error = PrepareSpoolDirectory(directory); error != 0) return error;
    directory += '/';
    directory += static_cast<char>('0' + ownShard);
    shard = ownShard;
    return EnsurePrivateFolder(directory);
}

int StartSpool(bool keepFiles) {
    GroupRecord& record = TheGroupRecord();
    const std::lock_guard<std::mutex> guard(record.lock);
    if (record.started) return 0;
    record.started = true;
    std::string directory;
    if (const int error = PrepareSpoolDirectory(directory); error != 0) return error;
    platform::UniqueFd file(
        ::open((platform::HomeDir() + "/run/cgi-groups").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return errno;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? 0 : errno;
    KillNotedGroups(file.get());
    if (::ftruncate(file.get(), 0) != 0) return errno;
    if (!keepFiles) RemoveAllSpoolLeftovers(directory);
    for (unsigned shard = 0; shard < SpoolShardCount(); ++shard) {
        if (const int error = EnsurePrivateFolder(directory + "/" + std::to_string(shard)); error != 0) return error;
    }
    record.file = std::move(file);
    return 0;
}

void NoteProgramGroup(unsigned slotNumber, pid_t group) {
    GroupRecord& record = TheGroupRecord();
    if (!record.file) return;
    GroupSlot slot;
    slot.group = static_cast<std::int32_t>(group);
    slot.startTime = ProcessStartTime(group);
    (void)::pwrite(record.file.get(), &slot, sizeof slot, static_cast<off_t>(slotNumber) * static_cast<off_t>(sizeof slot));
}

void ForgetProgramGroup(unsigned slotNumber) {
    GroupRecord& record = TheGroupRecord();
    if (!record.file) return;
    const GroupSlot empty;
    (void)::pwrite(record.file.get(), &empty, sizeof empty, static_cast<off_t>(slotNumber) * static_cast<off_t>(sizeof empty));
}

namespace {

// The slots of runs without a base: as many as workers may run at once.
struct PipeRunSlots {
    std::mutex lock;
    std::vector<bool> taken = std::vector<bool>(kPipeRunSlots, false);
    unsigned next = 0;
};

PipeRunSlots& ThePipeRunSlots() {
    static PipeRunSlots slots;
    return slots;
}

}  // namespace

unsigned TakeGroupSlot() {
    PipeRunSlots& slots = ThePipeRunSlots();
    const std::lock_guard<std::mutex> guard(slots.lock);
    for (unsigned tries = 0; tries < kPipeRunSlots; ++tries) {
        const unsigned index = slots.next++ % kPipeRunSlots;
        if (slots.taken[index]) continue;
        slots.taken[index] = true;
        return index;
    }
    return kNoGroupSlot;
}

void GiveGroupSlot(unsigned slot) {
    if (slot >= kPipeRunSlots) return;
    PipeRunSlots& slots = ThePipeRunSlots();
    const std::lock_guard<std::mutex> guard(slots.lock);
    slots.taken[slot] = false;
}

platform::UniqueFd CreateNewFile(const std::string& path) {
    return platform::UniqueFd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

int CreateSpoolFiles(const std::string& directory, SpoolFiles& out, SpoolName claim, unsigned shard) {
    shard %= kMaxSpoolShards;
    struct stat folder{};
    if (::stat(directory.c_str(), &folder) != 0) return errno;
    SpoolBases& bases = TheSpoolBases(shard);
    for (unsigned attempt = 0; attempt < SpoolBases::kCount; ++attempt) {
        const unsigned number = bases.Take(directory, folder.st_dev, folder.st_ino);
        if (number == SpoolBases::kCount) return EEXIST;
        char name[16];
        std::snprintf(name, sizeof name, "/KS%04X", number);
        SpoolFiles files;
        files.directory = directory;
        files.base = directory + name;
        files.baseNumber = number;
        files.shard = shard;
        files.groupSlot = BaseSlot(shard, number);
        files.contentFile = files.base + ".tmp";
        files.acceptFile = files.base + ".acc";
        files.outputFile = files.base + ".out";
        files.profileFile = files.base + ".ini";
        files.batchFile = files.base + ".bat";
        const std::string& claimed = claim == kSpoolAccept ? files.acceptFile : files.contentFile;
        platform::UniqueFd file = CreateNewFile(claimed);
        if (!file) {
            const int error = errno;
            // Made since the folder was read: not this process's to use.
            bases.Give(number, error == EEXIST);
            if (error == EEXIST) continue;
            return error;
        }
        // A file of the base made after the folder was read (by a program after its run,
        // or by another process) must neither be served nor written over.
        const std::string& other = claim == kSpoolAccept ? files.contentFile : files.acceptFile;
        bool taken = false;
        for (const std::string* name : std::initializer_list<const std::string*>{&files.outputFile, &other, &files.profileFile, &files.batchFile}) {
            if (Exists(*name)) taken = true;
        }
        if (!taken && Exists(files.ExternalFile(0))) taken = true;
        if (taken) {
            file.reset();
            ::unlink(claimed.c_str());
            bases.Give(number, true);
            continue;
        }
        out = std::move(files);
        return 0;
    }
    return EEXIST;
}

void ReleaseSpoolBase(const SpoolFiles& files, bool filesStay) { TheSpoolBases(files.shard).Give(files.baseNumber, filesStay); }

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
