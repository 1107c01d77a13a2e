// The name server under a service manager (service_manager.h).
#include "service_manager.h"

#ifdef QXNS_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>

#include <sys/socket.h>
#endif

#include <cstdlib>

#ifndef QXNS_HAVE_SYSTEMD
#include <unistd.h>
#endif

namespace service_manager {

#ifdef QXNS_HAVE_SYSTEMD

namespace {
void notify(const std::string& text) {
  // unset_environment 0: the later calls (STOPPING, the watchdog) need the variable too.
  sd_notify(0, text.c_str());
}

// one_line: a STATUS= value is one line; a newline would start another assignment.
std::string one_line(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}
}  // namespace

bool available() { return true; }
void ready(const std::string& s) { notify("READY=1\nSTATUS=" + one_line(s)); }
void stopping(const std::string& s) { notify("STOPPING=1\nSTATUS=" + one_line(s)); }
void status(const std::string& s) { notify("STATUS=" + one_line(s)); }
void watchdog() { notify("WATCHDOG=1"); }

std::chrono::milliseconds watchdog_interval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::chrono::milliseconds(0);
  // Half the interval, as the manager asks; at least a millisecond, so that a timer is armed.
  const uint64_t half_ms = usec / 2000;
  return std::chrono::milliseconds(half_ms > 0 ? half_ms : 1);
}

int listen_socket(int* fd, std::string* why) {
  const int n = sd_listen_fds(1);
  if (n == 0) return 0;
  if (n < 0) {
    if (why) *why = "the sockets handed over by the service manager cannot be read (LISTEN_FDS)";
    return -1;
  }
  if (n != 1) {
    if (why) *why = std::to_string(n) + " sockets handed over by the service manager; one listening TCP socket is served";
    return -1;
  }
  const int s = SD_LISTEN_FDS_START;
  // IPv4 only: the own entry holds the listening address as a.b.c.d:port.
  if (sd_is_socket_inet(s, AF_INET, SOCK_STREAM, 1, 0) <= 0) {
    if (why) *why = "the socket handed over by the service manager (fd 3) is not a listening IPv4 TCP socket";
    return -1;
  }
  *fd = s;
  return 1;
}

#else  // without libsystemd: nothing is sent, and no socket can be taken over

bool available() { return false; }
void ready(const std::string&) {}
void stopping(const std::string&) {}
void status(const std::string&) {}
void watchdog() {}
std::chrono::milliseconds watchdog_interval() { return std::chrono::milliseconds(0); }

int listen_socket(int*, std::string* why) {
  // Only variables meant for this process count, as the service manager's protocol says.
  const char* fds = std::getenv("LISTEN_FDS");
  const char* pid = std::getenv("LISTEN_PID");
  if (fds == nullptr || *fds == '\0' || pid == nullptr || std::strtol(pid, nullptr, 10) != ::getpid()) return 0;
  if (why) *why = "a socket was handed over (LISTEN_FDS), but this name server was built without libsystemd";
  return -1;
}

#endif

}  // namespace service_manager
