// The batch mode of aetns (`aetns -`): commands read from standard input, one a line, all run
// over one session with the name server, one answer line each.
#ifndef TOOLS_AETNS_BATCH_H
#define TOOLS_AETNS_BATCH_H

#include <string>
#include <vector>

namespace aetns {

// split_words: the words of one command line. Words are separated by blanks (space, tab);
// '...' quotes everything up to the next '; "..." quotes up to the next unescaped ", a
// backslash in it taking the next character as it is; outside quotes a backslash takes the
// next character as it is. Quoted and unquoted parts next to each other make one word, and
// '' or "" alone is an empty word. False, with `error` set and `words` unchanged, for an
// unterminated quote, a backslash that ends the line, or a NUL byte.
bool split_words(const std::string& line, std::vector<std::string>& words, std::string& error);

// run_batch: `aetns -`: argv[1] is "-", followed by the global options (--server, --timeout,
// --json), which apply to every line. `run_command` runs one command line given as argv
// (argv[1] is the command) and returns its exit code. Returns the highest exit code of the
// lines (0 when there were none), or 2 for a usage error or when the input cannot be read or
// the output written.
int run_batch(int argc, char** argv, int (*run_command)(int argc, char** argv));

}  // namespace aetns

#endif  // TOOLS_AETNS_BATCH_H
