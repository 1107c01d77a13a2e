// End-to-end tests of the aetns tool: the built program against a real qx_nameserver process.
// Each case checks the exit code, the exact output (or a pattern where it holds timings) and the
// one error line.
#include "e2e_support.h"

#include <qxp/pdu_conn.h>

#include <gtest/gtest.h>

#include "common/loopback.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace e2e {
namespace {

// Each test describes runs of aetns as Step values, and check() carries one out: it sets the
// step's variables through ScopedEnv, starts the tool with aetns(), and compares the ToolRun that
// comes back. The tool finds the fixture's server through QX_NS_ADDRESS, which SetUp sets once the
// server is up, unless a run gives --server. Tests that need a long-running watch or serve drive a
// Process directly and read its first output before going on. The exit codes expected are 0 for
// success, 1 for a missing or already existing entry, 2 for usage or output errors and 3 for a
// failing name service.
struct ToolRun {
  int rc = -1;
  std::string out, err;
};

// Step: one run of aetns and what it must give. `out` is exact unless `out_re` is set; a run
// that fails must write one "aetns: ..." line matching `err_re` and nothing on stdout. `env`:
// variables set ("NAME=VALUE") for this run only.
struct Step {
  std::vector<std::string> args;
  int rc = 0;
  std::string out = "";
  // Looked at only when rc is not 0. It is searched for within the message, so a step adds ^ and $
  // where the whole message counts.
  std::string err_re = "";
  // With this set, `out` is a regular expression that is searched for, so it needs its own
  // anchors, and dots and parentheses meant literally must be escaped.
  bool out_re = false;
  std::vector<std::string> env = {};
};

// ScopedEnv: sets variables ("NAME=VALUE") and puts back what they were when it goes.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::string>& vars) {
    for (const std::string& v : vars) {
      // Each item must contain '='. The value is what follows it and may be empty:
      // "QX_NS_TIMEOUT_MS=" has a name of 16 characters, and substr(17) at the very end of the
      // string gives "".
      const std::string name = v.substr(0, v.find('='));
      const char* old = ::getenv(name.c_str());
      // The old value is copied before setenv runs, because the pointer from getenv may not
      // survive the change. The flag keeps an unset variable apart from one set to the empty
      // string.
      saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
      ::setenv(name.c_str(), v.substr(name.size() + 1).c_str(), 1);
    }
  }
  ~ScopedEnv() {
    // Undone in reverse, so that a name listed twice ends with its first saved value: the second
    // record holds only what the first item had set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->was_set)
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      else
        ::unsetenv(it->name.c_str());
    }
  }
  // A copy would put the old values back a second time, perhaps over changes made in between.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  struct Saved {
    std::string name;
    bool was_set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

class Aetns : public WithServer {
 protected:
  // QX_NS_TIMEOUT_MS is cleared first so that a value from the environment the tests run in cannot
  // change how long the tool waits.
  void SetUp() override {
    ::unsetenv("QX_NS_TIMEOUT_MS");
    WithServer::SetUp();
    // A fatal assertion inside the base SetUp returns only from that function, so the failure has
    // to be tested here before server_ is used.
    if (HasFatalFailure()) return;
    ::setenv("QX_NS_ADDRESS", server_->address().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QX_NS_ADDRESS");
    WithServer::TearDown();
  }

  // Runs the tool to its end with stdout and stderr going to two files in the test's directory,
  // then reads both back. The files are reused by each call, so two runs must not overlap.
  ToolRun aetns(const std::vector<std::string>& args, int timeout_ms = 30000) {
    std::vector<std::string> argv = {aetns_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_.path() + "/aetns.out", err = dir_.path() + "/aetns.err";
    ::unlink(out.c_str());
    // The old stdout file is gone by now, so output of an earlier run cannot be taken for this
    // one's.
    ToolRun r;
    Process p;
    // If the program cannot be started, rc keeps its -1, which no step expects. If it does not end
    // in time, out and err stay empty.
    if (!p.start(argv, out, false, err) || !p.wait(timeout_ms, &r.rc)) return r;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  void check(const Step& s) {
    std::string cmd = "aetns";
    for (const std::string& a : s.args) cmd += " " + a;
    // Each variable goes in front, so the trace reads like a shell line, for example
    // "QX_NS_TIMEOUT_MS=300 aetns list ...". The text serves only failure messages; the arguments
    // are passed on separately.
    for (const std::string& v : s.env) cmd = v + " " + cmd;
    SCOPED_TRACE(cmd);
    // Must be set before the run and stays in force until check() returns, when the variables go
    // back to what they were.
    const ScopedEnv env(s.env);
    const ToolRun r = aetns(s.args);
    EXPECT_EQ(s.rc, r.rc) << "stdout: " << r.out << "\nstderr: " << r.err;
    if (s.out_re)
      EXPECT_TRUE(std::regex_search(r.out, std::regex(s.out))) << r.out;
    else
      EXPECT_EQ(s.out, r.out);
    if (s.rc == 0) {
      EXPECT_EQ("", r.err);
    } else {
      // regex_match covers the whole text and [^\n]+ cannot cross a line end, so a second line, an
      // empty message or a missing final newline fails here.
      EXPECT_TRUE(std::regex_match(r.err, std::regex("aetns: [^\n]+\n"))) << "not one error line: " << r.err;
      // Matched without the line's newline, so that $ marks the end of the message.
      const std::string message = r.err.empty() ? r.err : r.err.substr(0, r.err.size() - 1);
      EXPECT_TRUE(std::regex_search(message, std::regex(s.err_re))) << r.err;
    }
  }

  // Builds the dotted title under the tests' common prefix: t("16.1") is the title the tool
  // derives from qx_datasrv:1.
  std::string t(const std::string& arcs) const { return std::string(kPrefix) + "." + arcs; }

  // batch: aetns with `args` (ending in "-") reading `input` on its standard input.
  ToolRun batch(const std::string& input, const std::vector<std::string>& args) {
    const std::string in = dir_.path() + "/batch.in";
    {
      std::ofstream f(in, std::ios::binary | std::ios::trunc);
      f << input;
    }
    const ScopedEnv env({"QXNS_BATCH_INPUT=" + in});
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <\"$QXNS_BATCH_INPUT\"", aetns_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_.path() + "/batch.out", err = dir_.path() + "/batch.err";
    ::unlink(out.c_str());
    ToolRun r;
    Process p;
    if (!p.start(argv, out, false, err) || !p.wait(30000, &r.rc)) return r;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  // dead_address: a loopback address where nothing listens.
  static std::string dead_address() {
    // Port 0 lets the system choose a free port. Closing the socket again leaves an address that
    // was free a moment ago, so a connection to it should be refused.
    const int fd = tcp_listen("127.0.0.1", 0);
    const std::string addr = "127.0.0.1:" + std::to_string(tcp_local_port(fd));
    ::close(fd);
    return addr;
  }
};

TEST_F(Aetns, EntriesAreStoredReadListedAndDeleted) {
  const std::string ds1 = t("16.1"), ds2 = t("16.2");
  const std::string port = std::to_string(server_->port());
  const std::vector<Step> steps = {
      {{"get", "qx_nameserver:0"}, 0,
       "title:       " + std::string(kServerTitle) + "\naddress:     127.0.0.1:" + port +
           "\nmpa:         (none)\npersistence: volatile\n"},
      {{"get", "qx_datasrv:1"}, 1, "", "^aetns: no entry for " + ds1 + "$"},
      {{"add", "qx_datasrv:1", "--address", "127.0.0.1:7001", "--mpa", "127.0.0.1:7002"}, 0,
       "stored " + ds1 + " address 127.0.0.1:7001 mpa 127.0.0.1:7002 persistent\n"},
      {{"add", ds1, "--address", "127.0.0.1:7009"}, 1, "", ds1 + " has an entry already"},
      {{"get", "qx_datasrv:1", "--repeat", "3"}, 0,
       "^get 1: asked the name server \\(1 request, [0-9]+ us\\)\n"
       "get 2: answered from the entry cache \\(no request, [0-9]+ us\\)\n"
       "get 3: answered from the entry cache \\(no request, [0-9]+ us\\)\n"
       // start-up asked for the server's own entry: one miss more
       "entry cache: 2 hits, 2 misses, 0 records dropped; connection: 0 resumes, 0 resumes refused, 0 losses, "
       "0 probes, 0 moves; server 127\\.0\\.0\\.1:" + port + "\n"
       "title:       " + ds1 + "\naddress:     127\\.0\\.0\\.1:7001\nmpa:         127\\.0\\.0\\.1:7002\n"
       "persistence: persistent\n$",
       "", true},
      {{"set", ds1, "--address", "127.0.0.1:7003", "--volatile", "--json"}, 0,
       "{\"title\":\"" + ds1 +
           "\",\"stored\":\"set\",\"address\":\"127.0.0.1:7003\",\"mpa\":null,\"persistence\":1,\"volatile\":true}\n"},
      {{"get", "qx_datasrv:1", "--json"}, 0,
       "{\"title\":\"" + ds1 + "\",\"address\":\"127.0.0.1:7003\",\"mpa\":null,\"persistence\":1,\"volatile\":true}\n"},
      {{"set", "qx_datasrv:2", "--address", "127.0.0.1:7004"}, 0, "stored " + ds2 + " address 127.0.0.1:7004 persistent\n"},
      {{"list", "qx_datasrv:-1"}, 0, ds1 + "\n" + ds2 + "\n"},
      {{"list", "2.40.16.2", "--suffix", "--json"}, 0,
       "{\"oid\":\"2.40.16.2\",\"match\":\"suffix\",\"titles\":[\"" + ds2 + "\"]}\n"},
      {{"list", "1.3.6.1.4.1.99917.2.2.2.14.10"}, 1, "", "no AE title begins with 1\\.3\\.6\\.1\\.4\\.1\\.99917\\.2\\.2\\.2\\.14\\.10$"},
      {{"delete", "qx_datasrv:1"}, 0, "deleted " + ds1 + "\n"},
      // With --json a failure is a JSON object on stdout as well.
      {{"delete", "qx_datasrv:1", "--json"}, 1, "{\"error\":\"no entry for " + ds1 + "\",\"exit\":1}\n",
       "^aetns: no entry for " + ds1 + "$"},
      {{"get", "qx_datasrv:2@10.0.0.7"}, 1, "", "no entry for 1\\.3\\.6\\.1\\.4\\.1\\.99917\\.2\\.2\\.2\\.14\\.10\\.0\\.0\\.7\\.2\\.40\\.16\\.2"},
      // The global options may stand before the command; the option wins over QX_NS_ADDRESS.
      {{"--server", server_->address(), "get", "qx_datasrv:2", "--json"}, 0,
       "{\"title\":\"" + ds2 + "\",\"address\":\"127.0.0.1:7004\",\"mpa\":null,\"persistence\":0,\"volatile\":false}\n"},
  };
  for (const Step& s : steps) check(s);
}

// status prints every figure of the server, one a line or as one JSON object, and they follow
// what the server served.
TEST_F(Aetns, StatusPrintsTheServersFigures) {
  const std::string addr = server_->address();
  const std::string n = "[0-9]+\n";
  const std::string text_re =
      "^version [0-9]+\\.[0-9]+\\.[0-9]+\n"
      "start_time [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n"
      "uptime [0-9]+ s\n"
      "entries 2\n"
      "clients [0-9]+\n"
      "reads [1-9][0-9]*\n"
      "writes 1\n"
      "read_rate [0-9]+ /s\n"
      "write_rate [0-9]+ /s\n"
      "batches [1-9][0-9]*\n"
      "batches_failed 0\n"
      "flush_last [0-9]+ us\n"
      "flush_max [0-9]+ us\n"
      "flush_mean [0-9]+ us\n"
      "store sqlite\n"
      "store_state ok\n"
      "store_revision 0\n"
      "revision " + n +
      "resumes_refused 0\n"
      "clients_cut_off 0\n"
      "server " + std::regex_replace(addr, std::regex("\\."), "\\.") + "\n$";
  const std::vector<Step> steps = {
      {{"set", t("16.1"), "--address", "127.0.0.1:7001"}, 0, "stored " + t("16.1") + " address 127.0.0.1:7001 persistent\n"},
      {{"status"}, 0, text_re, "", true},
      {{"status", "--json"}, 0,
       "^\\{\"version\":\"[0-9.]+\",\"start_time\":\"[0-9T:Z-]+\",\"uptime\":[0-9]+,\"entries\":2,"
       "\"clients\":[0-9]+,\"reads\":[0-9]+,\"writes\":1,.*\"store\":\"sqlite\",\"store_state\":\"ok\",.*"
       "\"clients_cut_off\":0,\"server\":\"" + std::regex_replace(addr, std::regex("\\."), "\\.") + "\"\\}\n$",
       "", true},
  };
  for (const Step& s : steps) check(s);
}

// One process, one start-up and one connection for every line: the entry a line fetched is in
// the cache for the lines after it. A line that finds nothing is answered and the others go
// on; the exit code is the worst line's.
TEST_F(Aetns, ABatchRunsEveryLineOverOneSession) {
  const std::string ds1 = t("16.1"), ds2 = t("16.2");
  const std::string server = "server " + std::string("127\\.0\\.0\\.1:") + std::to_string(server_->port());
  const ToolRun r = batch(
      "set qx_datasrv:1 --address 127.0.0.1:7001\n"
      "get qx_datasrv:1 --repeat 2\n"
      "# the entry is cached now\n"
      "get qx_datasrv:1 --repeat 2\n"
      "get qx_datasrv:2\n"
      "add qx_datasrv:2 --address 127.0.0.1:7002 --mpa 127.0.0.1:7102 --json\n"
      "list qx_datasrv:-1\n"
      "title qx_datasrv --host 10.0.0.7\n"
      "delete qx_datasrv:1\n",
      {"-"});
  EXPECT_EQ(1, r.rc) << r.err;
  const std::string entry1 = "title: " + ds1 + "; address: 127\\.0\\.0\\.1:7001; mpa: \\(none\\); persistence: persistent";
  const std::string cached = "answered from the entry cache \\(no request, [0-9]+ us\\)";
  const std::string want =
      "^stored " + ds1 + " address 127\\.0\\.0\\.1:7001 persistent\n"
      "get 1: asked the name server \\(1 request, [0-9]+ us\\); get 2: " + cached +
      "; entry cache: 1 hits, 2 misses, 0 records dropped; connection: 0 resumes, 0 resumes refused, 0 losses, 0 "
      "probes, 0 moves; " + server + "; " + entry1 + "\n"
      "get 1: " + cached + "; get 2: " + cached + "; entry cache: 3 hits, 2 misses, [^\n]*; " + entry1 + "\n"
      "error 1: no entry for " + ds2 + "\n"
      "\\{\"title\":\"" + ds2 + "\",\"stored\":\"add\",\"address\":\"127\\.0\\.0\\.1:7002\",\"mpa\":\"127\\.0\\.0\\.1:7102\",[^\n]*\\}\n" +
      ds1 + "; " + ds2 + "\n"
      "1\\.3\\.6\\.1\\.4\\.1\\.99917\\.2\\.2\\.2\\.14\\.10\\.0\\.0\\.7\\.2\\.40\\.16\\.0\n"
      "deleted " + ds1 + "\n$";
  EXPECT_TRUE(std::regex_match(r.out, std::regex(want))) << r.out;
  EXPECT_EQ("aetns: line 5: no entry for " + ds2 + "\n", r.err);
}

// Without a name server every network line fails with the outcome of the one start-up, in
// JSON when asked before '-', and the lines that need no server still work; a line holding a
// NUL byte is refused.
TEST_F(Aetns, ABatchWithoutANameServerAnswersEveryLine) {
  const std::string dead = dead_address();
  const ToolRun r = batch("get qx_datasrv:1\nparse " + std::string(kServerTitle) + "\nlist 2.40.3.0 --suffix\n" +
                              std::string("parse \0x\n", 9),
                          {"--server", dead, "--json", "-"});
  EXPECT_EQ(3, r.rc);
  const std::string failed = "start-up: cannot reach the name server at " + dead + ": [^\"\n]+";
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("\\{\"line\":1,\"error\":\"" + failed + "\",\"exit\":3\\}\n"
                        "\\{\"title\":\"[0-9.]+\",\"host\":\"127\\.0\\.0\\.1\",[^\n]*\\}\n"
                        "\\{\"line\":3,\"error\":\"" + failed + "\",\"exit\":3\\}\n"
                        "\\{\"line\":4,\"error\":\"the line holds a NUL byte\",\"exit\":2\\}\n")))
      << r.out;
  EXPECT_TRUE(std::regex_match(r.err, std::regex("aetns: line 1: " + failed + "\naetns: line 3: " + failed +
                                                 "\naetns: line 4: the line holds a NUL byte\n")))
      << r.err;
}

TEST_F(Aetns, WatchPrintsTheChangesOfOtherClientsAsTheyArrive) {
  Process watch;
  ASSERT_TRUE(watch.start({aetns_path(), "watch", "--count", "3", "--stats", "--json"}, "", true));
  std::string line;
  // The first line has to be read before anything is changed, as it shows that the watcher is
  // connected. A change made earlier could be missed, and --count 3 would then never be reached.
  ASSERT_TRUE(watch.read_line(line, 20000));
  EXPECT_EQ("{\"event\":\"watching\",\"server\":\"" + server_->address() + "\"}", line);
  const std::string ds = t("16.5");
  // Three runs make the three counted changes: the title is new, so the first set is an add, the
  // second an update and the delete the last.
  ASSERT_EQ(0, aetns({"set", ds, "--address", "127.0.0.1:7001"}).rc);
  ASSERT_EQ(0, aetns({"set", ds, "--address", "127.0.0.1:7002", "--mpa", "127.0.0.1:7102", "--volatile"}).rc);
  ASSERT_EQ(0, aetns({"delete", ds}).rc);
  const std::string old1 = "{\"address\":\"127.0.0.1:7001\",\"mpa\":null,\"persistence\":0,\"volatile\":false}";
  const std::string new2 =
      "{\"address\":\"127.0.0.1:7002\",\"mpa\":\"127.0.0.1:7102\",\"persistence\":1,\"volatile\":true}";
  // Each event's old value is the new value of the one before, with null at both ends. The stats
  // line follows the third change; its single miss is the start-up request for the server's own
  // entry.
  const std::vector<std::string> want = {
      "{\"event\":\"add\",\"title\":\"" + ds + "\",\"old\":null,\"new\":" + old1 + "}",
      "{\"event\":\"update\",\"title\":\"" + ds + "\",\"old\":" + old1 + ",\"new\":" + new2 + "}",
      "{\"event\":\"delete\",\"title\":\"" + ds + "\",\"old\":" + new2 + ",\"new\":null}",
      "{\"event\":\"stats\",\"changes\":3,\"counters\":{\"hits\":0,\"misses\":1,\"dropped\":0,\"resumes\":0,"
      "\"resumes_refused\":0,\"losses\":0,\"probes\":0,\"moves\":0,\"server\":\"" + server_->address() + "\"}}",
  };
  for (const std::string& w : want) {
    ASSERT_TRUE(watch.read_line(line, 20000)) << "missing: " << w;
    EXPECT_EQ(w, line);
  }
  int status = -1;
  // The watcher ends by itself after the third change, so no signal is sent.
  ASSERT_TRUE(watch.wait(20000, &status));
  EXPECT_EQ(0, status);
}

TEST_F(Aetns, WatchEndsWithThreeWhenTheServerGoesAndWithZeroOnSigint) {
  {
    SCOPED_TRACE("the server stops");
    Process watch;
    const std::string err = dir_.path() + "/watch.err";
    ASSERT_TRUE(watch.start({aetns_path(), "watch"}, "", true, err));
    std::string line;
    ASSERT_TRUE(watch.read_line(line, 20000));
    EXPECT_EQ("watching the name server at " + server_->address(), line);
    // The server is stopped only after the watcher's first line, so what is tested is the loss of
    // a working connection and not a failed start-up, which has a different message.
    ASSERT_TRUE(server_->stop());
    int status = -1;
    ASSERT_TRUE(watch.wait(20000, &status));
    EXPECT_EQ(3, status);
    EXPECT_TRUE(std::regex_match(read_file(err), std::regex("aetns: watch: the connection to the name server at "
                                                            "127\\.0\\.0\\.1:[0-9]+ closed[^\n]*\n")))
        << read_file(err);
  }
  {
    SCOPED_TRACE("interrupted");
    std::string why;
    // Started on the same port as before, because QX_NS_ADDRESS still names the address set in
    // SetUp.
    ASSERT_TRUE(server_->start(server_->port(), &why)) << why;
    Process watch;
    ASSERT_TRUE(watch.start({aetns_path(), "watch"}, "", true));
    std::string line;
    ASSERT_TRUE(watch.read_line(line, 20000));
    // Sent after the first line has been read, so the signal reaches a watcher that is already
    // running.
    watch.signal(SIGINT);
    int status = -1;
    ASSERT_TRUE(watch.wait(20000, &status));
    EXPECT_EQ(0, status);
  }
}

// Connections that send part of a PDU and stall, more of them than the server takes clients,
// lock nobody out, and are closed once they have stalled for the bound.
TEST_F(Aetns, StalledConnectionsLockNobodyOut) {
  const unsigned port = server_->port();
  ASSERT_TRUE(server_->stop());
  // The arguments take effect at the next start, hence the stop before and the start after. With
  // 256 clients allowed, the 260 connections below exceed the limit by 4.
  server_->extra_args = {"--max-clients", "256", "--stall-ms", "2000"};
  std::string why;
  ASSERT_TRUE(server_->start(port, &why)) << why;

  struct Sockets {
    std::vector<int> fds;
    // The sockets are closed by a destructor so that an ASSERT that leaves the test early does not
    // keep them open.
    ~Sockets() {
      for (int fd : fds) ::close(fd);
    }
  } stalled;
  const unsigned char part[] = {0xa1, 0x10, 0x02};  // three bytes of an invoke
  for (int i = 0; i < 260; ++i) {
    const int fd = LoopbackSocket(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_EQ(3, ::write(fd, part, sizeof part));
    stalled.fds.push_back(fd);
  }
  // Taken after the last connection was made; the deadline for the closing and the printed time
  // both count from here.
  const long long since = now_ms();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Asked while the test still holds all its stalled sockets open, so the server has to find
    // room for a new client each time.
    const ToolRun r = aetns({"get", "qx_nameserver:0"});
    EXPECT_EQ(0, r.rc) << r.err;
    EXPECT_EQ("", r.err);
  }
  // Every stalled connection is closed: by the bound, or earlier to make room.
  std::size_t ended = 0;
  for (int fd : stalled.fds) {
    struct pollfd p = {fd, POLLIN, 0};
    // All sockets share one deadline, 10 s after `since`, rather than 10 s each: a socket reached
    // after 9.5 s gets 500 ms. Past the deadline a socket is not polled and counts as still open.
    const long long left = since + 10000 - now_ms();
    if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1) {
      char c;
      // Only end of file or an error such as a reset counts as closed; a byte of data from the
      // server would not.
      if (::read(fd, &c, 1) <= 0) ++ended;
    }
  }
  EXPECT_EQ(stalled.fds.size(), ended);
  std::cout << "[ measure  ] 260 stalled connections closed within " << now_ms() - since << " ms (stall bound 2000 ms)\n";
  EXPECT_EQ(0, aetns({"get", "qx_nameserver:0"}).rc);
}

TEST_F(Aetns, AFullServerSaysSo) {
  const unsigned port = server_->port();
  ASSERT_TRUE(server_->stop());
  server_->extra_args = {"--max-clients", "1"};
  std::string why;
  ASSERT_TRUE(server_->start(port, &why)) << why;
  Process watch;  // the one client, which has spoken
  ASSERT_TRUE(watch.start({aetns_path(), "watch"}, "", true));
  std::string line;
  // Waiting for this line makes sure the watcher holds the only place before the next client
  // tries.
  ASSERT_TRUE(watch.read_line(line, 20000));
  check({{"get", "qx_nameserver:0"}, 3, "",
         "^aetns: start-up: the name server at 127\\.0\\.0\\.1:[0-9]+ has no room for another client \\(reject, "
         "resource limitation\\)$"});
}

TEST_F(Aetns, AWriteTheServerRefusesForItsAddressSaysSo) {
  const std::string ds1 = t("16.1"), ds2 = t("16.2");
  ASSERT_EQ(0, aetns({"set", ds1, "--address", "127.0.0.1:7001"}).rc);
  // The same server and database, taking writes only from 10/8: this client, on 127.0.0.1, reads.
  const unsigned port = server_->port();
  ASSERT_TRUE(server_->stop());
  server_->extra_args = {"--allow-write", "10.0.0.0/8"};
  std::string why;
  ASSERT_TRUE(server_->start(port, &why)) << why;
  const std::string refused =
      ": the name server refused the write: access denied \\(the name server at 127\\.0\\.0\\.1:" +
      std::to_string(port) + " takes sets, adds and deletes only from the addresses of its --allow-write\\)$";
  const std::vector<Step> steps = {
      {{"set", ds1, "--address", "127.0.0.1:7009"}, 3, "", "^aetns: set " + ds1 + refused},
      {{"add", ds2, "--address", "127.0.0.1:7009"}, 3, "", "^aetns: add " + ds2 + refused},
      {{"delete", ds1}, 3, "", "^aetns: delete " + ds1 + refused},
      {{"get", ds1}, 0, "title:       " + ds1 + "\naddress:     127.0.0.1:7001\nmpa:         (none)\npersistence: persistent\n"},
      {{"list", "qx_datasrv:-1"}, 0, ds1 + "\n"},
  };
  for (const Step& s : steps) check(s);
}

TEST_F(Aetns, OutputThatCannotBeWrittenIsAFailure) {
  struct stat st;
  // /dev/full is a Linux device on which every write fails for lack of space. The test for a
  // character device keeps an ordinary file of that name from being used.
  if (::stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full";
  const std::regex failed("aetns: cannot write the output[^\n]*\n");
  {
    SCOPED_TRACE("list: its output is written at the end");
    Process list;
    const std::string err = dir_.path() + "/list.err";
    // stdout goes to the full device and stderr to a file, so the error line can still be read.
    ASSERT_TRUE(list.start({aetns_path(), "list", "2.40.3.0", "--suffix"}, "/dev/full", false, err));
    int status = -1;
    ASSERT_TRUE(list.wait(20000, &status));
    EXPECT_EQ(2, status);
    EXPECT_TRUE(std::regex_match(read_file(err), failed)) << read_file(err);
  }
  {
    SCOPED_TRACE("watch: every line is written as it comes");
    Process watch;
    const std::string err = dir_.path() + "/watch.err";
    ASSERT_TRUE(watch.start({aetns_path(), "watch", "--count", "1"}, "/dev/full", false, err));
    // Changes until the watcher, once connected, has printed one and ended (at most 200).
    int status = -1;
    // The watcher's stdout cannot be read here, so nothing tells when it is connected. The loop
    // therefore makes a change, gives the watcher 100 ms to end, and tries again.
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      // The port runs from 7000 to 7199, so each set stores a new address and is a real change to
      // report.
      ASSERT_EQ(0, aetns({"set", t("16.7"), "--address", "127.0.0.1:" + std::to_string(7000 + i)}).rc);
      ended = watch.wait(100, &status);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(2, status);
    EXPECT_TRUE(std::regex_match(read_file(err), failed)) << read_file(err);
  }
}

TEST_F(Aetns, NameServiceFailuresExitWithThree) {
  // A port where nothing listens, and one where a socket listens but nobody ever answers.
  const std::string dead_addr = dead_address();
  const int silent = tcp_listen("127.0.0.1", 0);
  const std::string silent_addr = "127.0.0.1:" + std::to_string(tcp_local_port(silent));
  const std::string dead_re = "^aetns: start-up: cannot reach the name server at " + dead_addr + ": ";
  const std::vector<Step> steps = {
      {{"get", "1.3.6.1.4.1.99917.2.2.2.14.127.0.0.1.2.40.16.1", "--server", dead_addr}, 3, "", dead_re},
      {{"set", "1.3.6.1.4.1.99917.2.2.2.14.127.0.0.1.2.40.16.1", "--address", "127.0.0.1:1", "--server", dead_addr},
       3, "", dead_re},
      {{"list", "2.40.3.0", "--suffix", "--server", dead_addr}, 3, "", dead_re},
      {{"watch", "--server", dead_addr}, 3, "", dead_re},
      {{"status", "--server", dead_addr}, 3, "", "^aetns: status: cannot reach the name server at " + dead_addr + ": "},
      {{"status", "--server", silent_addr, "--timeout", "300"}, 3, "",
       "^aetns: status: no answer from the name server at " + silent_addr + " within 300 ms$"},
      {{"get", "qx_datasrv:1", "--server", silent_addr, "--timeout", "300"}, 3, "",
       "^aetns: start-up: no answer from the name server at " + silent_addr + " within 300 ms$"},
      // QX_NS_TIMEOUT_MS is the wait when --timeout is not given.
      {{"list", "2.40.3.0", "--suffix", "--server", silent_addr}, 3, "",
       "^aetns: start-up: no answer from the name server at " + silent_addr + " within 300 ms$", false,
       {"QX_NS_TIMEOUT_MS=300"}},
  };
  for (const Step& s : steps) check(s);
  ::close(silent);
}

TEST_F(Aetns, UsageErrorsExitWithTwoAndEveryCommandHasHelp) {
  const std::vector<Step> steps = {
      {{"set", "qx_datasrv:1"}, 2, "", "set needs --address A\\.B\\.C\\.D:PORT"},
      {{"set", "qx_datasrv:1", "--address", "10.0.0.1"}, 2, "", "invalid address '10\\.0\\.0\\.1': expected a\\.b\\.c\\.d:port"},
      {{"add", "qx_datasrv:1", "--address", "10.0.0.1:1", "--mpa", "x:1"}, 2, "", "invalid MPA address 'x:1'"},
      {{"get", "1.3.x"}, 2, "", "'1\\.3\\.x' is not a dotted object identifier or LABEL:INSTANCE\\[@HOST\\]"},
      {{"get", "qx_nosuch:1"}, 2, "", "'qx_nosuch' is not a registered application label"},
      {{"get", "qx_datasrv:1x"}, 2, "", "invalid instance '1x'"},
      {{"get", ":1"}, 2, "", "names no application label"},
      {{"get", "qx_datasrv:1@"}, 2, "", "names no host after '@'"},
      {{"get", "qx_datasrv:1@no-such-host.invalid"}, 2, "", "host 'no-such-host\\.invalid' not found"},
      {{"get", "qx_datasrv:1", "--timeout", "0"}, 2, "", "invalid --timeout '0'"},
      {{"get", "qx_datasrv:1", "--server", "127.0.0.1"}, 2, "", "invalid name-server address '127\\.0\\.0\\.1' \\(--server\\)"},
      {{"get", "qx_datasrv:1", "--repeat", "0"}, 2, "", "invalid --repeat '0'"},
      {{"get"}, 2, "", "get needs a TITLE"},
      {{"list"}, 2, "", "list needs an OID"},
      {{"delete", "a", "b"}, 2, "", "unexpected argument 'b'"},
      {{"watch", "--count", "-1"}, 2, "", "invalid --count '-1'"},
      {{"watch", "x"}, 2, "", "unexpected argument 'x'"},
      {{"status", "x"}, 2, "", "unexpected argument 'x'"},
      {{"status", "--timeout", "0"}, 2, "", "invalid --timeout '0'"},
      {{"list", "1.3", "--prefix"}, 2, "", "unknown option '--prefix'"},
      {{"get", "qx_datasrv:1", "--json=1"}, 2, "", "option --json takes no value"},
      {{"--server"}, 2, "", "option --server needs a value"},
      {{"--server", "127.0.0.1:1"}, 2, "", "missing command"},
      {{"serve", "--bogus"}, 2, "", "^aetns: serve: "},
  };
  for (const Step& s : steps) check(s);

  // A TITLE (or OID) that names nothing is a usage error for every command, found before the
  // name server is asked anything: these runs never reach the dead address.
  const std::string dead = dead_address();
  const std::vector<Step> before_asking = {
      {{"get", "qx_nosuch:1", "--server", dead}, 2, "", "^aetns: 'qx_nosuch' is not a registered application label"},
      {{"set", "qx_nosuch:1", "--address", "10.0.0.1:1", "--server", dead}, 2, "", "'qx_nosuch' is not a registered"},
      {{"add", "qx_nosuch:1", "--address", "10.0.0.1:1", "--server", dead}, 2, "", "'qx_nosuch' is not a registered"},
      {{"delete", "qx_nosuch:1", "--server", dead}, 2, "", "'qx_nosuch' is not a registered"},
      {{"list", "qx_nosuch:-1", "--server", dead}, 2, "", "'qx_nosuch' is not a registered"},
      {{"get", "qx_datasrv:1@no-such-host.invalid", "--server", dead}, 2, "", "host 'no-such-host\\.invalid' not found"},
      {{"delete", "1.3.x", "--server", dead}, 2, "", "'1\\.3\\.x' is not a dotted object identifier"},
      {{"list", "qx_datasrv:x", "--server", dead}, 2, "", "invalid instance 'x'"},
  };
  for (const Step& s : before_asking) check(s);

  // QX_NS_TIMEOUT_MS, like QX_NS_ADDRESS, is a usage error when it is not a number of
  // milliseconds in range; unset, empty or overridden by --timeout it is not read.
  for (const char* bad : {"abc", "0", "-5", "2147483647", "99999999999999999999", " 300", "300ms", "1e3"}) {
    check({{"get", "qx_datasrv:1"}, 2, "",
           "^aetns: invalid QX_NS_TIMEOUT_MS '" + std::string(bad) + "': expected milliseconds, 1 to 2147483646$",
           false, {std::string("QX_NS_TIMEOUT_MS=") + bad}});
  }
  const std::string no_entry = "^aetns: no entry for " + t("16.1") + "$";
  check({{"get", "qx_datasrv:1"}, 1, "", no_entry, false, {"QX_NS_TIMEOUT_MS=2147483646"}});
  check({{"get", "qx_datasrv:1"}, 1, "", no_entry, false, {"QX_NS_TIMEOUT_MS="}});
  check({{"get", "qx_datasrv:1", "--timeout", "5000"}, 1, "", no_entry, false, {"QX_NS_TIMEOUT_MS=abc"}});
  check({{"--timeout=5000", "get", "qx_datasrv:1"}, 1, "", no_entry, false, {"QX_NS_TIMEOUT_MS=abc"}});
  for (const char* cmd : {"get", "set", "add", "delete", "list", "watch", "status", "serve"}) {
    SCOPED_TRACE(cmd);
    const ToolRun r = aetns({cmd, "--help"});
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("", r.err);
    if (std::string(cmd) != "serve") {
      EXPECT_EQ(0u, r.out.find("usage: aetns " + std::string(cmd) + " ")) << r.out;
    }
    EXPECT_NE(std::string::npos, r.out.find("--")) << r.out;
  }
}

TEST_F(Aetns, ServeRunsTheNameServerInProcess) {
  Process serve;
  const std::string out = dir_.path() + "/serve.out";
  ASSERT_TRUE(serve.start({aetns_path(), "serve", "--listen", "127.0.0.1", "--port", "0", "--db",
                           dir_.path() + "/serve.db"},
                          out));
  std::string text;
  // With --port 0 the port is known only from the line serve prints, where the parentheses in the
  // pattern capture it. A result of 0 means that no such line was found.
  const unsigned port = serve.await_port(
      out, "^aetns serve: listening on 127\\.0\\.0\\.1:([0-9]+) \\(database [^)]+\\)\n", 30000, &text);
  ASSERT_NE(0u, port) << text;
  // The line in the file could also come from a process that has ended since, so this is checked
  // separately.
  ASSERT_TRUE(serve.running()) << text;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // --server is needed because QX_NS_ADDRESS points to the fixture's server. The list that follows
  // shows just this one title, as serve has a database file of its own.
  check({{"--server", addr, "set", "qx_datasrv:3", "--address", "127.0.0.1:7005"}, 0,
         "stored " + t("16.3") + " address 127.0.0.1:7005 persistent\n"});
  check({{"--server", addr, "list", "qx_datasrv:-1"}, 0, t("16.3") + "\n"});
  // SIGTERM must lead to an orderly end with exit code 0; a process killed by the signal would not
  // give that.
  serve.signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(serve.wait(20000, &status));
  EXPECT_EQ(0, status);
}

}  // namespace
}  // namespace e2e
