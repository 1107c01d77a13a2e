// Composes an AE title and builds the facade with the installed headers and libraries.
#include <ns/nsaetnames.h>
#include <ns/nsutils.h>
#include <qxp/oid.h>

#include <cstdio>
#include <cstring>

int main() {
  AETNames names;  // the first construction builds the name-service identifiers
  Oid oid;
  if (!AETGlobals::aet2oid(AETNames::get_ns_oc(), oid) && AETNames::get_ns_oc().empty()) return 1;
  Oid title("1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.3.0");
  std::printf("%s %d\n", title.text().c_str(), title.num_ids());
  return title.num_ids() == 19 ? 0 : 1;
}
