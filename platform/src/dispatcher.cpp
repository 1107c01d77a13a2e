// The event dispatcher: poll(2) for file descriptors, a min-heap of one-shot
// timers on the steady clock, and a FIFO of posted events.
//
// Re-entrancy is the main design constraint. A handler may start a nested
// round (dispatch_recursive) and may add or remove any source at any time.
// Therefore:
//  - a round never keeps a private batch of timers or posted events: it
//    takes them one at a time from the shared queues, so a nested round sees
//    everything still queued; the round's `limit` (the first id handed out
//    after it began) keeps it from running sources added during itself;
//  - a handler is moved out of its queue (timers, posts) or kept alive by a
//    shared_ptr (fds) before it runs, so removing a source from inside its
//    own handler is safe;
//  - a poll result is handed to an fd source only if the source still exists
//    and no nested round has run its handler since the poll.
#include <qxp/dispatcher.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <poll.h>

namespace {

typedef std::chrono::steady_clock Clock;

struct FdSource {
  int fd;
  short events;
  Dispatcher::FdHandler handler;
  std::uint64_t runs = 0;  // times the handler was called
};

struct TimerSource {
  Clock::time_point deadline;
  Dispatcher::Handler handler;
};

struct HeapEntry {
  Clock::time_point deadline;
  Dispatcher::Id id;
};

// Orders the heap so that its front is the earliest deadline, ties broken
// by the order of creation.
struct Later {
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    if (a.deadline != b.deadline) return a.deadline > b.deadline;
    return a.id > b.id;
  }
};

// Poll timeout in whole milliseconds, rounded up so that a wait for a timer
// does not wake before the timer is due.
int ms_until(Clock::time_point now, Clock::time_point when) {
  if (when <= now) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(when - now).count();
  auto ms = (us + 999) / 1000;
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace

namespace {

struct PolledFd {
  Dispatcher::Id id;
  std::uint64_t runs;
};

// The arrays one dispatch round hands to poll(2), kept from round to round.
struct PollScratch {
  std::vector<pollfd> pfds;
  std::vector<PolledFd> polled;
};

}  // namespace

struct Dispatcher::Impl {
  Id next_id = 1;
  // One PollScratch per nesting level (rounds nest, each needs its own); held by pointer so
  // that a nested round adding a level moves none of them.
  std::vector<std::unique_ptr<PollScratch>> scratch;
  std::map<Id, std::shared_ptr<FdSource>> fds;
  std::unordered_map<Id, TimerSource> timers;
  std::vector<HeapEntry> heap;  // may hold entries of cancelled timers
  std::map<Id, Handler> posts;  // ids grow, so map order is posting order

  Id new_id() { return next_id++; }

  // Drops heap entries of cancelled timers once they outnumber live ones,
  // so that add/cancel churn cannot grow the heap without bound.
  void compact_heap() {
    if (heap.size() <= 2 * timers.size() + 32) return;
    std::vector<HeapEntry> live;
    live.reserve(timers.size());
    for (const auto& t : timers) live.push_back(HeapEntry{t.second.deadline, t.first});
    std::make_heap(live.begin(), live.end(), Later());
    heap.swap(live);
  }

  // Runs, one at a time, the timers that are due and were added before
  // `limit`.
  bool run_due_timers(Id limit) {
    bool ran = false;
    std::vector<HeapEntry> aside;
    for (;;) {
      const Clock::time_point now = Clock::now();
      Handler handler;
      bool found = false;
      while (!heap.empty() && heap.front().deadline <= now) {
        std::pop_heap(heap.begin(), heap.end(), Later());
        HeapEntry e = heap.back();
        heap.pop_back();
        auto it = timers.find(e.id);
        if (it == timers.end()) continue;  // cancelled
        if (e.id >= limit) {
          aside.push_back(e);  // added during this round: a later round runs it
          continue;
        }
        handler = std::move(it->second.handler);
        timers.erase(it);
        found = true;
        break;
      }
      for (const HeapEntry& e : aside) {
        heap.push_back(e);
        std::push_heap(heap.begin(), heap.end(), Later());
      }
      aside.clear();
      if (!found) return ran;
      handler();
      ran = true;
    }
  }

  // Runs, one at a time, the events posted before `limit`.
  bool run_posted(Id limit) {
    bool ran = false;
    for (;;) {
      auto it = posts.begin();
      if (it == posts.end() || it->first >= limit) return ran;
      Handler handler = std::move(it->second);
      posts.erase(it);
      handler();
      ran = true;
    }
  }

  bool earliest_timer(Clock::time_point& when) const {
    // The heap front may be a cancelled timer; waking for it early is
    // harmless (the round finds nothing due and waits again).
    if (heap.empty() || timers.empty()) return false;
    when = heap.front().deadline;
    return true;
  }
};

Dispatcher& Dispatcher::instance() {
  static Dispatcher* const d = new Dispatcher();
  return *d;
}

Dispatcher::Dispatcher() : impl_(new Impl), depth_(0), stop_(false) {}

Dispatcher::~Dispatcher() { delete impl_; }

Dispatcher::Id Dispatcher::add_fd(int fd, short events, FdHandler handler) {
  if (fd < 0 || !handler) return 0;
  auto src = std::make_shared<FdSource>();
  src->fd = fd;
  src->events = events;
  src->handler = std::move(handler);
  Id id = impl_->new_id();
  impl_->fds.emplace(id, std::move(src));
  return id;
}

void Dispatcher::set_fd_events(Id id, short events) {
  auto it = impl_->fds.find(id);
  if (it != impl_->fds.end()) it->second->events = events;
}

void Dispatcher::remove_fd(Id id) { impl_->fds.erase(id); }

Dispatcher::Id Dispatcher::add_timer(std::chrono::milliseconds delay, Handler handler) {
  if (!handler) return 0;
  if (delay.count() < 0) delay = std::chrono::milliseconds(0);
  Id id = impl_->new_id();
  Clock::time_point when = Clock::now() + delay;
  impl_->timers.emplace(id, TimerSource{when, std::move(handler)});
  impl_->heap.push_back(HeapEntry{when, id});
  std::push_heap(impl_->heap.begin(), impl_->heap.end(), Later());
  return id;
}

void Dispatcher::cancel_timer(Id id) {
  if (impl_->timers.erase(id)) impl_->compact_heap();
}

Dispatcher::Id Dispatcher::post(Handler handler) {
  if (!handler) return 0;
  Id id = impl_->new_id();
  impl_->posts.emplace(id, std::move(handler));
  return id;
}

void Dispatcher::cancel_post(Id id) { impl_->posts.erase(id); }

bool Dispatcher::pending() const {
  return !impl_->fds.empty() || !impl_->timers.empty() || !impl_->posts.empty();
}

std::size_t Dispatcher::fd_count() const { return impl_->fds.size(); }
std::size_t Dispatcher::timer_count() const { return impl_->timers.size(); }
std::size_t Dispatcher::posted_count() const { return impl_->posts.size(); }

namespace {

struct DepthGuard {
  explicit DepthGuard(int& d) : depth(d) { ++depth; }
  ~DepthGuard() { --depth; }
  int& depth;
};

}  // namespace

bool Dispatcher::dispatch_once(bool block, int timeout_ms) {
  DepthGuard guard(depth_);
  Impl& im = *impl_;
  const Id limit = im.next_id;
  const bool bounded = timeout_ms >= 0;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(bounded ? timeout_ms : 0);
  bool ran = false;

  const std::size_t level = static_cast<std::size_t>(depth_ - 1);
  while (im.scratch.size() <= level) im.scratch.push_back(std::make_unique<PollScratch>());
  std::vector<pollfd>& pfds = im.scratch[level]->pfds;
  std::vector<PolledFd>& polled = im.scratch[level]->polled;
  for (;;) {
    ran = im.run_due_timers(limit) || ran;
    ran = im.run_posted(limit) || ran;
    if (!ran && !pending()) return false;  // nothing could ever become ready

    int wait = 0;
    if (block && !ran && im.posts.empty()) {
      const Clock::time_point now = Clock::now();
      wait = -1;
      Clock::time_point when;
      if (im.earliest_timer(when)) wait = ms_until(now, when);
      if (bounded) {
        int left = ms_until(now, end);
        if (wait < 0 || left < wait) wait = left;
      }
    }
    if (im.fds.empty() && wait == 0) return ran;

    pfds.clear();
    polled.clear();
    for (const auto& f : im.fds) {
      pfds.push_back(pollfd{f.second->fd, f.second->events, 0});
      polled.push_back(PolledFd{f.first, f.second->runs});
    }
    int n = ::poll(pfds.empty() ? nullptr : pfds.data(), static_cast<nfds_t>(pfds.size()), wait);
    if (n < 0 && errno != EINTR) return ran;
    for (std::size_t i = 0; n > 0 && i < pfds.size(); ++i) {
      if (pfds[i].revents == 0) continue;
      auto it = im.fds.find(polled[i].id);
      if (it == im.fds.end()) continue;  // removed since the poll
      std::shared_ptr<FdSource> src = it->second;
      if (src->runs != polled[i].runs) continue;  // a nested round handled it
      short ev = static_cast<short>(pfds[i].revents & (src->events | POLLERR | POLLHUP | POLLNVAL));
      if (ev == 0) continue;  // no longer waited for
      ++src->runs;
      src->handler(src->fd, ev);
      ran = true;
    }
    if (ran || !block) return ran;
    if (bounded && Clock::now() >= end) return false;
    // Woken by a timer that is due now, by EINTR, or early: go round again.
  }
}

void Dispatcher::run() {
  stop_ = false;
  while (!stop_ && pending()) dispatch_once(true);
  stop_ = false;
}

void Dispatcher::stop() { stop_ = true; }

void dispatch_recursive(char flag) { Dispatcher::instance().dispatch_once(flag != 0); }

SchedContext SchedContext::current() { return SchedContext(Dispatcher::instance().depth()); }
