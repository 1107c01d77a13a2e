// Outbox: what goes to one client, in the order it is sent: answers and change notifications.
// What is added is gathered and leaves together, in one write where the socket takes it, when
// the outbox is flushed; what is sent goes at once, after what the outbox holds, so that a
// client meets answers and changes in the order they happened. Gathered bytes stay within
// max_pdu before they go (what one write carries).
#ifndef QXNS_SERVER_OUTBOX_H
#define QXNS_SERVER_OUTBOX_H

#include <qxp/dataunit.h>
#include <qxp/pdu_conn.h>

#include <chrono>
#include <cstddef>
#include <vector>

struct Interest;

class Outbox {
 public:
  // The connection must outlive the outbox.
  Outbox(PduConnection& conn, std::size_t max_pdu) : conn_(conn), max_pdu_(max_pdu) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // send: what is held, then `pdu`, now. A connection whose output is over its limit closes;
  // its notice comes from a later dispatch round.
  void send(const DataUnit& pdu) {
    flush();
    conn_.send(pdu);
  }
  // add: `pdu` (whole PDUs, or blocks of them) joins what is gathered.
  void add(const DataUnit& pdu) {
    if (bytes_ != 0 && bytes_ + pdu.size() > max_pdu_) flush();
    parts_.push_back(pdu);
    bytes_ += pdu.size();
  }
  // flush: what is gathered leaves, in as few writes as the socket allows.
  void flush() {
    held_ = false;
    if (parts_.empty()) return;
    conn_.cork();
    for (const DataUnit& part : parts_) conn_.send(part);
    conn_.uncork();
    parts_.clear();
    bytes_ = 0;
  }
  // add_notification: as add, for change notifications, which the outbox remembers it got.
  void add_notification(const DataUnit& pdu) {
    notified_ = true;
    add(pdu);
  }
  bool empty() const { return parts_.empty(); }
  // notified: a change notification was added since the outbox was made.
  bool notified() const { return notified_; }
  // interest: what the client's session may hold (Fanout keeps it).
  Interest* interest() const { return interest_; }
  void set_interest(Interest* i) { interest_ = i; }

  // Holding: what is gathered may wait a while for the client's next answer (see Fanout).
  bool held() const { return held_; }
  std::chrono::steady_clock::time_point held_since() const { return held_since_; }
  void hold(std::chrono::steady_clock::time_point now) {
    if (held_) return;
    held_ = true;
    held_since_ = now;
  }

 private:
  PduConnection& conn_;
  std::size_t max_pdu_;
  std::vector<DataUnit> parts_;
  std::size_t bytes_ = 0;
  bool held_ = false;
  bool notified_ = false;
  Interest* interest_ = nullptr;
  std::chrono::steady_clock::time_point held_since_;
};

#endif  // QXNS_SERVER_OUTBOX_H
