// Access checks of one path prefix and the client host-name cache.
#include "server/dispatch/AccessChecks.h"

#include "cfgmate/cfgmate.h"
#include "platform/process/ThreadWaits.h"
#include "server/dispatch/AuthFailures.h"
#include "server/http/TextUtil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace sorvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLoopback = 0x0100007f;   // 127.0.0.1 in network byte order
// Lookups allowed to run at once on helper threads; beyond that a name is not waited for.
constexpr std::size_t kMaxPendingLookups = 64;

// Separates a definite "there is no name" from a failure of the name service. LookUp caches the
// first for a limited time but does not store the second, so a brief outage does not mark an
// address as nameless.
LookupStatus StatusOfGaiError(int error) {
    switch (error) {
    case 0: return LookupStatus::Found;
    case EAI_NONAME:
#ifdef EAI_NODATA
    // Not every platform defines this code, hence the guard around the case.
    case EAI_NODATA:
#endif
    case EAI_FAMILY:
        return LookupStatus::NoName;
    default:
        return LookupStatus::Unavailable;
    }
}

// Blocks for as long as the system resolver takes, which is why LookUp runs it on a helper thread.
// The name is written only on success.
LookupStatus SystemReverse(std::uint32_t address, std::string& name) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    char host[NI_MAXHOST];
    // Must be a named object: a temporary would be destroyed before the blocking call begins.
    const platform::ThreadWait waiting;
    // NI_NAMEREQD makes a missing name an error. Without it the call would succeed with the
    // address in digits, and that would then pass for a host name.
    const int error = ::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host,
                                    sizeof host, nullptr, 0, NI_NAMEREQD);
    if (error != 0) return StatusOfGaiError(error);
    name.assign(host);
    return name.empty() ? LookupStatus::NoName : LookupStatus::Found;
}

// Tells whether the name resolves to this address. One match is enough, so a host with several
// addresses is confirmed by each of them. A name that exists but leads elsewhere gives NoName,
// just like one that does not exist.
LookupStatus SystemForward(const std::string& name, std::uint32_t address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (error != 0) return StatusOfGaiError(error);
    // Frees the whole list on both ways out of the loop, while the loop itself walks the raw
    // pointers.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (in->sin_addr.s_addr == address) return LookupStatus::Found;
    }
    return LookupStatus::NoName;
}

// A path the registry does not know counts as answered. Callers preset their answer to allowed, so
// such a path does not end in Failed.
bool Accepted(std::int32_t result) { return result == RM_OK || result == RM_ERR_PATH_NOT_FOUND; }

}  // namespace

HostResolver SystemHostResolver() { return HostResolver{&SystemReverse, &SystemForward}; }

// What the cache and its helper threads share; a helper keeps it alive until it is done.
struct HostNameCache::Shared {
    HostResolver resolver;
    std::size_t capacity = 0;
    std::chrono::seconds negativeLifetime{0};

    mutable std::mutex lock;
    std::list<Entry> entries;   // most recently used first
    // The stored iterators stay valid because list nodes do not move when others are added or
    // spliced. An entry has to leave this map whenever it leaves the list.
    std::unordered_map<std::uint32_t, std::list<Entry>::iterator> byAddress;
    // Counts running helper threads, including those whose caller has stopped waiting.
    std::atomic<std::size_t> pending{0};
};

HostNameCache::HostNameCache(HostResolver resolver, std::size_t capacity,
                             std::chrono::milliseconds timeLimit,
                             std::chrono::seconds negativeLifetime)
    : shared(std::make_shared<Shared>()), timeLimit(timeLimit) {
    shared->resolver = std::move(resolver);
    // With a capacity of zero, Store would call back() on an empty list at its first entry.
    shared->capacity = capacity == 0 ? 1 : capacity;
    shared->negativeLifetime = negativeLifetime;
    shared->byAddress.reserve(shared->capacity);
}

std::size_t HostNameCache::Size() const {
    std::lock_guard guard(shared->lock);
    return shared->entries.size();
}

std::size_t HostNameCache::Pending() const { return shared->pending.load(); }

// True means the cache has an answer, which may be that the address has no name; name is then
// empty. False means a lookup is needed. Callers have to test both.
bool HostNameCache::FindCached(std::uint32_t address, std::string& name) {
    std::lock_guard guard(shared->lock);
    const auto found = shared->byAddress.find(address);
    if (found == shared->byAddress.end()) return false;
    // The list iterator is copied first because erasing the map entry makes found unusable, and
    // the list node still has to be removed after it.
    const auto entry = found->second;
    if (entry->name.empty() && Clock::now() >= entry->expires) {
        // A name that was missing may exist by now: look again.
        shared->byAddress.erase(found);
        shared->entries.erase(entry);
        return false;
    }
    // Moves the node to the front without copying it, so the iterator in byAddress remains right.
    shared->entries.splice(shared->entries.begin(), shared->entries, entry);
    name = entry->name;
    return true;
}

// Takes the shared part as a parameter because helpers call it, possibly after the cache object
// itself is gone.
void HostNameCache::Store(Shared& shared, std::uint32_t address, const std::string& name,
                          bool permanent) {
    std::lock_guard guard(shared.lock);
    const auto expires = permanent ? Clock::time_point::max() : Clock::now() + shared.negativeLifetime;
    const auto found = shared.byAddress.find(address);
    if (found != shared.byAddress.end()) {
        // Two lookups of one address ran at once: keep one entry, the newest answer.
        found->second->name = name;
        found->second->expires = expires;
        shared.entries.splice(shared.entries.begin(), shared.entries, found->second);
        return;
    }
    if (shared.entries.size() >= shared.capacity) {
        // The map entry goes first, since its key is read from the list node that the next line
        // destroys.
        shared.byAddress.erase(shared.entries.back().address);
        shared.entries.pop_back();
    }
    shared.entries.push_front(Entry{address, name, expires});
    shared.byAddress.emplace(address, shared.entries.begin());
}

// Waits at most timeLimit for a name. False covers several cases: no name, too many lookups, no
// thread, or no answer in time. A late answer is still stored by the helper, so a later request
// for the address can find it in the cache.
bool HostNameCache::LookUp(std::uint32_t address, std::string& name) {
    if (address == kLoopback) {
        name = "localhost";
        return true;
    }
    if (FindCached(address, name)) return !name.empty();

    // The answer a helper thread hands back to the waiting caller.
    struct Answer {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::string name;
    };
    // fetch_add returns the count before the addition: with 63 running this becomes the 64th and
    // goes on, with 64 running it is refused and takes its own count back.
    if (shared->pending.fetch_add(1) >= kMaxPendingLookups) {
        // The name service is already behind: do not pile up more threads.
        shared->pending.fetch_sub(1);
        return false;
    }
    // Shared by caller and helper, because either may finish first: after a timeout the caller
    // returns while the helper still writes here.
    auto answer = std::make_shared<Answer>();
    try {
        // Captures the shared part and not this, so the detached thread does not depend on the
        // cache object's lifetime.
        std::thread([keep = shared, answer, address] {
            std::string found;
            LookupStatus status = LookupStatus::Unavailable;
            try {
                status = keep->resolver.reverse(address, found);
                // A name counts only when it leads back to the address: whoever controls
                // the reverse zone of an address cannot otherwise claim any name.
                if (status == LookupStatus::Found) {
                    status = keep->resolver.forward(found, address);
                    if (status != LookupStatus::Found) found.clear();
                } else {
                    found.clear();
                }
                if (status == LookupStatus::Found) {
                    Store(*keep, address, found, true);
                } else if (status == LookupStatus::NoName) {
                    Store(*keep, address, std::string(), false);
                }
            } catch (...) {
                found.clear();
            }
            {
                // Setting finished under the lock keeps the wake-up from falling between the
                // caller's test and its wait.
                std::lock_guard guard(answer->lock);
                answer->finished = true;
                answer->name = std::move(found);
            }
            answer->done.notify_all();
            keep->pending.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        // No helper was started that could lower the count, so it is given back here.
        shared->pending.fetch_sub(1);
        return false;
    }

    std::unique_lock guard(answer->lock);
    // The condition also covers a helper that finished before the wait began, and wake-ups without
    // cause.
    if (!answer->done.wait_for(guard, timeLimit, [&] { return answer->finished; })) return false;
    name = answer->name;
    return !name.empty();
}

HostNameCache& TheHostNameCache() {
    static HostNameCache cache(SystemHostResolver());
    return cache;
}

// Tries at most once per lookupTried flag, so a request that checks several prefixes does not wait
// for the same failing lookup again. hostName stays unchanged on failure.
bool EnsureRemoteHost(std::uint32_t address, std::string& hostName, bool& lookupTried) {
    if (!hostName.empty()) return true;
    if (lookupTried) return false;
    lookupTried = true;
    std::string name;
    if (!TheHostNameCache().LookUp(address, name)) return false;
    hostName = std::move(name);
    return true;
}

// The last function also serves to tell whether a rule names users. A table that leaves it null
// turns off the failure limit and the userChecked mark in CheckPrefixAccess.
AccessTests RegistryAccessTests() {
    return AccessTests{&RMTestUser, &RMTestHostAddress, &RMTestHostName, &RMGetDirUsrGrpPermCount};
}

// Checks run in a fixed order: user, then client address, then host name. The name comes last and
// only when the address test asks for it, because finding it can mean waiting. Failed stands for a
// registry error and is kept apart from a refusal.
AccessAnswer CheckPrefixAccess(const AccessSubject& subject, const char* urlDir,
                               AccessCheckState& state) {
    const RequestHead& request = subject.request;
    std::int32_t answer = RM_ACCESS_ALLOWED;
    const bool sentCredentials = request.userName[0] != '\0' || request.password[0] != '\0';
    char address[kDottedSize];
    // An address that failed too often this minute has its guesses refused untested where
    // a user rule asks for credentials.
    if (sentCredentials && state.tests.userRule) {
        // A negative value means the limit has not been read yet; keeping it in the state saves
        // reading it again for the next prefix.
        if (state.maxAuthFailures < 0) state.maxAuthFailures = MaxAuthFailures();
        if (TheAuthFailures().Exhausted(subject.clientAddress, state.maxAuthFailures, AuthFailures::Clock::now())) {
            std::int32_t allowAll = 1;
            std::int32_t count = 0;
            // Only a prefix whose rule names users is refused here, so an open one stays reachable
            // for the same address. The refused attempt is not noted as a further failure.
            if (state.tests.userRule(subject.treeId, urlDir, &allowAll, &count) == RM_OK && allowAll == 0) {
                subject.authRefusal = "too many failed authentications from ";
                subject.authRefusal += DottedAddress(subject.clientAddress, address);
                return AccessAnswer::MustAuthenticate;
            }
        }
    }
    if (!Accepted(state.tests.testUser(subject.treeId, urlDir, request.userName,
                                       request.password, &answer))) {
        return AccessAnswer::Failed;
    }
    if (answer == RM_ACCESS_DENIED) {
        // A request without credentials is only asked for them. Counting it would charge a client
        // for the usual first request, sent before it knows that a login is needed.
        if (sentCredentials) {
            TheAuthFailures().Note(subject.clientAddress, AuthFailures::Clock::now());
            subject.authRefusal = "authentication failed for ";
            subject.authRefusal += FieldText(request.userName);
            subject.authRefusal += " from ";
            subject.authRefusal += DottedAddress(subject.clientAddress, address);
        }
        return AccessAnswer::MustAuthenticate;
    }
    if (state.tests.userRule && request.userName[0] != '\0') {
        // Admitted by a rule that named users: the name and its password were checked.
        std::int32_t allowAll = 1;
        std::int32_t count = 0;
        if (state.tests.userRule(subject.treeId, urlDir, &allowAll, &count) == RM_OK && allowAll == 0) {
            subject.userChecked = 1;
        }
    }

    // The user test wrote into the same variable, so it is set back before the address test.
    answer = RM_ACCESS_ALLOWED;
    if (!Accepted(state.tests.testHostAddress(subject.treeId, urlDir, subject.clientAddress, &answer))) {
        return AccessAnswer::Failed;
    }
    if (answer == RM_ACCESS_DENIED) return AccessAnswer::HostRefused;
    if (answer != RM_ACCESS_TEST_NAME) return AccessAnswer::Admitted;

    // A lookup supplied in the state replaces the process-wide cache; both get the same flag for
    // lookups already tried.
    const bool known = state.lookUpName
                           ? state.lookUpName(subject.clientAddress, subject.clientHost, state.lookupTried)
                           : EnsureRemoteHost(subject.clientAddress, subject.clientHost, state.lookupTried);
    // A rule that depends on the host name cannot be tested without one, so an unknown name is
    // refused and not admitted.
    if (!known) return AccessAnswer::HostRefused;
    answer = RM_ACCESS_ALLOWED;
    if (!Accepted(state.tests.testHostName(subject.treeId, urlDir, subject.clientHost.c_str(),
                                           &answer))) {
        return AccessAnswer::Failed;
    }
    return answer == RM_ACCESS_DENIED ? AccessAnswer::HostRefused : AccessAnswer::Admitted;
}

}  // namespace sorvane
