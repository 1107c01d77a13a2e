// The store action behind set and add: the name server's replies, the add's existence check,
// the cache effect, the request that goes out, and the address form's entry value.
#include "client_fixture.h"

using namespace nstest;

namespace {

class StoreTest : public ClientTest {
 protected:
  // Expect: what store_raw returns, writes and leaves pending, and the result the facade
  // writes; the facade returns TRUE with request_done and no_match, FALSE otherwise, and leaves
  // nothing pending.
  struct Expect {
    char ret;
    AETNames::NS_Result result;
    std::string pending;
    AETNames::NS_Result facade_result;
  };
  // StoreA: kEntry1 stored as A's volatile entry, replacing (a set) or not (an add), through the
  // facade or through store_raw, checked against `want`.
  void StoreA(bool replace, bool through_facade, const Expect& want) {
    AETNames::NS_Result result = AETNames::request_done;
    if (through_facade) {
      const char ret = want.facade_result == AETNames::request_done ||
                       want.facade_result == AETNames::no_match;
      EXPECT_EQ(ret, replace ? facade_->set_aetitle(O(kAetA), result, Hex(kEntry1), AETNames::volatile_entry)
                             : facade_->add_aetitle(O(kAetA), result, Hex(kEntry1), AETNames::volatile_entry));
      EXPECT_EQ(want.facade_result, result);
      EXPECT_EQ(nullptr, cur_except);
    } else {
      EXPECT_EQ(want.ret, App().store_raw(O(kAetA), Hex(kEntry1), AETNames::volatile_entry,
                                          replace ? TRUE : FALSE, result));
      EXPECT_EQ(want.result, result);
      EXPECT_EQ(want.pending, PendingText());
    }
  }
};

const std::string kExistenceReason = Failed("ProcessFailX", "fetch_raw(aet, res, old_data)");

// A set of a cached AE title, reply by reply: store_raw itself (what it leaves pending) and the
// facade (which catches it). The record is gone before the request goes out, whatever follows.
TEST_F(StoreTest, SetOfACachedTitleForEveryReply) {
  Ready();
  const Expect kFailed{FALSE, AETNames::request_failed, "NoSuchX: ", AETNames::request_failed};
  struct Row {
    const char* name;
    Answer answer;
    Expect want;
  } rows[] = {
      {"INTEGER 0", Replies("020100"), {TRUE, AETNames::request_done, "(nothing)", AETNames::request_done}},
      {"INTEGER 3", Replies("020103"), {TRUE, AETNames::request_done, "(nothing)", AETNames::request_done}},
      {"INTEGER 2", Replies("020102"), {TRUE, AETNames::no_match, "(nothing)", AETNames::no_match}},
      {"INTEGER 1", Replies("020101"), kFailed},
      {"INTEGER -1", Replies("0201ff"), kFailed},
      {"INTEGER 256", Replies("02020100"), kFailed},
      {"INTEGER without octets", Replies("0200"), kFailed},
      {"OCTET STRING", Replies("040100"), kFailed},
      {"ENUMERATED 0", Replies("0a0100"), kFailed},
      {"empty reply information", Replies(""), kFailed},
      {"no response", kNoResponse,
       {TRUE, AETNames::no_name_service, kUnreceivedReason, AETNames::processing_failed}},
      {"send refused", kRefused,
       {FALSE, AETNames::request_done, kRefusedReason, AETNames::processing_failed}},
  };
  for (const Row& r : rows) {
    for (bool through_facade : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (through_facade ? ", facade" : ", store_raw"));
      ResetCache(nullptr);
      sap_.clear_sent();
      ::exception->clear();
      Preload(kAetA, kEntry3);
      bool waited = false, cached_during_wait = false;
      Script({r.answer}, [&] {
        waited = true;
        cached_during_wait = Cached(kAetA) != nullptr;
      });
      StoreA(true, through_facade, r.want);
      EXPECT_EQ(r.answer.kind != Answer::kRefused, waited);
      EXPECT_FALSE(cached_during_wait);
      EXPECT_EQ(nullptr, Cached(kAetA));
      EXPECT_EQ(0u, AETNames::get_num_entries());
      ASSERT_EQ(1u, sap_.sent_count());
      ExpectRequest(sap_.sent(0), kSetAction, kSetAInfo);
    }
  }
  ::exception->clear();
}

// An add of an AE title that is not cached is the add action, which the name server carries out
// only where the title has no entry (4: it has one). No record is cached on any path.
TEST_F(StoreTest, AddOfAnUncachedTitleIsTheAddAction) {
  Ready();
  const Expect kFailed{FALSE, AETNames::request_failed, "NoSuchX: ", AETNames::request_failed};
  struct Row {
    const char* name;
    Answer answer;
    Expect want;
  } rows[] = {
      {"stored", Replies("020100"), {TRUE, AETNames::request_done, "(nothing)", AETNames::request_done}},
      {"the title has an entry", Replies("020104"),
       {FALSE, AETNames::already_exists, "(nothing)", AETNames::already_exists}},
      {"refused by the name server", Replies("020101"), kFailed},
      {"code 3 is not an add's", Replies("020103"), kFailed},
      {"empty reply information", Replies(""), kFailed},
      {"processingFailure", Errors(10), kFailed},
      {"no response", kNoResponse,
       {TRUE, AETNames::no_name_service, kUnreceivedReason, AETNames::processing_failed}},
      {"send refused", kRefused, {FALSE, AETNames::request_done, kRefusedReason, AETNames::processing_failed}},
  };
  for (const Row& r : rows) {
    for (bool through_facade : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (through_facade ? ", facade" : ", store_raw"));
      ResetCache(nullptr);
      sap_.clear_sent();
      ::exception->clear();
      Script({r.answer});
      StoreA(false, through_facade, r.want);
      ASSERT_EQ(1u, sap_.sent_count());
      ExpectRequest(sap_.sent(0), kAddAction, kSetAInfo);
      EXPECT_EQ(nullptr, Cached(kAetA));
    }
  }
  ::exception->clear();
}

// A name server without the add action (noSuchAction) is asked first whether it knows the title:
// a get, then the set when the get found no entry.
TEST_F(StoreTest, AddFallsBackToGetAndSetWithoutTheAddAction) {
  Ready();
  const Answer no_add = Errors(9), found = Replies(GetReply(kAetABer, "00", kEntry3)), none = Replies("a100");
  struct Row {
    const char* name;
    std::vector<Answer> answers;  // the get's, then the set's: one request sent for each
    Expect want;
    bool cached;      // the record the get created
    bool cache_full;  // the cache refuses every record
  } rows[] = {
      {"the name server has the entry", {found},
       {FALSE, AETNames::already_exists, "(nothing)", AETNames::already_exists}, true, false},
      {"no entry, set done", {none, Replies("020100")},
       {TRUE, AETNames::request_done, "(nothing)", AETNames::request_done}, false, false},
      {"no entry, set answers 2", {none, Replies("020102")},
       {TRUE, AETNames::no_match, "(nothing)", AETNames::no_match}, false, false},
      {"no entry, set fails", {none, Replies("020101")},
       {FALSE, AETNames::request_failed, "NoSuchX: ", AETNames::request_failed}, false, false},
      {"no entry, set not answered", {none, kNoResponse},
       {TRUE, AETNames::no_name_service, kUnreceivedReason, AETNames::processing_failed}, false, false},
      {"no entry, set refused", {none, kRefused},
       {FALSE, AETNames::no_match, kRefusedReason, AETNames::processing_failed}, false, false},
      {"get with an empty reply", {Replies("")},
       {FALSE, AETNames::request_failed, kExistenceReason, AETNames::processing_failed}, false, false},
      // The get's own failure is the first one and stays the one reported.
      {"get with a malformed body", {Replies(Tlv("a0", "3100"))},
       {FALSE, AETNames::match_found, Failed("InvalidX", "res_asn.tag() == TAG_SEQ"), AETNames::request_failed},
       false, false},
      {"get not answered", {kNoResponse},
       {FALSE, AETNames::no_name_service, kUnreceivedReason, AETNames::processing_failed}, false, false},
      {"get refused", {kRefused},
       {FALSE, AETNames::request_done, kRefusedReason, AETNames::processing_failed}, false, false},
      // The entry exists, but the full cache refuses the get's record: the get fails quietly.
      {"the name server has the entry, cache full", {found},
       {FALSE, AETNames::match_found, kExistenceReason, AETNames::processing_failed}, false, true},
  };
  for (const Row& r : rows) {
    for (bool through_facade : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (through_facade ? ", facade" : ", store_raw"));
      ResetCache(r.cache_full ? "0" : nullptr);
      sap_.clear_sent();
      ::exception->clear();
      std::vector<Answer> answers{no_add};
      answers.insert(answers.end(), r.answers.begin(), r.answers.end());
      Script(answers);
      StoreA(false, through_facade, r.want);
      ASSERT_EQ(answers.size(), sap_.sent_count());
      ExpectRequest(sap_.sent(0), kAddAction, kSetAInfo);
      ExpectRequest(sap_.sent(1), kGetAction, kAetAInfo);
      if (answers.size() == 3) ExpectRequest(sap_.sent(2), kSetAction, kSetAInfo);
      AETCache* rec = Cached(kAetA);
      EXPECT_EQ(r.cached, rec != nullptr);
      if (rec != nullptr) {
        EXPECT_EQ(kEntry3, rec->get_data().hex()) << "the stored value is not cached";
      }
    }
  }
  ::exception->clear();
}

// An add of a cached title sends the set at once and leaves the record as it is; with all
// titles declared cached, an uncached one needs no get either: the add action goes out at once.
TEST_F(StoreTest, AnAddThatKnowsTheTitleSendsOneRequest) {
  Ready();
  for (bool all_declared_cached : {false, true}) {
    SCOPED_TRACE(all_declared_cached ? "all titles declared cached" : "the title cached");
    ResetCache(nullptr);
    sap_.clear_sent();
    App().pre_cache_all = all_declared_cached ? TRUE : FALSE;
    AETCache* rec = all_declared_cached ? nullptr : Preload(kAetA, kEntry3);
    sap_.reply(Ber("020100"));
    AETNames::NS_Result result;
    EXPECT_EQ(TRUE, facade_->add_aetitle(O(kAetA), result, Hex(kEntry1), AETNames::volatile_entry));
    EXPECT_EQ(AETNames::request_done, result);
    ASSERT_EQ(1u, sap_.sent_count());
    ExpectRequest(sap_.sent(0), all_declared_cached ? kAddAction : kSetAction, kSetAInfo);
    if (rec != nullptr) {
      EXPECT_EQ(rec, Cached(kAetA));
      EXPECT_EQ(kEntry3, rec->get_data().hex());
    }
  }
  App().pre_cache_all = FALSE;
}

// The address form builds the entry value: the entity address, then the MPA address unless it
// is empty; the options never travel.
TEST_F(StoreTest, TheAddressFormSendsTheEntryValueItBuilds) {
  Ready();
  DUArray options;
  options.append(DataUnit("option one"));
  options.append(DataUnit("option two"));
  struct Row {
    const char* name;
    Address mpa;
    const DUArray* options;
    const char* info;
  } rows[] = {
      {"no MPA address", Address(), &KVTGlobals::null_dus, kSetAInfo},
      {"MPA address and options", MpaAddr(), &options, kSetAEntry2Info},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sap_.clear_sent();
    sap_.reply(Ber("020100"));
    AETNames::NS_Result result;
    EXPECT_EQ(TRUE, facade_->set_aetitle(O(kAetA), result, EntityAddr(), r.mpa, *r.options,
                                         AETNames::volatile_entry));
    EXPECT_EQ(AETNames::request_done, result);
    ASSERT_EQ(1u, sap_.sent_count());
    ExpectRequest(sap_.sent(0), kSetAction, r.info);
  }
}

TEST_F(StoreTest, AnEntryValueThatCannotBeBuiltSendsNothing) {
  Ready();
  Address bad_class = EntityAddr();
  bad_class.aclass = 7;
  Address bad_tag = MpaAddr();
  bad_tag.atag = -1;
  struct Row {
    const char* name;
    Address ent;
    Address mpa;
  } rows[] = {
      {"entity address of class 7", bad_class, Address()},
      {"MPA address with a negative tag", EntityAddr(), bad_tag},
  };
  Preload(kAetA, kEntry3);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The implementation: FALSE, nothing written or raised.
    AETNames::NS_Result result = AETNames::already_exists;
    EXPECT_EQ(FALSE, App().store(O(kAetA), r.ent, r.mpa, KVTGlobals::null_dus,
                                 AETNames::volatile_entry, TRUE, result));
    EXPECT_EQ(AETNames::already_exists, result);
    EXPECT_EQ(nullptr, cur_except);
    // The facade: its own ProcessFailX, caught and mapped.
    for (bool is_add : {false, true}) {
      RaiseLog log;
      const char* check =
          is_add ? "((AETNamesImpl*)p_aet_impl)->store(aet, addr, mpa, options, vola, FALSE , aet_error)"
                 : "((AETNamesImpl*)p_aet_impl)->store(aet, addr, mpa, options, vola, TRUE , aet_error)";
      EXPECT_EQ(FALSE, is_add ? facade_->add_aetitle(O(kAetA), result, r.ent, r.mpa,
                                                     KVTGlobals::null_dus, AETNames::volatile_entry)
                              : facade_->set_aetitle(O(kAetA), result, r.ent, r.mpa,
                                                     KVTGlobals::null_dus, AETNames::volatile_entry));
      EXPECT_EQ(AETNames::processing_failed, result);
      EXPECT_EQ(std::vector<std::string>{Failed("ProcessFailX", check)}, log.raised());
      EXPECT_EQ(nullptr, cur_except);
    }
  }
  EXPECT_EQ(0u, sap_.sent_count());
  EXPECT_NE(nullptr, Cached(kAetA)) << "nothing was stored, so nothing was dropped";
}

TEST_F(StoreTest, AnImplementationWithoutAccessPointStoresNothingAndLeavesTheCache) {
  AETNames no_sap_facade;
  Ready();
  InitOn(no_sap_facade, nullptr);
  AETCache* rec = Preload(kAetA, kEntry3);
  for (char replace : {TRUE, FALSE}) {
    SCOPED_TRACE(replace ? "set" : "add");
    AETNames::NS_Result result = AETNames::already_exists;
    EXPECT_EQ(FALSE, Impl(no_sap_facade)->store_raw(O(kAetA), Hex(kEntry1),
                                                   AETNames::volatile_entry, replace, result));
    EXPECT_EQ(AETNames::already_exists, result);
    EXPECT_EQ(nullptr, cur_except);
    EXPECT_EQ(FALSE, replace ? no_sap_facade.set_aetitle(O(kAetA), result, Hex(kEntry1),
                                                         AETNames::volatile_entry)
                             : no_sap_facade.add_aetitle(O(kAetA), result, Hex(kEntry1),
                                                         AETNames::volatile_entry));
    EXPECT_EQ(AETNames::processing_failed, result);
    EXPECT_EQ(nullptr, cur_except);
  }
  EXPECT_EQ(rec, Cached(kAetA));
  EXPECT_EQ(0u, sap_.sent_count());
}

// The set drops the record before it sends; an Add notification that arrives during its wait
// caches a fresh record, which the set leaves alone.
TEST_F(StoreTest, ANotificationDuringTheSetsWaitCachesAFreshRecord) {
  Ready();
  Preload(kAetA, kEntry3);
  Message* event = Message::new_message(MT_EVENT_REPORT);
  event->event_info = Ber(Tlv(
      "a8", Tlv("31", Tlv("30", "0603550401" +
                                    Tlv("a1", std::string(kAetABer) + "020100" + "0500") +
                                    Tlv("a2", std::string(kAetABer) + "020101" +
                                                  Tlv("04", kEntry1))))));
  sap_.reply(Ber("020100"), [&] {
    EXPECT_EQ(nullptr, Cached(kAetA));
    facade_->process_ns_event(event);
  });
  AETNames::NS_Result result;
  EXPECT_EQ(TRUE, facade_->set_aetitle(O(kAetA), result, Hex(kEntry1), AETNames::volatile_entry));
  Message::delete_message(event);
  AETCache* rec = Cached(kAetA);
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(kEntry1, rec->get_data().hex());
  EXPECT_EQ(AETNames::volatile_entry, rec->get_vola_type());
  EXPECT_EQ(1u, AETNames::get_num_entries());
}

}  // namespace
