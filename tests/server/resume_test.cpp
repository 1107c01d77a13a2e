// Revisions and resumes: every change is numbered; a client that lost its connection and syncs
// from the revision it had is sent what it missed ahead of the answer, or told it is not in step.
#include "server_fixture.h"

#include <qxp/ber_writer.h>

#include <cstdint>
#include <string>
#include <vector>

namespace srvtest {
namespace {

constexpr const char* kSync = "820e2b06010401868c4d020202140906";

// SyncArg: SEQUENCE { INTEGER from } (a resume), or the empty SEQUENCE (a question for the
// current revision).
Asn1Value SyncArg(bool resume, std::uint64_t from = 0) {
  BerWriter w;
  if (resume) w.unsigned64(from);
  w.wrap(TAG_SEQ, 0);
  Asn1Value v;
  EXPECT_TRUE(Asn1Value::parse(w.finish(), v));
  return v;
}

struct SyncReply {
  bool answered = false;
  bool in_step = false;
  std::uint64_t current = 0;
};

class ResumeTest : public ServerTest {
 protected:
  SyncReply Sync(Peer& p, bool resume, std::uint64_t from = 0) {
    SyncReply s;
    const Message* m = Call(p, kSync, SyncArg(resume, from));
    if (m == nullptr || m->kind != MK_RESULT) return s;
    s.answered = true;
    s.in_step = m->reply_info.tag() == Asn1Tag(ASN1_CONTEXT, 0);
    EXPECT_TRUE(s.in_step || m->reply_info.tag() == Asn1Tag(ASN1_CONTEXT, 1)) << HexOf(m->reply_info);
    EXPECT_TRUE(m->reply_info.decode_uint64(s.current)) << HexOf(m->reply_info);
    return s;
  }
  // Change: a set of `title` by `w`, seen by `watcher` (which then holds `events` events).
  void Change(Peer& w, Peer& watcher, const char* title, const char* value, std::size_t events) {
    Put(w, title, 0, value);
    ASSERT_TRUE(DispatchUntil([&] { return watcher.Events().size() == events; }));
  }
  // Lose: the peer's connection ends, and the server has seen it go.
  void Lose(Peer& p) {
    const unsigned long before = server_->stats().clients_closed;
    p.conn().close();
    ASSERT_TRUE(DispatchUntil([&] { return server_->stats().clients_closed > before; }));
  }
};

TEST_F(ResumeTest, ChangesAreNumberedOneByOneAndASyncTellsTheLatest) {
  Start();
  Peer& w = Connect();
  Peer& r = Connect();
  const SyncReply first = Sync(r, false);
  ASSERT_TRUE(first.answered && first.in_step);
  EXPECT_NE(0u, first.current >> 40) << "the generation is in the top bits";
  Change(w, r, kAetA, kEntry1, 1);
  Change(w, r, kAetB, kEntry1, 2);
  Change(w, r, kAetA, kEntry3, 3);
  EXPECT_EQ("020102", CallReply(w, kDel, TitleArg(O("1.2.3.4"))) ) << "a delete of nothing changes nothing";
  ASSERT_EQ("020100", CallReply(w, kDel, Ber(kGetB)));
  ASSERT_TRUE(DispatchUntil([&] { return r.Events().size() == 4; }));
  const std::vector<std::uint64_t> want = {first.current + 1, first.current + 2, first.current + 3,
                                           first.current + 4};
  EXPECT_EQ(want, r.Revisions());
  EXPECT_EQ(want, w.Revisions());
  EXPECT_EQ(first.current + 4, Sync(r, false).current);
}

TEST_F(ResumeTest, AResumeSendsWhatWasMissedAheadOfItsAnswer) {
  Start();
  Peer& w = Connect();
  Peer& a = Connect();
  Change(w, a, kAetA, kEntry1, 1);
  const std::uint64_t had = a.Revisions().back();
  Lose(a);
  Put(w, kAetB, 0, kEntry1);
  Put(w, kAetA, 0, kEntry3);
  Peer& again = Connect();
  const SyncReply s = Sync(again, true, had);
  ASSERT_TRUE(s.answered);
  EXPECT_TRUE(s.in_step);
  EXPECT_EQ(had + 2, s.current);
  EXPECT_EQ((std::vector<std::uint64_t>{had + 1, had + 2}), again.Revisions());
  EXPECT_EQ(w.Events().back(), again.Events().back());
  // The missed changes came first, then the answer.
  ASSERT_EQ(3u, again.got.size());
  EXPECT_EQ(MK_REQUEST, again.got[0]->kind);
  EXPECT_EQ(MK_REQUEST, again.got[1]->kind);
  EXPECT_EQ(MK_RESULT, again.got[2]->kind);
  EXPECT_EQ(1u, server_->stats().resumes);
  // A resume from the latest revision sends nothing and is in step.
  const SyncReply none = Sync(again, true, s.current);
  EXPECT_TRUE(none.in_step);
  EXPECT_EQ(2u, again.Revisions().size());
}

TEST_F(ResumeTest, AResumeThatCannotBeMadeGoodIsRefused) {
  struct Case {
    const char* what;
    std::size_t log;
    // How the client and the server get apart; returns the revision the client resumes from.
    std::function<std::uint64_t(Peer& w, Peer*& again)> part;
    bool in_step;
  };
  const Case cases[] = {
      {"what was missed is beyond the log", 2,
       [this](Peer& w, Peer*& again) {
         const std::uint64_t from = Sync(w, false).current;
         for (const char* v : {kEntry1, kEntry3, kEntry1}) Put(w, kAetA, 0, v);
         again = &Connect();
         return from;
       },
       false},
      {"within the log", 3,
       [this](Peer& w, Peer*& again) {
         const std::uint64_t from = Sync(w, false).current;
         for (const char* v : {kEntry1, kEntry3, kEntry1}) Put(w, kAetA, 0, v);
         again = &Connect();
         return from;
       },
       true},
      {"the server restarted (its volatile entries are gone)", 100,
       [this](Peer& w, Peer*& again) {
         const std::uint64_t from = Sync(w, false).current;
         Restart();
         again = &Connect();
         return from;
       },
       false},
      {"a revision ahead of the server's", 100,
       [this](Peer& w, Peer*& again) {
         const std::uint64_t from = Sync(w, false).current + 5;
         again = &Connect();
         return from;
       },
       false},
      {"a newer change reached the client first", 100,
       [this](Peer& w, Peer*& again) {
         const std::uint64_t from = Sync(w, false).current;
         Put(w, kAetA, 0, kEntry1);
         again = &Connect();
         Put(w, kAetB, 0, kEntry1);
         EXPECT_TRUE(DispatchUntil([&] { return again->Events().size() == 1; }));
         return from;
       },
       false},
      {"everything after it reached the client on this connection", 100,
       [this](Peer& w, Peer*& again) {
         again = &Connect();
         const std::uint64_t from = Sync(*again, false).current;
         Put(w, kAetB, 0, kEntry1);
         EXPECT_TRUE(DispatchUntil([&] { return again->Events().size() == 1; }));
         return from;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_.change_log = c.log;
    Start();
    Peer& w = Connect();
    Peer* again = nullptr;
    const std::uint64_t from = c.part(w, again);
    ASSERT_NE(nullptr, again);
    const std::size_t before = again->Revisions().size();
    const SyncReply s = Sync(*again, true, from);
    ASSERT_TRUE(s.answered);
    EXPECT_EQ(c.in_step, s.in_step);
    if (!c.in_step) {
      EXPECT_EQ(before, again->Revisions().size()) << "nothing is sent when the client is not in step";
      EXPECT_EQ(1u, server_->stats().resumes_refused);
    }
    peers_.clear();
    server_.reset();
  }
}

TEST_F(ResumeTest, ASyncWhoseArgumentCannotBeReadIsRefused) {
  Start();
  Peer& p = Connect();
  EXPECT_EQ("ROER 15", CallReply(p, kSync, Ber("30050201000500")));  // a component after the revision
  EXPECT_EQ("ROER 15", CallReply(p, kSync, Ber("3003020180")));    // a negative revision
  EXPECT_EQ("ROER 15", CallReply(p, kSync, Ber("0500")));
}

}  // namespace
}  // namespace srvtest
