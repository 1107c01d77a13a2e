// The dispatcher: posted events, timers, fds, nesting and source removal.
#include <qxp/dispatcher.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

// The dispatcher is process-wide: every test starts and must end with no
// source registered, or later tests would see its leftovers.
class DispatcherTest : public ::testing::Test {
 protected:
  Dispatcher& d = Dispatcher::instance();
  void SetUp() override { ASSERT_FALSE(d.pending()); }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    EXPECT_FALSE(d.pending()) << "a test left a source registered";
  }
  // pipe_fds: a non-blocking pipe; closed at the end of the test.
  void make_pipe(int& r, int& w) {
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    for (int fd : p) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds_.push_back(p[0]);
    fds_.push_back(p[1]);
    r = p[0];
    w = p[1];
  }
  // crowd: registers idle sources (pipes nobody writes), enough that the rounds watch the
  // fds in the kernel (epoll) rather than hand them to poll(2) each time; removed by
  // uncrowd().
  void crowd() {
    for (int i = 0; i < 20; ++i) {
      int r, w;
      make_pipe(r, w);
      idle_.push_back(d.add_fd(r, POLLIN, [](int, short) {}));
    }
  }
  void uncrowd() {
    for (Dispatcher::Id id : idle_) d.remove_fd(id);
    idle_.clear();
  }
  static void put(int w) { ASSERT_EQ(1, ::write(w, "x", 1)); }
  static int drain(int r) {
    char buf[64];
    int n = 0;
    ssize_t k;
    while ((k = ::read(r, buf, sizeof buf)) > 0) n += static_cast<int>(k);
    return n;
  }
  std::vector<int> fds_;
  std::vector<Dispatcher::Id> idle_;
};

TEST_F(DispatcherTest, NoSourceReturnsAtOnceEvenWhenBlocking) {
  auto t0 = Clock::now();
  EXPECT_FALSE(d.dispatch_once(true));
  dispatch_recursive(TRUE);  // must not block either
  EXPECT_LT(elapsed_ms(t0), 100);
  EXPECT_EQ(0, d.depth());
}

TEST_F(DispatcherTest, PostedEventsRunInOrderAndLaterPostsWaitForTheNextRound) {
  std::string log;
  d.post([&] {
    log += 'a';
    d.post([&] { log += 'c'; });  // posted during the round: next round
  });
  d.post([&] { log += 'b'; });
  EXPECT_TRUE(d.dispatch_once(false));
  EXPECT_EQ("ab", log);
  EXPECT_TRUE(d.dispatch_once(false));
  EXPECT_EQ("abc", log);
  EXPECT_FALSE(d.dispatch_once(false));
}

TEST_F(DispatcherTest, NestedWaitSeesEventsAlreadyQueuedAndAnswersPostedInsideIt) {
  // The shape of every request of the library: a handler sends a request
  // (here: posts its answer) and waits for it with dispatch_recursive.
  std::string log;
  int depth_of_queued = 0;
  d.post([&] {
    log += "outer<";
    bool answered = false;
    d.post([&] {
      log += "answer";
      answered = true;
    });
    while (!answered) dispatch_recursive(TRUE);
    log += ">";
  });
  d.post([&] {  // queued before the round: the nested round must run it
    log += "queued,";
    depth_of_queued = d.depth();
  });
  EXPECT_TRUE(d.dispatch_once(true));
  EXPECT_EQ("outer<queued,answer>", log);
  EXPECT_EQ(2, depth_of_queued);
  EXPECT_FALSE(d.dispatch_once(false));  // nothing ran twice, nothing left
  EXPECT_EQ(0, d.depth());
}

TEST_F(DispatcherTest, DoublyNestedWaitsUnwindInOrder) {
  std::string log;
  std::function<void(int)> request = [&](int level) {
    bool done = false;
    d.post([&, level] {
      log += "a" + std::to_string(level);
      if (level < 3) request(level + 1);
      done = true;
    });
    while (!done) dispatch_recursive(TRUE);
    log += "w" + std::to_string(level);
  };
  d.post([&] { request(1); });
  d.dispatch_once(true);
  EXPECT_EQ("a1a2a3w3w2w1", log);
  EXPECT_FALSE(d.pending());
}

TEST_F(DispatcherTest, CancelledPostDoesNotRunEvenFromInsideTheRound) {
  std::string log;
  Dispatcher::Id b = 0;
  d.post([&] {
    log += 'a';
    d.cancel_post(b);
  });
  b = d.post([&] { log += 'b'; });
  Dispatcher::Id c = d.post([&] { log += 'c'; });
  d.cancel_post(c);
  d.dispatch_once(false);
  EXPECT_EQ("a", log);
  EXPECT_EQ(0u, d.post(Dispatcher::Handler()));  // an empty handler is refused
}

TEST_F(DispatcherTest, TimersFireInDeadlineOrderThenCreationOrder) {
  std::string log;
  d.add_timer(milliseconds(30), [&] { log += '3'; });
  d.add_timer(milliseconds(10), [&] { log += '1'; });
  Dispatcher::Id gone = d.add_timer(milliseconds(15), [&] { log += 'X'; });
  d.add_timer(milliseconds(20), [&] { log += '2'; });
  d.add_timer(milliseconds(0), [&] { log += 'a'; });
  d.add_timer(milliseconds(-5), [&] { log += 'b'; });  // negative: due at once
  d.cancel_timer(gone);
  auto t0 = Clock::now();
  while (d.pending()) d.dispatch_once(true);
  EXPECT_EQ("ab123", log);
  EXPECT_GE(elapsed_ms(t0), 25);
}

TEST_F(DispatcherTest, BlockingRoundWaitsForTheTimerAndReturnsTrue) {
  bool fired = false;
  d.add_timer(milliseconds(40), [&] { fired = true; });
  auto t0 = Clock::now();
  EXPECT_TRUE(d.dispatch_once(true));
  EXPECT_TRUE(fired);
  EXPECT_GE(elapsed_ms(t0), 39);
}

TEST_F(DispatcherTest, TimerAddedDuringARoundRunsInALaterRound) {
  int runs = 0;
  d.post([&] { d.add_timer(milliseconds(0), [&] { ++runs; }); });
  d.dispatch_once(false);
  EXPECT_EQ(0, runs);
  d.dispatch_once(false);
  EXPECT_EQ(1, runs);
}

TEST_F(DispatcherTest, TimerChurnDoesNotAccumulate) {
  for (int i = 0; i < 10000; ++i) d.cancel_timer(d.add_timer(milliseconds(1000), [] {}));
  EXPECT_EQ(0u, d.timer_count());
  EXPECT_FALSE(d.pending());
  EXPECT_FALSE(d.dispatch_once(true));  // and no wait for a cancelled timer
}

TEST_F(DispatcherTest, BlockingRoundHonoursTheTimeout) {
  int r, w;
  make_pipe(r, w);
  Dispatcher::Id id = d.add_fd(r, POLLIN, [](int, short) {});
  auto t0 = Clock::now();
  EXPECT_FALSE(d.dispatch_once(true, 30));
  long ms = elapsed_ms(t0);
  EXPECT_GE(ms, 29);
  EXPECT_LT(ms, 1000);
  d.remove_fd(id);
}

// The fd tests run twice: with a few fds, which the rounds hand to poll(2), and among many
// idle ones, which they watch in the kernel (epoll).
class DispatcherFdTest : public DispatcherTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    if (GetParam()) crowd();
  }
  void TearDown() override {
    uncrowd();
    DispatcherTest::TearDown();
  }
};

TEST_P(DispatcherFdTest, PipeReadinessRunsTheHandlerWithTheEvents) {
  int r, w;
  make_pipe(r, w);
  int got = 0;
  short seen = 0;
  Dispatcher::Id id = d.add_fd(r, POLLIN, [&](int fd, short ev) {
    seen = ev;
    got += drain(fd);
  });
  ASSERT_NE(0u, id);
  EXPECT_FALSE(d.dispatch_once(false));  // nothing written yet
  put(w);
  put(w);
  EXPECT_TRUE(d.dispatch_once(true));
  EXPECT_EQ(2, got);
  EXPECT_TRUE(seen & POLLIN);

  d.set_fd_events(id, 0);  // waits for nothing now
  put(w);
  EXPECT_FALSE(d.dispatch_once(false));
  d.set_fd_events(id, POLLIN);
  EXPECT_TRUE(d.dispatch_once(false));
  EXPECT_EQ(3, got);
  d.remove_fd(id);
  EXPECT_EQ(0u, d.add_fd(-1, POLLIN, [](int, short) {}));
}

TEST_P(DispatcherFdTest, WriterSideReportsPollout) {
  int r, w;
  make_pipe(r, w);
  short seen = 0;
  Dispatcher::Id id = d.add_fd(w, POLLOUT, [&](int, short ev) { seen = ev; });
  EXPECT_TRUE(d.dispatch_once(true));
  EXPECT_TRUE(seen & POLLOUT);
  d.remove_fd(id);
}

TEST_P(DispatcherFdTest, SourcesSharingAnFdEachGetTheirOwnEvents) {
  int r, w;
  make_pipe(r, w);
  int reads = 0, writes = 0;
  Dispatcher::Id a = d.add_fd(r, POLLIN, [&](int fd, short) { reads += drain(fd); });
  // A second source on the same fd: the kernel registration serves both.
  int dup_reads = 0;
  Dispatcher::Id b = d.add_fd(r, POLLIN, [&](int, short ev) { dup_reads += (ev & POLLIN) ? 1 : 0; });
  Dispatcher::Id c = d.add_fd(w, POLLOUT, [&](int, short) { ++writes; });
  put(w);
  EXPECT_TRUE(d.dispatch_once(true));
  EXPECT_EQ(1, writes);
  // Whichever ran first drained the pipe; the other saw the same round's result.
  EXPECT_EQ(1, reads);
  EXPECT_EQ(1, dup_reads);
  d.remove_fd(a);  // the other source of r keeps its registration
  d.set_fd_events(c, 0);
  put(w);
  EXPECT_TRUE(d.dispatch_once(true));
  EXPECT_EQ(2, dup_reads);
  EXPECT_EQ(1, writes);
  d.remove_fd(b);
  d.remove_fd(c);
  drain(r);
}

TEST_P(DispatcherFdTest, FdsThatCannotBeWatchedInTheKernelAreStillReported) {
  // A regular file is always ready (poll(2) says so; epoll refuses to watch one).
  char path[] = "/tmp/qxp-dispatcher-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  fds_.push_back(file);
  short seen = 0;
  Dispatcher::Id f = d.add_fd(file, POLLIN, [&](int, short ev) { seen = ev; });
  EXPECT_TRUE(d.dispatch_once(false));
  EXPECT_TRUE(seen & POLLIN);
  // With it registered, the other fds are still served.
  int r, w;
  make_pipe(r, w);
  int got = 0;
  Dispatcher::Id p = d.add_fd(r, POLLIN, [&](int fd, short) { got += drain(fd); });
  put(w);
  for (int i = 0; i < 3 && got == 0; ++i) d.dispatch_once(false);
  EXPECT_EQ(1, got);
  d.remove_fd(f);
  put(w);
  EXPECT_TRUE(d.dispatch_once(true));
  EXPECT_EQ(2, got);

  // A number closed under its source (a bug of the owner) and reused: a new source of the
  // new file is served.
  d.remove_fd(p);
  int r2, w2;
  make_pipe(r2, w2);
  Dispatcher::Id stale = d.add_fd(r2, POLLIN, [](int, short) {});
  ::close(r2);
  int again[2];
  ASSERT_EQ(0, ::pipe2(again, O_NONBLOCK));
  ASSERT_EQ(r2, again[0]) << "the lowest free number is reused";
  fds_.push_back(again[1]);
  d.remove_fd(stale);
  int fresh = 0;
  Dispatcher::Id n = d.add_fd(again[0], POLLIN, [&](int fd, short) { fresh += drain(fd); });
  put(again[1]);
  EXPECT_TRUE(d.dispatch_once(true));
  EXPECT_EQ(1, fresh);
  d.remove_fd(n);
}

TEST_P(DispatcherFdTest, AForkedChildWaitsOnItsOwnSources) {
  int r, w;
  make_pipe(r, w);
  int parent_got = 0;
  Dispatcher::Id id = d.add_fd(r, POLLIN, [&](int fd, short) { parent_got += drain(fd); });
  put(w);
  EXPECT_TRUE(d.dispatch_once(true));  // the parent's registration is in use
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child drops the inherited source and watches a pipe of its own; whatever it does
    // to its registrations leaves the parent's alone.
    d.remove_fd(id);
    int p[2];
    if (::pipe2(p, O_NONBLOCK) != 0) ::_exit(2);
    int got = 0;
    Dispatcher::Id c = d.add_fd(p[0], POLLIN, [&](int fd, short) { got += drain(fd); });
    if (::write(p[1], "y", 1) != 1) ::_exit(2);
    d.dispatch_once(true, 2000);
    d.remove_fd(c);
    ::_exit(got == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's own fd was reported";
  put(w);
  EXPECT_TRUE(d.dispatch_once(true, 2000));
  EXPECT_EQ(2, parent_got) << "the parent's source still works";
  d.remove_fd(id);
}

TEST_P(DispatcherFdTest, SourceRemovedByAnotherHandlerDoesNotRunOnTheStaleResult) {
  int r1, w1, r2, w2;
  make_pipe(r1, w1);
  make_pipe(r2, w2);
  put(w1);
  put(w2);
  int second_runs = 0;
  Dispatcher::Id second = 0;
  Dispatcher::Id first = d.add_fd(r1, POLLIN, [&](int fd, short) {
    drain(fd);
    d.remove_fd(second);  // both were ready in the same poll
  });
  second = d.add_fd(r2, POLLIN, [&](int, short) { ++second_runs; });
  EXPECT_TRUE(d.dispatch_once(true));
  EXPECT_EQ(0, second_runs);
  d.remove_fd(first);
}

TEST_P(DispatcherFdTest, HandlerMayRemoveItselfAndOthersMayReplaceIt) {
  int r, w;
  make_pipe(r, w);
  put(w);
  const std::size_t before = d.fd_count();
  std::string log;
  Dispatcher::Id self = 0;
  std::string captured = "kept alive";  // the handler's own state, used after removal
  self = d.add_fd(r, POLLIN, [&, captured](int fd, short) {
    d.remove_fd(self);
    drain(fd);
    log += captured;
  });
  EXPECT_TRUE(d.dispatch_once(true));
  EXPECT_EQ("kept alive", log);
  EXPECT_EQ(before, d.fd_count());
}

TEST_P(DispatcherFdTest, ReadinessConsumedByANestedRoundIsNotHandedOutAgain) {
  int r1, w1, r2, w2;
  make_pipe(r1, w1);
  make_pipe(r2, w2);
  put(w1);
  put(w2);
  int b_runs = 0;
  Dispatcher::Id a = d.add_fd(r1, POLLIN, [&](int fd, short) {
    drain(fd);
    d.dispatch_once(false);  // nested: B is ready and runs here
  });
  Dispatcher::Id b = d.add_fd(r2, POLLIN, [&](int fd, short) {
    ++b_runs;
    drain(fd);
  });
  EXPECT_TRUE(d.dispatch_once(true));
  EXPECT_EQ(1, b_runs);
  d.remove_fd(a);
  d.remove_fd(b);
}

TEST_P(DispatcherFdTest, TimersAndPostsRunBeforeFdsInOneRound) {
  int r, w;
  make_pipe(r, w);
  put(w);
  std::string log;
  Dispatcher::Id id = d.add_fd(r, POLLIN, [&](int fd, short) {
    drain(fd);
    log += "fd,";
  });
  d.post([&] { log += "post,"; });
  d.add_timer(milliseconds(0), [&] { log += "timer,"; });
  EXPECT_TRUE(d.dispatch_once(true));
  EXPECT_EQ("timer,post,fd,", log);
  d.remove_fd(id);
}

extern "C" void on_alarm(int) {}

TEST_F(DispatcherTest, InterruptedWaitGoesOnWaiting) {
  struct sigaction sa, old;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm;  // no SA_RESTART: poll fails with EINTR
  ASSERT_EQ(0, ::sigaction(SIGALRM, &sa, &old));
  itimerval it{};
  it.it_value.tv_usec = 10000;
  ASSERT_EQ(0, ::setitimer(ITIMER_REAL, &it, nullptr));
  bool fired = false;
  d.add_timer(milliseconds(60), [&] { fired = true; });
  auto t0 = Clock::now();
  EXPECT_TRUE(d.dispatch_once(true));
  EXPECT_TRUE(fired);
  EXPECT_GE(elapsed_ms(t0), 59);
  ::sigaction(SIGALRM, &old, nullptr);
}

TEST_F(DispatcherTest, RunStopsOnStopAndWhenNothingIsLeft) {
  int rounds = 0;
  std::function<void()> tick = [&] {
    if (++rounds == 3)
      d.stop();
    else
      d.post(tick);
  };
  d.post(tick);
  d.post([] {});  // also queued; stop() ends run() after the round
  d.run();
  EXPECT_EQ(3, rounds);
  EXPECT_FALSE(d.pending());
  d.run();  // nothing registered: returns at once
}

TEST_F(DispatcherTest, DepthAndSchedContextFollowNesting) {
  int outer = -1, inner = -1;
  EXPECT_EQ(0, SchedContext::current().depth());
  d.post([&] {
    outer = SchedContext::current().depth();
    d.post([&] { inner = d.depth(); });
    d.dispatch_once(false);
  });
  d.dispatch_once(false);
  EXPECT_EQ(1, outer);
  EXPECT_EQ(2, inner);
  EXPECT_EQ(0, d.depth());
}

INSTANTIATE_TEST_SUITE_P(Watch, DispatcherFdTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "ManyFds" : "FewFds"; });

}  // namespace
