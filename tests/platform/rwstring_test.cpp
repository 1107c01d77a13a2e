// RWCString, RWCTokenizer and ChainedPtrTable.
#include <qxp/ptrhash.h>
#include <qxp/rwstring.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks a byte-exact string, a tokenizer over it and a hash table of element pointers. String
// contents are compared by length and bytes, so case, blanks and embedded NULs all count. Most
// table tests run twice, with a hash of the key and with a constant one that puts every item in a
// single chain. Item::live counts the items in existence, which is how the fixture notices leaks
// and double deletes.
TEST(RWCString, BytesAreKeptExactlyIncludingNul) {
  RWCString none(static_cast<const char*>(nullptr));
  EXPECT_TRUE(none.isNull());
  EXPECT_EQ(0u, none.length());
  EXPECT_STREQ("", static_cast<const char*>(none));
  // The pointer decides, not the length: null with a length of 5 still gives the null string.
  EXPECT_TRUE(RWCString(nullptr, 5).isNull());

  RWCString with_nul("a\0b", 3);
  EXPECT_FALSE(with_nul.isNull());
  EXPECT_EQ(3u, with_nul.length());
  EXPECT_EQ(1u, std::strlen(with_nul));  // C readers stop at the NUL
  EXPECT_EQ(0, std::memcmp(with_nul.data(), "a\0b", 4));  // still terminated after the 3 bytes
  EXPECT_EQ(std::string("a\0b", 3), with_nul.str());
  EXPECT_EQ(RWCString(std::string("a\0b", 3)), with_nul);
}

TEST(RWCString, EqualityIsByExactBytes) {
  struct Case {
    RWCString a, b;
    bool equal;
  } cases[] = {
      {"qx_nameserver", "qx_nameserver", true},
      {"qx_nameserver", "QX_NAMESERVER", false},     // case matters
      {"qx_alertmgr ", "qx_alertmgr", false},        // a trailing blank matters
      {RWCString("a\0b", 3), RWCString("a\0c", 3), false},  // bytes after a NUL matter
      {RWCString("a\0b", 3), "a", false},
      {"", RWCString(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.a.str() + "' vs '" + c.b.str() + "'");
    EXPECT_EQ(c.equal, c.a == c.b);
    EXPECT_EQ(!c.equal, c.a != c.b);
    // Unequal strings may share a hash in general, so a new unequal row passes only if its two
    // hashes happen to differ.
    EXPECT_EQ(c.equal, c.a.hash() == c.b.hash()) << "equal strings hash alike; these differ";
  }
  // Against C strings: the C string's bytes up to its NUL.
  EXPECT_TRUE(RWCString("2.40") == "2.40");
  EXPECT_TRUE("2.40" == RWCString("2.40"));
  EXPECT_TRUE(RWCString("a\0b", 3) != "a");
  // A null C string compares equal to the empty string.
  EXPECT_TRUE(RWCString() == static_cast<const char*>(nullptr));
}

TEST(RWCString, ConcatenationAndAppend) {
  RWCString s("1.3.6");
  RWCString t = s + "." + RWCString("1") + ".";
  EXPECT_EQ(RWCString("1.3.6.1."), t);
  EXPECT_EQ(RWCString("1.3.6"), s) << "operator+ must not change its operands";
  EXPECT_EQ(RWCString(">1.3.6"), ">" + s);

  t += RWCString("4");
  t += ".";
  t += '1';
  t += static_cast<const char*>(nullptr);
  EXPECT_EQ(RWCString("1.3.6.1.4.1"), t);
  // The count is explicit, so the NUL is appended too: 11 characters plus 2 make 13.
  t.append("\0x", 2);
  EXPECT_EQ(13u, t.length());
  EXPECT_EQ(RWCString("1.3.6.1.4.1\0x", 13), t);
}

TEST(RWCString, FirstReplaceAndSubstr) {
  RWCString v("2.40(beta)(2)");
  EXPECT_EQ(4u, v.first('('));
  EXPECT_EQ(RW_NPOS, v.first('['));
  EXPECT_EQ(RW_NPOS, RWCString().first('('));
  // Finds the NUL stored as data at index 1, not the terminator behind the last byte.
  EXPECT_EQ(1u, RWCString("a\0b", 3).first('\0'));

  // Indexes of any integer type; outside the string: '\0'.
  EXPECT_EQ('(', v[4]);
  EXPECT_EQ('(', v[4L]);
  EXPECT_EQ('(', v[std::size_t{4}]);
  EXPECT_EQ('\0', v[v.length()]);
  EXPECT_EQ('\0', v[-1]);
  EXPECT_EQ('b', RWCString("a\0b", 3)[2u]);

  EXPECT_TRUE(v.replace_char(4, ' '));
  EXPECT_EQ(RWCString("2.40 beta)(2)"), v);
  // The index length() is where the terminator sits, so writing there is refused like any index
  // beyond the end, and the string stays as it was.
  EXPECT_FALSE(v.replace_char(v.length(), 'x'));
  EXPECT_FALSE(v.replace_char(RW_NPOS, 'x'));
  EXPECT_EQ(RWCString("2.40 beta)(2)"), v);

  EXPECT_EQ(RWCString("beta"), v.substr(5, 4));
  EXPECT_EQ(RWCString("(2)"), v.substr(10));
  // The count is clipped to what is left: 100 are asked for, 3 remain.
  EXPECT_EQ(RWCString("(2)"), v.substr(10, 100));
  EXPECT_TRUE(v.substr(v.length()).isNull());
  EXPECT_TRUE(v.substr(RW_NPOS, 3).isNull());
}

// A run of delimiters counts as one, and those at either end give no token: "..1..3...6." split at
// "." yields 1, 3 and 6. An empty delimiter set yields the whole input, and a NUL inside a token
// is kept.
TEST(RWCTokenizer, SplitsAtDelimitersSkippingRuns) {
  struct Case {
    RWCString input;
    const char* delims;  // null: the default (blank, tab, newline)
    std::vector<std::string> tokens;
  } cases[] = {
      {"2.40 beta words", nullptr, {"2.40", "beta", "words"}},
      {"  \t 2.40\n\n beta \t", nullptr, {"2.40", "beta"}},
      {"", nullptr, {}},
      {" \t\n ", nullptr, {}},
      {"2.40", nullptr, {"2.40"}},
      {"2.40", ".", {"2", "40"}},
      {"..1..3...6.", ".", {"1", "3", "6"}},
      {"2.40 beta", ".", {"2", "40 beta"}},
      {"a b.c", " .", {"a", "b", "c"}},
      {"a b", "", {"a b"}},
      {RWCString("a\0b.c", 5), ".", {std::string("a\0b", 3), "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.input.str() + "' delims " + (c.delims ? c.delims : "(default)"));
    RWCTokenizer tok(c.input);
    for (const std::string& want : c.tokens) {
      RWCString got = c.delims ? tok(c.delims) : tok();
      EXPECT_EQ(want, got.str());
    }
    // Exhausted: the empty string, and again on every later call.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE((c.delims ? tok(c.delims) : tok()).isNull());
  }
}

TEST(RWCTokenizer, DelimitersMayChangeBetweenCallsAndTheSourceMayChange) {
  RWCString s("2.40 beta.x");
  RWCTokenizer tok(s);
  s = "changed";  // the tokenizer walks its own copy
  EXPECT_EQ(RWCString("2.40"), tok());
  // A call stops at the delimiter without consuming it. The first call ended at the blank, which
  // is no delimiter here and so opens " beta"; this one ends at the '.', which in turn opens ".x"
  // for the default set.
  EXPECT_EQ(RWCString(" beta"), tok("."));
  EXPECT_EQ(RWCString(".x"), tok());
  EXPECT_TRUE(tok(static_cast<const char*>(nullptr)).isNull());
}

// ---------------------------------------------------------------------------------------------
// ChainedPtrTable

struct Item {
  static int live;
  std::string key;
  int serial;
  Item(std::string k, int s) : key(std::move(k)), serial(s) { ++live; }
  ~Item() { --live; }
  // Ignores serial, so that two items can be equal to the table while a test can still tell them
  // apart.
  bool operator==(const Item& o) const { return key == o.key; }
  static unsigned hash(const Item& i) { return RWCString(i.key).hash(); }
  // Every item in one bucket: chains must still keep order and find the right element.
  static unsigned same_hash(const Item&) { return 7; }
};
int Item::live = 0;

class ChainedPtrTableTest : public ::testing::TestWithParam<ChainedPtrTable<Item>::HashFn> {
 protected:
  void SetUp() override { Item::live = 0; }
  // Runs after the test body has returned, so its local table and probes are gone and any count
  // other than zero is an error.
  void TearDown() override { EXPECT_EQ(0, Item::live) << "items leaked or deleted twice"; }
};

TEST_P(ChainedPtrTableTest, DuplicatesAreKeptAndTheFirstIsFound) {
  ChainedPtrTable<Item> t(GetParam(), ChainedPtrTable<Item>::owns);
  ASSERT_TRUE(t.insert(new Item("qx_nameserver", 1)));
  ASSERT_TRUE(t.insert(new Item("qx_infosrv", 2)));
  ASSERT_TRUE(t.insert(new Item("qx_nameserver", 3)));  // a duplicate label
  EXPECT_EQ(3u, t.entries());

  Item probe("qx_nameserver", 0);
  ASSERT_NE(nullptr, t.find(probe));
  // Equal keys share a bucket, so getting serial 1 and not 3 shows that a chain keeps insertion
  // order.
  EXPECT_EQ(1, t.find(probe)->serial);
  EXPECT_EQ(1, t.find(&probe)->serial);
  Item upper("QX_NAMESERVER", 0);
  EXPECT_EQ(nullptr, t.find(upper));
  EXPECT_EQ(nullptr, t.find(static_cast<const Item*>(nullptr)));
  EXPECT_FALSE(t.insert(nullptr));
  EXPECT_EQ(3u, t.entries());
}

TEST_P(ChainedPtrTableTest, IterationVisitsEveryElementOnce) {
  ChainedPtrTable<Item> t(GetParam(), ChainedPtrTable<Item>::owns);
  EXPECT_TRUE(t.begin() == t.end());
  std::set<const Item*> inserted;
  for (int i = 0; i < 300; ++i) {
    Item* it = new Item("label" + std::to_string(i % 150), i);  // every label twice
    ASSERT_TRUE(t.insert(it));
    inserted.insert(it);
  }
  // A multiset, because a plain set would hide an element that was visited twice.
  std::multiset<const Item*> seen;
  for (const Item* it : t) seen.insert(it);
  EXPECT_EQ(300u, seen.size());
  EXPECT_EQ(std::multiset<const Item*>(inserted.begin(), inserted.end()), seen);
  EXPECT_EQ(300u, t.entries());
}

TEST_P(ChainedPtrTableTest, ClearAndDestroyDeletesEachElementOnce) {
  ChainedPtrTable<Item> t(GetParam(), ChainedPtrTable<Item>::owns);
  Item* a = new Item("a", 1);
  ASSERT_TRUE(t.insert(a));
  // Reports success although nothing is added, so the count below is 2 after three inserts.
  ASSERT_TRUE(t.insert(a));  // the same pointer again: no second link, no double delete
  ASSERT_TRUE(t.insert(new Item("b", 2)));
  EXPECT_EQ(2u, t.entries());
  t.clear_and_destroy();
  EXPECT_EQ(0, Item::live);
  EXPECT_TRUE(t.empty());
  EXPECT_TRUE(t.begin() == t.end());
  {
    // The inner block ends the probe's life before live is compared with 1 below.
    Item probe("a", 0);
    EXPECT_EQ(nullptr, t.find(probe));
  }

  // Usable again afterwards; the owning table's destructor deletes what is left.
  ASSERT_TRUE(t.insert(new Item("c", 3)));
  EXPECT_EQ(1, Item::live);
}

TEST_P(ChainedPtrTableTest, BorrowingTableDeletesNothing) {
  Item a("a", 1), b("b", 2);
  {
    ChainedPtrTable<Item> t(GetParam());
    ASSERT_TRUE(t.insert(&a));
    ASSERT_TRUE(t.insert(&b));
    t.clear();
    EXPECT_TRUE(t.empty());
    // Inserted again so that the destructor also meets a table that still holds an element;
    // deleting this one would free a stack object.
    ASSERT_TRUE(t.insert(&a));
  }
  EXPECT_EQ(2, Item::live);
}

INSTANTIATE_TEST_SUITE_P(Hashes, ChainedPtrTableTest,
                         ::testing::Values(&Item::hash, &Item::same_hash),
                         [](const ::testing::TestParamInfo<ChainedPtrTable<Item>::HashFn>& info) {
                           // Names each run after its hash, where gtest would otherwise use an
                           // index.
                           return info.param == &Item::hash ? "StringHash" : "OneBucket";
                         });

// An element's destructor that looks at its table finds it empty and consistent.
struct SelfAware {
  static ChainedPtrTable<SelfAware>* table;
  static int checked;
  bool operator==(const SelfAware&) const { return false; }
  static unsigned hash(const SelfAware&) { return 0; }
  // Runs in the middle of clear_and_destroy, so the table must have unlinked all its elements
  // before it deletes the first one.
  ~SelfAware() {
    EXPECT_TRUE(table->empty());
    EXPECT_TRUE(table->begin() == table->end());
    ++checked;
  }
};
ChainedPtrTable<SelfAware>* SelfAware::table = nullptr;
int SelfAware::checked = 0;

TEST(ChainedPtrTable, ElementDestructorsSeeAnEmptyTable) {
  ChainedPtrTable<SelfAware> t(&SelfAware::hash, ChainedPtrTable<SelfAware>::owns);
  // Must be set before any element dies, since the destructor dereferences it.
  SelfAware::table = &t;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.insert(new SelfAware));
  // Called here rather than left to the table's destructor, so that the count can be checked while
  // t still exists.
  t.clear_and_destroy();
  EXPECT_EQ(3, SelfAware::checked);
}

}  // namespace
