// BerWriter: the one writer of BER (ITU-T X.690) bytes. The CMIP codec, Asn1Value's
// builders, the name server's answers and notifications and the library's action information
// are all laid out through it.
#ifndef QXP_BER_WRITER_H
#define QXP_BER_WRITER_H

#include <qxp/ber_cursor.h>
#include <qxp/dataunit.h>
#include <qxp/types.h>

#include <cstddef>
#include <cstdint>

// BerWriter writes a value from its end towards its start into one buffer: the contents of a
// constructed value first, then its header, once its length is known, so that every byte is
// written once and no length is patched afterwards. Lengths are definite and minimal, so a
// value written from DER components is DER.
//
// The buffer starts with `room` bytes and grows (moving what was written to the end of a
// larger one) when a write would not fit: a caller that sizes `room` well gets one allocation,
// and one that does not still gets correct bytes. A write that cannot be made (out of memory,
// beyond kMaxSize, a tag no header can carry) fails, and the writer stays failed: every later
// write fails too and finish() gives nothing, so a caller may chain writes and test once.
class QXP_EXPORT BerWriter {
 public:
  // The largest value written (the reader's default size limit).
  static constexpr std::size_t kMaxSize = 64u * 1024u * 1024u;
  // The longest header: an identifier of a 32-bit tag number (6 octets) and a length below
  // 2^32 (5 octets).
  static constexpr std::size_t kMaxHeader = 11;

  explicit BerWriter(std::size_t room = 0) : room_(room) {}

  bool ok() const { return ok_; }
  // size: the bytes written so far. A constructed value is closed with wrap(tag, size()
  // as it was when its contents began).
  std::size_t size() const { return cap_ - pos_; }

  // bytes: `n` bytes as they are (an encoding made elsewhere, or contents).
  bool bytes(const void* p, std::size_t n);
  bool bytes(const DataUnit& d) { return bytes(d.bytes(), d.size()); }
  // header: the header of a value with `tag` whose `len` contents octets are the last `len`
  // bytes written.
  bool header(const Asn1Tag& tag, bool constructed, std::size_t len) {
    // The usual header inline: a tag number below 31 other than universal 0 (one identifier
    // octet, X.690 8.1.2.2) and a length below 65536 (8.1.3.4, 8.1.3.5: the short form below
    // 128, else one or two length octets), in front of contents that are there.
    const std::size_t n = len < 0x80 ? 2 : len < 0x100 ? 3 : 4;
    if (tag.number < 31 && static_cast<unsigned>(tag.aclass) <= 3u && (tag.aclass != 0 || tag.number != 0) &&
        len < 0x10000 && len <= size() && ok_) {
      if (n > pos_ && !grow(n)) {
        ok_ = false;
        return false;
      }
      pos_ -= n;
      Octet* h = base_ + pos_;
      h[0] = static_cast<Octet>(tag.aclass << 6 | (constructed ? 0x20 : 0) | static_cast<int>(tag.number));
      if (n == 2) {
        h[1] = static_cast<Octet>(len);
      } else if (n == 3) {
        h[1] = 0x81;
        h[2] = static_cast<Octet>(len);
      } else {
        h[1] = 0x82;
        h[2] = static_cast<Octet>(len >> 8);
        h[3] = static_cast<Octet>(len);
      }
      return true;
    }
    return other_header(tag, constructed, len);
  }
  // wrap: closes a constructed value whose contents are everything written since size()
  // was `mark`.
  bool wrap(const Asn1Tag& tag, std::size_t mark) { return mark <= size() && header(tag, true, size() - mark); }
  // primitive: a primitive value with `tag` and the given contents.
  bool primitive(const Asn1Tag& tag, const void* p, std::size_t n) { return bytes(p, n) && header(tag, false, n); }
  bool primitive(const Asn1Tag& tag, const DataUnit& d) { return primitive(tag, d.bytes(), d.size()); }
  // integer: an INTEGER in its minimal form (X.690 8.3.2), with `tag`.
  bool integer(I32 v, const Asn1Tag& tag = TAG_INT);
  // unsigned64: a non-negative INTEGER of up to 64 bits (1 to 9 octets), with `tag`.
  bool unsigned64(std::uint64_t v, const Asn1Tag& tag = TAG_INT);
  bool null(const Asn1Tag& tag = TAG_NULL) { return header(tag, false, 0); }

  // finish: the bytes written, sharing the writer's buffer (empty when a write failed); the
  // writer is empty again afterwards.
  DataUnit finish();

  // put_header: the header of a value with `tag`, form and `len` contents octets into `out`;
  // its size, or 0 (nothing written) when no such value can be written (a class outside 0 to
  // 3, universal 0, which is end-of-contents, or a length beyond kMaxSize).
  static std::size_t put_header(const Asn1Tag& tag, bool constructed, std::size_t len, Octet out[kMaxHeader]);
  // int_contents: the contents octets of INTEGER `value` in the minimal form; their number
  // (1 to 4).
  static std::size_t int_contents(I32 value, Octet out[4]);

 private:
  bool grow(std::size_t n);
  bool other_header(const Asn1Tag& tag, bool constructed, std::size_t len);

  DataUnit buf_;
  Octet* base_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t pos_ = 0;  // where the bytes written begin
  std::size_t room_;
  bool ok_ = true;
};

#endif  // QXP_BER_WRITER_H
