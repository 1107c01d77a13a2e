// Direct requests: a set or a delete sent on an access point the caller names, marked
// unconfirmed, without callback, wait or cache effect.
#include "client_fixture.h"

using namespace nstest;

namespace {

class DirectTest : public ClientTest {};

// One row for each direct request form. The test compares action and info with the message that
// was sent, and the lambda hands the caller's result on by reference, so a row can tell a written
// result from one left alone.
struct DirectCall {
  const char* name;
  std::function<char(MessageSAP*, AETNames::NS_Result&)> call;
  const char* action;
  const char* info;
  bool writes_result;  // request_done for the stores; the delete leaves its argument alone
};
std::vector<DirectCall> DirectCalls() {
  return {
      {"store_raw, replace", [](MessageSAP* s, AETNames::NS_Result& r) {
         return AET_request_store_raw(s, O(kAetA), Hex(kEntry1), AETNames::volatile_entry, TRUE, r);
       }, kSetAction, kSetAInfo, true},
      {"store_raw, no replace", [](MessageSAP* s, AETNames::NS_Result& r) {
         return AET_request_store_raw(s, O(kAetA), Hex(kEntry1), AETNames::volatile_entry, FALSE, r);
       }, kSetAction, kSetAInfo, true},
      {"store with an MPA address", [](MessageSAP* s, AETNames::NS_Result& r) {
         // The array holds an option while the row still expects the fixed kSetAEntry2Info, so a
         // store that began to encode options would fail here.
         DUArray options;
         options.append(DataUnit("never sent"));
         return AET_request_store(s, O(kAetA), EntityAddr(), MpaAddr(), options,
                                  AETNames::volatile_entry, TRUE, r);
       }, kSetAction, kSetAEntry2Info, true},
      {"add", [](MessageSAP* s, AETNames::NS_Result& r) {
         // The result is the third argument here, while the stores take it last. An entity address
         // with an empty MPA address and no options must give the same info as the raw kEntry1
         // rows.
         return AET_request_add_aetitle(s, O(kAetA), r, EntityAddr(), Address(),
                                        KVTGlobals::null_dus, AETNames::volatile_entry);
       }, kSetAction, kSetAInfo, true},
      {"delete", [](MessageSAP* s, AETNames::NS_Result& r) {
         return AET_request_delete_aetitle(s, O(kAetA), r);
       }, kDelAction, kAetAInfo, false},
  };
}

TEST_F(DirectTest, EachSendsOneUnconfirmedRequestOnTheGivenAccessPointAndReturnsAtOnce) {
  AETNames f;  // the identifiers exist; no implementation is needed
  ResetCache(nullptr);
  // The cached record holds kEntry3 while the stores send kEntry1, so a store that updated the
  // cache would show in the hex check below, and a delete that dropped the record in the pointer
  // check.
  AETCache* rec = Preload(kAetA, kEntry3);
  for (const DirectCall& c : DirectCalls()) {
    for (bool refused : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (refused ? ", send refused" : ""));
      ScriptedSAP other;
      other.new_id();  // the request takes the next id
      if (refused) other.refuse_sends(1);
      bool dispatched = false;
      // The probe runs only if something turns the dispatcher, so a false flag after the call
      // shows that no round was entered. It captures a loop local by reference and must be
      // cancelled before that local goes out of scope.
      Dispatcher::Id probe = Dispatcher::instance().post([&] { dispatched = true; });
      // The start value differs from request_done, so the stores must write it and the delete must
      // leave it.
      AETNames::NS_Result result = AETNames::already_exists;
      // A refused send is not detected: the result is the same.
      EXPECT_EQ(TRUE, c.call(&other, result));
      EXPECT_EQ(c.writes_result ? AETNames::request_done : AETNames::already_exists, result);
      EXPECT_FALSE(dispatched) << "no wait";
      Dispatcher::instance().cancel_post(probe);
      EXPECT_EQ(nullptr, cur_except);
      ASSERT_EQ(1u, other.sent_count());
      const Message& m = other.sent(0);
      EXPECT_EQ(refused, other.was_refused(0));
      EXPECT_FALSE(other.with_callback(0));
      ExpectRequest(m, c.action, c.info, /*unconfirmed=*/true);
      // The access point is new in each pass and new_id() has used one id, so the request carries
      // 2 whether or not the send is refused.
      EXPECT_EQ(2, m.invoke_id);
      EXPECT_EQ(0, other.in_flight());
      // The cache is neither consulted nor changed.
      EXPECT_EQ(rec, Cached(kAetA));
      EXPECT_EQ(kEntry3, rec->get_data().hex());
    }
  }
  // The fixture's own access point stays silent: requests go out only on the one passed in.
  EXPECT_EQ(0u, sap_.sent_count());
}

TEST_F(DirectTest, WithoutAnAccessPointNothingIsSentOrWritten) {
  AETNames f;
  for (const DirectCall& c : DirectCalls()) {
    SCOPED_TRACE(c.name);
    AETNames::NS_Result result = AETNames::already_exists;
    // The null access point is turned down before the result is touched, so a caller must go by
    // the return value.
    EXPECT_EQ(FALSE, c.call(nullptr, result));
    EXPECT_EQ(AETNames::already_exists, result);
    EXPECT_EQ(nullptr, cur_except);
  }
}

TEST_F(DirectTest, AnEntryValueThatCannotBeBuiltSendsNothing) {
  AETNames f;
  Address bad = EntityAddr();
  // This one field makes the address impossible to encode as an entry value, so both calls below
  // stop before sending.
  bad.aclass = 5;
  ScriptedSAP other;
  AETNames::NS_Result result = AETNames::already_exists;
  // The store fails without writing a result or leaving an exception, unlike the add below, which
  // does write one.
  EXPECT_EQ(FALSE, AET_request_store(&other, O(kAetA), bad, Address(), KVTGlobals::null_dus,
                                     AETNames::persistent, TRUE, result));
  EXPECT_EQ(AETNames::already_exists, result);
  EXPECT_EQ(nullptr, cur_except);

  // The add catches its own ProcessFailX and reports processing_failed.
  RaiseLog log;
  EXPECT_EQ(FALSE, AET_request_add_aetitle(&other, O(kAetA), result, bad, Address(),
                                           KVTGlobals::null_dus, AETNames::persistent));
  // The variable still held already_exists from the store above, so this value comes from the add.
  EXPECT_EQ(AETNames::processing_failed, result);
  EXPECT_EQ(std::vector<std::string>{Failed(
                "ProcessFailX",
                "AET_request_store(sap, aet, addr, mpa, options, vola, FALSE , aet_error)")},
            log.raised());
  EXPECT_EQ(nullptr, cur_except);
  EXPECT_EQ(0u, other.sent_count());
}

// A direct request enters no dispatcher round, so it can be sent while another operation
// waits; that operation completes undisturbed.
TEST_F(DirectTest, ADirectRequestDuringAnotherOperationsWait) {
  Ready();
  ScriptedSAP other;
  char direct = FALSE;
  // The hook runs while get_aetitle below is waiting for this reply, which places the delete
  // inside another operation's wait.
  sap_.reply(Ber(GetReply(kAetABer, "00", kEntry1)), [&] {
    // This local hides the outer match, so the delete cannot disturb the result the get is about
    // to write.
    AETNames::NS_Result match = AETNames::match_found;
    direct = AET_request_delete_aetitle(&other, O(kAetA), match);
  });
  AETNames::NS_Result match;
  DataUnit data;
  EXPECT_EQ(TRUE, facade_->get_aetitle(O(kAetA), match, data));
  EXPECT_EQ(TRUE, direct);
  EXPECT_EQ(kEntry1, data.hex());
  // Each access point carries one request: the delete on other, the get on sap_.
  EXPECT_EQ(1u, other.sent_count());
  EXPECT_EQ(1u, sap_.sent_count());
  EXPECT_NE(nullptr, Cached(kAetA)) << "the direct delete does not touch the cache";
}

}  // namespace
