// The CMIP PDU codec: ROSE APDUs (X.880) carrying X.711 CMIP arguments and
// results, read and written with Asn1Value.
#include <qxp/cmip_pdu.h>

#include <qxp/ber_writer.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kContext = ASN1_CONTEXT;

// The text is cut at 255 characters plus the terminator, so a long message is shortened rather
// than failing. The caller owns `ap` and must call va_end after this returns.
std::string vformat(const char* fmt, std::va_list ap) {
  char buf[256];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}

// Compares class and number only; whether the value is primitive or constructed is a separate test
// that callers make where it matters.
bool is_context(const Asn1Value& v, U32 number) { return v.tag() == Asn1Tag(kContext, number); }

// The CHOICE values that travel as they are. Each check says what is
// wrong, or returns null when the value is acceptable.

// ObjectClass ::= CHOICE { globalForm [0] IMPLICIT OID, localForm [1] IMPLICIT INTEGER }
const char* object_class_problem(const Asn1Value& v) {
  // `n` is scratch: decode_int is called to learn whether the contents read as an I32, and the
  // number itself is dropped.
  I32 n;
  if (v.empty()) return "missing object class";
  if (is_context(v, 0) && v.holds_oid()) return nullptr;
  if (is_context(v, 1) && !v.constructed() && v.decode_int(n)) return nullptr;
  return "object class is neither [0] OBJECT IDENTIFIER nor [1] INTEGER";
}

// ObjectInstance ::= CHOICE { distinguishedName [2] IMPLICIT RDNSequence,
//   nonSpecificForm [3] IMPLICIT OCTET STRING, localDistinguishedName [4] IMPLICIT RDNSequence }
const char* object_instance_problem(const Asn1Value& v) {
  if (v.empty()) return "missing object instance";
  // Only the constructed form is required here; the names inside the RDNSequence are not examined.
  if ((is_context(v, 2) || is_context(v, 4)) && v.constructed()) return nullptr;
  if (is_context(v, 3)) return nullptr;  // an OCTET STRING, primitive or constructed (X.690 8.7)
  return "object instance is not [2], [3] or [4]";
}

// ActionTypeId ::= CHOICE { globalForm [2] IMPLICIT OID, localForm [3] IMPLICIT INTEGER }
// EventTypeId (in EventReportArgument) ::= CHOICE { [6] IMPLICIT OID, [7] IMPLICIT INTEGER }
const char* type_id_problem(const Asn1Value& v, U32 global_tag, const char* what) {
  // The local form has the tag just after the global one: 2 gives [2] or [3] for actions, 6 gives
  // [6] or [7] for events. A missing value and a wrong one both yield the same text, `what`.
  I32 n;
  if (v.empty()) return what;
  if (is_context(v, global_tag) && v.holds_oid()) return nullptr;
  if (is_context(v, global_tag + 1) && !v.constructed() && v.decode_int(n)) return nullptr;
  return what;
}

const char* action_type_problem(const Asn1Value& v) {
  return type_id_problem(v, 2, "action type is neither [2] OBJECT IDENTIFIER nor [3] INTEGER");
}

const char* event_type_problem(const Asn1Value& v) {
  return type_id_problem(v, 6, "event type is neither [6] OBJECT IDENTIFIER nor [7] INTEGER");
}

// An [n] EXPLICIT ANY: a constructed [n] with exactly one component.
bool explicit_wrapper(const Asn1Value& v, U32 number) {
  // `c` is both the previous component and the result of the step, and a successful step that
  // leaves it empty means the end. So [8] {} fails at the first empty test, and [8] { a b } fails
  // at the last one because `c` then holds b.
  Asn1Value c;
  return is_context(v, number) && v.constructed() && v.first_component(c) && !c.empty() &&
         v.next_component(c, c) && c.empty();
}

// Looks at the tag and form only. The range is tested separately, so callers pair this with
// decode_int, which also refuses what does not fit an I32.
bool is_integer(const Asn1Value& v) { return v.tag() == TAG_INT && !v.constructed(); }

// AttributeId ::= CHOICE { globalForm [0] IMPLICIT OID, localForm [1] IMPLICIT INTEGER }
bool is_attribute_id(const Asn1Value& v) {
  I32 n;
  return (is_context(v, 0) && v.holds_oid()) || (is_context(v, 1) && !v.constructed() && v.decode_int(n));
}

// attribute_ids_problem: attributeIdList [12] IMPLICIT SET OF AttributeId (an empty SET asks for
// no attribute).
const char* attribute_ids_problem(const Asn1Value& v) {
  if (!is_context(v, 12) || !v.constructed()) return "attribute id list is not a constructed [12]";
  Asn1Value c;
  if (!v.first_component(c)) return "unreadable attribute id list";
  while (!c.empty()) {
    if (!is_attribute_id(c)) return "attribute id is neither [0] OBJECT IDENTIFIER nor [1] INTEGER";
    if (!v.next_component(c, c)) return "unreadable attribute id list";
  }
  return nullptr;
}

// attribute_list_problem: attributeList [6] IMPLICIT SET OF Attribute, Attribute ::= SEQUENCE {
// attributeId AttributeId, attributeValue ANY }.
const char* attribute_list_problem(const Asn1Value& v) {
  if (!is_context(v, 6) || !v.constructed()) return "attribute list is not a constructed [6]";
  const char* const shape = "attribute is not SEQUENCE { AttributeId, ANY }";
  Asn1Value a;
  if (!v.first_component(a)) return "unreadable attribute list";
  while (!a.empty()) {
    Asn1Value id, value, after;
    if (a.tag() != TAG_SEQ || !a.constructed() || !a.first_component(id) || !is_attribute_id(id)) return shape;
    if (!a.next_component(id, value) || value.empty() || !a.next_component(value, after) || !after.empty())
      return shape;
    if (!v.next_component(a, a)) return "unreadable attribute list";
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Encoding
//
// The PDU is written from its end towards its start into one buffer: each
// constructed value is written once, after its contents, when its length is
// known. The buffer is sized beforehand from the components the message
// gives plus room for every header and INTEGER the codec adds, so a PDU costs
// one allocation and every byte is copied once. The bytes are those of the
// DER writer (definite lengths in their minimal form).

// Room for what the codec adds: at most ten headers and four INTEGERs, each at most six
// octets (its tags are below 31, its lengths below 2^32).
constexpr std::size_t kAddedRoom = 128;

class Encoder {
 public:
  // `why` may be null; failures are then still returned but their text is dropped.
  explicit Encoder(std::string* why) : why_(why) {}

  // The result is false in all cases, so a caller can report and leave with one `return
  // fail(...)`.
  bool fail(const char* fmt, ...) QXP_PRINTF(2, 3) {
    if (why_ != nullptr) {
      std::va_list ap;
      va_start(ap, fmt);
      *why_ = vformat(fmt, ap);
      va_end(ap);
    }
    return false;
  }
  // The writer keeps a failed state without a cause, so one text serves for a failed allocation,
  // an excessive size and an empty value handed to value().
  bool no_memory() { return fail("cannot build the PDU (out of memory or too large)"); }

  // Turns a problem text into a result: null is true, anything else is recorded. The text goes
  // through "%s" so that it is never taken as a format itself.
  bool check(const char* problem) { return problem == nullptr || fail("%s", problem); }

  // The arguments and results, each written at the writer's position.
  bool action_argument(const Message& m) {
    // The checks come before the first byte is written, because value() copies encodings as they
    // are and would not notice a wrong tag.
    if (!check(object_class_problem(m.object_class)) || !check(object_instance_problem(m.object_instance)) ||
        !check(action_type_problem(m.action_type)))
      return false;
    const std::size_t end = w_.size();
    // action_info is the bare value, so its [4] wrapper is added here. The decoder strips it in
    // the same way.
    if (!m.action_info.empty()) {
      const std::size_t info_end = w_.size();
      if (!value(m.action_info) || !w_.wrap(Asn1Tag(kContext, 4), info_end)) return no_memory();
    }
    // `end` was taken before the optional information, so the [12] header covers both the type and
    // the information. The later SEQUENCE wrap uses the same mark and covers all of it: SEQUENCE {
    // class, instance, [12] { type, [4] { info } } }.
    return (value(m.action_type) && w_.wrap(Asn1Tag(kContext, 12), end) && value(m.object_instance) &&
            value(m.object_class) && w_.wrap(TAG_SEQ, end)) ||
           no_memory();
  }

  bool event_report_argument(const Message& m) {
    if (!check(object_class_problem(m.object_class)) || !check(object_instance_problem(m.object_instance)) ||
        !check(event_type_problem(m.event_type)))
      return false;
    // Unlike action_info, event_info carries its own [8] wrapper and is written unchanged, so the
    // wrapper has to be there already.
    if (!m.event_info.empty() && !explicit_wrapper(m.event_info, 8))
      return fail("event information is not an [8] value holding one component");
    const std::size_t end = w_.size();
    // The empty() test is needed because value() refuses an empty value, which would turn absent
    // information into an out-of-memory failure.
    return ((m.event_info.empty() || value(m.event_info)) && value(m.event_type) &&
            value(m.object_instance) && value(m.object_class) && w_.wrap(TAG_SEQ, end)) ||
           no_memory();
  }

  // GetArgument: class, instance and, when the message names attributes, attributeIdList.
  bool get_argument(const Message& m) {
    if (!check(object_class_problem(m.object_class)) || !check(object_instance_problem(m.object_instance)))
      return false;
    if (!m.attribute_ids.empty() && !check(attribute_ids_problem(m.attribute_ids))) return false;
    const std::size_t end = w_.size();
    return ((m.attribute_ids.empty() || value(m.attribute_ids)) && value(m.object_instance) &&
            value(m.object_class) && w_.wrap(TAG_SEQ, end)) ||
           no_memory();
  }

  // GetResult: class and instance when set, attributeList when set.
  bool get_result(const Message& m) {
    if (!m.object_class.empty() && !check(object_class_problem(m.object_class))) return false;
    if (!m.object_instance.empty() && !check(object_instance_problem(m.object_instance))) return false;
    if (!m.attributes.empty() && !check(attribute_list_problem(m.attributes))) return false;
    const std::size_t end = w_.size();
    return ((m.attributes.empty() || value(m.attributes)) && (m.object_instance.empty() || value(m.object_instance)) &&
            (m.object_class.empty() || value(m.object_class)) && w_.wrap(TAG_SEQ, end)) ||
           no_memory();
  }

  bool action_result(const Message& m) {
    // Class and instance are optional in a result, so they are checked only when given. The action
    // type matters only beside a reply; without reply_info it is neither checked nor written.
    if (!m.object_class.empty() && !check(object_class_problem(m.object_class))) return false;
    if (!m.object_instance.empty() && !check(object_instance_problem(m.object_instance))) return false;
    if (!m.reply_info.empty() && !check(action_type_problem(m.action_type))) return false;
    const std::size_t end = w_.size();
    if (!m.reply_info.empty()) {
      // One mark serves two wraps: [4] is closed over the reply information alone, then the type
      // is written in front and [6] is closed over both.
      const std::size_t reply_end = w_.size();
      if (!value(m.reply_info) || !w_.wrap(Asn1Tag(kContext, 4), reply_end) || !value(m.action_type) ||
          !w_.wrap(Asn1Tag(kContext, 6), reply_end))
        return no_memory();
    }
    return ((m.object_instance.empty() || value(m.object_instance)) &&
            (m.object_class.empty() || value(m.object_class)) && w_.wrap(TAG_SEQ, end)) ||
           no_memory();
  }

  bool encode(const Message& m, DataUnit& pdu) {
    std::size_t given = 0;
    for (const Asn1Value* v : {&m.object_class, &m.object_instance, &m.action_type, &m.action_info, &m.reply_info,
                               &m.event_type, &m.event_info, &m.error_info, &m.attribute_ids, &m.attributes})
      given += v->encoding().size();
    if (given > BerWriter::kMaxSize) return no_memory();
    w_ = BerWriter(given + kAddedRoom);
    const std::size_t end = w_.size();
    bool ok = false;
    switch (m.kind) {
      case MK_REQUEST: {
        I32 op;
        if (m.type == MT_ACTION) {
          op = m.unconfirmed == 1 ? CMIP_OP_ACTION : CMIP_OP_ACTION_CONFIRMED;
          if (!action_argument(m)) return false;
        } else if (m.type == MT_EVENT_REPORT) {
          op = m.unconfirmed == 1 ? CMIP_OP_EVENT_REPORT : CMIP_OP_EVENT_REPORT_CONFIRMED;
          if (!event_report_argument(m)) return false;
        } else if (m.type == MT_GET) {
          // X.711 has no unconfirmed M-GET: a get that wants no answer is a mistake of the caller.
          if (m.unconfirmed == 1) return fail("an M-GET is always confirmed");
          op = CMIP_OP_GET;
          if (!get_argument(m)) return false;
        } else {
          return fail("cannot carry a request of message type %d", static_cast<int>(m.type));
        }
        ok = w_.integer(op) && w_.integer(m.invoke_id) && w_.wrap(Asn1Tag(kContext, ROSE_ROIV), end);
        break;
      }
      case MK_RESULT:
        if (m.type == MT_ACTION || m.type == MT_GET) {  // otherwise a bare result
          if (m.type == MT_ACTION ? !action_result(m) : !get_result(m)) return false;
          if (!w_.integer(m.type == MT_ACTION ? CMIP_OP_ACTION_CONFIRMED : CMIP_OP_GET) || !w_.wrap(TAG_SEQ, end))
            return no_memory();
        }
        ok = w_.integer(m.invoke_id) && w_.wrap(Asn1Tag(kContext, ROSE_RORS), end);
        break;
      case MK_ERROR:
        ok = (m.error_info.empty() || value(m.error_info)) && w_.integer(m.error_code) &&
             w_.integer(m.invoke_id) && w_.wrap(Asn1Tag(kContext, ROSE_ROER), end);
        break;
      case MK_REJECT:
        if (m.problem_type < REJECT_GENERAL || m.problem_type > REJECT_RETURN_ERROR)
          return fail("reject problem type %d is not 0 to 3", static_cast<int>(m.problem_type));
        ok = w_.integer(m.error_code, Asn1Tag(kContext, static_cast<U32>(m.problem_type))) &&
             (m.invoke_id_absent == 1 ? w_.null() : w_.integer(m.invoke_id)) &&
             w_.wrap(Asn1Tag(kContext, ROSE_RORJ), end);
        break;
      default:
        return fail("cannot carry a message of kind %d", static_cast<int>(m.kind));
    }
    if (!ok) return no_memory();
    pdu = w_.finish();
    return !pdu.empty() || no_memory();
  }

 private:
  // value: a value the message gives, already encoded.
  bool value(const Asn1Value& v) { return !v.empty() && w_.bytes(v.encoding()); }

  // Borrowed from the caller, possibly null.
  std::string* why_;
  BerWriter w_;
};

// ---------------------------------------------------------------------------
// Decoding

// Items: steps through the components of a constructed value that
// check_tree has accepted (a step cannot meet an unreadable encoding; a
// failing one is still taken as the end, and the caller's structure checks
// then fail).
class Items {
 public:
  // Keeps a reference to `v`, which must outlive this object. A primitive value is treated as
  // having no components, so done() is true at once.
  explicit Items(const Asn1Value& v) : v_(v) {
    if (!v_.constructed() || !v_.first_component(cur_)) cur_.clear();
  }
  // The reference is to the slot that next() overwrites; a component needed after the step must be
  // copied first.
  const Asn1Value& cur() const { return cur_; }
  bool done() const { return cur_.empty(); }
  void next() {
    if (!v_.next_component(cur_, cur_)) cur_.clear();
  }

 private:
  const Asn1Value& v_;
  Asn1Value cur_;
};

class Decoder {
 public:
  // `e` must not be null, as fail() and invoke_id() write through it without a test.
  Decoder(CmipDecodeError* e, Message& m) : e_(e), m_(m) {}

  // Sets problem and text but leaves the invoke id fields alone, so an id read earlier remains
  // available for the reject.
  bool fail(int problem_type, I32 problem, const char* fmt, ...) QXP_PRINTF(4, 5) {
    e_->problem_type = problem_type;
    e_->problem = problem;
    std::va_list ap;
    va_start(ap, fmt);
    e_->reason = vformat(fmt, ap);
    va_end(ap);
    return false;
  }
  // Structural faults of the APDU itself (X.880 general problems).
  bool mistyped(const char* what) { return fail(REJECT_GENERAL, GENERAL_MISTYPED_APDU, "%s", what); }

  // Records the id in the error as well as the message, so that a later failure can be answered
  // under that id. If the id itself is unreadable, has_invoke_id stays false and the reject
  // carries NULL.
  bool invoke_id(Items& it) {
    I32 id;
    if (!is_integer(it.cur()) || !it.cur().decode_int(id)) {
      return mistyped(it.done() ? "missing invoke id" : "invoke id is not a 32-bit INTEGER");
    }
    m_.invoke_id = id;
    e_->has_invoke_id = true;
    e_->invoke_id = id;
    it.next();
    return true;
  }

  bool roiv(const Asn1Value& apdu) {
    Items it(apdu);
    if (!invoke_id(it)) return false;
    if (is_context(it.cur(), 0)) {
      I32 linked;
      if (it.cur().constructed() || !it.cur().decode_int(linked)) return mistyped("linked id is not an INTEGER");
      it.next();
    }
    I32 op;
    if (!is_integer(it.cur()) || !it.cur().decode_int(op)) {
      return mistyped(it.done() ? "missing operation value" : "operation value is not an INTEGER");
    }
    it.next();
    Asn1Value arg = it.cur();
    it.next();
    if (!it.done()) return mistyped("component after the argument of an invoke");
    m_.kind = MK_REQUEST;
    switch (op) {
      case CMIP_OP_ACTION:
      case CMIP_OP_ACTION_CONFIRMED:
        m_.type = MT_ACTION;
        m_.unconfirmed = op == CMIP_OP_ACTION ? 1 : 0;
        return action_argument(arg);
      case CMIP_OP_EVENT_REPORT:
      case CMIP_OP_EVENT_REPORT_CONFIRMED:
        m_.type = MT_EVENT_REPORT;
        m_.unconfirmed = op == CMIP_OP_EVENT_REPORT ? 1 : 0;
        return event_report_argument(arg);
      case CMIP_OP_GET:
        m_.type = MT_GET;
        return get_argument(arg);
      default:
        return fail(REJECT_INVOKE, INVOKE_UNRECOGNIZED_OPERATION, "unsupported operation %d", static_cast<int>(op));
    }
  }

  bool bad_argument(const char* what) { return fail(REJECT_INVOKE, INVOKE_MISTYPED_ARGUMENT, "%s", what); }

  // managed_object: the object class and instance that begin an argument, into the message;
  // `it` is left after them.
  bool managed_object(Items& it) {
    // Both components are mandatory in an argument, while managed_result lets either be absent.
    const char* p = object_class_problem(it.cur());
    if (p != nullptr) return bad_argument(p);
    m_.object_class = it.cur();
    it.next();
    if ((p = object_instance_problem(it.cur())) != nullptr) return bad_argument(p);
    m_.object_instance = it.cur();
    it.next();
    return true;
  }

  bool action_argument(const Asn1Value& arg) {
    if (arg.empty()) return bad_argument("missing action argument");
    if (arg.tag() != TAG_SEQ || !arg.constructed()) return bad_argument("action argument is not a SEQUENCE");
    Items it(arg);
    if (!managed_object(it) || !selection(it)) return false;
    const char* p;
    const Asn1Value info = it.cur();
    if (!is_context(info, 12) || !info.constructed()) return bad_argument("missing action information [12]");
    it.next();
    if (!it.done()) return bad_argument("component after the action information");
    Items in(info);
    if ((p = action_type_problem(in.cur())) != nullptr) return bad_argument(p);
    m_.action_type = in.cur();
    in.next();
    if (!in.done()) {
      if (!explicit_wrapper(in.cur(), 4)) return bad_argument("action information argument is not [4] { ANY }");
      if (!in.cur().first_component(m_.action_info)) return bad_argument("unreadable action information");
      in.next();
    }
    if (!in.done()) return bad_argument("component after the action information argument");
    return true;
  }

  // selection: accessControl [5], synchronization [6], scope [7] and filter [8] to [11] (one
  // CMISFilter choice), each optional, in that order, after the object of an action or a get:
  // accepted and not kept; `it` is left after them.
  bool selection(Items& it) {
    U32 last = 4;
    while (!it.done() && it.cur().tag().aclass == kContext && it.cur().tag().number >= 5 &&
           it.cur().tag().number <= 11 && it.cur().tag().number > last) {
      const U32 n = it.cur().tag().number;
      I32 sync;
      if (n == 6 && (it.cur().constructed() || !it.cur().decode_enum(sync)))
        return bad_argument("synchronization is not an ENUMERATED");
      last = n >= 8 ? 11 : n;
      it.next();
    }
    return true;
  }

  // GetArgument: the object, the selection, and attributeIdList [12] when given.
  bool get_argument(const Asn1Value& arg) {
    if (arg.empty()) return bad_argument("missing get argument");
    if (arg.tag() != TAG_SEQ || !arg.constructed()) return bad_argument("get argument is not a SEQUENCE");
    Items it(arg);
    if (!managed_object(it) || !selection(it)) return false;
    if (!it.done()) {
      const char* p = attribute_ids_problem(it.cur());
      if (p != nullptr) return bad_argument(p);
      m_.attribute_ids = it.cur();
      it.next();
    }
    if (!it.done()) return bad_argument("component after the attribute id list");
    return true;
  }

  bool event_report_argument(const Asn1Value& arg) {
    if (arg.empty()) return bad_argument("missing event report argument");
    if (arg.tag() != TAG_SEQ || !arg.constructed()) return bad_argument("event report argument is not a SEQUENCE");
    Items it(arg);
    if (!managed_object(it)) return false;
    const char* p;
    if (is_context(it.cur(), 5)) it.next();  // eventTime: accepted, not kept
    if ((p = event_type_problem(it.cur())) != nullptr) return bad_argument(p);
    m_.event_type = it.cur();
    it.next();
    if (!it.done()) {
      if (!explicit_wrapper(it.cur(), 8)) return bad_argument("event information is not [8] { ANY }");
      // Stored with its [8] wrapper, which is the form event_report_argument of the encoder
      // demands.
      m_.event_info = it.cur();
      it.next();
    }
    if (!it.done()) return bad_argument("component after the event information");
    return true;
  }

  bool bad_result(const char* what) { return fail(REJECT_RETURN_RESULT, RESULT_MISTYPED_RESULT, "%s", what); }

  bool rors(const Asn1Value& apdu) {
    Items it(apdu);
    if (!invoke_id(it)) return false;
    m_.kind = MK_RESULT;
    if (it.done()) return true;  // a bare result
    const Asn1Value body = it.cur();
    it.next();
    if (!it.done()) return mistyped("component after the result");
    if (body.tag() != TAG_SEQ || !body.constructed()) return bad_result("result is not a SEQUENCE");
    Items b(body);
    I32 op;
    if (!is_integer(b.cur()) || !b.cur().decode_int(op)) return bad_result("result without an operation value");
    b.next();
    const Asn1Value res = b.cur();
    if (res.empty()) return bad_result("result without its value");
    b.next();
    if (!b.done()) return bad_result("component after the result value");
    if (op == CMIP_OP_ACTION_CONFIRMED) {
      m_.type = MT_ACTION;
      return managed_result(res, true);
    }
    if (op == CMIP_OP_EVENT_REPORT_CONFIRMED) {
      m_.type = MT_EVENT_REPORT;
      return managed_result(res, false);
    }
    if (op == CMIP_OP_GET) {
      m_.type = MT_GET;
      return managed_result(res, false, true);
    }
    return bad_result("result of an operation that has none");
  }

  // managed_result: ActionResult (`action`), GetResult (`get`) or EventReportResult; all are
  // SEQUENCE { class OPTIONAL, instance OPTIONAL, [5] time OPTIONAL, [6] reply OPTIONAL }. The
  // action's reply and the get's attribute list are kept.
  bool managed_result(const Asn1Value& res, bool action, bool get = false) {
    if (res.tag() != TAG_SEQ || !res.constructed()) return bad_result("managed object result is not a SEQUENCE");
    Items it(res);
    const Asn1Value& c = it.cur();
    if (is_context(c, 0) || is_context(c, 1)) {
      const char* p = object_class_problem(c);
      if (p != nullptr) return bad_result(p);
      m_.object_class = c;
      it.next();
    }
    if (is_context(it.cur(), 2) || is_context(it.cur(), 3) || is_context(it.cur(), 4)) {
      const char* p = object_instance_problem(it.cur());
      if (p != nullptr) return bad_result(p);
      m_.object_instance = it.cur();
      it.next();
    }
    if (is_context(it.cur(), 5)) it.next();  // currentTime: accepted, not kept
    if (is_context(it.cur(), 6)) {
      if (!it.cur().constructed()) return bad_result("reply [6] is not constructed");
      if (action && !action_reply(it.cur())) return false;
      if (get) {
        const char* p = attribute_list_problem(it.cur());
        if (p != nullptr) return bad_result(p);
        m_.attributes = it.cur();
      }
      it.next();
    }
    if (!it.done()) return bad_result("unexpected component in a managed object result");
    return true;
  }

  // actionReply [6] IMPLICIT SEQUENCE { actionType, actionReplyInfo [4] EXPLICIT ANY }
  bool action_reply(const Asn1Value& reply) {
    Items it(reply);
    const char* p = action_type_problem(it.cur());
    if (p != nullptr) return bad_result(p);
    m_.action_type = it.cur();
    it.next();
    // Type and information are both required in a reply. The [4] wrapper is removed as for
    // action_info, and the encoder puts it back.
    if (!explicit_wrapper(it.cur(), 4)) return bad_result("action reply information is not [4] { ANY }");
    if (!it.cur().first_component(m_.reply_info)) return bad_result("unreadable action reply information");
    it.next();
    if (!it.done()) return bad_result("component after the action reply information");
    return true;
  }

  bool roer(const Asn1Value& apdu) {
    Items it(apdu);
    if (!invoke_id(it)) return false;
    I32 code;
    if (!is_integer(it.cur()) || !it.cur().decode_int(code))
      return fail(REJECT_RETURN_ERROR, ERROR_UNRECOGNIZED_ERROR, "error value missing or not an INTEGER");
    it.next();
    m_.kind = MK_ERROR;
    m_.error_code = code;
    if (!it.done()) {
      // The parameter is kept whole whatever its tag, because its type depends on the error value.
      m_.error_info = it.cur();
      it.next();
    }
    if (!it.done()) return mistyped("component after the error parameter");
    return true;
  }

  bool rorj(const Asn1Value& apdu) {
    Items it(apdu);
    // A reject is never answered with a reject: every failure below leaves
    // problem_type at -1.
    I32 id = 0;
    // invoke_id() is not used here: it would refuse NULL and record a general problem that
    // cmip_reject_for turns into a reject.
    if (it.cur().tag() == TAG_NULL && it.cur().decode_null()) {
      m_.invoke_id_absent = 1;
    } else if (is_integer(it.cur()) && it.cur().decode_int(id)) {
      m_.invoke_id = id;
      e_->has_invoke_id = true;
      e_->invoke_id = id;
    } else {
      return fail(-1, 0, "reject invoke id is neither INTEGER nor NULL");
    }
    it.next();
    const Asn1Value& p = it.cur();
    I32 problem;
    // The tag number is unsigned, so the upper bound alone limits it to 0 to 3.
    if (p.tag().aclass != kContext || p.tag().number > REJECT_RETURN_ERROR || p.constructed() ||
        !p.decode_int(problem))
      return fail(-1, 0, "reject problem is not [0] to [3] INTEGER");
    m_.kind = MK_REJECT;
    // The tag number gives the problem type and the contents give the problem, mirroring the
    // encoder. `p` refers to the iterator's slot, so both are stored before the step.
    m_.problem_type = static_cast<I32>(p.tag().number);
    m_.error_code = problem;
    it.next();
    if (!it.done()) return fail(-1, 0, "component after the reject problem");
    return true;
  }

 private:
  // Both are borrowed; cmip_decode creates the message and deletes it when decoding fails.
  CmipDecodeError* e_;
  Message& m_;
};

}  // namespace

// Returns false with the reason in `*why` when a pointer is given.
bool cmip_encode(const Message& msg, DataUnit& pdu, std::string* why) {
  Encoder enc(why);
  return enc.encode(msg, pdu);
}

// On success `msg` receives a new message that the caller must release with
// Message::delete_message; on failure `msg` is not touched. `why` may be null.
bool cmip_decode(const DataUnit& pdu, Message*& msg, CmipDecodeError* why, const CmipLimits& limits) {
  CmipDecodeError local;
  // A local record stands in for a null `why`, so the code below and the Decoder can write to it
  // without tests.
  CmipDecodeError& e = why != nullptr ? *why : local;
  e = CmipDecodeError();
  auto general = [&e](I32 problem, std::string reason) {
    e.problem_type = REJECT_GENERAL;
    e.problem = problem;
    e.reason = std::move(reason);
    return false;
  };
  // Checked before parsing, so an oversized PDU costs no decoding work. The same limit is then
  // passed on as the largest size of a value.
  if (pdu.size() > limits.max_pdu) {
    return general(GENERAL_BADLY_STRUCTURED_APDU, "PDU of " + std::to_string(pdu.size()) +
                                                      " bytes exceeds the limit of " +
                                                      std::to_string(limits.max_pdu));
  }
  Asn1Limits al;
  al.max_depth = limits.max_depth;
  al.max_size = limits.max_pdu;
  Asn1Value apdu;
  Asn1Error ae = Asn1Error::none;
  if (!Asn1Value::parse(pdu, apdu, &ae, al)) {
    return general(GENERAL_BADLY_STRUCTURED_APDU, std::string("unreadable PDU: ") + asn1_error_text(ae));
  }
  const Asn1Tag t = apdu.tag();
  if (t.aclass != kContext || t.number < ROSE_ROIV || t.number > ROSE_RORJ || !apdu.constructed()) {
    return general(GENERAL_UNRECOGNIZED_APDU, "not a ROSE APDU (outer tag is not [1] to [4] constructed)");
  }
  // Noted before the contents are examined, so that a later failure still tells which kind of APDU
  // it concerns.
  e.apdu = static_cast<int>(t.number);
  Message* m = Message::new_message(MT_NONE);
  if (m == nullptr) return general(GENERAL_BADLY_STRUCTURED_APDU, "out of memory");
  // Must succeed before the Decoder runs: Items takes a failed step for the end of the components,
  // so an unreadable component could otherwise pass for an absent one. The message exists already
  // and has to be deleted on this path.
  if (!apdu.readable(&ae)) {
    Message::delete_message(m);
    return general(GENERAL_BADLY_STRUCTURED_APDU, std::string("unreadable value inside the PDU: ") +
                                                      asn1_error_text(ae));
  }
  Decoder d(&e, *m);
  bool ok = false;
  switch (t.number) {
    case ROSE_ROIV: ok = d.roiv(apdu); break;
    case ROSE_RORS: ok = d.rors(apdu); break;
    case ROSE_ROER: ok = d.roer(apdu); break;
    // Only ROSE_RORJ can arrive here, as the outer tag was limited to the four APDU tags above.
    default: ok = d.rorj(apdu); break;
  }
  if (!ok) {
    Message::delete_message(m);
    return false;
  }
  // The Decoder records the invoke id in the error even when it succeeds; clearing the record
  // leaves just the APDU kind.
  e = CmipDecodeError();
  e.apdu = static_cast<int>(t.number);
  msg = m;
  return true;
}

// Builds the reject that answers a failed decode; the caller owns it. Null means either that no
// reject is to be sent, as for the -1 that rorj() records, or that memory ran out.
Message* cmip_reject_for(const CmipDecodeError& e) {
  if (e.problem_type < REJECT_GENERAL || e.problem_type > REJECT_RETURN_ERROR) return nullptr;
  Message* m = Message::new_message(MT_NONE);
  if (m == nullptr) return nullptr;
  m->kind = MK_REJECT;
  m->problem_type = e.problem_type;
  // A reject keeps its problem in error_code, the field the encoder writes under the problem
  // type's tag.
  m->error_code = e.problem;
  if (e.has_invoke_id) {
    m->invoke_id = e.invoke_id;
  } else {
    // No id could be read from the failed APDU, so the reject is marked to carry NULL in its
    // place.
    m->invoke_id_absent = 1;
  }
  return m;
}

// Accepts any number, including one from an error record whose outer tag was not recognised. The
// strings are static and must not be freed.
const char* cmip_apdu_name(int apdu) {
  switch (apdu) {
    case ROSE_ROIV: return "ROIV";
    case ROSE_RORS: return "RORS";
    case ROSE_ROER: return "ROER";
    case ROSE_RORJ: return "RORJ";
    default: return "unknown";
  }
}
