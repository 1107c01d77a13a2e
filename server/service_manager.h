// The name server under a service manager (systemd): readiness and stop notifications, the
// watchdog, and a listening socket handed over at start (socket activation).
//
// Notifications go to the datagram socket NOTIFY_SOCKET names (a path, or "@name" in the
// abstract namespace); without the variable every call does nothing, so the program calls them
// unconditionally. A build without libsystemd has the same calls, all of which do nothing
// (listen_socket then refuses a socket handed over, which it cannot take).
#ifndef QXNS_SERVER_SERVICE_MANAGER_H
#define QXNS_SERVER_SERVICE_MANAGER_H

#include <chrono>
#include <string>

namespace service_manager {

// available: built with libsystemd.
bool available();

// ready: READY=1 with a STATUS= line: the server serves. stopping: STOPPING=1 with a STATUS=
// line. status: a STATUS= line alone. watchdog: WATCHDOG=1, the server's thread is alive.
void ready(const std::string& status);
void stopping(const std::string& status);
void status(const std::string& status);
void watchdog();

// watchdog_interval: how often to send watchdog(): half the interval the manager set
// (WATCHDOG_USEC, for this process as WATCHDOG_PID says), or zero when it set none.
std::chrono::milliseconds watchdog_interval();

// listen_socket: the listening socket handed over at start (LISTEN_FDS, for this process as
// LISTEN_PID says): 1 with `*fd` set, 0 when none was handed over, -1 when what was handed over
// cannot be served on (not exactly one socket, or not a listening IPv4 TCP socket), with the
// reason in `*why`. The variables are removed, so that no child takes the socket for its own.
int listen_socket(int* fd, std::string* why);

}  // namespace service_manager

#endif  // QXNS_SERVER_SERVICE_MANAGER_H
