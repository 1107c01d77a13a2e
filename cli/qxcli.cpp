// The programs' command-line reader and stop signals.
#include "qxcli.h"

#include "qxns_version.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qxcli {

std::string printable(const std::string& s) {
  std::string out;
  // The unsigned type matters: a byte such as 0xe9 must reach %02x as 233, not as a negative int
  // that would print as ffffffe9. A newline comes out as \x0a; a backslash is printable and stays
  // as it is.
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

std::string quoted(const std::string& s) { return "'" + printable(s) + "'"; }

std::string version_text(const char* program) {
  return std::string(program) + " " QXNS_VERSION "\n"
         "Copyright (c) 2026 The qxns developers.\n"
         "This is free software under the MIT licence: there is NO warranty.\n";
}

// The pointer refers into `options`, so it is good only until that vector changes or is destroyed.
const std::string* ParsedArgs::value(const char* name) const {
  const std::string* v = nullptr;
  for (const auto& o : options)
    if (o.first == name) v = &o.second;  // the last one given counts
  return v;
}

// Results are appended to `out`, which is not cleared first; after a failure it still holds the
// arguments read before the bad one.
bool parse_args(int argc, char** argv, int first, const std::vector<OptionDef>& defs, ParsedArgs& out,
                std::string& error) {
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    if (options_done || a.size() < 2 || a[0] != '-' || (a[1] != '-' && a != "-h")) {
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
    // Only the first '=' splits: "--a=b=c" gives the name "--a" and the value "b=c".
    const std::size_t eq = a.find('=');
    const bool inline_value = eq != std::string::npos;
    if (inline_value) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    const OptionDef* def = nullptr;
    for (const OptionDef& d : defs)
      if (name == d.name) def = &d;
    if (def == nullptr) {
      error = "unknown option " + quoted(name);
      return false;
    }
    if (def->takes_value && !inline_value) {
      if (i + 1 >= argc) {
        error = "option " + name + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like, so "--" or "--help" here becomes the
      // value.
      value = argv[++i];
    } else if (!def->takes_value && inline_value) {
      error = "option " + name + " takes no value";
      return false;
    }
    out.options.emplace_back(name, value);
  }
  return true;
}

// `out` is written only on success. Signs and spaces fail, while leading zeros pass: "007" reads
// as 7.
bool parse_number(const std::string& text, unsigned long long min, unsigned long long max, unsigned long long& out) {
  if (text.empty()) return false;
  unsigned long long n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (n > (max - d) / 10) return false;  // n * 10 + d would exceed max
    n = n * 10 + d;
  }
  if (n < min) return false;
  out = n;
  return true;
}

namespace {

// The write end of the pipe through which the signals reach the dispatcher: each writes one
// byte, its number. Should the pipe be full, the flags keep what came.
int g_signal_pipe = -1;
volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_hangup = 0;

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  const char c = static_cast<char>(sig);
  if (g_signal_pipe < 0 || ::write(g_signal_pipe, &c, 1) != 1) {
    if (sig == SIGHUP)
      g_hangup = 1;
    else
      g_stop_signal = sig;
  }
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(bool catch_hangup) : hangup_(catch_hangup) {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  g_stop_signal = 0;
  g_hangup = 0;
  g_signal_pipe = fds_[1];
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
  if (hangup_) ::sigaction(SIGHUP, &sa, &old_hup_);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, &old_pipe_);
}

StopSignals::~StopSignals() {
  if (fds_[0] < 0) return;
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  if (hangup_) ::sigaction(SIGHUP, &old_hup_, nullptr);
  g_signal_pipe = -1;
  ::close(fds_[0]);
  ::close(fds_[1]);
}

StopSignals::Seen StopSignals::drain() const {
  Seen seen;
  char buf[64];
  ssize_t n = 0;
  while (fds_[0] >= 0 && (n = ::read(fds_[0], buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == SIGHUP)
        seen.hangup = true;
      else
        seen.stop = buf[i];
    }
  }
  if (g_stop_signal != 0) {
    seen.stop = g_stop_signal;
    g_stop_signal = 0;
  }
  if (g_hangup != 0) {
    seen.hangup = true;
    g_hangup = 0;
  }
  return seen;
}

namespace {

// flush_path: fsync of the file or directory at `path`.
bool flush_path(const std::string& path, int flags, std::string* why) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  const int e = errno;
  ::close(fd);
  if (rc != 0 && why) *why = "cannot flush " + path + ": " + std::strerror(e);
  return rc == 0;
}

}  // namespace

FileBeside::~FileBeside() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool FileBeside::create(const std::string& target, std::string* why) {
  const std::size_t slash = target.rfind('/');
  dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string tmp = (dir_ == "/" ? "" : dir_) + "/." + target.substr(slash == std::string::npos ? 0 : slash + 1) +
                    ".XXXXXX";
  const int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = "cannot create a file in " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  target_ = target;
  path_ = tmp;
  fd_ = fd;
  return true;
}

bool FileBeside::place(bool replace, std::string* why, bool* existed) {
  if (existed) *existed = false;
  if (path_.empty()) {
    if (why) *why = "no file to put in place";
    return false;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!flush_path(path_, O_RDONLY, why)) return false;
  bool placed = false;
  if (replace) {
    placed = ::rename(path_.c_str(), target_.c_str()) == 0;
  } else if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
    placed = true;
  } else if ((errno == EINVAL || errno == ENOSYS) && ::link(path_.c_str(), target_.c_str()) == 0) {
    ::unlink(path_.c_str());
    placed = true;
  }
  if (!placed) {
    if (existed) *existed = errno == EEXIST;
    if (why) *why = "cannot put " + path_ + " in place as " + target_ + ": " + std::strerror(errno);
    return false;
  }
  path_.clear();
  return flush_path(dir_, O_RDONLY | O_DIRECTORY, why);
}

}  // namespace qxcli
