// Session: the name-service client of the aetns commands.
#include "session.h"

#include <ns/nsutils.h>

#include <qxp/address.h>
#include <qxp/cmip_pdu.h>
#include <qxp/exception.h>
#include <qxp/pdu_conn.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace aetns {

// ---------------------------------------------------------------------------------------------
// CountingSAP

char CountingSAP::send(Message* msg, I32 limit) {
  // The attempt is counted before the call, so a send that fails is in both sends and refused. The
  // counters only grow; callers take a snapshot() before a request and compare afterwards.
  ++sends;
  const char ok = TcpSAP::send(msg, limit);
  if (!ok) ++refused;
  return ok;
}

char CountingSAP::send(Message* msg, const Callback& cb, I32 limit) {
  ++sends;
  const char ok = TcpSAP::send(msg, cb, limit);
  if (!ok) ++refused;
  return ok;
}

// An error or reject that arrives is still a successful receive, so the caller gets the same
// return value as for a normal answer and must look at the message kind itself. The message is
// inspected only after a successful receive.
char CountingSAP::receive_response(const ResponseHandle& handle, Message*& rmsg) {
  const char ok = TcpSAP::receive_response(handle, rmsg);
  if (!ok) {
    ++unanswered;
  } else if (rmsg->kind == MK_ERROR || rmsg->kind == MK_REJECT) {
    ++refusals;
    // These fields keep the latest refusal only and are not cleared by a later good answer. They
    // mean something for a request only if refusals has grown since its snapshot.
    last_refusal_kind = rmsg->kind;
    last_refusal_code = rmsg->error_code;
    last_refusal_problem_type = rmsg->problem_type;
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Progress

Progress::Progress() : enabled_(::isatty(STDERR_FILENO) == 1) {}

void Progress::begin(Status status, int delay_ms) {
  // Ending any earlier wait first cancels its timer, so two timers never run for one Progress.
  end();
  if (!enabled_) return;
  status_ = std::move(status);
  active_ = true;
  start_ = std::chrono::steady_clock::now();
  arm(delay_ms);
}

void Progress::arm(int delay_ms) {
  timer_ = Dispatcher::instance().add_timer(std::chrono::milliseconds(delay_ms), [this] {
    // The id is cleared before tick(), because tick() arms the next timer and stores its id here.
    // Clearing it afterwards would lose that id, and end() could no longer cancel the timer.
    timer_ = 0;
    tick();
  });
}

void Progress::tick() {
  if (!active_) return;
  const long seconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_)
          .count());
  const std::string line = printable(status_(seconds));
  // Carriage return plus erase-to-end-of-line redraws the same terminal line, so a shorter text
  // leaves no remains of a longer one. No newline is written, which is why the flush is explicit.
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  shown_ = true;
  // The first tick comes after the caller's delay, later ones a second apart. The seconds shown
  // count from begin(), not from the first display.
  arm(1000);
}

void Progress::hide() {
  // Without this test, a wait that finished before its first tick would still send escape
  // sequences to standard error.
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

void Progress::end() {
  // Zero stands for no pending timer. This makes end() harmless when nothing was begun or when it
  // is called twice.
  if (timer_ != 0) Dispatcher::instance().cancel_timer(timer_);
  timer_ = 0;
  hide();
  active_ = false;
}

// ---------------------------------------------------------------------------------------------
// Options

std::vector<OptionDef> net_option_defs(std::vector<OptionDef> extra) {
  std::vector<OptionDef> defs = {{"--server", true}, {"--timeout", true}, {"--json", false}};
  defs.insert(defs.end(), extra.begin(), extra.end());
  return defs;
}

namespace {

// The batch's session and the options it is made with, while `aetns -` runs.
std::unique_ptr<Session>* g_batch_session = nullptr;
const NetOptions* g_batch_options = nullptr;

}  // namespace

bool read_net_options(const ParsedArgs& args, NetOptions& out, std::string& error) {
  if (g_batch_options != nullptr) {
    // A batch's lines go to the name servers given before '-' (a line cannot name others).
    out.settings = g_batch_options->settings;
    out.json = g_batch_options->json || args.flag("--json");
    return true;
  }
  const char* source = "QX_NS_ADDRESS";
  if (const std::string* v = args.value("--server")) {
    out.settings.address = *v;
    source = "--server";
  }
  // Every item is read and its host looked up, as the access point does when it connects, so
  // that a list with one unusable address is refused before any server is asked.
  std::vector<std::string> items;
  std::string why;
  bool ok = TcpSAP::parse_addresses(out.settings.address, items, &why);
  for (std::size_t i = 0; ok && i < items.size(); ++i) {
    U32 ip;
    u_short port;
    ok = tcp_parse_endpoint(items[i].c_str(), ip, port, &why);
  }
  if (!ok) {
    error = "invalid name-server address '" + printable(out.settings.address) + "' (" + source +
            "): " + why;
    return false;
  }
  // The platform's settings keep their default for a QX_NS_TIMEOUT_MS they cannot read; a
  // command line names the variable's problem instead, as it does for QX_NS_ADDRESS.
  const std::string* timeout = args.value("--timeout");
  const char* timeout_source = "--timeout";
  std::string env_timeout;
  if (timeout == nullptr) {
    const char* env = std::getenv("QX_NS_TIMEOUT_MS");
    if (env != nullptr && *env != '\0') {
      env_timeout = env;
      timeout = &env_timeout;
      timeout_source = "QX_NS_TIMEOUT_MS";
    }
  }
  if (timeout != nullptr) {
    unsigned long long ms;
    if (!parse_u32(*timeout, ms) || ms < 1 || ms > 2147483646ull) {
      error = std::string("invalid ") + timeout_source + " '" + printable(*timeout) +
              "': expected milliseconds, 1 to 2147483646";
      return false;
    }
    out.settings.timeout_ms = static_cast<int>(ms);
  }
  out.json = args.flag("--json");
  return true;
}

// ---------------------------------------------------------------------------------------------
// Session

Session::Session(const NetOptions& options) : sap_(options.settings), json_(options.json) {
  // Start-up may leave nothing pending for the commands, and the commands judge every outcome
  // by the results; the library's diagnostic channels stay as QX_DEBUG sets them. The name
  // server's notifications keep the entry cache current, as in any application.
  sap_.set_event_handler([this](Message& m) { names_.process_ns_event(&m); });
}

std::string Session::waiting_text(long seconds) const {
  return "waiting for the name server at " + address() + " (" + std::to_string(seconds) + " s)";
}

Snapshot Session::snapshot() const {
  return Snapshot{sap_.sends, sap_.refused, sap_.unanswered, sap_.refusals};
}

bool Session::refused_for_room(const Snapshot& before) const {
  // The growth test comes first: without it, a reject left over from an earlier request would be
  // taken for this one.
  return sap_.refusals > before.refusals && sap_.last_refusal_kind == MK_REJECT &&
         sap_.last_refusal_problem_type == REJECT_INVOKE && sap_.last_refusal_code == INVOKE_RESOURCE_LIMITATION;
}

int Session::start() {
  // Start-up runs once; a session shared by the lines of a batch gives every later line the
  // outcome of the first (the facade cannot be initialised twice).
  if (started_) return start_error_.empty() ? EXIT_DONE : fail(EXIT_SERVICE, start_error_);
  started_ = true;
  const Snapshot before = snapshot();
  Exception scope(nullptr);  // what start-up records is read here, then dropped
  const char ok = waiting([this] { return names_.init(&sap_); });
  scope.close();
  if (!ok) start_error_ = "cannot initialise the name-service client";
  else if (sap_.refused > before.refused || sap_.unanswered > before.unanswered || refused_for_room(before))
    start_error_ = failure_text(before, "start-up", AETNames::no_name_service);
  if (!start_error_.empty()) return fail(EXIT_SERVICE, start_error_);
  startup_ok_ = !AETGlobals::qx_version.isNull() && AETGlobals::qx_instance_oid.num_ids() > 0;
  if (!startup_ok_) {
    startup_problem_ = "start-up did not find this host's name server in the name service";
    if (scope.current() != nullptr) startup_problem_ += std::string(" (") + scope.reason() + ")";
  }
  return EXIT_DONE;
}

int read_title(const std::string& text, TitleArg& out) {
  out = TitleArg();
  out.text = text;
  // The search runs backwards from the '@', or from the end if there is none, so a colon in the
  // host part is never taken for the separator. In "a:b:3@h:9" the '@' is at 5 and the colon found
  // is at 3, giving label "a:b", instance "3" and host "h:9".
  const std::size_t colon = text.rfind(':', text.find('@'));
  if (colon == std::string::npos) {
    if (!Oid::parse(text.c_str(), out.oid) || out.oid.empty())
      return fail(EXIT_USAGE, "'" + printable(text) +
                                  "' is not a dotted object identifier or LABEL:INSTANCE[@HOST]");
    out.dotted = true;
    return EXIT_DONE;
  }
  const std::size_t at = text.find('@', colon);
  out.label = text.substr(0, colon);
  const std::string inst_text =
      text.substr(colon + 1, at == std::string::npos ? std::string::npos : at - colon - 1);
  if (out.label.empty())
    return fail(EXIT_USAGE, "'" + printable(text) + "' names no application label");
  if (!parse_instance(inst_text, out.instance))
    return fail(EXIT_USAGE, "invalid instance '" + printable(inst_text) + "' in '" + printable(text) +
                                "': expected 0 to 2147483647, or -1 for none");
  // The label is checked before the host, so an unregistered label is reported without trying the
  // host at all.
  if (!registered_label(out.label)) return fail_unregistered_label(out.label);
  if (at != std::string::npos) {
    const std::string host = text.substr(at + 1);
    if (host.empty()) return fail(EXIT_USAGE, "'" + printable(text) + "' names no host after '@'");
    // host_ip stays empty when there is no '@'; compose() takes that as this installation.
    if (!host_ipv4(host, out.host_ip)) return fail_unknown_host(host);
  }
  return EXIT_DONE;
}

int Session::compose(const TitleArg& title, Oid& aet) {
  // A dotted title is complete already and needs nothing from start-up.
  if (title.dotted) {
    aet = title.oid;
    return EXIT_DONE;
  }
  const std::string& text = title.text;
  if (!startup_ok_)
    return fail(EXIT_SERVICE, "cannot compose '" + printable(text) + "': " + startup_problem_);

  // Another host: the same installation layout (arc, address, this installation's version).
  const Oid saved_oid = AETGlobals::qx_instance_oid;
  const RWCString saved_str = AETGlobals::qx_instance_str;
  if (!title.host_ip.empty()) {
    AETGlobals::qx_instance_str =
        RWCString(kAetArc) + "." + title.host_ip.c_str() + "." + AETGlobals::qx_version;
    Oid prefix;
    if (!Oid::parse(AETGlobals::qx_instance_str, prefix)) {
      // Only the string has been changed at this point; the OID is assigned after a successful
      // parse, so it needs no restoring.
      AETGlobals::qx_instance_str = saved_str;
      return fail(EXIT_USAGE, "cannot compose the title of '" + printable(text) + "'");
    }
    AETGlobals::qx_instance_oid = prefix;
  }
  Exception scope(nullptr);
  Oid composed;
  const char ok = AETGlobals::make_up_aetitle(RWCString(title.label), title.instance, composed, nullptr);
  scope.close();
  // Both globals are put back before the result is examined, so later titles without a host are
  // composed for this installation whether this one succeeded or not.
  AETGlobals::qx_instance_oid = saved_oid;
  AETGlobals::qx_instance_str = saved_str;
  if (!ok) {
    std::string why = scope.current() ? std::string(": ") + scope.reason() : "";
    return fail(EXIT_USAGE, "cannot compose the title of '" + printable(text) + "'" + why);
  }
  // The caller's aet is written only on success.
  aet = composed;
  return EXIT_DONE;
}

int Session::failure(const Snapshot& before, const std::string& what, AETNames::NS_Result result,
                     const std::string& reason) {
  return fail(EXIT_SERVICE, failure_text(before, what, result, reason));
}

std::string Session::failure_text(const Snapshot& before, const std::string& what, AETNames::NS_Result result,
                                  const std::string& reason) const {
  const std::string at = "the name server at " + address();
  const std::string& closed = sap_.last_close_reason();
  std::string why;
  if (sap_.refused > before.refused) {
    why = "the request could not be sent to " + at + (closed.empty() ? "" : ": " + closed);
  } else if (sap_.unanswered > before.unanswered) {
    if (sap_.connected())
      why = "no answer from " + at + " within " + std::to_string(sap_.settings().timeout_ms) + " ms";
    else
      why = "cannot reach " + at + (closed.empty() ? "" : ": " + closed);
  } else if (refused_for_room(before)) {
    why = at + " has no room for another client (reject, resource limitation)";
  } else if (sap_.refusals > before.refusals && sap_.last_refusal_kind == MK_ERROR &&
             sap_.last_refusal_code == CMIP_ERR_ACCESS_DENIED) {
    // The server takes writes only from the addresses it was told to (qx_nameserver --allow-write).
    why = "the name server refused the write: access denied (" + at +
          " takes sets, adds and deletes only from the addresses of its --allow-write)";
  } else if (sap_.refusals > before.refusals) {
    why = at + " refused the request (" +
          (sap_.last_refusal_kind == MK_ERROR ? "CMIP error " : "reject, problem ") +
          std::to_string(sap_.last_refusal_code) + ")";
  } else {
    why = at + " answered " + result_name(result) + (reason.empty() ? "" : " (" + reason + ")");
  }
  return what + ": " + why;
}

// ---------------------------------------------------------------------------------------------
// Requests outside the facade

namespace {

void on_response(void* data, void* calldata) {
  Pending& p = *static_cast<Pending*>(data);
  p.done = true;
  Message* m = nullptr;
  if (p.sap->receive_response(ResponseHandle(calldata), m)) p.reply.reset(m);
}

}  // namespace

bool send_request(Session& s, Message* m, Pending& p) {
  p.sap = &s.sap();
  // 2147483647 gives the request the access point's own deadline (--timeout), after which the
  // callback ends it.
  if (m != nullptr && s.sap().send(m, Callback(on_response, &p), 2147483647)) return true;
  p.done = true;
  return false;
}

void wait_for(const Pending& p) {
  while (!p.done) Dispatcher::instance().dispatch_once(true, 500);
}

// ---------------------------------------------------------------------------------------------
// SessionUse

SessionUse::SessionUse(const NetOptions& options) {
  if (g_batch_session == nullptr) {
    own_.reset(new Session(options));
    session_ = own_.get();
  } else {
    if (!*g_batch_session) g_batch_session->reset(new Session(options));
    session_ = g_batch_session->get();
  }
  session_->set_json(options.json);
}

void SessionUse::share_sessions(std::unique_ptr<Session>* batch, const NetOptions* options) {
  g_batch_session = batch;
  g_batch_options = batch != nullptr ? options : nullptr;
}

std::string result_name(AETNames::NS_Result r) {
  switch (r) {
    case AETNames::match_found: return "match_found";
    case AETNames::request_done: return "request_done";
    case AETNames::request_failed: return "request_failed";
    case AETNames::processing_failed: return "processing_failed";
    case AETNames::no_name_service: return "no_name_service";
    case AETNames::no_match: return "no_match";
    case AETNames::already_exists: return "already_exists";
    case AETNames::not_supported: return "not_supported";
  }
  // A value outside the cases above is shown as its number.
  return std::to_string(static_cast<long>(r));
}

}  // namespace aetns
