// Values that tests write as text: bytes in hex, BER values in hex, OIDs in dotted text.
#ifndef QXNS_TESTS_HEX_VALUES_H
#define QXNS_TESTS_HEX_VALUES_H

#include <qxp/asn1.h>
#include <qxp/dataunit.h>
#include <qxp/oid.h>

#include <gtest/gtest.h>

#include <string>

// Hex: the bytes of hex text (a test fails when the text is not hex).
inline DataUnit Hex(const std::string& h) {
  DataUnit d;
  EXPECT_TRUE(DataUnit::from_hex(h.c_str(), d)) << h;
  return d;
}

// Ber: the value of a BER encoding given in hex (its outer header must be readable).
inline Asn1Value Ber(const std::string& h) {
  Asn1Value v;
  EXPECT_TRUE(Asn1Value::parse(Hex(h), v)) << h;
  return v;
}

// O: the OID of dotted text.
inline Oid O(const char* text) {
  Oid o;
  EXPECT_TRUE(Oid::parse(text, o)) << text;
  return o;
}

// HexOf: the encoding of a value as hex text.
inline std::string HexOf(const Asn1Value& v) { return v.encoding().hex(); }

#endif  // QXNS_TESTS_HEX_VALUES_H
