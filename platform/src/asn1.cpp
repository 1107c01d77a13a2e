// Asn1Value: reading and writing BER (ITU-T X.690) values.
#include <qxp/asn1.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include <qxp/ber_cursor.h>
#include "toolkit_internal.h"

namespace {

constexpr unsigned kDepthCap = 255;  // the budget is kept in one octet per value

unsigned clamp_depth(unsigned d) { return d > kDepthCap ? kDepthCap : d; }

void set_why(Asn1Error* why, Asn1Error e) {
  if (why != nullptr) *why = e;
}

// BerHeader: the identifier and length octets of one value.
struct BerHeader {
  int cls = 0;
  bool cons = false;
  U32 number = 0;
  bool indefinite = false;
  std::size_t header_len = 0;
  std::size_t content_len = 0;  // definite form only
};

// read_header: reads the identifier and length octets at `in`. On success
// `in` is past them and a definite length is known to fit in what remains;
// on failure `in` is unchanged.
Asn1Error read_header(BerCursor& in, BerHeader* h, std::size_t max_size) {
  BerCursor c = in;
  const Octet* two;
  if (c.take(2, &two) && (two[0] & 0x1f) != 0x1f && two[1] < 0x80) {
    // The common case: a low tag number and a short-form length.
    std::size_t len = two[1];
    if (len > max_size) return Asn1Error::bad_length;
    if (len > c.remaining()) return Asn1Error::truncated;
    h->cls = two[0] >> 6;
    h->cons = (two[0] & 0x20) != 0;
    h->number = two[0] & 0x1f;
    h->indefinite = false;
    h->header_len = 2;
    h->content_len = len;
    in = c;
    return Asn1Error::none;
  }
  c = in;
  Octet b;
  if (!c.take_byte(&b)) return Asn1Error::truncated;
  // X.690 8.1.2.2: bits 8-7 the class, bit 6 primitive/constructed, bits 5-1
  // the tag number, or 11111 for the high-tag-number form.
  h->cls = b >> 6;
  h->cons = (b & 0x20) != 0;
  U32 number = b & 0x1f;
  if (number == 0x1f) {
    // X.690 8.1.2.4.2: base 128, bit 8 set on all but the last octet; bits
    // 7-1 of the first subsequent octet shall not all be zero (minimal).
    Octet t;
    if (!c.take_byte(&t)) return Asn1Error::truncated;
    if ((t & 0x7f) == 0) return Asn1Error::bad_tag;
    std::uint64_t v = 0;
    for (;;) {
      v = (v << 7) | (t & 0x7f);
      if (v > 0xffffffffu) return Asn1Error::bad_tag;  // checked per octet: v < 2^39
      if ((t & 0x80) == 0) break;
      if (!c.take_byte(&t)) return Asn1Error::truncated;
    }
    // X.690 8.1.2.2/8.1.2.3: numbers 0 to 30 take the single-octet form.
    if (v < 31) return Asn1Error::bad_tag;
    number = static_cast<U32>(v);
  }
  Octet l;
  if (!c.take_byte(&l)) return Asn1Error::truncated;
  std::size_t len = 0;
  bool indefinite = false;
  if (l < 0x80) {
    len = l;  // X.690 8.1.3.4: short form
  } else if (l == 0x80) {
    // X.690 8.1.3.2 a): the indefinite form only for constructed values.
    if (!h->cons) return Asn1Error::indefinite_primitive;
    indefinite = true;
  } else if (l == 0xff) {
    return Asn1Error::bad_length;  // X.690 8.1.3.5 c): reserved
  } else {
    // X.690 8.1.3.5: long form. At most 4 subsequent octets; leading zero
    // octets are accepted, as BER allows a non-minimal length.
    std::size_t k = l & 0x7f;
    if (k > 4) return Asn1Error::bad_length;
    const Octet* lp;
    if (!c.take(k, &lp)) return Asn1Error::truncated;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < k; ++i) v = (v << 8) | lp[i];  // < 2^32
    if (v > max_size) return Asn1Error::bad_length;
    len = static_cast<std::size_t>(v);
  }
  if (len > max_size) return Asn1Error::bad_length;
  // The contents must fit in what remains. Comparing with remaining() (not
  // adding header and length) cannot overflow.
  if (!indefinite && len > c.remaining()) return Asn1Error::truncated;
  h->number = number;
  h->indefinite = indefinite;
  h->header_len = in.remaining() - c.remaining();
  h->content_len = len;
  in = c;
  return Asn1Error::none;
}

// find_eoc: `c` is at the contents of an indefinite-length value at nesting
// depth `depth`; finds the end-of-contents octets (X.690 8.1.3.6) that close
// it and sets *content_len to the length of the contents before them.
// Iterative: one counter of open indefinite values, bounded by the depth
// budget. Every round consumes at least two bytes, so it ends.
Asn1Error find_eoc(BerCursor c, unsigned depth, unsigned max_depth, std::size_t max_size,
                   std::size_t* content_len) {
  const std::size_t start = c.remaining();
  unsigned open = 1;
  for (;;) {
    if (c.empty()) return Asn1Error::missing_eoc;
    const std::size_t at = c.remaining();
    BerHeader h;
    Asn1Error e = read_header(c, &h, max_size);
    if (e != Asn1Error::none) return e;
    if (h.cls == 0 && h.number == 0) {
      // X.690 8.1.5: end-of-contents is exactly the two octets 00 00.
      if (h.cons || h.indefinite || h.content_len != 0 || h.header_len != 2) return Asn1Error::bad_tag;
      if (--open == 0) {
        *content_len = start - at;
        return Asn1Error::none;
      }
      continue;
    }
    if (h.indefinite) {
      if (depth + open > max_depth) return Asn1Error::too_deep;
      ++open;
      continue;
    }
    c.skip(h.content_len);  // fits: read_header checked it against remaining()
  }
}

// ValueSpan: where one value lies within the bytes it was read from.
struct ValueSpan {
  BerHeader h;
  std::size_t content_len = 0;
  std::size_t total = 0;
};

// read_value: reads one whole value at `c` (header, and for the indefinite
// form the contents up to the end-of-contents); `c` moves past it on success.
Asn1Error read_value(BerCursor& c, unsigned depth, unsigned max_depth, std::size_t max_size,
                     ValueSpan* out) {
  if (depth > max_depth) return Asn1Error::too_deep;
  if (c.empty()) return Asn1Error::empty_input;
  BerCursor v = c;
  ValueSpan s;
  Asn1Error e = read_header(v, &s.h, max_size);
  if (e != Asn1Error::none) return e;
  // Universal tag 0 is reserved for end-of-contents (X.680 8.4); it is not a
  // value, and only find_eoc accepts it.
  if (s.h.cls == 0 && s.h.number == 0) return Asn1Error::bad_tag;
  if (s.h.indefinite) {
    e = find_eoc(v, depth, max_depth, max_size, &s.content_len);
    if (e != Asn1Error::none) return e;
    if (s.content_len > max_size) return Asn1Error::bad_length;
    s.total = s.h.header_len + s.content_len + 2;
  } else {
    s.content_len = s.h.content_len;
    s.total = s.h.header_len + s.content_len;
  }
  // The value lies within c: the header was taken from it, the definite
  // contents were checked against what remained, and find_eoc only reads
  // through the cursor.
  c.skip(s.total);
  *out = s;
  return Asn1Error::none;
}

// Writer helpers. An identifier takes at most 6 octets (a 32-bit number in
// base 128 needs 5), a length at most 5 (lengths stay below 2^32).
constexpr std::size_t kMaxHeader = 11;

std::size_t put_identifier(int cls, bool cons, U32 number, Octet* out) {
  Octet first = static_cast<Octet>((cls & 3) << 6 | (cons ? 0x20 : 0));
  if (number < 31) {
    out[0] = static_cast<Octet>(first | number);
    return 1;
  }
  out[0] = static_cast<Octet>(first | 0x1f);
  Octet tmp[5];
  std::size_t n = 0;
  do {
    tmp[n++] = static_cast<Octet>(number & 0x7f);
    number >>= 7;
  } while (number != 0);
  for (std::size_t i = 0; i < n; ++i) {
    Octet b = tmp[n - 1 - i];
    out[1 + i] = static_cast<Octet>(i + 1 < n ? (b | 0x80) : b);
  }
  return 1 + n;
}

// put_length: the definite length in its minimal form (X.690 10.1).
std::size_t put_length(std::size_t len, Octet* out) {
  if (len < 0x80) {
    out[0] = static_cast<Octet>(len);
    return 1;
  }
  std::size_t k = 0;
  for (std::size_t v = len; v != 0; v >>= 8) ++k;
  out[0] = static_cast<Octet>(0x80 | k);
  for (std::size_t i = 0; i < k; ++i) out[1 + i] = static_cast<Octet>(len >> (8 * (k - 1 - i)));
  return 1 + k;
}

std::size_t put_header(int cls, bool cons, U32 number, std::size_t len, Octet* out) {
  std::size_t n = put_identifier(cls, cons, number, out);
  return n + put_length(len, out + n);
}

bool tag_writable(const Asn1Tag& tag) {
  if (tag.aclass < 0 || tag.aclass > 3) return false;
  return !(tag.aclass == 0 && tag.number == 0);  // universal 0: end-of-contents
}

constexpr std::size_t kBuildMax = Asn1Limits().max_size;
// The buffer a constructed value begun empty starts with.
constexpr std::size_t kBuildRoom = 64;

}  // namespace

// Asn1Reader: fills values from what the reader found and from the
// writer's parts.
class QXP_HIDDEN Asn1Reader {
 public:
  // fill: makes `v` the value `s` found at `off` in `buf` (which may be
  // v's own encoding).
  static void fill(Asn1Value& v, const DataUnit& buf, std::size_t off, const ValueSpan& s, unsigned depth,
                   unsigned max_depth, U32 parent) {
    v.enc_.set_fragment(buf, off, s.total);
    v.tagnum_ = s.h.number;
    v.content_off_ = static_cast<U32>(s.h.header_len);
    v.content_len_ = static_cast<U32>(s.content_len);
    v.parent_ = parent;
    v.cls_ = static_cast<unsigned char>(s.h.cls);
    v.cons_ = s.h.cons;
    v.indefinite_ = s.h.indefinite;
    v.depth_ = static_cast<unsigned char>(depth);
    v.max_depth_ = static_cast<unsigned char>(max_depth);
  }

  static constexpr U32 kNoParent = Asn1Value::kNoParent;

  // component_at: the component that begins `off` bytes into the parent's
  // encoding (an offset within its contents), read with the full reader; at
  // the end of the contents, an empty value. Components are slices of the
  // parent's buffer: nothing is copied.
  static bool component_at(const Asn1Value& parent, std::size_t off, Asn1Value& out, Asn1Error* why) {
    const std::size_t end = static_cast<std::size_t>(parent.content_off_) + parent.content_len_;
    if (off == end) {
      reset(out);
      set_why(why, Asn1Error::none);
      return true;
    }
    const unsigned depth = parent.depth_ + 1u;
    const unsigned max_depth = parent.max_depth_;
    BerCursor c(parent.enc_.bytes() + off, end - off);
    ValueSpan s;
    Asn1Error e = read_value(c, depth, max_depth, DataUnit::max_size, &s);
    if (e != Asn1Error::none) {
      set_why(why, e);
      return false;
    }
    const U32 parent_at = static_cast<U32>(parent.enc_.buffer_offset() + parent.content_off_);
    // Assigned last: `out` may be the very value whose fields were read.
    fill(out, parent.enc_, off, s, depth, max_depth, parent_at);
    set_why(why, Asn1Error::none);
    return true;
  }

  // reset: makes `v` the empty value (as Asn1Value() does).
  static void reset(Asn1Value& v) {
    v.enc_ = DataUnit();
    v.tagnum_ = 0;
    v.content_off_ = 0;
    v.content_len_ = 0;
    v.parent_ = kNoParent;
    v.cls_ = 0;
    v.cons_ = false;
    v.indefinite_ = false;
    v.depth_ = 0;
    v.max_depth_ = Asn1Value::kDefaultBudget;
  }


  // build: makes `v` a new value with the given tag, form and contents
  // (`p` must not point into v's own bytes); on failure `v` is empty.
  static bool build(Asn1Value& v, const Asn1Tag& tag, bool constructed, const Octet* p, std::size_t n) {
    // The value's own buffer is kept for reuse (assign_parts decides); `p`
    // may point into it.
    DataUnit enc = std::move(v.enc_);
    v.clear();
    if (!tag_writable(tag) || n > kBuildMax) return false;
    Octet hdr[kMaxHeader];
    std::size_t hl = put_header(tag.aclass, constructed, tag.number, n, hdr);
    // A constructed value begun empty is about to receive components: room for the first few.
    const std::size_t room = constructed && n == 0 ? kBuildRoom : 0;
    if (!enc.assign_parts(hdr, hl, p, n, room)) return false;
    v.enc_ = std::move(enc);
    v.tagnum_ = tag.number;
    v.cls_ = static_cast<unsigned char>(tag.aclass);
    v.cons_ = constructed;
    v.content_off_ = static_cast<U32>(hl);
    v.content_len_ = static_cast<U32>(n);
    return true;
  }
};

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

void Asn1Value::clear() { Asn1Reader::reset(*this); }

// ---------------------------------------------------------------------------
// Reading

namespace {

bool parse_impl(const DataUnit& input, Asn1Value& out, std::size_t* consumed, bool whole, Asn1Error* why,
                const Asn1Limits& limits) {
  if (input.empty()) {
    set_why(why, Asn1Error::empty_input);
    return false;
  }
  unsigned max_depth = clamp_depth(limits.max_depth);
  BerCursor c(input.bytes(), input.size());
  ValueSpan s;
  Asn1Error e = read_value(c, 0, max_depth, limits.max_size, &s);
  if (e == Asn1Error::none && whole && !c.empty()) e = Asn1Error::trailing_bytes;
  if (e != Asn1Error::none) {
    set_why(why, e);
    return false;
  }
  Asn1Reader::fill(out, input, 0, s, 0, max_depth, Asn1Reader::kNoParent);
  if (consumed != nullptr) *consumed = s.total;
  set_why(why, Asn1Error::none);
  return true;
}

}  // namespace

bool Asn1Value::parse_slow(const DataUnit& encoding, Asn1Value& out, Asn1Error* why, const Asn1Limits& limits) {
  return parse_impl(encoding, out, nullptr, true, why, limits);
}

bool Asn1Value::parse_prefix(const DataUnit& input, Asn1Value& out, std::size_t& consumed, Asn1Error* why,
                             const Asn1Limits& limits) {
  std::size_t n = 0;
  if (!parse_impl(input, out, &n, false, why, limits)) return false;
  consumed = n;
  return true;
}

DataUnit Asn1Value::contents() const { return enc_.fragment(content_off_, content_len_); }

bool Asn1Value::first_component_slow(Asn1Value& out, Asn1Error* why) const {
  if (enc_.empty()) {
    set_why(why, Asn1Error::empty_input);
    return false;
  }
  if (!cons_) {
    set_why(why, Asn1Error::not_constructed);
    return false;
  }
  return Asn1Reader::component_at(*this, content_off_, out, why);
}

bool Asn1Value::next_component_slow(const Asn1Value& current, Asn1Value& out, Asn1Error* why) const {
  if (current.enc_.empty()) {
    Asn1Reader::reset(out);
    set_why(why, Asn1Error::none);
    return true;
  }
  if (enc_.empty()) {
    set_why(why, Asn1Error::empty_input);
    return false;
  }
  if (!cons_) {
    set_why(why, Asn1Error::not_constructed);
    return false;
  }
  // A component shares this value's buffer, remembers where this value's
  // contents begin in it, and lies inside them.
  const std::size_t base = enc_.buffer_offset();
  const std::size_t cur = current.enc_.buffer_offset();
  if (current.enc_.buffer_id() != enc_.buffer_id() || current.parent_ != base + content_off_ ||
      cur < base + content_off_ || cur - base + current.enc_.size() > content_off_ + static_cast<std::size_t>(content_len_)) {
    set_why(why, Asn1Error::foreign_component);
    return false;
  }
  return Asn1Reader::component_at(*this, cur - base + current.enc_.size(), out, why);
}

long Asn1Value::count_components() const {
  Asn1Value c;
  if (!first_component(c)) return -1;
  long n = 0;
  while (!c.empty()) {
    ++n;
    if (!next_component(c, c)) return -1;
  }
  return n;
}

bool Asn1Value::decode_oid(Oid& out) const {
  if (enc_.empty() || cons_) return false;
  if (!qxp_internal::oid_encoding_valid(enc_.bytes() + content_off_, content_len_)) return false;
  out.set_fragment(enc_, content_off_, content_len_);  // a slice: nothing is copied
  return true;
}

bool Asn1Value::holds_oid() const {
  return !enc_.empty() && !cons_ && content_len_ != 0 &&
         qxp_internal::oid_encoding_valid(enc_.bytes() + content_off_, content_len_);
}

namespace {

// collect_segments: appends the segments of a constructed string (X.690
// 8.7.3.2: each an OCTET STRING, itself primitive or constructed) to `acc`.
// Recursion is bounded by the depth budget that every component carries.
bool collect_segments(const Asn1Value& v, DataUnit& acc) {
  Asn1Value seg;
  if (!v.first_component(seg)) return false;
  while (!seg.empty()) {
    if (seg.tag() != TAG_OCTSTR) return false;
    if (seg.constructed()) {
      if (!collect_segments(seg, acc)) return false;
    } else if (!acc.append(seg.contents())) {
      return false;
    }
    if (!v.next_component(seg, seg)) return false;
  }
  return true;
}

}  // namespace

bool Asn1Value::decode_octets_slow(DataUnit& out) const {
  if (enc_.empty()) return false;
  if (!cons_) {
    out = contents();
    return true;
  }
  if (indefinite_ && content_len_ == 0) {
    out.clear();
    return true;
  }
  DataUnit acc;
  if (!acc.reserve(content_len_)) return false;  // the segments' bytes fit in the contents
  if (!collect_segments(*this, acc)) return false;
  out = std::move(acc);
  return true;
}

bool Asn1Value::decode_bool(bool& out) const {
  if (enc_.empty() || cons_ || content_len_ != 1) return false;
  out = enc_[content_off_] != 0;  // X.690 8.2.2: any non-zero octet is TRUE
  return true;
}

bool Asn1Value::decode_null() const { return !enc_.empty() && !cons_ && content_len_ == 0; }

// ---------------------------------------------------------------------------
// Writing

bool Asn1Value::encode_raw(const Asn1Tag& tag, bool constructed, const DataUnit& contents) {
  DataUnit keep = contents;  // `contents` may be this value's own bytes: keep them alive
  return Asn1Reader::build(*this, tag, constructed, keep.bytes(), keep.size());
}

bool Asn1Value::start_construct(const Asn1Tag& tag, int flag) {
  if (flag != 0) {
    clear();
    return false;
  }
  return Asn1Reader::build(*this, tag, true, nullptr, 0);
}

bool Asn1Value::add_component(const Asn1Value& comp) {
  if (comp.enc_.empty() || enc_.empty() || !cons_ || indefinite_) return false;
  DataUnit piece = comp.enc_;  // holds the bytes even when `comp` is this value
  const std::size_t old_size = enc_.size();
  const std::size_t new_len = static_cast<std::size_t>(content_len_) + piece.size();
  if (new_len > kBuildMax) return false;
  Octet hdr[kMaxHeader];
  std::size_t hl = put_header(cls_, true, tagnum_, new_len, hdr);
  if (hl == content_off_) {
    // Same header size: append (amortised O(1) for the owner of the
    // buffer), then patch the length in place. After the append enc_ owns
    // its buffer, so writable() does not copy.
    if (!enc_.append(piece)) return false;
    Octet* w = enc_.writable();
    if (w == nullptr) {
      enc_.resize(old_size);
      return false;
    }
    std::memcpy(w, hdr, hl);
  } else {
    // The length needs another octet (at most four times in a value's
    // life): rebuild with room to spare for the components to come.
    DataUnit enc;
    std::size_t want = hl + new_len;
    if (!enc.reserve(want + want / 2) && !enc.reserve(want)) return false;
    if (!enc.append(hdr, hl) || !enc.append(enc_.bytes() + content_off_, content_len_) || !enc.append(piece))
      return false;
    enc_ = std::move(enc);
  }
  content_off_ = static_cast<U32>(hl);
  content_len_ = static_cast<U32>(new_len);
  parent_ = kNoParent;  // a changed value is no longer a component of anything
  return true;
}

bool Asn1Value::encode_oid(const Asn1Tag& tag, const Oid& oid) {
  if (!oid.valid()) {
    clear();
    return false;
  }
  return encode_raw(tag, false, oid);
}

std::size_t Asn1Value::int_contents(I32 value, Octet out[4]) {
  // X.690 8.3.2: the shortest two's complement form.
  Octet b[4];
  std::uint32_t u = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<Octet>(u >> (24 - 8 * i));
  int start = 0;
  while (start < 3 && ((b[start] == 0x00 && (b[start + 1] & 0x80) == 0) ||
                       (b[start] == 0xff && (b[start + 1] & 0x80) != 0)))
    ++start;
  const std::size_t n = static_cast<std::size_t>(4 - start);
  std::memcpy(out, b + start, n);
  return n;
}

std::size_t Asn1Value::header_size_slow(const Asn1Tag& tag, std::size_t len) {
  Octet hdr[kMaxHeader];
  return write_header_slow(tag, false, len, hdr);
}

std::size_t Asn1Value::write_header_slow(const Asn1Tag& tag, bool constructed, std::size_t len, Octet* out) {
  if (!tag_writable(tag) || len > kBuildMax) return 0;
  return put_header(tag.aclass, constructed, tag.number, len, out);
}

bool Asn1Value::encode_int(const Asn1Tag& tag, I32 value) {
  Octet b[4];
  const std::size_t n = int_contents(value, b);
  return Asn1Reader::build(*this, tag, false, b, n);
}

bool Asn1Value::encode_octets(const Asn1Tag& tag, const DataUnit& value) { return encode_raw(tag, false, value); }

bool Asn1Value::encode_bool(const Asn1Tag& tag, bool value) {
  Octet b = value ? 0xff : 0x00;  // X.690 11.1: DER writes TRUE as FF
  return Asn1Reader::build(*this, tag, false, &b, 1);
}

bool Asn1Value::encode_null(const Asn1Tag& tag) { return Asn1Reader::build(*this, tag, false, nullptr, 0); }

// ---------------------------------------------------------------------------
// Text

namespace {

// TextOut: output bounded at `max` characters; what does not fit is dropped
// and the text ends in "..." to show the cut.
class TextOut {
 public:
  explicit TextOut(std::size_t max) : max_(max) {}
  bool full() const { return full_; }
  std::size_t room() const { return full_ ? 0 : max_ - s_.size(); }
  void put(const char* p, std::size_t n) {
    if (full_ || n == 0) return;
    if (n > max_ - s_.size()) {
      s_.append(p, max_ - s_.size());
      full_ = true;
      return;
    }
    s_.append(p, n);
  }
  void put(const char* p) { put(p, std::strlen(p)); }
  std::string finish() {
    if (full_ && max_ >= 3) s_.replace(max_ - 3, 3, "...");
    return std::move(s_);
  }

 private:
  std::string s_;
  std::size_t max_;
  bool full_ = false;
};

const char* universal_name(U32 n) {
  switch (n) {
    case 1: return "BOOLEAN";
    case 2: return "INTEGER";
    case 3: return "BIT STRING";
    case 4: return "OCTET STRING";
    case 5: return "NULL";
    case 6: return "OID";
    case 9: return "REAL";
    case 10: return "ENUMERATED";
    case 12: return "UTF8String";
    case 16: return "SEQUENCE";
    case 17: return "SET";
    case 19: return "PrintableString";
    case 22: return "IA5String";
    case 23: return "UTCTime";
    case 24: return "GeneralizedTime";
    case 25: return "GraphicString";
    case 26: return "VisibleString";
    default: return nullptr;
  }
}

bool is_char_string(U32 n) { return n == 12 || n == 19 || n == 22 || n == 23 || n == 24 || n == 25 || n == 26; }

void put_tag_name(const Asn1Value& v, TextOut& o) {
  Asn1Tag t = v.tag();
  char buf[40];
  if (t.aclass == ASN1_UNIVERSAL) {
    if (const char* name = universal_name(t.number)) {
      o.put(name);
      return;
    }
    std::snprintf(buf, sizeof buf, "[UNIVERSAL %u]", t.number);
  } else if (t.aclass == ASN1_APPLICATION) {
    std::snprintf(buf, sizeof buf, "[APPLICATION %u]", t.number);
  } else if (t.aclass == ASN1_CONTEXT) {
    std::snprintf(buf, sizeof buf, "[%u]", t.number);
  } else {
    std::snprintf(buf, sizeof buf, "[PRIVATE %u]", t.number);
  }
  o.put(buf);
}

// put_hex: 'xx..'H, writing no more digits than the output can take.
void put_hex(const DataUnit& d, TextOut& o) {
  static const char digits[] = "0123456789abcdef";
  o.put("'");
  const Octet* p = d.bytes();
  for (std::size_t i = 0; i < d.size() && !o.full(); ++i) {
    char two[2] = {digits[p[i] >> 4], digits[p[i] & 0x0f]};
    o.put(two, 2);
  }
  o.put("'H");
}

void render(const Asn1Value& v, TextOut& o) {
  if (o.full()) return;
  put_tag_name(v, o);
  if (v.constructed()) {
    o.put(" {");
    Asn1Value c;
    Asn1Error why = Asn1Error::none;
    bool ok = v.first_component(c, &why);
    bool first = true;
    while (ok && !c.empty() && !o.full()) {
      o.put(first ? " " : ", ");
      first = false;
      render(c, o);
      ok = v.next_component(c, c, &why);
    }
    if (!ok) {
      o.put(first ? " <" : ", <");
      o.put(asn1_error_text(why));
      o.put(">");
    }
    o.put(" }");
    return;
  }
  Asn1Tag t = v.tag();
  DataUnit body = v.contents();
  char buf[32];
  if (t.aclass == ASN1_UNIVERSAL) {
    I32 i;
    bool b;
    Oid oid;
    switch (t.number) {
      case 1:
        if (v.decode_bool(b)) {
          o.put(b ? " TRUE" : " FALSE");
          return;
        }
        break;
      case 2:
      case 10:
        if (v.decode_int(i)) {
          std::snprintf(buf, sizeof buf, " %d", i);
          o.put(buf);
          return;
        }
        break;
      case 5:
        if (body.empty()) return;
        break;
      case 6:
        if (v.decode_oid(oid)) {
          o.put(" ");
          o.put(oid.text().c_str());
          return;
        }
        break;
      default:
        if (is_char_string(t.number)) {
          bool printable = true;
          for (std::size_t k = 0; k < body.size() && printable; ++k)
            printable = body[k] >= 0x20 && body[k] < 0x7f && body[k] != '\'';
          if (printable) {
            o.put(" '");
            o.put(reinterpret_cast<const char*>(body.bytes()), body.size());
            o.put("'");
            return;
          }
        }
        break;
    }
  }
  o.put(" ");
  put_hex(body, o);
}

}  // namespace

std::string Asn1Value::text(unsigned max_len) const {
  TextOut o(max_len);
  if (enc_.empty()) {
    o.put("<empty>");
  } else {
    render(*this, o);
  }
  return o.finish();
}

bool Asn1Value::common_tree_at(const Octet* p, std::size_t n, unsigned depth, unsigned budget) {
  // The component readers refuse to go below a value at the end of the budget, even to find
  // that it has no components: so does this walk. Recursion is bounded by the budget (255).
  if (depth >= budget) return false;
  BerCursor c(p, n);
  while (!c.empty()) {
    const Octet* at = c.pos();
    CommonHeader h;
    if (!read_common_header(c, h)) return false;
    if ((h.id & 0x20u) != 0 && !common_tree_at(at + h.header_len, h.content_len, depth + 1, budget)) return false;
  }
  return true;
}
