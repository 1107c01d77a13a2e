// ScriptedSAP: an access point that plays the peer from a script, for tests.
#ifndef QXP_SCRIPTED_SAP_H
#define QXP_SCRIPTED_SAP_H

#include <qxp/asn1.h>
#include <qxp/message.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

// ScriptedSAP records every message sent through it and answers each
// request sent with a callback from a script:
//
//   ScriptedSAP sap;
//   sap.reply(info);                     // the next request is answered with this reply information
//   sap.reply_unobtainable();            // the one after that: receive_response fails
//   sap.reply_error(9);                  // a return error (ROER) with this error value
//   sap.reply(info2, [&] { ... });       // runs test code inside the wait, then answers
//   sap.set_responder([](const Message& req, Asn1Value& info) { ...; return true; });
//
// Answers are delivered through the dispatcher: send() posts an event, and
// the event runs (test code first, then the callback) inside the next
// dispatch round, that is inside the waiting operation's
// dispatch_recursive(). Scripted steps are used in the order of the
// requests; when none is left, the responder answers (returning false makes
// the response unobtainable); without a responder the response is
// unobtainable and unscripted() counts it.
class QXP_EXPORT ScriptedSAP : public MessageSAP {
 public:
  typedef std::function<bool(const Message& request, Asn1Value& reply_info)> Responder;

  ScriptedSAP();
  ~ScriptedSAP() override;

  // Script.
  void reply(const Asn1Value& reply_info, std::function<void()> before = nullptr);
  void reply_unobtainable(std::function<void()> before = nullptr);
  // reply_empty: a response whose reply information is empty.
  void reply_empty(std::function<void()> before = nullptr) { reply(Asn1Value(), std::move(before)); }
  // reply_error: a return error (kind MK_ERROR, no type) with `error_value` and no parameter.
  void reply_error(I32 error_value, std::function<void()> before = nullptr);
  void set_responder(Responder r) { responder_ = std::move(r); }
  // refuse_sends: the next `n` sends (with or without callback) return FALSE.
  void refuse_sends(int n = 1) { refuse_ += n; }
  // fail_receive: while set, receive_response returns FALSE even when a
  // response is there.
  void fail_receive(bool on) { fail_receive_ = on; }

  // Record. Every message given to send() is kept, refused ones included,
  // in the order sent; the SAP frees them when it is destroyed. A null
  // message, or one already recorded (sent twice), is refused and not
  // recorded again.
  std::size_t sent_count() const { return sent_.size(); }
  const Message& sent(std::size_t i) const { return *sent_[i]; }
  const Message& last_sent() const { return *sent_.back(); }
  // was_refused: true when the send of message `i` was refused.
  bool was_refused(std::size_t i) const { return refused_[i]; }
  // with_callback: true when message `i` was sent with a callback.
  bool with_callback(std::size_t i) const { return callback_[i]; }
  // clear_sent: forgets (and frees) the recorded messages; a request whose
  // answer is still posted is freed once it has been answered.
  void clear_sent();
  // pending_steps: scripted steps not yet used.
  std::size_t pending_steps() const { return steps_.size(); }
  // unscripted: responses that no step or responder answered.
  int unscripted() const { return unscripted_; }
  // in_flight: requests sent whose response has not been delivered yet.
  int in_flight() const { return in_flight_; }

  // MessageSAP
  char send(Message* msg, I32 limit = 2147483647) override;
  char send(Message* msg, const Callback& cb, I32 limit = 2147483647) override;
  char receive_response(const ResponseHandle& handle, Message*& rmsg) override;

 private:
  struct Step {
    bool obtainable;
    Asn1Value reply_info;
    std::function<void()> before;
    bool error = false;  // a return error with error_value
    I32 error_value = 0;
  };
  struct Outstanding {
    Message* request;
    Callback cb;
    bool scripted;  // a step was bound at send time
    Step step;
    Dispatcher::Id post_id;
  };
  bool record(Message* msg, bool with_callback);
  void answer(std::uint64_t key);

  std::deque<Step> steps_;
  Responder responder_;
  std::vector<Message*> sent_;
  std::vector<bool> refused_;
  std::vector<bool> callback_;
  std::unordered_set<const Message*> owned_;  // sent_ and detached_: freed once
  std::map<std::uint64_t, Outstanding> posted_;  // answers not yet delivered
  std::vector<Message*> detached_;  // cleared from the record, still being answered
  std::uint64_t next_key_ = 1;
  int refuse_ = 0;
  bool fail_receive_ = false;
  int unscripted_ = 0;
  int in_flight_ = 0;
  std::shared_ptr<bool> alive_;  // false once destroyed; seen by a running answer
};

#endif  // QXP_SCRIPTED_SAP_H
