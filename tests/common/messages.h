// Messages that tests build and encode: a Message of a kind, type and invoke id, and its PDU.
#ifndef QXNS_TESTS_MESSAGES_H
#define QXNS_TESTS_MESSAGES_H

#include <qxp/cmip_pdu.h>
#include <qxp/dataunit.h>
#include <qxp/message.h>

#include <gtest/gtest.h>

#include <string>

// MakeMessage: a new Message of `type` with `kind` and `invoke_id`, nothing else set.
inline MessagePtr MakeMessage(I32 kind, I32 type, I32 invoke_id) {
  MessagePtr m(Message::new_message(type));
  m->kind = kind;
  m->invoke_id = invoke_id;
  return m;
}

// Encoded: the PDU that carries `m` (a test fails when it cannot be encoded).
inline DataUnit Encoded(const Message& m) {
  DataUnit pdu;
  std::string why;
  EXPECT_TRUE(cmip_encode(m, pdu, &why)) << why;
  return pdu;
}

#endif  // QXNS_TESTS_MESSAGES_H
