// The qx_nameserver program: one table of options drives the settings, the environment and
// the --help text.
#include "program.h"

#include "metrics_http.h"
#include "log.h"
#include "service_manager.h"
#include "backup.h"

#include <qxns_version.h>
#include <qxcli.h>

#include <qxp/dispatcher.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Option: one setting: its option, its variable, what it takes, and the field it sets.
struct Option {
  const char* name;  // "--port"
  const char* env;   // "QX_NS_PORT"
  enum Kind { address, path, number, text, endpoint, access, level } kind;
  unsigned long long min, max;
  std::size_t NameServerSettings::*size_field;
  unsigned NameServerSettings::*uint_field;
  const char* metavar;  // what the value is, in --help
  const char* help;     // its --help text (lines after the first are indented alike)
  std::string NameServerSettings::*text_field = nullptr;
  AccessList NameServerSettings::*access_field = nullptr;
};

const Option kOptions[] = {
    {"--listen", "QX_NS_LISTEN", Option::address, 0, 0, nullptr, nullptr,
     "ADDR", "address to listen on, dotted IPv4; 0.0.0.0 for every\ninterface (QX_NS_LISTEN; 127.0.0.1)"},
    {"--port", "QX_NS_PORT", Option::number, 0, 65535, nullptr, &NameServerSettings::port,
     "N", "TCP port; 0 picks a free one (QX_NS_PORT; 5581)"},
    {"--db", "QX_NS_DB", Option::path, 0, 0, nullptr, nullptr,
     "PATH", "the SQLite database (QX_NS_DB; $STATE_DIRECTORY/nameserver.db under\na service manager, else $XDG_STATE_HOME/qxns/nameserver.db,\nelse ~/.local/state/qxns/nameserver.db); its directory is created",
     &NameServerSettings::db_path},
    {"--max-pdu", "QX_NS_MAX_PDU", Option::number, 4096, 64ull * 1024 * 1024, &NameServerSettings::max_pdu, nullptr,
     "BYTES", "largest PDU taken or sent (QX_NS_MAX_PDU; 1048576; 4096 at least)"},
    {"--max-clients", "QX_NS_MAX_CLIENTS", Option::number, 1, 1000000, &NameServerSettings::max_clients, nullptr,
     "N", "clients served at once (QX_NS_MAX_CLIENTS; the open-file\nlimit less 128)"},
    {"--stall-ms", "QX_NS_STALL_MS", Option::number, 1, 86400000, nullptr, &NameServerSettings::stall_ms,
     "MS", "a connection holding part of a PDU, or that has sent no\nwhole one, for MS is closed (QX_NS_STALL_MS; 10000)"},
    {"--max-output", "QX_NS_MAX_OUTPUT", Option::number, 4096, 1ull << 40, &NameServerSettings::max_output, nullptr,
     "BYTES", "output waiting for one client before it is cut off\n(QX_NS_MAX_OUTPUT; 8388608)"},
    {"--max-outstanding", "QX_NS_MAX_OUTSTANDING", Option::number, 1, 1000000, &NameServerSettings::max_outstanding,
     nullptr,
     "N", "requests of one client waiting before it is cut off\n(QX_NS_MAX_OUTSTANDING; 1024)"},
    {"--max-entries", "QX_NS_MAX_ENTRIES", Option::number, 1, 1ull << 40, &NameServerSettings::max_entries, nullptr,
     "N", "entries held (QX_NS_MAX_ENTRIES; 1000000)"},
    {"--max-value", "QX_NS_MAX_VALUE", Option::number, 1, 64ull * 1024 * 1024, &NameServerSettings::max_value, nullptr,
     "BYTES", "bytes of one entry value (QX_NS_MAX_VALUE; 65536)"},
    {"--change-log", "QX_NS_CHANGE_LOG", Option::number, 0, 10000000, &NameServerSettings::change_log, nullptr,
     "N", "changes kept for clients that resume after losing their\nconnection (QX_NS_CHANGE_LOG; 10000)"},
    {"--send-workers", "QX_NS_SEND_WORKERS", Option::number, 0, 64, nullptr, &NameServerSettings::send_workers,
     "N", "kernel workers that write to clients the answers that come\ntogether; 0 writes them all in place (QX_NS_SEND_WORKERS; 2)"},
    {"--send-poll", "QX_NS_SEND_POLL_MS", Option::number, 0, 60000, nullptr, &NameServerSettings::send_poll_ms,
     "MS", "above 0: the writers are polling threads instead, polling for\nmore for MS after the last write, each keeping a CPU busy\nmeanwhile (QX_NS_SEND_POLL_MS; 0)"},
    {"--store", "QX_NS_STORE", Option::text, 0, 0, nullptr, nullptr,
     "KIND", "where the entries live: sqlite (the database of --db) or\netcd (the cluster of --etcd) (QX_NS_STORE; sqlite)",
     &NameServerSettings::store_kind},
    {"--etcd", "QX_NS_ETCD", Option::text, 0, 0, nullptr, nullptr,
     "HOST:PORT,...", "the etcd cluster's members (QX_NS_ETCD)", &NameServerSettings::etcd_endpoints},
    {"--etcd-prefix", "QX_NS_ETCD_PREFIX", Option::text, 0, 0, nullptr, nullptr,
     "PREFIX", "the etcd keys of the entries begin with PREFIX\n(QX_NS_ETCD_PREFIX; /qxns/entries/)", &NameServerSettings::etcd_prefix},
    {"--etcd-timeout-ms", "QX_NS_ETCD_TIMEOUT_MS", Option::number, 100, 600000, nullptr,
     &NameServerSettings::etcd_timeout_ms, "MS",
     "an etcd call not answered in MS fails (QX_NS_ETCD_TIMEOUT_MS; 5000)"},
    {"--lease-ttl", "QX_NS_LEASE_TTL", Option::number, 2, 3600, nullptr, &NameServerSettings::lease_ttl,
     "S", "with etcd, the volatile entries stored through this server\noutlive it for S seconds when it dies (QX_NS_LEASE_TTL; 10)"},
    {"--instance", "QX_NS_INSTANCE", Option::number, 0, 999999, nullptr, &NameServerSettings::instance,
     "N", "the instance number of the own entry, so that several name\nservers on one host differ (QX_NS_INSTANCE; 0)"},
    {"--metrics", "QX_NS_METRICS", Option::endpoint, 0, 0, nullptr, nullptr,
     "ADDR:PORT", "serve the figures as Prometheus text at http://ADDR:PORT/metrics\n(QX_NS_METRICS; off)",
     &NameServerSettings::metrics},
    {"--allow", "QX_NS_ALLOW", Option::access, 0, 0, nullptr, nullptr,
     "CIDR,...", "the addresses clients may connect from: networks a.b.c.d/len or\nsingle addresses, any for every one; others are closed at once\n(QX_NS_ALLOW; any)",
     nullptr, &NameServerSettings::allow},
    {"--allow-write", "QX_NS_ALLOW_WRITE", Option::access, 0, 0, nullptr, nullptr,
     "CIDR,...", "the addresses whose sets, adds and deletes are carried out;\nothers may only read (QX_NS_ALLOW_WRITE; 127.0.0.0/8)",
     nullptr, &NameServerSettings::allow_write},
    {"--log-level", "QX_NS_LOG_LEVEL", Option::level, 0, 0, nullptr, nullptr,
     "LEVEL", "the least severe events logged: error, warning, notice, info\nor debug (QX_NS_LOG_LEVEL; notice)", &NameServerSettings::log_level},
    {"--log-file", "QX_NS_LOG_FILE", Option::path, 0, 0, nullptr, nullptr,
     "PATH", "the log, appended to and reopened on SIGHUP (QX_NS_LOG_FILE;\nstandard error)", &NameServerSettings::log_file},
    {"--slow-flush-ms", "QX_NS_SLOW_FLUSH_MS", Option::number, 0, 86400000, nullptr, &NameServerSettings::slow_flush_ms,
     "MS", "a batch of writes that takes longer than MS to reach the disk\nis logged; 0 logs every one (QX_NS_SLOW_FLUSH_MS; 1000)"},
};

const char* const kNoRegister = "--no-register";
const char* const kVersion = "--version";

// set_option: one setting from `value`; `source` names where it came from, for the message.
bool set_option(NameServerSettings& s, const Option& o, const std::string& value, const std::string& source,
                std::string* message) {
  auto bad = [&](const std::string& what) {
    if (message) *message = source + ": " + what + ": " + qxcli::quoted(value);
    return false;
  };
  switch (o.kind) {
    case Option::address: {
      in_addr a{};
      if (::inet_pton(AF_INET, value.c_str(), &a) != 1) return bad("not a dotted IPv4 address");
      s.listen_address = value;
      return true;
    }
    case Option::path:
      if (value.empty()) return bad("empty path");
      s.*o.text_field = value;
      return true;
    case Option::level: {
      nslog::Level l;
      if (!nslog::parse_level(value, l)) return bad("not error, warning, notice, info or debug");
      s.*o.text_field = value;
      return true;
    }
    case Option::text:
      if (value.empty()) return bad("empty value");
      s.*o.text_field = value;
      return true;
    case Option::endpoint: {
      std::string addr;
      unsigned port = 0;
      if (!MetricsHttp::parse_endpoint(value, addr, port)) return bad("not a.b.c.d:port");
      s.*o.text_field = value;
      return true;
    }
    case Option::access: {
      std::string why;
      if (!AccessList::parse(value, s.*o.access_field, &why)) {
        if (message) *message = source + ": not a list of IPv4 networks (CIDR,...): " + why;
        return false;
      }
      return true;
    }
    case Option::number: {
      unsigned long long n = 0;
      if (!qxcli::parse_number(value, o.min, o.max, n))
        return bad("not a number from " + std::to_string(o.min) + " to " + std::to_string(o.max));
      if (o.size_field != nullptr) s.*o.size_field = static_cast<std::size_t>(n);
      if (o.uint_field != nullptr) s.*o.uint_field = static_cast<unsigned>(n);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string nameserver_usage(const char* prog) {
  std::string text = "Usage: " + std::string(prog ? prog : "qx_nameserver") +
                     " [OPTION]...\n"
                     "Serves the AE-title name service over TCP (CMIP M-ACTION get, set, delete, list) and\n"
                     "reports each change to the clients that may hold its entry; an M-GET of its object\n"
                     "reads its figures (aetns status), which --metrics also serves to Prometheus.\n"
                     "\n"
                     "Options (each defaults to its environment variable, then to the value shown):\n";
  for (const Option& o : kOptions) {
    std::string head = "  " + std::string(o.name) + " " + o.metavar;
    head.resize(std::max<std::size_t>(head.size() + 1, 25), ' ');
    std::string help = o.help;
    for (std::size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 26) help.insert(at + 1, 25, ' ');
    text += head + help + "\n";
  }
  text +=
      "  --no-register          do not register the name server's own entry\n"
      "  -h, --help             this text\n"
      "  --version              print the version and exit\n"
      "\n"
      "qx_nameserver backup --db PATH --to FILE [--force]: a consistent copy of the database,\n"
      "taken while a server may serve it (see qx_nameserver backup --help).\n"
      "\n"
      "Entries whose persistence (vola) is 1 are volatile: held in memory only and gone after a\n"
      "restart. Any other value is persistent: written to the database before the set is answered.\n"
      "At start the server registers its own AE title (qx_nameserver, instance --instance, this\n"
      "host, the version of $QX_INFOSRV_HOME/.version or 2.40) as a volatile entry holding its\n"
      "address. With --store etcd several name servers share the entries of one etcd cluster.\n"
      "\n"
      "Sets, adds and deletes from a peer outside --allow-write are refused (access denied);\n"
      "its reads are answered. Peers are judged by their socket's address: the protocol carries\n"
      "no authentication, so serve other hosts only on a private network or through a tunnel.\n"
      "\n"
      "Prints \"qx_nameserver: listening on ADDR:PORT (database PATH)\" (with etcd: \"(etcd\n"
      "MEMBERS, keys PREFIX)\") once it serves. SIGTERM or SIGINT: the pending writes are\n"
      "committed and answered, then it exits with 0. SIGHUP reopens the log file. Exit 1:\n"
      "cannot start; 2: usage error.\n"
      "\n"
      "Under a service manager: readiness, stopping and watchdog pings go to NOTIFY_SOCKET, a\n"
      "listening socket handed over (LISTEN_FDS) is served instead of --listen and --port, and\n"
      "the database defaults to $STATE_DIRECTORY/nameserver.db.\n";
  return text;
}

int nameserver_settings(int argc, char** argv, NameServerSettings& settings, std::string* message) {
  NameServerSettings s = settings;
  for (const Option& o : kOptions) {
    const char* v = std::getenv(o.env);
    if (v != nullptr && *v != '\0' && !set_option(s, o, v, o.env, message)) return 2;
  }
  std::vector<qxcli::OptionDef> defs;
  for (const Option& o : kOptions) defs.push_back({o.name, true});
  defs.push_back({kNoRegister, false});
  defs.push_back({kVersion, false});
  qxcli::ParsedArgs args;
  std::string error;
  if (!qxcli::parse_args(argc, argv, 1, defs, args, error)) {
    if (message) *message = error;
    return 2;
  }
  if (args.help) {
    if (message) *message = nameserver_usage(argc > 0 ? argv[0] : nullptr);
    return 1;
  }
  if (args.flag(kVersion)) {
    if (message) *message = qxcli::version_text("qx_nameserver");
    return 1;
  }
  if (!args.positional.empty()) {
    if (message) *message = "unexpected argument " + qxcli::quoted(args.positional[0]);
    return 2;
  }
  for (const auto& given : args.options) {
    if (given.first == kNoRegister) {
      s.register_self = false;
      continue;
    }
    if (given.first == kVersion) continue;
    for (const Option& o : kOptions)
      if (given.first == o.name && !set_option(s, o, given.second, o.name, message)) return 2;
  }
  settings = s;
  return 0;
}

namespace {

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "a signal";
  }
}

// Watchdog: WATCHDOG=1 to the service manager every `interval`, from the dispatcher: a server
// whose thread stops turning stops the pings, and the manager restarts it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds interval) : interval_(interval) {
    if (interval_.count() > 0) arm();
  }
  ~Watchdog() {
    if (timer_ != 0) Dispatcher::instance().cancel_timer(timer_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void arm() {
    timer_ = Dispatcher::instance().add_timer(interval_, [this] {
      timer_ = 0;
      service_manager::watchdog();
      arm();
    });
  }
  std::chrono::milliseconds interval_;
  Dispatcher::Id timer_ = 0;
};

}  // namespace

int nameserver_serve(const NameServerSettings& given, const char* label, std::string* message) {
  NameServerSettings settings = given;
  auto cannot_start = [&](const std::string& why) {
    if (message) *message = why;
    // The program prints the reason on standard error; a log file gets it too.
    if (!settings.log_file.empty()) nslog::write(nslog::Level::error, "cannot start: %s", why.c_str());
    service_manager::status("cannot start: " + why);
    return 1;
  };
  qxcli::StopSignals signals(true);
  if (signals.read_fd() < 0) return cannot_start("cannot watch for SIGTERM, SIGINT and SIGHUP");
  nslog::Level level = nslog::Level::notice;
  if (!nslog::parse_level(settings.log_level, level)) return cannot_start("no such log level: " + settings.log_level);
  nslog::set_level(level);
  std::string why;
  if (!nslog::set_file(settings.log_file, &why)) {
    settings.log_file.clear();  // the log stays on standard error
    return cannot_start(why);
  }
  // A listening socket handed over by the service manager is served instead of binding.
  int handed = -1;
  const int got = service_manager::listen_socket(&handed, &why);
  if (got < 0) return cannot_start(why);
  if (got > 0) settings.listen_fd = handed;
  // Every client takes a descriptor: the soft limit goes up to the hard one, and the client
  // limit is fitted to it unless it was set.
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  nslog::write(nslog::Level::notice, "qx_nameserver %s starting (store %s, pid %ld)", QXNS_VERSION,
               settings.store_kind.c_str(), static_cast<long>(::getpid()));
  NameServer server(settings);
  if (!server.start(&why)) return cannot_start(why);
  const std::string where = settings.store_kind == "etcd"
                                ? "etcd " + settings.etcd_endpoints + ", keys " + settings.etcd_prefix
                                : "database " + server.db_path();
  const std::string at = server.listen_address() + ":" + std::to_string(server.port());
  std::printf("%s: listening on %s (%s)\n", label, at.c_str(), where.c_str());
  std::fflush(stdout);
  nslog::write(nslog::Level::notice, "listening on %s (%s)%s", at.c_str(), where.c_str(),
               got > 0 ? ", on the socket handed over by the service manager" : "");
  service_manager::ready("serving on " + at + " (" + where + ")");
  Dispatcher& d = Dispatcher::instance();
  Watchdog watchdog(service_manager::watchdog_interval());
  int stopped_by = 0;
  const Dispatcher::Id sig = d.add_fd(signals.read_fd(), POLLIN, [&](int, short) {
    const qxcli::StopSignals::Seen seen = signals.drain();
    if (seen.hangup) {
      // Log rotation: the file is opened again by its name; the line lands in the new one.
      std::string reopen_why;
      if (nslog::reopen(&reopen_why))
        nslog::write(nslog::Level::notice, "SIGHUP: log reopened");
      else
        nslog::write(nslog::Level::error, "SIGHUP: %s; the log goes on to the file it had", reopen_why.c_str());
    }
    if (seen.stop != 0 && stopped_by == 0) {
      stopped_by = seen.stop;
      nslog::write(nslog::Level::notice, "stopping on %s: committing what is pending", signal_name(seen.stop));
      service_manager::stopping("stopping on " + std::string(signal_name(seen.stop)));
      server.stop();
      d.stop();
    }
  });
  d.run();
  d.remove_fd(sig);
  server.stop();
  nslog::write(nslog::Level::notice, "stopped");
  nslog::set_file("", nullptr);  // `aetns serve` goes on in this process: the file is closed
  return 0;
}

int nameserver_main(int argc, char** argv) {
  // Subcommands stand first; everything else is the server's options.
  if (argc > 1 && std::string(argv[1]) == "backup") return nameserver_backup_main(argc - 1, argv + 1);
  NameServerSettings settings;
  std::string message;
  const int r = nameserver_settings(argc, argv, settings, &message);
  if (r == 1) {
    std::fputs(message.c_str(), stdout);
    return 0;
  }
  if (r == 2) {
    std::fprintf(stderr, "qx_nameserver: %s (see qx_nameserver --help)\n", message.c_str());
    return 2;
  }
  if (nameserver_serve(settings, "qx_nameserver", &message) != 0) {
    std::fprintf(stderr, "qx_nameserver: %s\n", message.c_str());
    return 1;
  }
  return 0;
}
