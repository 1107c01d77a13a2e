// SendRing: a connection writer (PduWriter) that hands the name server's socket writes to the
// kernel through io_uring, so that the server's one thread does not pay for the sends
// themselves (on loopback the send carries the receiver's whole TCP input path and its
// wake-up). `workers` kernel threads make the sends. With `poll_ms` above 0 each is the
// polling thread of a ring of its own (submission polling): it takes the writes from its ring
// as they come and polls for more until `poll_ms` have passed without any, so that while the
// writes keep coming, handing them over costs the server neither a system call nor a wake-up,
// and the sends start at once; each keeps a CPU busy while it polls. Without polling (poll_ms
// 0, or refused by the kernel) one ring hands the sends to at most `workers` kernel workers,
// woken for them. The writes go to the rings in turn; each connection has one write under way
// at a time, so its bytes keep their order whichever ring carries each. A write that finds every
// ring's completion queue half full waits in the ring's own queue for room (made as the writes
// under way end), never falling back on the server's thread. A write that comes
// alone (the first of a dispatch round, with none under way) is refused, so that it is made
// in place: handing it over would only add a hand-over to its latency. Writes started under a
// Background (a fan-out of notifications) always go to the kernel, and the others (answers) go
// ahead of them: an answer is lone whatever background writes are under way, and one that
// waits for room waits ahead of them.
//
// Submissions are gathered and handed to the kernel together from the next dispatcher round
// (one system call, or none while the polling threads poll), and the ends are read from the
// rings' descriptors on the dispatcher. Where io_uring cannot be used (built without it, or
// refused by the kernel or a sandbox) ok() is false and start() refuses every write, so the
// connections write in place. Single-threaded, like the dispatcher.
#ifndef QXNS_SERVER_SENDRING_H
#define QXNS_SERVER_SENDRING_H
#include <qxp/dispatcher.h>
#include <qxp/pdu_conn.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class SendRing : public PduWriter {
 public:
  // lone_in_place false hands every write to the kernel, even one that comes alone.
  explicit SendRing(unsigned workers = 2, bool lone_in_place = true, unsigned poll_ms = 0);
  ~SendRing() override;  // waits for the writes under way; their callbacks are not called
  SendRing(const SendRing&) = delete;
  SendRing& operator=(const SendRing&) = delete;

  bool ok() const { return !rings_.empty(); }
  // polling: the sends are made by polling threads (poll_ms was taken); threads: how many
  // polling threads (rings) there are, 1 without polling.
  bool polling() const { return polling_; }
  std::size_t threads() const { return rings_.size(); }
  bool start(Write* w) override;
  void abandon(Write* w) override;
  // in_flight: writes taken whose callbacks have not run yet.
  std::size_t in_flight() const { return in_flight_; }
  // Background: while one lives, the writes started are the server's own sending (a fan-out
  // of notifications): they always go to the kernel, and they do not keep the next answer
  // from being lone (made in place), nor is it queued behind them for room.
  class Background {
   public:
    explicit Background(SendRing* ring) : ring_(ring) {
      if (ring_) ring_->background_ = true;
    }
    ~Background() {
      if (ring_) ring_->background_ = false;
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

   private:
    SendRing* ring_;
  };
  // when_room: `f` runs once, from the dispatcher round that reaps the writes, as soon as no
  // more than `low` are in flight; a later call replaces it. Lets a caller with many writes to
  // start (a fan-out) start them as the kernel takes them, not ahead of everyone else's.
  void when_room(std::size_t low, std::function<void()> f) {
    room_low_ = low;
    on_room_ = std::move(f);
  }

 private:
  struct Ring;
  // place: `w` into a ring with room; false when none has. place_queued: the writes waiting
  // for room, in order, as far as there is room.
  bool place(Write* w);
  void place_queued();
  void schedule_submit();
  void submit();
  void submit(Ring& r);
  void reap(Ring& r);
  void finish(Ring& r, Write* w, ssize_t result);

  std::vector<std::unique_ptr<Ring>> rings_;
  bool polling_ = false;
  std::size_t next_ring_ = 0;  // the ring the next write goes to
  Dispatcher::Id submit_post_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t answers_in_flight_ = 0;  // of in_flight_, those not started in the background
  bool answered_this_round_ = false;   // an answer was taken since the last submission
  bool background_ = false;
  std::deque<Write*> queued_;  // taken, waiting for room in a ring
  std::size_t room_low_ = 0;
  std::function<void()> on_room_;
  bool lone_in_place_;
};

#endif  // QXNS_SERVER_SENDRING_H
