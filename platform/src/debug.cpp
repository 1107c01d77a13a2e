// Debug channels: enabling from QX_DEBUG, bounded formatting, and the sink.
#include <qxp/debug.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

Debug cmip_error("cmip_error", true);
Debug cmip_info("cmip_info", false);
Debug cmip_debug("cmip_debug", false);

DebugSink::~DebugSink() = default;

namespace {

// The sink of every channel; null means standard error. Constant-initialised.
DebugSink* g_sink = nullptr;

void write_stderr(const char* text, std::size_t len) {
  // One write(2) for the whole text; the loop only finishes a partial write
  // or one interrupted before anything was written.
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // diagnostics have nowhere else to go
    }
    text += n;
    len -= static_cast<std::size_t>(n);
  }
}

void emit(const char* channel, const char* text, std::size_t len) {
  if (len == 0) return;
  if (g_sink)
    g_sink->write(channel, text, len);
  else
    write_stderr(text, len);
}

// A QX_DEBUG word names this channel when it is "all", the channel's full
// name, or the part of the name after its last '_' ("info" for cmip_info).
bool word_names(const char* word, std::size_t len, const char* channel) {
  if (len == 3 && std::strncmp(word, "all", 3) == 0) return true;
  if (std::strlen(channel) == len && std::strncmp(word, channel, len) == 0) return true;
  const char* us = std::strrchr(channel, '_');
  const char* shortname = us ? us + 1 : channel;
  return std::strlen(shortname) == len && std::strncmp(word, shortname, len) == 0;
}

// The state QX_DEBUG gives a channel: 1 on, 0 off, -1 not mentioned.
int state_from_environment(const char* channel) {
  const char* env = std::getenv("QX_DEBUG");
  if (!env) return -1;
  int state = -1;
  const char* p = env;
  while (*p) {
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (*p && *p != ',' && *p != ' ' && *p != '\t') ++p;
    std::size_t len = static_cast<std::size_t>(p - start);
    if (len == 0) continue;
    bool off = start[0] == '-';
    if (off) {
      ++start;
      --len;
    }
    if (len > 0 && word_names(start, len, channel)) state = off ? 0 : 1;
  }
  return state;
}

}  // namespace

bool Debug::enabled() const {
  if (state_ < 0) {
    int s = state_from_environment(name_);
    state_ = s < 0 ? (default_on_ ? 1 : 0) : s;
  }
  return state_ == 1;
}

void Debug::set_enabled(bool on) { state_ = on ? 1 : 0; }

void Debug::reset() { state_ = -1; }

void Debug::print(const char* fmt, ...) {
  if (!enabled() || !fmt) return;
  std::va_list ap;
  va_start(ap, fmt);
  vprint(fmt, ap);
  va_end(ap);
}

void Debug::vprint(const char* fmt, std::va_list ap) {
  if (!enabled() || !fmt) return;
  char buf[max_line + 1];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return;
  std::size_t len = static_cast<std::size_t>(n);
  if (len > max_line) len = max_line;  // vsnprintf cut the text there
  emit(name_, buf, len);
}

void Debug::write(const char* text, std::size_t len) {
  if (!text || !enabled()) return;
  emit(name_, text, len);
}

void Debug::write(const char* text) {
  if (!text) return;
  write(text, std::strlen(text));
}

DebugSink* Debug::set_sink(DebugSink* sink) {
  DebugSink* old = g_sink;
  g_sink = sink;
  return old;
}
