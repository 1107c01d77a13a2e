// SendRing: socket writes through io_uring's workers.
#include "sendring.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "uring_init.h"

namespace {
// Submission entries; the completion queue is twice as large. Writes beyond what the
// completion queue holds are made in place, so that no completion can be lost.
constexpr unsigned kRingEntries = 256;
}  // namespace

#ifdef QXNS_HAVE_IO_URING
struct SendRing::Ring {
  struct io_uring ring;
  unsigned cq_entries = 0;
};
#else
struct SendRing::Ring {};
#endif

SendRing::SendRing(unsigned workers, bool lone_in_place) : lone_in_place_(lone_in_place) {
#ifdef QXNS_HAVE_IO_URING
  std::unique_ptr<Ring> r(new Ring);
  if (!init_ring(kRingEntries, &r->ring)) return;
  r->cq_entries = r->ring.cq.ring_entries;
  // Sockets are the workers' unbounded kind of work; the bounded kind (file flushes) keeps its
  // limit (0 leaves it). Without the call the kernel would start a worker per waiting send.
  unsigned limits[2] = {0, workers == 0 ? 1u : workers};
  io_uring_register_iowq_max_workers(&r->ring, limits);
  ring_ = std::move(r);
  watch_ = Dispatcher::instance().add_fd(ring_->ring.ring_fd, POLLIN, [this](int, short) { reap(); });
#else
  (void)workers;
#endif
}

SendRing::~SendRing() {
#ifdef QXNS_HAVE_IO_URING
  if (!ring_) return;
  if (submit_post_ != 0) Dispatcher::instance().cancel_post(submit_post_);
  submit();
  // Every write ends quickly (none waits for room in its socket), so waiting here is bounded.
  while (in_flight_ > 0) {
    struct io_uring_cqe* cqe = nullptr;
    int rc;
    do {
      rc = io_uring_wait_cqe(&ring_->ring, &cqe);
    } while (rc == -EINTR);
    if (rc != 0) break;
    Write* w = static_cast<Write*>(io_uring_cqe_get_data(cqe));
    const ssize_t res = cqe->res;
    io_uring_cqe_seen(&ring_->ring, cqe);
    if (w == nullptr) continue;
    w->done = nullptr;  // a connection that outlived the ring: nothing of it is called
    finish(w, res);
  }
  Dispatcher::instance().remove_fd(watch_);
  io_uring_queue_exit(&ring_->ring);
#endif
}

bool SendRing::start(Write* w) {
#ifdef QXNS_HAVE_IO_URING
  if (!ring_ || in_flight_ >= ring_->cq_entries / 2) return false;
  // A lone write is made in place: handing it over would add a worker's wake-up to its
  // latency. Writes that come together (several in one round, or with others under way) go
  // to the workers.
  const std::uint64_t round = Dispatcher::instance().rounds();
  if (round != round_) {
    round_ = round;
    round_writes_ = 0;
  }
  const bool lone = lone_in_place_ && in_flight_ == 0 && round_writes_ == 0;
  ++round_writes_;
  if (lone) return false;
  struct io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
  if (sqe == nullptr) {
    submit();
    sqe = io_uring_get_sqe(&ring_->ring);
    if (sqe == nullptr) return false;
  }
  // MSG_DONTWAIT: a worker never sleeps on a full socket (a client that does not read cannot
  // hold up the others' sends); the connection waits for POLLOUT instead.
  io_uring_prep_sendmsg(sqe, w->fd, &w->mh, MSG_NOSIGNAL | MSG_DONTWAIT);
  // Straight to a worker: trying the send inline first would do it on this thread.
  sqe->flags |= IOSQE_ASYNC;
  io_uring_sqe_set_data(sqe, w);
  ++in_flight_;
  ++unsubmitted_;
  schedule_submit();
  return true;
#else
  (void)w;
  return false;
#endif
}

void SendRing::abandon(Write* w) {
#ifdef QXNS_HAVE_IO_URING
  // A write already running ends by itself; one still queued is cancelled. Either way its
  // completion arrives and finish() closes the socket.
  struct io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
  if (sqe == nullptr) {
    submit();
    sqe = io_uring_get_sqe(&ring_->ring);
  }
  if (sqe == nullptr) return;  // the write ends soon anyway: none waits for room
  io_uring_prep_cancel(sqe, w, 0);
  io_uring_sqe_set_data(sqe, nullptr);
  ++unsubmitted_;
  schedule_submit();
#else
  // Never under way without a ring: the write is over already.
  ::close(w->fd);
  delete w;
#endif
}

void SendRing::schedule_submit() {
  // The writes of one dispatch round go to the kernel together, from the next round.
  if (submit_post_ != 0) return;
  submit_post_ = Dispatcher::instance().post([this] {
    submit_post_ = 0;
    submit();
  });
}

void SendRing::submit() {
#ifdef QXNS_HAVE_IO_URING
  while (unsubmitted_ > 0) {
    const int rc = io_uring_submit(&ring_->ring);
    if (rc == -EINTR) continue;
    if (rc <= 0) {
      // The entries stay in the ring: taken with the next submission, tried again next round.
      if (rc == -EBUSY || rc == -EAGAIN) reap();
      schedule_submit();
      return;
    }
    unsubmitted_ -= static_cast<std::size_t>(rc) < unsubmitted_ ? static_cast<std::size_t>(rc) : unsubmitted_;
  }
#endif
}

void SendRing::reap() {
#ifdef QXNS_HAVE_IO_URING
  struct io_uring_cqe* cqe = nullptr;
  while (io_uring_peek_cqe(&ring_->ring, &cqe) == 0) {
    Write* w = static_cast<Write*>(io_uring_cqe_get_data(cqe));
    const ssize_t res = cqe->res;
    io_uring_cqe_seen(&ring_->ring, cqe);
    if (w != nullptr) finish(w, res);  // null: the end of a cancellation
  }
#endif
}

void SendRing::finish(Write* w, ssize_t result) {
  --in_flight_;
  if (w->abandoned) {
    ::close(w->fd);
    delete w;
    return;
  }
  // The connection's own write: the callback may start its next write on it, or destroy the
  // connection (and the write with it).
  if (w->done) w->done(w->ctx, result);
}
