// Access checks of one request path prefix (users, host addresses, host names) and the
// reverse lookup of client names with its bounded cache.
#pragma once

#include "server/http/RequestHead.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sorvane {

// How a name-service call ended.
enum class LookupStatus {
    Found,       // a name (reverse) or a matching address (forward)
    NoName,      // the name service answered: there is no such name or address
    Unavailable, // the name service could not answer now (time-out, server failure)
};

// The name-service calls the cache makes. The system one uses getnameinfo and
// getaddrinfo; tests give their own.
struct HostResolver {
    // The name registered for an IPv4 address (network byte order).
    std::function<LookupStatus(std::uint32_t address, std::string& name)> reverse;
    // Found when `name` resolves to a list of IPv4 addresses that holds `address`.
    std::function<LookupStatus(const std::string& name, std::uint32_t address)> forward;
};

HostResolver SystemHostResolver();

// Client host names by address: forward-confirmed names, and addresses known to have no
// usable name. At most `capacity` entries; the least recently used one makes room for a
// new one. A known-bad entry is trusted for `negativeLifetime`, then looked up again.
// Safe for many threads; lookups run without the lock, on a helper thread, and a caller
// waits for one at most `timeLimit`.
class HostNameCache {
public:
    static constexpr std::size_t kDefaultCapacity = 4096;

    HostNameCache(HostResolver resolver, std::size_t capacity = kDefaultCapacity,
                  std::chrono::milliseconds timeLimit = std::chrono::milliseconds(5000),
                  std::chrono::seconds negativeLifetime = std::chrono::seconds(300));
    HostNameCache(const HostNameCache&) = delete;
    HostNameCache& operator=(const HostNameCache&) = delete;

    // The client's name: 127.0.0.1 is "localhost" without a lookup; an address in the
    // cache gives its entry (and becomes the most recently used); otherwise the name
    // from the reverse lookup, admitted only when it resolves back to the address.
    // Returns true with `name` set, false when there is no trustworthy name.
    bool LookUp(std::uint32_t address, std::string& name);

    std::size_t Size() const;
    // Lookups that are still running on helper threads.
    std::size_t Pending() const;

private:
    struct Entry {
        std::uint32_t address = 0;
        std::string name;   // empty: no usable name
        std::chrono::steady_clock::time_point expires;
    };
    struct Shared;

    bool FindCached(std::uint32_t address, std::string& name);
    static void Store(Shared& shared, std::uint32_t address, const std::string& name,
                      bool permanent);

    std::shared_ptr<Shared> shared;
    std::chrono::milliseconds timeLimit;
};

// The process's cache, with the system resolver.
HostNameCache& TheHostNameCache();

// Fills `hostName` with the name of the client `address` from the process's cache, once
// per connection (`lookupTried`); true when a name is known afterwards.
bool EnsureRemoteHost(std::uint32_t address, std::string& hostName, bool& lookupTried);

// What the tests of one path prefix decided.
enum class AccessAnswer {
    Admitted,          // the walk goes on
    MustAuthenticate,  // 401 (kind 1007)
    HostRefused,       // 403 (kind 1008), also when a needed name is unknown
    Failed,            // a registry-manager call failed: 500
};

// The registry manager's tests as dispatch asks them; replaceable in tests.
struct AccessTests {
    std::int32_t (*testUser)(std::int32_t, const char*, const char*, const char*, std::int32_t*);
    std::int32_t (*testHostAddress)(std::int32_t, const char*, std::uint32_t, std::int32_t*);
    std::int32_t (*testHostName)(std::int32_t, const char*, const char*, std::int32_t*);
    // Whether a user rule is stored for the prefix (allowAll 0); none: never asked.
    std::int32_t (*userRule)(std::int32_t, const char*, std::int32_t*, std::int32_t*) = nullptr;
};
AccessTests RegistryAccessTests();

// Per-connection state of the checks: the host name is looked up at most once.
struct AccessCheckState {
    AccessTests tests = RegistryAccessTests();
    bool lookupTried = false;
    std::int32_t maxAuthFailures = -1;   // the setting, read when first needed
    // Looks the client's name up (EnsureRemoteHost unless replaced by a test).
    std::function<bool(std::uint32_t address, std::string& hostName, bool& lookupTried)> lookUpName;
};

// What the checks of a request read and leave behind: the request's credentials, its
// tree and client, and the verdict on the credentials.
struct AccessSubject {
    const RequestHead& request;
    std::int32_t treeId;
    std::uint32_t clientAddress;     // network byte order
    std::string& clientHost;         // filled by the name lookup; empty: no name known
    // Set to 1 once a user rule admitted the request's user name with its password.
    std::int32_t& userChecked;
    // Why credentials that were sent were refused, for the log.
    std::string& authRefusal;
};

// The user test, then the address test, then (when the address decides nothing) the
// name test for the prefix `urlDir` of the request path ("/" for the root).
AccessAnswer CheckPrefixAccess(const AccessSubject& subject, const char* urlDir,
                               AccessCheckState& state);

}  // namespace sorvane
