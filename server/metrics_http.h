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
//   a request head (line and headers) above Limits::max_request bytes
//                                                      431
//   no whole request head within Limits::request_ms of the connection
//                                                      408
// The request's body, if any, is not read. Everything is non-blocking: the socket is read
// while the dispatcher says it is readable, the response written while it is writable, and a
// connection that has not taken its whole response within request_ms more is closed (after
// the response the server reads and drops what the peer still sends until it closes, within
// the same bound, so that unread input does not turn the close into a reset that destroys
// the response). At most max_connections are open at once; one beyond that is closed at once.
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

// MetricsHttpLimits: the bounds of the responder (above).
struct MetricsHttpLimits {
  std::size_t max_request = 8192;
  int request_ms = 5000;
  std::size_t max_connections = 32;
};

class MetricsHttp {
 public:
  typedef MetricsHttpLimits Limits;
  // Render: the body of a GET /metrics, made when it is asked for.
  typedef std::function<std::string()> Render;

  // Listens on `address` (dotted IPv4) and `port` (0: a free one); check ok() and error().
  MetricsHttp(const std::string& address, unsigned port, Render render, const Limits& limits = Limits());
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
  Limits limits_;
  std::unique_ptr<TcpListener> listener_;
  std::map<std::uint64_t, Conn> conns_;
  std::uint64_t next_ = 1;
  Counts counts_;
  std::shared_ptr<bool> alive_;
};

#endif  // QXNS_SERVER_METRICS_HTTP_H
