// The AE-title utilities: the naming scheme, the registry of application names, composition and
// parsing of AE titles (AETGlobals, AETRegisElem), the empty constants and OID helpers of
// KVTGlobals, and fdn2formal_return_tag.
//
// AE-title layout. A title composed here is an Oid whose arcs, counted from 1, are:
//
//   1..11      1.3.6.1.4.1.99917.2.2.2.14      the AE-title arc
//   12..15     a.b.c.d                          the host's IPv4 address, first octet first
//   16..15+k   the version arcs (k = 0..4)      "2.40" gives the two arcs 2 and 40
//   16+k       the registry id of the application
//   17+k       the instance number              absent when composed with instance -1
//
// Arcs 1 to 15+k are the installation's instance OID. A title with an instance arc and no version
// arcs has 17 arcs (qx_min_instance_oid_len); a title of n arcs with an instance has n - 17
// version arcs.
//
// Every operation returns TRUE or FALSE (or a value with a stated sentinel). A failed step records
// its exception in the current exception scope (qxp/exception.h) unless one is pending already;
// the operations that say they open a scope of their own never leave anything pending.
#ifndef NS_NSUTILS_H
#define NS_NSUTILS_H

#include <ns/nsexport.h>

#include <qxp/address.h>
#include <qxp/asn1.h>
#include <qxp/dataunit.h>
#include <qxp/message.h>
#include <qxp/oid.h>
#include <qxp/ptrhash.h>
#include <qxp/rwstring.h>
#include <qxp/types.h>

class AETRegisElem;

// AETGlobals: the static AE-title utilities and the installation state that start-up sets.
class QXNS_EXPORT AETGlobals {
 public:
  // RegisterId: the registry id of an application. Any 32-bit value may be held: an arc read
  // out of a title is returned as it is (an arc above 2147483647 wraps to a negative value).
  enum RegisterId : I32 {
    REG_NOT_STARTED = -1,  // get_register_id before start-up
    REG_INFOSRV = 1,
    REG_SUPERVISOR = 2,
    REG_SER_NAMES = 3,
    REG_SER_AUX = 4,
    REG_EVT_REG = 5,
    REG_EVT_AGENT = 6,
    REG_EVT_SINK = 7,
    REG_SER_JOURNAL = 11,
    REG_FWDSRV = 12,
    REG_ADAPTER_SNMP = 13,
    REG_TRAP_RCV = 14,
    REG_ADAPTER_RPC = 15,
    REG_DATASRV = 16,
    REG_AUTOSTEWARD = 17,
    REG_ADAPTER_CMIP = 18,
    REG_SIGNON = 32,
    REG_OBJEDIT = 33,
    REG_BROWSER = 34,
    REG_ALERT_MGR = 35,
    REG_INFOSRV_MGR = 36,
    REG_UNDEFINED = 998,  // a title that carries no registry id
    REG_UNKNOWN = 999     // a label that is not in the registry
  };
  // VersionLevel: a title's version compared with a reference version.
  enum VersionLevel : I32 { VERSION_LOWER = -1, VERSION_EQUAL = 0, VERSION_HIGHER = 1 };
  // InitMode: how start-up finds the version and the name server.
  enum InitMode : I32 {
    INIT_NAME_SERVICE = 0,  // the name service is reachable through AET_names_handle
    INIT_STANDALONE = 1     // it is not: the .version file and the local host are used
  };

  // The application labels. All but AET_APPINST_NAME are entered into the registry. The label
  // of AET_ALERT_MGR ends in one blank; labels are compared exactly.
  static const RWCString AET_INFOSRV;        // "qx_infosrv"       1
  static const RWCString AET_SUPERVISOR;     // "qx_supervisor"    2
  static const RWCString AET_SER_NAMES;      // "qx_nameserver"    3
  static const RWCString AET_SER_AUX;        // "qx_auxserver"     4
  static const RWCString AET_EVT_REG;        // "qx_evt_reg"       5
  static const RWCString AET_EVT_AGENT;      // "qx_evt_agent"     6
  static const RWCString AET_EVT_SINK;       // "qx_evt"           7
  static const RWCString AET_SER_JOURNAL;    // "qxs_AlertLog"     11
  static const RWCString AET_FWDSRV;         // "qx_fwdsrv"        12
  static const RWCString AET_ADAPTER_SNMP;   // "qx_snmp_adapter"  13
  static const RWCString AET_TRAP_RCV;       // "qx_trap_rcv"      14
  static const RWCString AET_ADAPTER_RPC;    // "qx_rpc_adapter"   15
  static const RWCString AET_DATASRV;        // "qx_datasrv"       16
  static const RWCString AET_AUTOSTEWARD;    // "AutoSteward"      17
  static const RWCString AET_ADAPTER_CMIP;   // "qx_cmip_adapter"  18
  static const RWCString AET_SIGNON;         // "qx_signon"        32
  static const RWCString AET_OBJEDIT;        // "qx_objedit"       33
  static const RWCString AET_BROWSER;        // "qx_browser"       34
  static const RWCString AET_ALERT_MGR;      // "qx_alertmgr "     35
  static const RWCString AET_INFOSRV_MGR;    // "qx_infosrvmgr"    36
  static const RWCString AET_UNDEFINED;      // "undefined"        998
  static const RWCString AET_UNKNOWN;        // "unknown"          999
  static const RWCString AET_APPINST_NAME;   // "qx_app_instance"  (not registered)

  // Installation state, set by init. An empty qx_version means start-up has not run; the
  // registry and composition operations check it first.
  static RWCString qx_version;        // the platform version text, e.g. "2.40"
  static RWCString qx_instance_str;   // dotted text of qx_instance_oid
  static Oid qx_instance_oid;         // AE-title arc, host address, version arcs
  static I32 qx_min_instance_oid_len;  // 0 before start-up, then 17
  static constexpr I32 qx_max_version_oid_len = 4;
  static Address qx_ns_addr_by_aet;     // the name server's AE title: class 0, tag 4
  static Address qx_ns_addr_by_psaddr;  // its presentation address: class 3, tag 2

  // init: establishes this installation's identity and locates the name server (start-up).
  static char init(InitMode mode);
  // init_standalone: start-up as init(INIT_STANDALONE) does, except that an installation
  // whose .version file gives no version (no QX_INFOSRV_HOME, no file, an empty version text)
  // takes `fallback_version` as its version: for a program, such as the name server itself,
  // that must establish its identity without a name service to ask.
  static char init_standalone(const char* fallback_version);
  // shutdown: deletes every registry element and returns TRUE; nothing else is reset.
  static char shutdown();
  // enter_registry: enters the 22 registered applications, in their table order, into the
  // registry (AETRegisElem::list). Nothing is removed first: a second call adds duplicates,
  // which every lookup answers like the rows they repeat.
  static void enter_registry();

  // get_register_id: the registry id of `label`; REG_NOT_STARTED (-1) while qx_version is
  // empty, REG_UNKNOWN (999) for a label that is not in the registry.
  static RegisterId get_register_id(const RWCString& label);

  // look_up_registry: the registry id of an AE title: the arc just after as many arcs as
  // qx_instance_oid has (the title is not checked to begin with it); REG_UNDEFINED (998) when
  // the title has no more arcs than that. FALSE, nothing raised and `reg_id` untouched, while
  // qx_version is empty; FALSE with the InvalidX of the arc count pending when `aet` is not a
  // well-formed encoding.
  static char look_up_registry(const Oid& aet, RegisterId& reg_id);
  // look_up_registry: the label of the title's registry id: the first registry element that
  // carries it, or the empty string (still TRUE) when none does. When the id cannot be had:
  // InvalidX (unless pending) and FALSE, `label` untouched.
  static char look_up_registry(const Oid& aet, RWCString& label);
  // look_up_registry: the same for an encoded title (a BER OBJECT IDENTIFIER value). A title
  // that cannot be parsed or converted: InvalidX (unless pending) and FALSE.
  static char look_up_registry(const DataUnit& aet, RegisterId& reg_id);

  // make_up_aetitle, host form: the title of `label` on `host` (a name or dotted IPv4 text),
  // for the version `*version` (its first opening parenthesis is replaced by a blank in the
  // caller's string and its first blank-delimited token taken: "2.40(beta)" gives 2.40) or,
  // with a null `version`, for qx_version. Only the label of registry id 1 (AET_INFOSRV) is
  // composed. FALSE, nothing raised, before start-up, for another label, an unknown host or a
  // host without an IPv4 address; FALSE with InvalidX when the version text does not make an
  // OID. `instance` -1 appends no instance arc. `aet` is written only on success.
  static char make_up_aetitle(const RWCString& label, const char* host, Oid& aet, int instance,
                              RWCString* version);
  // make_up_aetitle, local form: qx_instance_oid, the registry id of `label` (999 when it is
  // not registered) and, unless `instance` is -1, `instance`. `version` must be null (else
  // InvalidX, FALSE). FALSE, nothing raised, before start-up; FALSE with ProcessFailX when
  // qx_instance_oid cannot take further arcs.
  static char make_up_aetitle(const RWCString& label, int instance, Oid& aet, RWCString* version);
  // make_up_aetitle, address form: the local title as an Address of class 3, tag 4, whose value
  // is the BER OBJECT IDENTIFIER value of the title. `addr` is written only on success.
  static char make_up_aetitle(const RWCString& label, int instance, Address& addr,
                              RWCString* version);
  // encode_aet_address: the local title as SEQUENCE { INTEGER 3, INTEGER 4, OCTET STRING
  // (the BER OBJECT IDENTIFIER value of the title) }. What the composition raises stays
  // pending; a building failure gives FALSE with nothing pending, and `encoded` may then hold
  // a partial SEQUENCE.
  static char encode_aet_address(const RWCString& label, int instance, Asn1Value& encoded,
                                 RWCString* version);

  // aet2oid: the Oid of a title given as a BER OBJECT IDENTIFIER value. FALSE, `oid` untouched,
  // for a value of another tag or one that cannot be decoded. Opens a scope of its own: never
  // leaves an exception pending.
  static char aet2oid(const Asn1Value& aet, Oid& oid);
  // extract_aptitle_from_aet: the empty Oid, whatever `aet` is.
  static Oid extract_aptitle_from_aet(const Oid& aet);
  // extract_aequalifier_from_aet: the second-to-last arc (the registry id of a title with an
  // instance arc); -1 for a title of fewer than 3 arcs; 0, with an InvalidX pending, for a
  // malformed encoding.
  static long extract_aequalifier_from_aet(const Oid& aet);
  // extract_version_from_aet: the version arcs of a title with an instance arc (n - 17 of
  // them, at most 4 read) as dotted text; the empty text for a malformed title or one of fewer
  // than qx_min_instance_oid_len arcs (`level` untouched then). With `level`, the version is
  // also compared with `*version` (null: qx_version) split at ".", component by component as
  // unsigned 32-bit numbers for as many components as both have; the first difference decides.
  // Nothing stays pending.
  static RWCString extract_version_from_aet(const Oid& aet, VersionLevel* level,
                                            RWCString* version);
  // extract_version_from_aet: the same for an encoded title (a BER OBJECT IDENTIFIER value);
  // the empty text, `level` untouched, when it is not one.
  static RWCString extract_version_from_aet(const DataUnit& aet, VersionLevel* level,
                                            RWCString* version);

 private:
  static char start_up(InitMode mode, const char* fallback_version);
};

// AETRegisElem: one registry entry, an application label and its registry id. Two elements are
// equal when their labels are equal byte for byte; the id is not compared.
class QXNS_EXPORT AETRegisElem {
 public:
  AETRegisElem(const RWCString& label, AETGlobals::RegisterId reg) : label_(label), reg_(reg) {}

  const RWCString& get_label() const { return label_; }
  AETGlobals::RegisterId get_reg() const { return reg_; }
  bool operator==(const AETRegisElem& other) const { return label_ == other.label_; }
  bool operator!=(const AETRegisElem& other) const { return !(*this == other); }

  // hash_rw_string: the case-sensitive hash of the label.
  static unsigned hash_rw_string(const AETRegisElem& e) { return e.label_.hash(); }
  // add_entry: appends `e` to the registry, which owns it from then on (it is deleted at once
  // when the registry cannot take it). Null is ignored.
  static void add_entry(AETRegisElem* e);
  // find_entry: the first registry element whose label equals that of `probe`, or null.
  static AETRegisElem* find_entry(const AETRegisElem* probe);
  // remove_all: deletes every element and empties the registry.
  static void remove_all();

  // The application registry: 64 chained buckets, owning its elements; empty at load.
  static ChainedPtrTable<AETRegisElem> list;

 private:
  RWCString label_;
  AETGlobals::RegisterId reg_;
};

// KVTGlobals: empty constants for optional arguments, and the OID hash and compare functions of
// the entry cache.
class QXNS_EXPORT KVTGlobals {
 public:
  static const MessScope null_scope;
  static const Asn1Value null_asn1_value;
  static const Oid null_oid;
  static const OidArray null_oids;
  static const DUArray null_dus;
  static const Asn1ValueArray null_asn1s;
  static const Address null_address;
  static const I32 null_msg_id;  // -1, all bits set

  // hash_oid: the sum of the bytes of the OID's encoding, each 0 to 255, in unsigned 32-bit
  // arithmetic; 0 for the empty OID and for null.
  static unsigned hash_oid(Oid* oid);
  // comp_oids: 0 when the two Oids have the same encoding (same length and bytes), 1
  // otherwise; two nulls are equal, a null and an Oid are not.
  static int comp_oids(void* a, void* b);
};

// fdn2formal_return_tag: the formal text of an object instance (fdn2formal) without its choice
// keyword, and the choice's tag in `*tag` (when not null): "distinguishedName" and the character
// after it removed, context-specific 2; "localDistinguishedName" and the character after it,
// context-specific 4; any other text unchanged, context-specific 3. An empty formal text is
// returned as it is and `*tag` is not written.
QXNS_EXPORT DataUnit fdn2formal_return_tag(const DataUnit& fdn, Asn1Tag* tag);

#endif  // NS_NSUTILS_H
