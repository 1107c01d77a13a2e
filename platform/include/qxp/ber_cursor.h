// BerCursor: the one reader of BER (ITU-T X.690) bytes. Every read of a tag, a length or a
// value's bytes in the platform and in its users goes through it; Asn1Value's reader, the
// CMIP codec, the PDU framing and the readers of values of a known layout are built on it.
#ifndef QXP_BER_CURSOR_H
#define QXP_BER_CURSOR_H

#include <qxp/dataunit.h>
#include <qxp/types.h>

#include <cstddef>
#include <cstdint>

// Asn1Tag: a tag class and number. Classes: 0 universal, 1 application,
// 2 context-specific, 3 private. Two tags are equal when class and number
// are equal; whether a value is primitive or constructed is a property of
// the value, not of its tag.
struct Asn1Tag {
  int aclass;
  U32 number;
  constexpr Asn1Tag() : aclass(0), number(0) {}
  constexpr Asn1Tag(int cls, U32 num) : aclass(cls), number(num) {}
  friend constexpr bool operator==(const Asn1Tag& a, const Asn1Tag& b) {
    return a.aclass == b.aclass && a.number == b.number;
  }
  friend constexpr bool operator!=(const Asn1Tag& a, const Asn1Tag& b) { return !(a == b); }
};

enum { ASN1_UNIVERSAL = 0, ASN1_APPLICATION = 1, ASN1_CONTEXT = 2, ASN1_PRIVATE = 3 };

// The universal tags (X.680 8.4, table 1).
inline constexpr Asn1Tag TAG_BOOL{0, 1};
inline constexpr Asn1Tag TAG_INT{0, 2};
inline constexpr Asn1Tag TAG_BITSTR{0, 3};
inline constexpr Asn1Tag TAG_OCTSTR{0, 4};
inline constexpr Asn1Tag TAG_NULL{0, 5};
inline constexpr Asn1Tag TAG_OID{0, 6};
inline constexpr Asn1Tag TAG_REAL{0, 9};
inline constexpr Asn1Tag TAG_ENUM{0, 10};
inline constexpr Asn1Tag TAG_UTF8STR{0, 12};
inline constexpr Asn1Tag TAG_SEQ{0, 16};
inline constexpr Asn1Tag TAG_SET{0, 17};
inline constexpr Asn1Tag TAG_PRINTSTR{0, 19};
inline constexpr Asn1Tag TAG_IA5STR{0, 22};
inline constexpr Asn1Tag TAG_UTCTIME{0, 23};
inline constexpr Asn1Tag TAG_GENTIME{0, 24};
inline constexpr Asn1Tag TAG_GRAPHSTR{0, 25};
inline constexpr Asn1Tag TAG_VISSTR{0, 26};

// Asn1Error: why a read failed.
enum class Asn1Error {
  none = 0,
  empty_input,        // no bytes at all
  truncated,          // the header or the contents run past the bytes that remain
  bad_tag,            // a high tag number that is not minimal or exceeds 32 bits; universal 0
  bad_length,         // a long-form length with too many octets, 0xFF, or over the size limit
  indefinite_primitive,  // the indefinite form on a primitive value (X.690 8.1.3.2)
  missing_eoc,        // an indefinite-length value without its end-of-contents octets
  too_deep,           // nesting beyond the depth budget
  trailing_bytes,     // bytes after the value
  not_constructed,    // components asked of a primitive value
  not_primitive,      // a primitive decoder given a constructed value
  bad_contents,       // contents that the decoder cannot read (INTEGER too long, bad OID, ...)
  foreign_component,  // next_component given a value that is not a component of this one
  too_large,          // a value that would exceed the size limit while building
  no_memory
};
QXP_EXPORT const char* asn1_error_text(Asn1Error e);

// BerHeader: the identifier and length octets of one value.
struct BerHeader {
  Asn1Tag tag;
  bool constructed = false;
  bool indefinite = false;     // the indefinite length form (X.690 8.1.3.6)
  std::size_t id_len = 0;      // identifier octets: 1 unless the tag number is above 30
  std::size_t header_len = 0;  // identifier and length octets
  std::size_t content_len = 0;  // the contents of the definite form (0 for the indefinite)
};

// BerCursor: a window (pointer, length) over bytes being read. take() is the only bounds
// check: every other operation is built on it, and no byte is touched that take() has not
// handed out. Every operation that fails leaves the cursor where it was, so that a reader
// can try one shape and then another, and commit what it read only when all of it succeeded.
class QXP_EXPORT BerCursor {
 public:
  // No size limit beyond what remains.
  static constexpr std::size_t kNoLimit = ~std::size_t(0);

  BerCursor() = default;
  BerCursor(const Octet* p, std::size_t n) : p_(p), n_(n) {}
  explicit BerCursor(const DataUnit& d) : p_(d.bytes()), n_(d.size()) {}

  std::size_t remaining() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Octet* pos() const { return p_; }

  // take: hands out the next n bytes and moves past them; false, cursor unchanged, when
  // fewer than n remain.
  bool take(std::size_t n, const Octet** out) {
    if (n > n_) return false;
    *out = p_;
    p_ += n;
    n_ -= n;
    return true;
  }
  bool skip(std::size_t n) {
    const Octet* b;
    return take(n, &b);
  }

  // read_header: the identifier and length octets of the next value (X.690 8.1.2, 8.1.3),
  // moving past them. A definite length above `max_size` is bad_length. The length is not
  // checked against what remains, so that a framer can read the header of a value whose
  // contents have not all arrived; read_value checks it.
  Asn1Error read_header(BerHeader& h, std::size_t max_size = kNoLimit) {
    const Octet* two;
    if (n_ >= 2 && (p_[0] & 0x1f) != 0x1f && p_[1] < 0x80) {
      // The usual header: a tag number below 31 (one identifier octet, 8.1.2.2) and a
      // short-form length (8.1.3.4).
      if (p_[1] > max_size) return Asn1Error::bad_length;
      take(2, &two);
      h.tag = Asn1Tag(two[0] >> 6, two[0] & 0x1fu);
      h.constructed = (two[0] & 0x20) != 0;
      h.indefinite = false;
      h.id_len = 1;
      h.header_len = 2;
      h.content_len = two[1];
      return Asn1Error::none;
    }
    return read_long_header(h, max_size);
  }

  // read_value: the next whole value, moving past it: its header, and its contents, which
  // lie within what remains (definite form) or end with the end-of-contents octets, found
  // within the nesting budget (indefinite form; the value is at nesting `depth`, and values
  // deeper than `max_depth` are too_deep). `contents` covers the contents (without the
  // end-of-contents octets). Universal tag 0 marks end-of-contents and is not a value.
  Asn1Error read_value(BerHeader& h, BerCursor& contents, unsigned depth, unsigned max_depth,
                       std::size_t max_size = kNoLimit) {
    // The usual value inline: a tag number below 31 other than universal 0, a short-form
    // length, contents within what remains; everything else, and every failure, out of line.
    if (n_ >= 2 && (p_[0] & 0x1f) != 0x1f && (p_[0] & 0xdf) != 0 && p_[1] < 0x80 && p_[1] <= n_ - 2 &&
        p_[1] <= max_size && depth <= max_depth) {
      const std::size_t len = p_[1];
      h.tag = Asn1Tag(p_[0] >> 6, p_[0] & 0x1fu);
      h.constructed = (p_[0] & 0x20) != 0;
      h.indefinite = false;
      h.id_len = 1;
      h.header_len = 2;
      h.content_len = len;
      contents = BerCursor(p_ + 2, len);
      p_ += 2 + len;
      n_ -= 2 + len;
      return Asn1Error::none;
    }
    // Out of line through values of its own, so that the caller's cursors and header need
    // not leave registers on the usual path.
    Span s;
    const Asn1Error e = read_other_value(p_, n_, depth, max_depth, max_size, s);
    if (e != Asn1Error::none) return e;
    h = s.header;
    contents = BerCursor(s.contents, s.content_len);
    p_ += s.total;
    n_ -= s.total;
    return Asn1Error::none;
  }

  // Values of an expected layout, for readers that know what they take. Each reads only
  // definite lengths and fails, moving nothing, on anything else.
  // next_is: the next value's header reads and has `tag`.
  bool next_is(const Asn1Tag& tag) const {
    BerCursor c = *this;
    BerHeader h;
    return c.read_header(h) == Asn1Error::none && h.tag == tag;
  }
  // expect: the next value has `tag`, the given form and a definite length within what
  // remains; `contents` covers its contents and the cursor moves past it.
  bool expect(const Asn1Tag& tag, bool constructed, BerCursor& contents) {
    // A tag number below 31 has exactly one identifier octet (X.690 8.1.2.2), so the value
    // is known by it; its length is read here too (8.1.3.4, 8.1.3.5: the short form, or up to
    // four long-form octets). Inline and without handing the cursor to another function, so
    // that a reader of a known layout keeps its cursors in registers.
    if (tag.number >= 31 || static_cast<unsigned>(tag.aclass) > 3u) return expect_other(tag, constructed, contents);
    const unsigned id = static_cast<unsigned>(tag.aclass) << 6 | (constructed ? 0x20u : 0u) | tag.number;
    if (n_ < 2 || p_[0] != id || id == 0) return false;
    std::size_t len = p_[1], header = 2;
    if (len >= 0x80) {
      const std::size_t k = len - 0x80;  // 0: the indefinite form, which is not taken
      if (k - 1 >= 4 || n_ - 2 < k) return false;
      len = 0;
      for (std::size_t i = 0; i < k; ++i) len = len << 8 | p_[2 + i];
      header += k;
    }
    if (len > n_ - header) return false;
    contents = BerCursor(p_ + header, len);
    p_ += header + len;
    n_ -= header + len;
    return true;
  }
  // expect_int: the next value is a primitive `tag` holding an INTEGER (int_contents).
  bool expect_int(const Asn1Tag& tag, I32& out) {
    // The position is kept as two scalars, not a copy of the cursor: on the usual path a
    // copy's wide store and the narrow loads after it would stall the read.
    const Octet* const p = p_;
    const std::size_t n = n_;
    BerCursor body;
    if (!expect(tag, false, body)) return false;
    if (int_contents(body.p_, body.n_, out)) return true;
    p_ = p;
    n_ = n;
    return false;
  }
  // expect_uint64: the next value is a primitive `tag` holding a non-negative INTEGER below
  // 2^64 (uint64_contents).
  bool expect_uint64(const Asn1Tag& tag, std::uint64_t& out) {
    const Octet* const p = p_;
    const std::size_t n = n_;
    BerCursor body;
    if (!expect(tag, false, body)) return false;
    if (uint64_contents(body.p_, body.n_, out)) return true;
    p_ = p;
    n_ = n;
    return false;
  }
  // expect_bytes: the next bytes are exactly `bytes` (a value whose encoding is known, for
  // instance an identifier that must match byte for byte).
  bool expect_bytes(const DataUnit& bytes);
  // skip_value: moves past the next value of definite length.
  bool skip_value() {
    BerCursor c = *this;
    BerHeader h;
    if (c.read_header(h) != Asn1Error::none || h.indefinite || h.content_len > c.n_) return false;
    p_ = c.p_ + h.content_len;
    n_ = c.n_ - h.content_len;
    return true;
  }

  // uint64_contents: the `n` contents octets at `p` as a non-negative INTEGER below 2^64: 1 to 9
  // octets, minimal (X.690 8.3.2), the sign bit clear; false for anything else.
  static bool uint64_contents(const Octet* p, std::size_t n, std::uint64_t& out) {
    if (n - 1u > 8u || (p[0] & 0x80) != 0) return false;
    if (n > 1 && p[0] == 0 && (p[1] & 0x80) == 0) return false;  // not minimal
    if (n == 9 && p[0] != 0) return false;                       // 2^64 or more
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    out = v;
    return true;
  }
  // int_contents: the `n` contents octets at `p` as an INTEGER of 1 to 4 octets, two's
  // complement, minimal (X.690 8.3.2); false for anything else.
  static bool int_contents(const Octet* p, std::size_t n, I32& out) {
    if (n - 1u > 3u) return false;
    // X.690 8.3.2: with more than one octet, the first nine bits are neither all zero nor
    // all one.
    const unsigned top9 = static_cast<unsigned>(p[0]) << 1 | (n > 1 ? p[1] >> 7 : 0u);
    if (n > 1 && (top9 == 0 || top9 == 0x1ff)) return false;
    std::uint32_t v = (p[0] & 0x80) ? 0xffffffffu : 0u;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    out = static_cast<I32>(v);
    return true;
  }

 private:
  Asn1Error read_long_header(BerHeader& h, std::size_t max_size);
  // Span: where a value read out of line lies.
  struct Span {
    BerHeader header;
    const Octet* contents = nullptr;
    std::size_t content_len = 0;
    std::size_t total = 0;  // header, contents and any end-of-contents octets
  };
  static Asn1Error read_other_value(const Octet* p, std::size_t n, unsigned depth, unsigned max_depth,
                                    std::size_t max_size, Span& out);
  Asn1Error read_indefinite(BerCursor c, BerHeader& h, BerCursor& contents, unsigned depth,
                            unsigned max_depth, std::size_t max_size);
  bool expect_other(const Asn1Tag& tag, bool constructed, BerCursor& contents);

  const Octet* p_ = nullptr;
  std::size_t n_ = 0;
};

#endif  // QXP_BER_CURSOR_H
