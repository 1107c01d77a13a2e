// server_corpus: writes the seed corpus of server_fuzz, made of the PDUs the server tests send
// (their fixture's builders and values), as records of server_input.h.
//   server_corpus DIR      (fuzz/corpus/server in the tree; files of the same names are replaced)
// A test program: each seed is built and checked as a test case, and nothing is written when
// one fails.
#include "server_input.h"

#include "protocol.h"
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace srvtest;
using namespace server_fuzz;

// Step: one record: a PDU, its flags.
struct Step {
  DataUnit pdu;
  unsigned flags = 0;
};

// A step sent together with the next one; one of the second client; one sent verbatim.
Step Joined(DataUnit pdu) { return Step{std::move(pdu), kJoined}; }
Step Second(DataUnit pdu, unsigned flags = 0) { return Step{std::move(pdu), flags | kSecond}; }
Step Verbatim(DataUnit pdu) { return Step{std::move(pdu), kVerbatim}; }

std::map<std::string, std::string>& Seeds() {
  static std::map<std::string, std::string> seeds;
  return seeds;
}

void Seed(const std::string& name, const std::vector<Step>& steps) {
  std::string input;
  for (const Step& s : steps) EXPECT_TRUE(write_record(input, s.pdu, s.flags)) << name << ": " << s.pdu.hex();
  // The harness reads back the PDUs that were written.
  const std::vector<Record> back =
      read_records(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  ASSERT_EQ(steps.size(), back.size()) << name;
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].pdu.hex(), back[i].pdu.hex()) << name;
  EXPECT_TRUE(Seeds().emplace(name, input).second) << name << " twice";
}

DataUnit EventReport(I32 id, bool confirmed) {
  MessagePtr m = NsInvoke(MT_EVENT_REPORT, id, confirmed);
  m->event_type = Ber(kEventType);
  return Encoded(*m);
}

// A title under A, as the entry-limit and burst seeds use them.
Oid Under(int i) { return O((std::string(kAetA) + "." + std::to_string(i)).c_str()); }

TEST(ServerCorpus, Seeds) {
  const std::size_t value_limit = NsProtocol::value_limit(kMaxPdu, kMaxValue);
  const Oid self = O(kSelf);
  const Oid prefix = O("1.3.6.1.4.1.99917.2.2.2.14");

  // Reads: the first entries (A persistent, the own title volatile) and a title with none.
  Seed("get-found", {{Request(1, kGet, Ber(kGetA))}});
  Seed("get-nomatch", {{Request(2, kGet, Ber(kGetB))}});
  Seed("get-own-title", {{Request(3, kGet, TitleArg(self))}});
  Seed("get-unreadable", {{Request(4, kGet, Ber("3003020101"))}});
  Seed("list-prefix", {{Request(5, kList, ListArg(prefix, 0))}});
  Seed("list-suffix", {{Request(6, kList, ListArg(O("2.40.3.0"), 2))}});
  Seed("list-any-substring", {{Request(7, kList, ListArg(prefix, 1))}});
  Seed("list-primitive", {{Request(8, kList, Ber("8b00"))}});
  Seed("list-two-filters", {{Request(9, kList, Ber("ab0ea00506032a0304a20506032a0304"))}});

  // Writes: new, replacing, volatile over persistent, refused, too large, deletes.
  Seed("set-new", {{Request(10, kSet, Ber(kSetB5))}});
  Seed("set-replacing-volatile", {{Request(11, kSet, Ber(kSetA1))}});
  Seed("set-same", {{Request(12, kSet, Ber(kSetA0))}});
  Seed("set-refused", {{Request(13, kSet, Ber("3003020101"))}});
  Seed("set-too-large", {{Request(14, kSet, SetArg(O(kAetB), 0, DataUnit(value_limit + 1, nullptr)))},
                         {Request(15, kSet, SetArg(O(kAetB), 0, DataUnit(value_limit, nullptr)))}});
  Seed("delete-found", {{Request(16, kDel, Ber(kGetA))}});
  Seed("delete-own-title", {{Request(17, kDel, TitleArg(self))}});
  Seed("delete-nomatch", {{Request(18, kDel, Ber(kGetB))}});
  Seed("delete-refused", {{Request(19, kDel, Ber("3003020101"))}});
  Seed("unconfirmed-writes", {{Request(20, kSet, Ber(kSetB5), false)},
                              {Request(21, kDel, Ber(kGetA), false)},
                              {Request(22, kGet, Ber(kGetB), false)},
                              {Request(23, kGet, Ber(kGetB))}});

  // Sequences: reads behind the client's own writes, one batch of several writes, two clients.
  Seed("write-then-read", {Joined(Request(30, kSet, Ber(kSetB5))), Joined(Request(31, kGet, Ber(kGetB))),
                           Joined(Request(32, kList, ListArg(prefix, 0))), Joined(Request(33, kDel, Ber(kGetB))),
                           {Request(34, kGet, Ber(kGetB))}});
  Seed("one-batch", {Joined(Request(35, kSet, Ber(kSetA1))), Joined(Request(36, kDel, Ber(kGetA))),
                     {Request(37, kSet, Ber(kSetA0))}});
  Seed("two-clients", {Second(Request(40, kSet, Ber(kSetB5)), kJoined), Joined(Request(41, kGet, Ber(kGetB))),
                       {Request(42, kSet, Ber(kSetA1))},
                       Second(Request(43, kDel, Ber(kGetB)), kJoined), {Request(44, kList, ListArg(prefix, 0))}});

  // Limits: the entry limit (a delete makes room in the same batch), a list answer above
  // max_pdu, a client with too many requests waiting, a PDU above max_pdu.
  std::vector<Step> fill;
  for (int i = 1; i <= static_cast<int>(kMaxEntries) - 1; ++i)
    fill.push_back({Request(50 + i, kSet, SetArg(Under(i), 0, Hex(kEntry1)))});
  fill.push_back(Joined(Request(60, kDel, Ber(kGetA))));
  fill.push_back({Request(61, kSet, SetArg(Under(kMaxEntries), 0, Hex(kEntry1)))});
  Seed("entry-limit", fill);
  std::vector<Step> big;
  for (int i = 1; i <= 4; ++i)
    big.push_back({Request(70 + i, kSet, SetArg(Under(i), 0, DataUnit(value_limit, nullptr)))});
  big.push_back({Request(75, kList, ListArg(O(kAetA), 0))});
  Seed("list-too-large", big);
  std::vector<Step> burst;
  for (int i = 1; i <= static_cast<int>(kMaxOutstanding) + 2; ++i)
    burst.push_back(Joined(Request(80 + i, kSet, SetArg(Under(i), 0, Hex(kEntry1)))));
  burst.push_back({Request(90, kGet, Ber(kGetA))});
  burst.push_back({Request(91, kGet, Ber(kGetA))});
  Seed("outstanding-limit", burst);
  Seed("pdu-too-large", {{Request(92, kSet, SetArg(O(kAetB), 0, DataUnit(kMaxPdu, nullptr)))},
                         {Request(93, kGet, Ber(kGetA))}});

  // Refused for what they hold: another object, another action.
  Seed("wrong-class", {{Request(100, kGet, Ber(kGetA), true, "80022a03")}});
  Seed("wrong-instance",
       {{Request(101, kSet, Ber(kSetB5), true, kNsOc, "a2193117301506032a0304190e6e6f745f7468655f736572766572")}});
  Seed("unconfirmed-wrong-class", {{Request(102, kSet, Ber(kSetB5), false, "80022a03")}});
  Seed("update-action", {{Request(103, kUpdate, Ber(kGetA))}});

  // Unreadable or unexpected PDUs, as the robustness tests send them.
  Seed("not-an-apdu", {{Hex("3003020101")}, {Request(110, kGet, Ber(kGetA))}});
  Seed("invoke-without-operation", {{Hex("a103020105")}});
  Seed("m-get", {{Hex("a106020105020103")}});

  // M-GETs of the object's status: every attribute; some, with ids it does not hold (a
  // getListError); another object.
  const std::string uptime = Tlv("80", "2b06010401868c4d02020214080c");
  const std::string unknown = Tlv("80", "2b06010401868c4d020202140863");
  Seed("status-all", {{StatusRequest(115, nullptr)}});
  Seed("status-named", {{StatusRequest(116, (uptime + unknown + "810103").c_str())}});
  Seed("status-after-write", {Joined(Request(117, kSet, Ber(kSetB5))), {StatusRequest(118, uptime.c_str())}});
  Seed("status-wrong-class", {{StatusRequest(119, nullptr, "80022a03")}});
  Seed("event-reports", {{EventReport(111, true)}, {EventReport(112, false)}});
  Seed("answers", {{Hex("a20302014d")}, {Hex("a30602014e020101")}, {Hex("a40602014f800101")}});
  Seed("verbatim", {Verbatim(Request(113, kGet, Ber(kGetA))), Verbatim(Request(114, kSet, Ber(kSetB5)))});
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: server_corpus DIR\n");
    return 2;
  }
  const int rc = RUN_ALL_TESTS();
  if (rc != 0) return rc;
  const std::filesystem::path dir(argv[1]);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (const auto& kv : Seeds()) {
    std::ofstream out(dir / kv.first, std::ios::binary | std::ios::trunc);
    out.write(kv.second.data(), static_cast<std::streamsize>(kv.second.size()));
    if (!out) {
      std::fprintf(stderr, "server_corpus: cannot write %s\n", (dir / kv.first).c_str());
      return 1;
    }
  }
  std::printf("server_corpus: %zu seeds in %s\n", Seeds().size(), dir.c_str());
  return 0;
}
