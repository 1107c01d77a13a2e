// Address encodings, presentation addresses, host look-ups and the formal
// text of object instances.
//
// None of these helpers records an exception: they answer TRUE/FALSE (or an
// empty value) and leave it to their callers, which have their own reason
// texts, to record why an operation failed.
#include <qxp/address.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

const char kHexUpper[] = "0123456789ABCDEF";

void append_hex(std::string& out, const Octet* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out += kHexUpper[p[i] >> 4];
    out += kHexUpper[p[i] & 0x0f];
  }
}

// 'XXXX'H, the value notation of X.680 12.12 (hstring).
void append_hstring(std::string& out, const DataUnit& d) {
  out += '\'';
  append_hex(out, d.bytes(), d.size());
  out += "'H";
}

// Text between double quotes: '"' and '\' are escaped with '\', bytes that
// are not printable ASCII are written \xHH.
void append_quoted(std::string& out, const DataUnit& d) {
  out += '"';
  const Octet* p = d.bytes();
  for (std::size_t i = 0; i < d.size(); ++i) {
    Octet c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// SEQUENCE-like value of three components (ENUMERATED class, INTEGER tag,
// OCTET STRING value) under `tag`.
char encode_three(const Asn1Tag& tag, const Address& addr, Asn1Value& value) {
  if (addr.aclass < ADDR_NONE || addr.aclass > ADDR_NETWORK || addr.atag < 0) return FALSE;
  Asn1Value seq, comp;
  if (!seq.start_construct(tag, 0)) return FALSE;
  if (!comp.encode_enum(TAG_ENUM, addr.aclass) || !seq.add_component(comp)) return FALSE;
  if (!comp.encode_int(TAG_INT, addr.atag) || !seq.add_component(comp)) return FALSE;
  if (!comp.encode_octets(TAG_OCTSTR, addr.aval) || !seq.add_component(comp)) return FALSE;
  value = seq;
  return TRUE;
}

// Reads the three components by position. Their tags are not checked (the
// entry-value reader does not check them either); the class must be 0..3
// and the tag not negative, as encode_three requires, so that whatever is
// read can be written again.
char decode_three(const Asn1Value& value, Address& addr) {
  if (value.empty() || !value.constructed()) return FALSE;
  Asn1Value a_class, a_tag, a_val;
  if (!value.first_component(a_class) || a_class.empty()) return FALSE;
  if (!value.next_component(a_class, a_tag) || a_tag.empty()) return FALSE;
  if (!value.next_component(a_tag, a_val) || a_val.empty()) return FALSE;
  I32 cls = 0, tag = 0;
  DataUnit val;
  if (!a_class.decode_enum(cls) || cls < ADDR_NONE || cls > ADDR_NETWORK) return FALSE;
  if (!a_tag.decode_int(tag) || tag < 0) return FALSE;
  if (!a_val.decode_octets(val)) return FALSE;
  addr.aclass = cls;
  addr.atag = tag;
  addr.aval.assign_copy(val);  // do not pin the buffer of the whole message
  return TRUE;
}

// The host override table of kvt_get_hostent; names are kept in lower case
// (host names are case-insensitive).
std::map<std::string, in_addr>& host_overrides() {
  static std::map<std::string, in_addr>* const table = new std::map<std::string, in_addr>();
  return *table;
}

std::string lower(const char* s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Fills `ent` for one IPv4 address, all its data inside `buffer`: the
// pointer arrays first (aligned), then the address, then the name.
struct hostent* fill_hostent(const char* name, const in_addr& addr, struct hostent* ent,
                             char* buffer, int length) {
  const std::size_t name_len = std::strlen(name) + 1;
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(buffer);
  const std::size_t pad = (alignof(char*) - base % alignof(char*)) % alignof(char*);
  const std::size_t need = pad + 3 * sizeof(char*) + sizeof addr + name_len;
  if (static_cast<std::size_t>(length) < need) {
    errno = ERANGE;
    return nullptr;
  }
  char** ptrs = reinterpret_cast<char**>(buffer + pad);
  char* a = reinterpret_cast<char*>(ptrs + 3);
  std::memcpy(a, &addr, sizeof addr);
  char* n = a + sizeof addr;
  std::memcpy(n, name, name_len);
  ptrs[0] = a;        // h_addr_list[0]
  ptrs[1] = nullptr;  // end of h_addr_list
  ptrs[2] = nullptr;  // h_aliases: none
  ent->h_name = n;
  ent->h_aliases = ptrs + 2;
  ent->h_addrtype = AF_INET;
  ent->h_length = sizeof addr;
  ent->h_addr_list = ptrs;
  return ent;
}

bool is_string_type(const Asn1Tag& t) {
  if (t.aclass != ASN1_UNIVERSAL) return false;
  switch (t.number) {
    case 12:  // UTF8String
    case 18:  // NumericString
    case 19:  // PrintableString
    case 20:  // TeletexString
    case 21:  // VideotexString
    case 22:  // IA5String
    case 25:  // GraphicString
    case 26:  // VisibleString
    case 27:  // GeneralString
      return true;
    default:
      return false;
  }
}

// The text of an attribute value: strings quoted, INTEGER in decimal, OID
// dotted, anything else as the hstring of its whole encoding.
bool append_attribute_value(std::string& out, const Asn1Value& v) {
  if (is_string_type(v.tag())) {
    DataUnit s;
    if (!v.decode_octets(s)) return false;
    append_quoted(out, s);
    return true;
  }
  if (v.tag() == TAG_INT && !v.constructed()) {
    I32 n = 0;
    if (v.decode_int(n)) {
      out += std::to_string(n);
      return true;
    }
  } else if (v.tag() == TAG_OID && !v.constructed()) {
    Oid oid;
    if (!v.decode_oid(oid) || oid.empty()) return false;
    out += oid.text();
    return true;
  }
  append_hstring(out, v.encoding());
  return true;
}

// RDNSequence ::= SEQUENCE OF RelativeDistinguishedName (X.501), each RDN a
// SET OF AttributeTypeAndValue ::= SEQUENCE { type OID, value ANY }.
// Written "{ { 1.2.3="a" }, { 1.2.4="b", 1.2.5="c" } }".
bool append_rdn_sequence(std::string& out, const Asn1Value& name) {
  if (!name.constructed()) return false;
  out += '{';
  Asn1Value rdn;
  if (!name.first_component(rdn)) return false;
  for (bool first = true; !rdn.empty(); first = false) {
    if (rdn.tag() != TAG_SET || !rdn.constructed()) return false;
    out += first ? " {" : ", {";
    Asn1Value ava;
    if (!rdn.first_component(ava)) return false;
    for (bool first_ava = true; !ava.empty(); first_ava = false) {
      if (ava.tag() != TAG_SEQ || !ava.constructed()) return false;
      Asn1Value type, value, extra;
      if (!ava.first_component(type) || !ava.next_component(type, value) ||
          !ava.next_component(value, extra))
        return false;
      if (value.empty() || !extra.empty()) return false;
      if (type.tag() != TAG_OID || type.constructed()) return false;
      Oid oid;
      if (!type.decode_oid(oid) || oid.empty() || !oid.valid()) return false;
      out += first_ava ? " " : ", ";
      out += oid.text();
      out += '=';
      if (!append_attribute_value(out, value)) return false;
      if (!rdn.next_component(ava, ava)) return false;
    }
    out += " }";
    if (!name.next_component(rdn, rdn)) return false;
  }
  out += " }";
  return true;
}

bool read_decimal(const char*& p, unsigned max, unsigned& out) {
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  unsigned v = 0;
  int digits = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    if (++digits > 5) return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    ++p;
  }
  if (v > max) return false;
  out = v;
  return true;
}

}  // namespace

char encode_address(const Address& addr, Asn1Value& value) {
  return encode_three(TAG_SEQ, addr, value);
}

char decode_address(const Asn1Value& value, Address& addr) { return decode_three(value, addr); }

char encode_mpa_address(const Address& addr, Asn1Value& value) {
  return encode_three(Asn1Tag(ASN1_CONTEXT, 0), addr, value);
}

char decode_mpa_address(const Asn1Value& value, Address& addr) {
  if (value.tag() != Asn1Tag(ASN1_CONTEXT, 0)) return FALSE;
  return decode_three(value, addr);
}

char build_cmot_config_address(int flags, const char* host, u_short port, Address& addr) {
  if (flags != 0 || !host || !*host) return FALSE;
  struct hostent ent;
  char buffer[4096];
  struct hostent* h = kvt_get_hostent(host, &ent, buffer, sizeof buffer);
  if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list ||
      !h->h_addr_list[0])
    return FALSE;
  Octet value[6];
  std::memcpy(value, h->h_addr_list[0], 4);  // already in network order
  value[4] = static_cast<Octet>(port >> 8);
  value[5] = static_cast<Octet>(port & 0xff);
  addr.aclass = ADDR_NETWORK;
  addr.atag = ADDR_TAG_CMOT_CONFIG;
  addr.aval = DataUnit(sizeof value, value);
  return TRUE;
}

char create_paddr(const Octet* config, DataUnit& paddr) {
  if (!config) return FALSE;
  char text[sizeof "255.255.255.255:65535"];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", config[0], config[1], config[2], config[3],
                (static_cast<unsigned>(config[4]) << 8) | config[5]);
  paddr = DataUnit(text);
  return TRUE;
}

char create_paddr(const DataUnit& config, DataUnit& paddr) {
  if (config.size() != 6) return FALSE;
  return create_paddr(config.bytes(), paddr);
}

char parse_paddr(const DataUnit& paddr, U32& ipv4, u_short& port) {
  // At most "255.255.255.255:65535"; anything longer is not one.
  if (paddr.empty() || paddr.size() > 21) return FALSE;
  if (std::memchr(paddr.bytes(), '\0', paddr.size())) return FALSE;
  const std::string text(reinterpret_cast<const char*>(paddr.bytes()), paddr.size());
  const char* p = text.c_str();
  Octet a[4];
  for (int i = 0; i < 4; ++i) {
    unsigned v;
    if (!read_decimal(p, 255, v)) return FALSE;
    a[i] = static_cast<Octet>(v);
    if (*p++ != (i < 3 ? '.' : ':')) return FALSE;
  }
  unsigned pv;
  if (!read_decimal(p, 65535, pv) || *p != '\0') return FALSE;
  std::memcpy(&ipv4, a, 4);  // network order: the bytes as they are written
  port = static_cast<u_short>(pv);
  return TRUE;
}

char build_paddr_address(const std::string& text, Address& addr) {
  DataUnit value(text.size(), text.data());
  U32 ip;
  u_short port;
  if (!parse_paddr(value, ip, port)) return FALSE;
  addr.aclass = ADDR_NETWORK;
  addr.atag = ADDR_TAG_PADDR;
  addr.aval = value;
  return TRUE;
}

std::string address_text(const Address& addr) {
  if (addr.aclass == ADDR_NETWORK && addr.atag == ADDR_TAG_PADDR) {
    std::string out = "paddr ";
    U32 ip;
    u_short port;
    if (parse_paddr(addr.aval, ip, port))
      out += addr.aval.chp();
    else
      append_quoted(out, addr.aval);
    return out;
  }
  if (addr.aclass == ADDR_NETWORK && addr.atag == ADDR_TAG_CMOT_CONFIG && addr.aval.size() == 6) {
    DataUnit text;
    create_paddr(addr.aval, text);
    return "cmot " + text.chp();
  }
  if (addr.atag == ADDR_TAG_AETITLE) {
    Asn1Value v;
    Oid oid;
    if (Asn1Value::parse(addr.aval, v) && v.tag() == TAG_OID && !v.constructed() &&
        v.decode_oid(oid) && !oid.empty())
      return "aet " + oid.text();
  }
  char head[64];
  std::snprintf(head, sizeof head, "class %d tag %d ", static_cast<int>(addr.aclass),
                static_cast<int>(addr.atag));
  std::string out = head;
  append_hstring(out, addr.aval);
  return out;
}

char get_local_host(char* buffer, std::size_t size) {
  if (!buffer || size == 0) return FALSE;
  // POSIX leaves a truncated gethostname result possibly unterminated, so
  // read into a buffer large enough for any host name and copy from there.
  char name[HOST_NAME_MAX + 2];
  std::memset(name, 0, sizeof name);
  if (::gethostname(name, sizeof name - 1) != 0) return FALSE;
  std::size_t len = std::strlen(name);
  if (len == 0 || len >= size) return FALSE;
  std::memcpy(buffer, name, len + 1);
  return TRUE;
}

struct hostent* kvt_get_hostent(const char* name, struct hostent* ent, char* buffer, int length) {
  if (!name || !*name || !ent || !buffer || length <= 0) return nullptr;
  in_addr addr;
  auto& table = host_overrides();
  if (!table.empty()) {
    auto it = table.find(lower(name));
    if (it != table.end()) return fill_hostent(name, it->second, ent, buffer, length);
  }
  // inet_pton accepts exactly the dotted-decimal form a.b.c.d.
  if (::inet_pton(AF_INET, name, &addr) == 1) return fill_hostent(name, addr, ent, buffer, length);
  struct hostent* result = nullptr;
  int herr = 0;
  int rc = ::gethostbyname_r(name, ent, buffer, static_cast<std::size_t>(length), &result, &herr);
  if (rc != 0 || result != ent) return nullptr;
  if (ent->h_addrtype != AF_INET || ent->h_length != 4 || !ent->h_addr_list ||
      !ent->h_addr_list[0])
    return nullptr;
  return ent;
}

void set_host_override(const char* name, const char* ipv4_text) {
  if (!name || !*name) return;
  auto& table = host_overrides();
  in_addr addr;
  if (!ipv4_text || ::inet_pton(AF_INET, ipv4_text, &addr) != 1) {
    table.erase(lower(name));
    return;
  }
  table[lower(name)] = addr;
}

void clear_host_overrides() { host_overrides().clear(); }

DataUnit fdn2formal(const DataUnit& fdn) {
  Asn1Value v;
  if (!Asn1Value::parse(fdn, v)) return DataUnit();
  std::string out;
  const Asn1Tag t = v.tag();
  if (t == Asn1Tag(ASN1_CONTEXT, 2)) {
    out = "distinguishedName ";
    if (!append_rdn_sequence(out, v)) return DataUnit();
  } else if (t == Asn1Tag(ASN1_CONTEXT, 3)) {
    DataUnit octets;
    if (!v.decode_octets(octets)) return DataUnit();
    out = "nonSpecificForm ";
    append_hstring(out, octets);
  } else if (t == Asn1Tag(ASN1_CONTEXT, 4)) {
    out = "localDistinguishedName ";
    if (!append_rdn_sequence(out, v)) return DataUnit();
  } else {
    return DataUnit();
  }
  return DataUnit(out.size(), out.data());
}
