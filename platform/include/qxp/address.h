// Address and the address and host helpers.
//
// The helpers record nothing in the exception scope: each answers TRUE or
// FALSE (or an empty value), and its caller records why it failed.
#ifndef QXP_ADDRESS_H
#define QXP_ADDRESS_H

#include <qxp/asn1.h>
#include <qxp/dataunit.h>
#include <qxp/types.h>

#include <netdb.h>

#include <string>

// Address classes (the `aclass` of an Address).
enum AddressClass { ADDR_NONE = 0, ADDR_LOCAL = 1, ADDR_NAME = 2, ADDR_NETWORK = 3 };
// Address tags used by the platform within ADDR_NETWORK.
enum {
  ADDR_TAG_CMOT_CONFIG = 1,  // value: 4 octets IPv4 address, 2 octets port (network order)
  ADDR_TAG_PADDR = 2,        // value: presentation address, see create_paddr
  ADDR_TAG_AETITLE = 4       // value: BER encoding of an AE title (OBJECT IDENTIFIER)
};

// Address: an address class, a tag within the class, and a value. Class 0
// with tag 0 is the empty address.
struct Address {
  I32 aclass = ADDR_NONE;
  I32 atag = 0;
  DataUnit aval;

  bool empty() const { return aclass == 0 && atag == 0; }
  friend bool operator==(const Address& a, const Address& b) {
    return a.aclass == b.aclass && a.atag == b.atag && a.aval == b.aval;
  }
  friend bool operator!=(const Address& a, const Address& b) { return !(a == b); }
};

// encode_address: SEQUENCE { ENUMERATED class, INTEGER tag, OCTET STRING
// value }. False, `value` unchanged, for a class outside 0..3 or a negative
// tag.
QXP_EXPORT char encode_address(const Address& addr, Asn1Value& value);
// decode_address: reads the form encode_address writes (components after
// the third are ignored); false, `addr` unchanged, when it cannot.
QXP_EXPORT char decode_address(const Asn1Value& value, Address& addr);
// encode_mpa_address: the MPA address form, [0] IMPLICIT SEQUENCE
// { ENUMERATED class, INTEGER tag, OCTET STRING value }; false as for
// encode_address.
QXP_EXPORT char encode_mpa_address(const Address& addr, Asn1Value& value);
// decode_mpa_address: reads the MPA address form; false, `addr` unchanged,
// when it cannot.
QXP_EXPORT char decode_mpa_address(const Asn1Value& value, Address& addr);

// build_cmot_config_address: the address of a CMIP-over-TCP end point on
// `host` (looked up with kvt_get_hostent) and `port`: class 3, tag 1, value
// the host's first IPv4 address and the port. `flags` must be 0. False,
// `addr` unchanged, when the host cannot be found.
QXP_EXPORT char build_cmot_config_address(int flags, const char* host, u_short port,
                                          Address& addr);
// create_paddr: converts the value of a CMOT configuration address (6
// octets) into a presentation address value, the text "a.b.c.d:port".
// False, `paddr` unchanged, when `config` is not 6 octets long.
QXP_EXPORT char create_paddr(const DataUnit& config, DataUnit& paddr);
// create_paddr: the same for a pointer to the 6 octets; false for null.
QXP_EXPORT char create_paddr(const Octet* config, DataUnit& paddr);
// parse_paddr: reads a presentation address value back into an IPv4
// address (network order: the four bytes in memory as written, as in
// in_addr) and a port; false, outputs unchanged, when it is not exactly
// "a.b.c.d:port" with decimal parts in range.
QXP_EXPORT char parse_paddr(const DataUnit& paddr, U32& ipv4, u_short& port);
// build_paddr_address: the presentation address (class 3, tag 2) whose value is `text`,
// which must be "a.b.c.d:port" as parse_paddr reads it. False, `addr` unchanged, otherwise.
QXP_EXPORT char build_paddr_address(const std::string& text, Address& addr);
// address_text: a readable rendering of an address, for tools and traces:
// "paddr 10.0.0.7:5581", "cmot 10.0.0.7:5581", "aet 1.3.6...", or
// "class C tag T 'hex'H".
QXP_EXPORT std::string address_text(const Address& addr);

// get_local_host: the name of the host this process runs on (gethostname),
// NUL-terminated in `buffer` of `size` bytes; false when it does not fit.
QXP_EXPORT char get_local_host(char* buffer, std::size_t size = 4096);
// kvt_get_hostent: a re-entrant host lookup (gethostbyname_r). Fills `ent`,
// using `buffer` of `length` bytes for its data; returns `ent`, or null
// when the host is unknown or the buffer is too small. Dotted IPv4 text is
// taken as is, without a resolver query. Names entered with
// set_host_override are answered from that table first.
QXP_EXPORT struct hostent* kvt_get_hostent(const char* name, struct hostent* ent, char* buffer,
                                           int length);
// set_host_override: makes kvt_get_hostent answer `name` (compared without
// regard to case) with the IPv4 address `ipv4_text`; null, or text that is
// not a dotted IPv4 address, removes the entry. For tests and for hosts
// without a resolver entry.
QXP_EXPORT void set_host_override(const char* name, const char* ipv4_text);
QXP_EXPORT void clear_host_overrides();

// fdn2formal: the formal text of an object instance (the encoding of a CMIP
// ObjectInstance choice): "distinguishedName " followed by the name in the
// form { { 1.2.3="value" }, ... } for [2]; "nonSpecificForm " followed by
// 'hex'H for [3]; "localDistinguishedName " and the name for [4]. The empty
// DataUnit when the value cannot be read.
QXP_EXPORT DataUnit fdn2formal(const DataUnit& fdn);

#endif  // QXP_ADDRESS_H
