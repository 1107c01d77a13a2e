// EtcdBackend: the name server's entries in an etcd cluster that several name servers share.
//
// Layout. Each entry is one key: the prefix (EtcdBackend::Options::prefix) followed by the hex
// of the title's encoding; its value is the entry's record, SEQUENCE { OID title, INTEGER vola,
// OCTET STRING value } (NsProtocol::entry_record). A volatile entry's key goes with this
// server's lease, which the server keeps alive: the entry vanishes when the server stops, or
// lease_ttl seconds after it died. The prefix followed by "~mark" is the servers' mark (below),
// which is no entry: "~" is not a hex digit, so that no title's key is it.
//
// State. The entries are loaded with one range read at open and kept current by one watch from
// the revision read. Every change, made through this name server or another, is applied when
// the watch brings it, in etcd's revision order, and handed back as a change of no client
// (client 0) for the notifications, numbered from etcd's revision (below).
//
// Writes. A write made here goes to etcd as soon as it may: while fewer than kCalls calls count
// as under way (a call under way longer than kSlowMs no longer counts, so that a frozen member
// holds up no other write) and no earlier write of its title is under way (so that etcd makes a
// title's writes in the order they came). Writes that wait go together, in the order they came,
// as one transaction of up to Options::txn_ops sets and deletes (an add goes on its own, since
// a transaction's condition holds for all of it or none of it); their changes then share one
// revision. A write is answered (handed back as a write of its client that changes nothing
// more) once etcd has committed it and the watch has brought its revision, so that its
// notification has gone first; writes are answered in the order they came. A write that etcd
// refuses, or does not answer within the deadline, is answered as failed, never as a success.
//
// Numbering. etcd gives every change of one transaction the same revision (a lease that ends
// deletes its keys at one revision too), and the watch brings them in the transaction's order.
// A change's number is its etcd revision times 2^kPlaceBits plus its place among the changes
// of that revision, so that every change has a number of its own, and every server of the
// cluster gives it the same one: a client's revision means the same on any of them. The state
// at etcd revision R is numbered R times 2^kPlaceBits plus kPlaceLast, above each of its
// changes. (The places of a revision with more than kPlaceLast changes, which only a lease
// with more keys than the default entry bound could bring, end at kPlaceLast together.)
//
// A watch that etcd ends (the revisions it was to replay compacted away, or cancelled), or
// whose stream cannot be kept: the entries are loaded again, the watch goes on from there, and
// on_reload runs with the revision loaded, so that the service can make its clients start
// afresh. The writes waiting for their revision then count as seen.
//
// Single-threaded, on the dispatcher.
#ifndef QXNS_SERVER_ETCD_BACKEND_H
#define QXNS_SERVER_ETCD_BACKEND_H

#include "backend.h"
#include "etcd/etcd_client.h"

#include <chrono>
#include <qxp/dispatcher.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class EtcdBackend : public NsBackend {
 public:
  // kMarkAfterMs: how long a fence waits for the watch before the mark is written (the
  // changes of the other name servers come well within it).
  static constexpr unsigned kMarkAfterMs = 5;
  // Writes under way: kCalls calls count at a time; one under way longer than kSlowMs no longer
  // counts.
  static constexpr std::size_t kCalls = 2;
  static constexpr unsigned kSlowMs = 50;
  // The numbering of the changes (above).
  static constexpr unsigned kPlaceBits = 20;
  static constexpr std::uint64_t kPlaceLast = (std::uint64_t(1) << kPlaceBits) - 1;
  static std::uint64_t number(std::uint64_t etcd_revision, std::uint64_t place) {
    return (etcd_revision << kPlaceBits) | (place < kPlaceLast ? place : kPlaceLast);
  }

  struct Options {
    EtcdOptions etcd;
    std::string prefix = "/qxns/entries/";
    std::int64_t lease_ttl = 10;  // seconds
    std::size_t max_entries = 1000000;
    // The most writes of one transaction (etcd refuses more than its --max-txn-ops, 128 by
    // default) and of its bytes of keys and values (its --max-request-bytes: 1.5 MiB).
    std::size_t txn_ops = 128;
    std::size_t txn_bytes = 1 << 20;
  };

  // open: connects, takes the lease, loads the entries and starts the watch; null, with the
  // reason in *why, when any of it fails within the deadline.
  static std::unique_ptr<EtcdBackend> open(const Options& options, std::string* why);
  // The destructor ends the lease (waiting for etcd at most the deadline), so that the
  // volatile entries stored through this server go at once.
  ~EtcdBackend() override;

  const NsEntries& entries() const override { return entries_; }
  bool failed() const override { return false; }  // reads go on from memory whatever etcd does
  // state: "unreachable" while etcd does not answer this server's questions (reads are then
  // answered from memory), "ok" otherwise.
  const char* state() const override { return fence_failing_ ? "unreachable" : "ok"; }
  std::uint64_t store_revision() const override { return applied_; }
  bool shared() const override { return true; }
  std::uint64_t first_revision() const override { return number(first_revision_, kPlaceLast); }
  bool stage(std::uint64_t client, I32 invoke_id, bool confirmed, const Oid& title, const NsSide* after,
             bool if_absent) override;
  void finish() override;
  // Read fences: etcd is asked for its current revision (a linearizable read), one question
  // for every fence asked for before it left; a fence passes once the watch has brought that
  // revision. The cluster's revision also moves with keys outside the prefix (another
  // application, another prefix), whose changes the watch never brings: when the watch has
  // not reached a fence's revision kMarkAfterMs after etcd answered, the server writes the mark
  // key, and the fence passes once the watch brings the mark, whose revision is above it (the
  // watch brings the changes under the prefix in revision order). Without an answer in time (no
  // majority) the fences pass, and while etcd does not answer the next ones pass at once: the
  // reads are answered from memory, as current as the watch left it when etcd stopped
  // answering this server.
  std::uint64_t read_fence() override;
  bool passed(std::uint64_t ticket) const override { return ticket <= fence_passed_; }
  void set_on_fence(std::function<void()> on_fence) override { on_fence_ = std::move(on_fence); }

  // on_reload: runs once the entries were loaded again, with the number of the state loaded.
  void set_on_reload(std::function<void(std::uint64_t revision)> f) { on_reload_ = std::move(f); }
  // applied: the revision of the last change the watch brought (or of the load).
  std::uint64_t applied() const { return applied_; }
  std::int64_t lease() const { return lease_; }
  // key_of: the etcd key of `title`.
  std::string key_of(const Oid& title) const;

 private:
  struct Pending {
    std::uint64_t seq = 0;
    std::chrono::steady_clock::time_point staged;
    std::string key;
    NsWrite write;
    bool answered = false;    // etcd answered
    bool ok = false;          // and made the change
    bool expect_change = false;  // the watch will bring it (a delete of nothing brings none)
    std::uint64_t revision = 0;
    std::string why;
  };
  explicit EtcdBackend(const Options& options);
  bool load(std::string* why);
  // fill: the entries become those of `kvs`; how many keys could not be read.
  std::size_t fill(const std::vector<EtcdKv>& kvs);
  void watch();
  void changes(const std::vector<EtcdEvent>& events);
  void watch_ended(const EtcdWatchEnd& end);
  void reload();
  // Waiting: a write staged and not yet sent, in the order staged.
  struct Waiting {
    std::uint64_t seq;
    EtcdWrite write;
    bool creates;  // a set of a title with no entry
  };
  // Call: one call to etcd under way, with the keys it writes.
  struct Call {
    std::chrono::steady_clock::time_point sent;
    std::vector<std::string> keys;
    std::size_t creates = 0;  // its sets of titles with no entry
    bool counted = true;      // among the kCalls
  };
  // send: the waiting writes that may go, as calls.
  void send();
  // start_call: a call of these writes is under way. end_call: it ended (its writes' answers
  // are in): its place and titles are free, what may be answered is handed back, and the
  // writes that wait are sent.
  std::uint64_t start_call(const std::vector<Waiting>& writes);
  void end_call(std::uint64_t id);
  void arm_slow();
  // answered: etcd's answer to the write `seq`, noted (end_call hands it back when it may be).
  void answered(std::uint64_t seq, const EtcdStatus& status, std::int64_t revision, bool expect_change);
  // hand_back: the writes whose outcome is known, in order; with `all`, also those whose
  // changes the watch has not brought.
  void hand_back(bool all = false);
  EtcdClient::LeaseLost lease_lost();
  void take_lease();
  bool read_key(const EtcdKv& kv, Oid& title, NsSide& side) const;
  void ask_fence();
  void check_fences();
  // behind: the newest fence waits for a revision the watch has not brought.
  bool behind() const { return !fences_.empty() && fences_.back().revision > applied_; }
  void arm_mark();
  void put_mark();
  void fail_fences(const std::string& why);
  bool is_mark(const std::string& key) const { return key == mark_key_; }

  Options options_;
  std::unique_ptr<EtcdClient> client_;
  NsEntries entries_;
  std::function<void(std::uint64_t)> on_reload_;
  std::int64_t lease_ = 0;
  EtcdClient::WatchId watch_ = 0;
  std::uint64_t first_revision_ = 0;
  std::uint64_t applied_ = 0;
  std::deque<Pending> pending_;  // in the order staged
  std::uint64_t next_seq_ = 1;
  std::size_t creating_ = 0;     // sets under way of titles with no entry
  std::deque<Waiting> waiting_;
  std::map<std::uint64_t, Call> calls_;
  std::uint64_t next_call_ = 1;
  std::size_t counted_ = 0;  // calls_ that count
  std::unordered_map<std::string, unsigned> flying_;  // the keys of calls_, with their counts
  Dispatcher::Id slow_timer_ = 0;
  // existed_: for the recent changes, by etcd revision and key, whether the title had an entry
  // before: the answer to a set or delete says so.
  std::map<std::pair<std::uint64_t, std::string>, bool> existed_;
  // The numbering of the changes: the etcd revision of the last change numbered, and how many
  // changes of it were numbered.
  std::uint64_t numbered_revision_ = 0, places_ = 0;
  bool reloading_ = false;
  struct Fence {
    std::uint64_t covers;    // the tickets up to this one
    std::uint64_t revision;  // pass once the watch has brought it
  };
  std::deque<Fence> fences_;
  std::uint64_t fence_asked_ = 0, fence_passed_ = 0;
  bool fence_in_flight_ = false;
  bool fence_failing_ = false;  // the last question went unanswered
  std::string mark_key_;
  Dispatcher::Id mark_timer_ = 0;
  bool mark_in_flight_ = false;
  std::function<void()> on_fence_;
  std::shared_ptr<bool> alive_;
};

#endif  // QXNS_SERVER_ETCD_BACKEND_H
