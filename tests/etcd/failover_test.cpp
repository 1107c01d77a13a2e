// EtcdClient while members fail: one member killed (in turn each, the leader among them), and
// a majority killed or frozen.
#include "etcd/etcd_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

using ::testing::AnyOf;
using ::testing::StartsWith;

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t0) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

struct Written {
  std::string key;
  std::int64_t revision;
};

// PutOnce: `key` written exactly once, trying again (for up to `ms`) while the put fails:
// put_if_absent, so that a put that was made although its answer was lost is found rather
// than made twice. The revision of the put, 0 when it never succeeded; `failures` counts
// the tries that failed, `last` keeps the last error.
std::int64_t PutOnce(EtcdClient& c, const std::string& key, int ms, int* failures, EtcdStatus* last) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    AwaitTxn put;
    c.put_if_absent(key, "v", 0, put.cb());
    if (!put.wait()) return 0;
    if (put.get<0>().ok()) {
      const EtcdTxnResult& r = put.get<1>();
      return r.succeeded ? r.revision : r.found.at(0).mod_revision;
    }
    ++*failures;
    *last = put.get<0>();
    DispatchUntil([]() { return false; }, 100);
  }
  return 0;
}

std::string Seen(const std::vector<Written>& seen) {
  std::string s;
  for (const Written& w : seen) s += " " + w.key + "@" + std::to_string(w.revision);
  return s;
}

// Recorder: the keys a watch delivered, in order, and whether it ended.
struct Watcher {
  std::vector<Written> seen;
  int ends = 0;
  EtcdStatus end_status;
  void watch(EtcdClient& c, const std::string& prefix, std::int64_t from) {
    c.watch_prefix(
        prefix, from, false,
        [this](const std::vector<EtcdEvent>& events) {
          for (const EtcdEvent& e : events) seen.push_back({e.kv.key, e.kv.mod_revision});
        },
        [this](const EtcdWatchEnd& e) {
          ++ends;
          end_status = e.status;
        });
  }
};

// Each member killed in turn while a watch runs and keys are written: the puts go through the
// other two (once the cluster has a leader: killing the leader costs an election), and the
// watch, whose stream was on one of the killed members, loses and repeats nothing.
TEST_F(EtcdTest, CallsGoOnThroughTheOtherMembersWhenOneIsKilled) {
  Watcher w;
  w.watch(*client_, "f/", Put("f/", "start") + 1);
  std::vector<Written> written;
  for (int m = 0; m < EtcdCluster::kMembers; ++m) {
    cluster_.kill(m);
    int failures = 0;
    EtcdStatus last;
    const Clock::time_point killed = Clock::now();
    for (int i = 0; i < 10; ++i) {
      const std::string key = "f/" + std::to_string(m) + "/" + std::to_string(i);
      const std::int64_t rev = PutOnce(*client_, key, 10000, &failures, &last);
      ASSERT_GT(rev, 0) << key << " was not written within 10 s of the kill: " << last.text;
      written.push_back({key, rev});
    }
    std::printf("member %d killed: 10 puts in %lld ms, %d failed tries%s%s\n", m,
                MsSince(killed),
                failures, failures ? ", the last: " : "", last.text.c_str());
    // Reads go on as well.
    EXPECT_EQ(Get("f/" + std::to_string(m) + "/").size(), 10u);
    ASSERT_TRUE(cluster_.restart(m)) << cluster_.logs();
    ASSERT_TRUE(cluster_.wait_healthy(20000)) << cluster_.logs();
  }
  ASSERT_TRUE(DispatchUntil([&]() { return w.seen.size() >= written.size(); }, 15000))
      << w.seen.size() << " of " << written.size() << " changes arrived";
  EXPECT_TRUE(NothingArrives([&]() { return w.seen.size() > written.size(); }, 300));
  ASSERT_EQ(w.seen.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(w.seen[i].key, written[i].key) << i;
    EXPECT_EQ(w.seen[i].revision, written[i].revision) << i;
  }
  EXPECT_EQ(w.ends, 0) << w.end_status.text;
}

// A burst of changes that comes while nothing dispatches, more than the client reads ahead of
// the dispatcher (9.6 MB), and then the watch's stream broken under it: the one member the client knows
// killed, some more keys written, the member started again. Every change reaches the watch
// once, in revision order, and the watch goes on.
TEST_F(EtcdTest, AWatchDeliversABurstOnceAndInOrderAcrossABrokenStream) {
  EtcdOptions o = Options();
  o.endpoints = cluster_.endpoint(0);
  std::unique_ptr<EtcdClient> c = Open(o);
  ASSERT_NE(c, nullptr);
  Watcher w;
  w.watch(*c, "b/", Put("b/start", "v") + 1);
  std::vector<Written> written = {{"b/first", Put("b/first", "v")}};
  ASSERT_TRUE(DispatchUntil([&]() { return !w.seen.empty(); })) << "the watch brought nothing";

  const std::vector<std::int64_t> burst = PutsAside(1, "b/", 300, 32 << 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last of them read ahead
  cluster_.kill(0);
  ASSERT_TRUE(cluster_.wait_healthy(20000)) << cluster_.logs();  // a leader, should 0 have been it
  const std::vector<std::int64_t> down = PutsAside(1, "b/down/", 20);
  ASSERT_TRUE(cluster_.restart(0)) << cluster_.logs();
  for (std::size_t i = 0; i < burst.size(); ++i) written.push_back({"b/" + std::to_string(i), burst[i]});
  for (std::size_t i = 0; i < down.size(); ++i) written.push_back({"b/down/" + std::to_string(i), down[i]});
  ASSERT_EQ(written.size(), 321u);

  ASSERT_TRUE(DispatchUntil([&]() { return w.seen.size() >= written.size(); }, 20000))
      << w.seen.size() << " of " << written.size() << " changes arrived; " << w.end_status.text;
  EXPECT_TRUE(NothingArrives([&]() { return w.seen.size() > written.size(); }, 300));
  ASSERT_EQ(w.seen.size(), written.size()) << Seen(w.seen);
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(w.seen[i].key, written[i].key) << i;
    EXPECT_EQ(w.seen[i].revision, written[i].revision) << i;
  }
  EXPECT_EQ(w.ends, 0) << w.end_status.text;
}

// MajorityLoss: two of the three members killed (GetParam() false) or frozen (true).
class MajorityLoss : public EtcdTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MajorityLoss, CallsFailWithinTheDeadlineAndWorkAgainOnceMembersReturn) {
  const bool freeze = GetParam();
  EtcdOptions o = Options();
  o.deadline = std::chrono::milliseconds(1000);
  o.rewatch_for = std::chrono::seconds(60);
  std::unique_ptr<EtcdClient> c = Open(o);
  ASSERT_NE(c, nullptr);
  Watcher w;
  w.watch(*c, "m/", Put("m/before", "v") + 1);
  std::int64_t lease = 0;
  ASSERT_TRUE(c->lease_grant_sync(30, [](std::int64_t, const EtcdStatus&) {}, &lease).ok());

  for (int m = 1; m < EtcdCluster::kMembers; ++m) freeze ? cluster_.freeze(m) : cluster_.kill(m);

  // Every kind of call fails, each within its deadline (with a little room for scheduling),
  // with an error that names the call.
  struct Failure {
    const char* call;
    EtcdStatus status;
    long long ms;
  };
  std::vector<Failure> failures;
  auto timed = [&](const char* call, const std::function<void(std::function<void(const EtcdStatus&)>)>& start) {
    const Clock::time_point t0 = Clock::now();
    Await<const EtcdStatus&> done;
    start(done.cb());
    ASSERT_TRUE(done.wait(5000)) << call << " did not end";
    failures.push_back({call, done.get<0>(), MsSince(t0)});
  };
  {  // four calls, round_robin: each member gets at least one
    timed("Put", [&](auto done) {
      c->put("m/during", "v", 0, [done](const EtcdStatus& st, std::int64_t) { done(st); });
    });
    timed("Range", [&](auto done) {
      c->range_prefix("m/", [](std::vector<EtcdKv>&) {}, [done](const EtcdStatus& st, std::int64_t) { done(st); });
    });
    timed("Txn", [&](auto done) {
      c->put_if_absent("m/during", "v", 0, [done](const EtcdStatus& st, const EtcdTxnResult&) { done(st); });
    });
    timed("LeaseGrant", [&](auto done) {
      c->lease_grant(10, [done](const EtcdStatus& st, std::int64_t, std::int64_t) { done(st); },
                     [](std::int64_t, const EtcdStatus&) {});
    });
  }
  for (const Failure& f : failures) {
    EXPECT_FALSE(f.status.ok()) << f.call;
    EXPECT_LE(f.ms, o.deadline.count() + 1000) << f.call << ": " << f.status.text;
    EXPECT_THAT(f.status.code, AnyOf(4, 14)) << f.status.text;  // DEADLINE_EXCEEDED, UNAVAILABLE
    EXPECT_THAT(f.status.text, StartsWith(std::string("etcd ") + f.call + ": ")) << f.status.text;
  }

  for (int m = 1; m < EtcdCluster::kMembers; ++m) {
    if (freeze) {
      cluster_.thaw(m);
    } else {
      ASSERT_TRUE(cluster_.restart(m)) << cluster_.logs();
    }
  }
  // Once the members are back the calls work again (the first within 15 s), and the watch
  // opened before the loss goes on where it was: every change after m/before, once, in
  // revision order. A write that failed by its deadline may still have been made, before or
  // after m/after: etcd held it and applied it once it had a majority again.
  int failed = 0;
  EtcdStatus last;
  const std::int64_t after = PutOnce(*c, "m/after", 15000, &failed, &last);
  ASSERT_GT(after, 0) << last.text;
  const std::vector<EtcdKv> kvs = Get("m/", nullptr, c.get());
  auto seen = [&](const EtcdKv& kv) {
    return kv.key == "m/before" || std::any_of(w.seen.begin(), w.seen.end(), [&](const Written& s) {
             return s.key == kv.key && s.revision == kv.mod_revision;
           });
  };
  ASSERT_TRUE(DispatchUntil([&]() { return std::all_of(kvs.begin(), kvs.end(), seen); }, 15000))
      << w.end_status.text << Seen(w.seen) << " after=" << after;
  int afters = 0;
  for (std::size_t i = 0; i < w.seen.size(); ++i) {
    EXPECT_TRUE(w.seen[i].key == "m/after" || w.seen[i].key == "m/during") << Seen(w.seen);
    if (i > 0) {
      EXPECT_LT(w.seen[i - 1].revision, w.seen[i].revision) << Seen(w.seen);
    }
    if (w.seen[i].key == "m/after") {
      ++afters;
      EXPECT_EQ(w.seen[i].revision, after);
    }
  }
  EXPECT_EQ(afters, 1) << Seen(w.seen);
  EXPECT_EQ(w.ends, 0) << w.end_status.text;
}

INSTANTIATE_TEST_SUITE_P(Members, MajorityLoss, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Frozen" : "Killed"; });

}  // namespace
