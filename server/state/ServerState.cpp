// The process-wide server state.
#include "server/state/ServerState.h"

#include <strings.h>

#include <cstring>

namespace sorvane {
namespace {

// Holds one set of server settings shared by the whole process and converts it to and from the
// fixed-size structs that callers pass. Numeric settings are atomics, read and written without a
// lock, while the log and MIME names are strings guarded by namesLock. Names longer than 255 bytes
// are cut on the way out so that the terminator fits. The timeout getters turn stored seconds into
// milliseconds.
void CopyName(char (&field)[256], const std::string& name) {
    std::size_t n = name.size() < sizeof field - 1 ? name.size() : sizeof field - 1;
    std::memcpy(field, name.data(), n);
    field[n] = '\0';
}

std::string FieldText(const char (&field)[256]) {
    // The bounded scan stops at 256 bytes, so a field with no terminator yields all 256 instead of
    // reading past its end.
    return std::string(field, ::strnlen(field, sizeof field));
}

}  // namespace

ServerState& TheServerState() {
    // Built on the first call; the language makes that initialisation happen once even if threads
    // race here.
    static ServerState state;
    return state;
}

void ServerState::SetProps(const ServerProps& props) {
    debugMask.store(props.debugMask);
    forceExit.store(props.forceExit);
    networkTimeOut.store(props.networkTimeOut);
    accessTime.store(props.accessTime);
    reverseDNS.store(props.reverseDNS);
    // The lock covers only the names, so a concurrent Props() can pair new numbers with old names.
    std::lock_guard guard(namesLock);
    accessLog = FieldText(props.accessLog);
    debugLog = FieldText(props.debugLog);
    errorLog = FieldText(props.errorLog);
    mimeTypes = FieldText(props.mimeTypes);
}

ServerProps ServerState::Props() const {
    ServerProps props{};
    props.debugMask = debugMask.load();
    props.forceExit = forceExit.load();
    props.networkTimeOut = networkTimeOut.load();
    props.accessTime = accessTime.load();
    props.reverseDNS = reverseDNS.load();
    std::lock_guard guard(namesLock);
    CopyName(props.accessLog, accessLog);
    CopyName(props.debugLog, debugLog);
    CopyName(props.errorLog, errorLog);
    CopyName(props.mimeTypes, mimeTypes);
    return props;
}

// Returns true only if a log name changed; the numeric settings are stored either way, and
// mimeTypes is left alone.
bool ServerState::ReplaceSettings(const ServerProps& props) {
    debugMask.exchange(props.debugMask);
    forceExit.exchange(props.forceExit);
    networkTimeOut.exchange(props.networkTimeOut);
    accessTime.exchange(props.accessTime);
    reverseDNS.exchange(props.reverseDNS);

    // Copied before locking to keep the allocations outside the critical section.
    std::string newAccess = FieldText(props.accessLog);
    std::string newError = FieldText(props.errorLog);
    std::string newDebug = FieldText(props.debugLog);
    std::lock_guard guard(namesLock);
    // Case is ignored, so going from "Access.log" to "access.log" counts as no change and keeps
    // the old spelling.
    if (::strcasecmp(newAccess.c_str(), accessLog.c_str()) == 0 &&
        ::strcasecmp(newError.c_str(), errorLog.c_str()) == 0 &&
        ::strcasecmp(newDebug.c_str(), debugLog.c_str()) == 0) {
        return false;
    }
    accessLog = std::move(newAccess);
    errorLog = std::move(newError);
    debugLog = std::move(newDebug);
    return true;
}

void ServerState::SetRunProps(const ServerRunProps& props) {
    stopTimeOut.exchange(props.stopTimeOut);
    accessLogFormat.exchange(props.accessLogFormat);
    headTimeOut.exchange(props.headTimeOut);
    maxAddressConnections.exchange(props.maxAddressConnections);
    keepAliveTimeOut.exchange(props.keepAliveTimeOut);
}

int ServerState::KeepAliveTimeOutMs() const {
    const std::int64_t seconds = keepAliveTimeOut.load(std::memory_order_relaxed);
    if (seconds <= 0) return 0;
    // The 64-bit product lets the cap work: 3,000,000 seconds gives 3,000,000,000 ms, which is
    // returned as 2,147,483,647.
    const std::int64_t ms = seconds * 1000;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

int ServerState::HeadTimeOutMs() const {
    const std::int64_t seconds = headTimeOut.load(std::memory_order_relaxed);
    // Zero or negative means unset here, so the network timeout applies instead.
    if (seconds <= 0) return NetworkTimeOutMs();
    const std::int64_t ms = seconds * 1000;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// Returns 64 bits, so unlike the int getters it needs no cap at 0x7fffffff.
std::int64_t ServerState::StopTimeOutMs() const {
    const std::int64_t seconds = stopTimeOut.load(std::memory_order_relaxed);
    return seconds <= 0 ? 0 : seconds * 1000;
}

int ServerState::NetworkTimeOutMs() const {
    std::int64_t seconds = networkTimeOut.load(std::memory_order_relaxed);
    if (seconds <= 0) return 0;
    std::int64_t ms = seconds * 1000;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace sorvane
