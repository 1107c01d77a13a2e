// History: linearizability of register histories, key by key.
#include "history.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <unordered_set>

namespace history {
namespace {

// Ids given to values in check start at 0, so -1 cannot clash with a written value. It is also the
// state each key's search starts from, which is why a first read that found nothing fits.
constexpr int kAbsent = -1;

// Event: an operation's invocation or its outcome, in a doubly linked list in time order.
struct Event {
  bool call = true;
  std::size_t op = 0;  // index into the key's operations
  std::int64_t time = 0;
  Event* match = nullptr;  // the call's outcome, the outcome's call
  Event* prev = nullptr;
  Event* next = nullptr;
};

// A key's operation as the search sees it: values as small numbers (kAbsent for none).
struct KeyOp {
  Op::Kind kind;
  Op::Outcome outcome;
  int value;
};

// variants: the ways `op` may take effect: an operation without an outcome may also never
// have happened.
int variants(const KeyOp& op) { return op.outcome == Op::unknown ? 2 : 1; }

// step: the register's value after `op` (in its variant `v`) from `state`; false when the op
// cannot take effect there.
bool step(const KeyOp& op, int v, int state, int& next) {
  if (v == 1) {  // the unknown operation never happened
    next = state;
    return true;
  }
  // A set or remove fits any state, while an add and a get restrict it. An add of unknown outcome
  // on a present key fails here, so only its never-happened variant can be placed.
  switch (op.kind) {
    case Op::set:
      next = op.value;
      return true;
    case Op::remove:
      next = kAbsent;
      return true;
    case Op::add:
      // A refused add acts as a read that found some entry: it needs a present key and leaves the
      // value alone.
      if (op.outcome == Op::refused) {
        next = state;
        return state != kAbsent;
      }
      next = op.value;
      return state == kAbsent;
    case Op::get:
      next = state;
      return state == op.value;
  }
  return false;
}

// A point of the search: one bit per placed operation, plus the register's value. The value is
// needed because sets of a and b placed in either order give equal bits but different states.
struct Seen {
  std::vector<std::uint64_t> bits;
  int state;
  bool operator==(const Seen& o) const { return state == o.state && bits == o.bits; }
};
struct SeenHash {
  std::size_t operator()(const Seen& s) const {
    std::size_t h = std::hash<int>()(s.state);
    for (std::uint64_t w : s.bits) h = h * 1000003u ^ std::hash<std::uint64_t>()(w);
    return h;
  }
};

enum class Result { linearizable, not_linearizable, undecided };

// Depth-first search for a valid order. Calls before the first remaining outcome are candidates to
// go next; a placed one leaves the list with its outcome, and an empty list means success. For set
// a [0,1], set b [2,3], get a [4,5], both sets are placed, the get does not fit state b, and
// reaching its outcome undoes b, then a, until the stack is empty.
Result check_key(const std::vector<KeyOp>& ops, const std::vector<std::int64_t>& invoked,
                 const std::vector<std::int64_t>& completed, std::size_t max_steps) {
  const std::size_t n = ops.size();
  // Sized once, because the list and the match fields hold pointers into this vector.
  std::vector<Event> events(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    Event& c = events[2 * i];
    Event& r = events[2 * i + 1];
    c.call = true;
    c.op = i;
    c.time = invoked[i];
    r.call = false;
    r.op = i;
    // An unknown outcome sorts to the end of time, so the operation stays a candidate however late
    // it took effect.
    r.time = ops[i].outcome == Op::unknown ? std::numeric_limits<std::int64_t>::max() : completed[i];
    c.match = &r;
    r.match = &c;
  }
  std::vector<Event*> order;
  for (Event& e : events) order.push_back(&e);
  // At the same instant invocations come first: operations that touch are taken as concurrent.
  std::stable_sort(order.begin(), order.end(), [](const Event* a, const Event* b) {
    return a->time != b->time ? a->time < b->time : (a->call && !b->call);
  });
  // A sentinel before the first event, so unlinking needs no null check on prev.
  Event head;
  Event* last = &head;
  for (Event* e : order) {
    last->next = e;
    e->prev = last;
    last = e;
  }
  // The removed events keep their own prev and next, which unlift relies on to put them back.
  auto lift = [](Event* call) {
    call->prev->next = call->next;
    if (call->next) call->next->prev = call->prev;
    Event* r = call->match;
    r->prev->next = r->next;
    if (r->next) r->next->prev = r->prev;
  };
  // Relinks in the reverse order of lift, and calls must be undone last in, first out, or the
  // saved neighbours would be stale.
  auto unlift = [](Event* call) {
    Event* r = call->match;
    r->prev->next = r;
    if (r->next) r->next->prev = r;
    call->prev->next = call;
    if (call->next) call->next->prev = call;
  };

  struct Frame {
    Event* call;
    int prior;
    int variant;
  };
  std::vector<Frame> stack;
  std::unordered_set<Seen, SeenHash> seen;
  Seen now{std::vector<std::uint64_t>((n + 63) / 64, 0), kAbsent};
  Event* entry = head.next;
  int from_variant = 0;
  std::size_t steps = 0;
  while (head.next != nullptr) {
    // Undo rounds count as steps too.
    if (++steps > max_steps) return Result::undecided;
    if (entry->call) {
      const KeyOp& op = ops[entry->op];
      bool placed = false;
      for (int v = from_variant; v < variants(op) && !placed; ++v) {
        int next = 0;
        if (!step(op, v, now.state, next)) continue;
        Seen after = now;
        after.bits[entry->op / 64] |= std::uint64_t(1) << (entry->op % 64);
        after.state = next;
        // The same set and value were reached by another order, so what follows would be the same.
        if (!seen.insert(after).second) continue;
        stack.push_back({entry, now.state, v});
        now = std::move(after);
        lift(entry);
        // Back to the front: an earlier call that did not fit the old value may fit the new one.
        entry = head.next;
        placed = true;
      }
      from_variant = 0;
      if (!placed) entry = entry->next;
    } else {
      // An operation whose outcome has come was not placed before it: undo the last choice.
      if (stack.empty()) return Result::not_linearizable;
      const Frame f = stack.back();
      stack.pop_back();
      now.state = f.prior;
      now.bits[f.call->op / 64] &= ~(std::uint64_t(1) << (f.call->op % 64));
      unlift(f.call);
      entry = f.call;
      // Resumes after the variant that failed: an unknown operation goes from 0 to 1, while a
      // known one has none left and the scan moves on.
      from_variant = f.variant + 1;
    }
  }
  return Result::linearizable;
}

}  // namespace

std::string describe(const Op& op) {
  // Indexed by the enum values, so both tables must keep the order of Kind and Outcome.
  static const char* const kinds[] = {"set", "remove", "add", "get"};
  static const char* const outcomes[] = {"ok", "refused", "unknown"};
  char times[96];
  if (op.outcome == Op::unknown)
    std::snprintf(times, sizeof times, "[%lld, -]", static_cast<long long>(op.invoked));
  else
    std::snprintf(times, sizeof times, "[%lld, %lld]", static_cast<long long>(op.invoked),
                  static_cast<long long>(op.completed));
  return "client " + std::to_string(op.client) + " " + kinds[op.kind] + " " + (op.value ? *op.value : "(none)") +
         " " + outcomes[op.outcome] + " " + times;
}

Verdict check(const std::vector<Op>& all, std::size_t max_steps_per_key) {
  Verdict verdict;
  verdict.linearizable = true;
  // Holds pointers into the caller's vector. Being ordered, it makes the first failure the one
  // with the smallest key.
  std::map<std::string, std::vector<const Op*>> by_key;
  for (const Op& op : all) {
    if (op.outcome == Op::refused && (op.kind == Op::set || op.kind == Op::remove)) continue;
    if (op.outcome != Op::ok && op.kind == Op::get) continue;
    by_key[op.key].push_back(&op);
  }
  verdict.keys = by_key.size();
  for (auto& kv : by_key) {
    std::vector<const Op*>& ops = kv.second;
    std::stable_sort(ops.begin(), ops.end(), [](const Op* a, const Op* b) { return a->invoked < b->invoked; });
    std::map<std::string, int> ids;
    std::vector<KeyOp> key_ops;
    std::vector<std::int64_t> invoked, completed;
    for (const Op* op : ops) {
      int value = kAbsent;
      // A repeated value keeps its first id: a, b, a become 0, 1, 0.
      if (op->value) value = ids.emplace(*op->value, static_cast<int>(ids.size())).first->second;
      key_ops.push_back({op->kind, op->outcome, value});
      invoked.push_back(op->invoked);
      completed.push_back(op->completed);
    }
    verdict.ops += key_ops.size();
    const Result r = check_key(key_ops, invoked, completed, max_steps_per_key);
    if (r == Result::linearizable) continue;
    // Later keys are still searched, and their operations counted.
    if (!verdict.linearizable) continue;  // the first failure is the one described
    verdict.linearizable = false;
    verdict.undecided = r == Result::undecided;
    verdict.why = (r == Result::undecided ? "undecided within the step bound: key " : "not linearizable: key ") +
                  kv.first + ", " + std::to_string(ops.size()) + " operations:";
    std::size_t shown = 0;
    for (const Op* op : ops) {
      if (++shown > 60) {
        verdict.why += "\n  ...";
        break;
      }
      verdict.why += "\n  " + describe(*op);
    }
  }
  return verdict;
}

}  // namespace history
