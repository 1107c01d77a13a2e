// Bad input and misbehaving clients: the server answers what it can, cuts off who floods it,
// and keeps serving everybody else.
#include "server_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace srvtest {
namespace {

// EventReport: an M-EVENT-REPORT invoke from a client, confirmed or not.
DataUnit EventReport(I32 id, bool confirmed) {
  MessagePtr m = NsInvoke(MT_EVENT_REPORT, id, confirmed);
  m->event_type = Ber(kEventType);
  return Encoded(*m);
}

TEST_F(ServerTest, UnreadableOrUnexpectedPdusAreAnsweredAndServingGoesOn) {
  Start();
  Peer& p = Connect();
  next_id_ = 1000;  // apart from the invoke ids of the cases
  struct Case {
    const char* what;
    DataUnit pdu;
    const char* answer;  // "RORJ t/n", or "none"
  } cases[] = {
      // General problems (X.880): what cannot be taken apart as a ROSE APDU.
      {"a SEQUENCE, not an APDU", Hex("3003020101"), "RORJ 0/0"},
      {"an invoke without operation", Hex("a103020105"), "RORJ 0/1"},
      // Invoke problems: readable, but not an operation the server carries out.
      {"an M-GET without its argument", Hex("a106020105020103"), "RORJ 1/2"},
      {"an M-SET", Hex("a108020105020105 3000"), "RORJ 1/1"},
      {"an event report asking for an answer", EventReport(6, true), "RORJ 1/1"},
      {"an event report", EventReport(7, false), "none"},
      // Answers to invokes the server never sent.
      {"a result", Hex("a20302014d"), "RORJ 2/0"},
      {"an error", Hex("a30602014e020101"), "RORJ 3/0"},
      {"a reject", Hex("a40602014f800101"), "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = p.Answers();
    ASSERT_TRUE(p.Send(c.pdu));
    EXPECT_EQ(kNotFound, CallReply(p, kGet, Ber(kGetA)));
    ASSERT_FALSE(p.closed) << p.close_reason;
    const std::size_t answers = p.Answers() - before;
    if (std::string(c.answer) == "none") {
      EXPECT_EQ(1u, answers);
      continue;
    }
    ASSERT_EQ(2u, answers);
    const Message* rj = p.got[p.got.size() - 2].get();
    EXPECT_EQ(c.answer, Reply(rj));
  }
}

TEST_F(ServerTest, ABrokenStreamCutsOffOnlyItsSender) {
  settings_.max_pdu = 4096;
  Start();
  Peer& good = Connect();
  struct Case {
    const char* what;
    DataUnit bytes;
  } cases[] = {
      {"a PDU declared larger than the limit", Hex("a18400200000020101")},
      {"a PDU larger than the limit", Request(1, kSet, SetArg(O(kAetA), 0, DataUnit(5000, nullptr)))},
      {"an outer tag in the high-tag-number form", Hex("bf1f03020101")},
      {"an indefinite outer length", Hex("a1800201010000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer& bad = Connect();
    // Written past the peer's own limit check, straight to its socket.
    ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()),
              ::send(bad.conn().fd(), c.bytes.bytes(), c.bytes.size(), MSG_NOSIGNAL));
    const std::string bad_address = PeerText(bad);
    EXPECT_TRUE(DispatchUntil([&] { return bad.closed; })) << "the server kept the connection";
    EXPECT_EQ(kNotFound, CallReply(good, kGet, Ber(kGetA)));
    EXPECT_NE(std::string::npos, LogText().find("warning: client " + bad_address + " cut off: PDU refused: "))
        << LogText();
  }
  EXPECT_EQ(1u, server_->client_count());
}

TEST_F(ServerTest, AClientWithTooManyRequestsWaitingIsCutOff) {
  settings_.max_outstanding = 8;
  Start();
  Peer& flood = Connect();
  Peer& good = Connect();
  DataUnit burst;
  for (int i = 0; i < 50; ++i)
    burst.append(Request(100 + i, kSet, SetArg(O((std::string(kAetA) + "." + std::to_string(i)).c_str()), 0,
                                               Hex(kEntry1))));
  const std::string flood_address = PeerText(flood);
  ASSERT_TRUE(flood.Send(burst));
  ASSERT_TRUE(DispatchUntil([&] { return flood.closed; }));
  EXPECT_EQ(1ul, server_->stats().clients_cut_off);
  EXPECT_NE(std::string::npos,
            LogText().find("warning: client " + flood_address + " cut off: more than 8 requests outstanding\n"))
      << LogText();
  // The writes it had in the batch were accepted and are committed.
  EXPECT_EQ(std::string("020100"), CallReply(good, kSet, Ber(kSetA0)));
  EXPECT_NE(nullptr, server_->store().find(O((std::string(kAetA) + ".7").c_str())));
  EXPECT_EQ(nullptr, server_->store().find(O((std::string(kAetA) + ".8").c_str())));
}

TEST_F(ServerTest, AClientThatDoesNotReadIsCutOffWhenItsOutputFillsUp) {
  settings_.max_pdu = 8192;
  settings_.max_output = 16384;
  Start();
  Peer& writer = Watching();
  writer.keep_events = false;
  // A client that connects, asks for every change and never reads, with a small receive window.
  const int fd = LoopbackSocket(server_->port(), 4096);
  ASSERT_GE(fd, 0);
  const DataUnit watch = Request(1, kWatch, Ber("0500"));
  ASSERT_EQ(static_cast<ssize_t>(watch.size()), ::write(fd, watch.bytes(), watch.size()));
  ASSERT_TRUE(DispatchUntil([&] { return server_->client_count() == 2; }));
  // Every change is notified to it, about 6 KB each, until the socket buffers and then the
  // output queue are full. Volatile entries: no disk in the way.
  const DataUnit value(3000, nullptr);
  std::size_t sent = 0;
  while (server_->client_count() == 2 && sent < 20000) {
    DataUnit burst;
    for (int i = 0; i < 50; ++i, ++sent)
      burst.append(Request(static_cast<I32>(sent + 1), kSet, SetArg(O(kAetA), NS_VOLA_VOLATILE, value), false));
    ASSERT_TRUE(writer.Send(burst));
    DispatchUntil([&] { return writer.event_count >= sent; }, 2000);
  }
  EXPECT_EQ(1u, server_->client_count()) << "after " << sent << " notifications";
  EXPECT_FALSE(writer.closed);
  EXPECT_EQ("020103", CallReply(writer, kSet, Ber(kSetA0)));
  EXPECT_NE(std::string::npos, LogText().find(" cut off: output queue over its limit of 16384 bytes (peer not reading)\n"))
      << LogText();
  ::close(fd);
}

TEST_F(ServerTest, SetsBeyondTheEntryLimitAreRefused) {
  settings_.max_entries = 3;  // the own entry and two more
  Start();
  Peer& p = Connect();
  const std::string c = std::string(kAetA) + ".3";
  EXPECT_EQ("020100", CallReply(p, kSet, Ber(kSetA0)));
  EXPECT_EQ("020100", CallReply(p, kSet, Ber(kSetB5)));
  EXPECT_EQ("ROER 10", CallReply(p, kSet, SetArg(O(c.c_str()), 0, Hex(kEntry1))));
  // Replacing is not adding; a delete makes room, also within one batch.
  EXPECT_EQ("020103", CallReply(p, kSet, Ber(kSetA1)));
  DataUnit burst;
  burst.append(Request(100, kDel, Ber(kGetA)));
  burst.append(Request(101, kSet, SetArg(O(c.c_str()), 0, Hex(kEntry1))));
  burst.append(Request(102, kSet, Ber(kSetA0)));
  ASSERT_TRUE(p.Send(burst));
  // 102 is refused at once; the other two are answered once their batch is durable.
  ASSERT_TRUE(p.Wait(100) && p.Wait(101) && p.Wait(102));
  EXPECT_EQ("020100", Reply(p.Response(100)));
  EXPECT_EQ("020100", Reply(p.Response(101)));
  EXPECT_EQ("ROER 10", Reply(p.Response(102)));
  EXPECT_EQ(3u, server_->store().size());
}

TEST_F(ServerTest, AFullServerMakesRoomAtTheCostOfSilentConnectionsAndRefusesClearly) {
  settings_.max_clients = 2;
  Start();
  Peer& one = Connect();
  Peer& two = Connect();
  EXPECT_EQ(kNotFound, CallReply(one, kGet, Ber(kGetA)));
  EXPECT_EQ(kNotFound, CallReply(two, kGet, Ber(kGetA)));
  {
    SCOPED_TRACE("every place held by a client that spoke: the newcomer's request is rejected");
    peers_.emplace_back(new Peer(server_->port()));
    Peer& three = *peers_.back();
    const Message* m = Call(three, kGet, Ber(kGetA));
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(MK_REJECT, m->kind);
    EXPECT_EQ(REJECT_INVOKE, m->problem_type);
    EXPECT_EQ(INVOKE_RESOURCE_LIMITATION, m->error_code);
    const std::string three_address = PeerText(three);
    EXPECT_TRUE(DispatchUntil([&] { return three.closed; }, 5000)) << "it is closed after a moment";
    EXPECT_EQ(1ul, server_->stats().clients_refused);
    EXPECT_NE(std::string::npos, LogText().find("warning: client " + three_address + " refused: no room, 2 clients already"))
        << LogText();
    EXPECT_EQ(kNotFound, CallReply(one, kGet, Ber(kGetA)));
  }
  {
    SCOPED_TRACE("a place held by a connection that never sent a whole PDU goes to the newcomer");
    one.conn().close();
    ASSERT_TRUE(DispatchUntil([&] { return server_->client_count() == 1; }));
    Peer& silent = Connect();
    ASSERT_TRUE(silent.Send(Hex("a110")));  // part of a PDU only
    const std::string silent_address = PeerText(silent);
    Peer& four = Connect();
    EXPECT_TRUE(DispatchUntil([&] { return silent.closed; }));
    EXPECT_NE(std::string::npos,
              LogText().find("warning: client " + silent_address + " cut off: no whole PDU yet, and its place is wanted\n"))
        << LogText();
    // A client that closes its connection is no operator's concern: below the default level.
    EXPECT_EQ(std::string::npos, LogText().find(" gone: ")) << LogText();
    EXPECT_EQ(kNotFound, CallReply(four, kGet, Ber(kGetA)));
    EXPECT_EQ(kNotFound, CallReply(two, kGet, Ber(kGetA)));
    EXPECT_EQ(1ul, server_->stats().clients_displaced);
  }
}

TEST_F(ServerTest, StalledConnectionsAreCutOffAndIdleClientsKept) {
  settings_.stall_ms = 300;
  Start();
  Peer& talker = Connect();
  EXPECT_EQ(kNotFound, CallReply(talker, kGet, Ber(kGetA)));
  Peer& mute = Connect();
  Peer& partial = Connect();
  ASSERT_TRUE(partial.Send(Hex("a11002")));
  // A PDU in two parts, the second well within the bound, is whole in time.
  Peer& slow = Connect();
  const DataUnit pdu = Request(77, kGet, Ber(kGetA));
  ASSERT_TRUE(slow.Send(pdu.fragment(0, 5).copy()));
  ASSERT_TRUE(NothingArrives([&] { return slow.closed; }, 100));
  ASSERT_TRUE(slow.Send(pdu.fragment(5, pdu.size() - 5).copy()));
  ASSERT_NE(nullptr, slow.Wait(77));

  const std::string mute_address = PeerText(mute), partial_address = PeerText(partial);
  ASSERT_TRUE(DispatchUntil([&] { return mute.closed && partial.closed; }, 5000));
  EXPECT_EQ(2ul, server_->stats().clients_stalled);
  const std::string log = LogText();
  EXPECT_NE(std::string::npos,
            log.find("warning: client " + mute_address + " cut off: no whole PDU in the 300 ms after it connected\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("warning: client " + partial_address + " cut off: part of a PDU held for 300 ms\n"))
      << log;
  // Having spoken, an idle client is not cut off, however long it keeps quiet.
  EXPECT_TRUE(NothingArrives([&] { return talker.closed || slow.closed; }, 800));
  EXPECT_EQ(kNotFound, CallReply(talker, kGet, Ber(kGetA)));
  EXPECT_EQ(2u, server_->client_count());
}

}  // namespace
}  // namespace srvtest
