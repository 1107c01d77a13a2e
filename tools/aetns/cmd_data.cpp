// aetns export and aetns import: every entry of a name server as JSON lines, and such lines set
// into a name server. Both speak to the name-service object through the session's access point
// directly: export with the entries action (a page at a time), import with sets of the raw
// values (what was exported is what is stored, whatever the value holds).
#include "cli.h"
#include "jsonline.h"
#include "session.h"

#include <qxp/ber_cursor.h>
#include <qxp/ber_writer.h>
#include <qxp/cmip_pdu.h>
#include <qxp/dispatcher.h>
#include <qxp/ns_object.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace aetns {

namespace {

const char* const kExportHelp =
    "usage: aetns export [--to FILE] [--server HOST:PORT] [--timeout MS] [--json]\n"
    "\n"
    "Writes every entry of the name server, one JSON object a line, in the name\n"
    "server's order:\n"
    "  {\"title\":\"1.3...\",\"persistence\":0,\"address\":\"a.b.c.d:port\",\n"
    "   \"mpa\":\"a.b.c.d:port\",\"value\":\"30...\"}\n"
    "value is the entry value in hex, always; address and mpa are there when the value\n"
    "holds them. The entries are read a page at a time: an entry changed meanwhile is\n"
    "written as it was when its page was read.\n"
    "\n"
    "  --to FILE           write to FILE (replaced whole once every entry is written)\n"
    "                      instead of standard output; a line saying how many entries\n"
    "                      were written then goes to standard output\n"
    "  --server, --timeout, --json  as for every command that asks the name server\n"
    "                      (see aetns --help); --json reports in JSON\n";

const char* const kImportHelp =
    "usage: aetns import FILE [--dry-run] [--server HOST:PORT] [--timeout MS] [--json]\n"
    "\n"
    "Sets the entries of FILE (- for standard input), lines as aetns export writes\n"
    "them: value (hex) is what is stored, with its title and persistence; address\n"
    "and mpa, when given, must be what the value holds. Blank lines are passed over.\n"
    "Each line is reported, in order:\n"
    "  line N: TITLE stored | replaced | skipped: REASON | error: REASON\n"
    "A bad line is reported and the others go on. The own entry of a name server (a\n"
    "volatile entry of registry id 3) is skipped: each server registers its own.\n"
    "\n"
    "  --dry-run           check every line and say what would be done (would be\n"
    "                      stored, would replace), writing nothing\n"
    "  --server, --timeout, --json  as for every command that asks the name server\n"
    "                      (see aetns --help); --json reports in JSON\n";

const char* const kImportExits =
    "\nExit codes:\n"
    "  0  every line stored (or skipped)\n"
    "  2  usage error, or FILE cannot be read\n"
    "  3  the name service failed: unreachable, no answer in time (the lines after\n"
    "     are not tried)\n"
    "  4  some lines were not stored (each reported); the others were\n";

// How many sets an import keeps under way at once: enough for the server to commit them in
// batches, well within its bound on one client's outstanding requests (1024 by default).
constexpr std::size_t kWindow = 128;

const Asn1Tag kCtx0(ASN1_CONTEXT, 0), kCtx1(ASN1_CONTEXT, 1), kCtx2(ASN1_CONTEXT, 2);

// send_action: an M-ACTION on the name-service object with `info` (BER bytes); false when the
// access point does not take it (`p` is then done, without a reply).
bool send_action(Session& s, ns_object::Action action, const DataUnit& info, Pending& p) {
  Asn1Value arg;
  Message* m = Message::new_message(MT_ACTION);
  if (m == nullptr || !Asn1Value::parse(info, arg)) {
    Message::delete_message(m);
    p.done = true;
    return false;
  }
  m->invoke_id = s.sap().new_id();
  m->object_class = ns_object::object_class();
  m->object_instance = ns_object::object_instance();
  m->action_type = ns_object::action_type(action);
  m->action_info = arg;
  return send_request(s, m, p);
}

bool title_less(const Oid& a, const Oid& b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const int c = n == 0 ? 0 : std::memcmp(a.bytes(), b.bytes(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

// ExportEntry: one entry of a page.
struct ExportEntry {
  Oid title;
  I32 vola = 0;
  DataUnit value;
};

// read_page: [0] { SET { SEQUENCE { OID, INTEGER, OCTET STRING } ... }, BOOLEAN more }.
bool read_page(const Asn1Value& reply, std::vector<ExportEntry>& out, bool& more) {
  BerCursor all(reply.encoding()), body, set, flag, e, c;
  if (!all.expect(kCtx0, true, body) || !all.empty() || !body.expect(TAG_SET, true, set) ||
      !body.expect(TAG_BOOL, false, flag) || !body.empty() || flag.remaining() != 1)
    return false;
  std::vector<ExportEntry> page;
  while (!set.empty()) {
    ExportEntry x;
    if (!set.expect(TAG_SEQ, true, e) || !e.expect(TAG_OID, false, c)) return false;
    x.title = Oid(DataUnit(c.remaining(), c.pos())).copy();
    if (x.title.empty() || !x.title.valid() || !e.expect_int(TAG_INT, x.vola) || !e.expect(TAG_OCTSTR, false, c) ||
        !e.empty())
      return false;
    x.value = DataUnit(c.remaining(), c.pos()).copy();
    page.push_back(std::move(x));
  }
  const Octet* f = nullptr;
  flag.take(1, &f);
  more = *f != 0;
  out = std::move(page);
  return true;
}

std::string export_line(const ExportEntry& x) {
  JsonObject j;
  j.str("title", x.title.text()).num("persistence", x.vola);
  Entry e;
  if (decode_entry_value(x.value, e)) {
    j.str("address", addr_text(e.addr));
    if (!e.mpa.empty()) j.str("mpa", addr_text(e.mpa));
  }
  j.str("value", x.value.hex());
  return j.text();
}

// Output: standard output, or a file beside FILE that replaces it once complete.
class Output {
 public:
  bool open(const std::string& to, std::string& why) {
    if (to.empty()) {
      f_ = stdout;
      return true;
    }
    to_ = to;
    if (!file_.create(to, &why)) return false;
    f_ = ::fdopen(::dup(file_.fd()), "w");
    if (f_ == nullptr) {
      why = "cannot write " + to + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  bool line(const std::string& s) {
    return std::fputs(s.c_str(), f_) >= 0 && std::fputc('\n', f_) != EOF;
  }
  // commit: the file written out and put in place of FILE.
  bool commit(std::string& why) {
    if (to_.empty()) return true;
    const bool written = std::fflush(f_) == 0 && !std::ferror(f_);
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    if (!written || !closed) {
      why = "cannot write " + to_ + ": " + std::strerror(errno);
      return false;
    }
    std::string err;
    if (!file_.place(true, &err)) {
      why = "cannot write " + to_ + ": " + err;
      return false;
    }
    return true;
  }
  ~Output() {
    if (f_ != nullptr && f_ != stdout) std::fclose(f_);
  }

 private:
  std::FILE* f_ = nullptr;
  std::string to_;
  qxcli::FileBeside file_;
};

// net_args: a command's options and positional arguments, with the network options read.
int net_args(int argc, char** argv, const char* name, std::vector<OptionDef> extra, ParsedArgs& args,
             NetOptions& options, std::size_t positional, const char* what) {
  std::string error;
  if (!parse_args(argc, argv, 2, net_option_defs(std::move(extra)), args, error))
    return fail(EXIT_USAGE, error + " (see aetns " + name + " --help)");
  if (args.help) return EXIT_DONE;
  if (args.positional.size() < positional)
    return fail(EXIT_USAGE, std::string(name) + " needs " + what + " (see aetns " + name + " --help)");
  if (args.positional.size() > positional)
    return fail(EXIT_USAGE, "unexpected argument '" + printable(args.positional[positional]) + "' (see aetns " +
                                name + " --help)");
  if (!read_net_options(args, options, error)) return fail(EXIT_USAGE, error);
  return -1;
}

void print_exits(const char* text) { std::fputs(text, stdout); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// aetns export

int cmd_export(int argc, char** argv) {
  ParsedArgs args;
  NetOptions options;
  int rc = net_args(argc, argv, "export", {{"--to", true}}, args, options, 0, "");
  if (args.help) {
    std::fputs(kExportHelp, stdout);
    print_exits(
        "\nExit codes:\n  0  every entry written\n  2  usage error, or the output cannot be written\n"
        "  3  the name service failed: unreachable, no answer in time, or request failed\n");
  }
  if (rc >= 0) return rc;
  const std::string* to = args.value("--to");
  if (to != nullptr && to->empty()) return fail(EXIT_USAGE, "empty --to");

  Session s(options);
  if ((rc = s.start()) != EXIT_DONE) return rc;
  Output out;
  std::string why;
  if (!out.open(to != nullptr ? *to : "", why)) return fail(EXIT_USAGE, why);

  Oid after;
  unsigned long long written = 0;
  for (;;) {
    BerWriter w(64 + after.size());
    if (!after.empty()) w.primitive(kCtx0, after);
    w.wrap(TAG_SEQ, 0);
    const Snapshot before = s.snapshot();
    Pending p;
    send_action(s, ns_object::entries, w.finish(), p);
    s.waiting([&] {
      wait_for(p);
      return 0;
    });
    if (!p.reply || p.reply->kind != MK_RESULT) return s.failure(before, "export", AETNames::request_failed);
    if (p.reply->reply_info.tag() == kCtx1)
      return fail(EXIT_SERVICE, "export: the name server at " + s.address() + " cannot read its store now");
    std::vector<ExportEntry> page;
    bool more = false;
    if (!read_page(p.reply->reply_info, page, more))
      return fail(EXIT_SERVICE, "export: the name server at " + s.address() + " answered a page that cannot be read");
    // Each page must carry on past the one before, so that a listing always ends.
    for (const ExportEntry& x : page) {
      if (!after.empty() && !title_less(after, x.title))
        return fail(EXIT_SERVICE, "export: the name server at " + s.address() + " answered entries out of order");
      if (!out.line(export_line(x))) return fail(EXIT_USAGE, std::string("cannot write the output: ") + std::strerror(errno));
      after = x.title;
      ++written;
    }
    if (!more) break;
    if (page.empty())
      return fail(EXIT_SERVICE, "export: the name server at " + s.address() + " answered an empty page with more to follow");
  }
  if (!out.commit(why)) return fail(EXIT_USAGE, why);
  if (to != nullptr) {
    if (s.json()) {
      JsonObject j;
      j.num("entries", static_cast<long long>(written)).str("to", *to);
      print_line(j.text());
    } else {
      print_line("exported " + std::to_string(written) + " entr" + (written == 1 ? "y" : "ies") + " to " + *to);
    }
  }
  return EXIT_DONE;
}

// ---------------------------------------------------------------------------------------------
// aetns import

namespace {

// Record: one line of an import, read and checked.
struct Record {
  Oid title;
  I32 vola = 0;
  DataUnit value;
};

bool hex_value(const std::string& text, DataUnit& out) {
  if (text.size() % 2 != 0) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return DataUnit::from_hex(text.c_str(), out) && out.size() == text.size() / 2;
}

// read_record: a line into a record; false with the reason. `title_text` is the title as
// given, once it could be read.
bool read_record(const std::string& line, Record& r, std::string& title_text, std::string& why) {
  std::vector<JsonMember> members;
  if (!read_json_line(line, members, why)) {
    why = "not a JSON object of strings and integers: " + why;
    return false;
  }
  const JsonMember *title = nullptr, *vola = nullptr, *value = nullptr, *address = nullptr, *mpa = nullptr;
  for (const JsonMember& m : members) {
    const JsonMember** slot = m.name == "title"         ? &title
                              : m.name == "persistence" ? &vola
                              : m.name == "value"       ? &value
                              : m.name == "address"     ? &address
                              : m.name == "mpa"         ? &mpa
                                                        : nullptr;
    if (slot == nullptr) {
      why = "unknown member \"" + printable(m.name) + "\"";
      return false;
    }
    *slot = &m;
  }
  if (title == nullptr || !title->is_string) {
    why = title == nullptr ? "no title" : "title is not a string";
    return false;
  }
  if (!Oid::parse(title->text.c_str(), r.title) || r.title.empty() || !r.title.valid()) {
    why = "title '" + printable(title->text) + "' is not a dotted object identifier";
    return false;
  }
  title_text = r.title.text();
  if (vola == nullptr || vola->is_string || vola->number < -2147483648ll || vola->number > 2147483647ll) {
    why = vola == nullptr ? "no persistence" : "persistence is not an integer of 32 bits";
    return false;
  }
  r.vola = static_cast<I32>(vola->number);
  if (value == nullptr || !value->is_string || !hex_value(value->text, r.value)) {
    why = value == nullptr ? "no value" : "value is not hex digits in pairs";
    return false;
  }
  if ((address != nullptr && !address->is_string) || (mpa != nullptr && !mpa->is_string)) {
    why = "address and mpa must be strings";
    return false;
  }
  if (address == nullptr && mpa != nullptr) {
    why = "an mpa without an address";
    return false;
  }
  if (address != nullptr) {
    // The addresses are informative: they must be what the value holds.
    Entry e;
    if (!decode_entry_value(r.value, e)) {
      why = "the value holds no addresses, but the line gives address " + printable(address->text);
      return false;
    }
    if (addr_text(e.addr) != address->text) {
      why = "the value holds address " + addr_text(e.addr) + ", the line gives " + printable(address->text);
      return false;
    }
    const std::string held = e.mpa.empty() ? std::string() : addr_text(e.mpa);
    const std::string given = mpa != nullptr ? mpa->text : std::string();
    if (held != given) {
      why = "the value holds " + (held.empty() ? std::string("no mpa") : "mpa " + held) + ", the line gives " +
            (given.empty() ? std::string("none") : printable(given));
      return false;
    }
  }
  return true;
}

// own_entry_of_a_name_server: a volatile entry whose title is an AE title of the naming scheme
// with registry id 3 (qx_nameserver) and an instance: what a name server registers for itself.
bool own_entry_of_a_name_server(const Record& r) {
  if (r.vola != AETNames::volatile_entry || !Oid::is_same_prefix(Oid(kAetArc), r.title)) return false;
  const int n = r.title.num_ids();
  U32 reg = 0;
  int place = 0;
  return n >= 2 && r.title.get_id(n - 1, reg, place) && reg == 3;
}

// Slot: one line of the import, in order: reported once its outcome is known.
struct Slot {
  unsigned long long line = 0;
  std::string title;
  std::string result;  // "stored", "replaced", "skipped", "error", or "" while it waits
  std::string reason;
  bool lost = false;  // ended without an answer: the name service failed
  std::size_t bytes = 0;  // of the request under way
  std::unique_ptr<Pending> pending;
};

// outcome: the result of a set (or, in a dry run, of the get standing for it).
void outcome(Slot& s, bool dry_run) {
  const Message* m = s.pending->reply.get();
  s.result = "error";
  if (m == nullptr) {
    s.lost = true;
    s.reason = "no answer from the name server";
    return;
  }
  if (m->kind == MK_ERROR) {
    s.reason = m->error_code == CMIP_ERR_PROCESSING_FAILURE ? "the name server could not store it (processing failure)"
                                   : "the name server refused it (CMIP error " + std::to_string(m->error_code) + ")";
    return;
  }
  if (m->kind == MK_REJECT) {
    s.lost = m->problem_type == REJECT_INVOKE && m->error_code == INVOKE_RESOURCE_LIMITATION;  // no room
    s.reason = "the name server rejected it (problem " + std::to_string(m->problem_type) + "/" +
               std::to_string(m->error_code) + ")";
    return;
  }
  if (dry_run) {
    const Asn1Tag tag = m->reply_info.tag();
    if (tag == kCtx0)
      s.result = "would replace";
    else if (tag == kCtx2)
      s.result = "would be stored";
    else
      s.reason = "the name server answered the get in an unknown form";
    return;
  }
  I32 code = -1;
  if (m->reply_info.tag() != TAG_INT || !m->reply_info.decode_int(code)) code = -1;
  if (code == 0)
    s.result = "stored";
  else if (code == 3)
    s.result = "replaced";
  else if (code == 1)
    s.reason = "refused by the name server: the title or the value exceeds its bounds";
  else
    s.reason = "the name server answered " + std::to_string(code);
}

std::string report(const Slot& s, bool json) {
  if (json) {
    JsonObject j;
    j.num("line", static_cast<long long>(s.line));
    if (!s.title.empty()) j.str("title", s.title);
    j.str("result", s.result);
    if (!s.reason.empty()) j.str("reason", s.reason);
    return j.text();
  }
  std::string text = "line " + std::to_string(s.line) + ": ";
  if (!s.title.empty()) text += s.title + " ";
  text += s.result;
  if (!s.reason.empty()) text += ": " + s.reason;
  return text;
}

// LineReader: lines of at most `max` bytes; a longer one is read to its end and said to be too
// long, so that the next line is read from where it begins.
class LineReader {
 public:
  LineReader(std::FILE* f, std::size_t max) : f_(f), max_(max) {}
  // next: false at the end of the input (or on a read error: error()).
  bool next(std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    int c;
    bool any = false;
    while ((c = std::getc(f_)) != EOF) {
      any = true;
      if (c == '\n') return true;
      if (line.size() < max_)
        line += static_cast<char>(c);
      else
        too_long = true;
    }
    return any && !std::ferror(f_);
  }
  bool error() const { return std::ferror(f_) != 0; }

 private:
  std::FILE* f_;
  std::size_t max_;
};

}  // namespace

int cmd_import(int argc, char** argv) {
  ParsedArgs args;
  NetOptions options;
  int rc = net_args(argc, argv, "import", {{"--dry-run", false}}, args, options, 1, "a FILE (- for standard input)");
  if (args.help) {
    std::fputs(kImportHelp, stdout);
    print_exits(kImportExits);
  }
  if (rc >= 0) return rc;
  const bool dry_run = args.flag("--dry-run");
  const std::string path = args.positional[0];
  std::FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (in == nullptr) return fail(EXIT_USAGE, "cannot open " + printable(path) + ": " + std::strerror(errno));
  struct Closer {
    std::FILE* f;
    ~Closer() {
      if (f != stdin) std::fclose(f);
    }
  } closer{in};

  Session s(options);
  if ((rc = s.start()) != EXIT_DONE) return rc;
  // A line holds a value in hex: twice the largest value a PDU can carry, and room for the rest.
  LineReader reader(in, 2 * options.settings.max_pdu + 4096);
  std::deque<Slot> window;
  unsigned long long lineno = 0, failed = 0;
  bool lost = false;
  std::string lost_line;

  // settle: reports the lines at the front whose outcome is known, in order, waiting for the
  // front while the window holds kWindow requests or more than `room` bytes would be under way
  // (the access point refuses a request beyond its output bound), or, with `all`, until every
  // line is reported.
  std::size_t in_flight = 0;
  const std::size_t room = options.settings.max_output / 2;
  auto settle = [&](bool all, std::size_t next_bytes) {
    while (!window.empty()) {
      Slot& f = window.front();
      if (f.result.empty()) {
        const bool full = window.size() >= kWindow || in_flight + next_bytes > room;
        if (!f.pending->done) {
          if (!all && !full) return;
          s.waiting([&] {
            wait_for(*f.pending);
            return 0;
          });
        }
        outcome(f, dry_run);
        in_flight -= f.bytes;
      }
      if (f.lost && !lost) {
        lost = true;
        lost_line = std::to_string(f.line);
      }
      if (f.result == "error") ++failed;
      print_line(report(f, s.json()));
      window.pop_front();
    }
  };

  std::string line;
  bool too_long = false;
  const Snapshot start = s.snapshot();
  while (!lost && reader.next(line, too_long)) {
    ++lineno;
    Slot slot;
    slot.line = lineno;
    Record r;
    std::string why;
    if (too_long) {
      slot.result = "error";
      slot.reason = "longer than " + std::to_string(2 * options.settings.max_pdu + 4096) + " bytes";
    } else if (line.find_first_not_of(" \t\r") == std::string::npos) {
      continue;
    } else if (!read_record(line, r, slot.title, why)) {
      slot.result = "error";
      slot.reason = why;
    } else if (own_entry_of_a_name_server(r)) {
      slot.result = "skipped";
      slot.reason = "a name server's own entry (each server registers its own)";
    } else {
      // SEQUENCE { OID title, INTEGER vola, OCTET STRING value } for a set; SEQUENCE { OID }
      // for the get a dry run asks instead.
      BerWriter w(64 + r.title.size() + r.value.size());
      if (!dry_run) w.primitive(TAG_OCTSTR, r.value) && w.integer(r.vola);
      w.primitive(TAG_OID, r.title) && w.wrap(TAG_SEQ, 0);
      const DataUnit info = w.finish();
      // Room first: the requests under way are answered until this one fits.
      settle(false, info.size());
      slot.pending.reset(new Pending);
      slot.bytes = info.size();
      in_flight += slot.bytes;
      if (!send_action(s, dry_run ? ns_object::get : ns_object::set, info, *slot.pending)) {
        in_flight -= slot.bytes;
        slot.bytes = 0;
        slot.result = "error";
        slot.reason = "could not be sent to the name server";
        slot.lost = true;
      }
    }
    window.push_back(std::move(slot));
    settle(false, 0);
  }
  settle(true, 0);
  if (lost) return s.failure(start, "import stopped at line " + lost_line, AETNames::no_name_service);
  if (reader.error()) return fail(EXIT_USAGE, "cannot read " + printable(path) + " after line " + std::to_string(lineno));
  if (failed > 0)
    return fail(EXIT_SOME_FAILED, "import: " + std::to_string(failed) + " of " + std::to_string(lineno) + " lines not " +
                       (dry_run ? "checked" : "stored"));
  return EXIT_DONE;
}

}  // namespace aetns
