// Revisions and resumes: every change is numbered; a client that lost its connection and syncs
// from the revision it had is sent what it missed ahead of the answer, or told it is not in step.
#include "server_fixture.h"

#include <qxp/ber_cursor.h>
#include <qxp/ber_writer.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace srvtest {
namespace {

// SyncArg: SEQUENCE { INTEGER from OPTIONAL, [0] IMPLICIT INTEGER session OPTIONAL } (a resume
// names both; without them, a question for the current revision).
Asn1Value SyncArg(bool resume, std::uint64_t from = 0, std::uint64_t session = 0) {
  BerWriter w;
  if (session != 0) w.unsigned64(session, Asn1Tag(ASN1_CONTEXT, 0));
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
  std::uint64_t session = 0;
};

class ResumeTest : public ServerTest {
 protected:
  // Sync: [0] (in step) or [1] IMPLICIT SEQUENCE { INTEGER current, INTEGER session }.
  SyncReply Sync(Peer& p, bool resume, std::uint64_t from = 0, std::uint64_t session = 0) {
    SyncReply s;
    const Message* m = Call(p, kSync, SyncArg(resume, from, session));
    if (m == nullptr || m->kind != MK_RESULT) return s;
    s.in_step = m->reply_info.tag() == Asn1Tag(ASN1_CONTEXT, 0);
    EXPECT_TRUE(s.in_step || m->reply_info.tag() == Asn1Tag(ASN1_CONTEXT, 1)) << HexOf(m->reply_info);
    BerCursor all(m->reply_info.encoding()), seq;
    s.answered = all.expect(m->reply_info.tag(), true, seq) && seq.expect_uint64(TAG_INT, s.current) &&
                 seq.expect_uint64(TAG_INT, s.session) && seq.empty() && all.empty();
    EXPECT_TRUE(s.answered) << HexOf(m->reply_info);
    EXPECT_NE(0u, s.session);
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
  Peer& w = Watching();
  Peer& r = Watching();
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
  const SyncReply last = Sync(r, false);
  EXPECT_EQ(first.current + 4, last.current);
  EXPECT_EQ(first.session, last.session) << "one connection, one session";
  EXPECT_NE(first.session, Sync(w, false).session);
}

TEST_F(ResumeTest, AResumeCarriesTheSessionOnAndSendsWhatItMissedAheadOfItsAnswer) {
  Start();
  Peer& w = Connect();
  Peer& a = Connect();
  EXPECT_EQ(kNotFound, CallReply(a, kGet, Ber(kGetA)));  // a may hold A from now on
  const SyncReply had = Sync(a, false);
  Lose(a);
  Put(w, kAetB, 0, kEntry1);  // not a's concern
  Put(w, kAetA, 0, kEntry3);
  Peer& again = Connect();
  const SyncReply s = Sync(again, true, had.current, had.session);
  ASSERT_TRUE(s.answered);
  EXPECT_TRUE(s.in_step);
  EXPECT_EQ(had.current + 2, s.current);
  EXPECT_EQ(had.session, s.session);
  EXPECT_EQ((std::vector<std::uint64_t>{had.current + 2}), again.Revisions()) << "only what it may hold";
  // The missed change came first, then the answer.
  ASSERT_EQ(2u, again.got.size());
  EXPECT_EQ(MK_REQUEST, again.got[0]->kind);
  EXPECT_EQ(MK_RESULT, again.got[1]->kind);
  EXPECT_EQ(1u, server_->stats().resumes);
  // The session's interest goes on: A's changes reach the new connection.
  Change(w, again, kAetA, kEntry1, 2);
  // A resume from the latest revision sends nothing and is in step.
  const SyncReply none = Sync(again, true, again.Revisions().back(), s.session);
  EXPECT_TRUE(none.in_step);
  EXPECT_EQ(2u, again.Revisions().size());
}

TEST_F(ResumeTest, AResumeThatCannotBeMadeGoodIsRefused) {
  // Each case parts the client `a` (which fetched A and lost its connection) from the server and
  // names the connection it comes back on; it returns the revision and session it resumes from.
  struct From {
    std::uint64_t revision, session;
  };
  struct Case {
    const char* what;
    std::size_t log;
    std::function<From(Peer& w, Peer& a, Peer*& again)> part;
    bool in_step;
    const char* logged;  // "LEVEL: REASON" of the line that tells of a refusal
  };
  auto lost = [this](Peer& a) {
    const SyncReply s = Sync(a, false);
    Lose(a);
    return From{s.current, s.session};
  };
  // Three changes while the client is away: within a log of three, beyond one of two.
  auto three_changes = [&](Peer& w, Peer& a, Peer*& again) {
    const From f = lost(a);
    for (const char* v : {kEntry1, kEntry3, kEntry1}) Put(w, kAetA, 0, v);
    again = &Connect();
    return f;
  };
  const Case cases[] = {
      // Only a change log too short is the operator's to mend: the others are as expected.
      {"what was missed is beyond the log", 2, three_changes, false,
       "notice: client CLIENT cannot resume from revision FROM: the change log no longer holds the changes after its revision"},
      {"within the log", 3, three_changes, true, nullptr},
      {"without its session", 100,
       [&](Peer& w, Peer& a, Peer*& again) {
         From f = lost(a);
         Put(w, kAetA, 0, kEntry1);
         again = &Connect();
         f.session = 0;
         return f;
       },
       false, "info: client CLIENT cannot resume from revision FROM: it named no session"},
      {"with a session the server never gave", 100,
       [&](Peer& w, Peer& a, Peer*& again) {
         From f = lost(a);
         Put(w, kAetA, 0, kEntry1);
         again = &Connect();
         f.session ^= 0x5a5a5a5a;
         return f;
       },
       false, "info: client CLIENT cannot resume from revision FROM: its session is not known here"},
      {"the server restarted (its volatile entries are gone)", 100,
       [&](Peer&, Peer& a, Peer*& again) {
         const From f = lost(a);
         Restart();
         again = &Connect();
         return f;
       },
       false, "info: client CLIENT cannot resume from revision FROM: its revision is of another run of the store"},
      {"a revision ahead of the server's", 100,
       [&](Peer&, Peer& a, Peer*& again) {
         From f = lost(a);
         f.revision += 5;
         again = &Connect();
         return f;
       },
       false, "info: client CLIENT cannot resume from revision FROM: its revision is ahead of this server's"},
      {"a newer change reached the client first", 100,
       [&](Peer& w, Peer& a, Peer*& again) {
         const From f = lost(a);
         Put(w, kAetA, 0, kEntry1);
         again = &Connect();
         EXPECT_NE(nullptr, Call(*again, kGet, Ber(kGetA)));  // this connection may hold A
         Put(w, kAetA, 0, kEntry3);
         EXPECT_TRUE(DispatchUntil([&] { return again->Events().size() == 1; }));
         return f;
       },
       false, "info: client CLIENT cannot resume from revision FROM: notifications reached the connection before its sync"},
  };
  nslog::set_level(nslog::Level::info);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t logged_before = LogText().size();
    settings_.change_log = c.log;
    Start();
    Peer& w = Connect();
    Peer& a = Connect();
    EXPECT_NE(nullptr, Call(a, kGet, Ber(kGetA)));  // a may hold A from now on
    Peer* again = nullptr;
    const From from = c.part(w, a, again);
    ASSERT_NE(nullptr, again);
    const std::size_t before = again->Revisions().size();
    const SyncReply s = Sync(*again, true, from.revision, from.session);
    ASSERT_TRUE(s.answered);
    EXPECT_EQ(c.in_step, s.in_step);
    if (!c.in_step) {
      EXPECT_EQ(before, again->Revisions().size()) << "nothing is sent when the client is not in step";
      EXPECT_EQ(1u, server_->stats().resumes_refused);
    } else {
      EXPECT_EQ(before + 3, again->Revisions().size());
    }
    const std::string log = LogText().substr(logged_before);
    if (c.logged != nullptr) {
      std::string want = c.logged;
      want.replace(want.find("CLIENT"), 6, PeerText(*again));
      want.replace(want.find("FROM"), 4, std::to_string(from.revision));
      EXPECT_NE(std::string::npos, log.find(want + "; it starts afresh\n")) << want << "\n" << log;
    } else {
      EXPECT_EQ(std::string::npos, log.find("cannot resume")) << log;
    }
    peers_.clear();
    server_.reset();
  }
}

TEST_F(ResumeTest, ASyncWhoseArgumentCannotBeReadIsRefused) {
  Start();
  Peer& p = Connect();
  EXPECT_EQ("ROER 15", CallReply(p, kSync, Ber("30050201000500")));  // a component after the revision
  EXPECT_EQ("ROER 15", CallReply(p, kSync, Ber("3006800101020101")));  // the session ahead of the revision
  EXPECT_EQ("ROER 15", CallReply(p, kSync, Ber("3003020180")));    // a negative revision
  EXPECT_EQ("ROER 15", CallReply(p, kSync, Ber("0500")));
}

}  // namespace
}  // namespace srvtest
