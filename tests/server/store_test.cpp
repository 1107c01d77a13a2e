// NsStore against database files made by hand: what it loads, what it refuses, and its lock.
#include "server_fixture.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace srvtest {
namespace {

class StoreTest : public ::testing::Test {
 public:
  std::string Path() const { return dir_.path() + "/ns.db"; }

  // Exec: runs SQL on the database file with a connection of the test's own.
  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(Path().c_str(), &db));
    char* err = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "") << sql;
    sqlite3_free(err);
    sqlite3_close(db);
  }
  long long Count(const std::string& where) {
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open(Path().c_str(), &db));
    sqlite3_stmt* st = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM entries WHERE " + where).c_str(), -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }
  // Entry: the change of `title` to an entry (present) or to none.
  static NsStore::Change Entry(const std::string& title, bool present, I32 vola, const char* value_hex) {
    NsStore::Change c;
    c.title = O(title.c_str());
    c.present = present;
    c.vola = vola;
    c.value = Hex(value_hex);
    return c;
  }
  // OpenDeferred: opens the store with the flush of the log left to the test.
  bool OpenDeferred(NsStore& st, std::string* why) {
    NsStoreOptions o;
    o.deferred_sync = true;
    return st.open(Path(), why, o);
  }
  void MakeLayout() {
    Exec("CREATE TABLE entries (title BLOB PRIMARY KEY NOT NULL, vola INTEGER NOT NULL, value BLOB NOT NULL) "
         "WITHOUT ROWID; PRAGMA user_version=1;");
  }

  TempDir dir_;
};

TEST_F(StoreTest, RowsThatCannotBeReadBackAreSkippedAndVolatileRowsDropped) {
  MakeLayout();
  Exec(std::string("INSERT INTO entries VALUES (x'") + (kAetABer + 4) + "', 0, x'" + kEntry1 + "');" +
       "INSERT INTO entries VALUES (x'2a03', -7, '');"       // 1.2.3, an empty value, a negative flag
       "INSERT INTO entries VALUES (x'2a83', 0, x'00');"     // an unterminated subidentifier
       "INSERT INTO entries VALUES (x'2a04', 'x', x'00');"   // a flag that is not an integer
       "INSERT INTO entries VALUES (x'2a05', 4294967296, x'00');"  // a flag beyond 32 bits
       "INSERT INTO entries VALUES (x'2a06', 1, x'00');");  // a volatile row, left by a crash
  NsStore st;
  std::string why;
  ASSERT_TRUE(st.open(Path(), &why)) << why;
  EXPECT_EQ(2u, st.size());
  EXPECT_EQ(3u, st.skipped_rows());
  const NsEntry* a = st.find(O(kAetA));
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(kEntry1, a->value.hex());
  std::vector<NsStore::Index::const_iterator> hits;
  st.match(O("2.3"), true, 10, hits);  // what was read is in the order of suffixes too
  ASSERT_EQ(1u, hits.size());
  EXPECT_EQ("1.2.3", hits[0]->first.text());
  const NsEntry* b = st.find(O("1.2.3"));
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(-7, b->vola);
  EXPECT_TRUE(b->value.empty());
  st.close();
  // The skipped rows stay for someone to look at; the volatile one is gone.
  EXPECT_EQ(3, Count("vola <> 1 AND title <> x'2a03' AND title <> x'" + std::string(kAetABer + 4) + "'"));
  EXPECT_EQ(0, Count("vola = 1"));
}

TEST_F(StoreTest, OpenRefusesWhatItCannotServeFrom) {
  struct Case {
    const char* what;
    std::function<void(StoreTest&)> make;
    const char* reason;  // a part of the reason
  } cases[] = {
      {"a later layout", [](StoreTest& t) { t.Exec("PRAGMA application_id=1364741715; PRAGMA user_version=3;"); },
       "layout version 3"},
      {"a file that is not a database",
       [](StoreTest& t) {
         FILE* f = std::fopen(t.Path().c_str(), "w");
         std::fputs("this is not a database, but it is long enough to have a header of sorts\n", f);
         std::fclose(f);
       },
       "not a database"},
      {"a table of another layout",
       [](StoreTest& t) { t.Exec("CREATE TABLE entries (x); PRAGMA user_version=1;"); }, "entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(Path().c_str());
    c.make(*this);
    NsStore st;
    std::string why;
    EXPECT_FALSE(st.open(Path(), &why));
    EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
    EXPECT_FALSE(st.is_open());
  }
  // Another program's file is refused and left exactly as it was: no table added, its journal
  // not switched to WAL.
  struct Foreign {
    const char* what;
    const char* sql;
  } foreign[] = {
      {"a table of its own", "CREATE TABLE foo (x); INSERT INTO foo VALUES (1);"},
      {"our table beside one of its own", "CREATE TABLE entries (title, vola, value); CREATE TABLE foo (x);"},
      {"another application's mark", "PRAGMA application_id=42; CREATE TABLE entries (title, vola, value);"},
      {"a layout number of its own", "PRAGMA user_version=7;"},
  };
  for (const Foreign& c : foreign) {
    SCOPED_TRACE(c.what);
    std::remove(Path().c_str());
    Exec(c.sql);
    NsStore st;
    std::string why;
    EXPECT_FALSE(st.open(Path(), &why));
    EXPECT_NE(std::string::npos, why.find("not a database of this name server")) << why;
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(Path().c_str(), &db));
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name = 'meta'", -1, &q, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
    EXPECT_EQ(0, sqlite3_column_int(q, 0)) << "a table was added";
    sqlite3_finalize(q);
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &q, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
    EXPECT_STRNE("wal", reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    sqlite3_finalize(q);
    sqlite3_close(db);
  }
  // A directory that cannot be made.
  FILE* f = std::fopen((dir_.path() + "/file").c_str(), "w");
  std::fclose(f);
  NsStore st;
  std::string why;
  EXPECT_FALSE(st.open(dir_.path() + "/file/sub/ns.db", &why));
  EXPECT_NE(std::string::npos, why.find("file/sub")) << why;
}

// A file of the first layout (made before files were marked) and a new, empty file are taken
// and marked; each opening is of the next generation, which the file keeps.
TEST_F(StoreTest, OurFilesAreMarkedAndCountTheirOpenings) {
  for (const bool first_layout : {true, false}) {
    SCOPED_TRACE(first_layout ? "the first layout, unmarked" : "a new file");
    std::remove(Path().c_str());
    if (first_layout) {
      MakeLayout();
      Exec(std::string("INSERT INTO entries VALUES (x'") + (kAetABer + 4) + "', 0, x'" + kEntry1 + "');");
    }
    std::uint32_t last = 0;
    for (int i = 0; i < 3; ++i) {
      NsStore st;
      std::string why;
      ASSERT_TRUE(st.open(Path(), &why)) << why;
      EXPECT_EQ(first_layout ? 1u : 0u, st.size());
      EXPECT_EQ(last + 1, st.generation());
      last = st.generation();
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(Path().c_str(), &db));
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &q, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
    EXPECT_EQ(NsStore::kApplicationId, sqlite3_column_int64(q, 0));
    sqlite3_finalize(q);
    sqlite3_close(db);
  }
}

TEST_F(StoreTest, ASecondStoreOnTheSameFileIsRefusedWhileTheFirstIsOpen) {
  NsStore first;
  std::string why;
  ASSERT_TRUE(first.open(Path(), &why)) << why;
  ASSERT_TRUE(first.commit({Entry(kAetA, true, 0, kEntry1)}, &why)) << why;
  NsStore second;
  NsStoreOptions quick;
  quick.busy_timeout_ms = 1;
  EXPECT_FALSE(second.open(Path(), &why, quick));
  EXPECT_NE(std::string::npos, why.find("locked")) << why;
  first.close();
  ASSERT_TRUE(second.open(Path(), &why)) << why;
  EXPECT_NE(nullptr, second.find(O(kAetA)));
}

TEST_F(StoreTest, CommitAppliesChangesInOrder) {
  NsStore st;
  std::string why;
  ASSERT_TRUE(st.open(Path(), &why)) << why;
  // One title changed three times in one batch: persistent, volatile (its row goes), persistent.
  const auto change = &StoreTest::Entry;
  ASSERT_TRUE(st.commit({change(kAetA, true, 0, kEntry1), change(kAetB, true, 0, kEntry1)}, &why)) << why;
  ASSERT_TRUE(st.commit({change(kAetA, true, NS_VOLA_VOLATILE, kEntry3), change(kAetB, false, 0, ""),
                         change(kAetB, true, 3, kEntry3)},
                        &why))
      << why;
  EXPECT_EQ(2ul, st.commits());
  EXPECT_EQ(1u, st.volatile_count());
  // Changes of volatile entries only need no transaction.
  ASSERT_TRUE(st.commit({change(kAetA, false, 0, "")}, &why)) << why;
  EXPECT_EQ(2ul, st.commits());
  EXPECT_EQ(0u, st.volatile_count());
  // On disk (read once the store has let the file go): A's row went when it turned volatile,
  // B's holds its last state.
  st.close();
  EXPECT_EQ(0, Count("title = x'" + std::string(kAetABer + 4) + "'"));
  EXPECT_EQ(1, Count("vola = 3"));
  ASSERT_TRUE(st.open(Path(), &why)) << why;
  // An invalid title refuses the whole batch.
  NsStore::Change bad = change(kAetA, true, 0, kEntry1);
  bad.title = Oid(Hex("2a83"));
  EXPECT_FALSE(st.commit({change(kAetA, true, 0, kEntry1), bad}, &why));
  EXPECT_EQ(nullptr, st.find(O(kAetA)));
}

// Deferred sync: write() leaves the batch waiting and unapplied until settle() hears how the
// flush of the log ended; a failed flush turns the store failed and applies nothing.
TEST_F(StoreTest, AWrittenBatchWaitsForItsFlushBeforeItIsApplied) {
  NsStore st;
  std::string why;
  ASSERT_TRUE(OpenDeferred(st, &why)) << why;
  const NsStore::Change a = Entry(kAetA, true, 0, kEntry1);
  ASSERT_TRUE(st.write({a}, &why)) << why;
  EXPECT_TRUE(st.waiting());
  EXPECT_TRUE(st.needs_flush());
  EXPECT_EQ(nullptr, st.find(O(kAetA))) << "readers see durable state only";
  // A second batch on top of the first: B added, and A changed again, judged against A as the
  // first batch left it (its row is written, not known to the index yet).
  NsStore::Change b = a;
  b.title = O(kAetB);
  NsStore::Change a2 = a;
  a2.value = Hex(kEntry3);
  ASSERT_TRUE(st.write({b, a2}, &why)) << why;
  EXPECT_EQ(2u, st.waiting_batches());
  EXPECT_FALSE(st.commit({a}, &why)) << "commit() would settle a batch not its own";
  const int fd = st.log_fd();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::fdatasync(fd));
  ASSERT_TRUE(st.settle(0, &why)) << why;  // the oldest first
  ASSERT_NE(nullptr, st.find(O(kAetA)));
  EXPECT_EQ(kEntry1, st.find(O(kAetA))->value.hex());
  EXPECT_EQ(nullptr, st.find(O(kAetB)));
  ASSERT_TRUE(st.settle(0, &why)) << why;
  EXPECT_EQ(kEntry3, st.find(O(kAetA))->value.hex());
  ASSERT_NE(nullptr, st.find(O(kAetB)));
  // The row a waiting batch writes for a new title is deleted when a later batch makes that
  // entry volatile, though the index knows nothing of it yet.
  const std::string c = std::string(kAetA) + ".3";
  NsStore::Change cp = a;
  cp.title = O(c.c_str());
  NsStore::Change cv = cp;
  cv.vola = NS_VOLA_VOLATILE;
  ASSERT_TRUE(st.write({cp}, &why)) << why;
  ASSERT_TRUE(st.write({cv}, &why)) << why;
  EXPECT_TRUE(st.needs_flush());
  ASSERT_TRUE(st.settle(0, &why) && st.settle(0, &why)) << why;
  EXPECT_TRUE(st.find(O(c.c_str()))->is_volatile());
  NsStore::Change bgone = b;
  bgone.present = false;
  ASSERT_TRUE(st.commit({bgone}, &why)) << why;
  // A batch of volatile entries only writes no transaction and needs no flush.
  NsStore::Change v = a;
  v.title = O(kAetB);
  v.vola = NS_VOLA_VOLATILE;
  ASSERT_TRUE(st.write({v}, &why)) << why;
  EXPECT_FALSE(st.needs_flush());
  ASSERT_TRUE(st.settle(0, &why));
  // A flush that failed: nothing applied, and nothing claimed any more.
  NsStore::Change gone = a;
  gone.present = false;
  ASSERT_TRUE(st.write({gone}, &why)) << why;
  EXPECT_FALSE(st.settle(EIO, &why));
  EXPECT_TRUE(st.failed());
  EXPECT_NE(std::string::npos, st.failure().find("flushing the write-ahead log")) << st.failure();
  EXPECT_NE(nullptr, st.find(O(kAetA)));
  EXPECT_FALSE(st.write({a}, &why));
  st.close();
  EXPECT_EQ(0, Count("title = x'" + std::string(kAetABer + 4) + "'")) << "what SQLite took stays taken";
  EXPECT_EQ(0, Count("1")) << "the row of the entry that turned volatile went with it";
}

// The log is given its full size at the first write, in zeros past what SQLite wrote; a copy
// of the files taken as a crash would leave them (log not checkpointed) opens with every
// flushed batch.
TEST_F(StoreTest, TheLogGivenRoomReadsBackAfterACrash) {
  NsStore st;
  std::string why;
  ASSERT_TRUE(OpenDeferred(st, &why)) << why;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(st.write({Entry(std::string(kAetA) + "." + std::to_string(i), true, 0, kEntry1)}, &why)) << why;
    ASSERT_EQ(0, ::fdatasync(st.log_fd()));
    ASSERT_TRUE(st.settle(0, &why)) << why;
  }
  struct stat log;
  ASSERT_EQ(0, ::stat((Path() + "-wal").c_str(), &log));
  EXPECT_GT(log.st_size, 4000000) << "room for what the log holds before a checkpoint";
  TempDir copy;
  for (const char* suffix : {"", "-wal"}) {
    std::ifstream in(Path() + suffix, std::ios::binary);
    std::ofstream out(copy.path() + "/ns.db" + suffix, std::ios::binary);
    out << in.rdbuf();
  }
  NsStore again;
  ASSERT_TRUE(again.open(copy.path() + "/ns.db", &why)) << why;
  EXPECT_EQ(20u, again.size());
}

}  // namespace
}  // namespace srvtest
