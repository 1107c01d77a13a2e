// Debug: named diagnostic channels (cmip_error, cmip_info, cmip_debug).
#ifndef QXP_DEBUG_H
#define QXP_DEBUG_H

#include <qxp/types.h>

#include <cstdarg>
#include <cstddef>

// DebugSink: where the text of enabled channels goes. write() receives the
// channel's name and the text of one print or write call (not
// NUL-terminated). The default sink writes the text to standard error with
// one write(2) per call, so lines of one process are never interleaved with
// a partial line of another.
class QXP_EXPORT DebugSink {
 public:
  virtual ~DebugSink();
  virtual void write(const char* channel, const char* text, std::size_t len) = 0;
};

// Debug: one diagnostic channel. print() formats as printf does (the text
// of one call is cut at Debug::max_line bytes) and hands the text to the
// sink when the channel is enabled.
//
// cmip_error is enabled by default; cmip_info and cmip_debug are off. The
// environment variable QX_DEBUG, read when a channel is first used, names
// the channels to turn on, separated by commas or blanks: "info", "debug",
// "error", or "all"; a name with a leading "-" turns a channel off
// ("-error"). A channel answers to its full name too ("cmip_info"). Later
// names win ("all,-debug"). set_enabled overrides the environment.
//
// The constructor is constexpr, so the channels are constant-initialised
// and can be used by the static initialisers of any translation unit.
class QXP_EXPORT Debug {
 public:
  static constexpr std::size_t max_line = 8192;

  constexpr explicit Debug(const char* name, bool enabled_by_default)
      : name_(name), default_on_(enabled_by_default), state_(-1) {}
  Debug(const Debug&) = delete;
  Debug& operator=(const Debug&) = delete;

  const char* name() const { return name_; }
  bool enabled() const;
  void set_enabled(bool on);
  // reset: forgets set_enabled; QX_DEBUG is read again at the next use.
  void reset();

  void print(const char* fmt, ...) QXP_PRINTF(2, 3);
  void vprint(const char* fmt, std::va_list ap);
  // write: passes text unformatted and uncut.
  void write(const char* text, std::size_t len);
  void write(const char* text);

  // set_sink: replaces the sink of all channels (null restores the default);
  // returns the previous one. The sink is not owned.
  static DebugSink* set_sink(DebugSink* sink);

 private:
  const char* name_;
  bool default_on_;
  mutable int state_;  // -1 not yet read from the environment, 0 off, 1 on
};

extern QXP_EXPORT Debug cmip_error;
extern QXP_EXPORT Debug cmip_info;
extern QXP_EXPORT Debug cmip_debug;

#endif  // QXP_DEBUG_H
