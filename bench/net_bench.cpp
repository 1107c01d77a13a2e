// net_bench: the name service over loopback TCP, beside the physical limit of this machine.
//
// The limit is a bare request/response server and client written here, exchanging messages of
// the same sizes as the name service's get (the request and reply PDUs the library and
// qx_nameserver exchange), over the same kind of socket, single-threaded like the name server.
// Then, side by side:
//   BM_BareRoundTrip      one bare request/response
//   BM_NsGetMiss          one get that misses the entry cache, answered by qx_nameserver
//   BM_GetMissPaired      the two above in alternation, whose medians give the first ratio
//   BM_BareThroughput     50 client processes, one bare request at a time each
//   BM_NsGetThroughput    50 client processes of the library, gets that miss their cache
//   BM_NsDurableSetOne    one client, one durable (persistent) set at a time
//   BM_NsDurableSet50     50 client processes, one durable set at a time each
//   BM_DurableSetsPaired  the two above in alternation, whose medians give the third ratio
//   BM_DiskFlush          a 4 KiB write and fdatasync of a file beside the database
// and at the end the ratios with their targets: get <= 1.3 x the bare round trip, get
// throughput >= 0.7 x the bare throughput, durable sets of 50 clients >= 10 x those of one.
//
// The name server is the real qx_nameserver binary, started on a free loopback port with its
// database in a temporary directory (which should be on a real disk for the durable sets:
// TMPDIR chooses it). Client processes are this program run again with --child.
#include <ns/nsaetimpl.h>
#include <ns/nsaetnames.h>
#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/cmip_pdu.h>
#include <qxp/exception.h>
#include <qxp/tcp_sap.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kClients = 50;
constexpr long kGetsPerClient = 2000;
constexpr long kSetsPerClient = 500;
const char* const kTitle = "1.3.6.1.4.1.99917.2.2.2.14.127.0.0.1.2.40.16.1";
const char* const kEntityAddr = "127.0.0.1:7001";

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Address paddr(const char* text) {
  Address a;
  build_paddr_address(text, a);
  return a;
}

// ---------------------------------------------------------------------------------------------
// The message sizes of a get: the request the library sends and the reply qx_nameserver sends
// for an entry holding one presentation address.

struct Sizes {
  std::size_t request = 0, reply = 0;
};

Sizes get_sizes() {
  AETNames names;  // builds the name-service identifiers
  (void)names;
  const Oid aet(kTitle);
  Message* req = Message::new_message(MT_ACTION);
  req->invoke_id = 1000;
  req->object_class = AETNames::get_ns_oc();
  req->object_instance = AETNames::get_ns_oi();
  req->action_type = AETNames::get_ns_getaction();
  Asn1Value oidv;
  oidv.encode_oid(TAG_OID, aet);
  req->action_info.start_construct(TAG_SEQ, 0);
  req->action_info.add_component(oidv);
  Sizes s;
  DataUnit pdu;
  if (cmip_encode(*req, pdu)) s.request = pdu.size();
  Message* rep = Message::new_message(MT_ACTION);
  rep->kind = MK_RESULT;
  rep->invoke_id = 1000;
  rep->object_class = AETNames::get_ns_oc();
  rep->object_instance = AETNames::get_ns_oi();
  rep->action_type = AETNames::get_ns_getaction();
  Asn1Value entry, vola, value, body;
  AETCache::encode(entry, paddr(kEntityAddr), Address(), KVTGlobals::null_dus);
  vola.encode_int(TAG_INT, 0);
  value.encode_octets(TAG_OCTSTR, entry.encoding());
  body.start_construct(TAG_SEQ, 0);
  body.add_component(oidv);
  body.add_component(vola);
  body.add_component(value);
  rep->reply_info.start_construct(Asn1Tag(2, 0), 0);
  rep->reply_info.add_component(body);
  if (cmip_encode(*rep, pdu)) s.reply = pdu.size();
  Message::delete_message(req);
  Message::delete_message(rep);
  return s;
}

// ---------------------------------------------------------------------------------------------
// The bare server and client.

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
    } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      struct pollfd pf = {fd, POLLOUT, 0};
      ::poll(&pf, 1, 1000);
    } else {
      return false;
    }
  }
  return true;
}

bool read_all(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

void nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// bare_serve: a single-threaded poll(2) server: for every `request` bytes a connection sends,
// it answers `reply` bytes. Runs until killed.
[[noreturn]] void bare_serve(int lfd, std::size_t request, std::size_t reply) {
  std::vector<struct pollfd> fds = {{lfd, POLLIN, 0}};
  std::vector<std::string> in(1);
  const std::string answer(reply, '\x5a');
  std::vector<char> buf(65536);
  while (true) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      int c;
      while ((c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
        nodelay(c);
        fds.push_back({c, POLLIN, 0});
        in.emplace_back();
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t r = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(fds[i].fd);
        fds[i] = fds.back();
        fds.pop_back();
        in[i] = in.back();
        in.pop_back();
        --i;
        continue;
      }
      if (r < 0) continue;
      in[i].append(buf.data(), static_cast<std::size_t>(r));
      std::size_t n = 0;
      while (in[i].size() - n >= request) {
        n += request;
        write_all(fds[i].fd, answer.data(), answer.size());
      }
      in[i].erase(0, n);
    }
  }
}

int connect_loopback(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  nodelay(fd);
  return fd;
}

// BareServer: bare_serve in a child process.
class BareServer {
 public:
  explicit BareServer(const Sizes& s) {
    const int lfd = tcp_listen("127.0.0.1", 0, 1024);
    port_ = tcp_local_port(lfd);
    pid_ = ::fork();
    if (pid_ == 0) bare_serve(lfd, s.request, s.reply);
    ::close(lfd);
  }
  ~BareServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  unsigned port() const { return port_; }

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
};

// ---------------------------------------------------------------------------------------------
// qx_nameserver in a child process, with its database in a temporary directory.

class NsServer {
 public:
  NsServer() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/qxns-bench-XXXXXX";
    std::vector<char> b(templ.begin(), templ.end());
    b.push_back('\0');
    if (::mkdtemp(b.data()) == nullptr) return;
    dir_ = b.data();
    const std::string out = dir_ + "/server.out", db = dir_ + "/nameserver.db";
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
      ::execl(QXNS_BENCH_NAMESERVER, QXNS_BENCH_NAMESERVER, "--listen", "127.0.0.1", "--port", "0", "--db",
              db.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 3000 && port_ == 0; ++i) {
      std::ifstream f(out);
      std::stringstream ss;
      ss << f.rdbuf();
      const std::string text = ss.str();
      const std::size_t at = text.find("listening on 127.0.0.1:");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos)
        port_ = static_cast<unsigned>(std::strtoul(text.c_str() + at + 23, nullptr, 10));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~NsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  unsigned port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
  std::string dir_;
};

// ---------------------------------------------------------------------------------------------
// A client of the library: its own access point and facade.

struct NsClient {
  explicit NsClient(const std::string& address) : sap(settings(address)) {
    names.p_aet_impl = nullptr;
    Exception scope(nullptr);
    ok = names.init(&sap) && !AETGlobals::qx_version.isNull();
  }
  static TcpSAP::Settings settings(const std::string& address) {
    TcpSAP::Settings s;
    s.address = address;
    return s;
  }
  // get_miss: a get that the entry cache cannot answer: the record the last get made is
  // dropped first.
  bool get_miss(const Oid& aet) {
    drop(aet);
    return get(aet);
  }
  // drop: the cached record of `aet` goes, so that the next get of it misses.
  void drop(const Oid& aet) {
    if (AETNamesImpl::p_aet_cache != nullptr) delete AETNamesImpl::p_aet_cache->fetch(&aet);
  }
  bool get(const Oid& aet) {
    AETNames::NS_Result r = AETNames::match_found;
    Address addr;
    return names.get_aetitle(aet, r, addr) && r == AETNames::match_found;
  }
  bool set(const Oid& aet, long i) {
    const std::string a = "127.0.0.1:" + std::to_string(1 + i % 60000);
    AETNames::NS_Result r = AETNames::request_done;
    return names.set_aetitle(aet, r, paddr(a.c_str()), Address(), KVTGlobals::null_dus, AETNames::persistent) &&
           r == AETNames::request_done;
  }
  TcpSAP sap;
  AETNames names;
  bool ok = false;
};

// The installation of the benchmark: host 127.0.0.1, version 2.40, for the server and every
// client.
void set_installation() {
  ::setenv("QX_PLATFORM_STATE", "UP", 1);
  ::setenv("QX_PLATFORM_PLATFORM_OBJNAME", "systemId=\"127.0.0.1\"", 1);
  ::unsetenv("QX_INFOSRV_HOME");
}

// ---------------------------------------------------------------------------------------------
// Client processes: this program with --child KIND PORT COUNT ID. A child connects, says
// "ready", waits for a byte on standard input, does COUNT requests, says "done ERRORS".

int child_main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string kind = argv[2];
  const unsigned port = static_cast<unsigned>(std::atoi(argv[3]));
  const long count = std::atol(argv[4]);
  const long id = std::atol(argv[5]);
  long errors = 0;
  char go;
  if (kind == "bare") {
    const Sizes s = get_sizes();
    const int fd = connect_loopback(port);
    if (fd < 0) return 3;
    std::string req(s.request, '\x61');
    std::vector<char> rep(s.reply);
    std::printf("ready\n");
    std::fflush(stdout);
    if (::read(STDIN_FILENO, &go, 1) != 1) return 3;
    for (long i = 0; i < count; ++i)
      if (!write_all(fd, req.data(), req.size()) || !read_all(fd, rep.data(), rep.size())) ++errors;
    ::close(fd);
  } else {
    NsClient c("127.0.0.1:" + std::to_string(port));
    if (!c.ok) return 3;
    const Oid get_title(kTitle);
    const Oid set_title((std::string("1.3.6.1.4.1.99917.2.2.2.14.127.0.0.1.2.40.16.") + std::to_string(2000 + id)).c_str());
    std::printf("ready\n");
    std::fflush(stdout);
    if (::read(STDIN_FILENO, &go, 1) != 1) return 3;
    for (long i = 0; i < count; ++i) {
      const bool ok = kind == "get" ? c.get_miss(get_title) : c.set(set_title, i);
      if (!ok) ++errors;
    }
  }
  std::printf("done %ld\n", errors);
  std::fflush(stdout);
  return errors == 0 ? 0 : 1;
}

// Children: kClients (or `clients`) client processes; run() lets them go and times them until the last one
// is done. False when a child failed.
class Children {
 public:
  Children(const char* kind, unsigned port, long count, int clients = kClients) : clients_(clients) {
    for (int i = 0; i < clients; ++i) {
      int to[2], from[2];
      if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(to[0], STDIN_FILENO);
        ::dup2(from[1], STDOUT_FILENO);
        const std::string p = std::to_string(port), n = std::to_string(count), id = std::to_string(i);
        ::execl("/proc/self/exe", "net_bench", "--child", kind, p.c_str(), n.c_str(), id.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(to[0]);
      ::close(from[1]);
      kids_.push_back({pid, to[1], from[0]});
    }
  }
  ~Children() {
    for (const Kid& k : kids_) {
      ::close(k.to);
      ::close(k.from);
      ::kill(k.pid, SIGKILL);
      ::waitpid(k.pid, nullptr, 0);
    }
  }
  bool run(double& seconds) {
    std::string line;
    for (const Kid& k : kids_)
      if (!read_line(k.from, line) || line != "ready") return false;
    const double t0 = now_s();
    for (const Kid& k : kids_)
      if (::write(k.to, "g", 1) != 1) return false;
    bool ok = kids_.size() == static_cast<std::size_t>(clients_);
    for (const Kid& k : kids_)
      if (!read_line(k.from, line) || line != "done 0") ok = false;
    seconds = now_s() - t0;
    return ok;
  }

 private:
  struct Kid {
    pid_t pid;
    int to, from;
  };
  static bool read_line(int fd, std::string& line) {
    line.clear();
    char c;
    while (::read(fd, &c, 1) == 1) {
      if (c == '\n') return true;
      line += c;
    }
    return false;
  }
  int clients_;
  std::vector<Kid> kids_;
};

// ---------------------------------------------------------------------------------------------
// The figures of the last measured run of each benchmark, for the summary.

struct Figures {
  double bare_rtt_us = 0, get_us = 0;
  double bare_tput = 0, get_tput = 0;
  double set_one = 0, set_50 = 0;
  double paired_set_one = 0, paired_set_50 = 0, paired_set_ratio = 0;
  double flush_us = 0;
  double paired_bare_us = 0, paired_get_us = 0, paired_ratio = 0;
} g;

void reset_library() {
  if (AET_names_handle != nullptr) AET_names_handle->p_aet_impl = nullptr;
}

void BM_BareRoundTrip(benchmark::State& state) {
  const Sizes s = get_sizes();
  BareServer server(s);
  const int fd = connect_loopback(server.port());
  if (fd < 0) {
    state.SkipWithError("cannot connect to the bare server");
    return;
  }
  std::string req(s.request, '\x61');
  std::vector<char> rep(s.reply);
  const double t0 = now_s();
  for (auto _ : state) {
    if (!write_all(fd, req.data(), req.size()) || !read_all(fd, rep.data(), rep.size())) {
      state.SkipWithError("bare exchange failed");
      break;
    }
  }
  g.bare_rtt_us = (now_s() - t0) * 1e6 / static_cast<double>(state.iterations());
  state.counters["request_bytes"] = static_cast<double>(s.request);
  state.counters["reply_bytes"] = static_cast<double>(s.reply);
  ::close(fd);
}
BENCHMARK(BM_BareRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_NsGetMiss(benchmark::State& state) {
  NsServer server;
  NsClient c(server.address());
  const Oid aet(kTitle);
  if (server.port() == 0 || !c.ok || !c.set(aet, 7000)) {
    state.SkipWithError("name server not reached");
    reset_library();
    return;
  }
  const unsigned long before = AETNames::get_num_entries();
  const double t0 = now_s();
  for (auto _ : state) {
    if (!c.get_miss(aet)) {
      state.SkipWithError("get failed");
      break;
    }
  }
  g.get_us = (now_s() - t0) * 1e6 / static_cast<double>(state.iterations());
  benchmark::DoNotOptimize(before);
  reset_library();
}
BENCHMARK(BM_NsGetMiss)->UseRealTime()->MinTime(2.0);

double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// BM_GetMissPaired: the two round trips again, measured in alternation: each iteration times 20
// bare exchanges and then 20 gets that miss (each exchange timed on its own, so that dropping
// the cached record before a get is not counted), and the ratio is the median of the
// iterations' ratios. Both halves of an iteration see the same state of the machine, so a noisy neighbour
// moves both, and the ratio is steadier than that of the two benchmarks above, which run one
// after the other.
// Pinning: both servers on one CPU, the client on another, so that the two exchanges cross the
// same pair of CPUs (where the scheduler puts a process changes a loopback round trip by more
// than the difference measured here). Undone when the benchmark ends.
class Pinning {
 public:
  Pinning() {
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE && (client_ < 0 || server_ < 0); ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      (server_ < 0 ? server_ : client_) = cpu;
    }
    ok_ = client_ >= 0 && server_ >= 0;
  }
  ~Pinning() {
    if (ok_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  // servers: what is started from now on runs on the servers' CPU; client: this process on its own.
  void servers() { pin(server_); }
  void client() { pin(client_); }
  bool ok() const { return ok_; }

 private:
  void pin(int cpu) {
    if (!ok_) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  cpu_set_t saved_;
  int client_ = -1, server_ = -1;
  bool ok_ = false;
};

void BM_GetMissPaired(benchmark::State& state) {
  constexpr int kRound = 20;
  const Sizes s = get_sizes();
  Pinning pins;
  pins.servers();
  BareServer bare_server(s);
  NsServer server;
  pins.client();
  const int fd = connect_loopback(bare_server.port());
  NsClient c(server.address());
  const Oid aet(kTitle);
  if (fd < 0 || server.port() == 0 || !c.ok || !c.set(aet, 7000)) {
    if (fd >= 0) ::close(fd);
    state.SkipWithError("a server was not reached");
    reset_library();
    return;
  }
  std::string req(s.request, '\x61');
  std::vector<char> rep(s.reply);
  std::vector<double> bare_us, get_us, ratios;
  for (auto _ : state) {
    // Each exchange timed on its own, the same way for both, so that dropping the cached
    // record before a get (what makes it miss) is not counted as the get's.
    double bare = 0, get = 0;
    for (int i = 0; i < kRound; ++i) {
      const double t0 = now_s();
      if (!write_all(fd, req.data(), req.size()) || !read_all(fd, rep.data(), rep.size())) state.SkipWithError("bare exchange failed");
      bare += now_s() - t0;
    }
    for (int i = 0; i < kRound; ++i) {
      c.drop(aet);
      const double t0 = now_s();
      if (!c.get(aet)) state.SkipWithError("get failed");
      get += now_s() - t0;
    }
    bare_us.push_back(bare * 1e6 / kRound);
    get_us.push_back(get * 1e6 / kRound);
    ratios.push_back(get / bare);
  }
  ::close(fd);
  reset_library();
  g.paired_bare_us = median(bare_us);
  g.paired_get_us = median(get_us);
  g.paired_ratio = median(ratios);
  state.counters["bare_us"] = g.paired_bare_us;
  state.counters["get_us"] = g.paired_get_us;
  state.counters["ratio"] = g.paired_ratio;
}
BENCHMARK(BM_GetMissPaired)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareThroughput(benchmark::State& state) {
  const Sizes s = get_sizes();
  BareServer server(s);
  double total = 0;
  for (auto _ : state) {
    Children kids("bare", server.port(), kGetsPerClient);
    double secs = 0;
    if (!kids.run(secs)) {
      state.SkipWithError("a bare client failed");
      return;
    }
    state.SetIterationTime(secs);
    total += secs;
  }
  const double items = static_cast<double>(state.iterations()) * kClients * kGetsPerClient;
  state.SetItemsProcessed(static_cast<int64_t>(items));
  g.bare_tput = items / total;
}
BENCHMARK(BM_BareThroughput)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_NsGetThroughput(benchmark::State& state) {
  NsServer server;
  {
    NsClient c(server.address());
    if (server.port() == 0 || !c.ok || !c.set(Oid(kTitle), 7000)) {
      state.SkipWithError("name server not reached");
      reset_library();
      return;
    }
  }
  reset_library();
  double total = 0;
  for (auto _ : state) {
    Children kids("get", server.port(), kGetsPerClient);
    double secs = 0;
    if (!kids.run(secs)) {
      state.SkipWithError("a client of the library failed");
      return;
    }
    state.SetIterationTime(secs);
    total += secs;
  }
  const double items = static_cast<double>(state.iterations()) * kClients * kGetsPerClient;
  state.SetItemsProcessed(static_cast<int64_t>(items));
  g.get_tput = items / total;
}
BENCHMARK(BM_NsGetThroughput)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_NsDurableSetOne(benchmark::State& state) {
  NsServer server;
  NsClient c(server.address());
  if (server.port() == 0 || !c.ok) {
    state.SkipWithError("name server not reached");
    reset_library();
    return;
  }
  const Oid aet(kTitle);
  long i = 0;
  const double t0 = now_s();
  for (auto _ : state) {
    if (!c.set(aet, ++i)) {
      state.SkipWithError("set failed");
      break;
    }
  }
  const double secs = now_s() - t0;
  state.SetItemsProcessed(state.iterations());
  g.set_one = static_cast<double>(state.iterations()) / secs;
  reset_library();
}
BENCHMARK(BM_NsDurableSetOne)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

void BM_NsDurableSet50(benchmark::State& state) {
  NsServer server;
  double total = 0;
  for (auto _ : state) {
    Children kids("set", server.port(), kSetsPerClient);
    double secs = 0;
    if (server.port() == 0 || !kids.run(secs)) {
      state.SkipWithError("a client of the library failed");
      return;
    }
    state.SetIterationTime(secs);
    total += secs;
  }
  const double items = static_cast<double>(state.iterations()) * kClients * kSetsPerClient;
  state.SetItemsProcessed(static_cast<int64_t>(items));
  g.set_50 = items / total;
}
BENCHMARK(BM_NsDurableSet50)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// BM_DurableSetsPaired: the two durable-set measures again, in alternation: each iteration
// times one client process doing kPairedOne sets, then 50 client processes doing
// kPairedFifty sets each, against one server, and the ratio is the median of the iterations'
// ratios (as for the gets, both halves of an iteration see the same state of the machine).
constexpr long kPairedOne = 1500;
constexpr long kPairedFifty = 300;
void BM_DurableSetsPaired(benchmark::State& state) {
  NsServer server;
  if (server.port() == 0) {
    state.SkipWithError("name server not started");
    return;
  }
  std::vector<double> one, fifty, ratios;
  for (auto _ : state) {
    double secs1 = 0, secs50 = 0;
    {
      Children kid("set", server.port(), kPairedOne, 1);
      if (!kid.run(secs1)) {
        state.SkipWithError("the client failed");
        return;
      }
    }
    {
      Children kids("set", server.port(), kPairedFifty);
      if (!kids.run(secs50)) {
        state.SkipWithError("a client of the library failed");
        return;
      }
    }
    const double r1 = static_cast<double>(kPairedOne) / secs1;
    const double r50 = static_cast<double>(kClients) * kPairedFifty / secs50;
    one.push_back(r1);
    fifty.push_back(r50);
    ratios.push_back(r50 / r1);
  }
  g.paired_set_one = median(one);
  g.paired_set_50 = median(fifty);
  g.paired_set_ratio = median(ratios);
  state.counters["one"] = g.paired_set_one;
  state.counters["fifty"] = g.paired_set_50;
  state.counters["ratio"] = g.paired_set_ratio;
}
BENCHMARK(BM_DurableSetsPaired)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);

// BM_DiskFlush: the durability a set waits for, on its own: a 4 KiB write and fdatasync(2) of a
// file in the directory the name server's database is in (TMPDIR). With group commit, 50
// clients can gain over one client at most about (one client's set) / (the server's work per
// set); a disk whose flush is fast leaves little to gain.
void BM_DiskFlush(benchmark::State& state) {
  const char* base = std::getenv("TMPDIR");
  const std::string path = std::string(base && *base ? base : "/tmp") + "/qxns-bench-flush-" + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot create the flush file");
    return;
  }
  std::vector<char> page(4096, '\x5a');
  const double t0 = now_s();
  for (auto _ : state) {
    if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("write or fdatasync failed");
      break;
    }
  }
  g.flush_us = (now_s() - t0) * 1e6 / static_cast<double>(state.iterations());
  ::close(fd);
  ::unlink(path.c_str());
}
BENCHMARK(BM_DiskFlush)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);

void print_summary() {
  struct Line {
    const char* what;
    double ratio;
    const char* target;
    bool met;
  };
  const double r1 = g.paired_ratio;
  const double r2 = g.bare_tput > 0 ? g.get_tput / g.bare_tput : 0;
  const double r3 = g.paired_set_ratio;
  std::printf("\nFigures:\n");
  std::printf("  bare round trip                 %10.1f us\n", g.bare_rtt_us);
  std::printf("  get, cache missed               %10.1f us\n", g.get_us);
  std::printf("  the two in alternation, medians %10.1f us bare, %.1f us get (ratio of the medians %.2f)\n",
              g.paired_bare_us, g.paired_get_us, g.paired_bare_us > 0 ? g.paired_get_us / g.paired_bare_us : 0.0);
  std::printf("  bare throughput, 50 clients     %10.0f requests/s\n", g.bare_tput);
  std::printf("  get throughput, 50 clients      %10.0f requests/s\n", g.get_tput);
  std::printf("  durable sets, one client        %10.0f sets/s\n", g.set_one);
  std::printf("  durable sets, 50 clients        %10.0f sets/s\n", g.set_50);
  std::printf("  the two in alternation, medians %10.0f sets/s one client, %.0f sets/s 50 clients (ratio of the medians %.2f)\n",
              g.paired_set_one, g.paired_set_50, g.paired_set_one > 0 ? g.paired_set_50 / g.paired_set_one : 0.0);
  std::printf("  disk flush (4 KiB + fdatasync)  %10.1f us\n", g.flush_us);
  const Line lines[] = {
      {"get / bare round trip (median of rounds)", r1, "<= 1.3", r1 > 0 && r1 <= 1.3},
      {"get throughput / bare throughput", r2, ">= 0.7", r2 >= 0.7},
      {"durable sets 50 / one client (median of rounds)", r3, ">= 10", r3 >= 10},
  };
  std::printf("Ratios:\n");
  for (const Line& l : lines)
    std::printf("  %-48s %6.2f  (target %s: %s)\n", l.what, l.ratio, l.target, l.met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child_main(argc, argv);
  set_installation();
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
