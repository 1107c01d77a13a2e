// etcd.proto against a live etcd. etcd's JSON gateway names the fields as etcd's own messages
// do, gRPC carries them by number: a request sent both ways must get the same answer, and an
// answer over gRPC must hold no field that etcd.proto lacks. Each request sets fields whose
// effect shows in the answer, so that a field under a wrong number would give another answer.
#include "etcd/etcd_fixture.h"

#include "etcd.grpc.pb.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>

namespace {

namespace pb = etcdserverpb;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Unknown: where `m` holds fields that etcd.proto does not declare, at any depth.
std::vector<std::string> Unknown(const Message& m, const std::string& path = "") {
  std::vector<std::string> out;
  const google::protobuf::Reflection* r = m.GetReflection();
  const google::protobuf::UnknownFieldSet& unknown = r->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i)
    out.push_back(path + "#" + std::to_string(unknown.field(i).number()));
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const std::string at = path + "." + f->name();
    if (!f->is_repeated()) {
      for (const std::string& u : Unknown(r->GetMessage(m, f), at)) out.push_back(u);
      continue;
    }
    for (int i = 0; i < r->FieldSize(m, f); ++i)
      for (const std::string& u : Unknown(r->GetRepeatedMessage(m, f, i), at + "[" + std::to_string(i) + "]"))
        out.push_back(u);
  }
  return out;
}

std::string Json(const Message& m) {
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  std::string json;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &json, o).ok());
  return json;
}

class WireTest : public EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    channel_ = grpc::CreateChannel(cluster_.endpoint(0), grpc::InsecureChannelCredentials());
    kv_ = pb::KV::NewStub(channel_);
    lease_ = pb::Lease::NewStub(channel_);
    watch_ = pb::Watch::NewStub(channel_);
  }

  // Gateway: `request` posted as JSON to member 0's gateway; its JSON answer read into Resp,
  // where a field name Resp does not have is an error.
  template <class Resp>
  Resp Gateway(const std::string& path, const Message& request) {
    int status = 0;
    const std::string body = HttpRequest(cluster_.client_port(0), "POST", path, Json(request), 5000, &status);
    EXPECT_EQ(status, 200) << path << ": " << body;
    Resp resp;
    google::protobuf::util::JsonParseOptions o;
    o.ignore_unknown_fields = false;
    const auto st = google::protobuf::util::JsonStringToMessage(body, &resp, o);
    EXPECT_TRUE(st.ok()) << path << ": " << st.ToString() << " in " << body;
    return resp;
  }
  void Deadline(grpc::ClientContext* ctx) {
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }
  // Rpc: a unary call to member 0 over gRPC, its answer checked for unknown fields.
  template <class Req, class Resp, class Stub>
  Resp Rpc(Stub* stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    Resp resp;
    const grpc::Status st = (stub->*method)(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(Unknown(resp), std::vector<std::string>()) << resp.DebugString();
    return resp;
  }
  pb::RangeResponse Range(const pb::RangeRequest& req) { return Rpc(kv_.get(), &pb::KV::Stub::Range, req); }
  pb::TxnResponse Txn(const pb::TxnRequest& req) { return Rpc(kv_.get(), &pb::KV::Stub::Txn, req); }
  // At: key's state at `revision`, through the gateway.
  pb::KeyValue At(const std::string& key, std::int64_t revision) {
    pb::RangeRequest req;
    req.set_key(key);
    req.set_revision(revision);
    const pb::RangeResponse r = Gateway<pb::RangeResponse>("/v3/kv/range", req);
    return r.kvs_size() == 1 ? r.kvs(0) : pb::KeyValue();
  }

  // Fill: keys under r/ of distinct versions, revisions and values, one with a lease, and a key
  // past them; `first` is the revision of the first put, `last` that of the last.
  struct Data {
    std::int64_t first = 0, last = 0, lease = 0;
  };
  Data Fill() {
    Data d;
    EXPECT_TRUE(client_->lease_grant_sync(60, [](std::int64_t, const EtcdStatus&) {}, &d.lease).ok());
    d.first = Put("r/a", "1");
    Put("r/a", "2");
    Put("r/b", "zz", d.lease);
    Put("r/c", "y");
    d.last = Put("s/x", "x");
    return d;
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::KV::Stub> kv_;
  std::unique_ptr<pb::Lease::Stub> lease_;
  std::unique_ptr<pb::Watch::Stub> watch_;
};

TEST_F(WireTest, ReadsAnswerAlikeThroughTheGatewayAndOverGrpc) {
  const Data d = Fill();
  const std::int64_t lease = d.lease;

  auto sorted = [](pb::RangeRequest::SortOrder order, pb::RangeRequest::SortTarget target) {
    return [order, target](pb::RangeRequest& r) {
      r.set_sort_order(order);
      r.set_sort_target(target);
    };
  };
  pb::RangeRequest plain;
  plain.set_key("r/");
  plain.set_range_end("r0");
  const struct {
    const char* name;
    std::function<void(pb::RangeRequest&)> set;
  } ranges[] = {
      {"limit", [](pb::RangeRequest& r) { r.set_limit(2); }},
      {"revision", [&](pb::RangeRequest& r) { r.set_revision(d.first); }},
      {"sort by mod, descending", sorted(pb::RangeRequest::DESCEND, pb::RangeRequest::MOD)},
      {"sort by version", sorted(pb::RangeRequest::ASCEND, pb::RangeRequest::VERSION)},
      {"sort by create, descending", sorted(pb::RangeRequest::DESCEND, pb::RangeRequest::CREATE)},
      {"sort by value", sorted(pb::RangeRequest::ASCEND, pb::RangeRequest::VALUE)},
      {"keys only", [](pb::RangeRequest& r) { r.set_keys_only(true); }},
      {"count only", [](pb::RangeRequest& r) { r.set_count_only(true); }},
      {"min mod revision", [&](pb::RangeRequest& r) { r.set_min_mod_revision(d.first + 2); }},
      {"max mod revision", [&](pb::RangeRequest& r) { r.set_max_mod_revision(d.first + 1); }},
      {"min create revision", [&](pb::RangeRequest& r) { r.set_min_create_revision(d.first + 1); }},
      {"max create revision", [&](pb::RangeRequest& r) { r.set_max_create_revision(d.first); }},
      {"range end", [](pb::RangeRequest& r) { r.set_range_end("r/c"); }},
  };
  const pb::RangeResponse all = Range(plain);
  EXPECT_TRUE(MessageDifferencer::Equals(all, Gateway<pb::RangeResponse>("/v3/kv/range", plain)));
  ASSERT_EQ(all.kvs_size(), 3);
  EXPECT_EQ(all.kvs(1).lease(), lease);
  EXPECT_EQ(all.kvs(0).version(), 2);
  for (const auto& c : ranges) {
    pb::RangeRequest req = plain;
    c.set(req);
    const pb::RangeResponse grpc_resp = Range(req);
    const pb::RangeResponse gw = Gateway<pb::RangeResponse>("/v3/kv/range", req);
    EXPECT_TRUE(MessageDifferencer::Equals(grpc_resp, gw))
        << c.name << "\ngRPC: " << grpc_resp.DebugString() << "gateway: " << gw.DebugString();
    EXPECT_FALSE(MessageDifferencer::Equals(gw, all)) << c.name << " made no difference";
  }

  // Transactions: each compare holds only when its fields arrive as sent; the branches read
  // different keys, so the answer tells which one ran.
  auto cmp = [](pb::Compare::CompareTarget target, pb::Compare::CompareResult result, const std::string& key,
                const std::function<void(pb::Compare&)>& value) {
    pb::Compare c;
    c.set_target(target);
    c.set_result(result);
    c.set_key(key);
    value(c);
    return c;
  };
  const pb::Compare compares[] = {
      cmp(pb::Compare::VERSION, pb::Compare::EQUAL, "r/a", [](pb::Compare& c) { c.set_version(2); }),
      cmp(pb::Compare::CREATE, pb::Compare::EQUAL, "r/a", [&](pb::Compare& c) { c.set_create_revision(d.first); }),
      cmp(pb::Compare::MOD, pb::Compare::GREATER, "r/c", [&](pb::Compare& c) { c.set_mod_revision(d.first + 2); }),
      cmp(pb::Compare::MOD, pb::Compare::LESS, "r/a", [&](pb::Compare& c) { c.set_mod_revision(d.last); }),
      cmp(pb::Compare::VALUE, pb::Compare::EQUAL, "r/b", [](pb::Compare& c) { c.set_value("zz"); }),
      cmp(pb::Compare::VALUE, pb::Compare::NOT_EQUAL, "r/c", [](pb::Compare& c) { c.set_value(""); }),
      cmp(pb::Compare::LEASE, pb::Compare::EQUAL, "r/b", [&](pb::Compare& c) { c.set_lease(d.lease); }),
      cmp(pb::Compare::VERSION, pb::Compare::GREATER, "r/", [](pb::Compare& c) {
        c.set_version(0);
        c.set_range_end("r0");  // every key of r/ (r/ itself does not exist)
      }),
  };
  for (const pb::Compare& c : compares) {
    pb::TxnRequest req;
    *req.add_compare() = c;
    pb::RangeRequest* then = req.add_success()->mutable_request_range();
    then->set_key("r/a");
    pb::RangeRequest* otherwise = req.add_failure()->mutable_request_range();
    otherwise->set_key("s/x");
    const pb::TxnResponse grpc_resp = Txn(req);
    const pb::TxnResponse gw = Gateway<pb::TxnResponse>("/v3/kv/txn", req);
    EXPECT_TRUE(gw.succeeded()) << c.DebugString();
    EXPECT_TRUE(MessageDifferencer::Equals(grpc_resp, gw))
        << c.DebugString() << "\ngRPC: " << grpc_resp.DebugString() << "gateway: " << gw.DebugString();
  }
}

TEST_F(WireTest, WritesLandAsSent) {
  const std::int64_t lease = Fill().lease;

  // Put, with a lease and asking for the previous value.
  pb::PutRequest put;
  put.set_key("r/a");
  put.set_value("3");
  put.set_lease(lease);
  put.set_prev_kv(true);
  const pb::PutResponse put_resp = Rpc(kv_.get(), &pb::KV::Stub::Put, put);
  EXPECT_TRUE(MessageDifferencer::Equals(put_resp.prev_kv(), At("r/a", put_resp.header().revision() - 1)));
  const pb::KeyValue now = At("r/a", 0);
  EXPECT_EQ(now.value(), "3");
  EXPECT_EQ(now.lease(), lease);
  EXPECT_EQ(now.version(), 3);

  // DeleteRange over a range, with the previous values.
  pb::RangeRequest before_req;
  before_req.set_key("r/b");
  before_req.set_range_end("r/d");
  const pb::RangeResponse before = Gateway<pb::RangeResponse>("/v3/kv/range", before_req);
  pb::DeleteRangeRequest del;
  del.set_key("r/b");
  del.set_range_end("r/d");
  del.set_prev_kv(true);
  const pb::DeleteRangeResponse del_resp = Rpc(kv_.get(), &pb::KV::Stub::DeleteRange, del);
  EXPECT_EQ(del_resp.deleted(), 2);
  ASSERT_EQ(del_resp.prev_kvs_size(), 2);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(MessageDifferencer::Equals(del_resp.prev_kvs(i), before.kvs(i)));
  EXPECT_EQ(At("r/c", 0).key(), "");

  // A transaction of a put, a delete and a range; then the same answer from the gateway for a
  // transaction that only reads.
  pb::TxnRequest txn;
  pb::PutRequest* p = txn.add_success()->mutable_request_put();
  p->set_key("r/n");
  p->set_value("new");
  txn.add_success()->mutable_request_delete_range()->set_key("s/x");
  txn.add_success()->mutable_request_range()->set_key("r/a");
  const pb::TxnResponse txn_resp = Txn(txn);
  ASSERT_EQ(txn_resp.responses_size(), 3);
  EXPECT_TRUE(txn_resp.responses(0).has_response_put());
  EXPECT_EQ(txn_resp.responses(1).response_delete_range().deleted(), 1);
  EXPECT_EQ(txn_resp.responses(2).response_range().kvs(0).value(), "3");
  EXPECT_EQ(At("r/n", 0).mod_revision(), txn_resp.header().revision());
  EXPECT_EQ(At("s/x", 0).key(), "");
}

TEST_F(WireTest, LeaseAndWatchMessages) {
  // LeaseGrant, both ways; the keep-alive and the revoke over gRPC.
  pb::LeaseGrantRequest grant;
  grant.set_ttl(30);
  const pb::LeaseGrantResponse granted = Rpc(lease_.get(), &pb::Lease::Stub::LeaseGrant, grant);
  EXPECT_EQ(granted.ttl(), 30);
  EXPECT_NE(granted.id(), 0);
  EXPECT_EQ(granted.error(), "");
  const pb::LeaseGrantResponse gw = Gateway<pb::LeaseGrantResponse>("/v3/lease/grant", grant);
  EXPECT_EQ(gw.ttl(), 30);
  EXPECT_NE(gw.id(), granted.id());
  {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    auto stream = lease_->LeaseKeepAlive(&ctx);
    pb::LeaseKeepAliveRequest ka;
    ka.set_id(granted.id());
    ASSERT_TRUE(stream->Write(ka));
    pb::LeaseKeepAliveResponse kar;
    ASSERT_TRUE(stream->Read(&kar));
    EXPECT_EQ(kar.id(), granted.id());
    EXPECT_EQ(kar.ttl(), 30);
    EXPECT_EQ(Unknown(kar), std::vector<std::string>()) << kar.DebugString();
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }
  pb::PutRequest put;
  put.set_key("l/k");
  put.set_lease(granted.id());
  const std::int64_t r1 = Rpc(kv_.get(), &pb::KV::Stub::Put, put).header().revision();
  pb::LeaseRevokeRequest revoke;
  revoke.set_id(granted.id());
  Rpc(lease_.get(), &pb::Lease::Stub::LeaseRevoke, revoke);
  EXPECT_EQ(At("l/k", 0).key(), "");

  // Watch from r1 with previous values: created, then the put and the revoke's delete, each
  // event as the gateway reads the key at that revision.
  grpc::ClientContext ctx;
  Deadline(&ctx);
  auto stream = watch_->Watch(&ctx);
  pb::WatchRequest req;
  pb::WatchCreateRequest* create = req.mutable_create_request();
  create->set_key("l/");
  create->set_range_end("l0");
  create->set_start_revision(r1);
  create->set_prev_kv(true);
  ASSERT_TRUE(stream->Write(req));
  std::vector<pb::Event> events;
  pb::WatchResponse wr;
  ASSERT_TRUE(stream->Read(&wr));
  EXPECT_TRUE(wr.created());
  EXPECT_EQ(Unknown(wr), std::vector<std::string>()) << wr.DebugString();
  while (events.size() < 2 && stream->Read(&wr)) {
    EXPECT_EQ(Unknown(wr), std::vector<std::string>()) << wr.DebugString();
    events.insert(events.end(), wr.events().begin(), wr.events().end());
  }
  ctx.TryCancel();
  stream->Finish();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type(), pb::Event::PUT);
  EXPECT_TRUE(MessageDifferencer::Equals(events[0].kv(), At("l/k", r1)));
  EXPECT_EQ(events[1].type(), pb::Event::DELETE);
  EXPECT_EQ(events[1].kv().key(), "l/k");
  EXPECT_EQ(events[1].kv().mod_revision(), r1 + 1);
  EXPECT_TRUE(MessageDifferencer::Equals(events[1].prev_kv(), At("l/k", r1)));
}

}  // namespace
