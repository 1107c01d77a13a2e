// The facade and the request engine: the handle and the name-service identifiers, initialisation
// and shared implementations, the uninitialised facade, how set and add map what their store
// recorded, the property, and the engine's send, wait and response protocol, nested waits
// included.
#include "client_fixture.h"

using namespace nstest;

namespace {

class FacadeTest : public ClientTest {};

TEST_F(FacadeTest, TheHandleIsTheLibrarysOwnFacadeAndConstructionsDoNotMoveIt) {
  AETNames first;
  // The handle is read between the two constructions, so a constructor that moved it would fail
  // the comparison after the second.
  AETNames* handle = AET_names_handle;
  ASSERT_NE(nullptr, handle);
  AETNames second;
  EXPECT_EQ(handle, AET_names_handle);
  EXPECT_NE(&first, AET_names_handle);
  EXPECT_NE(&second, AET_names_handle);
}

TEST_F(FacadeTest, IdentifiersOfTheNameServiceObjectAndItsActions) {
  AETNames f;
  // The accessors are held as plain function pointers, which works because they are static. Each
  // row pairs one with the static member it must return and with the expected encoding.
  struct Row {
    const char* name;
    Asn1Value& (*get)();
    Asn1Value* member;
    const char* ber;
  } rows[] = {
      {"object class", &AETNames::get_ns_oc, &AETNamesImpl::ns_oc, kNsOc},
      {"object instance", &AETNames::get_ns_oi, &AETNamesImpl::ns_oi, kNsOi},
      {"get", &AETNames::get_ns_getaction, &AETNamesImpl::ns_get_aet_action, kGetAction},
      {"set", &AETNames::get_ns_setaction, &AETNamesImpl::ns_set_aet_action, kSetAction},
      {"delete", &AETNames::get_ns_delaction, &AETNamesImpl::ns_del_aet_action, kDelAction},
      {"list", &AETNames::get_ns_listaction, &AETNamesImpl::ns_list_aet_action, kListAction},
      {"update", &AETNames::get_ns_updateaction, &AETNamesImpl::ns_update_aet_action,
       kUpdateAction},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.ber, r.get().encoding().hex());
    EXPECT_EQ(r.member, &r.get()) << "the accessor returns the static member itself";
  }
}

TEST_F(FacadeTest, AnUninitialisedFacadeRefusesEveryOperationQuietly) {
  AETNames f;  // the handle has no implementation: neither has f
  ASSERT_EQ(nullptr, f.p_aet_impl);
  RaiseLog log;
  // Both trace channels are switched on, so the empty texts checked at the end mean that a refusal
  // writes no trace, and not merely that tracing was off.
  cmip_info.set_enabled(true);
  cmip_debug.set_enabled(true);
  const Oid aet = O(kAetA);
  const Address addr = EntityAddr();
  const DUArray no_options;
  // The result written on a refusal depends on the operation and is no sign of success: the gets
  // and the delete write match_found and the list writes request_done, although each call returns
  // FALSE. Callers have to test the return value first.
  struct Row {
    const char* name;
    std::function<char(AETNames::NS_Result&)> call;
    AETNames::NS_Result result;
  } rows[] = {
      {"get value", [&](AETNames::NS_Result& r) { DataUnit d; return f.get_aetitle(aet, r, d); },
       AETNames::match_found},
      {"get addresses",
       [&](AETNames::NS_Result& r) { Address a; return f.get_aetitle(aet, r, a); },
       AETNames::match_found},
      {"get record",
       [&](AETNames::NS_Result& r) { AETCache* p = nullptr; return f.get_aetitle(aet, r, p); },
       AETNames::match_found},
      {"set value",
       [&](AETNames::NS_Result& r) { return f.set_aetitle(aet, r, Hex(kEntry1), AETNames::persistent); },
       AETNames::request_failed},
      {"set addresses",
       [&](AETNames::NS_Result& r) {
         return f.set_aetitle(aet, r, addr, addr, no_options, AETNames::persistent);
       },
       AETNames::request_failed},
      {"add value",
       [&](AETNames::NS_Result& r) { return f.add_aetitle(aet, r, Hex(kEntry1), AETNames::persistent); },
       AETNames::request_failed},
      {"add addresses",
       [&](AETNames::NS_Result& r) {
         return f.add_aetitle(aet, r, addr, addr, no_options, AETNames::persistent);
       },
       AETNames::request_failed},
      {"delete", [&](AETNames::NS_Result& r) { return f.delete_aetitle(aet, r); },
       AETNames::match_found},
      {"list",
       [&](AETNames::NS_Result& r) {
         OidArray l;
         return f.list_aetitles(aet, r, l, AETNames::final_substring);
       },
       AETNames::request_done},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // No row expects not_supported, so each expected value must have been written by the call
    // itself.
    AETNames::NS_Result result = AETNames::not_supported;
    EXPECT_EQ(FALSE, r.call(result));
    EXPECT_EQ(r.result, result);
  }
  // Without an implementation there is no flag to set, hence FALSE; on an initialised facade
  // set_property returns TRUE even for names it does not know.
  EXPECT_EQ(FALSE, f.set_property(duPRE_CACHE_ALL_TITLES, duYES));
  Message* event = Message::new_message(MT_EVENT_REPORT);
  event->event_info = Ber("a800");
  // The event is ignored and stays the caller's, which is why the test deletes it afterwards.
  f.process_ns_event(event);
  Message::delete_message(event);

  EXPECT_TRUE(log.raised().empty());
  EXPECT_EQ(nullptr, cur_except);
  EXPECT_EQ("", trace_.text("cmip_info"));
  EXPECT_EQ("", trace_.text("cmip_debug"));
}

TEST_F(FacadeTest, AFacadeMadeAfterInitSharesTheImplementationAndWorksAtOnce) {
  Ready();
  AETNames later;
  EXPECT_EQ(facade_->p_aet_impl, later.p_aet_impl);
  EXPECT_EQ(facade_->p_aet_impl, AET_names_handle->p_aet_impl);
  // The count is taken after the facades exist and compared after the three init calls, so an init
  // that built another implementation would raise it.
  const I32 refs = AETNamesImpl::ref_count;

  // init on an initialised facade ignores its argument and makes nothing.
  ScriptedSAP other;
  EXPECT_EQ(TRUE, later.init(&other));
  EXPECT_EQ(TRUE, facade_->init(&other));
  EXPECT_EQ(TRUE, facade_->init(nullptr));
  EXPECT_EQ(facade_->p_aet_impl, later.p_aet_impl);
  EXPECT_EQ(refs, AETNamesImpl::ref_count);

  // get, set and list through the later facade go out on the first facade's access point.
  AETNames::NS_Result r;
  DataUnit data;
  // Each reply is queued before its call, because the call returns only when its answer has
  // arrived.
  sap_.reply(Ber(GetReply(kAetABer, "00", kEntry1)));
  EXPECT_EQ(TRUE, later.get_aetitle(O(kAetA), r, data));
  EXPECT_EQ(AETNames::match_found, r);
  sap_.reply(Ber("020100"));
  EXPECT_EQ(TRUE, later.set_aetitle(O(kAetA), r, Hex(kEntry1), AETNames::volatile_entry));
  EXPECT_EQ(AETNames::request_done, r);
  OidArray list;
  sap_.reply(Ber(ListReply({kAetABer})));
  EXPECT_EQ(TRUE, later.list_aetitles(O("1.2"), r, list, AETNames::final_substring));
  EXPECT_EQ(1u, list.size());
  // The get, the set and the list make three requests, all on the access point given to the first
  // init; the one passed to the later init calls carries none.
  EXPECT_EQ(3u, sap_.sent_count());
  EXPECT_EQ(0u, other.sent_count());
}

TEST_F(FacadeTest, FacadesMadeBeforeAnyInitEachGetTheirOwnImplementationAndShareTheCache) {
  // Both facades are built before either init, so neither finds an implementation to share. Had b
  // been built after a was initialised, it would have taken over a's implementation, as in the
  // test above.
  AETNames a, b;
  InitOn(a, &sap_);
  InitOn(b, &sap_);
  EXPECT_NE(a.p_aet_impl, b.p_aet_impl);
  EXPECT_EQ(2, AETNamesImpl::ref_count);
  EXPECT_EQ(b.p_aet_impl, AET_names_handle->p_aet_impl) << "the handle follows the last init";
  // Shutdown has not run: the registry rows of both start-ups are there.
  AETRegisElem probe(AETGlobals::AET_SER_NAMES, AETGlobals::REG_UNKNOWN);
  EXPECT_NE(nullptr, AETRegisElem::find_entry(&probe));

  // One cache for both: what a's get cached answers b's get without a request.
  AETNames::NS_Result r;
  DataUnit data;
  // Only one reply is queued, so the second get must be answered from the record that the first
  // one left in the cache.
  sap_.reply(Ber(GetReply(kAetABer, "01", kEntry1)));
  EXPECT_EQ(TRUE, a.get_aetitle(O(kAetA), r, data));
  EXPECT_EQ(TRUE, b.get_aetitle(O(kAetA), r, data));
  EXPECT_EQ(AETNames::match_found, r);
  EXPECT_EQ(kEntry1, data.hex());
  EXPECT_EQ(1u, sap_.sent_count());
}

TEST_F(FacadeTest, CloneMakesABoundCopyCountedOnceWithThePropertyCleared) {
  AETAppImpl prototype;
  EXPECT_EQ(1, AETNamesImpl::ref_count);
  EXPECT_EQ(nullptr, prototype.a_sap);
  EXPECT_EQ(FALSE, prototype.pre_cache_all);
  // The flag is set on the prototype so that FALSE on the copy proves that clone clears it instead
  // of copying it.
  prototype.pre_cache_all = TRUE;
  AETNamesImpl* copy = prototype.clone(&sap_);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(2, AETNamesImpl::ref_count);
  // The clone comes back as the base type, and a_sap is reached through the derived one. The
  // prototype itself stays unbound.
  EXPECT_EQ(&sap_, static_cast<AETAppImpl*>(copy)->a_sap);
  EXPECT_EQ(nullptr, prototype.a_sap);
  EXPECT_EQ(FALSE, copy->pre_cache_all);
  DataUnit a;
  // clone2 makes no object here: it returns null and the count stays at 2.
  EXPECT_EQ(nullptr, prototype.clone2(a, DataUnit("x")));
  EXPECT_EQ(2, AETNamesImpl::ref_count);
  // The copy belongs to the caller. Deleting it through the base pointer lowers the count from 2
  // to 1, leaving the prototype.
  delete copy;
  EXPECT_EQ(1, AETNamesImpl::ref_count);
}

TEST_F(FacadeTest, TheLastImplementationToGoEmptiesTheRegistry) {
  // The registry is filled directly, since the implementations below are made without going
  // through a facade's init.
  AETGlobals::enter_registry();
  // The probe serves as a search key only. It outlives the block below, so the same key can be
  // looked up before and after the last implementation goes.
  AETRegisElem probe(AETGlobals::AET_SER_NAMES, AETGlobals::REG_UNKNOWN);
  {
    // The count goes to 1 with first, to 2 with the clone, back to 1 at the delete and to 0 at the
    // closing brace, and only that last step empties the registry.
    AETAppImpl first;
    AETNamesImpl* second = first.clone(&sap_);
    delete second;  // one is left: no shutdown
    EXPECT_NE(nullptr, AETRegisElem::find_entry(&probe));
  }
  EXPECT_EQ(0, AETNamesImpl::ref_count);
  EXPECT_EQ(nullptr, AETRegisElem::find_entry(&probe));
}

TEST_F(FacadeTest, ACallbackWithoutARecordDoesNothing) {
  AETPendingRequest::pending_req_callback(nullptr, nullptr);
  int marker = 0;
  // The first argument is null in both calls; a second argument that is not null must make no
  // difference.
  AETPendingRequest::pending_req_callback(nullptr, &marker);
  EXPECT_EQ(nullptr, cur_except);
}

TEST_F(FacadeTest, SetPropertySetsThePreCacheFlagForYesWhateverTheName) {
  Ready();
  struct Row {
    DataUnit name;
    DataUnit value;
    I32 flag;
  } rows[] = {
      {duPRE_CACHE_ALL_TITLES, duYES, TRUE},
      {DataUnit("SOME_OTHER_NAME"), duYES, TRUE},
      {duPRE_CACHE_ALL_TITLES, DataUnit("NO"), FALSE},
      {duPRE_CACHE_ALL_TITLES, DataUnit("yes"), FALSE},
      {duPRE_CACHE_ALL_TITLES, DataUnit("YES "), FALSE},
      {DataUnit(), DataUnit(), FALSE},
  };
  // Only the exact value YES sets the flag. Lower case, a trailing space, NO and an empty value
  // all clear it, and still count as success.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name.chp() + "=" + r.value.chp());
    // The flag starts as the opposite of what the row expects, so each row proves that the call
    // writes it, to FALSE as well as to TRUE.
    App().pre_cache_all = r.flag ? FALSE : TRUE;
    EXPECT_EQ(TRUE, facade_->set_property(r.name, r.value));
    EXPECT_EQ(r.flag, App().pre_cache_all);
  }
}

// What set_aetitle and add_aetitle make of what their store did: the four Oid forms, over a
// stand-in implementation whose store_raw is scripted.
TEST_F(FacadeTest, SetAndAddMapWhatTheirStoreRecordedAndLeaveNothingPending) {
  const Oid aet = O(kAetA);
  const DUArray options;
  // The check member is the source text of the facade's failed check as it appears in the raised
  // exception. It must match character for character, so rewording that statement in the facade
  // breaks these rows.
  struct Form {
    const char* name;
    bool is_add;
    std::function<char(AETNames&, AETNames::NS_Result&)> call;
    const char* check;
  } forms[] = {
      {"set value", false,
       [&](AETNames& f, AETNames::NS_Result& r) {
         return f.set_aetitle(aet, r, Hex(kEntry1), AETNames::volatile_entry);
       },
       "((AETNamesImpl*)p_aet_impl)->store_raw(aet, data, vola, TRUE , aet_error)"},
      {"set addresses", false,
       [&](AETNames& f, AETNames::NS_Result& r) {
         return f.set_aetitle(aet, r, EntityAddr(), MpaAddr(), options, AETNames::volatile_entry);
       },
       "((AETNamesImpl*)p_aet_impl)->store(aet, addr, mpa, options, vola, TRUE , aet_error)"},
      {"add value", true,
       [&](AETNames& f, AETNames::NS_Result& r) {
         return f.add_aetitle(aet, r, Hex(kEntry1), AETNames::volatile_entry);
       },
       "((AETNamesImpl*)p_aet_impl)->store_raw(aet, data, vola, FALSE , aet_error)"},
      {"add addresses", true,
       [&](AETNames& f, AETNames::NS_Result& r) {
         return f.add_aetitle(aet, r, EntityAddr(), MpaAddr(), options, AETNames::volatile_entry);
       },
       "((AETNamesImpl*)p_aet_impl)->store(aet, addr, mpa, options, vola, FALSE , aet_error)"},
  };
  enum Raise { kNone, kInvalid, kProcessFail, kNoSuch, kResourceLim };
  // Set and add differ in one row: when the store returns FALSE with already_exists and raises
  // nothing, set reports processing_failed while add passes already_exists on. A raised exception
  // overrides both the recorded result and a TRUE return, as in the row with ProcessFailX and
  // TRUE, which ends as FALSE with processing_failed.
  struct Row {
    const char* name;
    char store_returns;
    AETNames::NS_Result store_writes;  // request_done: leaves what the facade set
    Raise raise;
    char ret;
    AETNames::NS_Result set_result;
    AETNames::NS_Result add_result;
  } rows[] = {
      {"done", TRUE, AETNames::request_done, kNone, TRUE, AETNames::request_done,
       AETNames::request_done},
      {"no match", TRUE, AETNames::no_match, kNone, TRUE, AETNames::no_match, AETNames::no_match},
      {"false, nothing raised", FALSE, AETNames::request_done, kNone, FALSE,
       AETNames::processing_failed, AETNames::processing_failed},
      {"already exists", FALSE, AETNames::already_exists, kNone, FALSE,
       AETNames::processing_failed, AETNames::already_exists},
      {"InvalidX", FALSE, AETNames::request_done, kInvalid, FALSE, AETNames::request_failed,
       AETNames::request_failed},
      {"InvalidX after already exists", FALSE, AETNames::already_exists, kInvalid, FALSE,
       AETNames::request_failed, AETNames::request_failed},
      {"ProcessFailX", FALSE, AETNames::request_done, kProcessFail, FALSE,
       AETNames::processing_failed, AETNames::processing_failed},
      {"ProcessFailX, yet TRUE", TRUE, AETNames::no_name_service, kProcessFail, FALSE,
       AETNames::processing_failed, AETNames::processing_failed},
      {"NoSuchX", FALSE, AETNames::request_failed, kNoSuch, FALSE, AETNames::request_failed,
       AETNames::request_failed},
      {"ResourceLimX", FALSE, AETNames::request_done, kResourceLim, FALSE,
       AETNames::request_failed, AETNames::request_failed},
  };
  // An exception the caller has pending stays as it is.
  Exception::set(new InvalidX("caller's own"));
  for (const Form& form : forms) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(form.name) + ": " + row.name);
      // A new fake for each row keeps store_calls at one per call and drops the previous row's
      // script.
      FakeFacade fake_facade;
      FakeImpl& fake = fake_facade.fake;
      // The address forms reach this scripted store_raw too, so one script serves all four forms.
      fake.on_store_raw = [&](AETNames::NS_Result& r) {
        // The caller's InvalidX is pending outside at this moment, yet is not visible here.
        // Without a scope of its own the facade would mistake that exception for one raised by its
        // store.
        EXPECT_EQ(nullptr, cur_except) << "the facade's own scope is open";
        // The facade presets request_done before it calls the store, so a store that succeeds
        // without writing a result still reports success.
        EXPECT_EQ(AETNames::request_done, r);
        if (row.store_writes != AETNames::request_done) r = row.store_writes;
        switch (row.raise) {
          case kInvalid: Exception::set(new InvalidX("invalid")); break;
          case kProcessFail: Exception::set(new ProcessFailX("failed")); break;
          case kNoSuch: Exception::set(new NoSuchX()); break;
          case kResourceLim: Exception::set(new ResourceLimX()); break;
          case kNone: break;
        }
        return row.store_returns;
      };
      RaiseLog log;
      // This value appears in no row, so a result that was never written would be noticed.
      AETNames::NS_Result result = AETNames::not_supported;
      EXPECT_EQ(row.ret, form.call(fake_facade.facade, result));
      EXPECT_EQ(form.is_add ? row.add_result : row.set_result, result);
      EXPECT_EQ(1, fake.store_calls);
      // Whatever the store raised has been caught in the facade's scope, and only the caller's own
      // exception is left.
      EXPECT_EQ("InvalidX: caller's own", PendingText());
      // The log is checked only where the store fails silently, because there the single entry
      // must come from the facade. In the raising rows the log is not examined.
      if (row.raise == kNone && !row.store_returns) {
        // The facade's own failure passes through the hook although nothing stays pending.
        ASSERT_EQ(1u, log.raised().size());
        EXPECT_EQ(Failed("ProcessFailX", form.check), log.raised()[0]);
      }
    }
  }
}

TEST_F(FacadeTest, EveryActionSendsOneConfirmedRequestOnTheNameServiceObject) {
  Ready();
  AETNames::NS_Result r;
  DataUnit data;
  OidArray list;
  // The reply only has to end the wait. What the operation makes of it is not checked here, so
  // minimal replies are enough and the return value is dropped.
  struct Row {
    const char* name;
    const char* reply;
    std::function<char()> call;
    const char* action;
    const char* info;
  } rows[] = {
      {"get", "a100", [&] { return facade_->get_aetitle(O(kAetA), r, data); }, kGetAction,
       kAetAInfo},
      {"set", "020100",
       [&] { return facade_->set_aetitle(O(kAetA), r, Hex(kEntry1), AETNames::volatile_entry); },
       kSetAction, kSetAInfo},
      {"delete", "020100", [&] { return facade_->delete_aetitle(O(kAetA), r); }, kDelAction,
       kAetAInfo},
      {"list", "a100",
       [&] { return facade_->list_aetitles(O("1.2"), r, list, AETNames::final_substring); },
       kListAction, "ab05a20306012a"},
  };
  // new_id() uses up one id, so the first request must carry the following one. The id++ in the
  // loop then demands consecutive ids, one per operation.
  I32 id = sap_.new_id() + 1;  // the ids that the requests take follow this one
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing the record makes sent(0) this row's request, and a count of one rules out a second
    // message.
    sap_.clear_sent();
    sap_.reply(Ber(row.reply));
    row.call();
    ASSERT_EQ(1u, sap_.sent_count());
    ExpectRequest(sap_.sent(0), row.action, row.info);
    EXPECT_TRUE(sap_.with_callback(0));
    EXPECT_EQ(id++, sap_.sent(0).invoke_id);
  }
}

// The operations of the engine called on the implementation itself, so that what they leave
// pending is seen (set and add through the facade catch it).
struct EngineCall {
  const char* name;
  std::function<char(AETAppImpl&, AETNames::NS_Result&)> call;
};
// Output values are locals of the lambdas, because the tests that use these rows look only at the
// return value, the result and the pending exception.
std::vector<EngineCall> EngineCalls() {
  return {
      {"get", [](AETAppImpl& a, AETNames::NS_Result& r) {
         DataUnit d;
         return a.fetch_raw(O(kAetA), r, d, nullptr, nullptr);
       }},
      {"set", [](AETAppImpl& a, AETNames::NS_Result& r) {
         return a.store_raw(O(kAetA), Hex(kEntry1), AETNames::volatile_entry, TRUE, r);
       }},
      {"delete", [](AETAppImpl& a, AETNames::NS_Result& r) { return a.remove(O(kAetA), r); }},
      {"list", [](AETAppImpl& a, AETNames::NS_Result& r) {
         OidArray l;
         return a.list(O("1.2"), r, l, AETNames::initial_substring);
       }},
  };
}

TEST_F(FacadeTest, ARefusedSendFailsAtOnceWithoutEnteringTheDispatcher) {
  Ready();
  // The second round starts with an exception already pending, to show which of the two survives.
  for (bool already_pending : {false, true}) {
    for (const EngineCall& c : EngineCalls()) {
      SCOPED_TRACE(std::string(c.name) + (already_pending ? ", exception pending" : ""));
      ::exception->clear();
      // The first exception wins: the refused send must not replace it, so PendingText still reads
      // InvalidX: first. With nothing pending beforehand, the refusal's own reason is found there.
      if (already_pending) Exception::set(new InvalidX("first"));
      sap_.clear_sent();
      sap_.refuse_sends(1);
      bool dispatched = false;
      // A refused send can never be answered, so waiting for it would hang. The probe stays false
      // only if the engine returns without turning the dispatcher.
      Dispatcher::Id probe = Dispatcher::instance().post([&] { dispatched = true; });
      AETNames::NS_Result r = AETNames::already_exists;
      EXPECT_EQ(FALSE, c.call(App(), r));
      EXPECT_EQ(AETNames::already_exists, r) << "the result is not written";
      EXPECT_FALSE(dispatched);
      // The probe refers to a flag local to this pass, so it has to leave the queue before the
      // pass ends.
      Dispatcher::instance().cancel_post(probe);
      ASSERT_EQ(1u, sap_.sent_count());
      EXPECT_TRUE(sap_.was_refused(0));
      EXPECT_EQ(already_pending ? "InvalidX: first" : kRefusedReason, PendingText());
    }
  }
  ::exception->clear();
}

TEST_F(FacadeTest, AResponseThatCannotBeReceivedEndsTheWaitWithNoNameService) {
  Ready();
  // fetch_raw and list fail; store_raw and remove return TRUE and let the exception report it.
  const std::map<std::string, char> returns = {
      {"get", FALSE}, {"set", TRUE}, {"delete", TRUE}, {"list", FALSE}};
  // The two passes fail at different points, once with no response to be had and once with a
  // response that cannot be received, and must look the same to the caller.
  for (bool unobtainable : {true, false}) {
    for (const EngineCall& c : EngineCalls()) {
      SCOPED_TRACE(std::string(c.name) + (unobtainable ? ": no response" : ": receive fails"));
      ::exception->clear();
      if (unobtainable) {
        sap_.reply_unobtainable();
      } else {
        sap_.reply(Ber("020100"));  // a response is there, but receive_response fails
        sap_.fail_receive(true);
      }
      AETNames::NS_Result r = AETNames::already_exists;
      // A TRUE from set or delete does not mean success here; the pending exception has to be
      // checked as well. The facade mapping test covers the same combination in its row with
      // ProcessFailX and TRUE.
      EXPECT_EQ(returns.at(c.name), c.call(App(), r));
      // The failure switch is turned off after each pass so that it cannot affect the next one,
      // which may use the other kind of failure.
      sap_.fail_receive(false);
      EXPECT_EQ(AETNames::no_name_service, r);
      EXPECT_EQ(kUnreceivedReason, PendingText());
    }
  }
  ::exception->clear();
}

// A second name-service operation started inside the wait of the first waits in its turn; each
// finds its own answer, the inner one completing first.
TEST_F(FacadeTest, AnOperationInsideAnotherOnesWaitCompletesFirstAndBothSucceed) {
  Ready();
  std::vector<std::string> order;
  // The inner results are declared outside the hooks, so they can be checked once all three
  // operations have returned.
  AETNames::NS_Result inner_result = AETNames::already_exists;
  DataUnit inner_data;
  OidArray inner_list;
  // This hook runs while the outer get waits, and everything it starts must finish before that get
  // can return.
  sap_.reply(Ber(GetReply(kAetABer, "00", kEntry1)), [&] {
    // Inside the get's wait: a list, which itself waits, and inside that a get of another title.
    sap_.reply(Ber(ListReply({kAetBBer, kAetABer})), [&] {
      AETNames::NS_Result r = AETNames::already_exists;
      EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetB), r, inner_data));
      EXPECT_EQ(AETNames::match_found, r);
      order.push_back("innermost get");
    });
    // This must be queued before list_aetitles is called: the innermost get is sent during that
    // call and needs its answer ready.
    sap_.reply(Ber(GetReply(kAetBBer, "01", kEntry3)));
    EXPECT_EQ(TRUE, facade_->list_aetitles(O("2.40.16.1"), inner_result, inner_list,
                                           AETNames::final_substring));
    order.push_back("list");
  });
  AETNames::NS_Result r = AETNames::already_exists;
  DataUnit data;
  EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetA), r, data));
  order.push_back("outer get");

  // The waits unwind like nested calls, the last one started finishing first.
  EXPECT_EQ((std::vector<std::string>{"innermost get", "list", "outer get"}), order);
  EXPECT_EQ(AETNames::match_found, r);
  // Each get holds its own entry, kEntry1 for A and kEntry3 for B, so no answer went to the wrong
  // waiter.
  EXPECT_EQ(kEntry1, data.hex());
  EXPECT_EQ(kEntry3, inner_data.hex());
  EXPECT_EQ(AETNames::request_done, inner_result);
  ASSERT_EQ(2u, inner_list.size());
  // The titles keep the order of the reply, B before A.
  EXPECT_EQ(kAetB, inner_list[0].text());
  EXPECT_EQ(3u, sap_.sent_count());
  // One record for each title fetched. Both titles also occur in the list reply, which adds no
  // further records.
  EXPECT_EQ(2u, AETNames::get_num_entries());
  EXPECT_EQ(nullptr, cur_except);
}

}  // namespace
