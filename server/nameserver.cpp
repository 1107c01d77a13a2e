// NameServer: the settings checked, the store opened, the listener and the service started,
// and the name server's own entry registered.
#include "nameserver.h"

#include "connections.h"
#include "log.h"
#include "metrics_http.h"
#include "protocol.h"
#include "sendring.h"
#ifdef QXNS_HAVE_ETCD
#include "etcd_backend.h"
#endif

#include <qxns_version.h>
#include <ns/nsaetimpl.h>
#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/exception.h>
#include <qxp/pdu_conn.h>
#include <qxp/rwstring.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The version of an installation without a .version file.
const char* const kDefaultVersion = "2.40";
// The smallest max_pdu that start() takes, itself included; as max_output may not be below
// max_pdu, it is also the least output limit.
constexpr std::size_t kMinPdu = 4096;

}  // namespace

struct NameServer::Impl {
  explicit Impl(const NameServerSettings& s) : settings(s), alive(std::make_shared<bool>(true)) {}
  ~Impl() {
    stop();
    *alive = false;
  }
  bool start(std::string* why);
  void stop();
  bool register_self(std::string* why);
  void close_store() {
#ifdef QXNS_HAVE_ETCD
    etcd.reset();  // its lease ends, and the volatile entries stored through it with it
#endif
    store.close();
  }
  const Stats& current_stats();
  NsStatus status() const;
  // sample: the totals into the rate rings, every second while the server runs.
  void sample();

  NameServerSettings settings;
  NsStore store;
#ifdef QXNS_HAVE_ETCD
  std::unique_ptr<EtcdBackend> etcd;  // with store_kind "etcd", in place of the SQLite store
#endif
  std::unique_ptr<SendRing> sender;  // outlives the clients: it holds their writes under way
  std::unique_ptr<Connections> service;
  std::unique_ptr<TcpListener> listener;
  std::string endpoint;
  std::string listen_address;  // dotted IPv4, "0.0.0.0" for every interface
  std::string db_path;
  Oid self_title;
  std::size_t value_limit = 0;
  Stats stats;
  std::chrono::steady_clock::time_point started;
  std::chrono::system_clock::time_point started_at;
  std::unique_ptr<RateRing> read_rate, write_rate;
  Dispatcher::Id sample_timer = 0;
  std::unique_ptr<MetricsHttp> metrics;
  bool running = false;
  std::shared_ptr<bool> alive;
};

bool NameServer::Impl::start(std::string* why) {
  if (running) return true;
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  const NameServerSettings& s = settings;
  if (s.port > 65535) return fail("port " + std::to_string(s.port) + " is not 0 to 65535");
  if (s.max_pdu < kMinPdu || s.max_pdu > Asn1Limits().max_size)
    return fail("max PDU size must be " + std::to_string(kMinPdu) + " to " + std::to_string(Asn1Limits().max_size) +
                " bytes");
  if (s.max_output < s.max_pdu) return fail("the output limit must be at least the max PDU size");
  if (s.max_outstanding < 1 || s.max_entries < 1 || s.max_value < 1 || s.stall_ms < 1)
    return fail("the request, entry, value and stall limits must be at least 1");
  in_addr bind{};
  listen_address = s.listen_address.empty() ? "0.0.0.0" : s.listen_address;
  if (s.listen_fd >= 0) {
    // The socket handed over says where the server listens.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) == nullptr)
      return fail("the socket handed over (fd " + std::to_string(s.listen_fd) + ") is not bound to an IPv4 address");
    listen_address = text;
  }
  const char* addr = listen_address.c_str();
  if (::inet_pton(AF_INET, addr, &bind) != 1) return fail("listen address is not dotted IPv4: " + s.listen_address);
  std::string metrics_addr;
  unsigned metrics_port = 0;
  if (!s.metrics.empty() && !MetricsHttp::parse_endpoint(s.metrics, metrics_addr, metrics_port))
    return fail("the metrics address is not a.b.c.d:port: " + s.metrics);

  std::string err;
  if (s.store_kind == "etcd") {
#ifdef QXNS_HAVE_ETCD
    if (s.etcd_endpoints.empty()) return fail("the etcd store needs its members: --etcd HOST:PORT,...");
    EtcdBackend::Options eo;
    eo.etcd.endpoints = s.etcd_endpoints;
    eo.etcd.deadline = std::chrono::milliseconds(s.etcd_timeout_ms);
    eo.prefix = s.etcd_prefix;
    eo.lease_ttl = s.lease_ttl;
    eo.max_entries = s.max_entries;
    etcd = EtcdBackend::open(eo, &err);
    if (!etcd) return fail(err);
#else
    return fail("this name server was built without the etcd store");
#endif
  } else if (s.store_kind == "sqlite") {
    db_path = s.db_path.empty() ? nameserver_default_db_path() : s.db_path;
    if (db_path.empty()) return fail("no database path: set QX_NS_DB, XDG_STATE_HOME or HOME");
    NsStoreOptions so = s.store;
    so.deferred_sync = true;  // the log is flushed by the pipeline, in the background or in place
    if (!store.open(db_path, &err, so)) return fail(err);
    if (store.skipped_rows() > 0)
      nslog::write(nslog::Level::warning, "%zu unreadable row(s) in %s were skipped", store.skipped_rows(),
                   db_path.c_str());
  } else {
    return fail("the store is sqlite or etcd, not '" + s.store_kind + "'");
  }
  if (s.send_workers > 0 && !sender) {
    sender.reset(new SendRing(s.send_workers, true, s.send_poll_ms));
    if (!sender->ok()) sender.reset();
  }
  Connections::Options co;
  co.max_pdu = s.max_pdu;
  co.max_clients = s.max_clients != 0 ? s.max_clients : nameserver_fitted_clients();
  co.stall_ms = static_cast<int>(std::min<unsigned>(s.stall_ms, 24u * 3600u * 1000u));
  co.max_output = s.max_output;
  co.max_outstanding = s.max_outstanding;
  co.notify_hold_ms = s.notify_hold_ms;
  co.change_log = s.change_log;
  co.value_limit = value_limit = NsProtocol::value_limit(s.max_pdu, s.max_value);
  co.pipeline.max_entries = s.max_entries;
  co.pipeline.max_flushes = s.max_flushes;
  co.pipeline.background_flush = s.background_flush;
  co.allow = s.allow;
  co.allow_write = s.allow_write;
  co.pipeline.slow_flush_ms = s.slow_flush_ms;
#ifdef QXNS_HAVE_ETCD
  if (etcd) {
    service.reset(new Connections(co, *etcd, sender.get()));
    etcd->set_on_reload([this](std::uint64_t revision) { service->reloaded(revision); });
  }
#endif
  if (!service) service.reset(new Connections(co, store, sender.get()));
  service->set_status_source([this] { return status(); });

  std::shared_ptr<bool> a = alive;
  // The longest queue of connections not yet accepted that the system allows (the kernel caps it
  // at net.core.somaxconn): a crowd of applications starting at once is queued, not dropped.
  constexpr int kBacklog = 65535;
  TcpListener::AcceptHandler on_accept = [this, a](int fd, const std::string& peer) {
    if (!*a || !running) {
      ::close(fd);
      return;
    }
    service->accept(fd, peer);
  };
  const int given = s.listen_fd;
  settings.listen_fd = -1;  // taken over: a later start binds as set
  if (given >= 0)
    listener.reset(new TcpListener(given, std::move(on_accept), kBacklog));
  else
    listener.reset(new TcpListener(addr, static_cast<u_short>(s.port), std::move(on_accept), kBacklog));
  if (!listener->ok()) {
    err = (given >= 0 ? "cannot listen on the socket handed over (fd " + std::to_string(given) + ")"
                      : "cannot listen on " + std::string(addr) + ":" + std::to_string(s.port)) +
          ": " + listener->error();
    listener.reset();
    service.reset();
    close_store();
    return fail(err);
  }
  if (!s.metrics.empty()) {
    metrics.reset(new MetricsHttp(metrics_addr, metrics_port, [this] { return prometheus_text(status()); }));
    if (!metrics->ok()) {
      err = "cannot serve the metrics on " + s.metrics + ": " + metrics->error();
      metrics.reset();
      listener.reset();
      service.reset();
      close_store();
      return fail(err);
    }
    nslog::write(nslog::Level::notice, "metrics served at http://%s:%u/metrics", metrics_addr.c_str(),
                 metrics->port());
  }
  started = std::chrono::steady_clock::now();
  started_at = std::chrono::system_clock::now();
  read_rate.reset(new RateRing(started));
  write_rate.reset(new RateRing(started));
  running = true;
  sample_timer = Dispatcher::instance().add_timer(std::chrono::seconds(1), [this, a] {
    if (!*a) return;
    sample_timer = 0;
    sample();
  });
  nslog::write(nslog::Level::notice, "clients taken from %s; sets, adds and deletes from %s", s.allow.to_string().c_str(),
               s.allow_write.to_string().c_str());
  // The protocol carries no authentication: beyond loopback, the address is all there is.
  if (s.allow_write.all() && (bind.s_addr & htonl(0xff000000u)) != htonl(0x7f000000u))
    nslog::write(nslog::Level::warning,
                 "every peer that reaches %s may change entries: limit the writers with --allow-write", addr);
  endpoint.clear();
  if (s.register_self && !register_self(&err)) {
    nslog::write(nslog::Level::warning, "own entry not registered: %s", err.c_str());
  }
  if (endpoint.empty()) endpoint = std::string(addr) + ":" + std::to_string(listener->port());
  return true;
}

bool NameServer::Impl::register_self(std::string* why) {
  // This installation's identity, from the host and the .version file (the default version
  // without one); the name server's own address that start-up also works out is not used.
  Exception scope(nullptr);
  AETGlobals::init_standalone(kDefaultVersion);
  Oid title;
  if (!AETGlobals::make_up_aetitle(AETGlobals::AET_SER_NAMES, static_cast<I32>(settings.instance), title, nullptr) ||
      title.empty()) {
    if (why) {
      *why = AETGlobals::qx_version.isNull() ? std::string("this host's IPv4 address cannot be found")
                                             : std::string("the version \"") +
                                                   static_cast<const char*>(AETGlobals::qx_version) +
                                                   "\" does not make an AE title";
    }
    return false;
  }

  // The presentation address: the listening address, or this host's (arcs 12 to 15 of the
  // title) when the server listens on every interface.
  Octet config[6];
  in_addr bind{};
  ::inet_pton(AF_INET, listen_address.c_str(), &bind);
  std::memcpy(config, &bind, 4);
  if (bind.s_addr == htonl(INADDR_ANY)) {
    for (int i = 0; i < 4; ++i) {
      U32 arc = 0;
      int place = 0;
      if (!title.get_id(12 + i, arc, place) || arc > 255) {
        if (why) *why = "the AE title holds no IPv4 address";
        return false;
      }
      config[i] = static_cast<Octet>(arc);
    }
  }
  const unsigned port = listener->port();
  config[4] = static_cast<Octet>(port >> 8);
  config[5] = static_cast<Octet>(port & 0xff);
  Address ent;
  ent.aclass = ADDR_NETWORK;
  ent.atag = ADDR_TAG_PADDR;
  Asn1Value value;
  if (!create_paddr(DataUnit(sizeof config, config), ent.aval) ||
      !AETCache::encode(value, ent, Address(), DUArray())) {
    if (why) *why = "the entry value cannot be built";
    return false;
  }
#ifdef QXNS_HAVE_ETCD
  if (etcd) {
    // Through the backend as any write, answered to nobody; the watch brings it back.
    NsSide side;
    side.present = true;
    side.vola = NS_VOLA_VOLATILE;
    side.value = value.encoding();
    if (!etcd->stage(0, 0, false, title, &side, false)) {
      if (why) *why = "the store is full";
      return false;
    }
  }
#endif
  NsStore::Change c;
  c.title = title;
  c.present = true;
  c.vola = NS_VOLA_VOLATILE;
  c.value = value.encoding();
  if (store.is_open() && !store.commit({c}, why)) return false;
  self_title = Oid(title.copy());
  endpoint = ent.aval.chp();
  nslog::write(nslog::Level::info, "own entry %s registered: %s", title.text().c_str(), endpoint.c_str());
  return true;
}

void NameServer::Impl::sample() {
  if (!running || !service) return;
  const auto now = std::chrono::steady_clock::now();
  read_rate->sample(now, service->counts().reads);
  write_rate->sample(now, service->counts().writes);
  std::shared_ptr<bool> a = alive;
  sample_timer = Dispatcher::instance().add_timer(std::chrono::seconds(1), [this, a] {
    if (!*a) return;
    sample_timer = 0;
    sample();
  });
}

NsStatus NameServer::Impl::status() const {
  NsStatus st;
  st.version = QXNS_VERSION;
  st.store = settings.store_kind;
  if (!running || !service) {
    st.store_state = "stopped";
    return st;
  }
  const auto now = std::chrono::steady_clock::now();
  const Connections::Counts& c = service->counts();
  const NsBackend& b = service->backend();
  st.start_time = started_at;
  st.uptime_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started).count());
  st.entries = b.entries().size();
  st.clients = service->client_count();
  st.reads = c.reads;
  st.writes = c.writes;
  st.read_rate = read_rate->rate(now, c.reads);
  st.write_rate = write_rate->rate(now, c.writes);
  st.batches = b.batches();
  st.batches_failed = b.failed_batches();
  st.flush = b.flush_times();
  st.store_state = b.state();
  st.store_revision = b.store_revision();
  st.revision = service->fanout().revision();
  st.resumes_refused = c.resumes_refused;
  st.clients_cut_off = c.clients_cut_off;
  return st;
}

void NameServer::Impl::stop() {
  if (!running) return;
  if (sample_timer != 0) Dispatcher::instance().cancel_timer(sample_timer);
  sample_timer = 0;
  metrics.reset();
  service->stop();
  current_stats();  // kept for those who read them after the stop
  running = false;
  listener.reset();
  service.reset();
  close_store();
  self_title = Oid();
}

const NameServer::Stats& NameServer::Impl::current_stats() {
  if (!service) return stats;
  const Connections::Counts& c = service->counts();
  stats.pdus = c.pdus;
  stats.requests = c.requests;
  stats.rejects = service->protocol().counts().rejects;
  stats.errors = service->protocol().counts().errors;
  stats.notifications = service->fanout().notifications();
  stats.batches = service->backend().batches();
  stats.failed_batches = service->backend().failed_batches();
  stats.clients_accepted = c.clients_accepted;
  stats.clients_refused = c.clients_refused;
  stats.clients_denied = c.clients_denied;
  stats.writes_denied = c.writes_denied;
  stats.clients_cut_off = c.clients_cut_off;
  stats.clients_stalled = c.clients_stalled;
  stats.clients_displaced = c.clients_displaced;
  stats.clients_closed = c.clients_closed;
  stats.resumes = c.resumes;
  stats.resumes_refused = c.resumes_refused;
  return stats;
}

NameServer::NameServer(const NameServerSettings& settings) : impl_(new Impl(settings)) {}
NameServer::~NameServer() = default;
bool NameServer::start(std::string* why) { return impl_->start(why); }
void NameServer::stop() { impl_->stop(); }
bool NameServer::running() const { return impl_->running; }
unsigned NameServer::port() const { return impl_->listener ? impl_->listener->port() : 0; }
const std::string& NameServer::endpoint() const { return impl_->endpoint; }
const std::string& NameServer::listen_address() const { return impl_->listen_address; }
const Oid& NameServer::self_title() const { return impl_->self_title; }
const std::string& NameServer::db_path() const { return impl_->db_path; }
const NsStore& NameServer::store() const { return impl_->store; }
const NsEntries& NameServer::store_entries() const {
  return impl_->service ? impl_->service->backend().entries() : impl_->store.entries();
}
std::size_t NameServer::client_count() const { return impl_->service ? impl_->service->client_count() : 0; }
std::size_t NameServer::value_limit() const { return impl_->value_limit; }
const NameServer::Stats& NameServer::stats() const { return impl_->current_stats(); }
NsStatus NameServer::status() const { return impl_->status(); }
unsigned NameServer::metrics_port() const { return impl_->metrics ? impl_->metrics->port() : 0; }

// A soft limit of 1024 gives 896 clients; a limit of 100 gives 16, the floor. With no limit, or
// when it cannot be read, the answer is the ceiling of 1,000,000.
std::size_t nameserver_fitted_clients() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1000000;
  const rlim_t kept = 128;  // the database and its log, the listener, stdio, connections refused
  // The comparison comes before the subtraction because rlim_t is unsigned: 100 - 128 would wrap
  // to a huge number.
  return static_cast<std::size_t>(std::min<rlim_t>(1000000, std::max<rlim_t>(16, rl.rlim_cur > kept ? rl.rlim_cur - kept : 0)));
}

std::string nameserver_default_db_path() {
  // A service manager names the state directories it made for the service (StateDirectory=),
  // colon-separated; the database goes into the first.
  const char* service_state = std::getenv("STATE_DIRECTORY");
  if (service_state != nullptr && service_state[0] == '/') {
    std::string dir(service_state);
    dir = dir.substr(0, dir.find(':'));
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir + "/nameserver.db";
  }
  const char* state = std::getenv("XDG_STATE_HOME");
  // XDG base directories: a relative path is to be ignored.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/qxns/nameserver.db";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/qxns/nameserver.db";
  return std::string();
}
