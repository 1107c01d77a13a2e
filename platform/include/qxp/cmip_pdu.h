// The CMIP PDU codec: Message <-> BER ROSE APDU carrying X.711 CMIP.
//
// Wire format. Every PDU is one BER value (X.690) with definite lengths,
// one of the remote-operations APDUs (X.880 / X.219), which carry the CMIP
// (X.711) arguments and results:
//
//   ROSEapdus ::= CHOICE { roiv [1] IMPLICIT ROIV, rors [2] IMPLICIT RORS,
//                          roer [3] IMPLICIT ROER, rorj [4] IMPLICIT RORJ }
//   ROIV ::= SEQUENCE { invokeID INTEGER, linkedID [0] IMPLICIT INTEGER OPTIONAL,
//                       operation INTEGER, argument ANY OPTIONAL }
//   RORS ::= SEQUENCE { invokeID INTEGER,
//                       SEQUENCE { operation INTEGER, result ANY } OPTIONAL }
//   ROER ::= SEQUENCE { invokeID INTEGER, errorValue INTEGER, parameter ANY OPTIONAL }
//   RORJ ::= SEQUENCE { invokeID CHOICE { INTEGER, NULL },
//                       problem CHOICE { general [0] IMPLICIT INTEGER,
//                                        invoke [1] IMPLICIT INTEGER,
//                                        returnResult [2] IMPLICIT INTEGER,
//                                        returnError [3] IMPLICIT INTEGER } }
//
//   CMIP operations carried: m-EventReport 0, m-EventReport-Confirmed 1, m-Get 3
//   (always confirmed), m-Action 6, m-Action-Confirmed 7. Other operation values are refused.
//
//   ActionArgument ::= SEQUENCE { baseManagedObjectClass ObjectClass,
//       baseManagedObjectInstance ObjectInstance, [5] accessControl OPTIONAL,
//       synchronization [6] IMPLICIT ENUMERATED OPTIONAL, scope [7] OPTIONAL,
//       filter CMISFilter ([8]..[11]) OPTIONAL,
//       actionInfo [12] IMPLICIT SEQUENCE { actionType ActionTypeId,
//                                           actionInfoArg [4] EXPLICIT ANY OPTIONAL } }
//   ActionResult ::= SEQUENCE { managedObjectClass ObjectClass OPTIONAL,
//       managedObjectInstance ObjectInstance OPTIONAL,
//       currentTime [5] IMPLICIT GeneralizedTime OPTIONAL,
//       actionReply [6] IMPLICIT SEQUENCE { actionType ActionTypeId,
//                                           actionReplyInfo [4] EXPLICIT ANY } OPTIONAL }
//   EventReportArgument ::= SEQUENCE { managedObjectClass ObjectClass,
//       managedObjectInstance ObjectInstance,
//       eventTime [5] IMPLICIT GeneralizedTime OPTIONAL,
//       eventType CHOICE { globalForm [6] IMPLICIT OID, localForm [7] IMPLICIT INTEGER },
//       eventInfo [8] EXPLICIT ANY OPTIONAL }
//   EventReportResult ::= SEQUENCE { managedObjectClass OPTIONAL,
//       managedObjectInstance OPTIONAL, currentTime [5] OPTIONAL,
//       eventReply [6] OPTIONAL }                      (read; never written)
//   GetArgument ::= SEQUENCE { baseManagedObjectClass ObjectClass,
//       baseManagedObjectInstance ObjectInstance, [5] accessControl OPTIONAL,
//       synchronization [6] IMPLICIT ENUMERATED OPTIONAL, scope [7] OPTIONAL,
//       filter CMISFilter ([8]..[11]) OPTIONAL,
//       attributeIdList [12] IMPLICIT SET OF AttributeId OPTIONAL }
//   GetResult ::= SEQUENCE { managedObjectClass ObjectClass OPTIONAL,
//       managedObjectInstance ObjectInstance OPTIONAL,
//       currentTime [5] IMPLICIT GeneralizedTime OPTIONAL,
//       attributeList [6] IMPLICIT SET OF Attribute OPTIONAL }
//   Attribute ::= SEQUENCE { attributeId AttributeId, attributeValue ANY }
//   AttributeId ::= CHOICE { globalForm [0] IMPLICIT OID, localForm [1] IMPLICIT INTEGER }
//   ObjectClass ::= CHOICE { globalForm [0] IMPLICIT OID, localForm [1] IMPLICIT INTEGER }
//   ObjectInstance ::= CHOICE { distinguishedName [2] IMPLICIT RDNSequence,
//       nonSpecificForm [3] IMPLICIT OCTET STRING, localDistinguishedName [4] IMPLICIT RDNSequence }
//   ActionTypeId ::= CHOICE { globalForm [2] IMPLICIT OID, localForm [3] IMPLICIT INTEGER }
//
// Message mapping (encoding; decoding is the inverse):
//
//   kind MK_REQUEST, type MT_ACTION        ROIV, operation 7, or 6 when unconfirmed == 1;
//                                          argument ActionArgument from object_class,
//                                          object_instance, action_type and action_info
//                                          (the ANY inside [4]; omitted when empty).
//   kind MK_REQUEST, type MT_EVENT_REPORT  ROIV, operation 1, or 0 when unconfirmed == 1
//                                          (the same rule as for actions: a confirmed
//                                          report asks for an answer); argument
//                                          EventReportArgument from object_class,
//                                          object_instance, event_type and event_info.
//   kind MK_REQUEST, type MT_GET           ROIV, operation 3 (unconfirmed must be 0: an
//                                          M-GET is always confirmed); argument
//                                          GetArgument from object_class, object_instance
//                                          and attribute_ids (the [12] value itself;
//                                          omitted when empty, which asks for every
//                                          attribute).
//   kind MK_RESULT, type MT_ACTION         RORS with operation 7 and an ActionResult:
//                                          object_class and object_instance when set;
//                                          actionReply { action_type, [4] reply_info }
//                                          when reply_info is set (an empty reply_info
//                                          means no actionReply).
//   kind MK_RESULT, type MT_GET            RORS with operation 3 and a GetResult:
//                                          object_class and object_instance when set,
//                                          attributes (the [6] value itself) when set.
//   kind MK_RESULT, any other type         RORS holding only the invoke id (the answer to
//                                          a confirmed event report).
//   kind MK_ERROR                          ROER: errorValue error_code, parameter
//                                          error_info when set.
//   kind MK_REJECT                         RORJ: problem choice problem_type, value
//                                          error_code; invokeID NULL when
//                                          invoke_id_absent == 1.
//
// The CHOICE values object_class, object_instance, action_type and
// event_type are copied in and out as they travel ([0] OID, [2] {...},
// [2] OID, [6] OID); event_info is the [8]-tagged value itself. Decoded
// results and errors carry no type of their own: a RORS with a result
// gets the type of its operation (MT_ACTION for 7, MT_GET for 3,
// MT_EVENT_REPORT for 1), a bare RORS, a ROER and a RORJ get MT_NONE. A
// received linkedID and currentTime/eventTime are accepted and not kept;
// accessControl, synchronization, scope and filter of an ActionArgument or
// a GetArgument are accepted (in that order) and not kept. Every AttributeId
// of attribute_ids and every Attribute of attributes is checked for its form
// (an attribute's value is any one BER value). An M-GET's errors travel as
// any ROER: getListError (7) carries GetListError ::= SEQUENCE { class
// OPTIONAL, instance OPTIONAL, [5] currentTime OPTIONAL, getInfoList [6]
// IMPLICIT SET OF CHOICE { attributeIdError [0] IMPLICIT SEQUENCE {
// ENUMERATED errorStatus, AttributeId }, attribute [1] IMPLICIT Attribute } }
// in error_info.
//
// Decoding takes bytes from the network: anything malformed, nested
// deeper or larger than CmipLimits allows, or left over after the PDU,
// fails with a reason. Every value is checked as BER down to its last
// component before the PDU is accepted, so the values of a decoded Message
// can be read without meeting an unreadable encoding.
//
// Neither function records anything in the exception scope (a PDU read
// inside a dispatcher callback must not leave a failure pending for
// whichever operation happens to be waiting); both report through `why`.
#ifndef QXP_CMIP_PDU_H
#define QXP_CMIP_PDU_H

#include <qxp/asn1.h>
#include <qxp/dataunit.h>
#include <qxp/message.h>
#include <qxp/types.h>

#include <cstddef>
#include <string>

// ROSE APDU choice numbers: the context-specific tag of the outer value.
enum RoseApdu { ROSE_NONE = 0, ROSE_ROIV = 1, ROSE_RORS = 2, ROSE_ROER = 3, ROSE_RORJ = 4 };

// CMIP operation values (X.711).
enum CmipOperation {
  CMIP_OP_EVENT_REPORT = 0,
  CMIP_OP_EVENT_REPORT_CONFIRMED = 1,
  CMIP_OP_GET = 3,
  CMIP_OP_ACTION = 6,
  CMIP_OP_ACTION_CONFIRMED = 7
};

// CMIP error values (X.711 CMIP-1 errors) that the platform uses.
enum CmipErrorValue {
  CMIP_ERR_NO_SUCH_OBJECT_CLASS = 0,
  CMIP_ERR_NO_SUCH_OBJECT_INSTANCE = 1,
  CMIP_ERR_ACCESS_DENIED = 2,
  CMIP_ERR_NO_SUCH_ATTRIBUTE = 5,
  CMIP_ERR_GET_LIST_ERROR = 7,
  CMIP_ERR_NO_SUCH_ACTION = 9,
  CMIP_ERR_PROCESSING_FAILURE = 10,
  CMIP_ERR_NO_SUCH_ARGUMENT = 14,
  CMIP_ERR_INVALID_ARGUMENT_VALUE = 15,
  CMIP_ERR_COMPLEXITY_LIMITATION = 20,
  CMIP_ERR_MISTYPED_OPERATION = 21,
  CMIP_ERR_NO_SUCH_INVOKE_ID = 22
};

// Reject problem types: the alternative of the RORJ problem CHOICE
// (Message::problem_type of an MK_REJECT).
enum RejectProblemType {
  REJECT_GENERAL = 0,
  REJECT_INVOKE = 1,
  REJECT_RETURN_RESULT = 2,
  REJECT_RETURN_ERROR = 3
};

// Reject problem values (X.880), by problem type.
enum {
  GENERAL_UNRECOGNIZED_APDU = 0,
  GENERAL_MISTYPED_APDU = 1,
  GENERAL_BADLY_STRUCTURED_APDU = 2
};
enum {
  INVOKE_DUPLICATE_INVOCATION = 0,
  INVOKE_UNRECOGNIZED_OPERATION = 1,
  INVOKE_MISTYPED_ARGUMENT = 2,
  INVOKE_RESOURCE_LIMITATION = 3
};
enum {
  RESULT_UNRECOGNIZED_INVOCATION = 0,
  RESULT_RESPONSE_UNEXPECTED = 1,
  RESULT_MISTYPED_RESULT = 2
};
enum {
  ERROR_UNRECOGNIZED_INVOCATION = 0,
  ERROR_RESPONSE_UNEXPECTED = 1,
  ERROR_UNRECOGNIZED_ERROR = 2,
  ERROR_UNEXPECTED_ERROR = 3,
  ERROR_MISTYPED_PARAMETER = 4
};

// CmipLimits: what the decoder accepts. max_pdu bounds the whole encoding
// of a PDU; max_depth the nesting of its values, counted from the outer
// APDU (depth 0), and it stays the budget of the decoded values when they
// are read further (Asn1Limits).
struct CmipLimits {
  std::size_t max_pdu = 1024u * 1024u;
  unsigned max_depth = 64;
};

// CmipDecodeError: why cmip_decode failed, and what the decoder had
// learnt by then, so that a receiver can answer: `apdu` is the APDU the
// outer tag named (ROSE_NONE when it named none); `has_invoke_id` and
// `invoke_id` tell whether the invoke id was read; `problem_type` and
// `problem` are the reject a receiver may send back (problem_type -1: none
// should be sent, as for a malformed reject). cmip_reject_for builds it.
struct CmipDecodeError {
  std::string reason;
  int apdu = ROSE_NONE;
  bool has_invoke_id = false;
  I32 invoke_id = 0;
  int problem_type = -1;
  I32 problem = 0;
};

// cmip_encode: the PDU that carries `msg` (mapping above) into `pdu`.
// False, `pdu` unchanged and the reason in `*why`, when the message cannot
// be carried: an unsupported kind or type, an unconfirmed M-GET, a missing
// or wrongly tagged CHOICE value (object class, object instance, action
// type, event type), event information that is not a [8]-tagged value, an
// attribute id list or attribute list not of the form above, a reject
// problem type outside 0..3, or memory exhausted.
QXP_EXPORT bool cmip_encode(const Message& msg, DataUnit& pdu, std::string* why = nullptr);

// cmip_decode: reads one PDU (exactly one BER value, nothing after it)
// into a new Message (Message::new_message; the caller frees it with
// Message::delete_message). False, `msg` unchanged, with the reason and
// what was learnt in `*why`, for anything malformed, unsupported, too deep
// or too large. The Message's values share the bytes of `pdu`.
QXP_EXPORT bool cmip_decode(const DataUnit& pdu, Message*& msg, CmipDecodeError* why = nullptr,
                            const CmipLimits& limits = CmipLimits());

// cmip_reject_for: a new reject message (kind MK_REJECT) answering a PDU
// that failed to decode with `e`: the invoke id when it was read (NULL
// otherwise) and the suggested problem. Null when no reject should be sent
// (problem_type -1) or memory is exhausted.
QXP_EXPORT Message* cmip_reject_for(const CmipDecodeError& e);

// cmip_apdu_name: "ROIV", "RORS", "ROER", "RORJ" or "unknown", for traces.
QXP_EXPORT const char* cmip_apdu_name(int apdu);

#endif  // QXP_CMIP_PDU_H
