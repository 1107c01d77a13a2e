// Address encodings, presentation addresses, host look-ups and fdn2formal.
// Expected encodings were worked out independently (pyasn1, checked with
// openssl asn1parse).
#include <qxp/address.h>

#include <gtest/gtest.h>

#include "common/ns_vectors.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The EXPECT records a failure but does not stop the test, so a mistyped literal still returns
// whatever from_hex left in d. The streamed text names the literal in the report.
DataUnit hex(const char* text) {
  DataUnit d;
  EXPECT_TRUE(DataUnit::from_hex(text, d)) << text;
  return d;
}

// Takes the input as exactly one value. A failed parse is reported without ending the caller,
// which then goes on with whatever v holds.
Asn1Value parse_hex(const char* text) {
  Asn1Value v;
  EXPECT_TRUE(Asn1Value::parse(hex(text), v)) << text;
  return v;
}

// Fills the fields in the order class, tag, value and checks no range, so the refusal tests can
// build addresses such as class 4 or tag -1.
Address make(I32 cls, I32 tag, const DataUnit& val) {
  Address a;
  a.aclass = cls;
  a.atag = tag;
  a.aval = val;
  return a;
}

// Equals none of the addresses that the decoding rows expect. An output that still compares equal
// to it after a refused call shows that the call wrote nothing.
const Address kSentinel = make(2, 99, DataUnit("unchanged"));

// Each row goes through encode, a byte comparison and decode. In the first, 0a 01 03 is the class,
// 02 01 02 the tag and 04 0d the 13 characters of text: 3 + 3 + 15 = 21 octets, hence 30 15. The
// MPA form holds the same three components under a0 instead of 30.
TEST(AddressEncoding, BytesOfBothForms) {
  struct Row {
    bool mpa;
    Address addr;
    const char* expected;
  } rows[] = {
      {false, make(3, 2, DataUnit("10.0.0.7:5581")),
       "30150a0103020102040d31302e302e302e373a35353831"},
      {false, make(0, 0, DataUnit()), "30080a01000201000400"},
      {false, make(3, 1, hex("c0a8010a15cd")), "300e0a01030201010406c0a8010a15cd"},
      {false, make(2, 2147483647, DataUnit("a")), "300c0a010202047fffffff040161"},
      {true, make(1, 300, hex("0102")), "a00b0a01010202012c04020102"},
      {true, make(3, 2, DataUnit("10.0.0.7:5581")),
       "a0150a0103020102040d31302e302e302e373a35353831"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expected);
    Asn1Value v;
    ASSERT_TRUE(r.mpa ? encode_mpa_address(r.addr, v) : encode_address(r.addr, v));
    EXPECT_EQ(r.expected, DataUnit(v).hex());
    // Starting from the sentinel exposes a field the decoder forgot to set, which would still read
    // 2, 99 or "unchanged".
    Address back = kSentinel;
    ASSERT_TRUE(r.mpa ? decode_mpa_address(v, back) : decode_address(v, back));
    EXPECT_TRUE(back == r.addr);
  }
}

// Classes 4 and -1 lie just outside 0 to 3, and tag -1 just below the lowest tag. Both encoders
// must refuse and leave the NULL that v held before, so a caller's value survives a failed call.
TEST(AddressEncoding, OutOfRangeClassOrTagIsRefusedAndLeavesTheValue) {
  Asn1Value before = parse_hex("0500");
  for (const Address& a : {make(4, 0, DataUnit()), make(-1, 0, DataUnit()), make(0, -1, DataUnit())}) {
    SCOPED_TRACE(address_text(a));
    Asn1Value v = before;
    EXPECT_FALSE(encode_address(a, v));
    EXPECT_TRUE(v == before);
    EXPECT_FALSE(encode_mpa_address(a, v));
    EXPECT_TRUE(v == before);
  }
}

TEST(AddressEncoding, DecodeReadsByPositionAndRefusesWhatCannotBeWrittenAgain) {
  struct Row {
    const char* input;
    bool mpa;
    bool ok;
  } rows[] = {
      {"30100a01030201010406c0a8010a15cd0500", false, true},  // a fourth component is ignored
      {"300c0a01030201022404040241420000", false, false},    // not one value (trailing bytes)
      {"300c0a0103020102240404024142", false, true},         // constructed OCTET STRING (8.7.3)
      {"30060a0100020100", false, false},                    // two components
      {"0a0100", false, false},                              // primitive
      {"3000", false, false},                                // no components
      {"30080a0104020100" "0400", false, false},             // class 4
      {"30080a01ff0201000400", false, false},                // class -1
      {"30080a01000201ff0400", false, false},                // negative tag
      {"30090a0100020200010400", false, false},              // tag not minimal (X.690 8.3.2)
      {"300b0a01000201002403020100", false, false},         // string segments that are not OCTET STRINGs
      {"a00b0a01010202012c04020102", true, true},
      {"300b0a01010202012c04020102", true, false},           // MPA form must be [0]
      {"a10b0a01010202012c04020102", true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    DataUnit bytes = hex(r.input);
    Asn1Value v;
    // Parsing the outer value already refuses some rows, such as the one with two octets after its
    // 12 octets of contents. Those must be marked not ok. Faults inside a definite value get past
    // this point and are left for the decoder to find.
    if (!Asn1Value::parse(bytes, v)) {
      EXPECT_FALSE(r.ok);
      continue;
    }
    Address a = kSentinel;
    // Comparing with 0 turns the result of either decoder into a bool that can be matched with
    // r.ok.
    EXPECT_EQ(r.ok, r.mpa ? decode_mpa_address(v, a) != 0 : decode_address(v, a) != 0);
    if (!r.ok) {
      EXPECT_TRUE(a == kSentinel);
    }
  }
  Address a = kSentinel;
  // A default-built value has no encoding at all, and both decoders must refuse it as well.
  EXPECT_FALSE(decode_address(Asn1Value(), a));
  EXPECT_FALSE(decode_mpa_address(Asn1Value(), a));
}

// A different buffer id shows that the decoder copied the 13 octets of text instead of keeping a
// slice of the message, so the address does not depend on the message's buffer.
TEST(AddressEncoding, DecodedValueDoesNotShareTheMessageBuffer) {
  DataUnit bytes = hex("30150a0103020102040d31302e302e302e373a35353831");
  Asn1Value v(bytes);
  Address a;
  ASSERT_TRUE(decode_address(v, a));
  EXPECT_NE(bytes.buffer_id(), a.aval.buffer_id());
  EXPECT_EQ("10.0.0.7:5581", a.aval.chp());
}

TEST(CmotConfig, BuildsClass3Tag1WithAddressAndPort) {
  Address a;
  ASSERT_TRUE(build_cmot_config_address(0, "192.168.1.10", 5581, a));
  EXPECT_EQ(ADDR_NETWORK, a.aclass);
  EXPECT_EQ(ADDR_TAG_CMOT_CONFIG, a.atag);
  EXPECT_EQ("c0a8010a15cd", a.aval.hex());

  // Registered in one mix of case and looked up in another, the name must still match. An override
  // outlasts the call that set it, so it is cleared below before other tests look up hosts.
  set_host_override("NS-Host.example", "10.20.30.40");
  ASSERT_TRUE(build_cmot_config_address(0, "ns-host.EXAMPLE", 65535, a));
  EXPECT_EQ("0a141e28ffff", a.aval.hex());
  clear_host_overrides();

  a = kSentinel;
  EXPECT_FALSE(build_cmot_config_address(1, "192.168.1.10", 5581, a));  // flags must be 0
  EXPECT_FALSE(build_cmot_config_address(0, nullptr, 5581, a));
  EXPECT_FALSE(build_cmot_config_address(0, "", 5581, a));
  EXPECT_TRUE(a == kSentinel);
}

// The DataUnit overload can check that it was given exactly six octets. The raw pointer carries no
// length, so its caller must supply six.
TEST(Paddr, CreateFromSixOctets) {
  DataUnit p("unchanged");
  ASSERT_TRUE(create_paddr(hex("c0a8010a15cd"), p));
  EXPECT_EQ("192.168.1.10:5581", p.chp());
  const Octet raw[6] = {255, 255, 255, 255, 255, 255};
  ASSERT_TRUE(create_paddr(raw, p));
  EXPECT_EQ("255.255.255.255:65535", p.chp());

  // Five, seven and no octets are refused, and so is a null pointer. The cast selects the raw
  // pointer overload. The output keeps its old text through all four calls.
  DataUnit kept("unchanged");
  EXPECT_FALSE(create_paddr(hex("c0a8010a15"), kept));
  EXPECT_FALSE(create_paddr(hex("c0a8010a15cd00"), kept));
  EXPECT_FALSE(create_paddr(DataUnit(), kept));
  EXPECT_FALSE(create_paddr(static_cast<const Octet*>(nullptr), kept));
  EXPECT_EQ("unchanged", kept.chp());
}

TEST(Paddr, BuildTakesOnlyWhatParseReads) {
  Address a;
  ASSERT_TRUE(build_paddr_address("10.0.0.7:5581", a));
  EXPECT_EQ(ADDR_NETWORK, a.aclass);
  EXPECT_EQ(ADDR_TAG_PADDR, a.atag);
  EXPECT_EQ(std::string("10.0.0.7:5581"), a.aval.chp());
  // In turn: empty, no port, an octet above 255, and a host name where dotted digits are required.
  // The address built before the loop must survive each refusal.
  for (const char* bad : {"", "1.2.3.4", "256.0.0.1:1", "host:5581"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(build_paddr_address(bad, a));
    EXPECT_EQ(std::string("10.0.0.7:5581"), a.aval.chp()) << "unchanged";
  }
}

// The parser takes four decimal octets, a colon and a port, with nothing before, between or after
// them. The bounds are tested on both sides: 255 and 65535 pass, 256 and 65536 do not.
TEST(Paddr, ParseAcceptsExactlyTheTextCreatePaddrWrites) {
  struct Row {
    const char* text;
    bool ok;
    const char* ip_hex;
    unsigned port;
  } rows[] = {
      {"10.0.0.7:5581", true, "0a000007", 5581},
      {"0.0.0.0:0", true, "00000000", 0},
      {"255.255.255.255:65535", true, "ffffffff", 65535},
      {"256.0.0.1:1", false, "", 0},
      {"1.2.3:4", false, "", 0},
      {"1.2.3.4", false, "", 0},
      {"1.2.3.4:", false, "", 0},
      {"1.2.3.4:65536", false, "", 0},
      {"1.2.3.4:5x", false, "", 0},
      {" 1.2.3.4:5", false, "", 0},
      {"1.2.3.4:-5", false, "", 0},
      {"1..3.4:5", false, "", 0},
      {"", false, "", 0},
      {"255.255.255.255:655350", false, "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    U32 ip = 0x11111111;
    u_short port = 7;
    ASSERT_EQ(r.ok, parse_paddr(DataUnit(r.text), ip, port) != 0);
    if (r.ok) {
      // The address is compared by its bytes in memory, so 0a000007 means it is stored in network
      // order on any machine. The port is compared as an ordinary host-order number.
      EXPECT_EQ(r.ip_hex, DataUnit(4, &ip).hex());
      EXPECT_EQ(r.port, port);
    } else {
      EXPECT_EQ(0x11111111u, ip);
      EXPECT_EQ(7, port);
    }
  }
  U32 ip;
  u_short port;
  EXPECT_FALSE(parse_paddr(DataUnit(14, "1.2.3.4:5\0abcd"), ip, port));  // a NUL inside
}

// A special rendering is used only when the value fits it. Class 3 tag 1 with six octets reads as
// "cmot", but with four it falls back to class, tag and hex. Class 0 tag 4 needs a complete OID
// encoding, so 0405 falls back too. A paddr text that is not in the usual form is quoted with
// escapes.
TEST(AddressText, RendersEachKnownForm) {
  struct Row {
    Address addr;
    const char* text;
  } rows[] = {
      {make(3, 2, DataUnit("10.0.0.7:5581")), "paddr 10.0.0.7:5581"},
      {make(3, 2, DataUnit("odd\"\x01")), "paddr \"odd\\\"\\x01\""},
      {make(3, 1, hex("0a00000715cd")), "cmot 10.0.0.7:5581"},
      {make(3, 1, hex("0a000007")), "class 3 tag 1 '0A000007'H"},
      {make(0, 4, hex("06052b06010401")), "aet 1.3.6.1.4.1"},
      {make(0, 4, hex("0405")), "class 0 tag 4 '0405'H"},
      {make(0, 0, DataUnit()), "class 0 tag 0 ''H"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.text, address_text(r.addr));
  }
}

TEST(LocalHost, GetLocalHostFitsOrFails) {
  char expected[HOST_NAME_MAX + 1] = {};
  // Passing one less than the array size leaves the last zero in place, so the name is terminated
  // even if it fills the rest.
  ASSERT_EQ(0, ::gethostname(expected, sizeof expected - 1));
  char buf[2048];
  ASSERT_TRUE(get_local_host(buf, sizeof buf));
  EXPECT_STREQ(expected, buf);
  // One byte holds only the terminator, so a host name of one or more characters cannot fit.
  char tiny[1] = {'q'};
  EXPECT_FALSE(get_local_host(tiny, sizeof tiny));
  EXPECT_FALSE(get_local_host(buf, std::strlen(expected)));  // no room for the terminator
  EXPECT_FALSE(get_local_host(nullptr, 10));
}

// Reads the first list entry without a check, so callers must first know that h is not null and
// holds an IPv4 entry. INET_ADDRSTRLEN has room for the longest dotted text and its terminator.
std::string first_address(const hostent* h) {
  char text[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof text) ? text : "";
}

// The result must be the caller's own ent. Both lists end in a null pointer, and with no aliases
// h_aliases still points to an empty list, so a caller can loop over it without a null check.
TEST(HostLookup, DottedTextIsAnsweredWithoutTheResolver) {
  hostent ent;
  char buf[512];
  hostent* h = kvt_get_hostent("192.168.1.10", &ent, buf, sizeof buf);
  ASSERT_EQ(&ent, h);
  EXPECT_STREQ("192.168.1.10", h->h_name);
  EXPECT_EQ(AF_INET, h->h_addrtype);
  EXPECT_EQ(4, h->h_length);
  EXPECT_EQ("192.168.1.10", first_address(h));
  EXPECT_EQ(nullptr, h->h_addr_list[1]);
  ASSERT_NE(nullptr, h->h_aliases);
  EXPECT_EQ(nullptr, h->h_aliases[0]);
}

// The lookup is told of len bytes in a buffer of 256 filled with 0x5a, so a write at or past len
// shows up as a changed byte. Once one length succeeds, each longer one must succeed too.
TEST(HostLookup, SmallBuffersFailWithoutWritingPastTheirLength) {
  hostent ent;
  const char* name = "10.200.30.4";
  int smallest_ok = -1;
  for (int len = 1; len <= 128; ++len) {
    SCOPED_TRACE(len);
    std::vector<char> buf(256, '\x5a');
    hostent* h = kvt_get_hostent(name, &ent, buf.data(), len);
    for (int i = len; i < 256; ++i) ASSERT_EQ('\x5a', buf[i]) << "wrote past the length";
    if (h && smallest_ok < 0) smallest_ok = len;
    if (smallest_ok >= 0) {
      ASSERT_EQ(&ent, h) << "a larger buffer must work as well";
      EXPECT_EQ("10.200.30.4", first_address(h));
    }
  }
  // The name has 11 characters, so a working buffer needs at least 12 with the terminator. The
  // check also fails if no length up to 128 worked, because smallest_ok is then still -1.
  EXPECT_GT(smallest_ok, static_cast<int>(std::strlen(name)));
  char buf[64];
  // Zero and negative lengths, null arguments and an empty name must give a null result.
  EXPECT_EQ(nullptr, kvt_get_hostent(name, &ent, buf, 0));
  EXPECT_EQ(nullptr, kvt_get_hostent(name, &ent, buf, -5));
  EXPECT_EQ(nullptr, kvt_get_hostent(name, nullptr, buf, sizeof buf));
  EXPECT_EQ(nullptr, kvt_get_hostent(nullptr, &ent, buf, sizeof buf));
  EXPECT_EQ(nullptr, kvt_get_hostent("", &ent, buf, sizeof buf));
}

TEST(HostLookup, OverridesAnswerFirstAndIgnoreCase) {
  hostent ent;
  char buf[512];
  set_host_override("Platform-Host", "10.1.2.3");
  set_host_override("192.168.1.10", "10.9.9.9");  // even dotted text can be redirected
  hostent* h = kvt_get_hostent("platform-host", &ent, buf, sizeof buf);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ("10.1.2.3", first_address(h));
  // The answer carries the name as the caller spelled it, not as it was registered.
  EXPECT_STREQ("platform-host", h->h_name);
  h = kvt_get_hostent("192.168.1.10", &ent, buf, sizeof buf);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ("10.9.9.9", first_address(h));
  // A null address removes the override, so the same text is read as a dotted address again.
  set_host_override("192.168.1.10", nullptr);
  h = kvt_get_hostent("192.168.1.10", &ent, buf, sizeof buf);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ("192.168.1.10", first_address(h));
  clear_host_overrides();
}

// The answer depends on the resolver of the machine running the test, so a missing entry skips the
// test instead of failing it. Any address in 127.x.x.x is accepted.
TEST(HostLookup, LocalhostThroughTheResolverIsIPv4) {
  hostent ent;
  char buf[4096];
  hostent* h = kvt_get_hostent("localhost", &ent, buf, sizeof buf);
  if (!h) GTEST_SKIP() << "no resolver entry for localhost here";
  EXPECT_EQ(AF_INET, h->h_addrtype);
  EXPECT_EQ(4, h->h_length);
  EXPECT_EQ(0, first_address(h).compare(0, 4, "127."));
}

// The outer tag picks the leading word: a2, a4 or 83. Each SET then becomes one inner pair of
// braces, and several pairs of type and value in one SET are joined by commas inside it. Input
// that cannot be read gives an empty text, not a partial one.
TEST(Fdn2Formal, FormalTextOfObjectInstances) {
  struct Row {
    const char* input;
    const char* text;  // "" when unreadable
  } rows[] = {
      // The name-service object instance.
      {nsvec::kNsOi,
       "distinguishedName { { 1.3.6.1.4.1.99917.2.2.2.20.7.1=\"qx_nameserver\" } }"},
      // Two RDNs; a quote and a newline in the values.
      {"a21c310c300a06035504031903612262310c300a060355040a1903780a79",
       "distinguishedName { { 2.5.4.3=\"a\\\"b\" }, { 2.5.4.10=\"x\\x0Ay\" } }"},
      // One RDN of two AVAs: a PrintableString and an INTEGER.
      {"a2163114300806035504031301613008060355040a020105",
       "distinguishedName { { 2.5.4.3=\"a\", 2.5.4.10=5 } }"},
      // An OID value and a BOOLEAN value (shown as its encoding).
      {"a2183116300a060355040306032a0304300806035504040101ff",
       "distinguishedName { { 2.5.4.3=1.2.3.4, 2.5.4.4='0101FF'H } }"},
      {"a40c310a3008060355040319017a", "localDistinguishedName { { 2.5.4.3=\"z\" } }"},
      {"a200", "distinguishedName { }"},
      {"830301 02ff", "nonSpecificForm '0102FF'H"},
      {"8300", "nonSpecificForm ''H"},
      // Unreadable.
      {"", ""},
      {"a2", ""},
      {"a2050310", ""},
      {"8200", ""},                                        // [2] primitive
      {"a500", ""},                                        // not an ObjectInstance choice
      {"3000", ""},
      {"a20000", ""},                                      // trailing byte
      {"a20c300a3008060355040313017a", ""},                // RDN not a SET
      {"a20e310c300a0603550403130161 0500", ""},           // an AVA of three components
      {"a20b3109300704035504031300", ""},                  // type not an OID
      {"a2093107300506035504 03", ""},                     // an AVA without value
      {"a20831063004060005 00", ""},                       // empty OID
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    DataUnit in;
    // Some rows contain spaces between octets, so from_hex has to accept them. The ASSERT keeps a
    // mistyped row from passing as merely unreadable input.
    ASSERT_TRUE(DataUnit::from_hex(r.input, in));
    EXPECT_EQ(r.text, fdn2formal(in).chp());
  }
}

}  // namespace
