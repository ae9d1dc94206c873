// Process-wide state of the server: run mode, platform flags, the host name, the server
// settings in force and the server's status.
#pragma once

#include "cfgmate/cfgmate.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace sorvane {

// The state every part of the server reads. One instance per process (TheServerState()).
//
// The first group is set once by the start-up code before any other thread exists and is
// read-only afterwards. The numeric settings are atomics: the listener replaces them while
// workers read them (relaxed loads are enough, each is an independent value). The names
// (logs and MIME file) change only as a group, under their own lock.
class ServerState {
public:
    // ---- set once at start ----
    int serviceMode = 0;        // 1 in service mode
    int isNT = 1;               // Linux counts as Windows NT
    int useTransmitFile = 1;    // sendfile(2) is always there
    std::string hostName;       // gethostname, used in the refusal texts

    // ---- numeric settings, replaced live (Parameters\Server) ----
    std::atomic<std::int32_t> debugMask{0};
    std::atomic<std::int32_t> forceExit{0};
    std::atomic<std::int32_t> networkTimeOut{60};   // seconds
    std::atomic<std::int32_t> accessTime{0};
    std::atomic<std::int32_t> reverseDNS{0};

    // ---- operating settings, replaced live (Parameters\Server, ServerRunProps) ----
    std::atomic<std::int32_t> stopTimeOut{RM_STOP_TIME_OUT_DEFAULT};   // seconds
    std::atomic<std::int32_t> accessLogFormat{RM_ACCESS_LOG_OWN};
    std::atomic<std::int32_t> headTimeOut{RM_HEAD_TIME_OUT_DEFAULT};   // seconds
    std::atomic<std::int32_t> maxAddressConnections{RM_MAX_ADDRESS_CONNECTIONS_DEFAULT};
    std::atomic<std::int32_t> keepAliveTimeOut{RM_KEEP_ALIVE_TIME_OUT_DEFAULT};   // seconds

    // running 0x80000, stopped 0x100000, paused 0x200000 (RM_STATUS_...)
    std::atomic<std::int32_t> serverStatus{RM_STATUS_STOPPED};

    // Takes every field of props: the numbers and the names.
    void SetProps(const ServerProps& props);
    // A copy of the settings in force (numbers and names) as one record.
    ServerProps Props() const;
    // Replaces the numeric settings (DebugMask, ForceExit, NetworkTimeOut, AccessTime,
    // ReverseDNS) from props. When any of AccessLog, ErrorLog, DebugLog differs from the
    // name in use (compared without regard to case) the three names are taken too and
    // the result is true: the logs must be reopened.
    bool ReplaceSettings(const ServerProps& props);

    // Takes the operating settings (StopTimeOut, AccessLogFormat, HeadTimeOut,
    // MaxAddressConnections, KeepAliveTimeOut).
    void SetRunProps(const ServerRunProps& props);

    // HeadTimeOut in milliseconds for the whole request head; NetworkTimeOut's when
    // HeadTimeOut is 0 or less.
    int HeadTimeOutMs() const;

    // KeepAliveTimeOut in milliseconds: how long a kept connection waits for its next
    // request; 0 (also for a negative setting): connections are not kept.
    int KeepAliveTimeOutMs() const;

    // StopTimeOut in milliseconds, never negative.
    std::int64_t StopTimeOutMs() const;

    // NetworkTimeOut in milliseconds for poll(), never negative (0 stays 0).
    int NetworkTimeOutMs() const;

private:
    mutable std::mutex namesLock;
    std::string accessLog, debugLog, errorLog, mimeTypes;
};

ServerState& TheServerState();

// Shorthands for the settings that the connection code reads on every request.
inline std::int32_t DebugMask() {
    return TheServerState().debugMask.load(std::memory_order_relaxed);
}
inline std::int32_t NetworkTimeOut() {
    return TheServerState().networkTimeOut.load(std::memory_order_relaxed);
}
inline bool ForceExit() {
    return TheServerState().forceExit.load(std::memory_order_relaxed) != 0;
}
inline bool ReverseDNS() {
    return TheServerState().reverseDNS.load(std::memory_order_relaxed) != 0;
}
inline bool AccessTime() {
    return TheServerState().accessTime.load(std::memory_order_relaxed) != 0;
}
inline std::int32_t ServerStatus() {
    return TheServerState().serverStatus.load(std::memory_order_relaxed);
}

}  // namespace sorvane
