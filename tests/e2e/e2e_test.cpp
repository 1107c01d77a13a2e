// End-to-end tests: the library's clients against a real qx_nameserver process on a loopback
// port, with its database in a temporary directory.
#include "e2e_support.h"

#include <qxp/pdu_conn.h>

#include <gtest/gtest.h>

#include "common/hex_values.h"
#include "common/loopback.h"
#include "common/tlv.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

std::string text_of(const DataUnit& d) { return std::string(reinterpret_cast<const char*>(d.bytes()), d.size()); }

class E2e : public WithLibrary {
 protected:

  // client: a started client of the library on the server; start-up must have found it.
  std::unique_ptr<Client> client(bool notifications = false, int timeout_ms = 15000) {
    std::unique_ptr<Client> c(new Client(server_->address(), notifications, timeout_ms));
    EXPECT_TRUE(c->init());
    EXPECT_EQ("2.40", AETGlobals::qx_version.str());
    return c;
  }

  // run_client: an e2e_client process to its end; its exit code (-1: it did not end in time).
  int run_client(const std::vector<std::string>& args, int timeout_ms = 30000) {
    std::vector<std::string> argv = {client_path(), server_->address()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p;
    if (!p.start(argv, "")) return -1;
    int status = -1;
    return p.wait(timeout_ms, &status) ? status : -1;
  }
};

// ---------------------------------------------------------------------------------------------
// Every operation of the facade, and start-up in mode 0.

TEST_F(E2e, StartUpFindsTheServerAndEveryFacadeOperationWorks) {
  auto c = client(/*notifications=*/true);
  // Start-up asked the name service: the list of name servers, then the server's own entry.
  EXPECT_EQ(kPrefix, AETGlobals::qx_instance_oid.text());
  EXPECT_EQ(paddr(server_->address()), AETGlobals::qx_ns_addr_by_psaddr);
  EXPECT_EQ(0, AETGlobals::qx_ns_addr_by_aet.aclass);
  EXPECT_EQ(ADDR_TAG_AETITLE, AETGlobals::qx_ns_addr_by_aet.atag);
  EXPECT_EQ("06142b06010401868c4d0202020e7f00000102280300", AETGlobals::qx_ns_addr_by_aet.aval.hex());
  AETNames& n = c->names;
  AETNames::NS_Result r;

  const Oid t1 = title("16.1"), t2 = title("16.2"), t3 = title("16.3"), t4 = title("17.1");
  const Address a1 = paddr("127.0.0.1:7001"), m1 = paddr("127.0.0.1:7101");
  const Address a2 = paddr("127.0.0.1:7002"), a3 = paddr("127.0.0.1:7003"), a4 = paddr("127.0.0.1:7004");
  {
    SCOPED_TRACE("set, then get in the address form twice: the second from the cache");
    r = AETNames::request_done;
    ASSERT_TRUE(n.set_aetitle(t1, r, a1, m1, KVTGlobals::null_dus, AETNames::persistent));
    EXPECT_EQ(AETNames::request_done, r);
    for (unsigned long want_sends : {1ul, 0ul}) {
      const unsigned long before = c->sap.sends;
      Address addr, mpa;
      AETNames::PersistType vola = AETNames::volatile_entry;
      ASSERT_TRUE(n.get_aetitle(t1, r, addr, &mpa, nullptr, &vola));
      EXPECT_EQ(AETNames::match_found, r);
      EXPECT_EQ(a1, addr);
      EXPECT_EQ(m1, mpa);
      EXPECT_EQ(AETNames::persistent, vola);
      EXPECT_EQ(want_sends, c->sap.sends - before);
    }
  }
  {
    SCOPED_TRACE("set volatile; get in the entry-value, ASN.1 and encoded forms");
    r = AETNames::request_done;
    ASSERT_TRUE(n.set_aetitle(t4, r, a4, Address(), KVTGlobals::null_dus, AETNames::volatile_entry));
    DataUnit value;
    AETNames::PersistType vola = AETNames::persistent;
    ASSERT_TRUE(n.get_aetitle(t4, r, value, &vola));
    EXPECT_EQ(AETNames::match_found, r);
    EXPECT_EQ(AETNames::volatile_entry, vola);
    Asn1Value expected;
    ASSERT_TRUE(AETCache::encode(expected, a4, Address(), KVTGlobals::null_dus));
    EXPECT_EQ(expected.encoding(), value);

    Asn1Value aet_asn;
    ASSERT_TRUE(aet_asn.encode_oid(TAG_OID, t4));
    Address addr;
    ASSERT_TRUE(n.get_aetitle(aet_asn, r, addr));
    EXPECT_EQ(AETNames::match_found, r);
    EXPECT_EQ(a4, addr);
    ASSERT_TRUE(n.get_aetitle(aet_asn.encoding(), r, addr));
    EXPECT_EQ(a4, addr);
  }
  {
    SCOPED_TRACE("add: refused for a title with an entry, done for a new one");
    r = AETNames::request_done;
    ASSERT_TRUE(n.set_aetitle(t2, r, a2, Address(), KVTGlobals::null_dus, AETNames::persistent));
    // Notifications are not handed to this client: t2 is not cached, so the add asks first.
    r = AETNames::request_done;
    EXPECT_FALSE(n.add_aetitle(t2, r, a3, Address(), KVTGlobals::null_dus, AETNames::persistent));
    EXPECT_EQ(AETNames::already_exists, r);
    r = AETNames::request_done;
    EXPECT_TRUE(n.add_aetitle(t3, r, a3, Address(), KVTGlobals::null_dus, AETNames::persistent));
    EXPECT_EQ(AETNames::request_done, r);
    Address addr;
    ASSERT_TRUE(n.get_aetitle(t2, r, addr));
    EXPECT_EQ(a2, addr) << "the refused add changed the entry";
    ASSERT_TRUE(n.get_aetitle(t3, r, addr));
    EXPECT_EQ(a3, addr);
  }
  {
    SCOPED_TRACE("list by prefix and by suffix, matched on arcs");
    struct Row {
      Oid oid;
      AETNames::SubstringType type;
      std::vector<Oid> want;
    };
    const std::vector<Row> rows = {
        {title("16"), AETNames::initial_substring, {t1, t2, t3}},
        {Oid(kPrefix), AETNames::initial_substring, {t1, t2, t3, title("17.1"), Oid(kServerTitle)}},
        {Oid("2.40.16.1"), AETNames::final_substring, {t1}},
        {Oid("2.40.3.0"), AETNames::final_substring, {Oid(kServerTitle)}},
        {title("1"), AETNames::initial_substring, {}},  // 16.x and 17.x do not begin with arc 1
        // Arcs, not bytes: the encoding of 1.0.16.1 (28 10 01) ends t1's, its arcs do not.
        {Oid("1.0.16.1"), AETNames::final_substring, {}},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.oid.text() + (row.type == AETNames::final_substring ? " (suffix)" : " (prefix)"));
      OidArray list;
      r = AETNames::request_done;
      ASSERT_TRUE(n.list_aetitles(row.oid, r, list, row.type));
      EXPECT_EQ(AETNames::request_done, r);
      std::set<std::string> got, want;
      for (std::size_t i = 0; i < list.size(); ++i) got.insert(list[i].text());
      for (const Oid& o : row.want) want.insert(o.text());
      EXPECT_EQ(want, got);
      EXPECT_EQ(row.want.size(), list.size());
    }
  }
  {
    SCOPED_TRACE("delete, then the title is gone; a second delete finds nothing");
    r = AETNames::match_found;
    ASSERT_TRUE(n.delete_aetitle(t1, r));
    EXPECT_EQ(AETNames::request_done, r);
    Address addr;
    ASSERT_TRUE(n.get_aetitle(t1, r, addr));
    EXPECT_EQ(AETNames::no_match, r);
    r = AETNames::match_found;
    ASSERT_TRUE(n.delete_aetitle(t1, r));
    EXPECT_EQ(AETNames::no_match, r);
  }
  EXPECT_EQ(nullptr, cur_except);
}

// ---------------------------------------------------------------------------------------------
// Notifications: another application's changes reach this client's cache.

TEST_F(E2e, AnotherClientsChangesReachThisClientsCache) {
  auto b = client(/*notifications=*/true);
  const Oid t = title("16.1"), t_new = title("16.2");
  ASSERT_EQ(0, run_client({"set", t.text(), "127.0.0.1:7001"}));
  AETNames::NS_Result r;
  Address addr;
  ASSERT_TRUE(b->names.get_aetitle(t, r, addr));
  ASSERT_EQ(paddr("127.0.0.1:7001"), addr);

  // cached_addr: the address of the cached record of `oid`, "" when none is cached.
  auto cached_addr = [](const Oid& oid) -> std::string {
    AETCache* rec = AETNamesImpl::p_aet_cache->fetch(&oid);
    if (rec == nullptr) return "";
    if (rec->get_ent_addr().empty() && !rec->decode()) return "undecodable";
    return text_of(rec->get_ent_addr().aval);
  };
  {
    SCOPED_TRACE("update");
    ASSERT_EQ(0, run_client({"set", t.text(), "127.0.0.1:7002"}));
    EXPECT_TRUE(DispatchUntil([&] { return cached_addr(t) == "127.0.0.1:7002"; }, 10000)) << cached_addr(t);
    const unsigned long before = b->sap.sends;
    ASSERT_TRUE(b->names.get_aetitle(t, r, addr));
    EXPECT_EQ(paddr("127.0.0.1:7002"), addr);
    EXPECT_EQ(before, b->sap.sends) << "the get was not answered from the cache";
  }
  {
    SCOPED_TRACE("add of a title asked about before");
    // The server tells a client of the titles it asked about, found or not.
    ASSERT_TRUE(b->names.get_aetitle(t_new, r, addr));
    ASSERT_EQ(AETNames::no_match, r);
    ASSERT_EQ(0, run_client({"set", t_new.text(), "127.0.0.1:7003"}));
    EXPECT_TRUE(DispatchUntil([&] { return cached_addr(t_new) == "127.0.0.1:7003"; }, 10000));
  }
  {
    SCOPED_TRACE("delete");
    ASSERT_EQ(0, run_client({"delete", t.text()}));
    EXPECT_TRUE(DispatchUntil([&] { return cached_addr(t).empty(); }, 10000)) << cached_addr(t);
    ASSERT_TRUE(b->names.get_aetitle(t, r, addr));
    EXPECT_EQ(AETNames::no_match, r);
  }
  EXPECT_GE(b->events, 3u);
}

// ---------------------------------------------------------------------------------------------
// The server killed while requests wait for it: each ends, none hangs.

TEST_F(E2e, ServerKilledWhileRequestsWaitEndsEachOfThem) {
  // A long deadline: the requests must end because the connection drops, not by time.
  auto c = client(false, 60000);
  // What each operation answers when its response cannot be had. A set or an add reports it through the
  // ProcessFailX of the response handler, which lands in whatever exception scope is innermost
  // when the handler runs: with nested waits that may be an inner operation's, and the set then
  // returns TRUE with no_name_service (its store returned TRUE) rather than FALSE with
  // processing_failed. Either way no operation may claim success.
  struct Row {
    const char* op;
    std::set<AETNames::NS_Result> want;
    bool done = false;
    char ok = -1;
    AETNames::NS_Result got = AETNames::match_found;
  };
  const std::set<AETNames::NS_Result> kNoService = {AETNames::no_name_service};
  std::vector<Row> rows = {
      {"get", kNoService},
      {"set", {AETNames::processing_failed, AETNames::no_name_service}},
      {"add", {AETNames::processing_failed, AETNames::no_name_service}},
      {"delete", kNoService},
      {"list", kNoService},
      {"get", kNoService},
  };
  server_->process().signal(SIGSTOP);  // it takes the requests and answers none
  Dispatcher& d = Dispatcher::instance();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each operation waits inside the dispatcher round that starts the next: the waits nest.
    d.post([&, i] {
      Row& row = rows[i];
      const Oid t = title("16." + std::to_string(i));
      AETNames& n = c->names;
      Exception scope(nullptr);
      row.got = AETNames::match_found;
      const std::string op = row.op;
      Address addr;
      OidArray list;
      if (op == "get") row.ok = n.get_aetitle(t, row.got, addr);
      if (op == "set" || op == "add") {
        row.got = AETNames::request_done;
        row.ok = op == "set" ? n.set_aetitle(t, row.got, paddr("127.0.0.1:1"), Address(), KVTGlobals::null_dus,
                                             AETNames::persistent)
                             : n.add_aetitle(t, row.got, paddr("127.0.0.1:1"), Address(), KVTGlobals::null_dus,
                                             AETNames::persistent);
      }
      if (op == "delete") row.ok = n.delete_aetitle(t, row.got);
      if (op == "list") row.ok = n.list_aetitles(Oid(kPrefix), row.got, list, AETNames::initial_substring);
      row.done = true;
    });
  }
  long long killed_at = 0;
  d.add_timer(std::chrono::milliseconds(300), [&] {
    EXPECT_EQ(rows.size(), c->sap.outstanding()) << "not every request was waiting";
    server_->process().signal(SIGKILL);
    killed_at = now_ms();
  });
  ASSERT_TRUE(DispatchUntil([&] { return std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.done; }); },
                        30000))
      << "a request did not end";
  EXPECT_LT(now_ms() - killed_at, 10000) << "the requests ended by their deadline, not by the drop";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].op) + " #" + std::to_string(i));
    EXPECT_EQ(1u, rows[i].want.count(rows[i].got)) << "result " << rows[i].got << ", returned " << int(rows[i].ok);
    EXPECT_TRUE(rows[i].ok == FALSE || rows[i].got == AETNames::no_name_service) << "returned " << int(rows[i].ok);
  }
  EXPECT_EQ(0u, c->sap.outstanding());
}

// ---------------------------------------------------------------------------------------------
// A write the server refuses for the client's address (accessDenied): the operation fails as
// any refused request does, no record of it is left in the cache, and reads go on.

TEST_F(E2e, WritesRefusedForTheClientsAddressFail) {
  const Oid kept = title("16.1"), other = title("16.2");
  {
    auto c = client();
    AETNames::NS_Result r = AETNames::request_done;
    ASSERT_TRUE(c->names.set_aetitle(kept, r, paddr("127.0.0.1:7001"), Address(), KVTGlobals::null_dus,
                                     AETNames::persistent));
  }
  reset_process_state();
  const unsigned port = server_->port();
  ASSERT_TRUE(server_->stop()) << server_->output();
  server_->extra_args = {"--allow-write", "10.0.0.0/8"};
  std::string why;
  ASSERT_TRUE(server_->start(port, &why)) << why;
  auto c = client();
  AETNames& n = c->names;
  struct Row {
    const char* op;
    Oid title;
  } rows[] = {{"set", kept}, {"set", other}, {"add", other}, {"delete", kept}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.op) + " " + row.title.text());
    Exception scope(nullptr);
    AETNames::NS_Result r = AETNames::match_found;
    const std::string op = row.op;
    const Address a = paddr("127.0.0.1:7009");
    const char ok = op == "set"   ? n.set_aetitle(row.title, r, a, Address(), KVTGlobals::null_dus, AETNames::persistent)
                    : op == "add" ? n.add_aetitle(row.title, r, a, Address(), KVTGlobals::null_dus, AETNames::persistent)
                                  : n.delete_aetitle(row.title, r);
    EXPECT_EQ(FALSE, ok);
    EXPECT_EQ(AETNames::request_failed, r);
  }
  // Each get asks the server (nothing refused was cached) and finds what was there before.
  unsigned long sends = 0;
  EXPECT_EQ("127.0.0.1:7001", client_get(*c, kept, &sends));
  EXPECT_EQ(1u, sends);
  EXPECT_EQ("none", client_get(*c, other, &sends));
}

// ---------------------------------------------------------------------------------------------
// The server restarted: the clients go on.

TEST_F(E2e, ClientsGoOnAfterTheServerRestarts) {
  auto c = client();
  AETNames& n = c->names;
  AETNames::NS_Result r = AETNames::request_done;
  const Oid kept = title("16.1"), gone = title("16.2"), other = title("16.3");
  ASSERT_TRUE(n.set_aetitle(kept, r, paddr("127.0.0.1:7001"), Address(), KVTGlobals::null_dus, AETNames::persistent));
  ASSERT_TRUE(n.set_aetitle(gone, r, paddr("127.0.0.1:7002"), Address(), KVTGlobals::null_dus,
                            AETNames::volatile_entry));
  ASSERT_TRUE(n.set_aetitle(other, r, paddr("127.0.0.1:7003"), Address(), KVTGlobals::null_dus,
                            AETNames::persistent));
  const unsigned port = server_->port();
  ASSERT_TRUE(server_->stop()) << server_->output();

  {
    SCOPED_TRACE("while it is down, a request fails at once");
    Exception scope(nullptr);
    Address addr;
    r = AETNames::match_found;
    EXPECT_FALSE(n.get_aetitle(kept, r, addr));
    EXPECT_EQ(AETNames::no_name_service, r);
  }
  std::string why;
  ASSERT_TRUE(server_->start(port, &why)) << why;
  {
    SCOPED_TRACE("after the restart: persistent entries are there, volatile ones are not");
    Address addr;
    ASSERT_TRUE(n.get_aetitle(kept, r, addr));
    EXPECT_EQ(AETNames::match_found, r);
    EXPECT_EQ(paddr("127.0.0.1:7001"), addr);
    ASSERT_TRUE(n.get_aetitle(gone, r, addr));
    EXPECT_EQ(AETNames::no_match, r);
  }
  {
    SCOPED_TRACE("restarted again while the client is idle: its next request goes through");
    ASSERT_TRUE(server_->stop()) << server_->output();
    ASSERT_TRUE(server_->start(port, &why)) << why;
    Address addr;
    r = AETNames::match_found;
    ASSERT_TRUE(n.get_aetitle(other, r, addr));
    EXPECT_EQ(AETNames::match_found, r);
    EXPECT_EQ(paddr("127.0.0.1:7003"), addr);
  }
}

// ---------------------------------------------------------------------------------------------
// kill -9 during a stream of sets: every acknowledged set is there after the restart.

TEST_F(E2e, EveryAcknowledgedSetSurvivesKillNine) {
  const std::string prefix = std::string(kPrefix) + ".16.77";
  Process writer;
  ASSERT_TRUE(writer.start({client_path(), server_->address(), "stream", prefix, "1000000"}, "", true));
  long acked = 0;
  std::string line;
  const long long end = now_ms() + 60000;
  while (acked < 300 && now_ms() < end && writer.read_line(line, 5000)) {
    ASSERT_EQ("ack " + std::to_string(acked + 1), line);
    ++acked;
  }
  ASSERT_GE(acked, 300) << "the writer did not get going";
  server_->kill();
  // What the writer had acknowledged by then is still in the pipe; it ends at its next set.
  bool eof = false;
  while (writer.read_line(line, 20000, &eof)) {
    ASSERT_EQ("ack " + std::to_string(acked + 1), line);
    ++acked;
  }
  ASSERT_TRUE(eof) << "the writer did not end";
  int status = -1;
  ASSERT_TRUE(writer.wait(20000, &status));
  EXPECT_EQ(3, status);

  std::string why;
  ASSERT_TRUE(server_->start(0, &why)) << why;
  reset_process_state();
  auto c = client();
  OidArray list;
  AETNames::NS_Result r = AETNames::request_done;
  ASSERT_TRUE(c->names.list_aetitles(Oid(prefix.c_str()), r, list, AETNames::initial_substring));
  std::set<std::string> stored;
  for (std::size_t i = 0; i < list.size(); ++i) stored.insert(list[i].text());
  long missing = 0, wrong = 0;
  for (long i = 1; i <= acked; ++i) {
    const Oid t((prefix + "." + std::to_string(i)).c_str());
    if (stored.count(t.text()) == 0) {
      ++missing;
      continue;
    }
    Address addr;
    AETNames::PersistType vola = AETNames::volatile_entry;
    if (!c->names.get_aetitle(t, r, addr, nullptr, nullptr, &vola) || r != AETNames::match_found ||
        addr != paddr("127.0.0.1:" + std::to_string(1 + i % 65535)) || vola != AETNames::persistent)
      ++wrong;
  }
  EXPECT_EQ(0, missing) << "of " << acked << " acknowledged sets";
  EXPECT_EQ(0, wrong);
  // At most the one set in flight at the kill is there unacknowledged.
  EXPECT_LE(stored.size(), static_cast<std::size_t>(acked + 1));
}

// ---------------------------------------------------------------------------------------------
// Load: 100 client processes of 1000 mixed requests each.

TEST_F(E2e, HundredConcurrentClientsOfMixedRequests) {
  const int kClients = 100;
  std::vector<std::unique_ptr<Process>> procs;
  for (int i = 0; i < kClients; ++i) {
    procs.emplace_back(new Process());
    ASSERT_TRUE(procs.back()->start(
        {client_path(), server_->address(), "load", std::to_string(i), "1000", "20240601"}, ""));
  }
  const long long end = now_ms() + 840000;  // generous: 100 processes on a small machine
  int failed = 0, unfinished = 0;
  for (int i = 0; i < kClients; ++i) {
    int status = -1;
    const long long left = std::max<long long>(end - now_ms(), 1);
    if (!procs[i]->wait(static_cast<int>(left), &status)) {
      ++unfinished;
    } else if (status != 0) {
      ++failed;
      ADD_FAILURE() << "client " << i << " exited with " << status;
    }
  }
  EXPECT_EQ(0, failed);
  EXPECT_EQ(0, unfinished) << "clients still running at the deadline";
  EXPECT_TRUE(server_->process().running()) << server_->output();
}

// ---------------------------------------------------------------------------------------------
// Malformed and oversized PDUs on a raw socket: the server survives and serves the others.

// RawConn: a plain blocking TCP connection to the server.
class RawConn {
 public:
  explicit RawConn(unsigned port) : fd_(LoopbackSocket(port)) {}
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send_all(const DataUnit& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.bytes() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // first_answer: the first byte the server answers within `timeout_ms` (-1: the connection
  // closed without an answer, -2: nothing came).
  int first_answer(int timeout_ms) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return -2;
    unsigned char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 1 ? c : -1;
  }

 private:
  int fd_ = -1;
};

TEST_F(E2e, MalformedAndOversizedPdusLeaveTheServerServingTheOthers) {
  auto c = client();
  // A deep nesting: ROIV { invoke 1, operation 7, 200 nested SEQUENCEs of indefinite length }.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "3080";
  for (int i = 0; i < 200; ++i) deep += "0000";
  const DataUnit deep_pdu = Hex(Tlv("a1", "020101020107" + deep));
  const int kReject = 0xa4, kClosed = -1;
  struct Row {
    const char* name;
    DataUnit bytes;
    int want;  // the first byte of the answer (a RORJ is 0xa4), or kClosed
  };
  const std::vector<Row> rows = {
      // X.690 8.9: a complete SEQUENCE, but not one of the ROSE APDUs.
      {"not a ROSE APDU", Hex("3003020105"), kReject},
      // ROIV whose invoke id claims more octets than the APDU holds (X.690 8.1.3).
      {"inner length beyond the APDU", Hex("a1050203010203"), kReject},
      // ROIV of an operation CMIP does not carry here (M-GET, 3).
      {"unknown operation", Hex("a106020101020103"), kReject},
      {"nesting beyond the decoder's depth", deep_pdu, kReject},
      // Framing: a declared length far above the PDU limit is refused from the header alone.
      {"length of 4 GiB", Hex("a184ffffffff"), kClosed},
      {"just above 1 MiB", Hex("a183100001"), kClosed},
      // X.690 8.1.3.6: the indefinite form is refused for the outer APDU.
      {"indefinite outer length", Hex("a180020101020107"), kClosed},
      // X.690 8.1.2.4: a high tag number on the outer identifier.
      {"high-tag-number identifier", Hex("bf1f03020101"), kClosed},
      {"length of length 0x85", Hex("a1850102030405"), kClosed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawConn raw(server_->port());
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.send_all(row.bytes));
    EXPECT_EQ(row.want, raw.first_answer(10000));
    ASSERT_TRUE(server_->process().running()) << server_->output();
    // The library's client is still served: a list is never answered from the cache.
    OidArray list;
    AETNames::NS_Result r = AETNames::request_done;
    ASSERT_TRUE(c->names.list_aetitles(Oid("2.40.3.0"), r, list, AETNames::final_substring));
    EXPECT_EQ(1u, list.size());
  }
}

}  // namespace
}  // namespace e2e
