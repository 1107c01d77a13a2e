// Moving and keeping the entries of a name server: aetns export and import between two real
// servers, import's report of every line, and qx_nameserver backup of a database being served.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

struct ToolRun {
  int rc = -1;
  std::string out, err;
};

class Data : public WithServer {
 protected:
  // Tool: runs a program of the build to its end (60 s at most).
  ToolRun Tool(const std::vector<std::string>& argv) {
    const std::string out = dir_.path() + "/tool.out", err = dir_.path() + "/tool.err";
    ::unlink(out.c_str());
    ::unlink(err.c_str());
    ToolRun r;
    Process p;
    if (!p.start(argv, out, false, err) || !p.wait(60000, &r.rc)) return r;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }
  ToolRun Aetns(std::vector<std::string> args, const Server& to) {
    args.insert(args.begin(), aetns_path());
    args.push_back("--server");
    args.push_back(to.address());
    return Tool(args);
  }
  void Set(const Server& to, const std::string& arcs, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"set", std::string(kPrefix) + "." + arcs};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun r = Aetns(args, to);
    ASSERT_EQ(0, r.rc) << r.err;
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // Exported: the lines of an export, without the servers' own entries (each has its own).
  std::vector<std::string> Exported(const Server& from) {
    const ToolRun r = Aetns({"export"}, from);
    EXPECT_EQ(0, r.rc) << r.err;
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = r.out.substr(at, nl - at);
      if (line.find(std::string("\"title\":\"") + kServerTitle + "\"") == std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(at, r.out.size()) << "a last line without its newline";
    return lines;
  }
};

TEST_F(Data, ExportThenImportIntoAnotherServerGivesEqualEntries) {
  Set(*server_, "16.1", {"--address", "127.0.0.1:7001", "--mpa", "127.0.0.1:7002"});
  Set(*server_, "16.2", {"--address", "127.0.0.1:7003", "--volatile"});
  // Values that hold no addresses travel as they are: one set through import itself.
  const std::string raw = Write("raw.jsonl", "{\"title\":\"1.2.3\",\"persistence\":5,\"value\":\"\"}\n"
                                             "{\"title\":\"1.2.4\",\"persistence\":0,\"value\":\"04021234\"}\n");
  ASSERT_EQ(0, Aetns({"import", raw}, *server_).rc);
  const std::string file = dir_.path() + "/entries.jsonl";
  const ToolRun ex = Aetns({"export", "--to", file}, *server_);
  ASSERT_EQ(0, ex.rc) << ex.err;
  EXPECT_EQ("exported 5 entries to " + file + "\n", ex.out);
  const std::vector<std::string> want = {
      R"({"title":"1.2.3","persistence":5,"value":""})",
      R"({"title":"1.2.4","persistence":0,"value":"04021234"})",
      "{\"title\":\"" + std::string(kPrefix) +
          ".16.1\",\"persistence\":0,\"address\":\"127.0.0.1:7001\",\"mpa\":\"127.0.0.1:7002\",\"value\":"
          "\"303030160a0103020102040e3132372e302e302e313a37303031a0160a0103020102040e3132372e302e302e313a37303032\"}",
      "{\"title\":\"" + std::string(kPrefix) +
          ".16.2\",\"persistence\":1,\"address\":\"127.0.0.1:7003\",\"value\":"
          "\"301830160a0103020102040e3132372e302e302e313a37303033\"}",
  };
  ASSERT_EQ(want, Exported(*server_));

  // A second server, on this host too: its own entry has the first's title, and stays its own.
  TempDir other("qxns-e2e-b");
  Server b(other.path());
  std::string why;
  ASSERT_TRUE(b.start(0, &why)) << why;
  const ToolRun im = Aetns({"import", file}, b);
  EXPECT_EQ(0, im.rc) << im.err;
  EXPECT_EQ("line 1: 1.2.3 stored\nline 2: 1.2.4 stored\nline 3: " + std::string(kServerTitle) +
                " skipped: a name server's own entry (each server registers its own)\nline 4: " + kPrefix +
                ".16.1 stored\nline 5: " + kPrefix + ".16.2 stored\n",
            im.out);
  EXPECT_EQ(want, Exported(b));
  const ToolRun self = Aetns({"get", kServerTitle, "--json"}, b);
  EXPECT_NE(std::string::npos, self.out.find("\"address\":\"" + b.address() + "\"")) << self.out;
  // From standard input, a second time: every entry is there already.
  const ToolRun again = Tool({"/bin/sh", "-c", std::string(aetns_path()) + " import - --server " + b.address() + " < " + file});
  EXPECT_EQ(0, again.rc) << again.err;
  EXPECT_EQ("line 1: 1.2.3 replaced\nline 2: 1.2.4 replaced\nline 3: " + std::string(kServerTitle) +
                " skipped: a name server's own entry (each server registers its own)\nline 4: " + kPrefix +
                ".16.1 replaced\nline 5: " + kPrefix + ".16.2 replaced\n",
            again.out);
  EXPECT_TRUE(b.stop());
}

TEST_F(Data, ImportReportsEveryLineAndADryRunWritesNothing) {
  Set(*server_, "16.1", {"--address", "127.0.0.1:7001"});
  const std::string a = std::string(kPrefix) + ".16.1", value1 = "301830160a0103020102040e3132372e302e302e313a37303031";
  // Good lines around bad ones: each bad line is reported with its reason, the others stored.
  const struct {
    std::string line, report;
  } lines[] = {
      {"{\"title\":\"1.2.10\",\"persistence\":0,\"value\":\"00\"}", "1.2.10 stored"},
      {"not json", "error: not a JSON object of strings and integers: expected '{' at byte 1"},
      {"", ""},
      {"{\"title\":\"" + a + "\",\"persistence\":0,\"address\":\"127.0.0.1:7009\",\"value\":\"" + value1 + "\"}",
       a + " error: the value holds address 127.0.0.1:7001, the line gives 127.0.0.1:7009"},
      {"{\"title\":\"" + a + "\",\"persistence\":0,\"address\":\"127.0.0.1:7001\",\"mpa\":\"127.0.0.1:1\",\"value\":\"" +
           value1 + "\"}",
       a + " error: the value holds no mpa, the line gives 127.0.0.1:1"},
      {"{\"title\":\"1.2.11\",\"persistence\":0,\"address\":\"127.0.0.1:1\",\"value\":\"00\"}",
       "1.2.11 error: the value holds no addresses, but the line gives address 127.0.0.1:1"},
      {"{\"title\":\"1.2.12\",\"persistence\":0,\"value\":\"0g\"}", "1.2.12 error: value is not hex digits in pairs"},
      {"{\"title\":\"1.2.13\",\"persistence\":\"0\",\"value\":\"00\"}",
       "1.2.13 error: persistence is not an integer of 32 bits"},
      {"{\"title\":\"1.2.14\",\"persistence\":4294967296,\"value\":\"00\"}",
       "1.2.14 error: persistence is not an integer of 32 bits"},
      {"{\"title\":\"one.two\",\"persistence\":0,\"value\":\"00\"}",
       "error: title 'one.two' is not a dotted object identifier"},
      {"{\"title\":\"1.2.15\",\"persistence\":0,\"value\":\"00\",\"colour\":\"red\"}",
       "error: unknown member \"colour\""},
      {"{\"title\":\"1.2.16\",\"persistence\":0}", "1.2.16 error: no value"},
      {std::string(2 * 1024 * 1024 + 4097, ' '), "error: longer than 2101248 bytes"},
      {"{\"title\":\"" + a + "\",\"persistence\":3,\"value\":\"" + value1 + "\"}", a + " replaced"},
  };
  std::string text, stored, dry;
  int n = 0;
  for (const auto& l : lines) {
    text += l.line + "\n";
    ++n;
    if (l.report.empty()) continue;
    const std::string head = "line " + std::to_string(n) + ": ";
    stored += head + l.report + "\n";
    std::string d = l.report;
    if (d == "1.2.10 stored") d = "1.2.10 would be stored";
    if (d == a + " replaced") d = a + " would replace";
    dry += head + d + "\n";
  }
  const std::string file = Write("mixed.jsonl", text);
  const std::vector<std::string> before = Exported(*server_);
  const ToolRun d = Aetns({"import", file, "--dry-run"}, *server_);
  EXPECT_EQ(4, d.rc);
  EXPECT_EQ(dry, d.out);
  EXPECT_EQ("aetns: import: 11 of 14 lines not checked\n", d.err);
  EXPECT_EQ(before, Exported(*server_));
  const ToolRun r = Aetns({"import", file}, *server_);
  EXPECT_EQ(4, r.rc);
  EXPECT_EQ(stored, r.out);
  EXPECT_EQ("aetns: import: 11 of 14 lines not stored\n", r.err);
  const std::vector<std::string> after = {
      R"({"title":"1.2.10","persistence":0,"value":"00"})",
      "{\"title\":\"" + a + "\",\"persistence\":3,\"address\":\"127.0.0.1:7001\",\"value\":\"" + value1 + "\"}"};
  EXPECT_EQ(after, Exported(*server_));
  // Input that cannot be read at all is a usage error; a server that cannot be reached, 3.
  EXPECT_EQ(2, Aetns({"import", dir_.path() + "/none.jsonl"}, *server_).rc);
  server_->kill();
  EXPECT_EQ(3, Aetns({"import", file}, *server_).rc);
  EXPECT_EQ(3, Aetns({"export"}, *server_).rc);
}

TEST_F(Data, ABackupTakenUnderSetLoadHoldsEverySetAnsweredBeforeIt) {
  // The load: an import of many sets, each reported once answered (and so durable).
  std::string text;
  const int kLines = 40000;
  for (int i = 0; i < kLines; ++i)
    text += "{\"title\":\"1.2." + std::to_string(i) + "\",\"persistence\":0,\"value\":\"" +
            std::string(64, "0123456789abcdef"[i % 16]) + "\"}\n";
  const std::string file = Write("load.jsonl", text);
  Process load;
  ASSERT_TRUE(load.start({aetns_path(), "import", file, "--server", server_->address()}, "", true));
  std::set<std::string> answered;
  std::string line;
  auto read_some = [&](std::size_t until) {
    while (answered.size() < until && load.read_line(line, 30000)) {
      ASSERT_EQ(0u, line.rfind("line ", 0)) << line;
      ASSERT_NE(std::string::npos, line.find(" stored")) << line;
      answered.insert(line.substr(line.find(": ") + 2, line.find(" stored") - line.find(": ") - 2));
    }
  };
  read_some(5000);
  ASSERT_GE(answered.size(), 5000u);
  const std::set<std::string> before_backup = answered;
  // One page a step, so that the copy takes many steps while the sets go on being committed.
  TempDir copy_dir("qxns-e2e-copy");
  const std::string db = dir_.path() + "/nameserver.db", copy = copy_dir.path() + "/nameserver.db";
  const long long t0 = now_ms();
  const ToolRun b = Tool({nameserver_path(), "backup", "--db", db, "--to", copy, "--step-pages", "1"});
  const long long took = now_ms() - t0;
  ASSERT_EQ(0, b.rc) << b.err;
  EXPECT_TRUE(load.running()) << "the load ended before the backup did: no load to speak of";
  EXPECT_NE(std::string::npos, b.out.find("copied to " + copy)) << b.out;
  read_some(kLines);
  int status = -1;
  ASSERT_TRUE(load.wait(60000, &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(static_cast<std::size_t>(kLines), answered.size());
  std::cout << "backup took " << took << " ms under the load: " << b.out;

  // The copy, served by a server of its own: every set answered before the backup began.
  Server c(copy_dir.path());
  std::string why;
  ASSERT_TRUE(c.start(0, &why)) << why;
  std::set<std::string> served;
  for (const std::string& l : Exported(c)) served.insert(l.substr(10, l.find('"', 10) - 10));
  for (const std::string& t : before_backup) ASSERT_TRUE(served.count(t)) << t << " was answered before the backup";
  EXPECT_GE(served.size(), before_backup.size());
  EXPECT_LE(served.size(), static_cast<std::size_t>(kLines));
  EXPECT_TRUE(c.stop());
  // The live database holds everything, its server unharmed by the backup.
  EXPECT_EQ(static_cast<std::size_t>(kLines), Exported(*server_).size());
}

TEST_F(Data, ASecondServerOnALiveDatabaseIsRefused) {
  const std::string db = dir_.path() + "/nameserver.db";
  const ToolRun r = Tool({nameserver_path(), "--port", "0", "--db", db, "--no-register"});
  EXPECT_EQ(1, r.rc);
  EXPECT_NE(std::string::npos, r.err.find("the database is locked by another name server")) << r.err;
  // The first one serves on.
  Set(*server_, "16.1", {"--address", "127.0.0.1:7001"});
  EXPECT_EQ(1u, Exported(*server_).size());
}

}  // namespace
}  // namespace e2e
