// Fanout: each change encoded once, into the outboxes of the sessions it concerns; held
// outboxes flushed by one timer.
#include "fanout.h"

#include "log.h"


#include <algorithm>

Fanout::Fanout(NsProtocol& protocol, unsigned hold_ms, std::uint64_t first_revision, std::size_t log_size,
               const InterestIndex::Options& interest)
    : protocol_(protocol),
      hold_(hold_ms),
      index_(interest),
      revision_(first_revision),
      log_size_(log_size),
      log_floor_(revision_),
      alive_(std::make_shared<bool>(true)) {}

Fanout::~Fanout() {
  *alive_ = false;
  if (timer_ != 0) Dispatcher::instance().cancel_timer(timer_);
}

void Fanout::attach(Outbox* outbox) {
  Interest* i = index_.make();
  i->outbox = outbox;
  outbox->set_interest(i);
  outboxes_.insert(outbox);
}

void Fanout::detach(Outbox* outbox) {
  outboxes_.erase(outbox);
  held_.erase(std::remove(held_.begin(), held_.end(), outbox), held_.end());
  touched_.erase(std::remove(touched_.begin(), touched_.end(), outbox), touched_.end());
  Interest* i = outbox->interest();
  outbox->set_interest(nullptr);
  if (i != nullptr && i->outbox == outbox) {
    i->touched = false;
    index_.linger(i);
  }
}

void Fanout::fetched(Outbox& outbox, const Oid& title) {
  if (Interest* i = outbox.interest()) index_.fetched(*i, title);
}

void Fanout::listed(Outbox& outbox, const Oid& pattern, bool suffix) {
  if (Interest* i = outbox.interest()) index_.listed(*i, pattern, suffix);
}

void Fanout::watch_all(Outbox& outbox) {
  if (Interest* i = outbox.interest()) index_.everything(*i);
}

void Fanout::publish(const std::vector<NsWrite>& writes) {
  for (const NsWrite& w : writes) {
    if (!w.change) continue;
    // Every change takes a revision, notified or not, so that a gap in the log tells of it;
    // the store's own where it numbers them, which never fall (and which every server of a
    // shared store gives the change alike, so it is taken even when it repeats the last).
    revision_ = w.revision != 0 ? std::max(w.revision, revision_) : revision_ + 1;
    const DataUnit pdu = protocol_.notification(w.title, w.before, w.after, revision_);
    if (pdu.empty()) {
      nslog::write(nslog::Level::error, "change of %s not notified: its notification cannot be encoded",
                   w.title.text().c_str());
      log_.clear();  // the change cannot be sent again either: no resume reaches across it
      log_floor_ = revision_;
      continue;
    }
    ++notifications_;
    if (log_size_ == 0) {
      log_floor_ = revision_;
    } else {
      if (log_.size() == log_size_) {
        log_floor_ = log_.front().revision;
        log_.pop_front();
      }
      log_.push_back({revision_, w.title, pdu});
    }
    index_.who(w.title, ++changes_, who_);
    for (Interest* i : who_) {
      if (i->outbox == nullptr) continue;  // lingering: a resume finds the change in the log
      i->outbox->add_notification(pdu);
      if (!i->touched) {
        i->touched = true;
        touched_.push_back(i->outbox);
      }
    }
  }
}

Fanout::Resume Fanout::resume(Outbox& outbox, bool has_from, std::uint64_t from, bool has_session,
                              std::uint64_t session, bool adopt) {
  Resume r;
  r.current = revision_;
  Interest* mine = outbox.interest();
  bool found = false;
  if (has_session && mine != nullptr) {
    Interest* s = index_.find(session);
    if (s == mine) {
      found = true;
    } else if (s != nullptr) {
      found = true;
      if (s->outbox != nullptr) {
        // A connection the server has not seen end yet carries it: that one starts afresh.
        Outbox* other = s->outbox;
        Interest* fresh = index_.make();
        fresh->outbox = other;
        other->set_interest(fresh);
      } else {
        index_.revive(s);
      }
      index_.merge(s, mine);  // what this connection gathered before its sync joins it
      s->outbox = &outbox;
      s->touched = false;
      outbox.set_interest(s);
      mine = s;
    } else if (adopt && has_from) {
      // A client that comes over from another server of the shared store: the changes after
      // `from` (the revisions are the store's, the same on every server) are all it may have
      // missed, but which titles it holds only that server knew.
      found = true;
      index_.everything(*mine);
    }
  }
  if (mine != nullptr) r.session = mine->session;
  if (!has_from) {
    r.in_step = true;
    return r;
  }
  // Without its session the server cannot tell what the client holds. Revisions of another
  // generation (another run of the server, whose volatile entries are gone) or ahead of this
  // one's cannot be resumed from.
  // The revision is judged first: after a restart the session is unknown too, and the run is
  // the better reason to give.
  if (!same_run(from)) {
    r.why = "its revision is of another run of the store";
    return r;
  }
  if (from > revision_) {
    r.why = "its revision is ahead of this server's";
    return r;
  }
  if (!found) {
    r.why = has_session ? "its session is not known here" : "it named no session";
    return r;
  }
  if (from == revision_) {
    r.in_step = true;  // nothing changed since
    return r;
  }
  // What it missed is the log's changes after `from` that its interest covers, sent now; they
  // must come ahead of anything newer, which is only so while nothing was sent to it yet.
  if (outbox.notified()) {
    r.why = "notifications reached the connection before its sync";
    return r;
  }
  if (from < log_floor_) {
    r.why = "the change log no longer holds the changes after its revision";
    r.log_short = true;
    return r;
  }
  // The answer that follows takes them along.
  for (const Logged& change : log_)
    if (change.revision > from && index_.covers(*mine, change.title)) outbox.add_notification(change.pdu);
  r.in_step = true;
  return r;
}

void Fanout::restart_from(std::uint64_t revision) {
  log_.clear();
  if (revision > revision_) revision_ = revision;
  log_floor_ = revision_;
}

void Fanout::settle() {
  const auto now = std::chrono::steady_clock::now();
  const SendRing::Background background(sender_);
  for (Outbox* o : touched_) {
    if (Interest* i = o->interest()) i->touched = false;
    if (o->empty()) continue;
    if (hold_.count() == 0) {
      o->flush();
    } else if (!o->held()) {
      o->hold(now);
      held_.push_back(o);
      arm(hold_);
    }
  }
  touched_.clear();
}

void Fanout::flush_all() {
  const SendRing::Background background(sender_);
  for (Outbox* o : outboxes_) o->flush();
  held_.clear();
}

void Fanout::arm(std::chrono::milliseconds wait) {
  if (timer_ != 0 || paced_) return;
  std::shared_ptr<bool> alive = alive_;
  timer_ = Dispatcher::instance().add_timer(wait, [this, alive] {
    if (!*alive) return;
    timer_ = 0;
    send_held();
  });
}

void Fanout::send_held() {
  const auto now = std::chrono::steady_clock::now();
  const bool was_behind = behind(now);
  const SendRing::Background background(sender_);
  bool more = false, paused = false;
  std::chrono::steady_clock::time_point earliest;  // of the outboxes still held
  std::size_t kept = 0, flushed = 0;
  for (Outbox* o : held_) {
    if (!o->held()) continue;  // an answer took what it held along
    if (!paused && now - o->held_since() >= hold_) {
      paused = sender_ != nullptr ? sender_->in_flight() >= kPaceWrites : flushed == kPaceFlushes;
      if (!paused) {
        o->flush();
        ++flushed;
        continue;
      }
      due_since_ = o->held_since() + hold_;
    }
    if (!more || o->held_since() < earliest) {
      more = true;
      earliest = o->held_since();
    }
    held_[kept++] = o;
  }
  held_.resize(kept);
  if (paused) {
    pace();
  } else {
    paced_ = false;
    if (more) arm(std::chrono::ceil<std::chrono::milliseconds>(earliest + hold_ - now));
  }
  if (was_behind && !behind(now) && on_caught_up_) on_caught_up_();
}

void Fanout::pace() {
  paced_ = true;
  std::shared_ptr<bool> alive = alive_;
  auto go_on = [this, alive] {
    if (*alive) send_held();
  };
  if (sender_ != nullptr)
    sender_->when_room(kPaceWrites / 2, go_on);
  else
    Dispatcher::instance().post(go_on);
}
