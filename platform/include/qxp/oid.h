// Oid: an object identifier held in its encoded form; OidArray: an array of them.
#ifndef QXP_OID_H
#define QXP_OID_H

#include <qxp/dataunit.h>
#include <qxp/types.h>

#include <string>

class Debug;

// Oid is a DataUnit whose bytes are the contents octets of a BER OBJECT
// IDENTIFIER (X.690 8.19): the subidentifiers in base 128, the first one
// combining the first two arcs as 40*X+Y. Arcs are unsigned 32-bit values.
// The tag and length are not part of an Oid; Asn1Value::encode_oid adds them.
//
// Arc positions are counted from 1 (position 1 is the first arc). An empty
// Oid has no arcs.
class QXP_EXPORT Oid : public DataUnit {
 public:
  Oid() noexcept = default;
  // Oid(text): from dotted text such as "1.3.6.1.4.1"; one trailing dot is
  // accepted and ignored ("1.3.6." reads as 1.3.6). Text that is not a valid
  // OID (fewer than two arcs, a first arc above 2, a second arc above 39
  // under a first arc of 0 or 1, an arc above 4294967295, empty arcs,
  // other characters) gives the empty Oid; use parse() to tell.
  explicit Oid(const char* text);
  // Oid(encoding): takes the given bytes as the encoded form, unchecked.
  explicit Oid(const DataUnit& encoding) : DataUnit(encoding) {}
  Oid& operator=(const DataUnit& encoding) {
    DataUnit::operator=(encoding);
    return *this;
  }

  // parse: like Oid(text), but reports failure; `out` is unchanged then.
  static bool parse(const char* text, Oid& out);
  // valid: true when the bytes are a well-formed encoding (every
  // subidentifier terminated, no 0x80 leading octet, arcs within 32 bits).
  // The empty Oid is valid.
  bool valid() const;

  // num_ids: the number of arcs. A malformed encoding records an InvalidX
  // in the current exception scope and yields 0.
  int num_ids() const;
  // get_id: reads the arc at `position` (from 1) into `value`. `place` is a
  // scratch value that the caller sets to 0 before a series of reads; on
  // success it holds the offset just past the arc's subidentifier. Returns
  // false for a position outside 1..num_ids() (nothing recorded) and for a
  // malformed encoding (an InvalidX is recorded). `value` is written only on
  // success.
  bool get_id(int position, U32& value, int& place) const;
  bool get_id(int position, I32& value, int& place) const;
  bool get_id(int position, long& value, int& place) const;
  // add_id: appends one arc. `place` carries the encoded length: the caller
  // starts it at size(); the bytes beyond `place` are dropped, the arc is
  // written at `place`, and `place` is advanced past it, so that after a
  // series of add_id calls the Oid holds exactly fragment(0, place). Arcs
  // can be added only to an Oid of at least two arcs (the encoding cannot
  // hold a single arc); returns false, leaving the Oid unchanged, otherwise
  // or when `place` is not within 0..size().
  bool add_id(U32 value, int& place);

  // is_same_prefix: true when `b` begins with all the arcs of `a`; true for
  // an empty `a`.
  static bool is_same_prefix(const Oid& a, const Oid& b);

  // text: the dotted text ("1.3.6.1"), "" for the empty Oid, and
  // "<malformed OID xx..>" with the bytes in hex for a malformed encoding.
  std::string text() const;
  // print: writes text() on a Debug channel.
  void print(Debug& channel) const;
};

// OidArray: an array of Oids. Assignment hands the source's storage over to
// the target and leaves the source empty (it does not copy); copy
// construction copies the elements.
class QXP_EXPORT OidArray {
 public:
  OidArray() noexcept : items_(nullptr), size_(0), cap_(0) {}
  OidArray(const OidArray& other);
  OidArray(OidArray&& other) noexcept;
  OidArray& operator=(OidArray& other) noexcept;
  OidArray& operator=(OidArray&& other) noexcept;
  ~OidArray();

  // alloc: replaces the contents with n empty Oids (size n); false, with the
  // array unchanged, when the storage cannot be had.
  bool alloc(std::size_t n);
  // grow: makes room for n elements in total keeping the current ones and
  // the size; false on failure, array unchanged.
  bool grow(std::size_t n);
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  // set_size: sets the element count to at most the allocated room; false
  // when n is larger.
  bool set_size(std::size_t n);
  // append: adds one element, growing the storage; false when out of memory.
  bool append(const Oid& oid);
  void clear();
  Oid& operator[](std::size_t i) { return items_[i]; }
  const Oid& operator[](std::size_t i) const { return items_[i]; }

 private:
  static void free_slots(Oid* items, std::size_t n) noexcept;
  Oid* items_;
  std::size_t size_;
  std::size_t cap_;
};

#endif  // QXP_OID_H
