// MetricsHttp: the name server's figures for a Prometheus scraper: a minimal HTTP/1.1 responder
// on the server's dispatcher, beside the name service and never in its way.
//
// Each connection brings one request and gets one response, after which the server closes it:
//   GET /metrics (or HEAD; a query string is ignored)  200, Content-Type
//                                                      text/plain; version=0.0.4, the text of
//                                                      the render function
//   another method on /metrics                         405, Allow: GET, HEAD
//   any other path                                     404
//   a request line that is not METHOD SP TARGET SP HTTP/1.x, or a header line without a colon
//                                                      400
//   a request head (line and headers) above kMaxRequest bytes
//                                                      431
//   no whole request head within kRequestMs of the connection
//                                                      408
// The request's body, if any, is not read. Everything is non-blocking: the socket is read
// while the dispatcher says it is readable, the response written while it is writable, and a
// connection that has not taken its whole response within kRequestMs more is closed. At most
// kMaxConnections are open at once; a connection beyond that is closed at once.
#ifndef QXNS_SERVER_METRICS_HTTP_H
#define QXNS_SERVER_METRICS_HTTP_H

#include <qxp/dispatcher.h>
#include <qxp/pdu_conn.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class MetricsHttp {
 public:
  static constexpr std::size_t kMaxRequest = 8192;
  static constexpr int kRequestMs = 5000;
  static constexpr std::size_t kMaxConnections = 32;
  typedef std::function<std::string()> Render;

  // Listens on `address` (dotted IPv4) and `port` (0: a free one); check ok() and error().
  MetricsHttp(const std::string& address, unsigned port, Render render);
  ~MetricsHttp();  // closes every connection
  MetricsHttp(const MetricsHttp&) = delete;
  MetricsHttp& operator=(const MetricsHttp&) = delete;

  bool ok() const { return listener_->ok(); }
  const std::string& error() const { return listener_->error(); }
  unsigned port() const { return listener_->port(); }
  // Counts since start: responses given, by class.
  struct Counts {
    unsigned long ok = 0, not_found = 0, bad = 0, too_large = 0, timed_out = 0;
  };
  const Counts& counts() const { return counts_; }

  // parse_endpoint: "a.b.c.d:port" into its address and port (0 to 65535); false for anything
  // else.
  static bool parse_endpoint(const std::string& text, std::string& address, unsigned& port);

 private:
  struct Conn {
    std::uint64_t id = 0;
    int fd = -1;
    Dispatcher::Id watch = 0;
    Dispatcher::Id timer = 0;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool responding = false;
  };
  void accept(int fd);
  void ready(std::uint64_t id, short revents);
  // respond: the response to what `c` has read (once its head is whole or too large).
  void respond(Conn& c, int status, const std::string& body, const char* extra_headers = "",
               bool head_only = false);
  void answer(Conn& c);
  void write_out(std::uint64_t id);
  void close(std::uint64_t id);

  Render render_;
  std::unique_ptr<TcpListener> listener_;
  std::map<std::uint64_t, Conn> conns_;
  std::uint64_t next_ = 1;
  Counts counts_;
  std::shared_ptr<bool> alive_;
};

#endif  // QXNS_SERVER_METRICS_HTTP_H
