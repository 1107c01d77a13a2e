// qx_nameserver: the reference name server (see nameserver.h and --help).
#include "program.h"

#include <malloc.h>

int main(int argc, char** argv) {
  // Every batch of writes allocates and frees the output of every client; without this the
  // C library hands the top of the heap back to the kernel after each batch and takes it again
  // for the next, a page fault per page every time.
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TOP_PAD, 4 * 1024 * 1024);
  return nameserver_main(argc, argv);
}
