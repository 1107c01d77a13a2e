// Group commit, the order of a client's requests, durability, volatile entries, and a commit
// that fails.
#include "server_fixture.h"

#include <sqlite3.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace srvtest {
namespace {

struct Step {
  const char* what;
  const char* action;
  std::string info;
  const char* reply;
};

std::string Title(int i) { return std::string(kAetA) + "." + std::to_string(i); }

// Burst: the PDUs of `n` sets of titles first..first+n-1, sent in one write.
DataUnit Burst(I32 first_id, int first, int n, I32 vola) {
  DataUnit all;
  for (int i = 0; i < n; ++i)
    all.append(Request(first_id + i, kSet, SetArg(O(Title(first + i).c_str()), vola, Hex(kEntry1))));
  return all;
}

TEST_F(ServerTest, WritesArrivingTogetherShareOneTransaction) {
  Start();
  Peer& a = Watching();
  Peer& b = Watching();
  const unsigned long before = server_->commit_count();
  // Both bursts are in the server's socket buffers before it runs: one dispatch round reads
  // them, one transaction commits them.
  ASSERT_TRUE(a.Send(Burst(100, 0, 20, 0)));
  ASSERT_TRUE(b.Send(Burst(200, 20, 20, 0)));
  ASSERT_TRUE(DispatchUntil([&] { return a.Answers() == 20 && b.Answers() == 20; }));
  EXPECT_EQ(before + 1, server_->commit_count());
  for (I32 id = 100; id < 120; ++id) EXPECT_EQ("020100", Reply(a.Response(id))) << id;
  for (I32 id = 200; id < 220; ++id) EXPECT_EQ("020100", Reply(b.Response(id))) << id;
  // Each notification follows the commit, one per change, to both clients.
  ASSERT_TRUE(DispatchUntil([&] { return a.Events().size() == 40 && b.Events().size() == 40; }));

  // A later write is a transaction of its own; volatile writes need none.
  EXPECT_EQ("020103", CallReply(a, kSet, SetArg(O(Title(0).c_str()), 7, Hex(kEntry3))));
  EXPECT_EQ(before + 2, server_->commit_count());
  ASSERT_TRUE(a.Send(Burst(300, 100, 10, NS_VOLA_VOLATILE)));
  ASSERT_TRUE(DispatchUntil([&] { return a.Answers() == 20 + 1 + 10; }));
  EXPECT_EQ(before + 2, server_->commit_count());
  EXPECT_EQ("020100", Reply(a.Response(309)));
}

// Many clients writing one title and their own, round after round, while earlier batches are
// still being flushed: every client meets the same changes in the same order, the codes follow
// that order, and the store ends with the last change notified.
TEST_F(ServerTest, OverlappingFlushesKeepOneOrderOfChangesForEveryClient) {
  settings_.max_flushes = 3;
  Start();
  constexpr int kPeers = 6, kRounds = 5;
  std::vector<Peer*> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(&Watching());
  const std::string shared = Title(900);
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kPeers; ++i) {
      const std::string v = "p" + std::to_string(i) + "r" + std::to_string(r);
      DataUnit burst;
      burst.append(Request(100 + 2 * r, kSet, SetArg(O(shared.c_str()), 0, DataUnit(v.c_str()))));
      burst.append(Request(101 + 2 * r, kSet, SetArg(O(Title(i).c_str()), 0, DataUnit(v.c_str()))));
      ASSERT_TRUE(peers[i]->Send(burst));
    }
    // The server reads the round and sends its batch to the disk; the next round's batch
    // follows while that flush is still under way.
    for (int k = 0; k < 3; ++k) Dispatcher::instance().dispatch_once(false);
  }
  const std::size_t changes = kPeers * kRounds * 2;
  ASSERT_TRUE(DispatchUntil([&] {
    for (Peer* p : peers)
      if (p->Answers() != kRounds * 2 || p->Events().size() != changes) return false;
    return true;
  }));
  for (Peer* p : peers) EXPECT_EQ(peers[0]->Events(), p->Events());
  int created = 0;
  for (Peer* p : peers)
    for (int r = 0; r < kRounds; ++r) {
      const std::string shared_code = Reply(p->Response(100 + 2 * r));
      created += shared_code == "020100";
      EXPECT_TRUE(shared_code == "020100" || shared_code == "020103") << shared_code;
      EXPECT_EQ(r == 0 ? "020100" : "020103", Reply(p->Response(101 + 2 * r)));
    }
  EXPECT_EQ(1, created) << "the shared title is created once";
  // The last change of the shared title that everyone was told of is what the store holds.
  std::string last;
  const std::string shared_hex = O(shared.c_str()).hex();
  for (const std::string& e : peers[0]->Events())
    if (e.find(shared_hex) != std::string::npos) last = e;
  const NsEntry* e = server_->store().find(O(shared.c_str()));
  ASSERT_NE(nullptr, e);
  EXPECT_NE(std::string::npos, last.rfind(e->value.hex())) << last;
}

TEST_F(ServerTest, AClientReadsItsOwnWritesInTheOrderSent) {
  Start();
  Peer& w = Connect();
  Peer& r = Connect();
  // set A, get A, set A again, get A: each get must see the set before it.
  DataUnit burst;
  burst.append(Request(1, kSet, Ber(kSetA0)));
  burst.append(Request(2, kGet, Ber(kGetA)));
  burst.append(Request(3, kSet, Ber(kSetA1)));
  burst.append(Request(4, kGet, Ber(kGetA)));
  ASSERT_TRUE(w.Send(burst));
  // Another client's read in the same round sees only durable state.
  ASSERT_TRUE(r.Send(Request(9, kGet, Ber(kGetA))));
  ASSERT_TRUE(DispatchUntil([&] { return w.Answers() == 4 && r.Answers() == 1; }));
  EXPECT_EQ("020100", Reply(w.Response(1)));
  EXPECT_EQ(kGetAFound, Reply(w.Response(2)));
  EXPECT_EQ("020103", Reply(w.Response(3)));
  // [0] { SEQUENCE { OID A, INTEGER 1, OCTET STRING kEntry3 } }
  EXPECT_EQ(std::string("a036303406142b06010401868c4d0202020e0a00000702281001020101041930173015"
                        "0a0103020102040d31302e302e302e393a37373737"),
            Reply(w.Response(4)));
  EXPECT_EQ(kNotFound, Reply(r.Response(9)));
  // The answers left in the order the requests came.
  std::vector<I32> order;
  for (const auto& m : w.got)
    if (m->kind != MK_REQUEST) order.push_back(m->invoke_id);
  EXPECT_EQ((std::vector<I32>{1, 2, 3, 4}), order);
}

TEST_F(ServerTest, PersistentEntriesSurviveARestartAndVolatileOnesDoNot) {
  Start();
  {
    Peer& p = Connect();
    Put(p, Title(1).c_str(), 0, kEntry1);                  // persistent
    Put(p, Title(2).c_str(), 42, kEntry3);                 // persistent, any flag but 1
    Put(p, Title(3).c_str(), NS_VOLA_VOLATILE, kEntry1);   // volatile
    Put(p, Title(4).c_str(), 0, kEntry1);                  // persistent, then made volatile:
    Put(p, Title(4).c_str(), NS_VOLA_VOLATILE, kEntry3);   // its row goes
    Put(p, Title(5).c_str(), NS_VOLA_VOLATILE, kEntry1);   // volatile, then made persistent
    Put(p, Title(5).c_str(), 0, kEntry3);
    EXPECT_EQ("020100", CallReply(p, kDel, TitleArg(O(Title(1).c_str()))));
    Put(p, Title(1).c_str(), 0, kEntry3);                  // deleted and stored again
  }
  peers_.clear();
  Restart();
  const NsStore& st = server_->store();
  struct Case {
    int title;
    bool present;
    I32 vola;
    const char* value;
  } cases[] = {
      {1, true, 0, kEntry3}, {2, true, 42, kEntry3}, {3, false, 0, ""}, {4, false, 0, ""}, {5, true, 0, kEntry3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const NsEntry* e = st.find(O(Title(c.title).c_str()));
    ASSERT_EQ(c.present, e != nullptr);
    if (e == nullptr) continue;
    EXPECT_EQ(c.vola, e->vola);
    EXPECT_EQ(c.value, e->value.hex());
  }
  // The own entry is registered again, volatile.
  ASSERT_NE(nullptr, st.find(O(kSelf)));
  EXPECT_EQ(1u, st.volatile_count());
  EXPECT_EQ(4u, st.size());
}

TEST_F(ServerTest, AFailedCommitFailsEveryWriteOfItsBatchAndChangesNothing) {
  // The database may not grow beyond a few pages: a batch of large values cannot commit.
  settings_.store.max_db_bytes = 6 * 4096;
  Start();
  Peer& p = Connect();
  Peer& watcher = Watching();
  Put(p, Title(0).c_str(), 0, kEntry1);
  const std::size_t events = 1;
  ASSERT_TRUE(DispatchUntil([&] { return watcher.Events().size() == events; }));

  DataUnit burst;
  const DataUnit big(4000, nullptr);
  for (int i = 0; i < 10; ++i) burst.append(Request(100 + i, kSet, SetArg(O(Title(10 + i).c_str()), 0, big)));
  burst.append(Request(110, kDel, TitleArg(O(Title(0).c_str()))));
  burst.append(Request(111, kSet, SetArg(O(Title(20).c_str()), NS_VOLA_VOLATILE, big)));
  ASSERT_TRUE(p.Send(burst));
  ASSERT_TRUE(DispatchUntil([&] { return p.Answers() == 1 + 12; }));
  for (I32 id = 100; id <= 111; ++id) EXPECT_EQ("ROER 10", Reply(p.Response(id))) << id;
  EXPECT_EQ(1ul, server_->stats().failed_batches);
  // One line for the batch, not one per write.
  const std::string log = LogText();
  const std::string line = "error: store failure: 12 write(s) not stored, answered with processingFailure: ";
  ASSERT_NE(std::string::npos, log.find(line)) << log;
  EXPECT_EQ(log.find("store failure"), log.rfind("store failure")) << log;
  // Nothing was applied, nothing notified, and the store goes on serving.
  EXPECT_FALSE(server_->store().failed());
  EXPECT_EQ(kEntry1, server_->store().find(O(Title(0).c_str()))->value.hex());
  EXPECT_EQ(nullptr, server_->store().find(O(Title(10).c_str())));
  EXPECT_EQ(nullptr, server_->store().find(O(Title(20).c_str())));
  EXPECT_EQ("020103", CallReply(p, kSet, SetArg(O(Title(0).c_str()), 0, Hex(kEntry3))));
  ASSERT_TRUE(DispatchUntil([&] { return watcher.Events().size() == events + 1; }));
}


// FailingSync: an SQLite VFS that is the default one, except that its files' xSync fails while
// `failing` is set, as fsync does when the disk reports an error. Each file stays the default
// VFS's own; only its method table is swapped for a copy whose xSync can fail (one copy for
// each table the default VFS uses).
struct FailingSync {
  struct Table {
    sqlite3_io_methods mine;
    const sqlite3_io_methods* real;
  };
  static inline bool failing = false;
  static inline sqlite3_vfs vfs;
  static inline std::deque<Table> tables;
  static inline int (*real_open)(sqlite3_vfs*, const char*, sqlite3_file*, int, int*) = nullptr;

  static int Sync(sqlite3_file* f, int flags) {
    for (const Table& t : tables)
      if (f->pMethods == &t.mine) return failing ? SQLITE_IOERR_FSYNC : t.real->xSync(f, flags);
    return SQLITE_IOERR_FSYNC;
  }
  static int Open(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* out) {
    const int rc = real_open(v, name, f, flags, out);
    if (rc != SQLITE_OK || f->pMethods == nullptr) return rc;
    Table* t = nullptr;
    for (Table& x : tables)
      if (x.real == f->pMethods) t = &x;
    if (t == nullptr) {
      tables.push_back(Table{*f->pMethods, f->pMethods});
      t = &tables.back();
      t->mine.xSync = Sync;
    }
    f->pMethods = &t->mine;
    return rc;
  }
  static const char* Register() {
    if (real_open == nullptr) {
      vfs = *sqlite3_vfs_find(nullptr);
      vfs.zName = "qxns-failing-sync";
      real_open = vfs.xOpen;
      vfs.xOpen = Open;
      sqlite3_vfs_register(&vfs, 0);
    }
    return vfs.zName;
  }
};

TEST_F(ServerTest, AFailedSyncStopsTheStoreFromClaimingAnything) {
  settings_.store.vfs = FailingSync::Register();
  settings_.background_flush = false;  // the log is flushed through SQLite's file layer
  Start();
  Peer& p = Connect();
  Put(p, kAetA, 0, kEntry1);
  FailingSync::failing = true;
  EXPECT_EQ("ROER 10", CallReply(p, kSet, Ber(kSetB5)));
  FailingSync::failing = false;
  EXPECT_TRUE(server_->store().failed());
  // The operator's figures say so: the store's state, the failed batch, the one write stored.
  const NsStatus status = server_->status();
  EXPECT_EQ("failed", status.store_state);
  EXPECT_EQ(1u, status.batches_failed);
  EXPECT_EQ(1u, status.writes);
  // What the disk holds can no longer be told: nothing is answered from the store any more.
  const Step steps[] = {
      {"get", kGet, kGetA, "ROER 10"},
      {"list", kList, HexOf(ListArg(O(kAetA), 0)), "8100"},
      {"set", kSet, kSetA1, "ROER 10"},
      {"delete", kDel, kGetA, "ROER 10"},
      {"a malformed set is still refused as such", kSet, "3003020101", "020101"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.reply, CallReply(p, s.action, Ber(s.info)));
  }
  // A restart reads what the disk holds: what was answered is there.
  peers_.clear();
  Restart();
  EXPECT_FALSE(server_->store().failed());
  ASSERT_NE(nullptr, server_->store().find(O(kAetA)));
  EXPECT_EQ(kEntry1, server_->store().find(O(kAetA))->value.hex());
}

}  // namespace
// A client with no write in a batch gets the batch's notifications with its next answer, ahead
// of it, or once the hold has passed; a writer gets them with its own answer.
TEST_F(ServerTest, NotificationsForAClientThatDidNotWriteTravelWithItsNextAnswerOrAfterTheHold) {
  settings_.notify_hold_ms = 1500;  // long enough to tell held from sent
  Start();
  Peer& w = Watching();
  Peer& r = Watching();
  EXPECT_EQ("020100", CallReply(w, kSet, Ber(kSetA0)));
  EXPECT_EQ(std::vector<std::string>{kEvAdd}, w.Events()) << "the writer has it with its answer";
  EXPECT_TRUE(NothingArrives([&] { return !r.Events().empty(); }, 100)) << "held for the client that did not write";
  // Its next answer brings what was held first.
  EXPECT_EQ(kGetAFound, CallReply(r, kGet, Ber(kGetA)));
  ASSERT_EQ(2u, r.got.size());
  EXPECT_EQ(MK_REQUEST, r.got[0]->kind) << "the notification before the answer";
  EXPECT_EQ(std::vector<std::string>{kEvAdd}, r.Events());
  // Without an answer to travel with, the hold ends it.
  EXPECT_EQ("020103", CallReply(w, kSet, Ber(kSetA1)));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(DispatchUntil([&] { return r.Events().size() == 2; }, 5000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ((std::vector<std::string>{kEvAdd, kEvUpd}), r.Events());
}

}  // namespace srvtest
