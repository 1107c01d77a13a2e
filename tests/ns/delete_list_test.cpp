// The delete and list actions: every reply and what it gives, the cache effect of a delete, the
// list filter that goes out, and how a list body is taken apart, long and malformed ones
// included.
#include "client_fixture.h"

using namespace nstest;

namespace {

// Drives deletes and lists against the scripted name server and checks the return value, the match
// result, the pending exception and the request sent. Ready() comes before a reply is scripted: it
// initialises the facade on the access point and forgets the start-up request, so the sent counts
// begin at zero. Deletes change the shared entry cache before their request goes out, whereas
// lists leave it as it is. Return value and match are separate results that can disagree, so the
// tables give both.
class DeleteTest : public ClientTest {};
class ListTest : public ClientTest {};

// ---------------------------------------------------------------------------------------------
// Delete

TEST_F(DeleteTest, DeleteOfACachedTitleForEveryReply) {
  Ready();
  // Answers 0 and 2 both return TRUE, for done and for nothing to delete. A response that cannot
  // be received returns TRUE as well, with an exception pending, so the return value alone does
  // not show that the server confirmed the delete. 0201fe is -2 in two's complement.
  struct Row {
    const char* name;
    Answer answer;
    char ret;
    AETNames::NS_Result match;
    std::string pending;
  } rows[] = {
      {"INTEGER 0", Replies("020100"), TRUE, AETNames::request_done, "(nothing)"},
      {"INTEGER 2", Replies("020102"), TRUE, AETNames::no_match, "(nothing)"},
      // Unlike a store, a delete takes 3 as a failure.
      {"INTEGER 3", Replies("020103"), FALSE, AETNames::request_failed, "NoSuchX: "},
      {"INTEGER 1", Replies("020101"), FALSE, AETNames::request_failed, "NoSuchX: "},
      {"INTEGER -2", Replies("0201fe"), FALSE, AETNames::request_failed, "NoSuchX: "},
      {"INTEGER without octets", Replies("0200"), FALSE, AETNames::request_failed, "NoSuchX: "},
      {"OCTET STRING", Replies("040100"), FALSE, AETNames::request_failed, "NoSuchX: "},
      {"tagged [0]", Replies("a000"), FALSE, AETNames::request_failed, "NoSuchX: "},
      {"empty reply information", Replies(""), FALSE, AETNames::request_failed, "NoSuchX: "},
      {"no response", kNoResponse, TRUE, AETNames::no_name_service, kUnreceivedReason},
      {"send refused", kRefused, FALSE, AETNames::match_found, kRefusedReason},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ResetCache(nullptr);
    sap_.clear_sent();
    ::exception->clear();
    Preload(kAetA, kEntry1);
    Preload(kAetB, kEntry3);
    // `waited` proves that the callback ran. Without it, cached_during_wait would keep its
    // starting false and pass even if no wait had taken place, as happens when the send is
    // refused.
    bool waited = false, cached_during_wait = false;
    Script({r.answer}, [&] {
      waited = true;
      cached_during_wait = Cached(kAetA) != nullptr;
    });
    // Starts at a value that no row expects, so the expected match must have been written by the
    // call.
    AETNames::NS_Result match = AETNames::already_exists;
    EXPECT_EQ(r.ret, facade_->delete_aetitle(O(kAetA), match));
    EXPECT_EQ(r.match, match);
    EXPECT_EQ(r.pending, PendingText());
    // The record goes before the request, whatever the answer; other records stay.
    EXPECT_EQ(r.answer.kind != Answer::kRefused, waited);
    EXPECT_FALSE(cached_during_wait);
    EXPECT_EQ(nullptr, Cached(kAetA));
    EXPECT_NE(nullptr, Cached(kAetB));
    EXPECT_EQ(1u, AETNames::get_num_entries());
    // A refused send is recorded too, so that row also sees one request.
    ASSERT_EQ(1u, sap_.sent_count());
    ExpectRequest(sap_.sent(0), kDelAction, kAetAInfo);
  }
  ::exception->clear();
}

// A failed delete records its NoSuchX even when an exception is pending already; the pending
// one, recorded first, is what the caller sees.
TEST_F(DeleteTest, AFailedDeleteKeepsTheExceptionPendingBefore) {
  Ready();
  Exception::set(new InvalidX("first"));
  RaiseLog log;
  // kAetA is not cached in this test, yet the delete still asks the server; otherwise TearDown
  // would report this answer as never asked for.
  sap_.reply(Ber("020101"));
  AETNames::NS_Result match;
  EXPECT_EQ(FALSE, facade_->delete_aetitle(O(kAetA), match));
  EXPECT_EQ(AETNames::request_failed, match);
  EXPECT_EQ(std::vector<std::string>{"NoSuchX: "}, log.raised());
  EXPECT_EQ("InvalidX: first", PendingText());
  ::exception->clear();
}

TEST_F(DeleteTest, WithoutAccessPointNothingIsSentAndTheRecordStays) {
  AETNames no_sap_facade;
  // Ready() goes first because an initialisation with an access point creates the cache that
  // Preload needs; the one without would not.
  Ready();
  InitOn(no_sap_facade, nullptr);
  AETCache* rec = Preload(kAetA, kEntry1);
  AETNames::NS_Result match = AETNames::already_exists;
  // Called on the implementation, remove returns FALSE and leaves match untouched. The same delete
  // through the facade ends in match_found, so with a FALSE return that value does not mean that a
  // title was found or deleted.
  EXPECT_EQ(FALSE, Impl(no_sap_facade)->remove(O(kAetA), match));
  EXPECT_EQ(AETNames::already_exists, match);
  EXPECT_EQ(FALSE, no_sap_facade.delete_aetitle(O(kAetA), match));
  EXPECT_EQ(AETNames::match_found, match);
  EXPECT_EQ(nullptr, cur_except);
  EXPECT_EQ(rec, Cached(kAetA));
  EXPECT_EQ(0u, sap_.sent_count());
}

// ---------------------------------------------------------------------------------------------
// List

TEST_F(ListTest, EveryReplyOfTheNameServer) {
  Ready();
  const std::string a = kAetABer, b = kAetBBer;
  // One good element. Rows put it in front of a bad one to show that titles read before a failure
  // are not handed over.
  const std::string seq_a = Tlv("30", a);
  // `raised` and `pending` are separate because a [0] whose first component is cut short raises an
  // InvalidX that does not outlast the call, while a malformed body leaves its exception pending.
  // Many FALSE rows still give request_done, so match alone does not show that a list was read.
  struct Row {
    const char* name;
    std::string reply;
    char ret;
    AETNames::NS_Result match;
    std::vector<std::string> raised;
    bool pending;
    std::vector<std::string> list;  // {"unchanged"} when the caller's array is left alone
  } rows[] = {
      {"empty reply information", "", FALSE, AETNames::request_failed, {}, false, {"unchanged"}},
      {"tagged [1]", "a100", FALSE, AETNames::no_name_service, {}, false, {"unchanged"}},
      {"tagged [2]", "a200", TRUE, AETNames::no_match, {}, false, {"unchanged"}},
      {"universal SET", ListBody({a}), TRUE, AETNames::no_match, {}, false, {"unchanged"}},
      {"[0] without components", "a000", FALSE, AETNames::request_done, {}, false,
       {"unchanged"}},
      {"[0] whose first component is cut short", "a0023103", FALSE, AETNames::request_done,
       {Failed("InvalidX", "asn_resp.first_component(pend_req.f_resp)")}, false, {"unchanged"}},
      {"empty SET", Tlv("a0", "3100"), TRUE, AETNames::request_done, {}, false, {}},
      {"three titles, two equal, in reply order", ListReply({b, a, b}), TRUE, AETNames::request_done, {}, false,
       {kAetB, kAetA, kAetB}},
      {"elements with further components", Tlv("a0", Tlv("31", Tlv("30", a + "020101" + b))),
       TRUE, AETNames::request_done, {}, false, {kAetA}},
      {"an AE title of any primitive tag", Tlv("a0", Tlv("31", Tlv("30", "8003550401"))), TRUE,
       AETNames::request_done, {}, false, {"2.5.4.1"}},
      {"body a SEQUENCE", Tlv("a0", Tlv("30", seq_a)), FALSE, AETNames::request_done,
       {Failed("InvalidX", "a_res.tag() == TAG_SET")}, true, {"unchanged"}},
      {"first element cut short", Tlv("a0", Tlv("31", "3005")), FALSE, AETNames::request_done,
       {Failed("ProcessFailX", "a_res.first_component(a_res_comp)")}, true, {"unchanged"}},
      {"an element that is no SEQUENCE", Tlv("a0", Tlv("31", seq_a + a)), FALSE,
       AETNames::request_done, {Failed("InvalidX", "a_res_comp.tag() == TAG_SEQ")}, true,
       {"unchanged"}},
      {"an element's AE title cut short", Tlv("a0", Tlv("31", seq_a + Tlv("30", "0605"))), FALSE,
       AETNames::request_done, {Failed("ProcessFailX", "a_res_comp.first_component(temp)")}, true,
       {"unchanged"}},
      {"an empty element", Tlv("a0", Tlv("31", seq_a + "3000")), FALSE, AETNames::request_done,
       {Failed("ProcessFailX", "temp.decode_oid(*sp)")}, true, {"unchanged"}},
      {"a constructed AE title", Tlv("a0", Tlv("31", Tlv("30", Tlv("26", a)))), FALSE,
       AETNames::request_done, {Failed("ProcessFailX", "temp.decode_oid(*sp)")}, true,
       {"unchanged"}},
      {"a malformed AE title", Tlv("a0", Tlv("31", Tlv("30", "06022b86"))), FALSE,
       AETNames::request_done, {Failed("ProcessFailX", "temp.decode_oid(*sp)")}, true,
       {"unchanged"}},
      // An element after a good one that cannot be read ends the list as malformed, rather than
      // stepping on the spot for ever.
      {"the element after the first cut short", Tlv("a0", Tlv("31", seq_a + "3005")), FALSE,
       AETNames::request_done,
       {Failed("ProcessFailX", "a_res.next_component(a_res_comp, a_res_comp)")}, true,
       {"unchanged"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sap_.clear_sent();
    ::exception->clear();
    Script({Replies(r.reply)});
    OidArray list;
    // A title that no reply carries, to tell an array left alone from one replaced. The empty SET
    // does replace it, so that row expects no titles at all.
    list.append(O("2.99"));
    RaiseLog log;
    AETNames::NS_Result match = AETNames::already_exists;
    EXPECT_EQ(r.ret, facade_->list_aetitles(O("2.40.16.1"), match, list,
                                            AETNames::final_substring));
    EXPECT_EQ(r.match, match);
    EXPECT_EQ(r.raised, log.raised());
    EXPECT_EQ(r.pending ? r.raised.front() : "(nothing)", PendingText());
    std::vector<std::string> got;
    for (std::size_t i = 0; i < list.size(); ++i) got.push_back(list[i].text());
    if (r.list == std::vector<std::string>{"unchanged"})
      EXPECT_EQ(std::vector<std::string>{"2.99"}, got);
    else
      EXPECT_EQ(r.list, got);
    ASSERT_EQ(1u, sap_.sent_count());
    ExpectRequest(sap_.sent(0), kListAction, "ab07a2050603781001");
  }
  ::exception->clear();
}

TEST_F(ListTest, TheFilterCarriesTheMatchTypeAsItsInnerTag) {
  Ready();
  // The two encodings differ in one octet, a2 for final and a0 for initial. The OID 1.2 is the
  // single octet 2a (1 * 40 + 2), so the lengths are 1, 3 and 5 from the inside out.
  struct Row {
    AETNames::SubstringType type;
    const char* info;
  } rows[] = {
      {AETNames::final_substring, "ab05a20306012a"},
      {AETNames::initial_substring, "ab05a00306012a"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    sap_.clear_sent();
    sap_.reply(Ber("a200"));
    AETNames::NS_Result match;
    OidArray list;
    EXPECT_EQ(TRUE, facade_->list_aetitles(O("1.2"), match, list, r.type));
    ASSERT_EQ(1u, sap_.sent_count());
    ExpectRequest(sap_.sent(0), kListAction, r.info);
  }
}

TEST_F(ListTest, PathsThatReadNoReply) {
  AETNames no_sap_facade;
  Ready();
  InitOn(no_sap_facade, nullptr);
  // A null facade stands for the fixture's own. Without an access point any_substring gives
  // no_name_service, not not_supported, so the missing access point takes precedence. After a
  // refused send match is request_done although the call returns FALSE.
  struct Row {
    const char* name;
    AETNames* facade;
    AETNames::SubstringType type;
    std::function<void()> script;
    AETNames::NS_Result match;
    std::string pending;
    std::size_t sent;
  } rows[] = {
      {"any substring", nullptr, AETNames::any_substring, [] {}, AETNames::not_supported,
       "(nothing)", 0},
      {"no access point", &no_sap_facade, AETNames::final_substring, [] {},
       AETNames::no_name_service, "(nothing)", 0},
      {"no access point, any substring", &no_sap_facade, AETNames::any_substring, [] {},
       AETNames::no_name_service, "(nothing)", 0},
      {"send refused", nullptr, AETNames::initial_substring, [&] { sap_.refuse_sends(1); },
       AETNames::request_done, kRefusedReason, 1},
      {"no response", nullptr, AETNames::initial_substring, [&] { sap_.reply_unobtainable(); },
       AETNames::no_name_service, kUnreceivedReason, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sap_.clear_sent();
    ::exception->clear();
    r.script();
    OidArray list;
    list.append(O("2.99"));
    AETNames::NS_Result match = AETNames::already_exists;
    AETNames& f = r.facade != nullptr ? *r.facade : *facade_;
    EXPECT_EQ(FALSE, f.list_aetitles(O("1.2"), match, list, r.type));
    EXPECT_EQ(r.match, match);
    EXPECT_EQ(r.pending, PendingText());
    EXPECT_EQ(r.sent, sap_.sent_count());
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("2.99", list[0].text());
  }
  ::exception->clear();
}

// The collecting array holds 10000 titles at first; a longer answer is read completely.
TEST_F(ListTest, AnAnswerOfMoreThanTenThousandTitlesIsReadCompletely) {
  Ready();
  const std::size_t n = 20001;  // the array grows twice
  // AE titles 1.2.(16384 + i): the OID contents 2a, then the last arc in three base-128
  // octets (X.690 8.19.2).
  auto title = [](std::size_t i) {
    // Starting at 16384, 2 to the 14th, makes each arc up to the last, 36384, take exactly three
    // octets, as the format below requires. For i = 9999 the arc is 26383 and the octets are 81 ce
    // 0f: 1 * 16384 + 78 * 128 + 15.
    const std::size_t arc = 16384 + i;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x", static_cast<unsigned>(0x80 | (arc >> 14)),
                  static_cast<unsigned>(0x80 | ((arc >> 7) & 0x7f)),
                  static_cast<unsigned>(arc & 0x7f));
    return Tlv("06", std::string("2a") + buf);
  };
  std::string elements;
  elements.reserve(n * 14);
  for (std::size_t i = 0; i < n; ++i) elements += Tlv("30", title(i));
  sap_.reply(Ber(Tlv("a0", Tlv("31", elements))));
  AETNames::NS_Result match;
  OidArray list;
  EXPECT_EQ(TRUE, facade_->list_aetitles(O("1.2"), match, list, AETNames::initial_substring));
  EXPECT_EQ(AETNames::request_done, match);
  ASSERT_EQ(n, list.size());
  // Index 9999 is the last title that fits the array at first, 10000 the first that needs it to
  // grow, and 20000 the last of all. Titles lost or shifted by a growth would show here even if
  // the size were right.
  for (std::size_t i : {std::size_t(0), std::size_t(9999), std::size_t(10000), n - 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ("1.2." + std::to_string(16384 + i), list[i].text());
  }
}

// A list neither reads nor changes the cache: a cached title is listed by asking all the same.
TEST_F(ListTest, AListLeavesTheCacheAlone) {
  Ready();
  AETCache* rec = Preload(kAetA, kEntry1);
  // The answer names kAetB while kAetA is the cached title, so both directions are tested: the
  // cached title must not slip into the result, nor the listed one into the cache.
  sap_.reply(Ber(ListReply({kAetBBer})));
  AETNames::NS_Result match;
  OidArray list;
  EXPECT_EQ(TRUE, facade_->list_aetitles(O(kAetA), match, list, AETNames::initial_substring));
  EXPECT_EQ(1u, sap_.sent_count());
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(kAetB, list[0].text());
  EXPECT_EQ(rec, Cached(kAetA));
  EXPECT_EQ(nullptr, Cached(kAetB));
  EXPECT_EQ(1u, AETNames::get_num_entries());
}

}  // namespace
