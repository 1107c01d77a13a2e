// Shared fixture of the name-service client tests: a scripted access point that plays the name
// server, hand-made BER for the replies and notifications it sends, exact checks of recorded
// reasons, a capture of the diagnostic channels, and a reset of the process-wide state (handle,
// implementations, entry cache, installation state, exception scopes) around every test, so
// that no test depends on the order in which the tests run.
#ifndef TESTS_NS_CLIENT_FIXTURE_H
#define TESTS_NS_CLIENT_FIXTURE_H

#include <ns/nsaetimpl.h>
#include <ns/nsaetnames.h>
#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/asn1.h>
#include <qxp/debug.h>
#include <qxp/dispatcher.h>
#include <qxp/exception.h>
#include <qxp/props.h>
#include <qxp/scripted_sap.h>

#include <gtest/gtest.h>

#include "common/hex_values.h"
#include "common/library_state.h"
#include "common/ns_vectors.h"
#include "common/printers.h"
#include "common/tlv.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace nstest {

// ---------------------------------------------------------------------------------------------
// Test data. The BER below was worked out with pyasn1 and checked with openssl asn1parse.

// Two AE titles of the data server (registry id 16, instance 1) on two hosts, version 2.40,
// and their OBJECT IDENTIFIER values.
using nsvec::kAetA;
using nsvec::kAetABer;
using nsvec::kAetB;
using nsvec::kAetBBer;

// Entity address SEQUENCE { ENUMERATED 3, INTEGER 2, OCTET STRING "10.0.0.7:5581" }.
inline const char* const kEntityBer = "30150a0103020102040d31302e302e302e373a35353831";
// Entry values: the entity address alone, and the entity address and the MPA address
// [0] { ENUMERATED 3, INTEGER 1, OCTET STRING 0a000007 15cd }.
using nsvec::kEntry1;
inline const char* const kEntry2 =
    "302730150a0103020102040d31302e302e302e373a35353831a00e0a010302010104060a00000715cd";
// A third entry value: class 3, tag 2, "10.0.0.9:7777", no MPA address.
using nsvec::kEntry3;

// The name-service identifiers.
using nsvec::kDelAction;
using nsvec::kGetAction;
using nsvec::kListAction;
using nsvec::kNsOc;
using nsvec::kNsOi;
using nsvec::kAddAction;
using nsvec::kSetAction;
using nsvec::kUpdateAction;

// Action information: SEQUENCE { OID kAetA } (get and delete), and the set of kAetA with
// persistence 1 and kEntry1: SEQUENCE { OID, INTEGER 1, GraphicString kEntry1 }.
using nsvec::kAetAInfo;
inline const char* const kSetAInfo =
    "303406142b06010401868c4d0202020e0a000007022810010201011919301730150a0103020102040d31302e"
    "302e302e373a35353831";
// The same with kEntry2 (the entity address and the MPA address).
inline const char* const kSetAEntry2Info =
    "304406142b06010401868c4d0202020e0a000007022810010201011929302730150a0103020102040d31302e"
    "302e302e373a35353831a00e0a010302010104060a00000715cd";

inline Address EntityAddr() {
  Address a;
  a.aclass = 3;
  a.atag = 2;
  a.aval = DataUnit("10.0.0.7:5581");
  return a;
}
inline Address MpaAddr() {
  Address a;
  a.aclass = 3;
  a.atag = 1;
  const unsigned char v[] = {0x0a, 0x00, 0x00, 0x07, 0x15, 0xcd};
  a.aval = DataUnit(sizeof v, v);
  return a;
}

// ---------------------------------------------------------------------------------------------
// Replies (Hex, Ber, O and HexOf come from common/hex_values.h, Tlv from common/tlv.h).

// GetReply: a get answer [0] { SEQUENCE { OID, INTEGER vola, OCTET STRING entry } }.
inline std::string GetReply(const std::string& aet_ber, const std::string& vola_hex,
                            const std::string& entry_hex) {
  return Tlv("a0", Tlv("30", aet_ber + Tlv("02", vola_hex) + Tlv("04", entry_hex)));
}

// ListBody: a list body SET OF SEQUENCE { OID } of the given OBJECT IDENTIFIER values; ListReply:
// the list answer [0] { ListBody }.
inline std::string ListBody(const std::vector<std::string>& oids) {
  std::string elements;
  for (const std::string& o : oids) elements += Tlv("30", o);
  return Tlv("31", elements);
}
inline std::string ListReply(const std::vector<std::string>& oids) { return Tlv("a0", ListBody(oids)); }

// Answer: how the scripted name server meets one request: with a reply (its information in hex,
// "" for an empty one), with a return error, with no response at all, or by refusing the
// request's send.
struct Answer {
  enum Kind { kReply, kError, kNoResponse, kRefused };
  Kind kind;
  std::string reply;
  I32 error_value = 0;
};
inline Answer Replies(std::string info_hex) { return Answer{Answer::kReply, std::move(info_hex)}; }
inline Answer Errors(I32 error_value) { return Answer{Answer::kError, "", error_value}; }
inline const Answer kNoResponse{Answer::kNoResponse, ""};
inline const Answer kRefused{Answer::kRefused, ""};

// ---------------------------------------------------------------------------------------------
// Recorded exceptions.

// Normalised: "Type: reason" with the line number replaced by N.
inline std::string Describe(const XBase* x) {
  if (x == nullptr) return "(nothing)";
  static const std::regex line("line [0-9]+");
  return std::string(x->name()) + ": " + std::regex_replace(x->reason(), line, "line N");
}

// Failed: the reason a check of `file` records, in the form Describe gives.
inline std::string Failed(const char* type, const std::string& check,
                          const char* file = "nsaetimpl") {
  return std::string(type) + ": Failed \"" + check + "\" in " + file + " line N";
}

// What the request engine records when the access point refuses a request's send, and when the
// response cannot be received.
inline const std::string kRefusedReason = Failed(
    "ProcessFailX", "a_sap->send(msg, Callback(AETPendingRequest::pending_req_callback, &pend_req) )");
inline const std::string kUnreceivedReason =
    Failed("ProcessFailX", "a_sap->receive_response(ResponseHandle(calldata), rmsg)");

// RaiseLog: every exception raised while it lives, in Describe form, including those raised
// inside scopes that are closed and discarded.
class RaiseLog {
 public:
  std::vector<std::string> raised() const {
    std::vector<std::string> out;
    for (const XBase* x : capture_.raised()) out.push_back(Describe(x));
    return out;
  }

 private:
  RaiseCapture capture_;
};

// ---------------------------------------------------------------------------------------------
// Diagnostics.

// TraceSink: the text written on each channel, by channel name.
class TraceSink : public DebugSink {
 public:
  void write(const char* channel, const char* text, std::size_t len) override {
    text_[channel].append(text, len);
  }
  std::string text(const char* channel) const {
    auto it = text_.find(channel);
    return it == text_.end() ? std::string() : it->second;
  }
  void clear() { text_.clear(); }

 private:
  std::map<std::string, std::string> text_;
};

// ---------------------------------------------------------------------------------------------
// A stand-in implementation, to drive the facade and AETNamesImpl::fetch/store with outcomes
// that the application implementation cannot produce.
class FakeImpl : public AETNamesImpl {
 public:
  std::function<char(AETNames::NS_Result&, DataUnit&, AETCache**)> on_fetch_raw;
  std::function<char(AETNames::NS_Result&)> on_store_raw;
  int store_calls = 0;

  AETNamesImpl* clone(MessageSAP*) override { return nullptr; }
  AETNamesImpl* clone2(DataUnit&, const DataUnit&) override { return nullptr; }
  char init() override { return TRUE; }
  char fetch_raw(const Oid&, AETNames::NS_Result& match, DataUnit& data, AETNames::PersistType*,
                 AETCache** p_elem) override {
    return on_fetch_raw ? on_fetch_raw(match, data, p_elem) : FALSE;
  }
  char store_raw(const Oid&, const DataUnit&, AETNames::PersistType, char,
                 AETNames::NS_Result& aet_error) override {
    ++store_calls;
    return on_store_raw ? on_store_raw(aet_error) : FALSE;
  }
  char remove(const Oid&, AETNames::NS_Result&) override { return FALSE; }
  char list(const Oid&, AETNames::NS_Result&, OidArray&, AETNames::SubstringType) override {
    return FALSE;
  }
};

// FakeFacade: a facade whose implementation is a FakeImpl of its own, let go before the facade.
struct FakeFacade {
  FakeFacade() { facade.p_aet_impl = static_cast<AETNamesImpl*>(&fake); }
  ~FakeFacade() { facade.p_aet_impl = nullptr; }
  FakeFacade(const FakeFacade&) = delete;
  FakeFacade& operator=(const FakeFacade&) = delete;
  FakeImpl fake;
  AETNames facade;
};

// ---------------------------------------------------------------------------------------------
// The fixture.

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    Debug::set_sink(&trace_);
    cmip_info.set_enabled(false);
    cmip_debug.set_enabled(false);
    cmip_error.set_enabled(true);
    scope_.reset(new Exception(nullptr));
  }

  void TearDown() override {
    scope_.reset();
    facade_.reset();
    if (AET_names_handle != nullptr) AET_names_handle->p_aet_impl = nullptr;
    for (void* impl : owned_) delete static_cast<AETNamesImpl*>(impl);
    owned_.clear();
    EXPECT_EQ(0, AETNamesImpl::ref_count) << "an implementation outlived its test";
    // The scripted name server answered exactly the requests the test expected.
    EXPECT_EQ(0u, sap_.pending_steps()) << "a scripted answer was never asked for";
    EXPECT_EQ(0, sap_.unscripted()) << "a request found no scripted answer";
    EXPECT_EQ(0, sap_.in_flight());
    // The cache never lost track of its records.
    EXPECT_EQ("", trace_.text("cmip_error"));
    ResetProcessState();
    Debug::set_sink(nullptr);
    cmip_info.reset();
    cmip_debug.reset();
    cmip_error.reset();
  }

  // ResetProcessState: everything process-wide back to what a test may assume: no pending
  // exception and no hook, no implementation behind the handle, no entry cache (the next
  // initialisation with an access point creates it, bound 10000), start-up not run, empty
  // registry, installation and platform properties as the environment gives them.
  static void ResetProcessState() {
    ResetLibraryState();
    AETCache::max_number = 10000;
    ::unsetenv("NS_MPA_DEFAULT_MAX_ENTRIES");
    Installation::theInstallationObject->reset();
    Platform::default_platform()->reset();
    clear_host_overrides();
  }

  // DropCache: destroys every record and the cache itself.
  static void DropCache() {
    DropEntryCache();
    AETCache::max_number = 10000;
  }

  // ResetCache: a new, empty cache made under NS_MPA_DEFAULT_MAX_ENTRIES = `bound` (unset when
  // null), as the implementations use it.
  static void ResetCache(const char* bound) {
    DropCache();
    if (bound != nullptr)
      ::setenv("NS_MPA_DEFAULT_MAX_ENTRIES", bound, 1);
    else
      ::unsetenv("NS_MPA_DEFAULT_MAX_ENTRIES");
    AETNamesImpl::p_aet_cache = AETCache::init();
    ASSERT_NE(nullptr, AETNamesImpl::p_aet_cache);
  }

  // PlatformUp: the platform is up and its object name holds the host "192.168.1.10".
  static void PlatformUp(const char* objname = "systemId=\"192.168.1.10\"") {
    Platform::default_platform()->set_prop(duSTATE, duUP);
    Platform::default_platform()->set_prop(duPLATFORM_OBJNAME, DataUnit(objname));
  }

  // InitOn: initialises `f` (which has no implementation yet) on `sap`. With an access point,
  // start-up asks the name service for its name servers; the list is answered [2] (no match),
  // so start-up ends there, quietly, after that one request, which is then forgotten. Without
  // one, start-up finds no .version file and ends quietly too. The new implementation is
  // destroyed at the end of the test.
  void InitOn(AETNames& f, ScriptedSAP* sap) {
    ASSERT_EQ(nullptr, f.p_aet_impl);
    PlatformUp();
    std::size_t before = 0;
    if (sap != nullptr) {
      sap->reply(Ber("8200"));
      before = sap->sent_count();
    } else {
      Installation::theInstallationObject->unsetenv("QX_INFOSRV_HOME");
    }
    ASSERT_EQ(TRUE, f.init(sap));
    ASSERT_NE(nullptr, f.p_aet_impl);
    owned_.insert(f.p_aet_impl);
    EXPECT_EQ(nullptr, cur_except) << Describe(cur_except);
    if (sap != nullptr) {
      EXPECT_EQ(before + 1, sap->sent_count());
      EXPECT_EQ(0u, sap->pending_steps());
      sap->clear_sent();
    }
  }

  // Ready: the fixture's facade, initialised on the scripted access point.
  void Ready() {
    facade_.reset(new AETNames());
    InitOn(*facade_, &sap_);
  }

  // Script: the requests to come are met by `answers` in turn; `in_wait` runs inside the wait of
  // each request that is not refused. A refused send ends its operation, so nothing after a
  // refusal is scripted.
  void Script(const std::vector<Answer>& answers, const std::function<void()>& in_wait = nullptr) {
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const Answer& a = answers[i];
      if (a.kind == Answer::kRefused) {
        if (i == 0) sap_.refuse_sends(1);
        break;
      }
      // The refusal of the next send is armed inside this wait, once this request is out.
      const bool refuse_next = i + 1 < answers.size() && answers[i + 1].kind == Answer::kRefused;
      std::function<void()> before;
      if (in_wait || refuse_next) {
        before = [this, in_wait, refuse_next] {
          if (in_wait) in_wait();
          if (refuse_next) sap_.refuse_sends(1);
        };
      }
      if (a.kind == Answer::kNoResponse)
        sap_.reply_unobtainable(before);
      else if (a.kind == Answer::kError)
        sap_.reply_error(a.error_value, before);
      else
        sap_.reply(a.reply.empty() ? Asn1Value() : Ber(a.reply), before);
    }
  }

  AETAppImpl& App() { return *static_cast<AETAppImpl*>(Impl(*facade_)); }
  static AETNamesImpl* Impl(const AETNames& f) { return static_cast<AETNamesImpl*>(f.p_aet_impl); }
  // Own: an implementation made by the test itself, destroyed at its end.
  void Own(void* impl) {
    if (impl != nullptr) owned_.insert(impl);
  }

  // The cache record of an AE title, or null.
  static AETCache* Cached(const char* aet) {
    if (AETNamesImpl::p_aet_cache == nullptr) return nullptr;
    Oid o = O(aet);
    return AETNamesImpl::p_aet_cache->fetch(&o);
  }
  // Preload: a record created as a get's answer would create it.
  static AETCache* Preload(const char* aet, const char* entry_hex,
                           AETNames::PersistType vola = AETNames::persistent) {
    AETCache* rec = new AETCache(O(aet), Hex(entry_hex), vola);
    EXPECT_TRUE(rec->is_linked());
    return rec;
  }
  // QueueTitles: the AE titles of the queued records, oldest first.
  static std::vector<std::string> QueueTitles() {
    std::vector<std::string> out;
    if (AETCache::p_q == nullptr) return out;
    for (QueueElem* e = AETCache::p_q->head(); e != nullptr; e = AETCache::p_q->next(e))
      out.push_back(static_cast<AETCache*>(e)->get_aet().text());
    return out;
  }
  // ExpectCacheConsistent: the table, the queue and the count agree.
  static void ExpectCacheConsistent() {
    ASSERT_NE(nullptr, AETCache::p_q);
    EXPECT_EQ(AETCache::curr_number, AETCache::p_q->nmq());
    EXPECT_EQ(AETCache::curr_number, AETCache::p_cache->count());
  }

  static std::string PendingText() { return Describe(cur_except); }

  ScriptedSAP sap_;
  std::unique_ptr<AETNames> facade_;
  TraceSink trace_;
  std::unique_ptr<Exception> scope_;
  std::set<void*> owned_;
};

// InfoHex: the action information of a recorded request, as hex.
inline std::string InfoHex(const Message& m) { return m.action_info.encoding().hex(); }

// ExpectRequest: `m` is a CMIP action request (type 3) on the name-service object with the given
// action type and information, confirmed unless `unconfirmed`.
inline void ExpectRequest(const Message& m, const char* action_hex, const std::string& info_hex,
                          bool unconfirmed = false) {
  EXPECT_EQ(MT_ACTION, m.type);
  EXPECT_EQ(unconfirmed ? 1 : 0, m.unconfirmed);
  EXPECT_EQ(kNsOc, m.object_class.encoding().hex());
  EXPECT_EQ(kNsOi, m.object_instance.encoding().hex());
  EXPECT_EQ(action_hex, m.action_type.encoding().hex());
  EXPECT_EQ(info_hex, InfoHex(m));
}

}  // namespace nstest

#endif  // TESTS_NS_CLIENT_FIXTURE_H
