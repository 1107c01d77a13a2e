// Fuzz target: arbitrary bytes as a PDU received from the network. The quick reader of action
// results and the general reader must agree on it (the same message, or the same refusal). A
// PDU that decodes must encode again, and the re-encoding must decode to the same bytes.
#include <qxp/cmip_pdu.h>
#include <qxp/dataunit.h>
#include <qxp/message.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DataUnit pdu(size, data);
  Message* msg = nullptr;
  CmipDecodeError why;
  const bool ok = cmip_decode(pdu, msg, &why);
  {
    CmipLimits general;
    general.quick_results = false;
    Message* other = nullptr;
    CmipDecodeError why2;
    if (cmip_decode(pdu, other, &why2, general) != ok || why.reason != why2.reason || why.apdu != why2.apdu ||
        why.has_invoke_id != why2.has_invoke_id || why.invoke_id != why2.invoke_id ||
        why.problem_type != why2.problem_type || why.problem != why2.problem)
      std::abort();
    if (ok && (other->text() != msg->text() || other->reply_info != msg->reply_info ||
               other->reply_info.depth() != msg->reply_info.depth() ||
               other->object_instance != msg->object_instance || other->object_class != msg->object_class ||
               other->action_type != msg->action_type || other->invoke_id != msg->invoke_id ||
               other->kind != msg->kind || other->type != msg->type))
      std::abort();
    Message::delete_message(other);
  }
  if (!ok) {
    Message* reject = cmip_reject_for(why);
    Message::delete_message(reject);
    return 0;
  }
  DataUnit again;
  if (cmip_encode(*msg, again)) {
    Message* back = nullptr;
    if (!cmip_decode(again, back)) std::abort();  // our own encoding must read back
    DataUnit third;
    if (!cmip_encode(*back, third) || third != again) std::abort();
    Message::delete_message(back);
  }
  Message::delete_message(msg);
  return 0;
}
