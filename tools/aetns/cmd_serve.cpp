// aetns serve: runs the reference name server (the qxns_server library) in this process, with
// the options of qx_nameserver.
#include "cli.h"

#include <program.h>

#include <cstdio>
#include <string>
#include <vector>

namespace aetns {

int cmd_serve(int argc, char** argv) {
  // The server reads its options from argv[1..]: hand it the ones after "serve".
  std::vector<char*> args;
  char prog[] = "aetns serve";
  args.push_back(prog);
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);

  NameServerSettings settings;
  std::string message;
  const int r = nameserver_settings(static_cast<int>(args.size()) - 1, args.data(), settings, &message);
  if (r == 1) {
    std::fputs(message.c_str(), stdout);
    return EXIT_DONE;
  }
  if (r == 2) return fail(EXIT_USAGE, "serve: " + message + " (see aetns serve --help)");
  if (nameserver_serve(settings, "aetns serve", &message) != 0) return fail(EXIT_SERVICE, "serve: " + message);
  return EXIT_DONE;
}

}  // namespace aetns
