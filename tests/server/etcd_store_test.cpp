// The name server over the etcd store, in this process, against a three-member etcd cluster of
// the test's own: adds through two servers of one title race, and exactly one stores; reads
// wait for no change that the server's watch never brings.
#include "server_fixture.h"

#include "etcd/etcd_cluster.h"

#include <qxp/ber_writer.h>

#include <string>
#include <vector>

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
  // StartTwo: this server, then `other` on the same store, and a peer of each (peers_[0] of
  // this one, peers_[1] of the other).
  void StartTwo(NameServer& other) {
    Start();
    std::string why;
    ASSERT_TRUE(other.start(&why)) << why;
    Connect();
    peers_.emplace_back(new Peer(other.port()));
  }

  EtcdCluster etcd_;
};

TEST_F(EtcdStoreTest, AddsOfOneTitleThroughTwoServersStoreOnce) {
  NameServer other(settings_);
  StartTwo(other);
  if (HasFatalFailure()) return;
  Peer& a = *peers_[0];
  Peer& b = *peers_[1];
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

// The figures of a server on etcd: the store, the revision its watch brought, its own writes
// (not those of another server), and the store's state while etcd has no majority.
TEST_F(EtcdStoreTest, StatusTellsTheStoreItsRevisionAndItsState) {
  NameServer other(settings_);
  StartTwo(other);
  if (HasFatalFailure()) return;
  Peer& a = *peers_[0];
  Peer& b = *peers_[1];
  const NsStatus before = server_->status();
  EXPECT_EQ("etcd", before.store);
  EXPECT_EQ("ok", before.store_state);
  EXPECT_GT(before.store_revision, 0u);
  Put(a, kAetA, 0, kEntry1);
  Put(b, kAetB, 0, kEntry3);
  ASSERT_TRUE(DispatchUntil([&] { return server_->store_entries().find(O(kAetB)) != nullptr; }));
  const NsStatus after = server_->status();
  EXPECT_EQ(before.store_revision + 2, after.store_revision);
  EXPECT_EQ(1u, after.writes);  // the other server's write is not this one's
  EXPECT_EQ(1u, after.flush.count);
  EXPECT_GT(after.flush.last.count(), 0);

  // No majority: a get waits for its read fence until the deadline, then reads from memory.
  etcd_.freeze(1);
  etcd_.freeze(2);
  EXPECT_EQ(kGetAFound, CallReply(a, kGet, Ber(kGetA)));
  EXPECT_EQ("unreachable", server_->status().store_state);
  etcd_.thaw(1);
  etcd_.thaw(2);
  ASSERT_TRUE(etcd_.wait_healthy(10000)) << etcd_.logs();
  ASSERT_TRUE(DispatchUntil(
      [&] {
        CallReply(a, kGet, Ber(kGetA));
        return std::string("ok") == server_->status().store_state;
      },
      10000));
  other.stop();
}

// The entries action through a second server of the store sees every set answered through the
// first before it (its read fence), page after page.
TEST_F(EtcdStoreTest, EntriesListedThroughAnotherServerHoldEveryAnsweredSet) {
  NameServer other(settings_);
  StartTwo(other);
  if (HasFatalFailure()) return;
  Peer& a = *peers_[0];
  Peer& b = *peers_[1];
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    want.push_back(std::string(kAetA) + "." + std::to_string(i));
    Put(a, want.back().c_str(), 0, kEntry1);
  }
  std::vector<std::string> got;
  Oid after;
  for (int page = 0; page < 10; ++page) {
    // SEQUENCE { [0] IMPLICIT OID after OPTIONAL, [1] IMPLICIT INTEGER 2 }
    BerWriter w;
    w.unsigned64(2, Asn1Tag(ASN1_CONTEXT, 1));
    if (!after.empty()) w.primitive(Asn1Tag(ASN1_CONTEXT, 0), after);
    w.wrap(TAG_SEQ, 0);
    Asn1Value arg;
    ASSERT_TRUE(Asn1Value::parse(w.finish(), arg));
    const Message* m = Call(b, "820e2b06010401868c4d020202140909", arg);
    ASSERT_TRUE(m != nullptr && m->kind == MK_RESULT) << Reply(m);
    Asn1Value set, flag, el, oid;
    ASSERT_TRUE(m->reply_info.first_component(set) && m->reply_info.next_component(set, flag));
    for (bool ok = set.first_component(el); ok && el; ok = set.next_component(el, el)) {
      Oid o;
      ASSERT_TRUE(el.first_component(oid) && oid.decode_oid(o));
      got.push_back(o.text());
      after = o.copy();
    }
    if (flag.contents().bytes()[0] == 0) break;
  }
  EXPECT_EQ(want, got);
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
