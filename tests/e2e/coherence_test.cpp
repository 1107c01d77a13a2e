// End-to-end tests of the entry cache's coherence: an application keeps its cache while the name
// server is restarted, killed or stopped, while its connection is cut, and while other
// applications (processes of their own) change the entries it holds. A get is never answered
// from a record the application may have missed a change of.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

class Coherence : public WithLibrary {
 protected:

  // client: application A, in this process, handed the server's notifications.
  std::unique_ptr<Client> client(int silence_ms = 15000, int timeout_ms = 15000) {
    TcpSAP::Settings s;
    s.address = server_->address();
    s.timeout_ms = timeout_ms;
    s.silence_ms = silence_ms;
    std::unique_ptr<Client> c(new Client(s, true));
    EXPECT_TRUE(c->init());
    return c;
  }

  // elsewhere: an e2e_client process (application B) to its end; its exit code.
  int elsewhere(const std::vector<std::string>& args) { return run_client(server_->address(), args); }
  void set_elsewhere(const Oid& t, const std::string& addr) { ASSERT_EQ(0, elsewhere({"set", t.text(), addr})); }

  // get: what A's get of `t` answers, and the requests it sent for it (client_get).
  static std::string get(Client& c, const Oid& t, unsigned long* sends = nullptr) { return client_get(c, t, sends); }

  // cache_then_cut: x and y set elsewhere (7001, 7002) and cached by A, whose connection is then
  // closed; AETCache::dropped before the cut.
  unsigned long cache_then_cut(Client& a, const Oid& x, const Oid& y) {
    set_elsewhere(x, "127.0.0.1:7001");
    set_elsewhere(y, "127.0.0.1:7002");
    EXPECT_EQ("127.0.0.1:7001", get(a, x));
    EXPECT_EQ("127.0.0.1:7002", get(a, y));
    const unsigned long dropped = AETCache::dropped;
    a.sap.disconnect();
    EXPECT_TRUE(DispatchUntil([&] { return !a.sap.connected(); }));
    return dropped;
  }

  // restart: the server stopped (SIGTERM, or SIGKILL when `kill`) and started again on its
  // port and database.
  void restart(bool kill) {
    const unsigned port = server_->port();
    if (kill)
      server_->kill();
    else
      ASSERT_TRUE(server_->stop());
    std::string why;
    ASSERT_TRUE(server_->start(port, &why)) << why;
  }
};

TEST_F(Coherence, ARestartedServerLeavesNoRecordAnsweringWhatItHeld) {
  auto a = client();
  const Oid x = title("16.1");
  set_elsewhere(x, "127.0.0.1:7001");
  unsigned long sends = 0;
  EXPECT_EQ("127.0.0.1:7001", get(*a, x));
  EXPECT_EQ("127.0.0.1:7001", get(*a, x, &sends));
  EXPECT_EQ(0u, sends) << "X is cached";

  struct Row {
    const char* how;
    bool kill;
    const char* now;
  } rows[] = {{"SIGTERM", false, "127.0.0.1:7999"}, {"SIGKILL", true, "127.0.0.1:7998"}};
  unsigned long refused = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    const unsigned long dropped = AETCache::dropped;
    restart(row.kill);
    set_elsewhere(x, row.now);
    // A has not run its dispatcher since: the get itself must see that the connection ended.
    EXPECT_EQ(row.now, get(*a, x, &sends));
    EXPECT_EQ(1u, sends);
    EXPECT_EQ(++refused, a->sap.stats().resumes_refused) << "a new generation cannot continue the stream";
    EXPECT_LT(dropped, AETCache::dropped);
    EXPECT_EQ(row.now, get(*a, x, &sends));
    EXPECT_EQ(0u, sends) << "the new record is trusted again";
  }
}

TEST_F(Coherence, AHungServerIsGivenUpWithinTheSilenceBoundAndResumedAfter) {
  const int silence = 900;
  auto a = client(silence, 600);
  const Oid x = title("16.1");
  set_elsewhere(x, "127.0.0.1:7001");
  EXPECT_EQ("127.0.0.1:7001", get(*a, x));
  unsigned long sends = 0;
  EXPECT_EQ("127.0.0.1:7001", get(*a, x, &sends));
  EXPECT_EQ(0u, sends);

  // Stopped, the server's kernel still holds the connection open: only silence tells.
  const long long stopped = now_ms();
  server_->process().signal(SIGSTOP);
  ASSERT_TRUE(DispatchUntil([&] { return a->sap.stats().losses == 1; }, 4 * silence + 5000));
  const long long noticed = now_ms() - stopped;
  std::cout << "[ measure  ] a stopped server was given up after " << noticed << " ms (silence_ms " << silence
            << ")\n";
  EXPECT_LE(noticed, 2 * silence) << "the bound is silence_ms from the last word heard";
  EXPECT_LE(1u, a->sap.stats().probes) << "the silent server was asked for a word first";

  EXPECT_EQ("failed", get(*a, x, &sends)) << "no record may answer once the stream may have a gap";
  EXPECT_EQ(1u, sends);

  // Woken, the server answers the sync waiting since the failed get: the get after it is the
  // cache's, or asks when that answer has not come yet.
  server_->process().signal(SIGCONT);
  EXPECT_EQ("127.0.0.1:7001", get(*a, x));
  EXPECT_LE(1u, a->sap.stats().resumes) << "nothing changed meanwhile: the stream continues";
  EXPECT_EQ(0u, a->sap.stats().resumes_refused);
  EXPECT_EQ("127.0.0.1:7001", get(*a, x, &sends));
  EXPECT_EQ(0u, sends);
}

TEST_F(Coherence, AResumeReplaysWhatWasMissedAndKeepsTheCache) {
  auto a = client();
  const Oid x = title("16.1"), y = title("16.2");
  const unsigned long dropped = cache_then_cut(*a, x, y);
  if (HasFatalFailure()) return;
  set_elsewhere(y, "127.0.0.1:7012");
  ASSERT_EQ(0, elsewhere({"delete", x.text()}));

  unsigned long sends = 0;
  EXPECT_EQ("none", get(*a, x, &sends)) << "cut off, A asks";
  EXPECT_EQ(1u, sends);
  EXPECT_EQ(1u, a->sap.stats().resumes);
  EXPECT_EQ("127.0.0.1:7012", get(*a, y, &sends)) << "the missed change was replayed into the cache";
  EXPECT_EQ(0u, sends);
  EXPECT_EQ(dropped, AETCache::dropped);
}

TEST_F(Coherence, AResumeBeyondTheLogDropsTheCache) {
  server_->extra_args = {"--change-log", "2"};
  restart(false);
  auto a = client();
  const Oid x = title("16.1"), y = title("16.2");
  const unsigned long dropped = cache_then_cut(*a, x, y);
  if (HasFatalFailure()) return;
  for (const char* arcs : {"17.1", "17.2", "17.3"}) set_elsewhere(title(arcs), "127.0.0.1:7100");

  unsigned long sends = 0;
  EXPECT_EQ("127.0.0.1:7001", get(*a, x, &sends));
  EXPECT_EQ(1u, sends);
  EXPECT_EQ(0u, a->sap.stats().resumes);
  EXPECT_EQ(1u, a->sap.stats().resumes_refused) << "three changes missed, two kept";
  EXPECT_EQ("127.0.0.1:7002", get(*a, y, &sends));
  EXPECT_EQ(1u, sends) << "the record of y went with the others";
  EXPECT_LT(dropped, AETCache::dropped);
}

// ---------------------------------------------------------------------------------------------
// Many applications change the same entries while the server is restarted, killed and stopped
// at random; afterwards every one of them answers each entry as the server holds it.

TEST_F(Coherence, ManyClientsAgreeWithTheServerAfterRestartsAndStops) {
  unsigned long seed = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* s = std::getenv("QXNS_COHERENCE_SEED")) seed = std::strtoul(s, nullptr, 10);
  std::cout << "[ seed     ] QXNS_COHERENCE_SEED=" << seed << "\n";
  SCOPED_TRACE("QXNS_COHERENCE_SEED=" + std::to_string(seed));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));

  const std::string prefix = std::string(kPrefix) + ".18";
  const int kClients = 4, kTitles = 6, kSilence = 900;
  std::vector<std::unique_ptr<Process>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(new Process);
    ASSERT_TRUE(clients.back()->start({client_path(), server_->address(), "churn", std::to_string(i),
                                       std::to_string(seed), prefix, std::to_string(kTitles),
                                       std::to_string(kSilence)},
                                      "", true));
  }

  std::ostringstream story;
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 450));
    switch (rng() % 4) {
      case 0:
        story << " restart";
        restart(false);
        break;
      case 1:
        story << " kill";
        restart(true);
        break;
      case 2: {
        const unsigned ms = 200 + rng() % 1600;
        story << " stop(" << ms << " ms)";
        server_->process().signal(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        server_->process().signal(SIGCONT);
        break;
      }
      default:
        story << " -";
    }
    if (HasFatalFailure()) return;
  }
  std::cout << "[ rounds   ]" << story.str() << "\n";

  std::string line;
  for (auto& c : clients) {
    c->signal(SIGUSR1);
    ASSERT_TRUE(c->read_line(line, 30000));
    ASSERT_EQ("quiet", line);
  }
  set_elsewhere(Oid((prefix + ".0").c_str()), "127.0.0.1:4242");

  Process truth_proc;
  ASSERT_TRUE(truth_proc.start({client_path(), server_->address(), "dump", prefix, std::to_string(kTitles)}, "",
                               true));
  std::string why;
  const std::vector<std::string> truth = lines_until_end(truth_proc, nullptr, &why);
  ASSERT_EQ(static_cast<std::size_t>(kTitles), truth.size()) << why;

  unsigned long hits = 0;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    std::string counters;
    why.clear();
    const std::vector<std::string> seen = lines_until_end(*clients[i], &counters, &why);
    ASSERT_TRUE(why.empty()) << why;
    EXPECT_EQ(truth, seen);
    std::cout << "[ client " << i << " ] " << counters << "\n";
    std::istringstream in(counters);
    std::string word;
    unsigned long n = 0;
    in >> word >> word >> n;
    hits += n;
    int status = -1;
    EXPECT_TRUE(clients[i]->wait(10000, &status));
    EXPECT_EQ(0, status);
  }
  EXPECT_LT(0u, hits) << "the caches were never used: the test saw nothing";
}

}  // namespace
}  // namespace e2e
