// The get action: every reply the name server can give and what the get makes of it, the paths
// that never reach the name server, the record form, and the decoding of cached records into
// addresses.
#include "client_fixture.h"

using namespace nstest;

namespace {

// A get looks in the cache first, and only for a title it does not find there does it send a get
// action through sap_, read the reply and cache the answer. The address forms then decode the
// cached record. The tests enter this path at different depths: through the facade, directly at
// fetch_raw, or with a record put into the cache by Preload. Replies have to be scripted before
// the call that uses them. The cache and ::exception outlive a single call, so the table tests
// reset both for each row.
class GetTest : public ClientTest {};

// No reply or record in these tests carries this value, so reading it back shows that the caller's
// data was not written.
const char* const kDataSentinel = "ffff";
// Lies outside the persistence values used in the rows, so 77 afterwards means that the argument
// was left alone.
const AETNames::PersistType kVolaSentinel = static_cast<AETNames::PersistType>(77);

TEST_F(GetTest, EveryReplyOfTheNameServer) {
  Ready();
  const std::string aet = kAetABer;
  // Yields 020100, the INTEGER 0, as the persistence component of hand-built bodies.
  const std::string vola0 = Tlv("02", "00");
  struct Row {
    const char* name;
    std::string reply;  // reply information in hex; "" for an empty one
    char ret;
    // match_found does not imply success: every row with a [0] reply ends with it, even when the
    // body could not be read. Only together with ret == TRUE does it mean that an entry was
    // delivered.
    AETNames::NS_Result match;
    std::vector<std::string> raised;  // in order; the first is the one left pending
    // Not the same as raised being non-empty: when the first component inside [0] cannot be read,
    // InvalidX is raised but dropped again, and the get fails with nothing pending.
    bool pending;
    const char* data;  // the caller's data afterwards, kDataSentinel when untouched
    // Compared as a signed 32-bit number: the content octets 80000000 come out as INT32_MIN, while
    // five octets are rejected.
    I32 vola;
  } rows[] = {
      {"empty reply information", "", FALSE, AETNames::request_failed, {}, false, kDataSentinel,
       77},
      {"tagged [1]", "a100", TRUE, AETNames::no_match, {}, false, kDataSentinel, 77},
      {"tagged [2], primitive", "8200", TRUE, AETNames::no_match, {}, false, kDataSentinel, 77},
      {"universal SEQUENCE", Tlv("30", Tlv("30", aet)), TRUE, AETNames::no_match, {}, false,
       kDataSentinel, 77},
      {"[0] without components", "a000", FALSE, AETNames::match_found, {}, false, kDataSentinel,
       77},
      {"[0] whose first component is cut short", "a0023005", FALSE, AETNames::match_found,
       {Failed("InvalidX", "asn_resp.first_component(pend_req.f_resp)")}, false, kDataSentinel,
       77},
      {"[0] primitive", "800100", FALSE, AETNames::match_found,
       {Failed("InvalidX", "asn_resp.first_component(pend_req.f_resp)")}, false, kDataSentinel,
       77},
      {"body a SET", Tlv("a0", Tlv("31", aet + vola0 + Tlv("04", kEntry1))), FALSE,
       AETNames::match_found, {Failed("InvalidX", "res_asn.tag() == TAG_SEQ")}, true,
       kDataSentinel, 77},
      {"body: AE title cut short", Tlv("a0", Tlv("30", "0605")), FALSE, AETNames::match_found,
       {Failed("ProcessFailX", "res_asn.first_component(aaet)")}, true, kDataSentinel, 77},
      {"body: empty SEQUENCE", Tlv("a0", "3000"), FALSE, AETNames::match_found,
       {Failed("ProcessFailX", "avolatile.decode_int((I32&)vola)")}, true, kDataSentinel, 77},
      // Stepping past the last component yields an empty value, which decode_int rejects.
      {"body: AE title only", Tlv("a0", Tlv("30", aet)), FALSE, AETNames::match_found,
       {Failed("ProcessFailX", "avolatile.decode_int((I32&)vola)")}, true, kDataSentinel, 77},
      {"body: persistence cut short", Tlv("a0", Tlv("30", aet + "0205")), FALSE,
       AETNames::match_found, {Failed("ProcessFailX", "res_asn.next_component(aaet, avolatile)")},
       true, kDataSentinel, 77},
      {"body: persistence without octets", Tlv("a0", Tlv("30", aet + "0200" + Tlv("04", kEntry1))),
       FALSE, AETNames::match_found, {Failed("ProcessFailX", "avolatile.decode_int((I32&)vola)")},
       true, kDataSentinel, 77},
      {"body: persistence of five octets",
       Tlv("a0", Tlv("30", aet + "02050100000000" + Tlv("04", kEntry1))), FALSE,
       AETNames::match_found, {Failed("ProcessFailX", "avolatile.decode_int((I32&)vola)")}, true,
       kDataSentinel, 77},
      {"body: persistence constructed", Tlv("a0", Tlv("30", aet + "2203020100" + Tlv("04", kEntry1))),
       FALSE, AETNames::match_found, {Failed("ProcessFailX", "avolatile.decode_int((I32&)vola)")},
       true, kDataSentinel, 77},
      {"body: no entry value", Tlv("a0", Tlv("30", aet + vola0)), FALSE, AETNames::match_found,
       {Failed("ProcessFailX", "adata.decode_octets(udata)")}, true, kDataSentinel, 77},
      {"body: entry value cut short", Tlv("a0", Tlv("30", aet + vola0 + "0405")), FALSE,
       AETNames::match_found,
       {Failed("ProcessFailX", "res_asn.next_component(avolatile, adata)")}, true, kDataSentinel,
       77},
      {"body: entry value constructed from an INTEGER",
       Tlv("a0", Tlv("30", aet + vola0 + "2403020100")), FALSE, AETNames::match_found,
       {Failed("ProcessFailX", "adata.decode_octets(udata)")}, true, kDataSentinel, 77},
      {"answer", GetReply(aet, "01", kEntry1), TRUE, AETNames::match_found, {}, false, kEntry1, 1},
      {"answer with a fourth component",
       Tlv("a0", Tlv("30", aet + vola0 + Tlv("04", kEntry2) + "0500")), TRUE,
       AETNames::match_found, {}, false, kEntry2, 0},
      // The client neither checks the AE title of the answer nor decodes the entry value here.
      {"answer naming another AE title", GetReply(kAetBBer, "00", kEntry1), TRUE,
       AETNames::match_found, {}, false, kEntry1, 0},
      {"answer of any bytes", GetReply(aet, "00", "abcd"), TRUE, AETNames::match_found, {}, false,
       "abcd", 0},
      {"answer with an empty entry value", GetReply(aet, "00", ""), TRUE, AETNames::match_found,
       {}, false, "", 0},
      {"persistence is any 32-bit value", GetReply(aet, "80000000", kEntry1), TRUE,
       AETNames::match_found, {}, false, kEntry1, INT32_MIN},
      // An entry value in the constructed form of an OCTET STRING (X.690 8.7.3) reads as the
      // octets of its segments.
      {"entry value in segments",
       Tlv("a0", Tlv("30", aet + vola0 + Tlv("24", Tlv("04", "3017") + Tlv("04", std::string(kEntry1).substr(4))))),
       TRUE, AETNames::match_found, {}, false, kEntry1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A title answered in an earlier row would otherwise be served from the cache, and the row
    // would neither use its reply nor send its request.
    ResetCache(nullptr);
    sap_.clear_sent();
    ::exception->clear();
    Script({Replies(r.reply)});
    RaiseLog log;
    AETNames::NS_Result match = AETNames::already_exists;
    DataUnit data = Hex(kDataSentinel);
    AETNames::PersistType vola = kVolaSentinel;
    EXPECT_EQ(r.ret, facade_->get_aetitle(O(kAetA), match, data, &vola));
    EXPECT_EQ(r.match, match);
    EXPECT_EQ(r.raised, log.raised());
    // When several exceptions are raised the first one stays pending, so the front of the list is
    // the one to compare.
    EXPECT_EQ(r.pending && !r.raised.empty() ? r.raised.front() : "(nothing)", PendingText());
    EXPECT_EQ(r.data, data.hex());
    EXPECT_EQ(r.vola, static_cast<I32>(vola));
    // Only an answer that was read is cached, and under the AE title asked for.
    const bool answered = r.ret == TRUE && r.match == AETNames::match_found;
    // The answer with an empty entry value counts too: it is cached like any other, as a record
    // with no data.
    EXPECT_EQ(answered ? 1u : 0u, AETNames::get_num_entries());
    AETCache* rec = Cached(kAetA);
    EXPECT_EQ(answered, rec != nullptr);
    if (rec != nullptr) {
      EXPECT_EQ(r.data, rec->get_data().hex());
      EXPECT_EQ(r.vola, static_cast<I32>(rec->get_vola_type()));
      EXPECT_TRUE(rec->get_ent_addr().empty()) << "fetch_raw does not decode";
    }
    // Matters for the reply that names B: had the record been filed under the title in the answer,
    // it would turn up here.
    EXPECT_EQ(nullptr, Cached(kAetB));
    ASSERT_EQ(1u, sap_.sent_count());
    ExpectRequest(sap_.sent(0), kGetAction, kAetAInfo);
  }
  ::exception->clear();
}

// The paths of fetch_raw that do not read a reply, called on the implementation so that the
// result argument is seen untouched where the get does not write it.
TEST_F(GetTest, PathsThatReadNoReply) {
  AETNames no_sap_facade;  // made before any init, so that it gets an implementation of its own
  Ready();
  // Gives this facade an implementation without an access point. It still shares the cache with
  // the fixture's, which the row with a record cached by another implementation depends on.
  InitOn(no_sap_facade, nullptr);
  AETAppImpl& no_sap = *static_cast<AETAppImpl*>(Impl(no_sap_facade));
  struct Row {
    const char* name;
    // Runs after the per-row resets, so a row can replace the fresh cache or set pre_cache_all
    // without being undone.
    std::function<void()> prepare;
    bool use_no_sap;
    char ret;
    // already_exists is the value put in before the call, so in this column it means that
    // fetch_raw did not write the result. A cache hit is such a case: it returns TRUE and leaves
    // the result to whoever called.
    AETNames::NS_Result match;
    std::string pending;
    std::size_t sent;
    const char* data;
    I32 vola;
    // True only where a record was found in the cache; in the other rows the caller's pointer must
    // still be the marker.
    bool record_out;
  } rows[] = {
      {"cached", [] { Preload(kAetA, kEntry2, AETNames::volatile_entry); }, false, TRUE,
       AETNames::already_exists, "(nothing)", 0, kEntry2, 1, true},
      {"not cached, all titles declared cached", [this] { App().pre_cache_all = TRUE; }, false,
       TRUE, AETNames::no_match, "(nothing)", 0, kDataSentinel, 77, false},
      {"cached, all titles declared cached",
       [this] {
         Preload(kAetA, kEntry1);
         App().pre_cache_all = TRUE;
       },
       false, TRUE, AETNames::already_exists, "(nothing)", 0, kEntry1, 0, true},
      {"no access point", [] {}, true, FALSE, AETNames::no_name_service, "(nothing)", 0,
       kDataSentinel, 77, false},
      {"no access point, cached by another implementation", [] { Preload(kAetA, kEntry1); },
       true, FALSE, AETNames::no_name_service, "(nothing)", 0, kDataSentinel, 77, false},
      {"send refused", [this] { Script({kRefused}); }, false, FALSE, AETNames::already_exists,
       kRefusedReason, 1, kDataSentinel, 77, false},
      {"no response", [this] { Script({kNoResponse}); }, false, FALSE, AETNames::no_name_service,
       kUnreceivedReason, 1, kDataSentinel, 77, false},
      // The answer is read, but the full cache refuses to keep it: the refusal is not reported.
      {"answered, cache full",
       [this] {
         // A bound of 0 refuses even the first record. By then the entry value has reached the
         // caller's data, but the persistence has not: the reply says 1, and vola stays at 77. The
         // record pointer is not written either.
         ResetCache("0");
         sap_.reply(Ber(GetReply(kAetABer, "01", kEntry1)));
       },
       false, FALSE, AETNames::match_found, "(nothing)", 1, kEntry1, 77, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ResetCache(nullptr);
    // The flag belongs to the implementation and would carry over to later rows. Left at TRUE, it
    // would make the row with the refused send end in no_match without sending anything.
    App().pre_cache_all = FALSE;
    sap_.clear_sent();
    ::exception->clear();
    r.prepare();
    AETNames::NS_Result match = AETNames::already_exists;
    DataUnit data = Hex(kDataSentinel);
    AETNames::PersistType vola = kVolaSentinel;
    AETCache* rec = reinterpret_cast<AETCache*>(&match);  // any non-null marker
    AETCache* const marker = rec;
    AETAppImpl& impl = r.use_no_sap ? no_sap : App();
    EXPECT_EQ(r.ret, impl.fetch_raw(O(kAetA), match, data, &vola, &rec));
    EXPECT_EQ(r.match, match);
    EXPECT_EQ(r.pending, PendingText());
    // A refused send is counted as well, which is why that row expects 1.
    EXPECT_EQ(r.sent, sap_.sent_count());
    EXPECT_EQ(r.data, data.hex());
    EXPECT_EQ(r.vola, static_cast<I32>(vola));
    if (r.record_out)
      EXPECT_EQ(Cached(kAetA), rec);
    else
      EXPECT_EQ(marker, rec);
  }
  ::exception->clear();
}

// The log sees ResourceLimX at the moment it is raised, but it is discarded before the get
// returns. The caller is left with FALSE and no pending reason, although the name server did
// answer.
TEST_F(GetTest, TheCacheFullRefusalPassesThroughTheHookOnly) {
  Ready();
  ResetCache("0");
  sap_.reply(Ber(GetReply(kAetABer, "01", kEntry1)));
  RaiseLog log;
  AETNames::NS_Result match;
  DataUnit data;
  EXPECT_EQ(FALSE, facade_->get_aetitle(O(kAetA), match, data));
  EXPECT_EQ(std::vector<std::string>{"ResourceLimX: "}, log.raised());
  EXPECT_EQ(nullptr, cur_except);
  EXPECT_EQ(0u, AETNames::get_num_entries());
}

TEST_F(GetTest, AnAnsweredTitleIsServedFromTheCacheAfterwards) {
  Ready();
  sap_.reply(Ber(GetReply(kAetABer, "01", kEntry1)));
  AETNames::NS_Result match;
  AETCache* first = nullptr;
  EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetA), match, first));
  ASSERT_NE(nullptr, first);
  // The record form hands out the cache's own record, not a copy, so the caller does not own it.
  EXPECT_EQ(Cached(kAetA), first);

  AETCache* again = nullptr;
  DataUnit data;
  AETNames::PersistType vola = kVolaSentinel;
  EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetA), match, again));
  EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetA), match, data, &vola));
  EXPECT_EQ(AETNames::match_found, match) << "the facade's starting value, left as it was";
  EXPECT_EQ(first, again);
  EXPECT_EQ(kEntry1, data.hex());
  EXPECT_EQ(AETNames::volatile_entry, vola);
  // Three gets and one request: the second and third, in two different forms, were both served
  // from the record the first one left.
  EXPECT_EQ(1u, sap_.sent_count());
  EXPECT_EQ(1u, AETNames::get_num_entries());
}

TEST_F(GetTest, TheRecordFormLeavesItsPointerAloneWithoutAnEntry) {
  Ready();
  // Just a non-null address to compare with afterwards; it is never dereferenced.
  AETCache* p = reinterpret_cast<AETCache*>(this);
  AETCache* const marker = p;
  AETNames::NS_Result match;
  sap_.reply(Ber("a100"));
  EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetA), match, p));
  EXPECT_EQ(AETNames::no_match, match);
  EXPECT_EQ(marker, p);
}

TEST_F(GetTest, FetchDecodesARecordOnceAndCopiesItsAddressesOut) {
  Ready();
  sap_.reply(Ber(GetReply(kAetABer, "01", kEntry2)));
  AETNames::NS_Result match;
  Address addr, mpa;
  DUArray options;
  // Gives the array something to lose: size 0 afterwards shows that fetch empties it rather than
  // leaving or appending to it.
  options.append(DataUnit("stale"));
  AETNames::PersistType vola = kVolaSentinel;
  EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetA), match, addr, &mpa, &options, &vola));
  EXPECT_EQ(AETNames::match_found, match);
  EXPECT_EQ(EntityAddr(), addr);
  EXPECT_EQ(MpaAddr(), mpa);
  EXPECT_EQ(0u, options.size()) << "entries carry no options";
  EXPECT_EQ(AETNames::volatile_entry, vola);
  AETCache* rec = Cached(kAetA);
  ASSERT_NE(nullptr, rec);
  // Decoding stores the address in the cached record itself, whereas after a plain fetch_raw this
  // address is still empty.
  EXPECT_EQ(EntityAddr(), rec->get_ent_addr());

  // The record counts as decoded from now on: a value that would not decode is not read again.
  rec->set_data(Hex("0500"));
  Address again;
  // 0500 is a NULL, not a SEQUENCE, and would make the decoding fail. TRUE with the old address
  // therefore proves that the stored result was used.
  EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetA), match, again));
  EXPECT_EQ(EntityAddr(), again);
  EXPECT_EQ(nullptr, cur_except);
  EXPECT_EQ(1u, sap_.sent_count());
}

TEST_F(GetTest, FetchWritesOnlyWhatItIsGivenPointersFor) {
  Ready();
  // Puts the record straight into the cache, so no reply has to be scripted and no request may go
  // out.
  Preload(kAetA, kEntry1, AETNames::volatile_entry);
  AETNames::NS_Result match;
  Address addr;
  EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetA), match, addr));
  EXPECT_EQ(EntityAddr(), addr);
  // A record without an MPA address hands out the empty address.
  Address mpa = MpaAddr();
  // mpa starts out filled so that the overwrite is visible: a given pointer is written even when
  // the record has nothing for it, and no stale address survives.
  EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetA), match, addr, &mpa));
  EXPECT_TRUE(mpa.empty());
  EXPECT_EQ(0u, sap_.sent_count());
}

TEST_F(GetTest, FetchWithoutAnEntryWritesNoAddress) {
  Ready();
  sap_.reply(Ber("a100"));
  AETNames::NS_Result match;
  // Both start with a real address. Without an entry they must keep it, unlike the empty MPA
  // address of an existing record, which is copied out.
  Address addr = MpaAddr(), mpa = MpaAddr();
  EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetA), match, addr, &mpa));
  EXPECT_EQ(AETNames::no_match, match);
  EXPECT_EQ(MpaAddr(), addr);
  EXPECT_EQ(MpaAddr(), mpa);
}

TEST_F(GetTest, FetchOfARecordThatDoesNotDecodeFailsEveryTime) {
  Ready();
  // Storing a value does not check it; the fault shows only when an address is asked for.
  Preload(kAetA, "0500");
  // The second round shows that a failed decoding does not mark the record as decoded. If it did,
  // the next get would return TRUE with an empty address.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ::exception->clear();
    AETNames::NS_Result match;
    Address addr = MpaAddr();
    EXPECT_EQ(FALSE, facade_->get_aetitle(O(kAetA), match, addr));
    // The decoder's own reason is the first failure and the one left pending.
    EXPECT_EQ(Failed("InvalidX", "a_data.tag() == TAG_SEQ"), PendingText());
    EXPECT_EQ(MpaAddr(), addr);
    // The record also stays in the cache after the failure; it is neither removed nor given a
    // partial address.
    EXPECT_TRUE(Cached(kAetA)->get_ent_addr().empty());
  }
  ::exception->clear();
  // An undecodable record is not a reason to ask the name server again.
  EXPECT_EQ(0u, sap_.sent_count());
}

// An implementation that answers a match without a record makes fetch fail rather than crash.
TEST_F(GetTest, AMatchWithoutARecordIsAFailureNotACrash) {
  FakeFacade fake_facade;
  FakeImpl& fake = fake_facade.fake;
  AETNames& f = fake_facade.facade;
  // Leaves the record pointer, its third argument, unset while claiming a match. This is the
  // contradiction that fetch has to notice before it uses the record.
  fake.on_fetch_raw = [](AETNames::NS_Result& m, DataUnit&, AETCache**) {
    m = AETNames::match_found;
    return TRUE;
  };
  AETNames::NS_Result match;
  Address addr = MpaAddr();
  EXPECT_EQ(FALSE, f.get_aetitle(O(kAetA), match, addr));
  // The check on the pointer is raised first and so stays pending, ahead of the facade's own check
  // on the failed call.
  EXPECT_EQ(Failed("ProcessFailX", "p_elem != NULL"), PendingText());
  EXPECT_EQ(MpaAddr(), addr);
  ::exception->clear();

  // No match needs no record.
  fake.on_fetch_raw = [](AETNames::NS_Result& m, DataUnit&, AETCache**) {
    m = AETNames::no_match;
    return TRUE;
  };
  // With no_match the result is settled before a record is needed, so the same missing pointer is
  // no failure here.
  EXPECT_EQ(TRUE, f.get_aetitle(O(kAetA), match, addr));
  EXPECT_EQ(AETNames::no_match, match);
  EXPECT_EQ(nullptr, cur_except);
}

}  // namespace
