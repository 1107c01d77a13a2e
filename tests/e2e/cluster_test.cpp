// Several name servers on one etcd cluster (a real one, three members on loopback ports of
// the test's own): a change made through one reaches the caches of the clients of another;
// a server's volatile entries go when it dies; with the etcd majority gone writes fail within
// the deadline while reads go on, and work again once a majority is back.
#include "e2e_support.h"
#include "common/history.h"
#include "etcd/etcd_cluster.h"

#include <qxp/address.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

class Cluster : public WithLibrary {
 protected:
  void SetUp() override {
    if (!EtcdCluster::available()) GTEST_SKIP() << "etcd is not installed (Debian: etcd-server)";
    WithLibrary::SetUp();
    std::string why;
    ASSERT_TRUE(etcd_.start(&why)) << why;
  }

  // start: a name server on the cluster (instance `instance`, its entries under `keys`).
  void start(Server& s, int instance, const std::string& keys = "/qxns/entries/") {
    s.extra_args = {"--store",     "etcd", "--etcd",        etcd_.endpoints(), "--instance", std::to_string(instance),
                    "--lease-ttl", "2",    "--etcd-timeout-ms", "1500",        "--etcd-prefix", keys};
    std::string why;
    ASSERT_TRUE(s.start(0, &why)) << why << "\n" << etcd_.logs();
  }

  // set: a set of `t` to `addr` through `c`, "ok" or "failed".
  static std::string set(Client& c, const Oid& t, const std::string& addr, AETNames::PersistType vola) {
    AETNames::NS_Result r;
    return c.names.set_aetitle(t, r, paddr(addr), Address(), KVTGlobals::null_dus, vola) ? "ok" : "failed";
  }

  EtcdCluster etcd_;
  TempDir dir_a_{"qxns-cluster-a"}, dir_b_{"qxns-cluster-b"};
};

TEST_F(Cluster, AChangeThroughOneServerReachesTheCachesOfAnothersClients) {
  Server a(dir_a_.path()), b(dir_b_.path());
  start(a, 0);
  start(b, 1);
  if (HasFatalFailure()) return;
  Client on_a(a.address(), true), on_b(b.address(), true);
  ASSERT_TRUE(on_a.init());
  ASSERT_TRUE(on_b.init());
  const Oid t = title("16.1");
  EXPECT_EQ("none", client_get(on_b, t));  // asked: B now tells this client of t's changes
  EXPECT_EQ("ok", set(on_a, t, "127.0.0.1:7001", AETNames::persistent));
  ASSERT_TRUE(DispatchUntil([&] { return on_b.events >= 1; }, 10000)) << "B's client heard of A's change";
  unsigned long sends = 0;
  EXPECT_EQ("127.0.0.1:7001", client_get(on_b, t, &sends));
  EXPECT_EQ(0u, sends) << "answered by the cache the notification filled";
  EXPECT_EQ("ok", set(on_b, t, "127.0.0.1:7002", AETNames::persistent));
  EXPECT_EQ("127.0.0.1:7002", client_get(on_a, t)) << "A's client reads B's write";
  // Both servers' own entries, each of its instance.
  EXPECT_NE("none", client_get(on_a, Oid((std::string(kPrefix) + ".3.0").c_str())));
  EXPECT_NE("none", client_get(on_a, Oid((std::string(kPrefix) + ".3.1").c_str())));
}

// A client whose server dies moves to another and resumes from the revision it had: it keeps
// its cache, and from then on hears of the changes of what it holds through the new server.
TEST_F(Cluster, AClientThatMovesToAnotherServerKeepsItsCache) {
  Server a(dir_a_.path()), b(dir_b_.path());
  start(a, 0);
  start(b, 1);
  if (HasFatalFailure()) return;
  // The writer is a process of its own: the entry cache is the process's.
  Client mover(a.address() + "," + b.address(), true);
  ASSERT_TRUE(mover.init());
  const Oid t = title("16.8");
  EXPECT_EQ("none", client_get(mover, t));
  EXPECT_EQ(0, run_client(b.address(), {"set", t.text(), "127.0.0.1:7301"}));
  ASSERT_TRUE(DispatchUntil([&] { return client_get(mover, t) == "127.0.0.1:7301"; }, 10000));
  a.kill();
  ASSERT_TRUE(DispatchUntil([&] { return mover.sap.stats().losses >= 1; }, 10000)) << "the loss was seen";
  EXPECT_EQ("none", client_get(mover, title("16.9")));  // through B now
  EXPECT_EQ(1u, mover.sap.stats().resumes);
  EXPECT_EQ(0u, mover.sap.stats().resumes_refused);
  unsigned long sends = 0;
  EXPECT_EQ("127.0.0.1:7301", client_get(mover, t, &sends));
  EXPECT_EQ(0u, sends) << "the cache was kept";
  const unsigned long events = mover.events;
  EXPECT_EQ(0, run_client(b.address(), {"set", t.text(), "127.0.0.1:7302"}));
  ASSERT_TRUE(DispatchUntil([&] { return mover.events > events; }, 10000)) << "B tells the mover of t";
  EXPECT_EQ("127.0.0.1:7302", client_get(mover, t, &sends));
  EXPECT_EQ(0u, sends);
}

// A read through one server sees every write another server answered before it: the server
// waits for its watch to bring what etcd had committed when the read came.
TEST_F(Cluster, AReadThroughOneServerSeesTheWritesAnsweredThroughAnother) {
  Server a(dir_a_.path()), b(dir_b_.path());
  start(a, 0);
  start(b, 1);
  if (HasFatalFailure()) return;
  Client writer(a.address(), false), reader(b.address(), false);  // no cache: every get asks
  ASSERT_TRUE(writer.init());
  ASSERT_TRUE(reader.init());
  const Oid t = title("16.5");
  for (int i = 0; i < 100; ++i) {
    const std::string value = "127.0.0.1:" + std::to_string(8000 + i);
    ASSERT_EQ("ok", set(writer, t, value, AETNames::persistent));
    ASSERT_EQ(value, client_get(reader, t)) << "write " << i;
  }
}

TEST_F(Cluster, AServersVolatileEntriesGoWhenItDies) {
  Server a(dir_a_.path()), b(dir_b_.path());
  start(a, 0);
  start(b, 1);
  if (HasFatalFailure()) return;
  const Oid v = title("16.2"), p = title("16.3");
  {
    Client on_a(a.address(), false);
    ASSERT_TRUE(on_a.init());
    EXPECT_EQ("ok", set(on_a, v, "127.0.0.1:7101", AETNames::volatile_entry));
    EXPECT_EQ("ok", set(on_a, p, "127.0.0.1:7102", AETNames::persistent));
  }
  Client on_b(b.address(), true);
  ASSERT_TRUE(on_b.init());
  EXPECT_EQ("127.0.0.1:7101", client_get(on_b, v));
  a.kill();
  // The lease (2 s) runs out; the deletions come through B's watch to its client's cache.
  ASSERT_TRUE(DispatchUntil([&] { return client_get(on_b, v) == "none"; }, 10000))
      << "the dead server's volatile entry is gone";
  EXPECT_EQ("none", client_get(on_b, Oid((std::string(kPrefix) + ".3.0").c_str()))) << "and its own entry";
  EXPECT_EQ("127.0.0.1:7102", client_get(on_b, p)) << "a persistent entry stays";
}

TEST_F(Cluster, WithoutAMajorityWritesFailInTimeAndReadsGoOn) {
  Server a(dir_a_.path());
  start(a, 0);
  if (HasFatalFailure()) return;
  const Oid t = title("16.4");
  Client c(a.address(), true, 10000);
  ASSERT_TRUE(c.init());
  EXPECT_EQ("ok", set(c, t, "127.0.0.1:7201", AETNames::persistent));
  etcd_.kill(1);
  etcd_.kill(2);
  const long long t0 = now_ms();
  EXPECT_EQ("failed", set(c, t, "127.0.0.1:7202", AETNames::persistent));
  EXPECT_LT(now_ms() - t0, 5000) << "within the etcd deadline, not the client's";
  {
    Client fresh(a.address(), false);
    ASSERT_TRUE(fresh.init());
    EXPECT_EQ("127.0.0.1:7201", client_get(fresh, t)) << "reads go on from the server's memory";
  }
  ASSERT_TRUE(etcd_.restart(1)) << etcd_.logs();
  ASSERT_TRUE(DispatchUntil([&] { return set(c, t, "127.0.0.1:7203", AETNames::persistent) == "ok"; }, 15000));
  EXPECT_EQ("127.0.0.1:7203", client_get(c, t));
}

// Continued: sends SIGCONT to a process when it goes, so that one the test stopped never
// stays so.
struct Continued {
  Process& p;
  ~Continued() { p.signal(SIGCONT); }
};

long long monotonic_ns() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// restart: a killed name server started again on its port, as a service manager would: a server
// that cannot reach etcd at start exits, and is started again a second later (five tries).
bool restart(Server& s, std::string* why) {
  for (int i = 0; i < 5; ++i) {
    if (s.start(s.port(), why)) return true;
    pause_ms(1000);
  }
  return false;
}

// read_history: the operations a history client printed (e2e_client history).
std::vector<history::Op> read_history(const std::string& path, int client) {
  std::vector<history::Op> ops;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string tag, kind, title, value, outcome;
    long long t0 = 0, t1 = 0;
    if (!(f >> tag >> kind >> title >> value >> outcome >> t0 >> t1) || tag != "op") continue;
    history::Op op;
    op.kind = kind == "set"      ? history::Op::set
              : kind == "add"    ? history::Op::add
              : kind == "remove" ? history::Op::remove
                                 : history::Op::get;
    op.outcome = outcome == "ok" ? history::Op::ok : outcome == "refused" ? history::Op::refused : history::Op::unknown;
    op.key = title;
    if (value != "-") op.value = value;
    op.invoked = t0;
    op.completed = t1;
    op.client = client;
    ops.push_back(op);
  }
  return ops;
}

// Clients set, add, delete and get shared titles through two name servers (each client's list in
// its own order) while etcd members and the name servers are killed and started again, and
// stopped and let go; afterwards every title's recorded history, with a read of each at the
// end, must be linearizable: no acknowledged write lost, no value that no write (made or
// perhaps made) wrote, no read older than a write answered before it. Meanwhile two clients
// that keep caches from the notifications change titles of their own (volatile ones too); at
// the end each answers every one of them as the store holds it. QXNS_FAULT_RUNS runs it that
// many times (1 unless set).
TEST_F(Cluster, HistoriesStayLinearizableThroughFaults) {
  const char* runs_env = std::getenv("QXNS_FAULT_RUNS");
  const int runs = runs_env != nullptr ? std::max(1, std::atoi(runs_env)) : 1;
  constexpr int kClients = 4, kTitles = 5, kCaching = 2, kCachedTitles = 6;
  std::size_t ops_total = 0, unknown_total = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    for (int m = 0; m < EtcdCluster::kMembers; ++m) etcd_.thaw(m);
    ASSERT_TRUE(etcd_.wait_healthy(20000)) << etcd_.logs();
    TempDir da("qxns-fault-a"), db("qxns-fault-b");
    Server a(da.path()), b(db.path());
    const std::string keys = "/qxns/fault" + std::to_string(run) + "/";
    start(a, 0, keys);
    start(b, 1, keys);
    if (HasFatalFailure()) return;
    const Continued ca{a.process()}, cb{b.process()};
    const std::string prefix = std::string(kPrefix) + ".16." + std::to_string(100 + run);
    std::vector<std::unique_ptr<Process>> clients;
    for (int i = 0; i < kClients; ++i) {
      const std::string list = i % 2 == 0 ? a.address() + "," + b.address() : b.address() + "," + a.address();
      clients.emplace_back(new Process);
      ASSERT_TRUE(clients.back()->start({client_path(), list, "history", std::to_string(i), std::to_string(run),
                                         prefix, std::to_string(kTitles), "900"},
                                        da.path() + "/client" + std::to_string(i) + ".out"));
    }
    const std::string cached_prefix = prefix + ".50";
    std::vector<std::unique_ptr<Process>> caching;
    for (int i = 0; i < kCaching; ++i) {
      const std::string list = i % 2 == 0 ? a.address() + "," + b.address() : b.address() + "," + a.address();
      caching.emplace_back(new Process);
      ASSERT_TRUE(caching.back()->start({client_path(), list, "churn", std::to_string(i), std::to_string(run),
                                         cached_prefix, std::to_string(kCachedTitles), "900"},
                                        "", true));
    }
    pause_ms(1000);
    const int m = run % EtcdCluster::kMembers;
    etcd_.kill(m);
    pause_ms(1000);
    ASSERT_TRUE(etcd_.restart(m)) << etcd_.logs();
    a.process().signal(SIGSTOP);
    pause_ms(1500);
    a.process().signal(SIGCONT);
    a.kill();
    pause_ms(500);
    std::string why;
    ASSERT_TRUE(restart(a, &why)) << why;
    etcd_.freeze((m + 1) % EtcdCluster::kMembers);
    pause_ms(1500);
    etcd_.thaw((m + 1) % EtcdCluster::kMembers);
    b.kill();
    pause_ms(500);
    ASSERT_TRUE(restart(b, &why)) << why;
    pause_ms(1000);
    for (auto& c : clients) c->signal(SIGUSR1);
    for (auto& c : caching) c->signal(SIGUSR1);
    std::vector<history::Op> ops;
    for (int i = 0; i < kClients; ++i) {
      int status = -1;
      EXPECT_TRUE(clients[i]->wait(30000, &status) && status == 0) << "client " << i << " status " << status;
      const std::vector<history::Op> mine = read_history(da.path() + "/client" + std::to_string(i) + ".out", i);
      ops.insert(ops.end(), mine.begin(), mine.end());
    }
    // A read of every title after everything, through each server.
    for (Server* s : {&a, &b}) {
      Client fresh(s->address(), false);
      ASSERT_TRUE(fresh.init());
      for (int t = 1; t <= kTitles; ++t) {
        const std::string title = prefix + "." + std::to_string(t);
        history::Op op;
        op.key = title;
        op.invoked = monotonic_ns();
        const std::string got = client_get(fresh, Oid(title.c_str()));
        op.completed = monotonic_ns();
        ASSERT_NE("failed", got) << title;
        if (got != "none") op.value = got;
        op.client = 100;
        ops.push_back(op);
      }
    }
    // The caching clients: once the leases of the killed servers' volatile entries have run
    // out and a last change (the barrier) has reached each, every title as the store holds it.
    std::string line;
    for (auto& c : caching) {
      ASSERT_TRUE(c->read_line(line, 30000));
      ASSERT_EQ("quiet", line);
    }
    pause_ms(2500);
    ASSERT_EQ(0, run_client(a.address(), {"set", cached_prefix + ".0", "127.0.0.1:4242"}));
    Process truth_proc;
    ASSERT_TRUE(truth_proc.start({client_path(), b.address(), "dump", cached_prefix, std::to_string(kCachedTitles)},
                                 "", true));
    std::string why_not;
    const std::vector<std::string> truth = lines_until_end(truth_proc, nullptr, &why_not);
    ASSERT_EQ(static_cast<std::size_t>(kCachedTitles), truth.size()) << why_not;
    for (int i = 0; i < kCaching; ++i) {
      SCOPED_TRACE("caching client " + std::to_string(i));
      std::string counters;
      const std::vector<std::string> seen = lines_until_end(*caching[i], &counters, &why_not);
      ASSERT_TRUE(why_not.empty()) << why_not;
      EXPECT_EQ(truth, seen);
      if (run == 0) std::printf("caching client %d: %s\n", i, counters.c_str());
    }
    std::size_t unknown = 0;
    for (const history::Op& op : ops) unknown += op.outcome == history::Op::unknown;
    const history::Verdict v = history::check(ops);
    EXPECT_TRUE(v.linearizable) << v.why;
    EXPECT_FALSE(v.undecided) << v.why;
    EXPECT_GT(ops.size(), 200u) << "the clients got on with their work";
    ops_total += ops.size();
    unknown_total += unknown;
    if (HasFailure()) return;
  }
  std::printf("fault runs: %d, operations %zu, writes without an outcome %zu, all linearizable\n", runs, ops_total,
              unknown_total);
}

}  // namespace
}  // namespace e2e
