// The name-service implementation behind AETNames: AETNamesImpl (interface and shared state),
// AETAppImpl (the application-side implementation that talks to the name server), the pending
// request records of the request engine, and the entry cache AETCache.
#ifndef NS_NSAETIMPL_H
#define NS_NSAETIMPL_H

#include <ns/nsaetnames.h>
#include <ns/nsexport.h>

#include <qxp/address.h>
#include <qxp/asn1.h>
#include <qxp/containers.h>
#include <qxp/dataunit.h>
#include <qxp/message.h>
#include <qxp/oid.h>
#include <qxp/types.h>

#include <cstddef>
#include <new>

class AETCache;
class AETAppImpl;

// OidAETCache_hash: the entry cache's table, AE title (const Oid*) to record.
// It owns neither keys nor records. Lookups hash with KVTGlobals::hash_oid.
class QXNS_EXPORT OidAETCache_hash : public HashImpl {
 public:
  OidAETCache_hash();
  // store: false only when the table could not take the record (out of memory).
  bool store(const Oid* key, AETCache* rec);
  AETCache* fetch(const Oid* key) const;
  void destroy(const Oid* key);
  std::size_t count() const { return HashImpl::count(); }
};

// AETNamesImpl: the interface of implementation objects, and what all of
// them share: the entry cache, the count of live AETAppImpl objects and the
// name-service identifiers.
class QXNS_EXPORT AETNamesImpl {
 public:
  AETNamesImpl() : pre_cache_all(FALSE) {}
  virtual ~AETNamesImpl();
  virtual AETNamesImpl* clone(MessageSAP* sap) = 0;
  virtual AETNamesImpl* clone2(DataUnit& a, const DataUnit& b) = 0;
  virtual char init() = 0;
  virtual char fetch_raw(const Oid& aet, AETNames::NS_Result& match, DataUnit& data,
                         AETNames::PersistType* r_volatile, AETCache** p_elem_out) = 0;
  virtual char fetch(const Oid& aet, AETNames::NS_Result& match, Address& addr, Address* mpa,
                     DUArray* options, AETNames::PersistType* r_volatile);
  virtual char store_raw(const Oid& aet, const DataUnit& data, AETNames::PersistType vola,
                         char replace, AETNames::NS_Result& aet_error) = 0;
  virtual char store(const Oid& aet, const Address& addr, const Address& mpa,
                     const DUArray& options, AETNames::PersistType vola, char replace,
                     AETNames::NS_Result& aet_error);
  virtual char remove(const Oid& aet, AETNames::NS_Result& match) = 0;
  virtual char list(const Oid& aet, AETNames::NS_Result& match, OidArray& list,
                    AETNames::SubstringType type) = 0;

  char set_property(const DataUnit& name, const DataUnit& value);

  static unsigned get_num_entries();
  static unsigned get_high_number();
  static unsigned get_low_number();

  // TRUE when all AE titles are declared to be in the entry cache.
  I32 pre_cache_all;

  static OidAETCache_hash* p_aet_cache;
  static I32 ref_count;
  static Asn1Value ns_oc;
  static Asn1Value ns_oi;
  static Asn1Value ns_get_aet_action;
  static Asn1Value ns_set_aet_action;
  static Asn1Value ns_del_aet_action;
  static Asn1Value ns_list_aet_action;
  static Asn1Value ns_update_aet_action;
};

// AETPendingRequest: the record of one outstanding request; lives on the
// stack of the operation that waits for it.
class QXNS_EXPORT AETPendingRequest {
 public:
  explicit AETPendingRequest(AETAppImpl& a)
      : result(AETNames::no_name_service), app(a), completed(FALSE) {}
  virtual ~AETPendingRequest();
  virtual void service_request(void* calldata) = 0;

  void request_completed(char c) { completed = c; }
  char is_request_completed() const { return completed; }

  // pending_req_callback: the response callback; `data` is the pending
  // request (null is ignored).
  static void pending_req_callback(void* data, void* calldata);

  AETNames::NS_Result result;
  Asn1Value f_resp;
  AETAppImpl& app;
  char completed;
};

class QXNS_EXPORT AETGetPendingRequest : public AETPendingRequest {
 public:
  explicit AETGetPendingRequest(AETAppImpl& a) : AETPendingRequest(a) {}
  void service_request(void* calldata) override;
};
class QXNS_EXPORT AETSetPendingRequest : public AETPendingRequest {
 public:
  explicit AETSetPendingRequest(AETAppImpl& a) : AETPendingRequest(a) {}
  void service_request(void* calldata) override;
};
class QXNS_EXPORT AETDelPendingRequest : public AETPendingRequest {
 public:
  explicit AETDelPendingRequest(AETAppImpl& a) : AETPendingRequest(a) {}
  void service_request(void* calldata) override;
};
class QXNS_EXPORT AETListPendingRequest : public AETPendingRequest {
 public:
  explicit AETListPendingRequest(AETAppImpl& a) : AETPendingRequest(a) {}
  void service_request(void* calldata) override;
};

// AETAppImpl: the implementation used by applications, bound to their
// access point.
class QXNS_EXPORT AETAppImpl : public AETNamesImpl {
 public:
  AETAppImpl();
  AETAppImpl(const AETAppImpl& other);
  ~AETAppImpl() override;

  AETNamesImpl* clone(MessageSAP* sap) override;
  AETNamesImpl* clone2(DataUnit& a, const DataUnit& b) override;
  char init() override;
  char fetch_raw(const Oid& aet, AETNames::NS_Result& match, DataUnit& data,
                 AETNames::PersistType* r_volatile, AETCache** p_elem_out) override;
  char store_raw(const Oid& aet, const DataUnit& data, AETNames::PersistType vola, char replace,
                 AETNames::NS_Result& aet_error) override;
  char remove(const Oid& aet, AETNames::NS_Result& match) override;
  char list(const Oid& aet, AETNames::NS_Result& match, OidArray& list,
            AETNames::SubstringType type) override;

  // Response handlers, called through the pending requests.
  void get_resp(AETGetPendingRequest& pend_req, void* calldata);
  void set_resp(AETSetPendingRequest& pend_req, void* calldata);
  void del_resp(AETDelPendingRequest& pend_req, void* calldata);
  void list_resp(AETListPendingRequest& pend_req, void* calldata);

  // Change notifications.
  void process_ns_event(Message* msg);
  void entry_changed(Message* msg);
  bool parse_chg_info(Asn1Value& chgdef, Asn1Value& aet, AETNames::PersistType& oldvola,
                      AETNames::PersistType& newvola, DataUnit*& oldval, DataUnit*& newval);
  bool parse_chg_comp(Asn1Value& cacheval, Asn1Value& aet, AETNames::PersistType& vola,
                      DataUnit*& p_val);

  MessageSAP* a_sap;

 private:
  // send_and_wait: sends a request of the given action and waits until the
  // pending request's handler has run; FALSE when the send was refused.
  char send_and_wait(const Asn1Value& action, const Asn1Value& info, AETPendingRequest& pend_req);
};

// AETCache: one cached entry, and in its static members the process-wide
// entry cache: a table keyed by AE title plus a queue of the records in the
// order they were linked.
//
// One record per AE title: creating a record for an AE title that already
// has one replaces the older record (it is unlinked and freed, and the new
// one takes its place at the tail of the queue); the count does not change
// and the bound does not refuse such a replacement. Pointers to the older
// record become invalid, as after any removal.
class QXNS_EXPORT AETCache : public QueueElem {
 public:
  class AETCacheQueue : public QueueImpl {
   public:
    bool enq(AETCache* rec) { return QueueImpl::enq(rec); }
    bool exq(AETCache* rec) { return QueueImpl::exq(rec); }
    unsigned nmq() const { return QueueImpl::nmq(); }
  };

  // init: creates the cache; null when it exists already or cannot be made.
  static OidAETCache_hash* init();

  // AETCache: creates a record and links it into the cache. At the bound
  // the creation is refused with a ResourceLimX and the record stays
  // unlinked; its creator deletes it.
  AETCache(const Oid& aet, const DataUnit& data, AETNames::PersistType vola);
  // ~AETCache: unlinks the record (when linked) and frees it.
  ~AETCache();
  AETCache(const AETCache&) = delete;
  AETCache& operator=(const AETCache&) = delete;

  // decode: reads the entry value into the entity and MPA addresses.
  bool decode();
  // encode: builds an entry value from the addresses (options are not encoded).
  static bool encode(Asn1Value& value, const Address& ent_addr, const Address& mpa_addr,
                     const DUArray& options);

  Address& get_ent_addr() { return ent_addr; }
  Address& get_mpa_addr() { return mpa_addr; }
  DataUnit& get_data() { return data; }
  AETNames::PersistType get_vola_type() const { return vola_type; }
  void set_data(const DataUnit& value) { data = value; }
  const Oid& get_aet() const { return aet; }
  bool is_linked() const { return is_queued(); }

  static unsigned get_num_entries() { return curr_number; }
  static unsigned get_high_number() { return high_number; }
  static unsigned get_low_number() { return low_number; }
  // table_memory: bytes held by the cache's table (records not included).
  static std::size_t table_memory();

  DUArray options;
  Oid aet;
  AETNames::PersistType vola_type;
  DataUnit data;
  Address ent_addr;
  Address mpa_addr;

  static OidAETCache_hash* p_cache;
  static AETCacheQueue* p_q;
  static U32 curr_number;
  static U32 high_number;
  static U32 low_number;
  static I32 max_number;

  // Coherence. A record answers a get only while the access point that brought its changes says
  // none were missed (MessageSAP::coherence): otherwise the name server is asked. When that
  // access point's epoch moves on, changes were missed for good and every record is dropped.
  // The counters count since the process began: gets the records answered (hits), gets that
  // asked the name server (misses), and records dropped because changes were missed.
  static unsigned long hits;
  static unsigned long misses;
  static unsigned long dropped;
  // trusted: the record of `aet` that may answer a get through `sap`, whose coherence is `c`,
  // or null; drops every record first when `sap`'s epoch has moved on since they were kept.
  static AETCache* trusted(const MessageSAP* sap, const MessageSAP::Coherence& c, const Oid& aet);
  // settle: drops every record when `sap`'s epoch is no longer the one they were kept under,
  // before a record fresh from the name server is kept under the new one.
  static void settle(const MessageSAP* sap, std::uint32_t epoch);
  // drop_all: unlinks and frees every record.
  static void drop_all();
};

#endif  // NS_NSAETIMPL_H
