// ScriptedSAP: records requests and answers them from a script, through the
// dispatcher, so that the code under test waits exactly as it would for a
// real peer.
#include <qxp/scripted_sap.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

ScriptedSAP::ScriptedSAP() : alive_(std::make_shared<bool>(true)) {}

ScriptedSAP::~ScriptedSAP() {
  // An answer that is running right now (this SAP destroyed from inside its
  // test code or responder) sees this and stops.
  *alive_ = false;
  Dispatcher& d = Dispatcher::instance();
  for (const auto& p : posted_) d.cancel_post(p.second.post_id);
  for (const Message* m : owned_) Message::delete_message(const_cast<Message*>(m));
}

void ScriptedSAP::reply(const Asn1Value& reply_info, std::function<void()> before) {
  steps_.push_back(Step{true, reply_info, std::move(before)});
}

void ScriptedSAP::reply_error(I32 error_value, std::function<void()> before) {
  steps_.push_back(Step{true, Asn1Value(), std::move(before), true, error_value});
}

void ScriptedSAP::reply_unobtainable(std::function<void()> before) {
  steps_.push_back(Step{false, Asn1Value(), std::move(before)});
}

void ScriptedSAP::clear_sent() {
  std::unordered_set<const Message*> answering;
  for (const auto& p : posted_) answering.insert(p.second.request);
  for (Message* m : sent_) {
    if (answering.count(m)) {
      detached_.push_back(m);
    } else {
      owned_.erase(m);
      Message::delete_message(m);
    }
  }
  sent_.clear();
  refused_.clear();
  callback_.clear();
}

// record: keeps `msg`; false when the send is refused (a message that is
// null or already recorded is refused without being recorded).
bool ScriptedSAP::record(Message* msg, bool with_callback) {
  if (!msg || owned_.count(msg)) return false;
  const bool refused = refuse_ > 0;
  if (refused) --refuse_;
  owned_.insert(msg);
  sent_.push_back(msg);
  refused_.push_back(refused);
  callback_.push_back(with_callback);
  return !refused;
}

char ScriptedSAP::send(Message* msg, I32 /*limit*/) { return record(msg, false) ? TRUE : FALSE; }

char ScriptedSAP::send(Message* msg, const Callback& cb, I32 /*limit*/) {
  if (!record(msg, true)) return FALSE;
  Outstanding o{msg, cb, false, Step{false, Asn1Value(), nullptr}, 0};
  // The step is bound now, so steps follow the order of the requests even
  // when a request is sent from inside the wait for another.
  if (!steps_.empty()) {
    o.scripted = true;
    o.step = std::move(steps_.front());
    steps_.pop_front();
  }
  const std::uint64_t key = next_key_++;
  std::shared_ptr<bool> alive = alive_;
  o.post_id = Dispatcher::instance().post([this, key, alive] {
    if (*alive) answer(key);
  });
  posted_.emplace(key, std::move(o));
  ++in_flight_;
  return TRUE;
}

char ScriptedSAP::receive_response(const ResponseHandle& handle, Message*& rmsg) {
  if (fail_receive_) return FALSE;
  return MessageSAP::receive_response(handle, rmsg);
}

void ScriptedSAP::answer(std::uint64_t key) {
  auto it = posted_.find(key);
  if (it == posted_.end()) return;
  std::shared_ptr<bool> alive = alive_;

  // Test code runs first. It may send and wait (nested rounds), clear the
  // record, or destroy this SAP; the function is moved out so that it stays
  // alive while it runs, and the entry is looked up again afterwards.
  std::function<void()> before = std::move(it->second.step.before);
  if (before) {
    before();
    if (!*alive) return;
    it = posted_.find(key);
    if (it == posted_.end()) return;
  }

  bool obtainable = false;
  bool error = false;
  I32 error_value = 0;
  Asn1Value info;
  if (it->second.scripted) {
    obtainable = it->second.step.obtainable;
    info = it->second.step.reply_info;
    error = it->second.step.error;
    error_value = it->second.step.error_value;
  } else if (responder_) {
    Responder r = responder_;  // the responder may replace itself
    obtainable = r(*it->second.request, info);
    if (!*alive) return;
    it = posted_.find(key);
    if (it == posted_.end()) return;
  } else {
    ++unscripted_;
  }

  Message* request = it->second.request;
  Message* response = nullptr;
  if (obtainable && error) {
    response = Message::new_message(MT_NONE);  // a return error has no type of its own
    if (response) {
      response->kind = MK_ERROR;
      response->invoke_id = request->invoke_id;
      response->error_code = error_value;
    }
  } else if (obtainable) {
    response = Message::new_message(MT_ACTION);  // null (no memory): unobtainable
    if (response) {
      response->kind = MK_RESULT;
      response->invoke_id = request->invoke_id;
      response->object_class = request->object_class;
      response->object_instance = request->object_instance;
      response->action_type = request->action_type;
      response->reply_info = info;
    }
  }
  Callback cb = it->second.cb;
  posted_.erase(it);
  --in_flight_;
  auto d = std::find(detached_.begin(), detached_.end(), request);
  if (d != detached_.end()) {
    detached_.erase(d);
    owned_.erase(request);
    Message::delete_message(request);
  }
  deliver(cb, response);
}
