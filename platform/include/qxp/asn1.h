// Asn1Tag and Asn1Value: BER (ITU-T X.690) values, read and written.
#ifndef QXP_ASN1_H
#define QXP_ASN1_H

#include <qxp/ber_cursor.h>
#include <qxp/dataunit.h>
#include <qxp/oid.h>
#include <qxp/types.h>

#include <cstdint>
#include <string>
#include <vector>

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

// Asn1Limits: what the reader accepts. Nesting depth is counted from the
// value that was parsed (depth 0); a component read out of a component
// counts against the same budget (each value carries its depth and the
// budget). A max_depth above 255 counts as 255. Values that are built
// rather than parsed use the default limits.
struct Asn1Limits {
  unsigned max_depth = 64;
  std::size_t max_size = 64u * 1024u * 1024u;
};

// Asn1Error: why a read failed.
enum class Asn1Error {
  none = 0,
  empty_input,        // no bytes at all
  truncated,          // the header or the contents run past the bytes that remain
  bad_tag,            // a high tag number that is not minimal or exceeds 32 bits
  bad_length,         // a long-form length with too many octets, 0xFF, or over the size limit
  indefinite_primitive,  // the indefinite form on a primitive value (X.690 8.1.3.2)
  missing_eoc,        // an indefinite-length value without its end-of-contents octets
  too_deep,           // nesting beyond Asn1Limits::max_depth
  trailing_bytes,     // bytes after the value
  not_constructed,    // components asked of a primitive value
  not_primitive,      // a primitive decoder given a constructed value
  bad_contents,       // contents that the decoder cannot read (INTEGER too long, bad OID, ...)
  foreign_component,  // next_component given a value that is not a component of this one
  too_large,          // a value that would exceed Asn1Limits::max_size while building
  no_memory
};
QXP_EXPORT const char* asn1_error_text(Asn1Error e);

// Asn1Value: one BER value, held as its encoding (tag, length, contents).
//
// Reading. Asn1Value(encoding) or parse() checks the outer header against
// the bytes given (every length against what remains, the indefinite form
// only on constructed values, its end-of-contents found within the nesting
// budget) and requires the bytes to hold exactly one value. Components are
// checked when they are read: first_component and next_component fail only
// when the encoding at that point cannot be read. The readers record
// nothing in the exception scope: they return false and, on request, an
// Asn1Error. A reader that fails leaves its output arguments unchanged.
//
// Components share the parent's buffer; reading them copies nothing.
//
// Writing. start_construct begins a constructed value; add_component
// appends a component's encoding; the encoders make this value a primitive
// value. The writer always produces definite lengths in their minimal form,
// so a value built from DER components is DER.
class QXP_EXPORT Asn1Value {
 public:
  Asn1Value() noexcept
      : tagnum_(0), content_off_(0), content_len_(0), parent_(kNoParent), cls_(0), cons_(false),
        indefinite_(false), depth_(0), max_depth_(kDefaultBudget) {}
  // Asn1Value(encoding): parses; an unreadable encoding gives the empty value.
  explicit Asn1Value(const DataUnit& encoding) : Asn1Value() { parse(encoding, *this); }
  Asn1Value(const Asn1Value&) = default;
  Asn1Value(Asn1Value&&) noexcept = default;
  Asn1Value& operator=(const Asn1Value&) = default;
  Asn1Value& operator=(Asn1Value&&) noexcept = default;

  // parse: reads `encoding` into `out` (unchanged on failure).
  static bool parse(const DataUnit& encoding, Asn1Value& out, Asn1Error* why = nullptr,
                    const Asn1Limits& limits = Asn1Limits()) {
    if (parse_common(encoding, out, limits)) {
      if (why != nullptr) *why = Asn1Error::none;
      return true;
    }
    return parse_slow(encoding, out, why, limits);
  }
  // parse_prefix: reads the one value that begins `input` and tells how many
  // bytes it takes; for stream framing. Trailing bytes are allowed.
  static bool parse_prefix(const DataUnit& input, Asn1Value& out, std::size_t& consumed,
                           Asn1Error* why = nullptr, const Asn1Limits& limits = Asn1Limits());

  // Empty tests: an empty value has no encoding (tag class 0, number 0).
  operator void*() const { return enc_.empty() ? nullptr : const_cast<Asn1Value*>(this); }
  bool operator!() const { return enc_.empty(); }
  bool empty() const { return enc_.empty(); }
  void clear();

  Asn1Tag tag() const { return Asn1Tag(cls_, tagnum_); }
  bool constructed() const { return cons_; }
  // encoding: tag, length and contents; the empty DataUnit for an empty value.
  const DataUnit& encoding() const { return enc_; }
  operator DataUnit() const { return enc_; }
  // contents: the contents octets (for the indefinite form, without the
  // end-of-contents octets).
  DataUnit contents() const;
  unsigned depth() const { return depth_; }

  // first_component: the first component of a constructed value into `out`;
  // with no components, success with an empty `out`. Fails for a primitive
  // or empty value and when the component cannot be read.
  bool first_component(Asn1Value& out, Asn1Error* why = nullptr) const {
    if (cons_ && read_common_component(content_off_, out)) {
      if (why != nullptr) *why = Asn1Error::none;
      return true;
    }
    return first_component_slow(out, why);
  }
  // next_component: the component after `current` into `out`. `current`
  // must be a component of this value as returned by first_component or
  // next_component (possibly the same object as `out`). Past the last
  // component it succeeds with an empty `out`; given an empty `current` it
  // succeeds with an empty `out` too. Fails only when the encoding cannot be
  // read or `current` is not a component of this value.
  bool next_component(const Asn1Value& current, Asn1Value& out, Asn1Error* why = nullptr) const {
    // `current` is a component of this value when it is a slice of this
    // value's buffer, made from this value's contents, and lies inside them
    // (read_common_component checks the upper end).
    const std::size_t contents_at = enc_.buffer_offset() + content_off_;
    const std::size_t cur = current.enc_.buffer_offset();
    if (cons_ && !current.enc_.empty() && current.enc_.buffer_id() == enc_.buffer_id() &&
        current.parent_ == contents_at && cur >= contents_at) {
      const std::size_t off = cur - enc_.buffer_offset() + current.enc_.size();
      if (off == static_cast<std::size_t>(content_off_) + content_len_) {
        out.clear();  // past the last component
      } else if (!read_common_component(off, out)) {
        return next_component_slow(current, out, why);
      }
      if (why != nullptr) *why = Asn1Error::none;
      return true;
    }
    return next_component_slow(current, out, why);
  }
  // component_at: the component that begins `off` bytes into this value's encoding, into
  // `out`, as first_component and next_component read it; for readers that found where its
  // components begin by walking the bytes themselves (`off` must be such a place). False,
  // `out` unchanged, unless a component with a common header (see below) begins there within
  // the contents and the nesting budget has room for it.
  bool component_at(std::size_t off, Asn1Value& out) const {
    return cons_ && off >= content_off_ && read_common_component(off, out);
  }
  // count_components: the number of components, or -1 when unreadable.
  long count_components() const;
  // common_tree: true when every value below this one has a common header
  // (see below), lies within its parent and fits in the nesting budget, so
  // that every component read below it succeeds. False means only "not
  // known": a caller that must know walks the components itself. For
  // decoders that check a whole message before they read it.
  bool common_tree() const {
    return !cons_ || common_tree_at(enc_.bytes() + content_off_, content_len_, depth_, max_depth_);
  }

  // Decoders. Each reads the contents of a primitive value whatever its tag
  // (decode_octets also accepts the constructed form of a string, X.690
  // 8.7.3, whose segments are OCTET STRINGs) and returns false, output
  // unchanged, when it cannot.
  // decode_oid: any valid OID contents; zero bytes give the empty Oid. The
  // result is a slice of this value's buffer (Oid::copy detaches it).
  bool decode_oid(Oid& out) const;
  // holds_oid: decode_oid would succeed with an OID of at least one arc (a check that makes
  // no Oid).
  bool holds_oid() const;
  // decode_int: 1 to 4 octets, two's complement, minimal (X.690 8.3.2).
  bool decode_int(I32& out) const {
    if (enc_.empty() || cons_) return false;
    return decode_int_contents(enc_.bytes() + content_off_, content_len_, out);
  }
  // decode_int_contents: the same for the `n` contents octets at `p`, for
  // readers that walk an encoding of a known shape themselves.
  static bool decode_int_contents(const Octet* p, std::size_t n, I32& out) {
    if (n - 1u > 3u) return false;
    // X.690 8.3.2: with more than one octet, the first nine bits are
    // neither all zero nor all one.
    const unsigned top9 = static_cast<unsigned>(p[0]) << 1 | (n > 1 ? p[1] >> 7 : 0u);
    if (n > 1 && (top9 == 0 || top9 == 0x1ff)) return false;
    std::uint32_t v = (p[0] & 0x80) ? 0xffffffffu : 0u;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    out = static_cast<I32>(v);
    return true;
  }
  bool decode_enum(I32& out) const { return decode_int(out); }
  // decode_octets: the contents of a primitive value as a slice of this
  // value's buffer; a constructed string's segments joined in a new one.
  bool decode_octets(DataUnit& out) const {
    if (!cons_ && !enc_.empty()) {
      out.set_fragment(enc_, content_off_, content_len_);
      return true;
    }
    return decode_octets_slow(out);
  }
  bool decode_bool(bool& out) const;     // one octet
  bool decode_null() const;              // no contents

  // Builders. Each replaces the value; on failure the value is left empty
  // (start_construct, encoders) or unchanged (add_component).
  // start_construct: an empty constructed value with `tag`; `flag` must be 0.
  bool start_construct(const Asn1Tag& tag, int flag = 0);
  // add_component: appends the encoding of `comp` (not empty) to a value
  // made by start_construct or parsed as constructed with a definite length.
  bool add_component(const Asn1Value& comp);
  bool encode_oid(const Asn1Tag& tag, const Oid& oid);  // false for a malformed Oid
  bool encode_int(const Asn1Tag& tag, I32 value);       // minimal two's complement
  bool encode_enum(const Asn1Tag& tag, I32 value) { return encode_int(tag, value); }
  bool encode_octets(const Asn1Tag& tag, const DataUnit& value);
  bool encode_bool(const Asn1Tag& tag, bool value);
  bool encode_null(const Asn1Tag& tag = TAG_NULL);
  // encode_raw: a value with the given tag, form and contents octets (the
  // contents are not checked).
  bool encode_raw(const Asn1Tag& tag, bool constructed, const DataUnit& contents);

  // Encodings laid out by hand, for writers of values of a known shape that
  // build them in one buffer (the bytes are those of the builders above).
  // header_size: the octets of the header of a value with `tag` and `len`
  // contents octets, at most 11; 0 when no such value can be written.
  // The usual header (a low tag number, contents below 64 KiB) is laid inline.
  static std::size_t header_size(const Asn1Tag& tag, std::size_t len) {
    if (short_header(tag, len)) return len < 0x80 ? 2 : len < 0x100 ? 3 : 4;
    return header_size_slow(tag, len);
  }
  // write_header: writes that header at `out` and returns its size (0, and
  // nothing written, when no such value can be written).
  static std::size_t write_header(const Asn1Tag& tag, bool constructed, std::size_t len, Octet* out) {
    if (!short_header(tag, len)) return write_header_slow(tag, constructed, len, out);
    out[0] = static_cast<Octet>(tag.aclass << 6 | (constructed ? 0x20 : 0) | static_cast<int>(tag.number));
    if (len < 0x80) {
      out[1] = static_cast<Octet>(len);
      return 2;
    }
    if (len < 0x100) {
      out[1] = 0x81;
      out[2] = static_cast<Octet>(len);
      return 3;
    }
    out[1] = 0x82;
    out[2] = static_cast<Octet>(len >> 8);
    out[3] = static_cast<Octet>(len);
    return 4;
  }
  // int_contents: the contents octets of INTEGER `value` in the minimal form
  // (X.690 8.3.2) at `out`; returns their number, 1 to 4.
  static std::size_t int_contents(I32 value, Octet out[4]);

  // text: a one-line readable rendering for diagnostics, for example
  // "SEQUENCE { OID 1.3.6, INTEGER 0, OCTET STRING 'a1b2'H }".
  std::string text(unsigned max_len = 4096) const;

  friend bool operator==(const Asn1Value& a, const Asn1Value& b) { return a.enc_ == b.enc_; }
  friend bool operator!=(const Asn1Value& a, const Asn1Value& b) { return !(a == b); }

 private:
  static constexpr U32 kNoParent = 0xffffffffu;
  // The nesting budget of values that are built, not parsed (kept in one
  // octet per value, so at most 255).
  static constexpr unsigned char kDefaultBudget =
      static_cast<unsigned char>(Asn1Limits().max_depth > 255 ? 255 : Asn1Limits().max_depth);

  // Common header: the reader's inline fast paths take a value whose
  // header has the common form, a low tag number other than universal 0
  // (X.690 8.1.2.2) and a definite length in the short form or in the long
  // form of one or two octets (8.1.3.4, 8.1.3.5), and whose contents fit in
  // what `c` holds; the full reader (asn1.cpp) takes every other value and
  // reports every failure. read_common_header reads such a header and
  // takes the value from `c`; false for anything else.
  struct CommonHeader {
    unsigned id;              // the identifier octet
    std::size_t header_len;   // 2 to 4
    std::size_t content_len;  // below 2^16
  };
  static bool read_common_header(BerCursor& c, CommonHeader& h) {
    const Octet* p;
    if (!c.take(2, &p)) return false;
    h.id = p[0];
    if ((h.id & 0x1fu) == 0x1fu || (h.id & 0xdfu) == 0) return false;
    h.content_len = p[1];
    h.header_len = 2;
    if (h.content_len >= 0x80) {
      const std::size_t k = h.content_len - 0x80;  // long form: k length octets
      const Octet* lp;
      if (k - 1 > 1 || !c.take(k, &lp)) return false;
      h.content_len = k == 1 ? lp[0] : static_cast<std::size_t>(lp[0]) << 8 | lp[1];
      h.header_len += k;
    }
    const Octet* body;
    return c.take(h.content_len, &body);
  }
  // set_read: makes `out` the value with header `h` at `off` in `buf`.
  static void set_read(Asn1Value& out, const DataUnit& buf, std::size_t off, const CommonHeader& h, U32 parent,
                       unsigned char depth, unsigned char budget) {
    out.enc_.share(buf, off, h.header_len + h.content_len);
    out.tagnum_ = h.id & 0x1fu;
    out.content_off_ = static_cast<U32>(h.header_len);
    out.content_len_ = static_cast<U32>(h.content_len);
    out.parent_ = parent;
    out.cls_ = static_cast<unsigned char>(h.id >> 6);
    out.cons_ = (h.id & 0x20u) != 0;
    out.indefinite_ = false;
    out.depth_ = depth;
    out.max_depth_ = budget;
  }
  // read_common_component: reads into `out` the component that begins
  // `off` bytes into enc_ (an offset within the contents, at most their
  // end) when it has a common header and the nesting budget has room for
  // it. False, with `out` unchanged, otherwise. `out` may be this value or
  // the component that precedes the one read: everything it takes is read
  // before it is written.
  bool read_common_component(std::size_t off, Asn1Value& out) const {
    const std::size_t end = static_cast<std::size_t>(content_off_) + content_len_;
    if (off > end || depth_ >= max_depth_) return false;
    BerCursor c(enc_.bytes() + off, end - off);
    CommonHeader h;
    if (!read_common_header(c, h)) return false;
    set_read(out, enc_, off, h, static_cast<U32>(enc_.buffer_offset() + content_off_),
             static_cast<unsigned char>(depth_ + 1), max_depth_);
    return true;
  }
  // parse_common: parse() of an encoding that is exactly one value with a
  // common header within the size limit.
  static bool parse_common(const DataUnit& input, Asn1Value& out, const Asn1Limits& limits) {
    BerCursor c(input.bytes(), input.size());
    CommonHeader h;
    if (!read_common_header(c, h) || !c.empty() || h.content_len > limits.max_size) return false;
    set_read(out, input, 0, h, kNoParent, 0,
             static_cast<unsigned char>(limits.max_depth > 255 ? 255 : limits.max_depth));
    return true;
  }
  static bool common_tree_at(const Octet* p, std::size_t n, unsigned depth, unsigned budget);
  // short_header: a header of one identifier octet (a tag number below 31, not universal 0,
  // which is the end-of-contents) and a length of at most two octets.
  static bool short_header(const Asn1Tag& tag, std::size_t len) {
    return tag.number < 31 && static_cast<unsigned>(tag.aclass) <= 3u && (tag.aclass != 0 || tag.number != 0) &&
           len < 0x10000;
  }
  static std::size_t header_size_slow(const Asn1Tag& tag, std::size_t len);
  static std::size_t write_header_slow(const Asn1Tag& tag, bool constructed, std::size_t len, Octet* out);
  // The full readers, for every other case and every failure.
  static bool parse_slow(const DataUnit& encoding, Asn1Value& out, Asn1Error* why, const Asn1Limits& limits);
  bool first_component_slow(Asn1Value& out, Asn1Error* why) const;
  bool next_component_slow(const Asn1Value& current, Asn1Value& out, Asn1Error* why) const;
  bool decode_octets_slow(DataUnit& out) const;

  DataUnit enc_;      // the whole encoding; a slice of the parent's buffer for a component
  U32 tagnum_;
  U32 content_off_;   // offset of the contents within enc_
  U32 content_len_;   // contents length (without end-of-contents octets)
  U32 parent_;        // buffer offset of the parent's contents, or 0xffffffff
  unsigned char cls_;
  bool cons_;
  bool indefinite_;
  unsigned char depth_;
  unsigned char max_depth_;  // the nesting budget this value was read under
  friend class Asn1Reader;
};

// Asn1ValueArray: an array of Asn1Values.
class QXP_EXPORT Asn1ValueArray {
 public:
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void append(const Asn1Value& v) { items_.push_back(v); }
  Asn1Value& operator[](std::size_t i) { return items_[i]; }
  const Asn1Value& operator[](std::size_t i) const { return items_[i]; }
  void clear() { items_.clear(); }

 private:
  std::vector<Asn1Value> items_;
};

#endif  // QXP_ASN1_H
