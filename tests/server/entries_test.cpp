// The entries action: every entry in pages, in the index order, each page bounded by the
// request, the client's list limit and max_pdu.
#include "server_fixture.h"

#include <qxp/ber_writer.h>

#include <map>
#include <string>
#include <vector>

namespace srvtest {
namespace {

inline constexpr const char* kEntries = "820e2b06010401868c4d020202140909";
// [0] { SET {}, BOOLEAN FALSE }: no entry follows.
inline constexpr const char* kEmptyPage = "a0053100010100";

struct Step {
  const char* what;
  const char* action;
  std::string info;  // hex; "" for no action information
  const char* reply;
};

// EntriesArg: SEQUENCE { [0] IMPLICIT OID after OPTIONAL, [1] IMPLICIT INTEGER max OPTIONAL }.
Asn1Value EntriesArg(const Oid& after, std::uint64_t max) {
  BerWriter w;
  if (max != 0) w.unsigned64(max, Asn1Tag(ASN1_CONTEXT, 1));
  if (!after.empty()) w.primitive(Asn1Tag(ASN1_CONTEXT, 0), after);
  w.wrap(TAG_SEQ, 0);
  Asn1Value v;
  EXPECT_TRUE(Asn1Value::parse(w.finish(), v));
  return v;
}

struct Row {
  I32 vola;
  std::string value;  // hex
  bool operator==(const Row& o) const { return vola == o.vola && value == o.value; }
};

// Page: a page read back: [0] { SET { SEQUENCE { OID, INTEGER, OCTET STRING } ... }, BOOLEAN }.
struct Page {
  bool ok = false;
  std::vector<std::pair<std::string, Row>> entries;
  bool more = false;
};

Page ReadPage(const Message* m) {
  Page p;
  if (m == nullptr || m->kind != MK_RESULT || m->reply_info.tag() != Asn1Tag(ASN1_CONTEXT, 0)) {
    ADD_FAILURE() << "not a page: " << Reply(m);
    return p;
  }
  Asn1Value set, flag, el, a, b, c, end;
  EXPECT_TRUE(m->reply_info.first_component(set) && set.tag() == TAG_SET);
  EXPECT_TRUE(m->reply_info.next_component(set, flag) && flag.tag() == TAG_BOOL);
  EXPECT_TRUE(m->reply_info.next_component(flag, end) && end.empty());
  EXPECT_EQ(1u, flag.contents().size());
  p.more = flag.contents().size() == 1 && flag.contents().bytes()[0] != 0;
  for (bool ok = set.first_component(el); ok && el; ok = set.next_component(el, el)) {
    Oid o;
    I32 vola = 0;
    DataUnit value;
    EXPECT_TRUE(el.first_component(a) && a.decode_oid(o) && el.next_component(a, b) && b.decode_int(vola) &&
                el.next_component(b, c) && c.tag() == TAG_OCTSTR && c.decode_octets(value));
    p.entries.push_back({o.text(), Row{vola, value.hex()}});
  }
  p.ok = true;
  return p;
}

class EntriesTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    settings_.register_self = false;
  }
  // ListAll: every entry, page after page of at most `max`, checking that the pages follow
  // each other in order and that only the last says no more follow.
  std::vector<std::pair<std::string, Row>> ListAll(Peer& p, std::uint64_t max, std::size_t* pages) {
    std::vector<std::pair<std::string, Row>> all;
    Oid after;
    *pages = 0;
    for (int guard = 0; guard < 10000; ++guard) {
      const Message* m = Call(p, kEntries, EntriesArg(after, max));
      EXPECT_LE(p.raw.back().size(), settings_.max_pdu);
      const Page page = ReadPage(m);
      if (!page.ok) break;
      ++*pages;
      if (max != 0) {
        EXPECT_LE(page.entries.size(), max);
      }
      all.insert(all.end(), page.entries.begin(), page.entries.end());
      if (!page.more) break;
      EXPECT_FALSE(page.entries.empty()) << "a page that says more follow must make progress";
      if (page.entries.empty()) break;
      after = O(page.entries.back().first.c_str());
    }
    return all;
  }
  // Model: what the store holds, in index order.
  std::vector<std::pair<std::string, Row>> Model() const {
    std::vector<std::pair<std::string, Row>> out;
    for (const auto& kv : server_->store_entries().index())
      out.push_back({kv.first.text(), Row{kv.second.vola, kv.second.value.hex()}});
    return out;
  }
};

TEST_F(EntriesTest, AnEmptyStoreAnswersAnEmptyLastPage) {
  Start();
  Peer& p = Connect();
  // [0] { SET {}, BOOLEAN FALSE }, with and without the optional components.
  EXPECT_EQ(kEmptyPage, CallReply(p, kEntries, Ber("3000")));
  EXPECT_EQ(kEmptyPage, CallReply(p, kEntries, EntriesArg(O(kAetA), 5)));
}

TEST_F(EntriesTest, APageHoldsTheEntriesInTheFormOfAList) {
  Start();
  Peer& p = Connect();
  EXPECT_EQ("020100", CallReply(p, kSet, Ber(kSetA0)));
  EXPECT_EQ("020100", CallReply(p, kSet, Ber(kSetB5)));
  // The SET of the list of A and B (kListAB), then BOOLEAN FALSE.
  const std::string set_ab = std::string(kListAB).substr(4);
  EXPECT_EQ("a071" + set_ab + "010100", CallReply(p, kEntries, Ber("3000")));
  // After A: B alone; after B, or after a title between them that has no entry: what follows.
  EXPECT_EQ(1u, ReadPage(Call(p, kEntries, EntriesArg(O(kAetA), 0))).entries.size());
  EXPECT_EQ(kAetB, ReadPage(Call(p, kEntries, EntriesArg(O((std::string(kAetA) + ".9").c_str()), 0)))
                       .entries.at(0)
                       .first);
  EXPECT_EQ(kEmptyPage, CallReply(p, kEntries, EntriesArg(O(kAetB), 0)));
  // A page of one says that more follow.
  const Page first = ReadPage(Call(p, kEntries, EntriesArg(Oid(), 1)));
  ASSERT_EQ(1u, first.entries.size());
  EXPECT_EQ(kAetA, first.entries[0].first);
  EXPECT_TRUE(first.more);
}

TEST_F(EntriesTest, PagesFollowedToTheEndGiveEveryEntryOnce) {
  settings_.max_pdu = 8192;
  settings_.max_output = 65536;
  Start();
  Peer& p = Connect();
  // Titles of one and of several arcs past a prefix, persistent and volatile, values from
  // empty to near the value limit, so that the pages are cut by count and by size.
  for (int i = 0; i < 40; ++i) {
    const std::string title = std::string(kAetA) + "." + std::to_string(i % 7) + "." + std::to_string(i);
    const std::size_t size = i % 5 == 0 ? server_->value_limit() - i : static_cast<std::size_t>(i * 13);
    Put(p, title.c_str(), i % 3 == 0 ? NS_VOLA_VOLATILE : i, DataUnit(size, nullptr).hex().c_str());
  }
  struct Case {
    const char* what;
    std::uint64_t max;
    std::size_t min_pages;
  } cases[] = {{"no bound asked: cut by max_pdu", 0, 4}, {"3 a page", 3, 14}, {"a page of one", 1, 40},
               {"a bound above the entries", 1000, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t pages = 0;
    EXPECT_EQ(Model(), ListAll(p, c.max, &pages));
    EXPECT_GE(pages, c.min_pages);
  }
}

TEST_F(EntriesTest, APageIsBoundedByTheTitlesTheClientTakes) {
  Start();
  Peer& p = Connect();
  DataUnit burst;
  for (int i = 0; i < 10050; ++i)
    burst.append(Request(1000 + i, kSet, SetArg(O((std::string(kAetA) + "." + std::to_string(i)).c_str()),
                                                NS_VOLA_VOLATILE, Hex("00")), false));
  for (std::size_t at = 0; at < burst.size();) {  // within the PDU and outstanding bounds
    const std::size_t n = std::min<std::size_t>(burst.size() - at, 400 * 60);
    ASSERT_TRUE(p.Send(burst.fragment(at, n).copy()));
    at += n;
    DispatchUntil([] { return false; }, 5);
  }
  ASSERT_TRUE(DispatchUntil([&] { return server_->store().size() >= 10050; }));
  // A client that declared nothing takes 10000 titles in one answer: the rest on a second page.
  const Page first = ReadPage(Call(p, kEntries, Ber("3000")));
  EXPECT_EQ(10000u, first.entries.size());
  EXPECT_TRUE(first.more);
  const Page second = ReadPage(Call(p, kEntries, EntriesArg(O(first.entries.back().first.c_str()), 0)));
  EXPECT_EQ(50u, second.entries.size());
  EXPECT_FALSE(second.more);
}

TEST_F(EntriesTest, UnreadableArgumentsAreInvalidAndChangeNothing) {
  Start();
  Peer& p = Connect();
  Put(p, kAetA, 0, kEntry1);
  const Step cases[] = {
      {"no argument", kEntries, "", "ROER 15"},
      {"NULL", kEntries, "0500", "ROER 15"},
      {"a SET", kEntries, "3100", "ROER 15"},
      {"an empty title", kEntries, "30028000", "ROER 15"},
      {"a title that is not an OID", kEntries, "3003800180", "ROER 15"},
      {"a constructed title", kEntries, "3007a00506032a0304", "ROER 15"},
      {"a universal OID", kEntries, "300506032a0304", "ROER 15"},
      {"max 0", kEntries, "3003810100", "ROER 15"},
      {"max negative", kEntries, "30038101ff", "ROER 15"},
      {"max not minimal", kEntries, "300481020001", "ROER 15"},
      {"max before after", kEntries, "3008810101 80032a0304", "ROER 15"},
      {"a third component", kEntries, "3003820100", "ROER 15"},
      {"after twice", kEntries, "300a80032a030480032a0305", "ROER 15"},
  };
  for (const Step& s : cases) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.reply, CallReply(p, s.action, s.info.empty() ? Asn1Value() : Ber(s.info)));
  }
  // The client goes on being served.
  EXPECT_EQ(1u, ReadPage(Call(p, kEntries, Ber("3000"))).entries.size());
}

TEST_F(EntriesTest, AnEntryStoredUnderALargerLimitIsRefusedNotSkipped) {
  settings_.max_pdu = 65536;
  Start();
  Peer& p = Connect();
  Put(p, kAetA, 0, DataUnit(20000, nullptr).hex().c_str());
  Put(p, kAetB, 0, kEntry1);
  server_.reset();
  settings_.max_pdu = 8192;
  settings_.max_output = 65536;
  Start();
  Peer& q = Connect();
  // The first entry cannot travel in any page: the listing says so rather than leaving it out.
  EXPECT_EQ("ROER 20", CallReply(q, kEntries, Ber("3000")));
  EXPECT_EQ(kAetB, ReadPage(Call(q, kEntries, EntriesArg(O(kAetA), 0))).entries.at(0).first);
}

}  // namespace
}  // namespace srvtest
