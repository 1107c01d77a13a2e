// PduConnection and the TCP socket helpers.
#include <qxp/pdu_conn.h>

#include <qxp/address.h>
#include <qxp/ber_cursor.h>
#include <qxp/debug.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

namespace {

// Bytes read per recv call, and calls per readiness event: a peer that
// keeps the socket full cannot hold one dispatch round for longer than
// this much input.
constexpr std::size_t kReadChunk = 64u * 1024u;
constexpr int kReadsPerEvent = 16;
// The input buffer may hold a whole PDU of max_pdu bytes plus this much of
// the next one before reading pauses.
constexpr std::size_t kReadSlack = 64u * 1024u;

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

std::string over_limit_text(std::size_t limit) {
  return "output queue over its limit of " + std::to_string(limit) + " bytes (peer not reading)";
}

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL, 0);
  if (fl >= 0 && (fl & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void set_nodelay(int fd) {
  int one = 1;
  // Fails harmlessly on sockets that are not TCP (a socketpair in tests).
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int socket_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
  return err;
}

std::string endpoint_text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

// ---------------------------------------------------------------------------
// PduConnection

PduWriter::~PduWriter() = default;

PduConnection::PduConnection(int fd, bool connecting, PduHandler on_pdu, CloseHandler on_closed,
                             const PduLimits& limits)
    : fd_(fd),
      connecting_(connecting && fd >= 0),
      handlers_(std::make_shared<const Handlers>(Handlers{std::move(on_pdu), std::move(on_closed)})),
      limits_(limits),
      alive_(std::make_shared<bool>(true)) {
  if (fd_ < 0) {
    close_reason_ = "no socket";
    return;
  }
  set_nonblocking(fd_);
  set_nodelay(fd_);
  register_fd();
  if (connecting_ && limits_.connect_timeout_ms > 0) {
    std::shared_ptr<bool> alive = alive_;
    connect_timer_ = Dispatcher::instance().add_timer(std::chrono::milliseconds(limits_.connect_timeout_ms),
                                                      [this, alive] {
                                                        if (!*alive) return;
                                                        connect_timer_ = 0;
                                                        if (connecting_) shut("connect timed out", true, false);
                                                      });
  }
}

PduConnection::~PduConnection() {
  *alive_ = false;
  Dispatcher& d = Dispatcher::instance();
  if (drain_id_ != 0) d.cancel_post(drain_id_);
  if (notify_id_ != 0) d.cancel_post(notify_id_);
  if (connect_timer_ != 0) d.cancel_timer(connect_timer_);
  if (fd_id_ != 0) d.remove_fd(fd_id_);
  if (fd_ >= 0) release_fd();
}

void PduConnection::release_fd() {
  if (writing_ != nullptr) {
    // The write under way keeps its bytes; the writer closes the socket once it has ended.
    PduWriter::Write* w = write_.release();
    writing_ = nullptr;
    w->parts.assign(outq_.begin(), outq_.begin() + std::min<std::size_t>(outq_.size(), w->count));
    w->done = nullptr;
    w->abandoned = true;
    writer_->abandon(w);
  } else {
    ::close(fd_);
  }
  fd_ = -1;
}

void PduConnection::register_fd() {
  std::shared_ptr<bool> alive = alive_;
  fd_events_ = connecting_ ? POLLOUT : POLLIN;
  fd_id_ = Dispatcher::instance().add_fd(fd_, fd_events_, [this, alive](int, short ev) {
    if (*alive) on_event(ev);
  });
  parked_ = false;
  update_events();
}

bool PduConnection::input_full() const { return inbuf_.size() >= limits_.max_pdu + kReadSlack; }

void PduConnection::update_events() {
  if (fd_id_ == 0) {
    // Parked with a full buffer after the peer hung up: come back once
    // there is room, to read what the socket still holds.
    if (parked_ && fd_ >= 0 && !peer_done_ && !input_full()) register_fd();
    return;
  }
  short ev = 0;
  if (connecting_) {
    ev = POLLOUT;
  } else {
    if (!peer_done_ && !input_full()) ev |= POLLIN;
    // With a write under way the writer reports its end; POLLOUT would only spin meanwhile.
    if (!outq_.empty() && writing_ == nullptr) ev |= POLLOUT;
  }
  if (ev == fd_events_) return;  // the usual case: nothing to change
  fd_events_ = ev;
  Dispatcher::instance().set_fd_events(fd_id_, ev);
}

void PduConnection::on_event(short revents) {
  std::shared_ptr<bool> alive = alive_;
  if (fd_ < 0) return;
  if (revents & POLLNVAL) {
    shut("socket invalid", true, false);
    return;
  }
  if (connecting_) {
    finish_connect();
    return;
  }
  if ((revents & POLLOUT) && !flush(false)) return;
  if (!input_full()) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) read_input();
    if (!*alive || fd_ < 0) return;
    if (!peer_done_ && (revents & POLLERR)) {
      // An error that reading did not surface (it may concern writes).
      const int err = socket_error(fd_);
      if (err != 0) end_input(errno_text("socket error", err));
    }
    if (!*alive || fd_ < 0) return;
    deliver_buffered();
    return;
  }
  if (revents & (POLLHUP | POLLERR)) {
    // The buffer is full, so the socket is not read now, and a hang-up
    // would be reported again at every round: leave the dispatcher until
    // the buffer has room (update_events comes back).
    Dispatcher::instance().remove_fd(fd_id_);
    fd_id_ = 0;
    parked_ = true;
  }
  deliver_buffered();
}

void PduConnection::finish_connect() {
  const int err = socket_error(fd_);
  if (err == EINPROGRESS || err == EALREADY || err == EINTR) return;
  if (err != 0) {
    shut(errno_text("connect failed", err), true, false);
    return;
  }
  // Writable without a pending error: the connection is made, unless the
  // wake-up was spurious, which getpeername tells.
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) < 0) {
    if (errno == ENOTCONN) return;
    shut(errno_text("connect failed", errno), true, false);
    return;
  }
  connecting_ = false;
  if (connect_timer_ != 0) {
    Dispatcher::instance().cancel_timer(connect_timer_);
    connect_timer_ = 0;
  }
  if (!flush(false)) return;
  update_events();
}

void PduConnection::read_input() {
  Octet buf[kReadChunk];
  for (int i = 0; i < kReadsPerEvent && !peer_done_ && !input_full(); ++i) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      if (!inbuf_.append(buf, static_cast<std::size_t>(n))) {
        end_input("out of memory for input");
        return;
      }
      if (static_cast<std::size_t>(n) < kReadChunk) break;  // drained for now
      continue;
    }
    if (n == 0) {
      end_input(inbuf_.empty() ? "connection closed by peer" : "connection closed by peer inside a PDU");
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      end_input(errno_text("read failed", errno));
      return;
    }
    break;
  }
  update_events();
}

void PduConnection::end_input(const std::string& reason) {
  // Nothing more will come: the complete PDUs already buffered are still
  // delivered (by deliver_buffered, here or from a posted drain if a
  // delivery is under way), then the connection closes with `reason`.
  peer_done_ = true;
  peer_done_reason_ = reason;
  if (fd_id_ != 0) {
    Dispatcher::instance().remove_fd(fd_id_);
    fd_id_ = 0;
  }
  parked_ = false;
  schedule_drain();
}

void PduConnection::consume(std::size_t written) {
  out_bytes_ -= written;
  while (written > 0) {
    const std::size_t rest = outq_.front().size() - out_off_;
    if (written < rest) {
      out_off_ += written;
      break;
    }
    written -= rest;
    outq_.pop_front();
    out_off_ = 0;
  }
}

int PduConnection::gather(struct iovec* iov) const {
  int count = 0;
  std::size_t skip = out_off_;
  for (auto it = outq_.begin(); it != outq_.end() && count < PduWriter::kMaxIov; ++it, ++count) {
    iov[count].iov_base = const_cast<Octet*>(it->bytes()) + skip;
    iov[count].iov_len = it->size() - skip;
    skip = 0;
  }
  return count;
}

bool PduConnection::start_write() {
  if (!write_) write_.reset(new PduWriter::Write);
  PduWriter::Write* w = write_.get();
  w->fd = fd_;
  // The iovecs point into the queued PDUs, which stay at the front of the queue until the
  // write has ended (a deque keeps its elements in place as it grows).
  const int count = gather(w->iov);
  w->count = count;
  w->mh = msghdr{};
  w->mh.msg_iov = w->iov;
  w->mh.msg_iovlen = static_cast<std::size_t>(count);
  w->done = &PduConnection::write_done_cb;
  w->ctx = this;
  if (!writer_->start(w)) return false;
  writing_ = w;
  return true;
}

void PduConnection::write_done_cb(void* self, ssize_t result) {
  static_cast<PduConnection*>(self)->write_done(result);
}

void PduConnection::write_done(ssize_t result) {
  writing_ = nullptr;
  if (fd_ < 0) return;
  if (result > 0) {
    consume(static_cast<std::size_t>(result));
  } else if (result != -EAGAIN && result != -EWOULDBLOCK && result != -EINTR) {
    shut(errno_text("write failed", result < 0 ? static_cast<int>(-result) : EIO), true, false);
    return;
  }
  if (judge_output_) {
    // More was queued meanwhile than the limit allows: the socket takes what it can now, and
    // what it refuses beyond the limit means the peer does not read.
    judge_output_ = false;
    if (!write_in_place(false)) return;
    if (out_bytes_ > limits_.max_output) shut(over_limit_text(limits_.max_output), true, false);
    return;
  }
  if (result > 0 && !outq_.empty() && corks_ == 0) {
    flush(false);
    return;
  }
  // What is left (the socket was full, or more came while corked) waits for POLLOUT.
  update_events();
}

bool PduConnection::flush(bool from_owner) {
  if (writer_ != nullptr) {
    // The write under way takes what was queued meanwhile when it ends.
    if (writing_ != nullptr) return true;
    if (!outq_.empty() && start_write()) {
      update_events();
      return true;
    }
  }
  return write_in_place(from_owner);
}

bool PduConnection::write_in_place(bool from_owner) {
  // The queued PDUs leave in one write where the socket takes them: a server that tells many
  // changes to one client makes one system call of them, not one each.
  while (!outq_.empty()) {
    struct iovec iov[PduWriter::kMaxIov];
    const int count = gather(iov);
    struct msghdr mh {};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      consume(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    shut(errno_text("write failed", n < 0 ? errno : EIO), true, from_owner);
    return false;
  }
  update_events();
  return true;
}

bool PduConnection::send(const DataUnit& pdu) {
  if (fd_ < 0 || peer_done_ || pdu.empty() || pdu.size() > limits_.max_pdu) return false;
  const bool over = pdu.size() > limits_.max_output - out_bytes_ || out_bytes_ > limits_.max_output;
  if (over && writing_ != nullptr) {
    // Whether the peer reads is judged on what its socket refuses, as without a writer: that
    // is known once the write under way has ended (none waits for room), so the judgement
    // waits for it.
    judge_output_ = true;
  } else if (over) {
    shut(over_limit_text(limits_.max_output), true, true);
    return false;
  }
  outq_.push_back(pdu);
  out_bytes_ += pdu.size();
  if (connecting_) return true;  // written once the connect completes
  if (outq_.size() == 1 && corks_ == 0) return flush(true);
  return true;
}

void PduConnection::uncork() {
  if (corks_ == 0 || --corks_ != 0) return;
  // What was queued meanwhile leaves now, in as few writes as the socket allows. A failing
  // write closes the connection as in send(): on_closed follows from a dispatcher round.
  if (fd_ >= 0 && !connecting_ && !outq_.empty()) flush(true);
}

void PduConnection::close(const std::string& reason) { shut(reason, false, true); }

void PduConnection::schedule_drain() {
  if (drain_id_ != 0) return;
  std::shared_ptr<bool> alive = alive_;
  drain_id_ = Dispatcher::instance().post([this, alive] {
    if (!*alive) return;
    drain_id_ = 0;
    deliver_buffered();
  });
}

int PduConnection::take_pdu(DataUnit& pdu) {
  if (inbuf_.empty()) return 0;
  // The outer header alone tells where the PDU ends; a declared length over the limit is
  // refused as soon as the header has arrived, before its contents are waited for.
  BerCursor c(inbuf_);
  BerHeader h;
  const Asn1Error e = c.read_header(h, limits_.max_pdu);
  if (e == Asn1Error::truncated) return 0;  // a header is at most 11 octets: it will come
  if (e != Asn1Error::none) {
    shut(e == Asn1Error::bad_length
             ? "PDU refused: bad length or longer than the limit of " + std::to_string(limits_.max_pdu) + " bytes"
             : std::string("PDU refused: ") + asn1_error_text(e),
         true, false);
    return -1;
  }
  // ROSE APDUs are [1] to [4]: one identifier octet (X.690 8.1.2.2).
  if (h.id_len != 1) {
    shut("PDU refused: outer identifier in the high-tag-number form", true, false);
    return -1;
  }
  // X.690 8.1.3.6: the indefinite form cannot be framed from the header.
  if (h.indefinite) {
    shut("PDU refused: indefinite length", true, false);
    return -1;
  }
  const std::size_t whole = h.header_len + h.content_len;
  if (whole > limits_.max_pdu) {
    shut("PDU refused: " + std::to_string(whole) + " bytes, longer than the limit of " +
             std::to_string(limits_.max_pdu) + " bytes",
         true, false);
    return -1;
  }
  // The whole value, once it has arrived (universal 0, end-of-contents, is no value).
  BerCursor body;
  const Asn1Error whole_e = BerCursor(inbuf_).read_value(h, body, 0, 0, limits_.max_pdu);
  if (whole_e == Asn1Error::truncated && !input_full()) return 0;
  if (whole_e != Asn1Error::none) {
    shut(std::string("PDU refused: ") + asn1_error_text(whole_e), true, false);
    return -1;
  }
  if (whole == inbuf_.size()) {
    // The buffer holds this PDU alone (the usual case): it is handed over, not copied.
    pdu = std::move(inbuf_);
    inbuf_.clear();
    return 1;
  }
  DataUnit copy = inbuf_.fragment(0, whole).copy();
  if (copy.size() != whole) {
    shut("out of memory for input", true, false);
    return -1;
  }
  pdu = std::move(copy);
  inbuf_ = inbuf_.fragment(whole, inbuf_.size() - whole);
  return 1;
}

void PduConnection::deliver_buffered() {
  std::shared_ptr<bool> alive = alive_;
  while (fd_ >= 0) {
    DataUnit pdu;
    const int r = take_pdu(pdu);
    if (r < 0) return;  // closed; on_closed has run and may have destroyed this
    if (r == 0) {
      // What is left is part of a PDU: timed from the first round that left it (whole PDUs,
      // the usual input, read no clock).
      if (!inbuf_.empty() && !partial_) {
        partial_ = true;
        partial_since_ = std::chrono::steady_clock::now();
      }
      break;
    }
    partial_ = false;
    // More may be complete already: a nested round started by on_pdu
    // delivers it even if no new bytes arrive.
    if (!inbuf_.empty()) schedule_drain();
    update_events();  // the buffer shrank: reading may resume
    std::shared_ptr<const Handlers> h = handlers_;
    if (h->on_pdu) h->on_pdu(pdu);
    if (!*alive) return;
  }
  if (fd_ >= 0 && peer_done_) shut(peer_done_reason_, true, false);
}

void PduConnection::shut(const std::string& reason, bool notify, bool from_owner) {
  if (fd_ < 0) return;
  Dispatcher& d = Dispatcher::instance();
  if (fd_id_ != 0) d.remove_fd(fd_id_);
  fd_id_ = 0;
  if (drain_id_ != 0) d.cancel_post(drain_id_);
  drain_id_ = 0;
  if (connect_timer_ != 0) d.cancel_timer(connect_timer_);
  connect_timer_ = 0;
  release_fd();
  connecting_ = false;
  parked_ = false;
  close_reason_ = reason;
  outq_.clear();
  out_off_ = 0;
  out_bytes_ = 0;
  inbuf_.clear();
  if (!notify) return;
  std::shared_ptr<const Handlers> h = handlers_;
  if (!h->on_closed) return;
  if (from_owner) {
    // Never call back into the owner from inside its own call.
    std::shared_ptr<bool> alive = alive_;
    notify_id_ = d.post([this, alive, h] {
      if (!*alive) return;
      notify_id_ = 0;
      const std::string r = close_reason_;
      h->on_closed(r);
    });
    return;
  }
  const std::string r = close_reason_;
  h->on_closed(r);
}

// ---------------------------------------------------------------------------
// Socket helpers

int tcp_listen(const char* bind_addr, u_short port, int backlog, std::string* why) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind_addr != nullptr && *bind_addr != '\0' && ::inet_pton(AF_INET, bind_addr, &a.sin_addr) != 1) {
    if (why) *why = std::string("not an IPv4 address: ") + bind_addr;
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (why) *why = errno_text("socket", errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    if (why) *why = errno_text("bind", errno);
    ::close(fd);
    return -1;
  }
  if (::listen(fd, backlog) < 0) {
    if (why) *why = errno_text("listen", errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int tcp_accept(int listen_fd, std::string* peer, std::string* why) {
  if (why) why->clear();
  for (;;) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      set_nodelay(fd);
      if (peer) *peer = endpoint_text(a);
      return fd;
    }
    // A connection reset before it was taken is simply gone; try the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    if (why) *why = errno_text("accept", errno);
    return -1;
  }
}

int tcp_connect(U32 ipv4, u_short port, bool* in_progress, std::string* why) {
  if (in_progress) *in_progress = false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr, &ipv4, sizeof ipv4);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (why) *why = errno_text("socket", errno);
    return -1;
  }
  set_nodelay(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  // EINTR on a non-blocking connect also leaves it in progress.
  if (errno == EINPROGRESS || errno == EINTR) {
    if (in_progress) *in_progress = true;
    return fd;
  }
  if (why) *why = errno_text(("connect to " + endpoint_text(a)).c_str(), errno);
  ::close(fd);
  return -1;
}

bool tcp_parse_endpoint(const char* text, U32& ipv4, u_short& port, std::string* why) {
  if (text == nullptr || *text == '\0') {
    if (why) *why = "empty address";
    return false;
  }
  const std::string s(text);
  const std::size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) {
    if (why) *why = "address is not host:port: " + s;
    return false;
  }
  unsigned long p = 0;
  for (std::size_t i = colon + 1; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9' || p > 65535) {
      p = 0;
      break;
    }
    p = p * 10 + static_cast<unsigned long>(s[i] - '0');
  }
  if (p == 0 || p > 65535) {
    if (why) *why = "port is not 1 to 65535: " + s;
    return false;
  }
  const std::string host = s.substr(0, colon);
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) {
    struct hostent ent;
    char buf[4096];
    struct hostent* h = kvt_get_hostent(host.c_str(), &ent, buf, static_cast<int>(sizeof buf));
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_length != 4 || h->h_addr_list == nullptr ||
        h->h_addr_list[0] == nullptr) {
      if (why) *why = "unknown host: " + host;
      return false;
    }
    std::memcpy(&addr, h->h_addr_list[0], 4);
  }
  std::memcpy(&ipv4, &addr, sizeof ipv4);
  port = static_cast<u_short>(p);
  return true;
}

u_short tcp_local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0 || a.sin_family != AF_INET) return 0;
  return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------
// TcpListener

namespace {
// After an accept error other than "nothing pending" (out of descriptors,
// for instance) the socket stays readable; accepting pauses this long
// rather than spinning.
constexpr int kAcceptPauseMs = 100;
constexpr int kAcceptsPerEvent = 64;
}  // namespace

TcpListener::TcpListener(const char* bind_addr, u_short port, AcceptHandler on_accept, int backlog)
    : on_accept_(std::move(on_accept)), alive_(std::make_shared<bool>(true)) {
  fd_ = tcp_listen(bind_addr, port, backlog, &error_);
  watch();
}

TcpListener::TcpListener(int listen_fd, AcceptHandler on_accept, int backlog)
    : on_accept_(std::move(on_accept)), alive_(std::make_shared<bool>(true)) {
  if (listen_fd < 0) {
    error_ = "no socket";
    return;
  }
  const int flags = ::fcntl(listen_fd, F_GETFL);
  // listen(2) again on a listening socket sets its backlog; it also fails on one that is not
  // a stream socket.
  if (flags < 0 || ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) < 0 || ::fcntl(listen_fd, F_SETFD, FD_CLOEXEC) < 0 ||
      ::listen(listen_fd, backlog) < 0) {
    error_ = errno_text("listen", errno);
    ::close(listen_fd);
    return;
  }
  fd_ = listen_fd;
  watch();
}

void TcpListener::watch() {
  if (fd_ < 0) return;
  port_ = tcp_local_port(fd_);
  std::shared_ptr<bool> alive = alive_;
  id_ = Dispatcher::instance().add_fd(fd_, POLLIN, [this, alive](int, short) {
    if (*alive) on_ready();
  });
}

TcpListener::~TcpListener() {
  *alive_ = false;
  close();
}

void TcpListener::close() {
  if (id_ != 0) Dispatcher::instance().remove_fd(id_);
  id_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TcpListener::on_ready() {
  std::shared_ptr<bool> alive = alive_;
  for (int i = 0; i < kAcceptsPerEvent && fd_ >= 0; ++i) {
    std::string peer, why;
    const int fd = tcp_accept(fd_, &peer, &why);
    if (fd < 0) {
      if (!why.empty()) {
        cmip_debug.print("TcpListener: %s; pausing\n", why.c_str());
        Dispatcher& d = Dispatcher::instance();
        d.set_fd_events(id_, 0);
        const Dispatcher::Id id = id_;
        d.add_timer(std::chrono::milliseconds(kAcceptPauseMs), [this, alive, id] {
          if (*alive && id_ == id) Dispatcher::instance().set_fd_events(id_, POLLIN);
        });
      }
      return;
    }
    AcceptHandler h = on_accept_;
    h(fd, peer);
    if (!*alive) return;
  }
}
