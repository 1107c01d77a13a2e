// The name server's status: an M-GET of the name-service object answers the attributes asked
// for (every one when the list is absent), figures that follow what the server did; unknown
// attributes get a getListError that answers each id in turn.
#include "metrics.h"
#include "server_fixture.h"

#include <map>

namespace {

using namespace srvtest;

// The attribute id of the table's arc, and of any other arc, as it travels: [0] OID.
std::string IdHex(unsigned arc) { return Tlv("80", status_attribute_id(arc).hex()); }

// Figures: the attributes of a GetResult by name, each as text (numbers in decimal), in the
// order received.
struct Figures {
  std::vector<std::string> names;
  std::map<std::string, std::string> value;
  std::uint64_t number(const std::string& name) const {
    auto it = value.find(name);
    EXPECT_NE(value.end(), it) << name;
    return it == value.end() ? 0 : std::stoull(it->second);
  }
};

Figures Read(const Message& m) {
  Figures f;
  EXPECT_EQ(MK_RESULT, m.kind);
  EXPECT_EQ(MT_GET, m.type);
  EXPECT_EQ(Ber(kNsOc), m.object_class);
  EXPECT_EQ(Ber(kNsOi), m.object_instance);
  Asn1Value attr, id, value;
  for (bool ok = m.attributes.first_component(attr); ok && !attr.empty(); ok = m.attributes.next_component(attr, attr)) {
    Oid oid;
    unsigned arc = 0;
    EXPECT_TRUE(attr.first_component(id) && id.decode_oid(oid) && status_arc(oid, arc)) << HexOf(attr);
    const StatusAttribute* a = status_attribute(arc);
    EXPECT_NE(nullptr, a) << arc;
    if (a == nullptr || !attr.next_component(id, value)) continue;
    std::string text;
    if (a->kind == StatusAttribute::integer) {
      std::uint64_t n = 0;
      EXPECT_TRUE(value.tag() == TAG_INT && value.decode_uint64(n)) << a->name;
      text = std::to_string(n);
    } else {
      DataUnit d;
      EXPECT_EQ(a->kind == StatusAttribute::time ? TAG_GENTIME : TAG_GRAPHSTR, value.tag()) << a->name;
      EXPECT_TRUE(value.decode_octets(d));
      text = std::string(reinterpret_cast<const char*>(d.bytes()), d.size());
    }
    f.names.push_back(a->name);
    f.value[a->name] = text;
  }
  return f;
}

// The rates: the rise per second from the oldest sample the ring keeps (ten seconds back once it
// is full) to the total now.
TEST(RateRing, RisePerSecondFromTheOldestSampleKept) {
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  RateRing ring(t0);
  EXPECT_EQ(0.0, ring.rate(t0, 0));        // no time has passed
  EXPECT_EQ(5.0, ring.rate(at(2), 10));    // from the start, before any sample
  for (int s = 1; s <= 20; ++s) ring.sample(at(s), static_cast<std::uint64_t>(s) * s);
  // Kept: the samples of seconds 10 to 20; the oldest, 100 at second 10.
  EXPECT_EQ(30.0, ring.rate(at(20), 400));
  EXPECT_EQ(40.0, ring.rate(at(15), 300));
  EXPECT_EQ(0.0, ring.rate(at(21), 50));   // below the oldest total: no rate rather than a wrap
}

// FlushTimes: the last, the longest and the mean of what was added.
TEST(FlushTimes, LastLongestAndMean) {
  FlushTimes f;
  EXPECT_EQ(0, f.mean().count());
  for (int us : {300, 900, 600}) f.add(std::chrono::microseconds(us));
  EXPECT_EQ(600, f.last.count());
  EXPECT_EQ(900, f.max.count());
  EXPECT_EQ(600, f.mean().count());
  EXPECT_EQ(3u, f.count);
}

class StatusTest : public ServerTest {
 protected:
  const Message* Get(Peer& p, const char* ids_hex) {
    const I32 id = next_id_++;
    EXPECT_TRUE(p.Send(StatusRequest(id, ids_hex)));
    const Message* m = p.Wait(id);
    EXPECT_NE(nullptr, m) << "no answer to the M-GET " << id;
    return m;
  }
  Figures All(Peer& p) {
    const Message* m = Get(p, nullptr);
    return m == nullptr ? Figures() : Read(*m);
  }
};

TEST_F(StatusTest, FiguresFollowWhatTheServerDid) {
  Start();
  Peer& p = Connect();
  const Figures before = All(p);
  std::vector<std::string> every;
  for (const StatusAttribute& a : status_attributes()) every.push_back(a.name);
  EXPECT_EQ(every, before.names);  // every attribute, in the table's order
  EXPECT_FALSE(before.value.at("version").empty());
  const std::string& started = before.value.at("start_time");
  EXPECT_EQ(15u, started.size()) << started;
  EXPECT_EQ('Z', started.back());
  EXPECT_EQ("sqlite", before.value.at("store"));
  EXPECT_EQ("ok", before.value.at("store_state"));
  EXPECT_EQ(1u, before.number("clients"));
  EXPECT_EQ(1u, before.number("entries"));  // the own entry
  EXPECT_EQ(0u, before.number("reads"));
  EXPECT_EQ(0u, before.number("writes"));
  EXPECT_EQ(0u, before.number("store_revision"));

  Put(p, kAetA, 0, kEntry1);
  Put(p, kAetB, 0, kEntry3);
  EXPECT_EQ(kGetAFound, CallReply(p, kGet, Ber(kGetA)));
  EXPECT_EQ(kNotFound, CallReply(p, kGet, TitleArg(O("1.2.3.4"))));
  CallReply(p, kList, ListArg(O(kAetA), 0));
  EXPECT_EQ("020100", CallReply(p, kDel, Ber(kGetB)));
  Peer& q = Connect();

  const Figures after = All(q);
  EXPECT_EQ(3u, after.number("reads"));   // two gets and a list; M-GETs are not reads
  EXPECT_EQ(3u, after.number("writes"));  // two sets and a delete
  EXPECT_EQ(2u, after.number("entries"));
  EXPECT_EQ(2u, after.number("clients"));
  EXPECT_GE(after.number("batches"), 3u);
  EXPECT_EQ(0u, after.number("batches_failed"));
  EXPECT_GT(after.number("read_rate"), 0u);
  EXPECT_GT(after.number("write_rate"), 0u);
  EXPECT_GE(after.number("flush_max"), after.number("flush_last"));
  EXPECT_GE(after.number("flush_max"), after.number("flush_mean"));
  EXPECT_GT(after.number("flush_max"), 0u);
  EXPECT_EQ(before.number("revision") + 3, after.number("revision"));
  EXPECT_EQ(started, after.value.at("start_time"));
  EXPECT_GE(after.number("uptime"), before.number("uptime"));
}

TEST_F(StatusTest, AClientsStatusCountsItsOwnWritesSentBeforeIt) {
  Start();
  Peer& p = Connect();
  // The M-GET comes before the set is durable: it waits for it, as a get would.
  ASSERT_TRUE(p.Send(Request(1, kSet, Ber(kSetA0))));
  ASSERT_TRUE(p.Send(StatusRequest(2, IdHex(16).c_str())));
  const Message* m = p.Wait(2);
  ASSERT_NE(nullptr, m);
  ASSERT_NE(nullptr, p.Response(1));
  EXPECT_EQ(1u, Read(*m).number("writes"));
}

TEST_F(StatusTest, AnswersTheAttributesAskedForOrAGetListError) {
  Start();
  Peer& p = Connect();
  struct Row {
    const char* what;
    std::string ids;                  // the contents of the [12] SET
    std::vector<std::string> names;   // of a GetResult, in order
    std::vector<std::string> status;  // of a getListError: "" for an attribute, else the id's hex
  };
  const std::string unknown_arc = IdHex(99), elsewhere = Tlv("80", O("1.2.3").hex()), local = "810103",
                    notification = IdHex(1);
  const std::vector<Row> rows = {
      {"two, in the order asked", IdHex(12) + IdHex(10), {"uptime", "version"}, {}},
      {"one twice", IdHex(13) + IdHex(13), {"entries", "entries"}, {}},
      {"none", "", {}, {}},
      {"an unknown arc among known ones", IdHex(13) + unknown_arc + IdHex(24), {}, {"", unknown_arc, ""}},
      {"the local form, another arc, the notifications' attribute", local + elsewhere + notification, {},
       {local, elsewhere, notification}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Message* m = Get(p, r.ids.c_str());
    ASSERT_NE(nullptr, m);
    if (r.status.empty()) {
      EXPECT_EQ(r.names, Read(*m).names);
      continue;
    }
    // GetListError ::= SEQUENCE { class, instance, getInfoList [6] { [1] { id, value } |
    // [0] { ENUMERATED noSuchAttribute, id } ... } }.
    ASSERT_EQ(MK_ERROR, m->kind);
    EXPECT_EQ(CMIP_ERR_GET_LIST_ERROR, m->error_code);
    Asn1Value cls, inst, list, item, c;
    ASSERT_TRUE(m->error_info.tag() == TAG_SEQ && m->error_info.first_component(cls));
    EXPECT_EQ(Ber(kNsOc), cls);
    ASSERT_TRUE(m->error_info.next_component(cls, inst) && m->error_info.next_component(inst, list));
    EXPECT_EQ(Ber(kNsOi), inst);
    EXPECT_EQ(Asn1Tag(ASN1_CONTEXT, 6), list.tag());
    std::vector<std::string> got;
    for (bool ok = list.first_component(item); ok && !item.empty(); ok = list.next_component(item, item)) {
      if (item.tag() == Asn1Tag(ASN1_CONTEXT, 1)) {
        got.push_back("");
        continue;
      }
      EXPECT_EQ(Asn1Tag(ASN1_CONTEXT, 0), item.tag());
      ASSERT_TRUE(item.first_component(c));
      EXPECT_EQ("0a0105", HexOf(c));  // noSuchAttribute
      ASSERT_TRUE(item.next_component(c, c));
      got.push_back(HexOf(c));
    }
    EXPECT_EQ(r.status, got);
  }
  // The fixed bytes of one: the unknown arc's entry of the list.
  const Message* m = Get(p, unknown_arc.c_str());
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(Tlv("30", std::string(kNsOc) + kNsOi + "a615a0130a0105800e2b06010401868c4d020202140863"),
            HexOf(m->error_info));
}

TEST_F(StatusTest, AnotherObjectIsRefusedAsForActions) {
  Start();
  Peer& p = Connect();
  struct Row {
    const char* what;
    const char* oc;
    const char* oi;
    const char* answer;
  } rows[] = {
      {"another class", "80022a03", kNsOi, "ROER 0"},
      {"another instance", kNsOc, "a200", "ROER 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const I32 id = next_id_++;
    ASSERT_TRUE(p.Send(StatusRequest(id, nullptr, r.oc, r.oi)));
    EXPECT_EQ(r.answer, Reply(p.Wait(id)));
  }
  // Serving goes on.
  EXPECT_EQ(1u, Read(*Get(p, nullptr)).number("clients"));
}

}  // namespace
