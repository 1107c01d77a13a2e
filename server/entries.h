// NsEntries: the name server's entries in memory, with the two indexes that answer gets and
// lists: by title, and by the title's arcs last first.
//
// The first index orders the titles by the bytes of their encodings: for titles whose arcs are
// below 16384 (every title the AE-title utilities compose) that is numeric order arc by arc, and
// in any case the titles that begin with a given OID stand together. The second holds every
// title's arcs last first, so that the titles that end with given arcs stand together too: a
// list by suffix costs what a list by prefix of as many titles does.
//
// Single-threaded.
#ifndef QXNS_SERVER_ENTRIES_H
#define QXNS_SERVER_ENTRIES_H

#include <qxp/dataunit.h>
#include <qxp/oid.h>
#include <qxp/types.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// NS_VOLA_VOLATILE: the persistence value of a volatile entry (AETNames::volatile_entry).
constexpr I32 NS_VOLA_VOLATILE = 1;

// NsEntry: one entry of the name server.
struct NsEntry {
  I32 vola = 0;
  DataUnit value;  // the entry value, opaque here
  bool is_volatile() const { return vola == NS_VOLA_VOLATILE; }
};

// NsSide: one side of a change of a title: an entry, or none.
struct NsSide {
  bool present = false;
  I32 vola = 0;
  DataUnit value;
};

// TitleLess: byte order of the titles' encodings (DataUnit::compare).
struct TitleLess {
  bool operator()(const Oid& a, const Oid& b) const {
    // Inline: the index and the batches' maps compare titles on every lookup.
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    const int c = n == 0 ? 0 : std::memcmp(a.bytes(), b.bytes(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};

// title_reversed_arcs: the arcs of `oid`, last first, each written as a subidentifier of its own
// (X.690 8.19.2: base 128, bit 8 set on every octet but the last of an arc). An arc ends where
// its octet has bit 8 clear, so a title ends with a pattern's arcs exactly when its key begins
// with the pattern's key.
std::string title_reversed_arcs(const Oid& oid);

class NsEntries {
 public:
  typedef std::map<Oid, NsEntry, TitleLess> Index;

  // find: the entry of `title`, or null. The pointer stays valid until the entry changes.
  const NsEntry* find(const Oid& title) const;
  const Index& index() const { return index_; }
  // match: the index elements whose titles begin with `pattern`'s arcs (final_substring false)
  // or end with them (true), in index order, up to `limit` of them (`*more` set when there are
  // further ones). Matching is on arcs: the prefix 1.2 matches the titles 1.2 and 1.2.5 but not
  // 1.23, and the suffix 2.40.3.0 matches any title whose last four arcs are those. The empty
  // pattern matches every title.
  void match(const Oid& pattern, bool final_substring, std::size_t limit,
             std::vector<Index::const_iterator>& out, bool* more = nullptr) const;

  // apply: `title` gets the entry (present) or loses it; own copies are kept of the title and
  // the value, which may be slices of a larger buffer (a request's).
  void apply(const Oid& title, bool present, I32 vola, const DataUnit& value);
  void clear();
  std::size_t size() const { return index_.size(); }
  std::size_t volatile_count() const { return volatile_count_; }

 private:
  Index index_;
  // by_suffix_: every title of index_ under its arcs last first (title_reversed_arcs).
  std::map<std::string, Index::iterator> by_suffix_;
  std::size_t volatile_count_ = 0;
};

#endif  // QXNS_SERVER_ENTRIES_H
