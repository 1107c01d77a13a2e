// net_bench: the name service over loopback TCP, beside bare servers that do nothing but answer,
// with what every figure costs in CPU.
//
// The bare servers are written here. They exchange messages of the same sizes as the name
// service's get (the request and reply PDUs the library and qx_nameserver exchange), over the
// same kind of socket, and wait with epoll as the name server's dispatcher does for many clients:
//   plain bare   one thread that reads the requests and writes every reply in place;
//   fair bare    the threads qx_nameserver has with --send-poll 0: one thread that reads the
//                requests, and replies that come together (several in one round of epoll, or
//                while others are under way) handed to io_uring with at most two kernel
//                workers (IOSQE_ASYNC), a lone reply written in place. Built with liburing only.
// qx_nameserver is the real binary, started on a free loopback port with its database in a
// temporary directory (which should be on a real disk for the durable sets: TMPDIR chooses
// it), and always given --send-poll explicitly: 0 (its io_uring workers, woken for the writes)
// unless a measure says 5 (two submission-polling threads that each keep a CPU busy while
// writes keep coming). Client processes are this program run again with --child.
//
// CPU. With each figure: the server's CPU time per request (user + system of the whole server
// process, read from its process CPU clock, which is what utime + stime of /proc/PID/stat
// count: every thread, io_uring's polling threads and workers among them, and threads that
// ended during the run) and the clients' CPU per request (each client's rusage over its
// requests; this process's for the one-client measures). Network work the kernel does outside
// any process (softirq on another CPU's interrupt) is in neither.
//
// The benchmarks:
//   BM_BareRoundTrip      one plain bare request/response
//   BM_NsGetMiss          one get that misses the entry cache, answered by qx_nameserver
//   BM_GetMissPaired      the two above in alternation, whose medians give the first ratio
//   BM_GetThroughput      50 client processes, one request at a time each, in alternating
//                         rounds against the plain bare server, the fair bare server,
//                         qx_nameserver --send-poll 0 and qx_nameserver --send-poll 5 (medians;
//                         the second ratio is qx_nameserver --send-poll 0 over the fair bare)
//   BM_GetThroughputOneCpu the same with each server confined to one CPU (its clients on the
//                         others), without polling
//   BM_NsDurableSetOne    one client, one durable (persistent) set at a time
//   BM_NsDurableSet50     50 client processes, one durable set at a time each
//   BM_DurableSetsPaired  the two above in alternation, whose medians give the third ratio
//   BM_DurableSetsPolling 50 client processes' durable sets in alternating rounds against
//                         qx_nameserver --send-poll 0 and --send-poll 5
//   BM_PacedGets          50 client processes doing 100 gets/s each, evenly spaced (5,000/s in
//                         all), in alternating rounds against qx_nameserver --send-poll 0 and the
//                         plain bare server: server CPU per get (the fourth ratio) and latency
//   BM_CachedGetPaired    gets the entry cache answers, through an access point connected to
//                         qx_nameserver, in alternating rounds: as the cache answers (asking
//                         the access point whether its stream of changes is unbroken) and as a
//                         cache that trusts its records forever, as it did before it asked
//   BM_DiskFlush          a 4 KiB write and fdatasync of a file beside the database
// and at the end every figure with its CPU and the ratios with their targets: get <= 1.3 x the
// bare round trip, get throughput >= 0.7 x the fair bare throughput, durable sets of 50
// clients >= 10 x those of one, paced server CPU per get <= 1.2 x the plain bare server's.
#include "bench_common.h"

#include <ns/nsaetimpl.h>
#include <ns/nsaetnames.h>
#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/cmip_pdu.h>
#include <qxp/exception.h>
#include <qxp/tcp_sap.h>

#include <benchmark/benchmark.h>

#ifdef QXNS_BENCH_URING
#include <liburing.h>
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;

constexpr int kClients = 50;
constexpr long kGetsPerClient = 2000;
constexpr long kSetsPerClient = 500;
const char* const kTitle = "1.3.6.1.4.1.99917.2.2.2.14.127.0.0.1.2.40.16.1";
const char* const kEntityAddr = "127.0.0.1:7001";
// kChildLineMs: how long a client process may take to say it is ready or done with a round.
constexpr int kChildLineMs = 300000;

// ---------------------------------------------------------------------------------------------
// CPUs: one for servers and the others for clients. The paired round trips pin both servers to
// one CPU and their client to another, so that the two exchanges cross the same pair of CPUs
// (where the scheduler puts a process changes a loopback round trip by more than the
// difference measured there); the one-CPU throughput confines each server to that CPU and its
// client processes to all the others.

class Cpus {
 public:
  Cpus() {
    CPU_ZERO(&server_);
    CPU_ZERO(&others_);
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      if (first < 0) {
        first = cpu;
        CPU_SET(cpu, &server_);
      } else {
        if (client_ < 0) client_ = cpu;
        CPU_SET(cpu, &others_);
      }
    }
    ok_ = client_ >= 0;
  }
  ~Cpus() {
    if (pinned_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  bool ok() const { return ok_; }
  // server: the servers' CPU; others: every other CPU this process may use.
  const cpu_set_t* server() const { return ok_ ? &server_ : nullptr; }
  const cpu_set_t* others() const { return ok_ ? &others_ : nullptr; }
  // pin_servers: what this process starts from now on runs on the servers' CPU; pin_client:
  // this process runs on one of the other CPUs. Undone when this object goes.
  void pin_servers() { pin(server_); }
  void pin_client() {
    cpu_set_t one;
    CPU_ZERO(&one);
    if (ok_) CPU_SET(client_, &one);
    pin(one);
  }

 private:
  void pin(const cpu_set_t& set) {
    if (ok_ && ::sched_setaffinity(0, sizeof set, &set) == 0) pinned_ = true;
  }
  cpu_set_t saved_, server_, others_;
  int client_ = -1;
  bool ok_ = false, pinned_ = false;
};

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
// The bare servers and client.

enum class Bare { plain, fair };

// BareLoop: the bare server, in one thread: for every `request` bytes a connection sends, it
// answers `reply` bytes. Plain, every reply is written in place. Fair (with_ring()), a reply
// that comes alone (the first of an epoll round, with no send under way) is written in place,
// and the others go to io_uring with IOSQE_ASYNC, to at most two kernel workers, handed over
// together at the end of the round and reaped from the ring's descriptor in the epoll set;
// each connection has one send under way at a time, what it asks for meanwhile waiting behind
// it. Runs until killed.
class BareLoop {
 public:
  BareLoop(int lfd, const Sizes& s) : lfd_(lfd), request_(s.request), answer_(s.reply, '\x5a'), buf_(65536) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    watch(lfd_, nullptr);
  }
  bool ok() const { return ep_ >= 0 && request_ > 0; }

  // with_ring: replies that come together go to io_uring. False where it cannot be had.
  bool with_ring() {
#ifdef QXNS_BENCH_URING
    if (io_uring_queue_init(kRingEntries, &ring_, IORING_SETUP_COOP_TASKRUN) != 0 &&
        io_uring_queue_init(kRingEntries, &ring_, 0) != 0)
      return false;
    unsigned limits[2] = {0, 2};  // bounded work as it is, at most two workers for the sends
    io_uring_register_iowq_max_workers(&ring_, limits);
    ring_ok_ = true;
    watch(ring_.ring_fd, this);
    return true;
#else
    return false;
#endif
  }

  [[noreturn]] void run() {
    struct epoll_event events[64];
    while (true) {
      const int n = ::epoll_wait(ep_, events, 64, -1);
      round_writes_ = 0;
      for (int i = 0; i < n; ++i) {
        void* what = events[i].data.ptr;
        if (what == nullptr)
          accept_all();
        else if (what == this)
          reap();
        else
          read(*static_cast<Conn*>(what));
      }
      submit();
      for (Conn* c : ended_) delete c;
      ended_.clear();
    }
  }

 private:
  static constexpr unsigned kRingEntries = 256;
  struct Conn {
    int fd = -1;
    std::string in;       // request bytes not answered yet
    std::string sending;  // the reply bytes handed to the kernel, kept until the send ends
    std::string queued;   // replies asked for while a send was under way
    bool busy = false;    // a send is under way
    bool gone = false;    // closed by the client or broken: ends once its send has
    struct iovec iov {};
    struct msghdr mh {};
  };

  void watch(int fd, void* what) {
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.ptr = what;
    if (ep_ >= 0) ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }

  void accept_all() {
    int fd;
    while ((fd = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
      nodelay(fd);
      Conn* c = new Conn;
      c->fd = fd;
      watch(fd, c);
    }
  }

  void read(Conn& c) {
    if (c.gone) return;
    const ssize_t r = ::recv(c.fd, buf_.data(), buf_.size(), 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (r <= 0) {
      end(c);
      return;
    }
    c.in.append(buf_.data(), static_cast<std::size_t>(r));
    std::size_t n = 0;
    while (c.in.size() - n >= request_) n += request_;
    if (n == 0) return;
    c.in.erase(0, n);
    std::string replies;
    for (std::size_t i = 0; i < n / request_; ++i) replies += answer_;
    reply(c, std::move(replies));
  }

  // end: the connection goes, at once or when its send ends (its fd and buffer stay until then).
  void end(Conn& c) {
    if (!c.gone) {
      c.gone = true;
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    }
    if (c.busy) return;
    ::close(c.fd);
    ended_.push_back(&c);  // deleted after the round: its events may still be in this one's list
  }

  void reply(Conn& c, std::string bytes) {
    if (c.busy) {
      c.queued += bytes;
      return;
    }
    const bool lone = in_flight_ == 0 && round_writes_ == 0;
    ++round_writes_;
    if (!ring_ok_ || lone || in_flight_ >= kRingEntries || !hand_over(c, bytes)) {
      if (!write_all(c.fd, bytes.data(), bytes.size())) end(c);
    }
  }

  bool hand_over(Conn& c, std::string& bytes) {
#ifdef QXNS_BENCH_URING
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) {
      submit();
      sqe = io_uring_get_sqe(&ring_);
      if (sqe == nullptr) return false;
    }
    c.sending.swap(bytes);
    c.iov.iov_base = &c.sending[0];
    c.iov.iov_len = c.sending.size();
    c.mh.msg_iov = &c.iov;
    c.mh.msg_iovlen = 1;
    io_uring_prep_sendmsg(sqe, c.fd, &c.mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    sqe->flags |= IOSQE_ASYNC;  // straight to a worker, as qx_nameserver does
    io_uring_sqe_set_data(sqe, &c);
    c.busy = true;
    ++in_flight_;
    ++unsubmitted_;
    return true;
#else
    (void)c;
    (void)bytes;
    return false;
#endif
  }

  void submit() {
#ifdef QXNS_BENCH_URING
    while (unsubmitted_ > 0) {
      const int rc = io_uring_submit(&ring_);
      if (rc == -EINTR) continue;
      if (rc <= 0) break;  // tried again at the end of the next round
      unsubmitted_ -= std::min(unsubmitted_, static_cast<unsigned>(rc));
    }
#endif
  }

  void reap() {
#ifdef QXNS_BENCH_URING
    struct io_uring_cqe* cqe = nullptr;
    while (io_uring_peek_cqe(&ring_, &cqe) == 0) {
      Conn& c = *static_cast<Conn*>(io_uring_cqe_get_data(cqe));
      const int res = cqe->res;
      io_uring_cqe_seen(&ring_, cqe);
      sent(c, res);
    }
#endif
  }

  // sent: the end of a send handed over: what it did not send (a full socket) is written in
  // place, then what the connection asked for meanwhile goes out.
  void sent(Conn& c, int res) {
    --in_flight_;
    c.busy = false;
    std::string rest;
    rest.swap(c.sending);
    const std::size_t done = res > 0 ? static_cast<std::size_t>(res) : 0;
    bool broken = res < 0 && res != -EAGAIN;
    if (!c.gone && !broken && done < rest.size()) broken = !write_all(c.fd, rest.data() + done, rest.size() - done);
    if (c.gone || broken) {
      end(c);
      return;
    }
    if (!c.queued.empty()) {
      std::string q;
      q.swap(c.queued);
      reply(c, std::move(q));
    }
  }

  int lfd_, ep_ = -1;
  std::size_t request_;
  std::string answer_;
  std::vector<char> buf_;
  std::vector<Conn*> ended_;
  unsigned in_flight_ = 0, unsubmitted_ = 0, round_writes_ = 0;
  bool ring_ok_ = false;
#ifdef QXNS_BENCH_URING
  struct io_uring ring_ {};
#endif
};

// BareServer: a BareLoop in a child process, on `cpus` when given. ok() once it serves.
class BareServer {
 public:
  BareServer(const Sizes& s, Bare kind, const cpu_set_t* cpus = nullptr) {
    const int lfd = tcp_listen("127.0.0.1", 0, 1024);
    int up[2];
    if (lfd < 0 || ::pipe2(up, O_CLOEXEC) != 0) {
      if (lfd >= 0) ::close(lfd);
      return;
    }
    port_ = tcp_local_port(lfd);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      confine(cpus);
      BareLoop loop(lfd, s);
      const bool ok = loop.ok() && (kind == Bare::plain || loop.with_ring());
      if (::write(up[1], ok ? "1" : "0", 1) != 1 || !ok) ::_exit(3);
      ::close(up[1]);
      loop.run();
    }
    ::close(lfd);
    ::close(up[1]);
    char said = 0;
    ok_ = pid_ > 1 && ::read(up[0], &said, 1) == 1 && said == '1';
    ::close(up[0]);
  }
  ~BareServer() { stop_child(pid_, SIGKILL); }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  unsigned port() const { return port_; }

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
  bool ok_ = false;
};

// bare_fair_available: whether the fair bare server can be built and run here.
bool bare_fair_available(const Sizes& s) {
#ifdef QXNS_BENCH_URING
  static const bool ok = BareServer(s, Bare::fair).ok();
  return ok;
#else
  (void)s;
  return false;
#endif
}

// seed: the entry the gets ask for is stored in `server`, by a client of this process that
// goes again. False when the server was not reached.
bool seed(const NsServer& server) {
  NsClient c(server.address());
  return server.port() != 0 && c.ok && c.set(Oid(kTitle), 7000);
}
// ---------------------------------------------------------------------------------------------
// Client processes: this program with --child TARGETS COUNT ID PERIOD_US PHASE_US, where
// TARGETS is KIND:PORT[,KIND:PORT...]: the servers it talks to, "bare" for the bare exchange,
// "get" or "set" for the library's (one of these at most: the library keeps one facade per
// process). A child connects to every target and says "ready"; then, for each round, it reads
// the round's start (16 bytes on standard input: CLOCK_MONOTONIC nanoseconds, and the index of
// the target), does COUNT requests against that target and says "done ERRORS CPU_NS", with the
// latency of each request in nanoseconds on the same line when paced. It ends at the end of
// its input. Paced (PERIOD_US above 0), request k of a round starts at its start + PHASE_US +
// k * PERIOD_US; otherwise each starts when the last has ended. CPU_NS is the child's CPU
// time (rusage) over the round's requests.

// Pacer: the start times of a paced child's requests.
class Pacer {
 public:
  Pacer(std::int64_t start_ns, long period_us, long phase_us)
      : next_(start_ns + phase_us * 1000), period_(period_us * 1000) {}
  // wait: sleeps until the next request's time (at once when it has passed).
  void wait() {
    if (period_ <= 0) return;
    struct timespec ts = {static_cast<time_t>(next_ / 1000000000), static_cast<long>(next_ % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    next_ += period_;
  }

 private:
  std::int64_t next_, period_;
};

// Go: what starts a round of a child.
struct Go {
  std::int64_t start_ns;
  std::int64_t target;
};

int child_main(int argc, char** argv) {
  if (argc != 7) return 2;
  const long count = std::atol(argv[3]);
  const long id = std::atol(argv[4]);
  const long period_us = std::atol(argv[5]);
  const long phase_us = std::atol(argv[6]);
  const Sizes s = get_sizes();
  const std::string req(s.request, '\x61');
  std::vector<char> rep(s.reply);
  const Oid get_title(kTitle);
  const Oid set_title((std::string("1.3.6.1.4.1.99917.2.2.2.14.127.0.0.1.2.40.16.") + std::to_string(2000 + id)).c_str());
  std::unique_ptr<NsClient> ns;
  std::vector<int> fds;
  std::vector<std::function<bool(long)>> targets;
  std::istringstream servers(argv[2]);
  std::string item;
  while (std::getline(servers, item, ',')) {
    const std::size_t colon = item.find(':');
    if (colon == std::string::npos) return 2;
    const std::string kind = item.substr(0, colon), port = item.substr(colon + 1);
    if (kind == "bare") {
      const int fd = connect_loopback(static_cast<unsigned>(std::atoi(port.c_str())));
      if (fd < 0) return 3;
      fds.push_back(fd);
      targets.push_back([&, fd](long) { return write_all(fd, req.data(), req.size()) && read_all(fd, rep.data(), rep.size()); });
    } else {
      if (ns) return 2;
      ns.reset(new NsClient("127.0.0.1:" + port));
      if (!ns->ok) return 3;
      NsClient& c = *ns;
      if (kind == "get")
        targets.push_back([&](long) { return c.get_miss(get_title); });
      else
        targets.push_back([&](long i) { return c.set(set_title, i); });
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  Go go;
  std::vector<std::int64_t> latency;
  while (::read(STDIN_FILENO, &go, sizeof go) == static_cast<ssize_t>(sizeof go) && go.target >= 0 &&
         static_cast<std::size_t>(go.target) < targets.size()) {
    const std::function<bool(long)>& one = targets[static_cast<std::size_t>(go.target)];
    Pacer pacer(go.start_ns, period_us, phase_us);
    latency.clear();
    long errors = 0;
    const double cpu0 = own_cpu_s();
    for (long i = 0; i < count; ++i) {
      pacer.wait();
      const std::int64_t t0 = period_us > 0 ? monotonic_ns() : 0;
      if (!one(i)) ++errors;
      if (period_us > 0) latency.push_back(monotonic_ns() - t0);
    }
    const double cpu = own_cpu_s() - cpu0;
    std::string line = "done " + std::to_string(errors) + " " + std::to_string(static_cast<long long>(cpu * 1e9));
    for (std::int64_t l : latency) line += " " + std::to_string(l);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

// Round: what one round of client processes did.
struct Round {
  long requests = 0;
  double seconds = 0;              // from the start to the last client's end
  double server_cpu = 0;           // the server's CPU meanwhile, in seconds
  double client_cpu = 0;           // the clients' CPU over their requests, in seconds
  std::vector<double> latency_us;  // paced clients: each request's
  double rate() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
  double server_us() const { return requests > 0 ? server_cpu * 1e6 / static_cast<double>(requests) : 0; }
  double client_us() const { return requests > 0 ? client_cpu * 1e6 / static_cast<double>(requests) : 0; }
};

// Load: what the client processes of each round do.
struct Load {
  long count;                       // requests of each client
  int clients = kClients;
  long period_us = 0;               // paced: a request every period_us, evenly spread over the clients
  const cpu_set_t* cpus = nullptr;  // the CPUs the clients run on; null: any
};

// Side: a server in a comparison of alternating rounds (the kind of requests its clients make,
// its pid and port), and its rounds.
struct Side {
  const char* kind;
  pid_t pid;
  unsigned port;
  std::vector<Round> rounds;

  // medians: the medians over the rounds of the rate and the CPU per request.
  Cost medians() const {
    std::vector<double> rate, server, client;
    for (const Round& r : rounds) {
      rate.push_back(r.rate());
      server.push_back(r.server_us());
      client.push_back(r.client_us());
    }
    return {median(rate), median(server), median(client)};
  }
  double latency_percentile_us(double p) const {
    std::vector<double> all;
    for (const Round& r : rounds) all.insert(all.end(), r.latency_us.begin(), r.latency_us.end());
    return percentile(all, p);
  }
};

// Children: client processes connected to every one of `sides`. run() lets them go against one
// side and times them until the last one is done, with the CPU they and that side's server
// spend meanwhile. False when a child failed.
class Children {
 public:
  Children(const Load& load, const std::vector<const Side*>& sides) : load_(load) {
    std::string targets;
    for (const Side* s : sides) targets += (targets.empty() ? "" : ",") + std::string(s->kind) + ":" + std::to_string(s->port);
    for (int i = 0; i < load.clients; ++i) {
      const std::string n = std::to_string(load.count), id = std::to_string(i), period = std::to_string(load.period_us),
                        phase = std::to_string(load.period_us * i / load.clients);
      Kid k;
      if (!start_child("net_bench", {"--child", targets, n, id, period, phase}, load.cpus, k.child)) return;
      kids_.push_back(k);
    }
  }
  ~Children() {
    for (Kid& k : kids_) end_child(k.child);
  }
  bool run(std::size_t side, const Side& s, Round& r) {
    std::string line;
    if (kids_.size() != static_cast<std::size_t>(load_.clients)) return false;
    for (Kid& k : kids_)
      if (!k.ready && (!read_line(k, line) || line != "ready")) return false;
    for (Kid& k : kids_) k.ready = true;
    // Paced clients start a little later together, so that the first requests keep their
    // spacing; the others at once.
    const Go go = {monotonic_ns() + (load_.period_us > 0 ? 10000000 : 0), static_cast<std::int64_t>(side)};
    const CpuMeter cpu(s.pid);
    for (const Kid& k : kids_)
      if (::write(k.child.to, &go, sizeof go) != static_cast<ssize_t>(sizeof go)) return false;
    bool ok = true;
    for (Kid& k : kids_)
      if (!read_line(k, line) || !take(line, r)) ok = false;
    r.seconds = static_cast<double>(monotonic_ns() - go.start_ns) * 1e-9;
    r.server_cpu = cpu.server_s();
    r.requests = static_cast<long>(kids_.size()) * load_.count;
    return ok;
  }

 private:
  struct Kid {
    Child child;
    bool ready = false;
  };
  // take: a child's "done" line into the round: its CPU and latencies; false for an error.
  static bool take(const std::string& line, Round& r) {
    std::istringstream in(line);
    std::string word;
    long errors = -1;
    long long ns = 0;
    if (!(in >> word >> errors >> ns) || word != "done") return false;
    r.client_cpu += static_cast<double>(ns) * 1e-9;
    while (in >> ns) r.latency_us.push_back(static_cast<double>(ns) * 1e-3);
    return errors == 0;
  }
  // read_line: the child's next line, within kChildLineMs.
  static bool read_line(Kid& k, std::string& line) { return k.child.out.next(line, kChildLineMs); }
  Load load_;
  std::vector<Kid> kids_;
};

// run_round: one round of `load` against `side`, by client processes started for it.
bool run_round(const Load& load, const Side& side, Round& r) {
  Children kids(load, {&side});
  return kids.run(0, side, r);
}

// median_ratio: the median over the rounds of `what` of a's round over b's same round.
template <typename What>
double median_ratio(const Side& a, const Side& b, What what) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.rounds.size() && i < b.rounds.size(); ++i) {
    const double d = what(b.rounds[i]);
    if (d > 0) ratios.push_back(what(a.rounds[i]) / d);
  }
  return median(ratios);
}
double rate_of(const Round& r) { return r.rate(); }
double server_us_of(const Round& r) { return r.server_us(); }

// alternate: one round against every side in turn (run(i, round) makes side i's), starting with
// side `first` (mod their number), so that no side always runs after the same one. False when
// a round failed.
template <typename Run>
bool alternate(const std::vector<Side*>& sides, std::size_t first, Run run) {
  for (std::size_t k = 0; k < sides.size(); ++k) {
    const std::size_t i = (first + k) % sides.size();
    Round r;
    if (!run(i, r)) return false;
    sides[i]->rounds.push_back(std::move(r));
  }
  return true;
}
// alternate: the same, each round made by client processes started for it.
bool alternate(const std::vector<Side*>& sides, std::size_t first, const Load& load) {
  return alternate(sides, first, [&](std::size_t i, Round& r) { return run_round(load, *sides[i], r); });
}

// ---------------------------------------------------------------------------------------------
// The figures of the last measured run of each benchmark, for the summary.

struct Figures {
  Cost bare_rtt, get_rtt;  // microseconds
  Cost paired_bare, paired_get;
  double paired_ratio = 0;
  bool fair = false;  // the fair bare server was measured
  Cost tput_plain, tput_fair, tput_ns, tput_ns_poll;
  double tput_ratio_fair = 0, tput_ratio_plain = 0, tput_ratio_poll = 0;
  Cost one_plain, one_fair, one_ns;
  double one_ratio_fair = 0, one_ratio_plain = 0;
  Cost set_one, set_50;
  Cost paired_set_one, paired_set_50;
  double paired_set_ratio = 0;
  Cost poll_set, poll_set_poll;
  double poll_set_ratio = 0;
  Cost paced_ns, paced_bare;
  double paced_ns_p50 = 0, paced_ns_p99 = 0, paced_bare_p50 = 0, paced_bare_p99 = 0;
  double paced_ratio = 0;
  Cost flush;
  Cost cached_asking, cached_trusting;  // nanoseconds per get; CPU in nanoseconds too
} g;

void counters(benchmark::State& state, const char* name, const Cost& c) {
  state.counters[name] = c.value;
  state.counters[std::string(name) + "_srv_us"] = c.server_us;
  state.counters[std::string(name) + "_cli_us"] = c.client_us;
}

void BM_BareRoundTrip(benchmark::State& state) {
  const Sizes s = get_sizes();
  BareServer server(s, Bare::plain);
  const int fd = server.ok() ? connect_loopback(server.port()) : -1;
  if (fd < 0) {
    state.SkipWithError("cannot connect to the bare server");
    return;
  }
  std::string req(s.request, '\x61');
  std::vector<char> rep(s.reply);
  const CpuMeter cpu(server.pid());
  const double t0 = now_s();
  for (auto _ : state) {
    if (!write_all(fd, req.data(), req.size()) || !read_all(fd, rep.data(), rep.size())) {
      state.SkipWithError("bare exchange failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  g.bare_rtt = cpu.cost((now_s() - t0) * 1e6 / n, n);
  state.counters["request_bytes"] = static_cast<double>(s.request);
  state.counters["reply_bytes"] = static_cast<double>(s.reply);
  state.counters["srv_us"] = g.bare_rtt.server_us;
  state.counters["cli_us"] = g.bare_rtt.client_us;
  ::close(fd);
}
BENCHMARK(BM_BareRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_NsGetMiss(benchmark::State& state) {
  NsServer server(0);
  NsClient c(server.address());
  const Oid aet(kTitle);
  if (server.port() == 0 || !c.ok || !c.set(aet, 7000)) {
    state.SkipWithError("name server not reached");
    return;
  }
  const CpuMeter cpu(server.pid());
  const double t0 = now_s();
  for (auto _ : state) {
    if (!c.get_miss(aet)) {
      state.SkipWithError("get failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  g.get_rtt = cpu.cost((now_s() - t0) * 1e6 / n, n);
  state.counters["srv_us"] = g.get_rtt.server_us;
  state.counters["cli_us"] = g.get_rtt.client_us;
}
BENCHMARK(BM_NsGetMiss)->UseRealTime()->MinTime(2.0);

// BM_GetMissPaired: the two round trips again, measured in alternation: each iteration times 20
// bare exchanges and then 20 gets that miss (each exchange timed on its own, so that dropping
// the cached record before a get is not counted), and the ratio is the median of the
// iterations' ratios. Both halves of an iteration see the same state of the machine, so a noisy neighbour
// moves both, and the ratio is steadier than that of the two benchmarks above, which run one
// after the other. Both servers run on one CPU and the client on another (Cpus).
void BM_GetMissPaired(benchmark::State& state) {
  constexpr int kRound = 20;
  const Sizes s = get_sizes();
  Cpus pins;
  pins.pin_servers();
  BareServer bare_server(s, Bare::plain);
  NsServer server(0);
  pins.pin_client();
  const int fd = bare_server.ok() ? connect_loopback(bare_server.port()) : -1;
  NsClient c(server.address());
  const Oid aet(kTitle);
  if (fd < 0 || server.port() == 0 || !c.ok || !c.set(aet, 7000)) {
    if (fd >= 0) ::close(fd);
    state.SkipWithError("a server was not reached");
    return;
  }
  std::string req(s.request, '\x61');
  std::vector<char> rep(s.reply);
  std::vector<double> bare_us, get_us, ratios, bare_srv, bare_cli, get_srv, get_cli;
  for (auto _ : state) {
    // Each exchange timed on its own, the same way for both, so that dropping the cached
    // record before a get (what makes it miss) is not counted as the get's.
    double bare = 0, get = 0;
    CpuMeter bare_cpu(bare_server.pid());
    for (int i = 0; i < kRound; ++i) {
      const double t0 = now_s();
      if (!write_all(fd, req.data(), req.size()) || !read_all(fd, rep.data(), rep.size())) state.SkipWithError("bare exchange failed");
      bare += now_s() - t0;
    }
    const Cost bc = bare_cpu.cost(0, kRound);
    CpuMeter get_cpu(server.pid());
    for (int i = 0; i < kRound; ++i) {
      c.drop(aet);
      const double t0 = now_s();
      if (!c.get(aet)) state.SkipWithError("get failed");
      get += now_s() - t0;
    }
    const Cost gc = get_cpu.cost(0, kRound);
    bare_us.push_back(bare * 1e6 / kRound);
    get_us.push_back(get * 1e6 / kRound);
    ratios.push_back(get / bare);
    bare_srv.push_back(bc.server_us);
    bare_cli.push_back(bc.client_us);
    get_srv.push_back(gc.server_us);
    get_cli.push_back(gc.client_us);
  }
  ::close(fd);
  g.paired_bare = {median(bare_us), median(bare_srv), median(bare_cli)};
  g.paired_get = {median(get_us), median(get_srv), median(get_cli)};
  g.paired_ratio = median(ratios);
  state.counters["bare_us"] = g.paired_bare.value;
  state.counters["get_us"] = g.paired_get.value;
  state.counters["ratio"] = g.paired_ratio;
}
BENCHMARK(BM_GetMissPaired)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// BM_GetThroughput: 50 client processes, kGetsPerClient requests each, in rounds that run
// against each server in turn (the order turning round by round): the plain bare server, the
// fair bare server (where io_uring can be had), qx_nameserver without and with polling. The
// figures are the medians over the rounds, the ratios the medians of the rounds' ratios.
void BM_GetThroughput(benchmark::State& state) {
  const Sizes s = get_sizes();
  BareServer plain(s, Bare::plain);
  std::unique_ptr<BareServer> fair;
  if (bare_fair_available(s)) fair.reset(new BareServer(s, Bare::fair));
  NsServer ns(0), ns_poll(5);
  if (!plain.ok() || (fair && !fair->ok()) || !seed(ns) || !seed(ns_poll)) {
    state.SkipWithError("a server was not reached");
    return;
  }
  Side plain_side{"bare", plain.pid(), plain.port(), {}};
  Side fair_side{"bare", fair ? fair->pid() : -1, fair ? fair->port() : 0, {}};
  Side ns_side{"get", ns.pid(), ns.port(), {}}, poll_side{"get", ns_poll.pid(), ns_poll.port(), {}};
  std::vector<Side*> sides = {&plain_side, &ns_side, &poll_side};
  if (fair) sides.insert(sides.begin() + 1, &fair_side);
  std::size_t round = 0;
  for (auto _ : state) {
    if (!alternate(sides, round++, Load{kGetsPerClient})) {
      state.SkipWithError("a client failed");
      return;
    }
  }
  const Side& base = fair ? fair_side : plain_side;
  g.fair = fair != nullptr;
  g.tput_plain = plain_side.medians();
  g.tput_fair = fair ? fair_side.medians() : Cost{};
  g.tput_ns = ns_side.medians();
  g.tput_ns_poll = poll_side.medians();
  g.tput_ratio_fair = median_ratio(ns_side, base, rate_of);
  g.tput_ratio_plain = median_ratio(ns_side, plain_side, rate_of);
  g.tput_ratio_poll = median_ratio(poll_side, ns_side, rate_of);
  counters(state, "plain", g.tput_plain);
  if (fair) counters(state, "fair", g.tput_fair);
  counters(state, "ns", g.tput_ns);
  counters(state, "ns_poll", g.tput_ns_poll);
}
BENCHMARK(BM_GetThroughput)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);

// BM_GetThroughputOneCpu: the same rounds with every server confined to one CPU (set before
// it serves; io_uring's workers take the affinity of the thread that made them) and the
// clients to all the other CPUs, qx_nameserver without polling: what the servers' threads
// gain or lose when they share one CPU.
void BM_GetThroughputOneCpu(benchmark::State& state) {
  const Sizes s = get_sizes();
  Cpus cpus;
  if (!cpus.ok()) {
    state.SkipWithError("fewer than two CPUs");
    return;
  }
  BareServer plain(s, Bare::plain, cpus.server());
  std::unique_ptr<BareServer> fair;
  if (bare_fair_available(s)) fair.reset(new BareServer(s, Bare::fair, cpus.server()));
  NsServer ns(0, cpus.server());
  if (!plain.ok() || (fair && !fair->ok()) || !seed(ns)) {
    state.SkipWithError("a server was not reached");
    return;
  }
  Side plain_side{"bare", plain.pid(), plain.port(), {}};
  Side fair_side{"bare", fair ? fair->pid() : -1, fair ? fair->port() : 0, {}};
  Side ns_side{"get", ns.pid(), ns.port(), {}};
  std::vector<Side*> sides = {&plain_side, &ns_side};
  if (fair) sides.insert(sides.begin() + 1, &fair_side);
  Load load{kGetsPerClient / 2};
  load.cpus = cpus.others();
  std::size_t round = 0;
  for (auto _ : state) {
    if (!alternate(sides, round++, load)) {
      state.SkipWithError("a client failed");
      return;
    }
  }
  g.one_plain = plain_side.medians();
  g.one_fair = fair ? fair_side.medians() : Cost{};
  g.one_ns = ns_side.medians();
  g.one_ratio_fair = median_ratio(ns_side, fair ? fair_side : plain_side, rate_of);
  g.one_ratio_plain = median_ratio(ns_side, plain_side, rate_of);
  counters(state, "plain", g.one_plain);
  if (fair) counters(state, "fair", g.one_fair);
  counters(state, "ns", g.one_ns);
}
BENCHMARK(BM_GetThroughputOneCpu)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NsDurableSetOne(benchmark::State& state) {
  NsServer server(0);
  NsClient c(server.address());
  if (server.port() == 0 || !c.ok) {
    state.SkipWithError("name server not reached");
    return;
  }
  const Oid aet(kTitle);
  long i = 0;
  const CpuMeter cpu(server.pid());
  const double t0 = now_s();
  for (auto _ : state) {
    if (!c.set(aet, ++i)) {
      state.SkipWithError("set failed");
      break;
    }
  }
  const double secs = now_s() - t0, n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  g.set_one = cpu.cost(n / secs, n);
  state.counters["srv_us"] = g.set_one.server_us;
  state.counters["cli_us"] = g.set_one.client_us;
}
BENCHMARK(BM_NsDurableSetOne)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

void BM_NsDurableSet50(benchmark::State& state) {
  NsServer server(0);
  Side side{"set", server.pid(), server.port(), {}};
  for (auto _ : state) {
    Round r;
    if (server.port() == 0 || !run_round(Load{kSetsPerClient}, side, r)) {
      state.SkipWithError("a client of the library failed");
      return;
    }
    state.SetIterationTime(r.seconds);
    side.rounds.push_back(std::move(r));
  }
  double items = 0, secs = 0, server_cpu = 0, client_cpu = 0;
  for (const Round& r : side.rounds) {
    items += static_cast<double>(r.requests);
    secs += r.seconds;
    server_cpu += r.server_cpu;
    client_cpu += r.client_cpu;
  }
  state.SetItemsProcessed(static_cast<int64_t>(items));
  g.set_50 = {items / secs, server_cpu * 1e6 / items, client_cpu * 1e6 / items};
  state.counters["srv_us"] = g.set_50.server_us;
  state.counters["cli_us"] = g.set_50.client_us;
}
BENCHMARK(BM_NsDurableSet50)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// BM_DurableSetsPaired: the two durable-set measures again, in alternation: each iteration
// times one client process doing kPairedOne sets, then 50 client processes doing
// kPairedFifty sets each, against one server, and the ratio is the median of the iterations'
// ratios (as for the gets, both halves of an iteration see the same state of the machine).
constexpr long kPairedOne = 1500;
constexpr long kPairedFifty = 300;
void BM_DurableSetsPaired(benchmark::State& state) {
  NsServer server(0);
  if (server.port() == 0) {
    state.SkipWithError("name server not started");
    return;
  }
  Side one{"set", server.pid(), server.port(), {}}, fifty{"set", server.pid(), server.port(), {}};
  for (auto _ : state) {
    Round r1, r50;
    Load load1{kPairedOne};
    load1.clients = 1;
    if (!run_round(load1, one, r1) || !run_round(Load{kPairedFifty}, fifty, r50)) {
      state.SkipWithError("a client of the library failed");
      return;
    }
    one.rounds.push_back(std::move(r1));
    fifty.rounds.push_back(std::move(r50));
  }
  g.paired_set_one = one.medians();
  g.paired_set_50 = fifty.medians();
  g.paired_set_ratio = median_ratio(fifty, one, rate_of);
  state.counters["one"] = g.paired_set_one.value;
  state.counters["fifty"] = g.paired_set_50.value;
  state.counters["ratio"] = g.paired_set_ratio;
}
BENCHMARK(BM_DurableSetsPaired)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);

// BM_DurableSetsPolling: 50 client processes' durable sets, kPairedFifty each, in rounds that
// run against qx_nameserver without and with polling in turn (two servers, each with its own
// database in the same directory).
void BM_DurableSetsPolling(benchmark::State& state) {
  NsServer ns(0), ns_poll(5);
  if (ns.port() == 0 || ns_poll.port() == 0) {
    state.SkipWithError("name server not started");
    return;
  }
  Side ns_side{"set", ns.pid(), ns.port(), {}}, poll_side{"set", ns_poll.pid(), ns_poll.port(), {}};
  std::size_t round = 0;
  for (auto _ : state) {
    if (!alternate({&ns_side, &poll_side}, round++, Load{kPairedFifty})) {
      state.SkipWithError("a client of the library failed");
      return;
    }
  }
  g.poll_set = ns_side.medians();
  g.poll_set_poll = poll_side.medians();
  g.poll_set_ratio = median_ratio(poll_side, ns_side, rate_of);
  counters(state, "ns", g.poll_set);
  counters(state, "ns_poll", g.poll_set_poll);
}
BENCHMARK(BM_DurableSetsPolling)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);

// BM_PacedGets: 50 client processes doing 100 gets a second each, evenly spaced (the clients'
// phases spread over the period: 5,000 gets/s in all), against qx_nameserver without polling
// and against the plain bare server: what a server spends per get at a load it keeps up with,
// and how long each get takes. The same client processes, connected to both servers, load one
// and then the other in short rounds back to back (kPacedGets each, half a second), so that
// both see the same state of a busy machine; the figures are the medians over the rounds, the
// CPU ratio the median of the ratios of each iteration's two rounds.
constexpr long kPacedGets = 50;
constexpr long kPacedPeriodUs = 10000;
void BM_PacedGets(benchmark::State& state) {
  const Sizes s = get_sizes();
  BareServer plain(s, Bare::plain);
  NsServer ns(0);
  if (!plain.ok() || !seed(ns)) {
    state.SkipWithError("a server was not reached");
    return;
  }
  Side ns_side{"get", ns.pid(), ns.port(), {}}, bare_side{"bare", plain.pid(), plain.port(), {}};
  const std::vector<Side*> sides = {&ns_side, &bare_side};
  Load load{kPacedGets};
  load.period_us = kPacedPeriodUs;
  Children kids(load, {&ns_side, &bare_side});
  std::size_t round = 0;
  for (auto _ : state) {
    if (!alternate(sides, round++, [&](std::size_t i, Round& r) { return kids.run(i, *sides[i], r); })) {
      state.SkipWithError("a client failed");
      return;
    }
  }
  g.paced_ns = ns_side.medians();
  g.paced_bare = bare_side.medians();
  g.paced_ratio = median_ratio(ns_side, bare_side, server_us_of);
  g.paced_ns_p50 = ns_side.latency_percentile_us(0.5);
  g.paced_ns_p99 = ns_side.latency_percentile_us(0.99);
  g.paced_bare_p50 = bare_side.latency_percentile_us(0.5);
  g.paced_bare_p99 = bare_side.latency_percentile_us(0.99);
  counters(state, "ns", g.paced_ns);
  counters(state, "bare", g.paced_bare);
  state.counters["ratio"] = g.paced_ratio;
}
BENCHMARK(BM_PacedGets)->Iterations(31)->UseRealTime()->Unit(benchmark::kMillisecond);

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
  const double t0 = now_s(), cpu0 = own_cpu_s();
  for (auto _ : state) {
    if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("write or fdatasync failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  g.flush = {(now_s() - t0) * 1e6 / n, -1, (own_cpu_s() - cpu0) * 1e6 / n};
  ::close(fd);
  ::unlink(path.c_str());
}
BENCHMARK(BM_DiskFlush)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);

// BM_CachedGetPaired: the cached gets of kCachedTitles entries, in rounds of kCachedGets that
// alternate between asking the access point (as the cache answers) and trusting it (as it did
// before it asked); medians of the rounds' time and of this thread's CPU per get.
void BM_CachedGetPaired(benchmark::State& state) {
  constexpr int kCachedTitles = 200;
  constexpr int kCachedGets = 200000;
  NsServer server(0);
  NsClient c(server.address());
  std::vector<Oid> titles;
  for (int i = 0; i < kCachedTitles; ++i)
    titles.push_back(Oid((std::string(kTitle) + "." + std::to_string(i)).c_str()));
  bool ok = server.port() != 0 && c.ok;
  for (int i = 0; ok && i < kCachedTitles; ++i) ok = c.set(titles[i], 7000 + i) && c.get(titles[i]);
  if (!ok) {
    state.SkipWithError("name server not reached");
    return;
  }
  auto thread_cpu_s = [] {
    struct timespec ts;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  std::vector<double> asking_ns, asking_cpu, trusting_ns, trusting_cpu;
  const unsigned long misses = AETCache::misses;
  for (auto _ : state) {
    for (int trusting = 0; trusting < 2; ++trusting) {
      c.sap.trusting = trusting != 0;
      const double t0 = now_s(), cpu0 = thread_cpu_s();
      for (int i = 0; i < kCachedGets; ++i) ok = c.get(titles[static_cast<std::size_t>(i % kCachedTitles)]) && ok;
      const double ns = (now_s() - t0) * 1e9 / kCachedGets, cpu = (thread_cpu_s() - cpu0) * 1e9 / kCachedGets;
      (trusting ? trusting_ns : asking_ns).push_back(ns);
      (trusting ? trusting_cpu : asking_cpu).push_back(cpu);
    }
  }
  c.sap.trusting = false;
  if (!ok || AETCache::misses != misses) {
    state.SkipWithError("a cached get asked the name server");
    return;
  }
  g.cached_asking = {median(asking_ns), -1, median(asking_cpu)};
  g.cached_trusting = {median(trusting_ns), -1, median(trusting_cpu)};
  state.counters["asking_ns"] = g.cached_asking.value;
  state.counters["trusting_ns"] = g.cached_trusting.value;
}
BENCHMARK(BM_CachedGetPaired)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// line: one figure of the summary, when it was measured: what, its value and unit, and the
// server's and the clients' CPU per request.
void line(const char* what, const Cost& c, const char* unit) {
  if (c.value <= 0) return;
  char server[32] = "-";
  if (c.server_us >= 0) std::snprintf(server, sizeof server, "%.1f", c.server_us);
  std::printf("  %-44s %9.1f %-11s %7s %7.1f\n", what, c.value, unit, server, c.client_us);
}
// section: a heading, for figures of which the first was measured.
bool section(const char* heading, const Cost& first) {
  if (first.value > 0) std::printf("%s\n", heading);
  return first.value > 0;
}
void latency(double p50, double p99) { std::printf("  %-44s p50 %.1f us, p99 %.1f us\n", "  latency", p50, p99); }

void print_summary() {
  std::printf("\nFigures (CPU per request in microseconds: the server's, all its threads; the clients')\n");
  std::printf("  %-44s %21s %7s %7s\n", "", "", "server", "clients");
  line("bare round trip", g.bare_rtt, "us");
  line("get, cache missed", g.get_rtt, "us");
  line("in alternation, medians: bare round trip", g.paired_bare, "us");
  line("                         get, cache missed", g.paired_get, "us");
  const char* no_fair = "  fair bare server: not measured (built without liburing, or io_uring refused)\n";
  if (section("get throughput, 50 clients (medians of alternating rounds)", g.tput_plain)) {
    line("plain bare server", g.tput_plain, "requests/s");
    line("fair bare server (io_uring, 2 workers)", g.tput_fair, "requests/s");
    if (!g.fair) std::printf("%s", no_fair);
    line("qx_nameserver --send-poll 0", g.tput_ns, "requests/s");
    line("qx_nameserver --send-poll 5", g.tput_ns_poll, "requests/s");
    std::printf("  %-44s %9.2f x\n", "--send-poll 5 / --send-poll 0", g.tput_ratio_poll);
  }
  if (section("get throughput, 50 clients, each server on one CPU (medians of alternating rounds)", g.one_plain)) {
    line("plain bare server", g.one_plain, "requests/s");
    line("fair bare server (io_uring, 2 workers)", g.one_fair, "requests/s");
    if (!g.fair) std::printf("%s", no_fair);
    line("qx_nameserver --send-poll 0", g.one_ns, "requests/s");
    std::printf("  %-44s %9.2f x the fair bare, %.2f x the plain bare\n", "qx_nameserver / bare", g.one_ratio_fair,
                g.one_ratio_plain);
  }
  const bool sets = g.set_one.value > 0 || g.set_50.value > 0 || g.paired_set_one.value > 0 || g.poll_set.value > 0;
  if (sets) std::printf("durable sets (qx_nameserver --send-poll 0 unless said)\n");
  line("one client", g.set_one, "sets/s");
  line("50 clients", g.set_50, "sets/s");
  line("in alternation, medians: one client", g.paired_set_one, "sets/s");
  line("                         50 clients", g.paired_set_50, "sets/s");
  line("50 clients, alternating: --send-poll 0", g.poll_set, "sets/s");
  line("                         --send-poll 5", g.poll_set_poll, "sets/s");
  if (g.poll_set.value > 0) std::printf("  %-44s %9.2f x\n", "--send-poll 5 / --send-poll 0", g.poll_set_ratio);
  if (section("paced gets, 50 clients x 100/s (medians of alternating rounds; latency over all gets)", g.paced_ns)) {
    line("qx_nameserver --send-poll 0", g.paced_ns, "gets/s");
    latency(g.paced_ns_p50, g.paced_ns_p99);
    line("plain bare server", g.paced_bare, "gets/s");
    latency(g.paced_bare_p50, g.paced_bare_p99);
  }
  line("disk flush (4 KiB + fdatasync)", g.flush, "us");
  if (section("cached gets through a connected access point (medians of alternating rounds; CPU in ns)",
              g.cached_asking)) {
    line("asking whether the stream of changes holds", g.cached_asking, "ns/get");
    line("trusting the records forever", g.cached_trusting, "ns/get");
    std::printf("  %-44s %9.2f x\n", "asking / trusting", g.cached_asking.value / g.cached_trusting.value);
  }

  struct Ratio {
    const char* what;
    double ratio;
    const char* target;
    bool met;
    const char* note;
  };
  const double r1 = g.paired_ratio, r2 = g.tput_ratio_fair, r3 = g.paired_set_ratio, r4 = g.paced_ratio;
  const Ratio ratios[] = {
      {"get / bare round trip (median of rounds)", r1, "<= 1.3", r1 <= 1.3, ""},
      {"get throughput / fair bare throughput", r2, ">= 0.7", r2 >= 0.7,
       g.fair ? "" : "  (no fair bare server here: against the plain one)"},
      {"durable sets 50 / one client (median of rounds)", r3, ">= 10", r3 >= 10, ""},
      {"paced server CPU per get / plain bare's", r4, "<= 1.2", r4 <= 1.2, ""},
  };
  std::printf("Ratios:\n");
  for (const Ratio& l : ratios) {
    if (l.ratio > 0)
      std::printf("  %-48s %6.2f  (target %s: %s)%s\n", l.what, l.ratio, l.target, l.met ? "met" : "MISSED", l.note);
    else
      std::printf("  %-48s    not measured\n", l.what);
  }
  if (g.fair && g.tput_ratio_plain > 0)
    std::printf("  %-48s %6.2f  (beside it)\n", "get throughput / plain bare throughput", g.tput_ratio_plain);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child_main(argc, argv);
  return run_benchmarks(argc, argv, print_summary);
}
