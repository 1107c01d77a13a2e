// Oid: object identifiers in their BER contents form (X.690 8.19); OidArray.
#include <qxp/oid.h>

#include <qxp/debug.h>
#include <qxp/exception.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "toolkit_internal.h"

using qxp_internal::oid_arc_count;
using qxp_internal::toolkit_free;
using qxp_internal::toolkit_malloc;

namespace {

// Arcs are U32. The first subidentifier is 40*X+Y (X.690 8.19.4); with X=2
// Y may be any U32, so it can reach 80 + 0xffffffff.
constexpr std::uint64_t kMaxArc = 0xffffffffu;
constexpr std::uint64_t kMaxFirstSubid = 80 + kMaxArc;

// read_subid: decodes the subidentifier at p[*pos] (X.690 8.19.2: base 128,
// bit 8 set on every octet but the last, the leading octet not 0x80). False
// for an unterminated or non-minimal subidentifier or one above `limit`.
// The value is checked against `limit` (< 2^33) after every octet, so the
// 64-bit accumulator cannot overflow.
bool read_subid(const Octet* p, std::size_t n, std::size_t* pos, std::uint64_t limit,
                std::uint64_t* value) {
  std::size_t i = *pos;
  if (i >= n || p[i] == 0x80) return false;
  std::uint64_t v = 0;
  for (;;) {
    if (i >= n) return false;  // last octet had bit 8 set
    Octet b = p[i++];
    v = (v << 7) | (b & 0x7f);
    if (v > limit) return false;
    if ((b & 0x80) == 0) break;
  }
  *pos = i;
  *value = v;
  return true;
}

// Walker over the arcs of an encoding: next() yields arcs in order; `end()`
// is the offset just past the subidentifier of the last arc yielded.
class ArcWalker {
 public:
  ArcWalker(const Octet* p, std::size_t n) : p_(p), n_(n) {}

  // next: false at the end of the encoding (ok() true) or on a malformed
  // subidentifier (ok() false).
  bool next(U32* arc) {
    if (pending_second_) {
      pending_second_ = false;
      *arc = second_;
      return true;
    }
    if (pos_ >= n_) return false;
    std::uint64_t v;
    bool first = pos_ == 0;
    if (!read_subid(p_, n_, &pos_, first ? kMaxFirstSubid : kMaxArc, &v)) {
      ok_ = false;
      return false;
    }
    if (first) {
      // X.690 8.19.4: X is 0 or 1 for values below 80, 2 otherwise.
      U32 x = v < 40 ? 0 : v < 80 ? 1 : 2;
      second_ = static_cast<U32>(v - 40u * x);
      pending_second_ = true;
      *arc = x;
      return true;
    }
    *arc = static_cast<U32>(v);
    return true;
  }
  bool ok() const { return ok_; }
  std::size_t end() const { return pos_; }

 private:
  const Octet* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  U32 second_ = 0;
  bool pending_second_ = false;
  bool ok_ = true;
};

}  // namespace

long qxp_internal::oid_arc_count_exact(const Octet* p, std::size_t n) noexcept {
  if (n == 0) return 0;
  long subids = 0;
  std::size_t pos = 0;
  while (pos < n) {
    std::uint64_t v;
    if (!read_subid(p, n, &pos, pos == 0 ? kMaxFirstSubid : kMaxArc, &v)) return -1;
    ++subids;
  }
  return subids + 1;
}

namespace {

// encode_subid: writes v in base 128 into out (at most 5 octets for an
// arc, 5 for a first subidentifier below 2^35); returns the octet count.
std::size_t encode_subid(std::uint64_t v, Octet out[10]) {
  Octet tmp[10];
  std::size_t n = 0;
  do {
    tmp[n++] = static_cast<Octet>(v & 0x7f);
    v >>= 7;
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i) {
    Octet b = tmp[n - 1 - i];
    out[i] = static_cast<Octet>(i + 1 < n ? (b | 0x80) : b);
  }
  return n;
}

void raise_malformed(const Oid& oid) {
  // The reason names the OID by its bytes, at most the first 32 of them.
  std::string hex = oid.fragment(0, 32).hex();
  Exception::set(new (std::nothrow) InvalidX("Malformed OID encoding '%s%s'H", hex.c_str(),
                                             oid.size() > 32 ? "..." : ""));
}

}  // namespace

long qxp_internal::oid_arc_count(const Octet* p, std::size_t n) noexcept {
  if (n == 0) return 0;
  if (!oid_encoding_valid(p, n)) return -1;
  long ends = 0;  // every octet without bit 8 ends one subidentifier
  for (std::size_t i = 0; i < n; ++i) ends += p[i] < 0x80;
  return ends + 1;
}

Oid::Oid(const char* text) {
  Oid parsed;
  if (parse(text, parsed)) *this = std::move(parsed);
}

bool Oid::parse(const char* text, Oid& out) {
  if (text == nullptr || *text == '\0') return false;
  // Read the arcs: digits separated by single dots, one trailing dot allowed.
  Octet buf[64];
  DataUnit enc;
  std::size_t buffered = 0;
  U32 first = 0;
  int arcs = 0;
  const char* p = text;
  for (;;) {
    if (*p < '0' || *p > '9') return false;  // an empty arc or another character
    std::uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<unsigned>(*p - '0');
      if (v > kMaxArc) return false;
      ++p;
    }
    ++arcs;
    if (arcs == 1) {
      if (v > 2) return false;
      first = static_cast<U32>(v);
    } else {
      std::uint64_t sub = v;
      if (arcs == 2) {
        // X.690 8.19.4: Y is at most 39 under X = 0 or 1.
        if (first < 2 && v > 39) return false;
        sub = 40u * first + v;
      }
      if (buffered + 10 > sizeof buf) {
        if (!enc.append(buf, buffered)) return false;
        buffered = 0;
      }
      buffered += encode_subid(sub, buf + buffered);
    }
    if (*p == '\0') break;
    if (*p != '.') return false;
    ++p;
    if (*p == '\0') break;  // the one trailing dot
  }
  if (arcs < 2) return false;
  if (!enc.append(buf, buffered)) return false;
  out = enc;
  return true;
}

bool Oid::valid() const { return qxp_internal::oid_encoding_valid(bytes(), size()); }

int Oid::num_ids() const {
  long n = oid_arc_count(bytes(), size());
  if (n < 0) {
    raise_malformed(*this);
    return 0;
  }
  if (n > std::numeric_limits<int>::max()) {
    Exception::set(new (std::nothrow) InvalidX("OID of %ld arcs is too long to count", n));
    return 0;
  }
  return static_cast<int>(n);
}

bool Oid::get_id(int position, U32& value, int& place) const {
  if (!valid()) {
    raise_malformed(*this);
    return false;
  }
  if (position < 1) return false;
  ArcWalker w(bytes(), size());
  U32 arc = 0;
  for (int i = 0; i < position; ++i) {
    if (!w.next(&arc)) return false;  // beyond the last arc
  }
  value = arc;
  place = static_cast<int>(w.end());
  return true;
}

bool Oid::get_id(int position, I32& value, int& place) const {
  U32 v;
  int pl = place;
  if (!get_id(position, v, pl)) return false;
  if (v > static_cast<U32>(std::numeric_limits<I32>::max())) {
    Exception::set(new (std::nothrow) InvalidX("OID arc %u at position %d does not fit a signed 32-bit value", v,
                                               position));
    return false;
  }
  value = static_cast<I32>(v);
  place = pl;
  return true;
}

bool Oid::get_id(int position, long& value, int& place) const {
  U32 v;
  int pl = place;
  if (!get_id(position, v, pl)) return false;
  if (static_cast<unsigned long>(v) > static_cast<unsigned long>(std::numeric_limits<long>::max())) {
    Exception::set(new (std::nothrow) InvalidX("OID arc %u at position %d does not fit a long", v, position));
    return false;
  }
  value = static_cast<long>(v);
  place = pl;
  return true;
}

bool Oid::add_id(U32 value, int& place) {
  if (place < 0 || static_cast<std::size_t>(place) > size()) return false;
  std::size_t keep = static_cast<std::size_t>(place);
  // The kept bytes must be a whole encoding of at least two arcs: an arc can
  // be appended only after a complete subidentifier.
  if (keep == 0 || oid_arc_count(bytes(), keep) < 2) return false;
  Octet sub[10];
  std::size_t n = encode_subid(value, sub);
  if (keep + n > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  if (keep == size()) {
    if (!append(sub, n)) return false;  // in place when this Oid owns its buffer
  } else {
    DataUnit shorter = fragment(0, keep).copy();
    if (shorter.empty() || !shorter.append(sub, n)) return false;
    DataUnit::operator=(std::move(shorter));
  }
  place = static_cast<int>(keep + n);
  return true;
}

bool Oid::is_same_prefix(const Oid& a, const Oid& b) {
  if (a.empty()) return true;
  // Both well formed: a's subidentifiers then begin b exactly when a's
  // bytes begin b's bytes, since a ends on a subidentifier boundary.
  if (a.size() > b.size() || !a.valid() || !b.valid()) return false;
  return std::memcmp(a.bytes(), b.bytes(), a.size()) == 0;
}

std::string Oid::text() const {
  std::string out;
  if (empty()) return out;
  ArcWalker w(bytes(), size());
  U32 arc;
  bool first = true;
  char num[16];
  while (w.next(&arc)) {
    int n = std::snprintf(num, sizeof num, first ? "%u" : ".%u", arc);
    out.append(num, static_cast<std::size_t>(n));
    first = false;
  }
  if (!w.ok()) {
    std::string hex = fragment(0, 64).hex();
    return "<malformed OID " + hex + (size() > 64 ? "..." : "") + ">";
  }
  return out;
}

void Oid::print(Debug& channel) const {
  if (!channel.enabled()) return;  // the text is not made for nobody
  std::string t = text();
  channel.write(t.c_str(), t.size());
}

// ---------------------------------------------------------------------------
// OidArray. All cap_ slots hold constructed Oids; those at and beyond size_
// are empty. A zeroed block is an array of empty Oids: the empty Oid is
// all zero bits (a null block pointer, offset 0, length 0, as DataUnit()
// makes it), so slots are made with one memset rather than one constructor
// call each.

static_assert(sizeof(Oid) == sizeof(DataUnit), "an Oid is a DataUnit and nothing more");

namespace {

Oid* make_slots(std::size_t n) {
  if (n == 0) return nullptr;
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(Oid)) return nullptr;
  void* mem = toolkit_malloc(n * sizeof(Oid));
  if (mem == nullptr) return nullptr;
  std::memset(mem, 0, n * sizeof(Oid));
  return static_cast<Oid*>(mem);
}

}  // namespace

// free_slots: releases what the `n` slots hold and the storage. Only the
// non-empty slots cost more than a test.
void OidArray::free_slots(Oid* items, std::size_t n) noexcept {
  if (items == nullptr) return;
  DataUnit::release_all(items, n);
  toolkit_free(items);
}

OidArray::OidArray(const OidArray& other) : items_(nullptr), size_(0), cap_(0) {
  if (other.size_ == 0) return;
  items_ = make_slots(other.size_);
  if (items_ == nullptr) return;  // out of memory: the copy is empty
  cap_ = size_ = other.size_;
  for (std::size_t i = 0; i < size_; ++i) items_[i] = other.items_[i];
}

OidArray::OidArray(OidArray&& other) noexcept : items_(other.items_), size_(other.size_), cap_(other.cap_) {
  other.items_ = nullptr;
  other.size_ = 0;
  other.cap_ = 0;
}

OidArray& OidArray::operator=(OidArray& other) noexcept {
  if (this != &other) {
    clear();
    items_ = other.items_;
    size_ = other.size_;
    cap_ = other.cap_;
    other.items_ = nullptr;
    other.size_ = 0;
    other.cap_ = 0;
  }
  return *this;
}

OidArray& OidArray::operator=(OidArray&& other) noexcept { return *this = other; }

OidArray::~OidArray() { clear(); }

bool OidArray::alloc(std::size_t n) {
  Oid* items = make_slots(n);
  if (n != 0 && items == nullptr) return false;
  clear();
  items_ = items;
  size_ = cap_ = n;
  return true;
}

bool OidArray::grow(std::size_t n) {
  if (n <= cap_) return true;
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(Oid)) return false;
  void* mem = toolkit_malloc(n * sizeof(Oid));
  if (mem == nullptr) return false;
  // The slots move by their bytes (an Oid holds no pointer to itself); the
  // rest of the new storage is empty slots.
  if (cap_ != 0) std::memcpy(mem, static_cast<const void*>(items_), cap_ * sizeof(Oid));
  std::memset(static_cast<Octet*>(mem) + cap_ * sizeof(Oid), 0, (n - cap_) * sizeof(Oid));
  toolkit_free(items_);
  items_ = static_cast<Oid*>(mem);
  cap_ = n;
  return true;
}

bool OidArray::set_size(std::size_t n) {
  if (n > cap_) return false;
  if (n < size_) {
    DataUnit::release_all(items_ + n, size_ - n);
    std::memset(static_cast<void*>(items_ + n), 0, (size_ - n) * sizeof(Oid));
  }
  size_ = n;
  return true;
}

bool OidArray::append(const Oid& oid) {
  Oid keep(oid);  // `oid` may be an element, which growing moves away
  if (size_ == cap_) {
    std::size_t want = cap_ < 4 ? 4 : cap_ * 2;
    if (!grow(want) && !grow(cap_ + 1)) return false;
  }
  items_[size_++] = std::move(keep);
  return true;
}

void OidArray::clear() {
  free_slots(items_, cap_);
  items_ = nullptr;
  size_ = 0;
  cap_ = 0;
}
