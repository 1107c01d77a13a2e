// BerExact: reads BER values of an expected layout straight from their bytes, for the fast
// paths that recognise the layout a peer of this system writes before the full decoder would
// be asked. Every length is checked against what is left. Only the forms the codec writes are
// taken (a one-octet identifier, definite minimal lengths of at most three octets); a reader
// that meets anything else gives up and leaves the PDU to the full decoder (cmip_decode).
#ifndef QXP_BER_EXACT_H
#define QXP_BER_EXACT_H

#include <qxp/asn1.h>
#include <qxp/types.h>

#include <cstddef>
#include <cstring>

struct BerExact {
  const Octet* p;
  std::size_t n;
  // take: the next value, whose identifier octet is `id`: its contents.
  bool take(Octet id, const Octet*& contents, std::size_t& len) {
    if (n < 2 || p[0] != id) return false;
    std::size_t l = p[1], h = 2;
    if (l >= 0x80) {
      const std::size_t k = l - 0x80;
      if (k < 1 || k > 3 || n < 2 + k || p[2] == 0) return false;
      l = 0;
      for (std::size_t i = 0; i < k; ++i) l = l << 8 | p[2 + i];
      if (l < 0x80) return false;
      h += k;
    }
    if (n - h < l) return false;
    contents = p + h;
    len = l;
    p += h + l;
    n -= h + l;
    return true;
  }
  // same: the next value is exactly `v`'s encoding.
  bool same(const Asn1Value& v) {
    const DataUnit& e = v.encoding();
    if (e.empty() || n < e.size() || std::memcmp(p, e.bytes(), e.size()) != 0) return false;
    p += e.size();
    n -= e.size();
    return true;
  }
  // inner: the next value, whose identifier octet is `id`, as a reader of its contents.
  bool inner(Octet id, BerExact& out) {
    const Octet* c;
    std::size_t l;
    if (!take(id, c, l)) return false;
    out = BerExact{c, l};
    return true;
  }
};

#endif  // QXP_BER_EXACT_H
