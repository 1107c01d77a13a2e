// Shared fixture of the name-server tests: a server run in-process on the dispatcher, raw peers
// that speak PDUs to it over TCP, and the BER of the requests and answers. The expected bytes
// were worked out with pyasn1.
#ifndef TESTS_SERVER_SERVER_FIXTURE_H
#define TESTS_SERVER_SERVER_FIXTURE_H

#include "log.h"
#include "nameserver.h"
#include "store.h"

#include <qxp/address.h>
#include <qxp/asn1.h>
#include <qxp/cmip_pdu.h>
#include <qxp/ns_object.h>
#include <qxp/debug.h>
#include <qxp/dispatcher.h>
#include <qxp/message.h>
#include <qxp/pdu_conn.h>
#include <qxp/props.h>

#include <gtest/gtest.h>

#include "common/dispatch_wait.h"
#include "common/hex_values.h"
#include "common/loopback.h"
#include "common/ns_messages.h"
#include "common/ns_vectors.h"
#include "common/temp_dir.h"
#include "common/tlv.h"

#include <arpa/inet.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace srvtest {

// ---------------------------------------------------------------------------------------------
// Test data.

// The own entry's title under the fixture's platform.
inline constexpr const char* kSelf = nsvec::kNsTitle;
// Two AE titles of the data server (registry id 16, instance 1), on 10.0.0.7 and 10.0.0.8.
using nsvec::kAetA;
using nsvec::kAetABer;
using nsvec::kAetB;
// Entry values: class 3, tag 2, "10.0.0.7:5581" and "10.0.0.9:7777" (opaque to the server).
using nsvec::kEntry1;
using nsvec::kEntry3;

// The name-service identifiers.
using nsvec::kNsOc;
using nsvec::kNsOi;
inline constexpr const char* kGet = nsvec::kGetAction;
inline constexpr const char* kSet = nsvec::kSetAction;
inline constexpr const char* kDel = nsvec::kDelAction;
inline constexpr const char* kList = nsvec::kListAction;
inline constexpr const char* kUpdate = nsvec::kUpdateAction;
inline constexpr const char* kSync = nsvec::kSyncAction;
inline constexpr const char* kWatch = nsvec::kWatchAction;
using nsvec::kEventType;

// Action information.
inline constexpr const char* kGetA = nsvec::kAetAInfo;
inline constexpr const char* kGetB = nsvec::kAetBInfo;
// SEQUENCE { OID A, INTEGER 0, GraphicString kEntry1 }; { A, 1, GraphicString kEntry3 }.
inline const char* const kSetA0 =
    "303406142b06010401868c4d0202020e0a000007022810010201001919301730150a0103020102040d31302e30"
    "2e302e373a35353831";
inline const char* const kSetA1 =
    "303406142b06010401868c4d0202020e0a000007022810010201011919301730150a0103020102040d31302e30"
    "2e302e393a37373737";
// SEQUENCE { OID B, INTEGER 5, OCTET STRING kEntry3 }.
inline const char* const kSetB5 =
    "303406142b06010401868c4d0202020e0a000008022810010201050419301730150a0103020102040d31302e30"
    "2e302e393a37373737";

// Replies.
inline const char* const kGetAFound =
    "a036303406142b06010401868c4d0202020e0a000007022810010201000419301730150a0103020102040d3130"
    "2e302e302e373a35353831";
inline const char* const kNotFound = "8200";
inline const char* const kEmptyList = "a0023100";
// List of A (vola 0, kEntry1) and B (vola 5, kEntry3).
inline const char* const kListAB =
    "a06e316c303406142b06010401868c4d0202020e0a000007022810010201000419301730150a0103020102040d"
    "31302e302e302e373a35353831303406142b06010401868c4d0202020e0a000008022810010201050419301730"
    "150a0103020102040d31302e302e302e393a37373737";

// Event information of the changes of A: created (0, kEntry1), replaced (1, kEntry3), deleted.
inline const char* const kEvAdd =
    "a86731653063060e2b06010401868c4d020202140801a11b06142b06010401868c4d0202020e0a000007022810"
    "010201000500a23406142b06010401868c4d0202020e0a000007022810010201000419301730150a0103020102"
    "040d31302e302e302e373a35353831";
inline const char* const kEvUpd =
    "a88180317e307c060e2b06010401868c4d020202140801a13406142b06010401868c4d0202020e0a0000070228"
    "10010201000419301730150a0103020102040d31302e302e302e373a35353831a23406142b06010401868c4d02"
    "02020e0a000007022810010201010419301730150a0103020102040d31302e302e302e393a37373737";
inline const char* const kEvDel =
    "a86731653063060e2b06010401868c4d020202140801a13406142b06010401868c4d0202020e0a000007022810"
    "010201010419301730150a0103020102040d31302e302e302e393a37373737a21b06142b06010401868c4d0202"
    "020e0a000007022810010201010500";


// Builders for action information that the tests vary (the fixed cases above are hard-coded).
inline Asn1Value TitleArg(const Oid& title) {
  Asn1Value seq, c;
  seq.start_construct(TAG_SEQ);
  c.encode_oid(TAG_OID, title);
  seq.add_component(c);
  return seq;
}
inline Asn1Value SetArg(const Oid& title, I32 vola, const DataUnit& value) {
  Asn1Value seq, c;
  seq.start_construct(TAG_SEQ);
  c.encode_oid(TAG_OID, title);
  seq.add_component(c);
  c.encode_int(TAG_INT, vola);
  seq.add_component(c);
  c.encode_octets(TAG_GRAPHSTR, value);
  seq.add_component(c);
  return seq;
}
// ListArg: [11] { [kind] { OID } }.
inline Asn1Value ListArg(const Oid& pattern, U32 kind) {
  Asn1Value outer, inner, c;
  outer.start_construct(Asn1Tag(ASN1_CONTEXT, 11));
  inner.start_construct(Asn1Tag(ASN1_CONTEXT, kind));
  c.encode_oid(TAG_OID, pattern);
  inner.add_component(c);
  outer.add_component(inner);
  return outer;
}

// Request: an M-ACTION invoke on the name-service object (or on `oc`/`oi` when given).
inline DataUnit Request(I32 id, const char* action_hex, const Asn1Value& info, bool confirmed = true,
                        const char* oc_hex = kNsOc, const char* oi_hex = kNsOi) {
  MessagePtr m = NsInvoke(MT_ACTION, id, confirmed, oc_hex, oi_hex);
  m->action_type = Ber(action_hex);
  m->action_info = info;
  return Encoded(*m);
}

// StatusRequest: an M-GET of the name-service object (or of `oc`/`oi`) asking for the
// attributes of `ids_hex`, the contents of the [12] SET (null: every attribute).
inline DataUnit StatusRequest(I32 id, const char* ids_hex, const char* oc_hex = kNsOc, const char* oi_hex = kNsOi) {
  MessagePtr m = NsInvoke(MT_GET, id, true, oc_hex, oi_hex);
  if (ids_hex != nullptr) m->attribute_ids = Ber(Tlv("ac", ids_hex));
  return Encoded(*m);
}

// Reply: the reply information of a result, as hex; "ROER n" for an error, "RORJ t/n" for a
// reject; "none" for no answer.
inline std::string Reply(const Message* m) {
  if (m == nullptr) return "none";
  if (m->kind == MK_ERROR) return "ROER " + std::to_string(m->error_code);
  if (m->kind == MK_REJECT) return "RORJ " + std::to_string(m->problem_type) + "/" + std::to_string(m->error_code);
  return HexOf(m->reply_info);
}

// Peer: one raw TCP connection to the server. It collects every PDU the server sends,
// decoded, and tells whether the server closed the connection. `source`: the loopback address
// it connects from (127.0.0.1 unless given).
class Peer {
 public:
  explicit Peer(unsigned port, const PduLimits& lim = PduLimits(), int rcvbuf = 0, const char* source = nullptr) {
    bool in_progress = false;
    std::string why;
    // A small receive buffer is set before the connect, so that the window stays small.
    const int fd = rcvbuf > 0 || source != nullptr
                       ? LoopbackSocket(port, rcvbuf, true, &in_progress, source)
                       : tcp_connect(htonl(INADDR_LOOPBACK), static_cast<u_short>(port), &in_progress, &why);
    EXPECT_GE(fd, 0) << why;
    conn_.reset(new PduConnection(
        fd, in_progress,
        [this](const DataUnit& pdu) {
          if (keep_events) raw.push_back(pdu);
          Message* m = nullptr;
          CmipDecodeError e;
          if (cmip_decode(pdu, m, &e)) {
            MessagePtr msg(m);
            // Whatever way the server lays a PDU out, it is the codec's own encoding of it.
            DataUnit again;
            EXPECT_TRUE(cmip_encode(*msg, again) && again == pdu) << "not in the codec's form: " << pdu.hex();
            const bool event = m->kind == MK_REQUEST && m->type == MT_EVENT_REPORT;
            event_count += event;
            if (keep_events || !event) got.push_back(std::move(msg));
          } else
            ADD_FAILURE() << "the server sent an unreadable PDU: " << e.reason << " " << pdu.hex();
        },
        [this](const std::string& reason) {
          closed = true;
          close_reason = reason;
        },
        lim));
  }

  bool Send(const DataUnit& pdu) { return conn_->send(pdu); }

  // Response: the answer (result, error or reject) with invoke id `id`, or null.
  const Message* Response(I32 id) const {
    for (const auto& m : got)
      if (m->kind != MK_REQUEST && m->invoke_id == id) return m.get();
    return nullptr;
  }
  const Message* Wait(I32 id) {
    DispatchUntil([&] { return Response(id) != nullptr || closed; });
    return Response(id);
  }
  // Events: the change of every event report received, as hex, in order: its event
  // information without the revision beside the change ([8] { SET { SEQUENCE {...} } }, as a
  // reader of the change alone sees it).
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const auto& m : got) {
      if (m->kind != MK_REQUEST || m->type != MT_EVENT_REPORT) continue;
      Asn1Value set, change, inner, outer;
      EXPECT_TRUE(m->event_info.first_component(set) && set.first_component(change));
      EXPECT_TRUE(inner.start_construct(TAG_SET) && inner.add_component(change));
      EXPECT_TRUE(outer.start_construct(Asn1Tag(ASN1_CONTEXT, 8)) && outer.add_component(inner));
      out.push_back(HexOf(outer));
    }
    return out;
  }
  // Revisions: the revision of every event report received, in order (0 for one without).
  std::vector<std::uint64_t> Revisions() const {
    std::vector<std::uint64_t> out;
    for (const auto& m : got) {
      if (m->kind != MK_REQUEST || m->type != MT_EVENT_REPORT) continue;
      std::uint64_t r = 0;
      ns_object::revision_of(m->event_info, r);
      out.push_back(r);
    }
    return out;
  }
  std::size_t Answers() const {
    std::size_t n = 0;
    for (const auto& m : got) n += m->kind != MK_REQUEST;
    return n;
  }
  PduConnection& conn() { return *conn_; }

  std::vector<DataUnit> raw;
  std::vector<MessagePtr> got;
  // keep_events false: event reports are counted, not kept.
  bool keep_events = true;
  std::size_t event_count = 0;
  bool closed = false;
  std::string close_reason;

 private:
  std::unique_ptr<PduConnection> conn_;
};

// PeerText: "127.0.0.1:port" of the peer's end, as the server's log names it.
inline std::string PeerText(Peer& p) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(p.conn().fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// ServerTest: a server on 127.0.0.1, a free port and a database of its own.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cmip_info.set_enabled(false);
    cmip_debug.set_enabled(false);
    cmip_error.set_enabled(false);
    settings_.listen_address = "127.0.0.1";
    settings_.port = 0;
    settings_.db_path = dir_.path() + "/state/ns.db";
    // The operational log goes to a file of the test's, which a test may read (LogText).
    std::string why;
    ASSERT_TRUE(nslog::set_file(dir_.path() + "/server.log", &why)) << why;
    // The own entry's title: this host is 192.168.1.10, version 2.40 (no .version file).
    Platform::default_platform()->set_prop(duSTATE, duUP);
    Platform::default_platform()->set_prop(duPLATFORM_OBJNAME, DataUnit("systemId=\"192.168.1.10\""));
    Installation::theInstallationObject->unsetenv("QX_INFOSRV_HOME");
  }
  void TearDown() override {
    peers_.clear();
    server_.reset();
    // Nothing of a test may outlive it on the shared dispatcher.
    DispatchUntil([] { return !Dispatcher::instance().pending(); }, 2000);
    EXPECT_FALSE(Dispatcher::instance().pending()) << "a source outlived its test";
    Platform::default_platform()->reset();
    Installation::theInstallationObject->reset();
    cmip_info.reset();
    cmip_debug.reset();
    cmip_error.reset();
    nslog::set_file("", nullptr);
    nslog::set_level(nslog::Level::notice);
  }
  // LogText: what the server logged in this test.
  std::string LogText() const {
    std::ifstream in(dir_.path() + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void Start() {
    server_.reset(new NameServer(settings_));
    std::string why;
    ASSERT_TRUE(server_->start(&why)) << why;
  }
  void Restart() {
    server_.reset();
    Start();
  }
  Peer& Connect(const PduLimits& lim = PduLimits(), int rcvbuf = 0) {
    peers_.emplace_back(new Peer(server_->port(), lim, rcvbuf));
    Peer& p = *peers_.back();
    const std::size_t before = server_->stats().clients_accepted;
    DispatchUntil([&] { return server_->stats().clients_accepted > before || p.closed; });
    return p;
  }
  // Call: sends a confirmed request and waits for its answer.
  const Message* Call(Peer& p, const char* action_hex, const Asn1Value& info) {
    const I32 id = next_id_++;
    EXPECT_TRUE(p.Send(Request(id, action_hex, info)));
    const Message* m = p.Wait(id);
    EXPECT_NE(nullptr, m) << "no answer to invoke " << id;
    return m;
  }
  std::string CallReply(Peer& p, const char* action_hex, const Asn1Value& info) {
    return Reply(Call(p, action_hex, info));
  }
  // Watching: a client that asked for every change (the watch action, answered with NULL).
  Peer& Watching() {
    Peer& p = Connect();
    EXPECT_EQ("0500", CallReply(p, kWatch, Ber("0500")));
    p.got.clear();
    return p;
  }
  void Put(Peer& p, const char* title, I32 vola, const char* value_hex) {
    const std::string r = CallReply(p, kSet, SetArg(O(title), vola, Hex(value_hex)));
    EXPECT_TRUE(r == "020100" || r == "020103") << title << ": " << r;
  }

  TempDir dir_;
  NameServerSettings settings_;
  std::unique_ptr<NameServer> server_;
  std::vector<std::unique_ptr<Peer>> peers_;
  I32 next_id_ = 1;
};

}  // namespace srvtest

#endif  // TESTS_SERVER_SERVER_FIXTURE_H
