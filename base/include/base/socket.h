// Connecting a socket within a time limit: the single-instance guard's Unix
// socket, the engine port probe and the tests' wait for a listener.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>

namespace kestrune {

// Connects the non-blocking socket `fd` to `address` within `timeout`.
// 0 once connected, else the error number: the connect's own, or ETIMEDOUT
// when the attempt was still pending at the deadline, or when a Unix
// socket's listener kept its queue full until then (that refuses with
// EAGAIN at once rather than pending; the connect is tried again).
int connect_within(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout);

// Opens a TCP connection to 127.0.0.1:`port` within `timeout` and closes it
// again: connect_within's result, so 0 when something accepted and
// ETIMEDOUT when the handshake was still unanswered (a listener whose accept
// queue is full drops it). The socket's own creation error otherwise.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace kestrune
