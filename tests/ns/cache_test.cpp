// The entry cache: its bound from the environment, its counters, one record per AE title, and
// the entry value's encoding and decoding.
#include "client_fixture.h"

using namespace nstest;

namespace {

// Checks the cache through its counters, table and queue, and the entry value's encoder and
// decoder through raw BER. The fixture starts a test with no cache at all, so a test that needs
// one calls ResetCache first, under a bound of its choice. A record links itself into the cache
// when constructed and leaves it when deleted; a refused one stays outside and has to be deleted
// by the test. Decoding is a separate step on a finished record, so a malformed value is cached
// first and fails when it is read.
class CacheTest : public ClientTest {
 protected:
  // Title: a distinct AE title for every i below 2^24 (its host address).
  static Oid Title(unsigned i) {
    char text[96];
    // The low three octets of i become three arcs, highest first: i = 258 gives 0.1.2. Higher bits
    // are masked off, so Title(2^24) would be Title(0) again.
    std::snprintf(text, sizeof text, "1.3.6.1.4.1.99917.2.2.2.14.10.%u.%u.%u.2.40.16.1",
                  (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    return O(text);
  }
  // Create: a record for Title(i); true when the cache took it. A refused record is deleted.
  static bool Create(unsigned i, const char* entry = kEntry1) {
    // The constructor either links the record or refuses it, and is_linked() tells which. A linked
    // record stays reachable through the cache, so the pointer can be dropped here and found again
    // with Find.
    AETCache* rec = new AETCache(Title(i), Hex(entry), AETNames::persistent);
    if (rec->is_linked()) return true;
    delete rec;
    return false;
  }
  static AETCache* Find(unsigned i) {
    Oid o = Title(i);
    return AETNamesImpl::p_aet_cache->fetch(&o);
  }
};

TEST_F(CacheTest, TheBoundComesFromTheEnvironmentAsAtoiReadsIt) {
  // Leading blanks and a plus sign are accepted, reading stops at the first other character, and
  // text without digits gives 0, a cache that takes nothing. Negative values refuse none of the
  // tries: the -1 row goes to 10001, one past the default bound, to show that it does not fall
  // back to 10000.
  struct Row {
    const char* env;  // null: unset
    unsigned created;  // records created before the first refusal, of `tried`
    unsigned tried;
  } rows[] = {
      {nullptr, 10000, 10001}, {"3", 3, 4},     {"0", 0, 1},    {"", 0, 1},
      {"abc", 0, 1},           {" 2x", 2, 3},   {"+1", 1, 2},   {"-1", 10001, 10001},
      {"-7", 20, 20},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.env ? std::string("'") + r.env + "'" : "unset");
    ResetCache(r.env);
    ::exception->clear();
    unsigned created = 0;
    // Indexes start at 0, so after a refusal `created` is also the index of the refused title: for
    // " 2x", titles 0 and 1 are taken and title 2 is refused.
    for (unsigned i = 0; i < r.tried; ++i) {
      if (!Create(i)) break;
      ++created;
    }
    EXPECT_EQ(r.created, created);
    EXPECT_EQ(r.created, AETCache::get_num_entries());
    EXPECT_EQ(r.created, AETCache::get_high_number());
    if (r.created < r.tried) {
      // The refusal: a ResourceLimX, and no counter moved.
      EXPECT_EQ("ResourceLimX: ", PendingText());
      EXPECT_EQ(nullptr, Find(created));
    } else {
      EXPECT_EQ(nullptr, cur_except);
    }
    ExpectCacheConsistent();
  }
  ::exception->clear();
}

TEST_F(CacheTest, ASecondInitChangesNothing) {
  ResetCache(nullptr);
  ASSERT_TRUE(Create(1));
  ASSERT_TRUE(Create(2));
  // The removal sets the count (1) apart from the high-water mark (2), so a second init that reset
  // or mixed up the counters would show.
  delete Find(1);
  OidAETCache_hash* table = AETCache::p_cache;
  AETCache::AETCacheQueue* queue = AETCache::p_q;
  ::setenv("NS_MPA_DEFAULT_MAX_ENTRIES", "0", 1);
  // Null tells that no new cache was made. The bound of 0 now in the environment would refuse the
  // creation of Title(3) below if it were read again.
  EXPECT_EQ(nullptr, AETCache::init());
  EXPECT_EQ(table, AETCache::p_cache);
  EXPECT_EQ(queue, AETCache::p_q);
  EXPECT_EQ(1u, AETCache::get_num_entries());
  EXPECT_EQ(2u, AETCache::get_high_number());
  EXPECT_TRUE(Create(3)) << "the bound stayed as it was";
}

// Three creations and two removals: the count falls back to 1 while the high-water mark stays at
// 3. The facade and the implementation base must report the same figures as the cache.
TEST_F(CacheTest, CountersFollowCreationsAndRemovals) {
  ResetCache(nullptr);
  for (unsigned i = 0; i < 3; ++i) ASSERT_TRUE(Create(i));
  for (unsigned i = 0; i < 2; ++i) delete Find(i);
  EXPECT_EQ(1u, AETCache::get_num_entries());
  EXPECT_EQ(3u, AETCache::get_high_number());
  EXPECT_EQ(0u, AETCache::get_low_number());
  EXPECT_EQ(1u, AETNames::get_num_entries());
  EXPECT_EQ(3u, AETNames::get_high_number());
  EXPECT_EQ(0u, AETNames::get_low_number());
  EXPECT_EQ(1u, AETNamesImpl::get_num_entries());
  ExpectCacheConsistent();
}

TEST_F(CacheTest, ARecordIsAnIndependentCopyAndStartsUndecoded) {
  ResetCache(nullptr);
  Oid aet = O(kAetA);
  // kEntry2 carries an MPA address, so the empty addresses checked below show that construction
  // does not decode, not that there was nothing to decode.
  DataUnit data = Hex(kEntry2);
  AETCache* rec = new AETCache(aet, data, AETNames::volatile_entry);
  ASSERT_TRUE(rec->is_linked());
  EXPECT_NE(aet.buffer_id(), rec->get_aet().buffer_id());
  EXPECT_NE(data.buffer_id(), rec->get_data().buffer_id());
  EXPECT_EQ(aet, rec->get_aet());
  EXPECT_EQ(data, rec->get_data());
  EXPECT_EQ(AETNames::volatile_entry, rec->get_vola_type());
  EXPECT_TRUE(rec->get_ent_addr().empty());
  EXPECT_TRUE(rec->get_mpa_addr().empty());
  EXPECT_EQ(0u, rec->options.size());
  EXPECT_EQ(rec, AETNamesImpl::p_aet_cache->fetch(&aet));
}

TEST_F(CacheTest, ARecreatedRecordJoinsTheTailOfTheQueue) {
  ResetCache(nullptr);
  Preload(kAetA, kEntry1);
  Preload(kAetB, kEntry1);
  const unsigned count = AETCache::get_num_entries();
  // A recreated record must not get its old place back: the queue goes from A, B to B, A. kEntry3
  // differs from kEntry1, which tells the new record's data from the old.
  delete Cached(kAetA);
  Preload(kAetA, kEntry3);
  EXPECT_EQ(count, AETCache::get_num_entries());
  EXPECT_EQ((std::vector<std::string>{kAetB, kAetA}), QueueTitles());
  EXPECT_EQ(kEntry3, Cached(kAetA)->get_data().hex());
  ExpectCacheConsistent();
}

// One record per AE title: a creation for a cached title replaces the older record, even at
// the bound, and the count does not change.
TEST_F(CacheTest, ACreationForACachedTitleReplacesTheOlderRecord) {
  ResetCache("2");
  Preload(kAetA, kEntry1, AETNames::persistent);
  Preload(kAetB, kEntry1);
  ASSERT_EQ(2u, AETCache::get_num_entries());
  // Two records under a bound of 2 fill the cache, so a new title would be refused here. For a
  // cached title the older record leaves the table and the queue, and the high-water mark must not
  // pass through 3 on the way.
  AETCache* newer = new AETCache(O(kAetA), Hex(kEntry3), AETNames::volatile_entry);
  EXPECT_TRUE(newer->is_linked());
  EXPECT_EQ(nullptr, cur_except) << "not refused at the bound";
  EXPECT_EQ(newer, Cached(kAetA));
  EXPECT_EQ(kEntry3, newer->get_data().hex());
  EXPECT_EQ(AETNames::volatile_entry, newer->get_vola_type());
  EXPECT_EQ(2u, AETCache::get_num_entries());
  EXPECT_EQ(2u, AETCache::get_high_number());
  EXPECT_EQ((std::vector<std::string>{kAetB, kAetA}), QueueTitles());
  ExpectCacheConsistent();
  // Removal by key now finds the one record.
  delete newer;
  EXPECT_EQ(nullptr, Cached(kAetA));
  EXPECT_EQ(1u, AETCache::get_num_entries());
  ExpectCacheConsistent();
}

TEST_F(CacheTest, ACreationWithoutACacheIsRefused) {
  // SetUp leaves no cache behind. Calling ResetCache or initialising a facade on an access point
  // would make one and defeat this test.
  ASSERT_EQ(nullptr, AETCache::p_cache);
  AETCache* rec = new AETCache(O(kAetA), Hex(kEntry1), AETNames::persistent);
  EXPECT_FALSE(rec->is_linked());
  EXPECT_EQ("ResourceLimX: ", PendingText());
  delete rec;
  EXPECT_EQ(0u, AETCache::get_num_entries());
  ::exception->clear();
}

// ---------------------------------------------------------------------------------------------
// Entry values

TEST_F(CacheTest, EncodeWritesTheEntityAddressThenANonEmptyMpaAddress) {
  DUArray options;
  options.append(DataUnit("never encoded"));
  Address bad_class = EntityAddr();
  bad_class.aclass = 4;
  Address bad_tag = MpaAddr();
  bad_tag.atag = -3;
  Address class_only;  // class 0 with a tag is not the empty address
  class_only.atag = 5;
  // `value` is what encode leaves behind even when it fails. Class 4 stops it before the entity
  // address is written, leaving the empty SEQUENCE 3000; a negative MPA tag stops it after that
  // address, leaving exactly kEntry1. Class 0 with tag 5 gives a0 08: three octets for the class,
  // three for the tag, two for an empty value.
  struct Row {
    const char* name;
    Address ent;
    Address mpa;
    bool ok;
    std::string value;
  } rows[] = {
      {"no MPA address", EntityAddr(), Address(), true, kEntry1},
      {"MPA address", EntityAddr(), MpaAddr(), true, kEntry2},
      {"MPA address of class 0, tag 5", EntityAddr(), class_only, true,
       Tlv("30", std::string(kEntityBer) + "a0080a01000201050400")},
      {"entity address of class 4", bad_class, MpaAddr(), false, "3000"},
      {"MPA address with a negative tag", EntityAddr(), bad_tag, false, kEntry1},
  };
  for (const Row& r : rows) {
    for (const DUArray* opts : {&KVTGlobals::null_dus, static_cast<const DUArray*>(&options)}) {
      SCOPED_TRACE(std::string(r.name) + (opts->empty() ? "" : ", with options"));
      Asn1Value value;
      EXPECT_EQ(r.ok, AETCache::encode(value, r.ent, r.mpa, *opts));
      EXPECT_EQ(r.value, value.encoding().hex());
      EXPECT_EQ(nullptr, cur_except);
    }
  }
}

TEST_F(CacheTest, DecodeRestoresTheAddressesThatEncodeWrote) {
  ResetCache(nullptr);
  struct Row {
    const char* name;
    Address mpa;
  } rows[] = {{"no MPA address", Address()}, {"MPA address", MpaAddr()}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DUArray options;
    // The entry value has no place for options, so they must not disturb the round trip and the
    // decoded record must have none.
    options.append(DataUnit("never encoded"));
    Asn1Value value;
    ASSERT_TRUE(AETCache::encode(value, EntityAddr(), r.mpa, options));
    AETCache* rec = new AETCache(O(kAetA), value.encoding(), AETNames::persistent);
    EXPECT_TRUE(rec->decode());
    EXPECT_EQ(EntityAddr(), rec->get_ent_addr());
    EXPECT_EQ(r.mpa, rec->get_mpa_addr());
    EXPECT_EQ(0u, rec->options.size());
    delete rec;
  }
  EXPECT_EQ(nullptr, cur_except);
}

// The same addresses written in the other ways BER allows, and with what the reader does not
// look at: every one decodes as the common encoding does.
TEST_F(CacheTest, DecodeReadsEveryEncodingOfTheSameAddresses) {
  ResetCache(nullptr);
  // The three components of kEntityBer taken apart, so that a row can change one and let Tlv work
  // out the lengths around it.
  const std::string cls = "0a0103", tag = "020102", val = Tlv("04", OctetsHex("10.0.0.7:5581"));
  const std::string mpa = "a00e0a010302010104060a00000715cd";
  const std::string mpa_inner = "0a010302010104060a00000715cd";
  // substr(2) drops the two hex digits of the tag, so "3081" puts the long-form marker before the
  // old length octet: 30 17 becomes 30 81 17. In the row with other tags, 8a and 9f2a stand in for
  // 0a and 02, which shows that class and tag are taken by position.
  struct Row {
    const char* name;
    std::string value;
    bool has_mpa;
  } rows[] = {
      {"common form", kEntry1, false},
      {"common form with MPA address", kEntry2, true},
      {"outer length in the long form", "3081" + std::string(kEntry1).substr(2), false},
      {"entity length in the long form", Tlv("30", "3081" + std::string(kEntityBer).substr(2)), false},
      {"MPA length in the long form", Tlv("30", std::string(kEntityBer) + "a0810e" + mpa_inner), true},
      {"outer value of indefinite length", "3080" + std::string(kEntityBer) + mpa + "0000", true},
      {"value as a constructed OCTET STRING",
       Tlv("30", Tlv("30", cls + tag + Tlv("24", Tlv("04", OctetsHex("10.0.0.7")) +
                                                  Tlv("04", OctetsHex(":5581"))))),
       false},
      {"class and tag under other tags", Tlv("30", Tlv("30", "8a0103" + std::string("9f2a0102") + val)),
       false},
      {"components after the value", Tlv("30", Tlv("30", cls + tag + val + "0500") + mpa), true},
      {"components after the MPA address", Tlv("30", std::string(kEntityBer) + mpa + "0500"), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AETCache* rec = new AETCache(O(kAetA), Hex(r.value), AETNames::persistent);
    EXPECT_TRUE(rec->decode());
    EXPECT_EQ(EntityAddr(), rec->get_ent_addr());
    EXPECT_EQ(r.has_mpa ? MpaAddr() : Address(), rec->get_mpa_addr());
    delete rec;
  }
  EXPECT_EQ(nullptr, cur_except);
}

// Entry values that do not decode, step by step: the exception, its reason, and what the steps
// before the failing one wrote.
TEST_F(CacheTest, DecodeOfAMalformedEntryValue) {
  ResetCache(nullptr);
  const std::string ent = kEntityBer;
  const std::string cls = "0a0103", tag = "020102", val = Tlv("04", OctetsHex("10.0.0.7:5581"));
  // A component that is cut short fails in first_component or next_component, while one that is
  // absent passes that step and fails when it is decoded: 0405 in place of the value names
  // next_component, no value at all names decode_octets. The reasons quote the failing check, so
  // rewording a check in the decoder means changing its rows here.
  struct Row {
    const char* name;
    std::string value;
    std::string reason;
    int written;  // entity address fields written before the failure: class, tag, value
  } rows[] = {
      {"a SET", Tlv("31", ent), Failed("InvalidX", "a_data.tag() == TAG_SEQ"), 0},
      {"no value at all", "", Failed("InvalidX", "a_data.tag() == TAG_SEQ"), 0},
      // Tags compare by class and number: a primitive value numbered 16 passes the tag check.
      {"a primitive SEQUENCE", "1000", Failed("ProcessFailX", "a_data.first_component(ent)"), 0},
      {"entity address cut short", Tlv("30", "3005"),
       Failed("ProcessFailX", "a_data.first_component(ent)"), 0},
      {"MPA address cut short", Tlv("30", ent + "a005"),
       Failed("ProcessFailX", "a_data.next_component(ent, mpa)"), 0},
      {"entity address primitive", Tlv("30", "0400"),
       Failed("ProcessFailX", "ent.first_component(a_class)"), 0},
      {"class cut short", Tlv("30", Tlv("30", "0a05")),
       Failed("ProcessFailX", "ent.first_component(a_class)"), 0},
      {"tag cut short", Tlv("30", Tlv("30", cls + "0205")),
       Failed("ProcessFailX", "ent.next_component(a_class, a_tag)"), 0},
      {"value cut short", Tlv("30", Tlv("30", cls + tag + "0405")),
       Failed("ProcessFailX", "ent.next_component(a_tag, a_val)"), 0},
      {"entity address empty", Tlv("30", "3000"),
       Failed("ProcessFailX", "a_class.decode_enum((I32 &)ent_addr.aclass)"), 0},
      {"class constructed", Tlv("30", Tlv("30", "2a03020103" + tag + val)),
       Failed("ProcessFailX", "a_class.decode_enum((I32 &)ent_addr.aclass)"), 0},
      // The class is written before the tag is read.
      {"tag without octets", Tlv("30", Tlv("30", cls + "0200" + val)),
       Failed("ProcessFailX", "a_tag.decode_int((I32 &)ent_addr.atag)"), 1},
      {"no value", Tlv("30", Tlv("30", cls + tag)),
       Failed("ProcessFailX", "a_val.decode_octets(ent_addr.aval)"), 2},
      {"value constructed from an INTEGER", Tlv("30", Tlv("30", cls + tag + "2403020100")),
       Failed("ProcessFailX", "a_val.decode_octets(ent_addr.aval)"), 2},
      {"MPA address tagged [1]", Tlv("30", ent + "a10e0a010302010104060a00000715cd"),
       Failed("ProcessFailX", "decode_mpa_address(mpa, mpa_addr)"), 3},
      {"MPA address of class 9", Tlv("30", ent + "a00e0a010902010104060a00000715cd"),
       Failed("ProcessFailX", "decode_mpa_address(mpa, mpa_addr)"), 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (bool pending_before : {false, true}) {
      SCOPED_TRACE(pending_before ? "exception pending" : "nothing pending");
      ::exception->clear();
      if (pending_before) Exception::set(new InvalidX("first"));
      AETCache* rec = new AETCache(O(kAetA), Hex(r.value), AETNames::persistent);
      ASSERT_TRUE(rec->is_linked());
      // Opened after the first exception is set and the record made, so it counts what decode
      // itself raises.
      RaiseLog log;
      EXPECT_FALSE(rec->decode());
      EXPECT_EQ(pending_before ? "InvalidX: first" : r.reason, PendingText());
      EXPECT_EQ(pending_before ? 0u : 1u, log.raised().size()) << "nothing more when pending";
      // Fields are written in the order class, tag, value and are not rolled back, so a failed
      // decode can leave 3 and 2 with an empty value. Fields not reached keep their starting 0 or
      // empty string.
      EXPECT_EQ(r.written >= 1 ? 3 : 0, rec->get_ent_addr().aclass);
      EXPECT_EQ(r.written >= 2 ? 2 : 0, rec->get_ent_addr().atag);
      EXPECT_EQ(r.written >= 3 ? "10.0.0.7:5581" : "", rec->get_ent_addr().aval.chp());
      // Even where the entity address is complete (`written` is 3), an MPA address that fails
      // leaves nothing of itself in the record.
      EXPECT_TRUE(rec->get_mpa_addr().empty());
      delete rec;
    }
  }
  ::exception->clear();
}

}  // namespace
