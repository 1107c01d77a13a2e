// BerWriter: BER values written back to front into one growing buffer.
#include <qxp/ber_writer.h>

#include <cstring>

std::size_t BerWriter::put_header(const Asn1Tag& tag, bool constructed, std::size_t len, Octet out[kMaxHeader]) {
  if (tag.aclass < 0 || tag.aclass > 3 || (tag.aclass == 0 && tag.number == 0) || len > kMaxSize) return 0;
  // X.690 8.1.2: the identifier; tag numbers below 31 in one octet, larger ones in base 128
  // after 11111, bit 8 set on all but the last octet.
  const Octet first = static_cast<Octet>(tag.aclass << 6 | (constructed ? 0x20 : 0));
  std::size_t n = 0;
  if (tag.number < 31) {
    out[n++] = static_cast<Octet>(first | tag.number);
  } else {
    out[n++] = static_cast<Octet>(first | 0x1f);
    Octet digits[5];
    std::size_t k = 0;
    for (U32 v = tag.number; v != 0; v >>= 7) digits[k++] = static_cast<Octet>(v & 0x7f);
    while (k > 0) {
      --k;
      out[n++] = static_cast<Octet>(k != 0 ? digits[k] | 0x80 : digits[k]);
    }
  }
  // X.690 8.1.3.4, 8.1.3.5, 10.1: the short form below 128, else the long form in as few
  // octets as the length needs.
  if (len < 0x80) {
    out[n++] = static_cast<Octet>(len);
    return n;
  }
  std::size_t k = 0;
  for (std::size_t v = len; v != 0; v >>= 8) ++k;
  out[n++] = static_cast<Octet>(0x80 | k);
  for (std::size_t i = k; i > 0; --i) out[n++] = static_cast<Octet>(len >> (8 * (i - 1)));
  return n;
}

std::size_t BerWriter::int_contents(I32 value, Octet out[4]) {
  // X.690 8.3.2: the shortest two's complement form: a leading octet is dropped while it and
  // the top bit of the next are all zeros or all ones.
  Octet b[4];
  const std::uint32_t u = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<Octet>(u >> (24 - 8 * i));
  int start = 0;
  while (start < 3 && ((b[start] == 0x00 && (b[start + 1] & 0x80) == 0) ||
                       (b[start] == 0xff && (b[start + 1] & 0x80) != 0)))
    ++start;
  const std::size_t n = static_cast<std::size_t>(4 - start);
  std::memcpy(out, b + start, n);
  return n;
}

bool BerWriter::grow(std::size_t n) {
  // Room for `n` more bytes in front of what was written: at least twice the old buffer, and
  // a little more than needed, so that growing costs amortised O(1) per byte.
  const std::size_t used = size();
  if (n > kMaxSize + kMaxHeader - used) return false;
  std::size_t cap = cap_ * 2;
  if (cap < used + n) cap = used + n;
  if (cap < room_) cap = room_;
  if (cap < 64) cap = 64;
  DataUnit bigger;
  Octet* base;
  if (!bigger.resize(cap) || (base = bigger.writable()) == nullptr) return false;
  if (used != 0) std::memcpy(base + cap - used, base_ + pos_, used);
  buf_ = std::move(bigger);
  base_ = base;
  pos_ = cap - used;
  cap_ = cap;
  return true;
}

bool BerWriter::bytes(const void* p, std::size_t n) {
  if (!ok_) return false;
  if (n > pos_ && !grow(n)) {
    ok_ = false;
    return false;
  }
  pos_ -= n;
  if (n != 0) std::memcpy(base_ + pos_, p, n);
  return true;
}

bool BerWriter::other_header(const Asn1Tag& tag, bool constructed, std::size_t len) {
  Octet h[kMaxHeader];
  const std::size_t n = put_header(tag, constructed, len, h);
  if (n == 0 || len > size()) {
    ok_ = false;
    return false;
  }
  return bytes(h, n);
}

bool BerWriter::integer(I32 v, const Asn1Tag& tag) {
  Octet b[4];
  const std::size_t n = int_contents(v, b);
  return primitive(tag, b, n);
}

bool BerWriter::unsigned64(std::uint64_t v, const Asn1Tag& tag) {
  // X.690 8.3.2: the shortest form, with a leading zero octet when the top bit is set.
  Octet b[9];
  std::size_t n = 0;
  do {
    b[8 - n++] = static_cast<Octet>(v);
    v >>= 8;
  } while (v != 0);
  if (b[9 - n] & 0x80) b[8 - n++] = 0;
  return primitive(tag, b + 9 - n, n);
}

DataUnit BerWriter::finish() {
  DataUnit out;
  if (ok_ && size() != 0) out = buf_.fragment(pos_, size());
  buf_.clear();
  base_ = nullptr;
  cap_ = pos_ = 0;
  ok_ = true;
  return out;
}
