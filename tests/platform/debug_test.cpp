// Debug channels: defaults, QX_DEBUG, formatting bounds and the sinks.
#include <qxp/debug.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

// The channels are constant-initialised: this is a constant expression only
// if the constructor is constexpr (and the destructor trivial).
static_assert((Debug("probe", true), true), "Debug must be constant-initialisable");

namespace {

// Both strings are copied, so a line can still be compared after the caller's buffer is gone. The
// text is bounded by len and not by a terminator.
struct Capture : DebugSink {
  std::vector<std::pair<std::string, std::string>> lines;  // channel, text
  void write(const char* channel, const char* text, std::size_t len) override {
    lines.emplace_back(channel, std::string(text, len));
  }
};

// Installs a capturing sink and restores the channels' environment-driven
// state afterwards.
class DebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = std::getenv("QX_DEBUG");
    // Kept apart from the value so that TearDown can tell an unset variable from one set to an
    // empty string.
    had_env_ = env != nullptr;
    // Copied because the pointer from getenv need not survive the unsetenv that follows.
    if (env) saved_env_ = env;
    ::unsetenv("QX_DEBUG");
    // Has to follow the unsetenv: a reset channel takes its state from the environment as it is at
    // that point.
    reset_all();
    previous_ = Debug::set_sink(&sink_);
  }
  void TearDown() override {
    // sink_ dies with the fixture, so it must not stay installed beyond this test.
    Debug::set_sink(previous_);
    if (had_env_)
      ::setenv("QX_DEBUG", saved_env_.c_str(), 1);
    else
      ::unsetenv("QX_DEBUG");
    reset_all();
  }
  // A channel missing from this list would carry its state from one test into the next.
  static void reset_all() {
    cmip_error.reset();
    cmip_info.reset();
    cmip_debug.reset();
  }
  Capture sink_;
  DebugSink* previous_ = nullptr;
  bool had_env_ = false;
  std::string saved_env_;
};

TEST_F(DebugTest, ErrorIsOnInfoAndDebugAreOffByDefault) {
  EXPECT_STREQ("cmip_error", cmip_error.name());
  EXPECT_TRUE(cmip_error.enabled());
  EXPECT_FALSE(cmip_info.enabled());
  EXPECT_FALSE(cmip_debug.enabled());
  cmip_error.print("Error: %s is inconsistent\n", "AETCache");
  cmip_info.print("not shown %d\n", 1);
  cmip_debug.write("not shown either\n");
  // One line out of three calls: the disabled channels drop both print and write before the sink
  // is reached.
  ASSERT_EQ(1u, sink_.lines.size());
  EXPECT_EQ("cmip_error", sink_.lines[0].first);
  EXPECT_EQ("Error: AETCache is inconsistent\n", sink_.lines[0].second);
}

// Entries are split at commas and white space and applied from left to right, a leading minus
// switching off. With "-all info" all three go off first and then info comes back, giving false,
// true, false. The error channel stays on unless an entry negates it.
TEST_F(DebugTest, QxDebugNamesTheChannels) {
  struct Row {
    const char* env;
    bool error, info, debug;
  } rows[] = {
      {"info", true, true, false},
      {"debug", true, false, true},
      {"all", true, true, true},
      {"all,-debug", true, true, false},
      {"-error", false, false, false},
      {" info , debug ", true, true, true},
      {"cmip_debug\tcmip_info", true, true, true},
      {"-all info", false, true, false},
      {"information,inf,-", true, false, false},  // no channel of these names
      {"", true, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("QX_DEBUG=\"") + r.env + "\"");
    ::setenv("QX_DEBUG", r.env, 1);
    reset_all();
    EXPECT_EQ(r.error, cmip_error.enabled());
    EXPECT_EQ(r.info, cmip_info.enabled());
    EXPECT_EQ(r.debug, cmip_debug.enabled());
  }
}

TEST_F(DebugTest, SetEnabledOverridesTheEnvironment) {
  ::setenv("QX_DEBUG", "info", 1);
  // Each call sets the opposite of what the environment and the defaults give: info and error
  // would be on, debug off.
  cmip_info.set_enabled(false);
  cmip_error.set_enabled(false);
  cmip_debug.set_enabled(true);
  EXPECT_FALSE(cmip_info.enabled());
  EXPECT_FALSE(cmip_error.enabled());
  EXPECT_TRUE(cmip_debug.enabled());
  // Drops the override, so QX_DEBUG=info counts again.
  cmip_info.reset();
  EXPECT_TRUE(cmip_info.enabled());
}

TEST_F(DebugTest, PrintIsCutAtMaxLineAndWriteIsNot) {
  const std::string big(Debug::max_line + 500, 'x');
  cmip_error.print("%s", big.c_str());
  cmip_error.write(big.data(), big.size());
  // Neither this call nor the empty print adds a line, which is why the count below is two.
  cmip_error.write(nullptr);
  cmip_error.print("%s", "");  // empty text reaches no sink
  ASSERT_EQ(2u, sink_.lines.size());
  EXPECT_EQ(std::string(Debug::max_line, 'x'), sink_.lines[0].second);
  EXPECT_EQ(big, sink_.lines[1].second);
}

TEST_F(DebugTest, SetSinkReturnsThePreviousSink) {
  Capture other;
  EXPECT_EQ(&sink_, Debug::set_sink(&other));
  cmip_error.print("to other\n");
  // Also takes other out of use before it goes out of scope.
  EXPECT_EQ(&other, Debug::set_sink(&sink_));
  EXPECT_TRUE(sink_.lines.empty());
  ASSERT_EQ(1u, other.lines.size());
}

TEST_F(DebugTest, DefaultSinkWritesToStderr) {
  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  int saved = ::dup(STDERR_FILENO);
  ::dup2(p[1], STDERR_FILENO);
  Debug::set_sink(nullptr);
  // Nobody reads the pipe yet; two lines of 14 bytes fit its buffer, so the writes do not block.
  cmip_error.print("line %d of %s\n", 1, "two");
  cmip_error.print("line %d of %s\n", 2, "two");
  Debug::set_sink(&sink_);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(p[1]);
  // The loop below ends only at end of file, which needs every write end closed: stderr has been
  // pointed back and p[1] closed by now, or the read would block for good.
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  EXPECT_EQ("line 1 of two\nline 2 of two\n", got);
}

}  // namespace
