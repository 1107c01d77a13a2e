// The name-service client: the facade AETNames, the implementation AETAppImpl and its request
// engine, the get, store, delete and list actions, the entry cache AETCache, change
// notifications and the direct request functions.
//
// Every failure reason names this file as "nsaetimpl" and the line of the check that failed.

#include <ns/nsaetimpl.h>
#include <ns/nsaetnames.h>
#include <ns/nsutils.h>

#include <qxp/debug.h>
#include <qxp/dispatcher.h>
#include <qxp/ber_writer.h>
#include <qxp/cmip_pdu.h>
#include <qxp/exception.h>
#include <qxp/ns_object.h>
#include <qxp/props.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

namespace {

const char kSource[] = "nsaetimpl";

// Raises `XType` with a reason format unless an exception is already pending, so that the first
// failure is the one the caller sees. The format is a literal: "%s" takes this file's name and
// "%d" the line of the check.
#define NS_FAIL(XType, fmt)                                                     \
  do {                                                                          \
    if (!cur_except) Exception::set(new (std::nothrow) XType(fmt, kSource, __LINE__)); \
  } while (0)

// Raises `XType` without a reason unless an exception is already pending.
#define NS_FAIL_BARE(XType)                                               \
  do {                                                                    \
    if (!cur_except) Exception::set(new (std::nothrow) XType());          \
  } while (0)

const Asn1Tag kTagCtx0(ASN1_CONTEXT, 0);
const Asn1Tag kTagCtx1(ASN1_CONTEXT, 1);
const Asn1Tag kTagCtx2(ASN1_CONTEXT, 2);
const Asn1Tag kTagListFilter(ASN1_CONTEXT, 11);

// The longest list answer a single collecting array holds before it grows.
const std::size_t kListSlots = 10000;

inline AETNamesImpl* impl_of(void* p) { return static_cast<AETNamesImpl*>(p); }

// A second hash of an AE title, mixed by the table with the byte-sum hash so that titles whose
// bytes sum alike still land apart.
std::uint64_t oid_digest(const void* key) {
  const Oid* oid = static_cast<const Oid*>(key);
  const Octet* p = oid->bytes();
  std::size_t n = oid->size();
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xff51afd7ed558ccdull);
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  std::uint64_t w = 0;
  if (n) std::memcpy(&w, p, n);
  h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 29;
  return h;
}

// SEQUENCE { OBJECT IDENTIFIER aet }: the action information of a get and a delete.
bool build_aet_info(const Oid& aet, Asn1Value& info) {
  if (!aet.valid()) return false;
  BerWriter w(aet.size() + 8);
  return w.primitive(TAG_OID, aet) && w.wrap(TAG_SEQ, 0) && Asn1Value::parse(w.finish(), info);
}

// SEQUENCE { OBJECT IDENTIFIER aet, INTEGER vola, GraphicString entry value }: the action
// information of a set, for a set and an add alike.
bool build_set_info(const Oid& aet, AETNames::PersistType vola, const DataUnit& data,
                    Asn1Value& info) {
  if (!aet.valid()) return false;
  BerWriter w(aet.size() + data.size() + 24);
  return w.primitive(TAG_GRAPHSTR, data) && w.integer(static_cast<I32>(vola)) && w.primitive(TAG_OID, aet) &&
         w.wrap(TAG_SEQ, 0) && Asn1Value::parse(w.finish(), info);
}

// [11] { [type] { OBJECT IDENTIFIER aet } }: the action information of a list.
bool build_list_info(const Oid& aet, AETNames::SubstringType type, Asn1Value& info) {
  if (!aet.valid()) return false;
  BerWriter w(aet.size() + 12);
  return w.primitive(TAG_OID, aet) && w.wrap(Asn1Tag(ASN1_CONTEXT, static_cast<U32>(type)), 0) &&
         w.wrap(kTagListFilter, 0) && Asn1Value::parse(w.finish(), info);
}

// Maps what a store's own exception scope recorded to the store's result.
char map_store_scope(const Exception& scope, bool is_add, AETNames::NS_Result& aet_error) {
  switch (scope.type()) {
    case 0:
      return TRUE;
    case INVALID_X:
      aet_error = AETNames::request_failed;
      return FALSE;
    case PROCESS_FAIL_X:
      if (!is_add || aet_error != AETNames::already_exists) aet_error = AETNames::processing_failed;
      return FALSE;
    default:
      aet_error = AETNames::request_failed;
      return FALSE;
  }
}

// Reads a count as atoi does (leading blanks, an optional sign, digits; anything else ends it),
// clamping instead of overflowing.
I32 parse_count(const char* s) {
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = (*s++ == '-');
  long long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*s))) {
    v = v * 10 + (*s++ - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (neg) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<I32>(v);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared state.

AETNames* AET_names_handle = nullptr;

OidAETCache_hash* AETNamesImpl::p_aet_cache = nullptr;
I32 AETNamesImpl::ref_count = 0;
Asn1Value AETNamesImpl::ns_oc;
Asn1Value AETNamesImpl::ns_oi;
Asn1Value AETNamesImpl::ns_get_aet_action;
Asn1Value AETNamesImpl::ns_set_aet_action;
Asn1Value AETNamesImpl::ns_del_aet_action;
Asn1Value AETNamesImpl::ns_list_aet_action;
Asn1Value AETNamesImpl::ns_update_aet_action;

OidAETCache_hash* AETCache::p_cache = nullptr;
AETCache::AETCacheQueue* AETCache::p_q = nullptr;
U32 AETCache::curr_number = 0;
U32 AETCache::high_number = 0;
U32 AETCache::low_number = 0;
I32 AETCache::max_number = 10000;
unsigned long AETCache::hits = 0;
unsigned long AETCache::misses = 0;
unsigned long AETCache::dropped = 0;

// ---------------------------------------------------------------------------------------------
// Facade.

namespace {

// Builds the identifiers of the name-service object and its actions.
void build_identifiers() {
  AETNamesImpl::ns_oc = ns_object::object_class();
  AETNamesImpl::ns_oi = ns_object::object_instance();
  AETNamesImpl::ns_get_aet_action = ns_object::action_type(ns_object::get);
  AETNamesImpl::ns_set_aet_action = ns_object::action_type(ns_object::set);
  AETNamesImpl::ns_del_aet_action = ns_object::action_type(ns_object::remove);
  AETNamesImpl::ns_list_aet_action = ns_object::action_type(ns_object::list);
  AETNamesImpl::ns_update_aet_action = ns_object::action_type(ns_object::update);
}

// StoreArgs: what a set or an add of the facade stores: an entry value as it is, or the
// addresses to encode into one.
struct StoreArgs {
  const DataUnit* data = nullptr;
  const Address* addr = nullptr;
  const Address* mpa = nullptr;
  const DUArray* options = nullptr;
  AETNames::PersistType vola = AETNames::persistent;
  bool is_add = false;
  static StoreArgs raw(const DataUnit& d, AETNames::PersistType v, bool add) {
    StoreArgs a;
    a.data = &d;
    a.vola = v;
    a.is_add = add;
    return a;
  }
  static StoreArgs addresses(const Address& ad, const Address& m, const DUArray& o, AETNames::PersistType v,
                             bool add) {
    StoreArgs a;
    a.addr = &ad;
    a.mpa = &m;
    a.options = &o;
    a.vola = v;
    a.is_add = add;
    return a;
  }
};

// The reason a failed store records, by the form of the title (Oid, Asn1Value), of the entry
// (value, addresses) and by operation (set, add).
const char* const kStoreReasons[2][2][2] = {
    {{"Failed \"((AETNamesImpl*)p_aet_impl)->store_raw(aet, data, vola, TRUE , aet_error)\" in %s line %d",
      "Failed \"((AETNamesImpl*)p_aet_impl)->store_raw(aet, data, vola, FALSE , aet_error)\" in %s line %d"},
     {"Failed \"((AETNamesImpl*)p_aet_impl)->store(aet, addr, mpa, options, vola, TRUE , aet_error)\" in %s line %d",
      "Failed \"((AETNamesImpl*)p_aet_impl)->store(aet, addr, mpa, options, vola, FALSE , aet_error)\" in %s line %d"}},
    {{"Failed \"((AETNamesImpl*)p_aet_impl)->store_raw(aetoid, data, vola, TRUE , aet_error)\" in %s line %d",
      "Failed \"((AETNamesImpl*)p_aet_impl)->store_raw(aetoid, data, vola, FALSE , aet_error)\" in %s line %d"},
     {"Failed \"((AETNamesImpl*)p_aet_impl)->store(aetoid, addr, mpa, options, vola, TRUE , aet_error)\" in %s line %d",
      "Failed \"((AETNamesImpl*)p_aet_impl)->store(aetoid, addr, mpa, options, vola, FALSE , aet_error)\" in %s line %d"}}};

// store_entry: every set and add of the facade. The title is `aet`, or `aet_asn` converted;
// the store runs in an exception scope of its own, whose outcome becomes the result.
char store_entry(void* p_aet_impl, const Oid* aet, const Asn1Value* aet_asn, const StoreArgs& a,
                 AETNames::NS_Result& aet_error) {
  aet_error = AETNames::request_done;
  if (p_aet_impl == nullptr) {
    aet_error = AETNames::request_failed;
    return FALSE;
  }
  Exception scope(nullptr);
  Oid aetoid;
  if (aet_asn != nullptr && !AETGlobals::aet2oid(*aet_asn, aetoid)) {
    NS_FAIL(ProcessFailX, "Failed \"AETGlobals::aet2oid(aet, aetoid)\" in %s line %d");
  } else {
    const Oid& title = aet_asn != nullptr ? aetoid : *aet;
    const char replace = a.is_add ? FALSE : TRUE;
    AETNamesImpl* impl = impl_of(p_aet_impl);
    const char ok = a.data != nullptr ? impl->store_raw(title, *a.data, a.vola, replace, aet_error)
                                      : impl->store(title, *a.addr, *a.mpa, *a.options, a.vola, replace, aet_error);
    if (!ok) NS_FAIL(ProcessFailX, kStoreReasons[aet_asn != nullptr][a.data == nullptr][a.is_add]);
  }
  scope.close();
  return map_store_scope(scope, a.is_add, aet_error);
}

// call_with_oid: the AE-title forms of the facade's get and delete: the title converted to
// an Oid first (a failure recorded with `convert_reason`), `match` set to match_found, then
// `call` on the implementation, whose failure is recorded with `call_reason`.
template <class Call>
char call_with_oid(void* p_aet_impl, const Asn1Value& aet, const char* convert_reason, AETNames::NS_Result& match,
                   const Call& call, const char* call_reason) {
  if (p_aet_impl == nullptr) return FALSE;
  Oid aetoid;
  if (!AETGlobals::aet2oid(aet, aetoid)) {
    NS_FAIL(ProcessFailX, convert_reason);
    return FALSE;
  }
  match = AETNames::match_found;
  if (call(*impl_of(p_aet_impl), aetoid)) return TRUE;
  NS_FAIL(ProcessFailX, call_reason);
  return FALSE;
}


}  // namespace

AETNames::AETNames() : p_aet_impl(nullptr) {
  if (AET_names_handle != nullptr) {
    // Facades made after the first share the handle's implementation (none before any init).
    p_aet_impl = AET_names_handle->p_aet_impl;
    return;
  }
  build_identifiers();
  p_aet_impl = nullptr;
  // The library's own facade is made while the handle points here, so that its construction
  // takes the branch above and copies the (null) implementation.
  AET_names_handle = this;
  AET_names_handle = new (std::nothrow) AETNames();
}

AETNames::~AETNames() {}

char AETNames::init(MessageSAP* sap) {
  if (p_aet_impl != nullptr) return TRUE;
  AETAppImpl prototype;
  AETNamesImpl* impl = prototype.clone(sap);
  p_aet_impl = impl;
  if (impl == nullptr) {
    if (AET_names_handle != nullptr) {
      AETNames* handle = AET_names_handle;
      AET_names_handle = nullptr;
      if (handle != this) delete handle;
    }
    return FALSE;
  }
  // The handle must know the implementation before init runs: start-up reaches the name
  // service through the handle.
  if (AET_names_handle != nullptr) AET_names_handle->p_aet_impl = impl;
  if (impl->init()) return TRUE;
  if (AET_names_handle != nullptr) {
    AETNames* handle = AET_names_handle;
    handle->p_aet_impl = nullptr;
    AET_names_handle = nullptr;
    if (handle != this) delete handle;
  }
  delete impl;
  p_aet_impl = nullptr;
  return FALSE;
}

Asn1Value& AETNames::get_ns_oc() { return AETNamesImpl::ns_oc; }
Asn1Value& AETNames::get_ns_oi() { return AETNamesImpl::ns_oi; }
Asn1Value& AETNames::get_ns_getaction() { return AETNamesImpl::ns_get_aet_action; }
Asn1Value& AETNames::get_ns_setaction() { return AETNamesImpl::ns_set_aet_action; }
Asn1Value& AETNames::get_ns_delaction() { return AETNamesImpl::ns_del_aet_action; }
Asn1Value& AETNames::get_ns_listaction() { return AETNamesImpl::ns_list_aet_action; }
Asn1Value& AETNames::get_ns_updateaction() { return AETNamesImpl::ns_update_aet_action; }

unsigned AETNames::get_num_entries() { return AETNamesImpl::get_num_entries(); }
unsigned AETNames::get_high_number() { return AETNamesImpl::get_high_number(); }
unsigned AETNames::get_low_number() { return AETNamesImpl::get_low_number(); }

char AETNames::get_aetitle(const Oid& aet, NS_Result& match, DataUnit& data,
                           PersistType* r_volatile) {
  match = match_found;
  if (p_aet_impl == nullptr) return FALSE;
  return impl_of(p_aet_impl)->fetch_raw(aet, match, data, r_volatile, nullptr);
}

char AETNames::get_aetitle(const Oid& aet, NS_Result& match, Address& addr, Address* mpa,
                           DUArray* options, PersistType* r_volatile) {
  match = match_found;
  if (p_aet_impl == nullptr) return FALSE;
  return impl_of(p_aet_impl)->fetch(aet, match, addr, mpa, options, r_volatile);
}

char AETNames::get_aetitle(const Oid& aet, NS_Result& match, AETCache*& p_elem) {
  match = match_found;
  if (p_aet_impl == nullptr) return FALSE;
  DataUnit data;
  PersistType vola;
  return impl_of(p_aet_impl)->fetch_raw(aet, match, data, &vola, &p_elem);
}

char AETNames::set_aetitle(const Oid& aet, NS_Result& aet_error, const DataUnit& data,
                           PersistType vola) {
  return store_entry(p_aet_impl, &aet, nullptr, StoreArgs::raw(data, vola, false), aet_error);
}

char AETNames::set_aetitle(const Oid& aet, NS_Result& aet_error, const Address& addr,
                           const Address& mpa, const DUArray& options, PersistType vola) {
  return store_entry(p_aet_impl, &aet, nullptr, StoreArgs::addresses(addr, mpa, options, vola, false), aet_error);
}

char AETNames::add_aetitle(const Oid& aet, NS_Result& aet_error, const DataUnit& data,
                           PersistType vola) {
  return store_entry(p_aet_impl, &aet, nullptr, StoreArgs::raw(data, vola, true), aet_error);
}

char AETNames::add_aetitle(const Oid& aet, NS_Result& aet_error, const Address& addr,
                           const Address& mpa, const DUArray& options, PersistType vola) {
  return store_entry(p_aet_impl, &aet, nullptr, StoreArgs::addresses(addr, mpa, options, vola, true), aet_error);
}

char AETNames::delete_aetitle(const Oid& aet, NS_Result& match) {
  match = match_found;
  if (p_aet_impl == nullptr) return FALSE;
  return impl_of(p_aet_impl)->remove(aet, match);
}

char AETNames::list_aetitles(const Oid& aet, NS_Result& match, OidArray& list,
                             SubstringType type) {
  match = request_done;
  if (p_aet_impl == nullptr) return FALSE;
  return impl_of(p_aet_impl)->list(aet, match, list, type);
}

void AETNames::process_ns_event(Message* msg) {
  if (p_aet_impl == nullptr) return;
  AETAppImpl* app = dynamic_cast<AETAppImpl*>(impl_of(p_aet_impl));
  if (app != nullptr) app->process_ns_event(msg);
}

char AETNames::set_property(const DataUnit& name, const DataUnit& value) {
  if (p_aet_impl == nullptr) return FALSE;
  const char ok = impl_of(p_aet_impl)->set_property(name, value);
  // A cache that takes an uncached title to have no entry must hear of every change.
  AETAppImpl* app = dynamic_cast<AETAppImpl*>(impl_of(p_aet_impl));
  if (ok && app != nullptr && app->pre_cache_all && app->a_sap != nullptr) app->a_sap->want_all_changes();
  return ok;
}

// ---------------------------------------------------------------------------------------------
// AE-title forms: the title given as an Asn1Value (or its encoding) is converted to an Oid first.

char AETNames::get_aetitle(const Asn1Value& aet, NS_Result& match, DataUnit& data,
                           PersistType* r_volatile) {
  return call_with_oid(
      p_aet_impl, aet, "Failed \"AETGlobals::aet2oid(aet, aetoid)\" in %s line %d", match,
      [&](AETNamesImpl& impl, const Oid& aetoid) { return impl.fetch_raw(aetoid, match, data, r_volatile, nullptr); },
      "Failed \"((AETNamesImpl*)p_aet_impl)->fetch_raw(aetoid, match, data, r_volatile)\" in %s line %d");
}

char AETNames::get_aetitle(const Asn1Value& aet, NS_Result& match, Address& addr, Address* mpa,
                           DUArray* options, PersistType* r_volatile) {
  return call_with_oid(
      p_aet_impl, aet, "Failed \"AETGlobals::aet2oid(aet, aetoid)\" in %s line %d", match,
      [&](AETNamesImpl& impl, const Oid& aetoid) { return impl.fetch(aetoid, match, addr, mpa, options, r_volatile); },
      "Failed \"((AETNamesImpl*)p_aet_impl)->fetch(aetoid, match, addr, mpa, options, r_volatile)\" in %s line %d");
}

char AETNames::get_aetitle(const DataUnit& aet, NS_Result& match, Address& addr, Address* mpa,
                           DUArray* options, PersistType* r_volatile) {
  if (p_aet_impl == nullptr) return FALSE;
  const Asn1Value asn(aet);
  return call_with_oid(
      p_aet_impl, asn, "Failed \"AETGlobals::aet2oid(asn, aetoid)\" in %s line %d", match,
      [&](AETNamesImpl& impl, const Oid& aetoid) { return impl.fetch(aetoid, match, addr, mpa, options, r_volatile); },
      "Failed \"((AETNamesImpl*)p_aet_impl)->fetch(aetoid, match, addr, mpa, options, r_volatile)\" in %s line %d");
}

char AETNames::delete_aetitle(const Asn1Value& aet, NS_Result& match) {
  return call_with_oid(
      p_aet_impl, aet, "Failed \"AETGlobals::aet2oid(aet, aetoid)\" in %s line %d", match,
      [&](AETNamesImpl& impl, const Oid& aetoid) { return impl.remove(aetoid, match); },
      "Failed \"((AETNamesImpl*)p_aet_impl)->remove(aetoid, match)\" in %s line %d");
}

char AETNames::set_aetitle(const Asn1Value& aet, NS_Result& aet_error, const DataUnit& data,
                           PersistType vola) {
  return store_entry(p_aet_impl, nullptr, &aet, StoreArgs::raw(data, vola, false), aet_error);
}

char AETNames::set_aetitle(const Asn1Value& aet, NS_Result& aet_error, const Address& addr,
                           const Address& mpa, const DUArray& options, PersistType vola) {
  return store_entry(p_aet_impl, nullptr, &aet, StoreArgs::addresses(addr, mpa, options, vola, false), aet_error);
}

char AETNames::add_aetitle(const Asn1Value& aet, NS_Result& aet_error, const DataUnit& data,
                           PersistType vola) {
  return store_entry(p_aet_impl, nullptr, &aet, StoreArgs::raw(data, vola, true), aet_error);
}

char AETNames::add_aetitle(const Asn1Value& aet, NS_Result& aet_error, const Address& addr,
                           const Address& mpa, const DUArray& options, PersistType vola) {
  return store_entry(p_aet_impl, nullptr, &aet, StoreArgs::addresses(addr, mpa, options, vola, true), aet_error);
}

// ---------------------------------------------------------------------------------------------
// AETNamesImpl.

AETNamesImpl::~AETNamesImpl() {}

char AETNamesImpl::set_property(const DataUnit& /*name*/, const DataUnit& value) {
  pre_cache_all = (value == duYES) ? TRUE : FALSE;
  return TRUE;
}

unsigned AETNamesImpl::get_num_entries() { return AETCache::get_num_entries(); }
unsigned AETNamesImpl::get_high_number() { return AETCache::get_high_number(); }
unsigned AETNamesImpl::get_low_number() { return AETCache::get_low_number(); }

char AETNamesImpl::fetch(const Oid& aet, AETNames::NS_Result& match, Address& addr, Address* mpa,
                         DUArray* options, AETNames::PersistType* r_volatile) {
  DataUnit data;
  AETCache* p_elem = nullptr;
  if (!fetch_raw(aet, match, data, r_volatile, &p_elem)) return FALSE;
  if (match != AETNames::match_found) return TRUE;
  // A found entry always comes with its record; an implementation that breaks that gets a
  // failure rather than a crash.
  if (p_elem == nullptr) {
    NS_FAIL(ProcessFailX, "Failed \"p_elem != NULL\" in %s line %d");
    return FALSE;
  }
  // An empty entity address marks a record whose value has not been decoded yet.
  if (p_elem->get_ent_addr().aclass == 0 && p_elem->get_ent_addr().atag == 0) {
    if (!p_elem->decode()) {
      NS_FAIL(InvalidX, "Failed \"p_elem->decode()\" in %s line %d");
      return FALSE;
    }
  }
  addr = p_elem->get_ent_addr();
  if (mpa != nullptr) *mpa = p_elem->get_mpa_addr();
  if (options != nullptr) *options = p_elem->options;
  return TRUE;
}

char AETNamesImpl::store(const Oid& aet, const Address& addr, const Address& mpa,
                         const DUArray& options, AETNames::PersistType vola, char replace,
                         AETNames::NS_Result& aet_error) {
  Asn1Value value;
  if (!AETCache::encode(value, addr, mpa, options)) return FALSE;
  return store_raw(aet, value.encoding(), vola, replace, aet_error);
}

// ---------------------------------------------------------------------------------------------
// Pending requests.

AETPendingRequest::~AETPendingRequest() {}

void AETPendingRequest::pending_req_callback(void* data, void* calldata) {
  if (data != nullptr) static_cast<AETPendingRequest*>(data)->service_request(calldata);
}

void AETGetPendingRequest::service_request(void* calldata) { app.get_resp(*this, calldata); }
void AETSetPendingRequest::service_request(void* calldata) { app.set_resp(*this, calldata); }
void AETDelPendingRequest::service_request(void* calldata) { app.del_resp(*this, calldata); }
void AETListPendingRequest::service_request(void* calldata) { app.list_resp(*this, calldata); }

// ---------------------------------------------------------------------------------------------
// AETAppImpl: construction and the request engine.

AETAppImpl::AETAppImpl() : a_sap(nullptr) { ++ref_count; }

AETAppImpl::AETAppImpl(const AETAppImpl& other) : AETNamesImpl(), a_sap(other.a_sap) {
  pre_cache_all = other.pre_cache_all;
}

AETAppImpl::~AETAppImpl() {
  if (--ref_count == 0) AETGlobals::shutdown();
}

AETNamesImpl* AETAppImpl::clone(MessageSAP* sap) {
  pre_cache_all = FALSE;
  AETAppImpl* copy = new (std::nothrow) AETAppImpl(*this);
  if (copy == nullptr) return nullptr;
  ++ref_count;
  copy->a_sap = sap;
  return copy;
}

AETNamesImpl* AETAppImpl::clone2(DataUnit&, const DataUnit&) { return nullptr; }

char AETAppImpl::init() {
  if (a_sap == nullptr) {
    AETGlobals::init(static_cast<AETGlobals::InitMode>(1));
    return TRUE;
  }
  if (p_aet_cache == nullptr) p_aet_cache = AETCache::init();
  AETGlobals::init(static_cast<AETGlobals::InitMode>(0));
  return TRUE;
}

char AETAppImpl::send_and_wait(const Asn1Value& action, const Asn1Value& info,
                               AETPendingRequest& pend_req) {
  Message* msg = Message::new_message(MT_ACTION);
  if (msg == nullptr) {
    NS_FAIL_BARE(ResourceLimX);
    return FALSE;
  }
  msg->invoke_id = a_sap->new_id();
  msg->object_class = ns_oc;
  msg->object_instance = ns_oi;
  msg->action_type = action;
  msg->action_info = info;
  // The message belongs to the access point from here on, whatever the send answers; the
  // callback is a temporary of which the access point keeps a copy.
  if (!a_sap->send(msg, Callback(AETPendingRequest::pending_req_callback, &pend_req))) {
    NS_FAIL(ProcessFailX,
            "Failed \"a_sap->send(msg, Callback(AETPendingRequest::pending_req_callback, &pend_req) )\" in %s line %d");
    return FALSE;
  }
  // The wait ends only when a response handler has run for this request.
  while (!pend_req.is_request_completed()) dispatch_recursive(TRUE);
  return TRUE;
}

namespace {

// The steps every response handler begins with: mark the request completed (so that its wait
// ends whatever happens next), clear the body, take the response. Null when there is none.
Message* take_response(MessageSAP* a_sap, AETPendingRequest& pend_req, void* calldata) {
  pend_req.request_completed(TRUE);
  pend_req.f_resp = Asn1Value();
  Message* rmsg = nullptr;
  if (a_sap == nullptr || !a_sap->receive_response(ResponseHandle(calldata), rmsg) ||
      rmsg == nullptr) {
    NS_FAIL(ProcessFailX,
            "Failed \"a_sap->receive_response(ResponseHandle(calldata), rmsg)\" in %s line %d");
    return nullptr;
  }
  return rmsg;
}

// The result a set or delete reply gives: an INTEGER code mapped by `map`, anything else failed.
AETNames::NS_Result int_reply(const Asn1Value& reply, AETNames::NS_Result (*map)(I32)) {
  I32 code;
  if (!reply || reply.tag() != TAG_INT || !reply.decode_int(code)) return AETNames::request_failed;
  return map(code);
}

// take_int_reply: the response handler of a set or a delete: the reply's code as the result.
void take_int_reply(MessageSAP* a_sap, AETPendingRequest& pend_req, void* calldata,
                    AETNames::NS_Result (*map)(I32)) {
  Message* rmsg = take_response(a_sap, pend_req, calldata);
  if (rmsg == nullptr) return;
  pend_req.result = int_reply(rmsg->reply_info, map);
  Message::delete_message(rmsg);
}

// take_body: the body of a get or list reply, the one component of its [0], into the pending
// request; a body that cannot be read is recorded in a scope of its own, so that nothing is
// left pending inside the dispatcher callback.
void take_body(const Asn1Value& asn_resp, AETPendingRequest& pend_req) {
  Exception scope(nullptr);
  if (!asn_resp.first_component(pend_req.f_resp))
    NS_FAIL(InvalidX, "Failed \"asn_resp.first_component(pend_req.f_resp)\" in %s line %d");
  scope.close();
}

// answered_without_body: a get or list whose reply brought no body to read ends here, with
// the reply's result as `match` and TRUE only for no_match.
bool answered_without_body(const AETPendingRequest& pend_req, AETNames::NS_Result& match, char& ret) {
  match = pend_req.result;
  if (pend_req.f_resp) return false;
  ret = match == AETNames::no_match ? TRUE : FALSE;
  return true;
}

// result_of: the end of a store or a delete: the reply's result as `out`; a failed request
// records NoSuchX and gives FALSE.
char result_of(AETNames::NS_Result result, AETNames::NS_Result& out) {
  out = result;
  if (result != AETNames::request_failed) return TRUE;
  Exception::set(new (std::nothrow) NoSuchX());
  return FALSE;
}

AETNames::NS_Result set_code(I32 code) {
  if (code == 0 || code == 3) return AETNames::request_done;
  if (code == 2) return AETNames::no_match;
  return AETNames::request_failed;
}

AETNames::NS_Result del_code(I32 code) {
  if (code == 0) return AETNames::request_done;
  if (code == 2) return AETNames::no_match;
  return AETNames::request_failed;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Get.

void AETAppImpl::get_resp(AETGetPendingRequest& pend_req, void* calldata) {
  Message* rmsg = take_response(a_sap, pend_req, calldata);
  if (rmsg == nullptr) return;
  const Asn1Value& asn_resp = rmsg->reply_info;
  if (!asn_resp) {
    pend_req.result = AETNames::request_failed;
  } else if (asn_resp.tag() != kTagCtx0) {
    pend_req.result = AETNames::no_match;
  } else {
    pend_req.result = AETNames::match_found;
    take_body(asn_resp, pend_req);
  }
  Message::delete_message(rmsg);
}

char AETAppImpl::fetch_raw(const Oid& aet, AETNames::NS_Result& match, DataUnit& data,
                           AETNames::PersistType* r_volatile, AETCache** p_elem_out) {
  if (a_sap == nullptr) {
    match = AETNames::no_name_service;
    return FALSE;
  }
  const MessageSAP::Coherence coherence = a_sap->coherence();
  const bool current = coherence.current;
  AETCache* rec = AETCache::trusted(a_sap, coherence, aet);
  if (rec != nullptr) {
    ++AETCache::hits;
    data = rec->get_data();
    if (r_volatile != nullptr) *r_volatile = rec->get_vola_type();
    if (p_elem_out != nullptr) *p_elem_out = rec;
    return TRUE;
  }
  if (pre_cache_all && current) {
    ++AETCache::hits;
    match = AETNames::no_match;
    return TRUE;
  }
  ++AETCache::misses;

  Asn1Value info;
  if (!build_aet_info(aet, info)) {
    NS_FAIL(InvalidX, "Failed \"aet_asn.encode_oid(TAG_OID, aet)\" in %s line %d");
    return FALSE;
  }
  AETGetPendingRequest pend_req(*this);
  if (!send_and_wait(ns_get_aet_action, info, pend_req)) return FALSE;
  char ret = FALSE;
  if (answered_without_body(pend_req, match, ret)) return ret;

  // SEQUENCE { AE title (not looked at), INTEGER persistence, OCTET STRING entry value }
  Asn1Value res_asn = pend_req.f_resp;
  if (res_asn.tag() != TAG_SEQ) {
    NS_FAIL(InvalidX, "Failed \"res_asn.tag() == TAG_SEQ\" in %s line %d");
    return FALSE;
  }
  Asn1Value aaet, avolatile, adata;
  if (!res_asn.first_component(aaet)) {
    NS_FAIL(ProcessFailX, "Failed \"res_asn.first_component(aaet)\" in %s line %d");
    return FALSE;
  }
  if (!res_asn.next_component(aaet, avolatile)) {
    NS_FAIL(ProcessFailX, "Failed \"res_asn.next_component(aaet, avolatile)\" in %s line %d");
    return FALSE;
  }
  I32 vola;
  if (!avolatile.decode_int(vola)) {
    NS_FAIL(ProcessFailX, "Failed \"avolatile.decode_int((I32&)vola)\" in %s line %d");
    return FALSE;
  }
  if (!res_asn.next_component(avolatile, adata)) {
    NS_FAIL(ProcessFailX, "Failed \"res_asn.next_component(avolatile, adata)\" in %s line %d");
    return FALSE;
  }
  if (!adata.decode_octets(data)) {
    NS_FAIL(ProcessFailX, "Failed \"adata.decode_octets(udata)\" in %s line %d");
    return FALSE;
  }

  // The record is keyed by the AE title asked for. The connection that brought the answer may
  // have broken the stream the other records were kept from: they go first. A refusal at the
  // bound is not the caller's failure: it is caught here and the answer simply is not cached.
  if (p_aet_cache != nullptr) AETCache::settle(a_sap, a_sap->coherence().epoch);
  Exception scope(nullptr);
  AETCache* created = new (std::nothrow) AETCache(aet, data, static_cast<AETNames::PersistType>(vola));
  scope.close();
  if (created == nullptr || !created->is_linked()) {
    delete created;
    return FALSE;
  }
  if (r_volatile != nullptr) *r_volatile = static_cast<AETNames::PersistType>(vola);
  if (p_elem_out != nullptr) *p_elem_out = created;
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Store (set and add).

void AETAppImpl::set_resp(AETSetPendingRequest& pend_req, void* calldata) {
  take_int_reply(a_sap, pend_req, calldata, set_code);
}

namespace {

// AETAddPendingRequest: an add sent with the add action: its reply code as the result, or,
// from a name server that has no add action, only that it has none.
class AETAddPendingRequest : public AETPendingRequest {
 public:
  explicit AETAddPendingRequest(AETAppImpl& a) : AETPendingRequest(a) {}
  void service_request(void* calldata) override;
  bool no_add_action = false;
};

// add_code: 0 stored; 4 the title has an entry, which stays; anything else failed.
AETNames::NS_Result add_code(I32 code) {
  if (code == 0) return AETNames::request_done;
  if (code == 4) return AETNames::already_exists;
  return AETNames::request_failed;
}

void AETAddPendingRequest::service_request(void* calldata) {
  Message* rmsg = take_response(app.a_sap, *this, calldata);
  if (rmsg == nullptr) return;
  if (rmsg->kind == MK_ERROR && rmsg->error_code == CMIP_ERR_NO_SUCH_ACTION)
    no_add_action = true;
  else
    result = int_reply(rmsg->reply_info, add_code);
  Message::delete_message(rmsg);
}

const Asn1Value& ns_add_aet_action() {
  static const Asn1Value action = ns_object::action_type(ns_object::add);
  return action;
}

}  // namespace

char AETAppImpl::store_raw(const Oid& aet, const DataUnit& data, AETNames::PersistType vola,
                           char replace, AETNames::NS_Result& aet_error) {
  if (a_sap == nullptr) return FALSE;
  Asn1Value info;
  const bool cached_add = !replace && AETCache::trusted(a_sap, a_sap->coherence(), aet) != nullptr;
  if (replace) {
    // A set makes the cached value stale whatever the name server answers.
    if (p_aet_cache != nullptr) delete p_aet_cache->fetch(&aet);
  } else if (!cached_add) {
    // An add of an AE title that is not cached is the add action: the name server stores the
    // entry only where the title has none, in one step, so that of two clients adding one
    // title at once exactly one stores. A name server without the add action is asked first
    // whether it knows the title, and then sent a set.
    if (!build_set_info(aet, vola, data, info)) {
      NS_FAIL(InvalidX, "Failed \"aet_asn.encode_oid(TAG_OID, aet)\" in %s line %d");
      return FALSE;
    }
    AETAddPendingRequest add_req(*this);
    if (!send_and_wait(ns_add_aet_action(), info, add_req)) return FALSE;
    if (!add_req.no_add_action) {
      if (add_req.result == AETNames::already_exists) {
        aet_error = AETNames::already_exists;
        return FALSE;
      }
      return result_of(add_req.result, aet_error);
    }
    DataUnit old_data;
    if (!fetch_raw(aet, aet_error, old_data, nullptr, nullptr)) {
      NS_FAIL(ProcessFailX, "Failed \"fetch_raw(aet, res, old_data)\" in %s line %d");
      return FALSE;
    }
    if (aet_error == AETNames::match_found) {
      aet_error = AETNames::already_exists;
      return FALSE;
    }
  }

  if (!info && !build_set_info(aet, vola, data, info)) {
    NS_FAIL(InvalidX, "Failed \"aet_asn.encode_oid(TAG_OID, aet)\" in %s line %d");
    return FALSE;
  }
  AETSetPendingRequest pend_req(*this);
  if (!send_and_wait(ns_set_aet_action, info, pend_req)) return FALSE;
  return result_of(pend_req.result, aet_error);
}

// ---------------------------------------------------------------------------------------------
// Delete and list.

void AETAppImpl::del_resp(AETDelPendingRequest& pend_req, void* calldata) {
  take_int_reply(a_sap, pend_req, calldata, del_code);
}

char AETAppImpl::remove(const Oid& aet, AETNames::NS_Result& match) {
  if (a_sap == nullptr) return FALSE;
  // The cached record goes before the request does, whatever the name server answers.
  if (p_aet_cache != nullptr) delete p_aet_cache->fetch(&aet);

  Asn1Value info;
  if (!build_aet_info(aet, info)) {
    NS_FAIL(InvalidX, "Failed \"aet_asn.encode_oid(TAG_OID, aet)\" in %s line %d");
    return FALSE;
  }
  AETDelPendingRequest pend_req(*this);
  if (!send_and_wait(ns_del_aet_action, info, pend_req)) return FALSE;
  return result_of(pend_req.result, match);
}

void AETAppImpl::list_resp(AETListPendingRequest& pend_req, void* calldata) {
  Message* rmsg = take_response(a_sap, pend_req, calldata);
  if (rmsg == nullptr) return;
  const Asn1Value& asn_resp = rmsg->reply_info;
  if (!asn_resp) {
    pend_req.result = AETNames::request_failed;
  } else if (asn_resp.tag() == kTagCtx0) {
    pend_req.result = AETNames::request_done;
    take_body(asn_resp, pend_req);
  } else if (asn_resp.tag() == kTagCtx1) {
    // Left as it was.
  } else {
    pend_req.result = AETNames::no_match;
  }
  Message::delete_message(rmsg);
}

char AETAppImpl::list(const Oid& aet, AETNames::NS_Result& match, OidArray& list,
                      AETNames::SubstringType type) {
  if (a_sap == nullptr) {
    match = AETNames::no_name_service;
    return FALSE;
  }
  if (type == AETNames::any_substring) {
    match = AETNames::not_supported;
    return FALSE;
  }

  Asn1Value info;
  if (!build_list_info(aet, type, info)) {
    NS_FAIL(InvalidX, "Failed \"aet_asn.encode_oid(TAG_OID, aet)\" in %s line %d");
    return FALSE;
  }
  AETListPendingRequest pend_req(*this);
  if (!send_and_wait(ns_list_aet_action, info, pend_req)) return FALSE;
  char ret = FALSE;
  if (answered_without_body(pend_req, match, ret)) return ret;
  Asn1Value a_res = pend_req.f_resp;

  // One array of kListSlots titles is allocated for every answer; an answer with more titles
  // grows it rather than losing or refusing titles that the name server sent.
  OidArray collect;
  if (!collect.alloc(kListSlots)) {
    NS_FAIL_BARE(ResourceLimX);
    return FALSE;
  }
  if (a_res.tag() != TAG_SET) {
    NS_FAIL(InvalidX, "Failed \"a_res.tag() == TAG_SET\" in %s line %d");
    return FALSE;
  }
  Asn1Value a_res_comp;
  if (!a_res.first_component(a_res_comp)) {
    NS_FAIL(ProcessFailX, "Failed \"a_res.first_component(a_res_comp)\" in %s line %d");
    return FALSE;
  }
  std::size_t count = 0;
  Asn1Value temp;
  while (a_res_comp) {
    if (a_res_comp.tag() != TAG_SEQ) {
      NS_FAIL(InvalidX, "Failed \"a_res_comp.tag() == TAG_SEQ\" in %s line %d");
      return FALSE;
    }
    if (!a_res_comp.first_component(temp)) {
      NS_FAIL(ProcessFailX, "Failed \"a_res_comp.first_component(temp)\" in %s line %d");
      return FALSE;
    }
    if (count == collect.size()) {
      if (!collect.grow(collect.size() * 2) || !collect.set_size(collect.capacity())) {
        NS_FAIL_BARE(ResourceLimX);
        return FALSE;
      }
    }
    if (!temp.decode_oid(collect[count])) {
      NS_FAIL(ProcessFailX, "Failed \"temp.decode_oid(*sp)\" in %s line %d");
      return FALSE;
    }
    ++count;
    // Past the last element this yields an empty value, which ends the loop. An element that
    // cannot be read ends the list as malformed: stepping would otherwise stay where it is.
    if (!a_res.next_component(a_res_comp, a_res_comp)) {
      NS_FAIL(ProcessFailX, "Failed \"a_res.next_component(a_res_comp, a_res_comp)\" in %s line %d");
      return FALSE;
    }
  }
  if (count == 0) {
    OidArray none;
    list = none;
  } else {
    collect.set_size(count);
    list = collect;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Change notifications.

void AETAppImpl::process_ns_event(Message* msg) { entry_changed(msg); }

void AETAppImpl::entry_changed(Message* msg) {
  if (msg == nullptr) return;
  cmip_info.print("NS-entry_changed>> count=%d, high=%d, low=%d\n",
                  static_cast<int>(get_num_entries()), static_cast<int>(get_high_number()),
                  static_cast<int>(get_low_number()));
  msg->print(cmip_debug);
  Asn1Value chginfo = msg->event_info;

  DataUnit* oldval = nullptr;
  DataUnit* newval = nullptr;
  auto free_values = [&] {
    delete oldval;
    delete newval;
    oldval = nullptr;
    newval = nullptr;
  };

  Exception scope(nullptr);
  Asn1Value chgdef;
  for (int pos = 1; pos <= 3; ++pos) {
    if (pos == 1) {
      if (!chginfo.first_component(chgdef)) {
        NS_FAIL(InvalidX, "Failed \"chginfo.first_component(chgdef)\" in %s line %d");
        continue;
      }
    } else if (!chginfo.next_component(chgdef, chgdef)) {
      NS_FAIL(InvalidX, "Failed \"chginfo.next_component(chgdef,chgdef)\" in %s line %d");
      continue;
    }
    if (chgdef.tag() != TAG_SET) continue;

    // A fresh AE title for every change, so that a change without one never acts on the title
    // of the change before it.
    Asn1Value aet_asn;
    AETNames::PersistType oldvola = AETNames::persistent;
    AETNames::PersistType newvola = AETNames::persistent;
    if (!parse_chg_info(chgdef, aet_asn, oldvola, newvola, oldval, newval)) {
      NS_FAIL(InvalidX,
              "Failed \"parse_chg_info(chgdef, aet_asn, oldvola, newvola, oldval, newval)\" in %s line %d");
      free_values();
      continue;
    }
    Oid aet;
    if (!aet_asn.decode_oid(aet)) {
      NS_FAIL(InvalidX, "Failed \"aet_asn.decode_oid(aet)\" in %s line %d");
      free_values();
      continue;
    }
    if (aet.empty()) {
      free_values();
      continue;
    }

    cmip_info.write("NS-entry_changed: ");
    if (oldval != nullptr && newval != nullptr) {
      cmip_info.write("Update");
      AETCache* rec = p_aet_cache != nullptr ? p_aet_cache->fetch(&aet) : nullptr;
      if (rec != nullptr) {
        // The record keeps a value of its own rather than a slice of the notification. Both
        // addresses are read again from the new value: decode leaves an MPA address alone when
        // the value has none, which would otherwise keep handing out the old one.
        rec->set_data(newval->copy());
        rec->get_ent_addr() = Address();
        rec->get_mpa_addr() = Address();
        rec->decode();
      }
    } else if (newval != nullptr) {
      cmip_info.write("Add");
      AETCache* rec = new (std::nothrow) AETCache(aet, *newval, newvola);
      if (rec == nullptr)
        NS_FAIL_BARE(ResourceLimX);
      else if (!rec->is_linked())
        delete rec;
    } else {
      cmip_info.write("Delete");
      if (p_aet_cache != nullptr) delete p_aet_cache->fetch(&aet);
    }
    free_values();
    cmip_info.write(" aet ");
    aet.print(cmip_info);
    cmip_info.write("\n");
  }
  scope.close();
  free_values();
  if (scope) return;
  cmip_info.print("NS-entry_changed<< count=%d, high=%d, low=%d\n",
                  static_cast<int>(get_num_entries()), static_cast<int>(get_high_number()),
                  static_cast<int>(get_low_number()));
}

bool AETAppImpl::parse_chg_info(Asn1Value& chgdef, Asn1Value& aet,
                                AETNames::PersistType& oldvola, AETNames::PersistType& newvola,
                                DataUnit*& oldval, DataUnit*& newval) {
  oldval = nullptr;
  newval = nullptr;
  Exception scope(nullptr);
  Asn1Value complete;
  if (!chgdef.first_component(complete)) {
    NS_FAIL(InvalidX, "Failed \"chgdef.first_component(complete)\" in %s line %d");
    return false;
  }
  Asn1Value comp;
  for (int pos = 1; pos <= 3; ++pos) {
    if (pos == 1) {
      if (!complete.first_component(comp)) {
        NS_FAIL(InvalidX, "Failed \"complete.first_component(comp)\" in %s line %d");
        return false;
      }
      continue;  // the attribute id is not looked at
    }
    if (!complete.next_component(comp, comp)) {
      NS_FAIL(InvalidX, "Failed \"complete.next_component(comp, comp)\" in %s line %d");
      return false;
    }
    if (comp.tag() == kTagCtx1) {
      if (!parse_chg_comp(comp, aet, oldvola, oldval)) {
        NS_FAIL(InvalidX, "Failed \"parse_chg_comp(comp, aet, oldvola, oldval)\" in %s line %d");
        return false;
      }
    } else if (comp.tag() == kTagCtx2) {
      if (!parse_chg_comp(comp, aet, newvola, newval)) {
        NS_FAIL(InvalidX, "Failed \"parse_chg_comp(comp, aet, newvola, newval)\" in %s line %d");
        return false;
      }
    }
  }
  scope.close();
  return !scope;
}

bool AETAppImpl::parse_chg_comp(Asn1Value& cacheval, Asn1Value& aet, AETNames::PersistType& vola,
                                DataUnit*& p_val) {
  Exception scope(nullptr);
  if (!cacheval.first_component(aet)) {
    NS_FAIL(InvalidX, "Failed \"cacheval.first_component(aet)\" in %s line %d");
    return false;
  }
  Asn1Value vola_asn;
  if (!cacheval.next_component(aet, vola_asn)) {
    NS_FAIL(InvalidX, "Failed \"cacheval.next_component(aet, vola_asn)\" in %s line %d");
    return false;
  }
  I32 v;
  if (!vola_asn.decode_int(v)) {
    NS_FAIL(InvalidX, "Failed \"vola_asn.decode_int((I32 &)vola)\" in %s line %d");
    return false;
  }
  vola = static_cast<AETNames::PersistType>(v);
  Asn1Value data_asn;
  if (!cacheval.next_component(vola_asn, data_asn)) {
    NS_FAIL(InvalidX, "Failed \"cacheval.next_component(vola_asn, data_asn)\" in %s line %d");
    return false;
  }
  if (data_asn.tag() != TAG_NULL) {
    DataUnit* value = new (std::nothrow) DataUnit();
    if (value == nullptr) {
      NS_FAIL_BARE(ResourceLimX);
      return false;
    }
    delete p_val;  // a later component of the same side replaces the earlier one
    p_val = value;
    if (!data_asn.decode_octets(*p_val)) {
      NS_FAIL(InvalidX, "Failed \"data_asn.decode_octets(*p_val)\" in %s line %d");
      return false;
    }
  }
  scope.close();
  return !scope;
}

// ---------------------------------------------------------------------------------------------
// Entry cache.

OidAETCache_hash::OidAETCache_hash() : HashImpl(KVTGlobals::comp_oids, nullptr, nullptr) {
  set_key_digest(oid_digest);
}

bool OidAETCache_hash::store(const Oid* key, AETCache* rec) {
  return HashImpl::store(const_cast<Oid*>(key), KVTGlobals::hash_oid(const_cast<Oid*>(key)), rec);
}

AETCache* OidAETCache_hash::fetch(const Oid* key) const {
  return static_cast<AETCache*>(HashImpl::fetch(key, KVTGlobals::hash_oid(const_cast<Oid*>(key))));
}

void OidAETCache_hash::destroy(const Oid* key) {
  HashImpl::destroy(key, KVTGlobals::hash_oid(const_cast<Oid*>(key)));
}

namespace {

// The epoch of each access point the records were kept under, by access point (a process has
// one as a rule; one that is gone leaves an entry that does no harm).
std::map<const MessageSAP*, std::uint32_t>& kept_epochs() {
  static std::map<const MessageSAP*, std::uint32_t>* epochs = new std::map<const MessageSAP*, std::uint32_t>();
  return *epochs;
}

}  // namespace

void AETCache::settle(const MessageSAP* sap, std::uint32_t epoch) {
  std::map<const MessageSAP*, std::uint32_t>& kept = kept_epochs();
  auto it = kept.find(sap);  // found, as a rule: no node is made for a lookup
  if (it == kept.end()) {
    kept.emplace(sap, epoch);
    return;
  }
  if (it->second == epoch) return;
  it->second = epoch;
  dropped += curr_number;
  drop_all();
}

AETCache* AETCache::trusted(const MessageSAP* sap, const MessageSAP::Coherence& c, const Oid& aet) {
  if (p_cache == nullptr || sap == nullptr) return nullptr;
  settle(sap, c.epoch);
  return c.current ? p_cache->fetch(&aet) : nullptr;
}

void AETCache::drop_all() {
  if (p_q == nullptr) return;
  while (QueueElem* e = p_q->head()) delete static_cast<AETCache*>(e);
}

OidAETCache_hash* AETCache::init() {
  if (p_cache != nullptr || p_q != nullptr) return nullptr;
  low_number = high_number = curr_number = 0;
  const char* bound = std::getenv("NS_MPA_DEFAULT_MAX_ENTRIES");
  max_number = bound != nullptr ? parse_count(bound) : 10000;
  p_cache = new (std::nothrow) OidAETCache_hash();
  if (p_cache == nullptr) return nullptr;
  p_q = new (std::nothrow) AETCacheQueue();
  if (p_q == nullptr) {
    delete p_cache;
    p_cache = nullptr;
    return nullptr;
  }
  return p_cache;
}

std::size_t AETCache::table_memory() { return p_cache != nullptr ? p_cache->memory_used() : 0; }

AETCache::AETCache(const Oid& a, const DataUnit& d, AETNames::PersistType vola)
    : vola_type(vola) {
  if (p_cache == nullptr || p_q == nullptr) {
    Exception::set(new (std::nothrow) ResourceLimX());
    return;
  }
  // One record per AE title: a record for an AE title that is cached already replaces the older
  // record, and so is not refused at the bound (the count does not grow).
  AETCache* older = p_cache->fetch(&a);
  if (older == nullptr && max_number >= 0 && curr_number >= static_cast<U32>(max_number)) {
    Exception::set(new (std::nothrow) ResourceLimX());
    return;
  }

  // The AE title and the value are independent of the caller's and share one buffer of their
  // own: one allocation per record.
  DataUnit both(a.size() + d.size(), nullptr);
  Octet* w = both.writable();
  if (w != nullptr) {
    if (a.size()) std::memcpy(w, a.bytes(), a.size());
    if (d.size()) std::memcpy(w + a.size(), d.bytes(), d.size());
    aet = both.fragment(0, a.size());
    data = both.fragment(a.size(), d.size());
  } else {
    aet = a.copy();
    data = d.copy();
  }

  if (!p_cache->store(&aet, this)) {
    // The table could not take the record (out of memory): it stays unlinked.
    Exception::set(new (std::nothrow) ResourceLimX());
    return;
  }
  if (older != nullptr) {
    // The table entry now belongs to this record; the older one only leaves the queue.
    p_q->exq(older);
    delete older;
  } else {
    ++curr_number;
  }
  p_q->enq(this);
  if (curr_number != p_q->nmq()) cmip_error.print("Error: AETCache is inconsistent\n");
  if (curr_number > high_number) high_number = curr_number;
}

AETCache::~AETCache() {
  if (!is_linked()) return;
  p_cache->destroy(&aet);
  p_q->exq(this);
  --curr_number;
  if (curr_number != p_q->nmq()) cmip_error.print("Error: AETCache is inconsistent\n");
  if (curr_number < low_number) low_number = curr_number;
}

namespace {

// read_address: { ENUMERATED class, INTEGER tag, OCTET STRING value } at `c`, each primitive
// with its universal tag: the address, its value as a cursor over the entry value's bytes.
bool read_address(BerCursor& c, I32& aclass, I32& atag, BerCursor& value) {
  return c.expect_int(TAG_ENUM, aclass) && c.expect_int(TAG_INT, atag) && c.expect(TAG_OCTSTR, false, value);
}

// read_as_encoded: an entry value in the layout encode() writes (and the name server hands
// back), read in one pass of the cursor:
//   SEQUENCE { SEQUENCE { ENUMERATED, INTEGER, OCTET STRING } [, [0] { ENUMERATED, INTEGER,
//   OCTET STRING }] }
// with the same results as the component reader in decode(), which takes every other layout
// and gives its failure reasons: this one declines (false, nothing changed) on anything else.
bool read_as_encoded(const DataUnit& data, Address& ent_addr, Address& mpa_addr) {
  BerCursor all(data), seq, ent, mpa, ent_val, mpa_val;
  if (!all.expect(TAG_SEQ, true, seq) || !all.empty() || !seq.expect(TAG_SEQ, true, ent)) return false;
  const bool has_mpa = !seq.empty();
  if (has_mpa && (!seq.expect(Asn1Tag(ASN1_CONTEXT, 0), true, mpa) || !seq.empty())) return false;
  I32 ecls = 0, etag = 0, mcls = 0, mtag = 0;
  if (!read_address(ent, ecls, etag, ent_val)) return false;
  if (has_mpa && (!read_address(mpa, mcls, mtag, mpa_val) || mcls < ADDR_NONE || mcls > ADDR_NETWORK || mtag < 0))
    return false;
  const Octet* const base = data.bytes();
  ent_addr.aclass = ecls;
  ent_addr.atag = etag;
  ent_addr.aval.set_fragment(data, static_cast<std::size_t>(ent_val.pos() - base), ent_val.remaining());
  if (has_mpa) {
    mpa_addr.aclass = mcls;
    mpa_addr.atag = mtag;
    // A private copy, as the MPA reader makes, so that the address never pins the value.
    mpa_addr.aval.assign_copy(data.fragment(static_cast<std::size_t>(mpa_val.pos() - base), mpa_val.remaining()));
  }
  return true;
}

}  // namespace

bool AETCache::decode() {
  if (read_as_encoded(data, ent_addr, mpa_addr)) return true;
  Asn1Value a_data(data);
  if (a_data.tag() != TAG_SEQ) {
    NS_FAIL(InvalidX, "Failed \"a_data.tag() == TAG_SEQ\" in %s line %d");
    return false;
  }
  Asn1Value ent, mpa;
  if (!a_data.first_component(ent)) {
    NS_FAIL(ProcessFailX, "Failed \"a_data.first_component(ent)\" in %s line %d");
    return false;
  }
  if (!a_data.next_component(ent, mpa)) {
    NS_FAIL(ProcessFailX, "Failed \"a_data.next_component(ent, mpa)\" in %s line %d");
    return false;
  }
  Asn1Value a_class, a_tag, a_val;
  if (!ent.first_component(a_class)) {
    NS_FAIL(ProcessFailX, "Failed \"ent.first_component(a_class)\" in %s line %d");
    return false;
  }
  if (!ent.next_component(a_class, a_tag)) {
    NS_FAIL(ProcessFailX, "Failed \"ent.next_component(a_class, a_tag)\" in %s line %d");
    return false;
  }
  if (!ent.next_component(a_tag, a_val)) {
    NS_FAIL(ProcessFailX, "Failed \"ent.next_component(a_tag, a_val)\" in %s line %d");
    return false;
  }
  if (!a_class.decode_enum(ent_addr.aclass)) {
    NS_FAIL(ProcessFailX, "Failed \"a_class.decode_enum((I32 &)ent_addr.aclass)\" in %s line %d");
    return false;
  }
  if (!a_tag.decode_int(ent_addr.atag)) {
    NS_FAIL(ProcessFailX, "Failed \"a_tag.decode_int((I32 &)ent_addr.atag)\" in %s line %d");
    return false;
  }
  if (!a_val.decode_octets(ent_addr.aval)) {
    NS_FAIL(ProcessFailX, "Failed \"a_val.decode_octets(ent_addr.aval)\" in %s line %d");
    return false;
  }
  if (!mpa) return true;
  if (!decode_mpa_address(mpa, mpa_addr)) {
    NS_FAIL(ProcessFailX, "Failed \"decode_mpa_address(mpa, mpa_addr)\" in %s line %d");
    return false;
  }
  return true;
}

bool AETCache::encode(Asn1Value& value, const Address& ent_addr, const Address& mpa_addr,
                      const DUArray& /*options*/) {
  value.start_construct(TAG_SEQ, 0);
  Asn1Value temp;
  if (!encode_address(ent_addr, temp) || !value.add_component(temp)) return false;
  if (mpa_addr.aclass == 0 && mpa_addr.atag == 0) return true;
  return encode_mpa_address(mpa_addr, temp) && value.add_component(temp);
}

// ---------------------------------------------------------------------------------------------
// Direct requests.

namespace {

// A request that expects no answer, on `sap`, with the identifiers read through the handle.
void send_direct(MessageSAP* sap, const Asn1Value& action, const Asn1Value& info) {
  Message* msg = Message::new_message(MT_ACTION);
  if (msg == nullptr) {
    NS_FAIL_BARE(ResourceLimX);
    return;
  }
  msg->unconfirmed = 1;
  msg->invoke_id = sap->new_id();
  msg->object_class = AET_names_handle->get_ns_oc();
  msg->object_instance = AET_names_handle->get_ns_oi();
  msg->action_type = action;
  msg->action_info = info;
  sap->send(msg, static_cast<I32>(2147483647));
}

}  // namespace

char AET_request_store_raw(MessageSAP* sap, const Oid& aet, const DataUnit& data,
                           AETNames::PersistType vola, char /*replace*/,
                           AETNames::NS_Result& aet_error) {
  if (AET_names_handle == nullptr || sap == nullptr) return FALSE;
  Asn1Value info;
  if (!build_set_info(aet, vola, data, info)) {
    NS_FAIL(InvalidX, "Failed \"aet_asn.encode_oid(TAG_OID, aet)\" in %s line %d");
    return FALSE;
  }
  send_direct(sap, AET_names_handle->get_ns_setaction(), info);
  aet_error = AETNames::request_done;
  return TRUE;
}

char AET_request_store(MessageSAP* sap, const Oid& aet, const Address& addr, const Address& mpa,
                       const DUArray& options, AETNames::PersistType vola, char replace,
                       AETNames::NS_Result& aet_error) {
  if (AET_names_handle == nullptr || sap == nullptr) return FALSE;
  Asn1Value value;
  if (!AETCache::encode(value, addr, mpa, options)) return FALSE;
  return AET_request_store_raw(sap, aet, value.encoding(), vola, replace, aet_error);
}

char AET_request_add_aetitle(MessageSAP* sap, const Oid& aet, AETNames::NS_Result& aet_error,
                             const Address& addr, const Address& mpa, const DUArray& options,
                             AETNames::PersistType vola) {
  if (AET_names_handle == nullptr || sap == nullptr) return FALSE;
  aet_error = AETNames::request_done;
  Exception scope(nullptr);
  if (!AET_request_store(sap, aet, addr, mpa, options, vola, FALSE, aet_error))
    NS_FAIL(ProcessFailX,
            "Failed \"AET_request_store(sap, aet, addr, mpa, options, vola, FALSE , aet_error)\" in %s line %d");
  scope.close();
  switch (scope.type()) {
    case 0:
      return TRUE;
    case PROCESS_FAIL_X:
      aet_error = AETNames::processing_failed;
      return FALSE;
    default:
      aet_error = AETNames::request_failed;
      return FALSE;
  }
}

char AET_request_delete_aetitle(MessageSAP* sap, const Oid& aet, AETNames::NS_Result& /*match*/) {
  if (AET_names_handle == nullptr || sap == nullptr) return FALSE;
  Asn1Value info;
  if (!build_aet_info(aet, info)) {
    NS_FAIL(InvalidX, "Failed \"aet_asn.encode_oid(TAG_OID, aet)\" in %s line %d");
    return FALSE;
  }
  send_direct(sap, AET_names_handle->get_ns_delaction(), info);
  return TRUE;
}
