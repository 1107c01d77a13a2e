// aetns: the command-line client of the AE-title name service, an application of the
// name-service library.
//
//   aetns [--server HOST:PORT] [--timeout MS] [--json] COMMAND [ARGS]
//   aetns [--server HOST:PORT] [--timeout MS] [--json] -     (commands from standard input)
//
// Commands that reach the name server (get, set, add, delete, list, watch) do so through the
// library's AETNames facade over a TCP access point; title and parse use the AE-title
// utilities alone; serve runs the name server itself in this process.
//
// Exit codes: 0 done / found, 1 not found (for get and delete: no entry; for add: already
// exists; for list: nothing matched; for title/parse: not composable; set, watch and serve
// never exit with 1), 2 usage or input error (an unregistered label or a host not found among
// them; also output that cannot be written), 3 the name service failed. Errors are one line
// on standard error, starting with "aetns: "; with --json, standard output also gets a JSON
// object of the error.
#include "batch.h"
#include "cli.h"

#include <ns/nsutils.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kGlobalHelp =
    "Usage: aetns COMMAND [ARGS] [--server HOST:PORT] [--timeout MS] [--json]\n"
    "  or:  aetns [--server HOST:PORT] [--timeout MS] [--json] -\n"
    "  or:  aetns --version\n"
    "\n"
    "The client of the AE-title name service, and the AE-title utilities of the\n"
    "platform's naming scheme:\n"
    "  1.3.6.1.4.1.99917.2.2.2.14 . a.b.c.d . version arcs (0-4) . registry id [. instance]\n"
    "\n"
    "Commands that ask the name server:\n"
    "  get TITLE              the entry of an AE title (--repeat N shows the entry cache)\n"
    "  set TITLE --address A  store an entry, replacing any entry of the title\n"
    "  add TITLE --address A  store an entry for a title that has none\n"
    "  delete TITLE           delete the entry of an AE title\n"
    "  list OID               the titles that begin with OID (--suffix: that end with it)\n"
    "  watch                  print the name server's change notifications as they come\n"
    "  status                 the name server's figures: uptime, entries, clients, rates\n"
    "  export                 every entry, as JSON lines (--to FILE)\n"
    "  import FILE            set the entries of JSON lines (--dry-run checks them)\n"
    "Commands that work alone:\n"
    "  title LABEL            the AE title of a registered application on a host\n"
    "  parse OID              take an AE title apart\n"
    "  serve                  run the name server in this process\n"
    "  -                      read commands from standard input, one a line, and run\n"
    "                         them over one connection, one answer line each\n"
    "                         (see aetns - --help)\n"
    "\n"
    "TITLE is a dotted OID, or LABEL:INSTANCE for this installation's title of a\n"
    "registered application (composed after start-up), or LABEL:INSTANCE@HOST for\n"
    "the same title on another host. Addresses are written a.b.c.d:port.\n"
    "\n"
    "Options of the commands that ask the name server:\n"
    "  --server HOST:PORT[,HOST:PORT...]\n"
    "                      the name servers, tried in turn (default: $QX_NS_ADDRESS,\n"
    "                      else 127.0.0.1:5581)\n"
    "  --timeout MS        how long to wait for each answer (default: $QX_NS_TIMEOUT_MS,\n"
    "                      else 30000)\n"
    "  --json              print JSON; a failure also prints {\"error\":\"...\",\"exit\":N}\n"
    "                      on standard output\n"
    "These three may also stand before the command.\n"
    "  --version           print the version and exit\n"
    "\n"
    "Run 'aetns COMMAND --help' for the options of a command.\n"
    "\n"
    "Exit codes:\n"
    "  0  done or found\n"
    "  1  not found: no entry (get, delete), the title has an entry already (add),\n"
    "     no title matched (list), not composable (title, parse); set, watch and\n"
    "     serve never exit with 1\n"
    "  2  usage or input error, such as an unregistered label or an unknown host\n"
    "  3  the name service failed: unreachable, no answer in time, or request failed\n"
    "  4  import: some lines were not stored (each is reported)\n";

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};

const Command kCommands[] = {
    {"get", aetns::cmd_get},     {"set", aetns::cmd_set},       {"add", aetns::cmd_add},
    {"delete", aetns::cmd_delete}, {"list", aetns::cmd_list},   {"watch", aetns::cmd_watch},
    {"title", aetns::cmd_title}, {"parse", aetns::cmd_parse},   {"serve", aetns::cmd_serve},
    {"status", aetns::cmd_status},
    {"export", aetns::cmd_export}, {"import", aetns::cmd_import},
};

// is_global_option: the options that may stand before the command (--json is a flag, the
// others take a value).
bool is_global_option(const std::string& a) {
  return a == "--server" || a == "--timeout" || a == "--json" || a.rfind("--server=", 0) == 0 ||
         a.rfind("--timeout=", 0) == 0;
}

// run_command: runs the command argv[1] of the table with its arguments.
int run_command(int argc, char** argv) {
  const std::string cmd = argv[1];
  for (const Command& c : kCommands)
    if (cmd == c.name) return c.run(argc, argv);
  return aetns::fail(aetns::EXIT_USAGE, "unknown command '" + aetns::printable(cmd) + "' (see aetns --help)");
}

}  // namespace

int main(int argc, char** argv) {
  // Global options before the command are moved behind it, where every network command reads
  // them with its own options: "aetns --server X get T" is "aetns get T --server X".
  std::vector<char*> args(argv, argv + argc);
  // A failure before the command has read its options is in JSON too when --json was given.
  aetns::set_json_errors(aetns::asks_json(std::vector<std::string>(argv + 1, argv + argc)));
  std::vector<char*> moved;
  std::size_t i = 1;
  while (i < args.size() && is_global_option(args[i])) {
    moved.push_back(args[i]);
    const bool value_follows = std::strchr(args[i], '=') == nullptr && std::strcmp(args[i], "--json") != 0;
    ++i;
    if (value_follows) {
      if (i >= args.size()) return aetns::fail(aetns::EXIT_USAGE, std::string("option ") + args[i - 1] +
                                                                      " needs a value (see aetns --help)");
      moved.push_back(args[i]);
      ++i;
    }
  }
  if (i >= args.size()) return aetns::fail(aetns::EXIT_USAGE, "missing command (see aetns --help)");
  std::vector<char*> cmd_argv;
  cmd_argv.push_back(args[0]);
  cmd_argv.insert(cmd_argv.end(), args.begin() + static_cast<long>(i), args.end());
  // Behind "--" the moved options would be taken for positional arguments: put them first.
  cmd_argv.insert(cmd_argv.begin() + 2, moved.begin(), moved.end());
  const int n = static_cast<int>(cmd_argv.size());
  cmd_argv.push_back(nullptr);

  const std::string cmd = cmd_argv[1];
  int rc = -1;
  if (cmd == "-h" || cmd == "--help") {
    std::fputs(kGlobalHelp, stdout);
    rc = aetns::EXIT_DONE;
  } else if (cmd == "--version") {
    std::fputs(qxcli::version_text("aetns").c_str(), stdout);
    rc = aetns::EXIT_DONE;
  } else if (cmd == "-") {
    rc = aetns::run_batch(n, cmd_argv.data(), run_command);
  } else {
    rc = run_command(n, cmd_argv.data());
  }
  AETGlobals::shutdown();
  // Output written earlier (watch flushes every line) may have failed already: the stream's
  // error flag keeps that, where the last flush alone would find nothing left to write.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if ((!flushed || std::ferror(stdout)) && rc == aetns::EXIT_DONE)
    rc = aetns::fail(aetns::EXIT_USAGE, std::string("cannot write the output") +
                                            (!flushed && errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
  return rc;
}
