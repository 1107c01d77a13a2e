// QXNS_EXPORT: marks a declaration of libqxns's public interface (a class, a free function, a
// variable). The library is built with hidden visibility: only what carries the mark is exported.
#ifndef NS_NSEXPORT_H
#define NS_NSEXPORT_H

#if defined(__GNUC__)
#define QXNS_EXPORT __attribute__((visibility("default")))
#else
#define QXNS_EXPORT
#endif

#endif  // NS_NSEXPORT_H
