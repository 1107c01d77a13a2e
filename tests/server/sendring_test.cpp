// SendRing: connections whose writes the kernel carries out (its polling thread, or its
// workers) keep every byte in order, never let a peer that does not read hold up the others,
// and close their sockets only once the write under way has ended.
#include "sendring.h"

#include <qxp/dispatcher.h>
#include <qxp/pdu_conn.h>

#include <gtest/gtest.h>

#include "common/fd_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace srvtest {
namespace {

void rounds(int n) {
  for (int i = 0; i < n; ++i) Dispatcher::instance().dispatch_once(true, 1);
}

// Pair: a connected stream socket pair; `mine` goes to a PduConnection, `peer` is read here.
struct Pair {
  int mine = -1, peer = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      mine = fds[0];
      peer = fds[1];
      ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL, 0) | O_NONBLOCK);
    }
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  // drain: appends what the peer end holds now to `got`; false once it reads end of file.
  bool drain(std::string& got) const {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(peer, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      return !(n == 0);
    }
  }
  // collect: dispatches until `got` holds `size` bytes (or for a bounded while: bounded in
  // time, not in rounds, as a loaded machine may run many rounds before a worker's write ends).
  void collect(std::string& got, std::size_t size) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < size && std::chrono::steady_clock::now() < end) {
      rounds(1);
      drain(got);
    }
  }
  // closes: dispatches until the peer end reads end of file (true) or for a bounded while;
  // what arrived before goes to `got`.
  bool closes(std::string* got = nullptr) const {
    std::string rest;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      rounds(1);
      if (!drain(got != nullptr ? *got : rest)) return true;
    }
    return false;
  }
};

// settle: dispatches until every write the ring took has ended (or for a bounded while).
void settle(const SendRing& ring) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ring.in_flight() > 0 && std::chrono::steady_clock::now() < end) rounds(1);
}

// pdu: a BER OCTET STRING of `len` content bytes, each `fill`, as the framing cuts it.
DataUnit pdu(std::size_t len, char fill) {
  std::string b;
  b += '\x04';
  if (len < 128) {
    b += static_cast<char>(len);
  } else {
    b += '\x82';
    b += static_cast<char>(len >> 8);
    b += static_cast<char>(len & 0xff);
  }
  b.append(len, fill);
  return DataUnit(b.size(), reinterpret_cast<const Octet*>(b.data()));
}

std::string text(const DataUnit& d) { return std::string(reinterpret_cast<const char*>(d.bytes()), d.size()); }

std::unique_ptr<PduConnection> connect(int fd, SendRing& ring, std::string* closed, std::size_t max_output = 8u << 20) {
  PduLimits lim;
  lim.max_output = max_output;
  std::unique_ptr<PduConnection> c(new PduConnection(
      fd, false, [](const DataUnit&) {}, [closed](const std::string& why) { *closed = why; }, lim));
  c->set_writer(&ring);
  return c;
}

// The parameter: SendRing's poll_ms (0: workers only).
class SendRingTest : public ::testing::TestWithParam<unsigned> {
 protected:
  // usable: the ring works as the parameter asks; else the test is skipped, saying why.
  bool usable(const SendRing& ring) {
    skip_unless(ring);
    return !IsSkipped();
  }
  void skip_unless(const SendRing& ring) {
    if (!ring.ok()) GTEST_SKIP() << "io_uring is not available here";
    if (GetParam() > 0 && !ring.polling()) GTEST_SKIP() << "the kernel refuses submission polling here";
  }
};

TEST_P(SendRingTest, KeepsEveryByteInOrderThroughBurstsAndPartialWrites) {
  SendRing ring(2, false, GetParam());
  if (!usable(ring)) return;
  Pair p;
  ASSERT_GE(p.mine, 0);
  int small = 4096;  // a small socket buffer: most writes end part of the way
  ::setsockopt(p.mine, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string closed;
  std::unique_ptr<PduConnection> c = connect(p.mine, ring, &closed);

  std::string want, got;
  for (int i = 0; i < 300; ++i) {
    const bool burst = i % 3 == 0;
    if (burst) c->cork();
    for (int k = 0; k < (burst ? 70 : 1); ++k) {  // more parts than one write carries
      const DataUnit d = pdu(static_cast<std::size_t>((i * 37 + k * 11) % 900 + 1), static_cast<char>('a' + (i + k) % 26));
      ASSERT_TRUE(c->send(d));
      want += text(d);
    }
    if (burst) c->uncork();
    if (i == 0) {
      EXPECT_EQ(1u, ring.in_flight()) << "the write is under way in the background";
    }
    rounds(1);
    p.drain(got);
  }
  p.collect(got, want.size());
  EXPECT_TRUE(closed.empty()) << closed;
  ASSERT_EQ(want.size(), got.size());
  EXPECT_TRUE(want == got) << "the bytes arrive as they were sent";
  // The peer may read the last bytes before the dispatcher has taken the write's end.
  settle(ring);
  EXPECT_EQ(0u, c->output_queued());
}

// More writes at once than the rings' completion queues hold wait for room: all are carried by
// the kernel, none is made on this thread, and each connection's bytes arrive whole. Some are
// abandoned while they wait.
TEST_P(SendRingTest, WritesBeyondWhatTheRingsHoldWaitForRoom) {
  SendRing ring(2, false, GetParam());
  if (!usable(ring)) return;
  constexpr int kConns = 700;  // two descriptors each
  if (!RaiseFdLimit(2 * kConns + 100)) GTEST_SKIP() << "too few descriptors allowed";
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::unique_ptr<PduConnection>> conns;
  std::vector<std::string> closed(kConns);
  for (int i = 0; i < kConns; ++i) {
    pairs.emplace_back(new Pair);
    ASSERT_GE(pairs.back()->mine, 0);
    conns.push_back(connect(pairs.back()->mine, ring, &closed[static_cast<std::size_t>(i)]));
  }
  const DataUnit d = pdu(300, 'q');
  for (auto& c : conns) ASSERT_TRUE(c->send(d));
  EXPECT_EQ(static_cast<std::size_t>(kConns), ring.in_flight()) << "every write was taken";
  for (int i = 0; i < kConns; i += 7) conns[static_cast<std::size_t>(i)].reset();  // abandoned
  for (int i = 0; i < kConns; ++i) {
    SCOPED_TRACE(i);
    std::string got;
    if (i % 7 == 0) {
      EXPECT_TRUE(pairs[static_cast<std::size_t>(i)]->closes(&got));
      EXPECT_TRUE(got.empty() || got == text(d)) << "a write abandoned is carried whole or not at all";
      continue;
    }
    pairs[static_cast<std::size_t>(i)]->collect(got, d.size());
    EXPECT_EQ(text(d), got);
  }
  settle(ring);
  EXPECT_EQ(0u, ring.in_flight());
}

TEST_P(SendRingTest, APeerThatDoesNotReadIsCutOffAloneAndHoldsUpNoOther) {
  // One worker only, or the one polling thread: a write that waited for room in a full socket
  // would stop every other.
  SendRing ring(1, false, GetParam());
  if (!usable(ring)) return;
  Pair stuck, live;
  ASSERT_GE(stuck.mine, 0);
  ASSERT_GE(live.mine, 0);
  std::string stuck_closed, live_closed;
  std::unique_ptr<PduConnection> s = connect(stuck.mine, ring, &stuck_closed, 64u * 1024u);
  // Each round queues more for the live peer than its limit while a write is under way: what
  // its socket takes does not count against it.
  std::unique_ptr<PduConnection> l = connect(live.mine, ring, &live_closed, 16u * 1024u);

  std::string want, got;
  for (int i = 0; i < 400; ++i) {
    if (stuck_closed.empty()) s->send(pdu(1000, 's'));
    // The kernel's thread may fall behind on a loaded machine while the rounds go on: it is
    // let catch up before the queue outgrows what the socket holds, which would make the
    // reading peer look like one that does not read.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (l->output_queued() > 64u * 1024u && live_closed.empty() && std::chrono::steady_clock::now() < until) {
      rounds(1);
      live.drain(got);
    }
    for (int k = 0; k < 20; ++k) {
      const DataUnit d = pdu(1000, static_cast<char>('a' + (i + k) % 26));
      ASSERT_TRUE(l->send(d)) << live_closed;
      want += text(d);
    }
    rounds(1);
    live.drain(got);
  }
  live.collect(got, want.size());
  EXPECT_TRUE(live_closed.empty()) << live_closed;
  EXPECT_TRUE(want == got) << "the reading peer got all " << want.size() << " bytes (" << got.size() << " arrived)";
  EXPECT_NE(std::string::npos, stuck_closed.find("output queue over its limit")) << stuck_closed;
  // Its socket is closed once its last write has ended.
  EXPECT_TRUE(stuck.closes()) << "the peer of the cut-off connection reads end of file";
}

// Writes started in the background (a fan-out) do not make an answer wait: a lone answer is
// made in place while they are under way, and answers that come together still go to the
// kernel.
TEST_P(SendRingTest, BackgroundWritesLeaveALoneAnswerInPlace) {
  SendRing ring(2, true, GetParam());
  if (!usable(ring)) return;
  constexpr int kConns = 300;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::unique_ptr<PduConnection>> conns;
  std::vector<std::string> closed(kConns + 2);
  for (int i = 0; i < kConns + 2; ++i) {
    pairs.emplace_back(new Pair);
    ASSERT_GE(pairs.back()->mine, 0);
    conns.push_back(connect(pairs.back()->mine, ring, &closed[static_cast<std::size_t>(i)]));
  }
  const DataUnit d = pdu(200, 'n');
  {
    const SendRing::Background background(&ring);
    for (int i = 0; i < kConns; ++i) ASSERT_TRUE(conns[static_cast<std::size_t>(i)]->send(d));
  }
  EXPECT_EQ(static_cast<std::size_t>(kConns), ring.in_flight()) << "background writes always go to the kernel";
  const DataUnit a = pdu(100, 'a');
  ASSERT_TRUE(conns[kConns]->send(a));
  EXPECT_EQ(static_cast<std::size_t>(kConns), ring.in_flight()) << "the lone answer was not handed over";
  std::string got;
  pairs[kConns]->drain(got);
  EXPECT_EQ(text(a), got) << "written in place, before any dispatch round";
  ASSERT_TRUE(conns[kConns + 1]->send(a));
  EXPECT_EQ(static_cast<std::size_t>(kConns + 1), ring.in_flight()) << "a second answer of the round goes to the kernel";
  for (int i = 0; i < kConns + 2; ++i) {
    if (i == kConns) continue;  // read above
    std::string all;
    pairs[static_cast<std::size_t>(i)]->collect(all, i < kConns ? d.size() : a.size());
    EXPECT_EQ(i < kConns ? text(d) : text(a), all);
  }
  settle(ring);
}

TEST_P(SendRingTest, AConnectionDestroyedWithAWriteUnderWayClosesItsSocketAfterTheWrite) {
  Pair a, b;
  ASSERT_GE(a.mine, 0);
  ASSERT_GE(b.mine, 0);
  std::string closed;
  const DataUnit d = pdu(500, 'x');
  {
    SendRing ring(2, false, GetParam());
    if (!usable(ring)) return;
    std::unique_ptr<PduConnection> c = connect(a.mine, ring, &closed);
    ASSERT_TRUE(c->send(d));
    c.reset();  // before the write has even been submitted
    std::string got;
    EXPECT_TRUE(a.closes(&got)) << "the socket is closed once the write has ended";
    EXPECT_TRUE(got.empty() || got == text(d)) << "the write is cancelled or made whole";

    // A ring destroyed with a write under way waits for it and then closes the socket.
    std::unique_ptr<PduConnection> e = connect(b.mine, ring, &closed);
    ASSERT_TRUE(e->send(d));
    rounds(1);  // submitted
    e.reset();
  }
  std::string got;
  EXPECT_FALSE(b.drain(got)) << "end of file once the ring is gone";
  EXPECT_TRUE(closed.empty()) << "no callback after destruction";
}

INSTANTIATE_TEST_SUITE_P(WorkersAndPolling, SendRingTest, ::testing::Values(0u, 5u),
                         [](const ::testing::TestParamInfo<unsigned>& i) {
                           return i.param == 0 ? std::string("Workers") : std::string("Polling");
                         });

}  // namespace
}  // namespace srvtest
