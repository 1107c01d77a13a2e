// SendRing: a connection writer (PduWriter) that hands the name server's socket writes to the
// kernel's own workers through io_uring, so that the server's one thread does not pay for the
// sends themselves (on loopback the send carries the receiver's whole TCP input path and its
// wake-up). At most `workers` kernel workers run the sends; each connection has one write
// under way at a time, so its bytes keep their order. A write that comes alone (the first of
// a dispatch round, with none under way) is refused, so that it is made in place: handing it
// over would only add a worker's wake-up to its latency.
//
// Submissions are gathered and made in one system call from the next dispatcher round, and
// the ends are read from the ring's descriptor on the dispatcher. Where io_uring cannot be used
// (built without it, or refused by the kernel or a sandbox) ok() is false and start() refuses
// every write, so the connections write in place. Single-threaded, like the dispatcher.
#ifndef QXNS_SERVER_SENDRING_H
#define QXNS_SERVER_SENDRING_H
#include <qxp/dispatcher.h>
#include <qxp/pdu_conn.h>

#include <cstddef>
#include <cstdint>
#include <memory>

class SendRing : public PduWriter {
 public:
  // lone_in_place false hands every write to the workers, even one that comes alone.
  explicit SendRing(unsigned workers = 2, bool lone_in_place = true);
  ~SendRing() override;  // waits for the writes under way; their callbacks are not called
  SendRing(const SendRing&) = delete;
  SendRing& operator=(const SendRing&) = delete;

  bool ok() const { return ring_ != nullptr; }
  bool start(Write* w) override;
  void abandon(Write* w) override;
  // in_flight: writes taken whose callbacks have not run yet.
  std::size_t in_flight() const { return in_flight_; }

 private:
  struct Ring;
  void schedule_submit();
  void submit();
  void reap();
  void finish(Write* w, ssize_t result);

  std::unique_ptr<Ring> ring_;
  Dispatcher::Id watch_ = 0;
  Dispatcher::Id submit_post_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t unsubmitted_ = 0;
  std::uint64_t round_ = 0;        // the dispatch round of the last write asked for
  std::size_t round_writes_ = 0;   // writes asked for in that round
  bool lone_in_place_;
};

#endif  // QXNS_SERVER_SENDRING_H
