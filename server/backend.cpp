// NsBackend: what every store does with a batch's outcome.
#include "backend.h"

#include <qxp/debug.h>

void NsBackend::hand_back_batch(const std::vector<NsWrite>& writes, bool stored, const std::string& why) {
  if (!stored) {
    ++failed_;
    cmip_error.print("qx_nameserver: %zu write(s) not stored: %s\n", writes.size(), why.c_str());
  }
  if (durable_) durable_(writes, stored, why);
}
