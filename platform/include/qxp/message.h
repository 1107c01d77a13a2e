// CMIP messages, the message service access point (MessageSAP) and response callbacks.
#ifndef QXP_MESSAGE_H
#define QXP_MESSAGE_H

#include <qxp/asn1.h>
#include <qxp/dispatcher.h>
#include <qxp/types.h>

#include <cstdint>
#include <memory>
#include <string>

class Debug;

// CMIP operations (the `type` of a Message).
enum MessageType {
  MT_NONE = 0,
  MT_EVENT_REPORT = 1,
  MT_GET = 2,
  MT_ACTION = 3,
  MT_SET = 4,
  MT_CREATE = 5,
  MT_DELETE = 6
};

// What a Message is within its exchange (the `kind` of a Message).
enum MessageKind {
  MK_REQUEST = 0,  // an invoke
  MK_RESULT = 1,   // a return result
  MK_ERROR = 2,    // a return error: error_code, error_info
  MK_REJECT = 3    // a reject: error_code holds the problem
};

// Message: one CMIP request, response or notification. The ASN.1 fields are
// values as they travel (object class in its global form, object instance
// as an ObjectInstance choice, action type, action and reply information,
// event type and event information).
class QXP_EXPORT Message {
 public:
  // new_message: a new message of the given type (this library sends type
  // 3, M-ACTION); null when memory is exhausted.
  static Message* new_message(I32 type);
  // delete_message: frees a message made by new_message; null is ignored.
  static void delete_message(Message* msg);

  I32 type = MT_NONE;
  I32 kind = MK_REQUEST;
  I32 invoke_id = 0;
  // unconfirmed: 1 for a request that expects no response (sent with the
  // access point's send operation that takes no callback); 0 otherwise.
  I32 unconfirmed = 0;
  Asn1Value object_class;
  Asn1Value object_instance;
  Asn1Value action_type;
  Asn1Value action_info;
  Asn1Value reply_info;
  Asn1Value event_type;
  Asn1Value event_info;
  I32 error_code = 0;
  Asn1Value error_info;
  // problem_type: for a reject (MK_REJECT), which problem error_code holds:
  // 0 general, 1 invoke, 2 return result, 3 return error (RejectProblemType
  // in cmip_pdu.h).
  I32 problem_type = 0;
  // invoke_id_absent: 1 for a reject that names no invocation (its invoke
  // id travels as NULL because the rejected PDU's could not be read).
  I32 invoke_id_absent = 0;
  // attribute_ids: of an M-GET request, the attributes asked for: the attributeIdList as it
  // travels ([12] { AttributeId ... }); empty asks for every attribute.
  Asn1Value attribute_ids;
  // attributes: of an M-GET result, the attribute list as it travels ([6] { SEQUENCE {
  // AttributeId, value } ... }); empty when the result carries none.
  Asn1Value attributes;

  // text: a multi-line readable rendering: a first line with type, kind and
  // invoke id, then one indented line for each other field that is set
  // (unconfirmed and error code when not 0, each non-empty Asn1Value). Each
  // value's rendering is cut at max_field_text bytes.
  static constexpr unsigned max_field_text = 2048;
  std::string text() const;
  // print: writes text() on a Debug channel (nothing is rendered when the
  // channel is off).
  void print(Debug& channel) const;

 private:
  Message() = default;
};

// MessagePtr: owns a Message made by Message::new_message and gives it back
// with Message::delete_message.
struct MessageDeleter {
  void operator()(Message* m) const { Message::delete_message(m); }
};
typedef std::unique_ptr<Message, MessageDeleter> MessagePtr;

// ResponseHandle: wraps the call data that an access point passes to a
// response callback; receive_response turns it into the response message.
class ResponseHandle {
 public:
  explicit ResponseHandle(void* calldata) : calldata_(calldata) {}
  void* calldata() const { return calldata_; }

 private:
  void* calldata_;
};

// Callback: a function and its data, called as function(data, calldata)
// when the response to a request arrives. It records the scheduling context
// it was made in.
class QXP_EXPORT Callback {
 public:
  typedef void (*Function)(void* data, void* calldata);
  Callback() : fn_(nullptr), data_(nullptr), ctx_(SchedContext::current()) {}
  Callback(Function fn, void* data) : fn_(fn), data_(data), ctx_(SchedContext::current()) {}
  void invoke(void* calldata) const {
    if (fn_) fn_(data_, calldata);
  }
  Function function() const { return fn_; }
  void* data() const { return data_; }
  const SchedContext& context() const { return ctx_; }

 private:
  Function fn_;
  void* data_;
  SchedContext ctx_;
};

// MessageSAP: the message service access point through which an
// application sends requests and receives their responses.
//
// Ownership: a message passed to a send operation belongs to the access
// point from then on, whether the send succeeds or not. A response is
// handed to the request's callback; the callback obtains it with
// receive_response and then owns it (frees it with Message::delete_message).
// A response that the callback does not take is freed by the access point
// when the callback returns.
class QXP_EXPORT MessageSAP {
 public:
  MessageSAP() = default;
  virtual ~MessageSAP();
  MessageSAP(const MessageSAP&) = delete;
  MessageSAP& operator=(const MessageSAP&) = delete;

  // new_id: the invoke-id counter's value, which then advances (1, 2, ...,
  // wrapping from 2147483647 back to 1).
  virtual I32 new_id();
  // send: queues a request that expects no response; false when it cannot.
  virtual char send(Message* msg, I32 limit = 2147483647) = 0;
  // send: queues a request whose response is delivered through `cb`; false
  // when it cannot (the callback is then never called). The access point
  // keeps its own copy of the callback.
  virtual char send(Message* msg, const Callback& cb, I32 limit = 2147483647) = 0;
  // receive_response: the response message of a callback's call data, to
  // be called from inside that callback; false when there is none (the
  // exchange failed: no connection, a time-out, an unreadable answer).
  // The default works with deliver(): the response can be taken once; a
  // second call for the same call data, call data of a delivery that has
  // ended, and call data that deliver() did not make all give false.
  // `rmsg` is written only on success.
  virtual char receive_response(const ResponseHandle& handle, Message*& rmsg);

  // Coherence: whether the change notifications that came through this access point can keep a
  // cache of what its peer holds current. `current` false: some may have been missed for now
  // (the connection is down, or not yet known to continue what came before); a record must not
  // answer anything then. `epoch` moves on when some were missed for good: what was kept from
  // them must go.
  struct Coherence {
    bool current = true;
    std::uint32_t epoch = 0;
  };
  // coherence: as above. The default is an access point that never misses anything.
  virtual Coherence coherence();
  // want_all_changes: the owner wants the notification of every change its peer makes, not only
  // of those its peer knows it may hold (a cache that takes a title it never heard of to have no
  // entry). The default does nothing: such an access point passes on whatever comes.
  virtual void want_all_changes();

 protected:
  // deliver: for implementations. Calls `cb` with call data that makes
  // receive_response yield `response` (or fail when `response` is null),
  // then frees `response` if the callback did not take it.
  static void deliver(const Callback& cb, Message* response);
  // set_next_id: the value new_id() returns next (values below 1 give 1).
  void set_next_id(I32 id) { next_id_ = id < 1 ? 1 : id; }

 private:
  I32 next_id_ = 1;
};

// MessScope: the scope of a CMIP request (base object and levels); only
// the empty scope is used by the name service.
class QXP_EXPORT MessScope {
 public:
  MessScope() = default;
  I32 level() const { return level_; }
  bool empty() const { return level_ == 0; }

 private:
  I32 level_ = 0;
};

#endif  // QXP_MESSAGE_H
