// Background reaping of detached children.
#include "platform/process/DetachedReaper.h"

#include "platform/EventSignal.h"

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

namespace {

// A single worker thread polls the pidfds of handed-over children and calls waitpid on those that
// signal. Add appends to the shared list under the lock, then raises the wake event, so a poll
// already blocked without a time-out returns and the next round includes the new child. Entries
// are removed on the worker thread alone.
class Reaper {
public:
    Reaper() {
        if (!wake) return;
        try {
            worker = std::thread([this] { Run(); });
        } catch (...) {
        }
    }
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;
    ~Reaper() {
        if (!worker.joinable()) return;
        {
            // Set before the wake is raised, so the worker sees it when it next takes the lock;
            // otherwise join could block forever.
            std::lock_guard guard(lock);
            stopping = true;
        }
        wake.Raise();
        worker.join();
    }

    bool Add(pid_t pid, UniqueFd pidFd) {
        if (!worker.joinable()) return false;
        {
            std::lock_guard guard(lock);
            children.push_back({pid, std::move(pidFd)});
        }
        wake.Raise();
        return true;
    }

private:
    struct Child {
        pid_t pid;
        UniqueFd pidFd;
    };

    void Run() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({wake.fd(), POLLIN, 0});
            {
                std::lock_guard guard(lock);
                if (stopping) return;
                for (const Child& child : children) fds.push_back({child.pidFd.get(), POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) wake.Consume();
            std::lock_guard guard(lock);
            // Entries are only appended while we poll, so the first fds.size() - 1 match.
            for (std::size_t i = fds.size() - 1; i >= 1; --i) {
                if (fds[i].revents == 0) continue;
                // Slot 0 is the wake event, so fds[2] belongs to children[1]. Walking downwards
                // keeps the lower indexes valid after an erase.
                const pid_t pid = children[i - 1].pid;
                const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
                // ECHILD means there is no such child left to collect, so the entry goes too; a
                // result of 0 keeps it for another round.
                if (done == pid || (done < 0 && errno == ECHILD))
                    children.erase(children.begin() + static_cast<std::ptrdiff_t>(i - 1));
            }
        }
    }

    std::mutex lock;
    std::vector<Child> children;
    bool stopping = false;
    EventSignal wake;
    std::thread worker;
};

Reaper& TheReaper() {
    static Reaper reaper;
    return reaper;
}

}  // namespace

bool ReapWhenEnded(pid_t pid, UniqueFd pidFd) { return TheReaper().Add(pid, std::move(pidFd)); }

}  // namespace platform
