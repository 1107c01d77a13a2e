// End-to-end tests of an application given a list of name servers: two qx_nameserver processes,
// each with a database of its own, on free loopback ports. When the first is killed or stopped the
// application goes on with the second, and what it cached from the first does not answer there;
// a list whose first server is missing reaches the second at once.
#include "e2e_support.h"

#include <qxp/pdu_conn.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

// Resumed: sends SIGCONT to a server when it goes, so that one the test stopped never stays so.
struct Resumed {
  Server& server;
  ~Resumed() { server.process().signal(SIGCONT); }
};

class Failover : public WithLibrary {
 protected:
  // set_on: one set of `t` to `addr` by a client process of its own at `server`.
  static void set_on(const std::string& server, const Oid& t, const std::string& addr) {
    ASSERT_EQ(0, run_client(server, {"set", t.text(), addr}));
  }
};

TEST_F(Failover, TheClientGoesOnWithTheSecondServerWhenTheFirstIsKilledOrStopped) {
  const int silence = 900;
  struct Row {
    const char* fault;
    int signal;
    const char* arcs;  // the titles of the row: the second server keeps them from row to row
  };
  for (const Row& row : {Row{"SIGKILL", SIGKILL, "16"}, Row{"SIGSTOP", SIGSTOP, "17"}}) {
    SCOPED_TRACE(row.fault);
    reset_process_state();
    TempDir dir("qxns-e2e-first");
    Server first(dir.path());
    std::string why;
    ASSERT_TRUE(first.start(0, &why)) << why;
    const Resumed resumed{first};
    const Oid x = title(std::string(row.arcs) + ".1"), y = title(std::string(row.arcs) + ".2");
    const Oid z = title(std::string(row.arcs) + ".3");
    set_on(first.address(), x, "127.0.0.1:7001");
    set_on(first.address(), y, "127.0.0.1:7002");
    if (HasFatalFailure()) return;

    TcpSAP::Settings s;
    s.address = first.address() + ", " + server_->address();
    s.timeout_ms = 5000;
    s.silence_ms = silence;
    Client c(s, true);
    ASSERT_TRUE(c.init());
    unsigned long sends = 0;
    EXPECT_EQ("127.0.0.1:7001", client_get(c, x, &sends));
    EXPECT_EQ(1u, sends);
    EXPECT_EQ("127.0.0.1:7002", client_get(c, y, &sends));
    EXPECT_EQ(1u, sends);
    EXPECT_EQ("127.0.0.1:7001", client_get(c, x, &sends));
    EXPECT_EQ(0u, sends) << "cached from the first server";
    EXPECT_EQ(first.address(), c.sap.server());

    const long long t0 = now_ms();
    first.process().signal(row.signal);
    if (row.signal == SIGKILL) {
      ASSERT_TRUE(first.process().wait(10000));
      // Longer than refresh_ms, without a dispatcher round: the get itself must see the end.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      // Stopped, its kernel keeps the connection open: only the silence bound tells.
      ASSERT_TRUE(DispatchUntil([&] { return c.sap.stats().losses == 1; }, 4 * silence + 5000));
      EXPECT_LE(now_ms() - t0, 2 * silence + 1000) << "given up within the silence bound";
    }

    // The second server has neither title, and says the stream cannot be resumed: no record
    // from the first may answer.
    EXPECT_EQ("none", client_get(c, x, &sends));
    EXPECT_EQ(1u, sends);
    EXPECT_EQ(server_->address(), c.sap.server());
    EXPECT_EQ("none", client_get(c, y, &sends)) << "a record of the first server answered on the second";
    EXPECT_EQ(1u, sends);
    EXPECT_EQ(1u, c.sap.stats().moves);
    EXPECT_EQ(1u, c.sap.stats().resumes_refused);

    // It works on: a change made at the second server reaches it, and its cache serves again.
    set_on(server_->address(), z, "127.0.0.1:7003");
    if (HasFatalFailure()) return;
    EXPECT_EQ("127.0.0.1:7003", client_get(c, z, &sends));
    EXPECT_EQ(1u, sends);
    const unsigned long events = c.events;
    set_on(server_->address(), z, "127.0.0.1:7004");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(DispatchUntil([&] { return c.events > events; }));
    EXPECT_EQ("127.0.0.1:7004", client_get(c, z, &sends));
    EXPECT_EQ(0u, sends) << "the cache, kept current by the second server's notification";
  }
}

TEST_F(Failover, AListWhoseFirstServerIsMissingReachesTheSecondAtOnce) {
  const int fd = tcp_listen("127.0.0.1", 0);
  const std::string missing = "127.0.0.1:" + std::to_string(tcp_local_port(fd));
  ::close(fd);
  TcpSAP::Settings s;
  s.address = missing + "," + server_->address();
  s.timeout_ms = 20000;  // a connect that waited would take 10 s, its share
  const long long t0 = now_ms();
  Client c(s, true);
  ASSERT_TRUE(c.init());
  unsigned long sends = 0;
  EXPECT_EQ("none", client_get(c, title("18.1"), &sends));
  EXPECT_LT(now_ms() - t0, 5000);
  EXPECT_EQ(server_->address(), c.sap.server());
  EXPECT_EQ(2u, c.sap.connect_count());
  EXPECT_EQ(0u, c.sap.stats().moves);

  if (*aetns_path() == '\0') return;
  // The tool takes the list the same way, and says which server answered.
  const std::string out = dir_.path() + "/aetns.out", err = dir_.path() + "/aetns.err";
  Process p;
  int rc = -1;
  ASSERT_TRUE(p.start({aetns_path(), "get", "qx_nameserver:0", "--repeat", "2", "--server",
                       missing + ", " + server_->address()},
                      out, false, err));
  ASSERT_TRUE(p.wait(30000, &rc));
  EXPECT_EQ(0, rc) << read_file(err);
  const std::string text = read_file(out);
  EXPECT_NE(std::string::npos, text.find(", 0 moves; server " + server_->address() + "\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\naddress:     " + server_->address() + "\n")) << text;
}

}  // namespace
}  // namespace e2e
