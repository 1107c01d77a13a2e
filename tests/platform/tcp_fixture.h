// The transport tests' fixtures: the library's kind of waiter, and a name-server stand-in on
// PduConnection and TcpListener.
#ifndef TESTS_PLATFORM_TCP_FIXTURE_H
#define TESTS_PLATFORM_TCP_FIXTURE_H

#include <qxp/ber_writer.h>
#include <qxp/cmip_pdu.h>
#include <qxp/ns_object.h>
#include <qxp/pdu_conn.h>
#include <qxp/tcp_sap.h>

#include <gtest/gtest.h>

#include "common/dispatch_wait.h"
#include "common/hex_values.h"
#include "common/ns_messages.h"

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tcptest {

inline Asn1Value int_value(I32 n) {
  Asn1Value v;
  EXPECT_TRUE(v.encode_int(TAG_INT, n));
  return v;
}

inline Dispatcher& D() { return Dispatcher::instance(); }

// A get request on the name-service object, as the library builds it.
inline Message* ns_request(MessageSAP& sap) {
  Message* m = Message::new_message(MT_ACTION);
  m->invoke_id = sap.new_id();
  m->object_class = Ber("800e2b06010401868c4d020202140301");
  m->object_instance = Ber("a2233121301f060e2b06010401868c4d020202140701190d71785f6e616d65736572766572");
  m->action_type = Ber("820e2b06010401868c4d020202140901");
  m->action_info = Ber("300406022a03");
  return m;
}

inline MessagePtr event_report(I32 id, I32 unconfirmed, const Asn1Value& info) {
  MessagePtr m = MakeMessage(MK_REQUEST, MT_EVENT_REPORT, id);
  m->unconfirmed = unconfirmed;
  m->object_class = Ber("800e2b06010401868c4d020202140301");
  m->object_instance = Ber("a2233121301f060e2b06010401868c4d020202140701190d71785f6e616d65736572766572");
  m->event_type = Ber("86055903020a01");
  m->event_info = info;
  return m;
}

// Waiter: what an operation of the library keeps while it waits: the
// callback marks it completed first, then takes the response.
struct Waiter {
  TcpSAP* sap = nullptr;
  bool completed = false;
  int calls = 0;
  char received = FALSE;
  MessagePtr resp;
  int depth = -1;
  std::function<void()> in_callback;

  Waiter() = default;
  explicit Waiter(TcpSAP& s) : sap(&s) {}
  static void callback(void* data, void* calldata) {
    Waiter* w = static_cast<Waiter*>(data);
    w->completed = true;
    ++w->calls;
    w->depth = D().depth();
    Message* m = nullptr;
    w->received = w->sap->receive_response(ResponseHandle(calldata), m);
    if (w->received) w->resp.reset(m);
    if (w->in_callback) w->in_callback();
  }
  Callback cb() { return Callback(&Waiter::callback, this); }
  bool wait(int ms = 10000) {
    return DispatchUntil([this] { return completed; }, ms);
  }
};

// TestServer: the name server's stand-in, on PduConnection and TcpListener.
// Every PDU it receives is recorded decoded; requests that ask for an
// answer go to on_request, which by default answers at once with the reply
// information INTEGER <invoke id>.
class TestServer {
 public:
  struct Conn {
    std::unique_ptr<PduConnection> link;
    bool closed = false;
    std::string reason;
  };
  std::function<void(Conn&, const Message&)> on_request;
  // on_sync: how a sync (the access point's first request on every connection, and its word
  // with a silent server) is answered; by default in step at `revision`.
  std::function<void(Conn&, const Message&)> on_sync;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<MessagePtr> received;  // everything but the syncs
  std::vector<MessagePtr> syncs;
  std::uint64_t revision = 7;

  explicit TestServer(const PduLimits& limits = PduLimits())
      : limits_(limits), listener_("127.0.0.1", 0, [this](int fd, const std::string&) { accept(fd); }) {
    EXPECT_TRUE(listener_.ok()) << listener_.error();
    on_request = [this](Conn& c, const Message& m) { answer(c, m, int_value(m.invoke_id)); };
    on_sync = [this](Conn& c, const Message& m) { answer(c, m, sync_value(true, revision)); };
  }
  // sync_value: [0] (in step) or [1] (not) IMPLICIT SEQUENCE { INTEGER revision, INTEGER
  // session }.
  static constexpr std::uint64_t kSession = 77;
  static Asn1Value sync_value(bool in_step, std::uint64_t rev) {
    BerWriter w;
    w.unsigned64(kSession) && w.unsigned64(rev) && w.wrap(Asn1Tag(ASN1_CONTEXT, in_step ? 0 : 1), 0);
    Asn1Value v;
    EXPECT_TRUE(Asn1Value::parse(w.finish(), v));
    return v;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
  TcpSAP::Settings settings(int timeout_ms = 20000) const {
    TcpSAP::Settings s;
    s.address = address();
    s.timeout_ms = timeout_ms;
    return s;
  }
  Conn& last() { return *conns.back(); }
  std::size_t requests() const {
    std::size_t n = 0;
    for (const MessagePtr& m : received) n += m->kind == MK_REQUEST;
    return n;
  }
  void answer(Conn& c, const Message& req, const Asn1Value& info) {
    MessagePtr r = MakeMessage(MK_RESULT, MT_ACTION, req.invoke_id);
    r->action_type = req.action_type;
    r->reply_info = info;
    EXPECT_TRUE(c.link->send(Encoded(*r)));
  }
  void send(Conn& c, const Message& m) { EXPECT_TRUE(c.link->send(Encoded(m))); }
  void drop_all() {
    for (auto& c : conns)
      if (c->link->is_open()) c->link->close("test drop");
  }

 private:
  void accept(int fd) {
    conns.emplace_back(new Conn);
    Conn* c = conns.back().get();
    c->link.reset(new PduConnection(
        fd, false, [this, c](const DataUnit& pdu) { on_pdu(*c, pdu); },
        [c](const std::string& reason) {
          c->closed = true;
          c->reason = reason;
        },
        limits_));
  }
  void on_pdu(Conn& c, const DataUnit& pdu) {
    Message* m = nullptr;
    CmipDecodeError e;
    if (!cmip_decode(pdu, m, &e)) {
      ADD_FAILURE() << "server got an unreadable PDU: " << e.reason;
      return;
    }
    if (m->kind == MK_REQUEST && m->action_type == ns_object::action_type(ns_object::sync)) {
      syncs.emplace_back(m);
      if (on_sync) on_sync(c, *m);
      return;
    }
    received.emplace_back(m);
    if (m->kind == MK_REQUEST && m->unconfirmed == 0 && on_request) on_request(c, *m);
  }
  PduLimits limits_;
  TcpListener listener_;
};

// A port on 127.0.0.1 where nothing listens.
inline u_short dead_port() {
  const int fd = tcp_listen("127.0.0.1", 0);
  const u_short port = tcp_local_port(fd);
  close(fd);
  return port;
}

}  // namespace tcptest

#endif  // TESTS_PLATFORM_TCP_FIXTURE_H
