// Message allocation and rendering; MessageSAP invoke ids and the default
// response hand-over (deliver + receive_response).
#include <qxp/debug.h>
#include <qxp/message.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Checks how messages are made, rendered and printed, how an access point numbers its requests,
// and how a response reaches a callback. The delivery tests share one path: deliver is given a
// Callback holding Handler::cb and a Handler, cb wraps its call data in a ResponseHandle, and
// receive_response hands out the message. A response that was received belongs to the test, which
// deletes it; one that was not is left to deliver. LoopbackSAP opens deliver and set_next_id to
// the tests.
Asn1Value oid_value(const char* dotted) {
  Asn1Value v;
  EXPECT_TRUE(v.encode_oid(TAG_OID, Oid(dotted)));
  return v;
}

// Keeps each write as a separate string, so that a test can count the writes as well as compare
// their text.
struct Capture : DebugSink {
  std::vector<std::string> texts;
  void write(const char*, const char* text, std::size_t len) override {
    texts.emplace_back(text, len);
  }
};

TEST(Message, NewMessageIsEmptyApartFromItsType) {
  Message* m = Message::new_message(MT_ACTION);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(MT_ACTION, m->type);
  EXPECT_EQ(MK_REQUEST, m->kind);
  EXPECT_EQ(0, m->invoke_id);
  EXPECT_EQ(0, m->unconfirmed);
  EXPECT_TRUE(m->action_info.empty());
  EXPECT_TRUE(m->reply_info.empty());
  // The whole text is compared, so this also shows that fields left at zero or empty add no line.
  EXPECT_EQ("Message M-ACTION (3) request (0) invoke id 0\n", m->text());
  Message::delete_message(m);
  Message::delete_message(nullptr);
}

TEST(Message, TextShowsEverySetFieldAndNothingElse) {
  Message* m = Message::new_message(MT_ACTION);
  m->invoke_id = 42;
  m->unconfirmed = 1;
  m->object_class = oid_value("1.3.6.1.4.1.99917.2.2.2.20.3.1");
  Asn1Value info;
  ASSERT_TRUE(info.start_construct(TAG_SEQ));
  Asn1Value n;
  n.encode_int(TAG_INT, 7);
  info.add_component(n);
  m->action_info = info;
  m->error_code = 5;

  const std::string t = m->text();
  // A position of 0 pins the header to the start of the text; the field lines below may stand
  // anywhere after it.
  EXPECT_EQ(0u, t.find("Message M-ACTION (3) request (0) invoke id 42\n"));
  EXPECT_NE(std::string::npos, t.find("  unconfirmed: 1\n"));
  EXPECT_NE(std::string::npos, t.find("  object class: " + m->object_class.text() + "\n"));
  EXPECT_NE(std::string::npos, t.find("  action info: " + info.text() + "\n"));
  EXPECT_NE(std::string::npos, t.find("  error code: 5\n"));
  // These are bare substrings, so "event" rules out any label that contains the word.
  for (const char* absent : {"object instance", "action type", "reply info", "event", "error info"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(std::string::npos, t.find(absent));
  }
  Message::delete_message(m);
}

TEST(Message, TextIsBoundedForHugeValues) {
  Message* m = Message::new_message(MT_EVENT_REPORT);
  m->event_info.encode_octets(TAG_OCTSTR, DataUnit(200000, nullptr));
  m->reply_info = m->event_info;
  m->kind = 77;  // not a kind we know: still rendered
  const std::string t = m->text();
  // Two large fields are set, so the bound allows max_field_text for each plus 200 characters for
  // the header and labels.
  EXPECT_LT(t.size(), 2 * Message::max_field_text + 200);
  EXPECT_EQ(0u, t.find("Message M-EVENT-REPORT (1) unknown (77)"));
  Message::delete_message(m);
}

TEST(Message, PrintWritesTheTextOnceAndOnlyOnAnEnabledChannel) {
  Capture sink;
  DebugSink* old = Debug::set_sink(&sink);
  Message* m = Message::new_message(MT_ACTION);
  m->invoke_id = 3;
  cmip_debug.set_enabled(false);
  m->print(cmip_debug);
  EXPECT_TRUE(sink.texts.empty());
  cmip_debug.set_enabled(true);
  m->print(cmip_debug);
  cmip_debug.reset();
  // The old sink goes back before the ASSERT below, which returns from the test on failure and
  // would leave Debug pointing at a dead local.
  Debug::set_sink(old);
  ASSERT_EQ(1u, sink.texts.size());
  EXPECT_EQ(m->text(), sink.texts[0]);
  Message::delete_message(m);
}

// An access point whose deliver() the tests drive directly.
class LoopbackSAP : public MessageSAP {
 public:
  // Takes ownership: the message is freed at once and no response follows.
  char send(Message* m, I32) override {
    Message::delete_message(m);
    return TRUE;
  }
  char send(Message* m, const Callback&, I32) override {
    Message::delete_message(m);
    return TRUE;
  }
  using MessageSAP::deliver;
  using MessageSAP::set_next_id;
};

TEST(MessageSAP, InvokeIdsCountFromOneAndWrapToOne) {
  LoopbackSAP sap;
  EXPECT_EQ(1, sap.new_id());
  EXPECT_EQ(2, sap.new_id());
  // The counter is moved close to the I32 limit: 2147483646 and 2147483647 are still handed out,
  // then 1, so an id is neither 0 nor negative after the wrap.
  sap.set_next_id(2147483646);
  EXPECT_EQ(2147483646, sap.new_id());
  EXPECT_EQ(2147483647, sap.new_id());
  EXPECT_EQ(1, sap.new_id());
  sap.set_next_id(-4);
  EXPECT_EQ(1, sap.new_id());
}

// What a response handler sees.
struct Handler {
  explicit Handler(MessageSAP* s) : sap(s) {}
  MessageSAP* sap;
  int calls = 0;
  char first = FALSE, second = FALSE;
  Message* got = nullptr;
  void* calldata = nullptr;
  std::function<void()> inside;
  // Receives twice with the same call data. The second try starts from the dummy pointer 0x1,
  // which is compared but never dereferenced, so that a write by a failed receive shows up. The
  // inside hook runs last, when the first receive has already had its chance at the response.
  static void cb(void* data, void* calldata) {
    Handler* h = static_cast<Handler*>(data);
    ++h->calls;
    h->calldata = calldata;
    h->first = h->sap->receive_response(ResponseHandle(calldata), h->got);
    Message* again = reinterpret_cast<Message*>(0x1);
    h->second = h->sap->receive_response(ResponseHandle(calldata), again);
    EXPECT_EQ(reinterpret_cast<Message*>(0x1), again) << "a failed receive wrote rmsg";
    if (h->inside) h->inside();
  }
};

TEST(MessageSAP, ResponseIsTakenAtMostOnce) {
  LoopbackSAP sap;
  Handler h{&sap};
  Message* resp = Message::new_message(MT_ACTION);
  resp->invoke_id = 9;
  // The callback has run by the time deliver returns, so the results in h can be checked straight
  // away.
  LoopbackSAP::deliver(Callback(Handler::cb, &h), resp);
  EXPECT_EQ(1, h.calls);
  EXPECT_TRUE(h.first);
  EXPECT_FALSE(h.second);
  ASSERT_EQ(resp, h.got);
  Message::delete_message(h.got);  // taken: the handler's to free
}

TEST(MessageSAP, NullResponseMakesReceiveFailAndUntakenResponsesAreFreed) {
  LoopbackSAP sap;
  Handler h{&sap};
  // The callback still runs once for a null response; it is the receive that fails, leaving got
  // null.
  LoopbackSAP::deliver(Callback(Handler::cb, &h), nullptr);
  EXPECT_EQ(1, h.calls);
  EXPECT_FALSE(h.first);
  EXPECT_EQ(nullptr, h.got);

  // A callback that never asks: the response must not leak (the sanitizer
  // build checks).
  int calls = 0;
  LoopbackSAP::deliver(Callback([](void* n, void*) { ++*static_cast<int*>(n); }, &calls),
                       Message::new_message(MT_ACTION));
  EXPECT_EQ(1, calls);
  LoopbackSAP::deliver(Callback(), Message::new_message(MT_ACTION));  // no function at all
}

TEST(MessageSAP, CallDataOfAnEndedOrForeignDeliveryIsRefused) {
  LoopbackSAP sap;
  Handler h{&sap};
  Message* resp = Message::new_message(MT_ACTION);
  LoopbackSAP::deliver(Callback(Handler::cb, &h), resp);
  Message::delete_message(h.got);
  Message* rmsg = nullptr;
  // Three handles must be refused: one from a finished delivery, the address of an unrelated int,
  // and null. None of them may write rmsg.
  EXPECT_FALSE(sap.receive_response(ResponseHandle(h.calldata), rmsg));  // delivery over
  int not_calldata = 0;
  EXPECT_FALSE(sap.receive_response(ResponseHandle(&not_calldata), rmsg));
  EXPECT_FALSE(sap.receive_response(ResponseHandle(nullptr), rmsg));
  EXPECT_EQ(nullptr, rmsg);
}

TEST(MessageSAP, NestedDeliveriesKeepTheirOwnResponses) {
  // A handler that waits, and meanwhile another response is delivered.
  LoopbackSAP sap;
  Handler outer{&sap}, inner{&sap};
  Message* r1 = Message::new_message(MT_ACTION);
  Message* r2 = Message::new_message(MT_ACTION);
  Message* late = nullptr;
  char late_ok = FALSE;
  // Runs inside the outer callback, after outer has taken r1. Delivering r2 here nests a second
  // delivery, and the retry with the outer call data must fail rather than return r2.
  outer.inside = [&] {
    LoopbackSAP::deliver(Callback(Handler::cb, &inner), r2);
    late_ok = sap.receive_response(ResponseHandle(outer.calldata), late);  // already taken
  };
  LoopbackSAP::deliver(Callback(Handler::cb, &outer), r1);
  EXPECT_EQ(r1, outer.got);
  EXPECT_EQ(r2, inner.got);
  EXPECT_FALSE(late_ok);
  Message::delete_message(r1);
  Message::delete_message(r2);
}

TEST(MessageScope, DefaultIsTheEmptyScope) {
  MessScope s;
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(0, s.level());
}

}  // namespace
