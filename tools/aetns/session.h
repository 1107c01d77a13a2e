// Session: one aetns client of the name service: a TCP access point, the library's facade bound
// to it, start-up, progress on a terminal, and the diagnosis of failed requests.
#ifndef TOOLS_AETNS_SESSION_H
#define TOOLS_AETNS_SESSION_H

#include "cli.h"

#include <ns/nsaetnames.h>

#include <qxp/address.h>
#include <qxp/dispatcher.h>
#include <qxp/message.h>
#include <qxp/oid.h>
#include <qxp/tcp_sap.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace aetns {

// CountingSAP: the TCP access point, counting what goes through it: requests sent (so that a
// get can tell whether the entry cache answered it), requests that ended without a response,
// and the last error or reject the name server answered.
class CountingSAP : public TcpSAP {
 public:
  explicit CountingSAP(const Settings& s) : TcpSAP(s) {}
  char send(Message* msg, I32 limit) override;
  char send(Message* msg, const Callback& cb, I32 limit) override;
  char receive_response(const ResponseHandle& handle, Message*& rmsg) override;

  unsigned long sends = 0;       // requests handed to send()
  unsigned long refused = 0;     // of those, refused at once
  unsigned long unanswered = 0;  // requests that ended without a response
  // The last error (MK_ERROR) or reject (MK_REJECT) received: kind, error code; kind 0 if none.
  int last_refusal_kind = 0;
  int last_refusal_code = 0;
  int last_refusal_problem_type = 0;  // of a reject
  unsigned long refusals = 0;
};

// Progress: a one-line status on standard error, refreshed in place once a second, shown only
// when standard error is a terminal. The text is asked of `status` each time, given the
// seconds since begin().
class Progress {
 public:
  typedef std::function<std::string(long seconds)> Status;
  Progress();
  ~Progress() { end(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // begin: starts showing `status` after `delay_ms` (it shows nothing before that).
  void begin(Status status, int delay_ms = 1000);
  // end: stops and wipes the line.
  void end();
  // hide: wipes the line until the next refresh (before writing to a terminal's other stream).
  void hide();

 private:
  void arm(int delay_ms);
  void tick();
  bool enabled_;
  bool active_ = false;
  bool shown_ = false;
  Status status_;
  Dispatcher::Id timer_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Snapshot: the counters of the access point before an operation, to tell afterwards what
// became of its requests.
struct Snapshot {
  unsigned long sends, refused, unanswered, refusals;
};

// NetOptions: the options every command that asks the name server takes.
struct NetOptions {
  TcpSAP::Settings settings = TcpSAP::Settings::from_environment();
  bool json = false;
};

// net_option_defs: --server, --timeout and --json, followed by `extra`.
std::vector<OptionDef> net_option_defs(std::vector<OptionDef> extra);
// read_net_options: the values of --server, --timeout and --json; without --server the
// addresses of QX_NS_ADDRESS, without --timeout the milliseconds of QX_NS_TIMEOUT_MS (either
// unset or empty: the default). False with `error` set when the one in use cannot be read: a
// list with an item that is not host:port, or whose host is not found. While a batch shares
// its session, the batch's options (see SessionUse).
bool read_net_options(const ParsedArgs& args, NetOptions& out, std::string& error);

// TitleArg: a title argument as typed: a dotted OID, or LABEL:INSTANCE[@HOST] to be composed
// once start-up has established this installation's identity.
struct TitleArg {
  std::string text;
  bool dotted = false;
  Oid oid;               // dotted: the OID
  std::string label;     // else: a registered application label,
  int instance = 0;      // its instance (-1: none)
  std::string host_ip;   // and the dotted IPv4 address of HOST ("" without @HOST)
};

// read_title: reads a title argument before anything is asked of the name server: its form,
// its instance, its label (registered) and its host (resolved). EXIT_DONE, or EXIT_USAGE with
// the error line written.
int read_title(const std::string& text, TitleArg& out);

class Session {
 public:
  explicit Session(const NetOptions& options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // start: initialises the facade on the access point; start-up asks the name server for its
  // own entry. EXIT_DONE when the name service answered (even if start-up could not establish
  // this installation's identity: commands on dotted titles still work), else EXIT_SERVICE
  // with the error line written. Nothing start-up recorded stays pending. Start-up runs on
  // the first call only; later calls give its outcome again (the error line too).
  int start();

  // compose: the AE title of a title argument read by read_title: the OID itself, or this
  // installation's title of LABEL (on HOST) composed after start(). EXIT_DONE with `aet` set,
  // or the exit code with the error line written: EXIT_SERVICE when start-up did not
  // establish this installation's identity, EXIT_USAGE when the title cannot be composed.
  int compose(const TitleArg& title, Oid& aet);

  // snapshot and failure: what the access point saw since the snapshot, as an error line for a
  // failed operation (`what` names it: "get 1.3..."), with `result` the library's answer.
  Snapshot snapshot() const;
  // refused_for_room: a request since `before` was rejected because the server is full.
  bool refused_for_room(const Snapshot& before) const;
  int failure(const Snapshot& before, const std::string& what, AETNames::NS_Result result,
              const std::string& reason = "");
  // failure_text: the message failure() writes.
  std::string failure_text(const Snapshot& before, const std::string& what, AETNames::NS_Result result,
                           const std::string& reason = "") const;

  // waiting: runs `op` with the "waiting for the name server" progress line.
  template <typename F>
  auto waiting(F op) -> decltype(op()) {
    progress_.begin([this](long s) { return waiting_text(s); });
    auto r = op();
    progress_.end();
    return r;
  }

  // address: the name server the access point is connected to, or tried last.
  const std::string& address() const { return sap_.server(); }
  bool startup_ok() const { return startup_ok_; }
  bool json() const { return json_; }
  void set_json(bool on) { json_ = on; }
  CountingSAP& sap() { return sap_; }
  AETNames& names() { return names_; }
  Progress& progress() { return progress_; }

 private:
  std::string waiting_text(long seconds) const;
  CountingSAP sap_;
  AETNames names_;
  Progress progress_;
  bool json_;
  bool startup_ok_ = false;
  std::string startup_problem_;
  bool started_ = false;
  std::string start_error_;  // why start-up failed; empty when it did not
};

// Pending: a request the session's access point carries outside the facade (the actions and
// the M-GET the library has no call for), until its response, or the lack of one, has come.
struct Pending {
  CountingSAP* sap = nullptr;
  bool done = false;
  MessagePtr reply;  // null: the request ended without a response
};
// send_request: `m` (the access point's from here on, whatever happens) on the session's access
// point, its response into `p`; false when the access point does not take it (`p` is then done).
bool send_request(Session& s, Message* m, Pending& p);
// wait_for: dispatch rounds until `p` is done (the access point's deadline bounds it).
void wait_for(const Pending& p);

// SessionUse: the session a command works through: one of its own, or, while a batch runs
// (share_sessions), the batch's one session, made by the first command that needs it, so
// that every line goes over one connection. The command's --json applies to what it prints.
class SessionUse {
 public:
  explicit SessionUse(const NetOptions& options);
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;
  Session& operator*() { return *session_; }

  // share_sessions: from now on every SessionUse uses `*batch` (made when null) instead of a
  // session of its own, and read_net_options gives `*options` (with a command's own --json);
  // null ends that. The caller destroys the session.
  static void share_sessions(std::unique_ptr<Session>* batch, const NetOptions* options);

 private:
  std::unique_ptr<Session> own_;
  Session* session_;
};

// Entry: one entry as shown: the addresses its value holds, and its persistence.
struct Entry {
  Address addr;
  Address mpa;
  AETNames::PersistType vola = AETNames::persistent;
};

// addr_text: a presentation address as "a.b.c.d:port", any other address as address_text
// renders it.
std::string addr_text(const Address& a);
// decode_entry_value: an entry value, SEQUENCE { entity address, MPA address OPTIONAL }, into
// its addresses; false when it cannot be read.
bool decode_entry_value(const DataUnit& value, Entry& e);

using qxcli::StopSignals;

// result_name: the enumerator's name ("no_match"), or the number.
std::string result_name(AETNames::NS_Result r);

}  // namespace aetns

#endif  // TOOLS_AETNS_SESSION_H
