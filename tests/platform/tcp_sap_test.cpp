// The transport over real TCP on 127.0.0.1, everything on the one
// dispatcher: PduConnection's framing, closing and re-entrancy, and TcpSAP
// against a small name-server stand-in built on PduConnection.
//
// Waits are bounded (DispatchUntil), so a fault fails a test instead of hanging
// it; no assertion depends on timing beyond generous deadlines.
#include <qxp/address.h>
#include <qxp/cmip_pdu.h>
#include <qxp/pdu_conn.h>
#include <qxp/ber_writer.h>
#include <qxp/ns_object.h>
#include <qxp/tcp_sap.h>

#include <gtest/gtest.h>

#include "common/dispatch_wait.h"
#include "common/hex_values.h"
#include "common/ns_messages.h"
#include "tcp_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tcptest;

// ---------------------------------------------------------------------------
// PduConnection

// Pair: a PduConnection under test and the raw socket of its peer.
struct Pair {
  // Held by pointer so that a test can destroy or replace the connection, even from inside one of
  // its callbacks.
  std::unique_ptr<PduConnection> conn;
  // The accepted socket, used raw by the tests. A test that closes it sets it back to -1, or the
  // destructor would close the same number again.
  int peer = -1;
  std::vector<DataUnit> pdus;
  // A count rather than a flag, so that tests can tell a close reported once from one reported
  // twice.
  int closed = 0;
  std::string reason;
  // Called after the PDU has been appended, so pdus.size() already includes the one being handled.
  std::function<void(const DataUnit&)> on_pdu;

  // Makes both ends on the calling thread: a temporary listener takes one connection while
  // dispatcher rounds run the accept and finish the connect. The listener goes when the
  // constructor returns; the accepted socket stays in peer.
  explicit Pair(const PduLimits& limits = PduLimits()) {
    int accepted = -1;
    TcpListener l("127.0.0.1", 0, [&accepted](int fd, const std::string&) { accepted = fd; });
    bool in_progress = false;
    U32 ip;
    u_short port;
    EXPECT_TRUE(tcp_parse_endpoint(("127.0.0.1:" + std::to_string(l.port())).c_str(), ip, port));
    const int fd = tcp_connect(ip, port, &in_progress);
    EXPECT_GE(fd, 0);
    conn.reset(new PduConnection(
        fd, in_progress,
        [this](const DataUnit& pdu) {
          pdus.push_back(pdu);
          if (on_pdu) on_pdu(pdu);
        },
        [this](const std::string& r) {
          ++closed;
          reason = r;
        },
        limits));
    EXPECT_TRUE(DispatchUntil([&] { return accepted >= 0; }));
    peer = accepted;
    // Tests start from an established connection; a send made while still connecting would only be
    // queued.
    EXPECT_TRUE(DispatchUntil([this] { return !conn->connecting(); }));
  }
  ~Pair() {
    if (peer >= 0) close(peer);
  }
  void peer_write(const DataUnit& d) {
    // The whole unit has to go in one call, as there is no loop for the rest. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE that would end the test
    // program.
    ASSERT_EQ(static_cast<ssize_t>(d.size()), ::send(peer, d.bytes(), d.size(), MSG_NOSIGNAL));
  }
};

TEST(PduConnection, CutsTheStreamIntoPdusWhateverTheWritesLookLike) {
  // Short and long definite lengths (X.690 8.1.3.4, 8.1.3.5), one with a
  // non-minimal long form, which BER allows.
  const std::vector<std::string> pdus = {"a203020101", "a100", "a2820130" + std::string(0x130 * 2, '5'),
                                         "a181030201ff", "a4060201ff800100"};
  std::string all;
  for (const std::string& p : pdus) all += p;
  const DataUnit stream = Hex(all);
  // One byte at a time splits every header and length field, seven bytes put the cuts inside and
  // across PDUs, and the whole stream (5 + 2 + 308 + 6 + 8 = 329 bytes) brings all five PDUs at
  // once.
  for (std::size_t chunk : {std::size_t(1), std::size_t(7), stream.size()}) {
    SCOPED_TRACE(chunk);
    Pair p;
    for (std::size_t off = 0; off < stream.size(); off += chunk) {
      p.peer_write(stream.fragment(off, chunk));
      // A round between small writes lets the connection read the pieces separately; otherwise
      // they could gather in the socket and arrive as one block.
      if (chunk < 10) D().dispatch_once(false);
    }
    ASSERT_TRUE(DispatchUntil([&] { return p.pdus.size() == pdus.size(); }));
    for (std::size_t i = 0; i < pdus.size(); ++i) EXPECT_EQ(Hex(pdus[i]), p.pdus[i]) << i;
    // The last PDU ends exactly where the stream does, so a leftover byte would mean a wrongly
    // computed length.
    EXPECT_EQ(0u, p.conn->input_buffered());
    EXPECT_TRUE(p.conn->is_open());
  }
}

TEST(PduConnection, CorkedPdusLeaveTogetherInOrderAtTheLastUncork) {
  Pair p;
  // peer_bytes: what the peer can read now, without waiting.
  auto peer_bytes = [&p] {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(p.peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  };
  const std::vector<std::string> pdus = {"a203020101", "a100", "a4060201ff800100"};
  p.conn->cork();
  p.conn->cork();
  for (const std::string& x : pdus) ASSERT_TRUE(p.conn->send(Hex(x)));
  // Corks nest: after two cork calls the first uncork still holds everything back.
  p.conn->uncork();
  struct pollfd readable = {p.peer, POLLIN, 0};
  EXPECT_EQ(0, ::poll(&readable, 1, 20)) << "written while still corked";
  // 5 + 2 + 8 bytes, the three PDUs whole and unsent.
  EXPECT_EQ(15u, p.conn->output_queued());
  p.conn->uncork();
  EXPECT_FALSE(p.conn->corked());
  // The last uncork writes at once; no dispatcher round has run since the sends.
  EXPECT_EQ(0u, p.conn->output_queued());
  std::string got;
  // TCP may hand the 15 bytes over in pieces, so they are gathered in up to 500 short polls, about
  // five seconds at most.
  for (int i = 0; i < 500 && got.size() < 15; ++i) {
    readable.revents = 0;
    ::poll(&readable, 1, 10);
    got += peer_bytes();
  }
  const DataUnit want = Hex("a203020101a100a4060201ff800100");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(want.bytes()), want.size()), got);
  // Uncorked, a send writes at once again.
  ASSERT_TRUE(p.conn->send(Hex("a100")));
  // Zero right after send, with no round in between, shows that the bytes went straight to the
  // socket.
  EXPECT_EQ(0u, p.conn->output_queued());
}

TEST(PduConnection, FramingViolationsCloseAfterThePdusBeforeThem) {
  struct Row {
    const char* name;
    std::string bad;
    const char* reason;
  };
  PduLimits lim;
  // A low limit, so that a declared length of 1 MiB (hex 100000) breaks it by the header alone.
  lim.max_pdu = 4096;
  const std::vector<Row> rows = {
      {"indefinite length", "a180020101 0000", "indefinite"},
      {"high tag number form", "bf1f0100", "high-tag-number"},
      // Refused from the header alone: the 1 MiB contents never come.
      {"declared length over the limit", "a18310 0000", "limit of 4096"},
      {"five length octets", "a1850000000001", "bad length"},
      {"end-of-contents as a PDU", "0000", "bad tag"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Pair p(lim);
    // A good PDU goes ahead of each bad one. It must still be delivered, which the count of 1
    // below checks.
    p.peer_write(Hex("a203020101"));
    p.peer_write(Hex(r.bad));
    ASSERT_TRUE(DispatchUntil([&] { return p.closed == 1; }));
    EXPECT_NE(std::string::npos, p.reason.find(r.reason)) << p.reason;
    EXPECT_EQ(1u, p.pdus.size());
    EXPECT_FALSE(p.conn->is_open());
    // The reason handed to on_closed stays readable on the connection afterwards.
    EXPECT_EQ(p.reason, p.conn->close_reason());
    EXPECT_FALSE(p.conn->send(Hex("a203020101")));
  }
  {
    SCOPED_TRACE("a PDU of exactly the limit passes, one byte more does not");
    Pair p(lim);
    // The limit counts the header too: four header bytes and hex 0ffc = 4092 of contents make
    // 4096. With 0ffd the total is 4097, and that is refused.
    const std::string body((4096 - 4) * 2, '0');
    p.peer_write(Hex("a1820ffc" + body));
    ASSERT_TRUE(DispatchUntil([&] { return p.pdus.size() == 1; }));
    p.peer_write(Hex("a1820ffd" + body + "00"));
    ASSERT_TRUE(DispatchUntil([&] { return p.closed == 1; }));
    EXPECT_NE(std::string::npos, p.reason.find("4097 bytes")) << p.reason;
  }
}

TEST(PduConnection, PeerCloseDeliversWhatCameFirst) {
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial);
    Pair p;
    p.peer_write(Hex("a203020101a203020102a203020103"));
    // The header promises three content octets and only one follows, so the stream ends in the
    // middle of a PDU and the reason says so.
    if (partial) p.peer_write(Hex("a20302"));
    close(p.peer);
    // The socket is closed already; -1 keeps the destructor from closing that number a second
    // time.
    p.peer = -1;
    ASSERT_TRUE(DispatchUntil([&] { return p.closed == 1; }));
    EXPECT_EQ(3u, p.pdus.size());
    EXPECT_EQ(partial ? "connection closed by peer inside a PDU" : "connection closed by peer", p.reason);
    // Further rounds for 50 ms must not report the same close again.
    EXPECT_TRUE(NothingArrives([&] { return p.closed != 1; }, 50)) << "closed once";
  }
}

TEST(PduConnection, PeerThatDoesNotReadIsCutOffAndToldFromTheDispatcher) {
  PduLimits lim;
  // Room for 64 of the 4096-byte PDUs used here, on top of what the sockets' own buffers take.
  lim.max_output = 256 * 1024;
  Pair p(lim);
  const DataUnit pdu = Hex("a1820ffc" + std::string((4096 - 4) * 2, '0'));
  int sent = 0;
  // No dispatcher round runs in this loop, and the peer never reads. Once the socket takes no
  // more, each send adds to the queue until one would pass max_output and returns false.
  while (p.conn->send(pdu)) {
    ++sent;
    ASSERT_LT(sent, 100000) << "the output queue never filled";
  }
  EXPECT_FALSE(p.conn->is_open());
  EXPECT_NE(std::string::npos, p.conn->close_reason().find("output queue")) << p.conn->close_reason();
  EXPECT_EQ(0, p.closed);  // not inside send()
  ASSERT_TRUE(DispatchUntil([&] { return p.closed == 1; }));
  // The owner hears of the close only in a later round, with the same reason the connection
  // already showed when send failed.
  EXPECT_EQ(p.conn->close_reason(), p.reason);
}

// A round that has to wait on a connection's (non-blocking) socket: what the peer writes
// meanwhile, a timer that falls due and the peer's close each end the wait.
TEST(PduConnection, AWaitingRoundEndsOnInputTimersAndClose) {
  using namespace std::chrono_literals;
  Pair p;
  // The waits below mean something only on a non-blocking socket, where the wait is the
  // dispatcher's and not a blocked read.
  EXPECT_NE(0, ::fcntl(p.conn->fd(), F_GETFL) & O_NONBLOCK);
  // Each round may sleep up to five seconds, much longer than the events below take, so a round
  // that overlooked its event would show as a delay or a failure. The ten-second end keeps a fault
  // from hanging the test.
  auto bounded = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < end) D().dispatch_once(true, 5000);
    return done();
  };
  // The thread touches only the raw socket; the dispatcher and the connection stay with the test's
  // thread. The first write ends one byte into the second PDU, so the connection has to keep that
  // byte and wait again for the rest.
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    p.peer_write(Hex("a203020101a2"));
    std::this_thread::sleep_for(20ms);
    p.peer_write(Hex("03020102"));
  });
  EXPECT_TRUE(bounded([&] { return p.pdus.size() == 2; }));
  // Joined before p is used further, because the thread holds a reference to it.
  writer.join();
  EXPECT_EQ(Hex("a203020102"), p.pdus.back());

  bool fired = false;
  const auto t0 = std::chrono::steady_clock::now();
  D().add_timer(300ms, [&] { fired = true; });
  EXPECT_TRUE(bounded([&] { return fired; }));
  const auto late = std::chrono::steady_clock::now() - t0;
  // One millisecond of slack below the 300 for rounding.
  EXPECT_GE(late, 299ms);
  // The round was allowed to sleep 5000 ms, so ending within a second shows that the due timer cut
  // the wait short.
  EXPECT_LT(late, 1000ms);

  // Shutting down the writing side sends the end of the stream but leaves the descriptor open, so
  // the destructor can still close it.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    ::shutdown(p.peer, SHUT_WR);
  });
  EXPECT_TRUE(bounded([&] { return p.closed == 1; }));
  closer.join();
  EXPECT_EQ("connection closed by peer", p.reason);
}

TEST(PduConnection, OwnerMayDestroyItFromInsideItsCallbacks) {
  {
    Pair p;
    // The handler destroys the connection while two more PDUs from the same write may be waiting.
    // They must not be delivered, so the count stays at 1.
    p.on_pdu = [&p](const DataUnit&) { p.conn.reset(); };
    p.peer_write(Hex("a203020101a203020102a203020103"));
    ASSERT_TRUE(DispatchUntil([&] { return !p.conn; }));
    EXPECT_TRUE(NothingArrives([&] { return p.pdus.size() != 1; }, 50));
  }
  {
    // Destroyed from on_closed, reported after a framing violation.
    Pair p;
    // The callback gets the address of the owning pointer, because the connection it has to
    // destroy is only being made in the next statement.
    std::unique_ptr<PduConnection>* holder = &p.conn;
    // dup gives the replacement a descriptor of its own. It is built before reset destroys the old
    // connection, so the TCP connection stays open throughout.
    p.conn.reset(new PduConnection(dup(p.conn->fd()), false, nullptr,
                                   [holder](const std::string&) { holder->reset(); }));
    p.peer_write(Hex("a180"));
    ASSERT_TRUE(DispatchUntil([&] { return !p.conn; }));
  }
}

TEST(PduConnection, FloodWhileACallbackWaitsIsDeliveredInOrder) {
  // The first PDU's handler waits in nested rounds until every other PDU
  // has been delivered (and, in the second run, the peer has closed): the
  // ones already buffered come from the posted drain, later ones as they
  // arrive, with reading paused and resumed when the buffer fills.
  for (bool peer_closes : {false, true}) {
    SCOPED_TRACE(peer_closes);
    PduLimits lim;
    // A small PDU limit keeps the bound on buffered input, checked below, far under the total
    // sent, so reading has to pause.
    lim.max_pdu = 64;
    Pair p(lim);
    const std::size_t n = 100000;  // about 400 KB, more than the input buffer takes
    // A PduConnection writes for the peer because it queues what the socket will not take; a plain
    // blocking write of this much could stall the single thread that must also read it.
    std::unique_ptr<PduConnection> writer(new PduConnection(dup(p.peer), false, nullptr, nullptr));
    auto done = [&] {
      // Closes only when all output has left. The writer works on a duplicate descriptor, so both
      // it and p.peer must be closed before the stream ends for the other side.
      if (peer_closes && writer && writer->output_queued() == 0) {
        writer.reset();
        close(p.peer);
        p.peer = -1;
      }
      return p.pdus.size() == n && (!peer_closes || p.closed == 1);
    };
    bool waited = false;
    std::size_t most_buffered = 0;
    p.on_pdu = [&](const DataUnit&) {
      most_buffered = std::max(most_buffered, p.conn->input_buffered());
      // Only the first PDU waits, and the rest arrive in rounds nested inside its handler. waited
      // becomes true only if they all came before that handler returned.
      if (p.pdus.size() == 1) waited = DispatchUntil(done);
    };
    for (std::size_t i = 0; i < n; ++i) {
      Asn1Value v;
      ASSERT_TRUE(v.encode_int(Asn1Tag(ASN1_CONTEXT, 2), static_cast<I32>(i)));  // primitive: framed all the same
      ASSERT_TRUE(writer->send(v.encoding()));
    }
    ASSERT_TRUE(DispatchUntil(done));
    EXPECT_TRUE(waited);
    // Input may hold one PDU of the limit plus 128 KiB: 64 + 131072 = 131136 bytes, well short of
    // the whole flood.
    EXPECT_LE(most_buffered, lim.max_pdu + 128u * 1024u);
    for (std::size_t i = 0; i < n; ++i) {
      Asn1Value v;
      I32 got = -1;
      ASSERT_TRUE(Asn1Value::parse(p.pdus[i], v) && v.decode_int(got));
      // Each PDU carries its own index, so a lost, repeated or reordered one shows at its
      // position.
      ASSERT_EQ(static_cast<I32>(i), got);
    }
    EXPECT_EQ(peer_closes ? 1 : 0, p.closed);
    EXPECT_EQ(peer_closes ? "connection closed by peer" : "", p.reason);
  }
}

TEST(PduConnection, ConnectFailureIsReportedThroughOnClosed) {
  U32 ip;
  u_short port;
  ASSERT_TRUE(tcp_parse_endpoint(("127.0.0.1:" + std::to_string(dead_port())).c_str(), ip, port));
  bool in_progress = false;
  std::string why;
  const int fd = tcp_connect(ip, port, &in_progress, &why);
  // A refusal may be known before tcp_connect returns, or only later through the dispatcher. Both
  // are correct, so the test accepts either path.
  if (fd < 0) {
    EXPECT_NE(std::string::npos, why.find("refused")) << why;  // refused at once: also fine
    return;
  }
  // Starts empty and is filled by on_closed, so its being non-empty is what ends the wait.
  std::string reason;
  PduConnection c(fd, in_progress, nullptr, [&](const std::string& r) { reason = r; });
  EXPECT_TRUE(c.send(Hex("a203020101")));  // queued while connecting
  ASSERT_TRUE(DispatchUntil([&] { return !reason.empty(); }));
  EXPECT_NE(std::string::npos, reason.find("connect failed")) << reason;
}

TEST(TcpHelpers, EndpointText) {
  struct Row {
    const char* text;
    bool ok;
    u_short port;
  };
  // Lets the row with a host name pass without any name lookup outside the test.
  set_host_override("ns.example", "10.1.2.3");
  for (const Row& r : {Row{"127.0.0.1:5581", true, 5581}, Row{"ns.example:7", true, 7}, Row{"127.0.0.1", false, 0},
                       Row{"127.0.0.1:0", false, 0}, Row{"127.0.0.1:65536", false, 0}, Row{":5581", false, 0},
                       Row{"127.0.0.1:55x", false, 0}, Row{"", false, 0}}) {
    SCOPED_TRACE(r.text);
    // 99 is the port of no row, so finding it after a refusal shows that the output was left
    // untouched.
    U32 ip = 99;
    u_short port = 99;
    std::string why;
    EXPECT_EQ(r.ok, tcp_parse_endpoint(r.text, ip, port, &why)) << why;
    EXPECT_EQ(r.ok ? r.port : 99, port);
  }
  // The override is not tied to this test's scope and would otherwise stay in force for later
  // ones.
  clear_host_overrides();
  EXPECT_EQ(-1, tcp_listen("not-an-address", 0));
}

TEST(TcpListener, TakesOverAListeningSocketAndAcceptsWithoutBlocking) {
  // Bound and listening elsewhere (a service manager's), blocking as such a socket comes: the
  // listener makes it non-blocking, or its accept loop would wait once the queue is empty.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(fd, 4));
  std::vector<int> accepted;
  TcpListener l(fd, [&](int c, const std::string&) { accepted.push_back(c); });
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_NE(0, l.port());
  EXPECT_NE(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_NE(0, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  for (int i = 0; i < 2; ++i) {
    bool in_progress = false;
    const int c = tcp_connect(htonl(INADDR_LOOPBACK), l.port(), &in_progress);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(DispatchUntil([&] { return accepted.size() == static_cast<std::size_t>(i + 1); }));
    ::close(c);
  }
  for (int c : accepted) ::close(c);

  // What cannot listen is refused, and closed: the listener owned it from the start.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "a datagram socket" : "a socket already connected");
    int s = ::socket(AF_INET, type, 0);
    if (type == SOCK_STREAM) {
      bool in_progress = false;
      ::close(s);
      s = tcp_connect(htonl(INADDR_LOOPBACK), l.port(), &in_progress);
      ASSERT_TRUE(DispatchUntil([&] { return accepted.size() == 3; }));
      ::close(accepted.back());
    }
    TcpListener bad(s, [](int c, const std::string&) { ::close(c); });
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(std::string::npos, bad.error().find("listen")) << bad.error();
    EXPECT_EQ(-1, ::fcntl(s, F_GETFD)) << "not closed";
  }
}

// ---------------------------------------------------------------------------
// TcpSAP

TEST(TcpSAP, RequestAndResponse) {
  TestServer server;
  TcpSAP sap(server.settings());
  Waiter w(sap);
  Message* req = ns_request(sap);
  // Taken before send, which takes over the message.
  const I32 id = req->invoke_id;
  ASSERT_EQ(TRUE, sap.send(req, w.cb()));
  EXPECT_FALSE(w.completed);  // never inside send()
  ASSERT_TRUE(w.wait());
  EXPECT_EQ(1, w.calls);
  ASSERT_EQ(TRUE, w.received);
  EXPECT_EQ(MK_RESULT, w.resp->kind);
  EXPECT_EQ(id, w.resp->invoke_id);
  EXPECT_EQ(int_value(id), w.resp->reply_info);
  EXPECT_EQ(0u, sap.outstanding());
  // The sync that opens the connection is recorded in server.syncs, so the request stands alone
  // here.
  ASSERT_EQ(1u, server.received.size());
  const Message& got = *server.received[0];
  EXPECT_EQ(MT_ACTION, got.type);
  EXPECT_EQ(0, got.unconfirmed);  // operation 7
  EXPECT_EQ(Ber("300406022a03"), got.action_info);
}

TEST(TcpSAP, ManyOutstandingAnsweredOutOfOrder) {
  TestServer server;
  // Plain pointers are enough: the server owns its connections and received messages through smart
  // pointers, so they stay put when its vectors grow.
  std::vector<std::pair<TestServer::Conn*, const Message*>> held;
  server.on_request = [&](TestServer::Conn& c, const Message& m) { held.emplace_back(&c, &m); };
  TcpSAP sap(server.settings());
  const int n = 25;
  std::vector<std::unique_ptr<Waiter>> ws;
  for (int i = 0; i < n; ++i) {
    ws.emplace_back(new Waiter(sap));
    ASSERT_EQ(TRUE, sap.send(ns_request(sap), ws.back()->cb()));
  }
  // All 25 count from the moment of send, though no round has run yet to carry any of them to the
  // server.
  EXPECT_EQ(static_cast<std::size_t>(n), sap.outstanding());
  ASSERT_TRUE(DispatchUntil([&] { return held.size() == static_cast<std::size_t>(n); }));
  // Answers go out last request first, each with its own number: waiter 24 should get 1024 and
  // waiter 0 should get 1000. Matching by order of arrival instead of invoke id would mix them up.
  for (int i = n - 1; i >= 0; --i) server.answer(*held[i].first, *held[i].second, int_value(1000 + i));
  ASSERT_TRUE(DispatchUntil([&] {
    for (auto& w : ws)
      if (!w->completed) return false;
    return true;
  }));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(TRUE, ws[i]->received) << i;
    EXPECT_EQ(int_value(1000 + i), ws[i]->resp->reply_info) << i;
  }
  // Requests made while the first connect is under way must share it, not start connections of
  // their own.
  EXPECT_EQ(1u, sap.connect_count());
}

TEST(TcpSAP, NestedWaitsEndInnerFirst) {
  TestServer server;
  TcpSAP sap(server.settings());
  Waiter outer(sap), inner(sap);
  bool inner_done_inside = false;
  outer.in_callback = [&] {
    // A request sent from inside another's callback, and waited for there.
    ASSERT_EQ(TRUE, sap.send(ns_request(sap), inner.cb()));
    // Waits while the outer callback is still on the stack, so the inner answer can only come from
    // a nested round.
    inner_done_inside = inner.wait();
  };
  ASSERT_EQ(TRUE, sap.send(ns_request(sap), outer.cb()));
  ASSERT_TRUE(outer.wait());
  EXPECT_TRUE(inner_done_inside);
  EXPECT_EQ(TRUE, outer.received);
  EXPECT_EQ(TRUE, inner.received);
  // Greater depth is the proof of nesting; both requests succeeding would not show it.
  EXPECT_GT(inner.depth, outer.depth);
}

TEST(TcpSAP, ResponseBufferedBehindANotificationReachesAWaitInsideItsHandler) {
  // The server writes an event report and the response to A back to back;
  // the event handler waits for A. A's response is already in the input
  // buffer, so only the connection's posted drain can deliver it.
  TestServer server;
  std::vector<std::pair<TestServer::Conn*, const Message*>> held;
  server.on_request = [&](TestServer::Conn& c, const Message& m) { held.emplace_back(&c, &m); };
  TcpSAP sap(server.settings());
  Waiter a(sap);
  bool a_done_in_handler = false;
  int events = 0;
  // The report comes first in the stream, so the handler is entered while A's response is still
  // undelivered behind it.
  sap.set_event_handler([&](Message&) {
    ++events;
    a_done_in_handler = a.wait(5000);
  });
  ASSERT_EQ(TRUE, sap.send(ns_request(sap), a.cb()));
  ASSERT_TRUE(DispatchUntil([&] { return held.size() == 1; }));
  MessagePtr ev = event_report(70, 1, Ber("a8023100"));
  MessagePtr resp = MakeMessage(MK_RESULT, MT_ACTION, held[0].second->invoke_id);
  resp->action_type = held[0].second->action_type;
  resp->reply_info = int_value(5);
  DataUnit both = Encoded(*ev);
  // Both PDUs go in one send, so that they can reach the client in one read and the response lies
  // buffered behind the report.
  ASSERT_TRUE(both.append(Encoded(*resp)));
  ASSERT_TRUE(held[0].first->link->send(both));
  ASSERT_TRUE(a.wait());
  EXPECT_EQ(1, events);
  // A was completed while the handler was still running. Had that wait timed out, the later a.wait
  // could still succeed, so this flag is the real check.
  EXPECT_TRUE(a_done_in_handler);
  EXPECT_EQ(TRUE, a.received);
}

TEST(TcpSAP, ServerClosingMidRequestEndsEveryOutstandingRequest) {
  TestServer server;
  server.on_request = [&](TestServer::Conn&, const Message&) {
    // The server records a request before calling on_request, so the count already includes the
    // current one. All three are with the server when the connection drops.
    if (server.requests() == 3) server.drop_all();
  };
  TcpSAP sap(server.settings());
  std::vector<std::unique_ptr<Waiter>> ws;
  for (int i = 0; i < 3; ++i) {
    ws.emplace_back(new Waiter(sap));
    ASSERT_EQ(TRUE, sap.send(ns_request(sap), ws.back()->cb()));
  }
  ASSERT_TRUE(DispatchUntil([&] { return ws[0]->completed && ws[1]->completed && ws[2]->completed; }));
  for (auto& w : ws) {
    // Each waiter is called once, with no response; a second call would reach a record whose
    // operation is already over.
    EXPECT_EQ(1, w->calls);
    EXPECT_EQ(FALSE, w->received);
  }
  EXPECT_EQ(0u, sap.outstanding());
  EXPECT_FALSE(sap.connected());
  EXPECT_NE(std::string::npos, sap.last_close_reason().find("closed by peer")) << sap.last_close_reason();

  // The next request connects again.
  server.on_request = [&](TestServer::Conn& c, const Message& m) { server.answer(c, m, int_value(1)); };
  Waiter again(sap);
  ASSERT_EQ(TRUE, sap.send(ns_request(sap), again.cb()));
  ASSERT_TRUE(again.wait());
  EXPECT_EQ(TRUE, again.received);
  // One connection for the three lost requests and one for this request; the loss itself starts no
  // new connect.
  EXPECT_EQ(2u, sap.connect_count());
  EXPECT_EQ(2u, server.conns.size());
}

TEST(TcpSAP, IdleConnectionTheServerClosedIsReplacedBeforeTheNextRequest) {
  // The name server goes away (restarts, say) while the application runs no dispatcher round:
  // its next request must go out on a new connection, not fail on the finished one.
  TestServer server;
  TcpSAP sap(server.settings());
  Waiter first(sap);
  ASSERT_EQ(TRUE, sap.send(ns_request(sap), first.cb()));
  ASSERT_TRUE(first.wait());
  server.drop_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the FIN arrives; nothing runs
  // Guards the case itself: the access point must still believe in the connection, so that the
  // next send is what has to find it finished.
  ASSERT_TRUE(sap.connected()) << "the close was noticed already: the case is not shown";
  Waiter next(sap);
  ASSERT_EQ(TRUE, sap.send(ns_request(sap), next.cb()));
  ASSERT_TRUE(next.wait());
  EXPECT_EQ(TRUE, next.received);
  // The second connection replaced the finished one, and the request succeeded without the caller
  // sending it again.
  EXPECT_EQ(2u, sap.connect_count());
}

TEST(TcpSAP, DeadlineEndsARequestAndALateAnswerIsDropped) {
  struct Row {
    I32 limit;
    int timeout_ms;
  };
  // An explicit limit, and the library's 2147483647 meaning the default.
  for (const Row& r : {Row{150, 20000}, Row{2147483647, 150}, Row{0, 150}}) {
    SCOPED_TRACE(r.limit);
    TestServer server;
    std::vector<std::pair<TestServer::Conn*, const Message*>> held;
    server.on_request = [&](TestServer::Conn& c, const Message& m) { held.emplace_back(&c, &m); };
    TcpSAP sap(server.settings(r.timeout_ms));
    Waiter w(sap);
    ASSERT_EQ(TRUE, sap.send(ns_request(sap), w.cb(), r.limit));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(FALSE, w.received);
    ASSERT_EQ(1u, held.size());
    // The request has already ended, so its invoke id is no longer outstanding and this answer
    // matches nothing.
    server.answer(*held[0].first, *held[0].second, int_value(1));
    EXPECT_TRUE(NothingArrives([&] { return w.calls != 1; }));
    EXPECT_TRUE(sap.connected());  // a late answer is no reason to give up the connection
  }
}

TEST(TcpSAP, EachRequestEndsAtItsOwnDeadlineWhateverWasSentBefore) {
  // The deadlines share one timer: a short deadline after a long one must still end on time,
  // a request answered in time must leave the next one its deadline, and requests that fall
  // due together end in the order they were sent.
  TestServer server;
  std::vector<std::pair<TestServer::Conn*, const Message*>> held;
  server.on_request = [&](TestServer::Conn& c, const Message& m) { held.emplace_back(&c, &m); };
  TcpSAP sap(server.settings(20000));
  Waiter slow(sap), quick(sap), answered(sap), later(sap), a(sap), b(sap);
  ASSERT_EQ(TRUE, sap.send(ns_request(sap), slow.cb()));
  // The timer is already set for slow, 20 seconds away, and has to be brought forward for this
  // deadline.
  ASSERT_EQ(TRUE, sap.send(ns_request(sap), quick.cb(), 150));
  ASSERT_TRUE(quick.wait(5000)) << "the later, shorter deadline ends its request";
  EXPECT_EQ(FALSE, quick.received);
  EXPECT_FALSE(slow.completed);

  ASSERT_EQ(TRUE, sap.send(ns_request(sap), answered.cb(), 100));
  // slow and quick were held before it, so the third entry belongs to answered.
  ASSERT_TRUE(DispatchUntil([&] { return held.size() == 3; }, 5000));
  server.answer(*held[2].first, *held[2].second, int_value(1));
  ASSERT_TRUE(answered.wait(5000));
  EXPECT_EQ(TRUE, answered.received);
  // The deadline of the answered request is gone by now; this one must still have a timer behind
  // it.
  ASSERT_EQ(TRUE, sap.send(ns_request(sap), later.cb(), 300));
  ASSERT_TRUE(later.wait(5000)) << "the deadline after an answered request still ends it";
  EXPECT_EQ(FALSE, later.received);

  std::vector<char> order;
  a.in_callback = [&] { order.push_back('a'); };
  b.in_callback = [&] { order.push_back('b'); };
  ASSERT_EQ(TRUE, sap.send(ns_request(sap), a.cb(), 50));
  ASSERT_EQ(TRUE, sap.send(ns_request(sap), b.cb(), 50));
  ASSERT_TRUE(b.wait(5000));
  // The two deadlines are equal in length and set one after the other, so the callbacks must come
  // in the order of the sends.
  EXPECT_EQ((std::vector<char>{'a', 'b'}), order);
  EXPECT_EQ(1, a.calls);
  EXPECT_FALSE(slow.completed) << "the long deadline is still running";
  EXPECT_EQ(1u, sap.outstanding());
}

TEST(TcpSAP, UnreachableServerEndsTheRequestFromTheDispatcher) {
  TcpSAP::Settings s;
  s.address = "127.0.0.1:" + std::to_string(dead_port());
  TcpSAP sap(s);
  Waiter w(sap);
  // The send is accepted even if the connect is refused at once; the failure arrives through the
  // callback, in a round.
  ASSERT_EQ(TRUE, sap.send(ns_request(sap), w.cb()));
  EXPECT_FALSE(w.completed);
  ASSERT_TRUE(w.wait());
  EXPECT_EQ(FALSE, w.received);
  EXPECT_EQ(0u, sap.outstanding());
}

TEST(TcpSAP, SendRefusesWhatItCannotQueueAndNeverCallsBack) {
  TestServer server;
  TcpSAP sap(server.settings());
  Waiter pending(sap);
  server.on_request = [](TestServer::Conn&, const Message&) {};  // never answers
  Message* first = ns_request(sap);
  // Kept for the row that reuses it while this request is still waiting.
  const I32 id = first->invoke_id;
  ASSERT_EQ(TRUE, sap.send(first, pending.cb()));

  struct Row {
    const char* name;
    // A function rather than a message, so each one is made just before its send and takes its
    // invoke id then.
    std::function<Message*()> make;
  };
  const std::vector<Row> rows = {
      {"null message", [] { return static_cast<Message*>(nullptr); }},
      {"a result is not a request",
       [&] {
         Message* m = ns_request(sap);
         m->kind = MK_RESULT;
         return m;
       }},
      {"no object class",
       [&] {
         Message* m = ns_request(sap);
         m->object_class.clear();
         return m;
       }},
      {"invoke id already outstanding",
       [&] {
         Message* m = ns_request(sap);
         m->invoke_id = id;
         return m;
       }},
      {"PDU above max_pdu",
       [&] {
         Message* m = ns_request(sap);
         Asn1Value big;
         EXPECT_TRUE(big.encode_octets(TAG_OCTSTR, DataUnit(2u * 1024u * 1024u, nullptr)));
         m->action_info = big;
         return m;
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Waiter w(sap);
    // FALSE is the whole report. A callback as well would tell the caller of the same failure
    // twice, so none may follow.
    EXPECT_EQ(FALSE, sap.send(r.make(), w.cb()));
    EXPECT_TRUE(NothingArrives([&] { return w.calls != 0; }, 20));
  }
  // Only the first request is left: no refused one was counted, and the one reusing its id did not
  // displace it.
  EXPECT_EQ(1u, sap.outstanding());
  for (const char* bad : {"no-port", "127.0.0.1:0", "999.1.1.1:5581"}) {
    SCOPED_TRACE(bad);
    TcpSAP::Settings s;
    s.address = bad;
    TcpSAP other(s);
    Waiter w(other);
    // With these addresses not even a connect can be started, so send itself returns FALSE. A
    // connection that is merely refused is reported later, from the dispatcher.
    EXPECT_EQ(FALSE, other.send(ns_request(other), w.cb()));
    EXPECT_TRUE(NothingArrives([&] { return w.calls != 0; }, 20));
  }
}

TEST(TcpSAP, NotificationsReachTheHandlerAndConfirmedOnesAreAnswered) {
  TestServer server;
  TcpSAP sap(server.settings());
  std::vector<MessagePtr> events;
  sap.set_event_handler([&](Message& m) {
    // What the checks need is copied out, so nothing relies on the handler's message after the
    // handler has returned.
    MessagePtr copy(Message::new_message(m.type));
    copy->kind = m.kind;
    copy->unconfirmed = m.unconfirmed;
    copy->event_type = m.event_type;
    copy->event_info = m.event_info;
    events.push_back(std::move(copy));
  });
  Waiter w(sap);
  ASSERT_EQ(TRUE, sap.send(ns_request(sap), w.cb()));  // connects
  ASSERT_TRUE(w.wait());
  const Asn1Value info = Ber("a80731053003 06012a");
  server.send(server.last(), *event_report(40, 1, info));
  server.send(server.last(), *event_report(41, 0, info));
  // Two received messages: the request that opened the connection and the answer to report 41.
  ASSERT_TRUE(DispatchUntil([&] { return events.size() == 2 && server.received.size() == 2; }));
  for (const MessagePtr& e : events) {
    EXPECT_EQ(MT_EVENT_REPORT, e->type);
    EXPECT_EQ(Ber("86055903020a01"), e->event_type);
    EXPECT_EQ(info, e->event_info);
  }
  EXPECT_EQ(1, events[0]->unconfirmed);
  EXPECT_EQ(0, events[1]->unconfirmed);
  // Only the confirmed report (41) was answered: a bare result.
  const Message& ack = *server.received[1];
  EXPECT_EQ(MK_RESULT, ack.kind);
  EXPECT_EQ(41, ack.invoke_id);
  EXPECT_TRUE(ack.reply_info.empty());

  // Without a handler, a confirmed report is still answered; an action
  // invoked by the peer is rejected.
  sap.set_event_handler(nullptr);
  server.send(server.last(), *event_report(42, 0, info));
  MessagePtr act(ns_request(sap));
  act->invoke_id = 43;
  server.send(server.last(), *act);
  // The two from before, then the result for 42 and the reject for 43.
  ASSERT_TRUE(DispatchUntil([&] { return server.received.size() == 4; }));
  EXPECT_EQ(MK_RESULT, server.received[2]->kind);
  EXPECT_EQ(42, server.received[2]->invoke_id);
  EXPECT_EQ(MK_REJECT, server.received[3]->kind);
  EXPECT_EQ(43, server.received[3]->invoke_id);
  EXPECT_EQ(REJECT_INVOKE, server.received[3]->problem_type);
  EXPECT_EQ(INVOKE_UNRECOGNIZED_OPERATION, server.received[3]->error_code);

  // An unconfirmed report nobody listens for is dropped unread: one whose argument is not
  // even readable draws no reject. The confirmed report after it is answered as always.
  server.send(server.last(), *event_report(44, 1, info));
  EXPECT_TRUE(server.last().link->send(Hex("a108020145020100" "0400")));
  server.send(server.last(), *event_report(46, 0, info));
  ASSERT_TRUE(DispatchUntil([&] { return server.received.size() == 5; }));
  // PDUs keep their order on the connection, so a reject of the unreadable report would have come
  // before the result for 46. The short wait also rules out one that comes after it.
  ASSERT_TRUE(NothingArrives([&] { return server.received.size() != 5; }, 20));
  EXPECT_EQ(MK_RESULT, server.received[4]->kind);
  EXPECT_EQ(46, server.received[4]->invoke_id);
  // With a handler the same unreadable report is rejected: it was read.
  sap.set_event_handler([&](Message&) {});
  EXPECT_TRUE(server.last().link->send(Hex("a108020147020100" "0400")));
  ASSERT_TRUE(DispatchUntil([&] { return server.received.size() == 6; }));
  EXPECT_EQ(MK_REJECT, server.received[5]->kind);
  sap.set_event_handler(nullptr);
}

TEST(TcpSAP, ErrorsRejectsAndUnreadableAnswersEndTheirRequests) {
  TestServer server;
  std::vector<std::pair<TestServer::Conn*, const Message*>> held;
  server.on_request = [&](TestServer::Conn& c, const Message& m) { held.emplace_back(&c, &m); };
  TcpSAP sap(server.settings());
  Waiter err(sap), rej(sap), bad(sap), later(sap);
  for (Waiter* w : {&err, &rej, &bad, &later}) ASSERT_EQ(TRUE, sap.send(ns_request(sap), w->cb()));
  ASSERT_TRUE(DispatchUntil([&] { return held.size() == 4; }));
  // All four requests went over one connection, so any held entry gives it.
  TestServer::Conn& c = *held[0].first;
  MessagePtr e = MakeMessage(MK_ERROR, MT_NONE, held[0].second->invoke_id);
  e->error_code = CMIP_ERR_NO_SUCH_ACTION;
  server.send(c, *e);
  MessagePtr j = MakeMessage(MK_REJECT, MT_NONE, held[1].second->invoke_id);
  j->problem_type = REJECT_INVOKE;
  j->error_code = INVOKE_MISTYPED_ARGUMENT;
  server.send(c, *j);
  // A result without its operation value, readable enough to name its request.
  Asn1Value unreadable, body, null;
  // Built by hand because the message encoder would write a proper result. The invoke id comes
  // first and is sound; the sequence after it begins with a NULL where the operation value
  // belongs.
  ASSERT_TRUE(unreadable.start_construct(Asn1Tag(ASN1_CONTEXT, ROSE_RORS)) &&
              unreadable.add_component(int_value(held[2].second->invoke_id)) && body.start_construct(TAG_SEQ) &&
              null.encode_null() && body.add_component(null) && unreadable.add_component(body));
  ASSERT_TRUE(c.link->send(unreadable.encoding()));
  // Sent after the unreadable result on the same connection, so its arrival shows that one bad
  // answer ends only its own request.
  server.answer(c, *held[3].second, int_value(0));
  ASSERT_TRUE(DispatchUntil([&] { return err.completed && rej.completed && bad.completed && later.completed; }));
  // An error or a reject is still a response: it is received, and its kind tells what it is. Only
  // the unreadable result leaves its waiter with nothing.
  ASSERT_EQ(TRUE, err.received);
  EXPECT_EQ(MK_ERROR, err.resp->kind);
  EXPECT_EQ(CMIP_ERR_NO_SUCH_ACTION, err.resp->error_code);
  EXPECT_TRUE(err.resp->reply_info.empty());
  ASSERT_EQ(TRUE, rej.received);
  EXPECT_EQ(MK_REJECT, rej.resp->kind);
  EXPECT_EQ(REJECT_INVOKE, rej.resp->problem_type);
  EXPECT_EQ(FALSE, bad.received);
  EXPECT_EQ(TRUE, later.received);
  // 9999 belongs to none of the four requests.
  MessagePtr stray = MakeMessage(MK_RESULT, MT_NONE, 9999);
  server.send(c, *stray);
  MessagePtr nameless = MakeMessage(MK_REJECT, MT_NONE, 0);
  nameless->invoke_id_absent = 1;
  server.send(c, *nameless);
  // Answers nobody waits for are dropped: an unknown invoke id, a reject naming none.
  EXPECT_TRUE(NothingArrives([&] {
    for (Waiter* w : {&err, &rej, &bad, &later})
      if (w->calls != 1) return true;
    return false;
  }));
  EXPECT_TRUE(sap.connected());
}

TEST(TcpSAP, OversizedPduFromThePeerClosesTheConnection) {
  TestServer server;
  std::vector<TestServer::Conn*> conns;
  server.on_request = [&](TestServer::Conn& c, const Message&) { conns.push_back(&c); };
  TcpSAP::Settings s = server.settings();
  // Only the client gets the low limit; the server keeps its own, so the refusal is the client's.
  s.max_pdu = 4096;
  TcpSAP sap(s);
  Waiter w(sap);
  ASSERT_EQ(TRUE, sap.send(ns_request(sap), w.cb()));
  ASSERT_TRUE(DispatchUntil([&] { return conns.size() == 1; }));
  // Only the header of a 1 MiB PDU: the client refuses it without waiting.
  ASSERT_TRUE(conns[0]->link->send(Hex("a183100000")));
  ASSERT_TRUE(w.wait());
  EXPECT_EQ(FALSE, w.received);
  EXPECT_FALSE(sap.connected());
  EXPECT_NE(std::string::npos, sap.last_close_reason().find("limit of 4096")) << sap.last_close_reason();
  // The server sees the close too, so the client has really shut the socket and not just stopped
  // using it.
  ASSERT_TRUE(DispatchUntil([&] { return conns[0]->closed; }));
}

TEST(TcpSAP, FireAndForgetGoesOutUnconfirmed) {
  TestServer server;
  TcpSAP sap(server.settings());
  Message* m = ns_request(sap);
  m->unconfirmed = 0;  // the send without callback decides
  ASSERT_EQ(TRUE, sap.send(m));
  EXPECT_EQ(0u, sap.outstanding());
  ASSERT_TRUE(DispatchUntil([&] { return server.received.size() == 1; }));
  EXPECT_EQ(MT_ACTION, server.received[0]->type);
  EXPECT_EQ(1, server.received[0]->unconfirmed);  // operation 6
  EXPECT_TRUE(NothingArrives([&] { return server.received.size() != 1; }, 50));  // and it was not answered

  TcpSAP::Settings dead;
  dead.address = "no-port";
  TcpSAP nowhere(dead);
  // Without a callback the return value is the only sign of failure, so a bad address must show
  // here.
  EXPECT_EQ(FALSE, nowhere.send(ns_request(nowhere)));
}

TEST(TcpSAP, DestructionEndsOutstandingRequests) {
  TestServer server;
  server.on_request = [](TestServer::Conn&, const Message&) {};
  // Declared outside the block so that they outlive the access point, whose destructor still calls
  // them.
  Waiter a, b;
  // Starts as a value that send does not return, so FALSE at the end proves that the callback ran
  // and its send was refused.
  char resend = 2;
  {
    TcpSAP sap(server.settings());
    a.sap = b.sap = &sap;
    // Runs inside ~TcpSAP: a send from there is refused.
    a.in_callback = [&] { resend = sap.send(ns_request(sap), b.cb()); };
    ASSERT_EQ(TRUE, sap.send(ns_request(sap), a.cb()));
    // The request is with the server and unanswered, so destruction meets one that is truly under
    // way.
    ASSERT_TRUE(DispatchUntil([&] { return server.requests() == 1; }));
  }
  EXPECT_EQ(1, a.calls);
  EXPECT_EQ(FALSE, a.received);
  EXPECT_EQ(FALSE, resend);
  // The refused send must not leave b behind as a request to be ended in its turn.
  EXPECT_EQ(0, b.calls);
}

// ---------------------------------------------------------------------------
// TcpSAP with several name servers

TEST(TcpSAP, AddressListsAreReadItemByItem) {
  struct Row {
    const char* text;
    std::vector<std::string> items;  // empty: refused, with `why` in the reason
    const char* why;
  };
  const std::vector<Row> rows = {
      {"127.0.0.1:5581", {"127.0.0.1:5581"}, ""},
      {"10.0.0.1:1,10.0.0.2:65535", {"10.0.0.1:1", "10.0.0.2:65535"}, ""},
      // Spaces after a comma are skipped; hosts are looked up only when connecting.
      {"a:1, b:2,   no-such-host.invalid:3", {"a:1", "b:2", "no-such-host.invalid:3"}, ""},
      {"a:0007", {"a:0007"}, ""},
      {"", {}, "empty address"},
      {"127.0.0.1", {}, "address is not host:port: 127.0.0.1"},
      {"127.0.0.1:0", {}, "port is not 1 to 65535: 127.0.0.1:0"},
      {"a:99999999999999999999", {}, "port is not 1 to 65535: a:99999999999999999999"},
      {",a:1", {}, "item 1 of the list is empty"},
      {"a:1,,b:2", {}, "item 2 of the list is empty"},
      {"a:1,", {}, "item 2 of the list is empty"},
      {"a:1,   ", {}, "item 2 of the list is empty"},
      {"a:1,b:65536", {}, "port is not 1 to 65535: b:65536"},
      {"a:1,b:2x", {}, "port is not 1 to 65535: b:2x"},
      {"a:1,:2", {}, "address is not host:port: :2"},
      {"a:1,b", {}, "address is not host:port: b"},
      {"a:1 ,b:2", {}, "port is not 1 to 65535: a:1 "},  // a space only after the comma
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("'") + r.text + "'");
    // A marker that must survive a refusal: the output is replaced only when the whole list is
    // good, so "a:1,b:65536" does not leave "a:1" behind.
    std::vector<std::string> items = {"unchanged"};
    std::string why;
    const bool ok = TcpSAP::parse_addresses(r.text, items, &why);
    EXPECT_EQ(!r.items.empty(), ok) << why;
    if (ok) {
      EXPECT_EQ(r.items, items);
      continue;
    }
    EXPECT_EQ(std::vector<std::string>{"unchanged"}, items);
    EXPECT_EQ(r.why, why);
    // Messages about a list can name an item by its position, which the endpoint reader knows
    // nothing of, so only single addresses are compared with it.
    if (std::string(r.text).find(',') != std::string::npos) continue;
    // One address is refused as the endpoint reader refuses it, with the same words.
    U32 ip;
    u_short port;
    std::string endpoint_why;
    EXPECT_FALSE(tcp_parse_endpoint(r.text, ip, port, &endpoint_why));
    EXPECT_EQ(endpoint_why, why);
  }
}

// FullListener: a socket that listens with its queue full (backlog 0, one connection waiting in
// it), so that a connect to it neither completes nor fails until its own time runs out.
class FullListener {
 public:
  FullListener() : fd_(tcp_listen("127.0.0.1", 0, 0)) {
    U32 ip;
    u_short port;
    bool in_progress = false;
    EXPECT_TRUE(tcp_parse_endpoint(address().c_str(), ip, port));
    filler_ = tcp_connect(ip, port, &in_progress);
    // Writable means that the filling connect has finished. Without this wait the queue might
    // still have room, and the connect under test could succeed.
    struct pollfd p = {filler_, POLLOUT, 0};
    EXPECT_EQ(1, ::poll(&p, 1, 5000)) << "the connection that fills the queue was not made";
  }
  ~FullListener() {
    ::close(filler_);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(tcp_local_port(fd_)); }

 private:
  int fd_;
  int filler_ = -1;
};

// list_settings: an access point's settings for the addresses given, in order.
TcpSAP::Settings list_settings(const std::vector<std::string>& addresses, int timeout_ms = 20000) {
  TcpSAP::Settings s;
  s.timeout_ms = timeout_ms;
  // Drops the default address, which would otherwise stand first in the list.
  s.address.clear();
  // Joined as "a:1, b:2", with the space after the comma that the list reader skips.
  for (const std::string& a : addresses) s.address += (s.address.empty() ? "" : ", ") + a;
  return s;
}

TEST(TcpSAP, AConnectionThatCannotBeMadeGivesWayToTheNextAddressWithWhatWasQueued) {
  FullListener full;
  struct Row {
    const char* first;
    std::string address;
    unsigned connects;  // connections started: a host not found starts none
    bool waits;         // the first connect runs out its share of the timeout (300 ms)
  };
  const std::vector<Row> rows = {
      {"refused", "127.0.0.1:" + std::to_string(dead_port()), 2, false},
      {"host not found", "no-such-host.invalid:5581", 1, false},
      {"connect times out", full.address(), 2, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.first);
    TestServer second;
    // Two addresses share 600 ms, so a connect that gets no reply is given up after 300 ms.
    TcpSAP sap(list_settings({r.address, second.address()}, 600));
    Waiter quick(sap), answered(sap);
    const auto t0 = std::chrono::steady_clock::now();
    // A request whose deadline passes while the connect waits must never go out; the others
    // (one without callback among them) go to the next address once, behind its sync.
    ASSERT_EQ(TRUE, sap.send(ns_request(sap), quick.cb(), r.waits ? 100 : 2147483647));
    ASSERT_EQ(TRUE, sap.send(ns_request(sap)));
    Message* req = ns_request(sap);
    const I32 id = req->invoke_id;
    ASSERT_EQ(TRUE, sap.send(req, answered.cb()));
    ASSERT_TRUE(answered.wait(5000));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(TRUE, answered.received) << sap.last_close_reason();
    EXPECT_EQ(int_value(id), answered.resp->reply_info);
    if (r.waits) {
      EXPECT_GE(took, std::chrono::milliseconds(280)) << "the first address had its share";
      EXPECT_LT(took, std::chrono::milliseconds(600)) << "and only its share of the 600 ms";
      ASSERT_TRUE(quick.completed);
      EXPECT_EQ(FALSE, quick.received);
    }
    // In the waiting row this returns at once, as quick has already ended; in the others it lets
    // the answer arrive before the counts are read.
    ASSERT_TRUE(quick.wait(5000));
    // Two when quick expired: the one without a callback and the answered one. Three when quick
    // was sent as well.
    EXPECT_EQ(r.waits ? 2u : 3u, second.received.size());
    // The answered request was sent last and must arrive last, so the queue kept its order across
    // the change of address.
    EXPECT_EQ(id, second.received.back()->invoke_id);
    EXPECT_EQ(1u, second.syncs.size());
    EXPECT_EQ(1u, second.conns.size());
    // A refused or timed-out connect counts, which with the successful one makes 2. The host that
    // was not found leaves only 1.
    EXPECT_EQ(r.connects, sap.connect_count());
    EXPECT_EQ(second.address(), sap.server());
    EXPECT_EQ(0u, sap.stats().moves) << "the first stream began on the second address";
  }
}

TEST(TcpSAP, AfterALossTheNextConnectionGoesToTheNextAddressRoundTheList) {
  TestServer a, b, c;
  TestServer* servers[] = {&a, &b, &c};
  TcpSAP sap(list_settings({a.address(), b.address(), c.address()}));
  sap.set_event_handler([](Message&) {});
  // One request and its answer, true only if send, wait and response all succeed; it connects
  // first when there is no connection.
  auto get = [&] {
    Waiter w(sap);
    return sap.send(ns_request(sap), w.cb()) == TRUE && w.wait() && w.received == TRUE;
  };
  auto requests = [&] {
    std::vector<std::size_t> n;
    for (TestServer* s : servers) n.push_back(s->requests());
    return n;
  };
  ASSERT_TRUE(get());
  EXPECT_EQ(a.address(), sap.server());

  // A request under way when its connection is lost ends unanswered and is sent nowhere else.
  const auto answers = a.on_request;
  // The first server falls silent, so the next request is certain to be under way when the
  // connection is dropped.
  a.on_request = [](TestServer::Conn&, const Message&) {};
  Waiter lost(sap);
  ASSERT_EQ(TRUE, sap.send(ns_request(sap), lost.cb()));
  ASSERT_TRUE(DispatchUntil([&] { return a.requests() == 2; }));
  a.drop_all();
  ASSERT_TRUE(lost.wait());
  EXPECT_EQ(FALSE, lost.received);
  // The first server has both requests and the others none: a request that was already sent is not
  // repeated elsewhere, where it might be carried out twice.
  EXPECT_EQ((std::vector<std::size_t>{2, 0, 0}), requests());
  a.on_request = answers;

  // Each loss moves on to the address after the lost one, the last wrapping round to the first.
  for (TestServer* to : {&b, &c, &a}) {
    ASSERT_TRUE(get());
    EXPECT_EQ(to->address(), sap.server());
    to->drop_all();
    // The loss has to be noticed before the next get, so that each turn of the loop starts without
    // a connection.
    ASSERT_TRUE(DispatchUntil([&] { return !sap.connected(); }));
  }
  EXPECT_EQ((std::vector<std::size_t>{3, 1, 1}), requests());
  // a to b, b to c and c to a are three moves. The losses are four, as the drop with the request
  // under way counts along with the three in the loop.
  EXPECT_EQ(3u, sap.stats().moves);
  EXPECT_EQ(4u, sap.stats().losses);

  // A connection closed here is no fault of its server: the next goes to the same one.
  ASSERT_TRUE(get());
  // The loop's last drop was on a, so this request moved on to b and made the fourth move.
  EXPECT_EQ(b.address(), sap.server());
  sap.disconnect();
  ASSERT_TRUE(get());
  EXPECT_EQ(b.address(), sap.server());
  // Still four: disconnect is not a loss and does not advance the place in the list.
  EXPECT_EQ(4u, sap.stats().moves);
}

TEST(TcpSAP, ARoundThatFailsEndsTheRequestAndOnlyTheNextSendTriesAgain) {
  FullListener full;
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port());
  struct Row {
    const char* what;
    std::vector<std::string> addresses;
    const char* reason;  // in last_close_reason: the last address's
  };
  const std::vector<Row> rows = {
      {"both refused at once", {dead, dead}, "refused"},
      {"a connect that times out, then a refusal", {full.address(), dead}, "refused"},
      {"a refusal, then a connect that times out", {dead, full.address()}, "connect timed out"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // 400 ms over two addresses gives a silent one 200 ms before the next has its turn.
    TcpSAP sap(list_settings(r.addresses, 400));
    // The second pass shows that a failed round leaves the access point usable: a new send tries
    // both addresses again.
    for (unsigned round = 1; round <= 2; ++round) {
      Waiter w(sap);
      ASSERT_EQ(TRUE, sap.send(ns_request(sap), w.cb()));
      EXPECT_FALSE(w.completed);  // never inside send()
      ASSERT_TRUE(w.wait(5000));
      EXPECT_EQ(FALSE, w.received);
      EXPECT_NE(std::string::npos, sap.last_close_reason().find(r.reason)) << sap.last_close_reason();
      // 2 after the first round and 4 after the second; refused and timed-out connects both count.
      EXPECT_EQ(2 * round, sap.connect_count()) << "each address once a round";
      EXPECT_TRUE(NothingArrives([&] { return sap.connect_count() != 2 * round; }, 100))
          << "no round begins without a send";
    }
  }
}

TEST(TcpSAP, SettingsFromTheEnvironment) {
  setenv("QX_NS_ADDRESS", "10.0.0.7:6000", 1);
  setenv("QX_NS_TIMEOUT_MS", "2500", 1);
  setenv("QX_NS_MAX_PDU", "65536", 1);
  TcpSAP::Settings s = TcpSAP::Settings::from_environment();
  EXPECT_EQ("10.0.0.7:6000", s.address);
  EXPECT_EQ(2500, s.timeout_ms);
  EXPECT_EQ(65536u, s.max_pdu);
  // A negative timeout and a size that is not a number are not taken over; the defaults stand in
  // for them, like the one for the address that is not set.
  setenv("QX_NS_TIMEOUT_MS", "-5", 1);
  setenv("QX_NS_MAX_PDU", "lots", 1);
  unsetenv("QX_NS_ADDRESS");
  s = TcpSAP::Settings::from_environment();
  EXPECT_EQ("127.0.0.1:5581", s.address);
  EXPECT_EQ(30000, s.timeout_ms);
  EXPECT_EQ(1024u * 1024u, s.max_pdu);
  // The environment belongs to the whole process, so these values would otherwise reach later
  // tests.
  unsetenv("QX_NS_TIMEOUT_MS");
  unsetenv("QX_NS_MAX_PDU");
}

}  // namespace
