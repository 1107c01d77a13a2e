// MetricsHttp: one request and one response per connection, all of it non-blocking.
#include "metrics_http.h"

#include <qxcli.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// head_end: where the request head ends (after its empty line), or npos while it is not whole.
// A bare LF ends lines too (RFC 9112 2.2 allows a recipient to take it).
std::size_t head_end(const std::string& in) {
  const std::size_t crlf = in.find("\r\n\r\n");
  const std::size_t lf = in.find("\n\n");
  if (crlf != std::string::npos && (lf == std::string::npos || crlf + 2 <= lf)) return crlf + 4;
  return lf == std::string::npos ? std::string::npos : lf + 2;
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\'' || c == '*' ||
         c == '+' || c == '^' || c == '`' || c == '|' || c == '~';
}

// Request: the request line, read from a whole head; ok false when the head is malformed.
struct Request {
  bool ok = false;
  std::string method, path;
};

Request read_head(const std::string& head) {
  Request r;
  std::size_t at = 0;
  std::string line;
  auto next_line = [&](std::string& out) {
    const std::size_t nl = head.find('\n', at);
    if (nl == std::string::npos) return false;
    out = head.substr(at, nl - at);
    if (!out.empty() && out.back() == '\r') out.pop_back();
    at = nl + 1;
    return true;
  };
  if (!next_line(line)) return r;
  // METHOD SP request-target SP HTTP-version, exactly (RFC 9112 3).
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos)
    return r;
  const std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                    version = line.substr(sp2 + 1);
  if (method.empty() || target.empty() || target[0] != '/') return r;
  for (char c : method)
    if (!is_token_char(c)) return r;
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7f) return r;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return r;
  // Header fields: NAME ":" value; a line folded onto the one before is refused (RFC 9112 5.2).
  while (next_line(line) && !line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return r;
    for (std::size_t i = 0; i < colon; ++i)
      if (!is_token_char(line[i])) return r;
  }
  r.ok = true;
  r.method = method;
  r.path = target.substr(0, target.find('?'));
  return r;
}

}  // namespace

bool MetricsHttp::parse_endpoint(const std::string& text, std::string& address, unsigned& port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size() || text.size() - colon - 1 > 5) return false;
  const std::string addr = text.substr(0, colon);
  in_addr a{};
  if (::inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
  unsigned long long n = 0;
  if (!qxcli::parse_number(text.substr(colon + 1), 0, 65535, n)) return false;
  address = addr;
  port = static_cast<unsigned>(n);
  return true;
}

MetricsHttp::MetricsHttp(const std::string& address, unsigned port, Render render, const Limits& limits)
    : render_(std::move(render)), limits_(limits), alive_(std::make_shared<bool>(true)) {
  std::shared_ptr<bool> a = alive_;
  listener_.reset(new TcpListener(address.c_str(), static_cast<u_short>(port), [this, a](int fd, const std::string&) {
    if (*a) accept(fd);
  }));
}

MetricsHttp::~MetricsHttp() {
  *alive_ = false;
  while (!conns_.empty()) close(conns_.begin()->first);
  listener_.reset();
}

void MetricsHttp::accept(int fd) {
  // The listener hands over connections non-blocking already (tcp_accept).
  if (conns_.size() >= limits_.max_connections) {
    ::close(fd);
    return;
  }
  const std::uint64_t id = next_++;
  Conn& c = conns_[id];
  c.id = id;
  c.fd = fd;
  std::shared_ptr<bool> a = alive_;
  Dispatcher& d = Dispatcher::instance();
  c.watch = d.add_fd(fd, POLLIN, [this, a, id](int, short revents) {
    if (*a) ready(id, revents);
  });
  // One bound for the request and one more for the response: a peer that sends slowly, or
  // does not read, holds nothing beyond it.
  c.timer = d.add_timer(std::chrono::milliseconds(limits_.request_ms), [this, a, id] {
    if (!*a) return;
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    it->second.timer = 0;
    if (it->second.responding) {
      close(id);
      return;
    }
    ++counts_.timed_out;
    respond(it->second, 408, "no whole request in time\n");
    write_out(id);
  });
}

void MetricsHttp::ready(std::uint64_t id, short revents) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (revents & (POLLERR | POLLNVAL)) {
    close(id);
    return;
  }
  if (c.responding) {
    if (c.sent < c.out.size()) {
      write_out(id);
      return;
    }
    // The response is out and the sending side shut: what the peer still sends is dropped.
    char drop[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, drop, sizeof drop, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close(id);
      return;
    }
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      close(id);  // closed or failed before a whole request
      return;
    }
    c.in.append(buf, static_cast<std::size_t>(n));
    if (head_end(c.in) != std::string::npos || c.in.size() > limits_.max_request) break;
  }
  const std::size_t end = head_end(c.in);
  if (end == std::string::npos || end > limits_.max_request) {
    if (c.in.size() <= limits_.max_request) return;  // more to come
    ++counts_.too_large;
    respond(c, 431, "request head above " + std::to_string(limits_.max_request) + " bytes\n");
  } else {
    c.in.resize(end);
    answer(c);
  }
  write_out(id);
}

void MetricsHttp::answer(Conn& c) {
  const Request r = read_head(c.in);
  if (!r.ok) {
    ++counts_.bad;
    respond(c, 400, "malformed request\n");
  } else if (r.path != "/metrics") {
    ++counts_.not_found;
    respond(c, 404, "not found; the metrics are at /metrics\n");
  } else if (r.method != "GET" && r.method != "HEAD") {
    ++counts_.bad;
    respond(c, 405, "only GET and HEAD\n", "Allow: GET, HEAD\r\n");
  } else {
    ++counts_.ok;
    respond(c, 200, render_ ? render_() : std::string(), "", r.method == "HEAD");
  }
}

void MetricsHttp::respond(Conn& c, int status, const std::string& body, const char* extra_headers,
                          bool head_only) {
  const char* type = status == 200 ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain; charset=utf-8";
  c.out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\nContent-Type: " + type +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
          "Connection: close\r\n\r\n";
  if (!head_only) c.out += body;
  c.sent = 0;
  c.responding = true;
  c.in.clear();
  c.in.shrink_to_fit();
  // The response gets a bound of its own.
  Dispatcher& d = Dispatcher::instance();
  if (c.timer != 0) d.cancel_timer(c.timer);
  c.timer = 0;
  std::shared_ptr<bool> a = alive_;
  const std::uint64_t id = c.id;
  c.timer = d.add_timer(std::chrono::milliseconds(limits_.request_ms), [this, a, id] {
    if (!*a) return;
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    it->second.timer = 0;
    close(id);
  });
}

void MetricsHttp::write_out(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  while (c.sent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Dispatcher::instance().set_fd_events(c.watch, POLLOUT);
      return;
    }
    if (n <= 0) {
      close(id);
      return;
    }
    c.sent += static_cast<std::size_t>(n);
  }
  c.out.clear();
  c.out.shrink_to_fit();
  c.sent = 0;
  ::shutdown(c.fd, SHUT_WR);
  Dispatcher::instance().set_fd_events(c.watch, POLLIN);
}

void MetricsHttp::close(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Dispatcher& d = Dispatcher::instance();
  if (it->second.watch != 0) d.remove_fd(it->second.watch);
  if (it->second.timer != 0) d.cancel_timer(it->second.timer);
  ::close(it->second.fd);
  conns_.erase(it);
}
