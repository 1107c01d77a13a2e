// Exception scopes: nesting, the first failure kept, the hook, reasons.
#include <qxp/exception.h>

#include <qxp/dataunit.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Raised while this test program is statically initialised: the outermost
// scope must already exist then.
struct StaticUser {
  int type_in_scope = 0;
  bool outer_restored = false;
  // Goes through a whole open, raise and close cycle before main. The results are stored in
  // members because the checks can only be made later, from a running test.
  StaticUser() {
    Exception scope(nullptr);
    Exception::set(new InvalidX("during static initialisation"));
    type_in_scope = scope.type();
    scope.close();
    outer_restored = ::exception == &Exception::root();
  }
};
StaticUser static_user;

// Hook: remembers the name and reason of every exception raised.
struct Seen {
  // Built on the first call, so its use does not depend on the order in which static objects are
  // initialised.
  static std::vector<std::string>& log() {
    static std::vector<std::string> v;
    return v;
  }
  // An exception without a reason is logged as its name and a bare colon, for example "NoSuchX:".
  static void hook(const XBase& x) { log().push_back(std::string(x.name()) + ":" + x.reason()); }
};

class ExceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root scope outlives each test, and a failure left in it would keep the next one from
    // being recorded.
    Exception::root().clear();
    Seen::log().clear();
    old_hook_ = Exception::caught_cb;
    Exception::caught_cb = &Seen::hook;
  }
  void TearDown() override {
    Exception::caught_cb = old_hook_;
    // Scopes are locals of the test body and are destroyed before this runs, so the root must be
    // current again.
    EXPECT_EQ(::exception, &Exception::root()) << "a test left a scope open";
    Exception::root().clear();
  }
  void (*old_hook_)(const XBase&) = nullptr;
};

TEST_F(ExceptionTest, RootScopeUsableDuringStaticInitialisation) {
  EXPECT_EQ(static_user.type_in_scope, INVALID_X);
  EXPECT_TRUE(static_user.outer_restored);
}

TEST_F(ExceptionTest, TypesAndNames) {
  struct Row {
    XBase* x;
    int type;
    const char* name;
  } rows[] = {{new InvalidX("r"), INVALID_X, "InvalidX"},
              {new ResourceLimX(), RESOURCE_LIM_X, "ResourceLimX"},
              {new ProcessFailX("r"), PROCESS_FAIL_X, "ProcessFailX"},
              {new NoSuchX(), NO_SUCH_X, "NoSuchX"}};
  // The rows own their exceptions through plain pointers; each pass deletes both the clone and the
  // original.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.x->type(), r.type);
    EXPECT_STREQ(r.x->name(), r.name);
    XBase* c = r.x->clone();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type(), r.type);
    EXPECT_STREQ(c->reason(), r.x->reason());
    // A clone of an exception raised without a reason must not gain one, although reason() reads
    // as "" in that case.
    EXPECT_EQ(c->has_reason(), r.x->has_reason());
    delete c;
    delete r.x;
  }
}

TEST_F(ExceptionTest, ReasonFormatting) {
  InvalidX x("Failed \"%s\" in %s line %d", "res_asn.tag() == TAG_SEQ", "nsaetimpl", 42);
  EXPECT_STREQ(x.reason(), "Failed \"res_asn.tag() == TAG_SEQ\" in nsaetimpl line 42");
  EXPECT_TRUE(x.has_reason());
  NoSuchX bare;
  EXPECT_FALSE(bare.has_reason());
  EXPECT_STREQ(bare.reason(), "");
  InvalidX empty_text("%s", "");
  EXPECT_STREQ(empty_text.reason(), "");

  // Cut at max_reason bytes, never overrun.
  std::string longer(3 * XBase::max_reason, 'r');
  // The formatted text is one longer than three times the limit. Only the first max_reason
  // characters remain, so the final "!" is lost.
  ProcessFailX cut("%s!", longer.c_str());
  EXPECT_EQ(std::string(cut.reason()), longer.substr(0, XBase::max_reason));
  // A reason of exactly max_reason characters is kept whole: the limit does not count the
  // terminator.
  std::string exact(XBase::max_reason, 'e');
  ProcessFailX fits("%s", exact.c_str());
  EXPECT_EQ(std::string(fits.reason()), exact);
}

TEST_F(ExceptionTest, NestedScopes) {
  Exception outer(nullptr);
  EXPECT_EQ(::exception, &outer);
  // cur_except follows the innermost open scope, and is null while that scope has recorded
  // nothing.
  EXPECT_EQ(cur_except, nullptr);
  Exception::set(new ProcessFailX("outer failure"));
  ASSERT_NE(cur_except, nullptr);
  {
    Exception inner(nullptr);
    EXPECT_EQ(cur_except, nullptr) << "a new scope starts clean";
    Exception::set(new InvalidX("inner failure"));
    EXPECT_EQ(inner.type(), INVALID_X);
    // Closing makes the outer scope current again, so cur_except shows the outer failure while
    // inner still holds its own.
    inner.close();
    EXPECT_EQ(::exception, &outer);
    EXPECT_STREQ(cur_except->reason(), "outer failure");
    // What was recorded inside stays readable until the scope is destroyed.
    EXPECT_TRUE(static_cast<ExceptionValue>(inner) != nullptr);
    EXPECT_STREQ(inner.reason(), "inner failure");
    EXPECT_FALSE(inner.is_open());
  }
  EXPECT_EQ(outer.type(), PROCESS_FAIL_X);
  outer.close();
  EXPECT_EQ(cur_except, nullptr);
  // The hook's log follows the order of raising, whatever scope was current.
  EXPECT_EQ(Seen::log(), (std::vector<std::string>{"ProcessFailX:outer failure", "InvalidX:inner failure"}));
}

TEST_F(ExceptionTest, FirstFailureIsKeptAndHookSeesAll) {
  Exception scope(nullptr);
  Exception::set(new InvalidX("first"));
  // The scope already holds a failure, so this one and the next reach the hook but are not
  // recorded.
  Exception::set(new ProcessFailX("second"));
  Exception::set(new NoSuchX());
  EXPECT_EQ(scope.type(), INVALID_X);
  EXPECT_STREQ(scope.reason(), "first");
  EXPECT_EQ(Seen::log(), (std::vector<std::string>{"InvalidX:first", "ProcessFailX:second", "NoSuchX:"}));
  // Empties the scope without closing it, so the next exception raised counts as the first again.
  scope.clear();
  EXPECT_EQ(cur_except, nullptr);
  EXPECT_EQ(scope.type(), 0);
  EXPECT_STREQ(scope.reason(), "");
  Exception::set(new NoSuchX());
  EXPECT_EQ(scope.type(), NO_SUCH_X);
}

TEST_F(ExceptionTest, NullRecordsResourceLimX) {
  Exception scope(nullptr);
  Exception::set(nullptr);
  ASSERT_NE(cur_except, nullptr);
  EXPECT_EQ(cur_except->type(), RESOURCE_LIM_X);
  Exception::set(nullptr);  // the fallback is shared and never freed
  // Clearing must not free the shared fallback, since the next call records the same object again.
  scope.clear();
  Exception::set(nullptr);
  EXPECT_EQ(scope.type(), RESOURCE_LIM_X);
  {
    Exception inner(nullptr);
    Exception::set(nullptr);
    EXPECT_EQ(inner.type(), RESOURCE_LIM_X);
  }  // destroying a scope that holds the fallback leaves it alone
  // Four null raises, four hook calls: the second one counts too, although the scope was already
  // occupied.
  EXPECT_EQ(Seen::log().size(), 4u);
}

TEST_F(ExceptionTest, ReasonAllocationFailureKeepsTheException) {
  Exception scope(nullptr);
  // Makes the allocation of the reason text fail. The old hook is put back straight after the
  // raise, so nothing else meets the refusal.
  DataUnit::AllocHook old = DataUnit::set_alloc_hook([](std::size_t) { return false; });
  Exception::set(new InvalidX("no room for this reason"));
  DataUnit::set_alloc_hook(old);
  EXPECT_EQ(scope.type(), INVALID_X);
  // The reason reads as an empty string and not as null, so callers may print it unchecked.
  EXPECT_STREQ(scope.reason(), "");
}

TEST_F(ExceptionTest, DestructorClosesAnOpenScope) {
  Exception outer(nullptr);
  {
    Exception inner(nullptr);
    // Nothing carries a failure to the enclosing scope: once inner is destroyed, outer is still
    // empty.
    Exception::set(new InvalidX("dropped"));
  }
  EXPECT_EQ(::exception, &outer);
  EXPECT_EQ(cur_except, nullptr) << "what was recorded inside is discarded";
  outer.close();
  outer.close();  // closing twice does nothing
  EXPECT_EQ(::exception, &Exception::root());
}

TEST_F(ExceptionTest, ClosingAnOuterScopeClosesTheInnerOnes) {
  Exception a(nullptr);
  Exception b(nullptr);
  Exception c(nullptr);
  Exception::set(new InvalidX("in c"));
  // Closes c and b along with a, so the root becomes current in one step.
  a.close();
  EXPECT_EQ(::exception, &Exception::root());
  EXPECT_FALSE(b.is_open());
  EXPECT_FALSE(c.is_open());
  EXPECT_STREQ(c.reason(), "in c");
  // If a closed scope put its enclosing scope back here, ::exception would point at b, which is
  // closed as well. The later destructors rely on the same rule.
  c.close();  // already closed: nothing changes
  b.close();
  EXPECT_EQ(::exception, &Exception::root());
  Exception::set(new NoSuchX());  // lands in the root, not in a closed scope
  EXPECT_EQ(Exception::root().type(), NO_SUCH_X);
  EXPECT_EQ(c.type(), INVALID_X);
}

TEST_F(ExceptionTest, RootIsNeverClosed) {
  Exception::root().close();
  EXPECT_EQ(::exception, &Exception::root());
  EXPECT_TRUE(Exception::root().is_open());
  // The root still records after the close call. TearDown clears what is left in it.
  Exception::set(new InvalidX("pending"));
  EXPECT_STREQ(cur_except->reason(), "pending");
}

TEST_F(ExceptionTest, HookThatRaisesDoesNotRecurse) {
  // Static because the hook is a plain function pointer, so its lambda cannot capture a local. It
  // is set to zero separately, as the value would survive a repeated run of the test.
  static int calls;
  calls = 0;
  Exception::caught_cb = [](const XBase&) {
    ++calls;
    Exception::set(new ProcessFailX("from the hook"));
  };
  Exception scope(nullptr);
  Exception::set(new InvalidX("original"));
  // The raise made inside the hook is recorded without calling the hook again.
  EXPECT_EQ(calls, 1);
  // The hook ran before the original was recorded, so its own is first.
  EXPECT_EQ(scope.type(), PROCESS_FAIL_X);
}

TEST_F(ExceptionTest, ScopeValueAsTruthValue) {
  Exception scope(nullptr);
  EXPECT_FALSE(static_cast<ExceptionValue>(scope));
  Exception::set(new NoSuchX());
  EXPECT_TRUE(static_cast<ExceptionValue>(scope));
  // The conversion yields the recorded exception itself, the same pointer as current(), so null
  // stands for no failure.
  EXPECT_EQ(static_cast<ExceptionValue>(scope), scope.current());
}

}  // namespace
