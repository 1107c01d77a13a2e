// WritePipeline: batches of writes, committed and flushed, handed over once durable.
#include "pipeline.h"

#include "log.h"

#include <qxp/debug.h>

#include <algorithm>
#include <utility>

WritePipeline::WritePipeline(NsStore& store, const Options& options)
    : store_(store),
      options_(options),
      flusher_(options.background_flush),
      alive_(std::make_shared<bool>(true)) {}

WritePipeline::~WritePipeline() {
  *alive_ = false;
  Dispatcher& d = Dispatcher::instance();
  if (advance_post_ != 0) d.cancel_post(advance_post_);
  if (commit_post_ != 0) d.cancel_post(commit_post_);
}

NsSide WritePipeline::current(const Oid& title) const {
  auto o = overlay_.find(title);
  if (o != overlay_.end()) return o->second;
  for (auto f = flights_.rbegin(); f != flights_.rend(); ++f) {
    o = f->overlay.find(title);
    if (o != f->overlay.end()) return o->second;
  }
  NsSide s;
  if (const NsEntry* e = store_.find(title)) {
    s.present = true;
    s.vola = e->vola;
    s.value = e->value;
  }
  return s;
}

bool WritePipeline::stage(std::uint64_t client, I32 invoke_id, bool confirmed, const Oid& title,
                          const NsSide* after, bool if_absent) {
  NsWrite w;
  w.before = current(title);
  w.if_absent = if_absent && after != nullptr;
  // An add that finds an entry (as the accepted writes leave it) changes nothing; it is answered
  // in its turn with the batch.
  if (w.if_absent && w.before.present) after = nullptr;
  if (after != nullptr && !w.before.present &&
      static_cast<long long>(store_.size()) + flights_delta_ + pending_delta_ >=
          static_cast<long long>(options_.max_entries))
    return false;
  w.client = client;
  w.invoke_id = invoke_id;
  w.confirmed = confirmed;
  w.is_set = after != nullptr || w.if_absent;
  // Titles and values of their own: the request's buffer is freed once it has been read.
  w.title = Oid(title.copy());
  if (after != nullptr) {
    w.after = *after;
    w.after.value = after->value.copy();
    if (!w.before.present) ++pending_delta_;
  } else if (!w.if_absent) {
    // A delete that finds nothing joins the batch too: whether the entry exists is known only
    // once the writes before it have committed.
    if (w.before.present) --pending_delta_;
  }
  w.change = w.if_absent ? w.after.present : w.before.present || w.after.present;
  if (w.change) overlay_[w.title] = w.after;
  batch_.push_back(std::move(w));
  // Posted: it runs in the next dispatch round, after every PDU that is ready in this one.
  post_once(commit_post_, &WritePipeline::commit);
  return true;
}

void WritePipeline::post_once(Dispatcher::Id& slot, void (WritePipeline::*run)()) {
  if (slot != 0) return;
  std::shared_ptr<bool> alive = alive_;
  Dispatcher::Id* at = &slot;
  slot = Dispatcher::instance().post([this, alive, at, run] {
    if (!*alive) return;
    *at = 0;
    (this->*run)();
  });
}

void WritePipeline::commit() {
  if (commit_post_ != 0) {
    Dispatcher::instance().cancel_post(commit_post_);
    commit_post_ = 0;
  }
  if (batch_.empty() || flights_.size() >= std::max<std::size_t>(options_.max_flushes, 1)) return;
  std::vector<NsStore::Change> changes;
  changes.reserve(overlay_.size());
  for (const auto& kv : overlay_) {
    NsStore::Change ch;
    ch.title = kv.first;
    ch.present = kv.second.present;
    ch.vola = kv.second.vola;
    ch.value = kv.second.value;
    changes.push_back(std::move(ch));
  }
  const bool alone = flights_.empty();
  const std::uint64_t first_client = batch_.front().client;
  const bool several = std::any_of(batch_.begin(), batch_.end(),
                                   [first_client](const NsWrite& w) { return w.client != first_client; });
  flights_.emplace_back();
  Flight& f = flights_.back();
  f.seq = next_flight_++;
  f.began = std::chrono::steady_clock::now();
  f.stored = store_.write(std::move(changes), &f.why);
  ++batches_;
  f.writes.swap(batch_);
  batch_.reserve(f.writes.size());  // the next batch is likely as large
  f.overlay.swap(overlay_);
  f.delta = pending_delta_;
  pending_delta_ = 0;
  if (!f.stored) {
    // Nothing of it was stored: later writes are judged against the state without it.
    f.overlay.clear();
    f.delta = 0;
    f.ended = true;
    advance();
    return;
  }
  flights_delta_ += f.delta;
  if (!store_.needs_flush()) {
    f.ended = true;
    advance();
    return;
  }
  // The flush runs in the background when others are likely to send meanwhile: the batch has
  // writes of several clients, flushes are under way already, or a batch is being handed
  // over. A lone writer's flush is quicker in place (no hand-over to a kernel worker and
  // back), and nobody else is waiting.
  const std::uint64_t seq = f.seq;
  const bool background = flusher_.background() && (several || !alone || handing_over_);
  const int fd = background ? store_.log_fd() : -1;
  if (fd >= 0) {
    std::shared_ptr<bool> alive = alive_;
    flusher_.flush(fd, [this, alive, seq](int error) {
      if (*alive) flushed(seq, error);
    });
    return;
  }
  // In place, after the flushes under way (a flush covers what was written before it).
  flusher_.wait();
  flushed(seq, store_.sync_log());
}

void WritePipeline::flushed(std::uint64_t seq, int error) {
  for (Flight& f : flights_) {
    if (f.seq != seq) continue;
    f.ended = true;
    f.error = error;
    const auto took = std::chrono::steady_clock::now() - f.began;
    flush_times_.add(took);
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    if (ms >= static_cast<long long>(options_.slow_flush_ms))
      nslog::write(nslog::Level::warning, "slow flush: a batch of %zu write(s) took %lld ms to reach the disk (threshold %u ms)",
                   f.writes.size(), ms, options_.slow_flush_ms);
    break;
  }
  advance();
}

void WritePipeline::advance() {
  if (handing_over_) {
    // A batch is being handed over: those that ended meanwhile follow it, in their order.
    post_once(advance_post_, &WritePipeline::advance);
    return;
  }
  while (!flights_.empty() && flights_.front().ended) hand_over();
}

void WritePipeline::hand_over() {
  Flight done = std::move(flights_.front());
  flights_.pop_front();
  flights_delta_ -= done.delta;
  std::string why = done.why;
  bool ok = done.stored;
  if (ok) ok = store_.settle(done.error, &why);
  handing_over_ = true;
  // The next batch goes to the disk first when its flush can run while this one is answered;
  // a flush in place would only hold these answers back.
  if (!batch_.empty() && flusher_.background()) commit();
  hand_back_batch(done.writes, ok, why);
  handing_over_ = false;
  // What gathered meanwhile is committed next, once this dispatch round has read what is ready.
  if (!batch_.empty()) post_once(commit_post_, &WritePipeline::commit);
}

void WritePipeline::finish() {
  // Every write taken is committed and handed over; each round ends flights or starts one.
  while (!flights_.empty() || !batch_.empty()) {
    if (advance_post_ != 0) {
      Dispatcher::instance().cancel_post(advance_post_);
      advance_post_ = 0;
      advance();
    } else if (flusher_.in_flight() > 0) {
      flusher_.wait();
    } else if (!flights_.empty() && flights_.front().ended) {
      advance();
    } else {
      commit();
    }
  }
}
