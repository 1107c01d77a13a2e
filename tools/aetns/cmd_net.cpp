// The aetns commands that ask the name server: get, set, add, delete, list and watch. Every
// operation goes through the library's AETNames facade over the session's TCP access point.
#include "cli.h"
#include "session.h"

#include <ns/nsaetimpl.h>
#include <ns/nsaetnames.h>
#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/asn1.h>
#include <qxp/dispatcher.h>
#include <qxp/exception.h>
#include <qxp/oid.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace aetns {

namespace {

// ---------------------------------------------------------------------------------------------
// Help texts.

const char* const kNetOptionsHelp =
    "  --server HOST:PORT[,HOST:PORT...]\n"
    "                      the name servers, tried in turn (default: $QX_NS_ADDRESS,\n"
    "                      else 127.0.0.1:5581)\n"
    "  --timeout MS        how long to wait for each answer (default: $QX_NS_TIMEOUT_MS,\n"
    "                      else 30000)\n"
    "  --json              print one JSON object\n"
    "  -h, --help          show this help\n";

const char* const kTitleFormsHelp =
    "TITLE is a dotted OID, LABEL:INSTANCE (this installation's AE title of the\n"
    "registered application LABEL with that instance; -1 for none), or\n"
    "LABEL:INSTANCE@HOST (the same on another host). See aetns title --help for the\n"
    "labels.\n";

const char* const kGetHelp =
    "usage: aetns get TITLE [--repeat N] [--server HOST:PORT] [--timeout MS] [--json]\n"
    "\n"
    "Prints the entry of an AE title: its entity address, its MPA address and its\n"
    "persistence. The answer is cached: with --repeat N the get is repeated N times in\n"
    "this process, and each is said to be answered by the name server or by the\n"
    "entry cache; the counters of the cache and of the connection follow.\n"
    "\n"
    "  --repeat N          get the entry N times, 1 to 1000000 (default: 1)\n";

// Unlike the other usage texts this one is a printf format: the first %s takes the command name,
// the second its one-sentence description. A literal percent sign added here would have to be
// doubled.
const char* const kStoreHelp =
    "usage: aetns %s TITLE --address A.B.C.D:PORT [--mpa A.B.C.D:PORT] [--volatile]\n"
    "                 [--server HOST:PORT] [--timeout MS] [--json]\n"
    "\n"
    "%s\n"
    "\n"
    "  --address ADDR      the entity address, a.b.c.d:port (a presentation address)\n"
    "  --mpa ADDR          the MPA address, a.b.c.d:port (default: none)\n"
    "  --volatile          a volatile entry: the name server keeps it in memory only,\n"
    "                      and it is gone when the name server restarts\n";

const char* const kDeleteHelp =
    "usage: aetns delete TITLE [--server HOST:PORT] [--timeout MS] [--json]\n"
    "\n"
    "Deletes the entry of an AE title.\n"
    "\n";

const char* const kListHelp =
    "usage: aetns list OID [--suffix] [--server HOST:PORT] [--timeout MS] [--json]\n"
    "\n"
    "Prints the AE titles that begin with the arcs of OID, one a line, in the name\n"
    "server's order; with --suffix, those that end with them. OID may also be given\n"
    "as a TITLE.\n"
    "\n"
    "  --suffix            match the last arcs of the titles instead of the first\n";

const char* const kWatchHelp =
    "usage: aetns watch [--count N] [--stats] [--server HOST:PORT] [--timeout MS] [--json]\n"
    "\n"
    "Prints the name server's change notifications as they arrive, one change a line:\n"
    "  add TITLE address ADDR [mpa ADDR] PERSISTENCE\n"
    "  update TITLE address ADDR [mpa ADDR] PERSISTENCE (was ADDR)\n"
    "  delete TITLE (was ADDR)\n"
    "after a first line 'watching the name server at HOST:PORT' once it is connected.\n"
    "With --json every line is one JSON object with an \"event\" field (\"watching\",\n"
    "\"add\", \"update\", \"delete\"). Runs until interrupted (exit 0), until N changes\n"
    "were printed (--count), or until the connection closes (exit 3).\n"
    "\n"
    "  --count N           stop after N changes\n"
    "  --stats             at the end, print the counters of the entry cache and of the\n"
    "                      connection\n";

// print_help: a command's usage, the options and title forms, and its exit codes: `done` for
// 0 and `not_found` for 1 (null: the command never exits with 1).
void print_help(const char* usage, bool title_forms, const char* done, const char* not_found) {
  // cmd_store passes an empty usage because it has already printed its own through printf. The
  // shared options follow directly, so each usage text must end with a newline.
  std::fputs(usage, stdout);
  std::fputs(kNetOptionsHelp, stdout);
  if (title_forms) {
    std::fputs("\n", stdout);
    std::fputs(kTitleFormsHelp, stdout);
  }
  std::printf("\nExit codes:\n  0  %s\n", done);
  if (not_found != nullptr) std::printf("  1  %s\n", not_found);
  std::fputs("  2  usage or input error, such as an unregistered label or an unknown host\n"
             "  3  the name service failed: unreachable, no answer in time, or request failed\n",
             stdout);
}

// ---------------------------------------------------------------------------------------------
// Entries in text and JSON.

// address_arg: reads "a.b.c.d:port" into a presentation address (class 3, tag 2), the form
// create_paddr makes and parse_paddr reads.
bool address_arg(const std::string& text, Address& out) { return build_paddr_address(text, out) != 0; }

}  // namespace

// addr_text: a presentation address as "a.b.c.d:port", any other address as address_text
// renders it.
std::string addr_text(const Address& a) {
  U32 ip;
  u_short port;
  // The decoded ip and port are not used. parse_paddr serves as a check that the value really
  // reads as a presentation address before its characters are printed as they stand.
  if (a.aclass == ADDR_NETWORK && a.atag == ADDR_TAG_PADDR && parse_paddr(a.aval, ip, port))
    return a.aval.chp();
  return address_text(a);
}

namespace {

// A value other than the two named ones is shown with its number, so a persistence of 7 prints as
// "persistent (7)" and is not lost.
std::string persistence_text(AETNames::PersistType vola) {
  if (vola == AETNames::volatile_entry) return "volatile";
  if (vola == AETNames::persistent) return "persistent";
  return "persistent (" + std::to_string(static_cast<long>(vola)) + ")";
}

// The counters of the process's entry cache and of its connection to the name server, as
// get --repeat and watch --stats print them.
std::string counters_text(const TcpSAP& sap) {
  // Hits, misses and dropped records are static counters of AETCache, while the rest belong to the
  // given access point. The text therefore mixes figures of the whole process with those of one
  // connection.
  const TcpSAP::Stats& st = sap.stats();
  auto n = [](unsigned long v, const char* what) { return std::to_string(v) + " " + what; };
  return "entry cache: " + n(AETCache::hits, "hits, ") + n(AETCache::misses, "misses, ") +
         n(AETCache::dropped, "records dropped; ") + "connection: " + n(st.resumes, "resumes, ") +
         n(st.resumes_refused, "resumes refused, ") + n(st.losses, "losses, ") + n(st.probes, "probes, ") +
         n(st.moves, "moves; server ") + sap.server();
}

std::string counters_json(const TcpSAP& sap) {
  const TcpSAP::Stats& st = sap.stats();
  JsonObject j;
  j.num("hits", static_cast<long long>(AETCache::hits)).num("misses", static_cast<long long>(AETCache::misses));
  j.num("dropped", static_cast<long long>(AETCache::dropped)).num("resumes", static_cast<long long>(st.resumes));
  j.num("resumes_refused", static_cast<long long>(st.resumes_refused));
  j.num("losses", static_cast<long long>(st.losses)).num("probes", static_cast<long long>(st.probes));
  j.num("moves", static_cast<long long>(st.moves)).str("server", sap.server());
  return j.text();
}

// The fields are added to the caller's object and the text so far is returned as well. cmd_get and
// cmd_store ignore the result and read the object later, while change_line uses it directly.
std::string entry_json_fields(JsonObject& j, const Entry& e) {
  j.str("address", addr_text(e.addr));
  if (e.mpa.empty())
    j.null("mpa");
  else
    j.str("mpa", addr_text(e.mpa));
  j.num("persistence", e.vola).boolean("volatile", e.vola == AETNames::volatile_entry);
  return j.text();
}

std::string entry_text(const Entry& e) {
  std::string s = "address " + addr_text(e.addr);
  if (!e.mpa.empty()) s += " mpa " + addr_text(e.mpa);
  return s + " " + persistence_text(e.vola);
}

}  // namespace

// decode_entry_value: an entry value, SEQUENCE { entity address, MPA address OPTIONAL }, into
// its addresses; false when it cannot be read.
bool decode_entry_value(const DataUnit& value, Entry& e) {
  // The code counts on next_component succeeding with an empty mpa when the optional second
  // component is absent, which is why mpa is tested for emptiness before it is decoded.
  Asn1Value seq, ent, mpa;
  if (!Asn1Value::parse(value, seq) || seq.tag() != TAG_SEQ || !seq.first_component(ent) ||
      !seq.next_component(ent, mpa))
    return false;
  Address a, m;
  if (!decode_address(ent, a)) return false;
  if (!mpa.empty() && !decode_mpa_address(mpa, m)) return false;
  // The entry is written only after both addresses have been decoded, so a failure leaves it as it
  // was. The persistence is not part of the value, and the caller has to set vola itself.
  e.addr = a;
  e.mpa = m;
  return true;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Reading the arguments of a network command.

// NetCommand: the parsed arguments of one command: its options, and its TITLE (or OID) when
// it takes one.
struct NetCommand {
  ParsedArgs args;
  NetOptions options;
  TitleArg title;
};

// read_command: parses a network command's arguments, its title argument among them, so that
// every usage error is found before the name server is asked anything. Returns -1 to go on,
// or the exit code (help shown, or a usage error written).
int read_command(int argc, char** argv, const char* name, std::vector<OptionDef> extra,
                 NetCommand& cmd, std::size_t positional) {
  std::string error;
  if (!read_args(argc, argv, 2, net_option_defs(std::move(extra)), cmd.args, error))
    return fail(EXIT_USAGE, error + " (see aetns " + name + " --help)");
  if (cmd.args.help) return EXIT_DONE;
  if (cmd.args.positional.size() < positional)
    return fail(EXIT_USAGE, std::string(name) + " needs " +
                                (std::string(name) == "list" ? "an OID" : "a TITLE") + " (see aetns " +
                                name + " --help)");
  if (cmd.args.positional.size() > positional)
    return fail(EXIT_USAGE, "unexpected argument '" + printable(cmd.args.positional[positional]) +
                                "' (see aetns " + name + " --help)");
  if (!read_net_options(cmd.args, cmd.options, error)) return fail(EXIT_USAGE, error);
  if (positional == 1) {
    const int rc = read_title(cmd.args.positional[0], cmd.title);
    if (rc != EXIT_DONE) return rc;
  }
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// aetns get

int cmd_get(int argc, char** argv) {
  NetCommand cmd;
  int rc = read_command(argc, argv, "get", {{"--repeat", true}}, cmd, 1);
  if (cmd.args.help) print_help(kGetHelp, true, "found", "no entry for the title");
  if (rc >= 0) return rc;
  unsigned long long repeat = 1;
  if (const std::string* v = cmd.args.value("--repeat")) {
    if (!parse_u32(*v, repeat) || repeat < 1 || repeat > 1000000)
      return fail(EXIT_USAGE, "invalid --repeat '" + printable(*v) + "': expected 1 to 1000000");
  }

  SessionUse use(cmd.options);
  Session& s = *use;
  if ((rc = s.start()) != EXIT_DONE) return rc;
  Oid aet;
  if ((rc = s.compose(cmd.title, aet)) != EXIT_DONE) return rc;
  const std::string title = aet.text();

  Entry e;
  std::vector<std::string> lines, json_gets;
  for (unsigned long long i = 1; i <= repeat; ++i) {
    const Snapshot before = s.snapshot();
    AETNames::NS_Result match = AETNames::match_found;
    Address addr, mpa;
    AETNames::PersistType vola = AETNames::persistent;
    Exception scope(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const char ok = s.waiting([&] { return s.names().get_aetitle(aet, match, addr, &mpa, nullptr, &vola); });
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
    scope.close();
    if (ok && match == AETNames::no_match) return fail(EXIT_NOT_FOUND, "no entry for " + title);
    if (!ok || match != AETNames::match_found)
      return s.failure(before, "get " + title, match, scope.current() ? scope.reason() : "");
    e.addr = addr;
    e.mpa = mpa;
    e.vola = vola;
    const unsigned long sent = s.sap().sends - before.sends;
    if (repeat > 1) {
      char line[160];
      if (sent == 0)
        std::snprintf(line, sizeof line, "get %llu: answered from the entry cache (no request, %lld us)",
                      i, static_cast<long long>(us));
      else
        std::snprintf(line, sizeof line, "get %llu: asked the name server (%lu request%s, %lld us)", i,
                      sent, sent == 1 ? "" : "s", static_cast<long long>(us));
      lines.push_back(line);
      JsonObject g;
      g.num("get", static_cast<long long>(i)).str("source", sent == 0 ? "cache" : "name_server");
      g.num("requests", static_cast<long long>(sent)).num("microseconds", static_cast<long long>(us));
      json_gets.push_back(g.text());
    }
  }

  if (s.json()) {
    JsonObject j;
    j.str("title", title);
    entry_json_fields(j, e);
    if (repeat > 1) j.raw("gets", json_array(json_gets)).raw("counters", counters_json(s.sap()));
    print_line(j.text());
  } else {
    for (const std::string& l : lines) print_line(l);
    if (repeat > 1) print_line(counters_text(s.sap()));
    print_line("title:       " + title);
    print_line("address:     " + addr_text(e.addr));
    print_line("mpa:         " + (e.mpa.empty() ? std::string("(none)") : addr_text(e.mpa)));
    print_line("persistence: " + persistence_text(e.vola));
  }
  return EXIT_DONE;
}

// ---------------------------------------------------------------------------------------------
// aetns set, aetns add

namespace {

int cmd_store(int argc, char** argv, bool replace) {
  const char* name = replace ? "set" : "add";
  NetCommand cmd;
  int rc = read_command(argc, argv, name, {{"--address", true}, {"--mpa", true}, {"--volatile", false}},
                        cmd, 1);
  if (cmd.args.help) {
    std::printf(kStoreHelp, name,
                replace ? "Stores the entry of an AE title, replacing any entry it has."
                        : "Stores the entry of an AE title that has none; refuses a title that has one.");
    print_help("", true, "stored", replace ? nullptr : "the title has an entry already");
  }
  if (rc >= 0) return rc;
  Entry e;
  const std::string* addr = cmd.args.value("--address");
  if (addr == nullptr)
    return fail(EXIT_USAGE, std::string(name) + " needs --address A.B.C.D:PORT (see aetns " + name + " --help)");
  if (!address_arg(*addr, e.addr))
    return fail(EXIT_USAGE, "invalid address '" + printable(*addr) + "': expected a.b.c.d:port");
  if (const std::string* mpa = cmd.args.value("--mpa")) {
    if (!address_arg(*mpa, e.mpa))
      return fail(EXIT_USAGE, "invalid MPA address '" + printable(*mpa) + "': expected a.b.c.d:port");
  }
  e.vola = cmd.args.flag("--volatile") ? AETNames::volatile_entry : AETNames::persistent;

  SessionUse use(cmd.options);
  Session& s = *use;
  if ((rc = s.start()) != EXIT_DONE) return rc;
  Oid aet;
  if ((rc = s.compose(cmd.title, aet)) != EXIT_DONE) return rc;
  const std::string title = aet.text();

  // An add of a title in the entry cache would go out as a plain set and replace the entry
  // (the library checks the name server only for titles it has not cached): a cached title
  // has an entry, so the add is refused here.
  if (!replace && AETNamesImpl::p_aet_cache != nullptr && AETNamesImpl::p_aet_cache->fetch(&aet) != nullptr)
    return fail(EXIT_NOT_FOUND, title + " has an entry already (set replaces it)");

  const Snapshot before = s.snapshot();
  AETNames::NS_Result result = AETNames::request_done;
  const char ok = s.waiting([&] {
    return replace ? s.names().set_aetitle(aet, result, e.addr, e.mpa, KVTGlobals::null_dus, e.vola)
                   : s.names().add_aetitle(aet, result, e.addr, e.mpa, KVTGlobals::null_dus, e.vola);
  });
  // A set stores whether or not the title has an entry; the name server never answers a store
  // with "no such entry", so such an answer is a failed request like any other.
  if (result == AETNames::already_exists)
    return fail(EXIT_NOT_FOUND, title + " has an entry already (set replaces it)");
  if (!ok || result != AETNames::request_done) return s.failure(before, std::string(name) + " " + title, result);

  if (s.json()) {
    JsonObject j;
    j.str("title", title).str("stored", name);
    entry_json_fields(j, e);
    print_line(j.text());
  } else {
    print_line("stored " + title + " " + entry_text(e));
  }
  return EXIT_DONE;
}

}  // namespace

int cmd_set(int argc, char** argv) { return cmd_store(argc, argv, true); }
int cmd_add(int argc, char** argv) { return cmd_store(argc, argv, false); }

// ---------------------------------------------------------------------------------------------
// aetns delete

int cmd_delete(int argc, char** argv) {
  NetCommand cmd;
  int rc = read_command(argc, argv, "delete", {}, cmd, 1);
  if (cmd.args.help) print_help(kDeleteHelp, true, "deleted", "no entry for the title");
  if (rc >= 0) return rc;
  SessionUse use(cmd.options);
  Session& s = *use;
  if ((rc = s.start()) != EXIT_DONE) return rc;
  Oid aet;
  if ((rc = s.compose(cmd.title, aet)) != EXIT_DONE) return rc;
  const std::string title = aet.text();

  const Snapshot before = s.snapshot();
  AETNames::NS_Result match = AETNames::match_found;
  Exception scope(nullptr);
  const char ok = s.waiting([&] { return s.names().delete_aetitle(aet, match); });
  scope.close();
  if (ok && match == AETNames::no_match) return fail(EXIT_NOT_FOUND, "no entry for " + title);
  if (!ok || match != AETNames::request_done)
    return s.failure(before, "delete " + title, match, scope.current() ? scope.reason() : "");
  if (s.json()) {
    JsonObject j;
    j.str("title", title).boolean("deleted", true);
    print_line(j.text());
  } else {
    print_line("deleted " + title);
  }
  return EXIT_DONE;
}

// ---------------------------------------------------------------------------------------------
// aetns list

int cmd_list(int argc, char** argv) {
  NetCommand cmd;
  int rc = read_command(argc, argv, "list", {{"--suffix", false}}, cmd, 1);
  if (cmd.args.help) print_help(kListHelp, false, "titles listed", "no title matched");
  if (rc >= 0) return rc;
  const bool suffix = cmd.args.flag("--suffix");
  SessionUse use(cmd.options);
  Session& s = *use;
  if ((rc = s.start()) != EXIT_DONE) return rc;
  Oid oid;
  if ((rc = s.compose(cmd.title, oid)) != EXIT_DONE) return rc;
  const std::string text = oid.text();

  const Snapshot before = s.snapshot();
  AETNames::NS_Result match = AETNames::request_done;
  OidArray titles;
  Exception scope(nullptr);
  const char ok = s.waiting([&] {
    return s.names().list_aetitles(oid, match, titles,
                                   suffix ? AETNames::final_substring : AETNames::initial_substring);
  });
  scope.close();
  if (ok && (match == AETNames::no_match || (match == AETNames::request_done && titles.empty())))
    return fail(EXIT_NOT_FOUND, std::string("no AE title ") + (suffix ? "ends" : "begins") + " with " + text);
  if (!ok || match != AETNames::request_done)
    return s.failure(before, "list " + text, match, scope.current() ? scope.reason() : "");
  if (s.json()) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < titles.size(); ++i) items.push_back(json_string(titles[i].text()));
    JsonObject j;
    j.str("oid", text).str("match", suffix ? "suffix" : "prefix").raw("titles", json_array(items));
    print_line(j.text());
  } else {
    for (std::size_t i = 0; i < titles.size(); ++i) print_line(titles[i].text());
  }
  return EXIT_DONE;
}

// ---------------------------------------------------------------------------------------------
// aetns watch

namespace {

// Change: one change of a notification as the library reads it.
struct Change {
  // kind is derived from has_old and has_new in read_changes, so the three have to be kept in
  // step. The values hold the raw entries and are decoded only when the line is made.
  std::string kind;  // "add", "update", "delete"
  Oid aet;
  bool has_old = false, has_new = false;
  DataUnit old_value, new_value;
  AETNames::PersistType old_vola = AETNames::persistent, new_vola = AETNames::persistent;
};

// read_changes: the changes of a notification, read with the library's own change reader
// (AETAppImpl::parse_chg_info) from the first three components of the event information, as
// the library applies them to its cache. Changes it would skip are skipped.
std::vector<Change> read_changes(AETAppImpl& impl, const Message& msg) {
  std::vector<Change> out;
  Exception scope(nullptr);
  const Asn1Value& chginfo = msg.event_info;
  Asn1Value chgdef;
  for (int pos = 1; pos <= 3; ++pos) {
    // The first component is fetched from the start, and each later one by stepping on from chgdef
    // itself, which is both the position and the result. Changing chgdef inside the loop would
    // lose the place.
    const bool stepped = pos == 1 ? chginfo.first_component(chgdef) : chginfo.next_component(chgdef, chgdef);
    if (!stepped || chgdef.empty()) break;
    // A component with another tag is passed over but still counts as one of the three positions.
    // The loop therefore never looks at a fourth component.
    if (chgdef.tag() != TAG_SET) continue;
    Asn1Value aet_asn;
    Change c;
    DataUnit* oldval = nullptr;
    DataUnit* newval = nullptr;
    const bool ok = impl.parse_chg_info(chgdef, aet_asn, c.old_vola, c.new_vola, oldval, newval);
    // The raw pointers filled by parse_chg_info are owned from here on. This stands before the
    // test of ok so that the continue below also frees whatever was handed out.
    std::unique_ptr<DataUnit> own_old(oldval), own_new(newval);
    if (!ok || !aet_asn.decode_oid(c.aet) || c.aet.empty()) continue;
    c.aet = c.aet.copy();
    c.has_old = own_old != nullptr;
    c.has_new = own_new != nullptr;
    // The originals are freed at the end of this round by the two unique_ptr objects, while the
    // change is printed later, so it takes copies.
    if (c.has_old) c.old_value = own_old->copy();
    if (c.has_new) c.new_value = own_new->copy();
    // A new value with an old one is an update, and a new value alone is an add. Everything
    // without a new value is a delete, even when no old value came with it.
    c.kind = c.has_new ? (c.has_old ? "update" : "add") : "delete";
    out.push_back(c);
  }
  return out;
}

std::string change_line(const Change& c, bool json) {
  Entry olde, newe;
  const bool old_ok = c.has_old && decode_entry_value(c.old_value, olde);
  const bool new_ok = c.has_new && decode_entry_value(c.new_value, newe);
  // The persistence is set outside decode_entry_value, which does not touch it. It is therefore
  // right even for a value that could not be decoded.
  olde.vola = c.old_vola;
  newe.vola = c.new_vola;
  if (json) {
    // Each side has three forms: null when the change has no such value, the usual entry fields
    // when it decodes, and otherwise the raw bytes in hex under "value". An unreadable value is
    // thus still reported.
    auto side = [](bool has, bool ok, const Entry& e, const DataUnit& raw) -> std::string {
      if (!has) return "null";
      JsonObject j;
      if (ok) return entry_json_fields(j, e);
      j.str("value", raw.hex()).num("persistence", e.vola).boolean("volatile", e.vola == AETNames::volatile_entry);
      return j.text();
    };
    JsonObject j;
    j.str("event", c.kind).str("title", c.aet.text());
    j.raw("old", side(c.has_old, old_ok, olde, c.old_value));
    j.raw("new", side(c.has_new, new_ok, newe, c.new_value));
    return j.text();
  }
  std::string line = c.kind + " " + c.aet.text();
  if (c.has_new)
    line += " " + (new_ok ? entry_text(newe) : "value '" + c.new_value.hex() + "'H " + persistence_text(c.new_vola));
  if (c.has_old) line += " (was " + (old_ok ? addr_text(olde.addr) : "'" + c.old_value.hex() + "'H") + ")";
  return line;
}

}  // namespace

int cmd_watch(int argc, char** argv) {
  NetCommand cmd;
  int rc = read_command(argc, argv, "watch", {{"--count", true}, {"--stats", false}}, cmd, 0);
  if (cmd.args.help) print_help(kWatchHelp, false, "interrupted, or --count changes printed", nullptr);
  if (rc >= 0) return rc;
  unsigned long long count = 0;  // 0: no limit
  if (const std::string* v = cmd.args.value("--count")) {
    if (!parse_u32(*v, count) || count < 1)
      return fail(EXIT_USAGE, "invalid --count '" + printable(*v) + "': expected 1 to 4294967295");
  }

  StopSignals signals;
  if (signals.read_fd() < 0) return fail(EXIT_SERVICE, "cannot watch for interruptions");
  cmd.options.settings.all_changes = true;  // every change, not only those of entries fetched
  Session s(cmd.options);  // never shared: it asks for every change when it connects
  if ((rc = s.start()) != EXIT_DONE) return rc;
  AETAppImpl& impl = *static_cast<AETAppImpl*>(static_cast<AETNamesImpl*>(s.names().p_aet_impl));

  // Notifications come to every connected client: start-up normally leaves the connection open;
  // when it sent nothing (this host's address unknown), a list opens it.
  if (!s.sap().connected()) {
    const Snapshot before = s.snapshot();
    AETNames::NS_Result match = AETNames::request_done;
    OidArray ignored;
    Exception scope(nullptr);
    const char ok = s.waiting(
        [&] { return s.names().list_aetitles(Oid(kAetArc), match, ignored, AETNames::initial_substring); });
    scope.close();
    if (!ok || !s.sap().connected()) return s.failure(before, "watch", match);
  }

  unsigned long long changes = 0;
  bool stop = false;
  s.sap().set_event_handler([&](Message& msg) {
    // Read the changes before the library applies them; print them in notification order.
    const std::vector<Change> list = read_changes(impl, msg);
    s.names().process_ns_event(&msg);
    for (const Change& c : list) {
      if (stop) break;
      s.progress().hide();
      print_line(change_line(c, s.json()));
      std::fflush(stdout);
      ++changes;
      if (count != 0 && changes >= count) stop = true;
    }
  });

  bool interrupted = false;
  const Dispatcher::Id sig_id = Dispatcher::instance().add_fd(signals.read_fd(), POLLIN, [&](int, short) {
    signals.drain();
    interrupted = true;
  });

  if (s.json()) {
    JsonObject j;
    j.str("event", "watching").str("server", s.address());
    print_line(j.text());
  } else {
    print_line("watching the name server at " + s.address());
  }
  std::fflush(stdout);
  s.progress().begin([&](long secs) {
    return "watching the name server at " + s.address() + ": " + std::to_string(changes) + " change" +
           (changes == 1 ? "" : "s") + " (" + std::to_string(secs) + " s)";
  });

  while (!stop && !interrupted && s.sap().connected()) Dispatcher::instance().dispatch_once(true, 500);
  s.progress().end();
  s.sap().set_event_handler(nullptr);
  Dispatcher::instance().remove_fd(sig_id);
  if (cmd.args.flag("--stats")) {
    if (s.json()) {
      JsonObject j;
      j.str("event", "stats").num("changes", static_cast<long long>(changes)).raw("counters", counters_json(s.sap()));
      print_line(j.text());
    } else {
      print_line(std::to_string(changes) + " change" + (changes == 1 ? "" : "s") + "; " + counters_text(s.sap()));
    }
  }
  if (stop || interrupted) return EXIT_DONE;
  const std::string& why = s.sap().last_close_reason();
  return fail(EXIT_SERVICE, "watch: the connection to the name server at " + s.address() + " closed" +
                                (why.empty() ? "" : ": " + why));
}

}  // namespace aetns
