// aetns status: the name server's figures, read with an M-GET of the name-service object over
// the session's TCP access point (the attributes are those of server/metrics.h).
#include "cli.h"
#include "session.h"

#include "metrics.h"

#include <qxp/asn1.h>
#include <qxp/cmip_pdu.h>
#include <qxp/dispatcher.h>
#include <qxp/message.h>
#include <qxp/ns_object.h>

#include <cstdio>
#include <string>
#include <vector>

namespace aetns {

namespace {

const char* const kStatusHelp =
    "usage: aetns status [--server HOST:PORT] [--timeout MS] [--json]\n"
    "\n"
    "Prints the name server's figures, one a line (\"version 0.1.0\", \"uptime 12 s\",\n"
    "...), or one JSON object with --json: its version, start time and uptime, the\n"
    "entries and clients it holds, the reads and writes it served (totals, and per\n"
    "second over the last 10 s), its batches of writes and how long they took to\n"
    "become durable (last, longest, mean), its store and the store's state, its\n"
    "revisions, and the resumes it refused and clients it cut off.\n"
    "\n"
    "  --server HOST:PORT[,HOST:PORT...]\n"
    "                      the name servers, tried in turn (default: $QX_NS_ADDRESS,\n"
    "                      else 127.0.0.1:5581)\n"
    "  --timeout MS        how long to wait for the answer (default: $QX_NS_TIMEOUT_MS,\n"
    "                      else 30000)\n"
    "  --json              print one JSON object\n"
    "  -h, --help          show this help\n"
    "\n"
    "Exit codes:\n"
    "  0  the figures were printed\n"
    "  2  usage error\n"
    "  3  the name service failed: unreachable, no answer in time, or request failed\n";

std::string hex_of(const Asn1Value& v) { return v.encoding().hex(); }

// Figure: one attribute of the answer, as printed.
struct Figure {
  std::string name;  // the table's name, or the dotted id of an attribute it does not hold
  std::string text;  // the value as text
  bool number = false;
  const char* unit = "";
};

// time_text: GeneralizedTime "YYYYMMDDHHMMSSZ" as "YYYY-MM-DDTHH:MM:SSZ"; other text as it is.
std::string time_text(const std::string& g) {
  if (g.size() != 15 || g[14] != 'Z') return g;
  return g.substr(0, 4) + "-" + g.substr(4, 2) + "-" + g.substr(6, 2) + "T" + g.substr(8, 2) + ":" +
         g.substr(10, 2) + ":" + g.substr(12, 2) + "Z";
}

// read_figures: the attribute list of a GetResult (the codec has checked its form); false
// when a value is not of its attribute's kind.
bool read_figures(const Asn1Value& list, std::vector<Figure>& out, std::string& why) {
  Asn1Value attr, id, value;
  for (bool ok = list.first_component(attr); !attr.empty(); ok = list.next_component(attr, attr)) {
    if (!ok || !attr.first_component(id) || !attr.next_component(id, value)) {
      why = "an unreadable attribute";
      return false;
    }
    Figure f;
    Oid oid;
    unsigned arc = 0;
    const StatusAttribute* a = nullptr;
    if (id.tag() == Asn1Tag(ASN1_CONTEXT, 0) && id.decode_oid(oid) && status_arc(oid, arc)) a = status_attribute(arc);
    if (a == nullptr) {
      // An attribute this tool does not know (a newer server): its id and its bytes.
      f.name = id.tag() == Asn1Tag(ASN1_CONTEXT, 0) && id.decode_oid(oid) ? oid.text() : hex_of(id);
      f.text = hex_of(value);
      out.push_back(f);
      continue;
    }
    f.name = a->name;
    f.unit = a->unit;
    if (a->kind == StatusAttribute::integer) {
      std::uint64_t n = 0;
      if (value.tag() != TAG_INT || !value.decode_uint64(n)) {
        why = std::string(a->name) + " is not an INTEGER";
        return false;
      }
      f.text = std::to_string(n);
      f.number = true;
    } else {
      DataUnit d;
      const Asn1Tag want = a->kind == StatusAttribute::time ? TAG_GENTIME : TAG_GRAPHSTR;
      if (value.tag() != want || !value.decode_octets(d)) {
        why = std::string(a->name) + " is not a " + (a->kind == StatusAttribute::time ? "GeneralizedTime" : "GraphicString");
        return false;
      }
      f.text = std::string(reinterpret_cast<const char*>(d.bytes()), d.size());
      if (a->kind == StatusAttribute::time) f.text = time_text(f.text);
    }
    out.push_back(f);
  }
  return true;
}

}  // namespace

int cmd_status(int argc, char** argv) {
  ParsedArgs args;
  std::string error;
  if (!parse_args(argc, argv, 2, net_option_defs({}), args, error))
    return fail(EXIT_USAGE, error + " (see aetns status --help)");
  if (args.help) {
    std::fputs(kStatusHelp, stdout);
    return EXIT_DONE;
  }
  if (!args.positional.empty())
    return fail(EXIT_USAGE, "unexpected argument '" + printable(args.positional[0]) + "' (see aetns status --help)");
  NetOptions options;
  if (!read_net_options(args, options, error)) return fail(EXIT_USAGE, error);

  SessionUse use(options);
  Session& s = *use;
  Message* msg = Message::new_message(MT_GET);
  if (msg == nullptr) return fail(EXIT_SERVICE, "status: out of memory");
  msg->kind = MK_REQUEST;
  msg->invoke_id = s.sap().new_id();
  msg->object_class = ns_object::object_class();
  msg->object_instance = ns_object::object_instance();
  Pending outcome;
  const Snapshot before = s.snapshot();
  const bool sent = send_request(s, msg, outcome);
  if (sent) {
    s.waiting([&] {
      wait_for(outcome);
      return true;
    });
  }
  const Message* r = outcome.reply.get();
  if (!sent || r == nullptr || r->kind != MK_RESULT) return s.failure(before, "status", AETNames::no_name_service);
  std::vector<Figure> figures;
  std::string why = "not the answer to an M-GET";
  if (r->type != MT_GET || !read_figures(r->attributes, figures, why))
    return fail(EXIT_SERVICE, "status: the name server at " + s.address() + " answered what cannot be read (" + why +
                                  ")");
  if (s.json()) {
    JsonObject j;
    for (const Figure& f : figures) {
      if (f.number)
        j.raw(f.name.c_str(), f.text);  // any size: a revision may pass 2^63
      else
        j.str(f.name.c_str(), f.text);
    }
    j.str("server", s.address());
    print_line(j.text());
  } else {
    for (const Figure& f : figures) print_line(f.name + " " + f.text + (*f.unit != '\0' ? std::string(" ") + f.unit : ""));
    print_line("server " + s.address());
  }
  return EXIT_DONE;
}

}  // namespace aetns
