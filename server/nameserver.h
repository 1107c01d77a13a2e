// NameServer: the reference name server. It serves the name-service object over TCP (CMIP in
// ROSE PDUs, qxp/cmip_pdu.h) to many clients at once, on the platform dispatcher and in one
// thread, keeps the entries in a store (an SQLite NsStore, store.h, or an etcd cluster shared
// with other name servers, etcd_backend.h), and reports each change to the clients it concerns.
//
// The name-service object:
//   object class     [0] OID 1.3.6.1.4.1.99917.2.2.2.20.3.1
//   object instance  [2] { SET { SEQUENCE { OID 1.3.6.1.4.1.99917.2.2.2.20.7.1,
//                                           GraphicString "qx_nameserver" } } }
//   actions          get ...20.9.1, set ...20.9.2, delete ...20.9.3, list ...20.9.4,
//                    sync ...20.9.6, watch ...20.9.7, add ...20.9.8, entries ...20.9.9
// Both are compared as encoded (the client library sends them in DER). A confirmed M-ACTION
// (operation 7) is answered with a RORS or a ROER; an unconfirmed one (operation 6, the client's
// direct requests) is carried out and never answered, not even with an error.
//
// Actions (action information -> reply information of the RORS):
//   get     SEQUENCE { OID aet }
//           -> [0] { SEQUENCE { OID aet, INTEGER vola, OCTET STRING entry value } } when found,
//              [2] NULL when there is no entry (the client reads every tag but [0] as no_match);
//              the ROER processingFailure while the store has failed.
//   set     SEQUENCE { OID aet, INTEGER vola, GraphicString entry value } (OCTET STRING too)
//           -> INTEGER 0: stored as a new entry; 3: stored, replacing an entry; 1: refused, the
//              argument cannot be read or exceeds the bounds below (the client maps 1 to
//              request_failed). 2 is never sent for a set: the client would read it as no_match.
//   add     as set -> INTEGER 0: stored as a new entry; 4: the title has an entry, which stays
//              (nothing stored); 1: refused as for a set. The store decides in one step, so of
//              adds of one title through any servers of a shared store exactly one stores.
//   delete  SEQUENCE { OID aet }
//           -> INTEGER 0: deleted; 2: there was no such entry; 1: refused as for a set.
//   list    [11] { [0] { OID } }: the titles that begin with the OID's arcs;
//           [11] { [2] { OID } }: the titles whose last arcs are the OID's arcs
//           -> [0] { SET { SEQUENCE { OID aet, INTEGER vola, OCTET STRING value } ... } } in the
//              index order (store.h), an empty SET when nothing matches; [1] NULL when the store
//              has failed (the client reports no_name_service). Any other filter (the [1]
//              any-substring form, an empty or unreadable OID, components beyond the one
//              expected) is answered with the ROER invalidArgumentValue.
//   sync    SEQUENCE { INTEGER revision OPTIONAL, [0] IMPLICIT INTEGER session OPTIONAL,
//                      [1] IMPLICIT INTEGER listTitles OPTIONAL }; listTitles (above 0): the most
//                      titles the client takes in one list answer from now on
//           -> [0] IMPLICIT SEQUENCE { INTEGER current, INTEGER session }: the client is in step;
//              [1] IMPLICIT SEQUENCE { the same }: it is not. See Revisions and resuming.
//   watch   NULL (or no argument) -> NULL: every change is notified to the client from now on,
//           on this connection and those that carry on its session.
//   entries SEQUENCE { [0] IMPLICIT OID after OPTIONAL, [1] IMPLICIT INTEGER max OPTIONAL }
//           (max above 0): every entry, a page at a time, for export and inspection
//           -> [0] { SET { SEQUENCE { OID aet, INTEGER vola, OCTET STRING value } ... },
//                    BOOLEAN more }: the entries whose titles follow `after` in the index order
//              (from the first without it), at most max of them, no more than the client takes
//              in a list and as many as fit max_pdu; more is TRUE when entries follow the page,
//              and the next page is asked for after its last title. An empty SET with more
//              FALSE: no entry follows. [1] NULL while the store has failed. An argument of
//              another shape (an empty or unreadable OID, max 0) is answered with the ROER
//              invalidArgumentValue; an entry that alone exceeds max_pdu (stored under a larger
//              limit) with complexityLimitation. It registers no interest in the titles.
//   update  (...20.9.5) and any other action type: ROER noSuchAction.
// The arguments are read strictly: exactly the components shown, of the types shown; an empty
// OID is not a title.
//
// Status (M-GET, operation 3, always confirmed). An M-GET of the object is answered with a RORS
// holding a GetResult { class, instance, [6] { Attribute ... } }: the attributes the
// attributeIdList asks for, in the order asked (an id asked twice is answered twice), every
// attribute in the order below when the list is absent, none for an empty list. When the list
// names an id that is not below (the local form [1], another arc, the notifications' ...20.8.1),
// the answer is the ROER getListError (7), GetListError { class, instance, [6] { ... } }, whose
// getInfoList answers every id asked for in turn: [1] { id, value } for an attribute, [0] {
// ENUMERATED noSuchAttribute (5), id } for the others. Another class or instance is answered as
// for an action; accessControl, synchronization, scope and filter are accepted and not used (the
// object has no subordinates). A status M-GET waits, like a read, until the client's writes sent
// before it are durable, so that it counts them. Attribute ids are 1.3.6.1.4.1.99917.2.2.2.20.8.N
// in the global form ([0] OID); the figures are those of metrics.h:
//   N   name            value
//   10  version         GraphicString, the server's version ("0.1.0")
//   11  start_time      GeneralizedTime, when the server started (UTC, "20270103185634Z")
//   12  uptime          INTEGER, seconds since then
//   13  entries         INTEGER, entries held
//   14  clients         INTEGER, clients connected
//   15  reads           INTEGER, gets and lists answered
//   16  writes          INTEGER, sets, adds and deletes of clients carried out (stored)
//   17  read_rate       INTEGER, reads per second over the last 10 s (rounded)
//   18  write_rate      INTEGER, writes per second over the last 10 s (rounded)
//   19  batches         INTEGER, batches of writes committed or failed
//   20  batches_failed  INTEGER, of those, failed
//   21  flush_last      INTEGER, microseconds the last batch took from its commit until it was
//                       durable (SQLite: written and flushed to disk; etcd: committed by etcd)
//   22  flush_max       INTEGER, the longest of those
//   23  flush_mean      INTEGER, their mean
//   24  store           GraphicString, "sqlite" or "etcd"
//   25  store_state     GraphicString, "ok"; "failed" (SQLite: reads and writes are refused);
//                       "unreachable" (etcd does not answer: reads are answered from memory)
//   26  store_revision  INTEGER, with etcd the revision its watch has brought; 0 with SQLite
//   27  revision        INTEGER, the revision of the last change notified
//   28  resumes_refused INTEGER, resumes that could not leave the client in step
//   29  clients_cut_off INTEGER, clients cut off (stalled, too many requests, to make room,
//                       the store loaded again)
//
// Errors (ROER error values, X.711): noSuchObjectClass 0 (parameter: the class received),
// noSuchObjectInstance 1 (the instance received), accessDenied 2 (a set, add or delete, its
// argument readable or not, from a peer outside allow_write; no parameter; see Access),
// getListError 7 (see Status), noSuchAction 9 (SEQUENCE { class, action
// type }), invalidArgumentValue 15 ([0] { action type, [4] action information }: the get or
// list argument that cannot be read), processingFailure 10 (the store failed, the commit
// holding a set or delete did not succeed, or a set would exceed max_entries; no parameter),
// complexityLimitation 20 (a reply larger than max_pdu, or a list of more titles than the
// client takes: 10000 unless a sync of its connection said otherwise). A PDU that cannot be
// decoded is answered with the RORJ that cmip_reject_for suggests (general problem: badly structured or
// mistyped); an event report that asks for an answer with a RORJ invoke unrecognisedOperation;
// a RORS or ROER (the server sends no confirmed invokes) with a RORJ unrecognisedInvocation; a
// RORJ is ignored. Serving goes on after each.
//
// Access. Peers are told apart by the address the kernel reports for their socket, nothing
// they send: the protocol carries no authentication (and no encryption). A connection from an
// address outside `allow` (every address by default) is closed as soon as it is accepted,
// nothing read from it, and never takes the place of another client. A client outside
// `allow_write` (127.0.0.0/8 by default) is served every read (get, list, sync, watch) but no
// write: its confirmed sets, adds and deletes are answered with accessDenied, the unconfirmed
// ones are dropped, and none is checked against the entries, staged or notified; they take
// their turn among its requests as any other. Each refused connection is logged at warning with
// its peer, and the first refused write of a connection with its peer and title; the
// connection's count of them is logged when it closes, and lines beyond ten a second are
// counted into the next one.
//
// Writes and durability (group commit). A set or delete is checked and its outcome worked out
// against the entries as the writes already accepted will leave them; it then joins the open
// batch. The batch is committed by an event posted when its first write arrives, so the writes
// that arrive in one dispatch round share one transaction. The transaction is written to the
// database's log, and the log is then flushed (fdatasync): in place for a batch of one client's
// writes, in the background through io_uring for a batch of several clients' (where the kernel
// allows io_uring), while the server goes on reading and answering. Up to max_flushes batches
// are flushed at once (the disk overlaps them); beyond that the writes that arrive gather in the
// next batch, which is written and sent to the disk as soon as a flush has ended, ahead of that
// batch's answers. Only once its flush and those of the batches before it have ended are a
// batch's writes answered, in arrival order, each preceded by its change notification (so that a client which
// keeps its cache current from the notifications holds the change when its write is answered,
// and never meets the notification of its own write later, after it has gone on); when the
// commit fails every write of the batch is answered with processingFailure and nothing is
// notified. Reads are answered at once from the store's index, which holds durable state only;
// but a read that comes from a client whose own writes wait in the open batch or in one being
// flushed is held back, with everything the client sends after it, until they are durable: a client reads its
// own writes, and its requests take effect in the order it sent them.
//
// Change notifications. For every change (a set that creates or replaces an entry, a delete
// that removes one; volatile entries too) an unconfirmed M-EVENT-REPORT (operation 0) goes,
// once the change is durable, to every connected client that may hold the entry:
//   - those that fetched the title (a get, whatever its answer) since their session began;
//   - those that listed a prefix or a suffix whose arcs the title begins or ends with;
//   - those that asked for every change (watch), and those whose session fetched more than
//     100000 titles or listed more than 64 patterns (they hear everything instead).
// This is what a client's cache needs: a record comes from a get of its title, and a client
// that takes an uncached title to have no entry asks for every change. Interest only grows
// while a session lasts (a client that dropped a record still hears of it), and a client that
// wrote a title without asking about it does not hear of its own write. The notification:
//   object class and instance as above, event type [6] OID 2.9.3.2.10.1 (attributeValueChange,
//   X.721), event information
//   [8] { SET { SEQUENCE { OID 1.3.6.1.4.1.99917.2.2.2.20.8.1,
//                          [1] { OID aet, INTEGER old vola, OCTET STRING old value | NULL },
//                          [2] { OID aet, INTEGER new vola, OCTET STRING new value | NULL } },
//          [4] IMPLICIT INTEGER revision } }
// [1] carries NULL for a creation (with the new vola), [2] NULL for a deletion (with the old
// vola): the client reads both values as Update, only the new one as Add, no new one as Delete.
// A notification that would not fit max_pdu (an old value stored under a larger limit) is sent
// with both values NULL, which makes the clients drop their cached record. The writers of a
// batch get all its notifications at once, ahead of their answers; a client with no write in the batch
// gets them with its next answer, or notify_hold_ms (2 ms) after the commit at the latest, in
// order always. Clients that write then get one write from each batch of their own rather than
// one from every batch, which is most of what the server spends on a batch.
//
// Revisions and resuming. Every change has a revision: the store's generation (raised by one
// each time the database is opened, kept in it, below 2^24) in the top 24 bits, and a count of
// the changes since that opening below; revisions therefore only rise, across restarts too,
// and one from an earlier run is told by its generation. A notification carries its change's
// revision in the event information after the change ([4], as a notification identifier
// stands; a reader that looks only at the SETs among the first three components steps over it).
// On etcd the revisions are the cluster's, the same on every server and in every run: etcd's
// revision of the change times 2^20 plus its place among the changes of that revision
// (etcd_backend.h), with no generation.
// The server keeps the notifications of the last change_log changes.
//
// Sessions. Each connection carries a session: what the server knows its client may hold. The
// answer to every sync names it, by a random 63-bit number that no other client can guess. A
// client that connects again asks a sync first, giving the last revision it applied (everything
// the server sent it before an answer to a sync counts as applied, so the revision in that
// answer is one) and its session: the session passes to the new connection (a connection the
// server still thinks open is left with a new, empty one), and the client is in step when the
// revision is of this generation, not ahead of the current one, and either nothing changed since
// it, or the log still holds every change after it and no notification was sent to this
// connection yet: the changes after it that the session covers then go to it now, in order,
// ahead of the answer and of anything else. Otherwise (the session is unknown, too, or not
// given) it is not in step, and must drop what it kept from notifications. With a store shared
// by several servers (etcd), whose revisions are the same on all of them, a session this server
// does not know is one another server kept: the client is in step on the same conditions, is sent
// every change after its revision, and hears of every change from then on, since which titles
// it holds only that other server knew. A session whose
// connection ended is kept for five minutes (at most 10000 of them, the oldest forgotten first)
// unless it holds nothing. A sync without a revision asks for the current one (a client's probe
// of a server it has not heard from; the server itself sends nothing unasked but notifications).
//
// Sending. Writes to clients that come together (several in one dispatch round, or while
// others are under way) are handed to at most send_workers io_uring kernel workers (where the
// kernel allows it), which carry out the sends while the server's thread goes on; a lone write
// (one client's answer when nothing else is being sent) is made in place, which is quicker for
// it. With send_poll_ms above 0 the writes go instead to that many submission-polling threads,
// which take them without a system call and poll for more until send_poll_ms have passed
// without any, each keeping a CPU busy meanwhile. Each client has one write under way at a
// time, so its PDUs keep their order.
//
// Keeping pace. The notifications that are held (above) leave only as fast as the writes can
// be made: with the kernel's workers, while fewer than 64 writes are under way; in place, 256 a
// dispatch round. Answers go ahead of them (a lone answer is made in place whatever the
// notifications being written), so that a writer's answer never waits for a whole fan-out to
// thousands of clients; a client whose turn has not come yet gathers the notifications of the
// next changes meanwhile and gets them all in one write. Once held notifications have waited
// for their turn more than 50 ms, the server takes no new set or delete until it has caught up
// (the requests wait; reads go on): the writers go as fast as their changes can reach every
// client concerned, and no client falls ever further behind until its output limit cuts it off.
//
// The parts: protocol.h (requests read, answers and notifications written), pipeline.h
// (batches, commit, flush), fanout.h and outbox.h (notifications, and each client's output in
// order), connections.h (clients and admission, wiring the others), access.h (the address
// lists of who may connect and who may write), metrics.h and metrics_http.h (the figures, and
// their Prometheus endpoint), and this file's NameServer (settings, store, listener, own entry,
// the figures gathered); program.h holds the program.
//
// Clients and limits. Each client is one PduConnection. A client is cut off, without harm to
// the others, when it sends a PDU above max_pdu or breaks the framing (the connection does so),
// when its output queue would exceed max_output because it does not read, or when more than
// max_outstanding of its requests wait (in the open batch or held back), and when it stalls: it
// holds part of a PDU for stall_ms, or has brought no whole PDU stall_ms after connecting.
// When max_clients are connected, the oldest connection that has brought no whole PDU yet is
// cut to make room for a new one; when every one has, the newcomer is refused, each request it
// sends within a second being answered with a RORJ (invoke problem resourceLimitation) before
// it is closed. max_clients is fitted to the process's open-file limit unless set: the limit
// less 128 descriptors (the database, the listener, the connections being refused), at least
// 16; the program raises its soft limit to the hard one first. Every cut and refusal is a
// line of the operational log (log.h), naming the client's address and the reason. Entry
// values are limited to max_value bytes
// and titles to 512 bytes, and max_value is lowered where needed so that a notification carrying
// two values and two titles fits in max_pdu.
//
// Own entry. start() registers the name server's AE title (qx_nameserver, registry id 3,
// instance `instance` (0), on this host: AETGlobals::init in mode 1, which reads the version from
// $QX_INFOSRV_HOME/.version; version 2.40 when there is no such file) as a volatile entry whose
// entity address is the presentation address (class 3, tag 2, "a.b.c.d:port", as create_paddr
// makes it) of the listening socket. When the server listens on every interface the address
// is this host's, as in the AE title. A client's start-up in mode 0 finds the server by it.
#ifndef QXNS_SERVER_NAMESERVER_H
#define QXNS_SERVER_NAMESERVER_H

#include "access.h"
#include "metrics.h"
#include "store.h"

#include <qxp/oid.h>
#include <qxp/types.h>

#include <cstddef>
#include <memory>
#include <string>

// NameServerSettings: what a name server listens on, where it keeps its entries, its bounds.
struct NameServerSettings {
  std::string listen_address = "127.0.0.1";  // dotted IPv4; "0.0.0.0" for every interface
  unsigned port = 5581;                      // 0: a free port, see NameServer::port()
  std::string db_path;                       // empty: nameserver_default_db_path()
  std::size_t max_pdu = 1024u * 1024u;       // largest PDU taken or sent, 4096 at least
  std::size_t max_clients = 0;               // 0: fitted to the open-file limit (above)
  unsigned stall_ms = 10000;                 // a connection's bound for a whole PDU
  std::size_t max_output = 8u * 1024u * 1024u;  // per client; at least max_pdu
  std::size_t max_outstanding = 1024;           // requests of one client waiting
  std::size_t max_entries = 1000000;
  std::size_t max_value = 64u * 1024u;  // bytes of one entry value
  // notify_hold_ms: how long the notifications of a batch may wait for a client that had no
  // write in it (see Change notifications); 0 sends them at once.
  unsigned notify_hold_ms = 2;
  // change_log: the changes kept (their notifications) for clients that resume after losing
  // their connection; 0 keeps none.
  std::size_t change_log = 10000;
  bool register_self = true;            // register the own entry at start
  // background_flush: the database's log is flushed without blocking the server (io_uring),
  // where the kernel allows it; false flushes it in place.
  bool background_flush = true;
  // max_flushes: batches whose flushes may be under way at once (the disk overlaps them); the
  // writes that arrive meanwhile gather in the next batch. Two keep the disk busy while a
  // finished batch is answered; more make smaller batches, whose flushes the disk takes no
  // faster, and cost the server more per write.
  std::size_t max_flushes = 2;
  // send_workers: the io_uring kernel workers that carry out the writes to clients that come
  // together, so that the server's thread goes on meanwhile, where the kernel allows it; 0
  // writes everything in place.
  unsigned send_workers = 2;
  // send_poll_ms: above 0, the writes go to send_workers submission-polling threads instead,
  // each polling until send_poll_ms have passed without a write (and keeping a CPU busy while
  // it polls); 0, the default, wakes the workers for each round's writes.
  unsigned send_poll_ms = 0;
  NsStoreOptions store;
  // store_kind: where the entries live: "sqlite" (db_path, this host only) or "etcd" (an etcd
  // cluster that several name servers share: etcd_endpoints, under etcd_prefix).
  std::string store_kind = "sqlite";
  std::string etcd_endpoints;  // HOST:PORT,HOST:PORT,...
  std::string etcd_prefix = "/qxns/entries/";
  unsigned etcd_timeout_ms = 5000;  // every etcd call's deadline: a write fails after it
  // lease_ttl: with etcd, the seconds for which the volatile entries stored through a name
  // server outlive it when it dies (they go at once when it stops).
  unsigned lease_ttl = 10;
  unsigned instance = 0;  // the own entry's instance number, so that several on one host differ
  // metrics: "a.b.c.d:port" where the figures are served as Prometheus text over HTTP
  // (metrics_http.h; port 0 picks a free one); empty: not served.
  std::string metrics;
  // allow: the peers that may connect (every one unless set); allow_write: those whose sets,
  // adds and deletes are carried out (loopback unless set). See Access.
  AccessList allow = AccessList::any();
  AccessList allow_write = AccessList::loopback();
  // listen_fd: a socket bound and listening already (handed over by a service manager), served
  // on instead of binding listen_address and port, which start() then takes from it; -1: none.
  // The first start() takes it over (the server closes it when it stops).
  int listen_fd = -1;
  // slow_flush_ms: a batch whose writes take longer than this to reach the disk (written and
  // flushed) is logged; 0 logs every batch.
  unsigned slow_flush_ms = 1000;
  // The program's operational log (log.h): the least severe level written, and the file ("":
  // standard error). NameServer itself does not read them; nameserver_serve sets the log up.
  std::string log_level = "notice";
  std::string log_file;
};

// nameserver_fitted_clients: max_clients fitted to the process's open-file limit (see
// Clients and limits).
std::size_t nameserver_fitted_clients();

// nameserver_default_db_path: $STATE_DIRECTORY/nameserver.db (the state directory a service
// manager made for the service: the first of a colon-separated list, when absolute), else
// $XDG_STATE_HOME/qxns/nameserver.db (XDG_STATE_HOME set to an absolute path), otherwise
// $HOME/.local/state/qxns/nameserver.db; "" without any.
std::string nameserver_default_db_path();

class NameServer {
 public:
  // Stats: counters since start().
  struct Stats {
    unsigned long pdus = 0;             // PDUs received
    unsigned long requests = 0;         // M-ACTION invokes carried out or refused
    unsigned long rejects = 0;          // RORJ sent
    unsigned long errors = 0;           // ROER sent
    unsigned long notifications = 0;    // changes notified (one event report each)
    unsigned long batches = 0;          // batches of writes committed or failed
    unsigned long failed_batches = 0;
    unsigned long clients_accepted = 0;
    unsigned long clients_refused = 0;  // over max_clients
    unsigned long clients_denied = 0;   // closed at once: the peer is outside allow
    unsigned long writes_denied = 0;    // sets, adds and deletes refused: the peer is outside allow_write
    // clients_cut_off: for too many requests outstanding, for stalling, or to make room.
    unsigned long clients_cut_off = 0;
    unsigned long clients_stalled = 0;    // of those: part of a PDU held, or none sent, for stall_ms
    unsigned long clients_displaced = 0;  // of those: cut to make room, having sent no whole PDU
    // clients_closed: connections that ended otherwise: closed by the client, or by the
    // connection itself for a framing violation, an oversized PDU or a full output queue.
    unsigned long clients_closed = 0;
    unsigned long resumes = 0;          // syncs from a revision that left the client in step
    unsigned long resumes_refused = 0;  // and those that could not
  };

  explicit NameServer(const NameServerSettings& settings);
  ~NameServer();  // stop()
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // start: opens the store, listens, registers the own entry. False, with the reason and
  // nothing left open, when a setting is out of range, the store cannot be opened or the socket
  // cannot listen. A failure to register the own entry is not fatal: it is logged (log.h) and
  // told by self_title() being empty.
  bool start(std::string* why);
  // stop: commits and answers the open batch, closes every client, the socket and the store.
  void stop();
  bool running() const;

  // The listening port (the one picked when the settings said 0) and the presentation address
  // registered in the own entry ("a.b.c.d:port").
  unsigned port() const;
  const std::string& endpoint() const;
  // listen_address: the dotted IPv4 address listened on ("0.0.0.0" for every interface), as
  // set, or as the socket handed over is bound.
  const std::string& listen_address() const;
  // self_title: the own AE title; empty when it was not registered.
  const Oid& self_title() const;
  const std::string& db_path() const;

  const NsStore& store() const;
  // store_entries: the entries in memory of whichever store the server runs on.
  const NsEntries& store_entries() const;
  // commit_count: transactions committed (a batch of volatile writes needs none).
  unsigned long commit_count() const { return store().commits(); }
  std::size_t client_count() const;
  // value_limit: the bound on entry values in force (max_value, lowered to fit max_pdu).
  std::size_t value_limit() const;
  const Stats& stats() const;
  // status: the figures an M-GET of the object reads (metrics.h), now.
  NsStatus status() const;
  // metrics_port: the port of the Prometheus endpoint; 0 when there is none.
  unsigned metrics_port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

#endif  // QXNS_SERVER_NAMESERVER_H
