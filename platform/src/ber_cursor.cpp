// BerCursor: the header reader for the forms beyond the usual one, the end-of-contents search
// of the indefinite form, and the error texts.
#include <qxp/ber_cursor.h>

#include <cstring>

const char* asn1_error_text(Asn1Error e) {
  switch (e) {
    case Asn1Error::none: return "no error";
    case Asn1Error::empty_input: return "empty input";
    case Asn1Error::truncated: return "truncated";
    case Asn1Error::bad_tag: return "bad tag";
    case Asn1Error::bad_length: return "bad length";
    case Asn1Error::indefinite_primitive: return "indefinite length on a primitive value";
    case Asn1Error::missing_eoc: return "missing end-of-contents";
    case Asn1Error::too_deep: return "nested too deeply";
    case Asn1Error::trailing_bytes: return "trailing bytes";
    case Asn1Error::not_constructed: return "not a constructed value";
    case Asn1Error::not_primitive: return "not a primitive value";
    case Asn1Error::bad_contents: return "bad contents";
    case Asn1Error::foreign_component: return "not a component of this value";
    case Asn1Error::too_large: return "too large";
    case Asn1Error::no_memory: return "out of memory";
  }
  return "unknown error";
}

Asn1Error BerCursor::read_long_header(BerHeader& h, std::size_t max_size) {
  BerCursor c = *this;
  const Octet* b;
  if (!c.take(1, &b)) return Asn1Error::truncated;
  // X.690 8.1.2.2: bits 8-7 the class, bit 6 primitive/constructed, bits 5-1 the tag number,
  // or 11111 for the high-tag-number form.
  const int cls = b[0] >> 6;
  const bool cons = (b[0] & 0x20) != 0;
  U32 number = b[0] & 0x1fu;
  if (number == 0x1f) {
    // X.690 8.1.2.4.2: base 128, bit 8 set on all but the last octet; bits 7-1 of the first
    // subsequent octet shall not all be zero (the minimal form).
    const Octet* t;
    if (!c.take(1, &t)) return Asn1Error::truncated;
    if ((t[0] & 0x7f) == 0) return Asn1Error::bad_tag;
    std::uint64_t v = 0;
    for (;;) {
      v = (v << 7) | (t[0] & 0x7f);
      if (v > 0xffffffffu) return Asn1Error::bad_tag;  // checked per octet: v stays below 2^39
      if ((t[0] & 0x80) == 0) break;
      if (!c.take(1, &t)) return Asn1Error::truncated;
    }
    // X.690 8.1.2.2, 8.1.2.3: numbers 0 to 30 take the single-octet form.
    if (v < 31) return Asn1Error::bad_tag;
    number = static_cast<U32>(v);
  }
  const std::size_t id_len = n_ - c.n_;
  const Octet* l;
  if (!c.take(1, &l)) return Asn1Error::truncated;
  std::size_t len = 0;
  bool indefinite = false;
  if (l[0] < 0x80) {
    len = l[0];  // X.690 8.1.3.4: the short form
  } else if (l[0] == 0x80) {
    // X.690 8.1.3.2 a): the indefinite form only for constructed values.
    if (!cons) return Asn1Error::indefinite_primitive;
    indefinite = true;
  } else if (l[0] == 0xff) {
    return Asn1Error::bad_length;  // X.690 8.1.3.5 c): reserved
  } else {
    // X.690 8.1.3.5: the long form. At most 4 subsequent octets; leading zero octets are
    // accepted, as BER allows a length that is not minimal.
    const std::size_t k = l[0] & 0x7fu;
    if (k > 4) return Asn1Error::bad_length;
    const Octet* lp;
    if (!c.take(k, &lp)) return Asn1Error::truncated;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < k; ++i) v = (v << 8) | lp[i];  // below 2^32
    len = static_cast<std::size_t>(v);
  }
  if (!indefinite && len > max_size) return Asn1Error::bad_length;
  h.tag = Asn1Tag(cls, number);
  h.constructed = cons;
  h.indefinite = indefinite;
  h.id_len = id_len;
  h.header_len = n_ - c.n_;
  h.content_len = len;
  *this = c;
  return Asn1Error::none;
}

Asn1Error BerCursor::read_other_value(const Octet* p, std::size_t n, unsigned depth, unsigned max_depth,
                                      std::size_t max_size, Span& out) {
  if (depth > max_depth) return Asn1Error::too_deep;
  if (n == 0) return Asn1Error::empty_input;
  BerCursor c(p, n), contents;
  BerHeader h;
  const Asn1Error e = c.read_header(h, max_size);
  if (e != Asn1Error::none) return e;
  if (h.tag.aclass == 0 && h.tag.number == 0) return Asn1Error::bad_tag;  // X.680 8.4: end-of-contents
  if (h.indefinite) {
    BerCursor value(p, n);
    const Asn1Error ie = value.read_indefinite(c, h, contents, depth, max_depth, max_size);
    if (ie != Asn1Error::none) return ie;
    c = value;
  } else {
    if (h.content_len > c.n_) return Asn1Error::truncated;
    contents = BerCursor(c.p_, h.content_len);
    c.skip(h.content_len);
  }
  out.header = h;
  out.contents = contents.p_;
  out.content_len = contents.n_;
  out.total = n - c.n_;
  return Asn1Error::none;
}

bool BerCursor::expect_other(const Asn1Tag& tag, bool constructed, BerCursor& contents) {
  BerCursor c = *this;
  BerHeader h;
  if (c.read_header(h) != Asn1Error::none || h.tag != tag || h.constructed != constructed || h.indefinite ||
      h.content_len > c.n_)
    return false;
  contents = BerCursor(c.p_, h.content_len);
  p_ = c.p_ + h.content_len;
  n_ = c.n_ - h.content_len;
  return true;
}

Asn1Error BerCursor::read_indefinite(BerCursor c, BerHeader& h, BerCursor& contents, unsigned depth,
                                     unsigned max_depth, std::size_t max_size) {
  // `c` is at the contents of an indefinite-length value: find the end-of-contents octets
  // (X.690 8.1.3.6) that close it. One counter of open indefinite values, bounded by the
  // depth budget, rather than recursion; every round consumes at least two octets, so it ends.
  const BerCursor start = c;
  unsigned open = 1;
  for (;;) {
    if (c.empty()) return Asn1Error::missing_eoc;
    const std::size_t at = c.n_;
    BerHeader inner;
    const Asn1Error e = c.read_header(inner, max_size);
    if (e != Asn1Error::none) return e;
    if (inner.tag.aclass == 0 && inner.tag.number == 0) {
      // X.690 8.1.5: end-of-contents is exactly the two octets 00 00.
      if (inner.constructed || inner.indefinite || inner.content_len != 0 || inner.header_len != 2)
        return Asn1Error::bad_tag;
      if (--open == 0) {
        const std::size_t len = start.n_ - at;
        if (len > max_size) return Asn1Error::bad_length;
        contents = BerCursor(start.p_, len);
        *this = c;
        h.content_len = 0;
        return Asn1Error::none;
      }
      continue;
    }
    if (inner.indefinite) {
      if (depth + open > max_depth) return Asn1Error::too_deep;
      ++open;
      continue;
    }
    if (!c.skip(inner.content_len)) return Asn1Error::truncated;
  }
}

bool BerCursor::expect_bytes(const DataUnit& bytes) {
  if (bytes.empty() || bytes.size() > n_ || std::memcmp(p_, bytes.bytes(), bytes.size()) != 0) return false;
  return skip(bytes.size());
}
