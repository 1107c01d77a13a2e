// The register history checker: histories that can be put in order are told apart from those
// with a lost write, a stale read, a read of a refused write or two winning adds.
#include "common/history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using history::Op;

Op O(Op::Kind kind, const char* value, std::int64_t from, std::int64_t to, Op::Outcome outcome = Op::ok,
     const char* key = "k") {
  Op op;
  op.kind = kind;
  op.outcome = outcome;
  op.key = key;
  if (value != nullptr) op.value = std::string(value);
  op.invoked = from;
  op.completed = to;
  return op;
}

TEST(History, TellsOrderableHistoriesFromBrokenOnes) {
  struct Case {
    const char* what;
    std::vector<Op> ops;
    bool linearizable;
  };
  const Case cases[] = {
      {"one after the other", {O(Op::set, "a", 0, 1), O(Op::get, "a", 2, 3), O(Op::remove, nullptr, 4, 5), O(Op::get, nullptr, 6, 7)}, true},
      {"a read before any write sees nothing", {O(Op::get, nullptr, 0, 1), O(Op::set, "a", 2, 3)}, true},
      {"a read overlapping a write sees the old value", {O(Op::set, "a", 0, 1), O(Op::set, "b", 2, 10), O(Op::get, "a", 3, 4)}, true},
      {"... or the new one", {O(Op::set, "a", 0, 1), O(Op::set, "b", 2, 10), O(Op::get, "b", 3, 4)}, true},
      {"but not the new one and then the old", {O(Op::set, "a", 0, 1), O(Op::set, "b", 2, 10), O(Op::get, "b", 3, 4), O(Op::get, "a", 5, 6)}, false},
      {"a stale read after the write was answered", {O(Op::set, "a", 0, 1), O(Op::set, "b", 2, 3), O(Op::get, "a", 4, 5)}, false},
      {"a lost acknowledged write", {O(Op::set, "a", 0, 1), O(Op::get, nullptr, 2, 3)}, false},
      {"a read of what only a refused write wrote", {O(Op::set, "a", 0, 1, Op::refused), O(Op::get, "a", 2, 3)}, false},
      {"a refused write changes nothing", {O(Op::set, "a", 0, 1), O(Op::set, "b", 2, 3, Op::refused), O(Op::get, "a", 4, 5)}, true},
      {"a write without outcome may have happened", {O(Op::set, "a", 0, 0, Op::unknown), O(Op::get, "a", 5, 6)}, true},
      {"... or not", {O(Op::set, "a", 0, 0, Op::unknown), O(Op::get, nullptr, 5, 6)}, true},
      {"... but not both", {O(Op::set, "a", 0, 0, Op::unknown), O(Op::get, "a", 5, 6), O(Op::get, nullptr, 7, 8)}, false},
      {"... and never before it was made", {O(Op::get, "a", 0, 1), O(Op::set, "a", 2, 2, Op::unknown)}, false},
      {"an add wins on an absent key", {O(Op::add, "a", 0, 1), O(Op::get, "a", 2, 3)}, true},
      {"an add is refused on a present key", {O(Op::set, "a", 0, 1), O(Op::add, "b", 2, 3, Op::refused), O(Op::get, "a", 4, 5)}, true},
      {"two concurrent adds cannot both win", {O(Op::add, "a", 0, 5), O(Op::add, "b", 1, 6), O(Op::get, "b", 7, 8)}, false},
      {"one of two concurrent adds wins", {O(Op::add, "a", 0, 5), O(Op::add, "b", 1, 6, Op::refused), O(Op::get, "a", 7, 8)}, true},
      {"an add refused with nothing there", {O(Op::add, "a", 0, 1, Op::refused)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const history::Verdict v = history::check(c.ops);
    EXPECT_EQ(c.linearizable, v.linearizable) << v.why;
    EXPECT_FALSE(v.undecided);
  }
}

TEST(History, ChecksKeysApartAndSaysWhichFailed) {
  std::vector<Op> ops = {O(Op::set, "a", 0, 1, Op::ok, "good"), O(Op::get, "a", 2, 3, Op::ok, "good"),
                         O(Op::set, "a", 0, 1, Op::ok, "bad"), O(Op::get, "b", 2, 3, Op::ok, "bad")};
  const history::Verdict v = history::check(ops);
  EXPECT_FALSE(v.linearizable);
  EXPECT_EQ(2u, v.keys);
  EXPECT_EQ(4u, v.ops);
  EXPECT_NE(std::string::npos, v.why.find("key bad")) << v.why;
  EXPECT_EQ(std::string::npos, v.why.find("key good")) << v.why;
}

// Many concurrent clients on one key: a history made by a real register (each write taking
// effect at a random instant within its interval) is found linearizable within the bound, and
// breaking one read breaks it.
TEST(History, ScalesToBusyKeysAndFindsOneBadRead) {
  std::vector<Op> ops;
  std::string value;  // the register, "" for none
  std::uint32_t seed = 12345;
  auto rnd = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  // Operations overlap by up to 8 time units; each takes effect at its start + 1.
  for (int i = 0; i < 400; ++i) {
    const std::int64_t at = i * 4;
    const std::int64_t end = at + 1 + rnd(8);
    const int kind = static_cast<int>(rnd(4));
    const int client = static_cast<int>(rnd(8));
    if (kind == 0) {
      value = "v" + std::to_string(i);
      ops.push_back(O(Op::set, value.c_str(), at, end));
    } else if (kind == 1 && i % 40 == 0) {
      value.clear();
      ops.push_back(O(Op::remove, nullptr, at, end));
    } else {
      // A read in flight while later writes start still saw the value at its own instant.
      ops.push_back(O(Op::get, value.empty() ? nullptr : value.c_str(), at, end));
    }
    ops.back().client = client;
  }
  // Every operation takes effect at its invocation + 1 and they are 4 apart: the history is
  // linearizable by construction.
  history::Verdict v = history::check(ops);
  ASSERT_TRUE(v.linearizable) << v.why;
  // A read near the end that sees the first value written, long overwritten, cannot be placed.
  std::string first;
  for (const Op& op : ops)
    if (op.kind == Op::set) {
      first = *op.value;
      break;
    }
  for (std::size_t i = ops.size() - 1; i > 0; --i)
    if (ops[i].kind == Op::get && ops[i].value && *ops[i].value != first) {
      ops[i].value = first;
      break;
    }
  v = history::check(ops);
  EXPECT_FALSE(v.linearizable);
  EXPECT_FALSE(v.undecided) << v.why;
}

}  // namespace
