// AE-title utilities: the registry of application names, composition and parsing of AE titles,
// the OID helpers of the entry cache.
#include <ns/nsaetnames.h>
#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/exception.h>
#include <qxp/props.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The source name in the reasons of recorded exceptions.
const char* const kSrc = "nsutils";

// The AE-title arc, arcs 1 to 11 of every title composed here.
const char* const kAetArc = "1.3.6.1.4.1.99917.2.2.2.14";

// Work buffer of a host lookup.
constexpr int kHostBufLen = 4096;

// The number of arcs of a title with registry id and instance but no version arcs.
constexpr I32 kMinInstanceOidLen = 17;

// Records `x` in the current scope unless an exception is pending there already (the first
// failure is the one the caller sees). A null `x` (allocation failed) records a ResourceLimX.
void raise_unless_pending(XBase* x) {
  if (cur_except)
    delete x;
  else
    Exception::set(x);
}

// host_address_text: ".a.b.c.d." for the first IPv4 address of `host`; false when the host is
// unknown or has no IPv4 address. The address goes through dotted text and back through
// "%d.%d.%d.%d" as the naming scheme defines it; inet_ntop writes into our own buffer (unlike
// inet_ntoa's static one) and every conversion is checked.
bool host_address_text(const char* host, char* out, std::size_t out_len) {
  if (!host) return false;
  struct hostent ent;
  char buf[kHostBufLen];
  if (!kvt_get_hostent(host, &ent, buf, sizeof buf)) return false;
  if (ent.h_addrtype != AF_INET || ent.h_length != 4 || !ent.h_addr_list ||
      !ent.h_addr_list[0])
    return false;
  struct in_addr in;
  std::memcpy(&in, ent.h_addr_list[0], 4);
  char dotted[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &in, dotted, sizeof dotted)) return false;
  int a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(dotted, "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return false;
  int n = std::snprintf(out, out_len, ".%d.%d.%d.%d.", a, b, c, d);
  return n > 0 && static_cast<std::size_t>(n) < out_len;
}

// append_title_arcs: appends the registry id and, unless `instance` is -1, the instance to a
// copy of `base`; false when `base` cannot take arcs (fewer than two arcs). The result keeps
// exactly the bytes add_id accounted for.
bool append_title_arcs(const Oid& base, AETGlobals::RegisterId reg, int instance, Oid& out) {
  Oid t(base);
  int place = static_cast<int>(t.size());
  if (!t.add_id(static_cast<U32>(reg), place)) return false;
  if (instance != -1 && !t.add_id(static_cast<U32>(instance), place)) return false;
  out = Oid(t.fragment(0, static_cast<std::size_t>(place)));
  return true;
}

// atoi_u32: the value atoi gives for `text`, taken as an unsigned 32-bit number, without atoi's
// undefined behaviour on overflow: leading white space, an optional sign and the digits up to
// the first other character; out-of-range values saturate as strtol does.
U32 atoi_u32(const char* text) {
  errno = 0;
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<U32>(static_cast<int>(v));
}

// count_arcs_quietly: the number of arcs of `aet`, counted inside a scope of its own. Returns
// false when the count raised InvalidX (a malformed encoding); what else the count raised is
// discarded. When `invalid` is not null it receives a copy of that InvalidX (or null).
bool count_arcs_quietly(const Oid& aet, int& n, XBase** invalid) {
  Exception scope(nullptr);
  n = aet.num_ids();
  scope.close();
  if (scope.type() == INVALID_X) {
    if (invalid) *invalid = scope.current()->clone();
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registry and installation state.

const RWCString AETGlobals::AET_INFOSRV("qx_infosrv");
const RWCString AETGlobals::AET_SUPERVISOR("qx_supervisor");
const RWCString AETGlobals::AET_SER_NAMES("qx_nameserver");
const RWCString AETGlobals::AET_SER_AUX("qx_auxserver");
const RWCString AETGlobals::AET_EVT_REG("qx_evt_reg");
const RWCString AETGlobals::AET_EVT_AGENT("qx_evt_agent");
const RWCString AETGlobals::AET_EVT_SINK("qx_evt");
const RWCString AETGlobals::AET_SER_JOURNAL("qxs_AlertLog");
const RWCString AETGlobals::AET_FWDSRV("qx_fwdsrv");
const RWCString AETGlobals::AET_ADAPTER_SNMP("qx_snmp_adapter");
const RWCString AETGlobals::AET_TRAP_RCV("qx_trap_rcv");
const RWCString AETGlobals::AET_ADAPTER_RPC("qx_rpc_adapter");
const RWCString AETGlobals::AET_DATASRV("qx_datasrv");
const RWCString AETGlobals::AET_AUTOSTEWARD("AutoSteward");
const RWCString AETGlobals::AET_ADAPTER_CMIP("qx_cmip_adapter");
const RWCString AETGlobals::AET_SIGNON("qx_signon");
const RWCString AETGlobals::AET_OBJEDIT("qx_objedit");
const RWCString AETGlobals::AET_BROWSER("qx_browser");
const RWCString AETGlobals::AET_ALERT_MGR("qx_alertmgr ");
const RWCString AETGlobals::AET_INFOSRV_MGR("qx_infosrvmgr");
const RWCString AETGlobals::AET_UNDEFINED("undefined");
const RWCString AETGlobals::AET_UNKNOWN("unknown");
const RWCString AETGlobals::AET_APPINST_NAME("qx_app_instance");

RWCString AETGlobals::qx_version;
RWCString AETGlobals::qx_instance_str;
Oid AETGlobals::qx_instance_oid;
I32 AETGlobals::qx_min_instance_oid_len = 0;
Address AETGlobals::qx_ns_addr_by_aet;
Address AETGlobals::qx_ns_addr_by_psaddr;

ChainedPtrTable<AETRegisElem> AETRegisElem::list(&AETRegisElem::hash_rw_string,
                                                 ChainedPtrTable<AETRegisElem>::owns);

void AETRegisElem::add_entry(AETRegisElem* e) {
  if (!e) return;
  if (!list.insert(e)) delete e;
}

AETRegisElem* AETRegisElem::find_entry(const AETRegisElem* probe) { return list.find(probe); }

void AETRegisElem::remove_all() { list.clear_and_destroy(); }

void AETGlobals::enter_registry() {
  struct Row {
    const RWCString* label;
    RegisterId reg;
  };
  static const Row rows[] = {
      {&AET_INFOSRV, REG_INFOSRV},           {&AET_SUPERVISOR, REG_SUPERVISOR},
      {&AET_SER_NAMES, REG_SER_NAMES},       {&AET_SER_AUX, REG_SER_AUX},
      {&AET_EVT_REG, REG_EVT_REG},           {&AET_EVT_AGENT, REG_EVT_AGENT},
      {&AET_EVT_SINK, REG_EVT_SINK},         {&AET_SER_JOURNAL, REG_SER_JOURNAL},
      {&AET_FWDSRV, REG_FWDSRV},             {&AET_ADAPTER_SNMP, REG_ADAPTER_SNMP},
      {&AET_TRAP_RCV, REG_TRAP_RCV},         {&AET_ADAPTER_RPC, REG_ADAPTER_RPC},
      {&AET_DATASRV, REG_DATASRV},           {&AET_AUTOSTEWARD, REG_AUTOSTEWARD},
      {&AET_ADAPTER_CMIP, REG_ADAPTER_CMIP}, {&AET_SIGNON, REG_SIGNON},
      {&AET_OBJEDIT, REG_OBJEDIT},           {&AET_BROWSER, REG_BROWSER},
      {&AET_ALERT_MGR, REG_ALERT_MGR},       {&AET_INFOSRV_MGR, REG_INFOSRV_MGR},
      {&AET_UNDEFINED, REG_UNDEFINED},       {&AET_UNKNOWN, REG_UNKNOWN},
  };
  for (const Row& r : rows) AETRegisElem::add_entry(new (std::nothrow) AETRegisElem(*r.label, r.reg));
}

char AETGlobals::shutdown() {
  AETRegisElem::remove_all();
  return TRUE;
}

namespace {

// The name server's port when it is addressed without asking the name service.
constexpr u_short DEFAULT_NS_MPA_PORT = 5581;

// Work areas of start-up: the platform object name, the local system's host name and the line
// of the .version file (terminator included).
constexpr std::size_t kObjNameLen = 4096;
constexpr std::size_t kSysHostLen = 2048;
constexpr std::size_t kVersionLineLen = 2048;

// start_up_host: the host this installation runs on: the part between the first two double
// quotes of the platform's object name when the platform is up, else the local host's name.
// An object name without two quotes names no host; the local host is taken then.
bool start_up_host(char* host, std::size_t len) {
  Platform* pf = Platform::default_platform();
  if (pf != nullptr && pf->valid() && pf->get_prop(duSTATE) == duUP) {
    DataUnit name = pf->get_prop(duPLATFORM_OBJNAME);
    std::string text = name.fragment(0, kObjNameLen - 1).chp();
    std::size_t q1 = text.find('"');
    std::size_t q2 = q1 == std::string::npos ? q1 : text.find('"', q1 + 1);
    if (q2 != std::string::npos && q2 - q1 - 1 < len) {
      std::memcpy(host, text.data() + q1 + 1, q2 - q1 - 1);
      host[q2 - q1 - 1] = '\0';
      return host[0] != '\0' && std::strlen(host) == q2 - q1 - 1;
    }
  }
  return get_local_host(host, len) != FALSE;
}

// read_version_line: the first line of the file at `path` (without its line end) into `line`.
// The path is only ever opened, never interpreted; anything but a regular file, a read error,
// and a first line that does not fit the line buffer count as no file.
bool read_version_line(const std::string& path, std::string& line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // A line fits the line buffer when its text and the terminator do (at most 2047 bytes): the
  // buffer's last byte then holds the line end, or lies past the end of the file.
  char buf[kVersionLineLen];
  std::size_t have = 0;
  bool ended = false;
  while (have < sizeof buf) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) {
      ended = true;
      break;
    }
    have += static_cast<std::size_t>(n);
    if (std::memchr(buf, '\n', have) != nullptr) break;
  }
  ::close(fd);
  const char* nl = static_cast<const char*>(std::memchr(buf, '\n', have));
  if (nl == nullptr && !ended) return false;  // the first line is longer than the buffer
  std::size_t n = nl ? static_cast<std::size_t>(nl - buf) : have;
  if (n > 0 && buf[n - 1] == '\r') --n;
  line.assign(buf, n);
  return true;
}

}  // namespace

char AETGlobals::init(InitMode mode) { return start_up(mode, nullptr); }

char AETGlobals::init_standalone(const char* fallback_version) {
  return start_up(INIT_STANDALONE, fallback_version);
}

char AETGlobals::start_up(InitMode mode, const char* fallback_version) {
  // 1, 2: the registry and the title layout.
  enter_registry();
  qx_min_instance_oid_len = kMinInstanceOidLen;

  // 3, 4: the host and its address text ".a.b.c.d.".
  char host[kObjNameLen];
  if (!start_up_host(host, sizeof host)) return FALSE;
  char addr_text[32];
  if (!host_address_text(host, addr_text, sizeof addr_text)) return FALSE;

  // 5: the instance OID text so far ends with a dot; the version follows.
  qx_instance_str = RWCString(kAetArc) + addr_text;

  if (mode == INIT_NAME_SERVICE) {
    // 6: the version of the name server that runs on this host, asked of the name service:
    // the titles that end in 2.40.<name server>.0.
    if (AET_names_handle == nullptr) return FALSE;
    char suf_text[64];
    std::snprintf(suf_text, sizeof suf_text, "2.40.%d.%d", static_cast<int>(REG_SER_NAMES), 0);
    Oid suf(suf_text);
    AETNames::NS_Result match = AETNames::request_done;
    OidArray match_list;
    if (!AET_names_handle->list_aetitles(suf, match, match_list, AETNames::final_substring)) {
      raise_unless_pending(new (std::nothrow) ProcessFailX(
          "Failed \"AET_names_handle->list_aetitles(suf, match, match_list, AETNames::final_substring)\" in %s line %d",
          kSrc, __LINE__));
      return FALSE;
    }
    if (match != AETNames::request_done || match_list.size() == 0) return FALSE;
    qx_instance_oid = Oid(static_cast<const char*>(qx_instance_str));
    const Oid* mine = nullptr;
    for (std::size_t i = 0; i < match_list.size() && mine == nullptr; ++i)
      if (Oid::is_same_prefix(qx_instance_oid, match_list[i])) mine = &match_list[i];
    if (mine == nullptr) return FALSE;
    qx_version = extract_version_from_aet(*mine, nullptr, nullptr);
  } else {
    // 7: the version from the installation's .version file: its first line up to the first
    // blank. An unset or empty installation directory means there is no file; without one,
    // the fallback version when the caller gave one.
    const char* home = Installation::theInstallationObject->getenv("QX_INFOSRV_HOME");
    std::string line;
    if (home != nullptr && *home != '\0' && read_version_line(std::string(home) + "/.version", line)) {
      qx_version = RWCString(line.substr(0, line.find(' ')).c_str());
      if (qx_version.isNull() && fallback_version != nullptr) qx_version = RWCString(fallback_version);
    } else if (fallback_version != nullptr) {
      qx_version = RWCString(fallback_version);
    } else {
      return FALSE;
    }
  }

  // 8: the instance OID: AE-title arc, address, version arcs.
  qx_instance_str += qx_version;
  qx_instance_oid = Oid(static_cast<const char*>(qx_instance_str));

  // 9: the name server's AE title (left empty when it cannot be composed).
  Oid ns_aet;
  make_up_aetitle(AET_SER_NAMES, 0, ns_aet, nullptr);
  Asn1Value ns_asn;
  ns_asn.encode_oid(TAG_OID, ns_aet);
  qx_ns_addr_by_aet.aclass = 0;
  qx_ns_addr_by_aet.atag = ADDR_TAG_AETITLE;
  qx_ns_addr_by_aet.aval = ns_asn.encoding();

  if (mode == INIT_NAME_SERVICE) {
    // 10: the name server's own entry holds its address.
    AETNames::NS_Result match = AETNames::match_found;
    if (!AET_names_handle->get_aetitle(ns_asn, match, qx_ns_addr_by_psaddr, nullptr, nullptr,
                                       nullptr)) {
      raise_unless_pending(new (std::nothrow) ProcessFailX(
          "Failed \"AET_names_handle->get_aetitle(ns_asn, match, qx_ns_addr_by_psaddr)\" in %s line %d",
          kSrc, __LINE__));
      return FALSE;
    }
    if (match != AETNames::match_found) return FALSE;
  } else {
    // 11: the name server at its default port on the host this process runs on.
    char hostname[kSysHostLen];
    if (!get_local_host(hostname, sizeof hostname)) hostname[0] = '\0';
    if (!build_cmot_config_address(0, hostname, DEFAULT_NS_MPA_PORT, qx_ns_addr_by_psaddr)) {
      raise_unless_pending(new (std::nothrow) ProcessFailX(
          "Failed \"build_cmot_config_address(0, hostname, (u_short)DEFAULT_NS_MPA_PORT, qx_ns_addr_by_psaddr)\" in %s line %d",
          kSrc, __LINE__));
      return FALSE;
    }
  }

  // 12: a presentation address, converted from the configuration form when it is not one yet.
  if (qx_ns_addr_by_psaddr.atag != ADDR_TAG_PADDR) {
    qx_ns_addr_by_psaddr.aclass = ADDR_NETWORK;
    qx_ns_addr_by_psaddr.atag = ADDR_TAG_PADDR;
    DataUnit temp_addr;
    // The length-checked form: the value may have come from the name server.
    if (!create_paddr(qx_ns_addr_by_psaddr.aval, temp_addr)) {
      raise_unless_pending(new (std::nothrow) ProcessFailX(
          "Failed \"create_paddr((Octet *)(const Octet*) qx_ns_addr_by_psaddr.aval, temp_addr)\" in %s line %d",
          kSrc, __LINE__));
      return FALSE;
    }
    qx_ns_addr_by_psaddr.aval = temp_addr;
  }
  return TRUE;
}

AETGlobals::RegisterId AETGlobals::get_register_id(const RWCString& label) {
  if (qx_version.isNull()) return REG_NOT_STARTED;
  AETRegisElem probe(label, static_cast<RegisterId>(0));
  const AETRegisElem* e = AETRegisElem::find_entry(&probe);
  return e ? e->get_reg() : REG_UNKNOWN;
}

char AETGlobals::look_up_registry(const Oid& aet, RegisterId& reg_id) {
  if (qx_version.isNull()) return FALSE;
  // A malformed title has no arc count: num_ids records its InvalidX (unless one is pending)
  // and the lookup fails, rather than answering 998 for a title it could not read.
  if (!aet.valid()) {
    (void)aet.num_ids();
    return FALSE;
  }
  int num_ids = aet.num_ids();
  int num_qx_ids = qx_instance_oid.num_ids();
  if (num_ids <= num_qx_ids) {
    reg_id = REG_UNDEFINED;
    return TRUE;
  }
  U32 temp_id = 0;
  int dum_place = 0;
  if (aet.get_id(num_qx_ids + 1, temp_id, dum_place)) {
    reg_id = static_cast<RegisterId>(static_cast<I32>(temp_id));
    return TRUE;
  }
  raise_unless_pending(new (std::nothrow) ProcessFailX(
      "Failed \"aet.get_id(num_qx_ids+1, temp_id, dum_place)\" in %s line %d", kSrc, __LINE__));
  return FALSE;
}

char AETGlobals::look_up_registry(const Oid& aet, RWCString& label) {
  RegisterId reg_id = REG_UNDEFINED;
  if (!look_up_registry(aet, reg_id)) {
    raise_unless_pending(new (std::nothrow) InvalidX(
        "Failed \"look_up_registry(aet, reg_id)\" in %s line %d", kSrc, __LINE__));
    return FALSE;
  }
  label = RWCString();
  for (const AETRegisElem* e : AETRegisElem::list) {
    if (e->get_reg() == reg_id) {
      label = e->get_label();
      break;
    }
  }
  return TRUE;
}

char AETGlobals::look_up_registry(const DataUnit& aet, RegisterId& reg_id) {
  Asn1Value asn(aet);
  Oid oid;
  if (aet2oid(asn, oid)) return look_up_registry(oid, reg_id);
  raise_unless_pending(
      new (std::nothrow) InvalidX("Failed \"aet2oid(asn, oid)\" in %s line %d", kSrc, __LINE__));
  return FALSE;
}

// ---------------------------------------------------------------------------------------------
// Composition.

char AETGlobals::make_up_aetitle(const RWCString& label, int instance, Oid& aet,
                                 RWCString* version) {
  if (version != nullptr) {
    raise_unless_pending(
        new (std::nothrow) InvalidX("Failed \"version==0\" in %s line %d", kSrc, __LINE__));
    return FALSE;
  }
  if (qx_version.isNull()) return FALSE;
  RegisterId reg_id = get_register_id(label);
  // qx_instance_oid holds at least the AE-title arc once start-up has built it; a version text
  // that did not make an OID leaves it empty, and then no title can be composed.
  if (!append_title_arcs(qx_instance_oid, reg_id, instance, aet)) {
    raise_unless_pending(new (std::nothrow) ProcessFailX(
        "Failed \"aet.add_id(reg_id, place)\" in %s line %d", kSrc, __LINE__));
    return FALSE;
  }
  return TRUE;
}

char AETGlobals::make_up_aetitle(const RWCString& label, const char* host, Oid& aet, int instance,
                                 RWCString* version) {
  if (qx_version.isNull()) return FALSE;
  RWCString v;
  if (version != nullptr) {
    std::size_t paren = version->first('(');
    if (paren != RW_NPOS) version->replace_char(paren, ' ');
    RWCTokenizer tok(*version);
    v = tok();
  }
  RegisterId reg_id = get_register_id(label);
  if (reg_id != REG_INFOSRV) return FALSE;

  char addr_text[64];
  if (!host_address_text(host, addr_text, sizeof addr_text)) return FALSE;

  RWCString aet_text(kAetArc);
  aet_text += addr_text;
  aet_text += version != nullptr ? v : qx_version;
  // A version that is no OID text (letters, an arc above 32 bits, a NUL byte that would cut
  // the text short) composes no title.
  Oid base;
  if (std::strlen(aet_text) != aet_text.length() || !Oid::parse(aet_text, base)) {
    raise_unless_pending(new (std::nothrow) InvalidX(
        "Failed \"Oid::parse(aet_text, oid)\" in %s line %d", kSrc, __LINE__));
    return FALSE;
  }
  if (!append_title_arcs(base, reg_id, instance, aet)) {
    raise_unless_pending(new (std::nothrow) ProcessFailX(
        "Failed \"aet.add_id(reg_id, place)\" in %s line %d", kSrc, __LINE__));
    return FALSE;
  }
  return TRUE;
}

char AETGlobals::make_up_aetitle(const RWCString& label, int instance, Address& addr,
                                 RWCString* version) {
  Oid aet;
  if (!make_up_aetitle(label, instance, aet, version)) return FALSE;
  Asn1Value aet_asn;
  if (!aet_asn.encode_oid(TAG_OID, aet)) {
    raise_unless_pending(new (std::nothrow) ResourceLimX());
    return FALSE;
  }
  addr.aclass = ADDR_NETWORK;
  addr.atag = ADDR_TAG_AETITLE;
  addr.aval = aet_asn.encoding();
  return TRUE;
}

char AETGlobals::encode_aet_address(const RWCString& label, int instance, Asn1Value& encoded,
                                    RWCString* version) {
  Oid aet;
  if (!make_up_aetitle(label, instance, aet, version)) return FALSE;
  Asn1Value aet_asn;
  bool aet_ok = aet_asn.encode_oid(TAG_OID, aet);

  Exception scope(nullptr);
  Asn1Value comp;
  if (!aet_ok || !encoded.start_construct(TAG_SEQ, 0) || !comp.encode_int(TAG_INT, 3) ||
      !encoded.add_component(comp) || !comp.encode_int(TAG_INT, 4) ||
      !encoded.add_component(comp) || !comp.encode_octets(TAG_OCTSTR, aet_asn.encoding()) ||
      !encoded.add_component(comp)) {
    raise_unless_pending(new (std::nothrow) ResourceLimX());
  }
  scope.close();
  return scope ? FALSE : TRUE;
}

// ---------------------------------------------------------------------------------------------
// Parsing.

char AETGlobals::aet2oid(const Asn1Value& aet, Oid& oid) {
  Exception scope(nullptr);
  if (aet.tag() != TAG_OID) {
    // Only the OBJECT IDENTIFIER form of a title converts; any other value (the
    // directory-name form among them) gives FALSE, never TRUE with `oid` unwritten.
    raise_unless_pending(
        new (std::nothrow) InvalidX("Failed \"aet.tag() == TAG_OID\" in %s line %d", kSrc, __LINE__));
    return FALSE;
  }
  if (!aet.decode_oid(oid)) {
    raise_unless_pending(
        new (std::nothrow) InvalidX("Failed \"aet.decode_oid(oid)\" in %s line %d", kSrc, __LINE__));
    return FALSE;
  }
  scope.close();
  return TRUE;
}

Oid AETGlobals::extract_aptitle_from_aet(const Oid&) { return Oid(); }

long AETGlobals::extract_aequalifier_from_aet(const Oid& aet) {
  int n = 0;
  XBase* invalid = nullptr;
  if (!count_arcs_quietly(aet, n, &invalid)) {
    // A copy of the count's InvalidX goes to the caller's scope (null, when the copy could not
    // be made, records a ResourceLimX).
    raise_unless_pending(invalid);
    return 0;
  }
  if (n < 3) return -1;
  long q = -1;
  int place = 0;
  aet.get_id(n - 1, q, place);
  return q;
}

RWCString AETGlobals::extract_version_from_aet(const Oid& aet, VersionLevel* level,
                                               RWCString* version) {
  int n = 0;
  if (!count_arcs_quietly(aet, n, nullptr)) return RWCString();
  if (n < qx_min_instance_oid_len) return RWCString();
  // The version arcs sit between the address (arc 15) and the registry id; before start-up
  // (qx_min_instance_oid_len 0) a title may be shorter than the scheme's 17 arcs, and then it
  // has none to read. At most qx_max_version_oid_len are interpreted.
  int k = n - kMinInstanceOidLen;
  if (k < 0) return RWCString();
  if (k > qx_max_version_oid_len) k = qx_max_version_oid_len;

  long arcs[qx_max_version_oid_len] = {0, 0, 0, 0};
  int place = 0;
  RWCString text;
  for (int i = 0; i < k; ++i) {
    if (!aet.get_id(16 + i, arcs[i], place)) return RWCString();
    char num[24];
    std::snprintf(num, sizeof num, i == 0 ? "%ld" : ".%ld", arcs[i]);
    text += num;
  }

  if (level != nullptr) {
    RWCTokenizer ref(version != nullptr ? *version : qx_version);
    *level = VERSION_EQUAL;
    for (int i = 0; i < k && *level == VERSION_EQUAL; ++i) {
      RWCString token = ref(".");
      if (token.isNull()) break;
      U32 t = atoi_u32(token);
      U32 a = static_cast<U32>(arcs[i]);
      if (a < t)
        *level = VERSION_LOWER;
      else if (a > t)
        *level = VERSION_HIGHER;
    }
  }
  return text;
}

RWCString AETGlobals::extract_version_from_aet(const DataUnit& aet, VersionLevel* level,
                                               RWCString* version) {
  Asn1Value asn(aet);
  Oid oid;
  if (!aet2oid(asn, oid)) return RWCString();
  return extract_version_from_aet(oid, level, version);
}

DataUnit fdn2formal_return_tag(const DataUnit& fdn, Asn1Tag* tag) {
  static const char kDn[] = "distinguishedName";
  static const char kLdn[] = "localDistinguishedName";
  const std::size_t kDnLen = sizeof kDn - 1;    // 17
  const std::size_t kLdnLen = sizeof kLdn - 1;  // 22

  DataUnit f = fdn2formal(fdn);
  if (f.empty()) return f;
  Asn1Tag t;
  std::size_t cut;
  if (f.size() >= kDnLen && std::memcmp(f.bytes(), kDn, kDnLen) == 0) {
    t = Asn1Tag(ASN1_CONTEXT, 2);
    cut = kDnLen + 1;
  } else if (f.size() >= kLdnLen && std::memcmp(f.bytes(), kLdn, kLdnLen) == 0) {
    t = Asn1Tag(ASN1_CONTEXT, 4);
    cut = kLdnLen + 1;
  } else {
    if (tag) *tag = Asn1Tag(ASN1_CONTEXT, 3);
    return f;
  }
  if (tag) *tag = t;
  // A keyword alone, without the character after it, leaves the empty text.
  return cut < f.size() ? f.fragment(cut, f.size() - cut) : DataUnit();
}

// ---------------------------------------------------------------------------------------------
// KVTGlobals.

const MessScope KVTGlobals::null_scope;
const Asn1Value KVTGlobals::null_asn1_value;
const Oid KVTGlobals::null_oid;
const OidArray KVTGlobals::null_oids;
const DUArray KVTGlobals::null_dus;
const Asn1ValueArray KVTGlobals::null_asn1s;
const Address KVTGlobals::null_address;
const I32 KVTGlobals::null_msg_id = -1;

unsigned KVTGlobals::hash_oid(Oid* oid) {
  if (!oid) return 0;
  U32 sum = 0;
  const Octet* p = oid->bytes();
  for (std::size_t i = 0, n = oid->size(); i < n; ++i) sum += p[i];
  return sum;
}

int KVTGlobals::comp_oids(void* a, void* b) {
  if (a == b) return 0;
  if (!a || !b) return 1;
  return *static_cast<const Oid*>(a) == *static_cast<const Oid*>(b) ? 0 : 1;
}
