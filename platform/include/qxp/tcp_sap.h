// TcpSAP: the message service access point that reaches the name server
// over TCP, carrying CMIP in ROSE PDUs (cmip_pdu.h) on a PduConnection.
#ifndef QXP_TCP_SAP_H
#define QXP_TCP_SAP_H

#include <qxp/cmip_pdu.h>
#include <qxp/dispatcher.h>
#include <qxp/message.h>
#include <qxp/pdu_conn.h>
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

// TcpSAP: sends requests to one peer (the name server) and hands back their
// responses; receives the peer's event reports.
//
// Connection. The first send connects (non-blocking; the connect completes
// through the dispatcher); after the connection drops, the next send
// connects again. Many requests may be outstanding at once; responses are
// matched to requests by invoke id, in whatever order they come.
//
// Several name servers. The address may list several servers; they are tried
// in turn. A connection that cannot be made (refused at once or later, its
// host not found, or not made within its share of timeout_ms: timeout_ms
// divided by the number of addresses) gives way at once to the next address,
// and the requests sent meanwhile, which never left, go out on that one. A
// connection that is lost (closed, reset, failed, or silent for silence_ms)
// is followed, at the next send, by one to the address after it, wrapping
// round; disconnect() leaves the next connection to the same address. When
// every address of a round has failed, the requests waiting end unanswered,
// as with one address, and the next round begins with the next send: a
// server that cannot be reached costs one attempt per round, never a loop.
// Each connection resumes as below, whichever server it reaches.
//
// Results of send with a callback:
//  - FALSE, at once, only when the request cannot be queued: a null
//    message, a message that is not a request or cannot be encoded, a PDU
//    above max_pdu, an invoke id already outstanding, a peer address that
//    cannot be read (of a list: a list that cannot be read, or one none of
//    whose hosts is found), a connection that refuses the PDU (its output queue is
//    over its limit, or it has just failed), or an access point being
//    destroyed. The callback is then never called (the library records its
//    send failure and does not wait).
//  - TRUE otherwise, and the request then ENDS exactly once through its
//    callback, always from inside a dispatcher round (never inside send()):
//    with the response (RORS as kind MK_RESULT, ROER as MK_ERROR, RORJ as
//    MK_REJECT; an error or reject has empty reply_info, which the library
//    maps to its failure results), or with a response that receive_response
//    cannot deliver when no connection can be made (to any address of a
//    round: refused at once or later, or not made in time), when it drops,
//    sends the response unreadable, or when the request's deadline passes.
// A send without callback returns TRUE when the PDU was queued on an open
// (or connecting) connection and FALSE otherwise.
// So every operation that waits in the dispatcher for a request sent here
// ends, and while requests are outstanding the deadline timer keeps the
// dispatcher from running out of sources. All requests share one timer,
// which may stay armed after the last answer until the deadline it was set
// for (it then finds nothing due and is not armed again).
//
// Deadline (`limit` of send): a positive value below 2147483647 is the
// request's deadline in milliseconds; 2147483647 (what the library passes)
// and values below 1 mean the access point's default (timeout_ms). A
// response that arrives after its deadline has an unknown invoke id and is
// dropped (traced on cmip_debug), as is any response no request waits for.
//
// Requests with and without callback: a send with a callback always goes
// out confirmed (unconfirmed is set to 0: m-Action-Confirmed, operation 7),
// a send without one always unconfirmed (unconfirmed set to 1: m-Action,
// operation 6) and fire and forget; its result tells only whether it was
// queued.
//
// Notifications. An M-EVENT-REPORT invoke from the peer is decoded into a
// Message (type MT_EVENT_REPORT) and handed to the event handler; the SAP
// frees the Message when the handler returns. A confirmed report
// (operation 1) is answered with a bare RORS once the handler has returned
// (also when no handler is set). Any other invoke that asks for an answer
// is answered with a reject (unrecognised operation), and so is an invoke
// that cannot be read (the reject cmip_reject_for advises); other
// unreadable input is traced on cmip_debug and dropped, without closing
// the connection (the framing is intact).
//
// Continuity (coherence()). Every change notification of the name server carries its
// revision; the access point remembers the last one it handed to its event handler. The server
// sends a client the changes of the entries it may hold (those it fetched or listed) and names
// the client's session. Each new connection begins with a sync (the name-service object's sync
// action) from that revision, naming that session: the server sends what was missed ahead of
// its answer, and the stream of notifications then continues what came before (current), or
// says it cannot, and the epoch moves on (whatever a cache kept from the notifications must go).
// Without an event handler nothing keeps a cache current, and coherence() is never current.
// all_changes (or want_all_changes()) asks the server for every change, on every connection. A server that does not know the action makes
// every connection after the first move the epoch on. While the connection is down, or its
// sync has not been answered, coherence() is not current. A connection silent for silence_ms
// (a hung server, a network that drops everything) is taken as lost: after probe_ms without a
// word from the server for a third of silence_ms, the access point asks it for its revision (a sync
// of its own). Before it
// answers, coherence() runs one non-blocking dispatch round when the connection was last looked
// at more than refresh_ms ago, so that what already waits in the socket (a notification, the
// connection's end) is seen first.
//
// Destruction. Requests still outstanding end through their callbacks with
// an undeliverable response, from the destructor; sends made meanwhile are
// refused.
class QXP_EXPORT TcpSAP : public MessageSAP {
 public:
  // Settings. from_environment(): QX_NS_ADDRESS "host:port[,host:port...]"
  // (default "127.0.0.1:5581"), QX_NS_TIMEOUT_MS (default 30000), QX_NS_MAX_PDU
  // bytes (default 1 MiB), QX_NS_SILENCE_MS (default 15000), QX_NS_REFRESH_MS
  // (default 5); a value that is not a positive number keeps the default.
  struct Settings {
    // address: the name servers, in the order they are tried, as parse_addresses reads them. A
    // list that cannot be read makes every send fail at once, as an unreadable address does.
    std::string address = "127.0.0.1:5581";
    int timeout_ms = 30000;
    std::size_t max_pdu = 1024u * 1024u;
    // max_output: bytes that may wait unsent before the peer is given up.
    std::size_t max_output = 8u * 1024u * 1024u;
    // silence_ms: a connection that brings nothing for this long is lost; the server is asked
    // for a word after a third of it.
    int silence_ms = 15000;
    // refresh_ms: coherence() looks at the connection first when it was last looked at more
    // than this long ago (told by the coarse monotonic clock: up to a kernel tick later).
    int refresh_ms = 5;
    // all_changes: the notifications of every change, not only of the entries fetched or listed.
    bool all_changes = false;
    // list_titles: the most titles this client takes in one list answer, told to the server (0
    // tells nothing: the server then sends at most 10000). The name-service library takes any
    // number that fits a PDU.
    std::uint64_t list_titles = 2147483647;
    static Settings from_environment();
  };
  // Stats: counts since the access point was made.
  struct Stats {
    unsigned long resumes = 0;          // syncs that found the stream continued
    unsigned long resumes_refused = 0;  // syncs that could not continue it (the epoch moved)
    unsigned long losses = 0;           // connections in step lost, silence included
    unsigned long probes = 0;           // words asked of a silent server
    unsigned long moves = 0;            // streams begun with another server than the last one
  };

  typedef std::function<void(Message& event)> EventHandler;

  explicit TcpSAP(const Settings& settings = Settings::from_environment());
  ~TcpSAP() override;

  // parse_addresses: the items of "host:port[,host:port...]", in order; spaces after a comma
  // are skipped. Each item must be host:port with a port 1 to 65535 (hosts are looked up only
  // when connecting, by tcp_parse_endpoint). False, `items` unchanged, with `why` naming the
  // item, for an empty list, an empty item or an item of another form; the reasons for a single
  // address are tcp_parse_endpoint's.
  static bool parse_addresses(const std::string& text, std::vector<std::string>& items,
                              std::string* why = nullptr);

  // set_event_handler: receives every event report; null drops them.
  void set_event_handler(EventHandler handler) { on_event_ = std::move(handler); }

  // MessageSAP
  char send(Message* msg, I32 limit = 2147483647) override;
  char send(Message* msg, const Callback& cb, I32 limit = 2147483647) override;

  // disconnect: closes the connection; outstanding requests end as for a
  // dropped connection (from a dispatcher round).
  void disconnect();

  const Settings& settings() const { return settings_; }
  // connected: a connection is open (possibly still connecting).
  bool connected() const;
  // outstanding: requests sent with a callback that have not ended yet.
  std::size_t outstanding() const { return pending_.size() + failing_.size(); }
  // connect_count: connections started so far.
  unsigned connect_count() const { return connects_; }
  // last_close_reason: why the last connection closed ("" if none did).
  const std::string& last_close_reason() const { return last_close_; }
  // server: the address of the connection open or being made, else of the last one tried;
  // before any, the first address (the whole setting when it cannot be read).
  const std::string& server() const;

  Coherence coherence() override;
  void want_all_changes() override;
  const Stats& stats() const { return stats_; }
  // revision: the last revision handed to the event handler or told by a sync (0: none).
  std::uint64_t revision() const { return revision_; }

 private:
  typedef std::chrono::steady_clock Clock;
  struct Pending {
    Callback cb;
    Clock::time_point deadline;
    unsigned long serial;  // which request of this invoke id
  };
  char queue(Message* msg, const Callback* cb, I32 limit);
  // ensure_connection: 1 with a connection open or connecting, 0 when it
  // cannot be made now (`why` says so), -1 when the address is unreadable.
  // `now`: the time the request is being sent.
  int ensure_connection(std::string& why, Clock::time_point now);
  // connect_round: tries up to `attempts` addresses from next_ on, each refused at once
  // giving way to the next; the result as for ensure_connection (-1 only when no address tried
  // could be read).
  int connect_round(std::size_t attempts, std::string& why, Clock::time_point now);
  // Unsent: a PDU queued on a connection whose connect has not completed; a confirmed
  // request's invoke id and the serial of its Pending tell whether it still waits.
  struct Unsent {
    DataUnit pdu;
    bool confirmed;
    I32 id;
    unsigned long serial;
  };
  // unmade: the connection closed before its connect completed, for `reason`: the next
  // address of the round takes what was queued on it; false when the round is over.
  bool unmade(const std::string& reason);
  void on_pdu(const DataUnit& pdu);
  void on_closed(const std::string& reason);
  // Deadlines: one dispatcher timer, armed for the earliest deadline of the requests waiting
  // (or earlier: a request answered in time leaves it armed, and when it fires it finds nothing
  // due and is armed again for the next deadline, if any), so that a request costs no timer of
  // its own. arm_deadline arms it for `when` unless it is armed for then or earlier.
  void arm_deadline(Clock::time_point when);
  void on_deadlines();
  // An answer goes out only on the connection its invoke came by, named by
  // its number (connect_count() when it was made).
  void handle_invoke(Message* msg, unsigned from);
  void answer(Message* reply, unsigned to);
  // fail_all: every request waiting for a response is to end unanswered.
  void fail_all(const std::string& reason);
  // The continuity of the stream: the sync that begins a connection or asks a silent server
  // for a word, its answer, the probe timer, and a connection given up as silent.
  void send_sync(bool resume);
  void send_watch();
  void on_sync_answer(const Message& answer);
  void arm_probe();
  void on_probe();
  void lose(const std::string& reason);
  void schedule_failures();
  void deliver_failures();

  Settings settings_;
  std::vector<std::string> addresses_;  // the items of settings_.address (none: unreadable)
  std::string address_error_;           // why settings_.address cannot be read
  std::size_t current_ = 0;             // the address of the connection, or of the last tried
  std::size_t next_ = 0;                // where the next round begins
  std::size_t round_left_ = 0;          // addresses the round under way has still to try
  std::string served_;                  // the server whose stream began last ("" none yet)
  std::vector<Unsent> unsent_;          // queued while the connection is connecting
  unsigned long serials_ = 0;
  EventHandler on_event_;
  std::unique_ptr<PduConnection> conn_;
  std::map<I32, Pending> pending_;   // invoke id -> waiting request
  std::deque<Callback> failing_;     // requests ending with an undeliverable response
  Dispatcher::Id failing_post_ = 0;
  unsigned connects_ = 0;
  std::string last_close_;
  // When the last PDU arrived (see ensure_connection).
  std::chrono::steady_clock::time_point last_heard_{};
  Dispatcher::Id deadline_timer_ = 0;
  Clock::time_point deadline_at_{};  // when the armed deadline timer fires
  bool destroying_ = false;
  std::uint64_t revision_ = 0;
  bool has_revision_ = false;
  std::uint32_t epoch_ = 0;
  bool in_step_ = false;      // this connection's stream continues what came before
  std::uint64_t session_ = 0;  // the session the server named (0: none yet)
  I32 sync_id_ = 0;           // the sync under way (0: none)
  bool sync_resumes_ = false;  // it resumes from revision_
  bool started_ = false;      // a connection's stream began (its sync was answered) once
  Clock::time_point last_looked_{};
  Dispatcher::Id probe_timer_ = 0;
  Stats stats_;
  std::shared_ptr<bool> alive_;
};

#endif  // QXP_TCP_SAP_H
