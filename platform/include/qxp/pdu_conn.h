// PduConnection: a framed, non-blocking TCP connection driven by the
// dispatcher; and the socket helpers both ends use (tcp_listen, tcp_accept,
// tcp_connect, TcpListener).
//
// Framing. A PDU is one BER value (X.690) whose outer identifier is a single
// octet (tag number below 31, as every ROSE APDU has) and whose outer length
// is definite: the stream is cut at the end of each such value, found from
// its header alone. A PDU whose header declares more than PduLimits::max_pdu
// bytes is refused as soon as the header has arrived, before its contents
// are waited for, and the connection is closed: a peer that sends it is
// misbehaving. An indefinite outer length and an outer identifier in the
// high-tag-number form are refused the same way. Only the outer header is
// read here; what is inside a PDU is the codec's business (cmip_pdu.h).
//
// Re-entrancy. Callbacks run inside dispatcher rounds, and on_pdu may itself
// run nested rounds (a client waits for a response inside a callback),
// during which the same socket becomes readable again or the connection
// closes. The connection therefore takes each complete PDU out of its
// buffer before delivering it, posts a dispatcher event whenever complete
// PDUs remain buffered (so that a nested round delivers them, in order,
// even when no new bytes arrive), and checks after every callback whether
// it still exists and is still open. A callback may destroy the connection.
//
// Input is read only while less than max_pdu + 64 KiB is buffered (a
// callback that waits in nested rounds lets the buffer fill), so a peer
// cannot make a connection hold more than about max_pdu + 128 KiB of input;
// beyond that the socket is left unread and TCP holds the peer back.
//
// Signals and errors: writes use MSG_NOSIGNAL (a peer that has gone away
// never raises SIGPIPE); EINTR is retried and EAGAIN waits for the
// dispatcher; TCP_NODELAY is set on every socket these helpers make.
#ifndef QXP_PDU_CONN_H
#define QXP_PDU_CONN_H

#include <qxp/dataunit.h>
#include <qxp/dispatcher.h>
#include <qxp/types.h>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// PduLimits: the bounds of one connection.
struct PduLimits {
  // max_pdu: the largest PDU accepted, whole encoding (header included).
  std::size_t max_pdu = 1024u * 1024u;
  // max_output: bytes that may wait in the output queue. A send that would
  // exceed it closes the connection (the peer does not read). With a writer
  // (set_writer) and a write under way, what that write's socket takes is not
  // known yet: the queue is judged once the write has ended, after the socket
  // has taken what it can.
  std::size_t max_output = 8u * 1024u * 1024u;
  // connect_timeout_ms: for a connection made while its connect is in
  // progress, how long the connect may take before the connection closes
  // with "connect timed out"; 0 waits as long as the system does.
  int connect_timeout_ms = 0;
};

// PduWriter: carries out a connection's writes away from its thread (a server hands them to
// the kernel's own workers), so that the thread goes on while the kernel sends. A connection
// given a writer has at most one write under way; its PDUs stay in order.
class QXP_EXPORT PduWriter {
 public:
  static constexpr int kMaxIov = 64;
  // Write: one sendmsg(2) under way. The connection fills it and keeps it from one write to
  // the next; the writer uses it from start() until it calls done(ctx, result), or, once
  // abandoned, owns it and deletes it.
  struct Write {
    int fd = -1;
    struct iovec iov[kMaxIov];
    struct msghdr mh {};
    int count = 0;                 // iovecs in use: the front PDUs of the connection's queue
    std::vector<DataUnit> parts;   // abandoned: holds the bytes the iovecs point into
    // done: the result, bytes written or -errno; run from a dispatcher round.
    void (*done)(void* ctx, ssize_t result) = nullptr;
    void* ctx = nullptr;
    bool abandoned = false;  // the writer closes fd once the write has ended, then deletes it
    unsigned mark = 0;       // the writer's own, from start() to the end
  };
  virtual ~PduWriter();
  // start: begins `w`; false when it cannot now, and the connection then writes in place.
  // The write must not wait for room in the socket: a full socket ends it with -EAGAIN (the
  // connection then waits for POLLOUT).
  virtual bool start(Write* w) = 0;
  // abandon: the connection closes with `w` under way and hands it over (its bytes moved into
  // w->parts). Its callback is not run; the writer ends or cancels the write, then closes
  // w->fd, so that the descriptor's number is not reused while a write still names it.
  virtual void abandon(Write* w) = 0;
};

// PduConnection: owns a connected (or connecting) socket, registers it with
// the dispatcher (POLLIN while open, POLLOUT only while output is queued or
// the connect is in progress) and cuts its input into PDUs.
//
// Closing. The connection closes when the peer closes or resets it (after
// the complete PDUs already received have been delivered), on a framing
// violation, when the output queue would exceed its limit, on a socket
// error, or when the connect fails or times out; on_closed then runs once
// with the reason, always from inside a dispatcher round, never inside a
// call the owner makes (a closure detected inside send() is reported by a
// posted event). close() by the owner and the destructor close without
// calling on_closed. Once closed, the socket has been closed and removed
// from the dispatcher; the object stays usable for its observers.
class QXP_EXPORT PduConnection {
 public:
  // on_pdu: one complete PDU (a copy of its bytes, tag and length included).
  typedef std::function<void(const DataUnit& pdu)> PduHandler;
  typedef std::function<void(const std::string& reason)> CloseHandler;

  // PduConnection: takes over `fd` (made non-blocking here). With
  // `connecting` true the fd's non-blocking connect is still in progress
  // (tcp_connect said so): PDUs sent meanwhile are queued and written once
  // the connect completes. A negative fd gives a connection that is closed
  // from the start (close_reason "no socket"); on_closed is not called for
  // it.
  PduConnection(int fd, bool connecting, PduHandler on_pdu, CloseHandler on_closed,
                const PduLimits& limits = PduLimits());
  ~PduConnection();
  PduConnection(const PduConnection&) = delete;
  PduConnection& operator=(const PduConnection&) = delete;

  // send: queues one PDU for writing (written at once when the socket takes
  // it). False, the PDU not sent, when the PDU is empty or above max_pdu
  // (the connection stays open), when the connection is closed or its peer
  // has finished, or when it closes because of this send (the output queue
  // limit would be exceeded, or the write failed; on_closed then follows
  // from a dispatcher round).
  bool send(const DataUnit& pdu);
  // close: closes at once, dropping queued output; on_closed is not called.
  void close(const std::string& reason = "closed locally");
  // cork, uncork: between them send() only queues (its checks and limits apply as always);
  // the last uncork() writes what was queued, as few system calls as the socket allows, so
  // that many PDUs for one peer (a burst of notifications) leave together. Corks nest.
  void cork() { ++corks_; }
  void uncork();
  bool corked() const { return corks_ != 0; }
  // set_writer: the writes go through `writer` (which must outlive the connection), or are
  // made in place with null (the default).
  void set_writer(PduWriter* writer) { writer_ = writer; }

  bool is_open() const { return fd_ >= 0; }
  bool connecting() const { return connecting_; }
  int fd() const { return fd_; }
  const PduLimits& limits() const { return limits_; }
  // close_reason: why the connection closed; empty while open.
  const std::string& close_reason() const { return close_reason_; }
  // output_queued: bytes accepted by send() and not yet written.
  std::size_t output_queued() const { return out_bytes_; }
  // input_buffered: bytes read and not yet delivered as PDUs.
  std::size_t input_buffered() const { return inbuf_.size(); }
  // partial_since: since when the input has held part of a PDU (the bytes after the last
  // whole one), as the dispatcher round that first left them over saw it; meaningful while
  // partial() holds.
  bool partial() const { return partial_; }
  std::chrono::steady_clock::time_point partial_since() const { return partial_since_; }

 private:
  struct Handlers {
    PduHandler on_pdu;
    CloseHandler on_closed;
  };
  void register_fd();
  void on_event(short revents);
  void finish_connect();
  void read_input();
  void end_input(const std::string& reason);
  bool flush(bool from_owner);
  bool write_in_place(bool from_owner);
  // gather: points up to PduWriter::kMaxIov iovecs at the queued output, from the unwritten
  // part of the first PDU on; how many.
  int gather(struct iovec* iov) const;
  bool start_write();
  void write_done(ssize_t result);
  static void write_done_cb(void* self, ssize_t result);
  void consume(std::size_t written);
  void release_fd();
  void deliver_buffered();
  // take_pdu: 1 with the head PDU taken out of the buffer, 0 when no
  // complete PDU is buffered, -1 when the head violates the framing (the
  // connection is then closed and on_closed has run).
  int take_pdu(DataUnit& pdu);
  bool input_full() const;
  void schedule_drain();
  void update_events();
  void shut(const std::string& reason, bool notify, bool from_owner);

  int fd_;
  bool connecting_;
  bool peer_done_ = false;  // end of input seen (EOF or read error): closing once drained
  bool partial_ = false;    // part of a PDU left over since partial_since_
  std::chrono::steady_clock::time_point partial_since_;
  bool parked_ = false;     // off the dispatcher while the input buffer is full and the peer hung up
  std::string peer_done_reason_;
  std::shared_ptr<const Handlers> handlers_;  // copied by each call, so a callback may destroy this
  PduLimits limits_;
  Dispatcher::Id fd_id_ = 0;
  short fd_events_ = 0;  // what fd_id_ waits for
  Dispatcher::Id drain_id_ = 0;
  Dispatcher::Id connect_timer_ = 0;
  Dispatcher::Id notify_id_ = 0;
  DataUnit inbuf_;
  std::deque<DataUnit> outq_;
  std::size_t out_off_ = 0;  // bytes of outq_.front() already written
  std::size_t out_bytes_ = 0;
  unsigned corks_ = 0;
  PduWriter* writer_ = nullptr;
  std::unique_ptr<PduWriter::Write> write_;  // kept from one write through writer_ to the next
  PduWriter::Write* writing_ = nullptr;      // write_ while under way
  bool judge_output_ = false;  // over max_output while writing_: judged once it has ended
  std::string close_reason_;
  std::shared_ptr<bool> alive_;  // false once destroyed; held by running callbacks
};

// tcp_listen: a listening socket (non-blocking, close-on-exec, SO_REUSEADDR)
// bound to `bind_addr` (dotted IPv4 text; null or "" for every interface)
// and `port` (0: a free port, see tcp_local_port). -1 on failure, with the
// reason in `*why`.
QXP_EXPORT int tcp_listen(const char* bind_addr, u_short port, int backlog = 128,
                          std::string* why = nullptr);
// tcp_accept: takes one pending connection from a listening socket, made
// non-blocking and close-on-exec with TCP_NODELAY on. -1 when there is none
// to take now (`*why` then empty) or on an error (`*why` says which).
// `peer`, when given, receives the peer's "a.b.c.d:port".
QXP_EXPORT int tcp_accept(int listen_fd, std::string* peer = nullptr, std::string* why = nullptr);
// tcp_connect: starts a non-blocking connection to an IPv4 address
// (network order, as parse_paddr gives it) and port. Returns the fd with
// `*in_progress` true when the connect completes later (give the fd to a
// PduConnection with connecting = true, which finishes it through the
// dispatcher), false when it is already connected. -1 on failure (for
// instance refused at once), with the reason in `*why`. Never blocks.
QXP_EXPORT int tcp_connect(U32 ipv4, u_short port, bool* in_progress, std::string* why = nullptr);
// tcp_parse_endpoint: reads "host:port" (host dotted IPv4 text or a host
// name, looked up with kvt_get_hostent; port 1..65535) into an IPv4 address
// in network order and a port. False, outputs unchanged, with the reason.
QXP_EXPORT bool tcp_parse_endpoint(const char* text, U32& ipv4, u_short& port,
                                   std::string* why = nullptr);
// tcp_local_port: the port a socket is bound to; 0 when it cannot be read.
QXP_EXPORT u_short tcp_local_port(int fd);

// TcpListener: a listening socket registered with the dispatcher; every
// connection accepted is handed to `on_accept` with its fd (which the
// handler then owns, typically giving it to a PduConnection) and the peer's
// "a.b.c.d:port". The handler may destroy the listener.
class QXP_EXPORT TcpListener {
 public:
  typedef std::function<void(int fd, const std::string& peer)> AcceptHandler;

  // TcpListener: listens as tcp_listen does; check ok() (and error()).
  TcpListener(const char* bind_addr, u_short port, AcceptHandler on_accept, int backlog = 128);
  // TcpListener: takes over `listen_fd`, a socket bound and listening already (one a service
  // manager handed over): made non-blocking and close-on-exec, its backlog set to `backlog`.
  // It is closed with the listener, and at once when it cannot listen (check ok()).
  TcpListener(int listen_fd, AcceptHandler on_accept, int backlog = 128);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  u_short port() const { return port_; }
  int fd() const { return fd_; }
  void close();

 private:
  void on_ready();
  void watch();
  int fd_ = -1;
  u_short port_ = 0;
  std::string error_;
  AcceptHandler on_accept_;
  Dispatcher::Id id_ = 0;
  std::shared_ptr<bool> alive_;
};

#endif  // QXP_PDU_CONN_H
