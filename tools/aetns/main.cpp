// aetns: composes and takes apart AE titles of the platform's naming scheme with the library's
// AE-title utilities.
//
//   aetns title LABEL [--host HOST] [--version V] [--instance N] [--json]
//   aetns parse OID [--json]
//
// Exit codes: 0 done, 1 not found or not composable, 2 usage or input error. Errors are one line
// on standard error, starting with "aetns: ".
#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/exception.h>
#include <qxp/oid.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

enum ExitCode { EXIT_DONE = 0, EXIT_NOT_FOUND = 1, EXIT_USAGE = 2 };

const char* const kAetArc = "1.3.6.1.4.1.99917.2.2.2.14";
const char* const kDefaultVersion = "2.40";
constexpr int kArcArcs = 11;        // arcs of the AE-title arc
constexpr int kMinTitleArcs = 17;   // arc, address, registry id, instance
constexpr int kMaxVersionArcs = AETGlobals::qx_max_version_oid_len;

// ---------------------------------------------------------------------------------------------
// Output helpers.

// printable: `s` with every byte outside printable ASCII written as \xHH, so that an error
// message stays one line whatever the input held.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// fail: writes "aetns: <message>" as one line on standard error and returns `code`.
int fail(int code, const std::string& message) {
  std::string line = "aetns: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return code;
}

// json_string: `s` as a JSON string. Control characters and bytes above 0x7e are escaped as
// \u00XX, so the output is valid JSON (ASCII) whatever the bytes.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
  }
  return out + "\"";
}

// JsonObject: one flat JSON object, fields in the order added.
class JsonObject {
 public:
  JsonObject& str(const char* key, const std::string& v) { return raw(key, json_string(v)); }
  JsonObject& num(const char* key, long long v) { return raw(key, std::to_string(v)); }
  JsonObject& null(const char* key) { return raw(key, "null"); }
  std::string text() const { return "{" + body_ + "}"; }

 private:
  JsonObject& raw(const char* key, const std::string& v) {
    if (!body_.empty()) body_ += ",";
    body_ += json_string(key) + ":" + v;
    return *this;
  }
  std::string body_;
};

void print_line(const std::string& s) { std::printf("%s\n", s.c_str()); }

// ---------------------------------------------------------------------------------------------
// Help texts.

const char* const kGlobalHelp =
    "usage: aetns COMMAND [ARGS] [--json]\n"
    "\n"
    "Composes and takes apart the AE titles of the platform's naming scheme:\n"
    "  1.3.6.1.4.1.99917.2.2.2.14 . a.b.c.d . version arcs (0-4) . registry id [. instance]\n"
    "\n"
    "Commands:\n"
    "  title LABEL   the AE title of a registered application on a host\n"
    "  parse OID     take an AE title apart\n"
    "\n"
    "Run 'aetns COMMAND --help' for the options of a command.\n"
    "\n"
    "Exit codes: 0 done, 1 not found or not composable, 2 usage or input error.\n";

const char* const kTitleHelp =
    "usage: aetns title LABEL [--host HOST] [--version V] [--instance N] [--json]\n"
    "\n"
    "Prints the AE title of the registered application LABEL as a dotted OID.\n"
    "\n"
    "Options:\n"
    "  --host HOST     host name or dotted IPv4 address (default: this host)\n"
    "  --version V     platform version, 1 to 4 dotted numbers (default: 2.40)\n"
    "  --instance N    instance number 0 to 2147483647, or -1 for a title without\n"
    "                  instance arc (default: 0)\n"
    "  --json          print one JSON object: title, label, registry_id, host,\n"
    "                  address, version, instance (null for -1)\n"
    "  -h, --help      show this help\n"
    "\n"
    "Exit codes: 0 done, 1 label not registered or host not found, 2 usage or input error.\n"
    "\n"
    "Registered labels (registry id):\n";

const char* const kParseHelp =
    "usage: aetns parse OID [--json]\n"
    "\n"
    "Takes an AE title with registry id and instance arc apart: host address, version,\n"
    "registry id, application label, instance, and the qualifier (the second-to-last arc).\n"
    "\n"
    "Options:\n"
    "  --json          print one JSON object: title, host, version, registry_id, label\n"
    "                  (null when the id is not registered), instance, qualifier\n"
    "  -h, --help      show this help\n"
    "\n"
    "Exit codes: 0 done, 1 not an AE title of the naming scheme, 2 usage or input error.\n";

// registry_rows: the registered (id, label) pairs in id order.
std::vector<std::pair<I32, std::string>> registry_rows() {
  std::vector<std::pair<I32, std::string>> rows;
  for (const AETRegisElem* e : AETRegisElem::list)
    rows.emplace_back(e->get_reg(), e->get_label().str());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

void print_title_help() {
  std::fputs(kTitleHelp, stdout);
  for (const auto& row : registry_rows())
    std::printf("  %-18s %d\n", ("\"" + row.second + "\"").c_str(), static_cast<int>(row.first));
}

// ---------------------------------------------------------------------------------------------
// Command-line parsing.

struct OptionDef {
  const char* name;  // "--host"
  bool takes_value;
};

struct ParsedArgs {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;  // name, value ("" for flags)
  bool help = false;

  const std::string* value(const char* name) const {
    const std::string* v = nullptr;
    for (const auto& o : options)
      if (o.first == name) v = &o.second;  // the last one given counts
    return v;
  }
  bool flag(const char* name) const { return value(name) != nullptr; }
};

// parse_args: splits the arguments of a command into options (known ones only, "--name value"
// or "--name=value") and positional arguments; "--" ends the options. Returns false with
// `error` set on an unknown option or a missing value.
bool parse_args(int argc, char** argv, int first, const std::vector<OptionDef>& defs,
                ParsedArgs& out, std::string& error) {
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (options_done || a.size() < 2 || a[0] != '-' || (a[1] != '-' && a != "-h")) {
      // "-1" and the like are positional.
      out.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      out.help = true;
      continue;
    }
    std::string name = a, value;
    bool inline_value = false;
    std::size_t eq = a.find('=');
    if (eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    const OptionDef* def = nullptr;
    for (const OptionDef& s : defs)
      if (name == s.name) def = &s;
    if (!def) {
      error = "unknown option '" + printable(name) + "'";
      return false;
    }
    if (def->takes_value) {
      if (!inline_value) {
        if (i + 1 >= argc) {
          error = "option " + name + " needs a value";
          return false;
        }
        value = argv[++i];
      }
    } else if (inline_value) {
      error = "option " + name + " takes no value";
      return false;
    }
    out.options.emplace_back(name, value);
  }
  return true;
}

// parse_u32: a decimal number 0 to 4294967295 made of digits only.
bool parse_u32(const std::string& s, unsigned long long& v) {
  if (s.empty() || s.size() > 10) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 0xffffffffull;
}

// valid_version: 1 to 4 dotted numbers, each 0 to 4294967295.
bool valid_version(const std::string& v) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = v.find('.', start);
    std::string part = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    unsigned long long n;
    if (!parse_u32(part, n) || ++parts > kMaxVersionArcs) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// parse_instance: -1, or 0 to 2147483647.
bool parse_instance(const std::string& s, int& out) {
  if (s == "-1") {
    out = -1;
    return true;
  }
  unsigned long long v;
  if (!parse_u32(s, v) || v > 2147483647ull) return false;
  out = static_cast<int>(v);
  return true;
}

// host_ipv4: the first IPv4 address of `host` as dotted text.
bool host_ipv4(const std::string& host, std::string& dotted) {
  struct hostent ent;
  char buf[4096];
  if (!kvt_get_hostent(host.c_str(), &ent, buf, sizeof buf)) return false;
  if (ent.h_addrtype != AF_INET || ent.h_length != 4 || !ent.h_addr_list || !ent.h_addr_list[0])
    return false;
  struct in_addr in;
  std::memcpy(&in, ent.h_addr_list[0], 4);
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &in, text, sizeof text)) return false;
  dotted = text;
  return true;
}

// ---------------------------------------------------------------------------------------------
// aetns title

int cmd_title(int argc, char** argv) {
  ParsedArgs args;
  std::string error;
  AETGlobals::enter_registry();  // for the labels of the help text and for the composition
  if (!parse_args(argc, argv, 2,
                  {{"--host", true}, {"--version", true}, {"--instance", true}, {"--json", false}},
                  args, error))
    return fail(EXIT_USAGE, error + " (see aetns title --help)");
  if (args.help) {
    print_title_help();
    return EXIT_DONE;
  }
  if (args.positional.empty()) return fail(EXIT_USAGE, "title needs a LABEL (see aetns title --help)");
  if (args.positional.size() > 1)
    return fail(EXIT_USAGE, "unexpected argument '" + printable(args.positional[1]) +
                                "' (see aetns title --help)");
  const std::string label = args.positional[0];

  std::string version = kDefaultVersion;
  if (const std::string* v = args.value("--version")) version = *v;
  if (!valid_version(version))
    return fail(EXIT_USAGE, "invalid version '" + printable(version) +
                                "': expected 1 to 4 dotted numbers, such as 2.40");

  int instance = 0;
  if (const std::string* v = args.value("--instance")) {
    if (!parse_instance(*v, instance))
      return fail(EXIT_USAGE, "invalid instance '" + printable(*v) +
                                  "': expected 0 to 2147483647, or -1 for none");
  }

  std::string host;
  if (const std::string* v = args.value("--host")) {
    host = *v;
    if (host.empty()) return fail(EXIT_USAGE, "--host needs a host name or address");
  } else {
    char name[4096];
    if (!get_local_host(name, sizeof name)) return fail(EXIT_NOT_FOUND, "cannot tell this host's name");
    host = name;
  }
  std::string address;
  if (!host_ipv4(host, address))
    return fail(EXIT_NOT_FOUND, "host '" + printable(host) + "' not found or has no IPv4 address");

  // The installation state as start-up sets it for this host and version; the local form of
  // the composition then builds the title from it.
  AETGlobals::qx_min_instance_oid_len = kMinTitleArcs;
  AETGlobals::qx_version = version;
  AETGlobals::qx_instance_str = RWCString(kAetArc) + "." + address + "." + version;
  if (!Oid::parse(AETGlobals::qx_instance_str, AETGlobals::qx_instance_oid))
    return fail(EXIT_USAGE, "version '" + printable(version) + "' does not make an object identifier");

  AETGlobals::RegisterId reg = AETGlobals::get_register_id(label);
  if (reg == AETGlobals::REG_UNKNOWN && label != AETGlobals::AET_UNKNOWN.str())
    return fail(EXIT_NOT_FOUND, "'" + printable(label) +
                                    "' is not a registered application label (see aetns title --help)");

  Exception scope(nullptr);
  Oid aet;
  if (!AETGlobals::make_up_aetitle(RWCString(label), instance, aet, nullptr)) {
    std::string why = scope.current() ? std::string(": ") + scope.reason() : "";
    return fail(EXIT_NOT_FOUND, "cannot compose the AE title of '" + printable(label) + "'" + why);
  }

  if (args.flag("--json")) {
    JsonObject j;
    j.str("title", aet.text()).str("label", label).num("registry_id", reg).str("host", host);
    j.str("address", address).str("version", version);
    if (instance == -1)
      j.null("instance");
    else
      j.num("instance", instance);
    print_line(j.text());
  } else {
    print_line(aet.text());
  }
  return EXIT_DONE;
}

// ---------------------------------------------------------------------------------------------
// aetns parse

int cmd_parse(int argc, char** argv) {
  ParsedArgs args;
  std::string error;
  if (!parse_args(argc, argv, 2, {{"--json", false}}, args, error))
    return fail(EXIT_USAGE, error + " (see aetns parse --help)");
  if (args.help) {
    std::fputs(kParseHelp, stdout);
    return EXIT_DONE;
  }
  if (args.positional.empty()) return fail(EXIT_USAGE, "parse needs an OID (see aetns parse --help)");
  if (args.positional.size() > 1)
    return fail(EXIT_USAGE, "unexpected argument '" + printable(args.positional[1]) +
                                "' (see aetns parse --help)");
  const std::string text = args.positional[0];

  Oid aet;
  if (!Oid::parse(text.c_str(), aet))
    return fail(EXIT_USAGE, "'" + printable(text) + "' is not a dotted object identifier");
  const std::string dotted = aet.text();

  Exception scope(nullptr);
  const int n = aet.num_ids();
  if (!Oid::is_same_prefix(Oid(kAetArc), aet) || n < kMinTitleArcs)
    return fail(EXIT_NOT_FOUND, dotted + " is not an AE title of the naming scheme (" + kAetArc +
                                    ", address, version, registry id, instance)");
  const int version_arcs = n - kMinTitleArcs;
  if (version_arcs > kMaxVersionArcs)
    return fail(EXIT_NOT_FOUND, dotted + " has " + std::to_string(version_arcs) +
                                    " version arcs; the naming scheme has at most 4");

  U32 arcs[4];
  int place = 0;
  for (int i = 0; i < 4; ++i) {
    if (!aet.get_id(kArcArcs + 1 + i, arcs[i], place) || arcs[i] > 255)
      return fail(EXIT_NOT_FOUND, "arcs 12 to 15 of " + dotted + " are not an IPv4 address");
  }
  const std::string host = std::to_string(arcs[0]) + "." + std::to_string(arcs[1]) + "." +
                           std::to_string(arcs[2]) + "." + std::to_string(arcs[3]);

  // The installation state of the title's own installation: its instance OID is the title's
  // first 15 + k arcs. qx_version only marks start-up as done; a title without version arcs
  // still needs it non-empty.
  AETGlobals::enter_registry();
  AETGlobals::qx_min_instance_oid_len = kMinTitleArcs;
  const RWCString version = AETGlobals::extract_version_from_aet(aet, nullptr, nullptr);
  AETGlobals::qx_version = version.isNull() ? RWCString(kDefaultVersion) : version;
  std::string prefix = kAetArc;
  prefix += "." + host;
  if (!version.isNull()) prefix += "." + version.str();
  AETGlobals::qx_instance_str = prefix;
  AETGlobals::qx_instance_oid = Oid(prefix.c_str());

  AETGlobals::RegisterId reg = AETGlobals::REG_UNDEFINED;
  RWCString label;
  U32 instance = 0;
  place = 0;
  if (!AETGlobals::look_up_registry(aet, reg) || !AETGlobals::look_up_registry(aet, label) ||
      !aet.get_id(n, instance, place)) {
    std::string why = scope.current() ? std::string(": ") + scope.reason() : "";
    return fail(EXIT_NOT_FOUND, "cannot take " + dotted + " apart" + why);
  }
  const long qualifier = AETGlobals::extract_aequalifier_from_aet(aet);
  // The registry id is the arc itself, read as an unsigned number.
  const long long reg_arc = static_cast<U32>(static_cast<I32>(reg));

  if (args.flag("--json")) {
    JsonObject j;
    j.str("title", dotted).str("host", host).str("version", version.str()).num("registry_id", reg_arc);
    if (label.isNull())
      j.null("label");
    else
      j.str("label", label.str());
    j.num("instance", instance).num("qualifier", qualifier);
    print_line(j.text());
  } else {
    std::printf("title:        %s\n", dotted.c_str());
    std::printf("host address: %s\n", host.c_str());
    std::printf("version:      %s\n", version.isNull() ? "(none)" : version.data());
    std::printf("registry id:  %lld\n", reg_arc);
    std::printf("label:        %s\n",
                label.isNull() ? "(not registered)" : ("\"" + printable(label.str()) + "\"").c_str());
    std::printf("instance:     %lu\n", static_cast<unsigned long>(instance));
    std::printf("qualifier:    %ld\n", qualifier);
  }
  return EXIT_DONE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail(EXIT_USAGE, "missing command (see aetns --help)");
  const std::string cmd = argv[1];
  int rc;
  if (cmd == "-h" || cmd == "--help") {
    std::fputs(kGlobalHelp, stdout);
    rc = EXIT_DONE;
  } else if (cmd == "title") {
    rc = cmd_title(argc, argv);
  } else if (cmd == "parse") {
    rc = cmd_parse(argc, argv);
  } else {
    rc = fail(EXIT_USAGE, "unknown command '" + printable(cmd) + "' (see aetns --help)");
  }
  AETGlobals::shutdown();
  if (std::fflush(stdout) != 0 && rc == EXIT_DONE)
    rc = fail(EXIT_USAGE, std::string("cannot write the output: ") + std::strerror(errno));
  return rc;
}
