// Fanout: the change notifications of the name server (nameserver.h), to the clients they
// concern. Each change is numbered with the next revision (the store's generation in the top 24
// bits, a count within it below), encoded once, kept in a bounded change log, and added to the
// outbox of every client whose session's interest covers its title (interest.h). A client that
// resumes names its session and the last revision it applied: the session's interest passes to
// the new connection, and it is sent what it missed and its interest covers from the log, when
// the log still holds it and nothing newer has reached the connection. The batch's writers
// flush their outboxes with their answers; every other outbox that holds something is held up
// to hold_ms (0: flushed at once), so that a client with no write in the batch gets the
// notifications with its next answer, or hold_ms after the commit at the latest, in order
// always. Clients that write then get one write from each batch of their own rather than one
// from every batch.
#ifndef QXNS_SERVER_FANOUT_H
#define QXNS_SERVER_FANOUT_H

#include "interest.h"
#include "outbox.h"
#include "pipeline.h"
#include "protocol.h"
#include "sendring.h"

#include <qxp/dispatcher.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

class Fanout {
 public:
  // Resume: how a sync ends: whether the client is in step, the current revision, and the
  // session its connection carries.
  struct Resume {
    bool in_step = false;
    std::uint64_t current = 0;
    std::uint64_t session = 0;
    // why: when not in step, what stood in the way, for the log.
    const char* why = "";
    // log_short: not in step only because the change log no longer holds what the client
    // missed (a larger change log would have let it resume).
    bool log_short = false;
  };

  // The changes' revisions follow `first_revision` (backend.h); the log keeps the last
  // `log_size` changes.
  Fanout(NsProtocol& protocol, unsigned hold_ms, std::uint64_t first_revision, std::size_t log_size,
         const InterestIndex::Options& interest = InterestIndex::Options());
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // attach: a connection's outbox, with a new session. detach: before the outbox is destroyed;
  // its session lingers.
  void attach(Outbox* outbox);
  void detach(Outbox* outbox);
  // What the client's session comes to hold: a title it fetched, a prefix or suffix it listed,
  // every change.
  void fetched(Outbox& outbox, const Oid& title);
  void listed(Outbox& outbox, const Oid& pattern, bool suffix);
  void watch_all(Outbox& outbox);

  // publish: the notifications of the changes among `writes` into the outboxes they concern.
  void publish(const std::vector<NsWrite>& writes);
  // settle: after a batch's answers were added: every outbox that still holds something is
  // held (or flushed, with hold_ms 0).
  void settle();
  // set_sender: the writer of the connections' writes (null: they are made in place). Held
  // outboxes leave at their time, but only as fast as the writes can be made: with a sender,
  // while it has fewer than kPaceWrites under way; without, kPaceFlushes a dispatch round. A
  // writer's answer then never waits behind a whole fan-out, and while outboxes wait their
  // turn, the notifications of the next changes join them, to leave in the same write.
  void set_sender(SendRing* sender) { sender_ = sender; }
  static constexpr std::size_t kPaceWrites = 64;
  static constexpr std::size_t kPaceFlushes = 256;
  // behind: outboxes due to leave have waited for their turn more than kMaxLag. The server
  // then takes no more writes until the fan-out has caught up (`on_caught_up` runs then), so
  // that writers go as fast as their changes can reach the clients and no client falls ever
  // further behind.
  static constexpr std::chrono::milliseconds kMaxLag{50};
  bool behind(std::chrono::steady_clock::time_point now) const { return paced_ && now - due_since_ > kMaxLag; }
  void set_on_caught_up(std::function<void()> f) { on_caught_up_ = std::move(f); }
  // flush_all: every outbox leaves what it holds now.
  void flush_all();
  // restart_from: the store's state was loaded again at `revision`, with changes before it that
  // were never published: the log is emptied, and no resume reaches below it.
  void restart_from(std::uint64_t revision);
  // set_shared_numbering: the revisions are a shared store's, the same on every server and in
  // every run, with no generation in their top bits (backend.h): a revision is judged only by
  // its place among them.
  void set_shared_numbering(bool shared) { shared_numbering_ = shared; }
  // behind_revision: `revision` is of this run's numbering and beyond the last published.
  bool behind_revision(std::uint64_t revision) const { return same_run(revision) && revision > revision_; }
  // revision: the revision of the last change published (the generation's first before any).
  std::uint64_t revision() const { return revision_; }
  // resume: a client's sync on the connection of `outbox`. With `session`, that session's interest passes to this connection (a connection
  // still carrying it is given a new session). Without `from` the client is told the current
  // revision. From a revision, it is in step when the session was found and either nothing
  // changed since `from`, or the log holds every change since and nothing was added to the
  // outbox yet: the changes its interest covers are then added to the outbox ahead of anything
  // else, in order. With `adopt` (a store shared with other servers, whose revisions every
  // server shares) a session this server does not know is taken as one that another server
  // kept: what it holds is unknown, so this connection hears of every change from `from` on.
  Resume resume(Outbox& outbox, bool has_from, std::uint64_t from, bool has_session, std::uint64_t session,
                bool adopt = false);

  unsigned long notifications() const { return notifications_; }
  const InterestIndex& interest() const { return index_; }

 private:
  struct Logged {
    std::uint64_t revision;
    Oid title;
    DataUnit pdu;
  };
  bool same_run(std::uint64_t revision) const {
    return shared_numbering_ || (revision >> kRevisionCountBits) == (revision_ >> kRevisionCountBits);
  }
  void arm(std::chrono::milliseconds wait);
  void send_held();
  // pace: send_held again once the writes can go on (sender room, or the next round).
  void pace();

  NsProtocol& protocol_;
  std::chrono::milliseconds hold_;
  InterestIndex index_;
  std::unordered_set<Outbox*> outboxes_;
  std::vector<Outbox*> touched_;  // outboxes given notifications by the batch being published
  std::vector<Outbox*> held_;     // outboxes held, for the timer
  std::vector<Interest*> who_;    // scratch: the interests of one change
  std::uint64_t revision_;
  bool shared_numbering_ = false;
  std::size_t log_size_;
  std::deque<Logged> log_;  // the last changes, oldest first
  // log_floor_: the log holds every change after this revision (they need not be consecutive).
  std::uint64_t log_floor_;
  Dispatcher::Id timer_ = 0;  // flushes the outboxes held longer than hold_ms
  SendRing* sender_ = nullptr;
  bool paced_ = false;  // send_held waits for room: the timer is not armed meanwhile
  std::chrono::steady_clock::time_point due_since_;  // while paced_: when the first left was due
  std::function<void()> on_caught_up_;
  unsigned long notifications_ = 0;
  unsigned long changes_ = 0;  // for the interest index's marks
  std::shared_ptr<bool> alive_;
};

#endif  // QXNS_SERVER_FANOUT_H
