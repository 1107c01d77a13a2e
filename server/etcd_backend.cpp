// EtcdBackend: entries in etcd, kept in memory from one watch.
#include "etcd_backend.h"

#include "log.h"

#include "protocol.h"

#include <qxp/dispatcher.h>

#include <chrono>
#include <utility>

namespace {

// The answers say whether a title had an entry: the changes of this many revisions are kept
// for them (an answer comes long before so many others have).
constexpr std::size_t kExistedKept = 1u << 16;

DataUnit bytes_of(const std::string& s) {
  return DataUnit(s.size(), reinterpret_cast<const Octet*>(s.data()));
}

}  // namespace

EtcdBackend::EtcdBackend(const Options& options)
    : options_(options), mark_key_(options.prefix + "~mark"), alive_(std::make_shared<bool>(true)) {}

std::unique_ptr<EtcdBackend> EtcdBackend::open(const Options& options, std::string* why) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<EtcdBackend> b(new EtcdBackend(options));
  b->client_ = EtcdClient::open(options.etcd, why);
  if (!b->client_) return nullptr;
  // The lease is taken before anything is served, since stage() attaches volatile entries to
  // lease_. The lease-lost callback keeps the raw pointer, which stays good when `b` is returned:
  // moving a unique_ptr does not move the object.
  const EtcdStatus granted = b->client_->lease_grant_sync(options.lease_ttl, b->lease_lost(), &b->lease_);
  if (!granted.ok()) {
    if (why) *why = "cannot take an etcd lease: " + granted.text;
    return nullptr;
  }
  if (!b->load(why)) return nullptr;
  // Fixed here for the life of the object; a later reload moves applied_ but not this.
  b->first_revision_ = b->applied_;
  b->watch();
  return b;
}

EtcdBackend::~EtcdBackend() {
  *alive_ = false;
  if (mark_timer_ != 0) Dispatcher::instance().cancel_timer(mark_timer_);
  if (slow_timer_ != 0) Dispatcher::instance().cancel_timer(slow_timer_);
  if (watch_ != 0) client_->cancel_watch(watch_);
  if (lease_ != 0) {
    bool done = false;
    client_->lease_revoke(lease_, [&done](const EtcdStatus&) { done = true; });
    const auto end = std::chrono::steady_clock::now() + options_.etcd.deadline;
    while (!done && std::chrono::steady_clock::now() < end) Dispatcher::instance().dispatch_once(true, 10);
  }
}

EtcdClient::LeaseLost EtcdBackend::lease_lost() {
  std::shared_ptr<bool> alive = alive_;
  return [this, alive](std::int64_t lease, const EtcdStatus& status) {
    if (!*alive) return;
    // The volatile entries stored through this server are gone (the watch brings their
    // deletions); those stored from now on go with a new lease.
    nslog::write(nslog::Level::warning, "etcd lease %lld lost (its volatile entries are gone): %s",
                 static_cast<long long>(lease), status.text.c_str());
    lease_ = 0;
    take_lease();
  };
}

void EtcdBackend::take_lease() {
  std::shared_ptr<bool> alive = alive_;
  client_->lease_grant(
      options_.lease_ttl,
      [this, alive](const EtcdStatus& s, std::int64_t lease, std::int64_t) {
        if (!*alive) return;
        if (s.ok()) {
          lease_ = lease;
          return;
        }
        nslog::write(nslog::Level::error, "store failure: no new etcd lease: %s; trying again", s.text.c_str());
        Dispatcher::instance().add_timer(std::chrono::seconds(1), [this, alive] {
          if (*alive) take_lease();
        });
      },
      lease_lost());
}

// With the default prefix, a title whose hex is 5104 has the key "/qxns/entries/5104". read_key()
// is the inverse.
std::string EtcdBackend::key_of(const Oid& title) const { return options_.prefix + title.hex(); }

bool EtcdBackend::read_key(const EtcdKv& kv, Oid& title, NsSide& side) const {
  // Must come first: the pointer arithmetic below steps over the prefix and would run past the end
  // of a shorter key.
  if (kv.key.compare(0, options_.prefix.size(), options_.prefix) != 0) return false;
  DataUnit t;
  if (!DataUnit::from_hex(kv.key.c_str() + options_.prefix.size(), t) || t.empty()) return false;
  title = Oid(t);
  if (!title.valid()) return false;
  // True with side.present still false: the title is known and there is no entry. fill() therefore
  // tests `present` as well, and counts such a key as skipped.
  if (kv.value.empty()) return true;  // a deletion: no entry after it
  Oid stored;
  // The record repeats the title; one that differs from the title in the key makes the whole key
  // unreadable.
  if (!NsProtocol::read_entry_record(bytes_of(kv.value), stored, side.vola, side.value) || !(stored == title))
    return false;
  side.present = true;
  return true;
}

std::size_t EtcdBackend::fill(const std::vector<EtcdKv>& kvs) {
  entries_.clear();
  std::size_t skipped = 0;
  for (const EtcdKv& kv : kvs) {
    Oid title;
    NsSide side;
    if (is_mark(kv.key)) continue;
    if (read_key(kv, title, side) && side.present)
      entries_.apply(title, true, side.vola, side.value);
    else
      ++skipped;
  }
  return skipped;
}

bool EtcdBackend::load(std::string* why) {
  std::vector<EtcdKv> kvs;
  std::int64_t revision = 0;
  const EtcdStatus s = client_->range_prefix_sync(options_.prefix, &kvs, &revision);
  if (!s.ok()) {
    if (why) *why = "cannot read the entries from etcd: " + s.text;
    return false;
  }
  const std::size_t skipped = fill(kvs);
  if (skipped > 0)
    nslog::write(nslog::Level::warning, "%zu unreadable key(s) under %s in etcd were skipped", skipped,
                 options_.prefix.c_str());
  applied_ = static_cast<std::uint64_t>(revision);
  return true;
}

// Starts just after the state in memory: entries loaded at revision 120 are watched from 121,
// which leaves no gap and repeats nothing. Previous values are not asked for, because changes()
// takes them from entries_.
void EtcdBackend::watch() {
  std::shared_ptr<bool> alive = alive_;
  watch_ = client_->watch_prefix(
      options_.prefix, static_cast<std::int64_t>(applied_) + 1, false,
      [this, alive](const std::vector<EtcdEvent>& events) {
        if (*alive) changes(events);
      },
      [this, alive](const EtcdWatchEnd& end) {
        if (*alive) watch_ended(end);
      });
}

void EtcdBackend::changes(const std::vector<EtcdEvent>& events) {
  std::vector<NsWrite> out;
  for (const EtcdEvent& e : events) {
    const std::uint64_t revision = static_cast<std::uint64_t>(e.kv.mod_revision);
    if (revision > applied_) applied_ = revision;
    if (is_mark(e.kv.key)) continue;  // it has brought its revision, and is no entry
    NsWrite w;
    NsSide after;
    if (!read_key(e.kv, w.title, after)) {
      nslog::write(nslog::Level::warning, "unreadable change of etcd key %s skipped", e.kv.key.c_str());
      continue;
    }
    // The entry before the change is the one in memory: the changes come in order.
    if (const NsEntry* before = entries_.find(w.title)) {
      w.before.present = true;
      w.before.vola = before->vola;
      w.before.value = before->value;
    }
    w.after = e.deleted ? NsSide() : after;
    w.change = true;
    if (revision != numbered_revision_) {
      numbered_revision_ = revision;
      places_ = 0;
    }
    w.revision = number(revision, places_++);
    existed_[std::make_pair(revision, e.kv.key)] = w.before.present;
    entries_.apply(w.title, w.after.present, w.after.vola, w.after.value);
    out.push_back(std::move(w));
  }
  while (existed_.size() > kExistedKept) existed_.erase(existed_.begin());
  if (!out.empty()) {
    ++batches_;
    hand_back_batch(out, true, std::string());
  }
  hand_back();
  check_fences();
}

std::uint64_t EtcdBackend::read_fence() {
  const std::uint64_t ticket = ++fence_asked_;
  // While etcd does not answer, reads do not wait for it: the question in flight tells when
  // it answers again.
  if (fence_failing_) fence_passed_ = ticket;
  if (!fence_in_flight_) ask_fence();
  return ticket;
}

void EtcdBackend::ask_fence() {
  fence_in_flight_ = true;
  const std::uint64_t covers = fence_asked_;
  std::shared_ptr<bool> alive = alive_;
  // A range under the prefix that no key has (the entries' keys are hex, and the mark is
  // another): etcd's revision, nothing else.
  client_->range_prefix(
      options_.prefix + "~fence", [](std::vector<EtcdKv>&) {},
      [this, alive, covers](const EtcdStatus& s, std::int64_t revision) {
        if (!*alive) return;
        fence_in_flight_ = false;
        if (s.ok()) {
          if (fence_failing_) nslog::write(nslog::Level::notice, "etcd answers again: reads are current");
          fence_failing_ = false;
          fences_.push_back({covers, static_cast<std::uint64_t>(revision)});
          check_fences();
          if (behind()) arm_mark();
        } else {
          fences_.push_back({covers, 0});
          fail_fences(s.text);
        }
        if (fence_asked_ > covers) ask_fence();
      });
}

void EtcdBackend::fail_fences(const std::string& why) {
  if (!fence_failing_)
    nslog::write(nslog::Level::error, "store failure: etcd does not answer (%s): reads are answered from memory",
                 why.c_str());
  fence_failing_ = true;
  for (Fence& f : fences_) f.revision = 0;
  check_fences();
}

void EtcdBackend::arm_mark() {
  if (mark_timer_ != 0 || mark_in_flight_) return;
  std::shared_ptr<bool> alive = alive_;
  mark_timer_ = Dispatcher::instance().add_timer(std::chrono::milliseconds(kMarkAfterMs), [this, alive] {
    if (!*alive) return;
    mark_timer_ = 0;
    if (behind()) put_mark();
  });
}

void EtcdBackend::put_mark() {
  // The mark's revision is above every fence's (etcd answered them before it was written), and
  // the watch brings it after every change under the prefix before it.
  mark_in_flight_ = true;
  std::shared_ptr<bool> alive = alive_;
  client_->put(mark_key_, std::string(), 0, [this, alive](const EtcdStatus& s, std::int64_t) {
    if (!*alive) return;
    mark_in_flight_ = false;
    if (!s.ok()) {
      fail_fences(s.text);
      return;
    }
    if (behind()) arm_mark();  // the watch has not brought it yet, or a later fence waits
  });
}

void EtcdBackend::check_fences() {
  bool moved = false;
  while (!fences_.empty() && fences_.front().revision <= applied_) {
    // fence_passed_ may be ahead already, since read_fence() moves it while etcd is failing; it
    // must not go back.
    if (fences_.front().covers > fence_passed_) fence_passed_ = fences_.front().covers;
    fences_.pop_front();
    moved = true;
  }
  // Called once however many fences passed.
  if (moved && on_fence_) on_fence_();
}

void EtcdBackend::watch_ended(const EtcdWatchEnd& end) {
  watch_ = 0;
  nslog::write(nslog::Level::warning, "etcd watch ended (%s): loading the entries again",
                   end.reason == EtcdWatchEnd::kCompacted   ? "compacted"
                   : end.reason == EtcdWatchEnd::kCancelled ? end.status.text.c_str()
                                                            : "stream lost");
  reload();
}

void EtcdBackend::reload() {
  if (reloading_) return;
  reloading_ = true;
  std::shared_ptr<bool> alive = alive_;
  auto kvs = std::make_shared<std::vector<EtcdKv>>();
  client_->range_prefix(
      options_.prefix, [kvs](std::vector<EtcdKv>& page) { kvs->insert(kvs->end(), page.begin(), page.end()); },
      [this, alive, kvs](const EtcdStatus& s, std::int64_t revision) {
        if (!*alive) return;
        reloading_ = false;
        if (!s.ok()) {
          nslog::write(nslog::Level::error, "store failure: cannot read the entries from etcd: %s; trying again",
                       s.text.c_str());
          Dispatcher::instance().add_timer(std::chrono::seconds(1), [this, alive] {
            if (*alive) reload();
          });
          return;
        }
        fill(*kvs);
        applied_ = static_cast<std::uint64_t>(revision);
        watch();
        if (on_reload_) on_reload_(number(applied_, kPlaceLast));
        hand_back();
        check_fences();
      });
}

bool EtcdBackend::stage(std::uint64_t client, I32 invoke_id, bool confirmed, const Oid& title, const NsSide* after,
                        bool if_absent) {
  const bool creates = after != nullptr && entries_.find(title) == nullptr;
  if (creates && entries_.size() + creating_ >= options_.max_entries) return false;
  Pending p;
  p.seq = next_seq_++;
  p.staged = std::chrono::steady_clock::now();
  p.write.client = client;
  p.write.invoke_id = invoke_id;
  p.write.confirmed = confirmed;
  p.write.is_set = after != nullptr;
  p.write.if_absent = if_absent && after != nullptr;
  p.write.title = Oid(title.own());
  if (after != nullptr) p.write.after = *after;
  p.key = key_of(title);
  creating_ += creates;
  Waiting w;
  w.seq = p.seq;
  w.creates = creates;
  if (after != nullptr) {
    const std::int64_t lease = after->vola == NS_VOLA_VOLATILE ? lease_ : 0;
    const DataUnit record = NsProtocol::entry_record(title, after->vola, after->value);
    std::string value(reinterpret_cast<const char*>(record.bytes()), record.size());
    w.write = if_absent ? EtcdWrite::put_if_absent(p.key, std::move(value), lease)
                        : EtcdWrite::put(p.key, std::move(value), lease);
  } else {
    w.write = EtcdWrite::del(p.key);
  }
  pending_.push_back(std::move(p));
  waiting_.push_back(std::move(w));
  send();
  return true;
}

void EtcdBackend::send() {
  while (!waiting_.empty() && counted_ < kCalls && flying_.count(waiting_.front().write.key) == 0) {
    // The writes from the front that may go together: sets and deletes of titles none of the
    // calls under way writes, each title once; an add goes on its own.
    std::vector<Waiting> go;
    std::size_t bytes = 0;
    while (!waiting_.empty() && go.size() < options_.txn_ops) {
      const Waiting& w = waiting_.front();
      const bool add = w.write.if_revision == 0;
      if (!go.empty()) {
        if (add || go.front().write.if_revision == 0 || flying_.count(w.write.key) != 0 ||
            bytes + w.write.key.size() + w.write.value.size() > options_.txn_bytes)
          break;
        bool again = false;
        for (const Waiting& g : go) again = again || g.write.key == w.write.key;
        if (again) break;
      }
      bytes += w.write.key.size() + w.write.value.size();
      go.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    const std::uint64_t call = start_call(go);
    std::shared_ptr<bool> alive = alive_;
    const Waiting& first = go.front();
    if (go.size() == 1 && first.write.remove) {
      const std::uint64_t seq = first.seq;
      client_->del(first.write.key, [this, alive, call, seq](const EtcdStatus& st, std::int64_t revision, bool existed) {
        if (!*alive) return;
        answered(seq, st, revision, existed);
        end_call(call);
      });
    } else if (go.size() == 1 && first.write.if_revision < 0) {
      const std::uint64_t seq = first.seq;
      client_->put(first.write.key, first.write.value, first.write.lease,
                   [this, alive, call, seq](const EtcdStatus& st, std::int64_t revision) {
                     if (!*alive) return;
                     answered(seq, st, revision, true);
                     end_call(call);
                   });
    } else {
      // A transaction: an add (the put only when etcd has no such key; otherwise nothing
      // changes), or sets and deletes that are all made, at one revision, or none.
      std::vector<std::uint64_t> seqs;
      std::vector<bool> removes;
      std::vector<EtcdWrite> writes;
      for (Waiting& w : go) {
        seqs.push_back(w.seq);
        removes.push_back(w.write.remove);
        writes.push_back(std::move(w.write));
      }
      const bool add = writes.front().if_revision == 0;
      client_->commit(std::move(writes), [this, alive, call, seqs, removes, add](const EtcdStatus& st,
                                                                        const EtcdTxnResult& t) {
        if (!*alive) return;
        if (add) {
          if (st.ok() && !t.succeeded)
            for (Pending& p : pending_)
              if (p.seq == seqs.front()) p.write.before.present = true;  // answered: an entry exists
          answered(seqs.front(), st, t.revision, st.ok() && t.succeeded);
        } else {
          // A set changes its entry; a delete only one that was there.
          for (std::size_t i = 0; i < seqs.size(); ++i)
            answered(seqs[i], st, t.revision,
                     st.ok() && (!removes[i] || (i < t.deleted.size() && t.deleted[i] != 0)));
        }
        end_call(call);
      });
    }
  }
  if (!waiting_.empty() && counted_ >= kCalls) arm_slow();
}

std::uint64_t EtcdBackend::start_call(const std::vector<Waiting>& writes) {
  const std::uint64_t id = next_call_++;
  Call& c = calls_[id];
  c.sent = std::chrono::steady_clock::now();
  for (const Waiting& w : writes) {
    c.keys.push_back(w.write.key);
    c.creates += w.creates;
    ++flying_[w.write.key];
  }
  ++counted_;
  return id;
}

void EtcdBackend::end_call(std::uint64_t id) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  if (it->second.counted) --counted_;
  creating_ -= it->second.creates;
  for (const std::string& k : it->second.keys) {
    auto f = flying_.find(k);
    if (f != flying_.end() && --f->second == 0) flying_.erase(f);
  }
  calls_.erase(it);
  hand_back();
  send();
}

void EtcdBackend::arm_slow() {
  if (slow_timer_ != 0) return;
  std::shared_ptr<bool> alive = alive_;
  slow_timer_ = Dispatcher::instance().add_timer(std::chrono::milliseconds(kSlowMs), [this, alive] {
    if (!*alive) return;
    slow_timer_ = 0;
    // Calls under way this long (a member that does not answer) leave their places to others.
    const auto now = std::chrono::steady_clock::now();
    for (auto& kv : calls_)
      if (kv.second.counted && now - kv.second.sent >= std::chrono::milliseconds(kSlowMs)) {
        kv.second.counted = false;
        --counted_;
      }
    send();
  });
}

void EtcdBackend::answered(std::uint64_t seq, const EtcdStatus& status, std::int64_t revision, bool expect_change) {
  for (Pending& p : pending_) {
    if (p.seq != seq) continue;
    p.answered = true;
    p.ok = status.ok();
    p.why = status.text;
    p.revision = static_cast<std::uint64_t>(revision);
    p.expect_change = expect_change;
    break;
  }
}

void EtcdBackend::hand_back(bool all) {
  // The writes answered, in the order staged, as far as the watch has brought their changes:
  // those that succeeded together, a failed one on its own.
  while (!pending_.empty()) {
    std::vector<NsWrite> done;
    bool ok = true;
    std::string why;
    const auto staged = pending_.front().staged;
    while (!pending_.empty()) {
      Pending& p = pending_.front();
      if (!p.answered || (p.ok && p.expect_change && p.revision > applied_ && !all)) break;
      if (!done.empty() && p.ok != ok) break;
      ok = p.ok;
      why = p.why;
      NsWrite w = std::move(p.write);
      w.change = false;  // its notification came from the watch
      if (p.ok && p.expect_change) {
        auto e = existed_.find(std::make_pair(p.revision, p.key));
        w.before.present = e != existed_.end() && e->second;
      }
      done.push_back(std::move(w));
      pending_.pop_front();
    }
    if (done.empty()) return;
    ++batches_;
    if (ok) flush_times_.add(std::chrono::steady_clock::now() - staged);
    hand_back_batch(done, ok, why);
  }
}

void EtcdBackend::finish() {
  // Every write under way ends within the deadline: etcd answers, or the call fails.
  const auto end = std::chrono::steady_clock::now() + 2 * options_.etcd.deadline;
  while (!pending_.empty() && std::chrono::steady_clock::now() < end) Dispatcher::instance().dispatch_once(true, 10);
  for (Pending& p : pending_)
    if (!p.answered) {
      // `ok` keeps its initial false, so the write is reported as failed.
      p.answered = true;
      p.why = "no answer from etcd";
    }
  hand_back(true);  // what is left, as it stands
}
