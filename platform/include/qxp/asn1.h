// Asn1Tag and Asn1Value: BER (ITU-T X.690) values, read and written.
#ifndef QXP_ASN1_H
#define QXP_ASN1_H

#include <qxp/dataunit.h>
#include <qxp/oid.h>
#include <qxp/types.h>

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
  Asn1Value() noexcept;
  // Asn1Value(encoding): parses; an unreadable encoding gives the empty value.
  explicit Asn1Value(const DataUnit& encoding);
  Asn1Value(const Asn1Value&) = default;
  Asn1Value(Asn1Value&&) noexcept = default;
  Asn1Value& operator=(const Asn1Value&) = default;
  Asn1Value& operator=(Asn1Value&&) noexcept = default;

  // parse: reads `encoding` into `out` (unchanged on failure).
  static bool parse(const DataUnit& encoding, Asn1Value& out, Asn1Error* why = nullptr,
                    const Asn1Limits& limits = Asn1Limits());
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
  bool first_component(Asn1Value& out, Asn1Error* why = nullptr) const;
  // next_component: the component after `current` into `out`. `current`
  // must be a component of this value as returned by first_component or
  // next_component (possibly the same object as `out`). Past the last
  // component it succeeds with an empty `out`; given an empty `current` it
  // succeeds with an empty `out` too. Fails only when the encoding cannot be
  // read or `current` is not a component of this value.
  bool next_component(const Asn1Value& current, Asn1Value& out, Asn1Error* why = nullptr) const;
  // count_components: the number of components, or -1 when unreadable.
  long count_components() const;

  // Decoders. Each reads the contents of a primitive value whatever its tag
  // (decode_octets also accepts the constructed form of a string, X.690
  // 8.7.3, whose segments are OCTET STRINGs) and returns false, output
  // unchanged, when it cannot.
  // decode_oid: any valid OID contents; zero bytes give the empty Oid. The
  // result is a slice of this value's buffer (Oid::copy detaches it).
  bool decode_oid(Oid& out) const;
  bool decode_int(I32& out) const;       // 1 to 4 octets, two's complement, minimal (8.3.2)
  bool decode_enum(I32& out) const { return decode_int(out); }
  bool decode_octets(DataUnit& out) const;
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
