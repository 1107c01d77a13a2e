// Asn1Value: BER (ITU-T X.690) values, read and written (on BerCursor and BerWriter).
#ifndef QXP_ASN1_H
#define QXP_ASN1_H

#include <qxp/ber_cursor.h>
#include <qxp/dataunit.h>
#include <qxp/oid.h>
#include <qxp/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Asn1Limits: what the reader accepts. Nesting depth is counted from the
// value that was parsed (depth 0); a component read out of a component
// counts against the same budget (each value carries its depth and the
// budget). A max_depth above 255 counts as 255. Values that are built
// rather than parsed use the default limits.
struct Asn1Limits {
  unsigned max_depth = 64;
  std::size_t max_size = 64u * 1024u * 1024u;
};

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
    // Inline for a value that reads at once; any failure is worked out (and told) out of line.
    const unsigned budget = limits.max_depth > 255 ? 255 : limits.max_depth;
    BerCursor c(encoding), body;
    BerHeader h;
    if (c.read_value(h, body, 0, budget, limits.max_size) != Asn1Error::none || !c.empty())
      return read_top(encoding, true, out, nullptr, why, limits);
    out.set_read(encoding, 0, h, body.remaining(), encoding.size(), kNoParent, 0, budget);
    if (why != nullptr) *why = Asn1Error::none;
    return true;
  }
  // parse_prefix: reads the one value that begins `input` and tells how many
  // bytes it takes. Trailing bytes are allowed.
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
    if (!cons_) return refuse_components(why);
    return read_component(content_off_, out, why);
  }
  // next_component: the component after `current` into `out`. `current`
  // must be a component of this value as returned by first_component or
  // next_component (possibly the same object as `out`). Past the last
  // component it succeeds with an empty `out`; given an empty `current` it
  // succeeds with an empty `out` too. Fails only when the encoding cannot be
  // read or `current` is not a component of this value.
  bool next_component(const Asn1Value& current, Asn1Value& out, Asn1Error* why = nullptr) const {
    // `current` is a component of this value when it is a slice of this value's buffer, made
    // from this value's contents, and lies inside them.
    const std::size_t base = enc_.buffer_offset();
    const std::size_t cur = current.enc_.buffer_offset();
    if (cons_ && !current.enc_.empty() && current.enc_.buffer_id() == enc_.buffer_id() &&
        current.parent_ == base + content_off_ && cur >= base + content_off_ &&
        cur - base + current.enc_.size() <= static_cast<std::size_t>(content_off_) + content_len_)
      return read_component(cur - base + current.enc_.size(), out, why);
    return next_component_other(current, out, why);
  }
  // count_components: the number of components, or -1 when unreadable.
  long count_components() const;
  // readable: every value below this one can be read by first_component and next_component
  // (for decoders that check a whole message before they read it). True for a primitive value.
  bool readable(Asn1Error* why = nullptr) const;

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
    return BerCursor::int_contents(enc_.bytes() + content_off_, content_len_, out);
  }
  bool decode_enum(I32& out) const { return decode_int(out); }
  // decode_uint64: a non-negative INTEGER below 2^64, 1 to 9 octets, minimal.
  bool decode_uint64(std::uint64_t& out) const {
    if (enc_.empty() || cons_) return false;
    return BerCursor::uint64_contents(enc_.bytes() + content_off_, content_len_, out);
  }
  // decode_octets: the contents of a primitive value as a slice of this
  // value's buffer; a constructed string's segments joined in a new one.
  bool decode_octets(DataUnit& out) const {
    if (!cons_ && !enc_.empty()) {
      out.set_fragment(enc_, content_off_, content_len_);
      return true;
    }
    return decode_octets_constructed(out);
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

  // set_read: makes this value the one with header `h` read at `off` in `buf` (which may be
  // this value's own encoding: `buf` is read before anything is written).
  void set_read(const DataUnit& buf, std::size_t off, const BerHeader& h, std::size_t content_len,
                std::size_t total, U32 parent, unsigned depth, unsigned budget) {
    enc_.share(buf, off, total);
    tagnum_ = h.tag.number;
    content_off_ = static_cast<U32>(h.header_len);
    content_len_ = static_cast<U32>(content_len);
    parent_ = parent;
    cls_ = static_cast<unsigned char>(h.tag.aclass);
    cons_ = h.constructed;
    indefinite_ = h.indefinite;
    depth_ = static_cast<unsigned char>(depth);
    max_depth_ = static_cast<unsigned char>(budget);
  }
  // read_component: reads into `out` the component that begins `off` bytes into enc_ (an
  // offset within the contents, at most their end; at the end, an empty `out`), one level
  // deeper within this value's nesting budget. `out` may be this value or the component
  // that precedes the one read: everything it takes is read before it is written.
  bool read_component(std::size_t off, Asn1Value& out, Asn1Error* why) const {
    const std::size_t end = static_cast<std::size_t>(content_off_) + content_len_;
    if (off == end) {
      out.clear();
      if (why != nullptr) *why = Asn1Error::none;
      return true;
    }
    BerCursor c(enc_.bytes() + off, end - off);
    BerHeader h;
    BerCursor body;
    const Asn1Error e = c.read_value(h, body, depth_ + 1u, max_depth_, DataUnit::max_size);
    if (why != nullptr) *why = e;
    if (e != Asn1Error::none) return false;
    out.set_read(enc_, off, h, body.remaining(), end - off - c.remaining(),
                 static_cast<U32>(enc_.buffer_offset() + content_off_), depth_ + 1u, max_depth_);
    return true;
  }
  static bool read_top(const DataUnit& input, bool whole, Asn1Value& out, std::size_t* consumed, Asn1Error* why,
                       const Asn1Limits& limits);
  bool refuse_components(Asn1Error* why) const;
  bool next_component_other(const Asn1Value& current, Asn1Value& out, Asn1Error* why) const;
  bool decode_octets_constructed(DataUnit& out) const;
  bool build(const Asn1Tag& tag, bool constructed, const Octet* p, std::size_t n);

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
