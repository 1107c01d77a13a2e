// The operational log (log.h).
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace nslog {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::notice)};
std::mutex g_mutex;              // guards the file and its path
int g_fd = -1;                   // the log file, or -1 for standard error
std::string g_path;
int g_journal = -1;              // -1: detect from JOURNAL_STREAM; 0 or 1: set

// under_journal: JOURNAL_STREAM is "DEV:INODE" of the stream the journal gave us; it is ours
// only while standard error is still that stream (a child whose stderr was redirected
// inherits the variable but not the stream).
bool under_journal() {
  if (g_journal >= 0) return g_journal == 1;
  const char* js = std::getenv("JOURNAL_STREAM");
  if (js == nullptr || *js == '\0') return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(js, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

int open_log(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

}  // namespace

bool parse_level(const std::string& name, Level& level) {
  static const struct { const char* name; Level level; } kNames[] = {
      {"error", Level::error}, {"warning", Level::warning}, {"notice", Level::notice},
      {"info", Level::info},   {"debug", Level::debug},
  };
  for (const auto& n : kNames)
    if (name == n.name) {
      level = n.level;
      return true;
    }
  return false;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::error: return "error";
    case Level::warning: return "warning";
    case Level::notice: return "notice";
    case Level::info: return "info";
    case Level::debug: return "debug";
  }
  return "?";
}

void set_level(Level level) { g_level.store(static_cast<int>(level)); }
Level level() { return static_cast<Level>(g_level.load()); }

bool set_file(const std::string& path, std::string* message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int fd = -1;
  if (!path.empty()) {
    fd = open_log(path);
    if (fd < 0) {
      if (message) *message = "cannot open the log '" + path + "': " + std::strerror(errno);
      return false;
    }
  }
  if (g_fd >= 0) ::close(g_fd);
  g_fd = fd;
  g_path = path;
  return true;
}

bool reopen(std::string* message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_path.empty()) return true;
  const int fd = open_log(g_path);
  if (fd < 0) {
    if (message) *message = "cannot reopen the log '" + g_path + "': " + std::strerror(errno);
    return false;
  }
  ::close(g_fd);
  g_fd = fd;
  return true;
}

void vwrite(Level l, const char* fmt, std::va_list ap) {
  if (!enabled(l)) return;
  char line[4096 + 64];
  std::size_t n = 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_fd < 0 && under_journal()) {
    n = static_cast<std::size_t>(std::snprintf(line, sizeof line, "<%d>", static_cast<int>(l)));
  } else {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    ::gmtime_r(&ts.tv_sec, &tm);
    n = std::strftime(line, sizeof line, "%Y-%m-%dT%H:%M:%S", &tm);
    n += static_cast<std::size_t>(std::snprintf(line + n, sizeof line - n, ".%03ldZ %s: ",
                                                 ts.tv_nsec / 1000000, level_name(l)));
  }
  const std::size_t room = sizeof line - n - 1;  // one byte kept for the newline
  const std::size_t text = n;
  const int w = std::vsnprintf(line + n, room + 1, fmt, ap);
  if (w > 0) n += static_cast<std::size_t>(w) < room ? static_cast<std::size_t>(w) : room;
  // One event, one line: what the text carries from outside (a reason, a key read from the
  // store) cannot start a line of its own, which under the journal would take a priority of
  // its choosing. A final newline is the line's end.
  if (n > text && line[n - 1] == '\n') --n;
  for (std::size_t i = text; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) line[i] = '?';
  }
  line[n++] = '\n';
  const int fd = g_fd >= 0 ? g_fd : STDERR_FILENO;
  for (std::size_t off = 0; off < n;) {
    const ssize_t k = ::write(fd, line + off, n - off);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    off += static_cast<std::size_t>(k);
  }
}

void write(Level l, const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  vwrite(l, fmt, ap);
  va_end(ap);
}

void set_journal(bool on) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_journal = on ? 1 : 0;
}
void reset_journal() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_journal = -1;
}

}  // namespace nslog
