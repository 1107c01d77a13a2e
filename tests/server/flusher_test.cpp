// Flusher: the flush's outcome comes from a dispatcher round, in the background and in place.
#include "flusher.h"

#include <qxp/dispatcher.h>

#include <gtest/gtest.h>

#include "server_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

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
  std::vector<int> errors(3, -1);
  int calls = 0;
  auto done = [&](int which) {
    return [&, which](int e) {
      ++calls;
      errors[which] = e;
    };
  };
  // Several at once: each is reported once, from a dispatcher round, never from flush().
  f.flush(fd, done(0));
  f.flush(fd, done(1));
  EXPECT_EQ(0, calls);
  EXPECT_EQ(2u, f.in_flight());
  EXPECT_TRUE(DispatchUntil([&] { return calls >= 2; }, 10000));
  EXPECT_EQ(2, calls);
  EXPECT_EQ(0, errors[0]);
  EXPECT_EQ(0, errors[1]);
  EXPECT_EQ(0u, f.in_flight());

  // A pipe cannot be flushed; wait() blocks for the outcome and runs the callback itself.
  f.flush(pipefd[0], done(2));
  f.wait();
  EXPECT_EQ(3, calls);
  EXPECT_EQ(EINVAL, errors[2]);
  EXPECT_TRUE(NothingArrives([&] { return calls != 3; }, 50)) << "each flush is reported once; reports: " << calls;

  // A flusher destroyed with a flush under way waits for it and reports nothing.
  {
    Flusher g(GetParam());
    g.flush(fd, done(0));
  }
  EXPECT_TRUE(NothingArrives([&] { return calls != 3; }, 50)) << "a destroyed flusher reports nothing; reports: " << calls;
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Modes, FlusherTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Background" : "InPlace"; });

}  // namespace
}  // namespace srvtest
