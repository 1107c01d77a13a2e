// AETNames: the name-service facade through which applications get, set, add, delete and list
// AE-title entries, and the direct request functions.
#ifndef NS_NSAETNAMES_H
#define NS_NSAETNAMES_H

#include <ns/nsexport.h>

#include <qxp/address.h>
#include <qxp/asn1.h>
#include <qxp/dataunit.h>
#include <qxp/message.h>
#include <qxp/oid.h>
#include <qxp/types.h>

class AETCache;

// AETNames: construct one, call init() once with the application's access
// point, then use the operations. Every operation returns TRUE or FALSE and,
// when it talks to the name server, reports the outcome of the exchange in
// its NS_Result argument; the two are separate (a get that finds no entry
// returns TRUE with no_match). Failures are recorded in the current
// exception scope (qxp/exception.h), except where an operation says it
// catches them.
//
// Operations that need the name server wait for its answer by re-entering
// the dispatcher, so other callbacks (change notifications, further
// name-service operations) may run meanwhile.
class QXNS_EXPORT AETNames {
 public:
  // NS_Result: the outcome of an exchange with the name server.
  enum NS_Result : I32 {
    match_found = 1,          // the entry was found
    request_done = 0,         // the set, add, delete or list was carried out
    request_failed = -4,      // no implementation, an empty or unreadable reply, a caught exception
    processing_failed = -5,   // a processing failure was caught (set, add)
    no_name_service = -7,     // no access point, or no response received
    no_match = -8,            // there is no entry for the AE title
    already_exists = -9,      // an add found an entry for the AE title
    not_supported = -99       // a list asked for any_substring
  };
  // SubstringType: how a list matches its OID against the AE titles.
  enum SubstringType : I32 {
    initial_substring = 0,  // AE titles that begin with the OID
    any_substring = 1,      // not supported
    final_substring = 2     // AE titles that end with the OID
  };
  // PersistType: an entry's persistence indication. Any 32-bit value may be
  // held; the library stores, sends and returns it without interpreting it.
  // The name server of this project gives the two enumerators below their
  // meaning.
  enum PersistType : I32 {
    persistent = 0,  // kept by the name server across restarts
    volatile_entry = 1  // dropped when the name server restarts
  };

  AETNames();
  // ~AETNames: destroys this facade only; its implementation (shared with
  // other facades) lives until the process ends.
  virtual ~AETNames();

  virtual char get_aetitle(const Oid& aet, NS_Result& match, DataUnit& data,
                           PersistType* r_volatile = nullptr);
  virtual char get_aetitle(const Asn1Value& aet, NS_Result& match, DataUnit& data,
                           PersistType* r_volatile = nullptr);
  virtual char get_aetitle(const Oid& aet, NS_Result& match, Address& addr, Address* mpa = nullptr,
                           DUArray* options = nullptr, PersistType* r_volatile = nullptr);
  virtual char get_aetitle(const Asn1Value& aet, NS_Result& match, Address& addr,
                           Address* mpa = nullptr, DUArray* options = nullptr,
                           PersistType* r_volatile = nullptr);
  virtual char get_aetitle(const DataUnit& aet, NS_Result& match, Address& addr,
                           Address* mpa = nullptr, DUArray* options = nullptr,
                           PersistType* r_volatile = nullptr);
  virtual char get_aetitle(const Oid& aet, NS_Result& match, AETCache*& p_elem);
  virtual char set_aetitle(const Oid& aet, NS_Result& aet_error, const DataUnit& data,
                           PersistType vola);
  virtual char set_aetitle(const Asn1Value& aet, NS_Result& aet_error, const DataUnit& data,
                           PersistType vola);
  virtual char set_aetitle(const Oid& aet, NS_Result& aet_error, const Address& addr,
                           const Address& mpa, const DUArray& options, PersistType vola);
  virtual char set_aetitle(const Asn1Value& aet, NS_Result& aet_error, const Address& addr,
                           const Address& mpa, const DUArray& options, PersistType vola);
  virtual char add_aetitle(const Oid& aet, NS_Result& aet_error, const DataUnit& data,
                           PersistType vola);
  virtual char add_aetitle(const Asn1Value& aet, NS_Result& aet_error, const DataUnit& data,
                           PersistType vola);
  virtual char add_aetitle(const Oid& aet, NS_Result& aet_error, const Address& addr,
                           const Address& mpa, const DUArray& options, PersistType vola);
  virtual char add_aetitle(const Asn1Value& aet, NS_Result& aet_error, const Address& addr,
                           const Address& mpa, const DUArray& options, PersistType vola);
  virtual char delete_aetitle(const Oid& aet, NS_Result& match);
  virtual char delete_aetitle(const Asn1Value& aet, NS_Result& match);
  virtual char list_aetitles(const Oid& aet, NS_Result& match, OidArray& list,
                             SubstringType type);

  // init: creates and initialises this facade's implementation bound to
  // `sap`; TRUE at once (ignoring `sap`) when the facade has one already.
  char init(MessageSAP* sap);

  // The name-service identifiers (object class, object instance, actions);
  // empty until the first AETNames is constructed.
  static Asn1Value& get_ns_oc();
  static Asn1Value& get_ns_oi();
  static Asn1Value& get_ns_getaction();
  static Asn1Value& get_ns_setaction();
  static Asn1Value& get_ns_delaction();
  static Asn1Value& get_ns_listaction();
  static Asn1Value& get_ns_updateaction();

  // Entry cache statistics: records now, highest count, lowest count left
  // by a removal.
  static unsigned get_num_entries();
  static unsigned get_high_number();
  static unsigned get_low_number();

  // process_ns_event: applies a change notification of the name server to
  // the entry cache; does nothing on an uninitialised facade.
  void process_ns_event(Message* msg);
  // set_property: sets the "all AE titles are cached" flag when `value` is
  // duYES and clears it otherwise; FALSE on an uninitialised facade.
  char set_property(const DataUnit& name, const DataUnit& value);

  // The implementation object (an AETNamesImpl), or null before init.
  void* p_aet_impl;
};

// AET_names_handle: the library's own facade, made by the first
// construction of an AETNames; null before it.
extern QXNS_EXPORT AETNames* AET_names_handle;

// Direct requests: send a set (store) or a delete on `sap` without waiting
// for an answer and without touching the entry cache. The name-service
// identifiers are read through AET_names_handle, which must not be null.
QXNS_EXPORT char AET_request_store_raw(MessageSAP* sap, const Oid& aet, const DataUnit& data,
                                       AETNames::PersistType vola, char replace,
                                       AETNames::NS_Result& aet_error);
QXNS_EXPORT char AET_request_store(MessageSAP* sap, const Oid& aet, const Address& addr,
                                   const Address& mpa, const DUArray& options,
                                   AETNames::PersistType vola, char replace,
                                   AETNames::NS_Result& aet_error);
QXNS_EXPORT char AET_request_add_aetitle(MessageSAP* sap, const Oid& aet,
                                         AETNames::NS_Result& aet_error, const Address& addr,
                                         const Address& mpa, const DUArray& options,
                                         AETNames::PersistType vola);
QXNS_EXPORT char AET_request_delete_aetitle(MessageSAP* sap, const Oid& aet,
                                            AETNames::NS_Result& match);

#endif  // NS_NSAETNAMES_H
