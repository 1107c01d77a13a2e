// NsEntries: the entries in memory and their two indexes.
#include "entries.h"

#include <algorithm>
#include <utility>

namespace {

// The arcs of a valid Oid, read with the platform's reader.
std::vector<U32> arcs_of(const Oid& oid, int n) {
  std::vector<U32> arcs;
  arcs.reserve(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) {
    U32 v = 0;
    int place = 0;
    if (!oid.get_id(i, v, place)) break;
    arcs.push_back(v);
  }
  return arcs;
}

}  // namespace

std::string title_reversed_arcs(const Oid& oid) {
  const std::vector<U32> arcs = arcs_of(oid, oid.num_ids());
  std::string key;
  key.reserve(arcs.size() * 2);
  for (auto a = arcs.rbegin(); a != arcs.rend(); ++a) {
    char sub[5];
    int len = 0;
    U32 v = *a;
    do {
      sub[len++] = static_cast<char>(v & 0x7f);
      v >>= 7;
    } while (v != 0);
    while (len > 1) key.push_back(static_cast<char>(sub[--len] | 0x80));
    key.push_back(sub[0]);
  }
  return key;
}

const NsEntry* NsEntries::find(const Oid& title) const {
  auto it = index_.find(title);
  return it == index_.end() ? nullptr : &it->second;
}

void NsEntries::match(const Oid& pattern, bool final_substring, std::size_t limit,
                    std::vector<Index::const_iterator>& out, bool* more) const {
  out.clear();
  if (more) *more = false;
  if (!pattern.valid()) return;
  // Every title begins, and ends, with the empty pattern's no arcs.
  if (!final_substring || pattern.empty()) {
    // Titles that begin with the pattern's bytes begin with its arcs (the pattern ends on a
    // subidentifier boundary, Oid::is_same_prefix), and sort together from the pattern on.
    for (auto it = index_.lower_bound(pattern); it != index_.end() && Oid::is_same_prefix(pattern, it->first);
         ++it) {
      if (out.size() == limit) {
        if (more) *more = true;
        return;
      }
      out.push_back(it);
    }
    return;
  }
  // Suffix: the titles whose arcs, last first, begin with the pattern's, from the second index;
  // handed out in the index order, as a prefix list is.
  const std::string key = title_reversed_arcs(pattern);
  for (auto it = by_suffix_.lower_bound(key); it != by_suffix_.end() && it->first.compare(0, key.size(), key) == 0;
       ++it) {
    if (out.size() == limit) {
      if (more) *more = true;
      break;
    }
    out.push_back(it->second);
  }
  // The matches lie all over the title index (the titles that share a suffix seldom share a
  // prefix), so that each costs cache misses on its node, its title's bytes and its value's
  // bytes, which the sort and the answer would otherwise take one after the other: ask for
  // them all first, the nodes and then what they point to.
  for (auto it : out) __builtin_prefetch(&*it);
  for (auto it : out) {
    __builtin_prefetch(it->first.bytes());
    __builtin_prefetch(it->second.value.bytes());
  }
  std::sort(out.begin(), out.end(),
            [](Index::const_iterator a, Index::const_iterator b) { return TitleLess()(a->first, b->first); });
}

void NsEntries::apply(const Oid& title, bool present, I32 vola, const DataUnit& value) {
  auto it = index_.find(title);
  if (it != index_.end() && it->second.is_volatile()) --volatile_count_;
  if (!present) {
    if (it != index_.end()) {
      by_suffix_.erase(title_reversed_arcs(it->first));
      index_.erase(it);
    }
    return;
  }
  NsEntry e;
  e.vola = vola;
  e.value = value.own();
  if (e.is_volatile()) ++volatile_count_;
  if (it != index_.end()) {
    it->second = std::move(e);
    return;
  }
  it = index_.emplace(Oid(title.own()), std::move(e)).first;
  by_suffix_.emplace(title_reversed_arcs(it->first), it);
}

void NsEntries::clear() {
  by_suffix_.clear();
  index_.clear();
  volatile_count_ = 0;
}
