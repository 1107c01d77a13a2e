// Private to the toolkit: helpers shared by its sources. Hidden from the
// library's exported symbols, so calls to them stay direct.
#ifndef QXP_SRC_TOOLKIT_INTERNAL_H
#define QXP_SRC_TOOLKIT_INTERNAL_H

#include <qxp/types.h>

#include <cstddef>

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

// oid_arc_count: the number of arcs of the OID contents octets p[0..n), or
// -1 when they are not a well-formed encoding (X.690 8.19; arcs of 32 bits).
QXP_HIDDEN long oid_arc_count(const Octet* p, std::size_t n) noexcept;

}  // namespace qxp_internal

#endif  // QXP_SRC_TOOLKIT_INTERNAL_H
