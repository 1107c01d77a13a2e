// TempDir: a fresh directory under $TMPDIR (else /tmp), removed with everything in it when the
// TempDir goes. When none can be made the test fails and path() is empty, and nothing is removed.
#ifndef QXNS_TESTS_TEMP_DIR_H
#define QXNS_TESTS_TEMP_DIR_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qxns-test") {
    const char* base = std::getenv("TMPDIR");
    const std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr)
      path_ = buf.data();
    else
      ADD_FAILURE() << "no temporary directory " << templ << ": " << std::strerror(errno);
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

#endif  // QXNS_TESTS_TEMP_DIR_H
