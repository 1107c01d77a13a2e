// Fuzz target: the name server's side. Arbitrary bytes as the PDUs that two clients send to one
// name-server service, one PDU at a time or several together (the records of server_input.h).
//
// The service is the server's own Connections (request reader, actions, write pipeline,
// notifications) over an NsStore: each client is a socketpair whose one end the service accepts
// and whose other end is a PduConnection of the harness. That runs the code a TCP client
// reaches, without the listener and the loopback stack, which would only cost executions. The
// log is flushed in place and notifications go at once (notify_hold_ms 0), so that after a PDU
// the dispatcher falls idle only once the PDU has been answered, committed and notified: the
// harness runs dispatcher rounds until none has work, and then judges what came back.
//
// Checked, for every group of PDUs (one record, or the records joined to go together):
//   - every PDU the server writes is at most max_pdu, decodes with cmip_decode to a result, an
//     error or a reject, or to a change notification (an unconfirmed event report), and is the
//     codec's own encoding of that message; no connection is closed for broken framing;
//   - a client gets at most one answer for each PDU it sent;
//   - when every PDU of the group was answered with an error, a reject or the refused code, the
//     store's entries are as they were;
//   - a change of the entries is notified to every client connected throughout the group (each
//     asks for every change, the watch action, as soon as it connects);
//   - the request reader makes the same request of every PDU with cmip_debug on and off (the
//     one-pass reader of the usual get, set and delete against the codec).
// After every input the service has left no dispatcher source behind.
//
// State: one store per process, in a directory of its own under $QXNS_FUZZ_TMPDIR, else
// /dev/shm (tmpfs) when it exists, else $TMPDIR or /tmp; removed at exit. Every input starts
// with a new service and new connections, and with the store put back to its two entries, so
// that an input does the same whenever it runs (putting the store back costs one transaction,
// and only after an input that changed it).
#include "server_input.h"

#include "connections.h"
#include "protocol.h"
#include "store.h"

#include <qxp/cmip_pdu.h>
#include <qxp/debug.h>
#include <qxp/dispatcher.h>
#include <qxp/message.h>
#include <qxp/ns_object.h>
#include <qxp/oid.h>
#include <qxp/pdu_conn.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/ns_vectors.h"

using namespace server_fuzz;

namespace {

// More rounds than any input can need: a service still busy after them never settles.
constexpr int kMaxRounds = 100000;

// The PDUs of the group being judged, printed with a failure.
const Record* group_begin = nullptr;
const Record* group_end = nullptr;

// fail: reports a fault (with the PDU received, when given, and the PDUs sent in the group)
// and aborts, which libFuzzer records as a crash.
[[noreturn]] QXP_PRINTF(2, 3) void fail(const DataUnit* received, const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::fputs("server_fuzz: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  if (received != nullptr) std::fprintf(stderr, "\n  received %s", received->hex().c_str());
  for (const Record* r = group_begin; r != group_end; ++r)
    std::fprintf(stderr, "\n  sent by client %d: %s", r->client + 1, r->pdu.hex().c_str());
  std::fputc('\n', stderr);
  std::abort();
}

// snapshot: the store's entries (title, persistence, value) as one string, to compare.
std::string snapshot(const NsStore& store) {
  std::string s;
  for (const auto& kv : store.index()) {
    const std::size_t sizes[2] = {kv.first.size(), kv.second.value.size()};
    s.append(reinterpret_cast<const char*>(&sizes[0]), sizeof sizes[0]);
    s.append(reinterpret_cast<const char*>(kv.first.bytes()), kv.first.size());
    s.append(reinterpret_cast<const char*>(&kv.second.vola), sizeof kv.second.vola);
    s.append(reinterpret_cast<const char*>(&sizes[1]), sizeof sizes[1]);
    s.append(reinterpret_cast<const char*>(kv.second.value.bytes()), kv.second.value.size());
  }
  return s;
}

std::string temp_base() {
  const char* own = std::getenv("QXNS_FUZZ_TMPDIR");
  if (own != nullptr && *own != '\0') return own;
  struct stat st;
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

struct Harness {
  std::string dir;
  NsStore store;
  std::vector<NsStore::Change> baseline;
  std::string baseline_snapshot;
  // Two readers apart from the service's, for the comparison of the reading paths.
  NsProtocol plain{kMaxPdu};
  NsProtocol traced{kMaxPdu};
  Connections::Options options;

  Harness() {
    cmip_error.set_enabled(false);
    cmip_info.set_enabled(false);
    cmip_debug.set_enabled(false);
    std::string templ = temp_base() + "/qxns-server-fuzz-XXXXXX";
    if (::mkdtemp(&templ[0]) == nullptr)
      fail(nullptr, "no temporary directory %s: %s", templ.c_str(), std::strerror(errno));
    dir = templ;
    NsStoreOptions so;
    so.deferred_sync = true;  // as the name server runs it: the pipeline flushes the log
    std::string why;
    if (!store.open(dir + "/ns.db", &why, so)) fail(nullptr, "store not opened: %s", why.c_str());
    NsStore::Change a, self;
    a.title = Oid(nsvec::kAetA);
    a.present = true;
    a.vola = 0;
    DataUnit::from_hex(nsvec::kEntry1, a.value);
    self.title = Oid(nsvec::kNsTitle);
    self.present = true;
    self.vola = NS_VOLA_VOLATILE;
    DataUnit::from_hex(nsvec::kEntry3, self.value);
    baseline = {a, self};
    if (!store.commit(baseline, &why)) fail(nullptr, "first entries not stored: %s", why.c_str());
    baseline_snapshot = snapshot(store);

    options.max_pdu = kMaxPdu;
    options.max_output = 16 * kMaxPdu;
    options.max_outstanding = kMaxOutstanding;
    options.value_limit = NsProtocol::value_limit(kMaxPdu, kMaxValue);
    options.notify_hold_ms = 0;
    options.pipeline.max_entries = kMaxEntries;
    options.pipeline.background_flush = false;
    // The clients are socket pairs, which have no IPv4 address: only a list of every address
    // lets them write.
    options.allow_write = AccessList::any();
  }

  // restore: the store back to its two entries.
  void restore() {
    if (snapshot(store) == baseline_snapshot) return;
    std::vector<NsStore::Change> changes;
    for (const auto& kv : store.index()) {
      NsStore::Change gone;
      gone.title = kv.first;
      changes.push_back(gone);
    }
    changes.insert(changes.end(), baseline.begin(), baseline.end());
    std::string why;
    if (!store.commit(changes, &why)) fail(nullptr, "store not put back: %s", why.c_str());
    if (snapshot(store) != baseline_snapshot) fail(nullptr, "store not put back to its first entries");
  }
};

Harness* harness = nullptr;

void remove_store() {
  harness->store.close();
  std::error_code ec;
  std::filesystem::remove_all(harness->dir, ec);
}

// Client: the harness's end of one client's connection, and what came back on it in a group.
struct Client {
  std::unique_ptr<PduConnection> conn;
  bool open = false;
  std::size_t sent = 0;
  std::size_t answers = 0;
  std::size_t refusals = 0;  // errors, rejects and refused codes among the answers
  std::size_t notifications = 0;

  void received(const DataUnit& pdu) {
    if (pdu.size() > kMaxPdu) fail(&pdu, "a PDU of %zu bytes, above max_pdu", pdu.size());
    Message* m = nullptr;
    CmipDecodeError e;
    if (!cmip_decode(pdu, m, &e)) fail(&pdu, "the server sent an unreadable PDU: %s", e.reason.c_str());
    MessagePtr msg(m);
    DataUnit again;
    if (!cmip_encode(*msg, again) || again != pdu) fail(&pdu, "the server sent a PDU not in the codec's form");
    switch (msg->kind) {
      case MK_REQUEST:
        if (msg->type != MT_EVENT_REPORT || msg->unconfirmed != 1)
          fail(&pdu, "the server sent an invoke other than a change notification");
        ++notifications;
        return;
      case MK_RESULT: {
        static const Octet refused[] = {0x02, 0x01, static_cast<Octet>(NS_REFUSED)};
        ++answers;
        refusals += msg->reply_info.encoding() == DataUnit(sizeof refused, refused);
        return;
      }
      case MK_ERROR:
      case MK_REJECT:
        ++answers;
        ++refusals;
        return;
      default:
        fail(&pdu, "the server sent a PDU of kind %d", static_cast<int>(msg->kind));
    }
  }
};

// Service: the name server's clients for one input, and the harness's two clients.
struct Service {
  Client clients[2];
  Connections conns;  // after the clients: destroyed first, as a server stops before its peers go

  explicit Service(Harness& h) : conns(h.options, h.store, nullptr) {}

  void connect(Client& c) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      fail(nullptr, "socketpair: %s", std::strerror(errno));
    conns.accept(fds[0], "fuzz client");
    Client* cl = &c;
    c.conn.reset(new PduConnection(
        fds[1], false, [cl](const DataUnit& pdu) { cl->received(pdu); },
        [cl](const std::string& reason) {
          // The server closes a client it cuts off; the client's end closes only for framing.
          if (reason.compare(0, 12, "PDU refused:") == 0)
            fail(nullptr, "the server broke the framing: %s", reason.c_str());
          cl->open = false;
        }));
    c.open = true;
    // Every change is to reach it, whatever it asks.
    Message* w = Message::new_message(MT_ACTION);
    MessagePtr watch(w);
    watch->invoke_id = 0x7fff0000;
    watch->object_class = ns_object::object_class();
    watch->object_instance = ns_object::object_instance();
    watch->action_type = ns_object::action_type(ns_object::watch);
    DataUnit pdu;
    if (!cmip_encode(*watch, pdu) || !c.conn->send(pdu)) fail(nullptr, "the watch was not sent");
    ++c.sent;
  }

  void settle() {
    Dispatcher& d = Dispatcher::instance();
    for (int i = 0; i < kMaxRounds; ++i)
      if (!d.dispatch_once(false, 0)) return;
    fail(nullptr, "the service is still busy after %d dispatch rounds", kMaxRounds);
  }
};

bool same_request(const NsRequest& a, const NsRequest& b) {
  return a.kind == b.kind && a.action == b.action && a.confirmed == b.confirmed && a.invoke_id == b.invoke_id &&
         a.title == b.title && a.vola == b.vola && a.value == b.value && a.pattern == b.pattern &&
         a.final_substring == b.final_substring && a.answer == b.answer;
}

// check_readers: both reading paths make the same request of `pdu`. Only for what a connection
// hands over, PDUs of at most max_pdu: the codec refuses larger ones, the one-pass reader
// leaves that bound to the connection.
void check_readers(Harness& h, const DataUnit& pdu) {
  if (pdu.size() > kMaxPdu) return;
  const NsRequest plain = h.plain.read(pdu);
  cmip_debug.set_enabled(true);
  const NsRequest traced = h.traced.read(pdu);
  cmip_debug.set_enabled(false);
  if (!same_request(plain, traced))
    fail(nullptr, "the reader makes another request of the PDU with cmip_debug on (kind %d, not %d)",
         static_cast<int>(traced.kind), static_cast<int>(plain.kind));
}

// run_group: sends the records [begin, end) together and judges what came back.
void run_group(Harness& h, Service& s, const Record* begin, const Record* end) {
  group_begin = begin;
  group_end = end;
  const std::string before = snapshot(h.store);
  bool throughout[2];
  for (int i = 0; i < 2; ++i) {
    Client& c = s.clients[i];
    throughout[i] = c.open;
    c.sent = c.answers = c.refusals = c.notifications = 0;
  }
  std::size_t sent = 0;
  for (const Record* r = begin; r != end; ++r) {
    check_readers(h, r->pdu);
    Client& c = s.clients[r->client];
    if (!c.open) {
      throughout[r->client] = false;
      s.connect(c);
    }
    if (c.conn->send(r->pdu)) {
      ++c.sent;
      ++sent;
    }
  }
  s.settle();

  std::size_t answers = 0, refusals = 0;
  for (const Client& c : s.clients) {
    if (c.answers > c.sent) fail(nullptr, "%zu answers to %zu PDUs", c.answers, c.sent);
    answers += c.answers;
    refusals += c.refusals;
  }
  if (snapshot(h.store) == before) return;
  if (answers == sent && refusals == answers)
    fail(nullptr, "the store changed while all %zu PDUs of the group were refused", sent);
  for (int i = 0; i < 2; ++i)
    if (throughout[i] && s.clients[i].open && s.clients[i].notifications == 0)
      fail(nullptr, "client %d was not told of a change", i + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness = new Harness();
  std::atexit(remove_store);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = *harness;
  const std::vector<Record> records = read_records(data, size);
  {
    Service s(h);
    // The second client is connected from the start when the input has it send anything, so
    // that it hears of the first one's changes too; not at all otherwise (it costs a socket).
    s.connect(s.clients[0]);
    for (const Record& r : records)
      if (r.client == 1) {
        s.connect(s.clients[1]);
        break;
      }
    s.settle();
    for (std::size_t i = 0; i < records.size();) {
      std::size_t j = i;
      while (records[j].joined) ++j;
      run_group(h, s, &records[i], &records[j] + 1);
      i = j + 1;
    }
    group_begin = group_end = nullptr;
  }
  if (Dispatcher::instance().pending()) fail(nullptr, "a dispatcher source outlived the service");
  h.restore();
  return 0;
}
