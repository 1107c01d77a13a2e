// SendRing: socket writes through io_uring's polling threads or its workers.
#include "sendring.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "uring_init.h"

namespace {
// Submission entries of a ring; its completion queue is twice as large. Writes beyond what
// the completion queue holds are made in place, so that no completion can be lost.
constexpr unsigned kRingEntries = 256;
}  // namespace

struct SendRing::Ring {
#ifdef QXNS_HAVE_IO_URING
  struct io_uring ring;
#endif
  unsigned cq_entries = 0;
  std::size_t in_flight = 0;    // writes submitted or queued on this ring, not reaped
  std::size_t unsubmitted = 0;  // entries queued, not yet handed to the kernel
  Dispatcher::Id watch = 0;
};

SendRing::SendRing(unsigned workers, bool lone_in_place, unsigned poll_ms) : lone_in_place_(lone_in_place) {
#ifdef QXNS_HAVE_IO_URING
  const unsigned threads = workers == 0 ? 1u : workers;
  if (poll_ms > 0) {
    for (unsigned i = 0; i < threads; ++i) {
      std::unique_ptr<Ring> r(new Ring);
      struct io_uring_params p {};
      p.flags = IORING_SETUP_SQPOLL;
      p.sq_thread_idle = poll_ms;
      if (io_uring_queue_init_params(kRingEntries, &r->ring, &p) != 0) break;
      rings_.push_back(std::move(r));
    }
    polling_ = !rings_.empty();  // as many polling threads as the kernel granted
  }
  if (rings_.empty()) {
    std::unique_ptr<Ring> r(new Ring);
    if (!init_ring(kRingEntries, &r->ring)) return;
    rings_.push_back(std::move(r));
  }
  for (std::unique_ptr<Ring>& r : rings_) {
    r->cq_entries = r->ring.cq.ring_entries;
    // Sockets are the workers' unbounded kind of work; the bounded kind (file flushes) keeps
    // its limit (0 leaves it). Without the call the kernel would start a worker per waiting
    // send. A polling thread makes its sends itself; its workers would only take a send it
    // could not start.
    unsigned limits[2] = {0, polling_ ? 1u : threads};
    io_uring_register_iowq_max_workers(&r->ring, limits);
    Ring* ring = r.get();
    r->watch = Dispatcher::instance().add_fd(r->ring.ring_fd, POLLIN, [this, ring](int, short) { reap(*ring); });
  }
#else
  (void)workers;
  (void)poll_ms;
#endif
}

SendRing::~SendRing() {
#ifdef QXNS_HAVE_IO_URING
  if (submit_post_ != 0) Dispatcher::instance().cancel_post(submit_post_);
  // Writes still waiting for room were abandoned (the connections went first): they end here.
  for (Write* w : queued_) {
    if (!w->abandoned) continue;
    ::close(w->fd);
    delete w;
  }
  queued_.clear();
  submit();
  for (std::unique_ptr<Ring>& r : rings_) {
    // Every write ends quickly (none waits for room in its socket), so waiting here is bounded.
    while (r->in_flight > 0) {
      struct io_uring_cqe* cqe = nullptr;
      int rc;
      do {
        rc = io_uring_wait_cqe(&r->ring, &cqe);
      } while (rc == -EINTR);
      if (rc != 0) break;
      Write* w = static_cast<Write*>(io_uring_cqe_get_data(cqe));
      const ssize_t res = cqe->res;
      io_uring_cqe_seen(&r->ring, cqe);
      if (w == nullptr) continue;
      w->done = nullptr;  // a connection that outlived the ring: nothing of it is called
      finish(*r, w, res);
    }
    Dispatcher::instance().remove_fd(r->watch);
    io_uring_queue_exit(&r->ring);
  }
#endif
}

bool SendRing::start(Write* w) {
#ifdef QXNS_HAVE_IO_URING
  if (rings_.empty()) return false;
  // A lone write is made in place: handing it over would add a hand-over to its latency.
  // Writes that come together (several in one dispatch round, or with others under way) go
  // to the kernel. The round's first write posts the submission, which runs at the start of
  // the next round: while it is posted, a write is not the first of its round.
  // Background writes are never lone and do not make an answer less so: an answer is lone
  // when no other answer is under way or was taken in this round.
  const bool lone = lone_in_place_ && !background_ && answers_in_flight_ == 0 && !answered_this_round_;
  schedule_submit();
  if (!background_) answered_this_round_ = true;
  if (lone) return false;
  ++in_flight_;
  w->mark = background_ ? 0 : 1;
  answers_in_flight_ += w->mark;
  // The write goes to the next ring with room in its completion queue; when every ring is
  // full it waits here for room, rather than falling back on this thread: an answer ahead of
  // the background writes that wait.
  if (queued_.empty() && place(w)) return true;
  if (w->mark != 0) {
    auto it = queued_.begin();
    while (it != queued_.end() && (*it)->mark != 0) ++it;
    queued_.insert(it, w);
  } else {
    queued_.push_back(w);
  }
  return true;
#else
  (void)w;
  return false;
#endif
}

bool SendRing::place(Write* w) {
#ifdef QXNS_HAVE_IO_URING
  for (std::size_t tried = 0; tried < rings_.size(); ++tried) {
    Ring& r = *rings_[next_ring_++ % rings_.size()];
    if (r.in_flight >= r.cq_entries / 2) continue;
    struct io_uring_sqe* sqe = io_uring_get_sqe(&r.ring);
    if (sqe == nullptr) {
      submit(r);
      sqe = io_uring_get_sqe(&r.ring);
      if (sqe == nullptr) continue;
    }
    // MSG_DONTWAIT: a send never sleeps on a full socket (a client that does not read cannot
    // hold up the others' sends); the connection waits for POLLOUT instead.
    io_uring_prep_sendmsg(sqe, w->fd, &w->mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Without a polling thread, straight to a worker: trying the send inline first would do it
    // on this thread. A polling thread makes the send itself.
    if (!polling_) sqe->flags |= IOSQE_ASYNC;
    io_uring_sqe_set_data(sqe, w);
    ++r.in_flight;
    ++r.unsubmitted;
    schedule_submit();
    return true;
  }
#else
  (void)w;
#endif
  return false;
}

void SendRing::place_queued() {
  while (!queued_.empty() && place(queued_.front())) queued_.pop_front();
}

void SendRing::abandon(Write* w) {
#ifdef QXNS_HAVE_IO_URING
  // One still waiting for room never reached a ring: it ends here.
  for (auto it = queued_.begin(); it != queued_.end(); ++it)
    if (*it == w) {
      queued_.erase(it);
      --in_flight_;
      answers_in_flight_ -= w->mark;
      ::close(w->fd);
      delete w;
      return;
    }
  // A write already running ends by itself; one still queued is cancelled (on whichever ring
  // holds it: the others find nothing to cancel). Either way its completion arrives and
  // finish() closes the socket.
  for (std::unique_ptr<Ring>& r : rings_) {
    if (r->in_flight == 0) continue;
    struct io_uring_sqe* sqe = io_uring_get_sqe(&r->ring);
    if (sqe == nullptr) {
      submit(*r);
      sqe = io_uring_get_sqe(&r->ring);
    }
    if (sqe == nullptr) continue;  // the write ends soon anyway: none waits for room
    io_uring_prep_cancel(sqe, w, 0);
    io_uring_sqe_set_data(sqe, nullptr);
    ++r->unsubmitted;
  }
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
    answered_this_round_ = false;
    submit();
  });
}

void SendRing::submit() {
  for (std::unique_ptr<Ring>& r : rings_) submit(*r);
}

void SendRing::submit(Ring& r) {
#ifdef QXNS_HAVE_IO_URING
  while (r.unsubmitted > 0) {
    const int rc = io_uring_submit(&r.ring);
    if (rc == -EINTR) continue;
    if (rc <= 0) {
      // The entries stay in the ring: taken with the next submission, tried again next round.
      if (rc == -EBUSY || rc == -EAGAIN) reap(r);
      schedule_submit();
      return;
    }
    const std::size_t n = static_cast<std::size_t>(rc);
    r.unsubmitted -= n < r.unsubmitted ? n : r.unsubmitted;
  }
#else
  (void)r;
#endif
}

void SendRing::reap(Ring& r) {
#ifdef QXNS_HAVE_IO_URING
  struct io_uring_cqe* cqe = nullptr;
  while (io_uring_peek_cqe(&r.ring, &cqe) == 0) {
    Write* w = static_cast<Write*>(io_uring_cqe_get_data(cqe));
    const ssize_t res = cqe->res;
    io_uring_cqe_seen(&r.ring, cqe);
    if (w != nullptr) finish(r, w, res);  // null: the end of a cancellation
  }
  place_queued();
  if (on_room_ && in_flight_ <= room_low_) {
    std::function<void()> f = std::move(on_room_);
    on_room_ = nullptr;
    f();
  }
#else
  (void)r;
#endif
}

void SendRing::finish(Ring& r, Write* w, ssize_t result) {
  --r.in_flight;
  --in_flight_;
  answers_in_flight_ -= w->mark;
  if (w->abandoned) {
    ::close(w->fd);
    delete w;
    return;
  }
  // The connection's own write: the callback may start its next write on it, or destroy the
  // connection (and the write with it).
  if (w->done) w->done(w->ctx, result);
}
