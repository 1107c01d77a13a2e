// History: a checker of recorded histories of registers, one register per key, for the fault
// tests of the name service. Clients record every operation they made (when they invoked it,
// when its outcome came, and what the outcome was); the checker tells whether each key's
// operations can be put in one order, each taking effect at an instant between its invocation
// and its outcome, in which every read sees the last write before it (linearizability, checked
// key by key: a register history is linearizable exactly when each key's is).
//
// Writes should write values no other write writes (a client number and a count, say): a read
// of a value that no acknowledged or unknown write wrote, such as one that only a refused write
// tried, then cannot be placed, and a lost acknowledged write shows as a later read that skips
// it (the tests read every key at the end, after everything).
//
// The search is the usual one for such histories (depth first over the operations that may go
// next, remembering the states already seen: the set of operations placed and the register's
// value), bounded by a number of steps; a history beyond it is reported as undecided.
#ifndef TESTS_COMMON_HISTORY_H
#define TESTS_COMMON_HISTORY_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace history {

struct Op {
  enum Kind { set, remove, add, get };
  // ok: applied (a get: it read `value`); refused: not applied (an add that found the key, or
  // any write refused with an error that says nothing was changed); unknown: no outcome (a
  // timeout, a lost connection): it took effect once, at some instant after its invocation, or
  // never.
  enum Outcome { ok, refused, unknown };
  Kind kind = get;
  Outcome outcome = ok;
  std::string key;
  // set, add: the value written; get: the value read (none: the key had no entry).
  std::optional<std::string> value;
  std::int64_t invoked = 0;   // any monotonic clock shared by all clients
  std::int64_t completed = 0; // ignored for unknown outcomes
  int client = 0;
};

struct Verdict {
  bool linearizable = false;
  bool undecided = false;  // the step bound was reached on some key
  std::size_t keys = 0, ops = 0;
  std::string why;  // for the first key that failed: the key and its operations, in time order
};

// check: every key's operations. A refused set or remove, and a get that failed, are dropped
// (they changed nothing and saw nothing); a refused add stays, as a read that found an entry.
Verdict check(const std::vector<Op>& ops, std::size_t max_steps_per_key = 5000000);

// describe: one operation as text, for reports.
std::string describe(const Op& op);

}  // namespace history

#endif  // TESTS_COMMON_HISTORY_H
