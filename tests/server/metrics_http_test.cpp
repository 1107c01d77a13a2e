// The metrics endpoint over real TCP sockets: the responder alone (its answers, its bounds on
// size, time and connections) and on a name server, whose figures it serves.
#include "metrics_http.h"
#include "server_fixture.h"

#include <fcntl.h>
#include <poll.h>

namespace {

using namespace srvtest;

// HttpPeer: a non-blocking loopback connection that sends what it is given and collects what
// comes back until the server closes, while the test dispatches.
class HttpPeer {
 public:
  explicit HttpPeer(unsigned port) {
    bool in_progress = false;
    fd_ = LoopbackSocket(port, 0, true, &in_progress);
    EXPECT_GE(fd_, 0);
  }
  ~HttpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // Send: all of `bytes` (the test dispatches while the socket is full).
  void Send(const std::string& bytes) {
    std::size_t sent = 0;
    DispatchUntil([&] {
      while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return errno != EAGAIN && errno != EINTR && errno != ENOTCONN;
        sent += static_cast<std::size_t>(n);
      }
      return true;
    });
  }
  // Poll: reads what is there; true once the server has closed (or reset) the connection.
  bool Poll() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
      return true;
    }
  }
  // UntilClosed: what came until the server closed, within `ms`.
  std::string UntilClosed(int ms = 5000) {
    closed = DispatchUntil([&] { return Poll(); }, ms);
    return got;
  }
  std::string got;
  bool closed = false;

 private:
  int fd_ = -1;
};

std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string Body(const std::string& response) {
  const std::size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}
std::string Header(const std::string& response, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = response.find(key);
  if (at == std::string::npos) return "(none)";
  const std::size_t from = at + key.size();
  return response.substr(from, response.find("\r\n", from) - from);
}

class MetricsHttpTest : public ::testing::Test {
 protected:
  void TearDown() override {
    http_.reset();
    DispatchUntil([] { return !Dispatcher::instance().pending(); }, 2000);
    EXPECT_FALSE(Dispatcher::instance().pending()) << "a source outlived its test";
  }
  void Serve(const MetricsHttp::Limits& limits = MetricsHttp::Limits()) {
    http_.reset(new MetricsHttp("127.0.0.1", 0, [this] { return body_; }, limits));
    ASSERT_TRUE(http_->ok()) << http_->error();
  }
  std::string body_ = "a_metric 1\n";
  std::unique_ptr<MetricsHttp> http_;
};

TEST_F(MetricsHttpTest, AnswersEachRequestOnceAndCloses) {
  Serve();
  struct Row {
    const char* what;
    std::string request;
    const char* status;
    const char* body;  // null: not checked
  };
  const std::vector<Row> rows = {
      {"GET", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", "HTTP/1.1 200 OK", "a_metric 1\n"},
      {"with a query, HTTP/1.0, bare LFs", "GET /metrics?x=1 HTTP/1.0\nUser-Agent: t\n\n", "HTTP/1.1 200 OK",
       "a_metric 1\n"},
      {"HEAD", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"another path", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", nullptr},
      {"a path that begins alike", "GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", nullptr},
      {"another method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       nullptr},
      {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"two spaces", "GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"HTTP/2.0", "GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"a control byte in the target", std::string("GET /met\x01rics HTTP/1.1\r\n\r\n"), "HTTP/1.1 400 Bad Request",
       nullptr},
      {"a header without colon", "GET /metrics HTTP/1.1\r\nHost 1\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"a folded header", "GET /metrics HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"an empty request line", "\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"binary", std::string("\x16\x03\x01\x00\x05\r\n\r\n", 9), "HTTP/1.1 400 Bad Request", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    HttpPeer p(http_->port());
    p.Send(r.request);
    const std::string got = p.UntilClosed();
    EXPECT_TRUE(p.closed);
    EXPECT_EQ(r.status, StatusLine(got));
    EXPECT_EQ("close", Header(got, "Connection"));
    if (r.body != nullptr) {
      EXPECT_EQ(r.body, Body(got));
    }
    if (std::string(r.status) == "HTTP/1.1 200 OK") {
      EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8", Header(got, "Content-Type"));
      EXPECT_EQ(std::to_string(body_.size()), Header(got, "Content-Length"));
    } else {
      EXPECT_EQ(std::to_string(Body(got).size()), Header(got, "Content-Length"));
    }
  }
  EXPECT_EQ(3u, http_->counts().ok);
  EXPECT_EQ(2u, http_->counts().not_found);
}

TEST_F(MetricsHttpTest, RequestsTooLargeOrTooSlowAreClosed) {
  MetricsHttp::Limits lim;
  lim.max_request = 1024;
  lim.request_ms = 300;
  Serve(lim);
  {
    SCOPED_TRACE("a head above the limit, the rest still coming");
    HttpPeer p(http_->port());
    p.Send("GET /metrics HTTP/1.1\r\nX-Long: " + std::string(4000, 'a'));
    EXPECT_EQ("HTTP/1.1 431 Request Header Fields Too Large", StatusLine(p.UntilClosed()));
    EXPECT_TRUE(p.closed);
  }
  {
    SCOPED_TRACE("a head just within the limit");
    HttpPeer p(http_->port());
    std::string req = "GET /metrics HTTP/1.1\r\nX: ";
    req += std::string(1024 - req.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(1024u, req.size());
    p.Send(req);
    EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(p.UntilClosed()));
  }
  for (const char* part : {"", "GET /metrics HTTP/1.1\r\n"}) {
    SCOPED_TRACE(std::string("stalled after '") + part + "'");
    HttpPeer p(http_->port());
    p.Send(part);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ("HTTP/1.1 408 Request Timeout", StatusLine(p.UntilClosed(3000)));
    EXPECT_TRUE(p.closed);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(250));
  }
  EXPECT_EQ(2u, http_->counts().timed_out);
  EXPECT_EQ(1u, http_->counts().too_large);
}

TEST_F(MetricsHttpTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  MetricsHttp::Limits lim;
  lim.max_connections = 2;
  Serve(lim);
  HttpPeer a(http_->port()), b(http_->port());
  DispatchUntil([&] { return false; }, 50);  // both accepted and waiting for their requests
  HttpPeer c(http_->port());
  EXPECT_EQ("", c.UntilClosed(2000));
  EXPECT_TRUE(c.closed);
  EXPECT_FALSE(a.Poll());
  // Those within the limit are served as ever.
  a.Send("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(a.UntilClosed()));
}

// On a name server: the figures in the Prometheus text format, which move with what it serves,
// while the name service goes on beside a scraper that says nothing.
TEST_F(ServerTest, MetricsEndpointServesTheFiguresAsPrometheusText) {
  settings_.metrics = "127.0.0.1:0";
  Start();
  ASSERT_NE(0u, server_->metrics_port());
  auto scrape = [&] {
    HttpPeer p(server_->metrics_port());
    p.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string got = p.UntilClosed();
    EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(got));
    EXPECT_EQ(0u, Header(got, "Content-Type").rfind("text/plain; version=0.0.4", 0));
    return Body(got);
  };
  HttpPeer silent(server_->metrics_port());
  Peer& c = Connect();
  const std::string before = scrape();
  EXPECT_NE(std::string::npos, before.find("\nqxns_writes_total 0\n")) << before;
  Put(c, kAetA, 0, kEntry1);
  EXPECT_EQ(kGetAFound, CallReply(c, kGet, Ber(kGetA)));
  const std::string after = scrape();
  EXPECT_NE(std::string::npos, after.find("\nqxns_writes_total 1\n")) << after;
  EXPECT_NE(std::string::npos, after.find("\nqxns_reads_total 1\n")) << after;
  EXPECT_NE(std::string::npos, after.find("\nqxns_entries 2\n")) << after;
  EXPECT_NE(std::string::npos, after.find("\nqxns_store_up{store=\"sqlite\",state=\"ok\"} 1\n")) << after;
  // Every sample follows the HELP and TYPE lines of its metric; counters end in _total.
  std::string help, type;
  std::size_t samples = 0;
  for (std::size_t at = 0; at < after.size();) {
    const std::size_t nl = after.find('\n', at);
    ASSERT_NE(std::string::npos, nl) << "the text ends without a newline";
    const std::string line = after.substr(at, nl - at);
    at = nl + 1;
    if (line.rfind("# HELP ", 0) == 0) {
      help = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      type = line.substr(7);
      EXPECT_EQ(0u, type.rfind(help + " ", 0)) << line;
      continue;
    }
    ++samples;
    const std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_EQ(0u, name.rfind(help, 0)) << line;
    EXPECT_EQ(0u, name.rfind("qxns_", 0)) << line;
    const std::string kind = type.substr(type.find(' ') + 1);
    if (kind == "counter") {
      EXPECT_EQ("_total", name.substr(name.size() - 6)) << line;
    }
  }
  EXPECT_GE(samples, 18u);
  EXPECT_FALSE(silent.Poll());  // still open, and it held nothing up
}

}  // namespace
