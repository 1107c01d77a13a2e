// Flusher: fdatasync(2) of a file, carried out by the kernel in the background, so that the name
// server's one thread goes on reading and answering requests while the disk writes.
//
// With io_uring each flush is queued to the kernel and its end is read from the ring's file
// descriptor on the dispatcher; several may be under way at once (the disk overlaps them).
// Where io_uring cannot be used (built without it, or refused by the kernel or a sandbox),
// flush() calls fdatasync itself and the callback still runs from a later dispatch round, so a
// caller meets one behaviour either way.
//
// Flushes may end in any order; each callback runs once. Single-threaded, like the dispatcher
// it runs on.
#ifndef QXNS_SERVER_FLUSHER_H
#define QXNS_SERVER_FLUSHER_H
#include <qxp/dispatcher.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class Flusher {
 public:
  // Done: how the flush ended: 0, or the errno it failed with.
  typedef std::function<void(int error)> Done;

  // background false: every flush is a plain fdatasync call.
  explicit Flusher(bool background = true);
  ~Flusher();  // waits for the flushes under way; their callbacks are not called
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // background: flushes run without blocking the thread.
  bool background() const;
  // in_flight: flushes started whose callbacks have not run yet.
  std::size_t in_flight() const { return pending_.size(); }

  // flush: starts fdatasync(fd); `done` runs from the dispatcher once it has ended. The file
  // must stay open until then.
  void flush(int fd, Done done);

  // wait: blocks until every flush under way has ended, running their callbacks.
  void wait();

 private:
  struct Ring;
  void finish(std::uint64_t id, int error);
  void reap();
  void give_up_ring();

  std::unique_ptr<Ring> ring_;
  Dispatcher::Id watch_ = 0;
  std::uint64_t next_id_ = 1;
  // The flushes under way; those done in place carry their result and a posted event.
  struct Pending {
    Done done;
    bool in_place = false;
    int error = 0;
    Dispatcher::Id post = 0;
  };
  std::map<std::uint64_t, Pending> pending_;
};

#endif  // QXNS_SERVER_FLUSHER_H
