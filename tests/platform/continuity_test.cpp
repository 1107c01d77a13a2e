// TcpSAP's continuity of the stream of notifications: the sync that begins each connection, the
// epoch a cache follows, a silent server given up, and what waits in the socket seen before a
// cache answers.
#include "tcp_fixture.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace {

using namespace tcptest;

// ChangeInfo: the event information of a change numbered `rev`: [8] { SET { SEQUENCE { OID },
// [4] INTEGER rev } }.
Asn1Value ChangeInfo(std::uint64_t rev) {
  BerWriter w;
  w.unsigned64(rev, Asn1Tag(ASN1_CONTEXT, 4));
  const std::size_t seq_end = w.size();
  w.primitive(TAG_OID, Oid("1.2.3")) && w.wrap(TAG_SEQ, seq_end) && w.wrap(TAG_SET, 0) &&
      w.wrap(Asn1Tag(ASN1_CONTEXT, 8), 0);
  Asn1Value v;
  EXPECT_TRUE(Asn1Value::parse(w.finish(), v));
  return v;
}

// SyncFrom: the revision a sync resumes from (SEQUENCE { INTEGER from OPTIONAL, [0] session
// OPTIONAL, [1] listTitles }); false for one that asks only for the current. `session`: the session it names (0:
// none).
bool SyncFrom(const Message& sync, std::uint64_t& from, std::uint64_t* session = nullptr) {
  BerCursor all(sync.action_info.encoding()), seq;
  EXPECT_TRUE(all.expect(TAG_SEQ, true, seq));
  const bool resumes = seq.next_is(TAG_INT);
  if (resumes) {
    EXPECT_TRUE(seq.expect_uint64(TAG_INT, from));
  }
  std::uint64_t s = 0;
  if (seq.next_is(Asn1Tag(ASN1_CONTEXT, 0))) {
    EXPECT_TRUE(seq.expect_uint64(Asn1Tag(ASN1_CONTEXT, 0), s));
  }
  // The most titles it takes in a list: any number a PDU holds.
  std::uint64_t titles = 0;
  EXPECT_TRUE(seq.expect_uint64(Asn1Tag(ASN1_CONTEXT, 1), titles));
  EXPECT_EQ(2147483647u, titles);
  EXPECT_TRUE(seq.empty());
  if (session != nullptr) *session = s;
  return resumes;
}

// Get: one request through `sap`, answered by the test server, and waited for.
bool Get(TcpSAP& sap) {
  Waiter w(sap);
  return sap.send(ns_request(sap), w.cb()) == TRUE && w.wait() && w.received == TRUE;
}

TEST(Continuity, ACacheMayAnswerOnlyOnceTheConnectionsSyncIsAnswered) {
  TestServer server;
  std::vector<const Message*> held;
  server.on_sync = [&](TestServer::Conn&, const Message& m) { held.push_back(&m); };
  TcpSAP sap(server.settings());
  EXPECT_FALSE(sap.coherence().current) << "no connection yet";
  sap.set_event_handler([](Message&) {});
  Waiter w(sap);
  ASSERT_EQ(TRUE, sap.send(ns_request(sap), w.cb()));
  ASSERT_TRUE(w.wait());
  ASSERT_EQ(1u, server.syncs.size());
  std::uint64_t from = 0;
  EXPECT_FALSE(SyncFrom(*server.syncs[0], from)) << "a first connection has nothing to resume from";
  EXPECT_FALSE(sap.coherence().current) << "the sync is not answered yet";
  server.answer(server.last(), *held[0], TestServer::sync_value(true, 40));
  ASSERT_TRUE(DispatchUntil([&] { return sap.coherence().current; }));
  EXPECT_EQ(0u, sap.coherence().epoch);
  // Without a handler nothing keeps a cache current.
  sap.set_event_handler(nullptr);
  EXPECT_FALSE(sap.coherence().current);
}

// A lost connection's successor resumes from the last revision handed to the handler, and its
// session, whether it reaches the same server or the next of a list; the server's answer keeps
// the epoch or moves it on.
TEST(Continuity, AResumeKeepsTheEpochOnlyWhenTheServerHasTheRestOfTheStream) {
  struct Case {
    const char* what;
    std::function<void(TestServer&, TestServer::Conn&, const Message&)> answer;
    bool resumes;      // the second sync resumes (from 12)
    std::uint32_t epoch;
    unsigned long resumed, refused;
  };
  const Case cases[] = {
      {"in step", [](TestServer& s, TestServer::Conn& c, const Message& m) {
         s.answer(c, m, TestServer::sync_value(true, 12)); }, true, 0, 1, 0},
      {"not in step", [](TestServer& s, TestServer::Conn& c, const Message& m) {
         s.answer(c, m, TestServer::sync_value(false, 30)); }, true, 1, 0, 1},
      {"a server that does not know the action",
       [](TestServer& s, TestServer::Conn& c, const Message& m) {
         MessagePtr e = MakeMessage(MK_ERROR, MT_NONE, m.invoke_id);
         e->error_code = CMIP_ERR_NO_SUCH_ACTION;
         s.send(c, *e);
       },
       true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    for (const bool moves : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (moves ? ", on the next server" : ""));
      TestServer server, second;
      server.revision = 10;
      TcpSAP::Settings settings = server.settings();
      if (moves) settings.address += "," + second.address();
      TcpSAP sap(settings);
      TestServer& next = moves ? second : server;
      std::vector<std::uint64_t> seen;
      sap.set_event_handler([&](Message& m) {
        std::uint64_t r = 0;
        if (ns_object::revision_of(m.event_info, r)) seen.push_back(r);
      });
      ASSERT_TRUE(Get(sap));
      ASSERT_TRUE(DispatchUntil([&] { return sap.coherence().current; }));
      for (const std::uint64_t rev : {11u, 12u})
        server.send(server.last(), *event_report(50 + static_cast<I32>(rev), 1, ChangeInfo(rev)));
      ASSERT_TRUE(DispatchUntil([&] { return seen.size() == 2; }));
      EXPECT_EQ(12u, sap.revision());
      server.drop_all();
      ASSERT_TRUE(DispatchUntil([&] { return !sap.coherence().current && !sap.connected(); }));
      EXPECT_EQ(1u, sap.stats().losses);
      next.on_sync = [&](TestServer::Conn& conn, const Message& m) { c.answer(next, conn, m); };
      ASSERT_TRUE(Get(sap));
      const std::size_t syncs = moves ? 1 : 2;
      ASSERT_TRUE(DispatchUntil([&] { return next.syncs.size() == syncs && sap.coherence().current; }));
      EXPECT_EQ(next.address(), sap.server());
      EXPECT_EQ(moves ? 1u : 0u, sap.stats().moves);
      std::uint64_t from = 0, session = 0;
      EXPECT_EQ(c.resumes, SyncFrom(*next.syncs.back(), from, &session));
      if (c.resumes) {
        EXPECT_EQ(12u, from);
        EXPECT_EQ(TestServer::kSession, session) << "the session the first answer named";
      }
      EXPECT_EQ(c.epoch, sap.coherence().epoch);
      EXPECT_EQ(c.resumed, sap.stats().resumes);
      EXPECT_EQ(c.refused, sap.stats().resumes_refused);
    }
  }
}

// A server that accepts but says nothing (stopped, or a network that drops everything) is
// asked for a word after a third of the silence bound and given up at the bound.
TEST(Continuity, ASilentServerIsProbedThenGivenUp) {
  TestServer server;
  TcpSAP::Settings s = server.settings();
  s.silence_ms = 600;
  TcpSAP sap(s);
  sap.set_event_handler([](Message&) {});
  ASSERT_TRUE(Get(sap));
  ASSERT_TRUE(DispatchUntil([&] { return sap.coherence().current; }));
  server.on_sync = [](TestServer::Conn&, const Message&) {};  // the server falls silent
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(DispatchUntil([&] { return !sap.connected(); }, 5000));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(550));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_EQ(1u, sap.stats().probes);
  EXPECT_EQ(2u, server.syncs.size()) << "the first sync and one probe";
  EXPECT_NE(std::string::npos, sap.last_close_reason().find("no word from the name server")) << sap.last_close_reason();
  EXPECT_FALSE(sap.coherence().current);
}

// An application that has not run its dispatcher is not answered from what the socket already
// contradicts: coherence() looks first (a notification is handed on, the connection's end seen).
TEST(Continuity, WhatWaitsInTheSocketIsSeenBeforeTheCacheAnswers) {
  TestServer server;
  TcpSAP::Settings s = server.settings();
  s.refresh_ms = 0;
  TcpSAP sap(s);
  int events = 0;
  sap.set_event_handler([&](Message&) { ++events; });
  ASSERT_TRUE(Get(sap));
  ASSERT_TRUE(DispatchUntil([&] { return sap.coherence().current; }));
  server.send(server.last(), *event_report(60, 1, ChangeInfo(8)));
  // Let the bytes reach the client's socket while the client's dispatcher does not run.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(0, events);
  EXPECT_TRUE(sap.coherence().current);
  EXPECT_EQ(1, events) << "the notification was handed on before coherence() answered";
  server.drop_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sap.coherence().current) << "the connection's end was seen";
}

}  // namespace
