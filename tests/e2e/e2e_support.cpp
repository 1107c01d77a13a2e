#include "e2e_support.h"

#include "common/library_state.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace e2e {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------------------------
// Process

Process::~Process() {
  // The guard matters because pid_ is -1 before a start and after reaping, and kill(-1, ...) would
  // signal every process the user may signal.
  if (pid_ > 1) {
    ::kill(pid_, SIGKILL);
    wait(10000);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

namespace {

// child_environment: the test's variables with `extra` put over them (see Process::Handover).
// `pid_slots` gets the places where the child writes its process id.
std::vector<std::string> child_environment(const std::vector<std::string>& extra, std::vector<std::size_t>& pid_slots) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    const std::string name = v.substr(0, v.find('=') + 1);
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.compare(0, name.size(), name) == 0;
    if (!replaced) env.push_back(v);
  }
  for (const std::string& x : extra) {
    const std::size_t eq = x.find('=');
    if (eq != std::string::npos && x.compare(eq + 1, std::string::npos, "$PID") == 0) {
      pid_slots.push_back(env.size());
      env.push_back(x.substr(0, eq + 1) + std::string(20, '\0'));  // filled in by the child
    } else {
      env.push_back(x);
    }
  }
  return env;
}

// write_pid: `pid` in decimal at `at` (room for 20 digits), with what async-signal-safe code may
// use between fork and exec.
void write_pid(char* at, long pid) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0 && n < 20);
  for (int i = 0; i < n; ++i) at[i] = digits[n - 1 - i];
  at[n] = '\0';
}

}  // namespace

bool Process::start(const std::vector<std::string>& argv, const std::string& out_path, bool out_pipe,
                    const std::string& err_path, const Handover& handover) {
  int pipefd[2] = {-1, -1};
  if (out_pipe && ::pipe2(pipefd, O_CLOEXEC) != 0) return false;
  int out = -1, err = -1;
  if (!out_path.empty()) {
    out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return false;
  }
  if (!err_path.empty()) {
    err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0) return false;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::size_t> pid_slots;
  std::vector<std::string> env = child_environment(handover.env, pid_slots);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (out_pipe) ::dup2(pipefd[1], STDOUT_FILENO);
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    // Out of the way of 3, 4, ... first, then into place (dup2 clears close-on-exec).
    int moved[16];
    const std::size_t nfds = std::min<std::size_t>(handover.fds.size(), 16);
    for (std::size_t i = 0; i < nfds; ++i) moved[i] = ::fcntl(handover.fds[i], F_DUPFD_CLOEXEC, 100);
    for (std::size_t i = 0; i < nfds; ++i) ::dup2(moved[i], static_cast<int>(3 + i));
    for (std::size_t slot : pid_slots) write_pid(envp[slot] + env[slot].find('=') + 1, static_cast<long>(::getpid()));
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (out_pipe) {
    ::close(pipefd[1]);
    out_fd_ = pipefd[0];
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  }
  pid_ = pid;
  status_ = -1;
  return true;
}

void Process::signal(int sig) {
  if (pid_ > 1) ::kill(pid_, sig);
}

bool Process::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  // This call also reaps: once the child has ended, its status is kept and pid_ becomes -1, so no
  // later signal can hit a reused pid.
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // An exit code of 3 gives 3; death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  pid_ = -1;
  return false;
}

bool Process::wait(int timeout_ms, int* status) {
  const long long end = now_ms() + timeout_ms;
  // The state is checked before the clock, so even a timeout of 0 notices a child that has ended.
  // Once reaped, further calls return at once with the stored status.
  while (running()) {
    if (now_ms() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (status != nullptr) *status = status_;
  return true;
}

bool Process::read_line(std::string& line, int timeout_ms, bool* eof) {
  if (eof != nullptr) *eof = false;
  const long long end = now_ms() + timeout_ms;
  while (true) {
    // Buffered lines are served before the descriptor or deadline is looked at, so one read
    // holding several lines feeds several calls, even after the pipe has closed. A last line
    // without a newline is never returned.
    const std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return true;
    }
    if (out_fd_ < 0) {
      if (eof != nullptr) *eof = true;
      return false;
    }
    const long long left = end - now_ms();
    if (left <= 0) return false;
    struct pollfd p = {out_fd_, POLLIN, 0};
    // A timeout or an interrupted poll just loops; the deadline check above decides when to give
    // up.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      buffered_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
  }
}

unsigned Process::await_port(const std::string& path, const std::string& line_re, int timeout_ms,
                             std::string* text) {
  const std::regex re(line_re);
  const long long end = now_ms() + timeout_ms;
  std::string got;
  unsigned port = 0;
  while (port == 0) {
    got = read_file(path);
    std::smatch m;
    if (std::regex_search(got, m, re)) {
      port = static_cast<unsigned>(std::strtoul(m[1].str().c_str(), nullptr, 10));
      // A matched port of 0 would match again on every pass, so it ends the search.
      if (port == 0) break;
    } else if (!running() || now_ms() >= end) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (text != nullptr) *text = got;
  return port;
}

// ---------------------------------------------------------------------------------------------
// Server

bool Server::start(unsigned port, std::string* why) {
  const std::string out = dir_ + "/server.out";
  std::error_code ec;
  // Process::start appends, so after a restart the previous run's line would still be there and
  // match at once.
  std::filesystem::remove(out, ec);
  std::vector<std::string> argv = {nameserver_path(), "--listen", "127.0.0.1", "--port", std::to_string(port),
                                   "--db", dir_ + "/nameserver.db"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  if (!proc_.start(argv, out)) {
    if (why) *why = "cannot start " + std::string(nameserver_path());
    return false;
  }
  // The sanitizer build starts slowly: allow it time, but not forever.
  std::string text;
  // The pattern requires the newline, so a half-written line such as "...:70" of "...:7001" is not
  // taken for the port.
  port_ = proc_.await_port(out, "listening on 127\\.0\\.0\\.1:([0-9]+)[^\n]*\n", 30000, &text);
  if (port_ != 0) return true;
  if (!proc_.running()) {
    if (why) *why = "the name server exited: " + text;
    return false;
  }
  if (why) *why = "no 'listening on' line within 30 s: " + text;
  proc_.signal(SIGKILL);
  proc_.wait(10000);
  return false;
}

bool Server::stop(int timeout_ms) {
  proc_.signal(SIGTERM);
  int status = -1;
  // A server that had already ended is judged by its stored status, so an earlier crash also
  // yields false.
  if (!proc_.wait(timeout_ms, &status)) {
    kill();
    return false;
  }
  return status == 0;
}

void Server::kill() {
  proc_.signal(SIGKILL);
  proc_.wait(10000);
}

std::string Server::output() const { return read_file(dir_ + "/server.out"); }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------------------------------------
// Client

namespace {
TcpSAP::Settings settings_for(const std::string& address, int timeout_ms) {
  TcpSAP::Settings s;
  s.address = address;
  s.timeout_ms = timeout_ms;
  return s;
}
}  // namespace

Client::Client(const std::string& address, bool notifications, int timeout_ms)
    : Client(settings_for(address, timeout_ms), notifications) {}

Client::Client(const TcpSAP::Settings& settings, bool notifications) : sap(settings) {
  names.p_aet_impl = nullptr;  // an implementation of its own, not the handle's
  if (notifications) {
    sap.set_event_handler([this](Message& m) {
      ++events;
      names.process_ns_event(&m);
    });
  }
}

bool Client::init() {
  Exception scope(nullptr);
  const char ok = names.init(&sap);
  // Kept so that the destructor frees exactly this implementation.
  impl_ = names.p_aet_impl;
  return ok;
}

Client::~Client() {
  // The handler captures this and uses names, which is destroyed before sap, so it is detached
  // first.
  sap.set_event_handler(nullptr);
  if (impl_ == nullptr) return;
  // The global handle may point to the same implementation; clearing it avoids a dangling pointer
  // after the delete.
  if (AET_names_handle != nullptr && AET_names_handle->p_aet_impl == impl_) AET_names_handle->p_aet_impl = nullptr;
  delete static_cast<AETNamesImpl*>(impl_);
}

int run_client(const std::string& address, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {client_path(), address};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p;
  int status = -1;
  // On a timeout, p's destructor kills and reaps the client.
  if (!p.start(argv, "") || !p.wait(30000, &status)) return -1;
  return status;
}

std::vector<std::string> lines_until_end(Process& p, std::string* counters, std::string* why) {
  std::vector<std::string> lines;
  std::string line;
  bool eof = false;
  while (p.read_line(line, 60000, &eof)) {
    if (line == "end") {
      if (counters != nullptr && !p.read_line(*counters, 10000)) *why = "no counters";
      return lines;
    }
    lines.push_back(line);
  }
  *why = eof ? "the output ended early" : "no end within 60 s";
  return lines;
}

std::string client_get(Client& c, const Oid& t, unsigned long* sends) {
  const unsigned long before = c.sap.sends;
  Address addr;
  AETNames::NS_Result r = AETNames::match_found;
  Exception scope(nullptr);
  const char ok = c.names.get_aetitle(t, r, addr);
  // The difference is 0 when the get was answered without a request, as from the cache.
  if (sends != nullptr) *sends = c.sap.sends - before;
  if (ok && r == AETNames::no_match) return "none";
  if (!ok || r != AETNames::match_found) return "failed";
  const std::string text = address_text(addr);  // "paddr a.b.c.d:port"
  return text.compare(0, 6, "paddr ") == 0 ? text.substr(6) : text;
}

void WithServer::SetUp() {
  // This installation: host 127.0.0.1 (the platform's object name), version 2.40 (no .version
  // file).
  ::setenv("QX_PLATFORM_STATE", "UP", 1);
  ::setenv("QX_PLATFORM_PLATFORM_OBJNAME", "systemId=\"127.0.0.1\"", 1);
  ::unsetenv("QX_INFOSRV_HOME");
  ASSERT_FALSE(dir_.path().empty());
  server_.reset(new Server(dir_.path()));
  std::string why;
  ASSERT_TRUE(server_->start(0, &why)) << why;
}

void reset_process_state() { ResetLibraryState(); }

void WithLibrary::SetUp() {
  ::unsetenv("QX_NS_ADDRESS");
  ::unsetenv("NS_MPA_DEFAULT_MAX_ENTRIES");
  reset_process_state();
  WithServer::SetUp();
}

void WithLibrary::TearDown() {
  // Library state goes first, while the server is still up.
  reset_process_state();
  WithServer::TearDown();
}

Address paddr(const std::string& text) {
  Address a;
  build_paddr_address(text, a);
  return a;
}

// title("16.1") ends in ".2.40.16.1".
Oid title(const std::string& arcs) { return Oid((std::string(kPrefix) + "." + arcs).c_str()); }

const char* nameserver_path() { return QXNS_E2E_NAMESERVER; }
const char* client_path() { return QXNS_E2E_CLIENT; }
#ifdef QXNS_E2E_AETNS
const char* aetns_path() { return QXNS_E2E_AETNS; }
#else
const char* aetns_path() { return ""; }
#endif

}  // namespace e2e
