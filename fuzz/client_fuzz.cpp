// Fuzz target: arbitrary bytes as the event information of a change notification, and as the
// reply information of get, list, set and delete responses.
//
// Input: one selector octet, then the bytes of the value.
//   selector % 5 == 0: event information handed to AETNames::process_ns_event
//                   1: reply information of a get (address form: the entry value is decoded too)
//                   2: reply information of a list
//                   3: reply information of a set
//                   4: reply information of a delete
// State is put back after every input: the cache is emptied and nothing stays pending.
#include <ns/nsaetimpl.h>
#include <ns/nsaetnames.h>

#include <qxp/asn1.h>
#include <qxp/debug.h>
#include <qxp/exception.h>
#include <qxp/message.h>
#include <qxp/scripted_sap.h>

#include <cstddef>
#include <cstdint>

namespace {

struct Harness {
  ScriptedSAP sap;
  AETNames names;
  Oid aet{"1.3.6.1.4.1.99917.2.2.2.14.127.0.0.1.2.40.3.0"};
  Harness() {
    cmip_error.set_enabled(false);
    names.init(&sap);  // start-up gets no answer from the scripted access point
    exception->clear();
    sap.clear_sent();
  }
};

void empty_cache() {
  if (AETCache::p_q == nullptr) return;
  while (QueueElem* e = AETCache::p_q->head()) delete static_cast<AETCache*>(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* h = new Harness();
  if (size == 0) return 0;
  const int selector = data[0] % 5;
  Asn1Value value(DataUnit(size - 1, data + 1));
  AETNames::NS_Result result;

  if (selector == 0) {
    // A cached record for the title, so that Update and Delete have something to act on.
    Asn1Value entry;
    Address addr{ADDR_NETWORK, ADDR_TAG_PADDR, DataUnit("127.0.0.1:5581")};
    AETCache::encode(entry, addr, Address(), DUArray());
    delete new AETCache(h->aet, entry.encoding(), AETNames::persistent);
    new AETCache(h->aet, entry.encoding(), AETNames::persistent);
    Message* msg = Message::new_message(MT_EVENT_REPORT);
    if (msg != nullptr) {
      msg->event_info = value;
      h->names.process_ns_event(msg);
      Message::delete_message(msg);
    }
  } else {
    h->sap.reply(value);
    switch (selector) {
      case 1: {
        Address addr, mpa;
        DUArray options;
        AETNames::PersistType vola;
        h->names.get_aetitle(h->aet, result, addr, &mpa, &options, &vola);
        break;
      }
      case 2: {
        OidArray list;
        h->names.list_aetitles(h->aet, result, list, AETNames::final_substring);
        for (std::size_t i = 0; i < list.size(); ++i) (void)list[i].num_ids();
        break;
      }
      case 3:
        h->names.set_aetitle(h->aet, result, DataUnit("x"), AETNames::persistent);
        break;
      default:
        h->names.delete_aetitle(h->aet, result);
        break;
    }
  }
  empty_cache();
  exception->clear();
  h->sap.clear_sent();
  return 0;
}
