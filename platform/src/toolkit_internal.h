// Private to the toolkit: helpers shared by its sources. Hidden from the
// library's exported symbols, so calls to them stay direct.
#ifndef QXP_SRC_TOOLKIT_INTERNAL_H
#define QXP_SRC_TOOLKIT_INTERNAL_H

#include <qxp/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__)
#define QXP_HIDDEN __attribute__((visibility("hidden")))
#else
#define QXP_HIDDEN
#endif

namespace qxp_internal {

// toolkit_malloc: like malloc, but asks the test hook installed with
// DataUnit::set_alloc_hook first; null when refused or out of memory. Every
// buffer of DataUnit, DUArray, OidArray and exception reasons comes from here.
QXP_HIDDEN void* toolkit_malloc(std::size_t bytes) noexcept;
QXP_HIDDEN void toolkit_free(void* p) noexcept;

// oid_encoding_valid: whether p[0..n) are well-formed OID contents octets
// (X.690 8.19: every subidentifier terminated and minimal, arcs of 32
// bits). Inline: the BER reader checks every OID it decodes with it.
inline bool oid_encoding_valid(const Octet* p, std::size_t n) noexcept;

// oid_arc_count: the number of arcs of the OID contents octets p[0..n), or
// -1 when they are not a well-formed encoding (X.690 8.19; arcs of 32 bits).
QXP_HIDDEN long oid_arc_count(const Octet* p, std::size_t n) noexcept;

// oid_arc_count_exact: the same, decoding every subidentifier.
QXP_HIDDEN long oid_arc_count_exact(const Octet* p, std::size_t n) noexcept;

namespace oid_scan {

// The bytes are read eight at a time as one 64-bit word (byte k in bits
// 8k..8k+7, whatever the machine's byte order). With H the word's bit-8
// flags (continuation octets) and P the flags of the octet before each one:
//   - X.690 8.19.2: an octet 0x80 whose previous octet ended a subidentifier
//     (or which is the first) is a forbidden leading 0x80;
//   - a subidentifier of at most four octets holds at most 28 bits, so only
//     a run of four continuation octets (rare) calls for the exact check of
//     the 32-bit bound.
// Each word costs a few operations; only the flags are carried from one
// word to the next.
constexpr std::uint64_t kHi = 0x8080808080808080ull;
constexpr std::uint64_t kLo = 0x7f7f7f7f7f7f7f7full;

struct Carry {
  std::uint64_t hi = 0;    // continuation flags of the previous word
  std::uint64_t pair = 0;  // flags of octets that follow a continuation octet
};

// word_faults: bit 8 set in each octet of `w` that is a forbidden leading
// 0x80 or ends a run of four continuation octets.
inline std::uint64_t word_faults(std::uint64_t w, Carry& c) {
  std::uint64_t hi = w & kHi;
  std::uint64_t p1 = (hi << 8) | (c.hi >> 56);
  // Adding 0x7f to an octet's low seven bits sets bit 8 unless they are all
  // zero; with bit 8 of the octet set, that octet is 0x80.
  std::uint64_t is80 = hi & ~((w & kLo) + kLo);
  std::uint64_t pair = hi & p1;  // this octet and the one before continue
  std::uint64_t run4 = pair & ((pair << 16) | (c.pair >> 48));
  c.hi = hi;
  c.pair = pair;
  return (is80 & ~p1) | run4;
}

inline std::uint64_t load8(const Octet* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
#else
  std::uint64_t w = 0;
  for (int j = 0; j < 8; ++j) w |= static_cast<std::uint64_t>(p[j]) << (8 * j);
  return w;
#endif
}

}  // namespace oid_scan

inline bool oid_encoding_valid(const Octet* p, std::size_t n) noexcept {
  using namespace oid_scan;
  if (n == 0) return true;
  if (p[n - 1] & 0x80) return false;  // the last subidentifier is unterminated
  Carry carry;
  std::uint64_t faults = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) faults |= word_faults(load8(p + i), carry);
  if (i < n) {
    // The rest, fewer than eight octets, padded with zero octets (which
    // end subidentifiers and are never faults).
    std::uint64_t w;
    if (n >= 8) {
      w = load8(p + n - 8) >> (8 * (8 - (n - i)));  // its first octets were read already
    } else {
      w = 0;
      for (std::size_t j = 0; j < n; ++j) w |= static_cast<std::uint64_t>(p[j]) << (8 * j);
    }
    faults |= word_faults(w, carry);
  }
  if (faults == 0) return true;
  return oid_arc_count_exact(p, n) >= 0;  // a leading 0x80 fails here too
}

}  // namespace qxp_internal

#endif  // QXP_SRC_TOOLKIT_INTERNAL_H
