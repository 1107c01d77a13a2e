// The event dispatcher: epoll(7) for file descriptors (poll(2) where epoll
// refuses one of them, or cannot be had), a min-heap of one-shot timers on the
// steady clock, and a FIFO of posted events.
//
// epoll keeps the interest list in the kernel, so a round costs what is ready
// rather than what is registered: a server with many idle clients does not
// pay for each of them at every round. With few fds poll(2) is used instead.
// The sources of one fd share its registration (the union of their events);
// the list follows add_fd, set_fd_events and remove_fd, and is rebuilt in a
// child after fork(), whose epoll instance would otherwise be its parent's.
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

#include "toolkit_internal.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

typedef std::chrono::steady_clock Clock;

struct FdSource {
  int fd;
  short events;
  Dispatcher::FdHandler handler;
  std::uint64_t runs = 0;  // times the handler was called
  bool outside = false;    // epoll refused its fd: the rounds poll(2) instead
};

// FdUse: the sources of one fd and what its epoll registration asks for.
struct FdUse {
  std::vector<Dispatcher::Id> sources;
  std::uint32_t registered = 0;
  bool added = false;
};

std::uint32_t to_epoll(short events) {
  std::uint32_t e = 0;
  if (events & POLLIN) e |= EPOLLIN;
  if (events & POLLPRI) e |= EPOLLPRI;
  if (events & POLLOUT) e |= EPOLLOUT;
  return e;
}

short from_epoll(std::uint32_t e) {
  short r = 0;
  if (e & EPOLLIN) r |= POLLIN;
  if (e & EPOLLPRI) r |= POLLPRI;
  if (e & EPOLLOUT) r |= POLLOUT;
  if (e & EPOLLERR) r |= POLLERR;
  if (e & EPOLLHUP) r |= POLLHUP;
  return r;
}

// Set in a child process by fork(): its epoll instance is still the parent's.
bool g_forked = false;
void note_fork() { g_forked = true; }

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

struct ReadyFd {
  Dispatcher::Id id;
  std::uint64_t runs;
  short revents;
};

constexpr int kMaxEvents = 256;
// Rounds with this many fds or fewer use poll(2), whose wake-up costs a little less than
// epoll's (a client waiting for its one connection); the epoll registrations are kept
// current all the same, so a round may take either.
constexpr std::size_t kPollUpTo = 16;

// The arrays one dispatch round hands to poll(2) or epoll_wait(2), kept from round to round.
struct PollScratch {
  // The poll(2) set, kept from round to round while the sources and what they wait for stay
  // the same (`gen` is Impl::fd_gen when it was built); `srcs` are its sources, alive while
  // the generation has not moved.
  std::vector<pollfd> pfds;
  std::vector<PolledFd> polled;
  std::vector<const FdSource*> srcs;
  std::uint64_t gen = ~std::uint64_t(0);
  std::vector<epoll_event> events;
  std::vector<ReadyFd> ready;
};

}  // namespace

// Hidden: Dispatcher is exported, and its nested Impl would be with it.
struct QXP_HIDDEN Dispatcher::Impl {
  Id next_id = 1;
  std::uint64_t fd_gen = 0;  // moves whenever a source is added or removed or its events change
  // One PollScratch per nesting level (rounds nest, each needs its own); held by pointer so
  // that a nested round adding a level moves none of them.
  std::vector<std::unique_ptr<PollScratch>> scratch;
  std::map<Id, std::shared_ptr<FdSource>> fds;
  std::unordered_map<Id, TimerSource> timers;
  std::vector<HeapEntry> heap;  // may hold entries of cancelled timers
  std::map<Id, Handler> posts;  // ids grow, so map order is posting order
  int epfd = -1;
  bool epoll_tried = false;
  std::unordered_map<int, FdUse> uses;  // by fd, the sources epoll watches
  std::size_t outside = 0;              // sources whose fd epoll refused

  Id new_id() { return next_id++; }

  bool use_epoll() {
    if (g_forked) rebuild_after_fork();
    if (!epoll_tried) {
      epoll_tried = true;
      epfd = ::epoll_create1(EPOLL_CLOEXEC);
      static const bool hooked = ::pthread_atfork(nullptr, nullptr, note_fork) == 0;
      if (!hooked && epfd >= 0) {
        // Without the hook a child could not tell its instance is shared: poll(2) it is.
        ::close(epfd);
        epfd = -1;
      }
    }
    return epfd >= 0;
  }

  void rebuild_after_fork() {
    g_forked = false;
    if (epfd < 0) return;
    ::close(epfd);  // the child's reference only; the parent's instance is untouched
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    for (auto u = uses.begin(); u != uses.end();) {
      u->second.added = false;
      if (epfd >= 0 && sync(u->first, u->second, true)) {
        ++u;
        continue;
      }
      // Not watched in the child's instance (or there is none): poll(2) reports it.
      put_outside(u->second);
      u = uses.erase(u);
    }
  }

  // put_outside: the sources of an fd that epoll does not watch go to poll(2), which reports
  // them (the caller drops the fd's FdUse).
  void put_outside(const FdUse& u) {
    for (Id id : u.sources) {
      auto it = fds.find(id);
      if (it == fds.end()) continue;
      it->second->outside = true;
      ++outside;
    }
  }

  // sync: brings fd's registration to the union of its sources' events (`force`: asks the
  // kernel even when nothing changed, for an fd that may have been closed and reused). False
  // when epoll refuses the fd.
  bool sync(int fd, FdUse& u, bool force) {
    std::uint32_t want = 0;
    for (Id id : u.sources) {
      auto it = fds.find(id);
      if (it != fds.end()) want |= to_epoll(it->second->events);
    }
    if (u.added && want == u.registered && !force) return true;
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = fd;
    if (u.added && ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) == 0) {
      u.registered = want;
      return true;
    }
    // Not added yet, or no longer known to the kernel (the file was closed, and the number
    // may now name another).
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0 ||
        (errno == EEXIST && ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) == 0)) {
      u.added = true;
      u.registered = want;
      return true;
    }
    u.added = false;
    return false;
  }

  // hand_out: runs source `id` with `revents` from a wait that began when it had run `runs`
  // times; true when it ran.
  bool hand_out(Id id, std::uint64_t runs, short revents) {
    auto it = fds.find(id);
    if (it == fds.end()) return false;  // removed since the wait
    std::shared_ptr<FdSource> src = it->second;
    if (src->runs != runs) return false;  // a nested round handled it
    const short ev = static_cast<short>(revents & (src->events | POLLERR | POLLHUP | POLLNVAL));
    if (ev == 0) return false;  // no longer waited for
    ++src->runs;
    src->handler(src->fd, ev);
    return true;
  }

  // watch: registers a new source's fd with epoll, or counts it outside.
  void watch(Id id, FdSource& src) {
    if (use_epoll()) {
      FdUse& u = uses[src.fd];
      u.sources.push_back(id);
      if (sync(src.fd, u, true)) return;
      u.sources.pop_back();
      if (u.sources.empty()) uses.erase(src.fd);
    }
    src.outside = true;  // a regular file, a closed fd: poll(2) reports those
    ++outside;
  }

  void unwatch(Id id, const FdSource& src) {
    if (src.outside) {
      --outside;
      return;
    }
    auto it = uses.find(src.fd);
    if (it == uses.end()) return;
    FdUse& u = it->second;
    u.sources.erase(std::remove(u.sources.begin(), u.sources.end(), id), u.sources.end());
    if (u.sources.empty()) {
      // Fails harmlessly when the owner has closed the fd already.
      if (u.added && epfd >= 0) ::epoll_ctl(epfd, EPOLL_CTL_DEL, src.fd, nullptr);
      uses.erase(it);
    } else {
      sync(src.fd, u, false);
    }
  }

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
  // `now`: the time to judge the first pass by (the caller has just read the clock); after
  // a timer has run, the clock is read again.
  bool run_due_timers(Id limit, Clock::time_point now) {
    bool ran = false;
    std::vector<HeapEntry> aside;
    for (bool first = true;; first = false) {
      if (heap.empty()) return ran;
      if (!first) now = Clock::now();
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
  FdSource& s = *src;
  impl_->fds.emplace(id, std::move(src));
  ++impl_->fd_gen;
  impl_->watch(id, s);
  return id;
}

void Dispatcher::set_fd_events(Id id, short events) {
  auto it = impl_->fds.find(id);
  if (it == impl_->fds.end() || it->second->events == events) return;
  if (g_forked) impl_->rebuild_after_fork();  // never change the parent's registrations
  FdSource& s = *it->second;
  s.events = events;
  ++impl_->fd_gen;
  if (s.outside) return;
  auto u = impl_->uses.find(s.fd);
  if (u != impl_->uses.end() && impl_->epfd >= 0 && !impl_->sync(s.fd, u->second, false)) {
    // The kernel no longer takes the fd (closed under its source): poll(2) reports it.
    impl_->put_outside(u->second);
    impl_->uses.erase(u);
  }
}

void Dispatcher::remove_fd(Id id) {
  auto it = impl_->fds.find(id);
  if (it == impl_->fds.end()) return;
  std::shared_ptr<FdSource> src = it->second;
  if (g_forked) impl_->rebuild_after_fork();  // never change the parent's registrations
  impl_->fds.erase(it);
  ++impl_->fd_gen;
  impl_->unwatch(id, *src);
}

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
  Clock::time_point now{}, end{};
  bool ran = false;

  const std::size_t level = static_cast<std::size_t>(depth_ - 1);
  while (im.scratch.size() <= level) im.scratch.push_back(std::make_unique<PollScratch>());
  PollScratch& sc = *im.scratch[level];
  std::vector<pollfd>& pfds = sc.pfds;
  std::vector<PolledFd>& polled = sc.polled;
  for (bool first = true;; first = false) {
    // The clock is read once a pass, for its timers and its wait, and only when they need it.
    if (bounded || !im.heap.empty()) now = Clock::now();
    if (first && bounded) end = now + std::chrono::milliseconds(timeout_ms);
    ran = im.run_due_timers(limit, now) || ran;
    ran = im.run_posted(limit) || ran;
    if (!ran && !pending()) return false;  // nothing could ever become ready

    int wait = 0;
    if (block && !ran && im.posts.empty()) {
      // Nothing ran since `now` was read: it still tells how long to wait.
      wait = -1;
      Clock::time_point when;
      if (im.earliest_timer(when)) wait = ms_until(now, when);
      if (bounded) {
        int left = ms_until(now, end);
        if (wait < 0 || left < wait) wait = left;
      }
    }
    if (im.fds.empty() && wait == 0) return ran;

    if (im.outside == 0 && im.fds.size() > kPollUpTo && im.use_epoll()) {
      std::vector<epoll_event>& events = im.scratch[level]->events;
      std::vector<ReadyFd>& ready = im.scratch[level]->ready;
      events.resize(kMaxEvents);
      const int n = ::epoll_wait(im.epfd, events.data(), kMaxEvents, wait);
      if (n < 0 && errno != EINTR) return ran;
      // What each source had run when the wait returned: a nested round started by one of
      // the handlers below may handle another source's readiness first.
      ready.clear();
      for (int i = 0; i < n; ++i) {
        auto u = im.uses.find(events[i].data.fd);
        if (u == im.uses.end()) continue;
        const short rev = from_epoll(events[i].events);
        for (Id id : u->second.sources) {
          auto it = im.fds.find(id);
          if (it != im.fds.end()) ready.push_back(ReadyFd{id, it->second->runs, rev});
        }
      }
      for (const ReadyFd& r : ready) ran = im.hand_out(r.id, r.runs, r.revents) || ran;
      if (ran || !block) return ran;
      if (bounded && Clock::now() >= end) return false;
      continue;
    }

    if (sc.gen != im.fd_gen) {
      pfds.clear();
      polled.clear();
      sc.srcs.clear();
      for (const auto& f : im.fds) {
        pfds.push_back(pollfd{f.second->fd, f.second->events, 0});
        polled.push_back(PolledFd{f.first, 0});
        sc.srcs.push_back(f.second.get());
      }
      sc.gen = im.fd_gen;
    }
    for (std::size_t i = 0; i < pfds.size(); ++i) {
      pfds[i].revents = 0;
      polled[i].runs = sc.srcs[i]->runs;
    }
    int n = ::poll(pfds.empty() ? nullptr : pfds.data(), static_cast<nfds_t>(pfds.size()), wait);
    if (n < 0 && errno != EINTR) return ran;
    for (std::size_t i = 0; n > 0 && i < pfds.size(); ++i)
      if (pfds[i].revents != 0) ran = im.hand_out(polled[i].id, polled[i].runs, pfds[i].revents) || ran;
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
