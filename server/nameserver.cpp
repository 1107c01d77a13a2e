// NameServer: requests in, replies and change notifications out, writes committed in groups.
#include "nameserver.h"

#include "flusher.h"
#include "sendring.h"

#include <ns/nsaetimpl.h>
#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/asn1.h>
#include <qxp/ber_exact.h>
#include <qxp/cmip_pdu.h>
#include <qxp/debug.h>
#include <qxp/dispatcher.h>
#include <qxp/exception.h>
#include <qxp/message.h>
#include <qxp/pdu_conn.h>
#include <qxp/rwstring.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace {

// The name-service object and its actions.
const char* const kObjectClass = "1.3.6.1.4.1.99917.2.2.2.20.3.1";
const char* const kInstanceAttr = "1.3.6.1.4.1.99917.2.2.2.20.7.1";
const char* const kInstanceName = "qx_nameserver";
const char* const kActionGet = "1.3.6.1.4.1.99917.2.2.2.20.9.1";
const char* const kActionSet = "1.3.6.1.4.1.99917.2.2.2.20.9.2";
const char* const kActionDelete = "1.3.6.1.4.1.99917.2.2.2.20.9.3";
const char* const kActionList = "1.3.6.1.4.1.99917.2.2.2.20.9.4";
const char* const kActionUpdate = "1.3.6.1.4.1.99917.2.2.2.20.9.5";
// attributeValueChange (X.721), and the attribute the change notifications name.
const char* const kEventType = "2.9.3.2.10.1";
const char* const kEntryAttribute = "1.3.6.1.4.1.99917.2.2.2.20.8.1";
// The version of an installation without a .version file.
const char* const kDefaultVersion = "2.40";

// Reply codes of set and delete.
constexpr I32 kStoredNew = 0;
constexpr I32 kRefused = 1;
constexpr I32 kNoSuchEntry = 2;
constexpr I32 kStoredReplacing = 3;
constexpr I32 kDeleted = 0;

// Bounds. A title is an AE title of some twenty octets; 512 leaves room for any sane OID. The
// client takes at most 10000 titles in one list answer. kEnvelope covers everything of a
// change notification but its two titles and two values (headers, the identifiers, the
// attribute identifier and the flags come to some 200 octets).
constexpr std::size_t kMaxTitle = 512;
constexpr std::size_t kMaxListTitles = 10000;
constexpr std::size_t kEnvelope = 1024;
constexpr std::size_t kMinPdu = 4096;

enum class Action { get, set, remove, list, update, unknown };

// One side of a change: an entry, or none.
struct Side {
  bool present = false;
  I32 vola = 0;
  DataUnit value;
};

// Argument readers. Each takes exactly the components it names, of the types it names; a
// reader that fails leaves its outputs as they were.

// read_title: a primitive OBJECT IDENTIFIER holding a non-empty OID of at most kMaxTitle octets.
bool read_title(const Asn1Value& v, Oid& out) {
  if (v.tag() != TAG_OID || v.constructed()) return false;
  Oid o;
  if (!v.decode_oid(o) || o.empty() || o.size() > kMaxTitle) return false;
  out = o;
  return true;
}

// last_component: `c` is the last component of `parent`.
bool last_component(const Asn1Value& parent, const Asn1Value& c) {
  Asn1Value next;
  return parent.next_component(c, next) && next.empty();
}

// parse_title_arg: SEQUENCE { OID aet } (get, delete).
bool parse_title_arg(const Asn1Value& info, Oid& title) {
  if (info.tag() != TAG_SEQ || !info.constructed()) return false;
  Asn1Value c;
  Oid t;
  if (!info.first_component(c) || !read_title(c, t) || !last_component(info, c)) return false;
  title = t;
  return true;
}

// fast_action: a confirmed M-ACTION request laid out as the library sends one, read without
// building a message: [1] { INTEGER invokeId, INTEGER 7, SEQUENCE { class, instance, [12] {
// action, [4] { SEQUENCE {...} } } } } with this server's class and instance and the action
// `act`, byte for byte. `seq` is left on the contents of the innermost SEQUENCE. False for
// anything else (the full decoder then reads it, and answers or refuses it as any request).
bool fast_action(const DataUnit& pdu, const Asn1Value& oc, const Asn1Value& oi, const Asn1Value& act, I32& invoke_id,
                 BerExact& seq) {
  BerExact top{pdu.bytes(), pdu.size()}, body, arg, info, wrap;
  const Octet* q;
  std::size_t len;
  I32 op = 0;
  if (!top.inner(0xa1, body) || top.n != 0) return false;
  if (!body.take(0x02, q, len) || !Asn1Value::decode_int_contents(q, len, invoke_id)) return false;
  if (!body.take(0x02, q, len) || !Asn1Value::decode_int_contents(q, len, op) || op != CMIP_OP_ACTION_CONFIRMED)
    return false;
  if (!body.inner(0x30, arg) || body.n != 0) return false;
  if (!arg.same(oc) || !arg.same(oi) || !arg.inner(0xac, info) || arg.n != 0) return false;
  if (!info.same(act) || !info.inner(0xa4, wrap) || info.n != 0) return false;
  return wrap.inner(0x30, seq) && wrap.n == 0;
}

// fast_title: the next value of `seq` is a primitive OID that read_title takes.
bool fast_title(const DataUnit& pdu, BerExact& seq, Oid& title) {
  const Octet* q;
  std::size_t len;
  if (!seq.take(0x06, q, len) || len == 0 || len > kMaxTitle) return false;
  Oid t(pdu.fragment(static_cast<std::size_t>(q - pdu.bytes()), len));
  if (!t.valid()) return false;
  title = t;
  return true;
}

// fast_get: a get of the library's layout: its argument SEQUENCE { OID title }.
bool fast_get(const DataUnit& pdu, const Asn1Value& oc, const Asn1Value& oi, const Asn1Value& act, I32& invoke_id,
              Oid& title) {
  BerExact seq{nullptr, 0};
  return fast_action(pdu, oc, oi, act, invoke_id, seq) && fast_title(pdu, seq, title) && seq.n == 0;
}

// fast_set: a set of the library's layout: its argument SEQUENCE { OID title, INTEGER vola,
// GraphicString or OCTET STRING value }, the value primitive.
bool fast_set(const DataUnit& pdu, const Asn1Value& oc, const Asn1Value& oi, const Asn1Value& act, I32& invoke_id,
              Oid& title, I32& vola, DataUnit& value) {
  BerExact seq{nullptr, 0};
  Oid t;
  const Octet* q;
  std::size_t len;
  I32 v = 0;
  if (!fast_action(pdu, oc, oi, act, invoke_id, seq) || !fast_title(pdu, seq, t)) return false;
  if (!seq.take(0x02, q, len) || !Asn1Value::decode_int_contents(q, len, v)) return false;
  if (seq.n == 0 || (seq.p[0] != 0x19 && seq.p[0] != 0x04) || !seq.take(seq.p[0], q, len) || seq.n != 0) return false;
  value = pdu.fragment(static_cast<std::size_t>(q - pdu.bytes()), len);
  title = t;
  vola = v;
  return true;
}

// parse_set_arg: SEQUENCE { OID aet, INTEGER vola, GraphicString or OCTET STRING value }.
bool parse_set_arg(const Asn1Value& info, Oid& title, I32& vola, DataUnit& value) {
  if (info.tag() != TAG_SEQ || !info.constructed()) return false;
  Asn1Value a, b, c;
  Oid t;
  I32 v = 0;
  DataUnit d;
  if (!info.first_component(a) || !read_title(a, t)) return false;
  if (!info.next_component(a, b) || b.tag() != TAG_INT || !b.decode_int(v)) return false;
  if (!info.next_component(b, c) || (c.tag() != TAG_GRAPHSTR && c.tag() != TAG_OCTSTR) || !c.decode_octets(d))
    return false;
  if (!last_component(info, c)) return false;
  title = t;
  vola = v;
  value = d;
  return true;
}

// parse_list_arg: [11] { [0] { OID } } (initial substring) or [11] { [2] { OID } } (final).
bool parse_list_arg(const Asn1Value& info, Oid& pattern, bool& final_substring) {
  if (info.tag() != Asn1Tag(ASN1_CONTEXT, 11) || !info.constructed()) return false;
  Asn1Value kind, oid;
  if (!info.first_component(kind) || !kind.constructed() || !last_component(info, kind)) return false;
  const bool fin = kind.tag() == Asn1Tag(ASN1_CONTEXT, 2);
  if (!fin && kind.tag() != Asn1Tag(ASN1_CONTEXT, 0)) return false;
  Oid p;
  if (!kind.first_component(oid) || !read_title(oid, p) || !last_component(kind, oid)) return false;
  pattern = p;
  final_substring = fin;
  return true;
}

// The values the server sends most (entries of gets and lists, change notifications) are laid
// out by hand in one buffer each rather than built component by component.
std::size_t tlv_size(const Asn1Tag& tag, std::size_t len) { return Asn1Value::header_size(tag, len) + len; }

// Lay: writes values front to back into a buffer sized beforehand.
struct Lay {
  Octet* p;
  void header(const Asn1Tag& tag, bool constructed, std::size_t len) {
    p += Asn1Value::write_header(tag, constructed, len, p);
  }
  void bytes(const void* b, std::size_t n) {
    if (n != 0) std::memcpy(p, b, n);
    p += n;
  }
  void bytes(const DataUnit& d) { bytes(d.bytes(), d.size()); }
};

// The three fields { OID title, INTEGER vola, OCTET STRING value | NULL }: the length of their
// contents, and the fields under a constructed `tag`, itself inside a constructed `outer` when
// one is given.
struct Fields {
  Fields(const Oid& t, I32 vola, const DataUnit* v) : title(t), value(v) {
    vn = Asn1Value::int_contents(vola, vb);
    contents = tlv_size(TAG_OID, title.size()) + tlv_size(TAG_INT, vn) +
               (value != nullptr ? tlv_size(TAG_OCTSTR, value->size()) : 2);
  }
  std::size_t size(const Asn1Tag& tag, const Asn1Tag* outer = nullptr) const {
    const std::size_t whole = tlv_size(tag, contents);
    return outer != nullptr ? tlv_size(*outer, whole) : whole;
  }
  void lay(Lay& l, const Asn1Tag& tag, const Asn1Tag* outer = nullptr) const {
    if (outer != nullptr) l.header(*outer, true, tlv_size(tag, contents));
    l.header(tag, true, contents);
    l.header(TAG_OID, false, title.size());
    l.bytes(title.bytes(), title.size());
    l.header(TAG_INT, false, vn);
    l.bytes(vb, vn);
    if (value != nullptr) {
      l.header(TAG_OCTSTR, false, value->size());
      l.bytes(*value);
    } else {
      static const Octet kNull[2] = {0x05, 0x00};
      l.bytes(kNull, 2);
    }
  }
  const Oid& title;
  const DataUnit* value;
  Octet vb[4];
  std::size_t vn = 0;
  std::size_t contents = 0;
};

// three_fields: `tag` { OID title, INTEGER vola, OCTET STRING *value or NULL }, optionally
// inside a constructed `outer`.
bool three_fields(const Asn1Tag& tag, const Oid& title, I32 vola, const DataUnit* value, Asn1Value& out,
                  const Asn1Tag* outer = nullptr) {
  if (!title.valid()) return false;
  const Fields f(title, vola, value);
  DataUnit buf;
  Octet* p;
  if (!buf.resize(f.size(tag, outer)) || (p = buf.writable()) == nullptr) return false;
  Lay l{p};
  f.lay(l, tag, outer);
  return Asn1Value::parse(buf, out);
}

// entry_value: SEQUENCE { OID aet, INTEGER vola, OCTET STRING value }, optionally inside [0].
bool entry_value(const Oid& title, I32 vola, const DataUnit& value, Asn1Value& out, bool in_tag0 = false) {
  const Asn1Tag tag0(ASN1_CONTEXT, 0);
  return three_fields(TAG_SEQ, title, vola, &value, out, in_tag0 ? &tag0 : nullptr);
}

bool parse_count(const char* text, unsigned long long min, unsigned long long max, unsigned long long& out) {
  if (text == nullptr || *text == '\0') return false;
  unsigned long long n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<unsigned long long>(*p - '0');
    if (n > max) return false;
  }
  if (n < min) return false;
  out = n;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The service.

struct NameServer::Impl {
  struct Client {
    std::uint64_t id = 0;
    std::string peer;
    std::unique_ptr<PduConnection> conn;
    // Requests held back: the one that waits for this client's writes to commit, and
    // everything after it.
    std::deque<MessagePtr> backlog;
    std::size_t in_batch = 0;   // this client's writes in the open batch
    std::size_t in_flight = 0;  // and in the batches committed and not yet durable
    bool blocked = false;
    // What a commit sends this client, gathered so that it goes out in few writes.
    // Its parts are whole PDUs, or blocks of them that every client gets alike (a batch's
    // notifications): shared, not copied, and written with one call.
    std::vector<DataUnit> outbox;
    std::size_t outbox_bytes = 0;
    bool wrote = false;  // a write of this client is in the batch being committed
    // The outbox is held (notifications for a client with no write in the last batch) since
    // held_since.
    bool held = false;
    std::chrono::steady_clock::time_point held_since;
  };

  // One write of the open batch: whom to answer, with what, and the change to notify.
  struct Write {
    std::uint64_t client = 0;
    I32 invoke_id = 0;
    bool confirmed = false;
    Asn1Value action_type;
    I32 code = 0;
    bool change = false;
    Oid title;
    Side before, after;
  };

  explicit Impl(const NameServerSettings& s) : settings(s), alive(std::make_shared<bool>(true)) {
    build_identifiers();
  }
  ~Impl() {
    stop();
    *alive = false;
  }

  void build_identifiers();
  bool start(std::string* why);
  void stop();
  void accept(int fd, const std::string& peer);
  void closed(std::uint64_t id, const std::string& reason);
  void cut_off(std::uint64_t id, const std::string& reason);
  Client* find_client(std::uint64_t id) {
    auto it = clients.find(id);
    return it == clients.end() ? nullptr : it->second.get();
  }

  void on_pdu(Client& c, const DataUnit& pdu);
  void on_response(Client& c, const Message& msg);
  void handle(Client& c, MessagePtr msg);
  void drain(Client& c);
  Action action_of(const Asn1Value& type) const;

  void answer_get(Client& c, const Message& msg);
  void answer_title(Client& c, I32 invoke_id, const Asn1Value& action_type, const Oid& title);
  void answer_list(Client& c, const Message& msg);
  void stage_set(Client& c, const Message& msg);
  void stage_value(Client& c, I32 invoke_id, bool confirmed, const Oid& title, I32 vola, const DataUnit& value);
  void stage_delete(Client& c, const Message& msg);
  void stage(Client& c, I32 invoke_id, bool confirmed, bool is_set, const Oid& title, const Side& before,
             const Side& after, I32 code);
  Side current(const Oid& title) const;
  // post_once: `run` from the next dispatch round, unless it is posted already (`slot`).
  void post_once(Dispatcher::Id& slot, void (Impl::*run)());
  void schedule_commit();
  void commit_batch();
  void flushed(std::uint64_t seq, int error);
  void advance();
  void finish_flight();
  void notify(const Write& w, std::vector<DataUnit>& blocks);
  bool build_notification(const Write& w, bool with_values, DataUnit& pdu);

  void send(Client& c, MessagePtr msg);
  void put(Client& c, const DataUnit& pdu);
  void flush(Client& c);
  void hold(Client& c);
  void arm_hold_timer(std::chrono::milliseconds wait);
  void send_held();
  void send_result(Client& c, I32 invoke_id, const Asn1Value& action_type, const Asn1Value& reply);
  // lay_result: the M-ACTION result with a reply of `reply_size` bytes that `lay_reply(Lay&)`
  // writes, laid out in one buffer and sent; false (nothing sent) when cmip_debug wants the
  // message printed, or when it cannot be laid out.
  template <class LayReply>
  bool lay_result(Client& c, I32 invoke_id, const Asn1Value& action_type, std::size_t reply_size,
                  const LayReply& lay_reply);
  void send_code(Client& c, const Message& msg, I32 code);
  void send_error(Client& c, I32 invoke_id, I32 error, const Asn1Value& param = Asn1Value());
  void error(Client& c, const Message& msg, I32 error, const Asn1Value& param = Asn1Value());
  void reject(Client& c, I32 invoke_id, int problem_type, I32 problem);
  Asn1Value invalid_argument(const Message& msg) const;

  bool register_self(std::string* why);

  NameServerSettings settings;
  NsStore store;
  std::unique_ptr<Flusher> flusher;
  std::unique_ptr<SendRing> sender;  // outlives the clients: it holds their writes under way
  std::unique_ptr<TcpListener> listener;
  std::map<std::uint64_t, std::unique_ptr<Client>> clients;
  std::uint64_t next_client = 1;
  I32 next_event_id = 1;
  std::vector<Write> batch;
  std::map<Oid, Side, TitleLess> overlay;  // each title's state once the open batch commits
  long long pending_delta = 0;              // entries the open batch adds (negative: removes)
  // The batches committed to the database whose log is being flushed, oldest first: each is
  // answered, notified and applied to the store's index once its flush and those of the
  // batches before it have ended. Up to settings.max_flushes at once; the open batch gathers
  // meanwhile and is committed on top of their state.
  struct Flight {
    std::uint64_t seq = 0;
    std::vector<Write> writes;
    std::map<Oid, Side, TitleLess> overlay;
    long long delta = 0;
    bool stored = true;   // the transaction was written
    bool ended = false;   // its flush has ended (or it needed none)
    int error = 0;        // how the flush ended
    std::string why;      // why it was not stored
  };
  std::deque<Flight> flights;
  std::uint64_t next_flight = 1;
  long long flights_delta = 0;  // entries the flights add (negative: remove)
  // While a flight is answered, the flights that end meanwhile wait for a posted advance().
  bool answering = false;
  Dispatcher::Id advance_post = 0;
  Dispatcher::Id commit_post = 0;
  Dispatcher::Id hold_timer = 0;  // sends the outboxes held longer than notify_hold_ms
  bool gathering = false;  // put() collects into the clients' outboxes
  std::string endpoint;
  std::string db_path;
  Oid self_title;
  std::size_t value_limit = 0;
  Stats stats;
  bool running = false;
  std::shared_ptr<bool> alive;

  Asn1Value oc, oi, act_get, act_set, act_delete, act_list, act_update, event_type;
  Oid attribute;
};

void NameServer::Impl::build_identifiers() {
  oc.encode_oid(Asn1Tag(ASN1_CONTEXT, 0), Oid(kObjectClass));
  Asn1Value set, seq, c;
  seq.start_construct(TAG_SEQ);
  c.encode_oid(TAG_OID, Oid(kInstanceAttr));
  seq.add_component(c);
  c.encode_octets(TAG_GRAPHSTR, DataUnit(kInstanceName));
  seq.add_component(c);
  set.start_construct(TAG_SET);
  set.add_component(seq);
  oi.start_construct(Asn1Tag(ASN1_CONTEXT, 2));
  oi.add_component(set);
  act_get.encode_oid(Asn1Tag(ASN1_CONTEXT, 2), Oid(kActionGet));
  act_set.encode_oid(Asn1Tag(ASN1_CONTEXT, 2), Oid(kActionSet));
  act_delete.encode_oid(Asn1Tag(ASN1_CONTEXT, 2), Oid(kActionDelete));
  act_list.encode_oid(Asn1Tag(ASN1_CONTEXT, 2), Oid(kActionList));
  act_update.encode_oid(Asn1Tag(ASN1_CONTEXT, 2), Oid(kActionUpdate));
  event_type.encode_oid(Asn1Tag(ASN1_CONTEXT, 6), Oid(kEventType));
  attribute = Oid(kEntryAttribute);
}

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
  if (s.max_clients < 1 || s.max_outstanding < 1 || s.max_entries < 1 || s.max_value < 1)
    return fail("the client, request, entry and value limits must be at least 1");
  in_addr bind{};
  const char* addr = s.listen_address.empty() ? "0.0.0.0" : s.listen_address.c_str();
  if (::inet_pton(AF_INET, addr, &bind) != 1) return fail("listen address is not dotted IPv4: " + s.listen_address);
  value_limit = std::min(s.max_value, (s.max_pdu - kEnvelope) / 2 - kMaxTitle);

  db_path = s.db_path.empty() ? nameserver_default_db_path() : s.db_path;
  if (db_path.empty()) return fail("no database path: set QX_NS_DB, XDG_STATE_HOME or HOME");
  std::string err;
  NsStoreOptions so = s.store;
  so.deferred_sync = true;  // the log is flushed by the flusher, or through SQLite in place
  if (!store.open(db_path, &err, so)) return fail(err);
  if (!flusher || flusher->background() != s.background_flush) flusher.reset(new Flusher(s.background_flush));
  if (s.send_workers > 0 && !sender) {
    sender.reset(new SendRing(s.send_workers, true, s.send_poll_ms));
    if (!sender->ok()) sender.reset();
  }
  if (store.skipped_rows() > 0)
    cmip_error.print("qx_nameserver: %zu unreadable row(s) in %s were skipped\n", store.skipped_rows(),
                     db_path.c_str());

  std::shared_ptr<bool> a = alive;
  listener.reset(new TcpListener(addr, static_cast<u_short>(s.port), [this, a](int fd, const std::string& peer) {
    if (!*a) {
      ::close(fd);
      return;
    }
    accept(fd, peer);
  }));
  if (!listener->ok()) {
    err = "cannot listen on " + std::string(addr) + ":" + std::to_string(s.port) + ": " + listener->error();
    listener.reset();
    store.close();
    return fail(err);
  }
  running = true;
  stats = Stats();
  endpoint.clear();
  if (s.register_self && !register_self(&err)) {
    cmip_error.print("qx_nameserver: own entry not registered: %s\n", err.c_str());
  }
  if (endpoint.empty()) endpoint = std::string(addr) + ":" + std::to_string(listener->port());
  return true;
}

bool NameServer::Impl::register_self(std::string* why) {
  // Start-up in mode 1 sets this installation's identity from the host and the .version file.
  // It fails without the file, having set everything up to the version (the instance text then
  // ends with the dot before it): the default version goes there.
  Exception scope(nullptr);
  AETGlobals::qx_version = RWCString();
  AETGlobals::qx_instance_str = RWCString();
  AETGlobals::init(AETGlobals::INIT_STANDALONE);
  if (AETGlobals::qx_version.isNull()) {
    const RWCString& inst = AETGlobals::qx_instance_str;
    if (inst.isNull() || inst[inst.length() - 1] != '.') {
      if (why) *why = "this host's IPv4 address cannot be found";
      return false;
    }
    AETGlobals::qx_version = RWCString(kDefaultVersion);
    AETGlobals::qx_instance_str += AETGlobals::qx_version;
    AETGlobals::qx_instance_oid = Oid(static_cast<const char*>(AETGlobals::qx_instance_str));
  }
  Oid title;
  if (!AETGlobals::make_up_aetitle(AETGlobals::AET_SER_NAMES, 0, title, nullptr) || title.empty()) {
    if (why) *why = std::string("the version \"") + static_cast<const char*>(AETGlobals::qx_version) +
                    "\" does not make an AE title";
    return false;
  }

  // The presentation address: the listening address, or this host's (arcs 12 to 15 of the
  // title) when the server listens on every interface.
  Octet config[6];
  in_addr bind{};
  ::inet_pton(AF_INET, settings.listen_address.empty() ? "0.0.0.0" : settings.listen_address.c_str(), &bind);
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
  NsStore::Change c;
  c.title = title;
  c.present = true;
  c.vola = NS_VOLA_VOLATILE;
  c.value = value.encoding();
  if (!store.commit({c}, why)) return false;
  self_title = Oid(title.copy());
  endpoint = ent.aval.chp();
  cmip_info.print("qx_nameserver: own entry %s -> %s\n", title.text().c_str(), endpoint.c_str());
  return true;
}

void NameServer::Impl::stop() {
  if (!running) return;
  // Every write taken is committed and answered; each round ends flights or starts one.
  while (!flights.empty() || !batch.empty()) {
    if (advance_post != 0) {
      Dispatcher::instance().cancel_post(advance_post);
      advance_post = 0;
      advance();
    } else if (flusher && flusher->in_flight() > 0) {
      flusher->wait();
    } else if (!flights.empty() && flights.front().ended) {
      advance();
    } else {
      commit_batch();
    }
  }
  for (auto& kv : clients) flush(*kv.second);
  if (hold_timer != 0) {
    Dispatcher::instance().cancel_timer(hold_timer);
    hold_timer = 0;
  }
  running = false;
  for (auto& kv : clients) kv.second->conn->close("name server stopping");
  clients.clear();
  listener.reset();
  store.close();
  self_title = Oid();
}

void NameServer::Impl::accept(int fd, const std::string& peer) {
  if (!running || clients.size() >= settings.max_clients) {
    ::close(fd);
    ++stats.clients_refused;
    cmip_info.print("qx_nameserver: connection from %s refused: %zu clients already\n", peer.c_str(),
                    clients.size());
    return;
  }
  std::unique_ptr<Client> c(new Client);
  const std::uint64_t id = next_client++;
  c->id = id;
  c->peer = peer;
  PduLimits lim;
  lim.max_pdu = settings.max_pdu;
  lim.max_output = settings.max_output;
  std::shared_ptr<bool> a = alive;
  c->conn.reset(new PduConnection(
      fd, false,
      [this, a, id](const DataUnit& pdu) {
        if (!*a) return;
        if (Client* cl = find_client(id)) on_pdu(*cl, pdu);
      },
      [this, a, id](const std::string& reason) {
        if (*a) closed(id, reason);
      },
      lim));
  if (sender) c->conn->set_writer(sender.get());
  clients.emplace(id, std::move(c));
  ++stats.clients_accepted;
  cmip_info.print("qx_nameserver: client %s connected\n", peer.c_str());
}

void NameServer::Impl::closed(std::uint64_t id, const std::string& reason) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  ++stats.clients_closed;
  cmip_info.print("qx_nameserver: client %s gone: %s\n", it->second->peer.c_str(), reason.c_str());
  // From inside the connection's own callback: PduConnection allows it.
  clients.erase(it);
}

void NameServer::Impl::cut_off(std::uint64_t id, const std::string& reason) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  ++stats.clients_cut_off;
  cmip_error.print("qx_nameserver: client %s cut off: %s\n", it->second->peer.c_str(), reason.c_str());
  it->second->conn->close(reason);
  clients.erase(it);
}

void NameServer::Impl::on_pdu(Client& c, const DataUnit& pdu) {
  ++stats.pdus;
  // Gets, the most frequent request, in the form the library sends them, from a client with
  // nothing waiting: answered without building a message (the same answer as below).
  if (!c.blocked && c.backlog.empty() && c.in_batch == 0 && c.in_flight == 0 && !cmip_debug.enabled()) {
    I32 id = 0;
    Oid title;
    if (fast_get(pdu, oc, oi, act_get, id, title)) {
      ++stats.requests;
      answer_title(c, id, act_get, title);
      return;
    }
  }
  // Sets likewise, from a client that is not held back (its earlier writes may still wait: a
  // write joins the batch behind them as it would below).
  if (!c.blocked && c.backlog.empty() && !cmip_debug.enabled() &&
      c.in_batch + c.in_flight < settings.max_outstanding) {
    I32 id = 0, vola = 0;
    Oid title;
    DataUnit value;
    if (fast_set(pdu, oc, oi, act_set, id, title, vola, value)) {
      ++stats.requests;
      stage_value(c, id, true, title, vola, value);
      return;
    }
  }
  Message* raw = nullptr;
  CmipDecodeError e;
  CmipLimits lim;
  lim.max_pdu = settings.max_pdu;
  if (!cmip_decode(pdu, raw, &e, lim)) {
    cmip_debug.print("qx_nameserver: unreadable %s PDU from %s: %s\n", cmip_apdu_name(e.apdu), c.peer.c_str(),
                     e.reason.c_str());
    MessagePtr rj(cmip_reject_for(e));
    if (rj) {
      ++stats.rejects;
      send(c, std::move(rj));
    }
    return;
  }
  MessagePtr msg(raw);
  if (cmip_debug.enabled()) msg->print(cmip_debug);
  if (msg->kind != MK_REQUEST) {
    on_response(c, *msg);
    return;
  }
  if (msg->type == MT_ACTION) ++stats.requests;
  if (c.in_batch + c.in_flight + c.backlog.size() >= settings.max_outstanding) {
    cut_off(c.id, "more than " + std::to_string(settings.max_outstanding) + " requests outstanding");
    return;  // `c` is gone
  }
  if (c.blocked || !c.backlog.empty()) {
    c.backlog.push_back(std::move(msg));
    return;
  }
  handle(c, std::move(msg));
}

void NameServer::Impl::on_response(Client& c, const Message& msg) {
  // The server sends no confirmed invokes, so every result or error answers nothing. X.880: a
  // reject is never answered.
  if (msg.kind == MK_REJECT || msg.invoke_id_absent) return;
  if (msg.kind == MK_RESULT)
    reject(c, msg.invoke_id, REJECT_RETURN_RESULT, RESULT_UNRECOGNIZED_INVOCATION);
  else
    reject(c, msg.invoke_id, REJECT_RETURN_ERROR, ERROR_UNRECOGNIZED_INVOCATION);
}

Action NameServer::Impl::action_of(const Asn1Value& type) const {
  if (type == act_get) return Action::get;
  if (type == act_set) return Action::set;
  if (type == act_delete) return Action::remove;
  if (type == act_list) return Action::list;
  if (type == act_update) return Action::update;
  return Action::unknown;
}

void NameServer::Impl::handle(Client& c, MessagePtr msg) {
  const bool confirmed = msg->unconfirmed == 0;
  if (msg->type != MT_ACTION) {
    // An event report: the name server takes none.
    if (confirmed) reject(c, msg->invoke_id, REJECT_INVOKE, INVOKE_UNRECOGNIZED_OPERATION);
    return;
  }
  if (msg->object_class != oc) {
    error(c, *msg, CMIP_ERR_NO_SUCH_OBJECT_CLASS, msg->object_class);
    return;
  }
  if (msg->object_instance != oi) {
    error(c, *msg, CMIP_ERR_NO_SUCH_OBJECT_INSTANCE, msg->object_instance);
    return;
  }
  const Action a = action_of(msg->action_type);
  switch (a) {
    case Action::get:
    case Action::list:
      if (!confirmed) return;  // nobody reads the answer
      if (c.in_batch > 0 || c.in_flight > 0) {
        // Read this client's writes: wait for their commit.
        c.blocked = true;
        c.backlog.push_front(std::move(msg));
        return;
      }
      if (a == Action::get)
        answer_get(c, *msg);
      else
        answer_list(c, *msg);
      return;
    case Action::set:
      stage_set(c, *msg);
      return;
    case Action::remove:
      stage_delete(c, *msg);
      return;
    case Action::update:
    case Action::unknown:
      break;
  }
  // X.711 NoSuchAction ::= SEQUENCE { managedObjectClass, actionType }.
  Asn1Value param;
  if (!param.start_construct(TAG_SEQ) || !param.add_component(msg->object_class) ||
      (msg->action_type && !param.add_component(msg->action_type)))
    param.clear();
  error(c, *msg, CMIP_ERR_NO_SUCH_ACTION, param);
}

void NameServer::Impl::drain(Client& c) {
  while (!c.blocked && !c.backlog.empty()) {
    MessagePtr m = std::move(c.backlog.front());
    c.backlog.pop_front();
    handle(c, std::move(m));
  }
}

// ---- reads

void NameServer::Impl::answer_get(Client& c, const Message& msg) {
  Oid title;
  if (!parse_title_arg(msg.action_info, title)) {
    error(c, msg, CMIP_ERR_INVALID_ARGUMENT_VALUE, invalid_argument(msg));
    return;
  }
  answer_title(c, msg.invoke_id, msg.action_type, title);
}

// answer_title: the answer to a confirmed get of `title`.
void NameServer::Impl::answer_title(Client& c, I32 invoke_id, const Asn1Value& action_type, const Oid& title) {
  if (store.failed()) {
    send_error(c, invoke_id, CMIP_ERR_PROCESSING_FAILURE);
    return;
  }
  Asn1Value reply;
  const NsEntry* e = store.find(title);
  bool ok;
  if (e == nullptr) {
    ok = reply.encode_null(Asn1Tag(ASN1_CONTEXT, 2));
  } else {
    // The entry goes straight into the answer: [0] { SEQUENCE { OID, INTEGER, OCTET STRING } }.
    const Asn1Tag tag0(ASN1_CONTEXT, 0);
    const Fields f(title, e->vola, &e->value);
    if (lay_result(c, invoke_id, action_type, f.size(TAG_SEQ, &tag0), [&](Lay& l) { f.lay(l, TAG_SEQ, &tag0); }))
      return;
    ok = entry_value(title, e->vola, e->value, reply, true);
  }
  if (!ok) {
    send_error(c, invoke_id, CMIP_ERR_PROCESSING_FAILURE);
    return;
  }
  send_result(c, invoke_id, action_type, reply);
}

void NameServer::Impl::answer_list(Client& c, const Message& msg) {
  Oid pattern;
  bool fin = false;
  if (!parse_list_arg(msg.action_info, pattern, fin)) {
    error(c, msg, CMIP_ERR_INVALID_ARGUMENT_VALUE, invalid_argument(msg));
    return;
  }
  Asn1Value reply;
  if (store.failed()) {
    // The titles cannot be told now: [1] NULL, read by the client as no_name_service.
    if (reply.encode_null(Asn1Tag(ASN1_CONTEXT, 1)))
      send_result(c, msg.invoke_id, msg.action_type, reply);
    else
      error(c, msg, CMIP_ERR_PROCESSING_FAILURE);
    return;
  }
  std::vector<NsStore::Index::const_iterator> hits;
  bool more = false;
  store.match(pattern, fin, kMaxListTitles, hits, &more);
  if (more) {
    error(c, msg, CMIP_ERR_COMPLEXITY_LIMITATION);
    return;
  }
  Asn1Value set, el;
  bool ok = set.start_construct(TAG_SET);
  for (std::size_t i = 0; ok && i < hits.size(); ++i) {
    const auto& it = hits[i];
    ok = entry_value(it->first, it->second.vola, it->second.value, el) && set.add_component(el);
    if (ok && set.encoding().size() > settings.max_pdu) {
      error(c, msg, CMIP_ERR_COMPLEXITY_LIMITATION);
      return;
    }
  }
  ok = ok && reply.start_construct(Asn1Tag(ASN1_CONTEXT, 0)) && reply.add_component(set);
  if (!ok) {
    error(c, msg, CMIP_ERR_PROCESSING_FAILURE);
    return;
  }
  send_result(c, msg.invoke_id, msg.action_type, reply);
}

// ---- writes

Side NameServer::Impl::current(const Oid& title) const {
  auto o = overlay.find(title);
  if (o != overlay.end()) return o->second;
  for (auto f = flights.rbegin(); f != flights.rend(); ++f) {
    o = f->overlay.find(title);
    if (o != f->overlay.end()) return o->second;
  }
  Side s;
  if (const NsEntry* e = store.find(title)) {
    s.present = true;
    s.vola = e->vola;
    s.value = e->value;
  }
  return s;
}

void NameServer::Impl::stage_set(Client& c, const Message& msg) {
  Oid title;
  I32 vola = 0;
  DataUnit value;
  if (!parse_set_arg(msg.action_info, title, vola, value)) {
    send_code(c, msg, kRefused);
    return;
  }
  stage_value(c, msg.invoke_id, msg.unconfirmed == 0, title, vola, value);
}

// stage_value: a set whose argument has been read.
void NameServer::Impl::stage_value(Client& c, I32 invoke_id, bool confirmed, const Oid& title, I32 vola,
                                   const DataUnit& value) {
  if (value.size() > value_limit) {
    if (confirmed) {
      Asn1Value v;
      if (v.encode_int(TAG_INT, kRefused))
        send_result(c, invoke_id, act_set, v);
      else
        send_error(c, invoke_id, CMIP_ERR_PROCESSING_FAILURE);
    }
    return;
  }
  if (store.failed()) {
    if (confirmed) send_error(c, invoke_id, CMIP_ERR_PROCESSING_FAILURE);
    return;
  }
  const Side before = current(title);
  if (!before.present && static_cast<long long>(store.size()) + flights_delta + pending_delta >=
                             static_cast<long long>(settings.max_entries)) {
    if (confirmed) send_error(c, invoke_id, CMIP_ERR_RESOURCE_LIMITATION);
    return;
  }
  Side after;
  after.present = true;
  after.vola = vola;
  after.value = value.copy();  // the request's buffer is freed after this call
  if (!before.present) ++pending_delta;
  stage(c, invoke_id, confirmed, true, Oid(title.copy()), before, after,
        before.present ? kStoredReplacing : kStoredNew);
}

void NameServer::Impl::stage_delete(Client& c, const Message& msg) {
  Oid title;
  if (!parse_title_arg(msg.action_info, title)) {
    send_code(c, msg, kRefused);
    return;
  }
  if (store.failed()) {
    error(c, msg, CMIP_ERR_PROCESSING_FAILURE);
    return;
  }
  const Side before = current(title);
  if (before.present) --pending_delta;
  // A delete that finds nothing joins the batch too: whether the entry exists is known only
  // once the writes before it have committed.
  stage(c, msg.invoke_id, msg.unconfirmed == 0, false, Oid(title.copy()), before, Side(),
        before.present ? kDeleted : kNoSuchEntry);
}

void NameServer::Impl::stage(Client& c, I32 invoke_id, bool confirmed, bool is_set, const Oid& title,
                             const Side& before, const Side& after, I32 code) {
  Write w;
  w.client = c.id;
  w.invoke_id = invoke_id;
  w.confirmed = confirmed;
  // Our own identifier rather than the request's, which would hold on to its whole PDU.
  w.action_type = is_set ? act_set : act_delete;
  w.code = code;
  w.change = before.present || after.present;
  w.title = title;
  w.before = before;
  w.after = after;
  if (w.change) overlay[title] = after;
  batch.push_back(std::move(w));
  ++c.in_batch;
  schedule_commit();
}

void NameServer::Impl::post_once(Dispatcher::Id& slot, void (Impl::*run)()) {
  if (slot != 0) return;
  std::shared_ptr<bool> a = alive;
  Dispatcher::Id* at = &slot;
  slot = Dispatcher::instance().post([this, a, at, run] {
    if (!*a) return;
    *at = 0;
    (this->*run)();
  });
}

void NameServer::Impl::schedule_commit() {
  // Posted: it runs in the next dispatch round, after every PDU that is ready in this one.
  post_once(commit_post, &Impl::commit_batch);
}

void NameServer::Impl::commit_batch() {
  if (commit_post != 0) {
    Dispatcher::instance().cancel_post(commit_post);
    commit_post = 0;
  }
  if (batch.empty() || flights.size() >= std::max<std::size_t>(settings.max_flushes, 1)) return;
  std::vector<NsStore::Change> changes;
  changes.reserve(overlay.size());
  for (const auto& kv : overlay) {
    NsStore::Change ch;
    ch.title = kv.first;
    ch.present = kv.second.present;
    ch.vola = kv.second.vola;
    ch.value = kv.second.value;
    changes.push_back(std::move(ch));
  }
  const bool alone = flights.empty();
  flights.emplace_back();
  Flight& f = flights.back();
  f.seq = next_flight++;
  f.stored = store.write(std::move(changes), &f.why);
  ++stats.batches;
  f.writes.swap(batch);
  batch.reserve(f.writes.size());  // the next batch is likely as large
  f.overlay.swap(overlay);
  f.delta = pending_delta;
  pending_delta = 0;
  std::size_t writers = 0;
  for (auto& kv : clients) {
    if (kv.second->in_batch > 0) ++writers;
    kv.second->in_flight += kv.second->in_batch;
    kv.second->in_batch = 0;
  }
  if (!f.stored) {
    // Nothing of it was stored: later writes are judged against the state without it.
    f.overlay.clear();
    f.delta = 0;
    f.ended = true;
    advance();
    return;
  }
  flights_delta += f.delta;
  if (!store.needs_flush()) {
    f.ended = true;
    advance();
    return;
  }
  // The flush runs in the background when others are likely to send meanwhile: the batch has
  // writes of several clients, flushes are under way already, or a batch is being answered. A
  // lone writer's flush is quicker in place (no hand-over to a kernel worker and back), and
  // nobody else is waiting.
  const std::uint64_t seq = f.seq;
  const bool background = flusher && flusher->background() && (writers > 1 || !alone || answering);
  const int fd = background ? store.log_fd() : -1;
  if (fd >= 0) {
    std::shared_ptr<bool> a = alive;
    flusher->flush(fd, [this, a, seq](int error) {
      if (*a) flushed(seq, error);
    });
    return;
  }
  // In place, after the flushes under way (a flush covers what was written before it).
  if (flusher) flusher->wait();
  flushed(seq, store.sync_log());
}

void NameServer::Impl::flushed(std::uint64_t seq, int error) {
  for (Flight& f : flights) {
    if (f.seq != seq) continue;
    f.ended = true;
    f.error = error;
    break;
  }
  advance();
}

void NameServer::Impl::advance() {
  if (answering) {
    // A flight is being answered: those that ended meanwhile follow it, in their order.
    post_once(advance_post, &Impl::advance);
    return;
  }
  while (!flights.empty() && flights.front().ended) finish_flight();
}

void NameServer::Impl::finish_flight() {
  Flight done = std::move(flights.front());
  flights.pop_front();
  flights_delta -= done.delta;
  std::string why = done.why;
  bool ok = done.stored;
  if (ok) ok = store.settle(done.error, &why);
  std::vector<Write>& writes = done.writes;
  for (auto& kv : clients) kv.second->wrote = false;
  for (const Write& w : writes) {
    Client* c = find_client(w.client);
    if (c == nullptr) continue;
    c->wrote = true;
    if (c->in_flight > 0) --c->in_flight;
  }
  // The next batch goes to the disk first when its flush can run while this one is answered;
  // a flush in place would only hold these answers back.
  answering = true;
  if (!batch.empty() && flusher && flusher->background()) commit_batch();
  if (!ok) {
    ++stats.failed_batches;
    cmip_error.print("qx_nameserver: %zu write(s) not stored: %s\n", writes.size(), why.c_str());
  }
  // The answers and notifications of the batch are gathered per client and written at the
  // end: one write to each client rather than one for every PDU.
  gathering = true;
  // The notifications go first, every client getting the batch's alike: a client that keeps
  // its cache current from notifications has applied the change when its write is answered,
  // and no notification of a write of its own can reach it after it has gone on (and, say,
  // dropped the record to write again).
  if (ok) {
    std::vector<DataUnit> blocks;
    for (const Write& w : writes)
      if (w.change) notify(w, blocks);
    // A client whose output is over its limit is closed by its connection; its notice comes
    // from a later dispatch round.
    for (auto& kv : clients)
      for (const DataUnit& b : blocks) put(*kv.second, b);
  }
  Asn1Value code;
  for (const Write& w : writes) {
    Client* c = find_client(w.client);
    if (!ok) {
      if (c != nullptr && w.confirmed) send_error(*c, w.invoke_id, CMIP_ERR_PROCESSING_FAILURE);
      continue;
    }
    if (c != nullptr && w.confirmed) {
      if (code.encode_int(TAG_INT, w.code))
        send_result(*c, w.invoke_id, w.action_type, code);
      else
        send_error(*c, w.invoke_id, CMIP_ERR_PROCESSING_FAILURE);
    }
  }
  gathering = false;
  answering = false;
  // The writers are waiting for their answers: theirs go now. A client with no write in the
  // batch gets its notifications with its next answer, or notify_hold_ms from now at the
  // latest: most clients that write then get one write from each batch of their own instead of
  // one from every batch.
  for (auto& kv : clients) {
    Client& c = *kv.second;
    if (c.wrote || settings.notify_hold_ms == 0)
      flush(c);
    else if (c.outbox_bytes != 0)
      hold(c);
    c.wrote = false;
  }
  // The clients that were held back go on, in the order they connected, unless writes of
  // theirs are still in the open batch. Handling their requests sends, which never calls back
  // into this loop, so no client disappears meanwhile.
  for (auto& kv : clients) {
    Client& c = *kv.second;
    if ((!c.blocked && c.backlog.empty()) || c.in_batch > 0 || c.in_flight > 0) continue;
    c.blocked = false;
    drain(c);
  }
  // What gathered meanwhile is committed next, once this dispatch round has read what is ready.
  if (!batch.empty()) schedule_commit();
}

bool NameServer::Impl::build_notification(const Write& w, bool with_values, DataUnit& pdu) {
  // [1] carries the old entry, NULL for a creation; [2] the new one, NULL for a deletion.
  if (!w.title.valid()) return false;
  const I32 old_vola = w.before.present ? w.before.vola : w.after.vola;
  const I32 new_vola = w.after.present ? w.after.vola : w.before.vola;
  const Fields one(w.title, old_vola, with_values && w.before.present ? &w.before.value : nullptr);
  const Fields two(w.title, new_vola, with_values && w.after.present ? &w.after.value : nullptr);
  // The unconfirmed M-EVENT-REPORT as the codec writes it, laid out in one buffer (one is sent
  // for every change): [1] { INTEGER invokeId, INTEGER operation, SEQUENCE { class, instance,
  // [6] eventType, [8] { SET { SEQUENCE { OID attribute, [1] {...}, [2] {...} } } } } }.
  const Asn1Tag roiv(ASN1_CONTEXT, 1), side1(ASN1_CONTEXT, 1), side2(ASN1_CONTEXT, 2), info(ASN1_CONTEXT, 8);
  Octet ib[4], ob[4];
  const std::size_t in = Asn1Value::int_contents(next_event_id, ib);
  const std::size_t on = Asn1Value::int_contents(CMIP_OP_EVENT_REPORT, ob);
  const std::size_t seq = tlv_size(TAG_OID, attribute.size()) + one.size(side1) + two.size(side2);
  const std::size_t set = tlv_size(TAG_SEQ, seq);
  const std::size_t inf = tlv_size(TAG_SET, set);
  const std::size_t arg = oc.encoding().size() + oi.encoding().size() + event_type.encoding().size() +
                          tlv_size(info, inf);
  const std::size_t body = tlv_size(TAG_INT, in) + tlv_size(TAG_INT, on) + tlv_size(TAG_SEQ, arg);
  DataUnit buf;
  Octet* p;
  if (!buf.resize(tlv_size(roiv, body)) || (p = buf.writable()) == nullptr) return false;
  Lay l{p};
  l.header(roiv, true, body);
  l.header(TAG_INT, false, in);
  l.bytes(ib, in);
  l.header(TAG_INT, false, on);
  l.bytes(ob, on);
  l.header(TAG_SEQ, true, arg);
  l.bytes(oc.encoding());
  l.bytes(oi.encoding());
  l.bytes(event_type.encoding());
  l.header(info, true, inf);
  l.header(TAG_SET, true, set);
  l.header(TAG_SEQ, true, seq);
  l.header(TAG_OID, false, attribute.size());
  l.bytes(attribute.bytes(), attribute.size());
  one.lay(l, side1);
  two.lay(l, side2);
  next_event_id = next_event_id == 2147483647 ? 1 : next_event_id + 1;
  pdu = buf;
  return true;
}

void NameServer::Impl::notify(const Write& w, std::vector<DataUnit>& blocks) {
  DataUnit pdu;
  bool ok = build_notification(w, true, pdu);
  if (ok && pdu.size() > settings.max_pdu) {
    // Too large with its values (an old value stored under a larger limit): without them the
    // clients drop their record and fetch the entry again.
    ok = build_notification(w, false, pdu);
  }
  if (!ok || pdu.size() > settings.max_pdu) {
    cmip_error.print("qx_nameserver: change of %s not notified\n", w.title.text().c_str());
    return;
  }
  ++stats.notifications;
  // Into the batch's blocks, each at most max_pdu (what one send may carry).
  if (blocks.empty() || blocks.back().size() + pdu.size() > settings.max_pdu) {
    blocks.emplace_back();
    blocks.back().reserve(std::min(settings.max_pdu, pdu.size() * 32));
  }
  if (!blocks.back().append(pdu)) blocks.push_back(pdu);
}

void NameServer::Impl::put(Client& c, const DataUnit& pdu) {
  if (!gathering) {
    flush(c);  // what is held goes first: a client meets the changes in the order they happened
    c.conn->send(pdu);
    return;
  }
  // What is held stays within max_pdu before it goes.
  if (c.outbox_bytes != 0 && c.outbox_bytes + pdu.size() > settings.max_pdu) flush(c);
  c.outbox.push_back(pdu);
  c.outbox_bytes += pdu.size();
}

void NameServer::Impl::flush(Client& c) {
  c.held = false;
  if (c.outbox.empty()) return;
  // The parts leave together: the connection writes what it queues while corked in one call.
  c.conn->cork();
  for (const DataUnit& part : c.outbox) c.conn->send(part);
  c.conn->uncork();
  c.outbox.clear();
  c.outbox_bytes = 0;
}

void NameServer::Impl::hold(Client& c) {
  if (!c.held) {
    c.held = true;
    c.held_since = std::chrono::steady_clock::now();
  }
  arm_hold_timer(std::chrono::milliseconds(settings.notify_hold_ms));
}

void NameServer::Impl::arm_hold_timer(std::chrono::milliseconds wait) {
  if (hold_timer != 0) return;
  std::shared_ptr<bool> a = alive;
  hold_timer = Dispatcher::instance().add_timer(wait, [this, a] {
    if (!*a) return;
    hold_timer = 0;
    send_held();
  });
}

void NameServer::Impl::send_held() {
  const auto now = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(settings.notify_hold_ms);
  bool more = false;
  std::chrono::steady_clock::time_point earliest;  // of the outboxes still held
  for (auto& kv : clients) {
    Client& c = *kv.second;
    if (!c.held) continue;
    if (now - c.held_since >= limit) {
      flush(c);
    } else if (!more || c.held_since < earliest) {
      more = true;
      earliest = c.held_since;
    }
  }
  if (more) arm_hold_timer(std::chrono::ceil<std::chrono::milliseconds>(earliest + limit - now));
}

// ---- answers

void NameServer::Impl::send(Client& c, MessagePtr msg) {
  if (!msg) return;
  DataUnit pdu;
  std::string why;
  if (!cmip_encode(*msg, pdu, &why)) {
    cmip_error.print("qx_nameserver: answer to %s not sent: %s\n", c.peer.c_str(), why.c_str());
    return;
  }
  if (pdu.size() > settings.max_pdu) {
    // The client could not take it. Only a result can be this large.
    if (msg->kind == MK_RESULT) send_error(c, msg->invoke_id, CMIP_ERR_COMPLEXITY_LIMITATION);
    return;
  }
  if (cmip_debug.enabled()) msg->print(cmip_debug);
  put(c, pdu);
}

template <class LayReply>
bool NameServer::Impl::lay_result(Client& c, I32 invoke_id, const Asn1Value& action_type, std::size_t reply_size,
                                  const LayReply& lay_reply) {
  if (cmip_debug.enabled() || action_type.empty()) return false;
  // The M-ACTION result as the codec writes it (one goes out for every request): [2] {
  // INTEGER invokeId, SEQUENCE { INTEGER operation, SEQUENCE { class, instance, [6] {
  // actionType, [4] { reply } } } } }.
  const DataUnit& at = action_type.encoding();
  const Asn1Tag rors(ASN1_CONTEXT, 2), t6(ASN1_CONTEXT, 6), t4(ASN1_CONTEXT, 4);
  Octet ib[4], ob[4];
  const std::size_t in = Asn1Value::int_contents(invoke_id, ib);
  const std::size_t on = Asn1Value::int_contents(CMIP_OP_ACTION_CONFIRMED, ob);
  const std::size_t r4 = tlv_size(t4, reply_size);
  const std::size_t r6 = tlv_size(t6, at.size() + r4);
  const std::size_t inner = oc.encoding().size() + oi.encoding().size() + r6;
  const std::size_t outer = tlv_size(TAG_INT, on) + tlv_size(TAG_SEQ, inner);
  const std::size_t body = tlv_size(TAG_INT, in) + tlv_size(TAG_SEQ, outer);
  const std::size_t total = tlv_size(rors, body);
  if (total > settings.max_pdu) {
    send_error(c, invoke_id, CMIP_ERR_COMPLEXITY_LIMITATION);  // the client could not take it
    return true;
  }
  DataUnit buf;
  Octet* p;
  if (!buf.resize(total) || (p = buf.writable()) == nullptr) return false;
  Lay l{p};
  l.header(rors, true, body);
  l.header(TAG_INT, false, in);
  l.bytes(ib, in);
  l.header(TAG_SEQ, true, outer);
  l.header(TAG_INT, false, on);
  l.bytes(ob, on);
  l.header(TAG_SEQ, true, inner);
  l.bytes(oc.encoding());
  l.bytes(oi.encoding());
  l.header(t6, true, at.size() + r4);
  l.bytes(at);
  l.header(t4, true, reply_size);
  lay_reply(l);
  put(c, buf);
  return true;
}

void NameServer::Impl::send_result(Client& c, I32 invoke_id, const Asn1Value& action_type, const Asn1Value& reply) {
  if (!reply.empty() &&
      lay_result(c, invoke_id, action_type, reply.encoding().size(), [&](Lay& l) { l.bytes(reply.encoding()); }))
    return;
  MessagePtr m(Message::new_message(MT_ACTION));
  if (!m) return;
  m->kind = MK_RESULT;
  m->invoke_id = invoke_id;
  m->object_class = oc;
  m->object_instance = oi;
  m->action_type = action_type;
  m->reply_info = reply;
  send(c, std::move(m));
}

void NameServer::Impl::send_code(Client& c, const Message& msg, I32 code) {
  if (msg.unconfirmed != 0) return;
  Asn1Value v;
  if (v.encode_int(TAG_INT, code))
    send_result(c, msg.invoke_id, msg.action_type, v);
  else
    send_error(c, msg.invoke_id, CMIP_ERR_PROCESSING_FAILURE);
}

void NameServer::Impl::send_error(Client& c, I32 invoke_id, I32 error, const Asn1Value& param) {
  MessagePtr m(Message::new_message(MT_ACTION));
  if (!m) return;
  m->kind = MK_ERROR;
  m->invoke_id = invoke_id;
  m->error_code = error;
  m->error_info = param;
  ++stats.errors;
  send(c, std::move(m));
}

void NameServer::Impl::error(Client& c, const Message& msg, I32 error, const Asn1Value& param) {
  if (msg.unconfirmed != 0) return;
  // A parameter that would make the error too large is left out (it is optional to the
  // client, which reads no error parameter).
  const std::size_t room = settings.max_pdu / 2;
  send_error(c, msg.invoke_id, error, param.encoding().size() <= room ? param : Asn1Value());
}

void NameServer::Impl::reject(Client& c, I32 invoke_id, int problem_type, I32 problem) {
  CmipDecodeError e;
  e.has_invoke_id = true;
  e.invoke_id = invoke_id;
  e.problem_type = problem_type;
  e.problem = problem;
  MessagePtr rj(cmip_reject_for(e));
  if (!rj) return;
  ++stats.rejects;
  send(c, std::move(rj));
}

Asn1Value NameServer::Impl::invalid_argument(const Message& msg) const {
  // X.711 InvalidArgumentValue ::= CHOICE { actionValue [0] IMPLICIT ActionInfo, ... },
  // ActionInfo ::= SEQUENCE { actionType, actionInfoArg [4] ANY OPTIONAL }.
  Asn1Value v, arg;
  if (!v.start_construct(Asn1Tag(ASN1_CONTEXT, 0))) return Asn1Value();
  if (msg.action_type && !v.add_component(msg.action_type)) return Asn1Value();
  if (msg.action_info) {
    if (!arg.start_construct(Asn1Tag(ASN1_CONTEXT, 4)) || !arg.add_component(msg.action_info) ||
        !v.add_component(arg))
      return Asn1Value();
  }
  return v;
}

// ---------------------------------------------------------------------------------------------
// NameServer

NameServer::NameServer(const NameServerSettings& settings) : impl_(new Impl(settings)) {}
NameServer::~NameServer() = default;
bool NameServer::start(std::string* why) { return impl_->start(why); }
void NameServer::stop() { impl_->stop(); }
bool NameServer::running() const { return impl_->running; }
unsigned NameServer::port() const { return impl_->listener ? impl_->listener->port() : 0; }
const std::string& NameServer::endpoint() const { return impl_->endpoint; }
const Oid& NameServer::self_title() const { return impl_->self_title; }
const std::string& NameServer::db_path() const { return impl_->db_path; }
const NsStore& NameServer::store() const { return impl_->store; }
std::size_t NameServer::client_count() const { return impl_->clients.size(); }
std::size_t NameServer::value_limit() const { return impl_->value_limit; }
const NameServer::Stats& NameServer::stats() const { return impl_->stats; }

std::string nameserver_default_db_path() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // XDG base directories: a relative path is to be ignored.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/qxns/nameserver.db";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/qxns/nameserver.db";
  return std::string();
}

// ---------------------------------------------------------------------------------------------
// The program

std::string nameserver_usage(const char* prog) {
  std::string p = prog ? prog : "qx_nameserver";
  return "Usage: " + p +
         " [OPTION]...\n"
         "Serves the AE-title name service over TCP (CMIP M-ACTION get, set, delete, list) and\n"
         "reports every change to every client.\n"
         "\n"
         "Options (each defaults to its environment variable, then to the value shown):\n"
         "  --listen ADDR          address to listen on, dotted IPv4; 0.0.0.0 for every\n"
         "                         interface (QX_NS_LISTEN; 127.0.0.1)\n"
         "  --port N               TCP port; 0 picks a free one (QX_NS_PORT; 5581)\n"
         "  --db PATH              the SQLite database (QX_NS_DB; $XDG_STATE_HOME/qxns/nameserver.db,\n"
         "                         else ~/.local/state/qxns/nameserver.db); its directory is created\n"
         "  --max-pdu BYTES        largest PDU taken or sent (QX_NS_MAX_PDU; 1048576; 4096 at least)\n"
         "  --max-clients N        clients served at once (QX_NS_MAX_CLIENTS; 256)\n"
         "  --max-output BYTES     output waiting for one client before it is cut off\n"
         "                         (QX_NS_MAX_OUTPUT; 8388608)\n"
         "  --max-outstanding N    requests of one client waiting before it is cut off\n"
         "                         (QX_NS_MAX_OUTSTANDING; 1024)\n"
         "  --max-entries N        entries held (QX_NS_MAX_ENTRIES; 1000000)\n"
         "  --max-value BYTES      bytes of one entry value (QX_NS_MAX_VALUE; 65536)\n"
         "  --send-poll MS         how long the two kernel threads that write to clients poll\n"
         "                         for more after the last write, each keeping a CPU busy; 0\n"
         "                         wakes them for each round's writes (QX_NS_SEND_POLL_MS; 5)\n"
         "  --no-register          do not register the name server's own entry\n"
         "  -h, --help             this text\n"
         "\n"
         "Entries whose persistence (vola) is 1 are volatile: held in memory only and gone after a\n"
         "restart. Any other value is persistent: written to the database before the set is answered.\n"
         "At start the server registers its own AE title (qx_nameserver, instance 0, this host, the\n"
         "version of $QX_INFOSRV_HOME/.version or 2.40) as a volatile entry holding its address.\n"
         "\n"
         "Prints \"qx_nameserver: listening on ADDR:PORT (database PATH)\" once it serves. SIGTERM\n"
         "or SIGINT: the pending writes are committed and answered, then it exits with 0. Exit 1:\n"
         "cannot start; 2: usage error.\n";
}

namespace {

// One option: its name, its variable, and where its value goes.
struct OptionSpec {
  const char* name;
  const char* env;
  enum Kind { text, address, port, count } kind;
  unsigned long long min, max;
};

bool set_option(NameServerSettings& s, const OptionSpec& o, const char* value, std::string* message,
                const std::string& source) {
  auto bad = [&](const char* what) {
    if (message) *message = source + ": " + what + ": \"" + value + "\"";
    return false;
  };
  unsigned long long n = 0;
  const std::string name = o.name;
  if (o.kind == OptionSpec::address) {
    in_addr a{};
    if (::inet_pton(AF_INET, value, &a) != 1) return bad("not a dotted IPv4 address");
    s.listen_address = value;
    return true;
  }
  if (o.kind == OptionSpec::text) {
    if (*value == '\0') return bad("empty path");
    s.db_path = value;
    return true;
  }
  if (!parse_count(value, o.min, o.max, n))
    return bad((std::string("not a number from ") + std::to_string(o.min) + " to " + std::to_string(o.max)).c_str());
  if (name == "port") s.port = static_cast<unsigned>(n);
  else if (name == "max-pdu") s.max_pdu = static_cast<std::size_t>(n);
  else if (name == "max-clients") s.max_clients = static_cast<std::size_t>(n);
  else if (name == "max-output") s.max_output = static_cast<std::size_t>(n);
  else if (name == "max-outstanding") s.max_outstanding = static_cast<std::size_t>(n);
  else if (name == "max-entries") s.max_entries = static_cast<std::size_t>(n);
  else if (name == "max-value") s.max_value = static_cast<std::size_t>(n);
  else if (name == "send-poll") s.send_poll_ms = static_cast<unsigned>(n);
  return true;
}

const OptionSpec kOptions[] = {
    {"listen", "QX_NS_LISTEN", OptionSpec::address, 0, 0},
    {"port", "QX_NS_PORT", OptionSpec::port, 0, 65535},
    {"db", "QX_NS_DB", OptionSpec::text, 0, 0},
    {"max-pdu", "QX_NS_MAX_PDU", OptionSpec::count, 4096, 64ull * 1024 * 1024},
    {"max-clients", "QX_NS_MAX_CLIENTS", OptionSpec::count, 1, 1000000},
    {"max-output", "QX_NS_MAX_OUTPUT", OptionSpec::count, 4096, 1ull << 40},
    {"max-outstanding", "QX_NS_MAX_OUTSTANDING", OptionSpec::count, 1, 1000000},
    {"max-entries", "QX_NS_MAX_ENTRIES", OptionSpec::count, 1, 1ull << 40},
    {"max-value", "QX_NS_MAX_VALUE", OptionSpec::count, 1, 64ull * 1024 * 1024},
    {"send-poll", "QX_NS_SEND_POLL_MS", OptionSpec::count, 0, 60000},
};

}  // namespace

int nameserver_settings(int argc, char** argv, NameServerSettings& settings, std::string* message) {
  NameServerSettings s = settings;
  for (const OptionSpec& o : kOptions) {
    const char* v = std::getenv(o.env);
    if (v != nullptr && *v != '\0' && !set_option(s, o, v, message, o.env)) return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] ? argv[i] : "";
    if (arg == "-h" || arg == "--help") {
      if (message) *message = nameserver_usage(argc > 0 ? argv[0] : nullptr);
      return 1;
    }
    if (arg == "--no-register") {
      s.register_self = false;
      continue;
    }
    const OptionSpec* found = nullptr;
    std::string value;
    bool has_value = false;
    if (arg.compare(0, 2, "--") == 0) {
      const std::size_t eq = arg.find('=');
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      for (const OptionSpec& o : kOptions)
        if (name == o.name) found = &o;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        has_value = true;
      }
    }
    if (found == nullptr) {
      if (message) *message = "unknown option \"" + arg + "\" (see --help)";
      return 2;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        if (message) *message = "option --" + std::string(found->name) + " needs a value";
        return 2;
      }
      value = argv[++i];
    }
    if (!set_option(s, *found, value.c_str(), message, "--" + std::string(found->name))) return 2;
  }
  settings = s;
  return 0;
}

namespace {

int g_signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  if (g_signal_pipe[1] >= 0) {
    const char b = 's';
    // Non-blocking: a full pipe already holds a wake-up.
    ssize_t n = ::write(g_signal_pipe[1], &b, 1);
    (void)n;
  }
  errno = saved;
}

}  // namespace

int nameserver_main(int argc, char** argv) {
  NameServerSettings settings;
  std::string message;
  const int r = nameserver_settings(argc, argv, settings, &message);
  if (r == 1) {
    std::fputs(message.c_str(), stdout);
    return 0;
  }
  if (r == 2) {
    std::fprintf(stderr, "qx_nameserver: %s\n", message.c_str());
    return 2;
  }

  if (::pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::fprintf(stderr, "qx_nameserver: pipe: %s\n", std::strerror(errno));
    return 1;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_term, old_int, old_pipe;
  ::sigaction(SIGTERM, &sa, &old_term);
  ::sigaction(SIGINT, &sa, &old_int);
  // Sockets write with MSG_NOSIGNAL; this covers standard output on a closed pipe.
  struct sigaction ign;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, &old_pipe);

  int status = 0;
  {
    NameServer server(settings);
    if (!server.start(&message)) {
      std::fprintf(stderr, "qx_nameserver: %s\n", message.c_str());
      status = 1;
    } else {
      const std::string addr = settings.listen_address.empty() ? "0.0.0.0" : settings.listen_address;
      std::printf("qx_nameserver: listening on %s:%u (database %s)\n", addr.c_str(), server.port(),
                  server.db_path().c_str());
      std::fflush(stdout);
      Dispatcher& d = Dispatcher::instance();
      const Dispatcher::Id sig = d.add_fd(g_signal_pipe[0], POLLIN, [&server, &d](int fd, short) {
        char buf[64];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        server.stop();
        d.stop();
      });
      d.run();
      d.remove_fd(sig);
      server.stop();
    }
  }
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(g_signal_pipe[0]);
  ::close(g_signal_pipe[1]);
  g_signal_pipe[0] = g_signal_pipe[1] = -1;
  return status;
}
