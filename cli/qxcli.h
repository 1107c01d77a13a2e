// What the programs of the project (qx_nameserver, aetns) share: one reader of command-line
// options, with one way of quoting what the user gave in its messages, the --version text, the
// stop signals, and files put in place only once whole.
#ifndef QXNS_CLI_QXCLI_H
#define QXNS_CLI_QXCLI_H

#include <signal.h>

#include <string>
#include <utility>
#include <vector>

namespace qxcli {

// printable: `s` with every byte outside printable ASCII written as \xHH, so that a message
// stays one line whatever the input held.
std::string printable(const std::string& s);
// quoted: `s` made printable, between single quotes: how a message shows what the user gave.
std::string quoted(const std::string& s);

// version_text: what --version prints for `program`: "PROGRAM VERSION" (the project's
// version), then the copyright and licence lines, each ending in a newline.
std::string version_text(const char* program);

// OptionDef: one option a program (or command) accepts.
struct OptionDef {
  const char* name;  // "--host"
  bool takes_value;
};

// ParsedArgs: the arguments, split into options and positional arguments.
struct ParsedArgs {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;  // name, value ("" for flags)
  bool help = false;

  // value: the value of the last occurrence of `name`, or null when it was not given.
  const std::string* value(const char* name) const;
  bool flag(const char* name) const { return value(name) != nullptr; }
};

// parse_args: splits argv[first..argc) into options (known ones only, "--name value" or
// "--name=value") and positional arguments (a lone "-" and anything not starting with "--",
// such as "-1", is positional); "--" ends the options; "-h" and "--help" set `help`. False,
// with `error` set, on an unknown option, a missing value, or a value given to a flag.
bool parse_args(int argc, char** argv, int first, const std::vector<OptionDef>& defs, ParsedArgs& out,
                std::string& error);

// parse_number: `text` as a decimal number made of digits only, from `min` to `max`.
bool parse_number(const std::string& text, unsigned long long min, unsigned long long max, unsigned long long& out);

// FileBeside: a file made under a temporary name beside a target (".NAME.XXXXXX" in the
// target's directory, mode 0600), so that putting it in place is a rename within one file
// system and the target is never seen half written. Removed when it goes before it is placed.
class FileBeside {
 public:
  FileBeside() = default;
  ~FileBeside();
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;
  // create: the file beside `target`, open for writing (fd()); false with the reason.
  bool create(const std::string& target, std::string* why);
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // place: flushes the file (fsync), renames it to the target (without `replace` only where
  // the target does not exist, decided by the kernel in the rename, or by a link where the file
  // system has no such rename), then flushes the directory. False with the reason; `*existed`
  // says whether the target was there (without `replace`).
  bool place(bool replace, std::string* why, bool* existed = nullptr);

 private:
  std::string target_, dir_, path_;
  int fd_ = -1;
};

// StopSignals: while it lives, SIGINT and SIGTERM make the read end of a pipe readable (so
// that a dispatcher loop can end cleanly on them), and SIGPIPE is ignored (sockets write with
// MSG_NOSIGNAL; this covers standard output on a closed pipe). With `catch_hangup`, SIGHUP
// wakes the pipe too instead of ending the process (a daemon reopens its log on it). One at a
// time.
class StopSignals {
 public:
  explicit StopSignals(bool catch_hangup = false);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // read_fd: the pipe's read end; -1 when the pipe could not be made.
  int read_fd() const { return fds_[0]; }
  // Seen: the signals that came since the last drain(). A signal is recorded even when the
  // pipe is full, so none is lost to a burst of others.
  struct Seen {
    int stop = 0;         // SIGINT or SIGTERM (the last of them), 0 for neither
    bool hangup = false;  // SIGHUP, when caught
  };
  // drain: reads what the signals wrote, and which came.
  Seen drain() const;

 private:
  int fds_[2];
  bool hangup_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_pipe_ {};
  struct sigaction old_hup_ {};
};

}  // namespace qxcli

#endif  // QXNS_CLI_QXCLI_H
