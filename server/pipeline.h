// WritePipeline: the name server's writes, from the moment they are accepted to the moment
// they are durable (group commit, nameserver.h). A write is checked and its outcome worked out
// against the entries as the writes already accepted will leave them; it then joins the open
// batch, which is committed from the next dispatch round, so the writes that arrive in one
// round share one transaction. The database's log is flushed in place for a batch of one
// client's writes and in the background (Flusher) for a batch of several clients', while the
// server goes on; up to max_flushes batches are flushed at once, and the writes that arrive
// meanwhile gather in the next batch, which is written and sent to the disk as soon as a flush
// has ended. Once a batch's flush and those of the batches before it have ended, its writes go,
// in arrival order, to the `durable` callback with the outcome of the commit.
//
// The pipeline knows no connection: a write names its client by a number, which the callback
// gets back. Single-threaded, on the dispatcher.
#ifndef QXNS_SERVER_PIPELINE_H
#define QXNS_SERVER_PIPELINE_H

#include "backend.h"
#include "flusher.h"
#include "store.h"

#include <qxp/dispatcher.h>
#include <qxp/oid.h>
#include <qxp/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class WritePipeline : public NsBackend {
 public:
  struct Options {
    std::size_t max_entries = 1000000;
    std::size_t max_flushes = 2;
    bool background_flush = true;
    // slow_flush_ms: a batch whose writes take longer than this to reach the disk (from its
    // commit to the end of its flush) is logged, at warning; 0 logs every batch flushed.
    unsigned slow_flush_ms = 1000;
  };
  // The store must be open, and outlive the pipeline. Nothing is handed back before
  // set_durable() names where to.
  WritePipeline(NsStore& store, const Options& options);
  ~WritePipeline() override;
  WritePipeline(const WritePipeline&) = delete;
  WritePipeline& operator=(const WritePipeline&) = delete;

  const NsEntries& entries() const override { return store_.entries(); }
  bool failed() const override { return store_.failed(); }
  std::uint64_t first_revision() const override {
    return static_cast<std::uint64_t>(store_.generation()) << kRevisionCountBits;
  }
  bool stage(std::uint64_t client, I32 invoke_id, bool confirmed, const Oid& title, const NsSide* after,
             bool if_absent) override;
  // finish: commits and hands over every write accepted, waiting for the flushes under way.
  void finish() override;

 private:
  // Flight: a batch committed to the database whose log is being flushed.
  struct Flight {
    std::uint64_t seq = 0;
    std::chrono::steady_clock::time_point began;  // when it was committed
    std::vector<NsWrite> writes;
    std::map<Oid, NsSide, TitleLess> overlay;  // each title's state once it is durable
    long long delta = 0;                       // entries it adds (negative: removes)
    bool stored = true;                        // the transaction was written
    bool ended = false;                        // its flush has ended (or it needed none)
    int error = 0;                             // how the flush ended
    std::string why;                           // why it was not stored
  };
  NsSide current(const Oid& title) const;
  void post_once(Dispatcher::Id& slot, void (WritePipeline::*run)());
  void commit();
  void flushed(std::uint64_t seq, int error);
  void advance();
  void hand_over();

  NsStore& store_;
  Options options_;
  Flusher flusher_;
  std::vector<NsWrite> batch_;
  std::map<Oid, NsSide, TitleLess> overlay_;  // each title's state once the open batch commits
  long long pending_delta_ = 0;               // entries the open batch adds (negative: removes)
  std::deque<Flight> flights_;                // oldest first
  std::uint64_t next_flight_ = 1;
  long long flights_delta_ = 0;
  // While a batch is handed over, the flights that end meanwhile wait for a posted advance().
  bool handing_over_ = false;
  Dispatcher::Id advance_post_ = 0;
  Dispatcher::Id commit_post_ = 0;
  std::shared_ptr<bool> alive_;
};

#endif  // QXNS_SERVER_PIPELINE_H
