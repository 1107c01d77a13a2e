// init_ring: sets up an io_uring for the name server's one thread. Completions wait for the
// thread's next system call instead of interrupting it (it makes several per dispatch round);
// a kernel without that flag gets a plain ring. False where the kernel or a seccomp filter
// refuses io_uring altogether.
#ifndef QXNS_SERVER_URING_INIT_H
#define QXNS_SERVER_URING_INIT_H
#ifdef QXNS_HAVE_IO_URING
#include <liburing.h>

inline bool init_ring(unsigned entries, struct io_uring* ring) {
  return io_uring_queue_init(entries, ring, IORING_SETUP_COOP_TASKRUN) == 0 ||
         io_uring_queue_init(entries, ring, 0) == 0;
}

#endif
#endif  // QXNS_SERVER_URING_INIT_H
