// e2e_client: a client process of the end-to-end tests. Each run is one application of the
// library with its own access point and facade, as separate applications are.
//
//   e2e_client ADDRESS set TITLE PADDR            one set; exit 0 when stored
//   e2e_client ADDRESS delete TITLE               one delete; exit 0 when deleted
//   e2e_client ADDRESS stream PREFIX COUNT         sets PREFIX.1 .. PREFIX.COUNT one after the
//                                                  other, persistent, printing "ack I" (flushed)
//                                                  once set I is acknowledged; exit 3 at the
//                                                  first set that fails
//   e2e_client ADDRESS load ID COUNT SEED          COUNT mixed requests (get, set, add, delete,
//                                                  list) on titles of its own, each checked
//                                                  against what the client wrote; exit 0 when
//                                                  every answer was right
//   e2e_client ADDRESS churn ID SEED PREFIX COUNT SILENCE_MS
//                                                  gets and changes (sets, volatile sets, deletes)
//                                                  of PREFIX.1 .. PREFIX.COUNT, which other clients
//                                                  change too, until SIGUSR1; then prints "quiet",
//                                                  waits until a get of PREFIX.0 answers the barrier
//                                                  127.0.0.1:4242, and prints what its gets answer
//                                                  (as dump does) and its counters. Requests time
//                                                  out after twice SILENCE_MS, the access point's
//                                                  silence bound
//   e2e_client ADDRESS history ID SEED PREFIX COUNT SILENCE_MS
//                                                  the recorded history of gets, sets and deletes
//                                                  of PREFIX.1 .. PREFIX.COUNT until SIGUSR1
//                                                  (cmd_history says how it is printed)
//   e2e_client ADDRESS dump PREFIX COUNT            prints "T ADDRESS" (or "T none") for each of
//                                                  PREFIX.1 .. PREFIX.COUNT, then "end"
//
// ADDRESS is the name server's "a.b.c.d:port". Exit 2: usage; 4: start-up did not find the
// name server. Notifications are handed to the library, as an application does.
#include <ns/nsaetimpl.h>
#include <ns/nsaetnames.h>
#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/dispatcher.h>
#include <qxp/exception.h>
#include <qxp/oid.h>
#include <qxp/tcp_sap.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

Address paddr(const std::string& text) {
  Address a;
  build_paddr_address(text, a);
  return a;
}

struct Client {
  // Without `notifications` nothing keeps a cache current, so every get asks the server.
  explicit Client(const std::string& address, int silence_ms = 15000, bool notifications = true)
      : sap(settings(address, silence_ms)) {
    if (notifications) sap.set_event_handler([this](Message& m) { names.process_ns_event(&m); });
  }
  static TcpSAP::Settings settings(const std::string& address, int silence_ms) {
    TcpSAP::Settings s;
    s.address = address;
    s.timeout_ms = silence_ms == 15000 ? 60000 : 2 * silence_ms;
    s.silence_ms = silence_ms;
    return s;
  }
  // init: start-up in mode 0 must find the name server's own entry.
  bool init() {
    Exception scope(nullptr);
    return names.init(&sap) && !AETGlobals::qx_version.isNull() &&
           AETGlobals::qx_ns_addr_by_psaddr.atag == ADDR_TAG_PADDR;
  }
  TcpSAP sap;
  AETNames names;
};

int cmd_set(Client& c, const std::string& title, const std::string& addr) {
  AETNames::NS_Result r = AETNames::request_done;
  const char ok = c.names.set_aetitle(Oid(title.c_str()), r, paddr(addr), Address(), KVTGlobals::null_dus,
                                      AETNames::persistent);
  return ok && r == AETNames::request_done ? 0 : 3;
}

int cmd_delete(Client& c, const std::string& title) {
  AETNames::NS_Result r = AETNames::match_found;
  const char ok = c.names.delete_aetitle(Oid(title.c_str()), r);
  return ok && r == AETNames::request_done ? 0 : 3;
}

int cmd_stream(Client& c, const std::string& prefix, long count) {
  for (long i = 1; i <= count; ++i) {
    const std::string title = prefix + "." + std::to_string(i);
    const std::string addr = "127.0.0.1:" + std::to_string(1 + i % 65535);
    AETNames::NS_Result r = AETNames::request_done;
    const char ok = c.names.set_aetitle(Oid(title.c_str()), r, paddr(addr), Address(), KVTGlobals::null_dus,
                                        AETNames::persistent);
    if (!ok || r != AETNames::request_done) return 3;
    std::printf("ack %ld\n", i);
    std::fflush(stdout);
  }
  return 0;
}

// The mixed load. The client owns the titles PREFIX.0 .. PREFIX.19 and keeps a model of what it
// stored; every answer is checked against it.
struct Stored {
  std::string addr;
  AETNames::PersistType vola;
};

int cmd_load(Client& c, long id, long count, unsigned long seed) {
  const std::string prefix = "1.3.6.1.4.1.99917.2.2.2.14.127.0.0.1.2.40.16." + std::to_string(1000 + id);
  const int kTitles = 20;
  std::map<std::string, Stored> model;
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed * 7919u + static_cast<unsigned long>(id)));
  long errors = 0;
  auto error = [&](long i, const std::string& what) {
    if (++errors <= 5) std::fprintf(stderr, "e2e_client %ld, request %ld: %s\n", id, i, what.c_str());
  };
  for (long i = 0; i < count; ++i) {
    const std::string title = prefix + "." + std::to_string(rng() % kTitles);
    const Oid aet(title.c_str());
    const unsigned dice = rng() % 100;
    auto it = model.find(title);
    AETNames::NS_Result r = AETNames::match_found;
    if (dice < 40) {  // get
      Address addr;
      AETNames::PersistType vola = AETNames::persistent;
      Exception scope(nullptr);
      const char ok = c.names.get_aetitle(aet, r, addr, nullptr, nullptr, &vola);
      if (it == model.end()) {
        if (!ok || r != AETNames::no_match) error(i, "get " + title + ": expected no_match");
      } else if (!ok || r != AETNames::match_found || addr != paddr(it->second.addr) || vola != it->second.vola) {
        error(i, "get " + title + ": expected " + it->second.addr + " vola " + std::to_string(it->second.vola) +
                     ", got " + address_text(addr) + " vola " + std::to_string(vola) + " (result " +
                     std::to_string(r) + ")");
      }
    } else if (dice < 65 || (dice < 75 && it != model.end())) {  // set
      Stored s{"127.0.0.1:" + std::to_string(1 + rng() % 65535),
               rng() % 4 == 0 ? AETNames::volatile_entry : AETNames::persistent};
      r = AETNames::request_done;
      if (!c.names.set_aetitle(aet, r, paddr(s.addr), Address(), KVTGlobals::null_dus, s.vola) ||
          r != AETNames::request_done)
        error(i, "set " + title + " failed (result " + std::to_string(r) + ")");
      model[title] = s;
    } else if (dice < 75) {  // add of a title without entry
      Stored s{"127.0.0.1:" + std::to_string(1 + rng() % 65535), AETNames::persistent};
      r = AETNames::request_done;
      if (!c.names.add_aetitle(aet, r, paddr(s.addr), Address(), KVTGlobals::null_dus, s.vola) ||
          r != AETNames::request_done)
        error(i, "add " + title + " failed (result " + std::to_string(r) + ")");
      model[title] = s;
    } else if (dice < 90) {  // delete
      Exception scope(nullptr);
      const char ok = c.names.delete_aetitle(aet, r);
      const AETNames::NS_Result want = it == model.end() ? AETNames::no_match : AETNames::request_done;
      if (!ok || r != want) error(i, "delete " + title + ": result " + std::to_string(r));
      if (it != model.end()) model.erase(it);
    } else {  // list
      OidArray list;
      r = AETNames::request_done;
      Exception scope(nullptr);
      const char ok = c.names.list_aetitles(Oid(prefix.c_str()), r, list, AETNames::initial_substring);
      std::vector<std::string> got, want;
      for (std::size_t k = 0; k < list.size(); ++k) got.push_back(list[k].text());
      for (const auto& m : model) want.push_back(m.first);
      std::sort(got.begin(), got.end());
      if (!ok || r != AETNames::request_done || got != want)
        error(i, "list " + prefix + ": " + std::to_string(got.size()) + " titles, expected " +
                     std::to_string(want.size()));
    }
  }
  if (errors != 0) {
    std::fprintf(stderr, "e2e_client %ld: %ld of %ld requests answered wrongly\n", id, errors, count);
    return 1;
  }
  return 0;
}

// What a get of `title` answers, as dump prints it: the address, "none", or "error R".
std::string answer_of(Client& c, const std::string& title) {
  Address addr;
  AETNames::NS_Result r = AETNames::match_found;
  Exception scope(nullptr);
  const char ok = c.names.get_aetitle(Oid(title.c_str()), r, addr);
  if (ok && r == AETNames::match_found) {
    const std::string text = address_text(addr);  // "paddr a.b.c.d:port"
    return text.compare(0, 6, "paddr ") == 0 ? text.substr(6) : text;
  }
  if (ok && r == AETNames::no_match) return "none";
  return "error " + std::to_string(r);
}

int cmd_dump(Client& c, const std::string& prefix, long count) {
  for (long i = 1; i <= count; ++i) {
    const std::string title = prefix + "." + std::to_string(i);
    std::printf("%s %s\n", title.c_str(), answer_of(c, title).c_str());
  }
  std::printf("end\n");
  std::fflush(stdout);
  return 0;
}

volatile sig_atomic_t quiet = 0;

void on_quiet(int) { quiet = 1; }

// until_quiet: SIGUSR1 ends the run (quiet); the random numbers of client `id`.
std::mt19937 until_quiet(long id, unsigned long seed) {
  struct sigaction sa = {};
  sa.sa_handler = on_quiet;
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &sa, nullptr);
  return std::mt19937(static_cast<std::mt19937::result_type>(seed * 7919u + static_cast<unsigned long>(id)));
}

int cmd_churn(Client& c, long id, unsigned long seed, const std::string& prefix, long count) {
  std::mt19937 rng = until_quiet(id, seed);
  using Clock = std::chrono::steady_clock;
  // Bounded even when nobody says stop.
  const Clock::time_point give_up = Clock::now() + std::chrono::minutes(3);
  while (!quiet && Clock::now() < give_up) {
    const std::string title = prefix + "." + std::to_string(1 + rng() % static_cast<unsigned long>(count));
    const Oid aet(title.c_str());
    const unsigned dice = rng() % 100;
    AETNames::NS_Result r = AETNames::request_done;
    Exception scope(nullptr);  // requests fail while the server is down: that is expected here
    if (dice < 45) {
      Address addr;
      c.names.get_aetitle(aet, r, addr);
    } else if (dice < 85) {
      const Address addr = paddr("127.0.0.1:" + std::to_string(1 + rng() % 65535));
      c.names.set_aetitle(aet, r, addr, Address(), KVTGlobals::null_dus,
                          dice < 75 ? AETNames::persistent : AETNames::volatile_entry);
    } else {
      c.names.delete_aetitle(aet, r);
    }
    // Sometimes the application is busy elsewhere, and what arrives waits in the socket.
    if (rng() % 8 == 0) ::usleep(static_cast<useconds_t>(rng() % 20000));
  }
  std::printf("quiet\n");
  std::fflush(stdout);
  const std::string barrier = prefix + ".0";
  const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
  while (answer_of(c, barrier) != "127.0.0.1:4242") {
    if (Clock::now() >= end) {
      std::fprintf(stderr, "e2e_client %ld: the barrier was not seen\n", id);
      return 5;
    }
    Dispatcher::instance().dispatch_once(true, 10);
  }
  cmd_dump(c, prefix, count);
  const TcpSAP::Stats& st = c.sap.stats();
  std::printf("counters hits %lu misses %lu dropped %lu resumes %lu refused %lu losses %lu probes %lu\n",
              AETCache::hits, AETCache::misses, AETCache::dropped, st.resumes, st.resumes_refused, st.losses,
              st.probes);
  std::fflush(stdout);
  return 0;
}

// The recorded history of one client: gets, sets, adds and deletes of PREFIX.1 .. PREFIX.COUNT,
// which other clients change too, until SIGUSR1, each printed as it ends:
//   op KIND TITLE VALUE OUTCOME INVOKED COMPLETED
// KIND get, set, add or remove; VALUE the address set or read ("-" for none); OUTCOME ok,
// refused for an add that found an entry, or unknown for a write that failed (it may still
// have been made); a delete that found nothing
// is a get that read none; a get that failed is not printed. The times are CLOCK_MONOTONIC
// nanoseconds. Every value set is one no other client sets.
int cmd_history(Client& c, long id, unsigned long seed, const std::string& prefix, long count) {
  std::mt19937 rng = until_quiet(id, seed);
  auto now_ns = [] {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  };
  using Clock = std::chrono::steady_clock;
  const Clock::time_point give_up = Clock::now() + std::chrono::minutes(3);
  long sets = 0;
  while (!quiet && Clock::now() < give_up) {
    const std::string title = prefix + "." + std::to_string(1 + rng() % static_cast<unsigned long>(count));
    const Oid aet(title.c_str());
    const unsigned dice = rng() % 100;
    AETNames::NS_Result r = AETNames::request_done;
    Exception scope(nullptr);
    const long long t0 = now_ns();
    if (dice < 45 || sets >= 9000) {
      Address addr;
      const char ok = c.names.get_aetitle(aet, r, addr);
      const long long t1 = now_ns();
      if (!ok || (r != AETNames::match_found && r != AETNames::no_match)) continue;
      std::string value = "-";
      if (r == AETNames::match_found) {
        value = address_text(addr);  // "paddr a.b.c.d:port"
        if (value.compare(0, 6, "paddr ") == 0) value = value.substr(6);
      }
      std::printf("op get %s %s ok %lld %lld\n", title.c_str(), value.c_str(), t0, t1);
    } else if (dice < 85) {
      const bool add = dice >= 70;
      const std::string value = "127.0.0.1:" + std::to_string(1 + (id * 9000 + sets++) % 65535);
      const char ok = add ? c.names.add_aetitle(aet, r, paddr(value), Address(), KVTGlobals::null_dus, AETNames::persistent)
                          : c.names.set_aetitle(aet, r, paddr(value), Address(), KVTGlobals::null_dus, AETNames::persistent);
      const long long t1 = now_ns();
      const char* outcome = ok && r == AETNames::request_done ? "ok" : r == AETNames::already_exists ? "refused" : "unknown";
      std::printf("op %s %s %s %s %lld %lld\n", add ? "add" : "set", title.c_str(), value.c_str(), outcome, t0, t1);
    } else {
      const char ok = c.names.delete_aetitle(aet, r);
      const long long t1 = now_ns();
      if (ok && r == AETNames::no_match)
        std::printf("op get %s - ok %lld %lld\n", title.c_str(), t0, t1);
      else
        std::printf("op remove %s - %s %lld %lld\n", title.c_str(), ok && r == AETNames::request_done ? "ok" : "unknown",
                    t0, t1);
    }
  }
  std::printf("end\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: e2e_client ADDRESS set|delete|stream|load|churn|dump ARGS\n");
    return 2;
  }
  const std::string mode = argv[2];
  const bool timed = (mode == "churn" || mode == "history") && argc == 8;
  Client c(argv[1], timed ? std::atoi(argv[7]) : 15000, mode != "history");
  if (!c.init()) {
    std::fprintf(stderr, "e2e_client: start-up did not find the name server at %s\n", argv[1]);
    return 4;
  }
  if (mode == "set" && argc == 5) return cmd_set(c, argv[3], argv[4]);
  if (mode == "delete" && argc == 4) return cmd_delete(c, argv[3]);
  if (mode == "stream" && argc == 5) return cmd_stream(c, argv[3], std::atol(argv[4]));
  if (mode == "load" && argc == 6)
    return cmd_load(c, std::atol(argv[3]), std::atol(argv[4]), std::strtoul(argv[5], nullptr, 10));
  if (mode == "churn" && argc == 8)
    return cmd_churn(c, std::atol(argv[3]), std::strtoul(argv[4], nullptr, 10), argv[5], std::atol(argv[6]));
  if (mode == "dump" && argc == 5) return cmd_dump(c, argv[3], std::atol(argv[4]));
  if (mode == "history" && argc == 8)
    return cmd_history(c, std::atol(argv[3]), std::strtoul(argv[4], nullptr, 10), argv[5], std::atol(argv[6]));
  std::fprintf(stderr, "e2e_client: bad arguments for '%s'\n", mode.c_str());
  return 2;
}
