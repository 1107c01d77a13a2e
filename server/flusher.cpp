// Flusher: io_uring when available, fdatasync in place otherwise.
#include "flusher.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#ifdef QXNS_HAVE_IO_URING
#include <liburing.h>
#endif

namespace {

int datasync(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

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
  // A ring of two entries is plenty for one flush at a time. The setup fails where the kernel
  // or a seccomp filter refuses io_uring: flushes are then done in place.
  if (io_uring_queue_init(2, &r->ring, 0) != 0) return;
  ring_ = std::move(r);
  watch_ = Dispatcher::instance().add_fd(ring_->ring.ring_fd, POLLIN, [this](int, short) { reap(); });
#else
  (void)background;
#endif
}

Flusher::~Flusher() {
  done_ = nullptr;
  if (busy_) wait();
  if (post_ != 0) Dispatcher::instance().cancel_post(post_);
  if (watch_ != 0) Dispatcher::instance().remove_fd(watch_);
#ifdef QXNS_HAVE_IO_URING
  if (ring_) io_uring_queue_exit(&ring_->ring);
#endif
}

bool Flusher::background() const { return ring_ != nullptr; }

bool Flusher::flush(int fd, Done done) {
  if (busy_) return false;
  busy_ = true;
  done_ = std::move(done);
#ifdef QXNS_HAVE_IO_URING
  if (ring_) {
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
    if (sqe != nullptr) {
      io_uring_prep_fsync(sqe, fd, IORING_FSYNC_DATASYNC);
      int rc;
      do {
        rc = io_uring_submit(&ring_->ring);
      } while (rc == -EINTR);
      if (rc == 1) return true;
      // Not queued: a queue entry the kernel did not take would be taken with the next
      // submission, so the ring is given up for good and this flush (and every later one)
      // is done in place.
      Dispatcher::instance().remove_fd(watch_);
      watch_ = 0;
      io_uring_queue_exit(&ring_->ring);
      ring_.reset();
    }
  }
#endif
  sync_error_ = datasync(fd);
  post_ = Dispatcher::instance().post([this] {
    post_ = 0;
    finish(sync_error_);
  });
  return true;
}

void Flusher::wait() {
  if (!busy_) return;
#ifdef QXNS_HAVE_IO_URING
  if (ring_ && post_ == 0) {
    struct io_uring_cqe* cqe = nullptr;
    int rc;
    do {
      rc = io_uring_wait_cqe(&ring_->ring, &cqe);
    } while (rc == -EINTR);
    if (rc == 0) {
      const int res = cqe->res;
      io_uring_cqe_seen(&ring_->ring, cqe);
      finish(res < 0 ? -res : 0);
    } else {
      finish(-rc);
    }
    return;
  }
#endif
  if (post_ != 0) {
    Dispatcher::instance().cancel_post(post_);
    post_ = 0;
    finish(sync_error_);
  }
}

void Flusher::reap() {
#ifdef QXNS_HAVE_IO_URING
  struct io_uring_cqe* cqe = nullptr;
  while (ring_ && busy_ && io_uring_peek_cqe(&ring_->ring, &cqe) == 0) {
    const int res = cqe->res;
    io_uring_cqe_seen(&ring_->ring, cqe);
    finish(res < 0 ? -res : 0);
  }
#endif
}

void Flusher::finish(int error) {
  busy_ = false;
  // The callback may start the next flush.
  Done d = std::move(done_);
  done_ = nullptr;
  if (d) d(error);
}
