// What the benchmarks of the name server share: clocks and CPU meters, qx_nameserver run as a
// child on a free loopback port, a client of the library on its own access point, the
// installation they all see, blocking loopback sockets, child processes of the benchmark
// program itself, medians and percentiles, and the main program.
#ifndef QXNS_BENCH_COMMON_H
#define QXNS_BENCH_COMMON_H

#include <ns/nsaetimpl.h>
#include <ns/nsaetnames.h>

#include <qxp/address.h>
#include <qxp/oid.h>
#include <qxp/tcp_sap.h>

#include <sched.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// now_s: the steady clock in seconds; monotonic_ns: CLOCK_MONOTONIC in nanoseconds, which the
// processes of one machine share.
double now_s();
std::int64_t monotonic_ns();

Address paddr(const char* text);

// ---------------------------------------------------------------------------------------------
// CPU time.

// process_cpu_s: the CPU time (user + system) process `pid` has used so far, in seconds, read
// from its process CPU clock: the sum over all its threads, those that have ended included, in
// nanoseconds (the utime and stime of /proc/PID/stat count the same time in clock ticks).
// io_uring's workers and polling threads are threads of the process that made the ring, so
// they are in it; a sum over /proc/PID/task/*/stat would lose the workers that exit while idle.
// -1 when it cannot be read.
double process_cpu_s(pid_t pid);
// own_cpu_s: this process's CPU time (user + system) so far, from its rusage.
double own_cpu_s();

// Cost: a figure, and the server's and the clients' CPU per request it took, in microseconds
// (server_us below 0: there is no server).
struct Cost {
  double value = 0, server_us = 0, client_us = 0;
};

// CpuMeter: the CPU a server process and this process use from its construction on.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t server) : server_(server), server0_(process_cpu_s(server)), own0_(own_cpu_s()) {}
  double server_s() const {
    const double now = process_cpu_s(server_);
    return now < 0 || server0_ < 0 ? 0 : now - server0_;
  }
  double own_s() const { return own_cpu_s() - own0_; }
  // cost: `value` with the CPU spent so far spread over `requests`.
  Cost cost(double value, double requests) const {
    return requests > 0 ? Cost{value, server_s() * 1e6 / requests, own_s() * 1e6 / requests} : Cost{value, 0, 0};
  }

 private:
  pid_t server_;
  double server0_, own0_;
};

// ---------------------------------------------------------------------------------------------
// Child processes.

// confine: the calling process (a child before it serves or execs) runs on `cpus` only.
void confine(const cpu_set_t* cpus);
// stop_child: ends a child process this program started, by the pid recorded for it: `sig`,
// then, when it has not ended within `grace_ms`, SIGKILL. Nothing for a pid that is not above 1.
void stop_child(pid_t pid, int sig, int grace_ms = 10000);
// spawn_self: this program run again as `name` with `args`, its standard input and output
// `in` and `out` (left as they are when negative), on `cpus` when given. The pid, or -1.
pid_t spawn_self(const char* name, const std::vector<std::string>& args, int in, int out,
                 const cpu_set_t* cpus = nullptr);

// LineReader: the lines a child writes on a pipe.
class LineReader {
 public:
  explicit LineReader(int fd = -1) : fd_(fd) {}
  // next: the next line, without its end; false at the end of the input, on an error, or when
  // no whole line came within `timeout_ms`.
  bool next(std::string& line, int timeout_ms);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buf_;  // read, not yet taken as lines
};

// Child: a child process of this program, with a pipe to its standard input (`to`) and one
// from its standard output, read as lines.
struct Child {
  pid_t pid = -1;
  int to = -1;
  LineReader out;
};
// start_child: spawn_self with those pipes; false, nothing left open, when it cannot start.
bool start_child(const char* name, const std::vector<std::string>& args, const cpu_set_t* cpus, Child& c);
// end_child: closes both pipes (the end of its input ends a child that reads it to its end)
// and stops the child with `sig` (stop_child).
void end_child(Child& c, int sig = SIGKILL, int grace_ms = 10000);

// ---------------------------------------------------------------------------------------------
// Blocking loopback sockets.

bool write_all(int fd, const char* p, std::size_t n);
bool read_all(int fd, char* p, std::size_t n);
void nodelay(int fd);
// connect_loopback: a blocking connection to 127.0.0.1:port with TCP_NODELAY; -1 on failure.
int connect_loopback(unsigned port);

// ---------------------------------------------------------------------------------------------
// qx_nameserver in a child process, with its database in a temporary directory (TMPDIR), two
// writing threads polling for `send_poll_ms` (0: woken for the writes), on `cpus` when given,
// given `extra` options after those. port() is 0 when it did not say it serves within 15 s. The
// server gets SIGKILL should this process die without stopping it.

class NsServer {
 public:
  explicit NsServer(unsigned send_poll_ms, const cpu_set_t* cpus = nullptr,
                    const std::vector<std::string>& extra = {});
  ~NsServer();
  NsServer(const NsServer&) = delete;
  NsServer& operator=(const NsServer&) = delete;
  pid_t pid() const { return pid_; }
  unsigned port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // ended: how the server ended ("exited with 1", "killed by signal 11"), without reaping it;
  // empty while it runs.
  std::string ended() const;

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
  std::string dir_;
};

// ---------------------------------------------------------------------------------------------
// A client of the library: its own access point and facade.

// BenchSAP: the access point of the benchmark's clients. `trusting` makes it vouch for its
// stream of changes always, without looking, as the entry cache took for granted before it asked.
struct BenchSAP : TcpSAP {
  explicit BenchSAP(const Settings& s) : TcpSAP(s) {}
  Coherence coherence() override { return trusting ? Coherence() : TcpSAP::coherence(); }
  bool trusting = false;
};

// NsClient: the library's start-up (AETNames::init) on a BenchSAP reaching `address`; ok tells
// whether it succeeded.
struct NsClient {
  explicit NsClient(const std::string& address);
  // The implementation init() made belongs to this client: the library's handle lets go of it,
  // and it goes, so that the next client of this process starts afresh.
  ~NsClient();
  NsClient(const NsClient&) = delete;
  NsClient& operator=(const NsClient&) = delete;
  // get_miss: a get that the entry cache cannot answer: the record the last get made is
  // dropped first.
  bool get_miss(const Oid& aet) {
    drop(aet);
    return get(aet);
  }
  // drop: the cached record of `aet` goes, so that the next get of it misses.
  void drop(const Oid& aet);
  bool get(const Oid& aet);
  // set: stores entity address 127.0.0.1:(1 + i % 60000) under `aet`.
  bool set(const Oid& aet, long i, AETNames::PersistType vola = AETNames::persistent);

  BenchSAP sap;
  AETNames names;
  bool ok = false;
};

// set_installation: the installation of the benchmark: host 127.0.0.1, version 2.40, for the
// server and every client (children inherit it).
void set_installation();

// ---------------------------------------------------------------------------------------------
// Figures.

double median(std::vector<double> v);
// percentile: the value below which a fraction `p` of `v` lies.
double percentile(std::vector<double> v, double p);

// run_benchmarks: the main program of a benchmark, once it is not a child: the installation
// set, SIGPIPE ignored, the benchmarks that the arguments select run, then `summary`.
int run_benchmarks(int argc, char** argv, void (*summary)());

}  // namespace bench

#endif  // QXNS_BENCH_COMMON_H
