// NsStore: the name server's entries, durable in an SQLite database and indexed in memory.
//
// Database. Two tables, written only through prepared statements:
//
//   CREATE TABLE entries (title BLOB PRIMARY KEY NOT NULL,   -- contents octets of the AE title
//                         vola  INTEGER NOT NULL,             -- the persistence indication
//                         value BLOB NOT NULL) WITHOUT ROWID  -- the entry value, as received
//   CREATE TABLE meta (name TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL)
//                         -- 'generation': how many times the database was opened
//
// The database runs with a write-ahead log (journal_mode=WAL) and synchronous=FULL, so a
// transaction whose COMMIT has returned survives a crash of the process or of the machine. With
// NsStoreOptions::deferred_sync the COMMIT does not wait for the disk (synchronous=NORMAL) and
// the log is flushed after it, by commit() itself or by the caller between write() and
// settle(): the same guarantee, with the flush in the caller's hands.
//
// Sharing. The database is opened in SQLite's normal locking mode, so that other connections
// may read it while the store is open: a backup (SQLite's online backup API, `sqlite3 PATH
// .backup`) reads a consistent snapshot from the log and the file and holds up no commit. One
// store to a database all the same: open() first takes an exclusive flock(2) on the lock file
// beside it (the database's resolved path with kLockSuffix), held until close(), so that a
// second server started on the same file fails to open it rather than serving a copy of the
// entries that the first one keeps changing. Other programs must not write to the database
// while a store has it open: the index would no longer tell what it holds. PRAGMA application_id marks the file as this name
// server's (kApplicationId) and PRAGMA user_version records the table layout (kSchemaVersion).
// A file is taken only when it is marked, or empty (a new file), or of the first layout without
// the mark (which it then gets); another program's file and one of a later layout are refused
// before anything in them is changed.
//
// Persistence (the PersistType of the entries). vola 1 (NS_VOLA_VOLATILE) is a volatile entry:
// it is held in memory only, never written to the database, and gone after a restart. A volatile
// entry replaces, and deletes from the database, a persistent entry of the same title. Every
// other value is a persistent entry, stored and handed back as given (0 is the usual one).
//
// Index. All entries (persistent and volatile) are held in memory (NsEntries, entries.h),
// loaded when the store opens and changed only once the transaction holding the change is
// durable, so every reader sees durable state. Rows that cannot be read back (a title that is
// not a valid OID, a NULL value, a flag outside 32 bits) are skipped and reported; rows with
// vola 1 are deleted at open, since a volatile entry must not outlive the process that held it.
//
// Failures. commit() either makes every change of its batch durable and applies them all to
// the index, or changes nothing. After a failure that leaves the state of the database unknown
// (an I/O error, as when fsync fails; corruption; a ROLLBACK that fails) the store turns
// `failed`: it refuses every further commit, since what the disk holds can no longer be told.
// A failure that SQLite rolls back cleanly (the database is full or locked) leaves the store
// usable.
//
// Single-threaded, like the rest of the platform: one NsStore is used from one thread.
#ifndef QXNS_SERVER_STORE_H
#define QXNS_SERVER_STORE_H

#include "entries.h"

#include <qxp/dataunit.h>
#include <qxp/oid.h>
#include <qxp/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// NsStoreOptions: the bounds of the database.
struct NsStoreOptions {
  // busy_timeout_ms: how long a statement waits for a lock held by another process.
  int busy_timeout_ms = 1000;
  // max_db_bytes: a bound on the database file (0: none). A commit that would grow the file
  // beyond it fails as "database or disk is full" and changes nothing.
  std::size_t max_db_bytes = 0;
  // vfs: the name of the SQLite VFS to open the database with; empty for the default.
  std::string vfs;
  // deferred_sync: transactions are written to the log without flushing it; commit() flushes
  // the log itself, write() leaves the flush to the caller.
  bool deferred_sync = false;
};

class NsStore {
 public:
  typedef NsEntries::Index Index;

  // Change: the state one title is to have after a commit: an entry (present) or none.
  struct Change {
    Oid title;
    bool present = false;
    I32 vola = 0;
    DataUnit value;
  };

  static constexpr int kSchemaVersion = 2;
  // kApplicationId: PRAGMA application_id of our files ("QXNS").
  static constexpr long long kApplicationId = 0x51584e53;
  // kLockSuffix: the lock file is the database's path with this added.
  static constexpr const char* kLockSuffix = "-lock";

  NsStore() = default;
  ~NsStore();
  NsStore(const NsStore&) = delete;
  NsStore& operator=(const NsStore&) = delete;

  // open: opens (creating when missing) the database at `path` and loads the index. The
  // directories above the file are created when missing (mode 0700). False, with the reason in
  // `*why` and the store closed, when the file cannot be opened or created, is locked by another
  // server (its lock file is held), is not a database of this layout, or the journal cannot be
  // switched to WAL.
  bool open(const std::string& path, std::string* why, const NsStoreOptions& options = NsStoreOptions());
  // close: closes the database and empties the index. Nothing is lost: every change that was
  // applied was committed first.
  void close();

  bool is_open() const { return db_ != nullptr; }
  // failed: a commit failed in a way that leaves the database's state unknown (see above).
  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }
  const std::string& path() const { return path_; }

  // The entries as the durable state has them (entries.h).
  const NsEntries& entries() const { return entries_; }
  const NsEntry* find(const Oid& title) const { return entries_.find(title); }
  const Index& index() const { return entries_.index(); }
  void match(const Oid& pattern, bool final_substring, std::size_t limit,
             std::vector<Index::const_iterator>& out, bool* more = nullptr) const {
    entries_.match(pattern, final_substring, limit, out, more);
  }

  // commit: makes `changes` durable in one transaction, in their order, and then applies them
  // to the index. A batch that touches no persistent row (volatile entries only) needs no
  // transaction. False, with the reason, when the store is closed or failed or the
  // transaction did not commit, or batches written with write() are waiting; the index is then
  // unchanged.
  bool commit(const std::vector<Change>& changes, std::string* why);

  // The same in steps, for a caller that flushes the log without blocking (deferred_sync):
  // write() runs the transaction and keeps the changes waiting, unapplied; when needs_flush()
  // (of the batch last written), the caller makes the log durable (an fdatasync of log_fd(), or
  // sync_log()) and hands the outcome to settle(), which applies the oldest waiting batch, or
  // on an error turns the store failed. Several batches may wait, each written on top of the
  // ones before it; they are settled in the order written. Without deferred_sync, write() is
  // durable already and needs no flush.
  bool write(std::vector<Change> changes, std::string* why);
  bool waiting() const { return !waiting_.empty(); }
  std::size_t waiting_batches() const { return waiting_.size(); }
  bool needs_flush() const { return needs_flush_; }
  // log_fd: a descriptor of the write-ahead log, for fdatasync; -1 when there is none. The log
  // is given its full size (what it holds before a checkpoint starts it again) when first
  // opened, so that commits do not change its size.
  int log_fd();
  // sync_log: flushes the log through SQLite's own file layer: 0 or an errno value.
  int sync_log();
  // settle: ends the oldest waiting batch: `error` 0 applies it, anything else turns the store
  // failed (what the disk holds of the batch is unknown), and a failed store applies no batch.
  // False when nothing was applied.
  bool settle(int error, std::string* why);

  // Counters: transactions committed since open; entries held now.
  unsigned long commits() const { return commits_; }
  std::size_t size() const { return entries_.size(); }
  std::size_t volatile_count() const { return entries_.volatile_count(); }
  // skipped_rows: rows found at open that could not be read back (and were left in place).
  std::size_t skipped_rows() const { return skipped_rows_; }
  // generation: this opening's number (below 2^24), one more than the last opening's (kept in
  // the file, so it never goes back): the name server numbers its changes within it.
  std::uint32_t generation() const { return generation_; }

 private:
  bool exec(const char* sql, std::string* why);
  bool prepare(const char* sql, sqlite3_stmt** stmt, std::string* why);
  bool take_lock(std::string* why);
  bool check_ours(std::string* why);
  bool next_generation(std::string* why);
  bool load(std::string* why);
  bool write_changes(const std::vector<Change>& changes, std::string* why);
  void note_failure(int rc, const std::string& what);
  void make_log_room(std::size_t size);
  std::string error_text(const char* what) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  std::string path_;
  NsEntries entries_;
  std::size_t skipped_rows_ = 0;
  unsigned long commits_ = 0;
  bool failed_ = false;
  std::string failure_;
  bool deferred_ = false;
  bool needs_flush_ = false;
  std::deque<std::vector<Change>> waiting_;
  int log_fd_ = -1;
  int lock_fd_ = -1;  // the lock file, flocked while the store is open
  std::size_t log_room_ = 0;  // the size the log is given (see make_log_room)
  std::uint32_t generation_ = 0;
};

#endif  // QXNS_SERVER_STORE_H
