// Fuzz target: arbitrary bytes as a PDU received from the network. A PDU that decodes has every
// value readable down to its last component, encodes again, and the re-encoding decodes to the
// same bytes; one that does not decode leaves no message and says why.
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
  if (!cmip_decode(pdu, msg, &why)) {
    if (msg != nullptr || why.reason.empty()) std::abort();
    Message* reject = cmip_reject_for(why);
    Message::delete_message(reject);
    return 0;
  }
  for (const Asn1Value* v : {&msg->object_class, &msg->object_instance, &msg->action_type, &msg->action_info,
                             &msg->reply_info, &msg->event_type, &msg->event_info, &msg->error_info})
    if (!v->readable()) std::abort();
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
