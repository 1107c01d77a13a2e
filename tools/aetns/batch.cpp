// aetns -: reads commands from standard input and runs them over one session.
#include "batch.h"

#include "cli.h"
#include "session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace aetns {

namespace {

const char* const kBatchHelp =
    "usage: aetns [--server HOST:PORT] [--timeout MS] [--json] -\n"
    "\n"
    "Reads aetns commands from standard input, one a line, and runs them in turn over\n"
    "one connection to the name server: start-up runs once, with the first command\n"
    "that needs the name server, and the entry cache is kept from line to line.\n"
    "\n"
    "A line holds the words of a command line as they would follow 'aetns': split at\n"
    "blanks, '...' and \"...\" quoting, and a backslash (outside quotes and within\n"
    "\"...\") taking the next character as it is. Blank lines, and lines whose first\n"
    "non-blank character is #, are skipped. A line is at most 65536 bytes.\n"
    "The options before '-' apply to every line: a line cannot give --server, --timeout\n"
    "or --help, nor run watch, serve, export, import or '-'. A line may give --json\n"
    "for itself.\n"
    "\n"
    "Every command line gets one answer line on standard output, in input order:\n"
    "  the line the command prints; a command that prints several lines (get, list,\n"
    "  parse, get --repeat) has them joined into one, separated by '; ', with the\n"
    "  column padding reduced to one blank:\n"
    "    title: T; address: A; mpa: (none); persistence: persistent\n"
    "    T1; T2; T3\n"
    "  error N: MESSAGE   for a line that failed with exit code N; standard error also\n"
    "                     gets 'aetns: line L: MESSAGE' (L counts every input line)\n"
    "With --json the answer is the command's JSON object, or for a failed line\n"
    "  {\"line\":L,\"error\":\"MESSAGE\",\"exit\":N}\n"
    "A failed line does not stop the lines after it.\n"
    "\n"
    "  --server HOST:PORT[,HOST:PORT...]\n"
    "                      the name servers, tried in turn (default: $QX_NS_ADDRESS,\n"
    "                      else 127.0.0.1:5581)\n"
    "  --timeout MS        how long to wait for each answer (default: $QX_NS_TIMEOUT_MS,\n"
    "                      else 30000)\n"
    "  --json              answer every line in JSON\n"
    "  -h, --help          show this help\n"
    "\n"
    "The exit code is the highest of the lines' exit codes, 0 when no line held a\n"
    "command; reading the input or writing the output failing is 2.\n"
    "\n"
    "Exit codes:\n"
    "  0  every line done or found\n"
    "  1  a line found nothing, and no line did worse\n"
    "  2  a line had a usage or input error; or the input or output failed\n"
    "  3  the name service failed for a line\n";

constexpr std::size_t kMaxLine = 65536;

// LineReader: the lines of standard input, each at most kMaxLine bytes; a longer line is read
// to its end and reported as too long.
class LineReader {
 public:
  enum Result { line, too_long, end, failed };
  Result next(std::string& out) {
    out.clear();
    bool any = false, over = false;
    int c;
    while ((c = std::getc(stdin)) != EOF) {
      any = true;
      if (c == '\n') break;
      if (out.size() < kMaxLine)
        out += static_cast<char>(c);
      else
        over = true;
    }
    if (c == EOF && std::ferror(stdin)) return failed;
    if (!any) return end;
    if (!out.empty() && out.back() == '\r') out.pop_back();  // a line of a CRLF file
    return over ? too_long : line;
  }
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// skipped: a blank line, or a comment (# as its first non-blank character).
bool skipped(const std::string& line) {
  for (const char c : line) {
    if (is_blank(c)) continue;
    return c == '#';
  }
  return true;
}

// squeezed: `s` with every run of blanks made one blank.
std::string squeezed(const std::string& s) {
  std::string out;
  for (const char c : s)
    if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
  return out;
}

// refusal: why a line's words cannot run in a batch, or "".
std::string refusal(const std::vector<std::string>& words) {
  const std::string& cmd = words[0];
  // watch and serve never end; export and import carry many entries each, which one answer
  // line cannot hold.
  if (cmd == "watch" || cmd == "serve" || cmd == "export" || cmd == "import" || cmd == "-")
    return "'" + cmd + "' cannot run in a batch";
  for (const std::string& w : words) {
    if (w == "--") break;
    for (const char* opt : {"--server", "--timeout"}) {
      if (w == opt || w.rfind(std::string(opt) + "=", 0) == 0)
        return std::string(opt) + " applies to the whole batch: give it before '-'";
    }
    if (w == "-h" || w == "--help") return "--help is not taken in a batch (run aetns " + printable(cmd) + " --help)";
  }
  return "";
}

}  // namespace

bool split_words(const std::string& line, std::vector<std::string>& words, std::string& error) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\0') {
      error = "the line holds a NUL byte";
      return false;
    }
    if (is_blank(c)) {
      if (in_word) out.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++i == line.size()) {
        error = "the line ends with a backslash";
        return false;
      }
      word += line[i];
    } else if (c == '\'' || c == '"') {
      const std::size_t open = i;
      bool closed = false;
      while (++i < line.size()) {
        if (line[i] == '\0') {
          error = "the line holds a NUL byte";
          return false;
        }
        if (line[i] == c) {
          closed = true;
          break;
        }
        if (c == '"' && line[i] == '\\' && i + 1 < line.size()) ++i;
        word += line[i];
      }
      if (!closed) {
        error = std::string("the quote ") + c + " at column " + std::to_string(open + 1) + " is not closed";
        return false;
      }
    } else {
      word += c;
    }
  }
  if (in_word) out.push_back(word);
  words.swap(out);
  return true;
}

int run_batch(int argc, char** argv, int (*run_command)(int argc, char** argv)) {
  ParsedArgs args;
  std::string error;
  if (!read_args(argc, argv, 2, net_option_defs({}), args, error))
    return fail(EXIT_USAGE, error + " (see aetns - --help)");
  if (args.help) {
    std::fputs(kBatchHelp, stdout);
    return EXIT_DONE;
  }
  if (!args.positional.empty())
    return fail(EXIT_USAGE, "unexpected argument '" + printable(args.positional[0]) +
                                "': the commands are read from standard input (see aetns - --help)");
  NetOptions options;
  if (!read_net_options(args, options, error)) return fail(EXIT_USAGE, error);
  // The lines' commands read the name servers and the timeout from `options` (read_net_options);
  // --json is given to every line's command.
  char json_flag[] = "--json";
  std::vector<char*> globals;
  if (options.json) globals.push_back(json_flag);

  std::unique_ptr<Session> session;
  SessionUse::share_sessions(&session, &options);
  int worst = EXIT_DONE;
  LineReader reader;
  std::string text;
  unsigned long number = 0;
  bool output_failed = false;
  for (;;) {
    const LineReader::Result got = reader.next(text);
    if (got == LineReader::end) break;
    if (got == LineReader::failed) {
      worst = fail(EXIT_USAGE, "cannot read standard input after line " + std::to_string(number) + ": " +
                                   std::strerror(errno));
      break;
    }
    ++number;
    if (got == LineReader::line && skipped(text)) continue;

    LineCapture capture;
    capture.number = number;
    std::vector<std::string> words;
    begin_capture(&capture);
    int rc;
    if (got == LineReader::too_long) {
      rc = fail(EXIT_USAGE, "the line is longer than " + std::to_string(kMaxLine) + " bytes");
    } else if (!split_words(text, words, error)) {
      rc = fail(EXIT_USAGE, error);
    } else if (words.empty()) {
      rc = fail(EXIT_USAGE, "the line holds no command");
    } else if (const std::string why = refusal(words); !why.empty()) {
      rc = fail(EXIT_USAGE, why);
    } else {
      std::vector<char*> line_argv;
      line_argv.push_back(argv[0]);
      line_argv.push_back(&words[0][0]);
      line_argv.insert(line_argv.end(), globals.begin(), globals.end());
      for (std::size_t i = 1; i < words.size(); ++i) line_argv.push_back(&words[i][0]);
      const int n = static_cast<int>(line_argv.size());
      line_argv.push_back(nullptr);
      rc = run_command(n, line_argv.data());
    }
    end_capture();

    const bool json = options.json || asks_json(words);
    std::string answer;
    if (rc != EXIT_DONE) {
      const std::string message = capture.error.empty() ? "failed" : capture.error;
      if (json) {
        JsonObject j;
        j.num("line", static_cast<long long>(number)).str("error", message).num("exit", rc);
        answer = j.text();
      } else {
        answer = "error " + std::to_string(rc) + ": " + message;
      }
    } else {
      for (std::size_t i = 0; i < capture.lines.size(); ++i)
        answer += (i == 0 ? "" : "; ") + (json ? capture.lines[i] : squeezed(capture.lines[i]));
    }
    print_line(answer);
    if (rc > worst) worst = rc;
    // Each answer is out before the next line is read, for a reader that waits for it.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      output_failed = true;
      break;
    }
  }
  SessionUse::share_sessions(nullptr, nullptr);
  session.reset();
  set_json_errors(options.json);
  if (output_failed) return fail(EXIT_USAGE, std::string("cannot write the output: ") + std::strerror(errno));
  return worst;
}

}  // namespace aetns
