// Oid and OidArray: dotted text, the encoding's edge cases, arc access.
#include <qxp/oid.h>

#include <qxp/debug.h>
#include <qxp/exception.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

Oid enc(const char* hex) {
  DataUnit d;
  EXPECT_TRUE(DataUnit::from_hex(hex, d)) << hex;
  return Oid(d);
}

// Each test runs in a scope of its own, so that what it records is checked
// here and never leaks into another test.
class OidTest : public ::testing::Test {
 protected:
  Exception scope_{nullptr};
};

TEST_F(OidTest, DottedText) {
  // Expected encodings from pyasn1's DER encoder (contents octets only).
  struct Row {
    const char* text;
    bool ok;
    const char* hex;
  } rows[] = {
      {"1.3.6.1.4.1.99917", true, "2b06010401868c4d"},
      {"1.3.6.", true, "2b06"},  // one trailing dot is accepted
      {"0.0", true, "00"},
      {"0.39", true, "27"},
      {"1.39", true, "4f"},
      {"2.0", true, "50"},
      {"2.39", true, "77"},
      {"2.40", true, "78"},
      {"2.47", true, "7f"},
      {"2.999", true, "8837"},
      {"2.999.3", true, "883703"},
      {"2.100.3", true, "813403"},
      {"2.4294967295", true, "908080804f"},  // the first subidentifier exceeds 32 bits
      {"1.3.4294967295", true, "2b8fffffff7f"},
      {"1.2.840.113549", true, "2a864886f70d"},
      {"1.3.4294967296", false, nullptr},
      {"2.4294967296", false, nullptr},
      {"1.3.99999999999999999999", false, nullptr},
      {"1.3.6..", false, nullptr},
      {"1..3", false, nullptr},
      {".1.3", false, nullptr},
      {"1.", false, nullptr},
      {"1", false, nullptr},
      {"", false, nullptr},
      {".", false, nullptr},
      {"3.1", false, nullptr},
      {"0.40", false, nullptr},
      {"1.40", false, nullptr},
      {"1.3a", false, nullptr},
      {" 1.3", false, nullptr},
      {"1.3 ", false, nullptr},
      {"1.-3", false, nullptr},
      {"1.+3", false, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    Oid out = enc("2a03");
    ASSERT_EQ(Oid::parse(r.text, out), r.ok);
    if (r.ok) {
      EXPECT_EQ(out.hex(), r.hex);
      EXPECT_EQ(Oid(r.text).hex(), r.hex);
      std::string canonical(r.text);
      if (canonical.back() == '.') canonical.pop_back();
      EXPECT_EQ(out.text(), canonical);
    } else {
      EXPECT_EQ(out.hex(), "2a03") << "a failed parse leaves the output alone";
      EXPECT_TRUE(Oid(r.text).empty());
    }
  }
  Oid out;
  EXPECT_FALSE(Oid::parse(nullptr, out));
  EXPECT_TRUE(Oid(nullptr).empty());
  EXPECT_EQ(cur_except, nullptr) << "the text reader records nothing";
}

TEST_F(OidTest, LongText) {
  // Many arcs: the text reader buffers its output in pieces.
  std::string text = "1.3";
  for (int i = 0; i < 200; ++i) text += "." + std::to_string(4000000000u + static_cast<unsigned>(i));
  Oid oid(text.c_str());
  ASSERT_FALSE(oid.empty());
  EXPECT_EQ(oid.num_ids(), 202);
  EXPECT_EQ(oid.text(), text);
  EXPECT_EQ(oid.size(), 1u + 200u * 5u);
}

TEST_F(OidTest, EncodingValidityAndCount) {
  struct Row {
    const char* hex;
    int arcs;  // -1: malformed
  } rows[] = {
      {"", 0},
      {"2b", 2},
      {"2b06", 3},
      {"2b06010401868c4d", 7},
      {"8fffffff7f", 2},          // 2.4294967215
      {"908080804f", 2},          // 2.4294967295, the largest first subidentifier
      {"9080808050", -1},         // 2.4294967296
      {"2b8fffffff7f", 3},        // an arc of 4294967295
      {"2b9080808000", -1},       // an arc of 2^32
      {"2bffffffffffffffffff7f", -1},  // far beyond 32 bits, 64-bit overflow territory
      {"2b86", -1},               // the last octet has bit 8 set
      {"86", -1},
      {"2b8006", -1},             // leading 0x80 octet (X.690 8.19.2)
      {"80", -1},
      {"802b", -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hex);
    Oid oid = enc(r.hex);
    Exception inner(nullptr);
    EXPECT_EQ(oid.valid(), r.arcs >= 0);
    EXPECT_EQ(cur_except, nullptr) << "valid() records nothing";
    EXPECT_EQ(oid.num_ids(), r.arcs < 0 ? 0 : r.arcs);
    if (r.arcs < 0) {
      ASSERT_NE(cur_except, nullptr);
      EXPECT_EQ(cur_except->type(), INVALID_X);
      EXPECT_NE(std::string(cur_except->reason()).find(r.hex), std::string::npos)
          << "the reason names the OID: " << cur_except->reason();
      EXPECT_EQ(oid.text(), std::string("<malformed OID ") + r.hex + ">");
    } else {
      EXPECT_EQ(cur_except, nullptr);
    }
  }
}

// Reference decoder: every subidentifier in turn, as X.690 8.19 reads.
long reference_arc_count(const DataUnit& d) {
  if (d.empty()) return 0;
  long subids = 0;
  std::size_t i = 0;
  while (i < d.size()) {
    if (d[i] == 0x80) return -1;
    unsigned long long v = 0;
    bool done = false;
    while (i < d.size() && !done) {
      v = (v << 7) | (d[i] & 0x7f);
      done = (d[i] & 0x80) == 0;
      ++i;
      if (v > (subids == 0 ? 80ull + 0xffffffffull : 0xffffffffull)) return -1;
    }
    if (!done) return -1;
    ++subids;
  }
  return subids + 1;
}

TEST_F(OidTest, ValidityAgreesWithAReferenceDecoder) {
  // Random encodings built from the octets that matter (terminators,
  // continuation octets, 0x80, the edges of the 32-bit bound), at every
  // length around the reader's eight-octet steps.
  const Octet pool[] = {0x00, 0x01, 0x2b, 0x7f, 0x80, 0x81, 0x8f, 0x90, 0xc0, 0xff};
  unsigned seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  int valid_seen = 0;
  for (int round = 0; round < 200000; ++round) {
    Octet buf[40];
    std::size_t n = next() % 30;
    for (std::size_t i = 0; i < n; ++i) buf[i] = pool[next() % sizeof pool];
    if (n != 0 && next() % 2 == 0) buf[n - 1] &= 0x7f;  // terminated more often than not
    Oid oid(DataUnit(n, buf));
    long expect = reference_arc_count(oid);
    ASSERT_EQ(oid.valid(), expect >= 0) << oid.hex();
    Exception scope(nullptr);
    ASSERT_EQ(oid.num_ids(), expect < 0 ? 0 : expect) << oid.hex();
    ASSERT_EQ(cur_except != nullptr, expect < 0) << oid.hex();
    if (expect > 0) {
      // A valid encoding is minimal, so its text reads back to the same bytes.
      ++valid_seen;
      ASSERT_EQ(Oid(oid.text().c_str()), oid) << oid.hex() << " " << oid.text();
    }
  }
  EXPECT_GT(valid_seen, 10000);
}

TEST_F(OidTest, MalformedReasonIsBounded) {
  std::string hex = "2b";
  for (int i = 0; i < 5000; ++i) hex += "86";
  Oid oid = enc(hex.c_str());
  EXPECT_EQ(oid.num_ids(), 0);
  ASSERT_NE(cur_except, nullptr);
  EXPECT_LE(std::strlen(cur_except->reason()), XBase::max_reason);
  EXPECT_LT(oid.text().size(), 200u);
}

TEST_F(OidTest, GetId) {
  const Oid oid("1.3.6.1.4.1.99917.2.4294967295");
  struct Row {
    int position;
    bool ok;
    U32 value;
    int place;
  } rows[] = {
      {1, true, 1, 1},   {2, true, 3, 1},           {3, true, 6, 2},  {7, true, 99917, 8},
      {8, true, 2, 9},   {9, true, 4294967295u, 14}, {10, false, 0, 0}, {0, false, 0, 0},
      {-1, false, 0, 0}, {INT_MAX, false, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.position);
    U32 value = 777;
    int place = 0;
    EXPECT_EQ(oid.get_id(r.position, value, place), r.ok);
    EXPECT_EQ(value, r.ok ? r.value : 777u);
    EXPECT_EQ(place, r.ok ? r.place : 0);
    EXPECT_EQ(cur_except, nullptr) << "an absent position records nothing";
  }
  // A series of reads with one place variable, as callers do.
  int place = 0;
  long arcs[3] = {};
  for (int pos = 7; pos <= 9; ++pos) ASSERT_TRUE(oid.get_id(pos, arcs[pos - 7], place));
  EXPECT_EQ(arcs[0], 99917);
  EXPECT_EQ(arcs[2], 4294967295L);

  // The signed form refuses an arc it cannot hold instead of wrapping it.
  I32 small = 5;
  place = 0;
  EXPECT_TRUE(oid.get_id(7, small, place));
  EXPECT_EQ(small, 99917);
  small = 5;
  EXPECT_FALSE(oid.get_id(9, small, place));
  EXPECT_EQ(small, 5);
  ASSERT_NE(cur_except, nullptr);
  EXPECT_EQ(cur_except->type(), INVALID_X);
}

TEST_F(OidTest, GetIdOnMalformedRecordsInvalidX) {
  U32 v = 9;
  int place = 0;
  EXPECT_FALSE(enc("2b0686").get_id(1, v, place));
  EXPECT_EQ(v, 9u);
  ASSERT_NE(cur_except, nullptr);
  EXPECT_EQ(cur_except->type(), INVALID_X);
  scope_.clear();
  EXPECT_FALSE(Oid().get_id(1, v, place));
  EXPECT_EQ(cur_except, nullptr);
}

TEST_F(OidTest, AddIdAtTheEnd) {
  Oid oid("1.3.6.1.4.1.99917");
  int place = static_cast<int>(oid.size());
  for (U32 arc : {2u, 2u, 2u, 14u, 192u, 168u, 1u, 10u, 2u, 40u, 3u, 0u}) ASSERT_TRUE(oid.add_id(arc, place));
  EXPECT_EQ(place, static_cast<int>(oid.size()));
  // pyasn1: 1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.3.0
  EXPECT_EQ(oid.hex(), "2b06010401868c4d0202020e81408128010a02280300");
  EXPECT_EQ(oid.fragment(0, static_cast<std::size_t>(place)), oid);
  ASSERT_TRUE(oid.add_id(4294967295u, place));
  EXPECT_EQ(oid.text(), "1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.3.0.4294967295");
}

TEST_F(OidTest, AddIdPlaceContract) {
  const Oid base("1.3.6.1.4");  // 2b 06 01 04: subidentifiers end at 1, 2, 3, 4
  struct Row {
    int place;
    bool ok;
    const char* expect;  // text after add_id(7, place)
    int place_after;
  } rows[] = {
      {4, true, "1.3.6.1.4.7", 5},  // at the end
      {3, true, "1.3.6.1.7", 4},    // drops the bytes beyond place
      {1, true, "1.3.7", 2},
      {0, false, nullptr, 0},       // nothing kept: no two arcs to append to
      {5, false, nullptr, 5},       // beyond the end
      {-1, false, nullptr, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.place);
    Oid oid = base;
    Oid sharer = oid;
    int place = r.place;
    EXPECT_EQ(oid.add_id(7, place), r.ok);
    EXPECT_EQ(place, r.place_after);
    EXPECT_EQ(oid.text(), r.ok ? r.expect : "1.3.6.1.4");
    EXPECT_EQ(sharer.text(), "1.3.6.1.4") << "a copy never sees the change";
  }
  // A place inside a subidentifier is not a boundary.
  Oid big("1.3.99917");  // 2b 86 8c 4d
  int place = 2;
  EXPECT_FALSE(big.add_id(1, place));
  EXPECT_EQ(big.text(), "1.3.99917");
  EXPECT_EQ(place, 2);
  // The empty Oid has no arcs to extend.
  Oid none;
  place = 0;
  EXPECT_FALSE(none.add_id(1, place));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(cur_except, nullptr);
}

TEST_F(OidTest, IsSamePrefix) {
  struct Row {
    const char* a;
    const char* b;
    bool expect;
  } rows[] = {
      {"", "1.3.6", true},
      {"", "", true},
      {"1.3", "1.3.6", true},
      {"1.3.6", "1.3.6", true},
      {"1.3.6", "1.3", false},
      {"1.3.6", "1.3.7", false},
      {"1.3.6", "1.3.60", false},
      {"1.3.1", "1.3.128", false},   // 01 vs 81 00
      {"1.3.6.1.4.1.99917.2.2.2.14", "1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10", true},
      {"1.3.6.1.4.1.99917.2.2.2.14", "1.3.6.1.4.1.99917.2.2.2.15.192", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " / " + r.b);
    EXPECT_EQ(Oid::is_same_prefix(Oid(r.a), Oid(r.b)), r.expect);
  }
  // A byte prefix that ends inside a subidentifier is no arc prefix.
  EXPECT_FALSE(Oid::is_same_prefix(enc("2b86"), Oid("1.3.99917")));
  EXPECT_EQ(cur_except, nullptr);
}

TEST_F(OidTest, Print) {
  struct Capture : DebugSink {
    std::string text;
    void write(const char*, const char* t, std::size_t len) override { text.append(t, len); }
  } sink;
  DebugSink* old = Debug::set_sink(&sink);
  bool was = cmip_error.enabled();
  cmip_error.set_enabled(true);
  Oid("1.3.6.1").print(cmip_error);
  cmip_error.set_enabled(was);
  Debug::set_sink(old);
  EXPECT_EQ(sink.text, "1.3.6.1");
}

TEST(OidArray, AllocIndexSetSize) {
  OidArray a;
  ASSERT_TRUE(a.alloc(10000));
  EXPECT_EQ(a.size(), 10000u);
  EXPECT_TRUE(a[9999].empty());
  a[0] = Oid("1.3.6");
  a[1] = Oid("1.3.7");
  ASSERT_TRUE(a.set_size(2));
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.capacity(), 10000u);
  EXPECT_FALSE(a.set_size(10001));
  EXPECT_EQ(a[1].text(), "1.3.7");
  ASSERT_TRUE(a.grow(20000));
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].text(), "1.3.6");
  ASSERT_TRUE(a.append(a[0]));
  EXPECT_EQ(a[2].text(), "1.3.6");
}

TEST(OidArray, AssignmentHandsStorageOver) {
  OidArray src;
  ASSERT_TRUE(src.alloc(3));
  src[0] = Oid("1.3.6");
  const Oid* storage = &src[0];
  OidArray dst;
  ASSERT_TRUE(dst.alloc(1));
  dst = src;
  EXPECT_EQ(&dst[0], storage) << "no copy is made";
  EXPECT_EQ(dst.size(), 3u);
  EXPECT_EQ(dst[0].text(), "1.3.6");
  EXPECT_TRUE(src.empty());
  EXPECT_EQ(src.capacity(), 0u);
  OidArray& alias = dst;
  dst = alias;  // self-assignment keeps the contents
  EXPECT_EQ(dst.size(), 3u);
  OidArray copy(dst);  // copy construction copies
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_NE(&copy[0], &dst[0]);
  EXPECT_EQ(copy[0], dst[0]);
  OidArray moved(std::move(copy));
  EXPECT_EQ(moved.size(), 3u);
}

// sole_owner: whether `d` is the only value on its buffer: changing a byte
// then needs no copy, so it works with every allocation failing.
bool sole_owner(DataUnit& d) {
  DataUnit::AllocHook old = DataUnit::set_alloc_hook([](std::size_t) { return false; });
  bool alone = d.set(0, d[0]);
  DataUnit::set_alloc_hook(old);
  return alone;
}

TEST(OidArray, ReleasesEverySliceItHolds) {
  // A list answer: many slices of one message buffer, a few of another, in
  // an array mostly full, then lowered, grown and dropped. Each buffer must
  // get back exactly the references the elements took.
  DataUnit m1(enc("2b06010401868c4d0202020e")), m2(enc("2b0601"));
  {
    OidArray list;
    ASSERT_TRUE(list.alloc(1003));
    for (std::size_t i = 0; i < 1000; ++i) list[i] = Oid(i % 97 == 5 ? m2.fragment(0, 3) : m1.fragment(0, 12));
    ASSERT_TRUE(list.set_size(998));
    ASSERT_TRUE(list.grow(4000));
    EXPECT_EQ(list[997].size(), 12u);
    EXPECT_FALSE(sole_owner(m1));
    EXPECT_FALSE(sole_owner(m2));
    OidArray taken;
    taken = list;  // hands the storage over
    ASSERT_TRUE(taken.set_size(5));  // m2 sits at index 5 and later
    EXPECT_TRUE(sole_owner(m2));
    EXPECT_FALSE(sole_owner(m1));
  }
  EXPECT_TRUE(sole_owner(m1));
  EXPECT_TRUE(sole_owner(m2));
  EXPECT_EQ(Oid(m1).text(), "1.3.6.1.4.1.99917.2.2.2.14");
}

TEST(OidArray, AllocationFailureLeavesArrayUnchanged) {
  OidArray a;
  ASSERT_TRUE(a.alloc(2));
  a[0] = Oid("1.3");
  DataUnit::AllocHook old = DataUnit::set_alloc_hook([](std::size_t) { return false; });
  EXPECT_FALSE(a.alloc(10));
  EXPECT_FALSE(a.grow(10));
  EXPECT_FALSE(a.append(Oid()));  // full: needs to grow
  DataUnit::set_alloc_hook(old);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].text(), "1.3");
}

}  // namespace
