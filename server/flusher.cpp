// Flusher: io_uring when available, fdatasync in place otherwise.
#include "flusher.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "uring_init.h"

namespace {

int datasync(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Room in the ring: more flushes than this wait in the kernel's queue anyway.
constexpr unsigned kRingEntries = 16;

}  // namespace

#ifdef QXNS_HAVE_IO_URING
struct Flusher::Ring {
  struct io_uring ring;
};
#else
struct Flusher::Ring {};
#endif

Flusher::Flusher(bool background) {
#ifdef QXNS_HAVE_IO_URING
  if (!background) return;
  std::unique_ptr<Ring> r(new Ring);
  // The setup fails where the kernel or a seccomp filter refuses io_uring: flushes are then
  // done in place.
  if (!init_ring(kRingEntries, &r->ring)) return;
  ring_ = std::move(r);
  watch_ = Dispatcher::instance().add_fd(ring_->ring.ring_fd, POLLIN, [this](int, short) { reap(); });
#else
  (void)background;
#endif
}

Flusher::~Flusher() {
  for (auto& kv : pending_) kv.second.done = nullptr;
  wait();
  if (watch_ != 0) Dispatcher::instance().remove_fd(watch_);
#ifdef QXNS_HAVE_IO_URING
  if (ring_) io_uring_queue_exit(&ring_->ring);
#endif
}

bool Flusher::background() const { return ring_ != nullptr; }

void Flusher::give_up_ring() {
#ifdef QXNS_HAVE_IO_URING
  // Only with nothing of the ring's under way: its flushes would never be reaped.
  for (const auto& kv : pending_)
    if (!kv.second.in_place) return;
  Dispatcher::instance().remove_fd(watch_);
  watch_ = 0;
  io_uring_queue_exit(&ring_->ring);
  ring_.reset();
#endif
}

void Flusher::flush(int fd, Done done) {
  const std::uint64_t id = next_id_++;
  Pending& p = pending_[id];
  p.done = std::move(done);
#ifdef QXNS_HAVE_IO_URING
  if (ring_) {
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
    if (sqe != nullptr) {
      io_uring_prep_fsync(sqe, fd, IORING_FSYNC_DATASYNC);
      io_uring_sqe_set_data64(sqe, id);
      int rc;
      do {
        rc = io_uring_submit(&ring_->ring);
      } while (rc == -EINTR);
      if (rc == 1) return;
      // Not queued: the entry would go with a later submission, so it is turned into a no-op
      // that names no flush, and the ring is given up once nothing of it is under way.
      io_uring_prep_nop(sqe);
      io_uring_sqe_set_data64(sqe, 0);
      p.in_place = true;
      give_up_ring();
    }
  }
#endif
  p.in_place = true;
  p.error = datasync(fd);
  p.post = Dispatcher::instance().post([this, id] {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    it->second.post = 0;
    finish(id, it->second.error);
  });
}

void Flusher::wait() {
  while (!pending_.empty()) {
    auto first = pending_.begin();
    if (first->second.in_place) {
      if (first->second.post != 0) Dispatcher::instance().cancel_post(first->second.post);
      finish(first->first, first->second.error);
      continue;
    }
#ifdef QXNS_HAVE_IO_URING
    struct io_uring_cqe* cqe = nullptr;
    int rc;
    do {
      rc = io_uring_wait_cqe(&ring_->ring, &cqe);
    } while (rc == -EINTR);
    if (rc != 0) {
      // The ring cannot tell how its flushes ended: each is reported as failed.
      while (!pending_.empty()) finish(pending_.begin()->first, -rc);
      return;
    }
    const std::uint64_t id = io_uring_cqe_get_data64(cqe);
    const int res = cqe->res;
    io_uring_cqe_seen(&ring_->ring, cqe);
    finish(id, res < 0 ? -res : 0);
#else
    return;  // cannot happen: without a ring every flush is in place
#endif
  }
}

void Flusher::reap() {
#ifdef QXNS_HAVE_IO_URING
  struct io_uring_cqe* cqe = nullptr;
  while (ring_ && io_uring_peek_cqe(&ring_->ring, &cqe) == 0) {
    const std::uint64_t id = io_uring_cqe_get_data64(cqe);
    const int res = cqe->res;
    io_uring_cqe_seen(&ring_->ring, cqe);
    finish(id, res < 0 ? -res : 0);
  }
#endif
}

void Flusher::finish(std::uint64_t id, int error) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // The callback may start further flushes.
  Done d = std::move(it->second.done);
  pending_.erase(it);
  if (d) d(error);
}
