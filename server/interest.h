// Interest: which clients a change of a title concerns. A client may hold the entries of the
// titles it fetched (whatever the answer was: a client that pre-fills its cache from additions
// holds an entry it never fetched only after asking for it), and of the titles under the
// prefixes and suffixes it listed; a client that asked for every change (the watch action)
// holds anything. Interest only grows while a session lasts: a superset of what the client
// holds is harmless (a record it dropped still hears of its changes), a subset would leave its
// cache stale.
//
// A session is one client's interest across its connections: it is made with the client's
// first connection and named by an unguessable number, which the client gives back when it
// connects again (the sync action) so that the new connection carries on the interest of the
// old one. A session whose connection ended lingers for a while, and is then forgotten.
#ifndef QXNS_SERVER_INTEREST_H
#define QXNS_SERVER_INTEREST_H

#include <qxp/oid.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class Outbox;

// Interest: one session's. Made and owned by InterestIndex.
struct Interest {
  std::uint64_t session = 0;
  Outbox* outbox = nullptr;  // the connection that carries it; null while it lingers
  bool everything = false;
  std::unordered_set<std::string> titles;  // encodings of the titles fetched
  std::vector<std::string> prefixes;       // encodings of the prefixes listed
  std::vector<std::string> suffixes;       // arcs last first (title_reversed_arcs) of the suffixes
  // Bookkeeping of InterestIndex and Fanout.
  unsigned long mark = 0;     // the last change that found it
  unsigned long stamp = 0;    // when it began to linger (0: it does not)
  bool touched = false;       // it has notifications gathered in this batch
};

class InterestIndex {
 public:
  struct Options {
    std::size_t max_titles = 100000;  // a session that fetched more hears of every change
    std::chrono::milliseconds linger{300000};
    std::size_t max_lingering = 10000;
  };
  explicit InterestIndex(const Options& options);
  ~InterestIndex();
  InterestIndex(const InterestIndex&) = delete;
  InterestIndex& operator=(const InterestIndex&) = delete;

  // make: a new session's interest, empty.
  Interest* make();
  // find: the session's interest, carried by a connection or lingering; null when there is none.
  Interest* find(std::uint64_t session) const;
  // linger: `i`'s connection ended: it is kept for a while, then forgotten.
  void linger(Interest* i);
  // revive: a lingering interest carried by a connection again.
  void revive(Interest* i);
  // merge: what `from` holds joins `into`, and `from` is forgotten.
  void merge(Interest* into, Interest* from);

  void fetched(Interest& i, const Oid& title);
  void listed(Interest& i, const Oid& pattern, bool suffix);
  void everything(Interest& i);

  // who: the interests that a change of `title` concerns, each once (`change` numbers the
  // change, for the marks), lingering ones included.
  void who(const Oid& title, unsigned long change, std::vector<Interest*>& out);
  // covers: whether `i` is concerned by a change of `title`.
  bool covers(const Interest& i, const Oid& title) const;

  // sessions: every interest (for a walk over the connections).
  const std::unordered_map<std::uint64_t, std::unique_ptr<Interest>>& sessions() const { return sessions_; }
  std::size_t lingering() const { return lingering_count_; }

 private:
  typedef std::unordered_map<std::string, std::vector<Interest*>> Keyed;
  void forget(Interest* i);
  void expire();
  // add, remove: `i` under `key`; `lengths`, when given, counts the keys of each length.
  static void add(Keyed& map, std::vector<std::size_t>* lengths, const std::string& key, Interest* i);
  static void remove(Keyed& map, std::vector<std::size_t>* lengths, const std::string& key, Interest* i);
  static void found(const Keyed& map, const std::string& key, unsigned long change, std::vector<Interest*>& out);

  Options options_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Interest>> sessions_;
  Keyed titles_, prefixes_, suffixes_;
  // How many keys of each length the prefix and suffix maps hold: a change looks up only the
  // lengths in use.
  std::vector<std::size_t> prefix_lengths_, suffix_lengths_;
  std::vector<Interest*> everyone_;
  struct Lingering {
    std::chrono::steady_clock::time_point since;
    std::uint64_t session;
    unsigned long stamp;
  };
  std::deque<Lingering> lingering_;
  std::size_t lingering_count_ = 0;
  unsigned long next_stamp_ = 1;
};

#endif  // QXNS_SERVER_INTEREST_H
