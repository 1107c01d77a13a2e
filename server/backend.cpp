// NsBackend: what every store does with a batch's outcome.
#include "backend.h"

#include "log.h"

void NsBackend::hand_back_batch(const std::vector<NsWrite>& writes, bool stored, const std::string& why) {
  if (!stored) {
    ++failed_;
    nslog::write(nslog::Level::error, "store failure: %zu write(s) not stored, answered with processingFailure: %s",
                 writes.size(), why.c_str());
  }
  if (durable_) durable_(writes, stored, why);
}
