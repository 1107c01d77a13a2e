// The facade's forms that take the AE title as an Asn1Value (or its encoding): conversion
// failures, failures of the implementation, and what each family leaves pending.
#include "client_fixture.h"

using namespace nstest;

namespace {

// The tests run tables of lambdas, one per overload of the facade, so that one set of expectations
// covers every form in a table. Beside each lambda stands the source text of the check expected to
// fail, which is compared literally through Failed(). A failing get or delete leaves its exception
// pending, so those tests read PendingText() and clear ::exception before the next form. The set
// and add forms end with nothing pending, so only a RaiseLog, alive during the call, can show what
// they raised.
class FormsTest : public ClientTest {};

// AE titles that cannot be converted to an Oid.
struct Unconvertible {
  const char* name;
  const char* ber;
};
// Each encoding fails for a different reason. In 06022b86 the last content octet, 86, has its top
// bit set, which announces a further octet that never comes. 2600 is tag 06 with the constructed
// bit 20 added. 020101 is well formed but has the wrong type.
const Unconvertible kUnconvertible[] = {
    {"malformed OBJECT IDENTIFIER", "06022b86"},
    {"constructed OBJECT IDENTIFIER", "2600"},
    {"an INTEGER", "020101"},
};

// The get and delete forms: they open no scope, so what they raise stays pending.
struct GetForm {
  const char* name;
  // Gives all overloads one signature. Whatever else a get hands out goes into locals of the
  // lambda and is dropped, so only the return value and the result argument can be checked through
  // it.
  std::function<char(AETNames&, const Asn1Value&, AETNames::NS_Result&)> call;
  // The expression is quoted as the facade spells it, so it follows the parameter name: the form
  // taking an encoding says asn where the others say aet.
  const char* conversion;
  // Must match the implementation call in the facade character for character, spaces included;
  // renaming an argument there breaks the comparison.
  const char* call_check;
};
std::vector<GetForm> GetForms() {
  return {
      {"get value",
       [](AETNames& f, const Asn1Value& aet, AETNames::NS_Result& r) {
         // The type of the third argument selects the overload: a DataUnit leads to fetch_raw, an
         // Address to fetch.
         DataUnit d;
         return f.get_aetitle(aet, r, d);
       },
       "AETGlobals::aet2oid(aet, aetoid)",
       "((AETNamesImpl*)p_aet_impl)->fetch_raw(aetoid, match, data, r_volatile)"},
      {"get addresses",
       [](AETNames& f, const Asn1Value& aet, AETNames::NS_Result& r) {
         Address a;
         return f.get_aetitle(aet, r, a);
       },
       "AETGlobals::aet2oid(aet, aetoid)",
       "((AETNamesImpl*)p_aet_impl)->fetch(aetoid, match, addr, mpa, options, r_volatile)"},
      {"get addresses, encoded title",
       [](AETNames& f, const Asn1Value& aet, AETNames::NS_Result& r) {
         Address a;
         return f.get_aetitle(aet.encoding(), r, a);
       },
       "AETGlobals::aet2oid(asn, aetoid)",
       "((AETNamesImpl*)p_aet_impl)->fetch(aetoid, match, addr, mpa, options, r_volatile)"},
      {"delete",
       [](AETNames& f, const Asn1Value& aet, AETNames::NS_Result& r) {
         return f.delete_aetitle(aet, r);
       },
       "AETGlobals::aet2oid(aet, aetoid)", "((AETNamesImpl*)p_aet_impl)->remove(aetoid, match)"},
  };
}

TEST_F(FormsTest, GetAndDeleteOfAnUnconvertibleTitleLeaveAProcessFailXPending) {
  Ready();
  for (const GetForm& form : GetForms()) {
    for (const Unconvertible& u : kUnconvertible) {
      // The second pass shows that the exception raised first wins: with NoSuchX already pending,
      // the failed conversion does not replace it.
      for (bool pending_before : {false, true}) {
        SCOPED_TRACE(std::string(form.name) + ", " + u.name +
                     (pending_before ? ", exception pending" : ""));
        ::exception->clear();
        if (pending_before) Exception::set(new NoSuchX());
        // already_exists serves as a marker. The gets and deletes in these tests otherwise end in
        // match_found, no_match or request_failed, so finding it afterwards means the argument was
        // not touched.
        AETNames::NS_Result match = AETNames::already_exists;
        EXPECT_EQ(FALSE, form.call(*facade_, Ber(u.ber), match));
        EXPECT_EQ(AETNames::already_exists, match) << "not written";
        EXPECT_EQ(pending_before ? "NoSuchX: " : Failed("ProcessFailX", form.conversion),
                  PendingText());
      }
    }
  }
  // Covers all 4 forms x 3 titles x 2 pending states, 24 calls: the title is converted before
  // anything is sent.
  EXPECT_EQ(0u, sap_.sent_count());
  ::exception->clear();
}

TEST_F(FormsTest, GetAndDeleteReportAFailedImplementationCall) {
  // Quietly: the stand-in's get and delete return FALSE without raising anything.
  FakeFacade fake_facade;
  // Hooks fetch_raw alone, yet the address forms report request_failed as well, because their
  // fetch gets its result through fetch_raw.
  fake_facade.fake.on_fetch_raw = [](AETNames::NS_Result& m, DataUnit&, AETCache**) {
    m = AETNames::request_failed;
    return FALSE;
  };
  AETNames& f = fake_facade.facade;
  for (const GetForm& form : GetForms()) {
    SCOPED_TRACE(form.name);
    ::exception->clear();
    AETNames::NS_Result match = AETNames::already_exists;
    EXPECT_EQ(FALSE, form.call(f, Ber(kAetABer), match));
    // The delete does not pass through the hook, so its result still holds the match_found that
    // the facade stores before calling the implementation.
    EXPECT_EQ(std::string(form.name) == "delete" ? AETNames::match_found : AETNames::request_failed,
              match);
    // The implementation raised nothing, so the facade's own check supplies the pending exception.
    EXPECT_EQ(Failed("ProcessFailX", form.call_check), PendingText());
  }
  ::exception->clear();
}

TEST_F(FormsTest, GetAndDeleteKeepTheImplementationsOwnFailure) {
  Ready();
  for (const GetForm& form : GetForms()) {
    SCOPED_TRACE(form.name);
    ::exception->clear();
    // Refuses one send, so it has to be armed again for each form.
    sap_.refuse_sends(1);
    AETNames::NS_Result match = AETNames::already_exists;
    EXPECT_EQ(FALSE, form.call(*facade_, Ber(kAetABer), match));
    EXPECT_EQ(AETNames::match_found, match) << "set before the call, left by the refused send";
    // The facade's check on the call fails here too, but the reason of the refused send was
    // pending first and stays. Compare the quiet failure above, where form.call_check is what
    // remains.
    EXPECT_EQ(kRefusedReason, PendingText());
  }
  ::exception->clear();
}

TEST_F(FormsTest, AnUnknownTitleIsNoFailure) {
  Ready();
  for (const GetForm& form : GetForms()) {
    SCOPED_TRACE(form.name);
    sap_.clear_sent();
    // The two actions say "not found" differently: a delete is answered with the INTEGER 2, a get
    // with an empty value tagged [1]. Either one gives TRUE with no_match, so callers have to look
    // at both.
    sap_.reply(Ber(std::string(form.name) == "delete" ? "020102" : "a100"));
    RaiseLog log;
    AETNames::NS_Result match = AETNames::already_exists;
    EXPECT_EQ(TRUE, form.call(*facade_, Ber(kAetABer), match));
    EXPECT_EQ(AETNames::no_match, match);
    EXPECT_TRUE(log.raised().empty());
    ASSERT_EQ(1u, sap_.sent_count());
    EXPECT_EQ(kAetAInfo, InfoHex(sap_.sent(0)));
  }
}

TEST_F(FormsTest, TheEncodedTitleFormBehavesAsTheValueForm) {
  Ready();
  Address by_value, by_encoding;
  Address mpa_by_value, mpa_by_encoding;
  AETNames::PersistType vola_by_value, vola_by_encoding;
  AETNames::NS_Result r1, r2;
  DUArray options;
  // Persistence 1 and kEntry2, which carries an MPA address besides the entity address, give every
  // output argument something to show.
  sap_.reply(Ber(GetReply(kAetABer, "01", kEntry2)));
  EXPECT_EQ(TRUE, facade_->get_aetitle(Ber(kAetABer), r1, by_value, &mpa_by_value, &options,
                                       &vola_by_value));
  ResetCache(nullptr);  // so that the second get asks too
  sap_.reply(Ber(GetReply(kAetABer, "01", kEntry2)));
  // Hex passes the bare octets where Ber passed an Asn1Value, and that alone picks the overload
  // taking an encoding.
  EXPECT_EQ(TRUE, facade_->get_aetitle(Hex(kAetABer), r2, by_encoding, &mpa_by_encoding, &options,
                                       &vola_by_encoding));
  EXPECT_EQ(AETNames::match_found, r1);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(EntityAddr(), by_value);
  EXPECT_EQ(by_value, by_encoding);
  EXPECT_EQ(MpaAddr(), mpa_by_encoding);
  EXPECT_EQ(AETNames::volatile_entry, vola_by_encoding);
  ASSERT_EQ(2u, sap_.sent_count());
  EXPECT_EQ(sap_.sent(0).action_info, sap_.sent(1).action_info);
  EXPECT_EQ(kAetAInfo, InfoHex(sap_.sent(1)));
}

TEST_F(FormsTest, OnAnUninitialisedFacadeNothingIsWrittenOrRaised) {
  AETNames f;
  RaiseLog log;
  for (const GetForm& form : GetForms()) {
    SCOPED_TRACE(form.name);
    AETNames::NS_Result match = AETNames::already_exists;
    EXPECT_EQ(FALSE, form.call(f, Ber(kAetABer), match));
    EXPECT_EQ(AETNames::already_exists, match);
  }
  // Here the families differ: a get or delete leaves the result as it was, while a set or add
  // writes request_failed into it. Both return FALSE and raise nothing.
  AETNames::NS_Result r = AETNames::already_exists;
  EXPECT_EQ(FALSE, f.set_aetitle(Ber(kAetABer), r, Hex(kEntry1), AETNames::persistent));
  EXPECT_EQ(AETNames::request_failed, r);
  r = AETNames::already_exists;
  EXPECT_EQ(FALSE, f.add_aetitle(Ber(kAetABer), r, EntityAddr(), MpaAddr(), KVTGlobals::null_dus,
                                 AETNames::persistent));
  EXPECT_EQ(AETNames::request_failed, r);
  EXPECT_TRUE(log.raised().empty());
  EXPECT_EQ(nullptr, cur_except);
}

// The set and add forms catch everything in a scope of their own.
struct StoreForm {
  const char* name;
  // An add first asks whether the title exists, so it needs one more scripted reply and sends one
  // more request than a set.
  bool is_add;
  std::function<char(AETNames&, const Asn1Value&, AETNames::NS_Result&)> call;
  // The set and add variants differ only in the TRUE or FALSE argument. The space before the comma
  // after it belongs to the compared text.
  const char* call_check;
};
std::vector<StoreForm> StoreForms() {
  return {
      {"set value", false,
       [](AETNames& f, const Asn1Value& aet, AETNames::NS_Result& r) {
         return f.set_aetitle(aet, r, Hex(kEntry1), AETNames::volatile_entry);
       },
       "((AETNamesImpl*)p_aet_impl)->store_raw(aetoid, data, vola, TRUE , aet_error)"},
      {"set addresses", false,
       [](AETNames& f, const Asn1Value& aet, AETNames::NS_Result& r) {
         // An entity address without MPA address or options has to encode to the same octets as
         // kEntry1, since all four forms are later expected to send the same kSetAInfo.
         return f.set_aetitle(aet, r, EntityAddr(), Address(), KVTGlobals::null_dus,
                              AETNames::volatile_entry);
       },
       "((AETNamesImpl*)p_aet_impl)->store(aetoid, addr, mpa, options, vola, TRUE , aet_error)"},
      {"add value", true,
       [](AETNames& f, const Asn1Value& aet, AETNames::NS_Result& r) {
         return f.add_aetitle(aet, r, Hex(kEntry1), AETNames::volatile_entry);
       },
       "((AETNamesImpl*)p_aet_impl)->store_raw(aetoid, data, vola, FALSE , aet_error)"},
      {"add addresses", true,
       [](AETNames& f, const Asn1Value& aet, AETNames::NS_Result& r) {
         return f.add_aetitle(aet, r, EntityAddr(), Address(), KVTGlobals::null_dus,
                              AETNames::volatile_entry);
       },
       "((AETNamesImpl*)p_aet_impl)->store(aetoid, addr, mpa, options, vola, FALSE , aet_error)"},
  };
}

TEST_F(FormsTest, SetAndAddOfAnUnconvertibleTitleFailWithoutSendingOrLeavingAnything) {
  Ready();
  for (const StoreForm& form : StoreForms()) {
    for (const Unconvertible& u : kUnconvertible) {
      SCOPED_TRACE(std::string(form.name) + ", " + u.name);
      RaiseLog log;
      AETNames::NS_Result r = AETNames::already_exists;
      EXPECT_EQ(FALSE, form.call(*facade_, Ber(u.ber), r));
      EXPECT_EQ(AETNames::processing_failed, r);
      // The conversion's own exceptions are discarded in its scope; the form's is the last one.
      ASSERT_FALSE(log.raised().empty());
      EXPECT_EQ(Failed("ProcessFailX", "AETGlobals::aet2oid(aet, aetoid)"), log.raised().back());
      EXPECT_EQ(nullptr, cur_except);
    }
  }
  // 4 forms x 3 titles: none of the 12 calls got as far as a request, not even the existence check
  // of an add.
  EXPECT_EQ(0u, sap_.sent_count());
}

TEST_F(FormsTest, SetAndAddReportAStoreThatFailedQuietly) {
  FakeFacade fake_facade;  // store_raw returns FALSE and raises nothing
  AETNames& f = fake_facade.facade;
  for (const StoreForm& form : StoreForms()) {
    SCOPED_TRACE(form.name);
    RaiseLog log;
    AETNames::NS_Result r = AETNames::already_exists;
    EXPECT_EQ(FALSE, form.call(f, Ber(kAetABer), r));
    EXPECT_EQ(AETNames::processing_failed, r);
    // Comparing the whole list shows that the facade's check was the only exception raised; it is
    // then discarded, as cur_except confirms.
    EXPECT_EQ(std::vector<std::string>{Failed("ProcessFailX", form.call_check)}, log.raised());
    EXPECT_EQ(nullptr, cur_except);
  }
  // One store for each of the four forms: none is skipped or tried again after the failure.
  EXPECT_EQ(4, fake_facade.fake.store_calls);
}

TEST_F(FormsTest, SetAndAddSendWhatTheOidFormsSend) {
  Ready();
  for (const StoreForm& form : StoreForms()) {
    SCOPED_TRACE(form.name);
    sap_.clear_sent();
    sap_.reply(Ber("020100"));
    AETNames::NS_Result r = AETNames::already_exists;
    EXPECT_EQ(TRUE, form.call(*facade_, Ber(kAetABer), r));
    EXPECT_EQ(AETNames::request_done, r);
    ASSERT_EQ(1u, sap_.sent_count());
    ExpectRequest(sap_.last_sent(), form.is_add ? kAddAction : kSetAction, kSetAInfo);
  }
}

TEST_F(FormsTest, AnAddOfAKnownTitleKeepsAlreadyExists) {
  Ready();
  for (const StoreForm& form : StoreForms()) {
    if (!form.is_add) continue;
    SCOPED_TRACE(form.name);
    ResetCache(nullptr);
    sap_.clear_sent();
    sap_.reply(Ber("020104"));  // the add action: the title has an entry
    RaiseLog log;
    AETNames::NS_Result r = AETNames::request_done;
    EXPECT_EQ(FALSE, form.call(*facade_, Ber(kAetABer), r));
    EXPECT_EQ(AETNames::already_exists, r);
    // The facade's ProcessFailX for the failed store was raised, and did not overwrite it.
    EXPECT_EQ(std::vector<std::string>{Failed("ProcessFailX", form.call_check)}, log.raised());
    EXPECT_EQ(nullptr, cur_except);
    EXPECT_EQ(1u, sap_.sent_count());
  }
}

}  // namespace
