// Debug: named diagnostic channels (cmip_error, cmip_info, cmip_debug).
#ifndef QXP_DEBUG_H
#define QXP_DEBUG_H

#include <qxp/types.h>

#include <cstdarg>
#include <cstddef>

// DebugSink: where the text of enabled channels goes. The default sink
// writes to standard error.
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
// ("-error"). set_enabled overrides the environment.
class QXP_EXPORT Debug {
 public:
  static constexpr std::size_t max_line = 8192;

  explicit Debug(const char* name, bool enabled_by_default);
  Debug(const Debug&) = delete;
  Debug& operator=(const Debug&) = delete;

  const char* name() const { return name_; }
  bool enabled() const;
  void set_enabled(bool on);

  void print(const char* fmt, ...) QXP_PRINTF(2, 3);
  void vprint(const char* fmt, std::va_list ap);
  // write: passes text unformatted.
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
