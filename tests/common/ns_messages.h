// Messages on the name-service object as PDUs: an invoke of any operation with the object's class
// and instance (or others given), and the PDU the codec lays a message out in.
#ifndef QXNS_TESTS_NS_MESSAGES_H
#define QXNS_TESTS_NS_MESSAGES_H

#include <qxp/cmip_pdu.h>
#include <qxp/message.h>

#include <gtest/gtest.h>

#include "common/hex_values.h"
#include "common/ns_vectors.h"

#include <string>

// MakeMessage: a new Message of `type` with `kind` and `invoke_id`, nothing else set.
inline MessagePtr MakeMessage(I32 kind, I32 type, I32 invoke_id) {
  MessagePtr m(Message::new_message(type));
  m->kind = kind;
  m->invoke_id = invoke_id;
  return m;
}

// NsInvoke: an invoke (request) of operation `type` with invoke id `id`, confirmed or not, on
// the name-service object, or on the object class and instance given in hex.
inline MessagePtr NsInvoke(I32 type, I32 id, bool confirmed = true, const char* oc_hex = nsvec::kNsOc,
                           const char* oi_hex = nsvec::kNsOi) {
  MessagePtr m(Message::new_message(type));
  m->kind = MK_REQUEST;
  m->invoke_id = id;
  m->unconfirmed = confirmed ? 0 : 1;
  m->object_class = Ber(oc_hex);
  m->object_instance = Ber(oi_hex);
  return m;
}

// Encoded: the PDU of `m` (the test fails when the codec refuses it).
inline DataUnit Encoded(const Message& m) {
  DataUnit pdu;
  std::string why;
  EXPECT_TRUE(cmip_encode(m, pdu, &why)) << why;
  return pdu;
}

#endif  // QXNS_TESTS_NS_MESSAGES_H
