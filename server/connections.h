// Connections: the name server's clients. It accepts each connection (or refuses it beyond
// max_clients), reads each client's requests with the protocol and carries them out in the
// order sent: reads are answered from the store, writes go to the write pipeline, and the
// pipeline's durable outcomes come back through its callback to be notified (Fanout) and
// answered. It wires the other parts and is the only one that calls them: the protocol is
// pure, the pipeline knows no connection, the fan-out knows only outboxes.
//
// A connection must bring whole PDUs: one that holds part of a PDU for stall_ms, or that has
// brought no whole PDU stall_ms after it connected, is cut off. When max_clients are connected
// the oldest that has brought no whole PDU yet is cut to make room; when every one has, the
// newcomer is refused: each request it sends within a second is answered with a RORJ (invoke
// problem resourceLimitation) before it is closed (up to max_refusing such connections at
// once; beyond, it is closed at once).
//
// Access. A connection from a peer outside options.allow is closed as soon as it is accepted,
// before anything is read from it (and before it could take the place of another at
// max_clients). A peer outside options.allow_write may read (get, list, sync, watch) but not
// write: its confirmed sets, adds and deletes are answered with the ROER accessDenied, the
// unconfirmed ones are dropped, and none of them reaches the pipeline. Both are decided by the
// socket's peer address (access.h). Each refused connection is logged at warning, and the first
// refused write of each connection; the further refusals of a connection are counted and told
// when it closes; the lines of either kind beyond ten a second are left out and counted.
//
// A client reads its own writes: a read (or a sync) that comes while writes of the client are
// not yet durable is held back, with everything the client sends after it, until they are. A client
// is cut off when more than max_outstanding of its requests wait (staged or held back); its
// connection closes it for a PDU above max_pdu, a broken framing or output over max_output.
#ifndef QXNS_SERVER_CONNECTIONS_H
#define QXNS_SERVER_CONNECTIONS_H

#include "access.h"
#include "fanout.h"
#include "log.h"
#include "outbox.h"
#include "pipeline.h"
#include "protocol.h"
#include "store.h"

#include <qxp/dataunit.h>
#include <qxp/dispatcher.h>
#include <qxp/pdu_conn.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

class Connections {
 public:
  struct Options {
    std::size_t max_pdu = 1024u * 1024u;
    std::size_t max_clients = 256;
    std::size_t max_output = 8u * 1024u * 1024u;
    std::size_t max_outstanding = 1024;
    std::size_t value_limit = 64u * 1024u;
    unsigned notify_hold_ms = 2;
    std::size_t change_log = 10000;  // changes kept for clients that resume
    int stall_ms = 10000;
    std::size_t max_refusing = 64;
    AccessList allow = AccessList::any();             // peers that may connect
    AccessList allow_write = AccessList::loopback();  // peers that may set, add and delete
    WritePipeline::Options pipeline;
  };
  // Counts since the service began.
  struct Counts {
    unsigned long pdus = 0;
    unsigned long requests = 0;
    unsigned long clients_accepted = 0;
    unsigned long clients_refused = 0;
    unsigned long clients_denied = 0;  // closed at once: the peer is outside options.allow
    unsigned long writes_denied = 0;   // sets, adds and deletes of peers outside options.allow_write
    unsigned long clients_cut_off = 0;
    unsigned long clients_stalled = 0;    // of those cut off: they held back a PDU or never sent one
    unsigned long clients_displaced = 0;  // of those cut off: to make room, having sent no PDU
    unsigned long clients_closed = 0;
    unsigned long resumes = 0;          // syncs from a revision that left the client in step
    unsigned long resumes_refused = 0;  // and those that could not
    unsigned long reads = 0;            // gets and lists answered
    unsigned long writes = 0;           // clients' sets, adds and deletes stored
  };

  // The store must be open and outlive the service, which writes to it through a pipeline of
  // its own (options.pipeline); `writer`, when given, carries the clients' writes (it must
  // outlive the service too), and the fan-out keeps pace with it.
  Connections(const Options& options, NsStore& store, SendRing* writer);
  // The same over another backend (outliving the service; options.pipeline unused).
  Connections(const Options& options, NsBackend& backend, SendRing* writer);
  ~Connections();  // stop()
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // accept: a connection the listener took (the service owns `fd` from here on).
  void accept(int fd, const std::string& peer);
  // stop: every write taken is committed and answered, what is held is sent, and every client
  // is closed.
  void stop();
  // reloaded: the backend loaded its state again at `revision`, past changes that were never
  // notified: every client is cut off, to resume afresh (and drop what it cached).
  void reloaded(std::uint64_t revision);

  // set_status_source: what answers an M-GET of the object (metrics.h); without one the
  // figures are all 0.
  void set_status_source(std::function<NsStatus()> source) { status_source_ = std::move(source); }

  std::size_t client_count() const { return clients_.size(); }
  const Counts& counts() const { return counts_; }
  const NsProtocol& protocol() const { return protocol_; }
  const NsBackend& backend() const { return backend_; }
  const Fanout& fanout() const { return fanout_; }

 private:
  Connections(const Options& options, std::unique_ptr<WritePipeline> own, NsBackend* backend, SendRing* writer);

  struct Client {
    std::uint64_t id = 0;
    std::string peer;
    std::unique_ptr<PduConnection> conn;
    std::unique_ptr<Outbox> outbox;  // destroyed before the connection
    // Requests held back: the read that waits for this client's writes to be durable, and
    // everything after it.
    std::deque<NsRequest> backlog;
    std::size_t writes = 0;  // staged and not yet durable
    std::chrono::steady_clock::time_point since;  // when it connected
    unsigned long pdus = 0;                       // whole PDUs it brought
    std::uint64_t list_titles = NsProtocol::kMaxListTitles;  // the most titles it takes in a list
    bool blocked = false;
    bool wrote = false;  // a write of this client is in the batch being answered
    bool may_write = false;            // its peer is in options.allow_write
    unsigned long writes_denied = 0;   // its writes refused for that
  };
  Client* find(std::uint64_t id) {
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second.get();
  }
  // refuse: a connection there is no room for (see above).
  void refuse(int fd, const std::string& peer);
  // deny: a connection from a peer outside options.allow, closed.
  void deny(int fd, const std::string& peer);
  // deny_write: a write of a client outside options.allow_write, refused.
  void deny_write(Client& c, const NsRequest& r);
  // log_denied_writes: the count of a closing client's refused writes beyond the first.
  void log_denied_writes(const Client& c);
  // sweep: cuts off the connections that stalled; runs every quarter of stall_ms while there
  // are clients.
  void sweep();
  void arm_sweep();
  void closed(std::uint64_t id, const std::string& reason);
  // cut_off: closes the client's connection, logged at `level` with `reason`.
  void cut_off(std::uint64_t id, const std::string& reason, nslog::Level level = nslog::Level::warning);
  void remove(std::map<std::uint64_t, std::unique_ptr<Client>>::iterator it);
  void on_pdu(Client& c, const DataUnit& pdu);
  void handle(Client& c, NsRequest r);
  void drain(Client& c);
  void answer_get(Client& c, const NsRequest& r);
  void answer_list(Client& c, const NsRequest& r);
  void answer_entries(Client& c, const NsRequest& r);
  void stage(Client& c, const NsRequest& r);
  void answer_sync(Client& c, const NsRequest& r);
  void answer_watch(Client& c, const NsRequest& r);
  void answer_status(Client& c, const NsRequest& r);
  void durable(const std::vector<NsWrite>& writes, bool stored);
  // release_held_back: the held-back clients whose wait is over go on with their requests.
  void release_held_back();
  // send: `pdu` (nothing when empty) to `c` now, after what its outbox holds.
  void send(Client& c, const DataUnit& pdu);

  Options options_;
  SendRing* writer_;
  NsProtocol protocol_;
  std::unique_ptr<WritePipeline> own_pipeline_;  // over the store given, if one was
  NsBackend& backend_;
  Fanout fanout_;
  std::map<std::uint64_t, std::unique_ptr<Client>> clients_;  // in the order they connected
  std::map<std::uint64_t, std::unique_ptr<PduConnection>> refusing_;
  std::set<std::uint64_t> held_back_;  // clients with requests held back, in the order they connected
  std::uint64_t next_client_ = 1;
  Dispatcher::Id sweep_timer_ = 0;
  Counts counts_;
  std::function<NsStatus()> status_source_;
  RefusalBudget denial_lines_;  // the log lines of refused connections and writes
  std::shared_ptr<bool> alive_;
};

#endif  // QXNS_SERVER_CONNECTIONS_H
