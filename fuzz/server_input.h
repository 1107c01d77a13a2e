// The input of server_fuzz, shared by the target that reads it and the program that writes its
// seeds (server_corpus): records, each one PDU that a client sends to the name server, and the
// service the inputs are written for.
//
// A record is a two-octet big-endian head H, then a body of H & kLengthMask octets (fewer when
// the input ends first). The bits above the length:
//   kJoined   this PDU goes to the server together with the next record's (the next one not
//             skipped; the last record goes alone): the clients send both before the server
//             runs, so that the server reads them in one go (writes share a batch, a read waits
//             behind its client's writes);
//   kSecond   the second client sends it (the first otherwise);
//   kVerbatim the body is the whole PDU, header included. A body that is not exactly one PDU
//             as a connection frames it (one identifier octet, a definite length, nothing after
//             it) is skipped, since the server would read other PDUs out of it than were sent.
// Without kVerbatim the body is the PDU's identifier octet and its contents, and the shortest
// definite length goes between them: mutations of the contents keep the outer framing, which
// the connection checks before the server reads anything. An empty body, or one whose
// identifier is in the high-tag-number form (which no connection takes), is skipped.
#ifndef QXNS_FUZZ_SERVER_INPUT_H
#define QXNS_FUZZ_SERVER_INPUT_H

#include <qxp/ber_cursor.h>
#include <qxp/dataunit.h>
#include <qxp/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace server_fuzz {

constexpr unsigned kJoined = 0x8000;
constexpr unsigned kSecond = 0x4000;
constexpr unsigned kVerbatim = 0x2000;
constexpr unsigned kLengthMask = 0x1fff;

// The service: small limits, so that short inputs reach them (a value above the value limit,
// a list answer above max_pdu, a set beyond the entry limit, a client with too many requests
// waiting). The store starts every input with two entries: a persistent one and a volatile one.
constexpr std::size_t kMaxPdu = 4096;
constexpr std::size_t kMaxValue = 64u * 1024u;  // lowered to fit kMaxPdu (NsProtocol::value_limit)
constexpr std::size_t kMaxEntries = 8;
constexpr std::size_t kMaxOutstanding = 4;

// Record: one PDU, who sends it, and whether the next one goes with it.
struct Record {
  bool joined = false;
  int client = 0;  // 0 or 1
  DataUnit pdu;
};

// framed: `pdu` is exactly one value as a connection frames it.
inline bool framed(const DataUnit& pdu) {
  BerCursor c(pdu);
  BerHeader h;
  return c.read_header(h) == Asn1Error::none && h.id_len == 1 && !h.indefinite && h.content_len <= pdu.size() &&
         h.header_len + h.content_len == pdu.size();
}

// read_records: the records of an input, skipped ones left out.
inline std::vector<Record> read_records(const std::uint8_t* data, std::size_t size) {
  std::vector<Record> out;
  std::size_t at = 0;
  while (size - at >= 2) {
    const unsigned head = static_cast<unsigned>(data[at]) << 8 | data[at + 1];
    at += 2;
    std::size_t n = head & kLengthMask;
    if (n > size - at) n = size - at;
    const std::uint8_t* body = data + at;
    at += n;
    Record r;
    r.joined = (head & kJoined) != 0;
    r.client = (head & kSecond) != 0 ? 1 : 0;
    if ((head & kVerbatim) != 0) {
      r.pdu = DataUnit(n, body);
      if (!framed(r.pdu)) continue;
    } else {
      if (n == 0 || (body[0] & 0x1f) == 0x1f) continue;
      const std::size_t len = n - 1;
      Octet header[4] = {body[0], 0, 0, 0};
      std::size_t header_len = 2;
      if (len < 0x80) {
        header[1] = static_cast<Octet>(len);
      } else if (len < 0x100) {
        header[1] = 0x81;
        header[2] = static_cast<Octet>(len);
        header_len = 3;
      } else {
        header[1] = 0x82;
        header[2] = static_cast<Octet>(len >> 8);
        header[3] = static_cast<Octet>(len);
        header_len = 4;
      }
      r.pdu.reserve(header_len + len);
      r.pdu.append(header, header_len);
      r.pdu.append(body + 1, len);
    }
    out.push_back(std::move(r));
  }
  // A record that was joined to nothing goes alone.
  if (!out.empty()) out.back().joined = false;
  return out;
}

// write_record: appends the record of `pdu` (one framed value) with `flags` to `input`; false
// when it has no record (not one value, or too long).
inline bool write_record(std::string& input, const DataUnit& pdu, unsigned flags) {
  BerCursor c(pdu);
  BerHeader h;
  if (!framed(pdu) || c.read_header(h) != Asn1Error::none) return false;
  const bool verbatim = (flags & kVerbatim) != 0;
  const std::size_t n = verbatim ? pdu.size() : 1 + h.content_len;
  if (n > kLengthMask) return false;
  const unsigned head = (flags & ~kLengthMask) | static_cast<unsigned>(n);
  input.push_back(static_cast<char>(head >> 8));
  input.push_back(static_cast<char>(head & 0xff));
  const char* bytes = reinterpret_cast<const char*>(pdu.bytes());
  if (verbatim) {
    input.append(bytes, pdu.size());
  } else {
    input.push_back(bytes[0]);
    input.append(bytes + h.header_len, h.content_len);
  }
  return true;
}

}  // namespace server_fuzz

#endif  // QXNS_FUZZ_SERVER_INPUT_H
