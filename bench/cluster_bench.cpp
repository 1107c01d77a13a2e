// cluster_bench: the name service on one three-member etcd cluster, beside etcd asked directly
// by the same etcd client, with what every figure costs in CPU.
//
// The set-up, started by the benchmark itself and stopped by the pids it recorded when it ends:
//   - an etcd cluster of three members on free loopback ports (EtcdCluster, the tests' own),
//     their data under --etcd-dir (default /dev/shm when writable, else $TMPDIR or /tmp); the
//     output names the device and file system, since etcd fsyncs its log for every commit and a
//     disk makes every figure a multiple of what tmpfs gives;
//   - two name servers, the built qx_nameserver with --store etcd, instances 0 and 1 (A and B;
//     a client's start-up looks for instance 0), each on a free loopback port;
//   - client processes (this program run again with --child): 50 clients of the library (each
//     with its own facade and access point, as net_bench's clients, so that a client costs what
//     an application costs), clients 0, 2, 4... on A and 1, 3, 5... on B; two direct clients,
//     each an EtcdClient as the name server has one; and one watcher, a client of the library
//     on B that asked for every change (the watch action).
//
// The measures, each in --rounds rounds (3) of --seconds seconds (3), the sides of a comparison
// in alternating rounds, the order turning from round to round (A B C, B C A, ...), so that the
// drift of a shared machine shows in every side:
//   durable sets       persistent sets (vola 0), each client setting its own title, one set at
//                      a time: with 1 client (on A) and with 50 (over A and B), beside direct
//                      etcd puts with 1 and 50 outstanding: by 50 direct clients one put at a
//                      time each, as the 50 clients of the name servers (the same processes
//                      and the same work), and beside it by two direct clients 25 each, as the
//                      two name servers carry 25 each; of the same key and value sizes as
//                      the server's keys and entry records (checked against what the server
//                      wrote), on the same cluster. Target: the name server at least 0.8 x the
//                      direct rate (the median of the rounds' ratios). Beside them the same puts
//                      each done only once the direct client's own watch of the keys has brought
//                      its revision, which is when a name server answers a set (its change is
//                      then in memory and notified): what etcd and its client cost for that.
//   get miss           a get of a title with no entry through A (the library's cache dropped
//                      first), beside a direct range of a missing key at the same consistency:
//                      linearizable, as the server's read fence is (the fence is that very
//                      range): p50, p99, mean.
//   change at B        a set through A every 5 ms, and the time from its start until the watcher
//                      on B has its change notification (p50, p99), beside the set's answer. B
//                      holds a change for a client with no write of its own up to 2 ms, so that
//                      changes that come together leave together (nameserver.h).
//
// CPU. Every figure comes with the CPU it cost per operation, in microseconds: the client
// processes' (each one's rusage over its operations), each name server's and the three etcd
// members' together (user + system of the whole process, from its process CPU clock, which
// counts what utime + stime of /proc/PID/stat count, every thread included), read before and
// after each round. Network work the kernel does outside any process is in none of them.
//
// Rates are operations over the time from the round's start to the end of its last operation;
// latencies are pooled over the rounds; a ratio is the median of the rounds' ratios. The whole
// run takes about a minute and a half by default; SIGINT or SIGTERM ends it after the round
// under way, stopping everything it started.
#include "bench_common.h"

#include "etcd/etcd_cluster.h"
#include "etcd_client.h"
#include "protocol.h"

#include <ns/nsaetimpl.h>
#include <ns/nsaetnames.h>
#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/asn1.h>
#include <qxp/dispatcher.h>
#include <qxp/exception.h>
#include <qxp/message.h>

#include <qxcli.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr int kClients = 50;
constexpr int kDirectClients = 2;
const char* const kTitlePrefix = "1.3.6.1.4.1.99917.2.2.2.14.127.0.0.1.2.40.16.";
// The servers' keys, and the direct puts' keys beside them: a prefix of the same length, which
// the servers do not watch.
const char* const kEntryKeys = "/qxns/entries/";
const char* const kDirectKeys = "/bench/direct/";
// Sets store entity address 127.0.0.1:(1 + i % 60000): i from kPortBase on gives five-digit
// ports, so that every entry record has the size of the direct puts' values.
constexpr long kPortBase = 10000;
constexpr long kPacedPeriodUs = 5000;
// kWatchGraceNs: how long the watcher goes on after the round's end for the last notifications.
constexpr std::int64_t kWatchGraceNs = 1000000000;
// kReadyMs: how long the client processes have, all together, to start; kRoundSlackMs: how
// long a round's children have past its end, all together, to say they are done.
constexpr int kReadyMs = 60000;
constexpr int kRoundSlackMs = 30000;

// left_ms: the milliseconds from now until `deadline_ns` (CLOCK_MONOTONIC), at least 1.
int left_ms(std::int64_t deadline_ns) {
  return static_cast<int>(std::max<std::int64_t>(1, (deadline_ns - monotonic_ns()) / 1000000));
}

Oid client_title(int slot) { return Oid((kTitlePrefix + std::to_string(3000 + slot)).c_str()); }
Oid missing_title() { return Oid((std::string(kTitlePrefix) + "2999").c_str()); }
Oid watched_title() { return Oid((std::string(kTitlePrefix) + "2998").c_str()); }

// entry_record: the record a name server writes for a set of `title` with entity address
// 127.0.0.1:(1 + i % 60000), persistent: the value of the direct puts.
std::string entry_record(const Oid& title, long i) {
  const std::string a = "127.0.0.1:" + std::to_string(1 + i % 60000);
  Asn1Value entry;
  AETCache::encode(entry, paddr(a.c_str()), Address(), KVTGlobals::null_dus);
  const DataUnit r = NsProtocol::entry_record(title, 0, entry.encoding());
  return std::string(reinterpret_cast<const char*>(r.bytes()), r.size());
}

// ---------------------------------------------------------------------------------------------
// Client processes: this program with --child KIND ADDRESS SLOT, KIND one of
//   ns      a client of the library on the name server at 127.0.0.1:ADDRESS, setting
//           client_title(SLOT);
//   watch   a client of the library on the name server at 127.0.0.1:ADDRESS that asked for
//           every change, timing the notifications of watched_title();
//   etcd    an EtcdClient on the members ADDRESS, putting the keys of slots SLOT, SLOT + 1, ...
// A child says "ready", then for each round reads a Go on standard input, waits for its start,
// does its operation until its end and says "done OPS ERRORS CPU_NS LAST_NS [VALUES...]":
// operations done, those that failed, its CPU time over them, when its last one ended
// (CLOCK_MONOTONIC), and per operation the values its kind reports (below). It ends at the end
// of its input. While it waits it keeps dispatching, so that its connections stay in step.

enum Op : std::int32_t {
  kSets = 1,       // ns: sets back to back; etcd: `width` puts outstanding. No values.
  kGetMiss = 2,    // ns: gets of missing_title(); etcd: ranges of a missing key. Latency (ns).
  kPacedSets = 3,  // ns: a set of watched_title() every `period_us`: its start and end (ns).
  kWatch = 4,      // watch: the arrival of each notification of watched_title() (ns).
  // etcd: `width` puts outstanding, each done once the client's own watch of the keys has
  // brought its revision, as a name server answers a set. The time from each put's answer
  // until then (ns).
  kWatchedPuts = 5,
};

struct Go {
  std::int64_t start_ns = 0, end_ns = 0;
  std::int32_t op = 0;
  std::int32_t width = 1;
  std::int64_t period_us = 0;
};

void sleep_until(std::int64_t ns) {
  struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// next_go: the next round's order, dispatching meanwhile; false at the end of the input.
bool next_go(Go& go) {
  bool readable = false;
  const Dispatcher::Id id = Dispatcher::instance().add_fd(STDIN_FILENO, POLLIN, [&](int, short) { readable = true; });
  while (!readable) Dispatcher::instance().dispatch_once(true, -1);
  Dispatcher::instance().remove_fd(id);
  return ::read(STDIN_FILENO, &go, sizeof go) == static_cast<ssize_t>(sizeof go);
}

// Tally: what a child did in one round.
struct Tally {
  long ops = 0, errors = 0;
  std::int64_t last_ns = 0;
  std::vector<std::int64_t> values;
  void say(double cpu_s) const {
    std::string line = "done " + std::to_string(ops) + " " + std::to_string(errors) + " " +
                       std::to_string(static_cast<long long>(cpu_s * 1e9)) + " " + std::to_string(last_ns);
    for (std::int64_t v : values) line += " " + std::to_string(v);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
};

void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

int ns_child(const std::string& port, int slot) {
  NsClient c("127.0.0.1:" + port);
  if (!c.ok) return 3;
  const Oid mine = client_title(slot), missing = missing_title(), watched = watched_title();
  ready();
  Go go;
  while (next_go(go)) {
    Tally t;
    sleep_until(go.start_ns);
    const double cpu0 = own_cpu_s();
    for (long i = 0; monotonic_ns() < go.end_ns; ++i) {
      bool ok = false;
      if (go.op == kSets) {
        ok = c.set(mine, kPortBase + i % 50000);
      } else if (go.op == kGetMiss) {
        c.drop(missing);
        const unsigned long asked = AETCache::misses;
        AETNames::NS_Result r = AETNames::match_found;
        Address a;
        const std::int64_t t0 = monotonic_ns();
        ok = c.names.get_aetitle(missing, r, a) && r == AETNames::no_match && AETCache::misses == asked + 1;
        t.values.push_back(monotonic_ns() - t0);
      } else if (go.op == kPacedSets && go.period_us > 0) {
        sleep_until(go.start_ns + i * go.period_us * 1000);
        if (monotonic_ns() >= go.end_ns) break;
        const std::int64_t t0 = monotonic_ns();
        ok = c.set(watched, kPortBase + i % 50000);
        t.values.push_back(t0);
        t.values.push_back(monotonic_ns());
      } else {
        break;
      }
      ++t.ops;
      t.errors += !ok;
      t.last_ns = monotonic_ns();
    }
    t.say(own_cpu_s() - cpu0);
  }
  return 0;
}

// contains: whether `hay` holds the bytes of `needle`.
bool contains(const DataUnit& hay, const DataUnit& needle) {
  const Octet* h = hay.bytes();
  const Octet* n = needle.bytes();
  return hay.size() >= needle.size() && needle.size() > 0 &&
         std::search(h, h + hay.size(), n, n + needle.size()) != h + hay.size();
}

int watch_child(const std::string& port) {
  NsClient c("127.0.0.1:" + port);
  if (!c.ok) return 3;
  // The notifications that carry the title's encoding are those of its changes.
  Asn1Value tlv;
  tlv.encode_oid(TAG_OID, watched_title());
  const DataUnit title = tlv.encoding();
  Tally* tally = nullptr;
  c.sap.set_event_handler([&](Message& m) {
    const std::int64_t at = monotonic_ns();
    if (tally == nullptr || !contains(m.event_info.encoding(), title)) return;
    tally->values.push_back(at);
    ++tally->ops;
    tally->last_ns = at;
  });
  c.sap.want_all_changes();
  // A request answered after the watch action was sent: the server has taken it.
  c.get_miss(missing_title());
  ready();
  Go go;
  while (next_go(go)) {
    Tally t;
    tally = &t;
    const double cpu0 = own_cpu_s();
    const std::int64_t until = go.end_ns + kWatchGraceNs;
    while (monotonic_ns() < until && c.sap.connected())
      Dispatcher::instance().dispatch_once(true, left_ms(until));
    t.errors = c.sap.connected() ? 0 : 1;
    tally = nullptr;
    t.say(own_cpu_s() - cpu0);
  }
  return 0;
}

int etcd_child(const std::string& endpoints, int slot0) {
  EtcdOptions o;
  o.endpoints = endpoints;
  std::string why;
  std::unique_ptr<EtcdClient> client = EtcdClient::open(o, &why);
  if (!client) {
    std::fprintf(stderr, "cluster_bench: %s\n", why.c_str());
    return 3;
  }
  std::vector<std::string> keys, values;
  for (int s = slot0; s < slot0 + kClients; ++s) {
    keys.push_back(kDirectKeys + client_title(s).hex());
    values.push_back(entry_record(client_title(s), kPortBase));
  }
  const std::string fence = std::string(kEntryKeys) + "~fence";  // the range of the server's read fence
  // The connections to every member are made before the first round.
  std::vector<EtcdKv> none;
  std::int64_t revision = 0;
  if (!client->range_prefix_sync(fence, &none, &revision).ok()) return 3;
  ready();
  Go go;
  while (next_go(go)) {
    Tally t;
    // The watch of the watched puts: from the revision before the round on, so that none of
    // its puts' changes can pass unseen.
    std::int64_t seen = 0;
    std::multimap<std::int64_t, std::function<void()>> waiting;  // by the revision awaited
    EtcdClient::WatchId watch = 0;
    bool watch_ended = false;
    if (go.op == kWatchedPuts) {
      if (!client->range_prefix_sync(fence, &none, &seen).ok()) return 3;
      watch = client->watch_prefix(
          kDirectKeys, seen + 1, false,
          [&](const std::vector<EtcdEvent>& events) {
            for (const EtcdEvent& e : events) seen = std::max(seen, e.kv.mod_revision);
            while (!waiting.empty() && waiting.begin()->first <= seen) {
              const std::function<void()> f = std::move(waiting.begin()->second);
              waiting.erase(waiting.begin());
              f();
            }
          },
          [&](const EtcdWatchEnd&) { watch_ended = true; });
    }
    sleep_until(go.start_ns);
    const double cpu0 = own_cpu_s();
    int running = 0;
    // chain(i): operation after operation of lane i, one outstanding, until the round's end.
    std::function<void(int)> chain = [&](int i) {
      const std::int64_t t0 = monotonic_ns();
      auto done = [&, i, t0](const EtcdStatus& s, std::int64_t) {
        const std::int64_t t1 = monotonic_ns();
        ++t.ops;
        t.errors += !s.ok();
        t.last_ns = t1;
        if (go.op == kGetMiss) t.values.push_back(t1 - t0);
        if (t1 < go.end_ns)
          chain(i);
        else
          --running;
      };
      const std::size_t k = static_cast<std::size_t>(i);
      if (go.op == kSets)
        client->put(keys[k], values[k], 0, done);
      else if (go.op == kWatchedPuts)
        client->put(keys[k], values[k], 0, [&, done](const EtcdStatus& s, std::int64_t revision) {
          const std::int64_t answered = monotonic_ns();
          if (!s.ok() || revision <= seen) {
            t.values.push_back(0);
            done(s, revision);
          } else {
            waiting.emplace(revision, [&t, done, s, revision, answered] {
              t.values.push_back(monotonic_ns() - answered);
              done(s, revision);
            });
          }
        });
      else
        client->range_prefix(fence, [](std::vector<EtcdKv>&) {}, done);
    };
    const bool puts = go.op == kSets || go.op == kWatchedPuts;
    const int lanes = puts ? std::min(go.width, kClients) : 1;
    if (puts || go.op == kGetMiss)
      for (running = 0; running < lanes; ++running) chain(running);
    while (running > 0 && !watch_ended) Dispatcher::instance().dispatch_once(true, 100);
    if (watch_ended) return 3;  // puts that wait for it would never end
    if (watch != 0) client->cancel_watch(watch);
    t.say(own_cpu_s() - cpu0);
  }
  return 0;
}

int child_main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string kind = argv[2], address = argv[3];
  const int slot = std::atoi(argv[4]);
  if (kind == "ns") return ns_child(address, slot);
  if (kind == "watch") return watch_child(address);
  if (kind == "etcd") return etcd_child(address, slot);
  return 2;
}

// ---------------------------------------------------------------------------------------------
// The benchmark's side.

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

// Round: what the children of one round did, and the CPU every process spent meanwhile.
struct Round {
  long ops = 0, errors = 0;
  double seconds = 0;
  double client_cpu = 0, ns_cpu[2] = {0, 0}, etcd_cpu = 0;
  std::vector<std::vector<std::int64_t>> values;  // each child's, in the order given
  double rate() const { return seconds > 0 ? static_cast<double>(ops) / seconds : 0; }
};

// Kid: a child process and whether it said it was ready.
struct Kid {
  Child child;
  std::string what;
};

class Bench {
 public:
  Bench(unsigned rounds, unsigned seconds, const std::string& etcd_dir)
      : rounds_(rounds), seconds_(seconds), etcd_(etcd_dir) {}
  ~Bench() {
    for (Kid& k : kids_) end_child(k.child);
  }
  bool start(std::string* why);
  void run();

 private:
  // Order: what one child does in a round; the operations of those that count make its rate
  // and share its CPU.
  struct Order {
    Kid* kid;
    Go go;
    bool counts;
  };
  // round: each order's Go (start and end filled in here) to its child, their answers into
  // `r`, and every process's CPU from before the round to after its last answer.
  bool round(std::vector<Order> orders, Round& r);
  bool round(const std::vector<Kid*>& kids, const Go& go, Round& r) {
    std::vector<Order> orders;
    for (Kid* k : kids) orders.push_back({k, go, true});
    return round(orders, r);
  }
  std::vector<double> cpu_now() const;
  Kid* spawn(const std::string& what, const std::vector<std::string>& args);
  std::string filesystem() const;
  bool check_record(std::string* note);

  unsigned rounds_, seconds_;
  EtcdCluster etcd_;
  std::unique_ptr<NsServer> server_[2];
  std::deque<Kid> kids_;  // the pointers below stay valid as it grows
  std::vector<Kid*> ns_, direct_, direct_each_;
  Kid* watcher_ = nullptr;
};

Kid* Bench::spawn(const std::string& what, const std::vector<std::string>& args) {
  Kid k;
  k.what = what;
  if (!start_child("cluster_bench", args, nullptr, k.child)) return nullptr;
  kids_.push_back(k);
  return &kids_.back();
}

bool Bench::start(std::string* why) {
  if (!EtcdCluster::available()) {
    *why = std::string(EtcdCluster::kEtcd) + " is not installed (Debian: etcd-server)";
    return false;
  }
  if (!etcd_.start(why)) return false;
  for (int i = 0; i < 2; ++i) {
    server_[i].reset(new NsServer(0, nullptr, {"--store", "etcd", "--etcd", etcd_.endpoints(), "--instance",
                                               std::to_string(i), "--etcd-prefix", kEntryKeys}));
    if (server_[i]->port() == 0) {
      *why = std::string("name server ") + (i ? "B" : "A") + " did not start (" + server_[i]->ended() + ")";
      return false;
    }
  }
  for (int i = 0; i < kClients; ++i) {
    Kid* k = spawn("client " + std::to_string(i),
                   {"--child", "ns", std::to_string(server_[i % 2]->port()), std::to_string(i)});
    if (k == nullptr) break;
    ns_.push_back(k);
  }
  for (int i = 0; i < kDirectClients; ++i) {
    Kid* k = spawn("direct client " + std::to_string(i),
                   {"--child", "etcd", etcd_.endpoints(), std::to_string(i * kClients / kDirectClients)});
    if (k == nullptr) break;
    direct_.push_back(k);
  }
  for (int i = 0; i < kClients; ++i) {
    Kid* k = spawn("direct client of slot " + std::to_string(i), {"--child", "etcd", etcd_.endpoints(), std::to_string(i)});
    if (k == nullptr) break;
    direct_each_.push_back(k);
  }
  watcher_ = spawn("watcher", {"--child", "watch", std::to_string(server_[1]->port()), "0"});
  if (ns_.size() != kClients || direct_.size() != kDirectClients || direct_each_.size() != kClients || watcher_ == nullptr) {
    *why = "cannot start the client processes";
    return false;
  }
  std::string line;
  const std::int64_t by = monotonic_ns() + static_cast<std::int64_t>(kReadyMs) * 1000000;
  for (Kid& k : kids_)
    if (!k.child.out.next(line, left_ms(by)) || line != "ready") {
      *why = k.what + " did not start";
      return false;
    }
  return true;
}

std::vector<double> Bench::cpu_now() const {
  std::vector<double> v = {process_cpu_s(server_[0]->pid()), process_cpu_s(server_[1]->pid())};
  for (int i = 0; i < EtcdCluster::kMembers; ++i) v.push_back(process_cpu_s(etcd_.pid(i)));
  return v;
}

bool Bench::round(std::vector<Order> orders, Round& r) {
  const std::vector<double> cpu0 = cpu_now();
  const std::int64_t start = monotonic_ns() + 20000000;  // all start together, a moment from now
  for (Order& o : orders) {
    o.go.start_ns = start;
    o.go.end_ns = start + static_cast<std::int64_t>(seconds_) * 1000000000;
    char bytes[sizeof(Go)];  // as bytes, the whole Go
    std::memcpy(bytes, &o.go, sizeof bytes);
    if (::write(o.kid->child.to, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) return false;
  }
  bool ok = true;
  std::int64_t last = start;
  const std::int64_t by = start + (static_cast<std::int64_t>(seconds_) * 1000 + kRoundSlackMs) * 1000000;
  for (const Order& o : orders) {
    Kid* k = o.kid;
    std::string line, word;
    long ops = 0, errors = 0;
    long long cpu_ns = 0, last_ns = 0, v = 0;
    std::istringstream in;
    if (k->child.out.next(line, left_ms(by))) in.str(line);
    if (!(in >> word >> ops >> errors >> cpu_ns >> last_ns) || word != "done") {
      std::fprintf(stderr, "cluster_bench: %s did not finish its round\n", k->what.c_str());
      ok = false;
      continue;
    }
    r.values.emplace_back();
    while (in >> v) r.values.back().push_back(v);
    if (o.counts) r.ops += ops;
    r.errors += errors;
    r.client_cpu += static_cast<double>(cpu_ns) * 1e-9;
    last = std::max<std::int64_t>(last, last_ns);
  }
  const std::vector<double> cpu1 = cpu_now();
  r.seconds = static_cast<double>(last - start) * 1e-9;
  r.ns_cpu[0] = cpu1[0] - cpu0[0];
  r.ns_cpu[1] = cpu1[1] - cpu0[1];
  for (std::size_t i = 2; i < cpu0.size(); ++i) r.etcd_cpu += cpu1[i] - cpu0[i];
  if (r.errors > 0) std::fprintf(stderr, "cluster_bench: %ld operation(s) of a round failed\n", r.errors);
  return ok && !server_[0]->ended().size() && !server_[1]->ended().size();
}

// filesystem: the device, file system and mount point that hold the etcd data.
std::string Bench::filesystem() const {
  char* real = ::realpath(etcd_.dir().c_str(), nullptr);
  const std::string dir = real != nullptr ? real : etcd_.dir();
  ::free(real);
  std::ifstream mounts("/proc/self/mounts");
  std::string dev, point, type, rest, best_dev = "?", best_point, best_type = "?";
  while (mounts >> dev >> point >> type && std::getline(mounts, rest)) {
    const bool under = dir.compare(0, point.size(), point) == 0 &&
                       (point == "/" || dir.size() == point.size() || dir[point.size()] == '/');
    if (under && point.size() >= best_point.size()) {
      best_dev = dev;
      best_point = point;
      best_type = type;
    }
  }
  return dir + ": " + best_type + (best_type == "tmpfs" ? ", in memory" : ", device " + best_dev) + ", mounted on " +
         best_point;
}

// check_record: the key and record a name server wrote for client 0's title have the sizes of
// the direct puts' keys and values.
bool Bench::check_record(std::string* note) {
  EtcdOptions o;
  o.endpoints = etcd_.endpoints();
  std::string why;
  std::unique_ptr<EtcdClient> client = EtcdClient::open(o, &why);
  std::vector<EtcdKv> kvs;
  std::int64_t revision = 0;
  const Oid t = client_title(0);
  const std::string key = kEntryKeys + t.hex(), direct_key = kDirectKeys + t.hex();
  if (!client || !client->range_prefix_sync(key, &kvs, &revision).ok() || kvs.size() != 1) {
    *note = "the server's record could not be read";
    return false;
  }
  const std::string direct = entry_record(t, kPortBase);
  const bool same = kvs[0].value.size() == direct.size() && kvs[0].key.size() == direct_key.size();
  *note = "keys of " + std::to_string(direct_key.size()) + " bytes, values of " + std::to_string(direct.size()) +
          " bytes" + (same ? " (as the server's record)" : ", the server's: " + std::to_string(kvs[0].value.size()));
  return same;
}

// Figures of one side: medians over its rounds, CPU per operation in microseconds.
struct Side {
  const char* name;
  std::vector<Round> rounds;
  double cpu_us(double Round::*field) const {
    std::vector<double> v;
    for (const Round& r : rounds) v.push_back(r.ops > 0 ? r.*field * 1e6 / static_cast<double>(r.ops) : 0);
    return median(v);
  }
  double ns_us(int i) const {
    std::vector<double> v;
    for (const Round& r : rounds) v.push_back(r.ops > 0 ? r.ns_cpu[i] * 1e6 / static_cast<double>(r.ops) : 0);
    return median(v);
  }
  double rate() const {
    std::vector<double> v;
    for (const Round& r : rounds) v.push_back(r.rate());
    return median(v);
  }
  std::string rates() const {
    std::string s;
    char b[32];
    for (const Round& r : rounds) {
      std::snprintf(b, sizeof b, "%s%.0f", s.empty() ? "" : " ", r.rate());
      s += b;
    }
    return s;
  }
  // values_us: every child's values of every round, as microseconds, pooled.
  std::vector<double> values_us() const {
    std::vector<double> v;
    for (const Round& r : rounds)
      for (const auto& child : r.values)
        for (std::int64_t x : child) v.push_back(static_cast<double>(x) * 1e-3);
    return v;
  }
};

void row(const char* what, const std::string& figure, const Side& s, bool with_ns = true) {
  std::printf("  %-34s %-26s %8.1f %7s %7s %8.1f\n", what, figure.c_str(), s.cpu_us(&Round::client_cpu),
              with_ns ? std::to_string(static_cast<int>(s.ns_us(0) + 0.5)).c_str() : "-",
              with_ns ? std::to_string(static_cast<int>(s.ns_us(1) + 0.5)).c_str() : "-", s.cpu_us(&Round::etcd_cpu));
}

std::string rate_text(const Side& s) {
  char b[64];
  std::snprintf(b, sizeof b, "%.0f /s", s.rate());
  return b;
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

std::string latency_text(const std::vector<double>& us) {
  char b[96];
  std::snprintf(b, sizeof b, "p50 %.0f p99 %.0f mean %.0f us", percentile(us, 0.5), percentile(us, 0.99), mean(us));
  return b;
}

// ratio: the median over the rounds of a's rate over b's in the same round.
double ratio(const Side& a, const Side& b) {
  std::vector<double> v;
  for (std::size_t i = 0; i < a.rounds.size() && i < b.rounds.size(); ++i)
    if (b.rounds[i].rate() > 0) v.push_back(a.rounds[i].rate() / b.rounds[i].rate());
  return median(v);
}

void Bench::run() {
  std::string note;
  std::printf("cluster_bench: 3 etcd members on 127.0.0.1, 2 name servers (A, B) on them\n");
  std::printf("  etcd data in %s\n", filesystem().c_str());
  std::printf("  %u rounds of %u s for each side, the sides' order turning from round to round\n", rounds_, seconds_);

  // A short round of each kind first: connections made and warm, one record of each written.
  Go warm;
  warm.op = kSets;
  warm.width = kClients / kDirectClients;
  const unsigned seconds = seconds_;
  seconds_ = 1;
  Go warm_each = warm;
  warm_each.width = 1;
  Round w1, w2, w3;
  const bool warmed = round(ns_, warm, w1) && round(direct_, warm, w2) && round(direct_each_, warm_each, w3);
  seconds_ = seconds;
  if (!warmed) {
    std::fprintf(stderr, "cluster_bench: the warm-up round failed\n");
    return;
  }
  const bool same = check_record(&note);
  std::printf("  direct puts: %s\n", note.c_str());

  Side set1 = {"name server, 1 client", {}}, put1 = {"etcd put, 1 outstanding", {}};
  Side set50 = {"name server, 50 clients", {}}, put50 = {"etcd put, 50 clients, 1 each", {}};
  Side put50x2 = {"etcd put, 2 clients, 25 each", {}};
  Side seen1 = {"etcd put + own watch, 1", {}}, seen50 = {"etcd put + own watch, 2 of 25", {}};
  Side miss = {"name server get miss", {}}, range = {"etcd range of a missing key", {}};
  Side change = {"set through A, notified at B", {}};
  const std::vector<Kid*> one_client = {ns_[0]}, one_direct = {direct_[0]};
  bool whole = true;  // every round ran
  for (unsigned n = 0; n < rounds_ && whole && !g_stop; ++n) {
    std::printf("  round %u of %u\n", n + 1, rounds_);
    std::fflush(stdout);
    Go sets;
    sets.op = kSets;
    Go put_one = sets, put_half = sets;
    put_half.width = kClients / kDirectClients;
    Go seen_one = put_one, seen_half = put_half;
    seen_one.op = seen_half.op = kWatchedPuts;
    Go miss_go;
    miss_go.op = kGetMiss;
    // The sides of each comparison, one round each, the order turning from round to round.
    struct Turn {
      Side* side;
      const std::vector<Kid*>* kids;
      Go go;
    };
    const std::vector<std::vector<Turn>> comparisons = {
        {{&set1, &one_client, sets}, {&put1, &one_direct, put_one}, {&seen1, &one_direct, seen_one}},
        {{&set50, &ns_, sets}, {&put50, &direct_each_, put_one}, {&put50x2, &direct_, put_half},
         {&seen50, &direct_, seen_half}},
        {{&miss, &one_client, miss_go}, {&range, &one_direct, miss_go}}};
    for (const std::vector<Turn>& turns : comparisons) {
      for (std::size_t k = 0; k < turns.size() && whole && !g_stop; ++k) {
        const Turn& t = turns[(n + k) % turns.size()];
        Round r;
        whole = round(*t.kids, t.go, r);
        if (whole) t.side->rounds.push_back(std::move(r));
      }
    }
    if (!whole || g_stop) break;
    Go paced;
    paced.op = kPacedSets;
    paced.period_us = kPacedPeriodUs;
    Go watch;
    watch.op = kWatch;
    Round r;
    // The watcher first, so that it is dispatching before the first set; the sets count.
    whole = round({{watcher_, watch, false}, {ns_[0], paced, true}}, r);
    if (whole) change.rounds.push_back(std::move(r));
  }
  if (!whole || g_stop) std::printf("  the rounds were cut short: the figures are of the rounds that ran\n");

  // The figures.
  std::printf("\nFigures (medians of the rounds; CPU per operation in microseconds: the client processes', each\n"
              "name server's, the three etcd members' together)\n");
  std::printf("  %-34s %-26s %8s %7s %7s %8s\n", "", "", "clients", "A", "B", "etcd");
  std::printf("durable sets (persistent, one at a time per client)\n");
  for (const Side* s : {&set1, &put1, &seen1, &set50, &put50, &put50x2, &seen50})
    row(s->name, rate_text(*s), *s, s == &set1 || s == &set50);
  std::printf("  rounds (/s): %s | %s | %s, %s | %s | %s | %s\n", set1.rates().c_str(), put1.rates().c_str(),
              seen1.rates().c_str(), set50.rates().c_str(), put50.rates().c_str(), put50x2.rates().c_str(),
              seen50.rates().c_str());
  for (const Side* s : {&seen1, &seen50})
    std::printf("  %-34s %s\n", (std::string("  ") + s->name + ": watch after put").c_str(),
                latency_text(s->values_us()).c_str());
  std::printf("get of a title with no entry, one at a time\n");
  row(miss.name, latency_text(miss.values_us()), miss);
  row(range.name, latency_text(range.values_us()), range, false);
  std::printf("a change through A reaching a watcher on B (a set every %ld ms)\n", kPacedPeriodUs / 1000);
  std::vector<double> notified, answered;
  for (const Round& r : change.rounds) {
    if (r.values.size() != 2) continue;
    const std::vector<std::int64_t>& at_b = r.values[0];
    const std::vector<std::int64_t>& sets = r.values[1];
    for (std::size_t k = 0; 2 * k + 1 < sets.size(); ++k) {
      answered.push_back(static_cast<double>(sets[2 * k + 1] - sets[2 * k]) * 1e-3);
      if (k < at_b.size()) notified.push_back(static_cast<double>(at_b[k] - sets[2 * k]) * 1e-3);
    }
  }
  row("set start to notification at B", latency_text(notified), change);
  row("set start to its answer from A", latency_text(answered), change);

  std::printf("\nRatios (the median of the rounds' ratios):\n");
  const double r1 = ratio(set1, put1), r50 = ratio(set50, put50);
  std::printf("  %-48s %6.2f  (target at least 0.8: %s)\n", "name server / direct puts, 1 outstanding", r1,
              r1 >= 0.8 ? "met" : "MISSED");
  std::printf("  %-48s %6.2f  (target at least 0.8: %s)\n", "name server / direct puts, 50 clients", r50,
              r50 >= 0.8 ? "met" : "MISSED");
  std::printf("  %-48s %6.2f  (beside it)\n", "name server / direct puts, 2 clients of 25", ratio(set50, put50x2));
  std::printf("  %-48s %6.2f  (beside it)\n", "name server / puts + own watch, 1 outstanding", ratio(set1, seen1));
  std::printf("  %-48s %6.2f  (beside it)\n", "name server / puts + own watch, 2 clients of 25", ratio(set50, seen50));
  if (!same) std::printf("  the direct puts' values differ in size from the server's records: the ratios are unfair\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) {
    set_installation();
    ::signal(SIGPIPE, SIG_IGN);
    return child_main(argc, argv);
  }
  qxcli::ParsedArgs args;
  std::string error;
  const std::vector<qxcli::OptionDef> defs = {{"--rounds", true}, {"--seconds", true}, {"--etcd-dir", true}};
  unsigned long long rounds = 3, seconds = 3;
  if (!qxcli::parse_args(argc, argv, 1, defs, args, error) || !args.positional.empty() ||
      (args.value("--rounds") && !qxcli::parse_number(*args.value("--rounds"), 1, 100, rounds)) ||
      (args.value("--seconds") && !qxcli::parse_number(*args.value("--seconds"), 1, 60, seconds))) {
    std::fprintf(stderr, "cluster_bench: %s\nusage: cluster_bench [--rounds 1-100] [--seconds 1-60] [--etcd-dir DIR]\n",
                 error.empty() ? "invalid arguments" : error.c_str());
    return 2;
  }
  if (args.help) {
    std::printf("usage: cluster_bench [--rounds N] [--seconds S] [--etcd-dir DIR]\n"
                "  the name service on a three-member etcd cluster it starts, beside etcd asked directly\n"
                "  --rounds N     rounds of each side (3)\n"
                "  --seconds S    seconds of each round (3)\n"
                "  --etcd-dir DIR where the members keep their data (/dev/shm when writable, else $TMPDIR)\n");
    return 0;
  }
  set_installation();
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  const std::string* dir = args.value("--etcd-dir");
  Bench bench(static_cast<unsigned>(rounds), static_cast<unsigned>(seconds), dir ? *dir : std::string());
  std::string why;
  if (!bench.start(&why)) {
    std::fprintf(stderr, "cluster_bench: %s\n", why.c_str());
    return 1;
  }
  bench.run();
  return 0;
}
