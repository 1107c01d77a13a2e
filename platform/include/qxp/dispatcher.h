// The single-threaded event dispatcher: file descriptors, timers and posted events.
//
// Every wait of the platform and of the name-service library re-enters the
// dispatcher through dispatch_recursive(), so dispatch rounds nest: a handler
// may itself call dispatch_recursive() (for instance to wait for the answer
// to a request it sent), and the events that become ready meanwhile are
// dispatched by the inner round. The dispatcher is therefore written so that
// a handler may add or remove any source, including itself, and may re-enter
// the dispatcher, at any time.
#ifndef QXP_DISPATCHER_H
#define QXP_DISPATCHER_H

#include <qxp/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

class QXP_EXPORT Dispatcher {
 public:
  typedef std::uint64_t Id;  // 0 is never a valid id
  typedef std::function<void(int fd, short revents)> FdHandler;
  typedef std::function<void()> Handler;

  // instance: the process's dispatcher. It is never destroyed, so access
  // points and other objects of static lifetime may use it in their
  // destructors.
  static Dispatcher& instance();

  // add_fd: watches `fd` for `events` (POLLIN, POLLOUT as for poll(2)); the
  // handler runs with the returned events (POLLERR, POLLHUP and POLLNVAL are
  // always reported). Returns 0 if `fd` is negative or the handler is empty.
  // The dispatcher never reads, writes or closes the fd; a transport
  // registers a non-blocking socket and changes what it waits for with
  // set_fd_events (POLLOUT while it has output queued). An fd whose
  // readiness was already handled by a nested round is not run again with
  // the outer round's stale result.
  Id add_fd(int fd, short events, FdHandler handler);
  // set_fd_events: changes what an fd source waits for (0: nothing for now).
  void set_fd_events(Id id, short events);
  // remove_fd: the source stops at once: its handler is not run again, even
  // for a poll result that is still being handed out.
  void remove_fd(Id id);

  // add_timer: runs `handler` once, `delay` from now (steady clock; a
  // negative delay counts as 0). Timers due together run in deadline order,
  // and in the order added for equal deadlines.
  Id add_timer(std::chrono::milliseconds delay, Handler handler);
  void cancel_timer(Id id);

  // post: runs `handler` in a coming dispatch round, in the order posted.
  Id post(Handler handler);
  void cancel_post(Id id);

  // dispatch_once: one round. Runs the due timers and the events posted
  // before the round began, then the ready file descriptors. When nothing
  // was ready and `block` is true, waits until something is (or until
  // `timeout_ms` has passed, when it is not negative). Returns true when a
  // handler ran. With no source at all it returns false at once rather than
  // waiting forever.
  //
  // Timers and posted events are taken one at a time from the shared queues,
  // so a nested round started by a handler sees and runs the ones still
  // queued; each round takes only those that existed when it began.
  bool dispatch_once(bool block, int timeout_ms = -1);

  // run: dispatches until stop() is called, or until no source is left
  // (nothing could then ever call stop()).
  void run();
  void stop();

  // depth: how many dispatch rounds are running (nested) right now.
  int depth() const { return depth_; }
  // pending: true when any source (fd, timer or posted event) is registered.
  bool pending() const;
  // Counts of registered sources, for tests and diagnostics.
  std::size_t fd_count() const;
  std::size_t timer_count() const;
  std::size_t posted_count() const;

 private:
  Dispatcher();
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  struct Impl;
  Impl* impl_;
  int depth_;
  bool stop_;
};

// dispatch_recursive: runs one dispatch round from inside a caller; `flag`
// TRUE waits until some event has been dispatched.
QXP_EXPORT void dispatch_recursive(char flag);

// SchedContext: the scheduling context that a callback was made in. The
// current context is the dispatcher nesting depth at the time it is read.
class QXP_EXPORT SchedContext {
 public:
  static SchedContext current();
  int depth() const { return depth_; }

 private:
  explicit SchedContext(int d) : depth_(d) {}
  int depth_;
};

#endif  // QXP_DISPATCHER_H
