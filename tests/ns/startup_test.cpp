// Start-up: mode 0 asks the name service (through the handle) for the name servers and for the
// name server's own entry; mode 1 reads the installation's .version file. Every failure of each,
// the host it takes, and what is left behind.
#include "client_fixture.h"

#include "common/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace nstest;

namespace {

// Name servers (registry id 3, instance 0) of version ...2.40: on this host (192.168.1.10,
// version 7.2.40), and on other hosts (10.0.0.9, and 192.168.1.1, whose address is a prefix of
// this host's in text but not in arcs).
const char* const kMineText = "1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.7.2.40.3.0";
const char* const kMine = "06172b06010401868c4d0202020e81408128010a0702280300";
const char* const kMine240 = nsvec::kNsTitleBer;  // version 2.40
const char* const kOther = "06142b06010401868c4d0202020e0a00000902280300";
const char* const kNear = "06162b06010401868c4d0202020e81408128010102280300";
// The requests start-up sends: the list of titles ending in 2.40.3.0, and the get of kMine.
const char* const kListInfo = "ab07a2050603780300";
const char* const kGetMineInfo = "301906172b06010401868c4d0202020e81408128010a0702280300";
// Entity addresses of the name server's entry: its CMOT configuration address
// (192.168.1.10:5581), and the same as a presentation address.
const char* const kCmotEntry = "3010300e0a01030201010406c0a8010a15cd";
const char* const kPaddrEntry = "301b30190a010302010204113139322e3136382e312e31303a35353831";

class StartupTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_FALSE(dir_.empty());
    char host[256];
    ASSERT_EQ(TRUE, get_local_host(host, sizeof host));
    local_host_ = host;
  }
  // WriteVersion: the installation directory's .version file with the given bytes.
  void WriteVersion(const std::string& content) {
    int fd = ::open((dir_ + "/.version").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(content.size()), ::write(fd, content.data(), content.size()));
    ::close(fd);
  }
  void UseInstallation() {
    Installation::theInstallationObject->setenv("QX_INFOSRV_HOME", dir_.c_str());
  }
  // InstallHere: the platform up on 192.168.1.10, the host this process runs on known as
  // 10.9.8.7, and, with a `version_file`, the installation directory with that .version file.
  void InstallHere(const char* version_file = nullptr) {
    PlatformUp();
    set_host_override(local_host_.c_str(), "10.9.8.7");
    if (version_file == nullptr) return;
    UseInstallation();
    WriteVersion(version_file);
  }
  static bool RegistryFilled() {
    AETRegisElem probe(AETGlobals::AET_SER_NAMES, AETGlobals::REG_UNKNOWN);
    return AETRegisElem::find_entry(&probe) != nullptr;
  }
  static std::string NsTitleBer() { return AETGlobals::qx_ns_addr_by_aet.aval.hex(); }

  TempDir tmp_{"qxns-startup"};
  const std::string dir_ = tmp_.path();
  std::string local_host_;
};

// ---------------------------------------------------------------------------------------------
// Mode 0

TEST_F(StartupTest, InitialisationFindsTheNameServerThroughTheHandle) {
  facade_.reset(new AETNames());
  PlatformUp();
  sap_.reply(Ber(ListReply({kOther, kNear, kMine})));
  sap_.reply(Ber(GetReply(kMine, "00", kCmotEntry)));
  ASSERT_EQ(TRUE, facade_->init(&sap_));
  Own(facade_->p_aet_impl);

  ASSERT_EQ(2u, sap_.sent_count());
  ExpectRequest(sap_.sent(0), kListAction, kListInfo);
  ExpectRequest(sap_.sent(1), kGetAction, kGetMineInfo);
  EXPECT_EQ("7.2.40", std::string(AETGlobals::qx_version));
  EXPECT_EQ("1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.7.2.40",
            std::string(AETGlobals::qx_instance_str));
  EXPECT_EQ("1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.7.2.40",
            AETGlobals::qx_instance_oid.text());
  EXPECT_EQ(17, AETGlobals::qx_min_instance_oid_len);
  EXPECT_EQ(0, AETGlobals::qx_ns_addr_by_aet.aclass);
  EXPECT_EQ(4, AETGlobals::qx_ns_addr_by_aet.atag);
  EXPECT_EQ(kMine, NsTitleBer());
  EXPECT_EQ(3, AETGlobals::qx_ns_addr_by_psaddr.aclass);
  EXPECT_EQ(2, AETGlobals::qx_ns_addr_by_psaddr.atag);
  EXPECT_EQ("192.168.1.10:5581", AETGlobals::qx_ns_addr_by_psaddr.aval.chp());
  EXPECT_EQ(AETGlobals::REG_SER_NAMES, AETGlobals::get_register_id(AETGlobals::AET_SER_NAMES));
  EXPECT_EQ(nullptr, cur_except);
  // The name server's entry came through the cache, and stays there.
  EXPECT_NE(nullptr, Cached(kMineText));
}

TEST_F(StartupTest, NameServiceModeForEveryAnswer) {
  Ready();
  const std::string list_reason = Failed(
      "ProcessFailX",
      "AET_names_handle->list_aetitles(suf, match, match_list, AETNames::final_substring)",
      "nsutils");
  const std::string get_reason =
      Failed("ProcessFailX",
             "((AETNamesImpl*)p_aet_impl)->fetch(aetoid, match, addr, mpa, options, r_volatile)");
  const std::string paddr_reason = Failed(
      "ProcessFailX",
      "create_paddr((Octet *)(const Octet*) qx_ns_addr_by_psaddr.aval, temp_addr)", "nsutils");
  const Answer found = Replies(ListReply({kMine})), entry = Replies(GetReply(kMine, "00", kCmotEntry));
  const Address cmot_paddr{3, 2, DataUnit("192.168.1.10:5581")};
  struct Row {
    const char* name;
    std::vector<Answer> answers;  // the list's, then the get's: one request sent for each
    char ret;
    std::string pending;
    const char* version;  // qx_version afterwards ("" untouched)
    Address psaddr;       // class, tag and value afterwards
  } rows[] = {
      {"found", {found, entry}, TRUE, "(nothing)", "7.2.40", cmot_paddr},
      {"a presentation address is kept", {found, Replies(GetReply(kMine, "00", kPaddrEntry))}, TRUE,
       "(nothing)", "7.2.40", cmot_paddr},
      // Several name servers on this host: the first one listed gives the version.
      {"the first name server of this host", {Replies(ListReply({kOther, kMine, kMine240})), entry},
       TRUE, "(nothing)", "7.2.40", cmot_paddr},
      {"no name servers", {Replies("a200")}, FALSE, "(nothing)", "", Address()},
      {"an empty list", {Replies(ListReply({}))}, FALSE, "(nothing)", "", Address()},
      {"name servers of other hosts only", {Replies(ListReply({kOther, kNear}))}, FALSE, "(nothing)",
       "", Address()},
      {"the list fails quietly", {Replies("")}, FALSE, list_reason, "", Address()},
      {"the list is answered [1]", {Replies("a100")}, FALSE, list_reason, "", Address()},
      {"the list is not answered", {kNoResponse}, FALSE, kUnreceivedReason, "", Address()},
      {"the list body is malformed", {Replies(Tlv("a0", "3000"))}, FALSE,
       Failed("InvalidX", "a_res.tag() == TAG_SET"), "", Address()},
      {"no entry for the name server", {found, Replies("a100")}, FALSE, "(nothing)", "7.2.40", Address()},
      {"the get fails quietly", {found, Replies("")}, FALSE, get_reason, "7.2.40", Address()},
      {"the get is not answered", {found, kNoResponse}, FALSE, kUnreceivedReason, "7.2.40", Address()},
      {"the entry does not decode", {found, Replies(GetReply(kMine, "00", "0500"))}, FALSE,
       Failed("InvalidX", "a_data.tag() == TAG_SEQ"), "7.2.40", Address()},
      // The conversion fails half-way: class and tag are set, the value is the old one.
      {"an address that is no CMOT configuration",
       {found, Replies(GetReply(kMine, "00", Tlv("30", Tlv("30", "0a0103020101" + Tlv("04", "0102030405")))))},
       FALSE, paddr_reason, "7.2.40", Address{3, 2, Hex("0102030405")}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ResetCache(nullptr);
    sap_.clear_sent();
    ::exception->clear();
    AETGlobals::qx_version = RWCString();
    AETGlobals::qx_ns_addr_by_psaddr = Address();
    AETRegisElem::remove_all();
    Script(r.answers);
    EXPECT_EQ(r.ret, AETGlobals::init(AETGlobals::INIT_NAME_SERVICE));
    EXPECT_EQ(r.pending, PendingText());
    ASSERT_EQ(r.answers.size(), sap_.sent_count());
    ExpectRequest(sap_.sent(0), kListAction, kListInfo);
    if (r.answers.size() == 2) ExpectRequest(sap_.sent(1), kGetAction, kGetMineInfo);
    EXPECT_EQ(r.version, std::string(AETGlobals::qx_version));
    EXPECT_EQ(r.psaddr, AETGlobals::qx_ns_addr_by_psaddr);
    // Nothing is rolled back.
    EXPECT_TRUE(RegistryFilled());
    EXPECT_EQ(17, AETGlobals::qx_min_instance_oid_len);
    EXPECT_EQ(std::string("1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.") + r.version,
              std::string(AETGlobals::qx_instance_str));
  }
  ::exception->clear();
}

// ---------------------------------------------------------------------------------------------
// Mode 1

TEST_F(StartupTest, StandaloneModeReadsTheVersionFile) {
  InstallHere();
  UseInstallation();
  const std::string long_tail(2042, 'x');
  struct Row {
    const char* name;
    std::string content;
    const char* version;
  } rows[] = {
      {"a version, a blank and further words", "2.40 beta build 7\nsecond line\n", "2.40"},
      {"a version alone", "2.40.1\n", "2.40.1"},
      {"no line end", "2.40", "2.40"},
      {"a CR LF line end", "2.40\r\n", "2.40"},
      {"an empty first line", "\n2.40\n", ""},
      {"a first line beginning with a blank", " 2.40\n", ""},
      {"an empty file", "", ""},
      // 2047 bytes fill the line buffer of 2048 with its terminator.
      {"a first line of 2047 bytes", "2.40 " + long_tail + "\n", "2.40"},
      {"a first line of 2047 bytes at the end of the file", "2.40 " + long_tail, "2.40"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ::exception->clear();
    AETGlobals::qx_version = "9.9";
    WriteVersion(r.content);
    EXPECT_EQ(TRUE, AETGlobals::init(AETGlobals::INIT_STANDALONE));
    EXPECT_EQ(nullptr, cur_except) << PendingText();
    EXPECT_EQ(r.version, std::string(AETGlobals::qx_version));
    EXPECT_EQ(std::string("1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.") + r.version,
              std::string(AETGlobals::qx_instance_str));
    EXPECT_EQ(0, AETGlobals::qx_ns_addr_by_aet.aclass);
    EXPECT_EQ(4, AETGlobals::qx_ns_addr_by_aet.atag);
    // The name server at port 5581 of the host this process runs on, not the platform's host.
    EXPECT_EQ(3, AETGlobals::qx_ns_addr_by_psaddr.aclass);
    EXPECT_EQ(2, AETGlobals::qx_ns_addr_by_psaddr.atag);
    EXPECT_EQ("10.9.8.7:5581", AETGlobals::qx_ns_addr_by_psaddr.aval.chp());
    if (*r.version != '\0') {
      EXPECT_EQ(std::string("1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.") + r.version,
                AETGlobals::qx_instance_oid.text());
      EXPECT_EQ(AETGlobals::REG_SER_NAMES, AETGlobals::get_register_id(AETGlobals::AET_SER_NAMES));
    } else {
      // Without a version the operations that depend on it answer as before start-up.
      EXPECT_EQ(AETGlobals::REG_NOT_STARTED, AETGlobals::get_register_id(AETGlobals::AET_SER_NAMES));
      Oid t;
      EXPECT_EQ(FALSE, AETGlobals::make_up_aetitle(AETGlobals::AET_SER_NAMES, 0, t, nullptr));
    }
  }
  // The name server's title of the first version: this host, 2.40, registry id 3, instance 0.
  WriteVersion("2.40\n");
  EXPECT_EQ(TRUE, AETGlobals::init(AETGlobals::INIT_STANDALONE));
  EXPECT_EQ(kMine240, NsTitleBer());
  EXPECT_EQ(0u, sap_.sent_count());
}

TEST_F(StartupTest, StandaloneModeWithoutAReadableVersionFile) {
  InstallHere();
  struct Row {
    const char* name;
    std::function<void()> prepare;
  } rows[] = {
      {"no file", [&] { UseInstallation(); }},
      {"a directory in its place",
       [&] {
         UseInstallation();
         ASSERT_EQ(0, ::mkdir((dir_ + "/.version").c_str(), 0755));
       }},
      {"a first line of 2048 bytes",
       [&] {
         UseInstallation();
         WriteVersion("2.40 " + std::string(2043, 'x') + "\n");
       }},
      {"a first line of 2048 bytes at the end of the file",
       [&] {
         UseInstallation();
         WriteVersion("2.40 " + std::string(2043, 'x'));
       }},
      {"no installation directory",
       [&] { Installation::theInstallationObject->unsetenv("QX_INFOSRV_HOME"); }},
      {"an empty installation directory",
       [&] { Installation::theInstallationObject->setenv("QX_INFOSRV_HOME", ""); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ::unlink((dir_ + "/.version").c_str());
    ::rmdir((dir_ + "/.version").c_str());
    AETRegisElem::remove_all();
    AETGlobals::qx_version = "9.9";
    r.prepare();
    EXPECT_EQ(FALSE, AETGlobals::init(AETGlobals::INIT_STANDALONE));
    EXPECT_EQ(nullptr, cur_except);
    EXPECT_EQ("9.9", std::string(AETGlobals::qx_version));
    EXPECT_TRUE(RegistryFilled());
    EXPECT_EQ("1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.", std::string(AETGlobals::qx_instance_str));
    EXPECT_TRUE(AETGlobals::qx_ns_addr_by_psaddr.empty());
  }
}

// The host: the platform's, between the first two double quotes of its object name, when it is
// up; the local host otherwise.
TEST_F(StartupTest, TheHostOfTheInstallation) {
  set_host_override(local_host_.c_str(), "10.9.8.7");
  set_host_override("platform.test", "172.16.5.4");
  const std::string unknown = "systemId=\"" + std::string(70, 'h') + ".test\"";
  const char* const kUnknownHost = unknown.c_str();
  UseInstallation();
  WriteVersion("2.40\n");
  struct Row {
    const char* name;
    const char* state;    // null: not set
    const char* objname;  // null: not set
    char ret;
    const char* address;  // in qx_instance_str
  } rows[] = {
      {"up, a quoted address", "UP", "systemId=\"192.168.1.10\"", TRUE, "192.168.1.10"},
      {"up, a quoted name", "UP", "{ systemId=\"platform.test\", x=\"y\" }", TRUE, "172.16.5.4"},
      {"not up", "DOWN", "systemId=\"192.168.1.10\"", TRUE, "10.9.8.7"},
      {"no state", nullptr, "systemId=\"192.168.1.10\"", TRUE, "10.9.8.7"},
      {"up, no quotes", "UP", "systemId=192.168.1.10", TRUE, "10.9.8.7"},
      {"up, one quote", "UP", "systemId=\"192.168.1.10", TRUE, "10.9.8.7"},
      {"up, quotes around nothing", "UP", "systemId=\"\"", FALSE, nullptr},
      // A label of more than 63 octets cannot be put to a resolver (RFC 1035 2.3.4): the lookup
      // fails at once, without a query.
      {"up, a host that cannot be looked up", "UP", kUnknownHost, FALSE, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Platform::default_platform()->reset();
    Platform::default_platform()->set_valid(true);
    if (r.state) Platform::default_platform()->set_prop(duSTATE, DataUnit(r.state));
    if (r.objname) Platform::default_platform()->set_prop(duPLATFORM_OBJNAME, DataUnit(r.objname));
    AETGlobals::qx_instance_str = RWCString();
    EXPECT_EQ(r.ret, AETGlobals::init(AETGlobals::INIT_STANDALONE));
    EXPECT_EQ(nullptr, cur_except);
    if (r.address != nullptr)
      EXPECT_EQ(std::string("1.3.6.1.4.1.99917.2.2.2.14.") + r.address + ".2.40",
                std::string(AETGlobals::qx_instance_str));
    else
      EXPECT_EQ("", std::string(AETGlobals::qx_instance_str));
  }
}

TEST_F(StartupTest, AnImplementationWithoutAccessPointStartsUpFromTheVersionFile) {
  InstallHere("3.1 release\n");
  AETNames f;
  ASSERT_EQ(TRUE, f.init(nullptr));
  Own(f.p_aet_impl);
  EXPECT_EQ("3.1", std::string(AETGlobals::qx_version));
  EXPECT_EQ(nullptr, AETNamesImpl::p_aet_cache) << "no cache without an access point";
}

TEST_F(StartupTest, TwoStartUpsThenOneShutdownLeaveTheRegistryEmpty) {
  InstallHere("2.40\n");
  ASSERT_EQ(TRUE, AETGlobals::init(AETGlobals::INIT_STANDALONE));
  ASSERT_EQ(TRUE, AETGlobals::init(AETGlobals::INIT_STANDALONE));
  EXPECT_EQ(AETGlobals::REG_ALERT_MGR, AETGlobals::get_register_id(AETGlobals::AET_ALERT_MGR));
  EXPECT_EQ(TRUE, AETGlobals::shutdown());
  for (const RWCString* label : {&AETGlobals::AET_INFOSRV, &AETGlobals::AET_SER_NAMES,
                                 &AETGlobals::AET_ALERT_MGR, &AETGlobals::AET_UNDEFINED,
                                 &AETGlobals::AET_UNKNOWN}) {
    SCOPED_TRACE(std::string(*label));
    EXPECT_EQ(AETGlobals::REG_UNKNOWN, AETGlobals::get_register_id(*label));
  }
  EXPECT_EQ("2.40", std::string(AETGlobals::qx_version)) << "shutdown resets nothing else";
}

}  // namespace
