// Refusal texts and the drain of a connection's input.
#include "server/net/ListenerRefusal.h"

#include "messages/MessageIds.h"
#include "platform/process/ThreadWaits.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/http/Dates.h"
#include "server/http/TextUtil.h"
#include "server/state/ServerState.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace sorvane {

// Builds a refusal text, sends it on a socket within one overall deadline and then discards
// pending input. The writer formats the text once, alternates non-blocking sends with polls until
// every byte is out, and calls the drain only on success. A failed, timed-out or aborted write
// skips the drain. The socket stays the caller's to close.
std::string FormatRefusalText(std::uint32_t messageId, const std::string& serverHost) {
    const std::string& hostName = TheServerState().hostName;
    if (messageId == MSG_REFUSE_FULL) {
        return FormatMessage(messageId, Rfc1123Date(), hostName, serverHost);
    }
    return FormatMessage(messageId, Rfc1123Date(), hostName);
}

int WriteRefusalText(int socket, std::uint32_t messageId, const std::string& serverHost,
                     int abortFd) {
    const std::string text = FormatRefusalText(messageId, serverHost);
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(TheServerState().NetworkTimeOutMs());
    std::size_t sent = 0;
    int result = 0;
    while (sent < text.size()) {
        // MSG_DONTWAIT keeps even a blocking socket from holding the thread here, so waiting
        // happens only in the poll below. MSG_NOSIGNAL turns a vanished peer into an EPIPE error
        // instead of a SIGPIPE.
        ssize_t n = ::send(socket, text.data() + sent, text.size() - sent,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            result = -1;
            break;
        }
        // The deadline is fixed before the loop, so partial writes and interrupted polls don't
        // extend it: with 5000 ms allowed and 3200 used, the poll gets 1800. Less than 1 ms left
        // rounds down to 0 and fails.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result = -1;
            break;
        }
        pollfd waits[2] = {{socket, POLLOUT, 0}, {abortFd, POLLIN, 0}};
        int ready;
        {
            const platform::ThreadWait waiting;
            ready = ::poll(waits, abortFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        }
        if (ready < 0 && errno == EINTR) continue;
        // An abort wins even if the socket became writable too. A socket error isn't tested here,
        // since the next send reports it.
        if (ready <= 0 || (abortFd >= 0 && (waits[1].revents & POLLIN))) {
            result = -1;
            break;
        }
    }
    if (result == 0) DrainInput(socket);
    return result;
}

void DrainInput(int socket) {
    char scratch[4096];
    for (;;) {
        pollfd readable{socket, POLLIN, 0};
        int ready = ::poll(&readable, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        // A hang-up or error also goes on to recv, whose result of 0 or less ends the loop.
        if (ready <= 0 || (readable.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        ssize_t n = ::recv(socket, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Readable a moment ago: wait at most a second for the bytes.
            pollfd again{socket, POLLIN, 0};
            const platform::ThreadWait waiting;
            if (::poll(&again, 1, 1000) <= 0) return;
            continue;
        }
        if (n <= 0) return;
    }
}

}  // namespace sorvane
