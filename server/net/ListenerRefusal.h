// The short texts written to refused clients, and draining a connection's input.
#pragma once

#include <cstdint>
#include <string>

namespace sorvane {

// The refusal text of messageId formatted with the current RFC 1123 date, the machine's
// host name and, for MSG_REFUSE_FULL only, serverHost.
std::string FormatRefusalText(std::uint32_t messageId, const std::string& serverHost);

// Writes the refusal text to a connected socket, waiting at most NetworkTimeOut seconds
// (and no longer than abortFd, when not -1, stays unreadable), then drains the input.
// For worker threads. Does not close the socket. Returns 0 when all of it was written,
// -1 otherwise.
int WriteRefusalText(int socket, std::uint32_t messageId, const std::string& serverHost,
                     int abortFd = -1);

// Reads and discards what the client has sent and is already there: while the socket is
// readable at once, read up to 4096 bytes (waiting at most 1000 ms for a read that would
// block); stops when nothing is readable, a read fails or the peer has closed.
void DrainInput(int socket);

}  // namespace sorvane
