// The name server over the etcd store, in this process, against a three-member etcd cluster of
// the test's own: adds through two servers of one title race, and exactly one stores; reads
// wait for no change that the server's watch never brings.
#include "server_fixture.h"

#include "etcd/etcd_cluster.h"

#include <string>

namespace srvtest {
namespace {

class EtcdStoreTest : public ServerTest {
 protected:
  void SetUp() override {
    if (!EtcdCluster::available()) GTEST_SKIP() << "etcd is not installed (Debian: etcd-server)";
    ServerTest::SetUp();
    std::string why;
    ASSERT_TRUE(etcd_.start(&why)) << why;
    settings_.store_kind = "etcd";
    settings_.etcd_endpoints = etcd_.endpoints();
    settings_.etcd_timeout_ms = 2000;
    settings_.register_self = false;
  }
  EtcdCluster etcd_;
};

TEST_F(EtcdStoreTest, AddsOfOneTitleThroughTwoServersStoreOnce) {
  Start();
  NameServer other(settings_);
  std::string why;
  ASSERT_TRUE(other.start(&why)) << why;
  Peer& a = Connect();
  peers_.emplace_back(new Peer(other.port()));
  Peer& b = *peers_.back();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string title = std::string(kAetA).substr(0, std::string(kAetA).size() - 1) + std::to_string(100 + round);
    const I32 ia = next_id_++, ib = next_id_++;
    // Both sent before either is answered: etcd decides.
    ASSERT_TRUE(a.Send(Request(ia, nsvec::kAddAction, SetArg(O(title.c_str()), 0, Hex(kEntry1)))));
    ASSERT_TRUE(b.Send(Request(ib, nsvec::kAddAction, SetArg(O(title.c_str()), 0, Hex(kEntry3)))));
    const Message* ma = a.Wait(ia);
    const Message* mb = b.Wait(ib);
    ASSERT_NE(nullptr, ma);
    ASSERT_NE(nullptr, mb);
    const std::string ra = Reply(ma), rb = Reply(mb);
    EXPECT_TRUE((ra == "020100" && rb == "020104") || (ra == "020104" && rb == "020100")) << ra << " " << rb;
    // Both servers then hold the winner's value.
    const std::string want = ra == "020100" ? kEntry1 : kEntry3;
    ASSERT_TRUE(DispatchUntil([&] {
      const NsEntry* ea = server_->store_entries().find(O(title.c_str()));
      const NsEntry* eb = other.store_entries().find(O(title.c_str()));
      return ea != nullptr && eb != nullptr && ea->value.hex() == want && eb->value.hex() == want;
    }));
  }
  other.stop();
}

// A read waits until the server holds every change etcd had committed when the read came. The
// cluster's revision also moves with keys outside the server's prefix (another application,
// another name service under a prefix of its own), whose changes the watch never brings: reads
// must not wait for them.
TEST_F(EtcdStoreTest, ReadsAreAnsweredAfterWritesOutsideThePrefix) {
  Start();
  Peer& p = Connect();
  ASSERT_EQ("020100", CallReply(p, kSet, Ber(kSetA0)));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    int status = 0;
    // {"key": "/elsewhere/key", "value": "x"}, base64 as etcd's gateway takes them.
    HttpRequest(etcd_.client_port(i), "POST", "/v3/kv/put", R"({"key":"L2Vsc2V3aGVyZS9rZXk=","value":"eA=="})",
                5000, &status);
    ASSERT_EQ(200, status);
    EXPECT_EQ(kGetAFound, CallReply(p, kGet, Ber(kGetA))) << "answered within the peer's wait";
  }
  // What the server wrote to get there is no entry, neither from the watch nor at a load.
  EXPECT_EQ(1u, server_->store_entries().size());
  Restart();
  EXPECT_EQ(1u, server_->store_entries().size());
}

}  // namespace
}  // namespace srvtest
