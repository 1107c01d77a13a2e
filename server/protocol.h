// NsProtocol: the name server's side of the protocol (nameserver.h): requests read from PDUs,
// answers and change notifications written as PDUs. It does no I/O and keeps no state of the
// service: bytes in, requests out; outcomes in, bytes out.
#ifndef QXNS_SERVER_PROTOCOL_H
#define QXNS_SERVER_PROTOCOL_H

#include "metrics.h"
#include "store.h"

#include <qxp/asn1.h>
#include <qxp/ber_writer.h>
#include <qxp/dataunit.h>
#include <qxp/message.h>
#include <qxp/oid.h>
#include <qxp/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reply codes of set and delete.
constexpr I32 NS_STORED_NEW = 0;
constexpr I32 NS_REFUSED = 1;
constexpr I32 NS_NO_SUCH_ENTRY = 2;
constexpr I32 NS_STORED_REPLACING = 3;
constexpr I32 NS_DELETED = 0;
// The answer to an add that found an entry of the title (nothing was stored).
constexpr I32 NS_EXISTS = 4;

// NsRequest: one PDU of a client, read.
struct NsRequest {
  enum Kind {
    // Answered at once, ahead of anything the client waits for (a PDU that cannot be read, a
    // response to an invoke the server never made): `answer`, which may be empty.
    immediate,
    // A request refused for what it holds (an event report, another object or action, a set
    // or delete whose argument cannot be read): `answer`, in its turn among the client's
    // requests.
    refused,
    // A read. With an `answer` its argument could not be read: it is answered with that, in
    // its turn, as every read of a client whose writes are not yet durable.
    get,     // title
    list,    // pattern, final_substring
    set,     // title, vola, value
    add,     // title, vola, value: stored only when the title has no entry
    remove,  // title
    sync,    // resume (with revision), has_session (with session), or a question for the current revision
    watch,   // every change, from now on
    status,  // an M-GET of the object: attribute_ids (every attribute when all_attributes)
    entries,  // after (empty: from the first title), page_max (0: not given)
  };
  Kind kind = immediate;
  bool action = false;  // an M-ACTION invoke
  bool confirmed = false;
  // write: a set, add or delete of the name-service object, whether or not its argument could
  // be read: what a peer outside the writers' access list is refused.
  bool write = false;
  I32 invoke_id = 0;
  Oid title;
  I32 vola = 0;
  DataUnit value;
  Oid pattern;
  bool final_substring = false;
  bool resume = false;
  std::uint64_t revision = 0;
  bool has_session = false;
  std::uint64_t session = 0;
  std::uint64_t list_titles = 0;  // declared by a sync (0: not)
  std::uint64_t page_max = 0;     // the most entries an entries request takes (0: not given)
  std::uint64_t fence = 0;        // the server's: the read fence it waits for (0: none yet)
  bool all_attributes = false;
  std::vector<DataUnit> attribute_ids;  // each AttributeId as received, in order
  DataUnit answer;
  MessagePtr msg;      // the decoded message, for traces; null when it could not be decoded
  std::string reason;  // why it could not be decoded
};

class NsProtocol {
 public:
  // Counts of what was written: ROER and RORJ PDUs.
  struct Counts {
    unsigned long errors = 0;
    unsigned long rejects = 0;
  };
  // The longest title taken; the most titles in one list answer to a client that did not
  // declare how many it takes (a sync's listTitles).
  static constexpr std::size_t kMaxTitle = 512;
  static constexpr std::size_t kMaxListTitles = 10000;
  // What a change notification holds beyond its two titles and two values (headers, the
  // identifiers, the attribute identifier and the flags come to some 200 octets).
  static constexpr std::size_t kEnvelope = 1024;

  // max_pdu: the largest PDU read or written.
  explicit NsProtocol(std::size_t max_pdu);
  NsProtocol(const NsProtocol&) = delete;
  NsProtocol& operator=(const NsProtocol&) = delete;

  // read: the request that `pdu` carries. Never fails: what cannot be carried out becomes an
  // immediate or refused request with its answer.
  NsRequest read(const DataUnit& pdu);

  // The answers; each is a whole PDU, or the complexityLimitation error when the result would
  // not fit max_pdu.
  // get_answer: the entry of `title` (null: none).
  DataUnit get_answer(I32 invoke_id, const Oid& title, const NsEntry* entry);
  // list_answer: the entries `hits` (titles and entries); list_unavailable: [1] NULL, the
  // answer while the store has failed.
  DataUnit list_answer(I32 invoke_id, const std::vector<NsStore::Index::const_iterator>& hits);
  DataUnit list_unavailable(I32 invoke_id);
  // entries_page: the answer to an entries request: the index elements from `from` on, in
  // index order, as many as `limit` allows and as fit max_pdu, and whether more follow. The
  // complexityLimitation error when not even the first fits (an entry stored under a larger
  // limit). entries_unavailable: [1] NULL, the answer while the store has failed.
  DataUnit entries_page(I32 invoke_id, NsStore::Index::const_iterator from, NsStore::Index::const_iterator end,
                        std::size_t limit);
  DataUnit entries_unavailable(I32 invoke_id);
  // reply_code: the code that answers a set (`is_set`) or delete that found an entry
  // (`existed`) or none.
  static I32 reply_code(bool is_set, bool existed) {
    return is_set ? (existed ? NS_STORED_REPLACING : NS_STORED_NEW) : (existed ? NS_DELETED : NS_NO_SUCH_ENTRY);
  }
  // code_answer: the INTEGER reply of a set (`is_set`) or delete; add_answer: of an add.
  DataUnit code_answer(I32 invoke_id, bool is_set, I32 code);
  DataUnit add_answer(I32 invoke_id, I32 code);
  // full: the RORJ (invoke problem resourceLimitation) that answers a client the server has
  // no room for.
  DataUnit full(I32 invoke_id);
  // error_answer: a ROER with `error` and, when it fits, `param`.
  DataUnit error_answer(I32 invoke_id, I32 error, const DataUnit& param = DataUnit());
  // notification: the event report of one change of `title` (before -> after), numbered
  // `revision`, with the values or, when they would not fit max_pdu, without them; empty when
  // not even that fits.
  DataUnit notification(const Oid& title, const NsSide& before, const NsSide& after, std::uint64_t revision);
  // sync_answer: the answer to a sync: [0] { INTEGER current, INTEGER session } when the client
  // is in step (what it missed was sent ahead of the answer), [1] { ... } when it is not.
  DataUnit sync_answer(I32 invoke_id, bool in_step, std::uint64_t current, std::uint64_t session);
  // watch_answer: NULL, the answer to a watch.
  DataUnit watch_answer(I32 invoke_id);
  // status_answer: the answer to an M-GET of the object: a GetResult with the attributes of
  // `status` that `r` asks for (metrics.h), in the order asked; when some are not attributes of
  // the object, the ROER getListError, whose list answers each id asked for in turn: the
  // attribute, or noSuchAttribute.
  DataUnit status_answer(const NsRequest& r, const NsStatus& status);

  // entry_record: SEQUENCE { OID title, INTEGER vola, OCTET STRING value }: an entry as a store
  // outside this process keeps it. read_entry_record: one read back, false for anything else.
  static DataUnit entry_record(const Oid& title, I32 vola, const DataUnit& value);
  static bool read_entry_record(const DataUnit& bytes, Oid& title, I32& vola, DataUnit& value);

  const Counts& counts() const { return counts_; }
  // value_limit: `max_value`, lowered so that a notification carrying two values and two
  // titles fits `max_pdu`.
  static std::size_t value_limit(std::size_t max_pdu, std::size_t max_value);

 private:
  // read_plain_action: `pdu` is a confirmed get, set or delete on this object, laid out as the
  // library lays it out, read in one pass into `r`; false (r untouched) for any other PDU, which
  // the codec then reads. Both readers make the same request of such a PDU.
  bool read_plain_action(const DataUnit& pdu, NsRequest& r) const;
  DataUnit result(I32 invoke_id, const Asn1Value& action_type, BerWriter& reply);
  DataUnit reject(I32 invoke_id, bool has_id, int problem_type, I32 problem);
  // invalid_argument: the ROER invalidArgumentValue for an action whose argument cannot be read.
  DataUnit invalid_argument(const Message& msg);
  DataUnit write_notification(const Oid& title, const NsSide& before, const NsSide& after, std::uint64_t revision,
                              bool with_values);
  void read_action(const Message& msg, NsRequest& r);
  void read_get(const Message& msg, NsRequest& r);
  // addressed_to_object: the request names the name-service object; otherwise `r.answer` is
  // the error for the class or instance it names.
  bool addressed_to_object(const Message& msg, NsRequest& r);

  std::size_t max_pdu_;
  Counts counts_;
  I32 next_event_id_ = 1;
  Asn1Value oc_, oi_, act_get_, act_set_, act_delete_, act_list_, act_sync_, act_watch_, act_add_, act_entries_, event_type_;
  Oid attribute_;
};

#endif  // QXNS_SERVER_PROTOCOL_H
