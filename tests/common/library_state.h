// The client library's process-wide state, put back between tests: the entry cache, the
// facade's implementation, the exception hook and pending exception, start-up's results and the
// registry of application names.
#ifndef QXNS_TESTS_LIBRARY_STATE_H
#define QXNS_TESTS_LIBRARY_STATE_H

#include <ns/nsaetimpl.h>
#include <ns/nsaetnames.h>
#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/exception.h>

#include <vector>

// DropEntryCache: destroys every record and the cache itself; the next initialisation with an
// access point makes a new one.
inline void DropEntryCache() {
  if (AETCache::p_q != nullptr) {
    while (QueueElem* e = AETCache::p_q->head()) delete static_cast<AETCache*>(e);
  }
  delete AETCache::p_cache;
  delete AETCache::p_q;
  AETCache::p_cache = nullptr;
  AETCache::p_q = nullptr;
  AETNamesImpl::p_aet_cache = nullptr;
  AETCache::curr_number = AETCache::high_number = AETCache::low_number = 0;
}

// ResetLibraryState: no exception hook or pending exception, no implementation behind the
// handle, no entry cache, start-up not run, an empty registry.
inline void ResetLibraryState() {
  Exception::caught_cb = nullptr;
  ::exception->clear();
  if (AET_names_handle != nullptr) AET_names_handle->p_aet_impl = nullptr;
  DropEntryCache();
  AETRegisElem::remove_all();
  AETGlobals::qx_version = RWCString();
  AETGlobals::qx_instance_str = RWCString();
  AETGlobals::qx_instance_oid = Oid();
  AETGlobals::qx_min_instance_oid_len = 0;
  AETGlobals::qx_ns_addr_by_aet = Address();
  AETGlobals::qx_ns_addr_by_psaddr = Address();
}

// RaiseCapture: a copy of every exception raised while it lives, including those raised inside
// scopes that are closed and discarded.
class RaiseCapture {
 public:
  RaiseCapture() {
    log_ = &raised_;
    Exception::caught_cb = &RaiseCapture::hook;
  }
  ~RaiseCapture() {
    Exception::caught_cb = nullptr;
    log_ = nullptr;
    for (XBase* x : raised_) delete x;
  }
  RaiseCapture(const RaiseCapture&) = delete;
  RaiseCapture& operator=(const RaiseCapture&) = delete;
  const std::vector<XBase*>& raised() const { return raised_; }

 private:
  static void hook(const XBase& x) {
    if (log_ != nullptr) log_->push_back(x.clone());
  }
  static inline std::vector<XBase*>* log_ = nullptr;
  std::vector<XBase*> raised_;
};

#endif  // QXNS_TESTS_LIBRARY_STATE_H
