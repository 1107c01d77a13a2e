// The qx_nameserver program: its settings from the environment and the command line, and
// serving until SIGTERM or SIGINT. `aetns serve` runs the same.
#ifndef QXNS_SERVER_PROGRAM_H
#define QXNS_SERVER_PROGRAM_H

#include "nameserver.h"

#include <string>

// nameserver_usage: the --help text of the program `prog`.
std::string nameserver_usage(const char* prog);
// nameserver_settings: the settings from the environment, then the command line (argv[1..]);
// returns 0 to run, 1 when --help or --version was asked for (the text to print is in
// `*message`; --help wins when both are given), 2 for a usage
// error (the reason is in `*message`).
int nameserver_settings(int argc, char** argv, NameServerSettings& settings, std::string* message);
// nameserver_serve: starts a name server with `settings`, prints
//   LABEL: listening on ADDR:PORT (database PATH)
// on standard output (flushed), serves until SIGTERM or SIGINT, then commits the open batch
// and closes. 0 when it served; 1 when it cannot start (the reason is in `*message`).
int nameserver_serve(const NameServerSettings& settings, const char* label, std::string* message);
// nameserver_main: the qx_nameserver program: 0 after serving, 1 when the server cannot
// start, 2 for a usage error; `qx_nameserver backup ...` runs nameserver_backup_main (backup.h).
int nameserver_main(int argc, char** argv);

#endif  // QXNS_SERVER_PROGRAM_H
