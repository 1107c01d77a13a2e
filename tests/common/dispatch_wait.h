// Bounded waits on the process's dispatcher: rounds until something holds, and rounds for a short
// time to see that something does not happen. Neither sleeps blindly: a round returns as soon as
// the dispatcher has work, and the condition is checked after every round.
#ifndef QXNS_TESTS_DISPATCH_WAIT_H
#define QXNS_TESTS_DISPATCH_WAIT_H

#include <qxp/dispatcher.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

// DispatchUntil: dispatcher rounds until `done` holds or `ms` have passed; whether it holds.
inline bool DispatchUntil(const std::function<bool()>& done, int ms = 5000) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    Dispatcher& d = Dispatcher::instance();
    // With no source to wait on a round returns at once: another thread may still make `done`
    // hold, so wait a little rather than spin.
    if (!d.dispatch_once(true, static_cast<int>(std::min<long long>(left, 10))) && !d.pending())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// NothingArrives: dispatcher rounds for `ms`, ending early when `arrived` holds; true when it
// never did. For a check that a message or callback does not come.
inline bool NothingArrives(const std::function<bool()>& arrived, int ms = 100) {
  return !DispatchUntil(arrived, ms);
}

#endif  // QXNS_TESTS_DISPATCH_WAIT_H
