// Fanout: a batch's notifications, encoded once, into every outbox; held outboxes flushed by
// one timer.
#include "fanout.h"

#include <qxp/debug.h>

#include <algorithm>

namespace {
constexpr unsigned kCountBits = 40;
}  // namespace

Fanout::Fanout(NsProtocol& protocol, std::size_t max_pdu, unsigned hold_ms, std::uint32_t generation,
               std::size_t log_size)
    : protocol_(protocol),
      max_pdu_(max_pdu),
      hold_(hold_ms),
      revision_(static_cast<std::uint64_t>(generation) << kCountBits),
      log_size_(log_size),
      alive_(std::make_shared<bool>(true)) {}

Fanout::~Fanout() {
  *alive_ = false;
  if (timer_ != 0) Dispatcher::instance().cancel_timer(timer_);
}

void Fanout::detach(Outbox* outbox) {
  outboxes_.erase(std::remove(outboxes_.begin(), outboxes_.end(), outbox), outboxes_.end());
}

void Fanout::publish(const std::vector<NsWrite>& writes) {
  std::vector<DataUnit> blocks;
  for (const NsWrite& w : writes) {
    if (!w.change) continue;
    // Every change takes a revision, notified or not, so that a gap in the log tells of it.
    ++revision_;
    const DataUnit pdu = protocol_.notification(w.title, w.before, w.after, revision_);
    if (pdu.empty()) {
      cmip_error.print("qx_nameserver: change of %s not notified\n", w.title.text().c_str());
      log_.clear();  // the change cannot be sent again either: no resume reaches across it
      continue;
    }
    ++notifications_;
    if (log_size_ != 0) {
      if (log_.size() == log_size_) log_.pop_front();
      log_.emplace_back(revision_, pdu);
    }
    // Into the batch's blocks, each at most max_pdu (what one send may carry).
    if (blocks.empty() || blocks.back().size() + pdu.size() > max_pdu_) {
      blocks.emplace_back();
      blocks.back().reserve(std::min(max_pdu_, pdu.size() * 32));
    }
    if (!blocks.back().append(pdu)) blocks.push_back(pdu);
  }
  for (Outbox* o : outboxes_)
    for (const DataUnit& b : blocks) o->add_notification(b);
}

Fanout::Resume Fanout::resume(Outbox& outbox, std::uint64_t attached, bool has_from, std::uint64_t from) {
  Resume r;
  r.current = revision_;
  if (!has_from) {
    r.in_step = true;
    return r;
  }
  // Revisions of another generation (another run of the server, whose volatile entries are
  // gone) or ahead of this one's cannot be resumed from.
  if ((from >> kCountBits) != (revision_ >> kCountBits) || from > revision_) return r;
  if (from >= attached) {
    r.in_step = true;  // everything after `from` was published to it on this connection
    return r;
  }
  // What it missed is the log's changes after `from`, sent now; it must come ahead of anything
  // newer, which is only so while nothing newer was sent to it.
  if (outbox.notified()) return r;
  if (from != revision_ && (log_.empty() || log_.front().first > from + 1)) return r;
  for (const auto& change : log_)
    if (change.first > from) outbox.add_notification(change.second);
  r.in_step = true;
  return r;
}

void Fanout::settle() {
  const auto now = std::chrono::steady_clock::now();
  for (Outbox* o : outboxes_) {
    if (o->empty()) continue;
    if (hold_.count() == 0) {
      o->flush();
    } else {
      o->hold(now);
      arm(hold_);
    }
  }
}

void Fanout::flush_all() {
  for (Outbox* o : outboxes_) o->flush();
}

void Fanout::arm(std::chrono::milliseconds wait) {
  if (timer_ != 0) return;
  std::shared_ptr<bool> alive = alive_;
  timer_ = Dispatcher::instance().add_timer(wait, [this, alive] {
    if (!*alive) return;
    timer_ = 0;
    send_held();
  });
}

void Fanout::send_held() {
  const auto now = std::chrono::steady_clock::now();
  bool more = false;
  std::chrono::steady_clock::time_point earliest;  // of the outboxes still held
  for (Outbox* o : outboxes_) {
    if (!o->held()) continue;
    if (now - o->held_since() >= hold_) {
      o->flush();
    } else if (!more || o->held_since() < earliest) {
      more = true;
      earliest = o->held_since();
    }
  }
  if (more) arm(std::chrono::ceil<std::chrono::milliseconds>(earliest + hold_ - now));
}
