// Interest: a change reaches the clients that may hold its entry (they fetched the title, or
// listed a prefix or suffix that covers it) and those that watch everything; the index behind
// it keeps sessions, forgets them, and finds each interested session once.
#include "server_fixture.h"

#include "interest.h"

#include "common/fd_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace srvtest {
namespace {

// The titles of the notifications `p` received, in order (A, B or C).
std::vector<std::string> Heard(const Peer& p) {
  std::vector<std::string> out;
  for (const std::string& e : p.Events()) {
    if (e.find(kAetABer) != std::string::npos) out.push_back("A");
    else if (e.find(nsvec::kAetBBer) != std::string::npos) out.push_back("B");
    else out.push_back("C");
  }
  return out;
}

TEST_F(ServerTest, AChangeReachesTheClientsThatMayHoldItsEntry) {
  // C: a title under A's host, outside B's; A and C end alike (16.1), B too.
  const std::string c_title = std::string(kAetA).substr(0, std::string(kAetA).size() - 4) + "17.1";
  struct Case {
    const char* what;
    std::function<void(Peer&)> interest;
    std::vector<std::string> heard;  // of the changes of A, B and C, in that order
  };
  const std::string host_a = "1.3.6.1.4.1.99917.2.2.2.14.10.0.0.7";
  const Case cases[] = {
      {"a get of A (no entry yet)", [this](Peer& p) { EXPECT_EQ(kNotFound, CallReply(p, kGet, Ber(kGetA))); },
       {"A"}},
      {"nothing asked", [](Peer&) {}, {}},
      {"a list of A's host", [&](Peer& p) { Call(p, kList, ListArg(O(host_a.c_str()), 0)); }, {"A", "C"}},
      {"a list of the suffix 16.1", [this](Peer& p) { Call(p, kList, ListArg(O("2.40.16.1"), 2)); }, {"A", "B"}},
      {"watch", [this](Peer& p) { EXPECT_EQ("0500", CallReply(p, kWatch, Ber("0500"))); }, {"A", "B", "C"}},
      {"a get of B and a list of A's host",
       [&](Peer& p) {
         Call(p, kGet, Ber(kGetB));
         Call(p, kList, ListArg(O(host_a.c_str()), 0));
       },
       {"A", "B", "C"}},
  };
  Start();
  Peer& w = Connect();
  Peer& all = Watching();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer& p = Connect();
    c.interest(p);
    p.got.clear();
    all.got.clear();
    Put(w, kAetA, 0, kEntry1);
    Put(w, kAetB, 0, kEntry1);
    Put(w, c_title.c_str(), 0, kEntry1);
    ASSERT_TRUE(DispatchUntil([&] { return all.Events().size() == 3; }));
    // What p hears travels with what all hears: once all has the three, p has its share.
    ASSERT_TRUE(DispatchUntil([&] { return Heard(p).size() == c.heard.size(); }, 1000)) << Heard(p).size();
    EXPECT_EQ(c.heard, Heard(p));
    EXPECT_TRUE(w.Events().empty()) << "a writer that asked nothing hears nothing";
  }
}

// A fan-out to more clients than one dispatch round, or the kernel's workers, take at once
// leaves in turns: every change still reaches every client, in order, whether the writes are
// made in place or by the workers, and every set is answered.
TEST_F(ServerTest, AFanOutBeyondOneTurnLosesNothingAndKeepsOrder) {
  constexpr int kWatchers = 600, kSets = 30;
  if (!RaiseFdLimit(3 * kWatchers + 100)) GTEST_SKIP() << "too few descriptors allowed";
  for (unsigned workers : {0u, 2u}) {
    SCOPED_TRACE(workers);
    peers_.clear();
    settings_.send_workers = workers;
    settings_.max_clients = kWatchers + 8;
    Restart();
    Peer& w = Connect();
    std::vector<Peer*> watchers;
    for (int i = 0; i < kWatchers; ++i) watchers.push_back(&Watching());
    // Sent at once: the changes after the first find the fan-out of the ones before under way.
    const I32 first = next_id_;
    for (int k = 0; k < kSets; ++k)
      ASSERT_TRUE(w.Send(Request(next_id_++, kSet, SetArg(O(kAetA), 0, Hex(k % 2 ? kEntry1 : kEntry3)))));
    ASSERT_TRUE(DispatchUntil([&] { return w.Answers() == static_cast<std::size_t>(kSets); }));
    for (I32 id = first; id < next_id_; ++id) EXPECT_TRUE(Reply(w.Response(id)) == "020100" || Reply(w.Response(id)) == "020103");
    ASSERT_TRUE(DispatchUntil([&] {
      for (Peer* p : watchers)
        if (p->event_count < static_cast<std::size_t>(kSets) && !p->closed) return false;
      return true;
    }));
    for (Peer* p : watchers) {
      ASSERT_FALSE(p->closed) << p->close_reason;
      const std::vector<std::uint64_t> revs = p->Revisions();
      ASSERT_EQ(static_cast<std::size_t>(kSets), revs.size());
      for (std::size_t k = 1; k < revs.size(); ++k) ASSERT_EQ(revs[k - 1] + 1, revs[k]) << "in order, none missing";
    }
  }
}

TEST(InterestIndex, SessionsAreFoundOnceForgottenInTimeAndGrowToEverything) {
  InterestIndex::Options o;
  o.max_titles = 3;
  o.linger = std::chrono::milliseconds(50);
  InterestIndex index(o);
  const Oid a(kAetA), b(kAetB);
  Interest* one = index.make();
  Interest* two = index.make();
  EXPECT_NE(one->session, two->session);
  index.fetched(*one, a);
  index.listed(*one, O("1.3.6.1.4.1.99917.2.2.2.14.10.0.0.7"), false);
  index.listed(*one, O("2.40.16.1"), true);
  index.fetched(*two, b);
  std::vector<Interest*> who;
  index.who(a, 1, who);
  EXPECT_EQ(std::vector<Interest*>{one}, who) << "a title, a prefix and a suffix that match find it once";
  index.who(b, 2, who);
  EXPECT_EQ(2u, who.size());
  EXPECT_TRUE(index.covers(*one, b)) << "by its suffix";

  // A session that fetches more than the bound hears every change instead.
  for (const char* t : {"1.2.3", "1.2.4", "1.2.5"}) index.fetched(*two, O(t));
  EXPECT_TRUE(two->everything);
  index.who(O("1.9"), 3, who);
  EXPECT_EQ(std::vector<Interest*>{two}, who);

  // Merged, a session holds both; lingering past its time, it is forgotten.
  Interest* three = index.make();
  const std::uint64_t s3 = three->session;
  index.fetched(*three, O("1.7"));
  index.merge(one, three);
  EXPECT_EQ(nullptr, index.find(s3));
  EXPECT_TRUE(index.covers(*one, O("1.7")));
  const std::uint64_t s1 = one->session;
  index.linger(one);
  EXPECT_EQ(one, index.find(s1));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  index.make();  // looks at the lingering sessions
  EXPECT_EQ(nullptr, index.find(s1));
  index.who(a, 4, who);
  EXPECT_EQ(std::vector<Interest*>{two}, who) << "its keys went with it";
  // A session that holds nothing is not kept for a resume.
  Interest* empty = index.make();
  const std::uint64_t se = empty->session;
  index.linger(empty);
  EXPECT_EQ(nullptr, index.find(se));
}

}  // namespace
}  // namespace srvtest
