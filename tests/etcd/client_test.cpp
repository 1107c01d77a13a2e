// EtcdClient against a live three-member cluster: the key calls, transactions, ranges in pages,
// leases and watches. Failures of members are in failover_test.cpp.
#include "etcd/etcd_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <set>
#include <thread>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

TEST(EtcdPrefixEnd, IsTheFirstKeyPastThePrefix) {
  const struct {
    std::string prefix, end;
  } cases[] = {
      {"a", "b"},
      {"ab", "ac"},
      {"a/", "a0"},
      {"a\xff", "b"},                            // trailing 0xff bytes carry
      {std::string("a\x00", 2), std::string("a\x01", 2)},
      {"\xff\xff", std::string(1, '\0')},        // nothing is past them: every key from there on
      {"", std::string(1, '\0')},                // every key
  };
  for (const auto& c : cases) EXPECT_EQ(etcd_prefix_end(c.prefix), c.end) << "prefix '" << c.prefix << "'";
}

TEST(EtcdOpen, ChecksTheEndpointList) {
  const struct {
    const char* endpoints;
    const char* target;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1:2379", "ipv4:127.0.0.1:2379"},
      {"127.0.0.1:2379,127.0.0.2:22379", "ipv4:127.0.0.1:2379,127.0.0.2:22379"},
      {"[::1]:2379", "ipv6:[::1]:2379"},
      {"", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:0", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:23x9", nullptr},
      {"127.0.0.1:2379,", nullptr},
      {":2379", nullptr},
      {"::1:2379", nullptr},
      {"[::1]2379", nullptr},
      {"127.0.0.1:2379,[::1]:2379", nullptr},  // one channel holds one address family
  };
  for (const auto& c : cases) {
    EtcdOptions o;
    o.endpoints = c.endpoints;
    std::string error;
    std::unique_ptr<EtcdClient> client = EtcdClient::open(o, &error);
    if (c.target == nullptr) {
      EXPECT_EQ(client, nullptr) << c.endpoints;
      EXPECT_THAT(error, StartsWith("etcd endpoint")) << c.endpoints;
    } else {
      ASSERT_NE(client, nullptr) << c.endpoints << ": " << error;
      EXPECT_EQ(client->target(), c.target);
    }
  }
  EtcdOptions o;
  o.endpoints = "127.0.0.1:2379";
  o.deadline = std::chrono::milliseconds(0);
  std::string error;
  EXPECT_EQ(EtcdClient::open(o, &error), nullptr);
  EXPECT_EQ(error, "etcd client: the deadline and the keep-alive interval must be positive");
}

TEST_F(EtcdTest, SingleWritesReadBack) {
  const std::int64_t r1 = Put("k/a", "one");
  const std::int64_t r2 = Put("k/a", "two");
  ASSERT_GT(r1, 0);
  EXPECT_EQ(r2, r1 + 1);
  std::int64_t rev = 0;
  std::vector<EtcdKv> kvs = Get("k/a", &rev);
  ASSERT_EQ(kvs.size(), 1u);
  EXPECT_EQ(rev, r2);
  EXPECT_EQ(kvs[0].value, "two");
  EXPECT_EQ(kvs[0].create_revision, r1);
  EXPECT_EQ(kvs[0].mod_revision, r2);
  EXPECT_EQ(kvs[0].version, 2);
  EXPECT_EQ(kvs[0].lease, 0);

  // Keys and values are bytes: NULs and 0xff survive.
  const std::string bin_key("k/\x00\xff", 4), bin_value("\x00v\xff\x00", 4);
  Put(bin_key, bin_value);
  kvs = Get(bin_key);
  ASSERT_EQ(kvs.size(), 1u);
  EXPECT_EQ(kvs[0].key, bin_key);
  EXPECT_EQ(kvs[0].value, bin_value);

  // put_if_absent: written when absent; when present nothing changes and the caller sees what
  // is there.
  AwaitTxn first_put, second_put;
  client_->put_if_absent("k/b", "first", 0, first_put.cb());
  const EtcdTxnResult fresh = Result(first_put);
  EXPECT_TRUE(fresh.succeeded);
  EXPECT_TRUE(fresh.found.empty());
  client_->put_if_absent("k/b", "second", 0, second_put.cb());
  const EtcdTxnResult taken = Result(second_put);
  EXPECT_FALSE(taken.succeeded);
  EXPECT_EQ(taken.revision, fresh.revision);
  ASSERT_EQ(taken.found.size(), 1u);
  EXPECT_EQ(taken.found[0].value, "first");
  EXPECT_EQ(taken.found[0].mod_revision, fresh.revision);
  EXPECT_EQ(Get("k/b")[0].value, "first");

  // del: of a key that exists, then of one that does not (no change, no new revision).
  std::int64_t gone = 0, absent = 0;
  EXPECT_TRUE(Del("k/a", &gone));
  EXPECT_GT(gone, fresh.revision);
  EXPECT_FALSE(Del("k/a", &absent));
  EXPECT_EQ(absent, gone);
  EXPECT_TRUE(Get("k/a").empty());
}

TEST_F(EtcdTest, TransactionsAreAllOrNothing) {
  const std::int64_t r0 = Put("t/old", "x");

  const EtcdTxnResult batch =
      Commit({EtcdWrite::put("t/a", "1"), EtcdWrite::put_if_absent("t/b", "2"), EtcdWrite::del("t/old")});
  ASSERT_TRUE(batch.succeeded);
  EXPECT_EQ(batch.revision, r0 + 1);  // one revision for the whole batch
  std::vector<EtcdKv> kvs = Get("t/");
  EXPECT_EQ(Keys(kvs), (std::vector<std::string>{"t/a", "t/b"}));
  for (const EtcdKv& kv : kvs) EXPECT_EQ(kv.mod_revision, batch.revision) << kv.key;

  // One refused condition refuses the batch: nothing is written, and the conditioned keys that
  // exist are reported (t/a with its revision condition is; t/new, absent, is not).
  EtcdWrite guarded = EtcdWrite::put("t/a", "changed");
  guarded.if_revision = batch.revision - 1;
  const EtcdTxnResult refused = Commit({EtcdWrite::put("t/c", "3"), guarded, EtcdWrite::put_if_absent("t/new", "n")});
  EXPECT_FALSE(refused.succeeded);
  EXPECT_EQ(refused.revision, batch.revision);
  ASSERT_EQ(refused.found.size(), 1u);
  EXPECT_EQ(refused.found[0].key, "t/a");
  EXPECT_EQ(refused.found[0].value, "1");
  EXPECT_EQ(Keys(Get("t/")), (std::vector<std::string>{"t/a", "t/b"}));

  // The same guard at the key's current revision holds.
  guarded.if_revision = batch.revision;
  EXPECT_TRUE(Commit({guarded}).succeeded);
  EXPECT_EQ(Get("t/a")[0].value, "changed");

  // Batches etcd refuses outright: the error says why, and nothing is written.
  std::vector<EtcdWrite> too_many;
  for (int i = 0; i < 129; ++i) too_many.push_back(EtcdWrite::put("t/many/" + std::to_string(i), "v"));
  const struct {
    const char* name;
    std::vector<EtcdWrite> writes;
    const char* why;
  } bad[] = {
      {"129 writes (etcd's default limit is 128)", too_many, "too many operations in txn request"},
      {"one key twice", {EtcdWrite::put("t/d", "1"), EtcdWrite::put("t/d", "2")}, "duplicate key given in txn request"},
  };
  for (const auto& b : bad) {
    AwaitTxn failed;
    client_->commit(b.writes, failed.cb());
    ASSERT_TRUE(failed.wait()) << b.name;
    EXPECT_EQ(failed.get<0>().code, 3) << b.name;  // INVALID_ARGUMENT
    EXPECT_THAT(failed.get<0>().text, StartsWith("etcd Txn: INVALID_ARGUMENT: ")) << b.name;
    EXPECT_THAT(failed.get<0>().text, HasSubstr(b.why)) << b.name;
  }
  EXPECT_EQ(Keys(Get("t/")), (std::vector<std::string>{"t/a", "t/b"}));
}

TEST_F(EtcdTest, RangeReadsAPrefixInPagesAtOneRevision) {
  EtcdOptions o = Options();
  o.page_size = 4;
  std::unique_ptr<EtcdClient> paged = Open(o);
  ASSERT_NE(paged, nullptr);
  // 25 keys under p/, and neighbours on both sides that are not.
  std::vector<EtcdWrite> writes = {EtcdWrite::put("p", "x"), EtcdWrite::put("p.", "x"), EtcdWrite::put("p0", "x"),
                                   EtcdWrite::put("o/", "x")};
  std::vector<std::string> expected;
  for (int i = 0; i < 25; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "p/%02d", i);
    expected.push_back(key);
    writes.push_back(EtcdWrite::put(key, std::to_string(i)));
  }
  const EtcdTxnResult setup = Commit(writes);
  ASSERT_TRUE(setup.succeeded);

  // A key added under the prefix after the first page is not in the later ones: every page
  // is read at the first one's revision.
  std::vector<std::size_t> sizes;
  std::vector<std::string> keys;
  AwaitDone done;
  paged->range_prefix(
      "p/",
      [&](std::vector<EtcdKv>& page) {
        sizes.push_back(page.size());
        for (const EtcdKv& kv : page) keys.push_back(kv.key);
        if (sizes.size() == 1) Put("p/99", "late");
      },
      done.cb());
  ASSERT_TRUE(done.wait());
  ASSERT_TRUE(done.get<0>().ok()) << done.get<0>().text;
  EXPECT_EQ(done.get<1>(), setup.revision);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 4, 4, 4, 4, 1}));
  EXPECT_EQ(Get("p/").size(), 26u);

  // An empty range: no page, the current revision.
  std::int64_t rev = 0;
  EXPECT_TRUE(Get("nothing/", &rev).empty());
  EXPECT_EQ(rev, setup.revision + 1);

  // The revision compacted away between pages: the range fails, and says so.
  AwaitDone compacted;
  int pages = 0;
  paged->range_prefix(
      "p/",
      [&](std::vector<EtcdKv>&) {
        if (++pages == 1) Compact(Put("q", "after"));
      },
      compacted.cb());
  ASSERT_TRUE(compacted.wait());
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(compacted.get<0>().code, 11);  // OUT_OF_RANGE
  EXPECT_THAT(compacted.get<0>().text, StartsWith("etcd Range: OUT_OF_RANGE: "));
  EXPECT_THAT(compacted.get<0>().text, HasSubstr("compacted"));
}

TEST_F(EtcdTest, LeasesLiveWhileKeptAliveAndAreReportedWhenLost) {
  // Three leases of 2 s at once: `kept` is kept alive past its TTL and then revoked; the
  // client that keeps `orphan` goes away, so it expires; `stolen` is revoked by another client,
  // which its own client reports.
  std::unique_ptr<EtcdClient> other = Open();
  std::unique_ptr<EtcdClient> doomed = Open();
  ASSERT_TRUE(other && doomed);
  std::vector<std::pair<std::int64_t, EtcdStatus>> lost;
  auto record = [&](std::int64_t id, const EtcdStatus& st) { lost.emplace_back(id, st); };
  std::int64_t kept = 0, orphan = 0, stolen = 0;
  for (auto l : {std::make_pair(client_.get(), &kept), std::make_pair(doomed.get(), &orphan),
                 std::make_pair(client_.get(), &stolen)}) {
    const EtcdStatus st = l.first->lease_grant_sync(2, record, l.second);
    ASSERT_TRUE(st.ok()) << st.text;
    ASSERT_NE(*l.second, 0);
  }
  Put("l/kept", "v", kept);
  Put("l/orphan", "v", orphan, doomed.get());
  Put("l/stolen", "v", stolen);
  std::vector<EtcdKv> kvs = Get("l/");
  ASSERT_EQ(kvs.size(), 3u);
  EXPECT_EQ(kvs[0].lease, kept);

  doomed.reset();
  Await<const EtcdStatus&> revoked_elsewhere;
  other->lease_revoke(stolen, revoked_elsewhere.cb());
  ASSERT_TRUE(revoked_elsewhere.wait());
  ASSERT_TRUE(revoked_elsewhere.get<0>().ok()) << revoked_elsewhere.get<0>().text;
  ASSERT_TRUE(DispatchUntil([&]() { return !lost.empty(); }, 5000)) << "the revoked lease was not reported";
  EXPECT_EQ(lost[0].first, stolen);
  EXPECT_EQ(lost[0].second.code, 5);  // NOT_FOUND
  EXPECT_EQ(lost[0].second.text, "etcd lease " + std::to_string(stolen) + " has expired or was revoked");

  // Past the TTL: the orphan's key is gone, the kept one's is not, and nothing more was lost.
  ASSERT_TRUE(DispatchUntil([&]() { return Get("l/").size() == 1; }, 8000)) << "the orphaned lease did not expire";
  EXPECT_TRUE(NothingArrives([&]() { return lost.size() > 1; }, 2500));
  EXPECT_EQ(Keys(Get("l/")), std::vector<std::string>{"l/kept"});

  Await<const EtcdStatus&> revoked;
  client_->lease_revoke(kept, revoked.cb());
  ASSERT_TRUE(revoked.wait());
  ASSERT_TRUE(revoked.get<0>().ok()) << revoked.get<0>().text;
  EXPECT_TRUE(Get("l/").empty());
  EXPECT_TRUE(NothingArrives([&]() { return lost.size() > 1; }, 1000)) << "a revoked lease was reported lost";

  // Errors: a put on a lease that is gone, a revoke of one, a TTL etcd refuses.
  AwaitDone put;
  client_->put("l/late", "v", kept, put.cb());
  ASSERT_TRUE(put.wait());
  EXPECT_EQ(put.get<0>().text, "etcd Put: NOT_FOUND: etcdserver: requested lease not found");
  Await<const EtcdStatus&> again;
  client_->lease_revoke(kept, again.cb());
  ASSERT_TRUE(again.wait());
  EXPECT_EQ(again.get<0>().text, "etcd LeaseRevoke: NOT_FOUND: etcdserver: requested lease not found");
  std::int64_t huge = -1;
  const EtcdStatus st = client_->lease_grant_sync(std::int64_t(1) << 40, record, &huge);
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.text, StartsWith("etcd LeaseGrant: OUT_OF_RANGE: etcdserver: too large lease TTL"));
  EXPECT_EQ(huge, 0);
}

// Recorder: what a watch delivered and how it ended.
struct Recorder {
  std::vector<EtcdEvent> events;
  std::vector<std::size_t> batches;  // events in each callback
  std::vector<EtcdWatchEnd> ends;
  EtcdClient::Events on_events() {
    return [this](const std::vector<EtcdEvent>& e) {
      events.insert(events.end(), e.begin(), e.end());
      batches.push_back(e.size());
    };
  }
  EtcdClient::WatchEnded on_end() {
    return [this](const EtcdWatchEnd& e) { ends.push_back(e); };
  }
};

TEST_F(EtcdTest, WatchReplaysFromARevisionInOrder) {
  const std::int64_t r1 = Put("w/a", "1");
  const std::int64_t r2 = Put("w/a", "2");
  Put("x/outside", "-");
  const std::int64_t batch = Commit({EtcdWrite::put("w/b", "3"), EtcdWrite::put("w/c", "4")}).revision;
  std::int64_t r5 = 0;
  Del("w/a", &r5);

  // From r2, with previous values: the changes since, in order, the batch's in one callback;
  // then a change made while it watches.
  Recorder rec;
  client_->watch_prefix("w/", r2, true, rec.on_events(), rec.on_end());
  ASSERT_TRUE(DispatchUntil([&]() { return rec.events.size() == 4; })) << rec.events.size();
  Put("w/d", "5");
  ASSERT_TRUE(DispatchUntil([&]() { return rec.events.size() == 5; }));
  const struct {
    bool deleted;
    const char* key;
    const char* value;
    std::int64_t revision;
    const char* prev;  // nullptr: none
  } want[] = {
      {false, "w/a", "2", r2, "1"},
      {false, "w/b", "3", batch, nullptr},
      {false, "w/c", "4", batch, nullptr},
      {true, "w/a", "", r5, "2"},
      {false, "w/d", "5", r5 + 1, nullptr},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const EtcdEvent& e = rec.events[i];
    EXPECT_EQ(e.deleted, want[i].deleted) << i;
    EXPECT_EQ(e.kv.key, want[i].key) << i;
    EXPECT_EQ(e.kv.value, want[i].value) << i;
    EXPECT_EQ(e.kv.mod_revision, want[i].revision) << i;
    EXPECT_EQ(e.has_prev, want[i].prev != nullptr) << i;
    if (want[i].prev != nullptr) {
      EXPECT_EQ(e.prev.value, want[i].prev) << i;
    }
  }
  EXPECT_GT(r2, r1);
  // No callback ends inside a revision: the batch's two changes came together.
  std::size_t boundary = 0;
  for (std::size_t n : rec.batches) {
    boundary += n;
    if (boundary < rec.events.size()) {
      EXPECT_NE(rec.events[boundary - 1].kv.mod_revision, rec.events[boundary].kv.mod_revision) << boundary;
    }
  }

  // From now on (0): no history. "Now" is the member's: one that has not applied the last put
  // yet (the calls go round the members) may still send w/d, but nothing older. When etcd takes
  // the watch is not told, so the new key is put until it arrives (bounded).
  Recorder now;
  client_->watch_prefix("w/", 0, false, now.on_events(), now.on_end());
  auto saw_now = [&]() {
    return std::any_of(now.events.begin(), now.events.end(), [](const EtcdEvent& e) { return e.kv.key == "w/now"; });
  };
  for (int i = 0; i < 50 && !saw_now(); ++i) {
    Put("w/now", std::to_string(i));
    DispatchUntil(saw_now, 100);
  }
  ASSERT_TRUE(saw_now());
  EXPECT_GE(now.events[0].kv.mod_revision, r5 + 1) << now.events[0].kv.key;

  // cancel_watch, also from inside the watch's own callback: nothing more is delivered.
  std::size_t seen = 0;
  EtcdClient::WatchId self = 0;
  self = client_->watch_prefix("w/", r1, false,
                               [&](const std::vector<EtcdEvent>& e) {
                                 seen += e.size();
                                 client_->cancel_watch(self);
                               },
                               [&](const EtcdWatchEnd&) { ADD_FAILURE() << "a cancelled watch ended"; });
  ASSERT_TRUE(DispatchUntil([&]() { return seen > 0; }));
  client_->cancel_watch(self);  // again: ignored, as is an id that never was
  client_->cancel_watch(12345);
  const std::size_t before = seen, delivered = rec.events.size();
  Put("w/e", "6");
  ASSERT_TRUE(DispatchUntil([&]() { return rec.events.size() == delivered + 1; }));
  EXPECT_EQ(rec.events.back().kv.key, "w/e");
  EXPECT_EQ(seen, before);
  EXPECT_TRUE(rec.ends.empty());
  EXPECT_TRUE(now.ends.empty());
}

TEST_F(EtcdTest, WatchFromACompactedRevisionReportsTheCompaction) {
  const std::int64_t r1 = Put("c/a", "1");
  Put("c/a", "2");
  const std::int64_t r3 = Put("c/a", "3");
  Compact(r3);
  Recorder rec;
  client_->watch_prefix("c/", r1, false, rec.on_events(), rec.on_end());
  ASSERT_TRUE(DispatchUntil([&]() { return !rec.ends.empty(); }));
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(rec.ends[0].reason, EtcdWatchEnd::kCompacted);
  EXPECT_EQ(rec.ends[0].compact_revision, r3);
  EXPECT_EQ(rec.ends[0].next_revision, r1);
  EXPECT_EQ(rec.ends[0].status.text, "etcd Watch: revision " + std::to_string(r1) +
                                         " is compacted (the oldest kept is " + std::to_string(r3) + ")");
  // From the compact revision on, the history is there.
  Recorder from;
  client_->watch_prefix("c/", r3, false, from.on_events(), from.on_end());
  ASSERT_TRUE(DispatchUntil([&]() { return from.events.size() == 1; }));
  EXPECT_EQ(from.events[0].kv.value, "3");
  EXPECT_TRUE(NothingArrives([&]() { return rec.ends.size() > 1 || !from.ends.empty(); }, 200));
}

// A client destroyed while its watch holds changes read ahead of the dispatcher and not yet
// delivered, more of them than it reads ahead (9.6 MB): the destructor ends the reading and returns, calling nothing back.
TEST_F(EtcdTest, AClientWithChangesReadAheadIsDestroyedWithoutCallingBack) {
  std::unique_ptr<EtcdClient> c = Open();
  ASSERT_NE(c, nullptr);
  Recorder rec;
  c->watch_prefix("d/", Put("d/start", "v") + 1, false, rec.on_events(), rec.on_end());
  Put("d/first", "v");
  ASSERT_TRUE(DispatchUntil([&]() { return !rec.events.empty(); }));
  const std::size_t delivered = rec.events.size();
  ASSERT_EQ(PutsAside(0, "d/", 300, 32 << 10).size(), 300u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last of them read ahead
  c.reset();
  EXPECT_EQ(rec.events.size(), delivered);
  EXPECT_TRUE(rec.ends.empty());
  EXPECT_GT(Put("d/after", "v"), 0);  // the other client goes on
}

}  // namespace
