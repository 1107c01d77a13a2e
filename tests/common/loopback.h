// LoopbackSocket: a TCP socket connected (or connecting) to a port on 127.0.0.1, made by hand
// rather than through the platform's tcp_connect, so that a test can give it a small receive
// buffer before the connection exists (the window the peer sees stays small) or use it as a
// plain blocking socket.
#ifndef QXNS_TESTS_LOOPBACK_H
#define QXNS_TESTS_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// LoopbackSocket: -1 when the socket cannot be made or the connection is refused. `rcvbuf` > 0
// sets SO_RCVBUF first. A non-blocking socket may still be connecting (`*in_progress`).
// `source`, when given, is the dotted loopback address the socket is bound to first (Linux
// routes all of 127.0.0.0/8 to the loopback interface), so that a test can connect from an
// address other than 127.0.0.1.
inline int LoopbackSocket(unsigned port, int rcvbuf = 0, bool nonblocking = false,
                          bool* in_progress = nullptr, const char* source = nullptr) {
  if (in_progress != nullptr) *in_progress = false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (source != nullptr) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &b.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<in_port_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (nonblocking && errno == EINPROGRESS) {
    if (in_progress != nullptr) *in_progress = true;
    return fd;
  }
  ::close(fd);
  return -1;
}

#endif  // QXNS_TESTS_LOOPBACK_H
