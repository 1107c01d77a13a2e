// The name service's values as both ends write them, shared by the client and server tests.
// The BER was worked out with pyasn1 and checked with openssl asn1parse.
#ifndef QXNS_TESTS_NS_VECTORS_H
#define QXNS_TESTS_NS_VECTORS_H

namespace nsvec {

// Two AE titles of the data server (registry id 16, instance 1) on 10.0.0.7 and 10.0.0.8,
// version 2.40, and their OBJECT IDENTIFIER values.
inline constexpr const char* kAetA = "1.3.6.1.4.1.99917.2.2.2.14.10.0.0.7.2.40.16.1";
inline constexpr const char* kAetB = "1.3.6.1.4.1.99917.2.2.2.14.10.0.0.8.2.40.16.1";
inline constexpr const char* kAetABer = "06142b06010401868c4d0202020e0a00000702281001";
inline constexpr const char* kAetBBer = "06142b06010401868c4d0202020e0a00000802281001";

// The name server's own AE title (registry id 3, instance 0) on 192.168.1.10, version 2.40, and
// its OBJECT IDENTIFIER value.
inline constexpr const char* kNsTitle = "1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.3.0";
inline constexpr const char* kNsTitleBer = "06162b06010401868c4d0202020e81408128010a02280300";

// Entry values: an entity address SEQUENCE { ENUMERATED 3, INTEGER 2, OCTET STRING
// "10.0.0.7:5581" }, and the same with "10.0.0.9:7777".
inline constexpr const char* kEntry1 = "301730150a0103020102040d31302e302e302e373a35353831";
inline constexpr const char* kEntry3 = "301730150a0103020102040d31302e302e302e393a37373737";

// The name-service object and its actions: object class [0] OID 1.3.6.1.4.1.99917.2.2.2.20.3.1,
// object instance [2] { SET { SEQUENCE { OID ...20.7.1, GraphicString "qx_nameserver" } } },
// action types [2] OID ...20.9.1 (get) to ...20.9.5 (update).
inline constexpr const char* kNsOc = "800e2b06010401868c4d020202140301";
inline constexpr const char* kNsOi =
    "a2233121301f060e2b06010401868c4d020202140701190d71785f6e616d65736572766572";
inline constexpr const char* kGetAction = "820e2b06010401868c4d020202140901";
inline constexpr const char* kSetAction = "820e2b06010401868c4d020202140902";
inline constexpr const char* kDelAction = "820e2b06010401868c4d020202140903";
inline constexpr const char* kListAction = "820e2b06010401868c4d020202140904";
inline constexpr const char* kUpdateAction = "820e2b06010401868c4d020202140905";
inline constexpr const char* kSyncAction = "820e2b06010401868c4d020202140906";
inline constexpr const char* kWatchAction = "820e2b06010401868c4d020202140907";
inline constexpr const char* kAddAction = "820e2b06010401868c4d020202140908";
// The event type of a change notification: attributeValueChange, [6] IMPLICIT OID 2.9.3.2.10.1.
inline constexpr const char* kEventType = "86055903020a01";

// The action information of a get or a delete of A, and of B: SEQUENCE { OID }.
inline constexpr const char* kAetAInfo = "301606142b06010401868c4d0202020e0a00000702281001";
inline constexpr const char* kAetBInfo = "301606142b06010401868c4d0202020e0a00000802281001";

}  // namespace nsvec

#endif  // QXNS_TESTS_NS_VECTORS_H
