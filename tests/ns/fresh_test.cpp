// The library as loaded, before any facade exists, in a process of its own: no handle, empty
// identifiers, no cache, and direct requests that refuse to work; then the first construction.
#include "client_fixture.h"

using namespace nstest;

namespace {

TEST(FreshLibrary, NothingExistsUntilTheFirstConstructionBuildsTheHandleAndIdentifiers) {
  ASSERT_EQ(nullptr, AET_names_handle) << "this test must run in a process of its own";
  Asn1Value& (*const accessors[])() = {
      &AETNames::get_ns_oc,        &AETNames::get_ns_oi,         &AETNames::get_ns_getaction,
      &AETNames::get_ns_setaction, &AETNames::get_ns_delaction,  &AETNames::get_ns_listaction,
      &AETNames::get_ns_updateaction};
  for (auto get : accessors) EXPECT_TRUE(get().empty());
  EXPECT_EQ(nullptr, AETNamesImpl::p_aet_cache);
  EXPECT_EQ(0, AETNamesImpl::ref_count);
  EXPECT_EQ(0u, AETNames::get_num_entries());
  EXPECT_EQ(0u, AETNames::get_high_number());
  EXPECT_EQ(0u, AETNames::get_low_number());
  EXPECT_TRUE(AETGlobals::qx_version.isNull());
  AETRegisElem probe(AETGlobals::AET_SER_NAMES, AETGlobals::REG_UNKNOWN);
  EXPECT_EQ(nullptr, AETRegisElem::find_entry(&probe));

  // Without the handle every direct request refuses, even given an access point.
  ScriptedSAP sap;
  AETNames::NS_Result r = AETNames::already_exists;
  EXPECT_EQ(FALSE, AET_request_store_raw(&sap, O(kAetA), Hex(kEntry1), AETNames::persistent,
                                         TRUE, r));
  EXPECT_EQ(FALSE, AET_request_store(&sap, O(kAetA), EntityAddr(), Address(),
                                     KVTGlobals::null_dus, AETNames::persistent, TRUE, r));
  EXPECT_EQ(FALSE, AET_request_add_aetitle(&sap, O(kAetA), r, EntityAddr(), Address(),
                                           KVTGlobals::null_dus, AETNames::persistent));
  EXPECT_EQ(FALSE, AET_request_delete_aetitle(&sap, O(kAetA), r));
  EXPECT_EQ(AETNames::already_exists, r);
  EXPECT_EQ(0u, sap.sent_count());
  EXPECT_EQ(nullptr, cur_except);

  {
    AETNames first;
    ASSERT_NE(nullptr, AET_names_handle);
    EXPECT_NE(&first, AET_names_handle);
    EXPECT_EQ(nullptr, AET_names_handle->p_aet_impl);
    EXPECT_EQ(nullptr, first.p_aet_impl);
    EXPECT_EQ(kNsOc, AETNames::get_ns_oc().encoding().hex());
    EXPECT_EQ(kNsOi, AETNames::get_ns_oi().encoding().hex());
    EXPECT_EQ(kUpdateAction, AETNames::get_ns_updateaction().encoding().hex());
  }
  // The library's facade outlives the one whose construction made it; requests now go out.
  ASSERT_NE(nullptr, AET_names_handle);
  EXPECT_EQ(TRUE, AET_request_delete_aetitle(&sap, O(kAetA), r));
  EXPECT_EQ(1u, sap.sent_count());
}

}  // namespace
