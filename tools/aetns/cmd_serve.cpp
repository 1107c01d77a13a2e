// aetns serve: runs the reference name server (the qxns_server library) in this process, with
// the options of qx_nameserver.
#include "cli.h"
#include "session.h"

#include <nameserver.h>

#include <qxp/dispatcher.h>

#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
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

  StopSignals signals;
  if (signals.read_fd() < 0) return fail(EXIT_SERVICE, "serve: cannot watch for SIGTERM and SIGINT");
  // Sockets write with MSG_NOSIGNAL; this covers standard output on a closed pipe.
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, &old_pipe);

  int status = EXIT_DONE;
  {
    NameServer server(settings);
    if (!server.start(&message)) {
      status = fail(EXIT_SERVICE, "serve: " + message);
    } else {
      const std::string addr = settings.listen_address.empty() ? "0.0.0.0" : settings.listen_address;
      std::printf("aetns serve: listening on %s:%u (database %s)\n", addr.c_str(), server.port(),
                  server.db_path().c_str());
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
    }
  }
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  return status;
}

}  // namespace aetns
