// Access lists, the peer of a socket, and the budget of refusal log lines (access.h).
#include "access.h"

#include <qxcli.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// dotted: `a` (host byte order) as a.b.c.d.
std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

// trimmed: `s` without the blanks (spaces, tabs) at either end.
std::string trimmed(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

PeerAddress PeerAddress::of(int fd) {
  PeerAddress p;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET ||
      len < static_cast<socklen_t>(sizeof(sockaddr_in)))
    return p;
  const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&ss);
  p.ipv4 = true;
  p.address = ntohl(in->sin_addr.s_addr);
  return p;
}

AccessList AccessList::any() {
  AccessList l;
  l.nets_.push_back({0, 0});
  return l;
}

AccessList AccessList::loopback() {
  AccessList l;
  l.nets_.push_back({0x7f000000u, 8});
  return l;
}

bool AccessList::parse(const std::string& text, AccessList& out, std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (trimmed(text).empty()) return fail("an empty list");
  AccessList l;
  std::size_t start = 0;
  for (unsigned n = 1;; ++n) {
    const std::size_t comma = text.find(',', start);
    const std::string item = trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (item.empty()) return fail("item " + std::to_string(n) + " is empty");
    const std::string q = qxcli::quoted(item);
    if (item == "any") {
      l.nets_.push_back({0, 0});
    } else {
      const std::size_t slash = item.find('/');
      const std::string addr = item.substr(0, slash);
      in_addr a{};
      if (::inet_pton(AF_INET, addr.c_str(), &a) != 1) return fail(q + ": not a dotted IPv4 address");
      unsigned long long prefix = 32;
      if (slash != std::string::npos && !qxcli::parse_number(item.substr(slash + 1), 0, 32, prefix))
        return fail(q + ": the prefix length is not a number from 0 to 32");
      const std::uint32_t base = ntohl(a.s_addr);
      const unsigned p = static_cast<unsigned>(prefix);
      if ((base & ~mask(p)) != 0)
        return fail(q + ": the address has bits set beyond its prefix (the network is " + dotted(base & mask(p)) +
                    "/" + std::to_string(p) + ")");
      l.nets_.push_back({base, p});
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  out = l;
  return true;
}

bool AccessList::contains(std::uint32_t address) const {
  for (const Net& n : nets_)
    if ((address & mask(n.prefix)) == n.base) return true;
  return false;
}

bool AccessList::all() const {
  for (const Net& n : nets_)
    if (n.prefix == 0) return true;
  return false;
}

std::string AccessList::to_string() const {
  if (all()) return "any";
  std::string s;
  for (const Net& n : nets_) {
    if (!s.empty()) s += ",";
    s += dotted(n.base) + "/" + std::to_string(n.prefix);
  }
  return s;
}

bool RefusalBudget::take(Clock::time_point now, unsigned long* unlogged) {
  if (!started_ || now - window_ >= std::chrono::seconds(1)) {
    started_ = true;
    window_ = now;
    lines_ = 0;
  }
  if (lines_ >= per_second_) {
    ++unlogged_;
    return false;
  }
  ++lines_;
  if (unlogged) *unlogged = unlogged_;
  unlogged_ = 0;
  return true;
}
