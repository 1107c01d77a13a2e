// ScriptedSAP: recording, refusals, scripted and computed answers, delivery
// inside the wait, nested waits through the same access point, and its
// destruction with answers outstanding.
#include <qxp/scripted_sap.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs ScriptedSAP on the real dispatcher: tests queue steps or set a responder, send request
// messages, and let dispatcher rounds deliver the answers. Pending is both the callback's data and
// the owner of the response it takes; send_and_wait sends and then runs nested rounds until that
// callback has set completed. The access point keeps a pointer to the Pending, so the record must
// stay alive while an answer may still be delivered to it. The Dispatcher is one shared instance,
// which is why the fixture checks at teardown that nothing is left posted for the next test.
Asn1Value int_value(I32 n) {
  Asn1Value v;
  EXPECT_TRUE(v.encode_int(TAG_INT, n));
  return v;
}

// The record by which a caller waits for its answer, shaped like the name
// service's pending requests: the callback marks it completed first, then
// takes the response.
struct Pending {
  ScriptedSAP* sap = nullptr;
  std::string name;
  std::vector<std::string>* log = nullptr;
  bool completed = false;
  // FALSE both before the callback and after an unobtainable answer, so tests read it together
  // with completed to tell the two apart.
  char received = FALSE;
  Message* resp = nullptr;
  // Dispatcher depth seen by the callback. It stays -1 until the callback runs, so 1 or more
  // proves that it ran inside a round.
  int depth = -1;
  std::function<void()> in_callback;

  Pending(ScriptedSAP& s, std::string n = "", std::vector<std::string>* l = nullptr)
      : sap(&s), name(std::move(n)), log(l) {}
  ~Pending() { Message::delete_message(resp); }

  static void callback(void* data, void* calldata) {
    Pending* p = static_cast<Pending*>(data);
    p->completed = true;
    p->depth = Dispatcher::instance().depth();
    p->received = p->sap->receive_response(ResponseHandle(calldata), p->resp);
    if (p->log) p->log->push_back(p->name);
    // Runs last, with the response stored and the name logged, because the hook may start a nested
    // wait of its own.
    if (p->in_callback) p->in_callback();
  }
};

// The marker travels in action_info, where a responder can decode it. The message is handed over
// to send, and no test deletes it afterwards, even when the send was refused.
Message* request_message(ScriptedSAP& sap, I32 marker) {
  Message* m = Message::new_message(MT_ACTION);
  m->invoke_id = sap.new_id();
  m->action_info = int_value(marker);
  return m;
}

// send_and_wait: what every request of the library does.
char send_and_wait(ScriptedSAP& sap, Pending& p, I32 marker) {
  // A refused send has to return here: its callback never comes, so the loop below would not end.
  if (!sap.send(request_message(sap, marker), Callback(Pending::callback, &p))) return FALSE;
  while (!p.completed) dispatch_recursive(TRUE);
  // TRUE says only that the callback ran; p.received tells whether it got a response.
  return TRUE;
}

class ScriptedSAPTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_FALSE(Dispatcher::instance().pending()) << "an answer was left posted";
  }
  ScriptedSAP sap;
};

TEST_F(ScriptedSAPTest, ReplyArrivesInsideTheWaitAsAResultForTheRequest) {
  Asn1Value info = int_value(1234);
  sap.reply(info);
  Pending p(sap);
  Message* m = request_message(sap, 1);
  m->object_class = int_value(77);
  // Read before send, so that the later comparisons do not touch a message that was handed over.
  const I32 id = m->invoke_id;
  ASSERT_TRUE(sap.send(m, Callback(Pending::callback, &p)));
  EXPECT_FALSE(p.completed) << "answered during send, not through the dispatcher";
  EXPECT_EQ(1, sap.in_flight());
  while (!p.completed) dispatch_recursive(TRUE);

  EXPECT_GE(p.depth, 1);
  ASSERT_TRUE(p.received);
  EXPECT_EQ(MT_ACTION, p.resp->type);
  EXPECT_EQ(MK_RESULT, p.resp->kind);
  EXPECT_EQ(id, p.resp->invoke_id);
  EXPECT_TRUE(p.resp->reply_info == info);
  EXPECT_TRUE(p.resp->object_class == int_value(77));
  EXPECT_EQ(0, sap.in_flight());
  EXPECT_EQ(0u, sap.pending_steps());
  ASSERT_EQ(1u, sap.sent_count());
  EXPECT_TRUE(sap.with_callback(0));
  EXPECT_FALSE(sap.was_refused(0));
  EXPECT_EQ(id, sap.last_sent().invoke_id);
}

TEST_F(ScriptedSAPTest, StepsAnswerRequestsInOrder) {
  sap.reply(int_value(1));
  sap.reply_unobtainable();
  sap.reply_empty();
  Pending a(sap), b(sap), c(sap);
  ASSERT_TRUE(send_and_wait(sap, a, 1));
  ASSERT_TRUE(send_and_wait(sap, b, 2));
  ASSERT_TRUE(send_and_wait(sap, c, 3));
  ASSERT_TRUE(a.received);
  EXPECT_TRUE(a.resp->reply_info == int_value(1));
  EXPECT_TRUE(b.completed);
  // An unobtainable answer still ends the wait; only taking the response fails. The empty reply
  // for c differs: it is a real response whose reply_info holds nothing.
  EXPECT_FALSE(b.received);
  ASSERT_TRUE(c.received);
  EXPECT_TRUE(c.resp->reply_info.empty());
  EXPECT_EQ(0, sap.unscripted());
}

TEST_F(ScriptedSAPTest, RefusedSendsAreRecordedAndUseNoStep) {
  sap.reply(int_value(5));
  // The count covers the next two sends, one without a callback and one with; the third goes
  // through.
  sap.refuse_sends(2);
  Message* unconfirmed = request_message(sap, 1);
  unconfirmed->unconfirmed = 1;
  EXPECT_FALSE(sap.send(unconfirmed));
  Pending refused(sap);
  EXPECT_FALSE(sap.send(request_message(sap, 2), Callback(Pending::callback, &refused)));
  // A refused send posts nothing, so this round finds no work and the step holding 5 is still
  // there for the third request.
  EXPECT_FALSE(Dispatcher::instance().dispatch_once(false));
  EXPECT_FALSE(refused.completed);
  EXPECT_EQ(1u, sap.pending_steps());

  Pending ok(sap);
  ASSERT_TRUE(send_and_wait(sap, ok, 3));
  EXPECT_TRUE(ok.resp->reply_info == int_value(5));
  ASSERT_EQ(3u, sap.sent_count());
  EXPECT_TRUE(sap.was_refused(0));
  EXPECT_FALSE(sap.with_callback(0));
  EXPECT_EQ(1, sap.sent(0).unconfirmed);
  EXPECT_TRUE(sap.was_refused(1));
  EXPECT_TRUE(sap.with_callback(1));
  EXPECT_FALSE(sap.was_refused(2));
}

TEST_F(ScriptedSAPTest, SendWithoutCallbackIsRecordedAndNeverAnswered) {
  sap.reply(int_value(5));
  EXPECT_TRUE(sap.send(request_message(sap, 1)));
  EXPECT_FALSE(Dispatcher::instance().pending());
  EXPECT_EQ(0, sap.in_flight());
  // Without a callback there is nobody to answer, so the send must not consume the step.
  EXPECT_EQ(1u, sap.pending_steps());
  EXPECT_FALSE(sap.with_callback(0));
}

TEST_F(ScriptedSAPTest, NullAndRepeatedMessagesAreRefusedWithoutRecording) {
  Pending p(sap);
  EXPECT_FALSE(sap.send(nullptr));
  EXPECT_FALSE(sap.send(nullptr, Callback(Pending::callback, &p)));
  Message* m = request_message(sap, 1);
  ASSERT_TRUE(sap.send(m));
  EXPECT_FALSE(sap.send(m, Callback(Pending::callback, &p)));  // would be freed twice
  EXPECT_EQ(1u, sap.sent_count());
  EXPECT_FALSE(Dispatcher::instance().pending());
}

TEST_F(ScriptedSAPTest, FailReceiveMakesAPresentResponseUnobtainable) {
  sap.reply(int_value(5));
  sap.fail_receive(true);
  Pending p(sap);
  ASSERT_TRUE(send_and_wait(sap, p, 1));
  EXPECT_TRUE(p.completed);
  EXPECT_FALSE(p.received);
  // The step did hold a 5, but the failed receive leaves the pointer as it was.
  EXPECT_EQ(nullptr, p.resp);
}

TEST_F(ScriptedSAPTest, ResponderAnswersWhenNoStepIsLeft) {
  std::vector<I32> seen;
  sap.set_responder([&](const Message& req, Asn1Value& info) {
    I32 n = 0;
    EXPECT_TRUE(req.action_info.decode_int(n));
    seen.push_back(n);
    // Declining makes the answer unobtainable. The request still counts as handled, so
    // unscripted() stays 0 below.
    if (n < 0) return false;
    info = int_value(n * 10);
    return true;
  });
  sap.reply(int_value(-1));  // a step still comes first
  Pending a(sap), b(sap), c(sap);
  ASSERT_TRUE(send_and_wait(sap, a, 7));
  ASSERT_TRUE(send_and_wait(sap, b, 8));
  ASSERT_TRUE(send_and_wait(sap, c, -3));
  EXPECT_TRUE(a.resp->reply_info == int_value(-1));
  EXPECT_TRUE(b.resp->reply_info == int_value(80));
  EXPECT_FALSE(c.received);
  // 7 is missing because the step answered it without asking the responder. 8 was answered with
  // 80, and -3 was declined.
  EXPECT_EQ((std::vector<I32>{8, -3}), seen);
  EXPECT_EQ(0, sap.unscripted());
}

TEST_F(ScriptedSAPTest, UnanswerableRequestGetsAnUnobtainableResponseAndIsCounted) {
  Pending p(sap);
  ASSERT_TRUE(send_and_wait(sap, p, 1));
  EXPECT_TRUE(p.completed);
  EXPECT_FALSE(p.received);
  // With neither a step nor a responder the waiter is still released, and the counter lets a test
  // notice the gap in its script.
  EXPECT_EQ(1, sap.unscripted());
}

TEST_F(ScriptedSAPTest, TestCodeRunsInsideTheWaitBeforeTheCallback) {
  std::vector<std::string> log;
  int depth_in_before = -1;
  sap.reply(int_value(1), [&] {
    depth_in_before = Dispatcher::instance().depth();
    log.push_back("before");
  });
  Pending p(sap, "callback", &log);
  ASSERT_TRUE(send_and_wait(sap, p, 1));
  EXPECT_EQ((std::vector<std::string>{"before", "callback"}), log);
  EXPECT_GE(depth_in_before, 1);
}

TEST_F(ScriptedSAPTest, NestedWaitInTestCodeThroughTheSameSap) {
  // While the outer request waits, test code sends a second request through
  // the same SAP and waits for its answer: the second step answers it, in a
  // nested round, before the outer one completes.
  std::vector<std::string> log;
  Pending outer(sap, "outer", &log), inner(sap, "inner", &log);
  // The step holding 100 is already taken by the outer request when this code runs, so the inner
  // request gets the next one, 200.
  sap.reply(int_value(100), [&] {
    log.push_back("before outer");
    EXPECT_TRUE(send_and_wait(sap, inner, 2));
    log.push_back("inner done");
  });
  sap.reply(int_value(200));
  ASSERT_TRUE(send_and_wait(sap, outer, 1));

  EXPECT_EQ((std::vector<std::string>{"before outer", "inner", "inner done", "outer"}), log);
  ASSERT_TRUE(inner.received);
  ASSERT_TRUE(outer.received);
  EXPECT_TRUE(inner.resp->reply_info == int_value(200));
  EXPECT_TRUE(outer.resp->reply_info == int_value(100));
  EXPECT_EQ(sap.sent(0).invoke_id, outer.resp->invoke_id);
  EXPECT_EQ(sap.sent(1).invoke_id, inner.resp->invoke_id);
  // The inner callback ran in a round started from within the outer request's delivery, hence the
  // greater depth.
  EXPECT_GT(inner.depth, outer.depth);
}

TEST_F(ScriptedSAPTest, NestedWaitFromInsideAResponseCallback) {
  // A response handler that itself sends a request and waits.
  Pending outer(sap), inner(sap);
  // Here the outer response has already been taken when the nested wait starts, unlike test code
  // attached to a step, which runs before the callback.
  outer.in_callback = [&] { EXPECT_TRUE(send_and_wait(sap, inner, 2)); };
  sap.reply(int_value(1));
  sap.reply(int_value(2));
  ASSERT_TRUE(send_and_wait(sap, outer, 1));
  ASSERT_TRUE(inner.completed);
  EXPECT_TRUE(inner.resp->reply_info == int_value(2));
  EXPECT_TRUE(outer.resp->reply_info == int_value(1));
}

TEST_F(ScriptedSAPTest, ClearingTheRecordKeepsRequestsThatAreStillBeingAnswered) {
  sap.set_responder([](const Message& req, Asn1Value& info) {
    info = req.action_info;  // reads the request: it must still exist
    return true;
  });
  Pending p(sap);
  ASSERT_TRUE(sap.send(request_message(sap, 9), Callback(Pending::callback, &p)));
  // Sent without a callback, so no answer depends on this message; the one before it must survive
  // clear_sent until its answer is computed.
  sap.send(request_message(sap, 10));
  sap.clear_sent();
  EXPECT_EQ(0u, sap.sent_count());
  while (!p.completed) dispatch_recursive(TRUE);
  ASSERT_TRUE(p.received);
  EXPECT_TRUE(p.resp->reply_info == int_value(9));
}

TEST(ScriptedSAPLifetime, DestroyedWithAnswersPostedCancelsThem) {
  Dispatcher& d = Dispatcher::instance();
  auto* sap = new ScriptedSAP;
  sap->reply(int_value(1));
  Pending p(*sap);
  ASSERT_TRUE(sap->send(request_message(*sap, 1), Callback(Pending::callback, &p)));
  EXPECT_TRUE(d.pending());
  delete sap;
  EXPECT_FALSE(d.pending());
  EXPECT_FALSE(d.dispatch_once(false));
  // Destruction cancels the posted answer without calling back, so the waiter is neither completed
  // nor told of a failure.
  EXPECT_FALSE(p.completed);
}

TEST(ScriptedSAPLifetime, DestroyedFromItsOwnTestCode) {
  Dispatcher& d = Dispatcher::instance();
  auto* sap = new ScriptedSAP;
  Pending first(*sap), second(*sap);
  sap->reply(int_value(1), [&] {
    delete sap;  // the answer being delivered and the one behind it go
    sap = nullptr;
  });
  sap->reply(int_value(2));
  ASSERT_TRUE(sap->send(request_message(*sap, 1), Callback(Pending::callback, &first)));
  ASSERT_TRUE(sap->send(request_message(*sap, 2), Callback(Pending::callback, &second)));
  // The round did deliver something, the test code, so it returns true. After that code has
  // deleted the access point the callback must be skipped, since it would call receive_response on
  // the deleted object.
  EXPECT_TRUE(d.dispatch_once(false));
  EXPECT_EQ(nullptr, sap);
  EXPECT_FALSE(first.completed);
  EXPECT_FALSE(second.completed);
  EXPECT_FALSE(d.pending());
}

}  // namespace
