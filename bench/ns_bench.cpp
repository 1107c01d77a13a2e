// Name-service client benchmarks, each beside its reference in one run:
//   - a cached get through the facade against a plain std::unordered_map lookup of the same
//     encoded keys, on a grid key set (100 hosts of one network x 100 registry id / instance
//     pairs: few distinct byte-sum hashes) and on a random key set;
//   - AETCache::decode of an entry value, and reading a list answer of 10000 AE titles, against
//     the same bytes decoded by libtasn1 and by a minimal bounds-checked walker;
//   - a get that misses the cache and is answered by the scripted access point;
//   - the heap memory of the cache holding 10000 records.
#include <ns/nsaetimpl.h>
#include <ns/nsaetnames.h>
#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/asn1.h>
#include <qxp/exception.h>
#include <qxp/scripted_sap.h>

#include <benchmark/benchmark.h>
#include <libtasn1.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// ---- key sets -------------------------------------------------------------------------------

struct KeySet {
  std::vector<Oid> oids;
  std::vector<std::string> encoded;  // the same OIDs' encodings, as unordered_map keys
};

Oid title(unsigned a, unsigned b, unsigned c, unsigned d, unsigned reg, unsigned inst) {
  char text[128];
  std::snprintf(text, sizeof text, "1.3.6.1.4.1.99917.2.2.2.14.%u.%u.%u.%u.2.40.%u.%u", a, b, c,
                d, reg, inst);
  return Oid(text);
}

void add_key(KeySet& ks, const Oid& oid) {
  ks.oids.push_back(oid);
  ks.encoded.emplace_back(reinterpret_cast<const char*>(oid.bytes()), oid.size());
}

// 100 hosts of one network x 100 (registry id, instance) pairs.
const KeySet& grid_keys() {
  static KeySet ks = [] {
    KeySet k;
    const unsigned regs[] = {1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14, 15, 16, 17, 18, 32, 33, 34, 35, 36};
    for (unsigned host = 1; host <= 100; ++host)
      for (unsigned r : regs)
        for (unsigned inst = 0; inst < 5; ++inst) add_key(k, title(10, 20, 30, host, r, inst));
    return k;
  }();
  return ks;
}

// 10000 distinct titles of random hosts, registry ids and instances.
const KeySet& random_keys() {
  static KeySet ks = [] {
    KeySet k;
    std::mt19937 rng(42);
    std::set<std::string> seen;
    while (k.oids.size() < 10000) {
      Oid o = title(rng() % 256, rng() % 256, rng() % 256, rng() % 256, 1 + rng() % 999,
                    rng() % 65536);
      std::string e(reinterpret_cast<const char*>(o.bytes()), o.size());
      if (seen.insert(e).second) add_key(k, o);
    }
    return k;
  }();
  return ks;
}

const KeySet& keys_for(int which) { return which == 0 ? grid_keys() : random_keys(); }

// An entry value as applications store them: a presentation address and an MPA address.
DataUnit entry_value(unsigned i) {
  char text[64];
  std::snprintf(text, sizeof text, "10.20.%u.%u:%u", (i / 250) % 250, i % 250, 5000 + i % 1000);
  Address ent{ADDR_NETWORK, ADDR_TAG_PADDR, DataUnit(text)};
  Address mpa{ADDR_NETWORK, ADDR_TAG_PADDR, DataUnit("10.20.0.1:5581")};
  Asn1Value v;
  AETCache::encode(v, ent, mpa, DUArray());
  return v.encoding();
}

// ---- the facade and its cache -----------------------------------------------------------------

struct Client {
  ScriptedSAP sap;
  AETNames names;
  Client() {
    // Start-up asks the (scripted) name service for its list and gets no answer; the failure it
    // leaves pending is of no interest here.
    names.init(&sap);
    exception->clear();
    sap.clear_sent();
  }
};

Client& client() {
  static Client* c = new Client();
  return *c;
}

void clear_cache() {
  if (AETCache::p_q == nullptr) return;
  while (QueueElem* e = AETCache::p_q->head()) delete static_cast<AETCache*>(e);
}

void fill_cache(const KeySet& ks) {
  client();
  clear_cache();
  for (std::size_t i = 0; i < ks.oids.size(); ++i)
    new AETCache(ks.oids[i], entry_value(static_cast<unsigned>(i)), AETNames::persistent);
}

void BM_CachedGet_Facade(benchmark::State& state) {
  const KeySet& ks = keys_for(static_cast<int>(state.range(0)));
  fill_cache(ks);
  AETNames& names = client().names;
  std::size_t i = 0;
  for (auto _ : state) {
    AETNames::NS_Result match;
    DataUnit data;
    AETNames::PersistType vola;
    char ok = names.get_aetitle(ks.oids[i], match, data, &vola);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(data.bytes());
    if (++i == ks.oids.size()) i = 0;
  }
  if (client().sap.sent_count() != 0) state.SkipWithError("a cached get sent a request");
}
BENCHMARK(BM_CachedGet_Facade)->Arg(0)->Arg(1)->ArgName("random");

void BM_CachedGet_UnorderedMap(benchmark::State& state) {
  const KeySet& ks = keys_for(static_cast<int>(state.range(0)));
  std::unordered_map<std::string, std::string> map;
  for (std::size_t i = 0; i < ks.encoded.size(); ++i) {
    DataUnit v = entry_value(static_cast<unsigned>(i));
    map.emplace(ks.encoded[i], std::string(reinterpret_cast<const char*>(v.bytes()), v.size()));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(ks.encoded[i]);
    benchmark::DoNotOptimize(it->second.data());
    if (++i == ks.encoded.size()) i = 0;
  }
}
BENCHMARK(BM_CachedGet_UnorderedMap)->Arg(0)->Arg(1)->ArgName("random");

// ---- decoding an entry value ------------------------------------------------------------------

const char kAsn1Module[] =
    "Bench DEFINITIONS IMPLICIT TAGS ::= BEGIN\n"
    "Addr ::= SEQUENCE { aclass ENUMERATED { none(0), local(1), name(2), network(3) },\n"
    "                    atag INTEGER, aval OCTET STRING }\n"
    "EntryValue ::= SEQUENCE { ent Addr, mpa [0] Addr OPTIONAL }\n"
    "ListElem ::= SEQUENCE { aet OBJECT IDENTIFIER }\n"
    "ListBody ::= SET OF ListElem\n"
    "END\n";

asn1_node tasn1_definitions() {
  static asn1_node defs = [] {
    char path[] = "/tmp/qxns-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return asn1_node(nullptr);
    if (write(fd, kAsn1Module, sizeof kAsn1Module - 1) < 0) {
      close(fd);
      return asn1_node(nullptr);
    }
    close(fd);
    asn1_node d = nullptr;
    char err[ASN1_MAX_ERROR_DESCRIPTION_SIZE];
    int rc = asn1_parser2tree(path, &d, err);
    unlink(path);
    if (rc != ASN1_SUCCESS) {
      std::fprintf(stderr, "libtasn1: %s\n", err);
      return asn1_node(nullptr);
    }
    return d;
  }();
  return defs;
}

// The minimal walker: one bounds-checked TLV header reader, no allocation. It accepts the
// definite short and long forms with low tag numbers, which is all these values use.
struct Span {
  const Octet* p = nullptr;
  std::size_t n = 0;
};

inline bool tlv(Span& in, Octet& tag, Span& contents) {
  if (in.n < 2) return false;
  tag = in.p[0];
  std::size_t len = in.p[1];
  std::size_t hdr = 2;
  if (len & 0x80) {
    std::size_t k = len & 0x7f;
    if (k == 0 || k > 4 || in.n < 2 + k) return false;
    len = 0;
    for (std::size_t j = 0; j < k; ++j) len = (len << 8) | in.p[2 + j];
    hdr += k;
  }
  if (len > in.n - hdr) return false;
  contents = {in.p + hdr, len};
  in.p += hdr + len;
  in.n -= hdr + len;
  return true;
}

struct WalkedAddress {
  int aclass, atag;
  Span aval;
};

inline bool walk_small_int(const Span& s, int& out) {
  if (s.n < 1 || s.n > 4) return false;
  int v = static_cast<signed char>(s.p[0]);
  for (std::size_t j = 1; j < s.n; ++j) v = (v << 8) | s.p[j];
  out = v;
  return true;
}

inline bool walk_address(Span in, WalkedAddress& a) {
  Octet t;
  Span c;
  if (!tlv(in, t, c) || t != 0x0a || !walk_small_int(c, a.aclass)) return false;
  if (!tlv(in, t, c) || t != 0x02 || !walk_small_int(c, a.atag)) return false;
  return tlv(in, t, a.aval) && t == 0x04;
}

bool walk_entry(const DataUnit& value, WalkedAddress& ent, WalkedAddress& mpa) {
  Span in{value.bytes(), value.size()};
  Octet t;
  Span seq, c;
  if (!tlv(in, t, seq) || t != 0x30) return false;
  if (!tlv(seq, t, c) || t != 0x30 || !walk_address(c, ent)) return false;
  if (seq.n == 0) return true;
  return tlv(seq, t, c) && t == 0xa0 && walk_address(c, mpa);
}

void BM_DecodeEntry_AETCache(benchmark::State& state) {
  client();
  clear_cache();
  Oid key = title(10, 20, 30, 1, 3, 0);
  AETCache* rec = new AETCache(key, entry_value(7), AETNames::persistent);
  for (auto _ : state) {
    bool ok = rec->decode();
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(rec->get_ent_addr().aval.bytes());
  }
  delete rec;
}
BENCHMARK(BM_DecodeEntry_AETCache);

void BM_DecodeEntry_Tasn1(benchmark::State& state) {
  asn1_node defs = tasn1_definitions();
  if (defs == nullptr) {
    state.SkipWithError("libtasn1 definitions did not load");
    return;
  }
  DataUnit value = entry_value(7);
  for (auto _ : state) {
    asn1_node el = nullptr;
    asn1_create_element(defs, "Bench.EntryValue", &el);
    int rc = asn1_der_decoding(&el, value.bytes(), static_cast<int>(value.size()), nullptr);
    unsigned char buf[64];
    int len = sizeof buf;
    asn1_read_value(el, "ent.aclass", buf, &len);
    len = sizeof buf;
    asn1_read_value(el, "ent.atag", buf, &len);
    len = sizeof buf;
    asn1_read_value(el, "ent.aval", buf, &len);
    len = sizeof buf;
    asn1_read_value(el, "mpa.aval", buf, &len);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(buf);
    asn1_delete_structure(&el);
  }
}
BENCHMARK(BM_DecodeEntry_Tasn1);

void BM_DecodeEntry_Walker(benchmark::State& state) {
  DataUnit value = entry_value(7);
  WalkedAddress ent{}, mpa{};
  for (auto _ : state) {
    bool ok = walk_entry(value, ent, mpa);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(ent);
    benchmark::DoNotOptimize(mpa);
  }
}
BENCHMARK(BM_DecodeEntry_Walker);

// ---- reading a list answer --------------------------------------------------------------------

// [0] { SET { SEQUENCE { OID } ... } } for the 10000 random titles.
const Asn1Value& list_reply() {
  static Asn1Value reply = [] {
    Asn1Value set, elem, oid, r;
    set.start_construct(TAG_SET, 0);
    for (const Oid& o : random_keys().oids) {
      elem.start_construct(TAG_SEQ, 0);
      oid.encode_oid(TAG_OID, o);
      elem.add_component(oid);
      set.add_component(elem);
    }
    r.start_construct(Asn1Tag(ASN1_CONTEXT, 0), 0);
    r.add_component(set);
    return r;
  }();
  return reply;
}

DataUnit list_body() {
  Asn1Value body;
  list_reply().first_component(body);
  return body.encoding();
}

void BM_ListRead_Facade(benchmark::State& state) {
  Client& c = client();
  const Asn1Value& reply = list_reply();
  c.sap.set_responder([&](const Message&, Asn1Value& info) {
    info = reply;
    return true;
  });
  Oid prefix("1.3.6.1.4.1.99917.2.2.2.14");
  OidArray result;
  for (auto _ : state) {
    AETNames::NS_Result match;
    char ok = c.names.list_aetitles(prefix, match, result, AETNames::initial_substring);
    benchmark::DoNotOptimize(ok);
    if (!ok || result.size() != 10000) {
      state.SkipWithError("the list did not read 10000 titles");
      break;
    }
    c.sap.clear_sent();
  }
  c.sap.set_responder(nullptr);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ListRead_Facade)->Unit(benchmark::kMicrosecond);

void BM_ListRead_Tasn1(benchmark::State& state) {
  asn1_node defs = tasn1_definitions();
  if (defs == nullptr) {
    state.SkipWithError("libtasn1 definitions did not load");
    return;
  }
  DataUnit body = list_body();
  std::vector<std::string> out(10000);
  for (auto _ : state) {
    asn1_node el = nullptr;
    asn1_create_element(defs, "Bench.ListBody", &el);
    if (asn1_der_decoding(&el, body.bytes(), static_cast<int>(body.size()), nullptr) !=
        ASN1_SUCCESS) {
      state.SkipWithError("libtasn1 could not decode the list");
      asn1_delete_structure(&el);
      break;
    }
    char name[32];
    char buf[128];
    for (int i = 0; i < 10000; ++i) {
      std::snprintf(name, sizeof name, "?%d.aet", i + 1);
      int len = sizeof buf;
      asn1_read_value(el, name, buf, &len);
      out[i].assign(buf, len > 0 ? static_cast<std::size_t>(len) : 0);
    }
    asn1_delete_structure(&el);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ListRead_Tasn1)->Unit(benchmark::kMicrosecond);

// The least a reader must check of an OID it hands out (what decode_oid checks too): the last
// octet ends a subidentifier, no subidentifier starts with 0x80 (X.690 8.19.2), none is above
// 32 bits.
// Eight octets at a time: with H the continuation flags (bit 8) and P those of each octet's
// predecessor, an octet 0x80 after an ended subidentifier is a leading 0x80, and a run of four
// continuation octets (arcs of 28 bits and more, rare) is checked octet by octet.
inline bool oid_exact(const Span& s) {
  std::uint64_t v = 0;
  bool start = true;
  for (std::size_t i = 0; i < s.n; ++i) {
    if (start && s.p[i] == 0x80) return false;
    v = (v << 7) | (s.p[i] & 0x7f);
    if (v > 0xffffffffull + 80) return false;
    start = (s.p[i] & 0x80) == 0;
    if (start) v = 0;
  }
  return start;
}

inline bool oid_ok(const Span& s) {
  if (s.n == 0) return true;
  if (s.p[s.n - 1] & 0x80) return false;
  constexpr std::uint64_t kHi = 0x8080808080808080ull, kLo = 0x7f7f7f7f7f7f7f7full;
  std::uint64_t carry_hi = 0, carry_pair = 0, faults = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.p + i, 8);
    std::uint64_t hi = w & kHi;
    std::uint64_t p1 = (hi << 8) | (carry_hi >> 56);
    std::uint64_t is80 = hi & ~((w & kLo) + kLo);
    std::uint64_t pair = hi & p1;
    faults |= (is80 & ~p1) | (pair & ((pair << 16) | (carry_pair >> 48)));
    carry_hi = hi;
    carry_pair = pair;
  }
  if (faults != 0) return oid_exact(s);
  unsigned prev = static_cast<unsigned>(carry_hi >> 63), run = 0;
  for (std::size_t j = i; j > 0 && run < 4 && (s.p[j - 1] & 0x80); --j) ++run;
  for (; i < s.n; ++i) {
    unsigned b = s.p[i];
    if (!prev && b == 0x80) return false;
    prev = b >> 7;
    run = prev ? run + 1 : 0;
    if (run >= 4) return oid_exact(s);
  }
  return true;
}

void BM_ListRead_Walker(benchmark::State& state) {
  DataUnit body = list_body();
  std::vector<Span> out(10000);
  for (auto _ : state) {
    Span in{body.bytes(), body.size()}, set, elem, oid;
    Octet t;
    std::size_t n = 0;
    bool ok = tlv(in, t, set) && t == 0x31;
    while (ok && set.n > 0 && n < out.size()) {
      ok = tlv(set, t, elem) && t == 0x30 && tlv(elem, t, oid) && t == 0x06 && oid_ok(oid);
      if (ok) out[n++] = oid;
    }
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ListRead_Walker)->Unit(benchmark::kMicrosecond);

// ---- a get that misses ------------------------------------------------------------------------

void BM_MissGet_Scripted(benchmark::State& state) {
  Client& c = client();
  clear_cache();
  const Oid key = title(10, 20, 30, 1, 3, 0);
  Asn1Value reply, body, comp;
  body.start_construct(TAG_SEQ, 0);
  comp.encode_oid(TAG_OID, key);
  body.add_component(comp);
  comp.encode_int(TAG_INT, 0);
  body.add_component(comp);
  comp.encode_octets(TAG_OCTSTR, entry_value(7));
  body.add_component(comp);
  reply.start_construct(Asn1Tag(ASN1_CONTEXT, 0), 0);
  reply.add_component(body);
  c.sap.set_responder([&](const Message&, Asn1Value& info) {
    info = reply;
    return true;
  });
  for (auto _ : state) {
    AETNames::NS_Result match;
    Address addr;
    char ok = c.names.get_aetitle(key, match, addr);
    if (!ok || match != AETNames::match_found) {
      state.SkipWithError("the get was not answered");
      break;
    }
    delete AETNamesImpl::p_aet_cache->fetch(&key);
    c.sap.clear_sent();
  }
  c.sap.set_responder(nullptr);
}
BENCHMARK(BM_MissGet_Scripted);

// ---- memory -----------------------------------------------------------------------------------

void BM_CacheMemory(benchmark::State& state) {
  const KeySet& ks = keys_for(static_cast<int>(state.range(0)));
  client();
  std::vector<DataUnit> values;
  for (std::size_t i = 0; i < ks.oids.size(); ++i) values.push_back(entry_value(static_cast<unsigned>(i)));
  double per_record = 0;
  for (auto _ : state) {
    clear_cache();
    malloc_trim(0);
    std::size_t kept_before = AETCache::table_memory();
    std::size_t before = mallinfo2().uordblks;
    for (std::size_t i = 0; i < ks.oids.size(); ++i)
      new AETCache(ks.oids[i], values[i], AETNames::persistent);
    std::size_t after = mallinfo2().uordblks;
    std::size_t kept_after = AETCache::table_memory();
    // What the fill allocated anew, less the growth of the storage kept across fills, plus all of
    // that kept storage (the table).
    double fresh = static_cast<double>(after - before) - static_cast<double>(kept_after - kept_before);
    per_record = (fresh + static_cast<double>(kept_after)) / static_cast<double>(ks.oids.size());
  }
  state.counters["bytes_per_record"] = per_record;
  state.counters["records"] = static_cast<double>(AETCache::get_num_entries());
}
BENCHMARK(BM_CacheMemory)->Arg(0)->Arg(1)->ArgName("random")->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
