// Access control: address lists read and matched, the budget of refusal lines, and the name
// server closing connections from outside --allow and refusing writes from outside
// --allow-write, with raw peers bound to other loopback addresses (127.0.0.2 reaches a server
// on 127.0.0.1 through the loopback interface).
#include "server_fixture.h"
#include "access.h"
#include "log.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace srvtest {
namespace {

// ---------------------------------------------------------------------------------------------
// The list itself.

TEST(AccessList, Parse) {
  struct Case {
    const char* text;
    bool ok;
    std::string want;  // to_string when ok, a part of the reason otherwise
  } cases[] = {
      {"127.0.0.0/8", true, "127.0.0.0/8"},
      {"10.1.2.3", true, "10.1.2.3/32"},
      {" 10.0.0.0/8 ,\t192.168.1.0/24 ", true, "10.0.0.0/8,192.168.1.0/24"},
      {"255.255.255.255/32,0.0.0.0/32", true, "255.255.255.255/32,0.0.0.0/32"},
      {"10.0.0.0/8,10.0.0.0/8", true, "10.0.0.0/8,10.0.0.0/8"},
      {"any", true, "any"},
      {"0.0.0.0/0", true, "any"},
      {"10.0.0.0/8,any", true, "any"},
      {"", false, "an empty list"},
      {" ", false, "an empty list"},
      {",", false, "item 1 is empty"},
      {"10.0.0.0/8,", false, "item 2 is empty"},
      {"10.0.0.0/8, ,10.1.0.0/16", false, "item 2 is empty"},
      {"10.0.0.0/33", false, "'10.0.0.0/33': the prefix length is not a number from 0 to 32"},
      {"10.0.0.0/", false, "prefix length"},
      {"10.0.0.0/+8", false, "prefix length"},
      {"10.0.0.0/-1", false, "prefix length"},
      {"10.0.0.0/8/8", false, "prefix length"},
      {"10.0.0.0/18446744073709551624", false, "prefix length"},
      {"10.1.2.3/16", false, "'10.1.2.3/16': the address has bits set beyond its prefix (the network is 10.1.0.0/16)"},
      {"0.0.0.1/0", false, "the network is 0.0.0.0/0"},
      {"256.0.0.1", false, "'256.0.0.1': not a dotted IPv4 address"},
      {"10.0.0", false, "not a dotted IPv4 address"},
      {"010.0.0.1", false, "not a dotted IPv4 address"},
      {"10.0.0.1 10.0.0.2", false, "not a dotted IPv4 address"},
      {"/8", false, "not a dotted IPv4 address"},
      {"localhost", false, "not a dotted IPv4 address"},
      {"::1", false, "not a dotted IPv4 address"},
      {"ANY", false, "not a dotted IPv4 address"},
      {"10.0.0.0/8,\x01", false, "'\\x01': not a dotted IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    AccessList l = AccessList::loopback();
    std::string why;
    ASSERT_EQ(c.ok, AccessList::parse(c.text, l, &why)) << why;
    if (!c.ok) {
      EXPECT_NE(std::string::npos, why.find(c.want)) << why;
      EXPECT_EQ("127.0.0.0/8", l.to_string()) << "a failed parse changed the list";
      continue;
    }
    EXPECT_EQ(c.want, l.to_string());
    // What to_string writes reads back as the same list.
    AccessList again;
    ASSERT_TRUE(AccessList::parse(l.to_string(), again, &why)) << why;
    EXPECT_EQ(c.want, again.to_string());
  }
}

TEST(AccessList, ContainsAndAdmits) {
  AccessList some;
  ASSERT_TRUE(AccessList::parse("10.1.0.0/16,127.0.0.1,192.168.0.0/31", some, nullptr));
  struct Case {
    const AccessList& list;
    const char* list_name;
    const char* address;  // nullptr: a peer that is not IPv4
    bool want;
  } cases[] = {
      {some, "some", "10.1.0.0", true},
      {some, "some", "10.1.255.255", true},
      {some, "some", "10.2.0.0", false},
      {some, "some", "10.0.255.255", false},
      {some, "some", "127.0.0.1", true},
      {some, "some", "127.0.0.2", false},
      {some, "some", "192.168.0.1", true},
      {some, "some", "192.168.0.2", false},
      {some, "some", nullptr, false},
      {AccessList::loopback(), "loopback", "127.255.255.255", true},
      {AccessList::loopback(), "loopback", "128.0.0.1", false},
      {AccessList::loopback(), "loopback", nullptr, false},
      {AccessList::any(), "any", "0.0.0.0", true},
      {AccessList::any(), "any", "255.255.255.255", true},
      {AccessList::any(), "any", nullptr, true},
      {AccessList(), "empty", "127.0.0.1", false},
      {AccessList(), "empty", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list_name) + " " + (c.address ? c.address : "(not IPv4)"));
    PeerAddress p;
    if (c.address != nullptr) {
      in_addr a{};
      ASSERT_EQ(1, ::inet_pton(AF_INET, c.address, &a));
      p.ipv4 = true;
      p.address = ntohl(a.s_addr);
      EXPECT_EQ(c.want, c.list.contains(p.address));
    }
    EXPECT_EQ(c.want, c.list.admits(p));
  }
}

TEST(AccessList, PeerAddressOfSocketsThatAreNotIpv4) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  EXPECT_FALSE(PeerAddress::of(fds[0]).ipv4);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(PeerAddress::of(-1).ipv4);
}

TEST(RefusalBudget, LinesBeyondTheBudgetAreCountedAndToldWithTheNext) {
  RefusalBudget b(3);
  const RefusalBudget::Clock::time_point t0 = RefusalBudget::Clock::now();
  struct Step {
    int at_ms;
    bool write;
    unsigned long told;  // refusals left out, told with this line
  } steps[] = {
      {0, true, 0}, {1, true, 0}, {2, true, 0}, {3, false, 0}, {999, false, 0},
      // A new window: the line tells the two left out.
      {1000, true, 2}, {1001, true, 0}, {1002, true, 0}, {1003, false, 0},
      // Long after: one left out is told.
      {60000, true, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.at_ms) + " ms");
    unsigned long told = 99;
    EXPECT_EQ(s.write, b.take(t0 + std::chrono::milliseconds(s.at_ms), &told));
    if (s.write) {
      EXPECT_EQ(s.told, told);
    }
  }
  EXPECT_EQ(0u, b.unlogged());
}

// ---------------------------------------------------------------------------------------------
// The name server.

// QuietDebug: while it lives the debug channels' text goes nowhere, so that cmip_debug can be
// on (which makes the server read every request with the codec) without output.
class QuietDebug : public DebugSink {
 public:
  QuietDebug() : old_(Debug::set_sink(this)) {}
  ~QuietDebug() override {
    cmip_debug.set_enabled(false);
    Debug::set_sink(old_);
  }
  void write(const char*, const char*, std::size_t) override {}

 private:
  DebugSink* old_;
};

class AccessTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    log_path_ = dir_.path() + "/ns.log";
    std::string why;
    ASSERT_TRUE(nslog::set_file(log_path_, &why)) << why;
  }
  void TearDown() override {
    ServerTest::TearDown();
    nslog::set_file("", nullptr);
  }

  void Allow(const char* allow, const char* allow_write) {
    if (allow != nullptr) {
      ASSERT_TRUE(AccessList::parse(allow, settings_.allow, nullptr)) << allow;
    }
    if (allow_write != nullptr) {
      ASSERT_TRUE(AccessList::parse(allow_write, settings_.allow_write, nullptr)) << allow_write;
    }
  }

  // From: a peer connected from `source`, once the server has taken it or closed it; `first`,
  // when given, is sent at once, ahead of the server's decision. `*name`: the address it
  // connects from, as the server's log shows it ("127.0.0.2:PORT").
  Peer& From(const char* source, std::string* name = nullptr, const DataUnit& first = DataUnit()) {
    peers_.emplace_back(new Peer(server_->port(), PduLimits(), 0, source));
    Peer& p = *peers_.back();
    if (name != nullptr) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      EXPECT_EQ(0, ::getsockname(p.conn().fd(), reinterpret_cast<sockaddr*>(&a), &len));
      *name = std::string(source) + ":" + std::to_string(ntohs(a.sin_port));
    }
    if (!first.empty()) {
      EXPECT_TRUE(p.Send(first));
    }
    const NameServer::Stats before = server_->stats();
    DispatchUntil([&] {
      const NameServer::Stats& now = server_->stats();
      return now.clients_accepted > before.clients_accepted || now.clients_denied > before.clients_denied ||
             p.closed;
    });
    return p;
  }

  std::string Log() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  std::string log_path_;
};

// A reader outside --allow-write: every form of write is refused (confirmed ones with
// accessDenied, unconfirmed ones dropped) and changes nothing, through both readers of
// requests (the one-pass reader of plain gets, sets and deletes, and the codec, which reads
// everything while cmip_debug is on); its reads are answered.
TEST_F(AccessTest, WritesFromOutsideAllowWriteAreRefusedAndReadsAnswered) {
  Allow(nullptr, "127.0.0.1/32");
  Start();
  Peer& writer = Connect();  // 127.0.0.1
  Put(writer, kAetA, 0, kEntry1);
  std::string reader_name;
  Peer& reader = From("127.0.0.2", &reader_name);
  ASSERT_FALSE(reader.closed);
  EXPECT_EQ("0500", CallReply(reader, kWatch, Ber("0500")));  // it hears every change from now on

  struct Write {
    const char* name;
    const char* action;
    Asn1Value info;
  } writes[] = {
      {"set of an entry", kSet, SetArg(O(kAetA), 1, Hex(kEntry3))},
      {"set of a new title", kSet, SetArg(O(kAetB), 0, Hex(kEntry1))},
      {"add of a new title", nsvec::kAddAction, SetArg(O(kAetB), 0, Hex(kEntry1))},
      {"delete of an entry", kDel, TitleArg(O(kAetA))},
      {"set with an unreadable argument", kSet, Ber("3000")},
      {"delete with an unreadable argument", kDel, Ber("0500")},
  };
  unsigned long refused = 0;
  for (bool codec : {false, true}) {
    QuietDebug quiet;
    cmip_debug.set_enabled(codec);
    for (const Write& w : writes) {
      SCOPED_TRACE(std::string(w.name) + (codec ? ", read by the codec" : ""));
      const I32 id = next_id_++;
      ASSERT_TRUE(reader.Send(Request(id, w.action, w.info)));
      const Message* m = reader.Wait(id);
      ASSERT_NE(nullptr, m);
      // ROER { INTEGER invokeId, INTEGER accessDenied (2) }, with no parameter.
      ASSERT_LT(id, 128);
      char want[32];
      std::snprintf(want, sizeof want, "a3060201%02x020102", static_cast<unsigned>(id));
      EXPECT_EQ(want, reader.raw.back().hex());
      EXPECT_EQ("ROER 2", Reply(m));
      ++refused;
    }
    // The unconfirmed forms are dropped; the get after them is answered in its turn.
    for (const Write& w : writes) ASSERT_TRUE(reader.Send(Request(next_id_++, w.action, w.info, false)));
    refused += sizeof writes / sizeof writes[0];
    EXPECT_EQ(kGetAFound, CallReply(reader, kGet, TitleArg(O(kAetA))));
  }
  // The list of the titles on 10.0.0: [0] { SET { A's entry } }.
  EXPECT_EQ("a0383136" + std::string(kGetAFound).substr(4),
            CallReply(reader, kList, ListArg(O("1.3.6.1.4.1.99917.2.2.2.14.10.0.0"), 0)));

  // Nothing changed, nobody heard of a change, and the writer on 127.0.0.1 still writes.
  EXPECT_EQ(kNotFound, CallReply(writer, kGet, TitleArg(O(kAetB))));
  const NsEntry* a = server_->store_entries().find(O(kAetA));
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(kEntry1, a->value.hex());
  EXPECT_EQ(0, a->vola);
  EXPECT_EQ(0u, reader.event_count);
  EXPECT_EQ(refused, server_->stats().writes_denied);
  Put(writer, kAetB, 5, kEntry3);
  ASSERT_TRUE(DispatchUntil([&] { return reader.event_count == 1; }));

  // One line for the connection's first refusal; the count of them all when it closes.
  std::string log = Log();
  EXPECT_EQ(1u, Count(log, "from " + reader_name + " refused")) << log;
  EXPECT_NE(std::string::npos,
            log.find("warning: set " + std::string(kAetA) + " from " + reader_name +
                     " refused (access denied): the address is not in --allow-write (127.0.0.1/32)"))
      << log;
  reader.conn().close("done");
  ASSERT_TRUE(DispatchUntil([&] { return server_->client_count() == 1; }));
  log = Log();
  EXPECT_NE(std::string::npos, log.find("warning: client " + reader_name + " closed after " + std::to_string(refused) +
                                        " writes refused (not in --allow-write)"))
      << log;
  EXPECT_EQ(0u, Count(log, "from 127.0.0.1:")) << log;
}

// Who may write, by the list and the address a peer connects from.
TEST_F(AccessTest, WritersAreTheAddressesOfAllowWrite) {
  struct Case {
    const char* allow_write;  // nullptr: the default
    const char* source;
    bool stored;
  } cases[] = {
      {"127.0.0.1/32", "127.0.0.1", true},
      {"127.0.0.1/32", "127.0.0.2", false},
      {nullptr, "127.0.0.2", true},  // every loopback address
      {"10.0.0.0/8,127.0.0.2", "127.0.0.2", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"any", "127.0.0.3", true},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.allow_write ? c.allow_write : "(default)") + " from " + c.source);
    settings_.allow_write = AccessList::loopback();
    Allow(nullptr, c.allow_write);
    server_.reset();
    settings_.db_path = dir_.path() + "/state/ns" + std::to_string(run++) + ".db";  // no entry of A yet
    Start();
    Peer& p = From(c.source);
    ASSERT_FALSE(p.closed);
    EXPECT_EQ(c.stored ? "020100" : "ROER 2", CallReply(p, kSet, SetArg(O(kAetA), 0, Hex(kEntry1))));
    EXPECT_EQ(c.stored, server_->store_entries().find(O(kAetA)) != nullptr);
    EXPECT_EQ(c.stored ? kGetAFound : kNotFound, CallReply(p, kGet, TitleArg(O(kAetA))));
  }
}

// A connection from outside --allow is closed unread, and never takes the place of one that is
// allowed, even when the server is full of clients that have sent nothing yet.
TEST_F(AccessTest, ConnectionsFromOutsideAllowAreClosedAtOnce) {
  Allow("127.0.0.1/32", nullptr);
  settings_.max_clients = 1;
  Start();
  Peer& quiet = Connect();  // 127.0.0.1, nothing sent yet: the one a newcomer could displace
  const unsigned long accepted = server_->stats().clients_accepted;
  std::string outsider_name;
  Peer& outsider = From("127.0.0.2", &outsider_name, Request(next_id_++, kGet, TitleArg(O(kSelf))));
  ASSERT_TRUE(DispatchUntil([&] { return outsider.closed; }));
  EXPECT_EQ(0u, outsider.got.size());
  EXPECT_EQ(1u, server_->stats().clients_denied);
  EXPECT_EQ(accepted, server_->stats().clients_accepted);
  EXPECT_EQ(0u, server_->stats().clients_displaced);
  EXPECT_FALSE(quiet.closed);
  EXPECT_NE("none", CallReply(quiet, kGet, TitleArg(O(kSelf))));
  EXPECT_EQ(1u, server_->stats().pdus) << "only the quiet client's get is read";
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("warning: connection from " + outsider_name +
                                        " closed: the address is not in --allow (127.0.0.1/32)"))
      << log;
}

}  // namespace
}  // namespace srvtest
