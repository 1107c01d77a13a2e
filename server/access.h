// Access control of the name server: which peers may connect, and which may change entries.
//
// An AccessList is a set of IPv4 networks, written "CIDR,CIDR,...": each item is a dotted
// address with a prefix length (10.1.0.0/16) or a single address (10.1.2.3, the same as
// 10.1.2.3/32); "any" (or 0.0.0.0/0) holds every address. A peer is judged by the address the
// kernel reports for its socket (PeerAddress::of), never by anything it sends. A peer whose
// address is not IPv4 (a socket of another family handed to the server in-process) is in a list
// only when the list holds every address.
//
// RefusalBudget bounds the log lines of refusals: a peer that keeps connecting from an address
// that is refused, or keeps sending refused writes over new connections, must not fill the log.
#ifndef QXNS_SERVER_ACCESS_H
#define QXNS_SERVER_ACCESS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// PeerAddress: the peer of a connected socket, as getpeername reports it.
struct PeerAddress {
  bool ipv4 = false;
  std::uint32_t address = 0;  // host byte order; 0 unless ipv4

  // of: the peer of socket `fd`; not ipv4 when getpeername fails or the peer is of another family.
  static PeerAddress of(int fd);
};

class AccessList {
 public:
  // An empty list: it holds no address.
  AccessList() = default;
  // any: every address; loopback: 127.0.0.0/8.
  static AccessList any();
  static AccessList loopback();

  // parse: the list `text` ("CIDR,CIDR,..." or "any"; blanks around an item are ignored). True
  // with `out` set; false, `out` untouched and the reason in `*why` (naming the item), for an
  // empty list or item, an address that is not dotted IPv4, a prefix length that is not 0 to
  // 32, or an address with bits set beyond its prefix (10.1.2.3/16: a typing error more often
  // than not, and the network meant cannot be guessed safely).
  static bool parse(const std::string& text, AccessList& out, std::string* why);

  // contains: `address` (host byte order) is in one of the networks.
  bool contains(std::uint32_t address) const;
  // admits: the peer is in the list (see above for a peer that is not IPv4).
  bool admits(const PeerAddress& peer) const { return peer.ipv4 ? contains(peer.address) : all(); }
  // all: the list holds every address.
  bool all() const;

  // to_string: "any" when the list holds every address, otherwise its networks in the order
  // given, "a.b.c.d/len" each, joined by commas; "" for an empty list. parse reads it back.
  std::string to_string() const;

 private:
  struct Net {
    std::uint32_t base;  // host byte order, no bits beyond the prefix
    unsigned prefix;     // 0 to 32
  };
  static std::uint32_t mask(unsigned prefix) { return prefix == 0 ? 0u : ~0u << (32 - prefix); }
  std::vector<Net> nets_;
};

// RefusalBudget: at most `per_second` log lines of refusals in any one-second window; the
// refusals beyond are counted and told with the next line that is written.
class RefusalBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalBudget(unsigned per_second = 10) : per_second_(per_second) {}

  // take: a refusal at `now`. True when its line may be written: `*unlogged` is then the number
  // of refusals whose lines were left out since the last line written (0 mostly). False when
  // the line is to be left out (it is counted).
  bool take(Clock::time_point now, unsigned long* unlogged);
  // unlogged: refusals left out and not told yet.
  unsigned long unlogged() const { return unlogged_; }

 private:
  unsigned per_second_;
  Clock::time_point window_{};
  unsigned lines_ = 0;
  bool started_ = false;
  unsigned long unlogged_ = 0;
};

#endif  // QXNS_SERVER_ACCESS_H
