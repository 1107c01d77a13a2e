// AE-title utilities: registry, composition, parsing and the OID helpers.
#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/asn1.h>
#include <qxp/exception.h>

#include <gtest/gtest.h>

#include "common/hex_values.h"
#include "common/library_state.h"
#include "common/ns_vectors.h"
#include "common/printers.h"

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace {

// The name server's title on 192.168.1.10, version 2.40, its instance OID and its BER.
const char* const kTitle = nsvec::kNsTitle;
// It has 17 arcs: 11 of fixed prefix ending in 14, the 4 octets of the address and the 2 version
// arcs 2 and 40. Composed titles append the register id as arc 18 and the instance as arc 19, so
// the positions tested below follow from this count.
const char* const kInstance = "1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40";
const char* const kTitleBer = nsvec::kNsTitleBer;
// A malformed OID encoding: the last subidentifier octet has bit 8 set (X.690 8.19.2).
const char* const kMalformedOid = "2b0601868c";

// ExpectReason: `x` is an exception of `type` whose reason is "Failed \"<check>\" in nsutils
// line <number>".
void ExpectReason(const XBase* x, int type, const std::string& check) {
  // A null pointer ends the helper here, before the lines below dereference it. The ASSERT macros
  // return from this helper alone; the calling test goes on with its next statement.
  ASSERT_NE(nullptr, x) << "nothing was raised; expected " << check;
  EXPECT_EQ(type, x->type()) << x->name() << ": " << x->reason();
  // The check text is compared exactly, but the line number after it is tested just for being
  // digits, so moving code within nsutils does not break the tests.
  const std::string prefix = "Failed \"" + check + "\" in nsutils line ";
  std::string reason = x->reason();
  // This must hold before the substr below, which throws std::out_of_range when the reason is
  // shorter than the prefix.
  ASSERT_EQ(prefix, reason.substr(0, prefix.size())) << reason;
  std::string line = reason.substr(prefix.size());
  EXPECT_FALSE(line.empty()) << reason;
  // The cast is needed because isdigit is undefined for a negative char value.
  for (char c : line) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << reason;
}

// Installation state as start-up leaves it on host 192.168.1.10 with version 2.40; reset after
// every test (all of it is static). Each test runs inside an exception scope of its own, so
// cur_except is 0 at the start and nothing leaks into the next test.
class NsUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scope is opened first, so that anything raised by the set-up steps below already belongs
    // to this test.
    scope_.reset(new Exception(nullptr));
    AETGlobals::qx_version = "2.40";
    AETGlobals::qx_instance_str = kInstance;
    AETGlobals::qx_instance_oid = O(kInstance);
    // This must equal the arc count of kInstance, 11 + 4 + 2 = 17. The registry lookup reads the
    // arc right after that many, so another value here would make it read a different arc as the
    // register id.
    AETGlobals::qx_min_instance_oid_len = 17;
    AETGlobals::enter_registry();
    set_host_override("nshost.test", "10.0.0.7");
  }
  // shutdown empties the registry but leaves the version and the instance OID as they are, so the
  // other statics are reset by hand. The exception scope is closed last, after the steps that
  // might still raise into it.
  void TearDown() override {
    AETGlobals::shutdown();
    AETGlobals::qx_version = RWCString();
    AETGlobals::qx_instance_str = RWCString();
    AETGlobals::qx_instance_oid = Oid();
    AETGlobals::qx_min_instance_oid_len = 0;
    clear_host_overrides();
    scope_.reset();
  }
  // Start-up not done: the state of a freshly loaded library (the registry filled or not
  // makes no difference to the operations).
  static void ForgetStartUp() {
    // The registry stays filled here. A test that calls this therefore shows that the refusal
    // comes from these four values and not from an empty list.
    AETGlobals::qx_version = RWCString();
    AETGlobals::qx_instance_str = RWCString();
    AETGlobals::qx_instance_oid = Oid();
    AETGlobals::qx_min_instance_oid_len = 0;
  }
  // Reads cur_except at the moment of the call, null when nothing is pending. Tests call it again
  // after a clear or a further operation instead of keeping the pointer.
  static const XBase* Pending() { return cur_except; }

  std::unique_ptr<Exception> scope_;
};


// ---------------------------------------------------------------------------------------------
// Registry

TEST_F(NsUtils, RegisterIdOfEveryLabel) {
  // The first 22 rows are the registered labels, with the trailing blank of "qx_alertmgr " being
  // part of that label. The remaining rows get 999, which is also the id registered for "unknown",
  // so the number alone does not tell that label from an absent one.
  struct Case {
    const char* label;
    I32 id;
  } cases[] = {
      {"qx_infosrv", 1},       {"qx_supervisor", 2},   {"qx_nameserver", 3},
      {"qx_auxserver", 4},     {"qx_evt_reg", 5},      {"qx_evt_agent", 6},
      {"qx_evt", 7},           {"qxs_AlertLog", 11},   {"qx_fwdsrv", 12},
      {"qx_snmp_adapter", 13}, {"qx_trap_rcv", 14},    {"qx_rpc_adapter", 15},
      {"qx_datasrv", 16},      {"AutoSteward", 17},    {"qx_cmip_adapter", 18},
      {"qx_signon", 32},       {"qx_objedit", 33},     {"qx_browser", 34},
      {"qx_alertmgr ", 35},    {"qx_infosrvmgr", 36},  {"undefined", 998},
      {"unknown", 999},
      // Labels are compared exactly.
      {"qx_alertmgr", 999},    {"QX_NAMESERVER", 999}, {"qx_nameserver ", 999},
      {"", 999},
      // Defined but never entered into the registry.
      {"qx_app_instance", 999},
  };
  for (const Case& c : cases) {
    // The quotes make a trailing blank or an empty label visible in a failure message.
    SCOPED_TRACE(std::string("'") + c.label + "'");
    EXPECT_EQ(c.id, AETGlobals::get_register_id(c.label));
  }
  EXPECT_EQ(AETGlobals::AET_APPINST_NAME, "qx_app_instance");
  EXPECT_EQ(AETGlobals::REG_SER_NAMES, AETGlobals::get_register_id(AETGlobals::AET_SER_NAMES));
  EXPECT_EQ(22u, AETRegisElem::list.entries());
  EXPECT_EQ(nullptr, Pending());
}

TEST_F(NsUtils, RegisterIdBeforeStartUpIsMinusOne) {
  ForgetStartUp();
  // Labels that are registered and labels that are not give the same -1, which differs from the
  // 999 of an unknown label after start-up.
  for (const char* label : {"qx_nameserver", "qx_infosrv", "no_such_label", ""}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(-1, AETGlobals::get_register_id(label));
  }
}

TEST_F(NsUtils, SecondEntryOfTheRegistryAnswersAsBeforeAndShutdownEmptiesIt) {
  // SetUp has already filled the registry once. The second call adds the 22 entries again without
  // dropping duplicates, giving 44, and lookups still find the same id and label.
  AETGlobals::enter_registry();
  EXPECT_EQ(44u, AETRegisElem::list.entries());
  EXPECT_EQ(3, AETGlobals::get_register_id("qx_nameserver"));
  RWCString label;
  ASSERT_TRUE(AETGlobals::look_up_registry(O(kTitle), label));
  EXPECT_EQ(RWCString("qx_nameserver"), label);

  EXPECT_EQ(TRUE, AETGlobals::shutdown());
  EXPECT_TRUE(AETRegisElem::list.empty());
  // The answer is 999 and not -1: shutdown leaves the version and instance OID set, so the library
  // still counts as started, merely with no labels to find.
  EXPECT_EQ(999, AETGlobals::get_register_id("qx_nameserver"));
  EXPECT_EQ(999, AETGlobals::get_register_id("qx_infosrv"));
  label = "stale";
  // The id is read from the title itself, so the lookup still succeeds with an empty registry.
  // There is no label for id 3 any more, and the caller's old text is replaced by an empty one.
  ASSERT_TRUE(AETGlobals::look_up_registry(O(kTitle), label));
  EXPECT_TRUE(label.isNull());
  // shutdown resets nothing else.
  EXPECT_EQ(RWCString("2.40"), AETGlobals::qx_version);
  EXPECT_EQ(O(kInstance), AETGlobals::qx_instance_oid);
}

TEST_F(NsUtils, RegistryElementsCompareByLabelOnly) {
  AETRegisElem a("qx_nameserver", AETGlobals::REG_SER_NAMES);
  AETRegisElem b("qx_nameserver", AETGlobals::REG_UNKNOWN);
  AETRegisElem c("QX_NAMESERVER", AETGlobals::REG_SER_NAMES);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(AETRegisElem::hash_rw_string(a), AETRegisElem::hash_rw_string(b));
  EXPECT_FALSE(a == c);
  // b serves as a search key with a deliberately different id. Equality and hash look at the label
  // alone, so the element from the list comes back, carrying the registered id and not the
  // REG_UNKNOWN of the key.
  const AETRegisElem* found = AETRegisElem::find_entry(&b);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(AETGlobals::REG_SER_NAMES, found->get_reg());
  EXPECT_EQ(nullptr, AETRegisElem::find_entry(&c));
  EXPECT_EQ(nullptr, AETRegisElem::find_entry(nullptr));
  AETRegisElem::add_entry(nullptr);  // ignored
  EXPECT_EQ(22u, AETRegisElem::list.entries());
}

TEST_F(NsUtils, LookUpRegistryReadsTheArcAfterTheInstanceOid) {
  // With a minimum length of 17 the lookup takes arc 18. The kTitle row ends in 40.3.0, where 3 is
  // arc 18 and 0 the instance. A title of 17 arcs or fewer has no such arc and gives 998, still
  // with TRUE. Id 9 is returned as it stands although no label exists for it, hence the empty
  // text.
  struct Case {
    const char* title;
    I32 id;
    const char* label;
  } cases[] = {
      {kTitle, 3, "qx_nameserver"},
      {"1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.3", 3, "qx_nameserver"},  // no instance
      {kInstance, 998, "undefined"},                                           // 17 arcs
      {"1.3.6", 998, "undefined"},
      {"1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.9.0", 9, ""},  // no application has 9
      {"1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.999.0", 999, "unknown"},
      // Taken by position only: another host with as many version arcs reads correctly.
      {"1.3.6.1.4.1.99917.2.2.2.14.10.0.0.7.2.41.16.1", 16, "qx_datasrv"},
      // ... and a title of another layout gives whatever arc stands there.
      {"2.5.4.3.1.1.1.1.1.1.1.1.1.1.1.1.1.35.7", 35, "qx_alertmgr "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    AETGlobals::RegisterId reg = AETGlobals::REG_NOT_STARTED;
    EXPECT_EQ(TRUE, AETGlobals::look_up_registry(O(c.title), reg));
    EXPECT_EQ(c.id, reg);
    // The old text must be overwritten even where the result is empty, as for id 9.
    RWCString label = "stale";
    EXPECT_EQ(TRUE, AETGlobals::look_up_registry(O(c.title), label));
    EXPECT_EQ(RWCString(c.label), label);
  }
  // An empty Oid counts as a title with too few arcs, not as a failure.
  AETGlobals::RegisterId reg = AETGlobals::REG_NOT_STARTED;
  EXPECT_EQ(TRUE, AETGlobals::look_up_registry(Oid(), reg));
  EXPECT_EQ(998, reg);
  EXPECT_EQ(nullptr, Pending());
}

TEST_F(NsUtils, LookUpRegistryBeforeStartUp) {
  ForgetStartUp();
  // 42 is none of the register ids used here, so finding it afterwards proves that the failed
  // lookup did not write its output.
  AETGlobals::RegisterId reg = static_cast<AETGlobals::RegisterId>(42);
  EXPECT_EQ(FALSE, AETGlobals::look_up_registry(O(kTitle), reg));
  EXPECT_EQ(42, reg);
  EXPECT_EQ(nullptr, Pending()) << "the numeric form raises nothing";

  RWCString label = "untouched";
  EXPECT_EQ(FALSE, AETGlobals::look_up_registry(O(kTitle), label));
  EXPECT_EQ(RWCString("untouched"), label);
  // The label form goes through the numeric form and turns its FALSE into an exception, which is
  // why the quoted check is the inner call.
  ExpectReason(Pending(), INVALID_X, "look_up_registry(aet, reg_id)");
}

TEST_F(NsUtils, LookUpRegistryKeepsAnExceptionAlreadyPending) {
  ForgetStartUp();
  Exception::set(new ProcessFailX("earlier"));
  RWCString label;
  // The label form would normally raise InvalidX here. The pending exception wins, so the caller
  // keeps seeing the first cause.
  EXPECT_EQ(FALSE, AETGlobals::look_up_registry(O(kTitle), label));
  ASSERT_NE(nullptr, Pending());
  EXPECT_EQ(PROCESS_FAIL_X, Pending()->type());
  EXPECT_STREQ("earlier", Pending()->reason());
}

TEST_F(NsUtils, LookUpRegistryOfAMalformedTitleFails) {
  // The arc count of a malformed encoding raises InvalidX; the lookup reports FALSE instead of
  // calling the unreadable title "undefined" (998).
  AETGlobals::RegisterId reg = static_cast<AETGlobals::RegisterId>(42);
  EXPECT_EQ(FALSE, AETGlobals::look_up_registry(Oid(Hex(kMalformedOid)), reg));
  EXPECT_EQ(42, reg);
  ASSERT_NE(nullptr, Pending());
  EXPECT_EQ(INVALID_X, Pending()->type());
  // Without this clear the exception of the first half would stay pending, and the type check
  // below would pass even if the label form raised nothing.
  exception->clear();

  RWCString label = "untouched";
  EXPECT_EQ(FALSE, AETGlobals::look_up_registry(Oid(Hex(kMalformedOid)), label));
  EXPECT_EQ(RWCString("untouched"), label);
  ASSERT_NE(nullptr, Pending());
  EXPECT_EQ(INVALID_X, Pending()->type());
}

TEST_F(NsUtils, LookUpRegistryOfAnEncodedTitle) {
  AETGlobals::RegisterId reg = AETGlobals::REG_NOT_STARTED;
  EXPECT_EQ(TRUE, AETGlobals::look_up_registry(Hex(kTitleBer), reg));
  EXPECT_EQ(3, reg);
  EXPECT_EQ(nullptr, Pending());

  // The encoded form must consume exactly one complete OBJECT IDENTIFIER. The truncated row
  // announces 5 octets and has 3; the malformed row has all 5 but ends in the middle of a
  // subidentifier; the trailing row has one octet left over. All these failures are reported
  // through the same check.
  struct Case {
    const char* name;
    const char* ber;
  } bad[] = {
      {"INTEGER, not an OID", "020103"},
      {"truncated OID", "06052b0601"},
      {"malformed OID contents", "0605" "2b0601868c"},
      {"trailing bytes", "06022b0600"},
      {"empty input", ""},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    reg = static_cast<AETGlobals::RegisterId>(42);
    EXPECT_EQ(FALSE, AETGlobals::look_up_registry(Hex(c.ber), reg));
    EXPECT_EQ(42, reg);
    ExpectReason(Pending(), INVALID_X, "aet2oid(asn, oid)");
    exception->clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Composition

TEST_F(NsUtils, LocalTitle) {
  // A title is the instance OID, then the register id, then the instance. Instance -1 leaves the
  // last arc out, while 0 is a real instance and is written. An unregistered label is not refused
  // by the local form: it is composed with 999.
  struct Case {
    const char* label;
    int instance;
    const char* title;
  } cases[] = {
      {"qx_nameserver", 0, kTitle},
      {"qx_nameserver", -1, "1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.3"},
      {"no_such_app", 5, "1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.999.5"},
      {"qx_alertmgr ", 1, "1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.35.1"},
      {"qx_infosrvmgr", 2147483647,
       "1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.36.2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " instance " + std::to_string(c.instance));
    Oid aet;
    ASSERT_EQ(TRUE, AETGlobals::make_up_aetitle(c.label, c.instance, aet, nullptr));
    EXPECT_EQ(std::string(c.title), aet.text());
    EXPECT_EQ(O(c.title), aet) << "the encoding holds exactly the title's bytes";
  }
  EXPECT_EQ(nullptr, Pending());
  EXPECT_EQ(O(kInstance), AETGlobals::qx_instance_oid) << "the instance OID is not changed";
}

TEST_F(NsUtils, AddressAndEncodedFormsOfTheLocalTitle) {
  Address addr;
  ASSERT_EQ(TRUE, AETGlobals::make_up_aetitle(AETGlobals::AET_SER_NAMES, 0, addr, nullptr));
  // The address value is the complete encoding of the title, identifier and length octets
  // included, not just the OID contents.
  EXPECT_EQ(3, addr.aclass);
  EXPECT_EQ(4, addr.atag);
  EXPECT_EQ(Hex(kTitleBer), addr.aval);

  // SEQUENCE { INTEGER 3, INTEGER 4, OCTET STRING <the title's OID value> }.
  Asn1Value encoded;
  ASSERT_EQ(TRUE, AETGlobals::encode_aet_address(AETGlobals::AET_SER_NAMES, 0, encoded, nullptr));
  // The lengths are hexadecimal: 18 is the 24 octets of the encoded title, and 20 is 32 octets,
  // made of 3 for each INTEGER and 2 + 24 for the OCTET STRING.
  EXPECT_EQ(Hex(std::string("3020" "020103" "020104" "0418") + kTitleBer), encoded.encoding());
  EXPECT_EQ(nullptr, Pending());
}

TEST_F(NsUtils, LocalFormsRefuseAVersion) {
  RWCString v("2.40");
  Oid aet = O("1.2.3");
  Address addr;
  addr.aclass = 1;
  Asn1Value encoded;
  // The output starts with a value of its own, so that the comparison with the saved copy can show
  // it was left alone.
  ASSERT_TRUE(encoded.encode_int(TAG_INT, 7));
  const Asn1Value before = encoded;

  // Even a version equal to the running one is refused. The local forms take their version arcs
  // from the instance OID, so the argument has to be null.
  EXPECT_EQ(FALSE, AETGlobals::make_up_aetitle("qx_nameserver", 0, aet, &v));
  ExpectReason(Pending(), INVALID_X, "version==0");
  exception->clear();
  EXPECT_EQ(FALSE, AETGlobals::make_up_aetitle("qx_nameserver", 0, addr, &v));
  ExpectReason(Pending(), INVALID_X, "version==0");
  exception->clear();
  EXPECT_EQ(FALSE, AETGlobals::encode_aet_address("qx_nameserver", 0, encoded, &v));
  ExpectReason(Pending(), INVALID_X, "version==0");
  exception->clear();

  EXPECT_EQ(O("1.2.3"), aet);
  EXPECT_EQ(1, addr.aclass);
  EXPECT_EQ(before, encoded);
  EXPECT_EQ(RWCString("2.40"), v);

  // With an exception pending, the first failure stays the one the caller sees.
  Exception::set(new NoSuchX());
  EXPECT_EQ(FALSE, AETGlobals::make_up_aetitle("qx_nameserver", 0, aet, &v));
  EXPECT_EQ(NO_SUCH_X, Pending()->type());
}

TEST_F(NsUtils, EveryFormBeforeStartUpFailsQuietly) {
  ForgetStartUp();
  Oid aet = O("1.2.3");
  Address addr;
  Asn1Value encoded;
  // No output is written and nothing is raised, so FALSE is the caller's only sign. This differs
  // from the refusals of a version argument, which raise InvalidX.
  EXPECT_EQ(FALSE, AETGlobals::make_up_aetitle("qx_nameserver", 0, aet, nullptr));
  EXPECT_EQ(FALSE, AETGlobals::make_up_aetitle("qx_infosrv", "10.0.0.7", aet, 0, nullptr));
  EXPECT_EQ(FALSE, AETGlobals::make_up_aetitle("qx_nameserver", 0, addr, nullptr));
  EXPECT_EQ(FALSE, AETGlobals::encode_aet_address("qx_nameserver", 0, encoded, nullptr));
  EXPECT_EQ(O("1.2.3"), aet);
  EXPECT_TRUE(addr.empty());
  EXPECT_TRUE(encoded.empty());
  EXPECT_EQ(nullptr, Pending());
}

TEST_F(NsUtils, LocalTitleWhenTheInstanceOidIsUnusable) {
  // A version text that did not make an OID leaves qx_version set and qx_instance_oid empty:
  // no title can be composed, and the forms say so instead of answering TRUE with an
  // unchanged or empty title.
  AETGlobals::qx_version = "abc";
  // A set version makes the library count as started, so composition gets as far as appending the
  // register id to the empty instance OID, and fails there with an exception instead of quietly.
  AETGlobals::qx_instance_oid = Oid();
  Oid aet = O("1.2.3");
  EXPECT_EQ(FALSE, AETGlobals::make_up_aetitle("qx_nameserver", 0, aet, nullptr));
  EXPECT_EQ(O("1.2.3"), aet);
  ExpectReason(Pending(), PROCESS_FAIL_X, "aet.add_id(reg_id, place)");
  exception->clear();

  Asn1Value encoded;
  EXPECT_EQ(FALSE, AETGlobals::encode_aet_address("qx_nameserver", 0, encoded, nullptr));
  ExpectReason(Pending(), PROCESS_FAIL_X, "aet.add_id(reg_id, place)");
}

TEST_F(NsUtils, HostTitle) {
  const std::string kArc = "1.3.6.1.4.1.99917.2.2.2.14.";
  // The title is the prefix, the address octets, the version, the register id and the instance, so
  // the id moves with the number of version arcs. In the caller's version text "(" becomes a blank
  // and the first word is used: "2.40(beta)" turns into "2.40 beta)" and gives 2.40. The last row
  // shows that this rewrite happens even when the label is then refused.
  struct Case {
    const char* name;
    const char* label;
    const char* host;
    int instance;
    const char* version;  // null: no version argument
    const char* title;    // null: FALSE expected, nothing raised
    const char* version_after;
  } cases[] = {
      {"dotted host, no version", "qx_infosrv", "10.0.0.7", -1, nullptr, "10.0.0.7.2.40.1", nullptr},
      {"host name", "qx_infosrv", "nshost.test", 0, nullptr, "10.0.0.7.2.40.1.0", nullptr},
      {"other version", "qx_infosrv", "10.0.0.7", 4, "3.1.4", "10.0.0.7.3.1.4.1.4", "3.1.4"},
      {"version with a parenthesis", "qx_infosrv", "10.0.0.7", -1, "2.40(beta)",
       "10.0.0.7.2.40.1", "2.40 beta)"},
      {"version with words", "qx_infosrv", "10.0.0.7", -1, "  2.41 patch (x)",
       "10.0.0.7.2.41.1", "  2.41 patch  x)"},
      {"empty version: no version arcs", "qx_infosrv", "10.0.0.7", -1, "", "10.0.0.7.1", ""},
      {"address octets", "qx_infosrv", "255.0.128.1", 0, nullptr, "255.0.128.1.2.40.1.0", nullptr},
      {"not the infosrv label", "qx_nameserver", "10.0.0.7", 0, nullptr, nullptr, nullptr},
      {"unknown label", "no_such_app", "10.0.0.7", 0, nullptr, nullptr, nullptr},
      {"unknown host", "qx_infosrv", "no-such-host.invalid", 0, nullptr, nullptr, nullptr},
      {"null host", "qx_infosrv", nullptr, 0, nullptr, nullptr, nullptr},
      {"version changed even when refused", "qx_nameserver", "10.0.0.7", 0, "2(x", nullptr, "2 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // v is built even for a null version, but the call below then receives a null pointer, which
    // selects the running version. An empty string is different: it is passed on and yields no
    // version arcs.
    RWCString v(c.version);
    Oid aet = O("1.2.3");
    char ok = AETGlobals::make_up_aetitle(c.label, c.host, aet, c.instance,
                                          c.version ? &v : nullptr);
    if (c.title) {
      ASSERT_EQ(TRUE, ok);
      EXPECT_EQ(kArc + c.title, aet.text());
      EXPECT_EQ(O((kArc + c.title).c_str()), aet);
    } else {
      // An unsuitable label or host gives FALSE with the title unchanged and nothing raised, so
      // the caller cannot learn from an exception which of the two it was.
      EXPECT_EQ(FALSE, ok);
      EXPECT_EQ(O("1.2.3"), aet);
    }
    if (c.version_after) {
      EXPECT_EQ(RWCString(c.version_after), v);
    }
    EXPECT_EQ(nullptr, Pending());
  }
}

TEST_F(NsUtils, HostTitleWithAVersionThatIsNoOid) {
  // The second text has an arc of 2^32, one more than 32 bits can hold. The third is given by
  // length, 6 characters, so it contains a NUL and a dot after "2.40"; it must fail as a whole and
  // not be cut at the NUL into a valid version.
  const RWCString versions[] = {"abc", "2.4294967296", RWCString("2.40\0.7", 6)};
  for (const RWCString& version : versions) {
    SCOPED_TRACE(version.data());
    // The call may rewrite the version text, so it works on a copy and not on the const array
    // element.
    RWCString v = version;
    Oid aet = O("1.2.3");
    EXPECT_EQ(FALSE, AETGlobals::make_up_aetitle("qx_infosrv", "10.0.0.7", aet, 0, &v));
    EXPECT_EQ(O("1.2.3"), aet);
    ExpectReason(Pending(), INVALID_X, "Oid::parse(aet_text, oid)");
    exception->clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Parsing

TEST_F(NsUtils, Aet2OidConvertsTheObjectIdentifierForm) {
  Asn1Value asn;
  ASSERT_TRUE(Asn1Value::parse(Hex(kTitleBer), asn));
  Oid out;
  EXPECT_EQ(TRUE, AETGlobals::aet2oid(asn, out));
  EXPECT_EQ(O(kTitle), out);
  EXPECT_EQ(nullptr, Pending());
}

TEST_F(NsUtils, Aet2OidFailsWithoutLeavingAnythingPending) {
  // The tag is tested before the contents are decoded, and the last column tells which step
  // refused. The octet 26 is 06 with the constructed bit set: its tag number is still that of an
  // OBJECT IDENTIFIER, so it passes the first check and fails in decoding.
  struct Case {
    const char* name;
    const char* ber;  // "" gives the empty Asn1Value
    const char* check;
  } cases[] = {
      // Another tag (the directory-name form of a title among them) is FALSE, not TRUE with
      // the Oid unwritten.
      {"INTEGER", "020103", "aet.tag() == TAG_OID"},
      {"directory-name form", "a1053003020101", "aet.tag() == TAG_OID"},
      {"empty value", "", "aet.tag() == TAG_OID"},
      {"constructed OBJECT IDENTIFIER", "26030401aa", "aet.decode_oid(oid)"},
      {"malformed contents", "0605" "2b0601868c", "aet.decode_oid(oid)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asn1Value asn;
    if (*c.ber) {
      ASSERT_TRUE(Asn1Value::parse(Hex(c.ber), asn));
    }
    Oid out = O("1.2.3");
    // aet2oid leaves nothing pending for its caller, so the exception can be observed only by
    // recording it as it is raised. The capture starts after the parse above, so the count of one
    // covers the conversion alone.
    RaiseCapture log;
    EXPECT_EQ(FALSE, AETGlobals::aet2oid(asn, out));
    EXPECT_EQ(O("1.2.3"), out);
    EXPECT_EQ(nullptr, Pending());
    ASSERT_EQ(1u, log.raised().size());
    ExpectReason(log.raised()[0], INVALID_X, c.check);
  }

  // An exception pending in the caller's scope is neither replaced nor cleared.
  Exception::set(new NoSuchX());
  Asn1Value asn;
  Oid out;
  EXPECT_EQ(FALSE, AETGlobals::aet2oid(asn, out));
  ASSERT_NE(nullptr, Pending());
  EXPECT_EQ(NO_SUCH_X, Pending()->type());
}

TEST_F(NsUtils, QualifierIsTheSecondToLastArc) {
  // This counts from the end of the title, unlike the registry lookup, which counts from the
  // front. It gives the register id as long as an instance arc follows; in a title composed with
  // instance -1 the same place holds a version arc. The largest 32-bit arc must come back as a
  // positive number, distinct from the -1 for too few arcs.
  struct Case {
    const char* title;
    long q;
  } cases[] = {
      {kTitle, 3},
      {"1.3.6", 3},
      {"1.3", -1},
      {"1.3.6.1.4.1.99917.2.2.2.14.10.0.0.7.4294967295.0", 4294967295L},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(c.q, AETGlobals::extract_aequalifier_from_aet(O(c.title)));
  }
  EXPECT_EQ(-1, AETGlobals::extract_aequalifier_from_aet(Oid()));
  EXPECT_EQ(nullptr, Pending());

  // A malformed title: 0, and the count's InvalidX in the caller's scope.
  EXPECT_EQ(0, AETGlobals::extract_aequalifier_from_aet(Oid(Hex(kMalformedOid))));
  ASSERT_NE(nullptr, Pending());
  EXPECT_EQ(INVALID_X, Pending()->type());
}

TEST_F(NsUtils, ApTitleIsAlwaysEmpty) {
  EXPECT_TRUE(AETGlobals::extract_aptitle_from_aet(O(kTitle)).empty());
  EXPECT_TRUE(AETGlobals::extract_aptitle_from_aet(Oid()).empty());
}

TEST_F(NsUtils, VersionOfATitleAndItsLevel) {
  const AETGlobals::VersionLevel kUnwritten = static_cast<AETGlobals::VersionLevel>(42);
  // The version starts at arc 16 and ends before the last two arcs, which are taken as register id
  // and instance. kTitle has 19 arcs, so arcs 16 and 17 give "2.40"; with 18 arcs just one is
  // left, "2". At 17 arcs the text is empty but the level is still written as 0, while below that
  // the level stays unwritten.
  struct Case {
    const char* title;
    const char* reference;  // null: qx_version ("2.40")
    const char* text;
    I32 level;
  } cases[] = {
      {kTitle, "2.40", "2.40", 0},
      {kTitle, "2.41", "2.40", -1},
      {kTitle, "2.39", "2.40", 1},
      {kTitle, "3", "2.40", -1},        // 2 < 3 decides at once
      {kTitle, "", "2.40", 0},          // nothing to compare
      {kTitle, "2.40.1", "2.40", 0},    // only as many components as the title has
      {kTitle, "2.5", "2.40", 1},       // numbers, not text: 40 > 5
      {kTitle, "2..40", "2.40", 0},     // empty components are skipped
      {kTitle, "1.99", "2.40", 1},
      {kTitle, nullptr, "2.40", 0},
      {"1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.41.3.0", nullptr, "2.41", 1},
      {"1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.3.0", nullptr, "2", 0},       // 18 arcs
      {kInstance, "2.40", "", 0},                                               // 17 arcs
      {"1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.3", "2.40", "", kUnwritten},  // 16 arcs
      {"1.3", "2.40", "", kUnwritten},
      // More than four version arcs: the first four are read.
      {"1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.7.8.9.3.0", "2.40.7.8", "2.40.7.8", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " against " + (c.reference ? c.reference : "qx_version"));
    RWCString ref(c.reference);
    // The level pointer may be null, and the text must be the same with and without it.
    EXPECT_EQ(RWCString(c.text),
              AETGlobals::extract_version_from_aet(O(c.title), nullptr, c.reference ? &ref : nullptr));
    AETGlobals::VersionLevel level = kUnwritten;
    EXPECT_EQ(RWCString(c.text),
              AETGlobals::extract_version_from_aet(O(c.title), &level, c.reference ? &ref : nullptr));
    EXPECT_EQ(c.level, level);
  }
  EXPECT_EQ(nullptr, Pending());
}

TEST_F(NsUtils, VersionOfAMalformedOrEncodedTitle) {
  const AETGlobals::VersionLevel kUnwritten = static_cast<AETGlobals::VersionLevel>(42);
  AETGlobals::VersionLevel level = kUnwritten;
  // Unlike the qualifier extraction, this form clears up after a malformed title: the empty text
  // and the unwritten level are the only signs of failure.
  EXPECT_TRUE(AETGlobals::extract_version_from_aet(Oid(Hex(kMalformedOid)), &level, nullptr).isNull());
  EXPECT_EQ(kUnwritten, level);
  EXPECT_EQ(nullptr, Pending()) << "nothing stays pending";

  RWCString ref("2.39");
  EXPECT_EQ(RWCString("2.40"), AETGlobals::extract_version_from_aet(Hex(kTitleBer), &level, &ref));
  EXPECT_EQ(AETGlobals::VERSION_HIGHER, level);

  for (const char* ber : {"020103", "06052b0601", "", "a1053003020101"}) {
    SCOPED_TRACE(ber);
    // The successful call above wrote VERSION_HIGHER, so the marker has to be set again for the
    // unwritten check to mean anything.
    level = kUnwritten;
    EXPECT_TRUE(AETGlobals::extract_version_from_aet(Hex(ber), &level, nullptr).isNull());
    EXPECT_EQ(kUnwritten, level);
    EXPECT_EQ(nullptr, Pending());
  }
}

TEST_F(NsUtils, VersionBeforeStartUpReadsNoArcs) {
  // qx_min_instance_oid_len is 0 before start-up: short titles must not be read below arc 16.
  ForgetStartUp();
  AETGlobals::VersionLevel level = AETGlobals::VERSION_HIGHER;
  EXPECT_TRUE(AETGlobals::extract_version_from_aet(O("1.3.6"), &level, nullptr).isNull());
  EXPECT_EQ(AETGlobals::VERSION_HIGHER, level);
  // A full title is still read correctly while the minimum length is 0, so the place of the
  // version arcs does not depend on that value.
  EXPECT_EQ(RWCString("2.40"), AETGlobals::extract_version_from_aet(O(kTitle), nullptr, nullptr));
}

TEST_F(NsUtils, FormalTextWithoutTheChoiceKeyword) {
  // The name-service object instance after its identifier octet [2]: the length, then
  // SET { SEQUENCE { OID 1.3.6.1.4.1.99917.2.2.2.20.7.1, GraphicString "qx_nameserver" } }.
  const char* const kRdns = nsvec::kNsOi + 2;
  const std::string kValue = "{ { 1.3.6.1.4.1.99917.2.2.2.20.7.1=\"qx_nameserver\" } }";
  struct Case {
    const char* name;
    std::string fdn;
    std::string text;
    Asn1Tag tag;
  } cases[] = {
      {"distinguishedName", std::string("a2") + kRdns, kValue, Asn1Tag(2, 2)},
      {"localDistinguishedName", std::string("a4") + kRdns, kValue, Asn1Tag(2, 4)},
      // Neither keyword: fdn2formal's text comes back unchanged.
      {"nonSpecificForm", "8302abcd", fdn2formal(Hex("8302abcd")).chp(), Asn1Tag(2, 3)},
  };
  // The expected text of the third row comes from fdn2formal itself, so this makes sure that it
  // really starts with a keyword and that the row shows it being kept.
  ASSERT_EQ(0u, cases[2].text.find("nonSpecificForm "));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects this tag, so a call that forgets to write it fails the comparison.
    Asn1Tag tag(0, 99);
    DataUnit text = fdn2formal_return_tag(Hex(c.fdn.c_str()), &tag);
    EXPECT_EQ(c.text, text.chp());
    EXPECT_EQ(c.tag, tag);
    EXPECT_EQ(c.text, fdn2formal_return_tag(Hex(c.fdn.c_str()), nullptr).chp());
  }

  // Unreadable: the empty text, the tag untouched.
  Asn1Tag tag(0, 99);
  // The length octet announces 5 octets but just 2 follow.
  EXPECT_TRUE(fdn2formal_return_tag(Hex("a2053103"), &tag).empty());
  EXPECT_EQ(Asn1Tag(0, 99), tag);
  EXPECT_TRUE(fdn2formal_return_tag(DataUnit(), &tag).empty());
  EXPECT_EQ(Asn1Tag(0, 99), tag);
}

// ---------------------------------------------------------------------------------------------
// KVTGlobals

TEST(KVTGlobals, HashIsTheByteSumAndCompareTellsPermutationsApart) {
  Oid title = O(kTitle);
  EXPECT_EQ(844u, KVTGlobals::hash_oid(&title));  // sum of 2b 06 01 04 01 86 8c 4d ... 03 00
  Oid empty;
  EXPECT_EQ(0u, KVTGlobals::hash_oid(&empty));
  // A null pointer hashes like an empty Oid, to 0.
  EXPECT_EQ(0u, KVTGlobals::hash_oid(nullptr));
  // Every length up to 40 bytes, from the first three offsets in a buffer.
  std::string bytes;
  // The values fall from 255 to 60 in steps of 5. The first 26 are above 127, so a hash that added
  // them as signed chars would give a different sum.
  for (int i = 0; i < 40; ++i) bytes += static_cast<char>(0xff - i * 5);
  const DataUnit buf(bytes.size(), bytes.data());
  for (std::size_t at = 0; at < 3; ++at) {
    for (std::size_t n = 0; at + n <= bytes.size(); ++n) {
      // Taking fragments at offsets 0, 1 and 2 varies where the bytes begin as well as how many
      // there are, so an error at either end of the range shows up. Length 0 is included.
      Oid part(buf.fragment(at, n));
      unsigned want = 0;
      for (std::size_t i = at; i < at + n; ++i) want += static_cast<unsigned char>(bytes[i]);
      EXPECT_EQ(want, KVTGlobals::hash_oid(&part)) << n << " bytes from " << at;
    }
  }

  // Both a and b sum to 43 + 6 + 1 = 50, so equal hashes do not mean equal keys and the comparison
  // has to separate them. a2 is a distinct object with the same bytes, which shows that contents
  // are compared and not addresses.
  Oid a(Hex("2b0601")), b(Hex("2b0106")), a2(Hex("2b0601"));
  EXPECT_EQ(KVTGlobals::hash_oid(&a), KVTGlobals::hash_oid(&b));
  EXPECT_EQ(1, KVTGlobals::comp_oids(&a, &b));
  EXPECT_EQ(0, KVTGlobals::comp_oids(&a, &a2));
  Oid prefix(Hex("2b06"));
  EXPECT_EQ(1, KVTGlobals::comp_oids(&a, &prefix));
  EXPECT_EQ(1, KVTGlobals::comp_oids(&a, nullptr));
  EXPECT_EQ(0, KVTGlobals::comp_oids(nullptr, nullptr));
}

TEST(KVTGlobals, HashWrapsInUnsigned32BitArithmetic) {
  // 16843010 bytes of 0xff sum to 4294967550 = 2^32 + 254.
  std::string ff(16843010u, '\xff');
  Oid big(DataUnit(ff.size(), ff.data()));
  EXPECT_EQ(254u, KVTGlobals::hash_oid(&big));
}

TEST(KVTGlobals, NullConstantsAreEmpty) {
  EXPECT_EQ(-1, KVTGlobals::null_msg_id);
  // The same constant seen as unsigned has all bits set, which is the value to compare with where
  // an id is held as a U32.
  EXPECT_EQ(0xffffffffu, static_cast<U32>(KVTGlobals::null_msg_id));
  EXPECT_TRUE(KVTGlobals::null_address.empty());
  EXPECT_TRUE(KVTGlobals::null_oid.empty());
  EXPECT_TRUE(KVTGlobals::null_asn1_value.empty());
  EXPECT_TRUE(KVTGlobals::null_oids.empty());
  EXPECT_TRUE(KVTGlobals::null_dus.empty());
  EXPECT_TRUE(KVTGlobals::null_asn1s.empty());
  EXPECT_TRUE(KVTGlobals::null_scope.empty());
}

}  // namespace
