// store_backup: SQLite's online backup from one held snapshot, written to a temporary file and
// renamed into place.
#include "backup.h"

#include "log.h"
#include "store.h"

#include <qxcli.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// resolved: `path` with its directory's links resolved (the file itself need not exist);
// empty when the directory cannot be resolved.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(dir_of(path).c_str(), buf) == nullptr) return std::string();
  const std::string dir = buf;
  return (dir == "/" ? "" : dir) + "/" + base_of(path);
}

// Db: a connection closed on every way out.
struct Db {
  sqlite3* db = nullptr;
  ~Db() {
    if (db != nullptr) sqlite3_close(db);
  }
  std::string error(const char* what) const {
    return std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
  }
  bool exec(const char* sql, std::string* why) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    if (why) *why = std::string(sql) + ": " + (msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return false;
  }
  // integer: the one integer that `sql` answers; false when it answers none.
  bool integer(const char* sql, long long& out, std::string* why) {
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW;
    if (ok) out = sqlite3_column_int64(st, 0);
    if (!ok && why) *why = error(sql);
    sqlite3_finalize(st);
    return ok;
  }
};

}  // namespace

bool store_backup(const std::string& db, const std::string& to, bool force, std::string* why,
                  BackupResult* result, int pages_per_step) {
  auto fail = [&](const std::string& what) {
    if (why) *why = what;
    return false;
  };
  if (db.empty() || to.empty()) return fail("no database or no target given");
  struct stat dst {};
  if (::stat(db.c_str(), &dst) != 0) return fail("no database at " + db + ": " + std::strerror(errno));
  if (!S_ISREG(dst.st_mode)) return fail(db + " is not a file");
  // The database, its log, its shared memory and its lock file are never a target: writing
  // over any of them would damage what is being copied, or be taken for its log.
  char real_db[PATH_MAX];
  if (::realpath(db.c_str(), real_db) == nullptr) return fail("cannot resolve " + db + ": " + std::strerror(errno));
  const std::string target = resolved(to);
  if (target.empty()) return fail("no directory for " + to + ": " + std::strerror(errno));
  for (const char* suffix : {"", "-wal", "-shm", NsStore::kLockSuffix, "-journal"}) {
    const std::string own = std::string(real_db) + suffix;
    struct stat ost {}, tst {};
    const bool same_file = ::stat(own.c_str(), &ost) == 0 && ::stat(target.c_str(), &tst) == 0 &&
                           ost.st_dev == tst.st_dev && ost.st_ino == tst.st_ino;
    if (target == own || same_file) return fail(to + " is the database or one of its files");
  }
  struct stat tst {};
  if (!force && ::lstat(to.c_str(), &tst) == 0) return fail(to + " exists (--force replaces it)");
  if (force && ::lstat(to.c_str(), &tst) == 0 && !S_ISREG(tst.st_mode))
    return fail(to + " exists and is not a file");

  // The source: opened for reading and writing (a reader of a WAL database writes its read
  // mark in the shared memory), never written. Its snapshot is taken by the first read of the
  // transaction and held to the end.
  Db src;
  if (sqlite3_open_v2(db.c_str(), &src.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return fail(src.error(("cannot open " + db).c_str()));
  sqlite3_busy_timeout(src.db, 5000);
  long long app = 0, source_entries = 0;
  std::string err;
  if (!src.exec("BEGIN", &err) || !src.integer("PRAGMA application_id", app, &err))
    return fail(db + ": " + err);
  if (app != NsStore::kApplicationId) return fail(db + " is not a name server's database: left as it is");
  if (!src.integer("SELECT count(*) FROM entries", source_entries, &err)) return fail(db + ": " + err);

  // The copy goes to a temporary file beside the target, so that the rename cannot cross file
  // systems and the target is never seen half written.
  qxcli::FileBeside file;
  if (!file.create(target, &err)) return fail(err);
  const std::string& tmp = file.path();
  BackupResult res;
  {
    Db dst_db;
    if (sqlite3_open_v2(tmp.c_str(), &dst_db.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
      return fail(dst_db.error(("cannot open " + tmp).c_str()));
    // The file is flushed once, whole, before the rename; until then it is nobody's, so it
    // needs no journal and no flush of its own.
    if (!dst_db.exec("PRAGMA journal_mode=OFF", &err) || !dst_db.exec("PRAGMA synchronous=OFF", &err))
      return fail(tmp + ": " + err);
    sqlite3_backup* b = sqlite3_backup_init(dst_db.db, "main", src.db, "main");
    if (b == nullptr) return fail(dst_db.error("starting the backup"));
    int rc = SQLITE_OK;
    // The snapshot is held, so busy answers can come only while the shared memory is being
    // recovered: they are waited out, for a bounded time.
    int busy = 0;
    while ((rc = sqlite3_backup_step(b, pages_per_step > 0 ? pages_per_step : 1)) == SQLITE_OK ||
           rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      if (rc == SQLITE_OK) {
        ++res.steps;
        continue;
      }
      if (++busy > 500) break;
      sqlite3_sleep(10);
    }
    res.pages = static_cast<std::size_t>(sqlite3_backup_pagecount(b));
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) return fail("copying " + db + ": " + sqlite3_errstr(rc));
    ++res.steps;
    const std::string bump = "UPDATE meta SET value = min(value + " + std::to_string(kGenerationMargin) +
                             ", 16777214) WHERE name = 'generation'";
    if (!dst_db.exec(bump.c_str(), &err) || !dst_db.integer("SELECT count(*) FROM entries", res.entries, &err))
      return fail(tmp + ": " + err);
    if (res.entries != source_entries)
      return fail("the copy holds " + std::to_string(res.entries) + " entries, the snapshot " +
                      std::to_string(source_entries));
  }
  src.exec("COMMIT", nullptr);
  bool existed = false;
  if (!file.place(force, &err, &existed)) return fail(existed ? to + " exists (--force replaces it)" : err);
  if (result) *result = res;
  return true;
}

int nameserver_backup_main(int argc, char** argv) {
  static const char* const kUsage =
      "Usage: qx_nameserver backup --db PATH --to FILE [--force] [--step-pages N]\n"
      "Copies the name server's SQLite database at PATH to FILE, consistently, while a server\n"
      "may be serving it: one snapshot, taken when the backup begins, that holds every set\n"
      "answered before it. FILE is written whole or not at all (a temporary file beside it,\n"
      "flushed, renamed); an existing FILE is refused unless --force. The pages are copied\n"
      "N at a time (--step-pages, 1 to 1000000; 1024).\n"
      "Exit 0: copied; 1: the copy failed; 2: usage error.\n";
  std::vector<qxcli::OptionDef> defs = {{"--db", true}, {"--to", true}, {"--force", false}, {"--step-pages", true}};
  qxcli::ParsedArgs args;
  std::string error;
  if (!qxcli::parse_args(argc, argv, 1, defs, args, error)) {
    std::fprintf(stderr, "qx_nameserver backup: %s (see qx_nameserver backup --help)\n", error.c_str());
    return 2;
  }
  if (args.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::string* db = args.value("--db");
  const std::string* to = args.value("--to");
  if (!args.positional.empty() || db == nullptr || to == nullptr || db->empty() || to->empty()) {
    std::fprintf(stderr, "qx_nameserver backup: %s (see qx_nameserver backup --help)\n",
                 !args.positional.empty() ? ("unexpected argument " + qxcli::quoted(args.positional[0])).c_str()
                                          : "needs --db PATH and --to FILE");
    return 2;
  }
  unsigned long long step = 1024;
  if (const std::string* v = args.value("--step-pages")) {
    if (!qxcli::parse_number(*v, 1, 1000000, step)) {
      std::fprintf(stderr, "qx_nameserver backup: --step-pages: not a number from 1 to 1000000: %s\n",
                   qxcli::quoted(*v).c_str());
      return 2;
    }
  }
  BackupResult r;
  if (!store_backup(*db, *to, args.flag("--force"), &error, &r, static_cast<int>(step))) {
    nslog::write(nslog::Level::error, "backup of %s to %s failed: %s", db->c_str(), to->c_str(), error.c_str());
    return 1;
  }
  nslog::write(nslog::Level::notice, "backup of %s written to %s: %lld entries, %zu pages in %zu steps", db->c_str(),
               to->c_str(), r.entries, r.pages, r.steps);
  std::printf("qx_nameserver backup: %s copied to %s (%lld entries, %zu pages)\n", db->c_str(), to->c_str(),
              r.entries, r.pages);
  return 0;
}
