// Message allocation and rendering; the access point's invoke ids and
// response delivery.
#include <qxp/debug.h>
#include <qxp/message.h>

#include <cstdio>
#include <new>

namespace {

const char* type_name(I32 type) {
  switch (type) {
    case MT_NONE: return "none";
    case MT_EVENT_REPORT: return "M-EVENT-REPORT";
    case MT_GET: return "M-GET";
    case MT_ACTION: return "M-ACTION";
    case MT_SET: return "M-SET";
    case MT_CREATE: return "M-CREATE";
    case MT_DELETE: return "M-DELETE";
    default: return "unknown";
  }
}

const char* kind_name(I32 kind) {
  switch (kind) {
    case MK_REQUEST: return "request";
    case MK_RESULT: return "result";
    case MK_ERROR: return "error";
    case MK_REJECT: return "reject";
    default: return "unknown";
  }
}

void add_value(std::string& out, const char* label, const Asn1Value& v) {
  if (v.empty()) return;
  out += "  ";
  out += label;
  out += ": ";
  out += v.text(Message::max_field_text);
  out += '\n';
}

// One delivery in progress. deliver() keeps it on its stack and links it
// into the list of deliveries that are running (they nest when a callback
// waits in the dispatcher), so receive_response accepts only call data that
// belongs to a delivery still running.
struct Delivery {
  Message* response;
  bool taken;
  Delivery* outer;
};

Delivery* g_deliveries = nullptr;

}  // namespace

Message* Message::new_message(I32 type) {
  Message* m = new (std::nothrow) Message();
  if (m) m->type = type;
  return m;
}

void Message::delete_message(Message* msg) { delete msg; }

std::string Message::text() const {
  char line[128];
  std::snprintf(line, sizeof line, "Message %s (%d) %s (%d) invoke id %d\n", type_name(type),
                static_cast<int>(type), kind_name(kind), static_cast<int>(kind),
                static_cast<int>(invoke_id));
  std::string out = line;
  if (unconfirmed != 0) {
    std::snprintf(line, sizeof line, "  unconfirmed: %d\n", static_cast<int>(unconfirmed));
    out += line;
  }
  add_value(out, "object class", object_class);
  add_value(out, "object instance", object_instance);
  add_value(out, "action type", action_type);
  add_value(out, "action info", action_info);
  add_value(out, "reply info", reply_info);
  add_value(out, "event type", event_type);
  add_value(out, "event info", event_info);
  add_value(out, "attribute ids", attribute_ids);
  add_value(out, "attributes", attributes);
  if (error_code != 0) {
    std::snprintf(line, sizeof line, "  error code: %d\n", static_cast<int>(error_code));
    out += line;
  }
  add_value(out, "error info", error_info);
  if (kind == MK_REJECT) {
    std::snprintf(line, sizeof line, "  problem type: %d\n", static_cast<int>(problem_type));
    out += line;
  }
  if (invoke_id_absent != 0) out += "  invoke id absent\n";
  return out;
}

void Message::print(Debug& channel) const {
  if (!channel.enabled()) return;
  const std::string t = text();
  channel.write(t.data(), t.size());
}

MessageSAP::~MessageSAP() = default;

I32 MessageSAP::new_id() {
  I32 id = next_id_;
  next_id_ = id >= 2147483647 ? 1 : id + 1;
  return id;
}

MessageSAP::Coherence MessageSAP::coherence() { return Coherence(); }
void MessageSAP::want_all_changes() {}

char MessageSAP::receive_response(const ResponseHandle& handle, Message*& rmsg) {
  for (Delivery* d = g_deliveries; d; d = d->outer) {
    if (d != handle.calldata()) continue;
    if (d->taken || !d->response) return FALSE;
    d->taken = true;
    rmsg = d->response;
    return TRUE;
  }
  return FALSE;
}

void MessageSAP::deliver(const Callback& cb, Message* response) {
  Delivery d{response, false, g_deliveries};
  g_deliveries = &d;
  struct Unlink {
    Delivery& d;
    ~Unlink() {
      // Deliveries end in the reverse order of their start, so `d` is the
      // head of the list here.
      g_deliveries = d.outer;
      if (!d.taken) Message::delete_message(d.response);
    }
  } unlink{d};
  cb.invoke(&d);
}
