// BER written by hand, as hex text: Tlv(tag, contents) puts a definite length in its minimal
// form between the identifier octets and the contents, so that a test builds nested values of
// any size without counting octets; OctetsHex gives the contents of a string value.
#ifndef QXNS_TESTS_TLV_H
#define QXNS_TESTS_TLV_H

#include <cstdio>
#include <string>

// Tlv: the identifier octet(s) in hex, the length of `contents` (short form below 128, long form
// of one, two or three octets above), then `contents` (hex).
inline std::string Tlv(const std::string& tag, const std::string& contents) {
  const std::size_t n = contents.size() / 2;
  char len[32];
  if (n < 0x80)
    std::snprintf(len, sizeof len, "%02zx", n);
  else if (n < 0x100)
    std::snprintf(len, sizeof len, "81%02zx", n);
  else if (n < 0x10000)
    std::snprintf(len, sizeof len, "82%04zx", n);
  else
    std::snprintf(len, sizeof len, "83%06zx", n);
  return tag + len + contents;
}

// OctetsHex: the hex of a text's characters, as the contents of an OCTET STRING.
inline std::string OctetsHex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

#endif  // QXNS_TESTS_TLV_H
