// Flusher: the flush's outcome comes from a dispatcher round, in the background and in place.
#include "flusher.h"

#include <qxp/dispatcher.h>

#include <gtest/gtest.h>

#include "server_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace srvtest {
namespace {

class FlusherTest : public ::testing::TestWithParam<bool> {};

TEST_P(FlusherTest, ReportsEachFlushOnceFromTheDispatcher) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(5, ::write(fd, "hello", 5));
  int pipefd[2];
  ASSERT_EQ(0, ::pipe2(pipefd, O_CLOEXEC));

  Flusher f(GetParam());
  int calls = 0, error = -1;
  auto done = [&](int e) {
    ++calls;
    error = e;
  };
  ASSERT_TRUE(f.flush(fd, done));
  EXPECT_EQ(0, calls) << "never from inside flush()";
  EXPECT_TRUE(f.busy());
  EXPECT_FALSE(f.flush(fd, done)) << "one at a time";
  for (int i = 0; i < 2000 && calls == 0; ++i) Dispatcher::instance().dispatch_once(true, 5);
  EXPECT_EQ(1, calls);
  EXPECT_EQ(0, error);
  EXPECT_FALSE(f.busy());

  // A pipe cannot be flushed; wait() blocks for the outcome and runs the callback itself.
  ASSERT_TRUE(f.flush(pipefd[0], done));
  f.wait();
  EXPECT_EQ(2, calls);
  EXPECT_EQ(EINVAL, error);
  for (int i = 0; i < 5; ++i) Dispatcher::instance().dispatch_once(false);
  EXPECT_EQ(2, calls) << "each flush is reported once";

  // A flusher destroyed with a flush under way waits for it and reports nothing.
  {
    Flusher g(GetParam());
    ASSERT_TRUE(g.flush(fd, done));
  }
  for (int i = 0; i < 5; ++i) Dispatcher::instance().dispatch_once(false);
  EXPECT_EQ(2, calls);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Modes, FlusherTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Background" : "InPlace"; });

}  // namespace
}  // namespace srvtest
