// The pieces every aetns command shares: exit codes, error lines, JSON output and the
// command-line reader.
#ifndef TOOLS_AETNS_CLI_H
#define TOOLS_AETNS_CLI_H

#include <qxcli.h>

#include <string>
#include <utility>
#include <vector>

namespace aetns {

// Exit codes of every command.
enum ExitCode {
  EXIT_DONE = 0,       // done, or found
  EXIT_NOT_FOUND = 1,  // no entry / already exists / nothing matched / not composable
  EXIT_USAGE = 2,      // usage or input error (an unregistered label, a host not found too)
  EXIT_SERVICE = 3,    // the name service failed: unreachable, no answer in time, or the
                       // request failed
  EXIT_SOME_FAILED = 4  // import: some lines were not stored, the others were
};

using qxcli::OptionDef;
using qxcli::ParsedArgs;
using qxcli::printable;

// read_args: qxcli::parse_args, which also decides from what was parsed whether failures are
// answered in JSON (--json given; see fail).
bool read_args(int argc, char** argv, int first, const std::vector<OptionDef>& defs, ParsedArgs& out,
               std::string& error);

// asks_json: "--json" is among `words` before any "--": how a failure found before the
// options are parsed knows that JSON was asked for.
bool asks_json(const std::vector<std::string>& words);

// set_json_errors: whether fail() also answers on standard output in JSON.
void set_json_errors(bool on);

// fail: writes "aetns: <message>" as one line on standard error and returns `code`. The
// message is made printable first. When JSON was asked for, standard output also gets the
// object {"error":"<message>","exit":<code>} on a line of its own. While a batch line runs
// (LineCapture), the failure is kept for the line's answer instead, and the line on standard
// error reads "aetns: line N: <message>".
int fail(int code, const std::string& message);

// LineCapture: one line of a batch (`aetns -`) being run: what its command prints and the
// failure it reports, kept for the line's one answer. begin_capture makes print_line and fail
// write into it until end_capture.
struct LineCapture {
  unsigned long number = 0;        // the line's number in the input, from 1
  std::vector<std::string> lines;  // what the command printed, line by line
  int code = 0;                    // the failure fail() was given, or 0
  std::string error;               // its message, made printable
};
void begin_capture(LineCapture* line);
void end_capture();

// json_string: `s` as a JSON string. Control characters and bytes above 0x7e are escaped as
// \u00XX, so the output is valid JSON (ASCII) whatever the bytes.
std::string json_string(const std::string& s);

// JsonObject: one flat-or-nested JSON object, fields in the order added.
class JsonObject {
 public:
  JsonObject& str(const char* key, const std::string& v) { return raw(key, json_string(v)); }
  JsonObject& num(const char* key, long long v) { return raw(key, std::to_string(v)); }
  JsonObject& boolean(const char* key, bool v) { return raw(key, v ? "true" : "false"); }
  JsonObject& null(const char* key) { return raw(key, "null"); }
  // raw: a value that is JSON text already (an object or an array).
  JsonObject& raw(const char* key, const std::string& json);
  std::string text() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

// json_array: the JSON array of the given JSON texts.
std::string json_array(const std::vector<std::string>& items);

// print_line: `s` and a newline on standard output (into the line's answer while a batch line
// runs).
void print_line(const std::string& s);

// parse_u32: a decimal number 0 to 4294967295 made of digits only.
bool parse_u32(const std::string& s, unsigned long long& v);
// parse_instance: -1, or 0 to 2147483647.
bool parse_instance(const std::string& s, int& out);
// valid_version: 1 to 4 dotted numbers, each 0 to 4294967295.
bool valid_version(const std::string& v);
// host_ipv4: the first IPv4 address of `host` (a name or dotted text) as dotted text.
bool host_ipv4(const std::string& host, std::string& dotted);

// enter_registry: enters the application registry when it is empty. The library's
// AETGlobals::enter_registry adds every row again on each call, which a batch's lines would
// pile up (and every lookup walk) line after line.
void enter_registry();

// registered_label: `label` is in the application registry (entered first if it is empty).
// Needs no start-up, so that every command can check a label before it asks the name server.
bool registered_label(const std::string& label);
// fail_unregistered_label, fail_unknown_host: the usage errors of a label that is not in the
// registry and of a host without IPv4 address, worded alike for every command.
int fail_unregistered_label(const std::string& label);
int fail_unknown_host(const std::string& host);

// The AE-title arc of the naming scheme and the default platform version.
extern const char* const kAetArc;
extern const char* const kDefaultVersion;

// The commands. Each takes the whole argv (argv[1] is the command's name) and returns its
// exit code.
int cmd_title(int argc, char** argv);
int cmd_parse(int argc, char** argv);
int cmd_get(int argc, char** argv);
int cmd_set(int argc, char** argv);
int cmd_add(int argc, char** argv);
int cmd_delete(int argc, char** argv);
int cmd_list(int argc, char** argv);
int cmd_watch(int argc, char** argv);
int cmd_status(int argc, char** argv);
int cmd_serve(int argc, char** argv);
int cmd_export(int argc, char** argv);
int cmd_import(int argc, char** argv);

}  // namespace aetns

#endif  // TOOLS_AETNS_CLI_H
