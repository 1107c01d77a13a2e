// TcpSAP: requests out, responses and event reports in, over one
// PduConnection to the name server.
#include <qxp/tcp_sap.h>

#include <qxp/ber_cursor.h>
#include <qxp/ber_writer.h>
#include <qxp/ns_object.h>
#include <qxp/debug.h>

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

namespace {

constexpr I32 kDefaultLimit = 2147483647;
constexpr std::chrono::milliseconds kHeardLately(2);

// positive_env: the value of a variable that holds a positive decimal
// number no larger than `max`; `fallback` when it is unset or anything else.
unsigned long long positive_env(const char* name, unsigned long long fallback, unsigned long long max) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  unsigned long long n = 0;
  for (const char* p = v; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return fallback;
    n = n * 10 + static_cast<unsigned long long>(*p - '0');
    if (n > max) return fallback;
  }
  return n == 0 ? fallback : n;
}

// connect_unmade: `reason` is one PduConnection closes a connection with when its connect did
// not complete (it failed, or its time ran out): nothing queued on it was written.
bool connect_unmade(const std::string& reason) {
  return reason.compare(0, 15, "connect failed:") == 0 || reason == "connect timed out";
}

// address_form: why `item`, the `n`th of a list (`listed`: of more than one), is not host:port
// with a port 1 to 65535; "" when it is.
std::string address_form(const std::string& item, std::size_t n, bool listed) {
  if (item.empty()) return listed ? "item " + std::to_string(n) + " of the list is empty" : "empty address";
  const std::size_t colon = item.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == item.size()) return "address is not host:port: " + item;
  unsigned long port = 0;
  for (std::size_t i = colon + 1; i < item.size() && port <= 65535; ++i)
    port = item[i] >= '0' && item[i] <= '9' ? port * 10 + static_cast<unsigned long>(item[i] - '0') : 65536;
  return port == 0 || port > 65535 ? "port is not 1 to 65535: " + item : "";
}

// peer_finished: the peer has closed or reset the connection on `fd` (poll(2) POLLRDHUP: it
// shut down its writing side), whether or not the dispatcher has run since to notice.
bool peer_finished(int fd) {
  struct pollfd p = {fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

TcpSAP::Settings TcpSAP::Settings::from_environment() {
  Settings s;
  const char* a = std::getenv("QX_NS_ADDRESS");
  if (a != nullptr && *a != '\0') s.address = a;
  s.timeout_ms = static_cast<int>(positive_env("QX_NS_TIMEOUT_MS", static_cast<unsigned long long>(s.timeout_ms),
                                               static_cast<unsigned long long>(std::numeric_limits<int>::max())));
  // The BER reader refuses values above its own size limit, so a larger
  // PDU limit would mean nothing.
  s.max_pdu = static_cast<std::size_t>(positive_env("QX_NS_MAX_PDU", s.max_pdu, Asn1Limits().max_size));
  const auto most = static_cast<unsigned long long>(std::numeric_limits<int>::max());
  s.silence_ms = static_cast<int>(positive_env("QX_NS_SILENCE_MS", static_cast<unsigned long long>(s.silence_ms), most));
  s.refresh_ms = static_cast<int>(positive_env("QX_NS_REFRESH_MS", static_cast<unsigned long long>(s.refresh_ms), most));
  const char* all = std::getenv("QX_NS_ALL_CHANGES");
  s.all_changes = all != nullptr && std::string(all) == "1";
  return s;
}

bool TcpSAP::parse_addresses(const std::string& text, std::vector<std::string>& items, std::string* why) {
  std::vector<std::string> found;
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = text.find(',', begin);
    found.push_back(text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
    const std::string problem = address_form(found.back(), found.size(), found.size() > 1 || comma != std::string::npos);
    if (!problem.empty()) {
      if (why != nullptr) *why = problem;
      return false;
    }
    if (comma == std::string::npos) break;
    begin = std::min(text.find_first_not_of(' ', comma + 1), text.size());
  }
  items = std::move(found);
  return true;
}

TcpSAP::TcpSAP(const Settings& settings) : settings_(settings), alive_(std::make_shared<bool>(true)) {
  if (settings_.timeout_ms <= 0) settings_.timeout_ms = Settings().timeout_ms;
  if (settings_.silence_ms <= 0) settings_.silence_ms = Settings().silence_ms;
  if (settings_.refresh_ms < 0) settings_.refresh_ms = Settings().refresh_ms;
  parse_addresses(settings_.address, addresses_, &address_error_);
}

const std::string& TcpSAP::server() const { return addresses_.empty() ? settings_.address : addresses_[current_]; }

TcpSAP::~TcpSAP() {
  destroying_ = true;
  if (conn_) conn_->close("access point destroyed");
  conn_.reset();
  Dispatcher& d = Dispatcher::instance();
  for (auto& p : pending_) failing_.push_back(p.second.cb);
  pending_.clear();
  if (deadline_timer_ != 0) d.cancel_timer(deadline_timer_);
  deadline_timer_ = 0;
  if (probe_timer_ != 0) d.cancel_timer(probe_timer_);
  probe_timer_ = 0;
  if (failing_post_ != 0) d.cancel_post(failing_post_);
  failing_post_ = 0;
  // Every request still waiting ends here; their callbacks may try to send,
  // which destroying_ refuses.
  while (!failing_.empty()) {
    Callback cb = failing_.front();
    failing_.pop_front();
    deliver(cb, nullptr);
  }
  *alive_ = false;
}

bool TcpSAP::connected() const { return conn_ && conn_->is_open(); }

char TcpSAP::send(Message* msg, I32 limit) { return queue(msg, nullptr, limit); }

char TcpSAP::send(Message* msg, const Callback& cb, I32 limit) { return queue(msg, &cb, limit); }

char TcpSAP::queue(Message* raw, const Callback* cb, I32 limit) {
  if (raw == nullptr) return FALSE;
  MessagePtr msg(raw);  // the access point's from now on, whatever happens
  if (destroying_) return FALSE;
  if (msg->kind != MK_REQUEST) {
    cmip_debug.print("TcpSAP: not sent: message kind %d is not a request\n", static_cast<int>(msg->kind));
    return FALSE;
  }
  msg->unconfirmed = cb != nullptr ? 0 : 1;
  const I32 id = msg->invoke_id;
  if (cb != nullptr && pending_.count(id) != 0) {
    cmip_debug.print("TcpSAP: not sent: invoke id %d is already outstanding\n", static_cast<int>(id));
    return FALSE;
  }
  DataUnit pdu;
  std::string why;
  if (!cmip_encode(*msg, pdu, &why)) {
    cmip_debug.print("TcpSAP: not sent: %s\n", why.c_str());
    return FALSE;
  }
  if (pdu.size() > settings_.max_pdu) {
    cmip_debug.print("TcpSAP: not sent: PDU of %zu bytes exceeds the limit of %zu\n", pdu.size(),
                     settings_.max_pdu);
    return FALSE;
  }
  const Clock::time_point now = Clock::now();
  const int st = ensure_connection(why, now);
  if (st < 0) {
    cmip_debug.print("TcpSAP: not sent: %s\n", why.c_str());
    return FALSE;
  }
  if (st == 0) {
    if (cb == nullptr) return FALSE;
    // Accepted, and ended through its callback from the dispatcher.
    last_close_ = why;
    failing_.push_back(*cb);
    schedule_failures();
    return TRUE;
  }
  if (!conn_->send(pdu)) {
    cmip_debug.print("TcpSAP: not sent: the connection refused the PDU\n");
    return FALSE;
  }
  if (cmip_debug.enabled()) {
    cmip_debug.print("TcpSAP: sent invoke id %d (%zu bytes) to %s\n", static_cast<int>(id), pdu.size(),
                     server().c_str());
    msg->print(cmip_debug);
  }
  const unsigned long serial = cb != nullptr ? ++serials_ : 0;
  // What waits for the connect may yet go to another address (see unmade).
  if (!conn_->connecting()) {
    unsent_.clear();
  } else if (addresses_.size() > 1) {
    unsent_.push_back(Unsent{pdu, cb != nullptr, id, serial});
  }
  if (cb == nullptr) return TRUE;
  const int ms = (limit <= 0 || limit == kDefaultLimit) ? settings_.timeout_ms : static_cast<int>(limit);
  Pending& p = pending_[id];
  p.cb = *cb;
  p.deadline = now + std::chrono::milliseconds(ms);
  p.serial = serial;
  arm_deadline(p.deadline);
  return TRUE;
}

void TcpSAP::arm_deadline(Clock::time_point when) {
  Dispatcher& d = Dispatcher::instance();
  if (deadline_timer_ != 0) {
    if (deadline_at_ <= when) return;
    d.cancel_timer(deadline_timer_);
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
  std::shared_ptr<bool> alive = alive_;
  deadline_at_ = when;
  deadline_timer_ = d.add_timer(left.count() > 0 ? left : std::chrono::milliseconds(0), [this, alive] {
    if (!*alive) return;
    deadline_timer_ = 0;
    on_deadlines();
  });
}

void TcpSAP::on_deadlines() {
  // The requests whose deadline has passed end in the order of their deadlines (then of their
  // invoke ids), each unanswered; the timer is armed again for the next deadline first, as a
  // callback may wait in a nested round.
  const Clock::time_point now = Clock::now();
  std::vector<std::pair<Clock::time_point, I32>> due;
  bool more = false;
  Clock::time_point next{};
  for (const auto& p : pending_) {
    if (p.second.deadline <= now) {
      due.emplace_back(p.second.deadline, p.first);
    } else if (!more || p.second.deadline < next) {
      next = p.second.deadline;
      more = true;
    }
  }
  if (more) arm_deadline(next);
  std::sort(due.begin(), due.end());
  std::shared_ptr<bool> alive = alive_;
  for (const auto& d : due) {
    auto it = pending_.find(d.second);
    if (it == pending_.end() || it->second.deadline != d.first) continue;  // ended meanwhile
    Callback cb = it->second.cb;
    pending_.erase(it);
    cmip_debug.print("TcpSAP: invoke id %d: no response within its deadline\n", static_cast<int>(d.second));
    deliver(cb, nullptr);
    if (!*alive) return;
  }
}

int TcpSAP::ensure_connection(std::string& why, Clock::time_point now) {
  if (conn_ && conn_->is_open()) {
    // An idle connection that the peer has finished (a name server that restarted while this
    // application did not run the dispatcher) could only fail the request: connect afresh.
    // With requests outstanding their answers may still be buffered before the end, so the
    // connection is left to the dispatcher to drain and close.
    // Asking the kernel costs a system call on every request, so a connection that delivered
    // a PDU less than kHeardLately ago is not asked: a peer that finished since then has just
    // gone away, no name server could be listening again so soon, and the request ends as on
    // any connection that drops under it.
    if (!pending_.empty() || conn_->connecting()) return 1;
    if (now - last_heard_ < kHeardLately || !peer_finished(conn_->fd())) return 1;
    conn_->close("closed by peer");
    cmip_debug.print("TcpSAP: connection to %s found closed by the peer before sending\n", server().c_str());
  }
  if (conn_) {
    // Closed without its notice having run yet (it is posted): end its
    // requests now, before they could be taken for the new connection's.
    const std::string reason = conn_->close_reason();
    conn_.reset();
    last_close_ = reason;
    fail_all(reason);
  }
  if (addresses_.empty()) {
    why = address_error_;
    return -1;
  }
  return connect_round(addresses_.size(), why, now);
}

int TcpSAP::connect_round(std::size_t attempts, std::string& why, Clock::time_point now) {
  bool readable = false;
  int fd = -1;
  bool in_progress = false;
  for (; attempts > 0 && fd < 0; --attempts) {
    current_ = next_;
    next_ = (next_ + 1) % addresses_.size();
    const char* address = addresses_[current_].c_str();
    U32 ip = 0;
    u_short port = 0;
    if (tcp_parse_endpoint(address, ip, port, &why)) {
      readable = true;
      ++connects_;
      fd = tcp_connect(ip, port, &in_progress, &why);
    }
    if (fd < 0) cmip_debug.print("TcpSAP: cannot connect to %s: %s\n", address, why.c_str());
  }
  round_left_ = attempts;
  unsent_.clear();
  if (fd < 0) return readable ? 0 : -1;
  cmip_debug.print("TcpSAP: connecting to %s\n", server().c_str());
  PduLimits lim;
  lim.max_pdu = settings_.max_pdu;
  lim.max_output = settings_.max_output;
  // Each address of a round has its share of the time, so that a round ends within a deadline.
  lim.connect_timeout_ms = std::max(1, settings_.timeout_ms / static_cast<int>(addresses_.size()));
  std::shared_ptr<bool> alive = alive_;
  conn_.reset(new PduConnection(
      fd, in_progress,
      [this, alive](const DataUnit& pdu) {
        if (*alive) on_pdu(pdu);
      },
      [this, alive](const std::string& reason) {
        if (*alive) on_closed(reason);
      },
      lim));
  // The stream of notifications on this connection continues what came before only once the
  // server has answered the sync, which goes ahead of everything else.
  in_step_ = false;
  last_heard_ = last_looked_ = now;
  send_sync(has_revision_);
  if (settings_.all_changes) send_watch();
  arm_probe();
  return 1;
}

namespace {

// unconfirmed_event_report: whether a PDU is an ROIV of operation m-EventReport (0), told from
// its first components: [1] { INTEGER invokeId, [0] linkedId OPTIONAL, INTEGER 0, ... }.
bool unconfirmed_event_report(const DataUnit& pdu) {
  BerCursor c(pdu), body;
  I32 id = 0, op = -1;
  if (!c.expect(Asn1Tag(ASN1_CONTEXT, ROSE_ROIV), true, body) || !body.expect_int(TAG_INT, id)) return false;
  if (body.next_is(Asn1Tag(ASN1_CONTEXT, 0)) && !body.skip_value()) return false;  // linkedId
  return body.expect_int(TAG_INT, op) && op == CMIP_OP_EVENT_REPORT;
}

}  // namespace

void TcpSAP::on_pdu(const DataUnit& pdu) {
  last_heard_ = last_looked_ = std::chrono::steady_clock::now();
  // A change notification that no handler listens for needs no answer: it is dropped unread,
  // so that a client which does not watch pays nothing for the notifications of others.
  if (!on_event_ && !cmip_debug.enabled() && unconfirmed_event_report(pdu)) return;
  const unsigned from = connects_;
  CmipLimits lim;
  lim.max_pdu = settings_.max_pdu;
  Message* raw = nullptr;
  CmipDecodeError e;
  if (!cmip_decode(pdu, raw, &e, lim)) {
    cmip_debug.print("TcpSAP: unreadable %s PDU: %s\n", cmip_apdu_name(e.apdu), e.reason.c_str());
    const bool response = e.apdu == ROSE_RORS || e.apdu == ROSE_ROER || e.apdu == ROSE_RORJ;
    if (response && e.has_invoke_id && sync_id_ != 0 && e.invoke_id == sync_id_) {
      MessagePtr none(Message::new_message(MT_NONE));  // an answer that says nothing
      if (none) on_sync_answer(*none);
      return;
    }
    if (response && e.has_invoke_id) {
      // The request it answers ends now, unanswered, rather than at its deadline.
      auto it = pending_.find(e.invoke_id);
      if (it == pending_.end()) return;
      Callback cb = it->second.cb;
      pending_.erase(it);
      deliver(cb, nullptr);
      return;
    }
    if (!response) answer(cmip_reject_for(e), from);
    return;
  }
  if (cmip_debug.enabled()) raw->print(cmip_debug);
  if (raw->kind == MK_REQUEST) {
    handle_invoke(raw, from);
    return;
  }
  MessagePtr msg(raw);
  if (sync_id_ != 0 && msg->invoke_id_absent == 0 && msg->invoke_id == sync_id_) {
    on_sync_answer(*msg);
    return;
  }
  auto it = msg->invoke_id_absent != 0 ? pending_.end() : pending_.find(msg->invoke_id);
  if (it == pending_.end()) {
    cmip_debug.print("TcpSAP: response for unknown invoke id %d dropped\n", static_cast<int>(msg->invoke_id));
    return;
  }
  Callback cb = it->second.cb;
  pending_.erase(it);
  deliver(cb, msg.release());
}

void TcpSAP::handle_invoke(Message* raw, unsigned from) {
  MessagePtr msg(raw);
  const I32 id = msg->invoke_id;
  const bool confirmed = msg->unconfirmed == 0;
  if (msg->type != MT_EVENT_REPORT) {
    cmip_debug.print("TcpSAP: invoke of message type %d from the peer refused\n", static_cast<int>(msg->type));
    if (!confirmed) return;
    CmipDecodeError e;
    e.has_invoke_id = true;
    e.invoke_id = id;
    e.problem_type = REJECT_INVOKE;
    e.problem = INVOKE_UNRECOGNIZED_OPERATION;
    answer(cmip_reject_for(e), from);
    return;
  }
  std::shared_ptr<bool> alive = alive_;
  EventHandler h = on_event_;  // the handler may replace itself
  if (h) {
    // The stream handed to the handler reaches this revision.
    std::uint64_t rev = 0;
    if (ns_object::revision_of(msg->event_info, rev) && rev > revision_) {
      revision_ = rev;
      has_revision_ = true;
    }
    h(*msg);
  } else {
    cmip_debug.print("TcpSAP: event report dropped (no handler)\n");
  }
  msg.reset();
  if (!*alive || !confirmed) return;
  Message* reply = Message::new_message(MT_EVENT_REPORT);
  if (reply == nullptr) return;
  reply->kind = MK_RESULT;
  reply->invoke_id = id;
  answer(reply, from);
}

void TcpSAP::answer(Message* raw, unsigned to) {
  MessagePtr reply(raw);
  // Only on the connection the invoke came by: a connection made since
  // (the handler may have waited through a drop) never heard of it.
  if (!reply || connects_ != to || !conn_ || !conn_->is_open()) return;
  DataUnit pdu;
  std::string why;
  if (!cmip_encode(*reply, pdu, &why)) {
    cmip_debug.print("TcpSAP: answer not sent: %s\n", why.c_str());
    return;
  }
  conn_->send(pdu);
}

void TcpSAP::on_closed(const std::string& reason) {
  cmip_debug.print("TcpSAP: connection to %s closed: %s\n", server().c_str(), reason.c_str());
  last_close_ = reason;
  if (connect_unmade(reason) && unmade(reason)) return;
  fail_all(last_close_);
  conn_.reset();  // safe from inside its own callback
}

bool TcpSAP::unmade(const std::string& reason) {
  if (round_left_ == 0) return false;
  std::vector<Unsent> queued;
  queued.swap(unsent_);
  conn_.reset();  // safe from inside its own callback
  sync_id_ = 0;
  std::string why;
  if (connect_round(round_left_, why, Clock::now()) != 1) {
    last_close_ = why;
    return false;
  }
  cmip_debug.print("TcpSAP: %s: what was queued goes to %s\n", reason.c_str(), server().c_str());
  for (const Unsent& u : queued) {
    // A request that ended meanwhile (its deadline passed) must not go out after all.
    const auto it = u.confirmed ? pending_.find(u.id) : pending_.end();
    if (u.confirmed && (it == pending_.end() || it->second.serial != u.serial)) continue;
    if (!conn_->send(u.pdu)) break;  // the new connection has closed: its notice follows
    if (conn_->connecting()) unsent_.push_back(u);
  }
  return true;
}

void TcpSAP::disconnect() {
  if (!conn_) return;
  // Nothing is wrong with this server: the next connection goes to it again, and a connect
  // under way ends here rather than going on to the next.
  next_ = current_;
  round_left_ = 0;
  lose("disconnected locally");
}

void TcpSAP::lose(const std::string& reason) {
  if (!conn_) return;
  const bool connecting = conn_->connecting();
  conn_->close(reason);
  last_close_ = reason;
  if (connecting && unmade(reason)) return;
  conn_.reset();
  fail_all(last_close_);
}

void TcpSAP::fail_all(const std::string& reason) {
  Dispatcher& d = Dispatcher::instance();
  // Whatever the connection brought, what it would have brought after this is missed. A
  // connection whose sync was never answered carried nothing yet: it is not counted.
  if (in_step_) ++stats_.losses;
  in_step_ = false;
  sync_id_ = 0;
  if (probe_timer_ != 0) d.cancel_timer(probe_timer_);
  probe_timer_ = 0;
  if (!pending_.empty()) {
    cmip_debug.print("TcpSAP: %zu outstanding request(s) end unanswered: %s\n", pending_.size(), reason.c_str());
  }
  for (auto& p : pending_) failing_.push_back(p.second.cb);
  pending_.clear();
  unsent_.clear();
  if (deadline_timer_ != 0) d.cancel_timer(deadline_timer_);
  deadline_timer_ = 0;
  schedule_failures();
}

void TcpSAP::schedule_failures() {
  if (failing_.empty() || failing_post_ != 0) return;
  std::shared_ptr<bool> alive = alive_;
  failing_post_ = Dispatcher::instance().post([this, alive] {
    if (!*alive) return;
    failing_post_ = 0;
    deliver_failures();
  });
}

void TcpSAP::deliver_failures() {
  std::shared_ptr<bool> alive = alive_;
  while (!failing_.empty()) {
    Callback cb = failing_.front();
    failing_.pop_front();
    // If this callback waits in a nested round, that round ends the rest.
    schedule_failures();
    deliver(cb, nullptr);
    if (!*alive) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Continuity

namespace {

// ns_action: an M-ACTION of the name-service object, `type`, with `info`, encoded; empty when it
// cannot be.
DataUnit ns_action(I32 invoke_id, ns_object::Action type, const DataUnit& info) {
  Message* raw = Message::new_message(MT_ACTION);
  if (raw == nullptr) return DataUnit();
  MessagePtr msg(raw);
  msg->invoke_id = invoke_id;
  msg->object_class = ns_object::object_class();
  msg->object_instance = ns_object::object_instance();
  msg->action_type = ns_object::action_type(type);
  Asn1Value::parse(info, msg->action_info);
  DataUnit pdu;
  if (!cmip_encode(*msg, pdu)) return DataUnit();
  return pdu;
}

}  // namespace

void TcpSAP::send_sync(bool resume) {
  if (!conn_) return;
  // SEQUENCE { INTEGER revision OPTIONAL, [0] IMPLICIT INTEGER session OPTIONAL, [1] IMPLICIT
  // INTEGER listTitles OPTIONAL }: a revision resumes from it, the session carries on what the
  // server knows this client may hold, listTitles says how many titles a list answer may hold;
  // without a revision it asks only for the server's current one. Written back to front.
  BerWriter w(48);
  if (settings_.list_titles != 0) w.unsigned64(settings_.list_titles, Asn1Tag(ASN1_CONTEXT, 1));
  if (session_ != 0) w.unsigned64(session_, Asn1Tag(ASN1_CONTEXT, 0));
  if (resume) w.unsigned64(revision_);
  w.wrap(TAG_SEQ, 0);
  const I32 id = new_id();
  const DataUnit pdu = ns_action(id, ns_object::sync, w.finish());
  if (pdu.empty() || !conn_->send(pdu)) return;
  sync_id_ = id;
  sync_resumes_ = resume;
}

void TcpSAP::send_watch() {
  // Answered with NULL, which nobody waits for: the answer to an invoke without a request is
  // dropped.
  BerWriter w(8);
  w.null();
  const DataUnit pdu = ns_action(new_id(), ns_object::watch, w.finish());
  if (!pdu.empty() && conn_) conn_->send(pdu);
}

void TcpSAP::want_all_changes() {
  if (settings_.all_changes) return;
  settings_.all_changes = true;
  if (conn_ && conn_->is_open()) send_watch();
}

void TcpSAP::on_sync_answer(const Message& answer) {
  sync_id_ = 0;
  // [0] (in step) or [1] (not) IMPLICIT SEQUENCE { INTEGER current, INTEGER session }.
  std::uint64_t current = 0, session = 0;
  BerCursor all(answer.reply_info.encoding()), seq;
  const bool in_step_tag = all.next_is(Asn1Tag(ASN1_CONTEXT, 0));
  const bool result = answer.kind == MK_RESULT &&
                      (in_step_tag || all.next_is(Asn1Tag(ASN1_CONTEXT, 1))) &&
                      all.expect(in_step_tag ? Asn1Tag(ASN1_CONTEXT, 0) : Asn1Tag(ASN1_CONTEXT, 1), true, seq) &&
                      seq.expect_uint64(TAG_INT, current) && seq.expect_uint64(TAG_INT, session) && seq.empty();
  const bool in_step = result && in_step_tag;
  if (result) session_ = session;
  if (!in_step_) {
    // The sync that begins a connection: does the stream continue what came before it?
    if (result && sync_resumes_) {
      if (in_step) {
        ++stats_.resumes;
      } else {
        ++stats_.resumes_refused;
        ++epoch_;
      }
    } else if (started_) {
      // Nothing to resume from (no revision was learnt, or the server cannot tell): what an
      // earlier connection brought cannot be known to be complete.
      ++epoch_;
    }
    if (!served_.empty() && served_ != server()) {
      ++stats_.moves;
      cmip_debug.print("TcpSAP: moved from the name server at %s to %s\n", served_.c_str(), server().c_str());
    }
    served_ = server();
    in_step_ = true;
    started_ = true;
  }
  // The revision rises with what a handler was given: without one, nothing was. Everything the
  // server sent this client before the answer came before it.
  if (result && on_event_ && current > revision_) {
    revision_ = current;
    has_revision_ = true;
  }
}

void TcpSAP::arm_probe() {
  Dispatcher& d = Dispatcher::instance();
  if (probe_timer_ != 0) d.cancel_timer(probe_timer_);
  probe_timer_ = 0;
  if (!conn_) return;
  const auto probe = std::chrono::milliseconds(std::max(1, settings_.silence_ms / 3));
  const auto silence = std::chrono::milliseconds(settings_.silence_ms);
  const Clock::time_point now = Clock::now();
  const Clock::time_point next = now - last_heard_ < probe ? last_heard_ + probe : last_heard_ + silence;
  std::shared_ptr<bool> alive = alive_;
  probe_timer_ = d.add_timer(std::chrono::ceil<std::chrono::milliseconds>(next - now), [this, alive] {
    if (!*alive) return;
    probe_timer_ = 0;
    on_probe();
  });
}

void TcpSAP::on_probe() {
  if (!conn_ || !conn_->is_open()) return;
  const auto quiet = Clock::now() - last_heard_;
  if (quiet >= std::chrono::milliseconds(settings_.silence_ms)) {
    lose("no word from the name server for " + std::to_string(settings_.silence_ms) + " ms");
    return;
  }
  if (quiet >= std::chrono::milliseconds(std::max(1, settings_.silence_ms / 3)) && sync_id_ == 0 && in_step_) {
    ++stats_.probes;
    send_sync(false);
  }
  arm_probe();
}

MessageSAP::Coherence TcpSAP::coherence() {
  Coherence c;
  if (conn_ && conn_->is_open()) {
    // Asked before every cached get: the coarse monotonic clock (the same clock at the kernel's
    // tick, a few milliseconds) costs a fraction of the fine one, which would be most of the get.
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const Clock::time_point now(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    if (now - last_looked_ >= std::chrono::milliseconds(settings_.refresh_ms)) {
      // What already waits in the socket is seen first: one round that does not wait.
      last_looked_ = now;
      std::shared_ptr<bool> alive = alive_;
      Dispatcher::instance().dispatch_once(false);
      if (!*alive) return c;
    }
    if (conn_ && conn_->is_open() && in_step_ && now - last_heard_ >= std::chrono::milliseconds(settings_.silence_ms))
      lose("no word from the name server for " + std::to_string(settings_.silence_ms) + " ms");
  }
  // Without a handler no notification reaches a cache: nothing it holds can be vouched for.
  c.current = conn_ && conn_->is_open() && in_step_ && on_event_ != nullptr;
  c.epoch = epoch_;
  return c;
}
