// Fanout: the change notifications of the name server (nameserver.h), to every client. Each
// change is numbered with the next revision (the store's generation in the top 24 bits, a count
// within it below), encoded once, and kept in a bounded change log; a batch's notifications go
// into every attached outbox alike, in blocks of at most max_pdu bytes that the outboxes share.
// A client that resumes from a revision is sent what it missed from the log, when the log still
// holds it and nothing newer has reached the client since it connected. The batch's writers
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
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

class Fanout {
 public:
  // Resume: how a sync ends: whether the client is in step, and the current revision.
  struct Resume {
    bool in_step = false;
    std::uint64_t current = 0;
  };

  // `generation` numbers the revisions (below 2^24); the log keeps the last `log_size` changes.
  Fanout(NsProtocol& protocol, std::size_t max_pdu, unsigned hold_ms, std::uint32_t generation,
         std::size_t log_size);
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
  // revision: the revision of the last change published (the generation's first before any).
  std::uint64_t revision() const { return revision_; }
  // resume: a client's sync. Without `from` it is told the current revision. From a revision,
  // it is in step when everything after `from` reached it on this connection (it connected at
  // `attached` or earlier), or when the log holds what came between and nothing newer was
  // added to its outbox: that is then added to `outbox` ahead of anything else, in order.
  Resume resume(Outbox& outbox, std::uint64_t attached, bool has_from, std::uint64_t from);

  unsigned long notifications() const { return notifications_; }

 private:
  void arm(std::chrono::milliseconds wait);
  void send_held();

  NsProtocol& protocol_;
  std::size_t max_pdu_;
  std::chrono::milliseconds hold_;
  std::vector<Outbox*> outboxes_;
  std::uint64_t revision_;
  std::size_t log_size_;
  std::deque<std::pair<std::uint64_t, DataUnit>> log_;  // the last changes, oldest first
  Dispatcher::Id timer_ = 0;  // flushes the outboxes held longer than hold_ms
  unsigned long notifications_ = 0;
  std::shared_ptr<bool> alive_;
};

#endif  // QXNS_SERVER_FANOUT_H
