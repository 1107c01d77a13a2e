// store_backup: a consistent copy of a name server's SQLite database, taken while a server may
// be serving it and committing sets.
//
// The copy is made with SQLite's online backup API from a read transaction that is held from
// the first step to the last. In WAL mode that transaction reads one snapshot (the database
// file and the log up to the last commit when it began) and blocks no writer: the server goes
// on committing into the log meanwhile, and since the source connection never begins a new
// read, the backup is never restarted by those commits: it ends after ceil(pages / step) steps
// whatever the write load, holding what every commit before its start made durable. Its only
// cost to the server is that the log cannot be rewound to its beginning until the backup's
// snapshot is released, so the log grows by the commits made meanwhile.
//
// The copy is written to a temporary file in the target's directory (mode 0600), flushed,
// renamed into place and the directory flushed: the target is either absent or whole. An
// existing target is refused unless `force` (and then replaced in one rename); the database
// itself, its log, shared-memory and lock files are refused as targets always.
//
// The generation kept in the copy (the number of times the database was opened, the top of
// every revision) is raised by kGenerationMargin: a server started on the copy after a restore
// numbers its changes past any the original server can have numbered after the backup (up to
// that many restarts), so that no client that saw those takes itself as in step with it.
#ifndef QXNS_SERVER_BACKUP_H
#define QXNS_SERVER_BACKUP_H

#include <cstddef>
#include <string>

struct BackupResult {
  std::size_t pages = 0;    // database pages copied
  std::size_t steps = 0;    // backup steps taken
  long long entries = 0;    // rows of the entries table in the copy
};

constexpr long long kGenerationMargin = 1024;

// store_backup: copies the database at `db` to `to` (above). `pages_per_step`: pages copied in
// one step (at least 1). False, with the reason in `*why` and no target written, when the
// database cannot be opened or is not a name server's, the target exists (without `force`) or
// names the database or one of its files, or a step, the flush or the rename fails.
bool store_backup(const std::string& db, const std::string& to, bool force, std::string* why,
                  BackupResult* result = nullptr, int pages_per_step = 1024);

// nameserver_backup_main: `qx_nameserver backup --db PATH --to FILE [--force] [--step-pages N]`
// (argv[0] is "backup"): 0 when the copy was made, 1 when it failed, 2 for a usage error.
int nameserver_backup_main(int argc, char** argv);

#endif  // QXNS_SERVER_BACKUP_H
