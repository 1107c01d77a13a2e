// NsBackend: where the name server keeps its entries and makes its writes durable, as the
// service (Connections) sees it: the entries in memory, which answer every read; the writes,
// staged one by one and made durable in batches; and one callback that hands back each batch
// once it is durable (or failed), in order, for its notifications and its answers. The SQLite
// store's pipeline (pipeline.h) is one; a store shared by several name servers would also hand
// the changes that the others made through that callback, as writes of no client (client 0).
#ifndef QXNS_SERVER_BACKEND_H
#define QXNS_SERVER_BACKEND_H

#include "entries.h"
#include "metrics.h"

#include <qxp/oid.h>
#include <qxp/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Revisions: the run's generation (below 2^24) above kRevisionCountBits, a count of its changes
// below; a store that numbers its changes itself keeps them below 2^40 (generation 0).
constexpr unsigned kRevisionCountBits = 40;

// NsWrite: one write: whom to answer, how, and the change it makes.
struct NsWrite {
  std::uint64_t client = 0;
  I32 invoke_id = 0;
  bool confirmed = false;
  bool is_set = false;
  bool change = false;  // it changes an entry (a delete of nothing does not)
  // if_absent: an add: the entry is stored only when the title has none; when it has one
  // nothing changes, and `before` is that entry.
  bool if_absent = false;
  Oid title;
  NsSide before, after;
  // revision: the change's revision where the store numbers its changes (0: the server
  // numbers them, one after the other).
  std::uint64_t revision = 0;
};

class NsBackend {
 public:
  // Durable: the writes of one batch, in arrival order; `stored` false when the commit failed
  // (`why` says why) and nothing of the batch was stored.
  typedef std::function<void(const std::vector<NsWrite>& writes, bool stored, const std::string& why)> Durable;

  virtual ~NsBackend() = default;
  // entries: the durable state, which only the batches handed back change.
  virtual const NsEntries& entries() const = 0;
  // failed: what the store holds can no longer be told; reads and writes are refused.
  virtual bool failed() const = 0;
  // state: "ok", or "failed" (failed() above); a store may name another state in which it
  // still serves (etcd: "unreachable").
  virtual const char* state() const { return failed() ? "failed" : "ok"; }
  // store_revision: the revision of the state held, where the store numbers its own changes (0:
  // it does not).
  virtual std::uint64_t store_revision() const { return 0; }
  // shared: other name servers share the store (and its revisions): a client may come with a
  // revision this one has not reached yet.
  virtual bool shared() const { return false; }
  // Read fences, of a shared store: read_fence() asks for one and returns its ticket;
  // passed(ticket) once the entries hold every change the store had committed when it was
  // asked for, so that a read answered then sees every write answered before it, through any
  // server. `on_fence` runs whenever tickets pass. A store of this server alone needs none.
  virtual std::uint64_t read_fence() { return 0; }
  virtual bool passed(std::uint64_t ticket) const {
    (void)ticket;
    return true;
  }
  virtual void set_on_fence(std::function<void()> on_fence) { (void)on_fence; }
  // first_revision: the revision of the state loaded, below every change this run hands back.
  virtual std::uint64_t first_revision() const = 0;
  void set_durable(Durable durable) { durable_ = std::move(durable); }
  // stage: accepts a set (`after` is the new entry; with `if_absent` an add) or a delete
  // (`after` null) of `title` for `client`: works out its change against the entries as the
  // accepted writes will leave them, and adds it to the open batch. False, nothing accepted,
  // for a set that would create an entry beyond the store's bound.
  virtual bool stage(std::uint64_t client, I32 invoke_id, bool confirmed, const Oid& title, const NsSide* after,
                     bool if_absent) = 0;
  // finish: commits and hands back every write accepted, waiting for what is under way.
  virtual void finish() = 0;
  // batches: batches committed or failed so far; failed_batches: those failed.
  unsigned long batches() const { return batches_; }
  unsigned long failed_batches() const { return failed_; }
  // flush_times: how long the batches of writes took from their commit until durable.
  const FlushTimes& flush_times() const { return flush_times_; }
 protected:
  // hand_back_batch: a batch's outcome to the callback; a failed batch is counted and logged.
  void hand_back_batch(const std::vector<NsWrite>& writes, bool stored, const std::string& why);
  unsigned long batches_ = 0;
  FlushTimes flush_times_;

 private:
  Durable durable_;
  unsigned long failed_ = 0;
};

#endif  // QXNS_SERVER_BACKEND_H
