// store_backup: a copy of an open store that another store opens with the same entries, and the
// targets it refuses.
#include "backup.h"
#include "server_fixture.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace srvtest {
namespace {

class BackupTest : public ::testing::Test {
 protected:
  std::string Db() const { return dir_.path() + "/ns.db"; }
  std::string At(const std::string& name) const { return dir_.path() + "/" + name; }
  static NsStore::Change Entry(const std::string& title, I32 vola, const DataUnit& value) {
    NsStore::Change c;
    c.title = O(title.c_str());
    c.present = true;
    c.vola = vola;
    c.value = value;
    return c;
  }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string Read(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Files: the names in the directory, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir_;
};

TEST_F(BackupTest, ACopyOfAnOpenStoreHoldsItsEntriesAndALaterGeneration) {
  NsStore live;
  std::string why;
  ASSERT_TRUE(live.open(Db(), &why)) << why;
  // Enough rows for many pages, and a volatile entry, which is never in the database.
  std::vector<NsStore::Change> batch;
  for (int i = 0; i < 3000; ++i)
    batch.push_back(Entry(std::string(kAetA) + "." + std::to_string(i), i % 4 == 1 ? 7 : i % 4, DataUnit(100, nullptr)));
  batch.push_back(Entry(kAetB, NS_VOLA_VOLATILE, Hex(kEntry1)));
  ASSERT_TRUE(live.commit(batch, &why)) << why;
  BackupResult r;
  ASSERT_TRUE(store_backup(Db(), At("copy.db"), false, &why, &r, 8)) << why;
  EXPECT_EQ(3000, r.entries);
  EXPECT_GT(r.steps, 10u);
  // The live store goes on committing after the copy.
  ASSERT_TRUE(live.commit({Entry(kAetB, 0, Hex(kEntry3))}, &why)) << why;
  NsStore copy;
  ASSERT_TRUE(copy.open(At("copy.db"), &why)) << why;
  ASSERT_EQ(3000u, copy.size());
  for (const auto& kv : live.index()) {
    if (kv.first == O(kAetB)) continue;
    const NsEntry* e = copy.find(kv.first);
    ASSERT_NE(nullptr, e) << kv.first.text();
    EXPECT_EQ(kv.second.vola, e->vola);
    EXPECT_TRUE(kv.second.value == e->value);
  }
  EXPECT_EQ(nullptr, copy.find(O(kAetB)));
  // Revisions of a server on the copy come after any of the original's next starts.
  EXPECT_EQ(live.generation() + kGenerationMargin + 1, copy.generation());
  // Nothing is left beside the copy but what its own store made.
  EXPECT_EQ((std::vector<std::string>{"copy.db", "copy.db-lock", "copy.db-shm", "copy.db-wal", "ns.db",
                                      "ns.db-lock", "ns.db-shm", "ns.db-wal"}),
            Files());
}

TEST_F(BackupTest, TargetsThatWouldLoseOrDamageDataAreRefused) {
  {
    NsStore st;
    std::string why;
    ASSERT_TRUE(st.open(Db(), &why)) << why;
    ASSERT_TRUE(st.commit({Entry(kAetA, 0, Hex(kEntry1))}, &why)) << why;
  }
  Write(At("text"), "not a database");
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(At("other.db").c_str(), &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "CREATE TABLE t (x)", nullptr, nullptr, nullptr));
  sqlite3_close(other);
  Write(At("taken"), "keep me");
  ASSERT_EQ(0, ::mkdir(At("dir").c_str(), 0700));
  struct Case {
    const char* what;
    std::string db, to;
    bool force;
    const char* reason;
  } cases[] = {
      {"an existing file", Db(), At("taken"), false, "exists (--force replaces it)"},
      {"the database itself", Db(), Db(), true, "is the database or one of its files"},
      {"its log, even while absent", Db(), Db() + "-wal", true, "is the database or one of its files"},
      {"its lock file", Db(), Db() + "-lock", true, "is the database or one of its files"},
      {"the database by another path", Db(), dir_.path() + "/./ns.db", true, "is the database"},
      {"a directory, even with --force", Db(), At("dir"), true, "is not a file"},
      {"a missing database", At("none.db"), At("x.db"), false, "no database at"},
      {"another program's database", At("other.db"), At("x.db"), false, "not a name server's database"},
      {"a file that is no database", At("text"), At("x.db"), false, "not a database"},
      {"a target in no directory", Db(), At("none/x.db"), false, "no directory for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_FALSE(store_backup(c.db, c.to, c.force, &why));
    EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
  }
  EXPECT_EQ("keep me", Read(At("taken")));
  EXPECT_EQ((std::vector<std::string>{"dir", "ns.db", "ns.db-lock", "other.db", "taken", "text"}), Files());
  // --force replaces a file in one rename.
  std::string why;
  ASSERT_TRUE(store_backup(Db(), At("taken"), true, &why)) << why;
  NsStore copy;
  ASSERT_TRUE(copy.open(At("taken"), &why)) << why;
  EXPECT_NE(nullptr, copy.find(O(kAetA)));
}

}  // namespace
}  // namespace srvtest
