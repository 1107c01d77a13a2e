// BerCursor: the bounded cursor through which every BER read of the toolkit goes.
#ifndef QXP_BER_CURSOR_H
#define QXP_BER_CURSOR_H

#include <qxp/types.h>

#include <cstddef>

// BerCursor: a window (pointer, length) over bytes being read. take() is the
// only bounds check of the reader: every other operation is built on it, and
// no byte is touched that take() has not handed out. Readers work on a copy
// of a cursor and assign it back when they succeed, so that a failed read
// leaves the caller's cursor where it was. It is public only because the
// reader's inline fast paths (qxp/asn1.h) use it.
class BerCursor {
 public:
  BerCursor() = default;
  BerCursor(const Octet* p, std::size_t n) : p_(p), n_(n) {}

  std::size_t remaining() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Octet* pos() const { return p_; }

  // take: hands out the next n bytes and moves past them; false, cursor
  // unchanged, when fewer than n remain.
  bool take(std::size_t n, const Octet** out) {
    if (n > n_) return false;
    *out = p_;
    p_ += n;
    n_ -= n;
    return true;
  }
  bool take_byte(Octet* out) {
    const Octet* b;
    if (!take(1, &b)) return false;
    *out = *b;
    return true;
  }
  bool skip(std::size_t n) {
    const Octet* b;
    return take(n, &b);
  }

 private:
  const Octet* p_ = nullptr;
  std::size_t n_ = 0;
};

#endif  // QXP_BER_CURSOR_H
