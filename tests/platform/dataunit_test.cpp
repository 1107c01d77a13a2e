// DataUnit and DUArray: value semantics, slicing, growth, exhaustion.
#include <qxp/dataunit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

static_assert(sizeof(DataUnit) == 16, "the entry cache keeps many DataUnits");
static_assert(sizeof(DUArray) == sizeof(void*), "the entry cache keeps a DUArray per record");

// FailAllocations: while alive, the toolkit's allocations after the first
// `allow` fail.
class FailAllocations {
 public:
  explicit FailAllocations(int allow = 0) {
    left_ = allow;
    old_ = DataUnit::set_alloc_hook([](std::size_t) { return left_-- > 0; });
  }
  ~FailAllocations() { DataUnit::set_alloc_hook(old_); }

 private:
  static int left_;
  DataUnit::AllocHook old_;
};
int FailAllocations::left_ = 0;

TEST(DataUnit, Construction) {
  DataUnit none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.bytes(), nullptr);
  EXPECT_EQ(static_cast<const unsigned char*>(none), nullptr);
  EXPECT_EQ(none.buffer_id(), nullptr);

  EXPECT_TRUE(DataUnit(static_cast<const char*>(nullptr)).empty());
  EXPECT_TRUE(DataUnit("").empty());
  EXPECT_EQ(DataUnit("").bytes(), nullptr);

  DataUnit text("ab\x01");
  ASSERT_EQ(text.size(), 3u);
  EXPECT_EQ(text[0], 'a');
  EXPECT_EQ(text[2], 1);
  EXPECT_EQ(text.chp(), std::string("ab\x01"));

  const Octet raw[] = {0, 1, 0, 2};
  DataUnit bytes(sizeof raw, raw);
  EXPECT_EQ(bytes.hex(), "00010002");
  EXPECT_EQ(bytes.chp().size(), 4u);  // an inner NUL does not shorten chp()
  EXPECT_EQ(DataUnit(3, nullptr).hex(), "000000");
  EXPECT_TRUE(DataUnit(0, raw).empty());
}

TEST(DataUnit, EqualityAndOrder) {
  EXPECT_EQ(DataUnit("abc"), DataUnit(3, "abc"));
  EXPECT_NE(DataUnit("abc"), DataUnit("abd"));
  EXPECT_NE(DataUnit("abc"), DataUnit("ab"));
  EXPECT_EQ(DataUnit(), DataUnit(""));
  EXPECT_EQ(DataUnit("abcd").fragment(1, 2), DataUnit("bc"));

  struct Row {
    const char* a;
    const char* b;
    int sign;
  } rows[] = {{"", "", 0}, {"", "a", -1}, {"ab", "a", 1}, {"ab", "ac", -1}, {"\xff", "\x01", 1}, {"abc", "abc", 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    int c = DataUnit(r.a).compare(DataUnit(r.b));
    EXPECT_EQ((c > 0) - (c < 0), r.sign);
  }
}

// Every way of changing a value, applied to one value of a family of sharers
// (copies and fragments of one buffer): none of the others may see it.
TEST(DataUnit, ChangingOneSharerNeverChangesAnother) {
  struct Change {
    const char* name;
    std::function<bool(DataUnit&)> apply;
  } changes[] = {
      {"set", [](DataUnit& d) { return d.set(0, 'X'); }},
      {"writable", [](DataUnit& d) {
         Octet* w = d.writable();
         if (w != nullptr) w[0] = 'X';
         return w != nullptr;
       }},
      {"append", [](DataUnit& d) { return d.append("XYZ", 3); }},
      {"append self", [](DataUnit& d) { return d.append(d); }},
      {"resize up", [](DataUnit& d) { return d.resize(d.size() + 5); }},
      {"resize down then append", [](DataUnit& d) { return d.resize(1) && d.append("XY", 2); }},
      {"reserve then append", [](DataUnit& d) { return d.reserve(100) && d.append_byte('X'); }},
      {"clear", [](DataUnit& d) { d.clear(); return true; }},
  };
  for (const Change& change : changes) {
    for (int victim = 0; victim < 4; ++victim) {
      SCOPED_TRACE(std::string(change.name) + " on sharer " + std::to_string(victim));
      DataUnit original("0123456789");
      std::vector<DataUnit> family = {original, original, original.fragment(2, 4), original.fragment(0, 10)};
      std::vector<std::string> before;
      for (const DataUnit& d : family) before.push_back(d.chp());
      ASSERT_TRUE(change.apply(family[victim]));
      for (int i = 0; i < 4; ++i) {
        if (i != victim) {
          EXPECT_EQ(family[i].chp(), before[i]) << "sharer " << i;
        }
      }
      EXPECT_EQ(original.chp(), "0123456789");
    }
  }
}

TEST(DataUnit, FragmentIsClippedAndShares) {
  DataUnit d("0123456789");
  struct Row {
    std::size_t start, length;
    const char* expect;
  } rows[] = {{0, 10, "0123456789"}, {0, 100, "0123456789"}, {3, 2, "34"}, {9, 1, "9"},
              {9, 5, "9"},          {10, 1, ""},            {50, 1, ""},  {4, 0, ""},
              {0, static_cast<std::size_t>(-1), "0123456789"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.start) + "," + std::to_string(r.length));
    DataUnit f = d.fragment(r.start, r.length);
    EXPECT_EQ(f.chp(), r.expect);
    if (!f.empty()) {
      EXPECT_EQ(f.buffer_id(), d.buffer_id());
      EXPECT_EQ(f.buffer_offset(), d.buffer_offset() + r.start);
    }
  }
  // A fragment of a fragment is clipped to the inner one, not to the buffer.
  EXPECT_EQ(d.fragment(2, 3).fragment(1, 10).chp(), "34");
}

TEST(DataUnit, CopyIsIndependent) {
  DataUnit d("hello world");
  DataUnit f = d.fragment(6, 5);
  DataUnit c = f.copy();
  EXPECT_EQ(c, f);
  EXPECT_NE(c.buffer_id(), d.buffer_id());
  EXPECT_EQ(c.buffer_offset(), 0u);
  EXPECT_TRUE(DataUnit().copy().empty());
}

// own() keeps a value that is a whole buffer of its size and copies anything that would hold
// more: a slice, a value with room to grow.
TEST(DataUnit, OwnSharesOnlyAWholeBufferOfTheSize) {
  const DataUnit whole = DataUnit("abcdef").copy();
  EXPECT_EQ(whole.buffer_id(), whole.own().buffer_id());
  const DataUnit slice = whole.fragment(1, 3);
  const DataUnit kept = slice.own();
  EXPECT_EQ(DataUnit("bcd"), kept);
  EXPECT_NE(whole.buffer_id(), kept.buffer_id());
  DataUnit roomy = whole.copy();
  ASSERT_TRUE(roomy.reserve(64));
  EXPECT_NE(roomy.buffer_id(), roomy.own().buffer_id());
  EXPECT_EQ(roomy, roomy.own());
  EXPECT_TRUE(DataUnit().own().empty());
}

TEST(DataUnit, AppendByOwnerIsAmortised) {
  // A run of one-byte appends may move the bytes only a logarithmic number
  // of times.
  DataUnit d;
  std::set<const void*> buffers;
  const void* last = nullptr;
  int moves = 0;
  for (int i = 0; i < 100000; ++i) {
    ASSERT_TRUE(d.append_byte(static_cast<Octet>(i)));
    if (d.buffer_id() != last) {
      ++moves;
      last = d.buffer_id();
    }
  }
  EXPECT_EQ(d.size(), 100000u);
  EXPECT_LT(moves, 40);
  EXPECT_EQ(d[99999], static_cast<Octet>(99999));
}

TEST(DataUnit, AppendAfterSharedTail) {
  // A shortened value that shares its buffer must not write over the bytes
  // that another sharer still sees past its end.
  DataUnit whole("abcdef");
  DataUnit head = whole.fragment(0, 3);
  ASSERT_TRUE(head.append("XYZ", 3));
  EXPECT_EQ(head.chp(), "abcXYZ");
  EXPECT_EQ(whole.chp(), "abcdef");

  DataUnit shrunk = whole;
  ASSERT_TRUE(shrunk.resize(2));
  ASSERT_TRUE(shrunk.append_byte('!'));
  EXPECT_EQ(shrunk.chp(), "ab!");
  EXPECT_EQ(whole.chp(), "abcdef");
}

TEST(DataUnit, ResizeReserveClear) {
  DataUnit d("abc");
  ASSERT_TRUE(d.resize(5));
  EXPECT_EQ(d.hex(), "6162630000");
  ASSERT_TRUE(d.resize(2));
  EXPECT_EQ(d.chp(), "ab");
  ASSERT_TRUE(d.resize(4));  // the bytes beyond a shortening are zero again
  EXPECT_EQ(d.hex(), "61620000");
  ASSERT_TRUE(d.reserve(1000));
  EXPECT_EQ(d.hex(), "61620000");
  ASSERT_TRUE(d.resize(0));
  EXPECT_TRUE(d.empty());
  EXPECT_FALSE(d.resize(DataUnit::max_size + 1));
  EXPECT_FALSE(d.reserve(DataUnit::max_size + 1));
  d = DataUnit("x");
  d.clear();
  EXPECT_TRUE(d.empty());
  EXPECT_FALSE(d.set(0, 1));  // out of range
}

TEST(DataUnit, AssignmentAndMoves) {
  DataUnit a("abc");
  const DataUnit& alias = a;
  a = alias;  // self-assignment keeps the value
  EXPECT_EQ(a.chp(), "abc");
  a = a.fragment(1, 1);  // assignment from a slice of the same buffer
  EXPECT_EQ(a.chp(), "b");
  DataUnit b(std::move(a));
  EXPECT_EQ(b.chp(), "b");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  DataUnit c;
  c = std::move(b);
  EXPECT_EQ(c.chp(), "b");
}

TEST(DataUnit, HexText) {
  struct Row {
    const char* text;
    bool ok;
    const char* expect;
  } rows[] = {
      {"", true, ""},           {"00ff", true, "00ff"},   {"A1b2", true, "a1b2"},
      {" a1 b2\n", true, "a1b2"}, {"a1\tb2", true, "a1b2"}, {"a", false, nullptr},
      {"a1b", false, nullptr},  {"a 1", false, nullptr},  {"zz", false, nullptr},
      {"0x12", false, nullptr}, {"12-34", false, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    DataUnit out("unchanged");
    EXPECT_EQ(DataUnit::from_hex(r.text, out), r.ok);
    EXPECT_EQ(out.hex(), r.ok ? std::string(r.expect) : DataUnit("unchanged").hex());
  }
  DataUnit out;
  EXPECT_FALSE(DataUnit::from_hex(nullptr, out));
}

TEST(DataUnit, AllocationFailureIsReportedNotThrown) {
  DataUnit shared("abcdef");
  DataUnit other = shared;
  DataUnit out("kept");
  {
    FailAllocations fail;
    EXPECT_TRUE(DataUnit("text").empty());
    EXPECT_TRUE(DataUnit(10, nullptr).empty());
    EXPECT_TRUE(shared.copy().empty());
    // Changes that need a private copy fail and leave the value as it was.
    EXPECT_FALSE(other.set(0, 'X'));
    EXPECT_EQ(other.writable(), nullptr);
    EXPECT_FALSE(other.append("x", 1));
    EXPECT_FALSE(other.resize(20));
    EXPECT_EQ(other.chp(), "abcdef");
    EXPECT_FALSE(DataUnit::from_hex("0102", out));
    EXPECT_EQ(out.chp(), "kept");
    // What needs no allocation still works.
    EXPECT_EQ(other.fragment(1, 2).chp(), "bc");
    EXPECT_TRUE(other.resize(3));
    EXPECT_EQ(other.chp(), "abc");
  }
  EXPECT_EQ(shared.chp(), "abcdef");
  EXPECT_TRUE(other.append("!", 1));
  EXPECT_EQ(other.chp(), "abc!");
}

TEST(DataUnit, FailedGrowthKeepsTheValue) {
  // The owner's append needs a bigger buffer; the first choice (with room to
  // spare) and the exact fallback both fail.
  DataUnit d;
  ASSERT_TRUE(d.reserve(4));
  ASSERT_TRUE(d.append("abcd", 4));
  FailAllocations fail;
  EXPECT_FALSE(d.append("e", 1));
  EXPECT_EQ(d.chp(), "abcd");
}

// sole_owner: whether `d` is the only value on its buffer, seen from
// outside: changing a byte then needs no copy, so it works with every
// allocation failing.
bool sole_owner(DataUnit& d) {
  FailAllocations fail;
  return d.set(0, d[0]);
}

TEST(DataUnit, AssignCopyReusesOnlyAnUnsharedBufferOfTheSize) {
  const DataUnit message("..xyz..");
  const DataUnit src = message.fragment(2, 3);
  DataUnit d("abc");
  {
    FailAllocations fail;  // the buffer of "abc" is reused: nothing to allocate
    ASSERT_TRUE(d.assign_copy(src));
  }
  EXPECT_EQ(d.chp(), "xyz");
  EXPECT_NE(d.buffer_id(), src.buffer_id()) << "a copy does not pin the message";
  EXPECT_TRUE(sole_owner(d));
  EXPECT_EQ(message.chp(), "..xyz..");

  ASSERT_TRUE(d.assign_copy(d));  // itself
  EXPECT_EQ(d.chp(), "xyz");

  struct Row {
    const char* name;
    std::function<DataUnit()> target;  // what assign_copy is applied to
  } rows[] = {
      {"shared with another value", [] { static DataUnit keep("abc"); return keep; }},
      {"of another size", [] { return DataUnit("abcd"); }},
      {"a slice", [] { return DataUnit("abcd").fragment(1, 3); }},
      {"empty", [] { return DataUnit(); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DataUnit t = r.target();
    const std::string before = t.chp();
    {
      FailAllocations fail;  // these need a buffer of their own
      EXPECT_FALSE(t.assign_copy(src));
      EXPECT_TRUE(t.empty()) << "as *this = src.copy() leaves it";
    }
    t = r.target();
    ASSERT_TRUE(t.assign_copy(src));
    EXPECT_EQ(t.chp(), "xyz");
    EXPECT_NE(t.buffer_id(), src.buffer_id());
    EXPECT_TRUE(sole_owner(t));
    EXPECT_EQ(r.target().chp(), before) << "no other value changed";
  }
  ASSERT_TRUE(d.assign_copy(DataUnit()));
  EXPECT_TRUE(d.empty());
}

TEST(DataUnit, AssignPartsWritesInPlaceOnlyWhenAloneAndNeverChangesASharer) {
  // Reuse: alone in a buffer of about the size, nothing is allocated, whatever `b` overlaps.
  DataUnit d("0123456789");
  {
    FailAllocations fail;
    ASSERT_TRUE(d.assign_parts("ab", 2, d.bytes() + 4, 6));  // b inside, moved right
    EXPECT_EQ(d.chp(), "ab456789");
    ASSERT_TRUE(d.assign_parts("x", 1, d.bytes(), 5));  // b at the start, shifted by one
    EXPECT_EQ(d.chp(), "xab456");
    ASSERT_TRUE(d.assign_parts(nullptr, 0, "q", 1));
    EXPECT_EQ(d.chp(), "q");
  }
  struct Row {
    const char* name;
    std::function<DataUnit()> target;
  } rows[] = {
      {"shared with another value", [] { static DataUnit keep("0123456789"); return keep; }},
      {"too small", [] { return DataUnit("01"); }},
      {"much larger than the value", [] { return DataUnit(std::string(500, 'z').c_str()); }},
      {"a slice of a value still held", [] { static DataUnit whole("0123456789"); return whole.fragment(2, 6); }},
      {"empty", [] { return DataUnit(); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DataUnit t = r.target();
    const std::string before = r.target().chp();
    {
      FailAllocations fail;  // each needs a buffer of its own
      EXPECT_FALSE(t.assign_parts("hd", 2, t.bytes(), t.size()));
      EXPECT_EQ(t.chp(), before) << "unchanged on failure";
    }
    const std::string expect = "hd" + before;
    ASSERT_TRUE(t.assign_parts("hd", 2, t.bytes(), t.size(), 64));
    EXPECT_EQ(t.chp(), expect);
    EXPECT_TRUE(sole_owner(t));
    EXPECT_EQ(r.target().chp(), before) << "no other value changed";
  }
}

TEST(DUArray, AllocSetSizeAppend) {
  DUArray a;
  ASSERT_TRUE(a.alloc(3));
  EXPECT_EQ(a.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(a[i].empty());
  a[0] = DataUnit("x");
  a[2] = DataUnit("z");
  ASSERT_TRUE(a.set_size(1));
  EXPECT_FALSE(a.set_size(4));
  ASSERT_TRUE(a.set_size(3));
  EXPECT_TRUE(a[2].empty()) << "values beyond a lowered size are dropped";
  EXPECT_EQ(a[0].chp(), "x");
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(a.append(DataUnit(std::to_string(i).c_str())));
  EXPECT_EQ(a.size(), 53u);
  EXPECT_EQ(a[52].chp(), "49");
  ASSERT_TRUE(a.alloc(2));  // alloc replaces the contents
  EXPECT_EQ(a.size(), 2u);
  EXPECT_TRUE(a[0].empty());
}

TEST(DUArray, AppendOwnElementWhileGrowing) {
  DUArray a;
  ASSERT_TRUE(a.append(DataUnit("first")));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.append(a[0]));
  EXPECT_EQ(a.size(), 21u);
  EXPECT_EQ(a[20].chp(), "first");
}

TEST(DUArray, CopiesAreValues) {
  DUArray a;
  ASSERT_TRUE(a.append(DataUnit("one")));
  ASSERT_TRUE(a.append(DataUnit("two")));
  DUArray b(a);
  EXPECT_EQ(a, b);
  b[0].set(0, 'O');
  EXPECT_EQ(a[0].chp(), "one");
  EXPECT_NE(a, b);
  DUArray c;
  c = a;
  EXPECT_EQ(c, a);
  DUArray d(std::move(c));
  EXPECT_EQ(d, a);
  EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(DUArray, ReleasesEverySliceItHolds) {
  // Runs of slices of one buffer, interleaved with another buffer and with
  // empty values, in groups that do and do not fill four elements. Each
  // buffer must get back exactly the references the elements took.
  DataUnit a("aaaaaaaa"), b("bbbbbbbb");
  const std::string pattern = "aaaa" "bbbb" "...." "aab." "a" "bbbbbbbb" ".a.a" "aaa";
  {
    DUArray arr;
    for (char p : pattern)
      ASSERT_TRUE(arr.append(p == 'a' ? a.fragment(1, 3) : p == 'b' ? b.fragment(2, 2) : DataUnit()));
    EXPECT_FALSE(sole_owner(a));
    DUArray copy(arr);
    ASSERT_TRUE(arr.set_size(6));  // drops from the third "b" run on
    EXPECT_FALSE(sole_owner(b));
    copy.clear();
    ASSERT_TRUE(arr.set_size(1));
    EXPECT_TRUE(sole_owner(b));
    EXPECT_FALSE(sole_owner(a));
    ASSERT_TRUE(arr.set_size(6));
    EXPECT_TRUE(arr[5].empty()) << "values beyond a lowered size are gone";
  }
  EXPECT_TRUE(sole_owner(a));
  EXPECT_TRUE(sole_owner(b));
  EXPECT_EQ(a.chp(), "aaaaaaaa");
}

TEST(DUArray, AllocationFailure) {
  DUArray a;
  ASSERT_TRUE(a.append(DataUnit("kept")));
  FailAllocations fail;
  EXPECT_FALSE(a.alloc(10));
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].chp(), "kept");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.append(DataUnit()));  // within the room already there
  EXPECT_FALSE(a.append(DataUnit()));
  EXPECT_EQ(a.size(), 4u);
}

}  // namespace
