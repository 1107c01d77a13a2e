// The name server's actions, their reply forms and errors, list matching, and the change
// notifications.
#include "server_fixture.h"

#include <qxp/ber_writer.h>

#include <qxp/props.h>

#include <cstdio>
#include <string>
#include <vector>

namespace srvtest {
namespace {

// ListTitles: the titles of a list reply [0] { SET { SEQUENCE { OID, ... } ... } }, in order.
std::vector<std::string> ListTitles(const Message* m) {
  std::vector<std::string> out;
  if (m == nullptr || m->kind != MK_RESULT || m->reply_info.tag() != Asn1Tag(ASN1_CONTEXT, 0)) {
    out.push_back("not a list: " + Reply(m));
    return out;
  }
  Asn1Value set, el, oid;
  EXPECT_TRUE(m->reply_info.first_component(set));
  EXPECT_EQ(TAG_SET, set.tag());
  for (bool ok = set.first_component(el); ok && el; ok = set.next_component(el, el)) {
    Oid o;
    EXPECT_TRUE(el.first_component(oid) && oid.decode_oid(o));
    out.push_back(o.text());
  }
  return out;
}

// LongTitle: an OID of 601 octets.
Oid LongTitle() {
  std::string t = "1.3";
  for (int i = 0; i < 600; ++i) t += ".1";
  return O(t.c_str());
}

struct Step {
  const char* what;
  const char* action;
  std::string info;  // hex; "" for no action information
  const char* reply;
};

TEST_F(ServerTest, EveryActionAnswersInItsReplyForm) {
  Start();
  Peer& p = Connect();
  const std::string prefix = HexOf(ListArg(O("1.3.6.1.4.1.99917.2.2.2.14.10.0.0"), 0));
  const std::string suffix = HexOf(ListArg(O("2.40.16.1"), 2));
  const Step steps[] = {
      {"get of an unknown title", kGet, kGetA, kNotFound},
      {"set creating", kSet, kSetA0, "020100"},
      {"get finding it", kGet, kGetA, kGetAFound},
      {"set replacing", kSet, kSetA0, "020103"},
      {"set with an OCTET STRING value", kSet, kSetB5, "020100"},
      {"list by prefix", kList, prefix, kListAB},
      {"list by suffix", kList, suffix, kListAB},
      {"list matching nothing", kList, HexOf(ListArg(O("1.2.999"), 0)), kEmptyList},
      {"delete", kDel, kGetA, "020100"},
      {"delete of a deleted entry", kDel, kGetA, "020102"},
      {"get after the delete", kGet, kGetA, kNotFound},
      {"update action", kUpdate, kGetA, "ROER 9"},
      {"unknown action", "82022a03", kGetA, "ROER 9"},
      {"list any-substring", kList, HexOf(ListArg(O("2.40.16.1"), 1)), "ROER 15"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.reply, CallReply(p, s.action, s.info.empty() ? Asn1Value() : Ber(s.info)));
  }
  // A result names the object and the action it answers.
  const Message* m = Call(p, kGet, Ber(kGetA));
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(kNsOc, HexOf(m->object_class));
  EXPECT_EQ(kNsOi, HexOf(m->object_instance));
  EXPECT_EQ(kGet, HexOf(m->action_type));
}

// A get whose answer cannot be built (memory for its buffer cannot be had) is answered with
// processingFailure rather than left to the client's deadline, and the next get is answered.
bool RefuseLarge(std::size_t bytes) { return bytes < 150; }

TEST_F(ServerTest, AGetWhoseAnswerCannotBeBuiltIsAnsweredWithAFailure) {
  Start();
  Peer& p = Connect();
  ASSERT_EQ("020100", CallReply(p, kSet, Ber(kSetA0)));
  ASSERT_TRUE(p.Send(Request(99, kGet, Ber(kGetA))));
  const DataUnit::AllocHook before = DataUnit::set_alloc_hook(RefuseLarge);
  const Message* m = p.Wait(99);
  DataUnit::set_alloc_hook(before);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(MK_ERROR, m->kind);
  EXPECT_EQ(CMIP_ERR_PROCESSING_FAILURE, m->error_code);
  EXPECT_EQ(kGetAFound, CallReply(p, kGet, Ber(kGetA)));
}

// LongForm: the same PDU with its outer length one octet longer than its shortest form (81 L for
// L, 82 00 L for 81 L): valid BER, not the layout the library writes.
DataUnit LongForm(const DataUnit& pdu) {
  EXPECT_LE(pdu[1], 0x81);
  DataUnit out;
  const bool one = pdu[1] < 0x80;
  const Octet head[4] = {pdu[0], static_cast<Octet>(one ? 0x81 : 0x82), static_cast<Octet>(one ? pdu[1] : 0), pdu[2]};
  out.append(head, one ? 3 : 4);
  out.append(pdu.bytes() + (one ? 2 : 3), pdu.size() - (one ? 2 : 3));
  return out;
}

// A get in the library's own layout and the same get in another valid BER layout (a long-form
// outer length) are answered byte for byte alike, found or not, well-formed or not.
TEST_F(ServerTest, AGetIsAnsweredAlikeWhateverItsLayout) {
  Start();
  Peer& p = Connect();
  Put(p, kAetA, 0, kEntry1);
  const char* const infos[] = {kGetA, kGetB, "3003060100",
                               "30020500"};
  I32 id = 500;
  for (const char* info : infos) {
    SCOPED_TRACE(info);
    const DataUnit lib = Request(id, kGet, Ber(info));
    std::vector<DataUnit> answers;
    for (const DataUnit& pdu : {lib, LongForm(lib)}) {
      p.raw.clear();
      ASSERT_TRUE(p.Send(pdu));
      ASSERT_TRUE(DispatchUntil([&] { return !p.raw.empty(); }));
      answers.push_back(p.raw.back());
    }
    EXPECT_EQ(answers[0].hex(), answers[1].hex());
    ++id;
  }
}

// Sets likewise: each in the library's layout and in a long-form one, from the same state (the
// entries are deleted in between), get the same answer byte for byte.
TEST_F(ServerTest, ASetIsAnsweredAlikeWhateverItsLayout) {
  settings_.max_value = 40;
  Start();
  Peer& p = Watching();
  auto answer = [&](I32 id) {
    DataUnit bytes;
    const Message* m = p.Response(id);
    if (m != nullptr) {
      EXPECT_TRUE(cmip_encode(*m, bytes));
    }
    return bytes.hex();
  };
  const std::string big(41, 'x');
  const Asn1Value infos[] = {Ber(kSetA0), Ber(kSetB5), SetArg(O(kAetA), -7, DataUnit(big.c_str())),
                             Ber("301b06142b06010401868c4d0202020e0a000007022810010201000400"),
                             Ber("301906142b06010401868c4d0202020e0a0000070228100102010a")};
  I32 id = 700;
  for (const Asn1Value& info : infos) {
    SCOPED_TRACE(HexOf(info));
    std::string first;
    std::vector<std::string> first_events;
    for (int form = 0; form < 2; ++form) {
      const DataUnit lib = Request(id, kSet, info);
      ASSERT_TRUE(p.Send(form == 0 ? lib : LongForm(lib)));
      ASSERT_TRUE(p.Wait(id));
      // The change it notified (the writer has it with its answer).
      if (form == 0) {
        first = answer(id);
        first_events = p.Events();
      } else {
        EXPECT_EQ(first, answer(id));
        EXPECT_EQ(first_events, p.Events());
      }
      p.got.clear();
      Call(p, kDel, Ber(kGetA));
      Call(p, kDel, Ber(kGetB));
      p.got.clear();
    }
    ++id;
  }
}

TEST_F(ServerTest, UnreadableArgumentsAreRefusedAndChangeNothing) {
  Start();
  Peer& p = Watching();
  const std::string title = kAetABer;
  const Step cases[] = {
      {"set of a title alone", kSet, "3016" + title, "020101"},
      {"set with an INTEGER value", kSet, "301c" + title + "020100020101", "020101"},
      {"set with an OCTET STRING flag", kSet, "301c" + title + "040100" + "1901aa", "020101"},
      {"set with a component too many", kSet, "301e" + title + "020100" + "1901aa" + "0500", "020101"},
      {"set of an empty OID", kSet, "3008060002010019" "01aa", "020101"},
      {"set as a SET", kSet, "311c" + title + "020100" + "1901aa", "020101"},
      {"set with a five-octet flag", kSet, "3020" + title + "02050100000000" + "1901aa", "020101"},
      {"set without action information", kSet, "", "020101"},
      {"set of a title over 512 octets", kSet, HexOf(SetArg(LongTitle(), 0, Hex(kEntry1))), "020101"},
      {"delete of an INTEGER", kDel, "3003020101", "020101"},
      {"delete of a constructed OID", kDel, "3018" "2616" + title, "020101"},
      {"get of an INTEGER", kGet, "3003020101", "ROER 15"},
      {"get without action information", kGet, "", "ROER 15"},
      {"get with a component too many", kGet, "3018" + title + "0500", "ROER 15"},
      {"list of an INTEGER", kList, "ab05a003020101", "ROER 15"},
      {"list of two OIDs", kList, "ab0ca00a06032a0304 06032a0305", "ROER 15"},
      {"list of an empty OID", kList, "ab04a0020600", "ROER 15"},
      {"list under [12]", kList, "ac07a00506032a0304", "ROER 15"},
      {"list primitive [11]", kList, "8b00", "ROER 15"},
      {"list with two filters", kList, "ab0ea00506032a0304a20506032a0304", "ROER 15"},
  };
  for (const Step& s : cases) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.reply, CallReply(p, s.action, s.info.empty() ? Asn1Value() : Ber(s.info)));
  }
  EXPECT_EQ(kNotFound, CallReply(p, kGet, Ber(kGetA)));
  EXPECT_EQ(0u, server_->store().size() - server_->store().volatile_count());
  EXPECT_TRUE(p.Events().empty());
}

TEST_F(ServerTest, WrongObjectIsRefusedWithTheErrorNamingIt) {
  Start();
  Peer& p = Connect();
  struct Case {
    const char* what;
    const char* oc;
    const char* oi;
    I32 error;
  } cases[] = {
      {"another class", "80022a03", kNsOi, 0},
      {"the class in local form", "810105", kNsOi, 0},
      // [2] { SET { SEQUENCE { OID 1.2.3.4, GraphicString "not_the_server" } } }
      {"another instance", kNsOc, "a2193117301506032a0304190e6e6f745f7468655f736572766572", 1},
      {"a non-specific instance", kNsOc, "830100", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const I32 id = next_id_++;
    ASSERT_TRUE(p.Send(Request(id, kGet, Ber(kGetA), true, c.oc, c.oi)));
    const Message* m = p.Wait(id);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(MK_ERROR, m->kind);
    EXPECT_EQ(c.error, m->error_code);
    // The parameter is what was not found.
    EXPECT_EQ(c.error == 0 ? c.oc : c.oi, HexOf(m->error_info));
  }
}

TEST_F(ServerTest, ListMatchesWholeArcs) {
  Start();
  Peer& p = Connect();
  const char* titles[] = {"1.2",       "1.2.5",   "1.23",    "1.23.2",  "1.2.3.4", "1.2.130.3",
                          "2.3",       "1.2.3",   "1.22.3",  "2.5.2.3", "1.3.6.1.4.1.99917.2.2.2.14.127.0.0.1.2.40.3.0",
                          "1.3.6.1.4.1.99917.2.2.2.14.127.0.0.1.12.40.3.0",
                          "1.3.6.1.4.1.99917.2.2.2.14.127.0.0.1.2.41.3.0", "1.2.4000000000.3", "2.4000000000.3"};
  for (const char* t : titles) Put(p, t, 0, kEntry1);
  struct Case {
    const char* pattern;
    U32 kind;
    std::vector<std::string> want;
  } cases[] = {
      // Sorted by encoding: for these titles that is numeric order, arc by arc.
      {"1.2", 0, {"1.2", "1.2.3", "1.2.3.4", "1.2.5", "1.2.130.3", "1.2.4000000000.3"}},
      {"1.23", 0, {"1.23", "1.23.2"}},
      {"1.2.3", 0, {"1.2.3", "1.2.3.4"}},
      {"1.2.13", 0, {}},
      // 2.3 is the end of 1.2.3 (whose 1.2 share an octet) and of 2.5.2.3, not of 1.2.130.3
      // (the octets 02 03 end it, after the first octet of 130) nor of 1.22.3.
      {"2.3", 2, {"1.2.3", "2.3", "2.5.2.3"}},
      // The own entry is one of them.
      {"2.40.3.0", 2, {"1.3.6.1.4.1.99917.2.2.2.14.127.0.0.1.2.40.3.0", kSelf}},
      {"0.3.0", 2, {}},
      {"1.2.3.4", 2, {"1.2.3.4"}},
      {"2.5.2.3", 2, {"2.5.2.3"}},
      // An arc of five octets; a title of the pattern's arcs alone, whose first two share one.
      {"2.4000000000.3", 2, {"1.2.4000000000.3", "2.4000000000.3"}},
      {"0.3", 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind ? "suffix " : "prefix ") + c.pattern);
    EXPECT_EQ(c.want, ListTitles(Call(p, kList, ListArg(O(c.pattern), c.kind))));
  }
  // A deleted title leaves both orders.
  EXPECT_EQ("020100", CallReply(p, kDel, TitleArg(O("1.2.3"))));
  EXPECT_EQ((std::vector<std::string>{"2.3", "2.5.2.3"}), ListTitles(Call(p, kList, ListArg(O("2.3"), 2))));
  EXPECT_EQ((std::vector<std::string>{"1.2", "1.2.3.4", "1.2.5", "1.2.130.3", "1.2.4000000000.3"}),
            ListTitles(Call(p, kList, ListArg(O("1.2"), 0))));
}

TEST_F(ServerTest, ListTooLargeForOnePduIsRefused) {
  settings_.max_pdu = 8192;
  settings_.max_output = 65536;
  Start();
  Peer& p = Connect();
  const DataUnit big(3000, nullptr);
  const Asn1Value under_a = ListArg(O(kAetA), 0);
  for (int i = 1; i <= 2; ++i) Put(p, (std::string(kAetA) + "." + std::to_string(i)).c_str(), 0, big.hex().c_str());
  EXPECT_EQ(2u, ListTitles(Call(p, kList, under_a)).size());
  // Three values of 3000 octets do not fit in 8192.
  Put(p, (std::string(kAetA) + ".3").c_str(), 0, big.hex().c_str());
  EXPECT_EQ("ROER 20", CallReply(p, kList, under_a));
  // A value larger than the PDU can carry twice is refused at the set.
  EXPECT_EQ("020101", CallReply(p, kSet, SetArg(O(kAetB), 0, DataUnit(server_->value_limit() + 1, nullptr))));
  EXPECT_EQ("020100", CallReply(p, kSet, SetArg(O(kAetB), 0, DataUnit(server_->value_limit(), nullptr))));
}

// More than 10000 titles go only to a client that said, in a sync, that it takes them.
TEST_F(ServerTest, ListsBeyondTenThousandTitlesGoToClientsThatTakeThem) {
  Start();
  Peer& w = Connect();
  for (int at = 0; at < 10500; at += 500) {  // bursts within the PDU and outstanding bounds
    DataUnit burst;
    for (int i = at; i < at + 500; ++i)
      burst.append(Request(1000 + i, kSet, SetArg(O((std::string(kAetA) + "." + std::to_string(i)).c_str()),
                                                  NS_VOLA_VOLATILE, Hex("00")), false));
    ASSERT_TRUE(w.Send(burst));
    ASSERT_TRUE(DispatchUntil([&] { return server_->store().size() >= static_cast<std::size_t>(at + 500); }));
  }
  const Asn1Value under_a = ListArg(O(kAetA), 0);
  auto sync = [](std::uint64_t titles) {
    BerWriter b;
    b.unsigned64(titles, Asn1Tag(ASN1_CONTEXT, 1)) && b.wrap(TAG_SEQ, 0);
    Asn1Value v;
    EXPECT_TRUE(Asn1Value::parse(b.finish(), v));
    return v;
  };
  struct Case {
    const char* what;
    std::uint64_t declared;  // 0: nothing said
    bool answered;
  } cases[] = {{"nothing said", 0, false}, {"10000 said", 10000, false}, {"20000 said", 20000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer& p = Connect();
    if (c.declared != 0) {
      ASSERT_EQ(MK_RESULT, Call(p, kSync, sync(c.declared))->kind);
    }
    if (c.answered) {
      EXPECT_EQ(10500u, ListTitles(Call(p, kList, under_a)).size());
    } else {
      EXPECT_EQ("ROER 20", CallReply(p, kList, under_a));
    }
  }
}

TEST_F(ServerTest, EveryChangeIsNotifiedToEveryWatchingClient) {
  Start();
  Peer& w = Watching();
  Peer& r = Watching();
  EXPECT_EQ("020100", CallReply(w, kSet, Ber(kSetA0)));
  EXPECT_EQ("020103", CallReply(w, kSet, Ber(kSetA1)));
  EXPECT_EQ("020100", CallReply(w, kDel, Ber(kGetA)));
  // Neither a delete that finds nothing nor a refused set changes anything.
  EXPECT_EQ("020102", CallReply(w, kDel, Ber(kGetA)));
  EXPECT_EQ("020101", CallReply(w, kSet, Ber("3003020101")));
  // An unconfirmed set is carried out, unanswered, and notified.
  ASSERT_TRUE(w.Send(Request(500, kSet, Ber(kSetA0), false)));
  const std::vector<std::string> want = {kEvAdd, kEvUpd, kEvDel, kEvAdd};
  ASSERT_TRUE(DispatchUntil([&] { return r.Events().size() >= 4 && w.Events().size() >= 4; }));
  EXPECT_EQ(want, r.Events());
  EXPECT_EQ(want, w.Events());
  EXPECT_EQ(nullptr, w.Response(500));
  EXPECT_EQ(4u, server_->stats().notifications);
  // The reports are unconfirmed M-EVENT-REPORTs on the name-service object.
  const Message* ev = nullptr;
  for (const auto& m : r.got)
    if (m->kind == MK_REQUEST) ev = m.get();
  ASSERT_NE(nullptr, ev);
  EXPECT_EQ(MT_EVENT_REPORT, ev->type);
  EXPECT_EQ(1, ev->unconfirmed);
  EXPECT_EQ(kNsOc, HexOf(ev->object_class));
  EXPECT_EQ(kNsOi, HexOf(ev->object_instance));
  EXPECT_EQ(kEventType, HexOf(ev->event_type));
}

// The add action stores an entry only for a title that has none, as the writes accepted before
// it leave it, even in one batch; one that finds an entry changes nothing and says so (4).
TEST_F(ServerTest, AnAddStoresOnlyWhereThereIsNoEntry) {
  Start();
  Peer& w = Connect();
  Peer& r = Watching();
  EXPECT_EQ("020100", CallReply(w, nsvec::kAddAction, Ber(kSetA0)));
  EXPECT_EQ("020104", CallReply(w, nsvec::kAddAction, Ber(kSetA1)));
  EXPECT_EQ(kGetAFound, CallReply(w, kGet, Ber(kGetA))) << "the first value stays";
  // Two adds of one title in one batch: the second finds the first's entry.
  const I32 a = next_id_++, b = next_id_++;
  ASSERT_TRUE(w.Send(Request(a, nsvec::kAddAction, Ber(kSetB5))));
  ASSERT_TRUE(w.Send(Request(b, nsvec::kAddAction, Ber(kSetB5))));
  ASSERT_NE(nullptr, w.Wait(b));
  EXPECT_EQ("020100", Reply(w.Wait(a)));
  EXPECT_EQ("020104", Reply(w.Wait(b)));
  EXPECT_EQ("020101", CallReply(w, nsvec::kAddAction, Ber("3003020101"))) << "unreadable: refused";
  ASSERT_TRUE(DispatchUntil([&] { return r.Events().size() >= 2; }));
  EXPECT_EQ(2u, r.Events().size()) << "only the adds that stored are notified";
}

TEST_F(ServerTest, OwnEntryHoldsTheListeningAddress) {
  // The host of the title comes from the platform (the fixture's 192.168.1.10), as a client's
  // start-up takes it; the version from the installation's .version file.
  struct Case {
    const char* what;
    const char* version_file;  // null: no file
    const char* title;
  } cases[] = {
      {"no .version file", nullptr, kSelf},
      {"version 2.41", "2.41 beta\n", "1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.41.3.0"},
      {"empty first line", "\n2.50\n", kSelf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    if (c.version_file != nullptr) {
      FILE* f = std::fopen((home.path() + "/.version").c_str(), "w");
      ASSERT_NE(nullptr, f);
      std::fputs(c.version_file, f);
      std::fclose(f);
    }
    Installation::theInstallationObject->setenv("QX_INFOSRV_HOME", home.path().c_str());
    Restart();
    Peer& p = Connect();
    EXPECT_EQ(c.title, server_->self_title().text());
    const std::string paddr = "127.0.0.1:" + std::to_string(server_->port());
    EXPECT_EQ(paddr, server_->endpoint());
    // SEQUENCE { SEQUENCE { ENUMERATED 3, INTEGER 2, OCTET STRING "127.0.0.1:port" } }, vola 1.
    Asn1Value ent, a, b, cc;
    ASSERT_TRUE(ent.start_construct(TAG_SEQ) && a.encode_enum(TAG_ENUM, 3) && ent.add_component(a) &&
                b.encode_int(TAG_INT, 2) && ent.add_component(b) &&
                cc.encode_octets(TAG_OCTSTR, DataUnit(paddr.c_str())) && ent.add_component(cc));
    Asn1Value value;
    ASSERT_TRUE(value.start_construct(TAG_SEQ) && value.add_component(ent));
    const Message* m = Call(p, kGet, TitleArg(server_->self_title()));
    ASSERT_NE(nullptr, m);
    Asn1Value body, t, vola, data;
    ASSERT_TRUE(m->reply_info.first_component(body) && body.first_component(t) && body.next_component(t, vola) &&
                body.next_component(vola, data));
    I32 v = 0;
    DataUnit d;
    EXPECT_TRUE(vola.decode_int(v) && data.decode_octets(d));
    EXPECT_EQ(NS_VOLA_VOLATILE, v);
    EXPECT_EQ(value.encoding().hex(), d.hex());
    peers_.clear();
  }
}

}  // namespace
}  // namespace srvtest
