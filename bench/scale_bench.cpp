// scale_bench: qx_nameserver with many clients connected at once, with what every figure costs
// in CPU.
//
// qx_nameserver is the real binary, started as a child on a free loopback port with its
// database in a temporary directory (bench_common.h), given --max-clients above the clients of
// the measure and --max-entries above the entries it is filled with. The measures:
//   BM_FanOut/clients:N/watch:W  a "crowd" child (this program with --crowd) holds N raw
//       connections (N = 100, 1000, 5000, 10000), in five threads. With W = 0 each connection
//       gets its own 10 titles and one title shared by all (a get makes the server notify the
//       client of the title's changes); with W = 1 each sends the watch action instead (every
//       client hears every change). Then the connections only read. One writer, a client of
//       the library in this process, sets titles picked at random (uniformly) among all the
//       crowd's titles, the shared one among them, one set at a time, for 3 s and 200 sets at least
//       (20 s and 20,000 sets at most): volatile sets, so that the figures are the server's
//       and not the disk's.
//       The crowd notes for every change (told by the revision [4] its notification carries)
//       how many connections read it and when the last of them did; each must have reached
//       exactly the connections that asked about its title (all N when watching), or the
//       measure fails and says what came. Figures: sets per second; the time from the
//       writer's answer to the last interested connection's read (CLOCK_MONOTONIC, shared by
//       the processes), p50 and p99, over all sets and over those of the shared title (few,
//       when any: the watching rows are the measure of a change that every client hears); the
//       server's, the writer's and the crowd's CPU per set.
//   BM_StartupStorm/entries:E    1,000 client processes (this program with --startup) are
//       started, and once all are waiting they are let go at once: each runs the library's
//       start-up (AETNames::init on a TcpSAP, as a platform application does) and says how
//       long it took and whether it succeeded, against a server holding E = 10,000 and
//       1,000,000 entries. Figures: the storm's wall time, the start-ups' p50 and p99, the
//       failures, the server's and the clients' CPU per start-up, and the listen queue
//       overflows and drops of the system meanwhile (TcpExt ListenOverflows and ListenDrops
//       of /proc/net/netstat, which count every listener of the machine).
//   BM_Lists/entries:E           a server holding E = 10,000, 100,000 and 1,000,000 entries
//       laid out as H hosts x K instances of the data server (H = K, the rest on other hosts
//       under another registry id), so that a host prefix matches K titles and a suffix
//       2.40.16.k matches H titles. Rounds of one list by prefix and one by suffix, the order
//       turning, over one raw connection; each list's time, server CPU and client CPU, their
//       medians, and the median of the rounds' ratios suffix / prefix.
// Fills are unconfirmed volatile sets in bursts over one raw connection (kBurst sets, then a
// get whose answer comes once the burst is applied: the server answers a client's read after
// its writes), checked by a get and a list at the end.
//
// CPUs. Where this process may use at least eight, the server runs on two of them, the crowd
// (or the storm's clients, which get every other one) on five others, and the writer or the
// lister (this process) on another; the summary says which.
#include "bench_common.h"

#include <ns/nsaetimpl.h>
#include <ns/nsaetnames.h>
#include <ns/nsutils.h>

#include <qxp/asn1.h>
#include <qxp/ber_cursor.h>
#include <qxp/cmip_pdu.h>
#include <qxp/message.h>
#include <qxp/ns_object.h>
#include <qxp/oid.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace bench;

const char* const kArc = "1.3.6.1.4.1.99917.2.2.2.14";
constexpr int kOwnTitles = 10;          // per crowd connection
constexpr int kCrowdThreads = 5;
constexpr int kConnectWindow = 64;      // connections of a crowd thread being set up at once
// The writer's run, per measure: kSetSeconds and at least kMinSets sets, but at most
// kMaxSetSeconds and kMaxSets sets.
constexpr double kSetSeconds = 3.0, kMaxSetSeconds = 20.0;
constexpr long kMinSets = 200, kMaxSets = 20000;
constexpr int kStormClients = 1000;
constexpr int kBurst = 1000;            // unconfirmed sets before a get, within max_outstanding
constexpr int kListRounds = 201;

// ---------------------------------------------------------------------------------------------
// Titles.

// crowd_title: title `index` of a crowd of `clients`: connection c's own titles are c * 10 to
// c * 10 + 9 (host 10.1.c/256.c%256, instances 0 to 9), and clients * 10 is the shared one.
Oid crowd_title(long index, long clients) {
  if (index >= clients * kOwnTitles) return Oid((std::string(kArc) + ".10.0.0.1.2.40.16.0").c_str());
  const long c = index / kOwnTitles;
  char text[128];
  std::snprintf(text, sizeof text, "%s.10.1.%ld.%ld.2.40.16.%ld", kArc, c / 256, c % 256, index % kOwnTitles);
  return Oid(text);
}

// Grid: how a fill lays out its entries: hosts x instances titles of the data server
// (registry id 16, instances 0 to instances - 1) on hosts 10.2.h/256.h%256, and `filler`
// titles under registry id 17 on hosts 10.3.*, which no list of the grid matches.
struct Grid {
  long hosts = 0, instances = 0, filler = 0;
  long entries() const { return hosts * instances + filler; }
};

Grid grid_for(long entries) {
  Grid g;
  g.hosts = g.instances = static_cast<long>(std::sqrt(static_cast<double>(entries)));
  while (g.hosts * g.instances > entries) g.hosts = --g.instances;
  g.filler = entries - g.hosts * g.instances;
  return g;
}

std::string grid_host(long h) {
  return std::string(kArc) + ".10.2." + std::to_string(h / 256) + "." + std::to_string(h % 256);
}
Oid grid_title(long h, long k) { return Oid((grid_host(h) + ".2.40.16." + std::to_string(k)).c_str()); }
Oid grid_suffix(long k) { return Oid(("2.40.16." + std::to_string(k)).c_str()); }
Oid filler_title(long f) {
  return Oid((std::string(kArc) + ".10.3." + std::to_string(f / 256) + "." + std::to_string(f % 256) + ".2.40.17.0").c_str());
}

// ---------------------------------------------------------------------------------------------
// Raw requests and PDUs.

// request: the PDU of an M-ACTION invoke of `action` on the name-service object.
DataUnit request(I32 id, ns_object::Action action, const Asn1Value& info, bool confirmed = true) {
  MessagePtr m(Message::new_message(MT_ACTION));
  m->kind = MK_REQUEST;
  m->invoke_id = id;
  m->unconfirmed = confirmed ? 0 : 1;
  m->object_class = ns_object::object_class();
  m->object_instance = ns_object::object_instance();
  m->action_type = ns_object::action_type(action);
  m->action_info = info;
  DataUnit pdu;
  cmip_encode(*m, pdu);
  return pdu;
}

// constructed: a constructed value of `tag` holding `parts`.
Asn1Value constructed(const Asn1Tag& tag, std::initializer_list<Asn1Value> parts) {
  Asn1Value v;
  v.start_construct(tag);
  for (const Asn1Value& p : parts) v.add_component(p);
  return v;
}
Asn1Value oid_value(const Oid& oid) {
  Asn1Value v;
  v.encode_oid(TAG_OID, oid);
  return v;
}

// title_arg: SEQUENCE { OID title }, the argument of a get.
Asn1Value title_arg(const Oid& title) { return constructed(TAG_SEQ, {oid_value(title)}); }

// set_arg: SEQUENCE { OID title, INTEGER vola, GraphicString value }.
Asn1Value set_arg(const Oid& title, I32 vola, const DataUnit& value) {
  Asn1Value v, s;
  v.encode_int(TAG_INT, vola);
  s.encode_octets(TAG_GRAPHSTR, value);
  return constructed(TAG_SEQ, {oid_value(title), v, s});
}

// list_arg: [11] { [0] { OID } } for a prefix, [11] { [2] { OID } } for a suffix.
Asn1Value list_arg(const Oid& pattern, bool suffix) {
  return constructed(Asn1Tag(ASN1_CONTEXT, 11), {constructed(Asn1Tag(ASN1_CONTEXT, suffix ? 2 : 0), {oid_value(pattern)})});
}

std::string bytes_of(const DataUnit& d) { return std::string(reinterpret_cast<const char*>(d.bytes()), d.size()); }

// oid_key: the encoding of `title` as an OID, as a notification carries it.
std::string oid_key(const Oid& title) { return bytes_of(oid_value(title).encoding()); }

// pdu_size: the size of the PDU that the `n` bytes at `p` begin with, header included; 0 while
// it has not all come; SIZE_MAX when the bytes cannot begin a PDU (an indefinite outer length,
// or a length that cannot be read).
std::size_t pdu_size(const unsigned char* p, std::size_t n) {
  BerCursor c(reinterpret_cast<const Octet*>(p), n);
  BerHeader h;
  const Asn1Error e = c.read_header(h);
  if (e == Asn1Error::truncated || e == Asn1Error::empty_input) return 0;
  if (e != Asn1Error::none || h.indefinite) return SIZE_MAX;
  return n - h.header_len >= h.content_len ? h.header_len + h.content_len : 0;
}

// Change: what a change notification says: its revision and the encoding of its title.
struct Change {
  std::uint64_t revision = 0;
  std::string title;
};

// read_change: the change an event report (ROIV of an M-EVENT-REPORT) carries, read from its
// event information ([8] { SET { SEQUENCE { OID, [1] { OID title ... }, [2] {...} }, [4]
// revision } }). False for any other PDU.
bool read_change(const DataUnit& pdu, Change& out) {
  Asn1Value roiv, c, arg, info, set, change, old_entry, title;
  if (!Asn1Value::parse(pdu, roiv) || roiv.tag() != Asn1Tag(ASN1_CONTEXT, 1) || !roiv.first_component(c) ||
      !roiv.next_component(c, c) || !roiv.next_component(c, arg) || !arg.first_component(info))
    return false;
  while (!info.empty() && info.tag() != Asn1Tag(ASN1_CONTEXT, 8))
    if (!arg.next_component(info, info)) return false;
  if (info.empty() || !ns_object::revision_of(info, out.revision) || !info.first_component(set) ||
      !set.first_component(change) || !change.first_component(c) || !change.next_component(c, old_entry) ||
      !old_entry.first_component(title) || title.tag() != TAG_OID)
    return false;
  out.title = bytes_of(title.encoding());
  return true;
}

// RawConn: one blocking connection to the server that speaks PDUs.
class RawConn {
 public:
  explicit RawConn(unsigned port) : fd_(connect_loopback(port)) {}
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes) { return fd_ >= 0 && write_all(fd_, bytes.data(), bytes.size()); }
  bool send(const DataUnit& pdu) { return send(bytes_of(pdu)); }
  // next_pdu: the next PDU the server sends, within `timeout_ms`.
  bool next_pdu(DataUnit& pdu, int timeout_ms) {
    const std::int64_t deadline = monotonic_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
    char chunk[65536];
    while (true) {
      const std::size_t n = pdu_size(reinterpret_cast<const unsigned char*>(in_.data()), in_.size());
      if (n == SIZE_MAX) return false;
      if (n > 0) {
        pdu = DataUnit(n, in_.data());
        in_.erase(0, n);
        return true;
      }
      const std::int64_t left_ms = (deadline - monotonic_ns()) / 1000000;
      struct pollfd pf = {fd_, POLLIN, 0};
      if (fd_ < 0 || left_ms <= 0 || ::poll(&pf, 1, static_cast<int>(left_ms)) <= 0) return false;
      const ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
      if (r <= 0) return false;
      in_.append(chunk, static_cast<std::size_t>(r));
    }
  }
  // answer: the answer to invoke `id`, decoded; what comes before it is passed over. Null when
  // none came within `timeout_ms` or it cannot be read.
  MessagePtr answer(I32 id, int timeout_ms) {
    DataUnit pdu;
    while (next_pdu(pdu, timeout_ms)) {
      Message* m = nullptr;
      if (!cmip_decode(pdu, m)) return nullptr;
      MessagePtr msg(m);
      if (msg->kind != MK_REQUEST && msg->invoke_id == id) return msg;
    }
    return nullptr;
  }

 private:
  int fd_;
  std::string in_;
};

// list_count: the titles of a list answer's reply ([0] { SET { ... } }); -1 for any other.
long list_count(const Message& m) {
  Asn1Value set;
  if (m.kind != MK_RESULT || m.reply_info.tag() != Asn1Tag(ASN1_CONTEXT, 0) || !m.reply_info.first_component(set))
    return -1;
  return set.count_components();
}

// fill: `g`'s entries, volatile, into the server at `port`, in bursts of kBurst unconfirmed
// sets closed by a get of the burst's last title, then checked: the last title found and the
// last host's list of g.instances titles. False with the reason.
bool fill(unsigned port, const Grid& g, std::string* why) {
  auto fail = [why](const std::string& reason) {
    *why = reason;
    return false;
  };
  RawConn conn(port);
  if (!conn.ok()) return fail("cannot connect to fill");
  Asn1Value entry;
  AETCache::encode(entry, paddr("10.0.0.7:5581"), Address(), KVTGlobals::null_dus);
  const DataUnit value = entry.encoding();
  I32 id = 0;
  std::string burst;
  long in_burst = 0;
  const long total = g.entries();
  Oid last;
  for (long i = 0; i < total; ++i) {
    last = i < g.hosts * g.instances ? grid_title(i / g.instances, i % g.instances) : filler_title(i - g.hosts * g.instances);
    burst += bytes_of(request(++id, ns_object::set, set_arg(last, AETNames::volatile_entry, value), false));
    if (++in_burst < kBurst && i + 1 < total) continue;
    const I32 closer = ++id;
    burst += bytes_of(request(closer, ns_object::get, title_arg(last)));
    MessagePtr m;
    if (!conn.send(burst) || !(m = conn.answer(closer, 30000)) || m->kind != MK_RESULT ||
        m->reply_info.tag() != Asn1Tag(ASN1_CONTEXT, 0))
      return fail("a burst of the fill was not applied (entry " + std::to_string(i) + ")");
    burst.clear();
    in_burst = 0;
  }
  const I32 list_id = ++id;
  MessagePtr m;
  if (!conn.send(request(list_id, ns_object::list, list_arg(Oid(grid_host(g.hosts - 1).c_str()), false))) ||
      !(m = conn.answer(list_id, 30000)) || list_count(*m) != g.instances)
    return fail("the filled entries do not list as laid out");
  return true;
}

// raise_nofile: the soft limit of open files raised to the hard one.
void raise_nofile() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// ---------------------------------------------------------------------------------------------
// CPUs.

// Pins: the CPUs of a measure, where this process may use at least eight: the server on the
// first two, the crowd on the next five, this process (the writer, the lister) on the one
// after; the storm's clients on every CPU but the server's. pin_self() puts this process on
// its CPU until the Pins go.
class Pins {
 public:
  Pins() {
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) cpus_.push_back(cpu);
    ok_ = cpus_.size() >= 8;
    server_ = set_of(0, 2);
    crowd_ = set_of(2, 7);
    self_ = set_of(7, 8);
    others_ = set_of(2, cpus_.size());
  }
  ~Pins() {
    if (pinned_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  Pins(const Pins&) = delete;
  Pins& operator=(const Pins&) = delete;
  bool ok() const { return ok_; }
  std::size_t count() const { return cpus_.size(); }
  const cpu_set_t* server() const { return ok_ ? &server_ : nullptr; }
  const cpu_set_t* crowd() const { return ok_ ? &crowd_ : nullptr; }
  const cpu_set_t* others() const { return ok_ ? &others_ : nullptr; }
  void pin_self() {
    if (ok_ && ::sched_setaffinity(0, sizeof self_, &self_) == 0) pinned_ = true;
  }
  // cpus: the CPUs numbered from..to-1 among those of this process, as text ("2-6").
  std::string cpus(std::size_t from, std::size_t to) const {
    if (!ok_) return "";
    const std::string a = std::to_string(cpus_[from]), b = std::to_string(cpus_[to - 1]);
    return to - from == 1 ? a : a + "-" + b;
  }

 private:
  cpu_set_t set_of(std::size_t from, std::size_t to) const {
    cpu_set_t s;
    CPU_ZERO(&s);
    for (std::size_t i = from; i < to && i < cpus_.size(); ++i) CPU_SET(cpus_[i], &s);
    return s;
  }
  cpu_set_t saved_, server_, crowd_, self_, others_;
  std::vector<int> cpus_;
  bool ok_ = false, pinned_ = false;
};

// ---------------------------------------------------------------------------------------------
// The crowd: this program with --crowd PORT CLIENTS MODE (get or watch). It holds CLIENTS
// connections in kCrowdThreads threads and says "ready" once each has had the answers to its
// requests (or "failed REASON"). Then, on standard input, "go" starts the count of its CPU
// (answered "going"), and "expect E" makes it wait (30 s at most) until E notifications have
// been read, then tell for every change "r REVISION TITLE COUNT LAST_NS" (the title's index,
// -1 for one it does not know; how many connections read it; when the last did) and last
// "end NOTIFICATIONS UNEXPECTED CLOSED CPU_NS": the notifications read, those read by a
// connection that did not ask about their title, the connections the server closed, and the
// crowd's CPU since "go". It ends at the end of its input.

// Heard: what the crowd read of one change.
struct Heard {
  long title = -1;
  long count = 0;
  std::int64_t last_ns = 0;
};

struct Crowd {
  unsigned port = 0;
  long clients = 0;
  bool watch = false;
  std::unordered_map<std::string, long> titles;  // title's encoding -> index; read-only
  std::vector<std::string> hello;                // each connection's requests; read-only
  int answers = 0;                               // the answers each connection waits for
  std::atomic<long> ready{0}, failed{0}, notes{0};
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards why
  std::string why;
  void fail(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mu);
    if (why.empty()) why = reason;
    ++failed;
  }
};

// CrowdThread: the connections c with c % kCrowdThreads == index, on one epoll set.
class CrowdThread {
 public:
  CrowdThread(Crowd& crowd, int index) : crowd_(crowd) {
    for (long c = index; c < crowd.clients; c += kCrowdThreads) {
      conns_.emplace_back();
      conns_.back().index = c;
    }
  }
  void run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return crowd_.fail("epoll_create1");
    std::vector<char> buf(256 * 1024);
    struct epoll_event events[256];
    std::size_t next = 0;
    while (!crowd_.stop.load(std::memory_order_relaxed)) {
      while (setting_up_ < kConnectWindow && next < conns_.size()) start(conns_[next++]);
      const int n = ::epoll_wait(ep_, events, 256, 20);
      for (int i = 0; i < n; ++i) {
        Conn& c = *static_cast<Conn*>(events[i].data.ptr);
        if (c.fd < 0) continue;
        if (c.state == Conn::connecting)
          connected(c);
        else
          read(c, buf);
      }
    }
    for (Conn& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    ::close(ep_);
  }
  const std::map<std::uint64_t, Heard>& heard() const { return heard_; }
  long unexpected() const { return unexpected_; }
  long closed() const { return closed_; }

 private:
  struct Conn {
    long index = 0;
    int fd = -1;
    enum { idle, connecting, answering, ready } state = idle;
    int answers = 0;
    std::string in;
  };

  void start(Conn& c) {
    ++setting_up_;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u_short>(crowd_.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.fd < 0) return crowd_.fail(std::string("socket: ") + std::strerror(errno));
    const int r = ::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r != 0 && errno != EINPROGRESS) return crowd_.fail(std::string("connect: ") + std::strerror(errno));
    struct epoll_event ev {};
    ev.events = EPOLLOUT;
    ev.data.ptr = &c;
    c.state = Conn::connecting;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0) crowd_.fail("epoll_ctl");
  }

  void connected(Conn& c) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      return crowd_.fail(std::string("connect: ") + std::strerror(err));
    const std::string& hello = crowd_.hello[static_cast<std::size_t>(c.index)];
    if (::send(c.fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
      return crowd_.fail("the requests did not go out at once");
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    c.state = Conn::answering;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void read(Conn& c, std::vector<char>& buf) {
    while (true) {
      const ssize_t r = ::recv(c.fd, buf.data(), buf.size(), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) return;
      if (r <= 0) {
        ++closed_;
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
        if (c.state != Conn::ready) crowd_.fail("the server closed a connection being set up");
        return;
      }
      const std::int64_t now = monotonic_ns();
      c.in.append(buf.data(), static_cast<std::size_t>(r));
      std::size_t at = 0, n;
      while ((n = pdu_size(reinterpret_cast<const unsigned char*>(c.in.data()) + at, c.in.size() - at)) != 0) {
        if (n == SIZE_MAX) return crowd_.fail("the server sent what is not a PDU");
        take(c, DataUnit(n, c.in.data() + at), now);
        at += n;
      }
      c.in.erase(0, at);
    }
  }

  void take(Conn& c, const DataUnit& pdu, std::int64_t now) {
    Change ch;
    if (read_change(pdu, ch)) {
      crowd_.notes.fetch_add(1, std::memory_order_relaxed);
      Heard& h = heard_[ch.revision];
      const auto it = crowd_.titles.find(ch.title);
      const long title = it == crowd_.titles.end() ? -1 : it->second;
      h.title = title;
      ++h.count;
      h.last_ns = std::max(h.last_ns, now);
      const long own = crowd_.clients * kOwnTitles;
      if (title < 0 || (!crowd_.watch && title < own && title / kOwnTitles != c.index)) ++unexpected_;
      return;
    }
    if (pdu.size() > 0 && pdu[0] == 0xa2 && c.state == Conn::answering) {
      if (++c.answers == crowd_.answers) {
        c.state = Conn::ready;
        --setting_up_;
        ++crowd_.ready;
      }
      return;
    }
    crowd_.fail("the server sent an error, a reject or an answer not asked for");
  }

  Crowd& crowd_;
  std::vector<Conn> conns_;
  int ep_ = -1;
  int setting_up_ = 0;
  std::map<std::uint64_t, Heard> heard_;
  long unexpected_ = 0, closed_ = 0;
};

int crowd_main(int argc, char** argv) {
  if (argc != 5) return 2;
  raise_nofile();
  Crowd crowd;
  crowd.port = static_cast<unsigned>(std::atoi(argv[2]));
  crowd.clients = std::atol(argv[3]);
  crowd.watch = std::strcmp(argv[4], "watch") == 0;
  crowd.answers = crowd.watch ? 1 : kOwnTitles + 1;
  for (long t = 0; t <= crowd.clients * kOwnTitles; ++t) crowd.titles[oid_key(crowd_title(t, crowd.clients))] = t;
  Asn1Value null;
  null.encode_null();
  for (long c = 0; c < crowd.clients; ++c) {
    std::string hello;
    if (crowd.watch) {
      hello = bytes_of(request(1, ns_object::watch, null));
    } else {
      for (int j = 0; j < kOwnTitles; ++j)
        hello += bytes_of(request(j + 1, ns_object::get, title_arg(crowd_title(c * kOwnTitles + j, crowd.clients))));
      hello += bytes_of(request(kOwnTitles + 1, ns_object::get, title_arg(crowd_title(crowd.clients * kOwnTitles, crowd.clients))));
    }
    crowd.hello.push_back(std::move(hello));
  }
  std::vector<std::unique_ptr<CrowdThread>> parts;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCrowdThreads; ++i) parts.emplace_back(new CrowdThread(crowd, i));
  for (auto& p : parts) threads.emplace_back([&p] { p->run(); });
  const std::int64_t set_up_by = monotonic_ns() + 120 * 1000000000LL;
  while (crowd.ready < crowd.clients && crowd.failed == 0 && monotonic_ns() < set_up_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (crowd.ready == crowd.clients) {
    std::printf("ready\n");
  } else {
    std::lock_guard<std::mutex> lock(crowd.mu);
    std::printf("failed %ld of %ld connections set up: %s\n", crowd.ready.load(), crowd.clients,
                crowd.why.empty() ? "not within 120 s" : crowd.why.c_str());
  }
  std::fflush(stdout);
  LineReader in(STDIN_FILENO);
  std::string line;
  double cpu0 = own_cpu_s();
  while (crowd.ready == crowd.clients && in.next(line, 600000)) {
    if (line == "go") {
      cpu0 = own_cpu_s();
      std::printf("going\n");
      std::fflush(stdout);
      continue;
    }
    if (line.compare(0, 7, "expect ") != 0) break;
    const long expect = std::atol(line.c_str() + 7);
    const std::int64_t by = monotonic_ns() + 30 * 1000000000LL;
    while (crowd.notes < expect && monotonic_ns() < by) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double cpu = own_cpu_s() - cpu0;
    crowd.stop = true;
    for (std::thread& t : threads) t.join();
    threads.clear();
    std::map<std::uint64_t, Heard> all;
    long unexpected = 0, closed = 0;
    for (const auto& p : parts) {
      for (const auto& [rev, h] : p->heard()) {
        Heard& a = all[rev];
        a.title = h.title;
        a.count += h.count;
        a.last_ns = std::max(a.last_ns, h.last_ns);
      }
      unexpected += p->unexpected();
      closed += p->closed();
    }
    for (const auto& [rev, h] : all)
      std::printf("r %llu %ld %ld %lld\n", static_cast<unsigned long long>(rev), h.title, h.count,
                  static_cast<long long>(h.last_ns));
    std::printf("end %ld %ld %ld %lld\n", crowd.notes.load(), unexpected, closed, static_cast<long long>(cpu * 1e9));
    std::fflush(stdout);
    break;
  }
  crowd.stop = true;
  for (std::thread& t : threads) t.join();
  while (in.next(line, 600000)) {
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// A start-up of the storm: this program with --startup ADDRESS. It says "ready", waits for the
// end of its input (the storm's start, 300 s at most), runs the library's start-up and says
// "done OK START_NS END_NS CPU_NS" (OK 1 when it succeeded; CLOCK_MONOTONIC; its CPU).

int startup_main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  struct pollfd pf = {STDIN_FILENO, POLLIN, 0};
  char c;
  if (::poll(&pf, 1, 300000) <= 0 || ::read(STDIN_FILENO, &c, 1) != 0) return 3;
  const std::int64_t start = monotonic_ns();
  const double cpu0 = own_cpu_s();
  NsClient client(argv[2]);
  const std::int64_t end = monotonic_ns();
  std::printf("done %d %lld %lld %lld\n", client.ok ? 1 : 0, static_cast<long long>(start), static_cast<long long>(end),
              static_cast<long long>((own_cpu_s() - cpu0) * 1e9));
  std::fflush(stdout);
  return client.ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// The figures, for the summary.

struct FanOut {
  long clients = 0;
  bool watch = false;
  long sets = 0, shared_sets = 0;
  double rate = 0;
  double p50_us = 0, p99_us = 0, shared_p50_us = 0, shared_p99_us = 0;
  double server_us = 0, writer_us = 0, crowd_us = 0;  // CPU per set
};
struct Storm {
  long entries = 0;
  long ok = 0, failed = 0;
  double wall_ms = 0, p50_ms = 0, p99_ms = 0;
  double server_us = 0, client_us = 0;  // CPU per start-up
  long overflows = -1, drops = -1;
};
struct ListSide {
  double us = 0, server_us = 0, client_us = 0;  // medians per list
};
struct Lists {
  long entries = 0;
  Grid grid;
  ListSide prefix, suffix;
  double ratio = 0;
};
struct Figures {
  std::string pinning;
  std::vector<FanOut> fanout;
  std::vector<Storm> storms;
  std::vector<Lists> lists;
} g;

std::string pinning(const Pins& pins) {
  if (!pins.ok())
    return "not pinned: this process may use " + std::to_string(pins.count()) + " CPUs, fewer than eight";
  return "server on CPUs " + pins.cpus(0, 2) + ", crowd on " + pins.cpus(2, 7) + ", writer and lister on " +
         pins.cpus(7, 8) + ", the storm's clients on " + pins.cpus(2, pins.count());
}

// skip: the measure ends with `why`, and how the server ended when it did.
void skip(benchmark::State& state, const NsServer& server, const std::string& why) {
  const std::string ended = server.ended();
  const std::string text = ended.empty() ? why : why + " (the name server " + ended + ")";
  state.SkipWithError(text.c_str());
}

// ---------------------------------------------------------------------------------------------
// BM_FanOut.

// Set: one set of the writer: the title's index and when its answer came.
struct Set {
  long title;
  std::int64_t answered_ns;
};

void BM_FanOut(benchmark::State& state) {
  const long clients = state.range(0);
  const bool watch = state.range(1) != 0;
  for (auto _ : state) {
    Pins pins;
    g.pinning = pinning(pins);
    NsServer server(0, pins.server(), {"--max-clients", std::to_string(clients + 64)});
    if (server.port() == 0) return skip(state, server, "name server not started");
    Child crowd;
    std::string line;
    if (!start_child("scale_bench", {"--crowd", std::to_string(server.port()), std::to_string(clients), watch ? "watch" : "get"},
                     pins.crowd(), crowd))
      return skip(state, server, "the crowd did not start");
    if (!crowd.out.next(line, 180000) || line != "ready") {
      end_child(crowd);
      return skip(state, server, "the crowd is not ready: " + line);
    }
    pins.pin_self();
    NsClient writer(server.address());
    std::vector<Oid> titles;
    for (long t = 0; t <= clients * kOwnTitles; ++t) titles.push_back(crowd_title(t, clients));
    const long shared = clients * kOwnTitles;
    if (!writer.ok || ::write(crowd.to, "go\n", 3) != 3 || !crowd.out.next(line, 10000) || line != "going") {
      end_child(crowd);
      return skip(state, server, "the writer or the crowd did not start");
    }
    std::mt19937 rng(static_cast<unsigned>(clients * 2 + watch));
    std::uniform_int_distribution<long> pick(0, shared);
    std::vector<Set> sets;
    long expect = 0;
    const CpuMeter cpu(server.pid());
    const double t0 = now_s();
    bool ok = true;
    auto more = [&](long k) {
      const double t = now_s() - t0;
      return k < kMaxSets && (t < kSetSeconds || (k < kMinSets && t < kMaxSetSeconds));
    };
    for (long k = 0; ok && more(k); ++k) {
      const long t = pick(rng);
      ok = writer.set(titles[static_cast<std::size_t>(t)], k, AETNames::volatile_entry);
      sets.push_back({t, monotonic_ns()});
      expect += watch || t == shared ? clients : 1;
    }
    const double secs = now_s() - t0, server_cpu = cpu.server_s(), writer_cpu = cpu.own_s();
    if (!ok) {
      end_child(crowd);
      return skip(state, server, "a set failed");
    }
    const std::string ask = "expect " + std::to_string(expect) + "\n";
    if (::write(crowd.to, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) ok = false;
    std::vector<std::pair<std::uint64_t, Heard>> heard;
    long notes = -1, unexpected = -1, closed = -1;
    long long crowd_ns = 0;
    while (ok && crowd.out.next(line, 60000)) {
      std::istringstream in(line);
      std::string word;
      in >> word;
      if (word == "r") {
        unsigned long long rev = 0;
        long long last = 0;
        Heard h;
        in >> rev >> h.title >> h.count >> last;
        h.last_ns = last;
        heard.emplace_back(rev, h);
        continue;
      }
      if (word == "end") in >> notes >> unexpected >> closed >> crowd_ns;
      break;
    }
    end_child(crowd);
    // Every set must have been heard, in order, by exactly the connections that asked about
    // its title, and by no other.
    std::string wrong;
    if (notes < 0)
      wrong = "the crowd did not report";
    else if (closed != 0 || unexpected != 0 || heard.size() != sets.size() || notes != expect)
      wrong = std::to_string(sets.size()) + " sets, " + std::to_string(expect) + " notifications due; the crowd read " +
              std::to_string(notes) + " of " + std::to_string(heard.size()) + " changes, " + std::to_string(unexpected) +
              " by a connection that did not ask, and the server closed " + std::to_string(closed) + " connections";
    std::vector<double> all_us, shared_us;
    for (std::size_t k = 0; wrong.empty() && k < sets.size(); ++k) {
      const Heard& h = heard[k].second;
      const long due = watch || sets[k].title == shared ? clients : 1;
      if (h.title != sets[k].title || h.count != due) {
        wrong = "set " + std::to_string(k) + " (title " + std::to_string(sets[k].title) + ") was heard as title " +
                std::to_string(h.title) + " by " + std::to_string(h.count) + " connections, not " + std::to_string(due);
        break;
      }
      const double us = static_cast<double>(h.last_ns - sets[k].answered_ns) * 1e-3;
      all_us.push_back(us);
      if (sets[k].title == shared) shared_us.push_back(us);
    }
    if (!wrong.empty()) {
      return skip(state, server, "wrong notifications: " + wrong);
    }
    const double n = static_cast<double>(sets.size());
    FanOut f;
    f.clients = clients;
    f.watch = watch;
    f.sets = static_cast<long>(sets.size());
    f.rate = n / secs;
    f.p50_us = percentile(all_us, 0.5);
    f.p99_us = percentile(all_us, 0.99);
    f.shared_sets = static_cast<long>(shared_us.size());
    f.shared_p50_us = percentile(shared_us, 0.5);
    f.shared_p99_us = percentile(shared_us, 0.99);
    f.server_us = server_cpu * 1e6 / n;
    f.writer_us = writer_cpu * 1e6 / n;
    f.crowd_us = static_cast<double>(crowd_ns) * 1e-3 / n;
    g.fanout.push_back(f);
    state.counters["sets_per_s"] = f.rate;
    state.counters["p50_us"] = f.p50_us;
    state.counters["p99_us"] = f.p99_us;
    state.counters["srv_us"] = f.server_us;
    state.counters["crowd_us"] = f.crowd_us;
  }
}
BENCHMARK(BM_FanOut)
    ->ArgNames({"clients", "watch"})
    ->ArgsProduct({{100, 1000, 5000, 10000}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// BM_StartupStorm.

// ListenCounters: TcpExt ListenOverflows and ListenDrops of /proc/net/netstat (-1: not read).
struct ListenCounters {
  long overflows = -1, drops = -1;
};

ListenCounters listen_counters() {
  std::ifstream f("/proc/net/netstat");
  std::string names, values;
  ListenCounters lc;
  while (std::getline(f, names) && std::getline(f, values)) {
    if (names.compare(0, 7, "TcpExt:") != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") lc.overflows = std::atol(value.c_str());
      if (name == "ListenDrops") lc.drops = std::atol(value.c_str());
    }
  }
  return lc;
}

void BM_StartupStorm(benchmark::State& state) {
  const long entries = state.range(0);
  for (auto _ : state) {
    Pins pins;
    g.pinning = pinning(pins);
    NsServer server(0, pins.server(),
                    {"--max-clients", std::to_string(kStormClients + 64), "--max-entries", std::to_string(entries + 64)});
    std::string why;
    if (server.port() == 0) return skip(state, server, "name server not started");
    if (!fill(server.port(), grid_for(entries), &why)) return skip(state, server, why);
    int go[2], said[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return skip(state, server, "pipe");
    if (::pipe2(said, O_CLOEXEC) != 0) {
      ::close(go[0]);
      ::close(go[1]);
      return skip(state, server, "pipe");
    }
    std::vector<pid_t> kids;
    for (int i = 0; i < kStormClients; ++i) {
      const pid_t pid = spawn_self("scale_bench", {"--startup", server.address()}, go[0], said[1], pins.others());
      if (pid > 1) kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(said[1]);
    LineReader lines(said[0]);
    std::string line;
    std::size_t ready = 0;
    while (ready < kids.size() && lines.next(line, 60000)) ready += line == "ready";
    const ListenCounters before = listen_counters();
    const CpuMeter cpu(server.pid());
    const std::int64_t t0 = monotonic_ns();
    ::close(go[1]);  // the end of their input lets them all go
    std::vector<double> ms;
    long failed = 0;
    double client_cpu = 0;
    std::int64_t last = t0;
    for (std::size_t done = 0; done < ready && lines.next(line, 120000);) {
      std::istringstream in(line);
      std::string word;
      int ok = 0;
      long long start = 0, end = 0, ns = 0;
      if (!(in >> word >> ok >> start >> end >> ns) || word != "done") continue;
      ++done;
      client_cpu += static_cast<double>(ns) * 1e-9;
      last = std::max<std::int64_t>(last, end);
      if (ok)
        ms.push_back(static_cast<double>(end - start) * 1e-6);
      else
        ++failed;
    }
    const double server_cpu = cpu.server_s();
    const ListenCounters after = listen_counters();
    ::close(said[0]);
    // The children have ended or end now; a child that still runs after 30 s in all is killed.
    const std::int64_t reap_by = monotonic_ns() + 30 * 1000000000LL;
    for (pid_t pid : kids) {
      while (::waitpid(pid, nullptr, WNOHANG) == 0 && monotonic_ns() < reap_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (::waitpid(pid, nullptr, WNOHANG) == 0) stop_child(pid, SIGKILL);
    }
    Storm s;
    s.entries = entries;
    s.ok = static_cast<long>(ms.size());
    s.failed = kStormClients - s.ok;
    s.wall_ms = static_cast<double>(last - t0) * 1e-6;
    s.p50_ms = percentile(ms, 0.5);
    s.p99_ms = percentile(ms, 0.99);
    const double started = static_cast<double>(s.ok + failed);
    s.server_us = started > 0 ? server_cpu * 1e6 / started : 0;
    s.client_us = started > 0 ? client_cpu * 1e6 / started : 0;
    if (before.overflows >= 0 && after.overflows >= 0) s.overflows = after.overflows - before.overflows;
    if (before.drops >= 0 && after.drops >= 0) s.drops = after.drops - before.drops;
    g.storms.push_back(s);
    state.counters["wall_ms"] = s.wall_ms;
    state.counters["p50_ms"] = s.p50_ms;
    state.counters["p99_ms"] = s.p99_ms;
    state.counters["failed"] = static_cast<double>(s.failed);
  }
}
BENCHMARK(BM_StartupStorm)
    ->ArgName("entries")
    ->Arg(10000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// BM_Lists.

// Timed: one list's time and the server's and this process's CPU over it, in microseconds.
struct Timed {
  double us = 0, server_us = 0, client_us = 0;
};

// timed_list: one list over `conn`, timed from its sending to the whole answer's arrival; its
// titles into `count` (-1 when the answer is not a list).
bool timed_list(RawConn& conn, pid_t server, I32 id, const Oid& pattern, bool suffix, Timed& t, long& count) {
  const DataUnit pdu = request(id, ns_object::list, list_arg(pattern, suffix));
  DataUnit got;
  const double srv0 = process_cpu_s(server), cli0 = own_cpu_s();
  const std::int64_t t0 = monotonic_ns();
  if (!conn.send(pdu) || !conn.next_pdu(got, 30000)) return false;
  const std::int64_t t1 = monotonic_ns();
  t = {static_cast<double>(t1 - t0) * 1e-3, (process_cpu_s(server) - srv0) * 1e6, (own_cpu_s() - cli0) * 1e6};
  Message* m = nullptr;
  if (!cmip_decode(got, m)) return false;
  MessagePtr msg(m);
  count = msg->invoke_id == id ? list_count(*msg) : -1;
  return true;
}

ListSide medians(const std::vector<Timed>& v) {
  std::vector<double> us, srv, cli;
  for (const Timed& t : v) {
    us.push_back(t.us);
    srv.push_back(t.server_us);
    cli.push_back(t.client_us);
  }
  return {median(us), median(srv), median(cli)};
}

void BM_Lists(benchmark::State& state) {
  const long entries = state.range(0);
  for (auto _ : state) {
    Pins pins;
    g.pinning = pinning(pins);
    NsServer server(0, pins.server(), {"--max-entries", std::to_string(entries + 64)});
    const Grid grid = grid_for(entries);
    std::string why;
    if (server.port() == 0) return skip(state, server, "name server not started");
    if (!fill(server.port(), grid, &why)) return skip(state, server, why);
    pins.pin_self();
    RawConn conn(server.port());
    std::mt19937 rng(static_cast<unsigned>(entries));
    std::uniform_int_distribution<long> host(0, grid.hosts - 1), id(0, grid.instances - 1);
    std::vector<Timed> prefix, suffix;
    std::vector<double> ratios;
    I32 invoke = 0;
    for (int r = 0; r < kListRounds; ++r) {
      const Oid by_host(grid_host(host(rng)).c_str()), by_id = grid_suffix(id(rng));
      Timed tp, ts;
      long np = -1, ns = -1;
      bool ok;
      if (r % 2 == 0)
        ok = timed_list(conn, server.pid(), ++invoke, by_host, false, tp, np) &&
             timed_list(conn, server.pid(), ++invoke, by_id, true, ts, ns);
      else
        ok = timed_list(conn, server.pid(), ++invoke, by_id, true, ts, ns) &&
             timed_list(conn, server.pid(), ++invoke, by_host, false, tp, np);
      if (!ok || np != grid.instances || ns != grid.hosts)
        return skip(state, server, "a list did not answer its " + std::to_string(grid.instances) + " titles");
      prefix.push_back(tp);
      suffix.push_back(ts);
      ratios.push_back(ts.us / tp.us);
    }
    Lists l;
    l.entries = entries;
    l.grid = grid;
    l.prefix = medians(prefix);
    l.suffix = medians(suffix);
    l.ratio = median(ratios);
    g.lists.push_back(l);
    state.counters["prefix_us"] = l.prefix.us;
    state.counters["suffix_us"] = l.suffix.us;
    state.counters["ratio"] = l.ratio;
  }
}
BENCHMARK(BM_Lists)
    ->ArgName("entries")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// The summary.

void print_summary() {
  std::printf("\nFigures (CPU in microseconds: the server's, all its threads, from its process CPU clock; the clients'\n"
              "from their rusage)\n");
  if (!g.pinning.empty()) std::printf("CPUs: %s\n", g.pinning.c_str());
  if (!g.fanout.empty()) {
    std::printf("fan-out: one writer's volatile sets, one at a time, for %.0f s and %ld sets at least (but at most %.0f s\n"
                "and %ld sets) per row, of titles picked at random among all the clients' (the shared one among them:\n"
                "its sets' latency when there were any); latency from the writer's answer to the\n"
                "last interested connection's read (the server holds a notification to a client with no write in\n"
                "its batch up to 2 ms); CPU per set\n",
                kSetSeconds, kMinSets, kMaxSetSeconds, kMaxSets);
    std::printf("  %7s %-8s %6s %8s %10s %10s %11s %11s %10s %10s %10s\n", "clients", "interest", "sets", "sets/s",
                "p50 us", "p99 us", "shared p50", "shared p99", "server us", "writer us", "crowd us");
    for (const FanOut& f : g.fanout) {
      char shared[64] = "          -           -";
      if (!f.watch && f.shared_sets > 0)
        std::snprintf(shared, sizeof shared, "%11.1f %11.1f", f.shared_p50_us, f.shared_p99_us);
      std::printf("  %7ld %-8s %6ld %8.0f %10.1f %10.1f %s %10.1f %10.1f %10.1f\n", f.clients,
                  f.watch ? "watch" : "11 gets", f.sets, f.rate, f.p50_us, f.p99_us, shared, f.server_us, f.writer_us,
                  f.crowd_us);
    }
  }
  if (!g.storms.empty()) {
    std::printf("start-up storm: %d client processes let go at once, each running the library's start-up; CPU\n"
                "per start-up; the listen queue overflows and drops of the whole system meanwhile\n",
                kStormClients);
    std::printf("  %9s %5s %6s %9s %8s %8s %10s %10s %9s %9s\n", "entries", "ok", "failed", "storm ms", "p50 ms",
                "p99 ms", "server us", "client us", "overflows", "drops");
    for (const Storm& s : g.storms)
      std::printf("  %9ld %5ld %6ld %9.1f %8.2f %8.2f %10.1f %10.1f %9ld %9ld\n", s.entries, s.ok, s.failed, s.wall_ms,
                  s.p50_ms, s.p99_ms, s.server_us, s.client_us, s.overflows, s.drops);
  }
  if (!g.lists.empty()) {
    std::printf("lists by prefix (a host: K titles) and by suffix (2.40.16.k: H titles) over one raw connection,\n"
                "medians of %d rounds: time, the server's and the client's CPU per list, in us\n",
                kListRounds);
    std::printf("  %9s %11s %7s | %9s %9s %9s | %9s %9s %9s | %13s\n", "entries", "H x K", "titles", "prefix",
                "server", "client", "suffix", "server", "client", "suffix/prefix");
    for (const Lists& l : g.lists) {
      const std::string hk = std::to_string(l.grid.hosts) + " x " + std::to_string(l.grid.instances);
      std::printf("  %9ld %11s %7ld | %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f | %13.2f\n", l.entries, hk.c_str(), l.grid.instances,
                  l.prefix.us, l.prefix.server_us, l.prefix.client_us, l.suffix.us, l.suffix.server_us,
                  l.suffix.client_us, l.ratio);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--crowd") == 0) return crowd_main(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--startup") == 0) return startup_main(argc, argv);
  return run_benchmarks(argc, argv, print_summary);
}
