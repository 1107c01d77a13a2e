// Shared pieces of the aetns commands: error lines, JSON output, the command-line reader and
// the number and host readers.
#include "cli.h"

#include <ns/nsutils.h>

#include <qxp/address.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace aetns {

const char* const kAetArc = "1.3.6.1.4.1.99917.2.2.2.14";
const char* const kDefaultVersion = "2.40";

namespace {

bool g_json_errors = false;
LineCapture* g_capture = nullptr;

}  // namespace

bool read_args(int argc, char** argv, int first, const std::vector<OptionDef>& defs, ParsedArgs& out,
               std::string& error) {
  if (!qxcli::parse_args(argc, argv, first, defs, out, error)) return false;
  g_json_errors = out.flag("--json");
  return true;
}

bool asks_json(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (w == "--") return false;
    if (w == "--json") return true;
  }
  return false;
}

void set_json_errors(bool on) { g_json_errors = on; }

void begin_capture(LineCapture* line) { g_capture = line; }
void end_capture() { g_capture = nullptr; }

int fail(int code, const std::string& message) {
  // printable() leaves printable ASCII as it is, so parts escaped by the caller stay as they are.
  const std::string text = printable(message);
  std::string line = "aetns: ";
  if (g_capture != nullptr) {
    g_capture->code = code;
    g_capture->error = text;
    line += "line " + std::to_string(g_capture->number) + ": ";
  }
  line += text + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (g_capture == nullptr && g_json_errors) {
    JsonObject j;
    j.str("error", text).num("exit", code);
    print_line(j.text());
    std::fflush(stdout);
  }
  return code;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
  }
  return out + "\"";
}

JsonObject& JsonObject::raw(const char* key, const std::string& json) {
  // An empty body_ marks the first field, so commas go only between fields. The key is escaped
  // here, but json goes in unchecked.
  if (!body_.empty()) body_ += ",";
  body_ += json_string(key) + ":" + json;
  return *this;
}

std::string json_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ",";
    out += items[i];
  }
  return out + "]";
}

void print_line(const std::string& s) {
  if (g_capture != nullptr)
    g_capture->lines.push_back(s);
  else
    std::printf("%s\n", s.c_str());
}

bool parse_u32(const std::string& s, unsigned long long& v) { return qxcli::parse_number(s, 0, 0xffffffffull, v); }

bool parse_instance(const std::string& s, int& out) {
  if (s == "-1") {
    out = -1;
    return true;
  }
  unsigned long long v;
  // parse_u32 admits values up to 4294967295, so the tighter bound keeps the cast to int in range:
  // 2147483648 is refused. On failure out keeps its value.
  if (!parse_u32(s, v) || v > 2147483647ull) return false;
  out = static_cast<int>(v);
  return true;
}

bool valid_version(const std::string& v) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = v.find('.', start);
    std::string part = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    unsigned long long n;
    // "2.40" gives the parts "2" and "40" and returns at the second, which no dot follows. A fifth
    // part raises the count to 5 and fails.
    if (!parse_u32(part, n) || ++parts > 4) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

bool host_ipv4(const std::string& host, std::string& dotted) {
  struct hostent ent;
  char buf[4096];
  if (!kvt_get_hostent(host.c_str(), &ent, buf, sizeof buf)) return false;
  if (ent.h_addrtype != AF_INET || ent.h_length != 4 || !ent.h_addr_list || !ent.h_addr_list[0])
    return false;
  struct in_addr in;
  // The bytes are copied rather than read through a cast pointer, since the char pointers of a
  // hostent promise no alignment for in_addr.
  std::memcpy(&in, ent.h_addr_list[0], 4);
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &in, text, sizeof text)) return false;
  dotted = text;
  return true;
}

void enter_registry() {
  if (AETRegisElem::list.empty()) AETGlobals::enter_registry();
}

bool registered_label(const std::string& label) {
  enter_registry();
  const AETRegisElem probe(RWCString(label), AETGlobals::REG_UNKNOWN);
  return AETRegisElem::find_entry(&probe) != nullptr;
}

int fail_unregistered_label(const std::string& label) {
  return fail(EXIT_USAGE, "'" + printable(label) + "' is not a registered application label (see aetns title --help)");
}

int fail_unknown_host(const std::string& host) {
  return fail(EXIT_USAGE, "host '" + printable(host) + "' not found or has no IPv4 address");
}

}  // namespace aetns
