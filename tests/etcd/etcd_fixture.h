// EtcdTest: a test with a three-member cluster of its own (skipped when etcd is not installed)
// and an EtcdClient on all of its members; bounded synchronous helpers over the client.
#ifndef QXNS_TESTS_ETCD_FIXTURE_H
#define QXNS_TESTS_ETCD_FIXTURE_H

#include "common/dispatch_wait.h"
#include "etcd/etcd_cluster.h"

#include <etcd.grpc.pb.h>
#include <etcd_client.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

// Await: the arguments of one callback, and a bounded wait for it.
template <class... A>
class Await {
 public:
  std::function<void(A...)> cb() {
    return [this](A... a) {
      got_ = std::tuple<std::decay_t<A>...>(a...);
      ++calls_;
    };
  }
  bool wait(int ms = 15000) {
    return DispatchUntil([this]() { return calls_ > 0; }, ms);
  }
  int calls() const { return calls_; }
  template <std::size_t I>
  const auto& get() const { return std::get<I>(got_); }

 private:
  int calls_ = 0;
  std::tuple<std::decay_t<A>...> got_;
};

typedef Await<const EtcdStatus&, std::int64_t> AwaitDone;
typedef Await<const EtcdStatus&, const EtcdTxnResult&> AwaitTxn;

// Keys: the keys of `kvs`, in their order.
inline std::vector<std::string> Keys(const std::vector<EtcdKv>& kvs) {
  std::vector<std::string> keys;
  for (const EtcdKv& kv : kvs) keys.push_back(kv.key);
  return keys;
}

class EtcdTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kDeadline{2000};

  void SetUp() override {
    if (!EtcdCluster::available())
      GTEST_SKIP() << "etcd is not installed (" << EtcdCluster::kEtcd
                   << ", Debian's etcd-server): the tests against a cluster are skipped";
    std::string error;
    ASSERT_TRUE(cluster_.start(&error)) << error;
    client_ = Open();
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override { client_.reset(); }

  EtcdOptions Options() const {
    EtcdOptions o;
    o.endpoints = cluster_.endpoints();
    o.deadline = kDeadline;
    return o;
  }
  std::unique_ptr<EtcdClient> Open(const EtcdOptions& o) {
    std::string error;
    std::unique_ptr<EtcdClient> c = EtcdClient::open(o, &error);
    EXPECT_NE(c, nullptr) << error;
    return c;
  }
  std::unique_ptr<EtcdClient> Open() { return Open(Options()); }

  // Put: the revision of the put, 0 when it failed (which the test is told).
  std::int64_t Put(const std::string& key, const std::string& value, std::int64_t lease = 0,
                   EtcdClient* c = nullptr) {
    AwaitDone put;
    (c != nullptr ? c : client_.get())->put(key, value, lease, put.cb());
    if (!put.wait()) {
      ADD_FAILURE() << "no answer to the put of " << key;
      return 0;
    }
    EXPECT_TRUE(put.get<0>().ok()) << put.get<0>().text;
    return put.get<1>();
  }
  // Result: the answer `t` waits for, which must come and be a success.
  static EtcdTxnResult Result(AwaitTxn& t) {
    EXPECT_TRUE(t.wait()) << "no answer to a transaction";
    EXPECT_TRUE(t.get<0>().ok()) << t.get<0>().text;
    return t.get<1>();
  }
  EtcdTxnResult Commit(std::vector<EtcdWrite> writes) {
    AwaitTxn t;
    client_->commit(std::move(writes), t.cb());
    return Result(t);
  }
  // Del: whether `key` existed; the revision of the deletion in *revision.
  bool Del(const std::string& key, std::int64_t* revision) {
    Await<const EtcdStatus&, std::int64_t, bool> del;
    client_->del(key, del.cb());
    EXPECT_TRUE(del.wait()) << "no answer to the deletion of " << key;
    EXPECT_TRUE(del.get<0>().ok()) << del.get<0>().text;
    *revision = del.get<1>();
    return del.get<2>();
  }
  // Get: the keys under `prefix` now (the revision read at in *revision).
  std::vector<EtcdKv> Get(const std::string& prefix, std::int64_t* revision = nullptr,
                          EtcdClient* c = nullptr) {
    std::vector<EtcdKv> kvs;
    const EtcdStatus st = (c != nullptr ? c : client_.get())->range_prefix_sync(prefix, &kvs, revision);
    EXPECT_TRUE(st.ok()) << st.text;
    return kvs;
  }
  // PutsAside: keys prefix0 .. prefix(n-1), values of `bytes` bytes, put in turn through
  // member `m`, from this thread
  // over a channel of their own, so that no dispatcher round runs meanwhile: the clients under
  // test see the changes only as their watches bring them. The revisions of the puts, in order
  // (a put that failed is the test's failure, and the list ends there).
  std::vector<std::int64_t> PutsAside(int m, const std::string& prefix, int n, std::size_t bytes = 1) {
    auto kv = etcdserverpb::KV::NewStub(grpc::CreateChannel(cluster_.endpoint(m), grpc::InsecureChannelCredentials()));
    std::vector<std::int64_t> revisions;
    for (int i = 0; i < n; ++i) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + kDeadline);
      etcdserverpb::PutRequest req;
      req.set_key(prefix + std::to_string(i));
      req.set_value(std::string(bytes, 'v'));
      etcdserverpb::PutResponse resp;
      const grpc::Status st = kv->Put(&ctx, req, &resp);
      if (!st.ok()) {
        ADD_FAILURE() << "put of " << req.key() << " through member " << m << ": " << st.error_message();
        break;
      }
      revisions.push_back(resp.header().revision());
    }
    return revisions;
  }
  // Compact: etcd's history before `revision` dropped, through the JSON gateway of member 0.
  void Compact(std::int64_t revision) {
    int status = 0;
    const std::string body = HttpRequest(cluster_.client_port(0), "POST", "/v3/kv/compaction",
                                         "{\"revision\":\"" + std::to_string(revision) + "\",\"physical\":true}",
                                         5000, &status);
    EXPECT_EQ(status, 200) << body;
  }

  EtcdCluster cluster_;
  std::unique_ptr<EtcdClient> client_;
};

#endif  // QXNS_TESTS_ETCD_FIXTURE_H
