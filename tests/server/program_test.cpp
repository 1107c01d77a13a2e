// The qx_nameserver program: its settings, its start line, and its shutdown on SIGTERM.
#include "server_fixture.h"
#include "program.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace srvtest {
namespace {

// EnvGuard: sets variables for one scope and puts the old values back.
class EnvGuard {
 public:
  // Only the first call for a name saves its old value. A second Set of the same name in one
  // scope, such as Parse clearing QX_NS_PORT and then giving it 6000, must not overwrite the saved
  // original with the guard's own value.
  void Set(const char* name, const char* value) {
    if (old_.count(name) == 0) {
      const char* v = std::getenv(name);
      // The flag tells a variable that was unset from one set to the empty string; the destructor
      // needs the difference to put back the exact state.
      old_[name] = v ? std::make_pair(true, std::string(v)) : std::make_pair(false, std::string());
    }
    // A null value removes the variable, while an empty string sets it to empty.
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& kv : old_) {
      if (kv.second.first)
        ::setenv(kv.first.c_str(), kv.second.second.c_str(), 1);
      else
        ::unsetenv(kv.first.c_str());
    }
  }

 private:
  // Name to (was it set, its old value).
  std::map<std::string, std::pair<bool, std::string>> old_;
};

const char* const kVars[] = {"QX_NS_LISTEN",          "QX_NS_PORT",        "QX_NS_DB",
                             "QX_NS_MAX_PDU",         "QX_NS_MAX_CLIENTS", "QX_NS_MAX_OUTPUT",
                             "QX_NS_MAX_OUTSTANDING", "QX_NS_MAX_ENTRIES", "QX_NS_MAX_VALUE",
                             "QX_NS_SEND_POLL_MS",    "QX_NS_SEND_WORKERS", "QX_NS_CHANGE_LOG",
                             "QX_NS_STALL_MS",        "QX_NS_STORE",        "QX_NS_ETCD",
                             "QX_NS_ETCD_PREFIX",     "QX_NS_ETCD_TIMEOUT_MS", "QX_NS_LEASE_TTL",
                             "QX_NS_INSTANCE",        "QX_NS_METRICS",      "QX_NS_ALLOW",
                             "QX_NS_ALLOW_WRITE",     "QX_NS_LOG_LEVEL",    "QX_NS_LOG_FILE",
                             "QX_NS_SLOW_FLUSH_MS"};

// Parse: nameserver_settings of `args` (after the program's name) with only `env` (NAME=value)
// of the name server's variables set.
int Parse(const std::vector<std::string>& env, const std::vector<std::string>& args, NameServerSettings& s,
          std::string& message) {
  // The guard lives until the parse has returned, so the variables are read before it puts the old
  // ones back.
  EnvGuard guard;
  for (const char* v : kVars) guard.Set(v, nullptr);
  for (const auto& e : env) {
    // The split is at the first '=', so a value may hold more of them: "QX_NS_PORT=6000" splits at
    // 10 into QX_NS_PORT and 6000. Each entry must contain one.
    const std::size_t eq = e.find('=');
    guard.Set(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str());
  }
  std::vector<std::string> all = args;
  all.insert(all.begin(), "qx_nameserver");
  // These pointers lead into the strings of `all`, which must not grow or go away before the call
  // returns.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(&a[0]);
  return nameserver_settings(static_cast<int>(argv.size()), argv.data(), s, &message);
}

// TraceOf: a settings row as a trace: its arguments, then its variables in brackets.
std::string TraceOf(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  std::string trace;
  for (const auto& a : args) trace += a + " ";
  for (const auto& e : env) trace += "[" + e + "] ";
  return trace;
}

// SettingsCase: one row of a settings table: the variables (NAME=value) and the arguments, what
// nameserver_settings returns, and `want`: for a row that is read, the settings as `shown`
// renders them; for one that is refused, a part of the message (empty: any message).
struct SettingsCase {
  std::vector<std::string> env;
  std::vector<std::string> args;
  int result;
  std::string want;
};

void CheckSettings(const std::vector<SettingsCase>& cases,
                   const std::function<std::string(const NameServerSettings&)>& shown) {
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(TraceOf(c.env, c.args));
    NameServerSettings s;
    std::string message;
    ASSERT_EQ(c.result, Parse(c.env, c.args, s, message)) << message;
    if (c.result == 0)
      EXPECT_EQ(c.want, shown(s));
    else
      EXPECT_NE(std::string::npos, message.find(c.want)) << message;
  }
}

// The store's settings: which store, the etcd cluster and the own entry's instance.
TEST(ProgramSettings, StoreSettings) {
  // want: "store etcd prefix timeout ttl instance"
  CheckSettings({
      {{}, {}, 0, "sqlite - /qxns/entries/ 5000 10 0"},
      {{"QX_NS_STORE=etcd", "QX_NS_ETCD=127.0.0.1:2379,127.0.0.1:22379", "QX_NS_INSTANCE=2"}, {}, 0,
       "etcd 127.0.0.1:2379,127.0.0.1:22379 /qxns/entries/ 5000 10 2"},
      {{"QX_NS_STORE=etcd"}, {"--store=sqlite", "--etcd-prefix", "/p/", "--lease-ttl=30", "--etcd-timeout-ms=800"}, 0,
       "sqlite - /p/ 800 30 0"},
      {{}, {"--store="}, 2, ""},
      {{}, {"--etcd", ""}, 2, ""},
      {{}, {"--instance", "1000000"}, 2, ""},
      {{}, {"--lease-ttl=1"}, 2, ""},
      {{}, {"--etcd-timeout-ms=99"}, 2, ""},
                },
                [](const NameServerSettings& s) {
                  return s.store_kind + " " + (s.etcd_endpoints.empty() ? "-" : s.etcd_endpoints) + " " +
                         s.etcd_prefix + " " + std::to_string(s.etcd_timeout_ms) + " " + std::to_string(s.lease_ttl) +
                         " " + std::to_string(s.instance);
                });
}

// The metrics endpoint: off by default, an ADDR:PORT from the option over the variable, and
// anything else a usage error.
TEST(ProgramSettings, MetricsEndpoint) {
  // want: the endpoint
  CheckSettings({
      {{}, {}, 0, ""},
      {{"QX_NS_METRICS=127.0.0.1:9100"}, {}, 0, "127.0.0.1:9100"},
      {{"QX_NS_METRICS=127.0.0.1:9100"}, {"--metrics", "0.0.0.0:0"}, 0, "0.0.0.0:0"},
      {{}, {"--metrics=localhost:9100"}, 2, ""},
      {{}, {"--metrics=127.0.0.1"}, 2, ""},
      {{}, {"--metrics=127.0.0.1:"}, 2, ""},
      {{}, {"--metrics=127.0.0.1:65536"}, 2, ""},
      {{}, {"--metrics=127.0.0.1:-1"}, 2, ""},
      {{"QX_NS_METRICS=:9100"}, {}, 2, ""},
                },
                [](const NameServerSettings& s) { return s.metrics; });
}

// Who may connect and who may write: the lists of --allow and --allow-write.
TEST(ProgramSettings, AccessLists) {
  // want: "allow allow-write"
  CheckSettings({
      {{}, {}, 0, "any 127.0.0.0/8"},
      {{"QX_NS_ALLOW=10.0.0.0/8,127.0.0.1", "QX_NS_ALLOW_WRITE=10.0.0.1"}, {}, 0, "10.0.0.0/8,127.0.0.1/32 10.0.0.1/32"},
      {{"QX_NS_ALLOW_WRITE=10.0.0.1"}, {"--allow-write=any", "--allow", "127.0.0.0/8"}, 0, "127.0.0.0/8 any"},
      {{"QX_NS_ALLOW_WRITE="}, {}, 0, "any 127.0.0.0/8"},  // empty: unset
      {{}, {"--allow-write", "10.0.0.0/33"}, 2,
       "--allow-write: not a list of IPv4 networks (CIDR,...): '10.0.0.0/33': the prefix length is not a number "
       "from 0 to 32"},
      {{}, {"--allow="}, 2, "--allow: not a list of IPv4 networks (CIDR,...): an empty list"},
      {{"QX_NS_ALLOW_WRITE=10.0.0.0/8,"}, {}, 2, "QX_NS_ALLOW_WRITE: not a list of IPv4 networks (CIDR,...): item 2 is empty"},
      {{}, {"--allow", "10.0.0.0/8,10.1.2.3/16"}, 2, "'10.1.2.3/16': the address has bits set beyond its prefix"},
      {{}, {"--allow-write", "host.example"}, 2, "'host.example': not a dotted IPv4 address"},
                },
                [](const NameServerSettings& s) { return s.allow.to_string() + " " + s.allow_write.to_string(); });
}

// The log's level and file, and the slow-flush threshold.
TEST(ProgramSettings, LogSettings) {
  // want: "level file slow_flush_ms db"
  CheckSettings({
      {{}, {}, 0, "notice - 1000 -"},
      {{"QX_NS_LOG_LEVEL=debug", "QX_NS_LOG_FILE=/var/log/qxns/ns.log", "QX_NS_SLOW_FLUSH_MS=250"}, {}, 0,
       "debug /var/log/qxns/ns.log 250 -"},
      {{"QX_NS_LOG_LEVEL=debug"}, {"--log-level=error", "--log-file", "/tmp/ns.log", "--slow-flush-ms=0"}, 0,
       "error /tmp/ns.log 0 -"},
      {{}, {"--log-level", "warn"}, 2, ""},
      {{}, {"--log-level", "WARNING"}, 2, ""},
      {{"QX_NS_LOG_LEVEL=loud"}, {}, 2, ""},
      {{}, {"--log-file="}, 2, ""},
      {{}, {"--slow-flush-ms", "-1"}, 2, ""},
      {{}, {"--slow-flush-ms", "86400001"}, 2, ""},
                },
                [](const NameServerSettings& s) {
                  return s.log_level + " " + (s.log_file.empty() ? "-" : s.log_file) + " " +
                         std::to_string(s.slow_flush_ms) + " " + (s.db_path.empty() ? "-" : s.db_path);
                });
  NameServerSettings s;
  std::string help;
  EXPECT_EQ(1, Parse({}, {"--help"}, s, help));
  for (const char* o : {"--log-level LEVEL", "--log-file PATH", "--slow-flush-ms MS", "SIGHUP"})
    EXPECT_NE(std::string::npos, help.find(o)) << o;
}

TEST(ProgramSettings, OptionsOverEnvironmentOverDefaults) {
  struct Case {
    std::vector<std::string> env;  // NAME=value
    std::vector<std::string> args;
    int result;
    std::string want;  // the settings as "listen port db pdu clients output outstanding entries value reg poll workers"
  } cases[] = {
      {{}, {}, 0, "127.0.0.1 5581 - 1048576 0 8388608 1024 1000000 65536 1 0 2 10000"},
      {{"QX_NS_PORT=6000", "QX_NS_LISTEN=0.0.0.0", "QX_NS_DB=/tmp/x.db"}, {}, 0,
       "0.0.0.0 6000 /tmp/x.db 1048576 0 8388608 1024 1000000 65536 1 0 2 10000"},
      {{"QX_NS_PORT=6000"}, {"--port", "0"}, 0, "127.0.0.1 0 - 1048576 0 8388608 1024 1000000 65536 1 0 2 10000"},
      {{}, {"--max-pdu=4096", "--max-clients", "3", "--max-output=5000", "--max-outstanding=2", "--max-entries=9",
            "--max-value=100", "--no-register", "--db=/d/ns.db", "--listen=10.1.2.3"},
       0, "10.1.2.3 5581 /d/ns.db 4096 3 5000 2 9 100 0 0 2 10000"},
      {{"QX_NS_SEND_POLL_MS=5"}, {}, 0, "127.0.0.1 5581 - 1048576 0 8388608 1024 1000000 65536 1 5 2 10000"},
      {{"QX_NS_SEND_POLL_MS=0"}, {"--send-poll=50"}, 0, "127.0.0.1 5581 - 1048576 0 8388608 1024 1000000 65536 1 50 2 10000"},
      {{}, {"--send-poll", "60001"}, 2, ""},
      {{"QX_NS_SEND_WORKERS=4"}, {"--send-workers=0"}, 0, "127.0.0.1 5581 - 1048576 0 8388608 1024 1000000 65536 1 0 0 10000"},
      {{"QX_NS_SEND_WORKERS=4"}, {}, 0, "127.0.0.1 5581 - 1048576 0 8388608 1024 1000000 65536 1 0 4 10000"},
      {{}, {"--send-workers", "65"}, 2, ""},
      {{}, {"--help"}, 1, ""},
      {{}, {"--version", "--port", "1"}, 1, "qx_nameserver " QXNS_PROJECT_VERSION "\nCopyright (c) 2026 The qxns developers.\n"},
      {{}, {"--version=1"}, 2, ""},
      {{}, {"--port", "65536"}, 2, ""},
      {{}, {"--port=-1"}, 2, ""},
      {{}, {"--port"}, 2, ""},
      {{}, {"--listen", "localhost"}, 2, ""},
      {{}, {"--max-pdu", "4095"}, 2, ""},
      {{}, {"--max-clients=0"}, 2, ""},
      {{"QX_NS_STALL_MS=500"}, {}, 0, "127.0.0.1 5581 - 1048576 0 8388608 1024 1000000 65536 1 0 2 500"},
      {{}, {"--stall-ms=0"}, 2, ""},
      {{}, {"--db="}, 2, ""},
      {{}, {"--bogus"}, 2, ""},
      {{}, {"serve"}, 2, ""},
      {{"QX_NS_PORT=abc"}, {}, 2, ""},
      {{"QX_NS_MAX_PDU=99999999999999999999"}, {}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TraceOf(c.env, c.args));
    NameServerSettings s;
    std::string message;
    EXPECT_EQ(c.result, Parse(c.env, c.args, s, message));
    if (c.result == 1) {
      // --help lists every option, --version among them; --version prints its text first.
      if (c.want.empty()) {
        EXPECT_NE(std::string::npos, message.find("QX_NS_DB")) << message;
        EXPECT_NE(std::string::npos, message.find("\n  --version ")) << message;
      } else {
        EXPECT_EQ(0u, message.find(c.want)) << message;
      }
    }
    if (c.result == 2) {
      EXPECT_FALSE(message.empty());
    }
    if (c.result != 0) continue;
    const std::string got = s.listen_address + " " + std::to_string(s.port) + " " +
                            (s.db_path.empty() ? "-" : s.db_path) + " " + std::to_string(s.max_pdu) + " " +
                            std::to_string(s.max_clients) + " " + std::to_string(s.max_output) + " " +
                            std::to_string(s.max_outstanding) + " " + std::to_string(s.max_entries) + " " +
                            std::to_string(s.max_value) + " " + (s.register_self ? "1" : "0") + " " +
                            std::to_string(s.send_poll_ms) + " " + std::to_string(s.send_workers) + " " +
                            std::to_string(s.stall_ms);
    EXPECT_EQ(c.want, got);
  }
}

// The limit follows the soft limit on open files: 1024 gives 896 and 200 gives 72, both 128 less,
// while 100 would fall below zero and gives 16 instead.
TEST(ProgramSettings, TheClientLimitIsFittedToTheOpenFileLimit) {
  struct rlimit saved {};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  const struct {
    rlim_t soft;
    std::size_t want;
  } cases[] = {{1024, 896}, {200, 72}, {100, 16}};
  for (const auto& c : cases) {
    // A soft limit cannot be raised above the hard one, so such a case is skipped on this machine.
    if (c.soft > saved.rlim_max) continue;
    // Only the soft limit changes. A lowered hard limit could not be raised again without
    // privileges, and the restore below would fail.
    struct rlimit rl = saved;
    rl.rlim_cur = c.soft;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &rl));
    EXPECT_EQ(c.want, nameserver_fitted_clients()) << "soft limit " << c.soft;
  }
  // The limit holds for the whole process, so later tests would run short of descriptors without
  // this.
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
}

TEST(ProgramSettings, DefaultDatabasePathFollowsTheStateDirectory) {
  struct Case {
    const char* service;  // STATE_DIRECTORY, as a service manager sets it
    const char* state;
    const char* home;
    const char* want;
  } cases[] = {
      {"/var/lib/qxns", "/var/state", "/home/u", "/var/lib/qxns/nameserver.db"},
      {"/var/lib/qxns/", nullptr, nullptr, "/var/lib/qxns/nameserver.db"},
      {"/var/lib/qxns:/var/lib/other", nullptr, nullptr, "/var/lib/qxns/nameserver.db"},
      {"/", nullptr, nullptr, "/nameserver.db"},
      {"relative", "/var/state", "/home/u", "/var/state/qxns/nameserver.db"},
      {"", "/var/state", "/home/u", "/var/state/qxns/nameserver.db"},
      {nullptr, "/var/state", "/home/u", "/var/state/qxns/nameserver.db"},
      {nullptr, "relative/state", "/home/u", "/home/u/.local/state/qxns/nameserver.db"},
      {nullptr, "", "/home/u", "/home/u/.local/state/qxns/nameserver.db"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/state/qxns/nameserver.db"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service ? c.service : "(unset)") + " " + (c.state ? c.state : "(unset)") + " " +
                 (c.home ? c.home : "(unset)"));
    EnvGuard env;
    env.Set("STATE_DIRECTORY", c.service);
    env.Set("XDG_STATE_HOME", c.state);
    env.Set("HOME", c.home);
    EXPECT_EQ(c.want, nameserver_default_db_path());
  }
}

// Each case spoils one setting of an otherwise workable set, so a refusal can be put down to that
// setting.
TEST(ProgramSettings, StartRefusesUnworkableSettings) {
  TempDir dir;
  struct Case {
    const char* what;
    std::function<void(NameServerSettings&)> change;
  } cases[] = {
      {"a PDU limit below 4096", [](NameServerSettings& s) { s.max_pdu = 1000; }},
      {"an output limit below the PDU limit", [](NameServerSettings& s) { s.max_output = s.max_pdu - 1; }},
      {"no time for a whole PDU", [](NameServerSettings& s) { s.stall_ms = 0; }},
      {"a port above 65535", [](NameServerSettings& s) { s.port = 70000; }},
      {"a listen address that is not IPv4", [](NameServerSettings& s) { s.listen_address = "::1"; }},
      {"a database that cannot be made", [&](NameServerSettings& s) { s.db_path = "/proc/qxns/ns.db"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NameServerSettings s;
    s.port = 0;
    s.db_path = dir.path() + "/ns.db";
    // Applied after the port and path are filled in, so that a case can replace them.
    c.change(s);
    NameServer server(s);
    std::string why;
    EXPECT_FALSE(server.start(&why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(server.running());
    // The dispatcher is shared by the whole process: a failed start must leave nothing registered
    // in it.
    EXPECT_FALSE(Dispatcher::instance().pending());
  }
}

// Child: the program run with `args`, its standard output read through a pipe.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int out[2];
    EXPECT_EQ(0, ::pipe(out));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      // Built in the child, pointing into its own copy of the arguments. If execv fails, _exit
      // ends the child at once, so it never goes on running the tests as a second process.
      std::vector<char*> argv;
      std::vector<std::string> a = args;
      a.insert(a.begin(), QXNS_NAMESERVER_BIN);
      for (auto& s : a) argv.push_back(&s[0]);
      // execv finds the end of the arguments by this null.
      argv.push_back(nullptr);
      ::execv(QXNS_NAMESERVER_BIN, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // With the parent's copy of the write end closed, the pipe reports its end once the program is
    // gone, and Line need not sit out its wait.
    fd_ = out[0];
  }
  ~Child() {
    // Once waited for, the process id may belong to another process, so it must not be signalled
    // again.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Line: the first line of standard output, waited for up to 10 s.
  std::string Line() {
    std::string line;
    char ch;
    while (line.find('\n') == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      // One byte at a time, so nothing after the newline is taken. The 10 s apply to each byte; on
      // a timeout or the end of the pipe the caller gets what has come so far, perhaps nothing.
      if (::poll(&p, 1, 10000) <= 0 || ::read(fd_, &ch, 1) != 1) break;
      line += ch;
    }
    return line;
  }
  // Stop: SIGTERM, then the exit status (-1 when it did not exit within 10 s).
  int Stop() {
    ::kill(pid_, SIGTERM);
    // 1000 rounds with a 10 ms sleep make up the 10 s.
    for (int i = 0; i < 1000; ++i) {
      int st = 0;
      // WNOHANG returns 0 while the program still runs, which leads to another round.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        // A death by signal is reported as 128 plus its number, SIGKILL as 137, and so cannot pass
        // for a clean exit with 0.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      // The test's own connection is served meanwhile; without one, wait.
      if (Dispatcher::instance().pending())
        Dispatcher::instance().dispatch_once(true, 10);
      else
        ::usleep(10000);
    }
    // The process is still unreaped here, so the destructor kills it.
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
};

TEST(Program, ServesUntilSigtermAndKeepsEveryAnsweredWrite) {
  TempDir dir;
  // The test does not create the "state" directory; that is left to the program.
  const std::string db = dir.path() + "/state/ns.db";
  EnvGuard env;
  // Must come before the child is made, which inherits the environment as it is at the fork.
  for (const char* v : kVars) env.Set(v, nullptr);
  Child child({"--port", "0", "--db", db});
  // The wait for this line also ensures that the server is listening before the peer connects, and
  // only the line tells which port the system chose for port 0.
  const std::string line = child.Line();
  const std::string head = "qx_nameserver: listening on 127.0.0.1:";
  ASSERT_EQ(0u, line.find(head)) << line;
  // atoi stops at the blank after the number.
  const unsigned port = static_cast<unsigned>(std::atoi(line.c_str() + head.size()));
  EXPECT_NE(std::string::npos, line.find(" (database " + db + ")\n")) << line;

  // Writes in flight when the signal comes: every one that was answered is on disk.
  Peer p(port);
  DataUnit burst;
  for (int i = 0; i < 200; ++i)
    burst.append(Request(i + 1, kSet, SetArg(O((std::string(kAetA) + "." + std::to_string(i)).c_str()), 0,
                                             Hex(kEntry1))));
  ASSERT_TRUE(p.Send(burst));
  // Waits for the first answer only, so that the signal can arrive while other writes are still
  // under way.
  DispatchUntil([&] { return p.Answers() > 0; });
  EXPECT_EQ(0, child.Stop());
  // Answers sent just before the exit may still be unread; they are collected until the connection
  // is seen to close.
  DispatchUntil([&] { return p.closed; });
  // Without an answer the loop below would check nothing and pass.
  ASSERT_GT(p.Answers(), 0u);
  // Opened only after the program has exited, so what is found is what it left on disk.
  NsStore st;
  std::string why;
  ASSERT_TRUE(st.open(db, &why)) << why;
  for (const auto& m : p.got) {
    if (m->kind != MK_RESULT) continue;
    EXPECT_EQ("020100", HexOf(m->reply_info));
    // Invoke ids start at 1 and titles at 0: the answer to id 8 vouches for the title ending in
    // ".7".
    EXPECT_NE(nullptr, st.find(O((std::string(kAetA) + "." + std::to_string(m->invoke_id - 1)).c_str())))
        << m->invoke_id;
  }
}

TEST(Program, ExitsWithTwoForAUsageErrorAndOneWhenItCannotStart) {
  TempDir dir;
  EnvGuard env;
  for (const char* v : kVars) env.Set(v, nullptr);
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--bogus"}, 2},
      {{"--allow-write", "10.0.0.0/33", "--port", "0"}, 2},
      {{"--port", "0", "--db", "/proc/qxns/ns.db"}, 1},
      {{"--help"}, 0},
      {{"--version"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.status));
    std::vector<std::string> a = c.args;
    std::string cmd = std::string(QXNS_NAMESERVER_BIN);
    for (const auto& s : a) cmd += " '" + s + "'";
    cmd += " >/dev/null 2>&1";
    const int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(c.status, WEXITSTATUS(st));
  }
}

}  // namespace
}  // namespace srvtest
