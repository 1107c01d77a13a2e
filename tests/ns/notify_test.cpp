// Change notifications: every kind of change and where it is found in the event information,
// the malformed notifications that leave the cache alone, the trace on cmip_info and cmip_debug,
// and notifications that arrive inside the wait of a get.
#include "client_fixture.h"

using namespace nstest;

namespace {

// Event information: [8] { SET { SEQUENCE { attribute id, [1] old value, [2] new value } }, ... },
// each value { OBJECT IDENTIFIER aet, INTEGER vola, OCTET STRING entry value | NULL }.
const std::string kAttrId = "0603550401";
std::string Value(const char* tag, const std::string& aet_ber, const std::string& vola,
                  const char* entry) {
  return Tlv(tag, aet_ber + Tlv("02", vola) + (entry != nullptr ? Tlv("04", entry) : "0500"));
}
std::string Old(const std::string& aet, const char* entry, const std::string& vola = "00") {
  return Value("a1", aet, vola, entry);
}
std::string New(const std::string& aet, const char* entry, const std::string& vola = "01") {
  return Value("a2", aet, vola, entry);
}
std::string Change(const std::string& components) {
  return Tlv("31", Tlv("30", kAttrId + components));
}
std::string Event(const std::string& changes) { return Tlv("a8", changes); }

const std::string A = kAetABer, B = kAetBBer;

// Open, Close: the lines before and after the changes of a notification on cmip_info, with the
// cache's counters at the time.
std::string Counters(const char* mark, int count, int high) {
  return std::string("NS-entry_changed") + mark + " count=" + std::to_string(count) +
         ", high=" + std::to_string(high) + ", low=0\n";
}
std::string Open(int count, int high) { return Counters(">>", count, high); }
std::string Close(int count, int high) { return Counters("<<", count, high); }
std::string Line(const char* kind, const char* aet) {
  return std::string("NS-entry_changed: ") + kind + " aet " + aet + "\n";
}

class NotifyTest : public ClientTest {
 protected:
  void Notify(AETNames& f, const std::string& event_hex) {
    Message* msg = Message::new_message(MT_EVENT_REPORT);
    ASSERT_NE(nullptr, msg);
    msg->event_info = Ber(event_hex);
    f.process_ns_event(msg);
    Message::delete_message(msg);
  }
  // Records: the cache's records in queue order, as "A entry1 0" (title, value, persistence).
  static std::string Records() {
    std::string out;
    for (QueueElem* e = AETCache::p_q->head(); e != nullptr; e = AETCache::p_q->next(e)) {
      AETCache* rec = static_cast<AETCache*>(e);
      std::string title = rec->get_aet().text(), value = rec->get_data().hex();
      if (title == kAetA) title = "A";
      if (title == kAetB) title = "B";
      if (value == kEntry1) value = "entry1";
      if (value == kEntry2) value = "entry2";
      if (value == kEntry3) value = "entry3";
      if (!out.empty()) out += ", ";
      out += title + " " + value + " " + std::to_string(static_cast<I32>(rec->get_vola_type()));
    }
    return out;
  }
  // Outcome: what a notification did: the exceptions raised on the way (each discarded with its
  // scope), the cache's records afterwards and the trace on cmip_info.
  struct Outcome {
    std::vector<std::string> raised;
    std::string records;
    std::string trace;
  };
  // NotifyOver: `event` handed to the fixture's facade over a fresh cache, holding A (entry1,
  // persistence 0) when `a_cached`, while the caller has an exception pending, which stays.
  Outcome NotifyOver(const std::string& event, bool a_cached) {
    ResetCache(nullptr);
    if (a_cached) Preload(kAetA, kEntry1);
    trace_.clear();
    ::exception->clear();
    Exception::set(new InvalidX("caller's"));
    Outcome out;
    {
      RaiseLog log;
      Notify(*facade_, event);
      out.raised = log.raised();
    }
    out.records = Records();
    out.trace = trace_.text("cmip_info");
    EXPECT_EQ("InvalidX: caller's", PendingText());
    ExpectCacheConsistent();
    return out;
  }
};

TEST_F(NotifyTest, EveryKindOfChangeAndWhereItIsRead) {
  Ready();
  cmip_info.set_enabled(true);
  struct Row {
    const char* name;
    bool a_cached;  // A cached beforehand with entry1, persistence 0
    std::string event;
    std::string records;  // afterwards, in queue order
    std::string trace;
  } rows[] = {
      // Update: the record takes the new value; its persistence stays.
      {"update", true, Event(Change(Old(A, kEntry1) + New(A, kEntry2))), "A entry2 0",
       Open(1, 1) + Line("Update", kAetA) + Close(1, 1)},
      {"update of an uncached title", false, Event(Change(Old(A, kEntry1) + New(A, kEntry2))), "",
       Open(0, 0) + Line("Update", kAetA) + Close(0, 0)},
      // Add: a record with the new value and the new persistence.
      {"add", false, Event(Change(Old(A, nullptr) + New(A, kEntry1))), "A entry1 1",
       Open(0, 0) + Line("Add", kAetA) + Close(1, 1)},
      {"add with a new value only", false, Event(Change(New(A, kEntry1))), "A entry1 1",
       Open(0, 0) + Line("Add", kAetA) + Close(1, 1)},
      // One record per AE title: the newer value replaces the cached one.
      {"add of a cached title", true, Event(Change(New(A, kEntry3, "02"))), "A entry3 2",
       Open(1, 1) + Line("Add", kAetA) + Close(1, 1)},
      // Delete: whatever the old value, when there is no new one.
      {"delete", true, Event(Change(Old(A, kEntry1) + New(A, nullptr))), "",
       Open(1, 1) + Line("Delete", kAetA) + Close(0, 1)},
      {"delete without either value", true, Event(Change(Old(A, nullptr) + New(A, nullptr))), "",
       Open(1, 1) + Line("Delete", kAetA) + Close(0, 1)},
      {"delete with an old value only", true, Event(Change(Old(A, kEntry1))), "",
       Open(1, 1) + Line("Delete", kAetA) + Close(0, 1)},
      {"delete of an uncached title", false, Event(Change(New(A, nullptr))), "",
       Open(0, 0) + Line("Delete", kAetA) + Close(0, 0)},
      // The AE title is taken from the value read last.
      {"title from the new value", true, Event(Change(Old(B, kEntry1) + New(A, kEntry3))),
       "A entry3 0", Open(1, 1) + Line("Update", kAetA) + Close(1, 1)},
      {"title from the old value read after the new", true,
       Event(Change(New(A, kEntry3) + Old(B, kEntry1))), "A entry1 0",
       Open(1, 1) + Line("Update", kAetB) + Close(1, 1)},
      {"two new values: the later one counts", false,
       Event(Change(New(A, kEntry1, "01") + New(A, kEntry3, "03"))), "A entry3 3",
       Open(0, 0) + Line("Add", kAetA) + Close(1, 1)},
      {"a value tagged [3] is ignored", false,
       Event(Change(Value("a3", A, "00", nullptr) + New(A, kEntry1))), "A entry1 1",
       Open(0, 0) + Line("Add", kAetA) + Close(1, 1)},
      {"a fourth component is never read", false,
       Event(Change(Old(A, nullptr) + New(A, kEntry1) + New(B, kEntry3))), "A entry1 1",
       Open(0, 0) + Line("Add", kAetA) + Close(1, 1)},
      {"only the first element of a SET", false,
       Event(Tlv("31", Tlv("30", kAttrId + New(A, kEntry1)) + Tlv("30", kAttrId + New(B, kEntry1)))),
       "A entry1 1", Open(0, 0) + Line("Add", kAetA) + Close(1, 1)},
      {"components that are not SETs are skipped", false,
       Event("0500" + Change(New(A, kEntry1))), "A entry1 1",
       Open(0, 0) + Line("Add", kAetA) + Close(1, 1)},
      {"a SET at the fourth position is never read", false,
       Event("0500" "0201ff" "3000" + Change(New(A, kEntry1))), "", Open(0, 0) + Close(0, 0)},
      {"three changes, in order", true,
       Event(Change(New(B, kEntry1)) + Change(Old(A, kEntry1) + New(A, kEntry2)) +
             Change(Old(B, kEntry1))),
       "A entry2 0",
       Open(1, 1) + Line("Add", kAetB) + Line("Update", kAetA) + Line("Delete", kAetB) +
           Close(1, 2)},
      // The server's notifications carry the change's revision, [4] IMPLICIT INTEGER, after the
      // change in its SET; a revision beside the SET is stepped over too.
      {"the revision after the change in its SET", true,
       Event(Tlv("31", Tlv("30", kAttrId + Old(A, kEntry1) + New(A, kEntry2)) + Tlv("84", "010000000007"))),
       "A entry2 0", Open(1, 1) + Line("Update", kAetA) + Close(1, 1)},
      {"the revision after the SET", true,
       Event(Change(Old(A, kEntry1) + New(A, kEntry2)) + Tlv("84", "010000000007")), "A entry2 0",
       Open(1, 1) + Line("Update", kAetA) + Close(1, 1)},
      {"a revision ahead of the change", false, Event(Tlv("84", "7fffffffffffffff") + Change(New(A, kEntry1))),
       "A entry1 1", Open(0, 0) + Line("Add", kAetA) + Close(1, 1)},
      {"an empty AE title skips the change", false, Event(Change(New("0600", kEntry1))), "",
       Open(0, 0) + Close(0, 0)},
      {"an empty notification", true, Event(""), "A entry1 0", Open(1, 1) + Close(1, 1)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Outcome o = NotifyOver(r.event, r.a_cached);
    EXPECT_EQ(r.records, o.records);
    EXPECT_EQ(r.trace, o.trace);
    EXPECT_TRUE(o.raised.empty());
  }
  ::exception->clear();
  EXPECT_EQ(0u, sap_.sent_count());
}

// Notifications that cannot be read, position by position: the exceptions raised on the way
// (each discarded with its scope), what was still applied, and the missing closing line. The
// caller's pending exception is untouched.
TEST_F(NotifyTest, MalformedNotificationsEndWithoutTheClosingLine) {
  Ready();
  cmip_info.set_enabled(true);
  const std::string info_failed =
      Failed("InvalidX", "parse_chg_info(chgdef, aet_asn, oldvola, newvola, oldval, newval)");
  const std::string new_failed = Failed("InvalidX", "parse_chg_comp(comp, aet, newvola, newval)");
  const std::string old_failed = Failed("InvalidX", "parse_chg_comp(comp, aet, oldvola, oldval)");
  struct Row {
    const char* name;
    std::string event;
    std::vector<std::string> raised;
    std::string records;  // A is cached beforehand with entry1, persistence 0
    std::string trace;    // after the opening line
  } rows[] = {
      {"event information primitive", "8800",
       {Failed("InvalidX", "chginfo.first_component(chgdef)")}, "A entry1 0", ""},
      {"event information cut short after a change", Event(Change(New(B, kEntry1)) + "3105"),
       {Failed("InvalidX", "chginfo.next_component(chgdef,chgdef)")}, "A entry1 0, B entry1 1",
       Line("Add", kAetB)},
      {"a SET cut short", Event("31023005"),
       {Failed("InvalidX", "chgdef.first_component(complete)"), info_failed}, "A entry1 0", ""},
      {"an empty SET", Event("3100"),
       {Failed("InvalidX", "complete.first_component(comp)"), info_failed}, "A entry1 0", ""},
      {"a primitive element", Event(Tlv("31", "0400")),
       {Failed("InvalidX", "complete.first_component(comp)"), info_failed}, "A entry1 0", ""},
      {"the element's second component cut short", Event(Tlv("31", Tlv("30", kAttrId + "a105"))),
       {Failed("InvalidX", "complete.next_component(comp, comp)"), info_failed}, "A entry1 0", ""},
      {"the new value's AE title cut short", Event(Change(Tlv("a2", "0605"))),
       {Failed("InvalidX", "cacheval.first_component(aet)"), new_failed, info_failed},
       "A entry1 0", ""},
      {"a primitive new value", Event(Change("8200")),
       {Failed("InvalidX", "cacheval.first_component(aet)"), new_failed, info_failed},
       "A entry1 0", ""},
      {"the flag cut short", Event(Change(Tlv("a2", A + "0205"))),
       {Failed("InvalidX", "cacheval.next_component(aet, vola_asn)"), new_failed, info_failed},
       "A entry1 0", ""},
      {"the flag rejected", Event(Change(Tlv("a2", A + "0200" + Tlv("04", kEntry2)))),
       {Failed("InvalidX", "vola_asn.decode_int((I32 &)vola)"), new_failed, info_failed},
       "A entry1 0", ""},
      {"no flag", Event(Change(Tlv("a2", A))),
       {Failed("InvalidX", "vola_asn.decode_int((I32 &)vola)"), new_failed, info_failed},
       "A entry1 0", ""},
      {"the value cut short", Event(Change(Tlv("a2", A + "020100" + "0405"))),
       {Failed("InvalidX", "cacheval.next_component(vola_asn, data_asn)"), new_failed,
        info_failed},
       "A entry1 0", ""},
      {"a value constructed from an INTEGER", Event(Change(Tlv("a2", A + "020100" + "2403020100"))),
       {Failed("InvalidX", "data_asn.decode_octets(*p_val)"), new_failed, info_failed},
       "A entry1 0", ""},
      {"no value component", Event(Change(Tlv("a2", A + "020100"))),
       {Failed("InvalidX", "data_asn.decode_octets(*p_val)"), new_failed, info_failed},
       "A entry1 0", ""},
      {"the old value unreadable", Event(Change(Tlv("a1", "0605") + New(A, nullptr))),
       {Failed("InvalidX", "cacheval.first_component(aet)"), old_failed, info_failed},
       "A entry1 0", ""},
      {"a constructed AE title", Event(Change(New("2600", kEntry2))),
       {Failed("InvalidX", "aet_asn.decode_oid(aet)")}, "A entry1 0", ""},
      {"a malformed AE title", Event(Change(New("06022b86", kEntry2))),
       {Failed("InvalidX", "aet_asn.decode_oid(aet)")}, "A entry1 0", ""},
      // A change without any value names no AE title: it must not act on the title of the
      // change before it (here a Delete of B).
      {"a change without values after an add", Event(Change(New(B, kEntry1)) + Change("")),
       {Failed("InvalidX", "aet_asn.decode_oid(aet)")}, "A entry1 0, B entry1 1",
       Line("Add", kAetB)},
      // A failed position does not stop the later ones.
      {"a well-formed change after a malformed one",
       Event(Change(Tlv("a2", A + "0200")) + Change(New(B, kEntry3))),
       {Failed("InvalidX", "vola_asn.decode_int((I32 &)vola)"), new_failed, info_failed},
       "A entry1 0, B entry3 1", Line("Add", kAetB)},
      // The record keeps the new value although it does not decode.
      {"an update whose new value does not decode",
       Event(Change(Old(A, kEntry1) + New(A, "0500"))),
       {Failed("InvalidX", "a_data.tag() == TAG_SEQ")}, "A 0500 0", Line("Update", kAetA)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Outcome o = NotifyOver(r.event, true);
    EXPECT_EQ(r.raised, o.raised);
    EXPECT_EQ(r.records, o.records);
    EXPECT_EQ(Open(1, 1) + r.trace, o.trace);
  }
  ::exception->clear();
}

TEST_F(NotifyTest, AnAddAtTheBoundCreatesNothingAndEndsWithoutTheClosingLine) {
  Ready();
  ResetCache("1");
  Preload(kAetB, kEntry3);
  cmip_info.set_enabled(true);
  RaiseLog log;
  Notify(*facade_, Event(Change(New(A, kEntry1)) + Change(Old(B, kEntry3))));
  EXPECT_EQ(std::vector<std::string>{"ResourceLimX: "}, log.raised());
  EXPECT_EQ(nullptr, cur_except);
  EXPECT_EQ("", Records()) << "the refused Add, then the Delete that followed it";
  EXPECT_EQ(Open(1, 1) + Line("Add", kAetA) + Line("Delete", kAetB), trace_.text("cmip_info"));
}

// An Update re-reads both addresses from the new value: an MPA address that the new value no
// longer carries is not handed out any more.
TEST_F(NotifyTest, AnUpdateReplacesBothDecodedAddresses) {
  Ready();
  Preload(kAetA, kEntry2);
  AETNames::NS_Result match;
  Address addr, mpa;
  ASSERT_EQ(TRUE, facade_->get_aetitle(O(kAetA), match, addr, &mpa));
  ASSERT_EQ(MpaAddr(), mpa);

  Notify(*facade_, Event(Change(Old(A, kEntry2) + New(A, kEntry3))));
  EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetA), match, addr, &mpa));
  Address expected = EntityAddr();
  expected.aval = DataUnit("10.0.0.9:7777");
  EXPECT_EQ(expected, addr);
  EXPECT_TRUE(mpa.empty()) << "the MPA address of the old value";
  EXPECT_EQ(0u, sap_.sent_count());
}

TEST_F(NotifyTest, TheWholeNotificationIsWrittenOnTheDebugChannel) {
  Ready();
  cmip_debug.set_enabled(true);
  Message* msg = Message::new_message(MT_EVENT_REPORT);
  msg->invoke_id = 42;
  msg->event_type = Ber("0603550402");
  msg->event_info = Ber(Event(Change(New(A, kEntry1))));
  facade_->process_ns_event(msg);
  EXPECT_EQ(msg->text(), trace_.text("cmip_debug"));
  EXPECT_NE(std::string::npos, trace_.text("cmip_debug").find("event info"));
  Message::delete_message(msg);
  EXPECT_EQ("", trace_.text("cmip_info")) << "the info channel is off";
  EXPECT_NE(nullptr, Cached(kAetA));
}

// Before any implementation with an access point made the cache, a notification changes
// nothing and breaks nothing.
TEST_F(NotifyTest, WithoutACacheANotificationChangesNothing) {
  AETNames f;
  InitOn(f, nullptr);
  ASSERT_EQ(nullptr, AETNamesImpl::p_aet_cache);
  cmip_info.set_enabled(true);
  RaiseLog log;
  Notify(f, Event(Change(New(A, kEntry1)) + Change(Old(A, kEntry1) + New(A, kEntry2)) +
                  Change(Old(A, kEntry1))));
  EXPECT_EQ(std::vector<std::string>{"ResourceLimX: "}, log.raised());
  EXPECT_EQ(nullptr, cur_except);
  EXPECT_EQ(Open(0, 0) + Line("Add", kAetA) + Line("Update", kAetA) + Line("Delete", kAetA),
            trace_.text("cmip_info"));
  EXPECT_EQ(0u, AETNames::get_num_entries());
}

// An Add for a cached AE title replaces the record: not refused at the bound, the count
// unchanged, the newer value and persistence, the record at the tail of the queue.
TEST_F(NotifyTest, AnAddForACachedTitleReplacesItsRecordEvenAtTheBound) {
  Ready();
  ResetCache("2");
  Preload(kAetA, kEntry1);
  Preload(kAetB, kEntry1);
  cmip_info.set_enabled(true);
  RaiseLog log;
  Notify(*facade_, Event(Change(Old(A, nullptr) + New(A, kEntry3, "05"))));
  EXPECT_TRUE(log.raised().empty());
  EXPECT_EQ("B entry1 0, A entry3 5", Records());
  EXPECT_EQ(2u, AETNames::get_num_entries());
  EXPECT_EQ(2u, AETNames::get_high_number());
  EXPECT_EQ(Open(2, 2) + Line("Add", kAetA) + Close(2, 2), trace_.text("cmip_info"));
  ExpectCacheConsistent();
}

// A get whose wait sees an Add for the same AE title: the get's answer arrives later and
// replaces the notification's record, so one record remains, with the get's value, at the tail;
// the full cache does not refuse the replacement.
TEST_F(NotifyTest, AnAddDuringTheWaitOfAGetForTheSameTitle) {
  Ready();
  ResetCache("2");
  Preload(kAetB, kEntry1);
  cmip_info.set_enabled(true);
  sap_.reply(Ber(GetReply(A, "00", kEntry2)), [&] {
    Notify(*facade_, Event(Change(New(A, kEntry3))));
    EXPECT_EQ("B entry1 0, A entry3 1", Records());
  });
  AETNames::NS_Result match;
  DataUnit data;
  AETNames::PersistType vola = AETNames::volatile_entry;
  AETCache* rec = nullptr;
  EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetA), match, data, &vola));
  EXPECT_EQ(AETNames::match_found, match);
  EXPECT_EQ(kEntry2, data.hex());
  EXPECT_EQ(AETNames::persistent, vola);
  EXPECT_EQ("B entry1 0, A entry2 0", Records());
  EXPECT_EQ(2u, AETNames::get_num_entries());
  EXPECT_EQ(2u, AETNames::get_high_number());
  ExpectCacheConsistent();
  // The record the get hands out is the one in the cache.
  EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetA), match, rec));
  EXPECT_EQ(Cached(kAetA), rec);
  EXPECT_EQ(Open(1, 1) + Line("Add", kAetA) + Close(2, 2), trace_.text("cmip_info"));
  EXPECT_EQ(1u, sap_.sent_count());
}

// A Delete that arrives while a get for the same title waits cannot take the get's answer away.
TEST_F(NotifyTest, ADeleteDuringTheWaitOfAGetForTheSameTitle) {
  Ready();
  sap_.reply(Ber(GetReply(A, "01", kEntry1)),
             [&] { Notify(*facade_, Event(Change(Old(A, kEntry3) + New(A, nullptr)))); });
  AETNames::NS_Result match;
  Address addr;
  EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetA), match, addr));
  EXPECT_EQ(EntityAddr(), addr);
  EXPECT_EQ("A entry1 1", Records());
}

}  // namespace
