// EtcdCluster: a three-member etcd cluster of the test's own: /usr/bin/etcd processes on free
// ports of 127.0.0.1 (client and peer), their data in a fresh directory (under the base
// directory given, else on /dev/shm when there is one, so that the members' fsyncs cost
// nothing), each member's output in its log there.
// It can kill -9, restart, freeze (SIGSTOP) and thaw (SIGCONT) a member by the pid it recorded,
// and it kills every member it started when it goes (the members also die with the process
// that started them, should it crash). The members run with --pre-vote, as a deployment should.
#ifndef QXNS_TESTS_ETCD_CLUSTER_H
#define QXNS_TESTS_ETCD_CLUSTER_H

#include <sys/types.h>

#include <string>

class EtcdCluster {
 public:
  static constexpr int kMembers = 3;
  static constexpr const char* kEtcd = "/usr/bin/etcd";
  static bool available();  // etcd is installed

  // base: where the cluster's directory is made; "" for /dev/shm when it is writable, else
  // $TMPDIR, else /tmp.
  explicit EtcdCluster(const std::string& base = std::string());
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // start: the three members, until all answer healthy (bounded); false with *error (and the
  // members' logs) when they do not. Ports that were taken meanwhile get a second and third try.
  bool start(std::string* error);

  std::string endpoints() const;        // "127.0.0.1:C1,127.0.0.1:C2,127.0.0.1:C3"
  std::string endpoint(int i) const;    // "127.0.0.1:Ci"
  unsigned client_port(int i) const { return client_port_[i]; }
  const std::string& dir() const { return dir_; }
  pid_t pid(int i) const { return pid_[i]; }  // member i's process; 0 while it is not running

  void kill(int i);        // SIGKILL, reaped
  bool restart(int i);     // a killed member started again on its data, healthy (bounded)
  void freeze(int i);      // SIGSTOP, once it is stopped
  void thaw(int i);        // SIGCONT
  // wait_healthy: every running member answers /health with a leader, within `ms`.
  bool wait_healthy(int ms);
  std::string logs() const;  // the tail of each member's log, for a failure message

 private:
  bool spawn(int i);
  bool healthy(int i) const;
  void kill_all();

  std::string dir_;
  unsigned client_port_[kMembers] = {};
  unsigned peer_port_[kMembers] = {};
  pid_t pid_[kMembers] = {};
  bool frozen_[kMembers] = {};
};

// HttpRequest: one HTTP/1.0 request to 127.0.0.1:port; the response body, or "" with
// *status 0 when there was no answer within `timeout_ms`.
std::string HttpRequest(unsigned port, const std::string& method, const std::string& path,
                        const std::string& body, int timeout_ms, int* status = nullptr);

#endif  // QXNS_TESTS_ETCD_CLUSTER_H
