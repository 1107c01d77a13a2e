// The operational log: levels, stamps, the journal's priority prefix, one line per event
// whatever the text holds, reopening after a rotation; and the server's slow-flush line.
#include "server_fixture.h"

#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace srvtest {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  EXPECT_EQ(text.size(), at) << "the last line is not ended";
  return out;
}

// LogFile: the log sent to a file of the test's for one scope, at the default level after.
class LogFile {
 public:
  LogFile() : path(dir.path() + "/ns.log") {
    std::string why;
    EXPECT_TRUE(nslog::set_file(path, &why)) << why;
  }
  ~LogFile() {
    nslog::set_file("", nullptr);
    nslog::set_level(nslog::Level::notice);
  }
  TempDir dir;
  std::string path;
};

const nslog::Level kLevels[] = {nslog::Level::error, nslog::Level::warning, nslog::Level::notice, nslog::Level::info,
                                nslog::Level::debug};

TEST(OperationalLog, EachLineIsStampedAndThoseBelowTheLevelAreLeftOut) {
  const std::regex line("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ([a-z]+): event at ([a-z]+)");
  for (nslog::Level set : kLevels) {
    SCOPED_TRACE(nslog::level_name(set));
    LogFile log;
    nslog::set_level(set);
    for (nslog::Level l : kLevels) nslog::write(l, "event at %s", nslog::level_name(l));
    std::string want;  // the levels written: those at least as severe as the one set
    for (nslog::Level l : kLevels)
      if (static_cast<int>(l) <= static_cast<int>(set)) want += std::string(nslog::level_name(l)) + " ";
    std::string got;
    for (const std::string& l : Lines(Read(log.path))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      EXPECT_EQ(m[1].str(), m[2].str());
      got += m[1].str() + " ";
    }
    EXPECT_EQ(want, got);
  }
}

TEST(OperationalLog, LevelNamesAreReadExactly) {
  for (nslog::Level l : kLevels) {
    nslog::Level got = nslog::Level::error;
    EXPECT_TRUE(nslog::parse_level(nslog::level_name(l), got));
    EXPECT_EQ(l, got);
  }
  for (const char* bad : {"", "Warning", "warn", "notice ", "7", "err"}) {
    nslog::Level got = nslog::Level::info;
    EXPECT_FALSE(nslog::parse_level(bad, got)) << "'" << bad << "'";
    EXPECT_EQ(nslog::Level::info, got);
  }
}

TEST(OperationalLog, UnderTheJournalALineOnStandardErrorCarriesItsPriority) {
  TempDir dir;
  const std::string path = dir.path() + "/stderr";
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::fflush(stderr);
  ::dup2(fd, STDERR_FILENO);
  nslog::set_journal(true);
  nslog::write(nslog::Level::warning, "client %s refused", "127.0.0.1:4000");
  nslog::write(nslog::Level::error, "store failure");
  nslog::set_journal(false);
  nslog::write(nslog::Level::notice, "stopped");
  nslog::reset_journal();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  const std::vector<std::string> lines = Lines(Read(path));
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("<4>client 127.0.0.1:4000 refused", lines[0]);
  EXPECT_EQ("<3>store failure", lines[1]);
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("\\d{4}-[-0-9T:.]+Z notice: stopped"))) << lines[2];
}

TEST(OperationalLog, TextFromOutsideStaysOnItsOwnLine) {
  LogFile log;
  struct Case {
    std::string text;
    std::string want;  // the line after "LEVEL: "
  } cases[] = {
      {"key /qxns/a\n<0>forged emergency", "key /qxns/a?<0>forged emergency"},
      {"cr\rtab\tesc\x1b[2Jdel\x7f", "cr?tab?esc?[2Jdel?"},
      {"ends with its newline\n", "ends with its newline"},
      {"", ""},
      {std::string(10000, 'x'), std::string()},  // cut, still one line
  };
  for (const Case& c : cases) nslog::write(nslog::Level::warning, "%s", c.text.c_str());
  const std::vector<std::string> lines = Lines(Read(log.path));
  ASSERT_EQ(std::size(cases), lines.size());
  for (std::size_t i = 0; i + 1 < std::size(cases); ++i) {
    const std::size_t at = lines[i].find("warning: ");
    ASSERT_NE(std::string::npos, at) << lines[i];
    EXPECT_EQ(cases[i].want, lines[i].substr(at + 9));
  }
  EXPECT_GE(lines.back().size(), 4096u);
  EXPECT_LE(lines.back().size(), 4096u + 64);
  EXPECT_EQ(std::string::npos, lines.back().find_first_not_of('x', lines.back().find("warning: ") + 9));
}

TEST(OperationalLog, ReopenFollowsARotationAndAFailureKeepsTheFileInUse) {
  LogFile log;
  nslog::write(nslog::Level::notice, "before");
  ASSERT_EQ(0, std::rename(log.path.c_str(), (log.path + ".1").c_str()));
  nslog::write(nslog::Level::notice, "renamed, not yet reopened");
  std::string why;
  ASSERT_TRUE(nslog::reopen(&why)) << why;
  nslog::write(nslog::Level::notice, "after");
  EXPECT_NE(std::string::npos, Read(log.path + ".1").find("renamed, not yet reopened"));
  EXPECT_EQ(std::string::npos, Read(log.path + ".1").find("after"));
  EXPECT_NE(std::string::npos, Read(log.path).find("notice: after\n"));

  // A file that cannot be opened leaves the log where it was.
  EXPECT_FALSE(nslog::set_file(log.dir.path() + "/missing/ns.log", &why));
  EXPECT_NE(std::string::npos, why.find("cannot open the log")) << why;
  nslog::write(nslog::Level::notice, "still here");
  EXPECT_NE(std::string::npos, Read(log.path).find("still here"));
  // So does a reopen whose directory went.
  const std::string moved = log.dir.path() + "/sub";
  ASSERT_TRUE(std::filesystem::create_directory(moved));
  ASSERT_TRUE(nslog::set_file(moved + "/ns.log", &why)) << why;
  std::filesystem::remove_all(moved);
  EXPECT_FALSE(nslog::reopen(&why));
  EXPECT_NE(std::string::npos, why.find("cannot reopen the log")) << why;
  nslog::write(nslog::Level::notice, "into the unlinked file");  // no crash, no line elsewhere
  EXPECT_EQ(std::string::npos, Read(log.path).find("unlinked"));
}

TEST_F(ServerTest, ABatchSlowerThanTheThresholdIsLogged) {
  struct Case {
    unsigned threshold_ms;
    bool logged;
  } cases[] = {{0, true}, {600000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold_ms);
    const std::size_t before = LogText().size();
    settings_.slow_flush_ms = c.threshold_ms;
    Start();
    Peer& p = Connect();
    EXPECT_EQ("020100", CallReply(p, kSet, Ber(kSetA0)));
    const std::string log = LogText().substr(before);
    EXPECT_EQ(c.logged, std::regex_search(log, std::regex("warning: slow flush: a batch of 1 write\\(s\\) took \\d+ ms "
                                                          "to reach the disk \\(threshold 0 ms\\)\n")))
        << log;
    EXPECT_EQ(c.logged, log.find("slow flush") != std::string::npos) << log;
    peers_.clear();
    server_.reset();
    std::filesystem::remove_all(dir_.path() + "/state");
  }
}

}  // namespace
}  // namespace srvtest
