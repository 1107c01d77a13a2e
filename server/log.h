// The name server's operational log: one line per event (start, listening, stop, a client cut
// off or refused, a store failure, a slow flush, a refused resume), each at a level. PDU traces
// stay on the platform's debug channels (qxp/debug.h); this log is for the operator.
//
// A line goes to standard error, or to the file of set_file (reopened by reopen(), which SIGHUP
// calls, so that log rotation works). Under the journal (JOURNAL_STREAM names the device and
// inode of standard error) a line is "<P>text" with P the syslog priority, which the journal
// takes as the line's priority and stamps itself; otherwise it is
//   2027-01-03T18:51:49.123Z warning: text
// in UTC. Each line is written with one write(2), so lines of one process never interleave.
#ifndef QXNS_SERVER_LOG_H
#define QXNS_SERVER_LOG_H

#include <cstdarg>
#include <string>

namespace nslog {

// Level: the syslog priorities the log uses; a line is written when its level is at most the
// set level (error is the most severe).
enum class Level { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// parse_level: "error", "warning", "notice", "info" or "debug"; false for anything else.
bool parse_level(const std::string& name, Level& level);
const char* level_name(Level level);

// set_level: the least severe level written (notice unless set).
void set_level(Level level);
Level level();
inline bool enabled(Level l) { return static_cast<int>(l) <= static_cast<int>(level()); }

// set_file: lines go to `path` (appended, created 0640) from now on; an empty path means
// standard error. False, with the reason in `*message`, when the file cannot be opened (the
// log then stays where it was).
bool set_file(const std::string& path, std::string* message);
// reopen: opens the file of set_file again (after it was renamed by a log rotation); true when
// the log goes to standard error or the file was opened.
bool reopen(std::string* message);

// write: one line at `level` (a final newline is added when missing; the text is cut at 4096
// bytes, and every control character in it but a final newline is written as '?', so that
// text from outside cannot forge lines). Does nothing below the set level.
void write(Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vwrite(Level level, const char* fmt, std::va_list ap);

// set_journal: overrides the detection of the journal (for tests); reset_journal restores it.
void set_journal(bool under_journal);
void reset_journal();

}  // namespace nslog

#endif  // QXNS_SERVER_LOG_H
