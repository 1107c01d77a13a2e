// Connections: clients accepted, their requests carried out in order, their writes answered
// once durable.
#include "connections.h"

#include "log.h"

#include <qxp/cmip_pdu.h>
#include <qxp/debug.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

namespace {

// ended_by_peer: the connection's close reason (pdu_conn.h) says the client ended it (closed,
// reset, or the socket failed under it), rather than the connection refusing what it did.
bool ended_by_peer(const std::string& reason) {
  static const char* const kPeerEnds[] = {"connection closed by peer", "read failed", "write failed", "socket error"};
  for (const char* p : kPeerEnds)
    if (reason.compare(0, std::strlen(p), p) == 0) return true;
  return false;
}

// trace_sent: what is sent, on cmip_debug (read back from its bytes).
void trace_sent(const DataUnit& pdu) {
  Message* m = nullptr;
  if (!cmip_decode(pdu, m)) return;
  m->print(cmip_debug);
  Message::delete_message(m);
}

// not_logged: what a refusal's log line adds about the refusals before it whose lines were left out.
std::string not_logged(unsigned long n) {
  return n == 0 ? std::string() : "; " + std::to_string(n) + " refusals before it not logged";
}

}  // namespace

Connections::Connections(const Options& options, NsStore& store, SendRing* writer)
    : Connections(options, std::make_unique<WritePipeline>(store, options.pipeline), nullptr, writer) {}

Connections::Connections(const Options& options, NsBackend& backend, SendRing* writer)
    : Connections(options, nullptr, &backend, writer) {}

Connections::Connections(const Options& options, std::unique_ptr<WritePipeline> own, NsBackend* backend,
                         SendRing* writer)
    : options_(options),
      writer_(writer),
      protocol_(options.max_pdu),
      own_pipeline_(std::move(own)),
      backend_(own_pipeline_ ? *own_pipeline_ : *backend),
      fanout_(protocol_, options.notify_hold_ms, backend_.first_revision(), options.change_log),
      alive_(std::make_shared<bool>(true)) {
  backend_.set_durable([this](const std::vector<NsWrite>& writes, bool stored, const std::string&) {
    durable(writes, stored);
  });
  fanout_.set_shared_numbering(backend_.shared());
  fanout_.set_sender(writer);
  fanout_.set_on_caught_up([this] { release_held_back(); });
  backend_.set_on_fence([this] { release_held_back(); });
}

Connections::~Connections() {
  stop();
  backend_.set_durable(nullptr);  // a backend given may outlive the service
  backend_.set_on_fence(nullptr);
  *alive_ = false;
}

void Connections::stop() {
  if (sweep_timer_ != 0) Dispatcher::instance().cancel_timer(sweep_timer_);
  sweep_timer_ = 0;
  for (auto& kv : refusing_) kv.second->close("name server stopping");
  refusing_.clear();
  backend_.finish();
  fanout_.flush_all();
  for (auto& kv : clients_) {
    log_denied_writes(*kv.second);
    fanout_.detach(kv.second->outbox.get());
    kv.second->conn->close("name server stopping");
  }
  clients_.clear();
}

void Connections::accept(int fd, const std::string& peer) {
  // Judged by the address the kernel gives for the socket's peer, before anything is read, and
  // before a connection that is to be closed anyway could displace one below.
  const PeerAddress from = PeerAddress::of(fd);
  if (!options_.allow.admits(from)) {
    deny(fd, peer);
    return;
  }
  if (clients_.size() >= options_.max_clients) {
    // Room is made at the cost of a connection that has sent nothing whole yet, the oldest:
    // a crowd of stalled connections cannot keep the well-behaved out.
    auto it = clients_.begin();
    while (it != clients_.end() && it->second->pdus != 0) ++it;
    if (it == clients_.end()) {
      refuse(fd, peer);
      return;
    }
    ++counts_.clients_displaced;
    cut_off(it->first, "no whole PDU yet, and its place is wanted");
  }
  std::unique_ptr<Client> c(new Client);
  const std::uint64_t id = next_client_++;
  c->id = id;
  c->peer = peer;
  c->may_write = options_.allow_write.admits(from);
  PduLimits lim;
  lim.max_pdu = options_.max_pdu;
  lim.max_output = options_.max_output;
  std::shared_ptr<bool> a = alive_;
  c->conn.reset(new PduConnection(
      fd, false,
      [this, a, id](const DataUnit& pdu) {
        if (!*a) return;
        if (Client* cl = find(id)) on_pdu(*cl, pdu);
      },
      [this, a, id](const std::string& reason) {
        if (*a) closed(id, reason);
      },
      lim));
  if (writer_ != nullptr) c->conn->set_writer(writer_);
  c->outbox.reset(new Outbox(*c->conn, options_.max_pdu));
  c->since = std::chrono::steady_clock::now();
  fanout_.attach(c->outbox.get());
  clients_.emplace(id, std::move(c));
  ++counts_.clients_accepted;
  nslog::write(nslog::Level::info, "client %s connected", peer.c_str());
  arm_sweep();
}

void Connections::reloaded(std::uint64_t revision) {
  fanout_.restart_from(revision);
  std::vector<std::uint64_t> ids;
  for (const auto& kv : clients_) ids.push_back(kv.first);
  // One line for them all: the cut is the store's doing, not theirs.
  nslog::write(nslog::Level::warning, "store loaded again: %zu client(s) cut off, to resume afresh", ids.size());
  for (std::uint64_t id : ids) cut_off(id, "the store was loaded again", nslog::Level::info);
}

void Connections::deny(int fd, const std::string& peer) {
  ++counts_.clients_denied;
  ::close(fd);
  unsigned long unlogged = 0;
  if (!denial_lines_.take(std::chrono::steady_clock::now(), &unlogged)) return;
  nslog::write(nslog::Level::warning, "connection from %s closed: the address is not in --allow (%s)%s", peer.c_str(),
               options_.allow.to_string().c_str(), not_logged(unlogged).c_str());
}

void Connections::deny_write(Client& c, const NsRequest& r) {
  ++counts_.writes_denied;
  if (r.confirmed) send(c, protocol_.error_answer(r.invoke_id, CMIP_ERR_ACCESS_DENIED));
  // One line for the first refusal of a connection; the others are counted and told at its close.
  if (c.writes_denied++ != 0) return;
  unsigned long unlogged = 0;
  if (!denial_lines_.take(std::chrono::steady_clock::now(), &unlogged)) return;
  const char* what = r.kind == NsRequest::set      ? "set"
                     : r.kind == NsRequest::add    ? "add"
                     : r.kind == NsRequest::remove ? "delete"
                                                   : "write with an unreadable argument";
  const std::string title = r.title.empty() ? std::string() : " " + r.title.text();
  nslog::write(nslog::Level::warning, "%s%s from %s refused%s: the address is not in --allow-write (%s)%s", what,
               title.c_str(), c.peer.c_str(), r.confirmed ? " (access denied)" : " (unconfirmed, dropped)",
               options_.allow_write.to_string().c_str(), not_logged(unlogged).c_str());
}

void Connections::log_denied_writes(const Client& c) {
  if (c.writes_denied > 1)
    nslog::write(nslog::Level::warning, "client %s closed after %lu writes refused (not in --allow-write)",
                 c.peer.c_str(), c.writes_denied);
}

void Connections::refuse(int fd, const std::string& peer) {
  ++counts_.clients_refused;
  nslog::write(nslog::Level::warning, "client %s refused: no room, %zu clients already (the most served at once)",
               peer.c_str(), clients_.size());
  if (refusing_.size() >= options_.max_refusing) {
    ::close(fd);
    return;
  }
  // The connection stays a moment, so that what it asks is answered with the reason.
  const std::uint64_t id = next_client_++;
  std::shared_ptr<bool> a = alive_;
  PduLimits lim;
  lim.max_pdu = options_.max_pdu;
  lim.max_output = 64u * 1024u;
  std::unique_ptr<PduConnection> conn(new PduConnection(
      fd, false,
      [this, a, id](const DataUnit& pdu) {
        if (!*a) return;
        auto it = refusing_.find(id);
        if (it == refusing_.end()) return;
        const NsRequest r = protocol_.read(pdu);
        if (r.kind == NsRequest::immediate)
          it->second->send(r.answer);
        else if (r.confirmed)
          it->second->send(protocol_.full(r.invoke_id));
      },
      [this, a, id](const std::string&) {
        if (*a) refusing_.erase(id);  // from inside its own callback: PduConnection allows it
      },
      lim));
  refusing_.emplace(id, std::move(conn));
  Dispatcher::instance().add_timer(std::chrono::seconds(1), [this, a, id] {
    if (!*a) return;
    auto it = refusing_.find(id);
    if (it == refusing_.end()) return;
    it->second->close("refused: no room");
    refusing_.erase(it);
  });
}

void Connections::arm_sweep() {
  if (sweep_timer_ != 0 || clients_.empty()) return;
  std::shared_ptr<bool> a = alive_;
  sweep_timer_ = Dispatcher::instance().add_timer(std::chrono::milliseconds(std::max(25, options_.stall_ms / 4)),
                                                  [this, a] {
                                                    if (!*a) return;
                                                    sweep_timer_ = 0;
                                                    sweep();
                                                    arm_sweep();
                                                  });
}

void Connections::sweep() {
  const auto now = std::chrono::steady_clock::now();
  const auto bound = std::chrono::milliseconds(options_.stall_ms);
  const std::string ms = std::to_string(options_.stall_ms) + " ms";
  std::vector<std::pair<std::uint64_t, std::string>> stalled;
  for (const auto& kv : clients_) {
    const Client& c = *kv.second;
    if (c.conn->partial() && now - c.conn->partial_since() >= bound)
      stalled.emplace_back(c.id, "part of a PDU held for " + ms);
    else if (c.pdus == 0 && now - c.since >= bound)
      stalled.emplace_back(c.id, "no whole PDU in the " + ms + " after it connected");
  }
  for (const auto& s : stalled) {
    ++counts_.clients_stalled;
    cut_off(s.first, s.second);
  }
}

void Connections::remove(std::map<std::uint64_t, std::unique_ptr<Client>>::iterator it) {
  log_denied_writes(*it->second);
  held_back_.erase(it->first);
  fanout_.detach(it->second->outbox.get());
  clients_.erase(it);
}

void Connections::closed(std::uint64_t id, const std::string& reason) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  ++counts_.clients_closed;
  if (ended_by_peer(reason))
    nslog::write(nslog::Level::info, "client %s gone: %s", it->second->peer.c_str(), reason.c_str());
  else
    nslog::write(nslog::Level::warning, "client %s cut off: %s", it->second->peer.c_str(), reason.c_str());
  remove(it);  // from inside the connection's own callback: PduConnection allows it
}

void Connections::cut_off(std::uint64_t id, const std::string& reason, nslog::Level level) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  ++counts_.clients_cut_off;
  nslog::write(level, "client %s cut off: %s", it->second->peer.c_str(), reason.c_str());
  it->second->conn->close(reason);
  remove(it);
}

void Connections::send(Client& c, const DataUnit& pdu) {
  if (pdu.empty()) return;
  if (cmip_debug.enabled()) trace_sent(pdu);
  c.outbox->send(pdu);
}

void Connections::on_pdu(Client& c, const DataUnit& pdu) {
  ++counts_.pdus;
  ++c.pdus;
  NsRequest r = protocol_.read(pdu);
  if (!r.reason.empty()) {
    cmip_debug.print("qx_nameserver: unreadable %s from %s\n", r.reason.c_str(), c.peer.c_str());
  } else if (cmip_debug.enabled() && r.msg) {
    r.msg->print(cmip_debug);
  }
  if (r.kind == NsRequest::immediate) {
    send(c, r.answer);
    return;
  }
  if (r.action) ++counts_.requests;
  if (c.writes + c.backlog.size() >= options_.max_outstanding) {
    cut_off(c.id, "more than " + std::to_string(options_.max_outstanding) + " requests outstanding");
    return;  // `c` is gone
  }
  if (c.blocked || !c.backlog.empty()) {
    c.backlog.push_back(std::move(r));
    return;
  }
  handle(c, std::move(r));
}

void Connections::handle(Client& c, NsRequest r) {
  // Refused in its turn among the client's requests, before anything else looks at it.
  if (r.write && !c.may_write) {
    deny_write(c, r);
    return;
  }
  switch (r.kind) {
    case NsRequest::get:
    case NsRequest::list:
    case NsRequest::sync:
    case NsRequest::watch:
    case NsRequest::status:
    case NsRequest::entries:
      // Read this client's writes: wait until they are durable. A client that resumes from a
      // revision this server has not reached yet (it saw it through another server of a
      // shared store) waits until it has: it never reads older state than it has seen.
      // With a shared store a get or list first waits for a read fence: it then sees every
      // write that any server answered before it came.
      if (backend_.shared() && r.fence == 0 && r.answer.empty() &&
          (r.kind == NsRequest::get || r.kind == NsRequest::list || r.kind == NsRequest::entries))
        r.fence = backend_.read_fence();
      if (c.writes > 0 || !backend_.passed(r.fence) ||
          (r.kind == NsRequest::sync && r.resume && backend_.shared() && fanout_.behind_revision(r.revision))) {
        c.blocked = true;
        c.backlog.push_front(std::move(r));
        held_back_.insert(c.id);
        return;
      }
      if (!r.answer.empty())
        send(c, r.answer);
      else if (r.kind == NsRequest::get)
        answer_get(c, r);
      else if (r.kind == NsRequest::list)
        answer_list(c, r);
      else if (r.kind == NsRequest::entries)
        answer_entries(c, r);
      else if (r.kind == NsRequest::sync)
        answer_sync(c, r);
      else if (r.kind == NsRequest::status)
        answer_status(c, r);
      else
        answer_watch(c, r);
      return;
    case NsRequest::set:
    case NsRequest::add:
    case NsRequest::remove:
      if (fanout_.behind(std::chrono::steady_clock::now())) {
        // The changes already made are still on their way to the clients: this one waits.
        c.blocked = true;
        c.backlog.push_front(std::move(r));
        held_back_.insert(c.id);
        return;
      }
      stage(c, r);
      return;
    default:
      send(c, r.answer);
      return;
  }
}

void Connections::drain(Client& c) {
  while (!c.blocked && !c.backlog.empty()) {
    NsRequest r = std::move(c.backlog.front());
    c.backlog.pop_front();
    handle(c, std::move(r));
  }
}

void Connections::answer_get(Client& c, const NsRequest& r) {
  if (backend_.failed()) {
    send(c, protocol_.error_answer(r.invoke_id, CMIP_ERR_PROCESSING_FAILURE));
    return;
  }
  ++counts_.reads;
  // From the answer on, the changes of the title reach the client: it may keep the entry.
  fanout_.fetched(*c.outbox, r.title);
  send(c, protocol_.get_answer(r.invoke_id, r.title, backend_.entries().find(r.title)));
}

void Connections::answer_list(Client& c, const NsRequest& r) {
  if (backend_.failed()) {
    // The titles cannot be told now: [1] NULL, read by the client as no_name_service.
    send(c, protocol_.list_unavailable(r.invoke_id));
    return;
  }
  ++counts_.reads;
  fanout_.listed(*c.outbox, r.pattern, r.final_substring);
  std::vector<NsStore::Index::const_iterator> hits;
  bool more = false;
  // No answer that fits max_pdu holds more titles than it has room for their shortest form.
  const std::uint64_t fit = options_.max_pdu / 8;
  backend_.entries().match(r.pattern, r.final_substring, static_cast<std::size_t>(std::min(c.list_titles, fit)), hits, &more);
  send(c, more ? protocol_.error_answer(r.invoke_id, CMIP_ERR_COMPLEXITY_LIMITATION)
               : protocol_.list_answer(r.invoke_id, hits));
}

void Connections::answer_entries(Client& c, const NsRequest& r) {
  if (backend_.failed()) {
    send(c, protocol_.entries_unavailable(r.invoke_id));
    return;
  }
  // A page: from the first title after `after`, bounded like a list (the titles the client
  // takes, what max_pdu can hold) and by the request's own bound. The client asks for the next
  // page after the last title it got, so a listing of any size costs one page of memory at a
  // time, and changes made between pages are seen by the pages that come after them. No
  // interest is registered: the listing is no cache.
  const NsStore::Index& index = backend_.entries().index();
  auto from = r.title.empty() ? index.begin() : index.upper_bound(r.title);
  std::uint64_t limit = std::min<std::uint64_t>(c.list_titles, options_.max_pdu / 8);
  if (r.page_max != 0) limit = std::min(limit, r.page_max);
  send(c, protocol_.entries_page(r.invoke_id, from, index.end(), static_cast<std::size_t>(limit)));
}

void Connections::answer_sync(Client& c, const NsRequest& r) {
  if (r.list_titles != 0) c.list_titles = r.list_titles;
  // What the client missed goes into its outbox first; sending the answer sends it ahead.
  const Fanout::Resume res =
      fanout_.resume(*c.outbox, r.resume, r.revision, r.has_session, r.session, backend_.shared());
  if (r.resume) {
    if (res.in_step) {
      ++counts_.resumes;
    } else {
      ++counts_.resumes_refused;
      // A client from an earlier run is the rule after a restart; a change log too short for
      // the client's gap is worth the operator's notice (--change-log).
      nslog::write(res.log_short ? nslog::Level::notice : nslog::Level::info,
                   "client %s cannot resume from revision %llu: %s; it starts afresh", c.peer.c_str(),
                   static_cast<unsigned long long>(r.revision), res.why);
    }
  }
  send(c, protocol_.sync_answer(r.invoke_id, res.in_step, res.current, res.session));
}

void Connections::answer_watch(Client& c, const NsRequest& r) {
  fanout_.watch_all(*c.outbox);
  send(c, protocol_.watch_answer(r.invoke_id));
}

void Connections::answer_status(Client& c, const NsRequest& r) {
  send(c, protocol_.status_answer(r, status_source_ ? status_source_() : NsStatus()));
}

void Connections::stage(Client& c, const NsRequest& r) {
  // A refusal is answered only when the request asks for an answer.
  const bool is_add = r.kind == NsRequest::add;
  const bool is_set = r.kind == NsRequest::set || is_add;
  if (is_set && r.value.size() > options_.value_limit) {
    if (r.confirmed)
      send(c, is_add ? protocol_.add_answer(r.invoke_id, NS_REFUSED) : protocol_.code_answer(r.invoke_id, true, NS_REFUSED));
    return;
  }
  if (backend_.failed()) {
    if (r.confirmed) send(c, protocol_.error_answer(r.invoke_id, CMIP_ERR_PROCESSING_FAILURE));
    return;
  }
  NsSide after;
  after.present = true;
  after.vola = r.vola;
  after.value = r.value;
  if (backend_.stage(c.id, r.invoke_id, r.confirmed, r.title, is_set ? &after : nullptr, is_add)) {
    ++c.writes;
    return;
  }
  // The store is full (max_entries). CMIP has no error of its own for a full resource: the
  // write was not carried out, which processingFailure says to every decoder.
  if (r.confirmed) send(c, protocol_.error_answer(r.invoke_id, CMIP_ERR_PROCESSING_FAILURE));
}

void Connections::durable(const std::vector<NsWrite>& writes, bool stored) {
  std::vector<Client*> writers;
  for (const NsWrite& w : writes) {
    // Client 0: the server's own entry, or a change another server of a shared store made.
    if (stored && w.client != 0) ++counts_.writes;
    Client* c = find(w.client);
    if (c == nullptr) continue;
    if (c->writes > 0) --c->writes;
    if (!c->wrote) writers.push_back(c);
    c->wrote = true;
  }
  // The notifications go first, every client getting the batch's alike: a client that keeps
  // its cache current from notifications has applied the change when its write is answered,
  // and no notification of a write of its own can reach it after it has gone on (and, say,
  // dropped the record to write again). Then each writer's answers, in arrival order.
  if (stored) fanout_.publish(writes);
  for (const NsWrite& w : writes) {
    Client* c = find(w.client);
    if (c == nullptr || !w.confirmed) continue;
    const DataUnit pdu =
        !stored       ? protocol_.error_answer(w.invoke_id, CMIP_ERR_PROCESSING_FAILURE)
        : w.if_absent ? protocol_.add_answer(w.invoke_id, w.before.present ? NS_EXISTS : NS_STORED_NEW)
                      : protocol_.code_answer(w.invoke_id, w.is_set, NsProtocol::reply_code(w.is_set, w.before.present));
    if (cmip_debug.enabled()) trace_sent(pdu);
    c->outbox->add(pdu);
  }
  // The writers are waiting for their answers: theirs go now; every other client's wait.
  for (Client* c : writers) {
    c->outbox->flush();
    c->wrote = false;
  }
  fanout_.settle();
  release_held_back();
}

void Connections::release_held_back() {
  // The clients that were held back go on, in the order they connected, unless writes of
  // theirs are still waiting. Handling their requests sends, which never calls back into this
  // loop, so no client disappears meanwhile.
  // Only those are looked at: a batch costs nothing per client that waits for nothing.
  for (auto it = held_back_.begin(); it != held_back_.end();) {
    Client* c = find(*it);
    if (c == nullptr) {
      it = held_back_.erase(it);
      continue;
    }
    if (c->writes > 0) {
      ++it;
      continue;
    }
    c->blocked = false;
    drain(*c);
    it = c->blocked || !c->backlog.empty() ? std::next(it) : held_back_.erase(it);
  }
}
