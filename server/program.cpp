// The qx_nameserver program: one table of options drives the settings, the environment and
// the --help text.
#include "program.h"

#include <qxcli.h>

#include <qxp/dispatcher.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Option: one setting: its option, its variable, what it takes, and the field it sets.
struct Option {
  const char* name;  // "--port"
  const char* env;   // "QX_NS_PORT"
  enum Kind { address, path, number, text } kind;
  unsigned long long min, max;
  std::size_t NameServerSettings::*size_field;
  unsigned NameServerSettings::*uint_field;
  const char* metavar;  // what the value is, in --help
  const char* help;     // its --help text (lines after the first are indented alike)
  std::string NameServerSettings::*text_field = nullptr;
};

const Option kOptions[] = {
    {"--listen", "QX_NS_LISTEN", Option::address, 0, 0, nullptr, nullptr,
     "ADDR", "address to listen on, dotted IPv4; 0.0.0.0 for every\ninterface (QX_NS_LISTEN; 127.0.0.1)"},
    {"--port", "QX_NS_PORT", Option::number, 0, 65535, nullptr, &NameServerSettings::port,
     "N", "TCP port; 0 picks a free one (QX_NS_PORT; 5581)"},
    {"--db", "QX_NS_DB", Option::path, 0, 0, nullptr, nullptr,
     "PATH", "the SQLite database (QX_NS_DB; $XDG_STATE_HOME/qxns/nameserver.db,\nelse ~/.local/state/qxns/nameserver.db); its directory is created"},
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
      s.db_path = value;
      return true;
    case Option::text:
      if (value.empty()) return bad("empty value");
      s.*o.text_field = value;
      return true;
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
                     "reports each change to the clients that may hold its entry.\n"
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
      "Entries whose persistence (vola) is 1 are volatile: held in memory only and gone after a\n"
      "restart. Any other value is persistent: written to the database before the set is answered.\n"
      "At start the server registers its own AE title (qx_nameserver, instance --instance, this\n"
      "host, the version of $QX_INFOSRV_HOME/.version or 2.40) as a volatile entry holding its\n"
      "address. With --store etcd several name servers share the entries of one etcd cluster.\n"
      "\n"
      "Prints \"qx_nameserver: listening on ADDR:PORT (database PATH)\" (with etcd: \"(etcd\n"
      "MEMBERS, keys PREFIX)\") once it serves. SIGTERM or SIGINT: the pending writes are\n"
      "committed and answered, then it exits with 0. Exit 1: cannot start; 2: usage error.\n";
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

int nameserver_serve(const NameServerSettings& settings, const char* label, std::string* message) {
  qxcli::StopSignals signals;
  if (signals.read_fd() < 0) {
    if (message) *message = "cannot watch for SIGTERM and SIGINT";
    return 1;
  }
  // Every client takes a descriptor: the soft limit goes up to the hard one, and the client
  // limit is fitted to it unless it was set.
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  NameServer server(settings);
  if (!server.start(message)) return 1;
  const std::string addr = settings.listen_address.empty() ? "0.0.0.0" : settings.listen_address;
  const std::string where = settings.store_kind == "etcd"
                                ? "etcd " + settings.etcd_endpoints + ", keys " + settings.etcd_prefix
                                : "database " + server.db_path();
  std::printf("%s: listening on %s:%u (%s)\n", label, addr.c_str(), server.port(), where.c_str());
  std::fflush(stdout);
  Dispatcher& d = Dispatcher::instance();
  const Dispatcher::Id sig = d.add_fd(signals.read_fd(), POLLIN, [&](int, short) {
    signals.drain();
    server.stop();
    d.stop();
  });
  d.run();
  d.remove_fd(sig);
  server.stop();
  return 0;
}

int nameserver_main(int argc, char** argv) {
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
