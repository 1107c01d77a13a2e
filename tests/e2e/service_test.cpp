// qx_nameserver as a service: the notifications a service manager reads (readiness, stopping,
// the watchdog) on a datagram socket of the test's, a listening socket handed over at start,
// the operational log (levels, stamps, the journal's priority prefix, reopening on SIGHUP),
// and the unit files checked by systemd-analyze.
#include "common/loopback.h"
#include "e2e_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

// NotifySocket: the datagram socket a service manager reads notifications from, bound to a
// path in `dir` or, with `abstract`, to a name in the abstract namespace ("@name").
class NotifySocket {
 public:
  NotifySocket(const std::string& dir, bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    socklen_t len = 0;
    if (abstract) {
      const std::string name = "qxns-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++count_);
      name_ = "@" + name;
      std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] stays 0
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
      name_ = dir + "/notify";
      std::strncpy(a.sun_path, name_.c_str(), sizeof a.sun_path - 1);
      len = sizeof a;
    }
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string env() const { return "NOTIFY_SOCKET=" + name_; }
  // next: the next datagram within `timeout_ms`; false when none came.
  bool next(std::string& msg, int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return false;
    msg.assign(buf, static_cast<std::size_t>(n));
    return true;
  }
  // await: the datagrams until one holding `line` (a whole line of it), within `timeout_ms`;
  // false when it did not come. Every datagram read is appended to `seen`.
  bool await(const std::string& line, int timeout_ms, std::vector<std::string>& seen) {
    const long long end = now_ms() + timeout_ms;
    std::string msg;
    while (now_ms() < end) {
      if (!next(msg, static_cast<int>(end - now_ms()))) continue;
      seen.push_back(msg);
      if (("\n" + msg + "\n").find("\n" + line + "\n") != std::string::npos) return true;
    }
    return false;
  }

 private:
  static inline int count_ = 0;
  int fd_ = -1;
  bool ok_ = false;
  std::string name_;
};

// ServiceTest: qx_nameserver processes started as a service manager would start them, in this
// installation (host 127.0.0.1, version 2.40), with their files in dir_.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QX_PLATFORM_STATE", "UP", 1);
    ::setenv("QX_PLATFORM_PLATFORM_OBJNAME", "systemId=\"127.0.0.1\"", 1);
    ::unsetenv("QX_INFOSRV_HOME");
    for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "LISTEN_FDS", "LISTEN_PID",
                          "LISTEN_FDNAMES", "JOURNAL_STREAM", "QX_NS_LOG_LEVEL", "QX_NS_LOG_FILE", "QX_NS_PORT",
                          "QX_NS_LISTEN", "QX_NS_DB", "QX_NS_STALL_MS", "QX_NS_MAX_CLIENTS"})
      ::unsetenv(v);
    ASSERT_FALSE(dir_.path().empty());
  }

  std::string out_path() const { return dir_.path() + "/server.out"; }
  std::string err_path() const { return dir_.path() + "/server.err"; }

  // Start: qx_nameserver with `args` after the database option, and `handover`; waits for its
  // listening line and returns its port (0 when it did not come: the process ended, or 30 s).
  unsigned Start(Process& p, const std::vector<std::string>& args, const Process::Handover& handover = {}) {
    std::vector<std::string> argv = {nameserver_path(), "--db", dir_.path() + "/nameserver.db"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::remove(out_path().c_str());
    if (!p.start(argv, out_path(), false, err_path(), handover)) return 0;
    std::string text;
    return p.await_port(out_path(), "qx_nameserver: listening on 127\\.0\\.0\\.1:([0-9]+) \\(database [^\n]*\\)\n",
                        30000, &text);
  }

  // StopCleanly: SIGTERM, and the server must end with status 0 within 20 s.
  static void StopCleanly(Process& p) {
    p.signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(p.wait(20000, &status));
    EXPECT_EQ(0, status);
  }

  // AwaitText: waits up to `timeout_ms` for `re` to match what the file `path` holds.
  bool AwaitText(const std::string& path, const std::string& re, int timeout_ms = 10000) {
    const std::regex r(re);
    const long long end = now_ms() + timeout_ms;
    do {
      if (std::regex_search(read_file(path), r)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (now_ms() < end);
    return false;
  }

  TempDir dir_{"qxns-service"};
};

// The notifications and the sockets handed over need libsystemd; without it the server sends
// nothing and refuses a socket handed over.
#ifdef QXNS_HAVE_SYSTEMD
#define SKIP_WITHOUT_LIBSYSTEMD()
#else
#define SKIP_WITHOUT_LIBSYSTEMD() GTEST_SKIP() << "qx_nameserver is built without libsystemd"
#endif

// Fd: a descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// listening_socket: a TCP socket on 127.0.0.1, a free port, listening (blocking, as a service
// manager hands it over by default); its port in `*port`.
int listening_socket(unsigned* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

TEST_F(ServiceTest, ReadyOnlyOnceItServesAndStoppingAtSigterm) {
  SKIP_WITHOUT_LIBSYSTEMD();
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract-namespace socket" : "socket file");
    NotifySocket notify(dir_.path(), abstract);
    ASSERT_TRUE(notify.ok());
    Process p;
    Process::Handover h;
    h.env = {notify.env()};
    std::vector<std::string> argv = {nameserver_path(), "--port", "0", "--db", dir_.path() + "/nameserver.db"};
    std::remove(out_path().c_str());  // the output is appended to
    ASSERT_TRUE(p.start(argv, out_path(), false, err_path(), h));

    // When READY=1 comes the server is listening and has said so: a client connects at once.
    std::vector<std::string> seen;
    ASSERT_TRUE(notify.await("READY=1", 30000, seen)) << read_file(err_path());
    const std::string out = read_file(out_path());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) << out;
    const unsigned port = static_cast<unsigned>(std::stoul(m[1].str()));
    Fd c(LoopbackSocket(port));
    EXPECT_GE(c.fd, 0);
    EXPECT_NE(std::string::npos, seen.back().find("STATUS=serving on 127.0.0.1:" + m[1].str())) << seen.back();
    for (const std::string& s : seen) EXPECT_EQ(std::string::npos, s.find("WATCHDOG=1")) << "no watchdog was set";

    p.signal(SIGTERM);
    seen.clear();
    EXPECT_TRUE(notify.await("STOPPING=1", 20000, seen));
    int status = -1;
    ASSERT_TRUE(p.wait(20000, &status));
    EXPECT_EQ(0, status);
  }
}

TEST_F(ServiceTest, AServerThatCannotStartIsNeverReported) {
  SKIP_WITHOUT_LIBSYSTEMD();
  NotifySocket notify(dir_.path(), false);
  ASSERT_TRUE(notify.ok());
  Process p;
  Process::Handover h;
  h.env = {notify.env()};
  ASSERT_TRUE(p.start({nameserver_path(), "--port", "0", "--db", "/proc/qxns/ns.db"}, out_path(), false, err_path(), h));
  int status = -1;
  ASSERT_TRUE(p.wait(20000, &status));
  EXPECT_EQ(1, status);
  std::string msg, all;
  while (notify.next(msg, 100)) all += msg + "\n";
  EXPECT_EQ(std::string::npos, all.find("READY=1")) << all;
  EXPECT_NE(std::string::npos, all.find("STATUS=cannot start: ")) << all;
}

TEST_F(ServiceTest, TheWatchdogIsPingedWhenTheManagerAsksForIt) {
  SKIP_WITHOUT_LIBSYSTEMD();
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool pings;
  } cases[] = {
      {"an interval for this process", {"WATCHDOG_USEC=400000", "WATCHDOG_PID=$PID"}, true},
      {"an interval without a process named", {"WATCHDOG_USEC=400000"}, true},
      {"an interval for another process", {"WATCHDOG_USEC=400000", "WATCHDOG_PID=1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotifySocket notify(dir_.path(), true);
    ASSERT_TRUE(notify.ok());
    Process p;
    Process::Handover h = {c.env, {}};
    h.env.push_back(notify.env());
    ASSERT_NE(0u, Start(p, {"--port", "0"}, h)) << read_file(err_path());
    // Half of 400 ms: about five pings in a second; none at all when it is not this process's.
    std::vector<std::string> seen;
    const bool pinged = notify.await("WATCHDOG=1", 1500, seen);
    EXPECT_EQ(c.pings, pinged);
    if (pinged) {
      seen.clear();
      EXPECT_TRUE(notify.await("WATCHDOG=1", 1500, seen)) << "pings go on";
    }
    ASSERT_NO_FATAL_FAILURE(StopCleanly(p));
  }
}

TEST_F(ServiceTest, ASocketHandedOverIsServedInsteadOfBinding) {
  SKIP_WITHOUT_LIBSYSTEMD();
  unsigned port = 0;
  Fd s(listening_socket(&port));
  ASSERT_GE(s.fd, 0);
  Process p;
  // --port 0 would bind a port of its own: the socket handed over wins.
  const unsigned got = Start(p, {"--port", "0"}, {{"LISTEN_FDS=1", "LISTEN_PID=$PID"}, {s.fd}});
  ASSERT_EQ(port, got) << read_file(err_path());
  EXPECT_TRUE(AwaitText(err_path(), "notice: listening on 127\\.0\\.0\\.1:" + std::to_string(port) +
                                        " [^\n]*, on the socket handed over by the service manager"))
      << read_file(err_path());
  // A client's start-up finds the server by its own entry, which holds the socket's port, and
  // its set is served there (the socket came blocking: the server must not block on it).
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(0, run_client(addr, {"set", title("16.1").text(), "127.0.0.1:7001"}));
  EXPECT_EQ(0, run_client(addr, {"set", title("16.2").text(), "127.0.0.1:7002"}));
  ASSERT_NO_FATAL_FAILURE(StopCleanly(p));
}

TEST_F(ServiceTest, WhatCannotBeServedOnFailsTheStartWithTheReason) {
  SKIP_WITHOUT_LIBSYSTEMD();
  unsigned port = 0;
  Fd listening(listening_socket(&port)), second(listening_socket(&port));
  Fd udp(::socket(AF_INET, SOCK_DGRAM, 0)), unbound(::socket(AF_INET, SOCK_STREAM, 0));
  Fd unix_listening(::socket(AF_UNIX, SOCK_STREAM, 0));
  {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, (dir_.path() + "/u.sock").c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(0, ::bind(unix_listening.fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(unix_listening.fd, 4));
  }
  struct Case {
    const char* what;
    std::vector<int> fds;
    std::string listen_fds;
    const char* reason;
  } cases[] = {
      {"a datagram socket", {udp.fd}, "1", "is not a listening IPv4 TCP socket"},
      {"a TCP socket that does not listen", {unbound.fd}, "1", "is not a listening IPv4 TCP socket"},
      {"a listening unix socket", {unix_listening.fd}, "1", "is not a listening IPv4 TCP socket"},
      {"two sockets", {listening.fd, second.fd}, "2", "2 sockets handed over"},
      {"a count that is no number", {listening.fd}, "one", "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Process p;
    EXPECT_EQ(0u, Start(p, {"--port", "0"}, {{"LISTEN_FDS=" + c.listen_fds, "LISTEN_PID=$PID"}, c.fds}));
    int status = -1;
    ASSERT_TRUE(p.wait(20000, &status));
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos, read_file(err_path()).find(c.reason)) << read_file(err_path());
  }
}

TEST_F(ServiceTest, WithoutLibsystemdASocketHandedOverIsRefused) {
#ifdef QXNS_HAVE_SYSTEMD
  GTEST_SKIP() << "qx_nameserver is built with libsystemd";
#endif
  unsigned port = 0;
  Fd s(listening_socket(&port));
  Process p;
  EXPECT_EQ(0u, Start(p, {"--port", "0"}, {{"LISTEN_FDS=1", "LISTEN_PID=$PID"}, {s.fd}}));
  int status = -1;
  ASSERT_TRUE(p.wait(20000, &status));
  EXPECT_EQ(1, status);
  EXPECT_NE(std::string::npos, read_file(err_path()).find("built without libsystemd")) << read_file(err_path());
}

TEST_F(ServiceTest, SocketsMeantForAnotherProcessAreLeftAlone) {
  unsigned port = 0;
  Fd s(listening_socket(&port));
  Process p;
  const unsigned got = Start(p, {"--port", "0"}, {{"LISTEN_FDS=1", "LISTEN_PID=1"}, {s.fd}});
  EXPECT_NE(0u, got) << read_file(err_path());
  EXPECT_NE(port, got) << "LISTEN_PID names another process: the server binds as told";
}

// The lines of the log: a stamp in UTC and the level, or under the journal the priority.
const char* const kStamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ";

TEST_F(ServiceTest, ClientsRefusedAndCutOffAreLoggedWithTheirAddress) {
  // One client at most, cut off after 300 ms holding part of a PDU.
  struct Case {
    const char* what;
    bool journal;
    std::vector<std::string> args;
  } cases[] = {
      {"stamped, to standard error", false, {}},
      {"under the journal", true, {}},
      {"at level warning", false, {"--log-level", "warning"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Process::Handover h;
    if (c.journal) {
      // JOURNAL_STREAM names the stream the journal gave: here the file standard error goes to.
      std::ofstream(err_path()).close();
      struct stat st {};
      ASSERT_EQ(0, ::stat(err_path().c_str(), &st));
      h.env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    }
    std::vector<std::string> args = {"--port", "0", "--max-clients", "1", "--stall-ms", "300"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p;
    const unsigned port = Start(p, args, h);
    ASSERT_NE(0u, port) << read_file(err_path());

    // The first client has spoken (a PDU of no use, answered with a reject), then holds part of
    // the next: the second finds no room, and the first is cut off.
    Fd first(LoopbackSocket(port));
    ASSERT_GE(first.fd, 0);
    const unsigned char whole_then_part[] = {0x30, 0x00, 0x30, 0x05, 0x01};
    ASSERT_EQ(static_cast<ssize_t>(sizeof whole_then_part), ::send(first.fd, whole_then_part, sizeof whole_then_part, 0));
    pollfd answered{first.fd, POLLIN, 0};  // the reject: the server has read the whole PDU
    ASSERT_EQ(1, ::poll(&answered, 1, 10000));
    Fd second(LoopbackSocket(port));
    ASSERT_GE(second.fd, 0);

    const std::string head = c.journal ? "(^|\n)<4>" : std::string("(^|\n)") + kStamp + "warning: ";
    EXPECT_TRUE(AwaitText(err_path(), head + "client 127\\.0\\.0\\.1:\\d+ refused: no room, 1 clients already"))
        << read_file(err_path());
    EXPECT_TRUE(AwaitText(err_path(), head + "client 127\\.0\\.0\\.1:\\d+ cut off: part of a PDU held for 300 ms"))
        << read_file(err_path());
    const std::string notice = c.journal ? "(^|\n)<5>" : std::string("(^|\n)") + kStamp + "notice: ";
    const bool notices = c.args.empty();
    EXPECT_EQ(notices, std::regex_search(read_file(err_path()), std::regex(notice + "qx_nameserver [0-9.]+ starting \\(store sqlite, pid \\d+\\)")));
    EXPECT_EQ(notices, std::regex_search(read_file(err_path()), std::regex(notice + "listening on 127\\.0\\.0\\.1:" + std::to_string(port) + " \\(database ")));
    ASSERT_NO_FATAL_FAILURE(StopCleanly(p));
    EXPECT_EQ(notices, std::regex_search(read_file(err_path()), std::regex(notice + "stopping on SIGTERM")));
  }
}

TEST_F(ServiceTest, SighupReopensTheLogFileAndTheServerGoesOn) {
  const std::string log = dir_.path() + "/ns.log", rotated = dir_.path() + "/ns.log.1";
  Process p;
  const unsigned port = Start(p, {"--port", "0", "--log-file", log, "--stall-ms", "300"});
  ASSERT_NE(0u, port) << read_file(err_path());
  ASSERT_TRUE(AwaitText(log, "notice: listening on "));

  // Rotated: renamed away, then told. The lines after go to a new file of the old name.
  ASSERT_EQ(0, std::rename(log.c_str(), rotated.c_str()));
  p.signal(SIGHUP);
  ASSERT_TRUE(AwaitText(log, std::string("^") + kStamp + "notice: SIGHUP: log reopened\n")) << read_file(rotated);
  Fd silent(LoopbackSocket(port));
  ASSERT_GE(silent.fd, 0);
  EXPECT_TRUE(AwaitText(log, "warning: client 127\\.0\\.0\\.1:\\d+ cut off: no whole PDU in the 300 ms"));

  // A burst of hangups changes nothing but the file, opened again each time.
  for (int i = 0; i < 20; ++i) p.signal(SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(p.running());
  EXPECT_EQ(0, run_client("127.0.0.1:" + std::to_string(port), {"set", title("16.1").text(), "127.0.0.1:7001"}));

  ASSERT_NO_FATAL_FAILURE(StopCleanly(p));
  const std::string before = read_file(rotated), after = read_file(log);
  EXPECT_NE(std::string::npos, before.find("starting")) << before;
  EXPECT_EQ(std::string::npos, before.find("cut off")) << before;
  EXPECT_NE(std::string::npos, after.find("notice: stopping on SIGTERM")) << after;
  EXPECT_NE(std::string::npos, after.find("notice: stopped\n")) << after;
  EXPECT_EQ("", read_file(err_path())) << "with a log file nothing goes to standard error";
}

TEST_F(ServiceTest, ALogFileThatCannotBeOpenedFailsTheStart) {
  Process p;
  EXPECT_EQ(0u, Start(p, {"--port", "0", "--log-file", dir_.path() + "/no/such/dir/ns.log"}));
  int status = -1;
  ASSERT_TRUE(p.wait(20000, &status));
  EXPECT_EQ(1, status);
  EXPECT_NE(std::string::npos, read_file(err_path()).find("cannot open the log")) << read_file(err_path());
}

// run_command: a shell command's exit status and its output (both streams) in `*out`.
int run_command(const std::string& cmd, std::string* out) {
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return -1;
  char buf[4096];
  std::size_t n;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  const int st = ::pclose(f);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// unit_text: the unit `name` of dist/systemd with its ExecStart pointing at `exec`.
std::string unit_text(const std::string& name, const std::string& exec) {
  std::string text = read_file(std::string(QXNS_SYSTEMD_SOURCE_DIR) + "/" + name);
  for (std::size_t at; (at = text.find("@QXNS_NAMESERVER_EXEC@")) != std::string::npos;)
    text.replace(at, std::strlen("@QXNS_NAMESERVER_EXEC@"), exec);
  return text;
}

TEST_F(ServiceTest, TheUnitsPassSystemdAnalyzeVerify) {
  std::string out;
  if (run_command("systemd-analyze --version", &out) != 0) GTEST_SKIP() << "systemd-analyze cannot run here: " << out;
  const std::string service = dir_.path() + "/qx_nameserver.service", socket = dir_.path() + "/qx_nameserver.socket";
  const std::string text = unit_text("qx_nameserver.service", nameserver_path());
  ASSERT_NE(std::string::npos, text.find("ExecStart=" + std::string(nameserver_path()) + " ")) << text;
  std::ofstream(service) << text;
  std::ofstream(socket) << unit_text("qx_nameserver.socket", nameserver_path());
  const int rc = run_command("cd '" + dir_.path() + "' && timeout 60 systemd-analyze verify ./qx_nameserver.service ./qx_nameserver.socket", &out);
  if (rc == 124 || out.find("Failed to initialize manager") != std::string::npos ||
      out.find("Failed to setup") != std::string::npos)
    GTEST_SKIP() << "systemd-analyze verify cannot run in this container: " << out;
  EXPECT_EQ(0, rc) << out;
  // Unknown or misspelt settings are only warned about: none may name our units.
  EXPECT_EQ(std::string::npos, out.find("qx_nameserver")) << out;

  // The check itself: a unit whose program does not exist fails it.
  std::ofstream(service) << unit_text("qx_nameserver.service", dir_.path() + "/no-such-program");
  EXPECT_NE(0, run_command("cd '" + dir_.path() + "' && timeout 60 systemd-analyze verify ./qx_nameserver.service", &out)) << out;
}

TEST_F(ServiceTest, TheUnitRunsUnderARealSystemd) {
  const std::string init = read_file("/proc/1/comm");
  if (init != "systemd\n")
    GTEST_SKIP() << "PID 1 is " << (init.empty() ? std::string("unknown") : init.substr(0, init.size() - 1))
                 << ", not systemd: there is no service manager to start the unit under";
  std::string out;
  if (run_command("systemctl --user show-environment", &out) != 0 && run_command("systemctl is-system-running", &out) != 0)
    GTEST_SKIP() << "no usable systemd manager: " << out;
  // A transient unit of the user manager (or the system's, as root). systemd-run returns once
  // the start has ended, which for a notify service is its READY=1; stopped, it exits cleanly.
  const std::string unit = "qxns-test-" + std::to_string(::getpid());
  const std::string scope = ::geteuid() == 0 ? "" : " --user";
  int rc = run_command("timeout 60 systemd-run" + scope + " --unit " + unit +
                           " -p Type=notify -p NotifyAccess=main -p WatchdogSec=10s --collect --quiet " +
                           nameserver_path() + " --port 0 --db " + dir_.path() + "/unit.db",
                       &out);
  ASSERT_EQ(0, rc) << out;
  rc = run_command("systemctl" + scope + " is-active " + unit, &out);
  EXPECT_EQ(0, rc) << out;
  EXPECT_EQ("active\n", out);
  EXPECT_EQ(0, run_command("timeout 60 systemctl" + scope + " stop " + unit, &out)) << out;
}

}  // namespace
}  // namespace e2e
