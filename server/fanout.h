// Fanout: the change notifications of the name server (nameserver.h), to every client. Each
// change of a batch is encoded once, and the batch's notifications go into every attached
// outbox alike, in blocks of at most max_pdu bytes that the outboxes share. The batch's writers
// flush their outboxes with their answers; every other outbox that holds something is held up
// to hold_ms (0: flushed at once), so that a client with no write in the batch gets the
// notifications with its next answer, or hold_ms after the commit at the latest, in order
// always. Clients that write then get one write from each batch of their own rather than one
// from every batch.
#ifndef QXNS_SERVER_FANOUT_H
#define QXNS_SERVER_FANOUT_H

#include "outbox.h"
#include "pipeline.h"
#include "protocol.h"

#include <qxp/dispatcher.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

class Fanout {
 public:
  Fanout(NsProtocol& protocol, std::size_t max_pdu, unsigned hold_ms);
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // attach, detach: the outboxes that get every change, in the order attached. An outbox is
  // detached before it is destroyed.
  void attach(Outbox* outbox) { outboxes_.push_back(outbox); }
  void detach(Outbox* outbox);

  // publish: the notifications of the changes among `writes` into every attached outbox.
  void publish(const std::vector<NsWrite>& writes);
  // settle: after a batch's answers were added: every outbox that still holds something is
  // held (or flushed, with hold_ms 0).
  void settle();
  // flush_all: every outbox leaves what it holds now.
  void flush_all();

  unsigned long notifications() const { return notifications_; }

 private:
  void arm(std::chrono::milliseconds wait);
  void send_held();

  NsProtocol& protocol_;
  std::size_t max_pdu_;
  std::chrono::milliseconds hold_;
  std::vector<Outbox*> outboxes_;
  Dispatcher::Id timer_ = 0;  // flushes the outboxes held longer than hold_ms
  unsigned long notifications_ = 0;
  std::shared_ptr<bool> alive_;
};

#endif  // QXNS_SERVER_FANOUT_H
