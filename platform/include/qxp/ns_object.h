// The name-service object: the managed object of the name server that the name service's CMIP
// actions address, its actions and its change notifications, with their identifiers as they
// travel (DER). The library, its access point and the name server name them from here.
#ifndef QXP_NS_OBJECT_H
#define QXP_NS_OBJECT_H

#include <qxp/asn1.h>
#include <qxp/types.h>

#include <cstdint>

namespace ns_object {

// The actions, by the last arc of their action type (1.3.6.1.4.1.99917.2.2.2.20.9.N).
enum Action { get = 1, set = 2, remove = 3, list = 4, update = 5, sync = 6, watch = 7, add = 8, entries = 9 };

// object_class: [0] OBJECT IDENTIFIER 1.3.6.1.4.1.99917.2.2.2.20.3.1.
QXP_EXPORT const Asn1Value& object_class();
// object_instance: [2] { SET { SEQUENCE { OID 1.3.6.1.4.1.99917.2.2.2.20.7.1,
// GraphicString "qx_nameserver" } } }.
QXP_EXPORT const Asn1Value& object_instance();
// action_type: [2] OBJECT IDENTIFIER of action `a` (an empty value for one that is not listed).
QXP_EXPORT const Asn1Value& action_type(Action a);
// event_type: [6] OBJECT IDENTIFIER 2.9.3.2.10.1 (attributeValueChange, X.721).
QXP_EXPORT const Asn1Value& event_type();
// entry_attribute: the attribute a change notification names, 1.3.6.1.4.1.99917.2.2.2.20.8.1.
QXP_EXPORT const Oid& entry_attribute();

// revision_of: the revision that a change notification's event information ([8] { SET {
// SEQUENCE {...}, [4] INTEGER revision } }) carries; false when it carries none.
QXP_EXPORT bool revision_of(const Asn1Value& event_info, std::uint64_t& revision);

}  // namespace ns_object

#endif  // QXP_NS_OBJECT_H
