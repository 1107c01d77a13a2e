// What the benchmarks of the name server share (bench_common.h).
#include "bench_common.h"

#include <ns/nsutils.h>

#include <qxp/exception.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

// Measures time and CPU, and runs the processes and connections that the benchmarks compare.
// Children are forked with their arguments laid out beforehand, confined to CPUs if asked, then
// replaced by exec. Their pipes or output file tell the parent when they are ready, and stop_child
// both ends and reaps them. NsServer must be up, with a nonzero port, before an NsClient is
// pointed at its address. run_benchmarks sets the environment first, because every child inherits
// it.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t monotonic_ns() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Address paddr(const char* text) {
  Address a;
  build_paddr_address(text, a);
  return a;
}

double process_cpu_s(pid_t pid) {
  clockid_t clock;
  struct timespec ts;
  // Pid 0 would select the caller's own clock, so pids not above 1 are refused. CpuMeter turns the
  // -1 into a cost of 0.
  if (pid <= 1 || ::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double own_cpu_s() {
  struct rusage ru;
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  // Seconds and microseconds are summed apart, and the microseconds may exceed a million: 1.7 s
  // user and 0.6 s system give 1 + 1300000e-6 = 2.3.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

void confine(const cpu_set_t* cpus) {
  // Pid 0 means the calling thread, and the mask survives exec. A refusal is ignored, leaving the
  // CPUs as they were.
  if (cpus != nullptr) ::sched_setaffinity(0, sizeof *cpus, cpus);
}

void stop_child(pid_t pid, int sig, int grace_ms) {
  // To kill(), -1 means every process it may signal and 0 the whole process group, so a pid left
  // by a failed fork must stop here.
  if (pid <= 1) return;
  ::kill(pid, sig);
  for (int waited = 0; sig != SIGKILL && waited < grace_ms; waited += 5) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    // Once the child is reaped, or is no longer ours to wait for, its pid may be reused, so no
    // further signal is sent.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (sig != SIGKILL) ::kill(pid, SIGKILL);
  // This blocking wait reaps the killed child, so no zombie stays behind.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

pid_t spawn_self(const char* name, const std::vector<std::string>& args, int in, int out, const cpu_set_t* cpus) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name));
  // These pointers borrow the strings of args, which must stay unchanged until the exec.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy, so a pipe end made with O_CLOEXEC survives as
    // standard input while its original closes at exec.
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    confine(cpus);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  return pid > 0 ? pid : -1;
}

bool LineReader::next(std::string& line, int timeout_ms) {
  // The deadline is fixed once, so neither interrupted polls nor a trickle of partial lines
  // extends the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char chunk[4096];
  std::size_t nl;
  // A whole line already buffered is returned without looking at the descriptor or the time left.
  while ((nl = buf_.find('\n')) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd pf = {fd_, POLLIN, 0};
    if (fd_ < 0 || left.count() <= 0) return false;
    const int p = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (p < 0 && errno == EINTR) continue;
    if (p <= 0) return false;
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
  line = buf_.substr(0, nl);
  // With "ready\ndone" buffered, nl is 5: the line is "ready", and erasing 6 characters leaves
  // "done" for the next call.
  buf_.erase(0, nl + 1);
  return true;
}

bool start_child(const char* name, const std::vector<std::string>& args, const cpu_set_t* cpus, Child& c) {
  int to[2], from[2];
  // Close-on-exec keeps later children from inheriting these ends. A stray copy of the write end
  // would keep this child from seeing the end of its input.
  if (::pipe2(to, O_CLOEXEC) != 0) return false;
  if (::pipe2(from, O_CLOEXEC) != 0) {
    ::close(to[0]);
    ::close(to[1]);
    return false;
  }
  const pid_t pid = spawn_self(name, args, to[0], from[1], cpus);
  ::close(to[0]);
  ::close(from[1]);
  if (pid < 0) {  // no child: nothing to stop
    ::close(to[1]);
    ::close(from[0]);
    return false;
  }
  c.pid = pid;
  c.to = to[1];
  c.out = LineReader(from[0]);
  return true;
}

void end_child(Child& c, int sig, int grace_ms) {
  // Closing comes before stopping, so that a child reading to the end of its input can leave by
  // itself within the grace time.
  if (c.to >= 0) ::close(c.to);
  if (c.out.fd() >= 0) ::close(c.out.fd());
  stop_child(c.pid, sig, grace_ms);
  c = Child();
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return, and a full nonblocking socket is polled, then tried again.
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
    // A close by the peer before all n bytes came counts as failure. So does EAGAIN, so unlike
    // write_all this needs a blocking socket.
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

NsServer::NsServer(unsigned send_poll_ms, const cpu_set_t* cpus, const std::vector<std::string>& extra) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/qxns-bench-XXXXXX";
  std::vector<char> b(templ.begin(), templ.end());
  b.push_back('\0');
  if (::mkdtemp(b.data()) == nullptr) return;
  dir_ = b.data();
  const std::string out = dir_ + "/server.out", db = dir_ + "/nameserver.db";
  std::vector<std::string> args = {"--listen", "127.0.0.1", "--port", "0", "--db", db,
                                   "--send-workers", "2", "--send-poll", std::to_string(send_poll_ms)};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv = {const_cast<char*>(QXNS_BENCH_NAMESERVER)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server dies with the benchmark, should it be killed before it stops the server.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
    confine(cpus);
    ::execv(QXNS_BENCH_NAMESERVER, argv.data());
    ::_exit(127);
  }
  for (int i = 0; i < 3000 && pid_ > 1 && port_ == 0; ++i) {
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

NsServer::~NsServer() {
  // The server ends before its directory is removed, as its database lies there.
  stop_child(pid_, SIGTERM);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string NsServer::ended() const {
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by stop_child. With WNOHANG a running child also returns
  // 0, and only si_pid still being 0 tells it apart.
  if (pid_ <= 1 || ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
    return "";
  if (info.si_code == CLD_EXITED) return "exited with " + std::to_string(info.si_status);
  return "killed by signal " + std::to_string(info.si_status);
}

NsClient::NsClient(const std::string& address) : sap([&] {
  TcpSAP::Settings s;
  s.address = address;
  return s;
}()) {
  names.p_aet_impl = nullptr;
  Exception scope(nullptr);
  ok = names.init(&sap) && !AETGlobals::qx_version.isNull();
}

NsClient::~NsClient() {
  // The library's handle is cleared only while it still points at this client's implementation;
  // one belonging to another client is left alone.
  if (AET_names_handle != nullptr && AET_names_handle->p_aet_impl == names.p_aet_impl)
    AET_names_handle->p_aet_impl = nullptr;
  delete static_cast<AETNamesImpl*>(names.p_aet_impl);
  names.p_aet_impl = nullptr;
}

void NsClient::drop(const Oid& aet) {
  if (AETNamesImpl::p_aet_cache != nullptr) delete AETNamesImpl::p_aet_cache->fetch(&aet);
}

bool NsClient::get(const Oid& aet) {
  AETNames::NS_Result r = AETNames::match_found;
  Address addr;
  return names.get_aetitle(aet, r, addr) && r == AETNames::match_found;
}

bool NsClient::set(const Oid& aet, long i, AETNames::PersistType vola) {
  // Ports run from 1 to 60000 for i from 0 up: 7000 gives 7001, and 60000 wraps to 1.
  const std::string a = "127.0.0.1:" + std::to_string(1 + i % 60000);
  AETNames::NS_Result r = AETNames::request_done;
  return names.set_aetitle(aet, r, paddr(a.c_str()), Address(), KVTGlobals::null_dus, vola) &&
         r == AETNames::request_done;
}

void set_installation() {
  ::setenv("QX_PLATFORM_STATE", "UP", 1);
  ::setenv("QX_PLATFORM_PLATFORM_OBJNAME", "systemId=\"127.0.0.1\"", 1);
  ::unsetenv("QX_INFOSRV_HOME");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // An even count gives the upper of the two middle values: 3 for {1, 2, 3, 4}.
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  // For ten values, p = 0.5 picks index 5, the sixth smallest; p = 1 would give 10 and is held to
  // 9.
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

int run_benchmarks(int argc, char** argv, void (*summary)()) {
  set_installation();
  ::signal(SIGPIPE, SIG_IGN);
  // Initialize takes its own flags out of argv, so whatever remains is unknown and ends the run
  // before anything is measured.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  return 0;
}

}  // namespace bench
