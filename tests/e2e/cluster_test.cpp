// Several name servers on one etcd cluster (a real one, three members on loopback ports of
// the test's own): a change made through one reaches the caches of the clients of another;
// a server's volatile entries go when it dies; with the etcd majority gone writes fail within
// the deadline while reads go on, and work again once a majority is back.
#include "e2e_support.h"
#include "etcd/etcd_cluster.h"

#include <qxp/address.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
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

  // start: a name server on the cluster (instance `instance`), its own output in `dir`.
  void start(Server& s, int instance) {
    s.extra_args = {"--store",     "etcd", "--etcd",        etcd_.endpoints(), "--instance", std::to_string(instance),
                    "--lease-ttl", "2",    "--etcd-timeout-ms", "1500"};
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

}  // namespace
}  // namespace e2e
