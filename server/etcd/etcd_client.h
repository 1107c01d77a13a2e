// EtcdClient: the name server's connection to an etcd v3 cluster, for a single-threaded server
// that runs the platform dispatcher.
//
// Transport. One gRPC channel over all the endpoints, with the round_robin policy: it keeps a
// connection to every member that is up and sends each call to the next connected one, so a
// member that goes down costs only the calls that were on it (no connection has to be made
// first), and a member that comes back is connected again within a second. A frozen member
// (its connections open, nothing answered) is found by the channel's keep-alive pings
// (EtcdOptions::keepalive); until then the calls sent to it end at their deadline. Reads and
// lease grants that fail as UNAVAILABLE are tried again, up to three times, on the next
// member; writes are not, since a write whose answer was lost may have been made.
//
// Threads. The calls are asynchronous. gRPC hands the results to a thread of the client, which
// only queues them and wakes the dispatcher through an eventfd; every callback runs on the
// dispatcher thread, from a dispatch round, never inside the call that asked for it. The
// client's methods are called on the dispatcher thread as well. The streams (watches, lease
// keep-alives) are read ahead by that thread, up to 8 MiB of messages a stream beyond what the
// dispatcher has taken, so that messages that come together (etcd sends a watch message for
// every write) reach the dispatcher together, in one round.
//
// Time. Every call has a deadline (EtcdOptions::deadline): an etcd that does not answer in time
// fails the call with DEADLINE_EXCEEDED. The streams (watches, lease keep-alives) are held to
// it too: a watch that is not confirmed in time, or a keep-alive that is not answered in time,
// has its stream replaced.
//
// Errors. An EtcdStatus carries the gRPC status code and a text naming the call, the code and
// etcd's message, e.g. "etcd Put: UNAVAILABLE: etcdserver: no leader". A write that failed
// with DEADLINE_EXCEEDED or UNAVAILABLE may still be made: a member without a majority holds
// it and the cluster applies it once the majority is back. A conditional write (commit with
// if_revision) tried again then sees its own earlier write.
#ifndef QXNS_SERVER_ETCD_CLIENT_H
#define QXNS_SERVER_ETCD_CLIENT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct EtcdOptions {
  std::string endpoints;                     // "HOST:PORT,HOST:PORT,..."
  std::chrono::milliseconds deadline{5000};  // for every call, see above
  // Keys in each response of a range. etcd 3.4 walks the rest of the range for every page (to
  // count it), so small pages make a large range cost the square of its size: a million keys
  // of 100 bytes took 10 s at 10,000 a page, and 3 s at 50,000 (7 MB a page), about what one
  // response of them all takes.
  std::int64_t page_size = 50000;
  // How long a broken watch stream keeps being re-established before the watch ends.
  std::chrono::milliseconds rewatch_for{10000};
  // Keep-alive pings on the connections: how often, when a call or stream is under way (etcd
  // refuses pings more often than every 5 s). An unanswered ping (within `deadline`) closes the
  // connection to that member.
  std::chrono::milliseconds keepalive{10000};
};

// EtcdStatus: success (code 0), or a gRPC status code and a text saying what failed.
struct EtcdStatus {
  int code = 0;
  std::string text;
  bool ok() const { return code == 0; }
};

// EtcdKv: one key as etcd holds it. The revisions are the cluster's: create_revision when the
// key was created, mod_revision when it was last changed; version counts its changes since it
// was created; lease is the lease it goes with (0: none).
struct EtcdKv {
  std::string key;
  std::string value;
  std::int64_t create_revision = 0;
  std::int64_t mod_revision = 0;
  std::int64_t version = 0;
  std::int64_t lease = 0;
};

// EtcdEvent: one change seen by a watch. For a deletion, kv holds the key and the revision of
// the deletion (mod_revision). `prev` is the key before the change, when the watch asked for
// it and etcd still had it (has_prev).
struct EtcdEvent {
  bool deleted = false;
  EtcdKv kv;
  bool has_prev = false;
  EtcdKv prev;
};

// EtcdWrite: one write of a transaction. With if_revision -1 it is made unconditionally;
// with 0 only when the key does not exist; with a revision N > 0 only when the key's
// mod_revision is N. All the writes of one commit() are made together or none is.
struct EtcdWrite {
  bool remove = false;  // a deletion of `key`, else a put of value (attached to lease, 0: none)
  std::string key;
  std::string value;
  std::int64_t lease = 0;
  std::int64_t if_revision = -1;

  static EtcdWrite put(std::string key, std::string value, std::int64_t lease = 0);
  static EtcdWrite put_if_absent(std::string key, std::string value, std::int64_t lease = 0);
  static EtcdWrite del(std::string key);
};

// EtcdTxnResult: whether the writes were made, at which revision (the cluster's revision after
// them, or when they were refused, the one at which the conditions were checked). When they
// were made, `deleted` holds for each write, in order, how many keys it deleted (0 for a put);
// when they were refused, `found` holds the conditioned keys that exist, as they are at that
// revision.
struct EtcdTxnResult {
  bool succeeded = false;
  std::int64_t revision = 0;
  std::vector<std::int64_t> deleted;
  std::vector<EtcdKv> found;
};

// EtcdWatchEnd: why a watch ended. kCompacted: the revisions it was to replay are compacted
// away (compact_revision is the oldest one etcd keeps); the caller reloads and watches again.
// kCancelled: etcd cancelled it (status.text says why). kBroken: its stream broke and could not
// be re-established within EtcdOptions::rewatch_for. next_revision is the revision the watch
// would have gone on from (the last one delivered + 1).
struct EtcdWatchEnd {
  enum Reason { kCompacted, kCancelled, kBroken };
  Reason reason = kBroken;
  std::int64_t compact_revision = 0;
  std::int64_t next_revision = 0;
  EtcdStatus status;
};

class EtcdClient {
 public:
  typedef std::function<void(const EtcdStatus&, std::int64_t revision)> Done;
  typedef std::function<void(const EtcdStatus&, const EtcdTxnResult&)> TxnDone;
  typedef std::function<void(std::vector<EtcdKv>& page)> Page;
  typedef std::function<void(std::int64_t lease, const EtcdStatus&)> LeaseLost;
  typedef std::function<void(const EtcdStatus&, std::int64_t lease, std::int64_t ttl)> Granted;
  typedef std::function<void(const std::vector<EtcdEvent>&)> Events;
  typedef std::function<void(const EtcdWatchEnd&)> WatchEnded;
  typedef std::uint64_t WatchId;  // 0 is never a watch

  // open: a client of the cluster at `options.endpoints`; nullptr with *error set when the
  // endpoints are not a list of HOST:PORT whose hosts resolve (no connection is made yet).
  static std::unique_ptr<EtcdClient> open(const EtcdOptions& options, std::string* error);
  // The destructor cancels every call and watch and stops the lease keep-alives (the leases
  // then expire by their TTL); no callback runs after it. It must not run inside one of the
  // client's callbacks (post it to the dispatcher instead).
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // range_prefix: every key that begins with `prefix` (every key for ""), in key order, in
  // pages of at most page_size keys, all read at the revision of the first: `page` runs for
  // each page, then `done` with that revision. A failure midway (for instance that revision
  // compacted away meanwhile) ends with `done` and the error; the pages seen are then void.
  void range_prefix(const std::string& prefix, Page page, Done done);
  // put: sets `key` (attached to `lease`, 0: none); done gets the revision of the change.
  void put(const std::string& key, const std::string& value, std::int64_t lease, Done done);
  // del: deletes `key`; done gets the revision, and whether the key existed.
  void del(const std::string& key, std::function<void(const EtcdStatus&, std::int64_t revision, bool existed)> done);
  // put_if_absent: sets `key` only when it does not exist; otherwise found[0] is what is there.
  void put_if_absent(const std::string& key, const std::string& value, std::int64_t lease, TxnDone done);
  // commit: the writes in one transaction (see EtcdWrite).
  void commit(std::vector<EtcdWrite> writes, TxnDone done);

  // lease_grant: a lease of `ttl` seconds. Once granted the client keeps it alive on its own
  // (every ttl/3) until lease_revoke, or until it is lost: etcd answers that it expired or
  // was revoked, or it was not renewed within its TTL; `lost` then runs, once.
  void lease_grant(std::int64_t ttl, Granted granted, LeaseLost lost);
  // lease_revoke: ends the lease; its keys are deleted. Its keep-alive stops at once.
  void lease_revoke(std::int64_t lease, std::function<void(const EtcdStatus&)> done);

  // watch_prefix: the changes of the keys that begin with `prefix`, from `start_revision`
  // (inclusive; 0: from now on), with each key's previous state when `prev_kv`. `events` gets
  // them in revision order, a revision's changes together; a broken stream is re-established
  // from the last revision delivered + 1, so nothing is lost or repeated. `ended` runs once,
  // when the watch ends (see EtcdWatchEnd).
  WatchId watch_prefix(const std::string& prefix, std::int64_t start_revision, bool prev_kv,
                       Events events, WatchEnded ended);
  // cancel_watch: no callback of the watch runs after it; unknown or ended ids are ignored.
  void cancel_watch(WatchId id);

  // Synchronous forms for start-up: run dispatch rounds until the call is done (each of its
  // requests bounded by the deadline).
  EtcdStatus range_prefix_sync(const std::string& prefix, std::vector<EtcdKv>* kvs, std::int64_t* revision);
  EtcdStatus lease_grant_sync(std::int64_t ttl, LeaseLost lost, std::int64_t* lease);

  // The gRPC target the endpoints were resolved to ("ipv4:127.0.0.1:2379,...").
  const std::string& target() const;

  struct Impl;

 private:
  explicit EtcdClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// etcd_prefix_end: the end of the range of keys that begin with `prefix` ("\0", every key from
// the prefix on, when no key is past them all).
std::string etcd_prefix_end(const std::string& prefix);

#endif  // QXNS_SERVER_ETCD_CLIENT_H
