// InterestIndex: sessions, and for each key (a title, a prefix, a suffix) the sessions it
// concerns.
#include "interest.h"

#include "store.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>

namespace {

// new_session: a random number of 63 bits, not 0: a client names its session by it, and must not
// be able to name another's.
std::uint64_t new_session() {
  std::uint64_t v = 0;
  while (v == 0) {
    if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
      // The kernel's generator does not fail once it is seeded; should it, the address of a stack
      // value and the clock are better than nothing.
      v = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          reinterpret_cast<std::uintptr_t>(&v);
    }
    // Clearing the top bit keeps the number within a signed 64-bit integer. If that leaves 0, the
    // loop draws again.
    v &= 0x7fffffffffffffffull;
  }
  return v;
}

// The key is the identifier's encoded bytes. The length is passed explicitly, so a zero byte
// inside does not cut the key short.
std::string key_of(const Oid& oid) { return std::string(reinterpret_cast<const char*>(oid.bytes()), oid.size()); }

}  // namespace

InterestIndex::InterestIndex(const Options& options) : options_(options) {}

InterestIndex::~InterestIndex() = default;

// The new interest is owned by sessions_. The pointer handed out stays good until forget() erases
// its entry, which expire() and merge() can also bring about.
Interest* InterestIndex::make() {
  expire();
  std::unique_ptr<Interest> i(new Interest);
  do {
    i->session = new_session();
  } while (sessions_.count(i->session) != 0);
  Interest* raw = i.get();
  sessions_.emplace(raw->session, std::move(i));
  return raw;
}

Interest* InterestIndex::find(std::uint64_t session) const {
  auto it = sessions_.find(session);
  return it == sessions_.end() ? nullptr : it->second.get();
}

// Called once the connection is gone. The caller must not use `i` afterwards: it may be erased
// here at once, or by the expire() at the end.
void InterestIndex::linger(Interest* i) {
  i->outbox = nullptr;
  if (!i->everything && i->titles.empty() && i->prefixes.empty() && i->suffixes.empty()) {
    forget(i);  // it holds nothing that a resume would need
    return;
  }
  // A fresh stamp ties this interest to its newest queue entry, so entries left from earlier
  // lingerings no longer match it.
  i->stamp = next_stamp_++;
  lingering_.push_back({std::chrono::steady_clock::now(), i->session, i->stamp});
  ++lingering_count_;
  expire();
}

// The queue entry stays behind. A stamp of 0 means not lingering, so expire() later finds a
// mismatch and discards the entry without touching the session or the count.
void InterestIndex::revive(Interest* i) {
  if (i->stamp == 0) return;
  i->stamp = 0;
  --lingering_count_;
}

// Entries are queued in time order, so the first current one that is young enough ends the scan,
// unless too many linger. With max_lingering 2 and three lingering, the oldest is forgotten even
// if it is young, the count falls to 2 and the scan stops.
void InterestIndex::expire() {
  const auto now = std::chrono::steady_clock::now();
  while (!lingering_.empty()) {
    const Lingering& l = lingering_.front();
    auto it = sessions_.find(l.session);
    const bool current = it != sessions_.end() && it->second->stamp == l.stamp;
    if (current && now - l.since < options_.linger && lingering_count_ <= options_.max_lingering) break;
    if (current) {
      --lingering_count_;
      forget(it->second.get());
    }
    lingering_.pop_front();
  }
}

// `from` is destroyed at the end, so no pointer to it may be used after the call. Once `into`
// covers everything, the remaining keys are skipped, since everything() has just emptied its own.
void InterestIndex::merge(Interest* into, Interest* from) {
  if (from->everything) everything(*into);
  for (const std::string& t : from->titles) {
    if (into->everything) break;
    if (into->titles.size() >= options_.max_titles) {
      everything(*into);
      break;
    }
    if (into->titles.insert(t).second) add(titles_, nullptr, t, into);
  }
  for (const std::string& p : from->prefixes)
    if (!into->everything && std::find(into->prefixes.begin(), into->prefixes.end(), p) == into->prefixes.end()) {
      into->prefixes.push_back(p);
      add(prefixes_, &prefix_lengths_, p, into);
    }
  for (const std::string& s : from->suffixes)
    if (!into->everything && std::find(into->suffixes.begin(), into->suffixes.end(), s) == into->suffixes.end()) {
      into->suffixes.push_back(s);
      add(suffixes_, &suffix_lengths_, s, into);
    }
  // Its queue entry needs no search: expire() no longer finds the session and drops it.
  if (from->stamp != 0) --lingering_count_;
  forget(from);
}

// The keys must leave the maps before the last line, which destroys `i`. Otherwise who() would
// follow dangling pointers.
void InterestIndex::forget(Interest* i) {
  for (const std::string& t : i->titles) remove(titles_, nullptr, t, i);
  for (const std::string& p : i->prefixes) remove(prefixes_, &prefix_lengths_, p, i);
  for (const std::string& s : i->suffixes) remove(suffixes_, &suffix_lengths_, s, i);
  if (i->everything) everyone_.erase(std::remove(everyone_.begin(), everyone_.end(), i), everyone_.end());
  sessions_.erase(i->session);
}

// `lengths` counts distinct keys of each length, not sessions. Two sessions listing the same
// 3-byte prefix leave lengths[3] at 1, and remove() lowers it only when the second one goes.
void InterestIndex::add(Keyed& map, std::vector<std::size_t>* lengths, const std::string& key, Interest* i) {
  std::vector<Interest*>& v = map[key];
  if (v.empty() && lengths != nullptr) {
    if (lengths->size() <= key.size()) lengths->resize(key.size() + 1, 0);
    ++(*lengths)[key.size()];
  }
  v.push_back(i);
}

void InterestIndex::remove(Keyed& map, std::vector<std::size_t>* lengths, const std::string& key, Interest* i) {
  auto it = map.find(key);
  if (it == map.end()) return;
  std::vector<Interest*>& v = it->second;
  auto at = std::find(v.begin(), v.end(), i);
  if (at == v.end()) return;
  *at = v.back();
  // The last element has taken the removed one's place, which avoids shifting the rest. The order
  // of sessions under a key therefore means nothing.
  v.pop_back();
  if (!v.empty()) return;
  map.erase(it);
  if (lengths != nullptr && key.size() < lengths->size()) --(*lengths)[key.size()];
}

void InterestIndex::fetched(Interest& i, const Oid& title) {
  if (i.everything) return;
  // Tested before the insert, so with max_titles 2 the third fetch switches the session to
  // everything, even when it repeats a title already held.
  if (i.titles.size() >= options_.max_titles) {
    everything(i);
    return;
  }
  std::string key = key_of(title);
  if (!i.titles.insert(key).second) return;
  add(titles_, nullptr, key, &i);
}

void InterestIndex::listed(Interest& i, const Oid& pattern, bool suffix) {
  if (i.everything) return;
  if (pattern.empty()) {
    everything(i);  // every title begins and ends with no arcs
    return;
  }
  std::vector<std::string>& mine = suffix ? i.suffixes : i.prefixes;
  // Suffixes are kept with their arcs reversed, so that testing a title's end becomes testing the
  // start of its reversed form: a title ending in 5.7 starts with 7.5 there.
  const std::string key = suffix ? title_reversed_arcs(pattern) : key_of(pattern);
  if (std::find(mine.begin(), mine.end(), key) != mine.end()) return;
  if (mine.size() >= 64) {
    everything(i);  // a client that lists ever new patterns hears everything instead
    return;
  }
  mine.push_back(key);
  if (suffix)
    add(suffixes_, &suffix_lengths_, key, &i);
  else
    add(prefixes_, &prefix_lengths_, key, &i);
}

// This is one-way: nothing here narrows an interest again. The keys are removed from the maps
// before the sets are cleared, because the sets are what says where to look.
void InterestIndex::everything(Interest& i) {
  if (i.everything) return;
  // Its keys are not needed any more.
  for (const std::string& t : i.titles) remove(titles_, nullptr, t, &i);
  for (const std::string& p : i.prefixes) remove(prefixes_, &prefix_lengths_, p, &i);
  for (const std::string& s : i.suffixes) remove(suffixes_, &suffix_lengths_, s, &i);
  i.titles.clear();
  i.prefixes.clear();
  i.suffixes.clear();
  i.everything = true;
  everyone_.push_back(&i);
}

// A session may match one change by title, prefix and suffix at once. The mark lets it into `out`
// only the first time, which needs a different `change` number for each call of who().
void InterestIndex::found(const Keyed& map, const std::string& key, unsigned long change,
                          std::vector<Interest*>& out) {
  auto it = map.find(key);
  if (it == map.end()) return;
  for (Interest* i : it->second) {
    if (i->mark == change) continue;
    i->mark = change;
    out.push_back(i);
  }
}

void InterestIndex::who(const Oid& title, unsigned long change, std::vector<Interest*>& out) {
  out.clear();
  for (Interest* i : everyone_) {
    i->mark = change;
    out.push_back(i);
  }
  const std::string key = key_of(title);
  found(titles_, key, change, out);
  // The prefixes of the title that end an arc (an octet with bit 8 clear), of the lengths in use.
  if (!prefixes_.empty()) {
    // For key bytes 2A 86 48, the lengths tried are 1 and 3: 86 has bit 8 set, so its arc goes on.
    // Lengths that no listed prefix has cost no lookup.
    for (std::size_t n = 1; n <= key.size() && n < prefix_lengths_.size(); ++n)
      if ((key[n - 1] & 0x80) == 0 && prefix_lengths_[n] != 0) found(prefixes_, key.substr(0, n), change, out);
  }
  if (!suffixes_.empty()) {
    const std::string rev = title_reversed_arcs(title);
    for (std::size_t n = 1; n <= rev.size() && n < suffix_lengths_.size(); ++n)
      if ((rev[n - 1] & 0x80) == 0 && suffix_lengths_[n] != 0) found(suffixes_, rev.substr(0, n), change, out);
  }
}

// Answers for one interest what who() answers for all, without touching the marks. No arc check is
// needed, because a stored pattern itself ends on a whole arc.
bool InterestIndex::covers(const Interest& i, const Oid& title) const {
  if (i.everything) return true;
  const std::string key = key_of(title);
  if (i.titles.count(key) != 0) return true;
  for (const std::string& p : i.prefixes)
    if (key.size() >= p.size() && key.compare(0, p.size(), p) == 0) return true;
  if (i.suffixes.empty()) return false;
  const std::string rev = title_reversed_arcs(title);
  for (const std::string& s : i.suffixes)
    if (rev.size() >= s.size() && rev.compare(0, s.size(), s) == 0) return true;
  return false;
}
