// Asn1Value: reading and writing BER (ITU-T X.690) values, on BerCursor and BerWriter.
#include <qxp/asn1.h>

#include <qxp/ber_writer.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "toolkit_internal.h"

static_assert(Asn1Limits().max_size == BerWriter::kMaxSize, "what is built can be read back");

namespace {

constexpr unsigned kDepthCap = 255;  // the budget is kept in one octet per value

unsigned clamp_depth(unsigned d) { return d > kDepthCap ? kDepthCap : d; }

void set_why(Asn1Error* why, Asn1Error e) {
  if (why != nullptr) *why = e;
}

// The buffer a constructed value begun empty starts with.
constexpr std::size_t kBuildRoom = 64;

}  // namespace

void Asn1Value::clear() { *this = Asn1Value(); }

// ---------------------------------------------------------------------------
// Reading

namespace {

// read_value_at_start: the one value that begins `input` (all of it when `whole`), read with
// the cursor at nesting depth 0; `total` is how many bytes it takes.
Asn1Error read_value_at_start(const DataUnit& input, bool whole, const Asn1Limits& limits, BerHeader& h,
                              std::size_t& content_len, std::size_t& total) {
  BerCursor c(input);
  BerCursor body;
  const Asn1Error e = c.read_value(h, body, 0, clamp_depth(limits.max_depth), limits.max_size);
  if (e != Asn1Error::none) return e;
  if (whole && !c.empty()) return Asn1Error::trailing_bytes;
  content_len = body.remaining();
  total = input.size() - c.remaining();
  return Asn1Error::none;
}

}  // namespace

bool Asn1Value::read_top(const DataUnit& input, bool whole, Asn1Value& out, std::size_t* consumed, Asn1Error* why,
                         const Asn1Limits& limits) {
  BerHeader h;
  std::size_t content_len = 0, total = 0;
  const Asn1Error e = read_value_at_start(input, whole, limits, h, content_len, total);
  set_why(why, e);
  if (e != Asn1Error::none) return false;
  out.set_read(input, 0, h, content_len, total, kNoParent, 0, clamp_depth(limits.max_depth));
  if (consumed != nullptr) *consumed = total;
  return true;
}

bool Asn1Value::parse_prefix(const DataUnit& input, Asn1Value& out, std::size_t& consumed, Asn1Error* why,
                             const Asn1Limits& limits) {
  return read_top(input, false, out, &consumed, why, limits);
}

DataUnit Asn1Value::contents() const { return enc_.fragment(content_off_, content_len_); }

bool Asn1Value::refuse_components(Asn1Error* why) const {
  set_why(why, enc_.empty() ? Asn1Error::empty_input : Asn1Error::not_constructed);
  return false;
}

bool Asn1Value::next_component_other(const Asn1Value& current, Asn1Value& out, Asn1Error* why) const {
  if (current.enc_.empty()) {
    out.clear();
    set_why(why, Asn1Error::none);
    return true;
  }
  if (!cons_) return refuse_components(why);
  set_why(why, Asn1Error::foreign_component);
  return false;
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

namespace {

// readable_below: every value in `c` (the contents of a value at nesting `depth`) reads as a
// component one level deeper, and so does everything inside each. Recursion is bounded by
// the budget (at most 255 levels): a value one level beyond it fails with too_deep.
Asn1Error readable_below(BerCursor c, unsigned depth, unsigned budget) {
  while (!c.empty()) {
    BerHeader h;
    BerCursor body;
    const Asn1Error e = c.read_value(h, body, depth + 1, budget, DataUnit::max_size);
    if (e != Asn1Error::none) return e;
    if (h.constructed) {
      const Asn1Error inner = readable_below(body, depth + 1, budget);
      if (inner != Asn1Error::none) return inner;
    }
  }
  return Asn1Error::none;
}

}  // namespace

bool Asn1Value::readable(Asn1Error* why) const {
  const Asn1Error e =
      cons_ ? readable_below(BerCursor(enc_.bytes() + content_off_, content_len_), depth_, max_depth_)
            : Asn1Error::none;
  set_why(why, e);
  return e == Asn1Error::none;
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

// collect_segments: appends the segments of a constructed string (X.690 8.7.3.2: each an
// OCTET STRING, itself primitive or constructed) to `acc`. Recursion is bounded by the depth
// budget that every component carries.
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

bool Asn1Value::decode_octets_constructed(DataUnit& out) const {
  if (enc_.empty()) return false;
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

bool Asn1Value::build(const Asn1Tag& tag, bool constructed, const Octet* p, std::size_t n) {
  // The value's own buffer is kept for reuse (assign_parts decides); `p` may point into it.
  DataUnit enc = std::move(enc_);
  clear();
  Octet hdr[BerWriter::kMaxHeader];
  const std::size_t hl = BerWriter::put_header(tag, constructed, n, hdr);
  if (hl == 0) return false;
  // A constructed value begun empty is about to receive components: room for the first few.
  const std::size_t room = constructed && n == 0 ? kBuildRoom : 0;
  if (!enc.assign_parts(hdr, hl, p, n, room)) return false;
  enc_ = std::move(enc);
  tagnum_ = tag.number;
  cls_ = static_cast<unsigned char>(tag.aclass);
  cons_ = constructed;
  content_off_ = static_cast<U32>(hl);
  content_len_ = static_cast<U32>(n);
  return true;
}

bool Asn1Value::encode_raw(const Asn1Tag& tag, bool constructed, const DataUnit& contents) {
  DataUnit keep = contents;  // `contents` may be this value's own bytes: keep them alive
  return build(tag, constructed, keep.bytes(), keep.size());
}

bool Asn1Value::start_construct(const Asn1Tag& tag, int flag) {
  if (flag != 0) {
    clear();
    return false;
  }
  return build(tag, true, nullptr, 0);
}

bool Asn1Value::add_component(const Asn1Value& comp) {
  if (comp.enc_.empty() || enc_.empty() || !cons_ || indefinite_) return false;
  DataUnit piece = comp.enc_;  // holds the bytes even when `comp` is this value
  const std::size_t old_size = enc_.size();
  const std::size_t new_len = static_cast<std::size_t>(content_len_) + piece.size();
  Octet hdr[BerWriter::kMaxHeader];
  const std::size_t hl = BerWriter::put_header(tag(), true, new_len, hdr);
  if (hl == 0) return false;
  if (hl == content_off_) {
    // Same header size: append (amortised O(1) for the owner of the buffer), then patch the
    // length in place. After the append enc_ owns its buffer, so writable() does not copy.
    if (!enc_.append(piece)) return false;
    Octet* w = enc_.writable();
    if (w == nullptr) {
      enc_.resize(old_size);
      return false;
    }
    std::memcpy(w, hdr, hl);
  } else {
    // The length needs another octet (at most four times in a value's life): rebuild with
    // room to spare for the components to come.
    DataUnit enc;
    const std::size_t want = hl + new_len;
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

bool Asn1Value::encode_int(const Asn1Tag& tag, I32 value) {
  Octet b[4];
  const std::size_t n = BerWriter::int_contents(value, b);
  return build(tag, false, b, n);
}

bool Asn1Value::encode_octets(const Asn1Tag& tag, const DataUnit& value) { return encode_raw(tag, false, value); }

bool Asn1Value::encode_bool(const Asn1Tag& tag, bool value) {
  const Octet b = value ? 0xff : 0x00;  // X.690 11.1: DER writes TRUE as FF
  return build(tag, false, &b, 1);
}

bool Asn1Value::encode_null(const Asn1Tag& tag) { return build(tag, false, nullptr, 0); }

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

