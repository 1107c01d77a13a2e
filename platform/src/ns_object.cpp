// The name-service object's identifiers, built once.
#include <qxp/ns_object.h>

#include <qxp/ber_cursor.h>
#include <qxp/ber_writer.h>

namespace ns_object {

namespace {

// The context tag number depends on where the identifier is used: 0 for the class, 2 for an
// action, 6 for the event.
Asn1Value tagged_oid(U32 tag, const char* dotted) {
  Asn1Value v;
  v.encode_oid(Asn1Tag(ASN1_CONTEXT, tag), Oid(dotted));
  return v;
}

struct Identifiers {
  Asn1Value oc = tagged_oid(0, "1.3.6.1.4.1.99917.2.2.2.20.3.1");
  Asn1Value oi;
  Asn1Value actions[10] = {Asn1Value(),
                          tagged_oid(2, "1.3.6.1.4.1.99917.2.2.2.20.9.1"),
                          tagged_oid(2, "1.3.6.1.4.1.99917.2.2.2.20.9.2"),
                          tagged_oid(2, "1.3.6.1.4.1.99917.2.2.2.20.9.3"),
                          tagged_oid(2, "1.3.6.1.4.1.99917.2.2.2.20.9.4"),
                          tagged_oid(2, "1.3.6.1.4.1.99917.2.2.2.20.9.5"),
                          tagged_oid(2, "1.3.6.1.4.1.99917.2.2.2.20.9.6"),
                          tagged_oid(2, "1.3.6.1.4.1.99917.2.2.2.20.9.7"),
                          tagged_oid(2, "1.3.6.1.4.1.99917.2.2.2.20.9.8"),
                          tagged_oid(2, "1.3.6.1.4.1.99917.2.2.2.20.9.9")};
  Asn1Value event = tagged_oid(6, "2.9.3.2.10.1");
  Oid attribute = Oid("1.3.6.1.4.1.99917.2.2.2.20.8.1");
  Identifiers() {
    BerWriter w(64);
    w.primitive(TAG_GRAPHSTR, DataUnit("qx_nameserver"));
    w.primitive(TAG_OID, Oid("1.3.6.1.4.1.99917.2.2.2.20.7.1"));
    w.wrap(TAG_SEQ, 0) && w.wrap(TAG_SET, 0) && w.wrap(Asn1Tag(ASN1_CONTEXT, 2), 0);
    Asn1Value::parse(w.finish(), oi);
  }
};

const Identifiers& ids() {
  // Building on the first call lets initialisers of static objects in other files use these values
  // too.
  static const Identifiers* i = new Identifiers();  // never destroyed: used from destructors too
  return *i;
}

}  // namespace

const Asn1Value& object_class() { return ids().oc; }
const Asn1Value& object_instance() { return ids().oi; }
const Asn1Value& action_type(Action a) {
  const unsigned n = static_cast<unsigned>(a);
  return ids().actions[n < 10 ? n : 0];
}
const Asn1Value& event_type() { return ids().event; }
const Oid& entry_attribute() { return ids().attribute; }

// True once a [4] component of the SET decodes as an unsigned number; one that fails to decode is
// passed over and the search continues.
bool revision_of(const Asn1Value& event_info, std::uint64_t& revision) {
  Asn1Value set, c;
  if (!event_info.first_component(set) || set.tag() != TAG_SET || !set.first_component(c)) return false;
  while (!c.empty()) {
    if (c.tag() == Asn1Tag(ASN1_CONTEXT, 4) && c.decode_uint64(revision)) return true;
    if (!set.next_component(c, c)) return false;
  }
  return false;
}

}  // namespace ns_object
