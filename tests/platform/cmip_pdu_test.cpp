// The CMIP PDU codec: what it writes is read back by an independent decoder
// (libtasn1, from an ASN.1 module of the subset carried), fixed vectors in
// both directions, optional components it must accept, and a table of
// hostile input it must refuse with the right reason and reject advice.
//
// The hex vectors were worked out with pyasn1 and checked with
// `openssl asn1parse -inform DER -i`, never with the encoder under test.
#include <qxp/cmip_pdu.h>

#include <gtest/gtest.h>

#include "common/hex_values.h"
#include "common/ns_messages.h"

#include <libtasn1.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The dotted prefix is repeated in the hex vectors as the content bytes 2b 06 01 04 01 86 8c 4d 02
// 02 02 14. The arc 99917 splits in base 128 into 6, 12, 77, hence 86 8c 4d. Changing this
// constant therefore means changing the vectors with it; the suffixes .3.1, .7.1 and .9.1 add
// 0301, 0701 and 0901.
const char kNs[] = "1.3.6.1.4.1.99917.2.2.2.20";

// The context tag takes the place of the universal OID tag instead of wrapping it, so number 0
// gives a value starting 80, 2 gives 82 and 6 gives 86. The checks are EXPECT rather than ASSERT
// because gtest's ASSERT macros need a function that returns void.
Asn1Value tagged_oid(U32 number, const std::string& dotted) {
  Asn1Value v;
  EXPECT_TRUE(v.encode_oid(Asn1Tag(ASN1_CONTEXT, number), Oid(dotted.c_str())));
  return v;
}

// The values the name-service library sends: object class [0] OID, object
// instance [2] { SET { SEQUENCE { OID, GraphicString } } }, action type [2] OID.
Asn1Value ns_class() { return tagged_oid(0, std::string(kNs) + ".3.1"); }
// Written as raw bytes so that the expected instance does not depend on the value builder. The
// lengths nest: the OID takes 2 + 14 bytes and the string 2 + 13, together 31 (1f); the SET holds
// 33 (21) and the [2] holds 35 (23).
Asn1Value ns_instance() {
  return Ber("a2233121301f060e2b06010401868c4d020202140701190d71785f6e616d65736572766572");
}
Asn1Value ns_action(int n) { return tagged_oid(2, std::string(kNs) + ".9." + std::to_string(n)); }
// For "1.2.3" this yields 30 04 06 02 2a 03, the bytes that follow a406 at the end of the action
// invoke vector.
Asn1Value seq_of_oid(const char* dotted) {
  Asn1Value s, o;
  EXPECT_TRUE(o.encode_oid(TAG_OID, Oid(dotted)));
  EXPECT_TRUE(s.start_construct(TAG_SEQ));
  EXPECT_TRUE(s.add_component(o));
  return s;
}

// Builds a complete, encodable action request that other tests then alter. An unconfirmed value of
// 0 is expected on the wire as operation 7 and 1 as operation 6. The action information is held
// bare here; the [4] around it belongs to the PDU and not to the message field.
MessagePtr action_request(I32 id, I32 unconfirmed) {
  MessagePtr m = MakeMessage(MK_REQUEST, MT_ACTION, id);
  m->unconfirmed = unconfirmed;
  m->object_class = ns_class();
  m->object_instance = ns_instance();
  m->action_type = ns_action(1);
  m->action_info = seq_of_oid("1.2.3");
  return m;
}

// Unlike action_info, event_info holds its own context tag: the field is the whole [8] value. An
// unconfirmed value of 1 is expected as operation 0, and 0 as operation 1.
MessagePtr event_report(I32 id, I32 unconfirmed) {
  MessagePtr m = MakeMessage(MK_REQUEST, MT_EVENT_REPORT, id);
  m->unconfirmed = unconfirmed;
  m->object_class = ns_class();
  m->object_instance = ns_instance();
  m->event_type = tagged_oid(6, "2.9.3.2.10.1");
  m->event_info = Ber("a80731053003 06012a");  // [8] { SET { SEQUENCE { OID 1.2 } } }
  return m;
}

// The [0] in reply_info is part of the reply itself. On the wire the [4] of the action reply goes
// around it, so the vector shows a40e followed by these 14 bytes.
MessagePtr action_result(I32 id) {
  MessagePtr m = MakeMessage(MK_RESULT, MT_ACTION, id);
  m->object_class = ns_class();
  m->object_instance = ns_instance();
  m->action_type = ns_action(1);
  m->reply_info = Ber("a00c300a06022a030201000401ab");  // [0] { SEQUENCE { OID 1.2.3, INTEGER 0, OCTET STRING } }
  return m;
}

void expect_same_message(const Message& a, const Message& b) {
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.invoke_id, b.invoke_id);
  EXPECT_EQ(a.unconfirmed, b.unconfirmed);
  EXPECT_EQ(a.object_class, b.object_class);
  EXPECT_EQ(a.object_instance, b.object_instance);
  EXPECT_EQ(a.action_type, b.action_type);
  EXPECT_EQ(a.action_info, b.action_info);
  EXPECT_EQ(a.reply_info, b.reply_info);
  EXPECT_EQ(a.event_type, b.event_type);
  EXPECT_EQ(a.event_info, b.event_info);
  EXPECT_EQ(a.error_code, b.error_code);
  EXPECT_EQ(a.error_info, b.error_info);
  EXPECT_EQ(a.problem_type, b.problem_type);
  EXPECT_EQ(a.invoke_id_absent, b.invoke_id_absent);
  EXPECT_EQ(a.attribute_ids, b.attribute_ids);
  EXPECT_EQ(a.attributes, b.attributes);
}

// An M-GET of the name-service object asking for attribute ...20.8.10 and the local attribute
// 2, and its result: [6] { SEQUENCE { [1] 2, INTEGER 12 }, SEQUENCE { [0] ...20.8.10,
// GraphicString "0.1.0" } }.
const char kGetIds[] = "ac13800e2b06010401868c4d02020214080a810102";
const char kGetAttributes[] = "a621300681010202010c3017800e2b06010401868c4d02020214080a1905302e312e30";

MessagePtr get_request(I32 id, bool with_ids) {
  MessagePtr m = MakeMessage(MK_REQUEST, MT_GET, id);
  m->object_class = ns_class();
  m->object_instance = ns_instance();
  if (with_ids) m->attribute_ids = Ber(kGetIds);
  return m;
}

MessagePtr get_result(I32 id) {
  MessagePtr m = MakeMessage(MK_RESULT, MT_GET, id);
  m->object_class = ns_class();
  m->object_instance = ns_instance();
  m->attributes = Ber(kGetAttributes);
  return m;
}

// ---------------------------------------------------------------------------
// The independent decoder

const char kModule[] =
    "Cmip DEFINITIONS IMPLICIT TAGS ::= BEGIN\n"
    "ROSEapdus ::= CHOICE { roiv [1] ROIV, rors [2] RORS, roer [3] ROER, rorj [4] RORJ }\n"
    "ROIV ::= SEQUENCE { invokeID INTEGER, linkedID [0] INTEGER OPTIONAL, operation INTEGER,\n"
    "                    argument ANY OPTIONAL }\n"
    "RORS ::= SEQUENCE { invokeID INTEGER, result SEQUENCE { operation INTEGER, result ANY } OPTIONAL }\n"
    "ROER ::= SEQUENCE { invokeID INTEGER, errorValue INTEGER, parameter ANY OPTIONAL }\n"
    "RORJ ::= SEQUENCE { invokeID CHOICE { present INTEGER, absent NULL },\n"
    "                    problem CHOICE { general [0] INTEGER, invoke [1] INTEGER,\n"
    "                                     returnResult [2] INTEGER, returnError [3] INTEGER } }\n"
    "ObjectClass ::= CHOICE { globalForm [0] OBJECT IDENTIFIER, localForm [1] INTEGER }\n"
    "ObjectInstance ::= CHOICE { distinguishedName [2] RDNSequence, nonSpecificForm [3] OCTET STRING,\n"
    "                            localDistinguishedName [4] RDNSequence }\n"
    "RDNSequence ::= SEQUENCE OF RelativeDistinguishedName\n"
    "RelativeDistinguishedName ::= SET OF AttributeValueAssertion\n"
    "AttributeValueAssertion ::= SEQUENCE { attributeType OBJECT IDENTIFIER, attributeValue ANY }\n"
    "ActionTypeId ::= CHOICE { globalForm [2] OBJECT IDENTIFIER, localForm [3] INTEGER }\n"
    "ActionArgument ::= SEQUENCE { baseManagedObjectClass ObjectClass,\n"
    "    baseManagedObjectInstance ObjectInstance,\n"
    "    actionInfo [12] SEQUENCE { actionType ActionTypeId, actionInfoArg [4] EXPLICIT ANY OPTIONAL } }\n"
    "ActionResult ::= SEQUENCE { managedObjectClass ObjectClass OPTIONAL,\n"
    "    managedObjectInstance ObjectInstance OPTIONAL, currentTime [5] GeneralizedTime OPTIONAL,\n"
    "    actionReply [6] SEQUENCE { actionType ActionTypeId, actionReplyInfo [4] EXPLICIT ANY } OPTIONAL }\n"
    "AttributeId ::= CHOICE { globalForm [0] OBJECT IDENTIFIER, localForm [1] INTEGER }\n"
    "Attribute ::= SEQUENCE { attributeId AttributeId, attributeValue ANY }\n"
    "GetArgument ::= SEQUENCE { baseManagedObjectClass ObjectClass,\n"
    "    baseManagedObjectInstance ObjectInstance,\n"
    "    attributeIdList [12] SET OF AttributeId OPTIONAL }\n"
    "GetResult ::= SEQUENCE { managedObjectClass ObjectClass OPTIONAL,\n"
    "    managedObjectInstance ObjectInstance OPTIONAL, currentTime [5] GeneralizedTime OPTIONAL,\n"
    "    attributeList [6] SET OF Attribute OPTIONAL }\n"
    "EventReportArgument ::= SEQUENCE { managedObjectClass ObjectClass,\n"
    "    managedObjectInstance ObjectInstance, eventTime [5] GeneralizedTime OPTIONAL,\n"
    "    eventType CHOICE { globalForm [6] OBJECT IDENTIFIER, localForm [7] INTEGER },\n"
    "    eventInfo [8] EXPLICIT ANY OPTIONAL }\n"
    "END\n";

// The module is parsed once, on first use, and the tree is shared by every Tasn1 for the rest of
// the run, so nothing may delete it. asn1_parser2tree reads from a path, hence the temporary file.
// A failure is kept too: the null result stays cached and each later Tasn1 reports ok() as false.
asn1_node definitions() {
  static asn1_node defs = [] {
    char path[] = "/tmp/qxp-cmip-asn-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return asn1_node(nullptr);
    // The size less one leaves out the string's terminating NUL, which is not part of the module
    // text.
    const bool written = write(fd, kModule, sizeof kModule - 1) == static_cast<ssize_t>(sizeof kModule - 1);
    close(fd);
    asn1_node d = nullptr;
    char err[ASN1_MAX_ERROR_DESCRIPTION_SIZE] = "";
    const int rc = written ? asn1_parser2tree(path, &d, err) : ASN1_FILE_NOT_FOUND;
    // The parsed tree lives in memory, so the file can go at once, whether or not parsing worked.
    unlink(path);
    EXPECT_EQ(ASN1_SUCCESS, rc) << err;
    return rc == ASN1_SUCCESS ? d : asn1_node(nullptr);
  }();
  return defs;
}

// Tasn1: one value of the module's `type`, decoded by libtasn1.
class Tasn1 {
 public:
  // `type` is qualified by the module name, as in "Cmip.ROSEapdus". A missing definition tree or
  // an unknown type returns early without a test failure, leaving ok_ false, so callers assert
  // ok() before reading values. A decoding failure is reported here with the bytes that caused it.
  Tasn1(const char* type, const DataUnit& der) {
    asn1_node defs = definitions();
    if (defs == nullptr || asn1_create_element(defs, type, &node_) != ASN1_SUCCESS) return;
    char err[ASN1_MAX_ERROR_DESCRIPTION_SIZE] = "";
    ok_ = asn1_der_decoding(&node_, der.bytes(), static_cast<int>(der.size()), err) == ASN1_SUCCESS;
    EXPECT_TRUE(ok_) << type << ": " << err << " in " << der.hex();
  }
  // Frees this element and not the shared definitions. If the constructor returned early the node
  // is still null, which libtasn1 answers with an error code that is ignored here. Copying is
  // deleted because two owners would free the same node twice.
  ~Tasn1() { asn1_delete_structure(&node_); }
  Tasn1(const Tasn1&) = delete;
  Tasn1& operator=(const Tasn1&) = delete;

  bool ok() const { return ok_; }
  // Tests for presence without needing the value. ASN1_MEM_ERROR means that the component exists
  // but does not fit in 8 bytes, so it counts as present; treating it as absent would miss any
  // long component.
  bool has(const char* name) const {
    char buf[8];
    int len = sizeof buf;
    const int rc = asn1_read_value(node_, name, buf, &len);
    return rc == ASN1_SUCCESS || rc == ASN1_MEM_ERROR;
  }
  // bytes: the value as libtasn1 gives it (an ANY: its whole encoding).
  DataUnit bytes(const char* name) const {
    // The buffer caps a value at 64 KiB. A larger or absent one fails the expectation and comes
    // back as an empty DataUnit, so the caller's own comparison still runs.
    std::vector<char> buf(65536);
    int len = static_cast<int>(buf.size());
    const int rc = asn1_read_value(node_, name, buf.data(), &len);
    EXPECT_EQ(ASN1_SUCCESS, rc) << name;
    return rc == ASN1_SUCCESS ? DataUnit(static_cast<std::size_t>(len), buf.data()) : DataUnit();
  }
  // text: a CHOICE's alternative or an OID's dotted form.
  std::string text(const char* name) const { return bytes(name).chp().c_str(); }
  // Reads the big-endian two's complement bytes that libtasn1 returns for an INTEGER. The first
  // byte carries the sign: f9 gives -7, and 01 2c gives 1 * 256 + 44 = 300.
  long integer(const char* name) const {
    const DataUnit b = bytes(name);
    // This sentinel is a number no test here expects, so a missing value cannot pass for a real
    // one.
    if (b.empty()) return -999999;
    long v = static_cast<signed char>(b[0]);
    for (std::size_t i = 1; i < b.size(); ++i) v = v * 256 + b[i];
    return v;
  }

 private:
  asn1_node node_ = nullptr;
  bool ok_ = false;
};

// ---------------------------------------------------------------------------
// Encoding, read back by libtasn1

TEST(CmipEncode, ActionRequestIsReadByAnIndependentDecoder) {
  struct Row {
    I32 unconfirmed;
    bool with_info;
    long operation;
  };
  // The three rows cover both operation numbers and the optional information. The last one clears
  // action_info, and the [4] must then vanish from the PDU altogether rather than be sent empty.
  for (const Row& r : {Row{0, true, 7}, Row{1, true, 6}, Row{0, false, 7}}) {
    SCOPED_TRACE(testing::Message() << "unconfirmed " << r.unconfirmed << " info " << r.with_info);
    MessagePtr m = action_request(41, r.unconfirmed);
    if (!r.with_info) m->action_info.clear();
    Tasn1 apdu("Cmip.ROSEapdus", Encoded(*m));
    ASSERT_TRUE(apdu.ok());
    // An empty name addresses the root element; as that is a CHOICE, its value is the name of the
    // alternative chosen.
    EXPECT_EQ("roiv", apdu.text(""));
    EXPECT_EQ(41, apdu.integer("roiv.invokeID"));
    EXPECT_EQ(r.operation, apdu.integer("roiv.operation"));
    EXPECT_FALSE(apdu.has("roiv.linkedID"));
    // The module declares the argument as ANY, since its type depends on the operation, so
    // decoding takes two passes: the envelope first, then the extracted bytes as the type that
    // this operation calls for.
    Tasn1 arg("Cmip.ActionArgument", apdu.bytes("roiv.argument"));
    ASSERT_TRUE(arg.ok());
    EXPECT_EQ(std::string(kNs) + ".3.1", arg.text("baseManagedObjectClass.globalForm"));
    // libtasn1 names the elements of a SEQUENCE OF or SET OF ?1, ?2 and so on, so this path is the
    // first assertion of the first relative distinguished name.
    EXPECT_EQ(std::string(kNs) + ".7.1",
              arg.text("baseManagedObjectInstance.distinguishedName.?1.?1.attributeType"));
    EXPECT_EQ(std::string(kNs) + ".9.1", arg.text("actionInfo.actionType.globalForm"));
    if (r.with_info) {
      // The module marks the [4] as EXPLICIT, so libtasn1 gives back what is inside it, which has
      // to equal the bare action_info byte for byte.
      EXPECT_EQ(DataUnit(m->action_info), arg.bytes("actionInfo.actionInfoArg"));
    } else {
      EXPECT_FALSE(arg.has("actionInfo.actionInfoArg"));
    }
  }
}

TEST(CmipEncode, EventReportIsReadByAnIndependentDecoder) {
  for (I32 unconfirmed : {1, 0}) {
    SCOPED_TRACE(unconfirmed);
    // A negative invoke id checks that the sign survives encoding: -7 has to travel as the single
    // byte f9.
    MessagePtr m = event_report(-7, unconfirmed);
    Tasn1 apdu("Cmip.ROSEapdus", Encoded(*m));
    ASSERT_TRUE(apdu.ok());
    EXPECT_EQ(-7, apdu.integer("roiv.invokeID"));
    EXPECT_EQ(unconfirmed == 1 ? 0 : 1, apdu.integer("roiv.operation"));
    Tasn1 arg("Cmip.EventReportArgument", apdu.bytes("roiv.argument"));
    ASSERT_TRUE(arg.ok());
    EXPECT_EQ(std::string(kNs) + ".3.1", arg.text("managedObjectClass.globalForm"));
    EXPECT_EQ("2.9.3.2.10.1", arg.text("eventType.globalForm"));
    EXPECT_FALSE(arg.has("eventTime"));
    // event_info is the [8] value itself; libtasn1 hands out what it wraps.
    Asn1Value inner;
    // Takes the value out of the [8] wrapper so that both sides of the comparison are the inner
    // SET.
    ASSERT_TRUE(m->event_info.first_component(inner));
    EXPECT_EQ(DataUnit(inner), arg.bytes("eventInfo"));
  }
}

TEST(CmipEncode, ResultsAreReadByAnIndependentDecoder) {
  {
    SCOPED_TRACE("action result with a reply");
    MessagePtr m = action_result(3);
    Tasn1 apdu("Cmip.ROSEapdus", Encoded(*m));
    ASSERT_TRUE(apdu.ok());
    EXPECT_EQ("rors", apdu.text(""));
    EXPECT_EQ(3, apdu.integer("rors.invokeID"));
    EXPECT_EQ(7, apdu.integer("rors.result.operation"));
    Tasn1 res("Cmip.ActionResult", apdu.bytes("rors.result.result"));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(std::string(kNs) + ".3.1", res.text("managedObjectClass.globalForm"));
    // Reading the CHOICE itself gives the alternative's name, here the one for tag [2], without
    // going into the instance.
    EXPECT_EQ("distinguishedName", res.text("managedObjectInstance"));
    EXPECT_EQ(std::string(kNs) + ".9.1", res.text("actionReply.actionType.globalForm"));
    EXPECT_EQ(DataUnit(m->reply_info), res.bytes("actionReply.actionReplyInfo"));
  }
  {
    SCOPED_TRACE("action result without reply, class or instance");
    // With all optional parts empty, the result is still written as operation 7 with a managed
    // object result that has no components. Compare the confirmed event report's answer below,
    // where the whole operation and result pair is left out.
    MessagePtr m = MakeMessage(MK_RESULT, MT_ACTION, 4);
    Tasn1 apdu("Cmip.ROSEapdus", Encoded(*m));
    ASSERT_TRUE(apdu.ok());
    Tasn1 res("Cmip.ActionResult", apdu.bytes("rors.result.result"));
    ASSERT_TRUE(res.ok());
    EXPECT_FALSE(res.has("managedObjectClass"));
    EXPECT_FALSE(res.has("actionReply"));
  }
  {
    SCOPED_TRACE("bare result (answer to a confirmed event report)");
    MessagePtr m = MakeMessage(MK_RESULT, MT_EVENT_REPORT, 5);
    Tasn1 apdu("Cmip.ROSEapdus", Encoded(*m));
    ASSERT_TRUE(apdu.ok());
    EXPECT_EQ(5, apdu.integer("rors.invokeID"));
    // Without the operation number the PDU no longer says which request it answers. This is why
    // the bare result among the fixed vectors is built with MT_NONE: no other type could come back
    // from decoding.
    EXPECT_FALSE(apdu.has("rors.result"));
  }
}

TEST(CmipEncode, GetRequestAndResultAreReadByAnIndependentDecoder) {
  for (bool with_ids : {true, false}) {
    SCOPED_TRACE(with_ids ? "attributes named" : "every attribute");
    Tasn1 apdu("Cmip.ROSEapdus", Encoded(*get_request(8, with_ids)));
    ASSERT_TRUE(apdu.ok());
    EXPECT_EQ(8, apdu.integer("roiv.invokeID"));
    EXPECT_EQ(3, apdu.integer("roiv.operation"));
    Tasn1 arg("Cmip.GetArgument", apdu.bytes("roiv.argument"));
    ASSERT_TRUE(arg.ok());
    EXPECT_EQ(std::string(kNs) + ".3.1", arg.text("baseManagedObjectClass.globalForm"));
    if (with_ids) {
      EXPECT_EQ(std::string(kNs) + ".8.10", arg.text("attributeIdList.?1.globalForm"));
      EXPECT_EQ(2, arg.integer("attributeIdList.?2.localForm"));
      EXPECT_FALSE(arg.has("attributeIdList.?3"));
    } else {
      EXPECT_FALSE(arg.has("attributeIdList"));
    }
  }
  Tasn1 apdu("Cmip.ROSEapdus", Encoded(*get_result(8)));
  ASSERT_TRUE(apdu.ok());
  EXPECT_EQ(3, apdu.integer("rors.result.operation"));
  Tasn1 res("Cmip.GetResult", apdu.bytes("rors.result.result"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ("distinguishedName", res.text("managedObjectInstance"));
  EXPECT_EQ(2, res.integer("attributeList.?1.attributeId.localForm"));
  EXPECT_EQ(Hex("02010c"), res.bytes("attributeList.?1.attributeValue"));
  EXPECT_EQ(std::string(kNs) + ".8.10", res.text("attributeList.?2.attributeId.globalForm"));
  EXPECT_EQ(Hex("1905302e312e30"), res.bytes("attributeList.?2.attributeValue"));
}

TEST(CmipEncode, ErrorsAndRejectsAreReadByAnIndependentDecoder) {
  {
    // An id of 300 needs two content bytes (01 2c), which covers integers longer than one byte.
    MessagePtr m = MakeMessage(MK_ERROR, MT_NONE, 300);
    m->error_code = CMIP_ERR_NO_SUCH_ACTION;
    m->error_info = tagged_oid(2, "1.2.9");
    Tasn1 apdu("Cmip.ROSEapdus", Encoded(*m));
    ASSERT_TRUE(apdu.ok());
    EXPECT_EQ(300, apdu.integer("roer.invokeID"));
    EXPECT_EQ(9, apdu.integer("roer.errorValue"));
    EXPECT_EQ(DataUnit(m->error_info), apdu.bytes("roer.parameter"));
    // Reuses the message to show that the parameter is optional: an empty error_info must leave it
    // out entirely.
    m->error_info.clear();
    Tasn1 bare("Cmip.ROSEapdus", Encoded(*m));
    EXPECT_FALSE(bare.has("roer.parameter"));
  }
  // Indexed by problem type, so the order has to follow the context tags [0] to [3] in the
  // module's RORJ.
  const char* names[] = {"general", "invoke", "returnResult", "returnError"};
  for (I32 type = 0; type < 4; ++type) {
    for (I32 absent : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "problem type " << type << " absent " << absent);
      MessagePtr m = MakeMessage(MK_REJECT, MT_NONE, 77);
      m->problem_type = type;
      // For a reject, error_code carries the problem number. Using type + 1 keeps it different
      // from the type in every round, so an encoder that mixed up the two would be caught.
      m->error_code = type + 1;
      // The message keeps id 77 even when this flag is set, which shows that the flag decides: the
      // PDU must then hold NULL and not the id.
      m->invoke_id_absent = absent;
      Tasn1 apdu("Cmip.ROSEapdus", Encoded(*m));
      ASSERT_TRUE(apdu.ok());
      EXPECT_EQ(absent ? "absent" : "present", apdu.text("rorj.invokeID"));
      if (!absent) {
        EXPECT_EQ(77, apdu.integer("rorj.invokeID.present"));
      }
      EXPECT_EQ(names[type], apdu.text("rorj.problem"));
      EXPECT_EQ(type + 1, apdu.integer((std::string("rorj.problem.") + names[type]).c_str()));
    }
  }
}

// ---------------------------------------------------------------------------
// Fixed vectors, both ways

TEST(CmipCodec, VectorsEncodeToTheirBytesAndDecodeToTheirMessage) {
  struct Row {
    const char* name;
    std::function<MessagePtr()> make;
    const char* hex;
  };
  const std::vector<Row> rows = {
      {"m-Action-Confirmed invoke", [] { return action_request(5, 0); },
       "a157020105020107304f800e2b06010401868c4d020202140301a2233121301f060e2b06010401868c4d0202021407"
       "01190d71785f6e616d65736572766572ac18820e2b06010401868c4d020202140901a406300406022a03"},
      {"action result with reply", [] { return action_result(5); },
       "a261020105305c0201073057800e2b06010401868c4d020202140301a2233121301f060e2b06010401868c4d0202"
       "02140701190d71785f6e616d65736572766572a620820e2b06010401868c4d020202140901a40ea00c300a06022a03"
       "0201000401ab"},
      {"m-EventReport invoke", [] { return event_report(9, 1); },
       "a14d0201090201003045800e2b06010401868c4d020202140301a2233121301f060e2b06010401868c4d0202021407"
       "01190d71785f6e616d6573657276657286055903020a01a8073105300306012a"},
      {"error with NULL parameter",
       [] {
         MessagePtr m = MakeMessage(MK_ERROR, MT_NONE, 300);
         m->error_code = 15;
         m->error_info = Ber("0500");
         return m;
       },
       "a3090202012c02010f0500"},
      {"reject naming no invocation",
       [] {
         MessagePtr m = MakeMessage(MK_REJECT, MT_NONE, 0);
         m->problem_type = REJECT_INVOKE;
         m->error_code = INVOKE_MISTYPED_ARGUMENT;
         m->invoke_id_absent = 1;
         return m;
       },
       "a4050500810102"},
      {"reject of invoke id -1",
       [] {
         MessagePtr m = MakeMessage(MK_REJECT, MT_NONE, -1);
         m->problem_type = REJECT_GENERAL;
         m->error_code = GENERAL_UNRECOGNIZED_APDU;
         return m;
       },
       "a4060201ff800100"},
      {"bare result", [] { return MakeMessage(MK_RESULT, MT_NONE, 1); }, "a203020101"},
      {"m-Get invoke naming attributes", [] { return get_request(5, true); },
       "a152020105020103304a800e2b06010401868c4d020202140301a2233121301f060e2b06010401868c4d0202021407"
       "01190d71785f6e616d65736572766572ac13800e2b06010401868c4d02020214080a810102"},
      {"m-Get invoke of every attribute", [] { return get_request(5, false); },
       "a13d0201050201033035800e2b06010401868c4d020202140301a2233121301f060e2b06010401868c4d0202021407"
       "01190d71785f6e616d65736572766572"},
      {"m-Get result", [] { return get_result(5); },
       "a262020105305d0201033058800e2b06010401868c4d020202140301a2233121301f060e2b06010401868c4d0202"
       "02140701190d71785f6e616d65736572766572a621300681010202010c3017800e2b06010401868c4d02020214080a"
       "1905302e312e30"},
      {"m-Get result without class, instance or attributes", [] { return MakeMessage(MK_RESULT, MT_GET, 6); },
       "a20a02010630050201033000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MessagePtr m = r.make();
    EXPECT_EQ(r.hex, Encoded(*m).hex());
    Message* back = nullptr;
    CmipDecodeError e;
    ASSERT_TRUE(cmip_decode(Hex(r.hex), back, &e)) << e.reason;
    MessagePtr got(back);
    expect_same_message(*m, *got);
  }
}

TEST(CmipDecode, AcceptsTheOptionalComponentsItDoesNotKeep) {
  const std::string cls = "800e2b06010401868c4d020202140301";
  const std::string inst = "a2233121301f060e2b06010401868c4d020202140701190d71785f6e616d65736572766572";
  const std::string act = "820e2b06010401868c4d020202140901";
  // Builds tag, length and body from hex text, so the byte count is half the number of digits. It
  // writes one length byte in short form and is therefore good for bodies up to 127 bytes; the
  // longest here is the first row's APDU with 106 (6a). A larger body would need the long form.
  auto tlv = [](const std::string& tag, const std::string& body) {
    char len[8];
    std::snprintf(len, sizeof len, "%02x", static_cast<unsigned>(body.size() / 2));
    return tag + len + body;
  };
  struct Row {
    const char* name;
    std::string hex;
  };
  // Each row adds components that the protocol allows but Message has no field for. They must be
  // skipped without disturbing their neighbours. In the first row 800102 is the linked id between
  // invoke id and operation, and the a5, 86, a7 and a8 values stand between the instance and the
  // action information.
  const std::vector<Row> rows = {
      {"linked id, access control, synchronization, scope, filter",
       tlv("a1", "020105" "800102" "020107" +
                     tlv("30", cls + inst + "a5020500" "860101" "a7030a0101" "a8020500" +
                                   tlv("ac", act + "a406300406022a03")))},
      {"event time", tlv("a1", "020105" "020100" +
                                   tlv("30", cls + inst + "850f32303234303130313030303030305a" +
                                                 "86055903020a01"))},
      {"current time in an action result",
       tlv("a2", "020105" + tlv("30", "020107" + tlv("30", "850f32303234303130313030303030305a" +
                                                             tlv("a6", act + "a4020500"))))},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Message* raw = nullptr;
    CmipDecodeError e;
    ASSERT_TRUE(cmip_decode(Hex(r.hex), raw, &e)) << e.reason << " in " << r.hex;
    MessagePtr m(raw);
    EXPECT_EQ(5, m->invoke_id);
    // The rows carry no expectations of their own; the decoded kind and type choose which checks
    // apply.
    if (m->kind == MK_REQUEST && m->type == MT_ACTION) {
      // Type and instance keep their context tags in the message, while the action information and
      // the reply come out without the [4] that wrapped them: a406300406022a03 becomes
      // 300406022a03.
      EXPECT_EQ(Ber(act), m->action_type);
      EXPECT_EQ(Ber("300406022a03"), m->action_info);
      EXPECT_EQ(Ber(inst), m->object_instance);
    } else if (m->kind == MK_REQUEST) {
      EXPECT_EQ(MT_EVENT_REPORT, m->type);
      EXPECT_EQ(Ber("86055903020a01"), m->event_type);
      EXPECT_TRUE(m->event_info.empty());
    } else {
      EXPECT_EQ(MK_RESULT, m->kind);
      EXPECT_EQ(MT_ACTION, m->type);
      EXPECT_TRUE(m->object_class.empty());
      EXPECT_EQ(Ber("0500"), m->reply_info);
    }
  }
}

// ---------------------------------------------------------------------------
// Hostile input

TEST(CmipDecode, RefusesMalformedInputWithItsReasonAndRejectAdvice) {
  struct Row {
    const char* hex;
    const char* reason;  // a part of the reason
    int apdu;
    bool has_id;
    int problem_type;
    I32 problem;
  };
  const std::vector<Row> rows = {
      {"", "empty input", ROSE_NONE, false, REJECT_GENERAL, GENERAL_BADLY_STRUCTURED_APDU},
      {"a105020105", "truncated", ROSE_NONE, false, REJECT_GENERAL, GENERAL_BADLY_STRUCTURED_APDU},
      {"a203020101 00", "trailing bytes", ROSE_NONE, false, REJECT_GENERAL, GENERAL_BADLY_STRUCTURED_APDU},
      {"3003020105", "not a ROSE APDU", ROSE_NONE, false, REJECT_GENERAL, GENERAL_UNRECOGNIZED_APDU},
      {"8103020105", "not a ROSE APDU", ROSE_NONE, false, REJECT_GENERAL, GENERAL_UNRECOGNIZED_APDU},
      {"a503020105", "not a ROSE APDU", ROSE_NONE, false, REJECT_GENERAL, GENERAL_UNRECOGNIZED_APDU},
      // A SEQUENCE whose only component runs past its end.
      {"a10a 020105 020107 3002 0405", "unreadable value inside", ROSE_ROIV, false, REJECT_GENERAL,
       GENERAL_BADLY_STRUCTURED_APDU},
      // Invoke.
      {"a100", "missing invoke id", ROSE_ROIV, false, REJECT_GENERAL, GENERAL_MISTYPED_APDU},
      {"a103 040105", "invoke id is not", ROSE_ROIV, false, REJECT_GENERAL, GENERAL_MISTYPED_APDU},
      {"a107 02050100000000", "invoke id is not", ROSE_ROIV, false, REJECT_GENERAL, GENERAL_MISTYPED_APDU},
      {"a103 020105", "missing operation", ROSE_ROIV, true, REJECT_GENERAL, GENERAL_MISTYPED_APDU},
      {"a108 020105 020105 3000", "unsupported operation 5", ROSE_ROIV, true, REJECT_INVOKE,
       INVOKE_UNRECOGNIZED_OPERATION},
      {"a106 020105 020107", "missing action argument", ROSE_ROIV, true, REJECT_INVOKE,
       INVOKE_MISTYPED_ARGUMENT},
      {"a108 020105 020107 0400", "not a SEQUENCE", ROSE_ROIV, true, REJECT_INVOKE, INVOKE_MISTYPED_ARGUMENT},
      {"a10b 020105 020107 3003 06012a", "object class", ROSE_ROIV, true, REJECT_INVOKE,
       INVOKE_MISTYPED_ARGUMENT},
      {"a10d 020105 020107 3005 80012a 0400", "object instance", ROSE_ROIV, true, REJECT_INVOKE,
       INVOKE_MISTYPED_ARGUMENT},
      {"a10f 020105 020107 3007 80012a a200 3100", "missing action information", ROSE_ROIV, true,
       REJECT_INVOKE, INVOKE_MISTYPED_ARGUMENT},
      {"a10f 020105 020107 3007 80012a a200 ac00", "action type", ROSE_ROIV, true, REJECT_INVOKE,
       INVOKE_MISTYPED_ARGUMENT},
      {"a114 020105 020107 300c 80012a a200 ac05 82012a 0500", "[4] { ANY }", ROSE_ROIV, true, REJECT_INVOKE,
       INVOKE_MISTYPED_ARGUMENT},
      {"a10d 020105 020101 3005 80012a a200", "event type", ROSE_ROIV, true, REJECT_INVOKE,
       INVOKE_MISTYPED_ARGUMENT},
      {"a112 020105 020101 300a 80012a a200 86012a 0500", "event information", ROSE_ROIV, true, REJECT_INVOKE,
       INVOKE_MISTYPED_ARGUMENT},
      // M-GET.
      {"a106 020105 020103", "missing get argument", ROSE_ROIV, true, REJECT_INVOKE, INVOKE_MISTYPED_ARGUMENT},
      {"a10f 020105 020103 3007 80012a a200 8c00", "attribute id list", ROSE_ROIV, true, REJECT_INVOKE,
       INVOKE_MISTYPED_ARGUMENT},
      {"a111 020105 020103 3009 80012a a200 ac02 0400", "attribute id is neither", ROSE_ROIV, true,
       REJECT_INVOKE, INVOKE_MISTYPED_ARGUMENT},
      {"a111 020105 020103 3009 80012a a200 ac02 a100", "attribute id is neither", ROSE_ROIV, true,
       REJECT_INVOKE, INVOKE_MISTYPED_ARGUMENT},
      {"a111 020105 020103 3009 80012a a200 ac00 0500", "after the attribute id list", ROSE_ROIV, true,
       REJECT_INVOKE, INVOKE_MISTYPED_ARGUMENT},
      {"a111 020105 020103 3009 80012a a200 0500 ac00", "attribute id list is not", ROSE_ROIV, true,
       REJECT_INVOKE, INVOKE_MISTYPED_ARGUMENT},
      {"a210 020105 300b 020103 3006 a604 3002 8100", "attribute is not", ROSE_RORS, true, REJECT_RETURN_RESULT,
       RESULT_MISTYPED_RESULT},
      {"a215 020105 3010 020103 300b a609 3007 810101 0500 0500", "attribute is not", ROSE_RORS, true,
       REJECT_RETURN_RESULT, RESULT_MISTYPED_RESULT},
      {"a210 020105 300b 020103 3006 a604 0402 0500", "attribute is not", ROSE_RORS, true, REJECT_RETURN_RESULT,
       RESULT_MISTYPED_RESULT},
      {"a20d 020105 3008 020103 3003 860100", "reply [6] is not constructed", ROSE_RORS, true,
       REJECT_RETURN_RESULT, RESULT_MISTYPED_RESULT},
      // Result and error.
      {"a20a 020105 3005 020102 0500", "operation that has none", ROSE_RORS, true, REJECT_RETURN_RESULT,
       RESULT_MISTYPED_RESULT},
      {"a208 020105 3003 020107", "without its value", ROSE_RORS, true, REJECT_RETURN_RESULT,
       RESULT_MISTYPED_RESULT},
      {"a20a 020105 3005 020107 0500", "not a SEQUENCE", ROSE_RORS, true, REJECT_RETURN_RESULT,
       RESULT_MISTYPED_RESULT},
      {"a20d 020105 3008 020107 3003 860100", "reply [6] is not constructed", ROSE_RORS, true,
       REJECT_RETURN_RESULT, RESULT_MISTYPED_RESULT},
      {"a303 020105", "error value", ROSE_ROER, true, REJECT_RETURN_ERROR, ERROR_UNRECOGNIZED_ERROR},
      // Rejects are never answered with a reject.
      {"a406 020105 840102", "reject problem", ROSE_RORJ, true, -1, 0},
      {"a406 040105 800100", "neither INTEGER nor NULL", ROSE_RORJ, false, -1, 0},
      {"a409 020105 800100 020101", "after the reject problem", ROSE_RORJ, true, -1, 0},
  };
  MessagePtr sentinel(Message::new_message(MT_NONE));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hex);
    Message* out = sentinel.get();
    CmipDecodeError e;
    EXPECT_FALSE(cmip_decode(Hex(r.hex), out, &e));
    EXPECT_EQ(sentinel.get(), out);
    EXPECT_NE(std::string::npos, e.reason.find(r.reason)) << e.reason;
    EXPECT_EQ(r.apdu, e.apdu);
    EXPECT_EQ(r.has_id, e.has_invoke_id);
    if (r.has_id) {
      EXPECT_EQ(5, e.invoke_id);
    }
    EXPECT_EQ(r.problem_type, e.problem_type);
    EXPECT_EQ(r.problem, e.problem);
  }
}

// Results of M-ACTION in every shape the ActionResult allows, and the ways they go wrong: each
// reads as expected or is refused with its reason.
TEST(CmipDecode, ActionResultShapes) {
  // The reason is compared as a whole here, not as a part, and must be empty for an accepted
  // result. An unreadable value is one whose length overruns its container: in a5023003 the inner
  // 30 claims 3 bytes and has none. The rows also show that operation 1 may carry a reply, while
  // the table above refuses a result for operation 2.
  struct Row {
    const char* what;
    const char* hex;
    bool ok;
    const char* reason;
  } rows[] = {
      {"without class or instance", "a220020105301b0201073016a614820e2b06010401868c4d020202140901a4020500", true, ""},
      {"with the time",
       "a231020105302c0201073027850f32303234303130313030303030305aa614820e2b06010401868c4d020202140901a4020500", true,
       ""},
      {"a constructed [5]", "a224020105301f020107301aa5020500a614820e2b06010401868c4d020202140901a4020500", true, ""},
      {"an unreadable [5]", "a224020105301f020107301aa5023003a614820e2b06010401868c4d020202140901a4020500", false,
       "unreadable value inside the PDU: truncated"},
      {"a primitive [3] instance", "a223020105301e02010730198301ffa614820e2b06010401868c4d020202140901a4020500", true,
       ""},
      {"a constructed [3] instance",
       "a2250201053020020107301ba3030401ffa614820e2b06010401868c4d020202140901a4020500", true, ""},
      {"a [4] instance", "a224020105301f020107301aa4023100a614820e2b06010401868c4d020202140901a4020500", true, ""},
      {"an unreadable [4] instance", "a224020105301f020107301aa4023103a614820e2b06010401868c4d020202140901a4020500",
       false, "unreadable value inside the PDU: truncated"},
      {"an INTEGER action type", "a213020105300e0201073009a607830101a4020500", true, ""},
      {"no reply", "a21a02010530150201073010800e2b06010401868c4d020202140301", true, ""},
      {"a bare result", "a203020105", true, ""},
      {"an event report's result", "a220020105301b0201013016a614820e2b06010401868c4d020202140901a4020500", true, ""},
      {"two replies in [4]", "a222020105301d0201073018a616820e2b06010401868c4d020202140901a40405000500", false,
       "action reply information is not [4] { ANY }"},
      {"something after [6]", "a222020105301d0201073018a614820e2b06010401868c4d020202140901a40205000500", false,
       "unexpected component in a managed object result"},
      {"an unreadable reply", "a222020105301d0201073018a616820e2b06010401868c4d020202140901a404a0023003", false,
       "unreadable value inside the PDU: truncated"},
      {"long-form lengths outside", "a2812102010530811b0201073016a614820e2b06010401868c4d020202140901a4020500", true,
       ""},
      {"a long-form [4]", "a221020105301c0201073017a615820e2b06010401868c4d020202140901a481020500", true, ""},
      {"a long-form reply", "a223020105301e0201073019a617820e2b06010401868c4d020202140901a4053081020500", true, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Message* m = nullptr;
    CmipDecodeError e;
    EXPECT_EQ(r.ok, cmip_decode(Hex(r.hex), m, &e)) << e.reason;
    // For a refused row m is still null and this owns nothing; for an accepted one it frees the
    // message at the end of the round, while m stays usable for the checks below.
    MessagePtr owned(m);
    EXPECT_EQ(r.reason, e.reason);
    if (r.ok) {
      EXPECT_EQ(MK_RESULT, m->kind);
      EXPECT_EQ(5, m->invoke_id);
    }
  }
}

// An action result and every truncation, several corruptions of every byte and nesting budgets
// around its depth: what the decoder accepts reads down to its last component within the
// budget and carries the same message once written again; what it refuses leaves the message
// untouched and says why.
TEST(CmipDecode, ActionResultsSurviveTruncationAndCorruption) {
  // This result fills each optional field that the loop below inspects, so that corruption can
  // strike any of them, and it has a two-byte id. It encodes to 122 bytes with short-form lengths
  // throughout.
  MessagePtr base = MakeMessage(MK_RESULT, MT_ACTION, 300);
  base->object_class = ns_class();
  base->object_instance = ns_instance();
  base->action_type = ns_action(1);
  base->reply_info = Ber("a0223020060d2b06010401868c4d0202020e01020102040c0a0b0c0d0e0f101112131415");
  const DataUnit pdu = Encoded(*base);
  // Pairs of PDU and nesting budget. With 122 bytes there are 1 intact input, 9 with other
  // budgets, 122 truncations (the empty one included) and 6 * 122 = 732 corruptions, 864 in all.
  std::vector<std::pair<DataUnit, unsigned>> inputs;
  inputs.emplace_back(pdu, 64);
  for (unsigned depth = 2; depth <= 10; ++depth) inputs.emplace_back(pdu, depth);
  for (std::size_t n = 0; n < pdu.size(); ++n) inputs.emplace_back(pdu.fragment(0, n), 64);
  for (std::size_t i = 0; i < pdu.size(); ++i) {
    // 00 and ff replace the byte, the other values are XORed into it. 20 flips the constructed bit
    // of a tag (a2 becomes 82), 80 turns a short length into a long-form one (23 becomes a3), 1f
    // can turn a tag into the multi-byte form (a0 becomes bf) and 01 gives a neighbouring value.
    for (const int change : {0x00, 0xff, 0x01, 0x20, 0x80, 0x1f}) {
      std::string b(reinterpret_cast<const char*>(pdu.bytes()), pdu.size());
      b[i] = static_cast<char>(change == 0x00 || change == 0xff ? change : (b[i] ^ change));
      inputs.emplace_back(DataUnit(b.size(), b.data()), 64);
    }
  }
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.first.hex() + " depth " + std::to_string(in.second));
    CmipLimits lim;
    lim.max_depth = in.second;
    // An address that is no message: it may be compared but never dereferenced or freed. The
    // refusal branch must therefore leave the round before a MessagePtr takes m.
    Message* sentinel = reinterpret_cast<Message*>(0x1);
    Message* m = sentinel;
    CmipDecodeError e;
    if (!cmip_decode(in.first, m, &e, lim)) {
      EXPECT_EQ(sentinel, m);
      EXPECT_FALSE(e.reason.empty());
      continue;
    }
    MessagePtr got(m);
    // Walks the ASN.1 fields through member pointers. Each has to be readable all the way down,
    // since later users go into them without decoding the PDU again, and none may be deeper than
    // the budget it was accepted under.
    for (const auto f : {&Message::object_class, &Message::object_instance, &Message::action_type,
                         &Message::reply_info}) {
      EXPECT_TRUE(((*got).*f).readable());
      EXPECT_LE(((*got).*f).depth(), in.second);
    }
    Message* again = nullptr;
    // Messages are compared and not bytes, because an accepted input need not be what the encoder
    // would write: long-form lengths are accepted, and a time is read but not kept. The second
    // decode runs with the default limits and without an error object.
    ASSERT_TRUE(cmip_decode(Encoded(*got), again));
    MessagePtr second(again);
    EXPECT_EQ(got->text(), second->text());
    expect_same_message(*got, *second);
  }
  // The result as written reads back as it was.
  Message* m = nullptr;
  ASSERT_TRUE(cmip_decode(pdu, m));
  MessagePtr got(m);
  expect_same_message(*base, *got);
}

// The M-GET request and result, every truncation and several corruptions of every byte: a
// truncation is always refused; whatever the decoder accepts carries the same message once
// written again, with attribute lists of the checked form.
TEST(CmipDecode, GetPdusSurviveTruncationAndCorruption) {
  for (const DataUnit& pdu : {Encoded(*get_request(300, true)), Encoded(*get_result(300))}) {
    SCOPED_TRACE(pdu.hex());
    for (std::size_t n = 0; n < pdu.size(); ++n) {
      Message* m = nullptr;
      CmipDecodeError e;
      EXPECT_FALSE(cmip_decode(pdu.fragment(0, n), m, &e)) << n;
      EXPECT_EQ(nullptr, m);
    }
    for (std::size_t i = 0; i < pdu.size(); ++i) {
      for (const int change : {0x00, 0xff, 0x01, 0x20, 0x80, 0x1f}) {
        std::string b(reinterpret_cast<const char*>(pdu.bytes()), pdu.size());
        b[i] = static_cast<char>(change == 0x00 || change == 0xff ? change : (b[i] ^ change));
        const DataUnit in(b.size(), b.data());
        Message* m = nullptr;
        CmipDecodeError e;
        if (!cmip_decode(in, m, &e)) {
          EXPECT_FALSE(e.reason.empty());
          continue;
        }
        MessagePtr got(m);
        SCOPED_TRACE(in.hex());
        Message* again = nullptr;
        ASSERT_TRUE(cmip_decode(Encoded(*got), again));
        MessagePtr second(again);
        expect_same_message(*got, *second);
      }
    }
  }
}

TEST(CmipDecode, LimitsBoundSizeAndNesting) {
  // An action whose information is nested `levels` SEQUENCEs deep.
  auto nested = [](int levels) {
    MessagePtr m = action_request(5, 0);
    Asn1Value v;
    EXPECT_TRUE(v.encode_int(TAG_INT, 1));
    for (int i = 0; i < levels; ++i) {
      Asn1Value s;
      EXPECT_TRUE(s.start_construct(TAG_SEQ));
      EXPECT_TRUE(s.add_component(v));
      v = s;
    }
    m->action_info = v;
    return Encoded(*m);
  };
  // The action information sits at depth 4, below the argument (1), [12]
  // (2) and [4] (3); the INTEGER at its bottom at depth 4 + levels.
  CmipLimits lim;
  // The budget is inclusive. With 16 levels the INTEGER sits at depth 4 + 16 = 20 and is accepted;
  // with 17 it sits at 21 and is refused.
  lim.max_depth = 20;
  Message* out = nullptr;
  CmipDecodeError e;
  ASSERT_TRUE(cmip_decode(nested(16), out, &e, lim)) << e.reason;
  MessagePtr ok(out);
  EXPECT_EQ(MT_ACTION, ok->type);
  // The first message now belongs to `ok`. Clearing the pointer lets the next check show that a
  // refused decode leaves it null.
  out = nullptr;
  EXPECT_FALSE(cmip_decode(nested(17), out, &e, lim));
  EXPECT_EQ(nullptr, out);
  EXPECT_NE(std::string::npos, e.reason.find("nested too deeply")) << e.reason;
  EXPECT_TRUE(e.apdu == ROSE_ROIV);

  // Far deeper than any budget: refused, not a stack overflow.
  EXPECT_FALSE(cmip_decode(nested(5000), out, &e));

  const DataUnit pdu = nested(1);
  // Starts again from the defaults so that the nesting budget of 20 plays no part in the size
  // checks.
  lim = CmipLimits();
  // The size limit is inclusive as well: a PDU of exactly max_pdu bytes passes, and one byte less
  // of allowance refuses the same PDU.
  lim.max_pdu = pdu.size();
  ASSERT_TRUE(cmip_decode(pdu, out, &e, lim)) << e.reason;
  // Here the message is held by a raw pointer, so it has to be released by hand before the pointer
  // is cleared.
  Message::delete_message(out);
  out = nullptr;
  lim.max_pdu = pdu.size() - 1;
  EXPECT_FALSE(cmip_decode(pdu, out, &e, lim));
  EXPECT_NE(std::string::npos, e.reason.find("exceeds the limit")) << e.reason;
}

TEST(CmipEncode, RefusesWhatCannotBeCarried) {
  struct Row {
    const char* name;
    std::function<void(Message&)> spoil;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {"no object class", [](Message& m) { m.object_class.clear(); }, "missing object class"},
      {"object class as a universal OID", [](Message& m) { m.object_class = Ber("06012a"); }, "object class"},
      {"object instance [5]", [](Message& m) { m.object_instance = Ber("a500"); }, "object instance"},
      {"action type [0]", [](Message& m) { m.action_type = tagged_oid(0, "1.2"); }, "action type"},
      {"message type M-SET", [](Message& m) { m.type = MT_SET; }, "message type 4"},
      {"unconfirmed M-GET",
       [](Message& m) {
         m.type = MT_GET;
         m.unconfirmed = 1;
       },
       "always confirmed"},
      {"M-GET attribute ids not [12]",
       [](Message& m) {
         m.type = MT_GET;
         m.attribute_ids = Ber("3100");
       },
       "attribute id list"},
      {"M-GET attribute id [2]",
       [](Message& m) {
         m.type = MT_GET;
         m.attribute_ids = Ber("ac03820101");
       },
       "attribute id is neither"},
      {"M-GET result attribute without value",
       [](Message& m) {
         m.kind = MK_RESULT;
         m.type = MT_GET;
         m.attributes = Ber("a6053003810101");
       },
       "attribute is not"},
      {"kind 9", [](Message& m) { m.kind = 9; }, "kind 9"},
      {"event info not [8]",
       [](Message& m) {
         m.type = MT_EVENT_REPORT;
         m.event_type = tagged_oid(6, "2.9.3.2.10.1");
         m.event_info = Ber("3100");
       },
       "event information"},
      {"event without event type", [](Message& m) { m.type = MT_EVENT_REPORT; }, "event type"},
      {"result with reply but no action type",
       [](Message& m) {
         m.kind = MK_RESULT;
         m.reply_info = Ber("0500");
         m.action_type.clear();
       },
       "action type"},
      {"reject problem type 4",
       [](Message& m) {
         m.kind = MK_REJECT;
         m.problem_type = 4;
       },
       "problem type 4"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MessagePtr m = action_request(5, 0);
    r.spoil(*m);
    DataUnit pdu("kept");
    std::string why;
    EXPECT_FALSE(cmip_encode(*m, pdu, &why));
    EXPECT_EQ(DataUnit("kept"), pdu);
    EXPECT_NE(std::string::npos, why.find(r.reason)) << why;
  }
}

TEST(CmipCodec, RejectForAFailedDecodeAnswersIt) {
  CmipDecodeError e;
  Message* out = nullptr;
  ASSERT_FALSE(cmip_decode(Hex("a1080201090201053000"), out, &e));  // operation 5 is not carried
  MessagePtr rj(cmip_reject_for(e));
  ASSERT_NE(nullptr, rj);
  EXPECT_EQ("a406020109810101", Encoded(*rj).hex());

  ASSERT_FALSE(cmip_decode(Hex("3000"), out, &e));
  rj.reset(cmip_reject_for(e));
  ASSERT_NE(nullptr, rj);
  EXPECT_EQ("a4050500800100", Encoded(*rj).hex());

  ASSERT_FALSE(cmip_decode(Hex("a406020105840102"), out, &e));  // a bad reject gets none
  EXPECT_EQ(nullptr, cmip_reject_for(e));
}

}  // namespace
