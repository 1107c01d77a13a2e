// aetns title and aetns parse: compose and take apart AE titles of the platform's naming scheme
// with the library's AE-title utilities, without the name service.
#include "cli.h"

#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/exception.h>
#include <qxp/oid.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace aetns {

namespace {

constexpr int kArcArcs = 11;        // arcs of the AE-title arc
// The sum is 11 arcs of the AE-title arc, 4 of the address, 1 registry id and 1 instance. Version
// arcs come on top, so a title under version 2.40 has 19 arcs.
constexpr int kMinTitleArcs = 17;   // arc, address, registry id, instance
constexpr int kMaxVersionArcs = AETGlobals::qx_max_version_oid_len;

// ---------------------------------------------------------------------------------------------
// Help texts.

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
    "Exit codes:\n"
    "  0  printed\n"
    "  1  not composable: this host (no --host) has no name or no IPv4 address\n"
    "  2  usage or input error, such as an unregistered label or an unknown --host\n"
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
    "Exit codes:\n"
    "  0  printed\n"
    "  1  not composable: a dotted OID that is not an AE title of the naming scheme\n"
    "  2  usage or input error, such as text that is not a dotted OID\n";

// SavedInstallation: the installation state start-up establishes, which title and parse set for
// the host and version they work on, put back as it was when it goes: a batch's later lines
// compose this installation's titles from it.
class SavedInstallation {
 public:
  SavedInstallation()
      : min_len_(AETGlobals::qx_min_instance_oid_len),
        version_(AETGlobals::qx_version),
        str_(AETGlobals::qx_instance_str),
        oid_(AETGlobals::qx_instance_oid) {}
  ~SavedInstallation() {
    AETGlobals::qx_min_instance_oid_len = min_len_;
    AETGlobals::qx_version = version_;
    AETGlobals::qx_instance_str = str_;
    AETGlobals::qx_instance_oid = oid_;
  }
  SavedInstallation(const SavedInstallation&) = delete;
  SavedInstallation& operator=(const SavedInstallation&) = delete;

 private:
  I32 min_len_;
  RWCString version_;
  RWCString str_;
  Oid oid_;
};

// registry_rows: the registered (id, label) pairs in id order.
std::vector<std::pair<I32, std::string>> registry_rows() {
  std::vector<std::pair<I32, std::string>> rows;
  for (const AETRegisElem* e : AETRegisElem::list)
    rows.emplace_back(e->get_reg(), e->get_label().str());
  // Sorting by id and then label puts equal pairs next to each other, which std::unique needs to
  // drop repeats. Two different labels under one id stay as two rows.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

void print_title_help() {
  std::fputs(kTitleHelp, stdout);
  for (const auto& row : registry_rows())
    std::printf("  %-18s %d\n", ("\"" + row.second + "\"").c_str(), static_cast<int>(row.first));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// aetns title

int cmd_title(int argc, char** argv) {
  ParsedArgs args;
  std::string error;
  enter_registry();  // for the labels of the help text and for the composition
  if (!read_args(argc, argv, 2,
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

  if (!registered_label(label)) return fail_unregistered_label(label);

  // A host named with --host that does not resolve is an input error, as in LABEL:N@HOST of
  // the other commands; without --host nothing typed is wrong, and a host that has no name or
  // no IPv4 address makes the title not composable.
  std::string host;
  std::string address;
  if (const std::string* v = args.value("--host")) {
    host = *v;
    if (host.empty()) return fail(EXIT_USAGE, "--host needs a host name or address");
    if (!host_ipv4(host, address)) return fail_unknown_host(host);
  } else {
    char name[4096];
    if (!get_local_host(name, sizeof name)) return fail(EXIT_NOT_FOUND, "cannot tell this host's name");
    host = name;
    if (!host_ipv4(host, address))
      return fail(EXIT_NOT_FOUND, "this host '" + printable(host) + "' has no IPv4 address");
  }

  // The installation state as start-up sets it for this host and version; the local form of
  // the composition then builds the title from it.
  const SavedInstallation saved;
  AETGlobals::qx_min_instance_oid_len = kMinTitleArcs;
  AETGlobals::qx_version = version;
  AETGlobals::qx_instance_str = RWCString(kAetArc) + "." + address + "." + version;
  if (!Oid::parse(AETGlobals::qx_instance_str, AETGlobals::qx_instance_oid))
    return fail(EXIT_USAGE, "version '" + printable(version) + "' does not make an object identifier");

  const AETGlobals::RegisterId reg = AETGlobals::get_register_id(label);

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
  if (!read_args(argc, argv, 2, {{"--json", false}}, args, error))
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
  const SavedInstallation saved;
  enter_registry();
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
    print_line("title:        " + dotted);
    print_line("host address: " + host);
    print_line("version:      " + (version.isNull() ? std::string("(none)") : version.str()));
    print_line("registry id:  " + std::to_string(reg_arc));
    print_line("label:        " + (label.isNull() ? std::string("(not registered)") : "\"" + printable(label.str()) + "\""));
    print_line("instance:     " + std::to_string(static_cast<unsigned long>(instance)));
    print_line("qualifier:    " + std::to_string(qualifier));
  }
  return EXIT_DONE;
}

}  // namespace aetns
