// NsProtocol: requests read with the CMIP codec, answers and notifications laid out with the
// BER writer.
#include "protocol.h"

#include <qxp/ber_cursor.h>
#include <qxp/cmip_pdu.h>
#include <qxp/debug.h>
#include <qxp/ns_object.h>

#include <algorithm>

namespace {

const Asn1Tag kCtx0(ASN1_CONTEXT, 0), kCtx1(ASN1_CONTEXT, 1), kCtx2(ASN1_CONTEXT, 2);

// Argument readers. Each takes exactly the components it names, of the types it names; a
// reader that fails leaves its outputs as they were.

// read_title: a primitive OBJECT IDENTIFIER holding a non-empty OID of at most kMaxTitle octets.
bool read_title(const Asn1Value& v, Oid& out) {
  if (v.tag() != TAG_OID || v.constructed()) return false;
  Oid o;
  if (!v.decode_oid(o) || o.empty() || o.size() > NsProtocol::kMaxTitle) return false;
  out = o;
  return true;
}

// last_component: `c` is the last component of `parent`.
bool last_component(const Asn1Value& parent, const Asn1Value& c) {
  Asn1Value next;
  return parent.next_component(c, next) && next.empty();
}

// read_title_arg: SEQUENCE { OID aet } (get, delete).
bool read_title_arg(const Asn1Value& info, Oid& title) {
  if (info.tag() != TAG_SEQ || !info.constructed()) return false;
  Asn1Value c;
  Oid t;
  if (!info.first_component(c) || !read_title(c, t) || !last_component(info, c)) return false;
  title = t;
  return true;
}

// read_set_arg: SEQUENCE { OID aet, INTEGER vola, GraphicString or OCTET STRING value }.
bool read_set_arg(const Asn1Value& info, Oid& title, I32& vola, DataUnit& value) {
  if (info.tag() != TAG_SEQ || !info.constructed()) return false;
  Asn1Value a, b, c;
  Oid t;
  I32 v = 0;
  DataUnit d;
  if (!info.first_component(a) || !read_title(a, t)) return false;
  if (!info.next_component(a, b) || b.tag() != TAG_INT || !b.decode_int(v)) return false;
  if (!info.next_component(b, c) || (c.tag() != TAG_GRAPHSTR && c.tag() != TAG_OCTSTR) || !c.decode_octets(d))
    return false;
  if (!last_component(info, c)) return false;
  title = t;
  vola = v;
  value = d;
  return true;
}

// read_list_arg: [11] { [0] { OID } } (initial substring) or [11] { [2] { OID } } (final).
bool read_list_arg(const Asn1Value& info, Oid& pattern, bool& final_substring) {
  if (info.tag() != Asn1Tag(ASN1_CONTEXT, 11) || !info.constructed()) return false;
  Asn1Value kind, oid;
  if (!info.first_component(kind) || !kind.constructed() || !last_component(info, kind)) return false;
  const bool fin = kind.tag() == kCtx2;
  if (!fin && kind.tag() != kCtx0) return false;
  Oid p;
  if (!kind.first_component(oid) || !read_title(oid, p) || !last_component(kind, oid)) return false;
  pattern = p;
  final_substring = fin;
  return true;
}

// write_fields: `tag` { OID title, INTEGER vola, OCTET STRING *value or NULL }.
bool write_fields(BerWriter& w, const Asn1Tag& tag, const Oid& title, I32 vola, const DataUnit* value) {
  const std::size_t end = w.size();
  return (value != nullptr ? w.primitive(TAG_OCTSTR, *value) : w.null()) && w.integer(vola) &&
         w.primitive(TAG_OID, title) && w.wrap(tag, end);
}

}  // namespace

DataUnit NsProtocol::entry_record(const Oid& title, I32 vola, const DataUnit& value) {
  BerWriter w(64 + title.size() + value.size());
  return write_fields(w, TAG_SEQ, title, vola, &value) ? w.finish() : DataUnit();
}

bool NsProtocol::read_entry_record(const DataUnit& bytes, Oid& title, I32& vola, DataUnit& value) {
  Asn1Value v;
  return Asn1Value::parse(bytes, v) && read_set_arg(v, title, vola, value);
}

NsProtocol::NsProtocol(std::size_t max_pdu)
    : max_pdu_(max_pdu),
      oc_(ns_object::object_class()),
      oi_(ns_object::object_instance()),
      act_get_(ns_object::action_type(ns_object::get)),
      act_set_(ns_object::action_type(ns_object::set)),
      act_delete_(ns_object::action_type(ns_object::remove)),
      act_list_(ns_object::action_type(ns_object::list)),
      act_sync_(ns_object::action_type(ns_object::sync)),
      act_watch_(ns_object::action_type(ns_object::watch)),
      act_add_(ns_object::action_type(ns_object::add)),
      act_entries_(ns_object::action_type(ns_object::entries)),
      event_type_(ns_object::event_type()),
      attribute_(ns_object::entry_attribute()) {}

std::size_t NsProtocol::value_limit(std::size_t max_pdu, std::size_t max_value) {
  return std::min(max_value, (max_pdu - kEnvelope) / 2 - kMaxTitle);
}

// ---------------------------------------------------------------------------------------------
// Reading

bool NsProtocol::read_plain_action(const DataUnit& pdu, NsRequest& r) const {
  // [1] { INTEGER invokeId, INTEGER 7, SEQUENCE { class, instance, [12] { action type,
  // [4] { argument } } } } with this object's class and instance and a get, set or delete,
  // byte for byte: all of it read with the cursor in one pass.
  BerCursor all(pdu), roiv, arg, info, wrap, seq, c;
  I32 id = 0, op = 0;
  if (!all.expect(Asn1Tag(ASN1_CONTEXT, ROSE_ROIV), true, roiv) || !all.empty() || !roiv.expect_int(TAG_INT, id) ||
      !roiv.expect_int(TAG_INT, op) || op != CMIP_OP_ACTION_CONFIRMED || !roiv.expect(TAG_SEQ, true, arg) ||
      !roiv.empty() || !arg.expect_bytes(oc_.encoding()) || !arg.expect_bytes(oi_.encoding()) ||
      !arg.expect(Asn1Tag(ASN1_CONTEXT, 12), true, info) || !arg.empty())
    return false;
  const bool get = info.expect_bytes(act_get_.encoding());
  const bool set = !get && info.expect_bytes(act_set_.encoding());
  const bool remove = !get && !set && info.expect_bytes(act_delete_.encoding());
  if ((!get && !set && !remove) || !info.expect(Asn1Tag(ASN1_CONTEXT, 4), true, wrap) || !info.empty() ||
      !wrap.expect(TAG_SEQ, true, seq) || !wrap.empty() || !seq.expect(TAG_OID, false, c))
    return false;
  // The title as read_title takes it: a valid OID of one arc at least and at most kMaxTitle octets.
  const Oid title(pdu.fragment(static_cast<std::size_t>(c.pos() - pdu.bytes()), c.remaining()));
  if (title.empty() || title.size() > kMaxTitle || !title.valid()) return false;
  if (set) {
    I32 vola = 0;
    if (!seq.expect_int(TAG_INT, vola) ||
        (!seq.expect(TAG_GRAPHSTR, false, c) && !seq.expect(TAG_OCTSTR, false, c)) || !seq.empty())
      return false;
    r.vola = vola;
    r.value = pdu.fragment(static_cast<std::size_t>(c.pos() - pdu.bytes()), c.remaining());
  } else if (!seq.empty()) {
    return false;
  }
  r.kind = get ? NsRequest::get : set ? NsRequest::set : NsRequest::remove;
  r.action = true;
  r.confirmed = true;
  r.write = !get;
  r.invoke_id = id;
  r.title = title;
  return true;
}

NsRequest NsProtocol::read(const DataUnit& pdu) {
  NsRequest r;
  // Gets, sets and deletes as the library sends them are read in one pass; anything else, and
  // everything while cmip_debug wants the messages printed, by the codec.
  if (!cmip_debug.enabled() && read_plain_action(pdu, r)) return r;
  Message* raw = nullptr;
  CmipDecodeError e;
  CmipLimits lim;
  lim.max_pdu = max_pdu_;
  if (!cmip_decode(pdu, raw, &e, lim)) {
    // The reject cmip_reject_for advises, when it advises one.
    r.reason = std::string(cmip_apdu_name(e.apdu)) + " PDU: " + e.reason;
    if (e.problem_type >= REJECT_GENERAL && e.problem_type <= REJECT_RETURN_ERROR)
      r.answer = reject(e.invoke_id, e.has_invoke_id, e.problem_type, e.problem);
    return r;
  }
  r.msg.reset(raw);
  const Message& msg = *r.msg;
  r.invoke_id = msg.invoke_id;
  if (msg.kind != MK_REQUEST) {
    // The server sends no confirmed invokes, so every result or error answers nothing. X.880:
    // a reject is never answered.
    if (msg.kind == MK_REJECT || msg.invoke_id_absent) return r;
    if (msg.kind == MK_RESULT)
      r.answer = reject(msg.invoke_id, true, REJECT_RETURN_RESULT, RESULT_UNRECOGNIZED_INVOCATION);
    else
      r.answer = reject(msg.invoke_id, true, REJECT_RETURN_ERROR, ERROR_UNRECOGNIZED_INVOCATION);
    return r;
  }
  r.kind = NsRequest::refused;
  r.confirmed = msg.unconfirmed == 0;
  if (msg.type == MT_GET) {
    read_get(msg, r);
    return r;
  }
  if (msg.type != MT_ACTION) {
    // An event report: the name server takes none.
    if (r.confirmed) r.answer = reject(msg.invoke_id, true, REJECT_INVOKE, INVOKE_UNRECOGNIZED_OPERATION);
    return r;
  }
  r.action = true;
  read_action(msg, r);
  // An unconfirmed read has nobody to read its answer.
  if (!r.confirmed && (r.kind == NsRequest::get || r.kind == NsRequest::list)) {
    r.kind = NsRequest::refused;
    r.answer = DataUnit();
  }
  return r;
}

bool NsProtocol::addressed_to_object(const Message& msg, NsRequest& r) {
  if (msg.object_class != oc_) {
    r.answer = error_answer(msg.invoke_id, CMIP_ERR_NO_SUCH_OBJECT_CLASS, msg.object_class.encoding());
    return false;
  }
  if (msg.object_instance != oi_) {
    r.answer = error_answer(msg.invoke_id, CMIP_ERR_NO_SUCH_OBJECT_INSTANCE, msg.object_instance.encoding());
    return false;
  }
  return true;
}

void NsProtocol::read_action(const Message& msg, NsRequest& r) {
  const Asn1Value& type = msg.action_type;
  const bool on_object = msg.object_class == oc_ && msg.object_instance == oi_;
  r.write = on_object && (type == act_set_ || type == act_add_ || type == act_delete_);
  // An unconfirmed M-ACTION is never answered, not even with an error.
  if (!r.confirmed) {
    if (!on_object) return;
    if (type == act_set_ && read_set_arg(msg.action_info, r.title, r.vola, r.value))
      r.kind = NsRequest::set;
    else if (type == act_add_ && read_set_arg(msg.action_info, r.title, r.vola, r.value))
      r.kind = NsRequest::add;
    else if (type == act_delete_ && read_title_arg(msg.action_info, r.title))
      r.kind = NsRequest::remove;
    return;
  }
  if (!addressed_to_object(msg, r)) return;
  if (type == act_get_ || type == act_list_) {
    const bool get = type == act_get_;
    r.kind = get ? NsRequest::get : NsRequest::list;
    if (get ? read_title_arg(msg.action_info, r.title) : read_list_arg(msg.action_info, r.pattern, r.final_substring))
      return;
    r.answer = invalid_argument(msg);
    return;
  }
  if (type == act_sync_) {
    // SEQUENCE { INTEGER revision OPTIONAL, [0] IMPLICIT INTEGER session OPTIONAL, [1] IMPLICIT
    // INTEGER listTitles OPTIONAL }: a resume from `revision` of `session`, or without a revision
    // a question for the current one; listTitles, the most titles the client takes in a list.
    BerCursor all(msg.action_info.encoding()), seq;
    bool ok = all.expect(TAG_SEQ, true, seq) && all.empty();
    if (ok && seq.next_is(TAG_INT)) ok = r.resume = seq.expect_uint64(TAG_INT, r.revision);
    if (ok && seq.next_is(kCtx0)) ok = r.has_session = seq.expect_uint64(kCtx0, r.session);
    if (ok && seq.next_is(kCtx1)) ok = seq.expect_uint64(kCtx1, r.list_titles) && r.list_titles != 0;
    if (ok && seq.empty()) {
      r.kind = NsRequest::sync;
      return;
    }
    r.resume = r.has_session = false;
    r.list_titles = 0;
    r.answer = invalid_argument(msg);
    return;
  }
  if (type == act_entries_) {
    // SEQUENCE { [0] IMPLICIT OID after OPTIONAL, [1] IMPLICIT INTEGER max OPTIONAL }: the
    // entries after the title `after` (from the first without it), at most `max` (above 0).
    BerCursor all(msg.action_info.encoding()), seq, oid;
    bool ok = all.expect(TAG_SEQ, true, seq) && all.empty();
    Oid after;
    std::uint64_t max = 0;
    if (ok && seq.next_is(kCtx0)) {
      ok = seq.expect(kCtx0, false, oid);
      if (ok) {
        after = Oid(DataUnit(oid.remaining(), oid.pos())).copy();
        ok = !after.empty() && after.size() <= kMaxTitle && after.valid();
      }
    }
    if (ok && seq.next_is(kCtx1)) ok = seq.expect_uint64(kCtx1, max) && max != 0;
    if (ok && seq.empty()) {
      r.kind = NsRequest::entries;
      r.title = after;
      r.page_max = max;
      return;
    }
    r.answer = invalid_argument(msg);
    return;
  }
  if (type == act_watch_) {
    // NULL, or nothing.
    if (msg.action_info.empty() || (msg.action_info.tag() == TAG_NULL && msg.action_info.contents().size() == 0)) {
      r.kind = NsRequest::watch;
      return;
    }
    r.answer = invalid_argument(msg);
    return;
  }
  if (type == act_set_) {
    if (read_set_arg(msg.action_info, r.title, r.vola, r.value))
      r.kind = NsRequest::set;
    else
      r.answer = code_answer(msg.invoke_id, true, NS_REFUSED);
    return;
  }
  if (type == act_add_) {
    if (read_set_arg(msg.action_info, r.title, r.vola, r.value))
      r.kind = NsRequest::add;
    else
      r.answer = add_answer(msg.invoke_id, NS_REFUSED);
    return;
  }
  if (type == act_delete_) {
    if (read_title_arg(msg.action_info, r.title))
      r.kind = NsRequest::remove;
    else
      r.answer = code_answer(msg.invoke_id, false, NS_REFUSED);
    return;
  }
  // The update action and any other: X.711 NoSuchAction ::= SEQUENCE { managedObjectClass,
  // actionType }.
  BerWriter w;
  w.bytes(type.encoding());
  w.bytes(msg.object_class.encoding()) && w.wrap(TAG_SEQ, 0);
  r.answer = error_answer(msg.invoke_id, CMIP_ERR_NO_SUCH_ACTION, w.finish());
}

void NsProtocol::read_get(const Message& msg, NsRequest& r) {
  // Another object's class or instance is answered as for an action.
  if (!addressed_to_object(msg, r)) return;
  r.kind = NsRequest::status;
  r.all_attributes = msg.attribute_ids.empty();
  // The codec has checked that every component is an AttributeId.
  Asn1Value id;
  if (!r.all_attributes && msg.attribute_ids.first_component(id)) {
    while (!id.empty()) {
      r.attribute_ids.push_back(id.encoding());
      if (!msg.attribute_ids.next_component(id, id)) break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

DataUnit NsProtocol::result(I32 invoke_id, const Asn1Value& action_type, BerWriter& w) {
  // [2] { INTEGER invokeId, SEQUENCE { INTEGER 7, SEQUENCE { class, instance, [6] {
  // actionType, [4] { reply } } } } }, written around the reply already in `w`.
  w.wrap(Asn1Tag(ASN1_CONTEXT, 4), 0) && w.bytes(action_type.encoding()) && w.wrap(Asn1Tag(ASN1_CONTEXT, 6), 0) &&
      w.bytes(oi_.encoding()) && w.bytes(oc_.encoding()) && w.wrap(TAG_SEQ, 0) &&
      w.integer(CMIP_OP_ACTION_CONFIRMED) && w.wrap(TAG_SEQ, 0) && w.integer(invoke_id) &&
      w.wrap(Asn1Tag(ASN1_CONTEXT, ROSE_RORS), 0);
  const bool fits = w.ok() && w.size() <= max_pdu_;
  DataUnit pdu = w.finish();
  if (pdu.empty()) return error_answer(invoke_id, CMIP_ERR_PROCESSING_FAILURE);
  // The client could not take it.
  if (!fits) return error_answer(invoke_id, CMIP_ERR_COMPLEXITY_LIMITATION);
  return pdu;
}

DataUnit NsProtocol::error_answer(I32 invoke_id, I32 error, const DataUnit& param) {
  // [3] { INTEGER invokeId, INTEGER errorValue, parameter OPTIONAL }. A parameter that would
  // make the error too large is left out (it is optional to the client, which reads none).
  BerWriter w(64 + param.size());
  if (!param.empty() && param.size() <= max_pdu_ / 2) w.bytes(param);
  w.integer(error) && w.integer(invoke_id) && w.wrap(Asn1Tag(ASN1_CONTEXT, ROSE_ROER), 0);
  ++counts_.errors;
  return w.finish();
}

DataUnit NsProtocol::invalid_argument(const Message& msg) {
  // X.711 InvalidArgumentValue ::= CHOICE { actionValue [0] IMPLICIT ActionInfo, ... },
  // ActionInfo ::= SEQUENCE { actionType, actionInfoArg [4] ANY OPTIONAL }.
  BerWriter w;
  if (!msg.action_info.empty()) w.bytes(msg.action_info.encoding()) && w.wrap(Asn1Tag(ASN1_CONTEXT, 4), 0);
  w.bytes(msg.action_type.encoding()) && w.wrap(kCtx0, 0);
  return error_answer(msg.invoke_id, CMIP_ERR_INVALID_ARGUMENT_VALUE, w.finish());
}

DataUnit NsProtocol::full(I32 invoke_id) {
  return reject(invoke_id, true, REJECT_INVOKE, INVOKE_RESOURCE_LIMITATION);
}

DataUnit NsProtocol::reject(I32 invoke_id, bool has_id, int problem_type, I32 problem) {
  // [4] { INTEGER invokeId | NULL, [problem_type] IMPLICIT INTEGER problem }.
  BerWriter w(16);
  w.integer(problem, Asn1Tag(ASN1_CONTEXT, static_cast<U32>(problem_type))) &&
      (has_id ? w.integer(invoke_id) : w.null()) && w.wrap(Asn1Tag(ASN1_CONTEXT, ROSE_RORJ), 0);
  ++counts_.rejects;
  return w.finish();
}

DataUnit NsProtocol::get_answer(I32 invoke_id, const Oid& title, const NsEntry* entry) {
  // [0] { SEQUENCE { OID, INTEGER, OCTET STRING } } when found, [2] NULL when not.
  BerWriter w(entry != nullptr ? 160 + title.size() + entry->value.size() : 128);
  if (entry == nullptr)
    w.null(kCtx2);
  else
    write_fields(w, TAG_SEQ, title, entry->vola, &entry->value) && w.wrap(kCtx0, 0);
  return result(invoke_id, act_get_, w);
}

DataUnit NsProtocol::list_answer(I32 invoke_id, const std::vector<NsStore::Index::const_iterator>& hits) {
  // [0] { SET { SEQUENCE { OID aet, INTEGER vola, OCTET STRING value } ... } }, in the order
  // given: written from the last.
  BerWriter w(256 + 64 * hits.size());
  for (auto it = hits.rbegin(); it != hits.rend() && w.ok() && w.size() <= max_pdu_; ++it)
    write_fields(w, TAG_SEQ, (*it)->first, (*it)->second.vola, &(*it)->second.value);
  if (w.size() > max_pdu_) return error_answer(invoke_id, CMIP_ERR_COMPLEXITY_LIMITATION);
  w.wrap(TAG_SET, 0) && w.wrap(kCtx0, 0);
  return result(invoke_id, act_list_, w);
}

DataUnit NsProtocol::list_unavailable(I32 invoke_id) {
  BerWriter w(128);
  w.null(kCtx1);
  return result(invoke_id, act_list_, w);
}

DataUnit NsProtocol::entries_page(I32 invoke_id, NsStore::Index::const_iterator from,
                                  NsStore::Index::const_iterator end, std::size_t limit) {
  // [0] { SET { SEQUENCE { OID aet, INTEGER vola, OCTET STRING value } ... }, BOOLEAN more }.
  // The page is measured before it is written: an entry takes at most its title and value and
  // 4 headers of at most 6 octets and an INTEGER of 4; the envelope (invoke, class, instance,
  // action type, the SET and BOOLEAN) stays within kEnvelope.
  const std::size_t budget = max_pdu_ - kEnvelope;
  std::size_t bytes = 0, n = 0;
  auto last = from;
  for (; last != end && n < limit; ++last, ++n) {
    const std::size_t cost = last->first.size() + last->second.value.size() + 4 * 6 + 4;
    if (cost > budget - bytes) break;
    bytes += cost;
  }
  if (n == 0 && from != end) return error_answer(invoke_id, CMIP_ERR_COMPLEXITY_LIMITATION);
  const Octet more = last != end ? 0xff : 0x00;
  BerWriter w(256 + bytes);
  w.primitive(TAG_BOOL, &more, 1);
  const std::size_t set_end = w.size();
  // Written from the last, as every constructed value is.
  for (auto it = last; it != from && w.ok();) {
    --it;
    write_fields(w, TAG_SEQ, it->first, it->second.vola, &it->second.value);
  }
  w.wrap(TAG_SET, set_end) && w.wrap(kCtx0, 0);
  return result(invoke_id, act_entries_, w);
}

DataUnit NsProtocol::entries_unavailable(I32 invoke_id) {
  BerWriter w(128);
  w.null(kCtx1);
  return result(invoke_id, act_entries_, w);
}

DataUnit NsProtocol::sync_answer(I32 invoke_id, bool in_step, std::uint64_t current, std::uint64_t session) {
  // [0] or [1] IMPLICIT SEQUENCE { INTEGER current, INTEGER session }, written back to front.
  BerWriter w(128);
  w.unsigned64(session) && w.unsigned64(current) && w.wrap(in_step ? kCtx0 : kCtx1, 0);
  return result(invoke_id, act_sync_, w);
}

DataUnit NsProtocol::watch_answer(I32 invoke_id) {
  BerWriter w(128);
  w.null();
  return result(invoke_id, act_watch_, w);
}

namespace {

// write_status_value: a figure as its attribute's value: INTEGER, GraphicString or
// GeneralizedTime.
bool write_status_value(BerWriter& w, const StatusField& f) {
  switch (f.attribute->kind) {
    case StatusAttribute::integer: return w.unsigned64(f.number);
    case StatusAttribute::text: return w.primitive(TAG_GRAPHSTR, f.text.data(), f.text.size());
    case StatusAttribute::time: return w.primitive(TAG_GENTIME, f.text.data(), f.text.size());
  }
  return false;
}

}  // namespace

DataUnit NsProtocol::status_answer(const NsRequest& r, const NsStatus& status) {
  const std::vector<StatusField> fields = status_fields(status);
  // The ids asked for, each with its field (null: not an attribute of the object).
  std::vector<std::pair<DataUnit, const StatusField*>> asked;
  bool unknown = false;
  if (r.all_attributes) {
    for (const StatusField& f : fields) {
      BerWriter id(32);
      id.primitive(kCtx0, status_attribute_id(f.attribute->arc));
      asked.emplace_back(id.finish(), &f);
    }
  } else {
    for (const DataUnit& id : r.attribute_ids) {
      // The global form [0] OID under the object's attribute arc; the local form names none.
      const StatusField* found = nullptr;
      BerCursor c(id), oid;
      unsigned arc = 0;
      if (c.expect(kCtx0, false, oid)) {
        const Oid dotted(id.fragment(static_cast<std::size_t>(oid.pos() - id.bytes()), oid.remaining()));
        if (status_arc(dotted, arc))
          for (const StatusField& f : fields)
            if (f.attribute->arc == arc) found = &f;
      }
      unknown = unknown || found == nullptr;
      asked.emplace_back(id, found);
    }
  }
  // Written back to front: [6] { SEQUENCE { id, value } ... } for a GetResult; for a
  // GetListError [6] { [1] { id, value } | [0] { ENUMERATED noSuchAttribute, id } ... }.
  BerWriter w(256 + 48 * asked.size());
  const std::size_t end = w.size();
  for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
    const std::size_t mark = w.size();
    if (it->second == nullptr) {
      w.bytes(it->first) && w.integer(CMIP_ERR_NO_SUCH_ATTRIBUTE, TAG_ENUM) && w.wrap(kCtx0, mark);
    } else {
      write_status_value(w, *it->second) && w.bytes(it->first) && w.wrap(unknown ? kCtx1 : TAG_SEQ, mark);
    }
  }
  w.wrap(Asn1Tag(ASN1_CONTEXT, 6), end) && w.bytes(oi_.encoding()) && w.bytes(oc_.encoding()) && w.wrap(TAG_SEQ, end);
  if (unknown) {
    // X.711 getListError: GetListError ::= SEQUENCE { class, instance, getInfoList [6] }.
    if (!w.ok() || w.size() > max_pdu_ / 2) return error_answer(r.invoke_id, CMIP_ERR_COMPLEXITY_LIMITATION);
    return error_answer(r.invoke_id, CMIP_ERR_GET_LIST_ERROR, w.finish());
  }
  w.integer(CMIP_OP_GET) && w.wrap(TAG_SEQ, end) && w.integer(r.invoke_id) &&
      w.wrap(Asn1Tag(ASN1_CONTEXT, ROSE_RORS), end);
  const bool fits = w.ok() && w.size() <= max_pdu_;
  DataUnit pdu = w.finish();
  if (pdu.empty()) return error_answer(r.invoke_id, CMIP_ERR_PROCESSING_FAILURE);
  if (!fits) return error_answer(r.invoke_id, CMIP_ERR_COMPLEXITY_LIMITATION);
  return pdu;
}

DataUnit NsProtocol::code_answer(I32 invoke_id, bool is_set, I32 code) {
  BerWriter w(128);
  w.integer(code);
  return result(invoke_id, is_set ? act_set_ : act_delete_, w);
}

DataUnit NsProtocol::add_answer(I32 invoke_id, I32 code) {
  BerWriter w(128);
  w.integer(code);
  return result(invoke_id, act_add_, w);
}

DataUnit NsProtocol::write_notification(const Oid& title, const NsSide& before, const NsSide& after,
                                        std::uint64_t revision, bool with_values) {
  // [1] { INTEGER invokeId, INTEGER 0, SEQUENCE { class, instance, [6] eventType, [8] { SET {
  // SEQUENCE { OID attribute, [1] { old }, [2] { new } }, [4] INTEGER revision } } } }: [1]
  // carries NULL for a creation, [2] NULL for a deletion, each with the vola of the side that
  // has an entry; the revision stands beside the change, as a notification identifier does
  // (X.721), where a reader of the change alone steps over it.
  const I32 old_vola = before.present ? before.vola : after.vola;
  const I32 new_vola = after.present ? after.vola : before.vola;
  const DataUnit* old_value = with_values && before.present ? &before.value : nullptr;
  const DataUnit* new_value = with_values && after.present ? &after.value : nullptr;
  BerWriter w(320 + 2 * title.size() + (old_value ? old_value->size() : 0) + (new_value ? new_value->size() : 0));
  w.unsigned64(revision, Asn1Tag(ASN1_CONTEXT, 4));
  const std::size_t seq_end = w.size();
  write_fields(w, kCtx2, title, new_vola, new_value) && write_fields(w, kCtx1, title, old_vola, old_value) &&
      w.primitive(TAG_OID, attribute_) && w.wrap(TAG_SEQ, seq_end) && w.wrap(TAG_SET, 0) &&
      w.wrap(Asn1Tag(ASN1_CONTEXT, 8), 0) && w.bytes(event_type_.encoding()) && w.bytes(oi_.encoding()) &&
      w.bytes(oc_.encoding()) && w.wrap(TAG_SEQ, 0) && w.integer(CMIP_OP_EVENT_REPORT) &&
      w.integer(next_event_id_) && w.wrap(Asn1Tag(ASN1_CONTEXT, ROSE_ROIV), 0);
  return w.finish();
}

DataUnit NsProtocol::notification(const Oid& title, const NsSide& before, const NsSide& after,
                                  std::uint64_t revision) {
  DataUnit pdu = write_notification(title, before, after, revision, true);
  // Too large with its values (an old value stored under a larger limit): without them the
  // clients drop their record and fetch the entry again.
  if (pdu.size() > max_pdu_) pdu = write_notification(title, before, after, revision, false);
  if (pdu.empty() || pdu.size() > max_pdu_) return DataUnit();
  next_event_id_ = next_event_id_ == 2147483647 ? 1 : next_event_id_ + 1;
  return pdu;
}
