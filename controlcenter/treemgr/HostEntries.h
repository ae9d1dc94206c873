// The host entries a document tree can listen on: this computer's addresses with their
// names, built from the host name and its lookups.
#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace cc {

struct HostEntry {
    QString name;   // stored as ServerHost
    QString ip;     // stored as HostIP
};

// HostIP of the entry "All local hostnames": the tree answers on every address.
inline constexpr const char* EveryAddress = "0.0.0.0";

// The name lookups, the system's by default; tests put their own here.
struct HostLookups {
    std::function<QString()> hostName;
    // The IPv4 addresses of a name in dotted form; none when it does not resolve.
    std::function<std::optional<std::vector<QString>>(const QString&)> addresses;
    // The name of a dotted address; none when the reverse lookup fails.
    std::function<std::optional<QString>(const QString&)> nameOf;
};
HostLookups SystemHostLookups();

// One entry per address of the host name, named by its reverse lookup (from the first
// failed lookup on, by the address itself); with two or more, one more that stands for
// every local address. A host name that does not resolve gives itself on 127.0.0.1.
std::vector<HostEntry> BuildHostEntries(const HostLookups& lookups);
// What the drop-down list shows for the entry at index.
QString HostEntryLabel(const std::vector<HostEntry>& entries, std::size_t index);

}  // namespace cc
