// Flusher: fdatasync(2) of a file, carried out by the kernel in the background, so that the name
// server's one thread goes on reading and answering requests while the disk writes.
//
// With io_uring the flush is queued to the kernel and its end is read from the ring's file
// descriptor on the dispatcher. Where io_uring cannot be used (built without it, or refused by
// the kernel or a sandbox), flush() calls fdatasync itself and the callback still runs from a
// later dispatch round, so a caller meets one behaviour either way.
//
// One flush at a time. Single-threaded, like the dispatcher it runs on.
#ifndef QXNS_SERVER_FLUSHER_H
#define QXNS_SERVER_FLUSHER_H
#include <qxp/dispatcher.h>

#include <functional>
#include <memory>

class Flusher {
 public:
  // Done: how the flush ended: 0, or the errno it failed with.
  typedef std::function<void(int error)> Done;

  // background false: every flush is a plain fdatasync call.
  explicit Flusher(bool background = true);
  ~Flusher();  // waits for a flush in flight; its callback is not called
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // background: flushes run without blocking the thread.
  bool background() const;
  bool busy() const { return busy_; }

  // flush: starts fdatasync(fd); `done` runs from the dispatcher once it has ended. The file
  // must stay open until then. False, doing nothing, while another flush is in flight.
  bool flush(int fd, Done done);

  // wait: blocks until the flush in flight has ended, then runs its callback.
  void wait();

 private:
  struct Ring;
  void finish(int error);
  void reap();

  std::unique_ptr<Ring> ring_;
  Dispatcher::Id watch_ = 0;
  Dispatcher::Id post_ = 0;
  bool busy_ = false;
  int sync_error_ = 0;  // the result of a flush done in place, for its posted callback
  Done done_;
};

#endif  // QXNS_SERVER_FLUSHER_H
