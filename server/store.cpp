// NsStore: SQLite persistence of the name server's entries.
#include "store.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace {

// make_dirs: creates every missing directory above `path` (mode 0700), as mkdir -p does.
bool make_dirs(const std::string& path, std::string* why) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string dir = path.substr(0, slash);
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
    if (why) *why = "cannot create directory " + part + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (why) *why = dir + " is not a directory";
    return false;
  }
  return true;
}

// A failure whose primary code says the database's state on disk can no longer be told.
bool leaves_state_unknown(int rc) {
  switch (rc & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

NsStore::~NsStore() { close(); }

std::string NsStore::error_text(const char* what) const {
  return std::string(what) + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "no database");
}

bool NsStore::exec(const char* sql, std::string* why) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return true;
  if (why) *why = std::string(sql) + ": " + (msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return false;
}

bool NsStore::prepare(const char* sql, sqlite3_stmt** stmt, std::string* why) {
  if (sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) == SQLITE_OK) return true;
  if (why) *why = error_text("preparing a statement");
  return false;
}

bool NsStore::open(const std::string& path, std::string* why, const NsStoreOptions& options) {
  close();
  if (path.empty()) {
    if (why) *why = "no database path";
    return false;
  }
  if (!make_dirs(path, why)) return false;
  path_ = path;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 options.vfs.empty() ? nullptr : options.vfs.c_str());
  if (rc != SQLITE_OK) {
    if (why) *why = "cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    close();
    return false;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, options.busy_timeout_ms > 0 ? options.busy_timeout_ms : 0);

  // One server to a database, decided before anything in it is read or changed.
  std::string err;
  bool ok = take_lock(&err);
  // Nothing is changed in a file that is not ours: it is looked at first, read only.
  if (ok) ok = check_ours(&err);
  if (ok) {
    // journal_mode answers the mode in force, which is not WAL where the file system cannot
    // hold one (or for a database kept in memory).
    sqlite3_stmt* st = nullptr;
    ok = prepare("PRAGMA journal_mode=WAL", &st, &err);
    if (ok) {
      const int step = sqlite3_step(st);
      const unsigned char* mode = step == SQLITE_ROW ? sqlite3_column_text(st, 0) : nullptr;
      if (mode == nullptr || std::strcmp(reinterpret_cast<const char*>(mode), "wal") != 0) {
        ok = false;
        err = step == SQLITE_ROW ? std::string("the journal cannot be switched to WAL (mode ") +
                                       (mode ? reinterpret_cast<const char*>(mode) : "?") + ")"
                                 : error_text("switching the journal to WAL");
      }
      sqlite3_finalize(st);
    }
  }
  // NORMAL in WAL mode: a COMMIT writes the log without flushing it; a checkpoint still flushes
  // the log before it and the database after it.
  deferred_ = options.deferred_sync;
  if (ok) ok = exec(deferred_ ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL", &err);
  long long page = 0;
  if (ok) {
    sqlite3_stmt* st = nullptr;
    ok = prepare("PRAGMA page_size", &st, &err);
    if (ok) {
      page = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
      sqlite3_finalize(st);
    }
    if (page <= 0) page = 4096;
  }
  if (ok) {
    sqlite3_stmt* st = nullptr;
    long long pages = 0;
    ok = prepare("PRAGMA wal_autocheckpoint", &st, &err);
    if (ok) {
      pages = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
      sqlite3_finalize(st);
    }
    // What the log holds at most before a checkpoint lets SQLite start it again from its
    // beginning: frames of a page and a 24-byte header after a 32-byte file header.
    if (pages <= 0 || pages > 16384) pages = 1000;
    // At most 16 MiB of zeros, whatever the pages: a log larger than that grows as it must.
    log_room_ = static_cast<std::size_t>(std::min<long long>((pages + 64) * (page + 24) + 32, 16ll << 20));
  }
  if (ok && options.max_db_bytes > 0) {
    // The pragma takes no parameter; the number is ours, not input.
    const unsigned long long pages = (options.max_db_bytes + static_cast<unsigned long long>(page) - 1) /
                                     static_cast<unsigned long long>(page);
    const std::string sql = "PRAGMA max_page_count=" + std::to_string(pages);
    ok = exec(sql.c_str(), &err);
  }

  // The layout, inside a write transaction.
  if (ok) ok = exec("BEGIN IMMEDIATE", &err);
  if (ok) {
    sqlite3_stmt* st = nullptr;
    ok = prepare("PRAGMA user_version", &st, &err);
    if (ok) {
      const int step = sqlite3_step(st);
      const long long version = step == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
      sqlite3_finalize(st);
      if (step != SQLITE_ROW) {
        ok = false;
        err = error_text("reading the layout version");
      } else if (version > kSchemaVersion || version < 0) {
        ok = false;
        err = "the database has layout version " + std::to_string(version) + ", this server knows up to " +
              std::to_string(kSchemaVersion);
      } else {
        // Layout 1 is the entries; 2 adds the boot generation. The file is marked as ours.
        if (version < 1)
          ok = exec(
              "CREATE TABLE IF NOT EXISTS entries (title BLOB PRIMARY KEY NOT NULL, vola INTEGER NOT NULL, "
              "value BLOB NOT NULL) WITHOUT ROWID",
              &err);
        if (ok && version < 2)
          ok = exec("CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL)", &err);
        if (ok && version < kSchemaVersion) ok = exec("PRAGMA user_version=2", &err);
        if (ok) ok = exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str(), &err);
      }
    }
    // Volatile entries never outlive the server that held them.
    if (ok) ok = exec("DELETE FROM entries WHERE vola = 1", &err);
    // A new generation for every start: what was numbered before it is never numbered again.
    if (ok) ok = next_generation(&err);
    if (ok) ok = exec("COMMIT", &err);
    if (!ok && !sqlite3_get_autocommit(db_)) exec("ROLLBACK", nullptr);
  }
  if (ok) {
    ok = prepare("INSERT OR REPLACE INTO entries (title, vola, value) VALUES (?1, ?2, ?3)", &upsert_, &err) &&
         prepare("DELETE FROM entries WHERE title = ?1", &delete_, &err) &&
         prepare("BEGIN IMMEDIATE", &begin_, &err) && prepare("COMMIT", &commit_, &err);
  }
  if (ok) ok = load(&err);
  if (!ok) {
    if (why) *why = path + ": " + err;
    close();
    return false;
  }
  return true;
}

bool NsStore::take_lock(std::string* why) {
  // The lock is an flock(2) on a file of its own beside the database, not on the database:
  // closing any descriptor of the database file would drop the POSIX locks SQLite holds on it
  // in this process, and a store that is refused must close what it opened. The name is the
  // database's as SQLite resolved it (links followed), so that every path to one database
  // meets one lock. A database without a file (in memory) has nothing to share.
  const char* db_name = sqlite3_db_filename(db_, "main");
  if (db_name == nullptr || *db_name == '\0') return true;
  const std::string lock_path = std::string(db_name) + kLockSuffix;
  lock_fd_ = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lock_fd_ < 0) {
    if (why) *why = "cannot open the lock file " + lock_path + ": " + std::strerror(errno);
    return false;
  }
  int rc;
  while ((rc = ::flock(lock_fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return true;
  const int e = errno;
  ::close(lock_fd_);
  lock_fd_ = -1;
  if (why)
    *why = e == EWOULDBLOCK ? "the database is locked by another name server (lock file " + lock_path + ")"
                            : "cannot lock " + lock_path + ": " + std::strerror(e);
  return false;
}

bool NsStore::check_ours(std::string* why) {
  // Ours: marked with our application id, or an empty database (a new file); a database of the
  // layout before the mark (version 1 holding the entries table alone) is taken and marked.
  // Anything else is another program's file, and is left as it is.
  sqlite3_stmt* st = nullptr;
  long long app = -1, version = -1, tables = -1, foreign = -1;
  if (!prepare("PRAGMA application_id", &st, why)) return false;
  if (sqlite3_step(st) == SQLITE_ROW) app = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  if (!prepare("PRAGMA user_version", &st, why)) return false;
  if (sqlite3_step(st) == SQLITE_ROW) version = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  if (!prepare("SELECT count(*), coalesce(sum(name NOT IN ('entries', 'meta')), 0) FROM sqlite_master "
               "WHERE type = 'table'",
               &st, why))
    return false;
  const int step = sqlite3_step(st);
  if (step == SQLITE_ROW) {
    tables = sqlite3_column_int64(st, 0);
    foreign = sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  if (app < 0 || version < 0 || tables < 0) {
    if (why) *why = error_text("reading what the file holds");
    return false;
  }
  const bool empty = app == 0 && version == 0 && tables == 0;
  const bool unmarked_v1 = app == 0 && version == 1 && tables == 1 && foreign == 0;
  if (app == kApplicationId || empty || unmarked_v1) {
    if (app == kApplicationId && foreign != 0) {
      if (why) *why = "the database holds tables this server does not know";
      return false;
    }
    return true;
  }
  if (why) *why = "not a database of this name server (another program's file?): left as it is";
  return false;
}

bool NsStore::next_generation(std::string* why) {
  sqlite3_stmt* st = nullptr;
  if (!prepare("SELECT value FROM meta WHERE name = 'generation'", &st, why)) return false;
  long long g = 0;
  if (sqlite3_step(st) == SQLITE_ROW) g = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  if (g < 0 || g >= (1ll << 24) - 1) {
    if (why) *why = "the database's generation is used up";
    return false;
  }
  generation_ = static_cast<std::uint32_t>(g + 1);
  const std::string sql =
      "INSERT OR REPLACE INTO meta (name, value) VALUES ('generation', " + std::to_string(generation_) + ")";
  return exec(sql.c_str(), why);
}

bool NsStore::load(std::string* why) {
  sqlite3_stmt* st = nullptr;
  if (!prepare("SELECT title, vola, value FROM entries", &st, why)) return false;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const void* tb = sqlite3_column_blob(st, 0);
    const int tn = sqlite3_column_bytes(st, 0);
    const long long vola = sqlite3_column_int64(st, 1);
    const int vt = sqlite3_column_type(st, 1);
    const int valt = sqlite3_column_type(st, 2);
    const void* vb = sqlite3_column_blob(st, 2);
    const int vn = sqlite3_column_bytes(st, 2);
    Oid title(DataUnit(tn > 0 ? static_cast<std::size_t>(tn) : 0, tb));
    const bool title_ok = tb != nullptr && tn > 0 && title.valid() && title.num_ids() >= 2;
    const bool vola_ok = vt == SQLITE_INTEGER && vola >= std::numeric_limits<I32>::min() &&
                         vola <= std::numeric_limits<I32>::max();
    const bool value_ok = valt == SQLITE_BLOB || valt == SQLITE_TEXT;
    if (!title_ok || !vola_ok || !value_ok) {
      ++skipped_rows_;
      continue;
    }
    entries_.apply(title, true, static_cast<I32>(vola), DataUnit(vn > 0 ? static_cast<std::size_t>(vn) : 0, vb));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    if (why) *why = error_text("reading the entries");
    entries_.clear();
    return false;
  }
  return true;
}

void NsStore::close() {
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
  needs_flush_ = false;
  waiting_.clear();
  for (sqlite3_stmt** st : {&upsert_, &delete_, &begin_, &commit_}) {
    if (*st != nullptr) sqlite3_finalize(*st);
    *st = nullptr;
  }
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
  // Released only once the database is closed: nothing of this store touches it after.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  entries_.clear();
  skipped_rows_ = 0;
  commits_ = 0;
  failed_ = false;
  failure_.clear();
}

void NsStore::note_failure(int rc, const std::string& what) {
  bool unknown = leaves_state_unknown(rc);
  if (db_ != nullptr && !sqlite3_get_autocommit(db_)) {
    std::string err;
    if (!exec("ROLLBACK", &err)) unknown = true;
  }
  if (unknown && !failed_) {
    failed_ = true;
    failure_ = what;
  }
}

bool NsStore::write_changes(const std::vector<Change>& changes, std::string* why) {
  // A statement is needed for a title that is persistent after the change (its row is written)
  // or was persistent before it (its row is deleted). Persistence is tracked through the batch,
  // so that a title changed twice is judged against its state after the first change.
  std::map<Oid, bool, TitleLess> persistent;
  auto was_persistent = [&](const Oid& title) {
    auto p = persistent.find(title);
    if (p != persistent.end()) return p->second;
    // The batches written before this one and not settled yet hold the newer state.
    for (auto b = waiting_.rbegin(); b != waiting_.rend(); ++b)
      for (auto c = b->rbegin(); c != b->rend(); ++c)
        if (c->title == title) return c->present && c->vola != NS_VOLA_VOLATILE;
    const NsEntry* e = find(title);
    return e != nullptr && !e->is_volatile();
  };
  std::vector<std::pair<const Change*, bool>> stmts;  // change, true for a row written
  for (const Change& c : changes) {
    const bool now = c.present && c.vola != NS_VOLA_VOLATILE;
    if (now || was_persistent(c.title)) stmts.emplace_back(&c, now);
    persistent[c.title] = now;
  }
  if (stmts.empty()) return true;

  // BEGIN and COMMIT are prepared once, like the rest: a batch parses no SQL.
  int rc = sqlite3_step(begin_);
  sqlite3_reset(begin_);
  if (rc != SQLITE_DONE) {
    if (why) *why = error_text("beginning a transaction");
    note_failure(rc, *why);
    return false;
  }
  for (const auto& s : stmts) {
    const Change& c = *s.first;
    sqlite3_stmt* st = s.second ? upsert_ : delete_;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    // SQLITE_STATIC: the bytes outlive the statement's step (they belong to `changes`).
    rc = sqlite3_bind_blob(st, 1, c.title.bytes(), static_cast<int>(c.title.size()), SQLITE_STATIC);
    if (rc == SQLITE_OK && s.second) {
      rc = sqlite3_bind_int64(st, 2, c.vola);
      // A zero-length value binds as an empty BLOB, not NULL.
      if (rc == SQLITE_OK)
        rc = c.value.empty() ? sqlite3_bind_zeroblob(st, 3, 0)
                             : sqlite3_bind_blob(st, 3, c.value.bytes(), static_cast<int>(c.value.size()),
                                                 SQLITE_STATIC);
    }
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
      if (why) *why = error_text(s.second ? "writing an entry" : "deleting an entry");
      note_failure(rc, *why);
      return false;
    }
  }
  rc = sqlite3_step(commit_);
  sqlite3_reset(commit_);
  if (rc != SQLITE_DONE) {
    if (why) *why = error_text("committing");
    note_failure(rc, *why);
    return false;
  }
  ++commits_;
  return true;
}

bool NsStore::commit(const std::vector<Change>& changes, std::string* why) {
  if (!waiting_.empty()) {
    if (why) *why = "batches are waiting for their flush";
    return false;
  }
  if (!write(changes, why)) return false;
  return settle(needs_flush_ ? sync_log() : 0, why);
}

bool NsStore::write(std::vector<Change> changes, std::string* why) {
  if (db_ == nullptr) {
    if (why) *why = "the store is closed";
    return false;
  }
  if (failed_) {
    if (why) *why = "the store failed earlier: " + failure_;
    return false;
  }
  for (const Change& c : changes) {
    if (c.title.empty() || !c.title.valid()) {
      if (why) *why = "a change names no valid title";
      return false;
    }
  }
  const unsigned long before = commits_;
  if (!write_changes(changes, why)) return false;
  needs_flush_ = deferred_ && commits_ != before;
  if (needs_flush_) (void)log_fd();  // opens the log and gives it room, once
  waiting_.push_back(std::move(changes));
  return true;
}

int NsStore::log_fd() {
  if (db_ == nullptr) return -1;
  // Opened once, at the first write: SQLite keeps its log open, and the same file, while the
  // database is open. A connection in WAL mode holds a shared lock on the database for as long
  // as it is open, and the log is deleted only by the last connection to close (which must take
  // the exclusive lock first); a checkpoint rewinds or truncates the log, it never replaces it.
  // So the descriptor names the file SQLite writes for as long as the store is open, whatever
  // other connections (a backup, a reader) come and go.
  if (log_fd_ >= 0) return log_fd_;
  // The log as SQLite names it: the database's full path, links resolved, with "-wal".
  const char* name = sqlite3_filename_wal(sqlite3_db_filename(db_, "main"));
  if (name == nullptr || *name == '\0') return -1;
  log_fd_ = ::open(name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  struct stat now {};
  if (log_fd_ >= 0 && (::fstat(log_fd_, &now) != 0 || !S_ISREG(now.st_mode))) {
    ::close(log_fd_);
    log_fd_ = -1;
  }
  if (log_fd_ >= 0) make_log_room(static_cast<std::size_t>(now.st_size));
  return log_fd_;
}

void NsStore::make_log_room(std::size_t size) {
  // A flush of a file whose size changed writes its metadata too, which costs about as much as
  // the data: the log is given its full size once, in zeros, so that the commits that follow
  // write within it. SQLite reads a log only up to its first invalid frame (zeros are none),
  // and this is past everything it has written. Best effort: a failure leaves the log growing
  // as SQLite writes.
  if (size >= log_room_) return;
  static const Octet kZeros[65536] = {};
  for (std::size_t off = size; off < log_room_;) {
    const std::size_t n = std::min(sizeof kZeros, log_room_ - off);
    const ssize_t w = ::pwrite(log_fd_, kZeros, n, static_cast<off_t>(off));
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(w);
  }
  while (::fdatasync(log_fd_) != 0 && errno == EINTR) {
  }
}

int NsStore::sync_log() {
  if (db_ == nullptr) return EBADF;
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || log == nullptr ||
      log->pMethods == nullptr)
    return EIO;
  return log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) == SQLITE_OK ? 0 : EIO;
}

bool NsStore::settle(int error, std::string* why) {
  if (waiting_.empty()) {
    if (why) *why = "no batch is waiting";
    return false;
  }
  std::vector<Change> changes;
  changes.swap(waiting_.front());
  waiting_.pop_front();
  if (failed_ && error == 0) {
    if (why) *why = "the store failed earlier: " + failure_;
    return false;
  }
  if (error != 0) {
    const std::string what = std::string("flushing the write-ahead log: ") + std::strerror(error);
    if (why) *why = what;
    if (!failed_) {
      failed_ = true;
      failure_ = what;
    }
    return false;
  }
  for (const Change& c : changes) entries_.apply(c.title, c.present, c.vola, c.value);
  return true;
}
