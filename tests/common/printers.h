// Readable failure messages for the platform's value types: GoogleTest prints an Oid as dotted
// text, bytes as hex (never as a C string, which has no terminator here) and a BER value as its
// text form, in place of their raw object bytes.
#ifndef QXNS_TESTS_PRINTERS_H
#define QXNS_TESTS_PRINTERS_H

#include <qxp/asn1.h>
#include <qxp/dataunit.h>
#include <qxp/oid.h>

#include <ostream>

inline void PrintTo(const Oid& o, std::ostream* os) { *os << o.text(); }
inline void PrintTo(const DataUnit& d, std::ostream* os) { *os << "'" << d.hex() << "'H"; }
inline void PrintTo(const Asn1Value& v, std::ostream* os) { *os << v.text(); }

#endif  // QXNS_TESTS_PRINTERS_H
