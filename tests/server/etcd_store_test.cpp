// The name server over the etcd store, in this process, against a three-member etcd cluster of
// the test's own: adds through two servers of one title race, and exactly one stores; reads
// wait for no change that the server's watch never brings.
#include "server_fixture.h"

#include "etcd/etcd_cluster.h"
#include "etcd_backend.h"

#include <qxp/ber_writer.h>

#include <cstdio>
#include <set>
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

// Writes that come while others are under way go to etcd together, as one transaction, and
// a title's writes reach etcd in the order they came: a client that sends sets of one title
// without waiting for the answers leaves the last one stored, and each change is notified once,
// in order, with a number of its own.
TEST_F(EtcdStoreTest, WritesThatWaitGoTogetherAndATitlesWritesKeepTheirOrder) {
  Start();
  Peer& w = Watching();
  Peer& p = Connect();
  Peer& q = Connect();
  // kEntry1 with the port's four digits replaced by `n`'s.
  const auto value = [](int n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", n);
    std::string hex = std::string(kEntry1).substr(0, std::string(kEntry1).size() - 8);
    for (const char* c = digits; *c; ++c) hex += "3" + std::string(1, *c);
    return hex;
  };
  const std::string base = std::string(kAetB).substr(0, std::string(kAetB).size() - 1);
  std::vector<I32> ids;
  for (int i = 0; i < 100; ++i) {
    ids.push_back(next_id_++);
    ASSERT_TRUE(p.Send(Request(ids.back(), kSet, SetArg(O(kAetA), 0, Hex(value(i).c_str())))));
  }
  for (int i = 0; i < 50; ++i) {
    ids.push_back(next_id_++);
    ASSERT_TRUE(q.Send(Request(ids.back(), kSet, SetArg(O((base + std::to_string(300 + i)).c_str()), 0, Hex(kEntry1)))));
  }
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const Message* m = (k < 100 ? p : q).Wait(ids[k]);
    ASSERT_NE(nullptr, m) << k;
    const std::string r = Reply(m);
    EXPECT_TRUE(r == "020100" || r == "020103") << k << ": " << r;
  }
  ASSERT_TRUE(DispatchUntil([&] { return w.Revisions().size() == 150; })) << w.Revisions().size();
  const std::vector<std::uint64_t> revisions = w.Revisions();
  std::set<std::uint64_t> etcd_revisions;
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(revisions[i - 1], revisions[i]) << i;
    }
    etcd_revisions.insert(revisions[i] >> EtcdBackend::kPlaceBits);
  }
  EXPECT_LT(etcd_revisions.size(), revisions.size()) << "no writes went together";
  Restart();
  const NsEntry* a = server_->store_entries().find(O(kAetA));
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(value(99), a->value.hex());
  EXPECT_EQ(51u, server_->store_entries().size());
}

// A server that stops ends its lease, and etcd deletes the lease's keys at one revision. Every
// change must still have a number of its own, and every server of the store must give it the
// same one, whenever it started: a client that moves with its revision to another server is
// sent what it missed from there.
TEST_F(EtcdStoreTest, ChangesOfOneRevisionAreNumberedAlikeOnEveryServer) {
  Start();
  Peer& wa = Watching();
  Peer& pa = Connect();
  {
    NameServer c(settings_);
    std::string why;
    ASSERT_TRUE(c.start(&why)) << why;
    Peer pc(c.port());
    const std::string base = std::string(kAetA).substr(0, std::string(kAetA).size() - 1);
    for (int i = 0; i < 3; ++i) Put(pc, (base + std::to_string(200 + i)).c_str(), NS_VOLA_VOLATILE, kEntry1);
    c.stop();  // its three volatile entries go at one revision
  }
  ASSERT_TRUE(DispatchUntil([&] { return wa.Revisions().size() == 6; })) << wa.Revisions().size();
  NameServer b(settings_);
  std::string why;
  ASSERT_TRUE(b.start(&why)) << why;
  peers_.emplace_back(new Peer(b.port()));
  Peer& wb = *peers_.back();
  ASSERT_EQ("0500", CallReply(wb, kWatch, Ber("0500")));
  wb.got.clear();
  Put(pa, kAetB, 0, kEntry3);
  ASSERT_TRUE(DispatchUntil([&] { return wa.Revisions().size() == 7 && wb.Revisions().size() == 1; }));
  const std::vector<std::uint64_t> at_a = wa.Revisions();
  for (std::size_t i = 1; i < at_a.size(); ++i) EXPECT_LT(at_a[i - 1], at_a[i]) << i;
  EXPECT_EQ(at_a.back(), wb.Revisions().back()) << "the same change, numbered alike";
  b.stop();
}

}  // namespace
}  // namespace srvtest
