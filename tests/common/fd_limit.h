// RaiseFdLimit: the soft open-file limit raised (towards the hard one) to at least `want`
// descriptors; false when the hard limit does not allow as many.
#ifndef TESTS_COMMON_FD_LIMIT_H
#define TESTS_COMMON_FD_LIMIT_H

#include <sys/resource.h>

#include <algorithm>

inline bool RaiseFdLimit(rlim_t want) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= want) return true;
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, want);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  return ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur >= want;
}

#endif  // TESTS_COMMON_FD_LIMIT_H
