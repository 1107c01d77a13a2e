// Platform properties and installation settings.
#include <qxp/props.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

// Checks where platform properties and installation settings come from: values set in the process
// win, and environment variables answer otherwise. Platform looks a key up under the QX_PLATFORM_
// prefix, while Installation uses the name as given. Both objects are process-wide, so the fixture
// resets them before and after each test and hides the prefixed variables meanwhile.
extern char** environ;

namespace {

std::string text(const DataUnit& d) { return d.chp(); }

// Removes every QX_PLATFORM_ variable of the test environment for the
// test's duration, and resets the process-wide objects around it.
class PropsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; e && *e; ++e) {
      std::string var = *e;
      if (var.compare(0, 12, "QX_PLATFORM_") == 0) saved_.push_back(var);
    }
    // Unsetting waits for a second loop because unsetenv may change the environ array while it is
    // being walked.
    for (const std::string& var : saved_) ::unsetenv(var.substr(0, var.find('=')).c_str());
    Platform::default_platform()->reset();
    Installation::theInstallationObject->reset();
  }
  void TearDown() override {
    ::unsetenv("QX_PLATFORM_STATE");
    ::unsetenv("QX_TEST_SETTING");
    for (const std::string& var : saved_) {
      // Splits at the first '=', since a value may contain more: "QX_PLATFORM_A=x=y" gives the
      // value "x=y".
      std::size_t eq = var.find('=');
      ::setenv(var.substr(0, eq).c_str(), var.substr(eq + 1).c_str(), 1);
    }
    Platform::default_platform()->reset();
    Installation::theInstallationObject->reset();
  }
  std::vector<std::string> saved_;
};

TEST_F(PropsTest, ConstantsHoldTheirNames) {
  EXPECT_EQ("STATE", text(duSTATE));
  EXPECT_EQ("UP", text(duUP));
  EXPECT_EQ("PLATFORM_OBJNAME", text(duPLATFORM_OBJNAME));
  EXPECT_EQ("YES", text(duYES));
  EXPECT_EQ("PRE_CACHE_ALL_TITLES", text(duPRE_CACHE_ALL_TITLES));
}

TEST_F(PropsTest, PlatformPropertiesComeFromSetValuesThenTheEnvironment) {
  Platform* p = Platform::default_platform();
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(p, Platform::default_platform());
  EXPECT_FALSE(p->valid());  // nothing known
  EXPECT_TRUE(p->get_prop(duSTATE).empty());

  ::setenv("QX_PLATFORM_STATE", "UP", 1);
  // No reset comes in between, so the earlier empty answer must not have been remembered.
  EXPECT_TRUE(p->valid());
  EXPECT_TRUE(p->get_prop(duSTATE) == duUP);

  p->set_prop(duSTATE, DataUnit("DOWN"));  // a set value wins
  EXPECT_EQ("DOWN", text(p->get_prop(duSTATE)));
  p->unset_prop(duSTATE);  // and the environment answers again
  EXPECT_TRUE(p->get_prop(duSTATE) == duUP);

  ::unsetenv("QX_PLATFORM_STATE");
  p->set_prop(duPLATFORM_OBJNAME, DataUnit("systemId=\"host1\""));
  EXPECT_TRUE(p->valid());
  EXPECT_EQ("systemId=\"host1\"", text(p->get_prop(duPLATFORM_OBJNAME)));

  // An explicit false wins although a property is still set.
  p->set_valid(false);
  EXPECT_FALSE(p->valid());
  p->reset();
  EXPECT_FALSE(p->valid());
  EXPECT_TRUE(p->get_prop(duPLATFORM_OBJNAME).empty());
}

TEST_F(PropsTest, KeysThatCannotNameAVariableAreNotLookedUp) {
  Platform* p = Platform::default_platform();
  ::setenv("QX_PLATFORM_A", "from env", 1);
  // QX_PLATFORM_A exists, so a lookup that cut either key at its '=' or NUL would return "from
  // env".
  EXPECT_TRUE(p->get_prop(DataUnit("A=B")).empty());
  EXPECT_TRUE(p->get_prop(DataUnit(3, "A\0B")).empty());
  EXPECT_TRUE(p->get_prop(DataUnit()).empty());
  p->set_prop(DataUnit("A=B"), DataUnit("set"));  // but may be set
  EXPECT_EQ("set", text(p->get_prop(DataUnit("A=B"))));
  ::unsetenv("QX_PLATFORM_A");
}

TEST_F(PropsTest, InstallationSettingsOverrideTheEnvironment) {
  Installation* inst = Installation::theInstallationObject;
  ASSERT_NE(nullptr, inst);
  EXPECT_EQ(nullptr, inst->getenv("QX_TEST_SETTING"));
  EXPECT_EQ(nullptr, inst->getenv(nullptr));

  ::setenv("QX_TEST_SETTING", "/opt/env", 1);
  EXPECT_STREQ("/opt/env", inst->getenv("QX_TEST_SETTING"));
  inst->setenv("QX_TEST_SETTING", "/opt/set");
  EXPECT_STREQ("/opt/set", inst->getenv("QX_TEST_SETTING"));
  // Unsetting does more than drop the set value: it hides the environment's "/opt/env" until
  // reset() or a new value.
  inst->unsetenv("QX_TEST_SETTING");  // unset here, whatever the environment says
  EXPECT_EQ(nullptr, inst->getenv("QX_TEST_SETTING"));
  inst->setenv("QX_TEST_SETTING", "");
  EXPECT_STREQ("", inst->getenv("QX_TEST_SETTING"));
  // A null value acts like unsetenv, whereas the empty string above is a value in its own right.
  inst->setenv("QX_TEST_SETTING", nullptr);
  EXPECT_EQ(nullptr, inst->getenv("QX_TEST_SETTING"));
  inst->reset();
  EXPECT_STREQ("/opt/env", inst->getenv("QX_TEST_SETTING"));
}

}  // namespace
