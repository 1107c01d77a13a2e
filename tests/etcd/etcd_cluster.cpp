#include "etcd/etcd_cluster.h"

#include "common/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// FreePorts: `n` distinct ports of 127.0.0.1 that were free a moment ago.
bool FreePorts(unsigned* ports, int n) {
  // The sockets stay open until all the ports are chosen: closing each one at once would let the
  // kernel hand out the same port again. The address leaves the port at 0, so bind picks a free
  // one and getsockname tells which.
  std::vector<int> fds;
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (fd >= 0) fds.push_back(fd);
    if (ok) ports[i] = ntohs(a.sin_port);
  }
  for (int fd : fds) ::close(fd);
  return ok;
}

// A file that cannot be opened gives an empty string.
std::string Tail(const std::string& path, std::size_t bytes) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  const std::string all = s.str();
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

}  // namespace

bool EtcdCluster::available() { return ::access(kEtcd, X_OK) == 0; }

EtcdCluster::EtcdCluster(const std::string& base_dir) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = !base_dir.empty()                     ? base_dir
                           : ::access("/dev/shm", W_OK) == 0     ? "/dev/shm"
                           : tmp != nullptr && *tmp != '\0'      ? tmp
                                                                 : "/tmp";
  std::string templ = base + "/qxns-etcd-XXXXXX";
  if (::mkdtemp(&templ[0]) != nullptr) dir_ = templ;
}

EtcdCluster::~EtcdCluster() {
  kill_all();
  if (dir_.empty()) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string EtcdCluster::endpoint(int i) const { return "127.0.0.1:" + std::to_string(client_port_[i]); }

std::string EtcdCluster::endpoints() const {
  std::string list;
  for (int i = 0; i < kMembers; ++i) list += (i ? "," : "") + endpoint(i);
  return list;
}

bool EtcdCluster::start(std::string* error) {
  if (dir_.empty()) {
    *error = "no directory for the cluster's data";
    return false;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    unsigned ports[2 * kMembers];
    if (!FreePorts(ports, 2 * kMembers)) {
      *error = std::string("no free loopback ports: ") + std::strerror(errno);
      return false;
    }
    for (int i = 0; i < kMembers; ++i) {
      // Ports go in pairs: member 1 takes ports[2] for clients and ports[3] for its peers.
      client_port_[i] = ports[2 * i];
      peer_port_[i] = ports[2 * i + 1];
      std::error_code ec;
      // A data directory left by an earlier attempt would hold a membership with that attempt's
      // peer ports.
      std::filesystem::remove_all(dir_ + "/m" + std::to_string(i), ec);
    }
    bool spawned = true;
    for (int i = 0; i < kMembers && spawned; ++i) spawned = spawn(i);
    if (spawned && wait_healthy(20000)) return true;
    kill_all();
    const std::string log = logs();
    // Only a taken port is worth another attempt; other failures end the start with the logs as
    // the reason.
    if (log.find("address already in use") == std::string::npos) {
      *error = "the etcd cluster did not become healthy within 20 s\n" + log;
      return false;
    }
  }
  *error = "the etcd cluster found its ports taken three times\n" + logs();
  return false;
}

// spawn: member i, its output appended to its log. The member gets SIGKILL when the thread
// that started it ends, so that a test that crashes leaves no etcd behind. With --pre-vote
// (off by default in etcd 3.4) a member that was cut off from the others does not depose
// the leader when it is back, which would cost the cluster an election or several.
bool EtcdCluster::spawn(int i) {
  std::string cluster;
  for (int m = 0; m < kMembers; ++m)
    cluster += (m ? ",m" : "m") + std::to_string(m) + "=http://127.0.0.1:" + std::to_string(peer_port_[m]);
  const std::string client = "http://" + endpoint(i);
  const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_[i]);
  const std::vector<std::string> args = {
      kEtcd, "--name", "m" + std::to_string(i), "--data-dir", dir_ + "/m" + std::to_string(i),
      "--listen-client-urls", client, "--advertise-client-urls", client,
      "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
      "--initial-cluster", cluster, "--initial-cluster-state", "new",
      "--initial-cluster-token", dir_, "--pre-vote", "--logger", "zap", "--log-outputs", "stderr"};
  // The pointers borrow from `args`, which must outlive the exec. Building them before the fork
  // leaves the child nothing to allocate, which matters if the process has other threads.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string log = dir_ + "/m" + std::to_string(i) + ".log";
  // Close-on-exec drops the original descriptors in the member, while the dup2 copies on 0, 1 and
  // 2 do not inherit the flag and stay open.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    if (log_fd >= 0) ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect no death signal would come, so the child checks
    // that it still has the same parent.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execv(kEtcd, argv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  ::close(null_fd);
  if (pid < 0) return false;
  // Success means only that the fork worked. A failed exec shows later, as an exit with 127 that
  // `wait_healthy` reaps.
  pid_[i] = pid;
  frozen_[i] = false;
  return true;
}

void EtcdCluster::kill(int i) {
  // Makes a second kill harmless, and keeps pid 0 from reaching ::kill, where it would signal the
  // caller's whole process group.
  if (pid_[i] <= 1) return;
  ::kill(pid_[i], SIGKILL);
  int status;
  ::waitpid(pid_[i], &status, 0);
  pid_[i] = 0;
  frozen_[i] = false;
}

void EtcdCluster::kill_all() {
  for (int i = 0; i < kMembers; ++i) kill(i);
}

// Unlike `start`, this keeps the member's data directory and ports, so it comes back as the same
// member. It refuses one that is still running; after a timeout the process is left running.
bool EtcdCluster::restart(int i) {
  if (pid_[i] > 1 || !spawn(i)) return false;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    if (healthy(i)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void EtcdCluster::freeze(int i) {
  if (pid_[i] <= 1 || frozen_[i]) return;
  ::kill(pid_[i], SIGSTOP);
  // WUNTRACED makes waitpid return once the member has really stopped, so it answers nothing after
  // `freeze` returns.
  int status;
  ::waitpid(pid_[i], &status, WUNTRACED);
  frozen_[i] = true;
}

void EtcdCluster::thaw(int i) {
  if (pid_[i] <= 1 || !frozen_[i]) return;
  ::kill(pid_[i], SIGCONT);
  frozen_[i] = false;
}

bool EtcdCluster::healthy(int i) const {
  int status = 0;
  const std::string body = HttpRequest(client_port_[i], "GET", "/health", "", 500, &status);
  return status == 200 && body.find("\"health\":\"true\"") != std::string::npos;
}

bool EtcdCluster::wait_healthy(int ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    bool all = true;
    for (int i = 0; i < kMembers && all; ++i) {
      // Members killed or frozen on purpose are skipped, so the rest can count as healthy without
      // them.
      if (pid_[i] <= 1 || frozen_[i]) continue;
      int status;
      // WNOHANG gives 0 while the member runs. Once it is reaped here its pid may be reused, so
      // the entry must be cleared before `kill` could signal it.
      if (::waitpid(pid_[i], &status, WNOHANG) == pid_[i]) {
        pid_[i] = 0;  // it exited: the cluster cannot become healthy
        return false;
      }
      all = healthy(i);
    }
    if (all) return true;
    // Tested after a full round, so even a wait of 0 ms checks the members once.
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string EtcdCluster::logs() const {
  std::string out;
  for (int i = 0; i < kMembers; ++i)
    out += "--- m" + std::to_string(i) + ".log (end)\n" + Tail(dir_ + "/m" + std::to_string(i) + ".log", 1500) + "\n";
  return out;
}

// Asks in HTTP/1.0 so that the server closes the connection after its reply, and that close marks
// the end of the body. Failure gives an empty string and status 0; an empty body with a nonzero
// status is a real answer.
std::string HttpRequest(unsigned port, const std::string& method, const std::string& path,
                        const std::string& body, int timeout_ms, int* status) {
  if (status != nullptr) *status = 0;
  const int fd = LoopbackSocket(port);
  if (fd < 0) return std::string();
  // 2500 ms becomes 2 s and 500000 us. This bounds each single send or recv, while `end` stops a
  // reply that keeps trickling in.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string resp;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    ssize_t n;
    while (Clock::now() < end && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      resp.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t head_end = resp.find("\r\n\r\n");
  if (resp.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos) return std::string();
  // In "HTTP/1.0 200 OK" the first space is at 8, so atoi reads from 9 and stops after 200.
  if (status != nullptr) *status = std::atoi(resp.c_str() + resp.find(' ') + 1);
  return resp.substr(head_end + 4);
}
