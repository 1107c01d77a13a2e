// EtcdClient: gRPC calls on a completion queue of the client's own, their results handed to the
// dispatcher thread (see etcd_client.h).
//
// Every operation given to gRPC carries a Tag. The poller thread takes finished tags off the
// completion queue, queues them and wakes the dispatcher through an eventfd; pump() then runs
// each tag's complete() on the dispatcher thread, in the order gRPC finished them. Everything
// else (the calls, the streams, the watch and lease state, the timers) belongs to the
// dispatcher thread alone, with one exception: a stream's reading, which the poller carries on
// by itself (see Stream), so that a stream's messages do not wait for the dispatcher one by
// one. The queue, the messages read ahead and the count of operations under way are all that
// the two threads share.
#include "etcd_client.h"

#include "etcd.grpc.pb.h"

#include <qxp/dispatcher.h>

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

namespace pb = etcdserverpb;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Tag: one operation handed to gRPC; complete() runs on the dispatcher thread with gRPC's `ok`.
// polled() runs first, on the poller thread, as gRPC hands the tag back: false has the poller
// queue the tag for complete(); true says the tag has queued what the dispatcher is to see.
struct Tag {
  virtual void complete(bool ok) = 0;
  virtual bool polled(bool) { return false; }

 protected:
  ~Tag() = default;
};

const char* code_name(int code) {
  static const char* const names[] = {
      "OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS",
      "UNAUTHENTICATED"};
  return code >= 0 && code < static_cast<int>(sizeof names / sizeof names[0]) ? names[code] : "CODE";
}

// ms: a duration as the error texts give it.
std::string ms(milliseconds d) { return std::to_string(d.count()) + " ms"; }

// tick: how often a lease of `ttl` seconds is kept alive.
milliseconds tick(std::int64_t ttl) { return std::max(milliseconds(ttl * 1000 / 3), milliseconds(100)); }

EtcdStatus error(int code, const std::string& text) {
  EtcdStatus s;
  s.code = code;
  s.text = text;
  return s;
}

EtcdStatus make_status(const char* what, const grpc::Status& s, milliseconds deadline) {
  if (s.ok()) return EtcdStatus();
  std::string text = std::string("etcd ") + what + ": " + code_name(s.error_code());
  if (!s.error_message().empty()) text += ": " + s.error_message();
  if (s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
    text += " (no answer within " + ms(deadline) + ")";
  return error(s.error_code(), text);
}

EtcdKv to_kv(const pb::KeyValue& k) {
  EtcdKv kv;
  kv.key = k.key();
  kv.value = k.value();
  kv.create_revision = k.create_revision();
  kv.mod_revision = k.mod_revision();
  kv.version = k.version();
  kv.lease = k.lease();
  return kv;
}

// parse_endpoint: HOST:PORT or [HOST]:PORT, PORT 1 to 65535.
bool parse_endpoint(const std::string& ep, std::string* host, std::string* port) {
  std::size_t colon;
  if (!ep.empty() && ep[0] == '[') {
    const std::size_t close = ep.find(']');
    if (close == std::string::npos || close + 1 >= ep.size() || ep[close + 1] != ':') return false;
    *host = ep.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = ep.rfind(':');
    if (colon == std::string::npos) return false;
    *host = ep.substr(0, colon);
    if (host->find(':') != std::string::npos) return false;
  }
  *port = ep.substr(colon + 1);
  if (host->empty() || port->empty() || port->size() > 5 ||
      port->find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long n = std::strtol(port->c_str(), nullptr, 10);
  return n >= 1 && n <= 65535;
}

// resolve: the gRPC target for the endpoint list: "ipv4:A:P,B:P" (or ipv6:), each host taken
// by its first IPv4 address, else its first IPv6 one.
bool resolve(const std::string& list, std::string* target, std::string* err) {
  std::string v4, v6;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = list.find(',', pos);
    const std::string ep = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    std::string host, port;
    if (!parse_endpoint(ep, &host, &port)) {
      *err = "etcd endpoint '" + ep + "' is not HOST:PORT (in '" + list + "')";
      return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      *err = "etcd endpoint '" + ep + "': " + ::gai_strerror(rc);
      return false;
    }
    const addrinfo* pick = nullptr;
    for (const addrinfo* a = res; a != nullptr && pick == nullptr; a = a->ai_next)
      if (a->ai_family == AF_INET) pick = a;
    for (const addrinfo* a = res; a != nullptr && pick == nullptr; a = a->ai_next)
      if (a->ai_family == AF_INET6) pick = a;
    char text[INET6_ADDRSTRLEN] = "";
    if (pick != nullptr && pick->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr, text, sizeof text);
      v4 += (v4.empty() ? "" : ",") + std::string(text) + ":" + port;
    } else if (pick != nullptr) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr, text, sizeof text);
      v6 += (v6.empty() ? "[" : ",[") + std::string(text) + "]:" + port;
    }
    ::freeaddrinfo(res);
    if (pick == nullptr) {
      *err = "etcd endpoint '" + ep + "' has no IPv4 or IPv6 address";
      return false;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (!v4.empty() && !v6.empty()) {
    *err = "etcd endpoints '" + list + "' mix IPv4 and IPv6 hosts";
    return false;
  }
  *target = v4.empty() ? "ipv6:" + v6 : "ipv4:" + v4;
  return true;
}

// The channel's service config: round_robin over the members, and reads and lease grants tried
// again on UNAVAILABLE (the next attempt goes to the next member).
const char kServiceConfig[] = R"({
  "loadBalancingConfig": [{"round_robin": {}}],
  "methodConfig": [{
    "name": [{"service": "etcdserverpb.KV", "method": "Range"},
             {"service": "etcdserverpb.Lease", "method": "LeaseGrant"}],
    "retryPolicy": {"maxAttempts": 3, "initialBackoff": "0.05s", "maxBackoff": "0.5s",
                    "backoffMultiplier": 2, "retryableStatusCodes": ["UNAVAILABLE"]}
  }]
})";

}  // namespace

// ---------------------------------------------------------------------------------------------
// The client's state, its calls and its streams.

struct CallBase;
struct StreamBase;
template <class W, class R>
class Stream;
typedef Stream<pb::WatchRequest, pb::WatchResponse> WatchStream;
typedef Stream<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse> KeepAliveStream;
struct WatchState;
struct LeaseState;

struct EtcdClient::Impl {
  EtcdOptions opt;
  std::string target;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Watch::Stub> watch;
  std::unique_ptr<pb::Lease::Stub> lease;
  grpc::CompletionQueue cq;
  std::thread poller;
  int wake_fd = -1;
  Dispatcher::Id wake_id = 0;

  std::mutex mu;  // guards `ready` and the streams' messages read ahead (Stream)
  std::condition_variable cv;
  std::deque<std::pair<Tag*, bool>> ready;
  // Operations given to gRPC whose tags the dispatcher has not yet taken off `ready`. The
  // dispatcher counts the operations it starts, the poller the Reads it starts (each before it
  // queues the message of the Read before, so that the count cannot touch 0 between them).
  std::atomic<std::size_t> outstanding{0};
  bool closing = false;         // the destructor runs: tags complete without callbacks
  int in_callback = 0;          // dispatcher handlers of the client under way
  std::unordered_set<CallBase*> calls;
  std::unordered_set<StreamBase*> streams;
  std::map<WatchId, std::shared_ptr<WatchState>> watches;
  WatchId next_watch = 1;
  std::map<std::int64_t, std::shared_ptr<LeaseState>> leases;
  KeepAliveStream* keepalive = nullptr;
  EtcdStatus keepalive_error;  // why the keep-alive stream last failed

  ~Impl();
  void poll();
  void wake();
  void pump();
  void close();
  template <class Stub, class Req, class Resp, class Handler>
  void unary(const char* what, Stub* stub,
             std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> (Stub::*prepare)(grpc::ClientContext*, const Req&,
                                                                                      grpc::CompletionQueue*),
             const Req& req, Handler handler);
  void range_page(const std::shared_ptr<struct RangeOp>& op, const std::string& from);
  void keep(std::int64_t id);
  void keepalive_answer(const pb::LeaseKeepAliveResponse& r);
  void drop_keepalive(const EtcdStatus& why);
  void lose(std::int64_t id, const EtcdStatus& why);
  Dispatcher::Id timer(milliseconds delay, std::function<void()> fn);
};

namespace {

// InHandler: marks a dispatcher handler of the client that may run the caller's callbacks.
struct InHandler {
  explicit InHandler(EtcdClient::Impl* i) : impl(i) { ++impl->in_callback; }
  ~InHandler() { --impl->in_callback; }
  EtcdClient::Impl* impl;
};

}  // namespace

Dispatcher::Id EtcdClient::Impl::timer(milliseconds delay, std::function<void()> fn) {
  return Dispatcher::instance().add_timer(delay, [this, fn]() {
    InHandler h(this);
    fn();
  });
}

// CallBase: a unary call under way; the destructor cancels it through its context.
struct CallBase : Tag {
  grpc::ClientContext ctx;
};

template <class Resp>
struct Call final : CallBase {
  EtcdClient::Impl* impl = nullptr;
  const char* what = "";
  Resp resp;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader;
  std::function<void(const EtcdStatus&, Resp&)> handler;

  void complete(bool) override {
    impl->calls.erase(this);
    std::unique_ptr<Call> self(this);
    if (!impl->closing) handler(make_status(what, status, impl->opt.deadline), resp);
  }
};

// unary: `req` sent by the stub's `prepare` method; `handler` gets the status and the answer.
template <class Stub, class Req, class Resp, class Handler>
void EtcdClient::Impl::unary(const char* what, Stub* stub,
                             std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> (Stub::*prepare)(
                                 grpc::ClientContext*, const Req&, grpc::CompletionQueue*),
                             const Req& req, Handler handler) {
  auto* c = new Call<Resp>;
  c->impl = this;
  c->what = what;
  c->handler = std::move(handler);
  c->ctx.set_deadline(std::chrono::system_clock::now() + opt.deadline);
  c->reader = (stub->*prepare)(&c->ctx, req, &cq);
  c->reader->StartCall();
  c->reader->Finish(&c->resp, &c->status, c);
  calls.insert(c);
  ++outstanding;
}

// StreamBase, Stream: a bidirectional stream: StartCall, then one Read and at most one Write
// under way at a time (writes queue), and Finish once the reading has failed and no write is
// under way. on_read runs for each message, in the order read, on_end once with the status the
// stream ended with, after every message; then the stream deletes itself. Both are called
// through copies, so that the owner may reset them (detach) from inside either. The stream
// asks for a leader (etcd's "hasleader"): a member that loses its leader ends the stream rather
// than keeping it silent.
//
// Reading ahead. etcd sends a watch message for every write; were each Read started only once
// the dispatcher had taken the one before, every message would cost a wake-up of the
// dispatcher and one of the poller. So the dispatcher starts the first Read (started()), and
// from then on the poller thread carries the reading on: for a message, read_polled() keeps it
// in inbox_, queues read_tag_ for it and starts the next Read at once; read_done(true) then
// takes the message out of inbox_ on the dispatcher thread and delivers it. Messages that come
// together are thus handed over together, and taken in one dispatch round.
//   Who may start a Read: whoever holds the reading, which passes only under `mu`. The poller
// holds it from a Read's completion on; when the messages waiting in inbox_ come to
// kReadAheadBytes it parks the reading (parked_) instead of reading on, so that a dispatcher
// that falls behind a flood of changes is not buried in them, and the dispatcher, once it has
// taken half of them, starts the next Read itself. While the reading is parked gRPC's
// flow-control window fills and etcd treats the watch as a slow one, sending it its changes
// in catch-up batches; so the bound is in bytes and far above what waits behind a dispatcher
// that keeps up. A Read that fails ends the reading: its tag is queued behind the messages
// read before it, so on_end comes after them, and read_done(false) gives the reading back to
// the dispatcher (reading_ false).
//   What runs beside a Read of the poller: the dispatcher's Writes and TryCancel, which gRPC
// allows beside a Read. Finish, which gRPC does not, waits for read_done(false). The stream is
// deleted only after Finish completes, which the poller hands over after its last Read, so
// the poller never touches a deleted stream. cancel() and detach() end the reading through the
// cancelled context (the Read under way, or the one started on unparking, fails); so does
// close(), which cancels every stream and takes the tags until gRPC holds none, the count
// (`outstanding`) including the Reads the poller starts.
struct StreamBase {
  virtual ~StreamBase() = default;
  virtual void cancel() = 0;
};

template <class W, class R>
class Stream final : public StreamBase {
 public:
  // The wire size of the messages read and not yet delivered at which the reading parks.
  static constexpr std::size_t kReadAheadBytes = std::size_t(8) << 20;

  std::function<void(R&)> on_read;
  std::function<void(const EtcdStatus&)> on_end;

  Stream(EtcdClient::Impl* impl, const char* what) : impl_(impl), what_(what) {}

  template <class Prepare>
  void open(Prepare prepare) {
    ctx_.AddMetadata("hasleader", "true");
    rw_ = prepare(&ctx_, &impl_->cq);
    rw_->StartCall(&start_tag_);
    ++impl_->outstanding;
    impl_->streams.insert(this);
  }
  void write(const W& w) {
    queue_.push_back(w);
    flush();
  }
  void cancel() override { ctx_.TryCancel(); }
  // detach: the owner is done with the stream; it ends without calling back.
  void detach() {
    on_read = nullptr;
    on_end = nullptr;
    cancel();
  }

 private:
  struct Step final : Tag {
    Step(Stream* s, void (Stream::*f)(bool)) : stream(s), fn(f) {}
    void complete(bool ok) override { (stream->*fn)(ok); }
    Stream* stream;
    void (Stream::*fn)(bool);
  };
  // ReadStep: the tag of the Reads, which the poller hands over itself (read_polled).
  struct ReadStep final : Tag {
    explicit ReadStep(Stream* s) : stream(s) {}
    void complete(bool ok) override { stream->read_done(ok); }
    bool polled(bool ok) override {
      stream->read_polled(ok);
      return true;
    }
    Stream* stream;
  };

  void started(bool ok) {
    starting_ = false;
    if (!ok || impl_->closing) return fail();
    up_ = true;
    read();
    flush();
  }
  void read() {
    reading_ = true;
    ++impl_->outstanding;
    rw_->Read(&resp_, &read_tag_);
  }
  // read_polled: on the poller thread, a Read completed: its message kept and queued, and the
  // next Read started unless the reading parks; a failed Read queued as it is.
  void read_polled(bool ok) {
    EtcdClient::Impl* impl = impl_;
    const std::size_t bytes = ok ? resp_.ByteSizeLong() : 0;
    bool more = false;
    {
      std::lock_guard<std::mutex> lock(impl->mu);
      if (ok) {
        inbox_.emplace_back();
        inbox_.back().first.Swap(&resp_);
        inbox_.back().second = bytes;
        inbox_bytes_ += bytes;
        more = inbox_bytes_ < kReadAheadBytes;
        parked_ = !more;
        if (more) ++impl->outstanding;
      }
      impl->ready.emplace_back(&read_tag_, ok);
    }
    // The stream is still there: it is deleted only once its Finish tag has come through
    // this thread, and Finish waits for the failed Read queued here.
    impl->wake();
    if (more) rw_->Read(&resp_, &read_tag_);
  }
  // read_done: on the dispatcher thread, the next message read (ok), or the end of the reading.
  void read_done(bool ok) {
    if (!ok) {
      reading_ = false;
      return fail();
    }
    R msg;
    bool resume = false;
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      msg.Swap(&inbox_.front().first);
      inbox_bytes_ -= inbox_.front().second;
      inbox_.pop_front();
      resume = parked_ && inbox_bytes_ <= kReadAheadBytes / 2;
      if (resume) {
        parked_ = false;
        ++impl_->outstanding;
      }
    }
    if (resume) rw_->Read(&resp_, &read_tag_);
    // A broken stream's messages are dropped; its reading goes on until a Read fails.
    if (broken_ || impl_->closing || !on_read) return;
    std::function<void(R&)> cb = on_read;
    cb(msg);
  }
  void flush() {
    if (!up_ || writing_ || broken_ || queue_.empty()) return;
    writing_ = true;
    rw_->Write(queue_.front(), &write_tag_);
    ++impl_->outstanding;
  }
  void written(bool ok) {
    writing_ = false;
    queue_.pop_front();
    if (!ok || broken_ || impl_->closing) return fail();
    flush();
  }
  void fail() {
    broken_ = true;
    // Nothing more is written; a write under way keeps its message until it completes.
    queue_.erase(writing_ ? queue_.begin() + 1 : queue_.begin(), queue_.end());
    // A stream that failed on its writing (its call has ended) has its reading ended as well,
    // whichever thread holds it, so that Finish can follow.
    if (reading_) ctx_.TryCancel();
    if (starting_ || reading_ || writing_ || finishing_) return;
    finishing_ = true;
    rw_->Finish(&status_, &finish_tag_);
    ++impl_->outstanding;
  }
  void finished(bool) {
    impl_->streams.erase(this);
    std::unique_ptr<Stream> self(this);
    if (impl_->closing || !on_end) return;
    std::function<void(const EtcdStatus&)> cb = on_end;
    cb(status_.ok() ? error(grpc::StatusCode::UNAVAILABLE, std::string("etcd ") + what_ + ": the stream was closed")
                    : make_status(what_, status_, impl_->opt.deadline));
  }

  EtcdClient::Impl* impl_;
  const char* what_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<W, R>> rw_;
  R resp_;  // the message of the Read under way, owned by whoever holds the reading
  grpc::Status status_;
  std::deque<W> queue_;
  // Under impl_->mu: the messages read and not yet delivered with their wire sizes, the sum
  // of those, and whether the poller parked the reading.
  std::deque<std::pair<R, std::size_t>> inbox_;
  std::size_t inbox_bytes_ = 0;
  bool parked_ = false;
  // The rest belongs to the dispatcher thread; reading_: from the first Read until
  // read_done(false).
  bool starting_ = true, up_ = false, reading_ = false, writing_ = false;
  bool broken_ = false, finishing_ = false;
  Step start_tag_{this, &Stream::started};
  ReadStep read_tag_{this};
  Step write_tag_{this, &Stream::written};
  Step finish_tag_{this, &Stream::finished};
};

// ---------------------------------------------------------------------------------------------
// Set-up and tear-down.

std::unique_ptr<EtcdClient> EtcdClient::open(const EtcdOptions& options, std::string* error_text) {
  std::unique_ptr<Impl> impl(new Impl);
  impl->opt = options;
  if (options.deadline.count() <= 0 || options.keepalive.count() <= 0) {
    *error_text = "etcd client: the deadline and the keep-alive interval must be positive";
    return nullptr;
  }
  if (!resolve(options.endpoints, &impl->target, error_text)) return nullptr;
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) {
    *error_text = std::string("etcd client: eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  grpc::ChannelArguments args;
  args.SetServiceConfigJSON(kServiceConfig);
  // A member that comes back is connected again within a second.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // Pings while calls or streams are under way, as often as etcd allows them, without the
  // default cap on pings between data frames (a quiet watch sends none).
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options.keepalive.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(options.deadline.count()));
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Connections of this client's own, not shared with other channels of the process.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  impl->channel = grpc::CreateCustomChannel(impl->target, grpc::InsecureChannelCredentials(), args);
  impl->channel->GetState(true);  // connect now rather than at the first call
  impl->kv = pb::KV::NewStub(impl->channel);
  impl->watch = pb::Watch::NewStub(impl->channel);
  impl->lease = pb::Lease::NewStub(impl->channel);
  Impl* raw = impl.get();
  impl->wake_id = Dispatcher::instance().add_fd(impl->wake_fd, POLLIN, [raw](int, short) { raw->pump(); });
  impl->poller = std::thread([raw]() { raw->poll(); });
  return std::unique_ptr<EtcdClient>(new EtcdClient(std::move(impl)));
}

EtcdClient::EtcdClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EtcdClient::~EtcdClient() { impl_->close(); }

EtcdClient::Impl::~Impl() {
  if (!closing) {
    // open() failed before the first call: the queue never held a tag.
    cq.Shutdown();
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
    }
  }
  if (wake_fd >= 0) ::close(wake_fd);
}

const std::string& EtcdClient::target() const { return impl_->target; }

void EtcdClient::Impl::poll() {
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
    Tag* t = static_cast<Tag*>(tag);
    if (t->polled(ok)) continue;
    {
      std::lock_guard<std::mutex> lock(mu);
      ready.emplace_back(t, ok);
    }
    wake();
  }
}

// wake: on the poller thread, something was queued: close() or the dispatcher is to look.
void EtcdClient::Impl::wake() {
  cv.notify_one();
  const std::uint64_t one = 1;
  if (::write(wake_fd, &one, sizeof one) < 0) {
    // The counter is full (it cannot be, at one a tag): the dispatcher is awake anyway.
  }
}

// pump: the finished tags, in order, a bounded number a round so that a flood of watch events
// leaves the dispatcher's other sources their turn; the eventfd is set again for the rest.
void EtcdClient::Impl::pump() {
  std::uint64_t count;
  if (::read(wake_fd, &count, sizeof count) < 0) {
    // EAGAIN: a nested round took the wake-up; the queue says what is left.
  }
  InHandler h(this);
  for (int n = 0;; ++n) {
    std::pair<Tag*, bool> item;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ready.empty()) return;
      if (n == 64) {
        const std::uint64_t one = 1;
        if (::write(wake_fd, &one, sizeof one) < 0) {
        }
        return;
      }
      item = ready.front();
      ready.pop_front();
    }
    --outstanding;
    item.first->complete(item.second);
  }
}

// ---------------------------------------------------------------------------------------------
// Watches.

struct WatchState : std::enable_shared_from_this<WatchState> {
  EtcdClient::Impl* impl = nullptr;
  EtcdClient::WatchId id = 0;
  std::string key, end;
  bool prev_kv = false;
  std::int64_t next_revision = 0;  // the first revision not yet delivered
  bool from_now = false;           // started at 0 and not yet created: next_revision unknown
  EtcdClient::Events events;
  EtcdClient::WatchEnded ended;
  WatchStream* stream = nullptr;
  bool created = false, done = false;
  Dispatcher::Id timer = 0;
  bool broken = false;  // since broken_since, no stream has been created
  Clock::time_point broken_since;
  milliseconds backoff{0};
  EtcdStatus why;  // what broke the stream last

  void open();
  void response(pb::WatchResponse& r);
  void stream_lost(const EtcdStatus& st);
  void drop_stream();
  void cancel_timer();
  void finish(EtcdWatchEnd::Reason reason, std::int64_t compact_revision, const EtcdStatus& st);
};

void WatchState::cancel_timer() {
  if (timer != 0) Dispatcher::instance().cancel_timer(timer);
  timer = 0;
}

void WatchState::drop_stream() {
  if (stream != nullptr) stream->detach();
  stream = nullptr;
}

// open: a stream and its create request; etcd must confirm it within the deadline.
void WatchState::open() {
  created = false;
  std::shared_ptr<WatchState> self = shared_from_this();
  stream = new WatchStream(impl, "Watch");
  stream->on_read = [self](pb::WatchResponse& r) { self->response(r); };
  stream->on_end = [self](const EtcdStatus& st) {
    self->stream = nullptr;
    self->stream_lost(st);
  };
  stream->open([this](grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
    return impl->watch->PrepareAsyncWatch(ctx, cq);
  });
  pb::WatchRequest req;
  pb::WatchCreateRequest* c = req.mutable_create_request();
  c->set_key(key);
  c->set_range_end(end);
  c->set_start_revision(from_now ? 0 : next_revision);
  c->set_prev_kv(prev_kv);
  stream->write(req);
  timer = impl->timer(impl->opt.deadline, [self]() {
    self->timer = 0;
    if (self->done || self->created) return;
    self->drop_stream();
    self->stream_lost(
        error(grpc::StatusCode::DEADLINE_EXCEEDED, "etcd Watch: not created within " + ms(self->impl->opt.deadline)));
  });
}

void WatchState::response(pb::WatchResponse& r) {
  if (done) return;
  if (r.created()) {
    created = true;
    broken = false;
    cancel_timer();
    if (from_now) next_revision = r.header().revision() + 1;
    from_now = false;
  }
  if (r.compact_revision() != 0)
    return finish(EtcdWatchEnd::kCompacted, r.compact_revision(),
                  error(grpc::StatusCode::OUT_OF_RANGE,
                        "etcd Watch: revision " + std::to_string(next_revision) +
                            " is compacted (the oldest kept is " + std::to_string(r.compact_revision()) + ")"));
  if (r.canceled()) {
    const std::string why = r.cancel_reason().empty() ? std::string("no reason given") : r.cancel_reason();
    return finish(EtcdWatchEnd::kCancelled, 0,
                  error(grpc::StatusCode::CANCELLED, "etcd Watch: cancelled by etcd: " + why));
  }
  if (r.events_size() == 0) return;
  std::vector<EtcdEvent> list;
  list.reserve(r.events_size());
  for (const pb::Event& e : r.events()) {
    EtcdEvent ev;
    ev.deleted = e.type() == pb::Event::DELETE;
    ev.kv = to_kv(e.kv());
    ev.has_prev = e.has_prev_kv();
    if (ev.has_prev) ev.prev = to_kv(e.prev_kv());
    list.push_back(std::move(ev));
  }
  next_revision = list.back().kv.mod_revision + 1;
  events(list);
}

// stream_lost: the stream is gone; another is opened after a pause (100 ms, doubling up to 1 s),
// until the watch has been without one for rewatch_for.
void WatchState::stream_lost(const EtcdStatus& st) {
  if (done) return;
  cancel_timer();
  why = st;
  const Clock::time_point now = Clock::now();
  if (!broken) {
    broken = true;
    broken_since = now;
    backoff = milliseconds(100);
  }
  if (now - broken_since >= impl->opt.rewatch_for) {
    EtcdStatus end = why;
    end.text += " (no watch stream for " + ms(impl->opt.rewatch_for) + ")";
    return finish(EtcdWatchEnd::kBroken, 0, end);
  }
  std::shared_ptr<WatchState> self = shared_from_this();
  timer = impl->timer(backoff, [self]() {
    self->timer = 0;
    if (!self->done) self->open();
  });
  backoff = std::min(backoff * 2, milliseconds(1000));
}

void WatchState::finish(EtcdWatchEnd::Reason reason, std::int64_t compact_revision, const EtcdStatus& st) {
  std::shared_ptr<WatchState> self = shared_from_this();
  done = true;
  cancel_timer();
  drop_stream();
  impl->watches.erase(id);
  EtcdWatchEnd end;
  end.reason = reason;
  end.compact_revision = compact_revision;
  end.next_revision = next_revision;
  end.status = st;
  ended(end);
}

EtcdClient::WatchId EtcdClient::watch_prefix(const std::string& prefix, std::int64_t start_revision,
                                             bool prev_kv, Events events, WatchEnded ended) {
  auto w = std::make_shared<WatchState>();
  w->impl = impl_.get();
  w->id = impl_->next_watch++;
  w->key = prefix;
  w->end = etcd_prefix_end(prefix);
  w->prev_kv = prev_kv;
  w->next_revision = start_revision;
  w->from_now = start_revision <= 0;
  w->events = std::move(events);
  w->ended = std::move(ended);
  impl_->watches[w->id] = w;
  w->open();
  return w->id;
}

void EtcdClient::cancel_watch(WatchId id) {
  auto it = impl_->watches.find(id);
  if (it == impl_->watches.end()) return;
  std::shared_ptr<WatchState> w = it->second;
  impl_->watches.erase(it);
  w->done = true;
  w->cancel_timer();
  w->drop_stream();
}

// ---------------------------------------------------------------------------------------------
// Leases: one keep-alive stream for all the leases the client keeps.

struct LeaseState {
  std::int64_t id = 0, ttl = 0;
  EtcdClient::LeaseLost lost;
  Dispatcher::Id timer = 0;
  Clock::time_point expiry;  // when etcd lets it go unless renewed (as far as the client knows)
  Clock::time_point sent;    // when the keep-alive under way was sent
  bool pending = false;      // a keep-alive is under way
};

// keep: a tick of lease `id`: lost when it has not been renewed in time; else a keep-alive
// (unless one is still under way; one that has gone unanswered for the deadline replaces the
// stream), and the next tick at ttl/3.
void EtcdClient::Impl::keep(std::int64_t id) {
  auto it = leases.find(id);
  if (it == leases.end()) return;
  std::shared_ptr<LeaseState> l = it->second;
  l->timer = 0;
  const Clock::time_point now = Clock::now();
  if (now >= l->expiry) {
    std::string text = "etcd lease " + std::to_string(id) + " was not renewed within its TTL of " +
                       std::to_string(l->ttl) + " s";
    if (!keepalive_error.ok()) text += " (" + keepalive_error.text + ")";
    return lose(id, error(grpc::StatusCode::DEADLINE_EXCEEDED, text));
  }
  if (l->pending && now - l->sent >= opt.deadline)
    drop_keepalive(
        error(grpc::StatusCode::DEADLINE_EXCEEDED, "etcd LeaseKeepAlive: no answer within " + ms(opt.deadline)));
  if (!l->pending) {
    if (keepalive == nullptr) {
      keepalive = new KeepAliveStream(this, "LeaseKeepAlive");
      keepalive->on_read = [this](pb::LeaseKeepAliveResponse& r) { keepalive_answer(r); };
      keepalive->on_end = [this](const EtcdStatus& st) {
        keepalive = nullptr;
        drop_keepalive(st);
      };
      keepalive->open([this](grpc::ClientContext* ctx, grpc::CompletionQueue* q) {
        return lease->PrepareAsyncLeaseKeepAlive(ctx, q);
      });
    }
    pb::LeaseKeepAliveRequest req;
    req.set_id(id);
    keepalive->write(req);
    l->sent = now;
    l->pending = true;
  }
  l->timer = timer(tick(l->ttl), [this, id]() { keep(id); });
}

void EtcdClient::Impl::keepalive_answer(const pb::LeaseKeepAliveResponse& r) {
  auto it = leases.find(r.id());
  if (it == leases.end()) return;
  LeaseState& l = *it->second;
  if (r.ttl() <= 0)
    return lose(l.id, error(grpc::StatusCode::NOT_FOUND,
                            "etcd lease " + std::to_string(l.id) + " has expired or was revoked"));
  if (l.pending) l.expiry = l.sent + std::chrono::seconds(r.ttl());
  l.pending = false;
  keepalive_error = EtcdStatus();
}

// drop_keepalive: the keep-alive stream failed; the keep-alives under way on it are void, and
// the next tick of each lease opens another.
void EtcdClient::Impl::drop_keepalive(const EtcdStatus& why) {
  keepalive_error = why;
  if (keepalive != nullptr) keepalive->detach();
  keepalive = nullptr;
  for (auto& l : leases) l.second->pending = false;
}

void EtcdClient::Impl::lose(std::int64_t id, const EtcdStatus& why) {
  auto it = leases.find(id);
  if (it == leases.end()) return;
  std::shared_ptr<LeaseState> l = it->second;
  leases.erase(it);
  if (l->timer != 0) Dispatcher::instance().cancel_timer(l->timer);
  l->lost(id, why);
}

void EtcdClient::lease_grant(std::int64_t ttl, Granted granted, LeaseLost lost) {
  pb::LeaseGrantRequest req;
  req.set_ttl(ttl);
  const Clock::time_point sent = Clock::now();
  Impl* impl = impl_.get();
  impl->unary(
      "LeaseGrant", impl->lease.get(), &pb::Lease::Stub::PrepareAsyncLeaseGrant, req,
      [impl, sent, granted, lost](const EtcdStatus& st, pb::LeaseGrantResponse& r) {
        if (!st.ok()) return granted(st, 0, 0);
        if (!r.error().empty()) return granted(error(grpc::StatusCode::UNKNOWN, "etcd LeaseGrant: " + r.error()), 0, 0);
        auto l = std::make_shared<LeaseState>();
        l->id = r.id();
        l->ttl = r.ttl();
        l->lost = lost;
        l->expiry = sent + std::chrono::seconds(r.ttl());
        impl->leases[l->id] = l;
        const std::int64_t id = l->id;
        l->timer = impl->timer(tick(l->ttl), [impl, id]() { impl->keep(id); });
        granted(st, l->id, l->ttl);
      });
}

void EtcdClient::lease_revoke(std::int64_t id, std::function<void(const EtcdStatus&)> done) {
  auto it = impl_->leases.find(id);
  if (it != impl_->leases.end()) {
    if (it->second->timer != 0) Dispatcher::instance().cancel_timer(it->second->timer);
    impl_->leases.erase(it);
  }
  pb::LeaseRevokeRequest req;
  req.set_id(id);
  impl_->unary("LeaseRevoke", impl_->lease.get(), &pb::Lease::Stub::PrepareAsyncLeaseRevoke, req,
      [done](const EtcdStatus& st, pb::LeaseRevokeResponse&) { done(st); });
}

// ---------------------------------------------------------------------------------------------
// Keys.

struct RangeOp {
  std::string end;
  std::int64_t revision = 0;  // 0 until the first page says which
  EtcdClient::Page page;
  EtcdClient::Done done;
};

// range_page: the page from `from` on; the next one goes on after its last key.
void EtcdClient::Impl::range_page(const std::shared_ptr<RangeOp>& op, const std::string& from) {
  pb::RangeRequest req;
  req.set_key(from);
  req.set_range_end(op->end);
  req.set_limit(opt.page_size);
  req.set_revision(op->revision);
  unary(
      "Range", kv.get(), &pb::KV::Stub::PrepareAsyncRange, req,
      [this, op](const EtcdStatus& st, pb::RangeResponse& r) {
        if (!st.ok()) return op->done(st, 0);
        if (op->revision == 0) op->revision = r.header().revision();
        const bool more = r.more() && r.kvs_size() > 0;
        const std::string next = more ? r.kvs(r.kvs_size() - 1).key() + '\0' : std::string();
        if (r.kvs_size() > 0) {
          std::vector<EtcdKv> kvs;
          kvs.reserve(r.kvs_size());
          for (const pb::KeyValue& k : r.kvs()) kvs.push_back(to_kv(k));
          op->page(kvs);
        }
        if (more)
          range_page(op, next);
        else
          op->done(EtcdStatus(), op->revision);
      });
}

void EtcdClient::range_prefix(const std::string& prefix, Page page, Done done) {
  auto op = std::make_shared<RangeOp>();
  op->end = etcd_prefix_end(prefix);
  op->page = std::move(page);
  op->done = std::move(done);
  impl_->range_page(op, prefix);
}

void EtcdClient::put(const std::string& key, const std::string& value, std::int64_t lease, Done done) {
  pb::PutRequest req;
  req.set_key(key);
  req.set_value(value);
  req.set_lease(lease);
  impl_->unary("Put", impl_->kv.get(), &pb::KV::Stub::PrepareAsyncPut, req,
      [done](const EtcdStatus& st, pb::PutResponse& r) { done(st, st.ok() ? r.header().revision() : 0); });
}

void EtcdClient::del(const std::string& key,
                     std::function<void(const EtcdStatus&, std::int64_t revision, bool existed)> done) {
  pb::DeleteRangeRequest req;
  req.set_key(key);
  impl_->unary("DeleteRange", impl_->kv.get(), &pb::KV::Stub::PrepareAsyncDeleteRange, req,
      [done](const EtcdStatus& st, pb::DeleteRangeResponse& r) {
        done(st, st.ok() ? r.header().revision() : 0, st.ok() && r.deleted() > 0);
      });
}

// commit: the writes as the success branch; each conditioned write adds its compare, and a
// read of its key to the failure branch, so that a refusal says what is there.
void EtcdClient::commit(std::vector<EtcdWrite> writes, TxnDone done) {
  pb::TxnRequest req;
  for (const EtcdWrite& w : writes) {
    pb::RequestOp* op = req.add_success();
    if (w.remove) {
      op->mutable_request_delete_range()->set_key(w.key);
    } else {
      pb::PutRequest* p = op->mutable_request_put();
      p->set_key(w.key);
      p->set_value(w.value);
      p->set_lease(w.lease);
    }
    if (w.if_revision < 0) continue;
    pb::Compare* c = req.add_compare();
    c->set_key(w.key);
    c->set_result(pb::Compare::EQUAL);
    if (w.if_revision == 0) {
      c->set_target(pb::Compare::CREATE);
      c->set_create_revision(0);
    } else {
      c->set_target(pb::Compare::MOD);
      c->set_mod_revision(w.if_revision);
    }
    req.add_failure()->mutable_request_range()->set_key(w.key);
  }
  impl_->unary("Txn", impl_->kv.get(), &pb::KV::Stub::PrepareAsyncTxn, req,
      [done](const EtcdStatus& st, pb::TxnResponse& r) {
        EtcdTxnResult res;
        if (st.ok()) {
          res.succeeded = r.succeeded();
          res.revision = r.header().revision();
          for (const pb::ResponseOp& op : r.responses()) {
            if (res.succeeded)
              res.deleted.push_back(op.has_response_delete_range() ? op.response_delete_range().deleted() : 0);
            else
              for (const pb::KeyValue& k : op.response_range().kvs()) res.found.push_back(to_kv(k));
          }
        }
        done(st, res);
      });
}

void EtcdClient::put_if_absent(const std::string& key, const std::string& value, std::int64_t lease, TxnDone done) {
  commit({EtcdWrite::put_if_absent(key, value, lease)}, std::move(done));
}

EtcdWrite EtcdWrite::put(std::string key, std::string value, std::int64_t lease) {
  EtcdWrite w;
  w.key = std::move(key);
  w.value = std::move(value);
  w.lease = lease;
  return w;
}

EtcdWrite EtcdWrite::put_if_absent(std::string key, std::string value, std::int64_t lease) {
  EtcdWrite w = put(std::move(key), std::move(value), lease);
  w.if_revision = 0;
  return w;
}

EtcdWrite EtcdWrite::del(std::string key) {
  EtcdWrite w;
  w.remove = true;
  w.key = std::move(key);
  return w;
}

// ---------------------------------------------------------------------------------------------
// Synchronous forms, and the end.

EtcdStatus EtcdClient::range_prefix_sync(const std::string& prefix, std::vector<EtcdKv>* kvs,
                                         std::int64_t* revision) {
  bool finished = false;
  EtcdStatus result;
  kvs->clear();
  range_prefix(
      prefix, [kvs](std::vector<EtcdKv>& page) { std::move(page.begin(), page.end(), std::back_inserter(*kvs)); },
      [&](const EtcdStatus& st, std::int64_t rev) {
        result = st;
        if (revision != nullptr) *revision = rev;
        finished = true;
      });
  while (!finished) Dispatcher::instance().dispatch_once(true);
  return result;
}

EtcdStatus EtcdClient::lease_grant_sync(std::int64_t ttl, LeaseLost lost, std::int64_t* id) {
  bool finished = false;
  EtcdStatus result;
  lease_grant(
      ttl,
      [&](const EtcdStatus& st, std::int64_t lease, std::int64_t) {
        result = st;
        *id = lease;
        finished = true;
      },
      std::move(lost));
  while (!finished) Dispatcher::instance().dispatch_once(true);
  return result;
}

// close: every call and stream cancelled, then their tags taken here, without callbacks, until
// gRPC holds none; only then can the completion queue shut down.
void EtcdClient::Impl::close() {
  if (in_callback > 0) {
    std::fprintf(stderr, "EtcdClient destroyed inside one of its callbacks\n");
    std::abort();
  }
  closing = true;
  Dispatcher& d = Dispatcher::instance();
  d.remove_fd(wake_id);
  for (auto& w : watches) w.second->cancel_timer();
  for (auto& l : leases)
    if (l.second->timer != 0) d.cancel_timer(l.second->timer);
  for (CallBase* c : calls) c->ctx.TryCancel();
  for (StreamBase* s : streams) s->cancel();
  while (outstanding > 0) {
    std::pair<Tag*, bool> item;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this]() { return !ready.empty(); });
      item = ready.front();
      ready.pop_front();
    }
    --outstanding;
    item.first->complete(item.second);
  }
  watches.clear();
  leases.clear();
  cq.Shutdown();
  poller.join();
}

std::string etcd_prefix_end(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  if (end.empty()) return std::string(1, '\0');
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}
