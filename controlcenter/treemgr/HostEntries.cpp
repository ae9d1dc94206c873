// BuildHostEntries and the system's lookups (getaddrinfo, getnameinfo).
#include "controlcenter/treemgr/HostEntries.h"

#include "controlcenter/common/StringTable.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace cc {

namespace {

// Turns this computer's host name into the list of entries a tree can listen on. BuildHostEntries
// gets the host name, resolves it to addresses and names each address in turn, all through the
// three functions of HostLookups, which SystemHostLookups fills from the system's resolver for
// IPv4. HostEntryLabel chooses its text from the size of the list and the index alone, so it
// depends on the order in which BuildHostEntries adds entries.
struct AddrInfoFree {
    void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

}  // namespace

HostLookups SystemHostLookups() {
    HostLookups lookups;
    lookups.hostName = [] {
        char name[HOST_NAME_MAX + 1] = {};
        // The zeroed array and the byte held back keep the name terminated even when it is cut to
        // fit.
        if (::gethostname(name, sizeof name - 1) != 0) return QString();
        return QString::fromLocal8Bit(name);
    };
    lookups.addresses = [](const QString& name) -> std::optional<std::vector<QString>> {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        // Without a socket type, getaddrinfo can return the same address once for each type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(name.toLocal8Bit().constData(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
        const std::unique_ptr<addrinfo, AddrInfoFree> owner(found);
        std::vector<QString> result;
        for (const addrinfo* at = found; at; at = at->ai_next) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* address = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
            if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
            const QString dotted = QString::fromLatin1(text);
            if (!result.empty() && std::find(result.begin(), result.end(), dotted) != result.end()) continue;
            result.push_back(dotted);
        }
        // An empty list counts as unresolved, so the caller falls back to loopback.
        if (result.empty()) return std::nullopt;
        return result;
    };
    lookups.nameOf = [](const QString& dotted) -> std::optional<QString> {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (::inet_pton(AF_INET, dotted.toLatin1().constData(), &address.sin_addr) != 1) return std::nullopt;
        char host[NI_MAXHOST] = {};
        // NI_NAMEREQD makes a missing name an error; otherwise the call would succeed with the
        // digits of the address.
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host, nullptr, 0,
                          NI_NAMEREQD) != 0) {
            return std::nullopt;
        }
        return QString::fromLocal8Bit(host);
    };
    return lookups;
}

std::vector<HostEntry> BuildHostEntries(const HostLookups& lookups) {
    const QString host = lookups.hostName();
    const std::optional<std::vector<QString>> addresses = lookups.addresses(host);
    if (!addresses) return {{host, LoadString(IDS_LOOPBACK_ADDRESS)}};
    std::vector<HostEntry> entries;
    bool lookupFailed = false;
    for (const QString& address : *addresses) {
        std::optional<QString> name;
        // If the second of three addresses has no name, the third is not looked up either, and
        // both show their digits.
        if (!lookupFailed) {
            name = lookups.nameOf(address);
            lookupFailed = !name;
        }
        entries.push_back({name.value_or(address), address});
    }
    // One address gives one entry and two give three, so a list of two never arises;
    // HostEntryLabel relies on this when it takes the last of three or more as the entry for every
    // address.
    if (entries.size() >= 2) entries.push_back({entries.front().name, QString::fromLatin1(EveryAddress)});
    return entries;
}

QString HostEntryLabel(const std::vector<HostEntry>& entries, std::size_t index) {
    if (index >= entries.size()) return {};
    if (entries.size() >= 3 && index == entries.size() - 1) return LoadString(IDS_ALL_LOCAL_HOSTNAMES);
    return entries[index].name;
}

}  // namespace cc
