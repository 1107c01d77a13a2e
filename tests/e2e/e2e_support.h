// Support of the end-to-end tests: a real qx_nameserver process on a free loopback port with a
// database in a temporary directory, client processes, and clients of the library in the test
// process. Every wait is bounded; whatever a test started is killed when it ends.
#ifndef TESTS_E2E_E2E_SUPPORT_H
#define TESTS_E2E_E2E_SUPPORT_H

#include <ns/nsaetimpl.h>
#include <ns/nsaetnames.h>
#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/dispatcher.h>
#include <qxp/exception.h>
#include <qxp/tcp_sap.h>

#include <gtest/gtest.h>

#include "common/dispatch_wait.h"
#include "common/temp_dir.h"

#include <memory>
#include <string>
#include <vector>

namespace e2e {

// The installation the tests run in: the platform's host is 127.0.0.1 (set through the
// platform properties for the test process and the processes it starts) and the version 2.40.
inline const char* const kPrefix = "1.3.6.1.4.1.99917.2.2.2.14.127.0.0.1.2.40";
inline const char* const kServerTitle = "1.3.6.1.4.1.99917.2.2.2.14.127.0.0.1.2.40.3.0";

// now_ms: a steady clock in milliseconds.
long long now_ms();

// Process: a child process started with execv; killed (SIGKILL) and reaped when destroyed.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Handover: what a child gets besides its arguments, as a service manager gives it:
  // variables (NAME=value, over the test's; the value "$PID" stands for the child's own
  // process id, as LISTEN_PID and WATCHDOG_PID want it) and descriptors, which become the
  // child's 3, 4, ... in order.
  struct Handover {
    std::vector<std::string> env;
    std::vector<int> fds;
  };
  // start: runs `argv` with standard output to `out_path` (appended; "" keeps the test's) or,
  // with `out_pipe`, to a pipe read through read_line(); standard error to `err_path` when
  // given (emptied first; a file made beforehand keeps its inode).
  bool start(const std::vector<std::string>& argv, const std::string& out_path, bool out_pipe = false,
             const std::string& err_path = "", const Handover& handover = Handover());
  // signal: sends `sig` while the process runs.
  void signal(int sig);
  // wait: reaps the process within `timeout_ms`; false when it is still running. `status` is
  // the exit code, or 128 + the signal that ended it.
  bool wait(int timeout_ms, int* status = nullptr);
  bool running();
  pid_t pid() const { return pid_; }
  // read_line: the next line of the piped output within `timeout_ms`; false at its end or
  // when the time is up (`*eof` says which).
  bool read_line(std::string& line, int timeout_ms, bool* eof = nullptr);
  // await_port: waits up to `timeout_ms` for a line matching `line_re`, whose first group is a
  // port, in the file `path` the process writes; the port, or 0 when the process ended or the
  // time was up first. `*text` is what the file held last.
  unsigned await_port(const std::string& path, const std::string& line_re, int timeout_ms, std::string* text);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  int status_ = -1;
};

// Server: qx_nameserver on 127.0.0.1 with its database in `dir`.
class Server {
 public:
  explicit Server(const std::string& dir) : dir_(dir) {}
  // start: starts it on `port` (0: a free one), with `extra_args` after the usual ones, and
  // waits for its "listening on" line.
  bool start(unsigned port = 0, std::string* why = nullptr);
  // stop: SIGTERM, and its clean exit (status 0) within the time given.
  bool stop(int timeout_ms = 20000);
  // kill: SIGKILL and reap.
  void kill();
  unsigned port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  Process& process() { return proc_; }
  std::string output() const;
  std::vector<std::string> extra_args;

 private:
  std::string dir_;
  unsigned port_ = 0;
  Process proc_;
};

// CountingSAP: the TCP access point, counting the requests sent through it.
class CountingSAP : public TcpSAP {
 public:
  explicit CountingSAP(const Settings& s) : TcpSAP(s) {}
  char send(Message* msg, I32 limit) override {
    ++sends;
    return TcpSAP::send(msg, limit);
  }
  char send(Message* msg, const Callback& cb, I32 limit) override {
    ++sends;
    return TcpSAP::send(msg, cb, limit);
  }
  unsigned long sends = 0;
};

// Client: an application of the library in the test process: its own access point and a
// facade with an implementation of its own, bound to that access point. The entry cache is the
// process's. With `notifications`, the access point hands the name server's notifications to
// the facade, as an application does.
class Client {
 public:
  Client(const std::string& address, bool notifications, int timeout_ms = 15000);
  Client(const TcpSAP::Settings& settings, bool notifications);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // init: AETNames::init; start-up runs in mode 0. What it leaves pending is dropped.
  bool init();
  CountingSAP sap;
  AETNames names;
  unsigned long events = 0;  // notifications received

 private:
  void* impl_ = nullptr;
};

// run_client: an e2e_client process reaching `address`, with `args`, to its end; its exit code
// (-1 when it cannot be started or does not end within 30 s).
int run_client(const std::string& address, const std::vector<std::string>& args);

// client_get: what the client's get of `t` answers ("none", "failed", or the address
// "a.b.c.d:port"), and the requests it sent for it.
std::string client_get(Client& c, const Oid& t, unsigned long* sends = nullptr);
// lines_until_end: the lines a piped client process prints before "end" (e2e_client dump and
// churn), and the line after it into `*counters` when not null; `*why` says what went wrong
// when the end did not come within 60 s.
std::vector<std::string> lines_until_end(Process& p, std::string* counters, std::string* why);

// WithServer: a test in this installation (set in the environment of the test process, which the
// processes it starts inherit) with a name server of its own, started on a free port, its
// database in dir_.
class WithServer : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { server_.reset(); }  // kills it if it still runs

  TempDir dir_{"qxns-e2e"};
  std::unique_ptr<Server> server_;
};

// reset_process_state: no facade implementation behind the handle, no entry cache, start-up
// not run, nothing pending: what each test starts from.
void reset_process_state();

// WithLibrary: a WithServer test whose process is a client of the library: it begins and ends
// with the library's state reset, and without QX_NS_ADDRESS or a cache bound from outside.
class WithLibrary : public WithServer {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// paddr: a presentation address (class 3, tag 2) "a.b.c.d:port".
Address paddr(const std::string& text);
// title: kPrefix followed by `arcs` ("16.1").
Oid title(const std::string& arcs);

// read_file: the contents of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

// Paths of the programs under test, set by the build.
const char* nameserver_path();
const char* client_path();
const char* aetns_path();

}  // namespace e2e

#endif  // TESTS_E2E_E2E_SUPPORT_H
