// Basic scalar types and truth values shared by the platform layer and its users.
#ifndef QXP_TYPES_H
#define QXP_TYPES_H

#include <cstddef>
#include <cstdint>

typedef unsigned char Octet;
typedef std::int32_t I32;
typedef std::uint32_t U32;
typedef unsigned short u_short;

// Truth values of the platform's C-style interfaces: operations return a
// `char` that is TRUE (1) or FALSE (0).
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#if defined(__GNUC__)
#define QXP_PRINTF(fmt_idx, first_arg) __attribute__((format(printf, fmt_idx, first_arg)))
#else
#define QXP_PRINTF(fmt_idx, first_arg)
#endif

// QXP_EXPORT: libqxp is built with hidden visibility, so a public declaration is exported only when
// it carries this mark (`class QXP_EXPORT Name` for a class and its members; `QXP_EXPORT` before
// the type of a free function, a variable, or a friend function defined outside its class).
#if defined(__GNUC__)
#define QXP_EXPORT __attribute__((visibility("default")))
#else
#define QXP_EXPORT
#endif

#endif  // QXP_TYPES_H
