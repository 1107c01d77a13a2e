// DataUnit: an immutable-looking byte string with cheap copies, and DUArray, an array of them.
#ifndef QXP_DATAUNIT_H
#define QXP_DATAUNIT_H

#include <qxp/types.h>

#include <cstddef>
#include <string>

// DataUnit holds a byte string by value. Copies share one reference-counted
// buffer and are O(1); any change made through one DataUnit (set, append,
// writable, resize) first detaches it (copy on write), so changing one
// DataUnit never changes another. `fragment` shares the buffer as well;
// `copy` always makes a private buffer holding exactly the bytes, which is
// what long-lived holders use so that they do not pin a larger buffer.
//
// Sizes are limited to DataUnit::max_size bytes. An allocation that cannot
// be satisfied leaves the value empty; the operations that can fail say so
// in their result. A DataUnit and all its copies belong to one thread at a
// time (the reference count is not atomic), like the rest of the platform.
class QXP_EXPORT DataUnit {
 public:
  static constexpr std::size_t max_size = 0x7fffffffu;

  // DataUnit: the empty byte string.
  DataUnit() noexcept : blk_(nullptr), off_(0), len_(0) {}
  // DataUnit(text): the bytes of a NUL-terminated text, without the
  // terminator; a null pointer gives the empty value.
  DataUnit(const char* text);
  // DataUnit(length, bytes): a copy of `length` bytes; null `bytes` gives
  // `length` zero bytes.
  DataUnit(std::size_t length, const void* bytes);
  // Copies, moves and slices are inline: the BER reader makes one per
  // component it reads.
  DataUnit(const DataUnit& other) noexcept : blk_(other.blk_), off_(other.off_), len_(other.len_) {
    if (blk_ != nullptr) ++blk_->refs;
  }
  DataUnit(DataUnit&& other) noexcept : blk_(other.blk_), off_(other.off_), len_(other.len_) {
    other.blk_ = nullptr;
    other.off_ = 0;
    other.len_ = 0;
  }
  DataUnit& operator=(const DataUnit& other) noexcept {
    // The new reference is taken before the old one is dropped, so that
    // self-assignment and assignment from a sharer stay safe.
    Block* b = other.blk_;
    if (b != nullptr) ++b->refs;
    U32 off = other.off_;
    U32 len = other.len_;
    release();
    blk_ = b;
    off_ = off;
    len_ = len;
    return *this;
  }
  DataUnit& operator=(DataUnit&& other) noexcept {
    if (this != &other) {
      release();
      blk_ = other.blk_;
      off_ = other.off_;
      len_ = other.len_;
      other.blk_ = nullptr;
      other.off_ = 0;
      other.len_ = 0;
    }
    return *this;
  }
  ~DataUnit() { release(); }

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  // bytes: the first byte, or null when the value is empty. The pointer is
  // valid until this DataUnit is changed or destroyed.
  const Octet* bytes() const { return len_ != 0 ? block_bytes(blk_) + off_ : nullptr; }
  operator const unsigned char*() const { return bytes(); }

  // operator[]: the byte at `i`; `i` must be below size().
  Octet operator[](std::size_t i) const { return bytes()[i]; }

  // set: replaces the byte at `i` (below size()); false when the private
  // copy that copy-on-write needs cannot be allocated.
  bool set(std::size_t i, Octet value);
  // writable: a pointer to this value's own bytes after detaching it from
  // any sharer; null when empty or when the detach fails.
  Octet* writable();

  // copy: an independent copy in a buffer of its own, exactly size() bytes.
  DataUnit copy() const;
  // own: this value, shared, when it is the whole of a buffer of exactly its size (keeping it
  // then holds nothing more than its bytes), else copy(): for a value kept long that may be a
  // slice of a larger buffer, such as a message's.
  DataUnit own() const;
  // assign_copy: the same as `*this = src.copy()`, reusing this value's
  // buffer when nothing else shares it and it holds exactly src.size()
  // bytes (a value refreshed from a message, again and again, costs no
  // allocation then). False, with this value empty, when memory runs out.
  bool assign_copy(const DataUnit& src);
  // assign_parts: makes this value the `na` bytes at `a` followed by the
  // `nb` bytes at `b` (either may lie inside this value's bytes). This
  // value's buffer is reused when nothing else shares it and it has room
  // without being much larger; otherwise a new one is made with room for
  // `room` bytes (at least the value). False, with the value unchanged,
  // when memory runs out.
  bool assign_parts(const void* a, std::size_t na, const void* b, std::size_t nb, std::size_t room = 0);
  // fragment: the bytes [start, start+length) clipped to the value; shares
  // the buffer.
  DataUnit fragment(std::size_t start, std::size_t length) const {
    DataUnit out;
    if (start >= len_) return out;
    std::size_t avail = len_ - start;
    if (length > avail) length = avail;
    if (length == 0) return out;
    out.blk_ = blk_;
    ++blk_->refs;
    out.off_ = static_cast<U32>(off_ + start);
    out.len_ = static_cast<U32>(length);
    return out;
  }
  // set_fragment: makes this value src.fragment(start, length). When this
  // value already shares src's buffer, the buffer's reference count is left
  // alone, which keeps a reader stepping through slices of one buffer cheap.
  void set_fragment(const DataUnit& src, std::size_t start, std::size_t length) {
    std::size_t avail = start < src.len_ ? src.len_ - start : 0;
    if (length > avail) length = avail;
    if (length == 0) {
      release();
      return;
    }
    if (blk_ != src.blk_) {
      ++src.blk_->refs;
      release();
      blk_ = src.blk_;
    }
    off_ = static_cast<U32>(src.off_ + start);
    len_ = static_cast<U32>(length);
  }
  // share: makes this value the bytes [start, start+length) of `src`,
  // which must lie within src and not be empty (the BER reader's slices,
  // whose bounds it has checked). Like set_fragment, it leaves the
  // reference count alone when this value already shares src's buffer.
  void share(const DataUnit& src, std::size_t start, std::size_t length) noexcept {
    if (blk_ != src.blk_) {
      ++src.blk_->refs;
      Block* old = blk_;
      blk_ = src.blk_;
      if (old != nullptr && --old->refs == 0) free_block(old);
    }
    off_ = static_cast<U32>(src.off_ + start);
    len_ = static_cast<U32>(length);
  }
  // chp: the bytes as a NUL-terminated text (a byte 0 inside ends it early
  // for C readers; size() of the result is size() of this value).
  std::string chp() const;
  // hex: lower-case hexadecimal text of the bytes, two digits per byte.
  std::string hex() const;
  // from_hex: parses hexadecimal text (blanks allowed between bytes) into
  // `out`; false, with `out` unchanged, on any other character or an odd
  // number of digits.
  static bool from_hex(const char* text, DataUnit& out);

  // append: adds bytes at the end; false (value unchanged) when the result
  // would exceed max_size or memory is exhausted.
  bool append(const void* data, std::size_t n);
  bool append(const DataUnit& other) { return append(other.bytes(), other.size()); }
  bool append_byte(Octet b) { return append(&b, 1); }
  // resize: shortens, or extends with zero bytes; false on failure.
  bool resize(std::size_t n);
  // reserve: makes room for `n` bytes in total without changing the value.
  bool reserve(std::size_t n);
  void clear();

  // Buffer identity, for readers that need to know whether two values are
  // slices of one buffer (the BER reader uses it to locate a component
  // inside its parent). `buffer_id` is null for the empty value.
  const void* buffer_id() const { return len_ ? static_cast<const void*>(blk_) : nullptr; }
  std::size_t buffer_offset() const { return off_; }

  friend QXP_EXPORT bool operator==(const DataUnit& a, const DataUnit& b);
  friend bool operator!=(const DataUnit& a, const DataUnit& b) { return !(a == b); }
  // compare: <0, 0, >0 in byte-wise lexicographic order (shorter first on a
  // common prefix).
  int compare(const DataUnit& other) const;

  // Allocation seam, for tests of exhaustion: when a hook is installed,
  // every buffer the toolkit allocates (DataUnit, DUArray and OidArray
  // storage, exception reasons) is first offered to it, and a false answer
  // fails the allocation as if memory had run out. Returns the previous
  // hook; null removes it.
  typedef bool (*AllocHook)(std::size_t bytes);
  static AllocHook set_alloc_hook(AllocHook hook);

 private:
  friend class DUArray;
  friend class OidArray;

  // Block: the shared buffer, its header followed by `cap` bytes. Values
  // of a block occupy [off, off+len) of those bytes. Both counts fit in 32
  // bits: a block holds at most max_size bytes, and the reference count
  // would need 2^32 live DataUnits (64 GiB of them) to overflow.
  struct Block {
    U32 refs;
    U32 cap;
  };
  static Octet* block_bytes(Block* b) { return reinterpret_cast<Octet*>(b + 1); }
  static Block* new_block(std::size_t cap);
  static void free_block(Block* b) noexcept;
  // drop_refs: gives up `n` references to `b` at once.
  static void drop_refs(Block* b, U32 n) noexcept {
    b->refs -= n;
    if (b->refs == 0) free_block(b);
  }
  // release_all: ends n values that lie in an array (the storage of
  // DUArray and OidArray) without running their destructors, which is
  // allowed as nothing depends on them beyond this: each buffer gives up
  // the references the values held, once per run of consecutive values
  // that share it (an array of slices of one message is one run), and
  // empty values cost only the test. The values must not be used after.
  template <class T>
  static void release_all(T* items, std::size_t n) noexcept {
    Block* run = nullptr;
    U32 held = 0;
    auto take = [&run, &held](Block* b) {
      if (b == nullptr) return;
      if (b != run) {
        if (run != nullptr) drop_refs(run, held);
        run = b;
        held = 0;
      }
      ++held;
    };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      Block* b0 = block_of(items[i]);
      Block* b1 = block_of(items[i + 1]);
      Block* b2 = block_of(items[i + 2]);
      Block* b3 = block_of(items[i + 3]);
      // Four empty values cost one test (a spare array is mostly empty),
      // four of the current run one test more.
      if ((b0 == nullptr) & (b1 == nullptr) & (b2 == nullptr) & (b3 == nullptr)) continue;
      if (run != nullptr && (b0 == run) & (b1 == run) & (b2 == run) & (b3 == run)) {
        held += 4;
        continue;
      }
      take(b0);
      take(b1);
      take(b2);
      take(b3);
    }
    for (; i < n; ++i) take(block_of(items[i]));
    if (run != nullptr) drop_refs(run, held);
  }
  static Block* block_of(const DataUnit& d) { return d.blk_; }
  bool detach(std::size_t capacity);
  void release() noexcept {
    if (blk_ != nullptr && --blk_->refs == 0) free_block(blk_);
    blk_ = nullptr;
    off_ = 0;
    len_ = 0;
  }

  Block* blk_;
  U32 off_;
  U32 len_;
};

// DUArray: an array of DataUnit values with value semantics. `alloc(n)`
// makes room for n elements and sets the size to n; the size can then be
// lowered with set_size. Indexing must stay below size(). The array is one
// pointer; its size, capacity and elements live in one block.
class QXP_EXPORT DUArray {
 public:
  constexpr DUArray() noexcept : rep_(nullptr) {}
  DUArray(const DUArray& other);
  DUArray(DUArray&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  DUArray& operator=(const DUArray& other);
  DUArray& operator=(DUArray&& other) noexcept;
  ~DUArray() { clear(); }

  bool alloc(std::size_t n);
  std::size_t size() const { return rep_ != nullptr ? rep_->size : 0; }
  bool empty() const { return size() == 0; }
  // set_size: lowers the element count (values beyond it are dropped);
  // false when n exceeds what was allocated.
  bool set_size(std::size_t n);
  // append: adds one element, growing the storage; false when out of memory.
  bool append(const DataUnit& v);
  void clear() noexcept {
    if (rep_ != nullptr) free_rep(rep_);
    rep_ = nullptr;
  }
  DataUnit& operator[](std::size_t i) { return items()[i]; }
  const DataUnit& operator[](std::size_t i) const { return items()[i]; }

  friend QXP_EXPORT bool operator==(const DUArray& a, const DUArray& b);
  friend bool operator!=(const DUArray& a, const DUArray& b) { return !(a == b); }

 private:
  // Rep: the block's header, followed by `cap` elements, all of them
  // constructed (those at and beyond `size` empty).
  struct Rep {
    U32 size;
    U32 cap;
  };
  static_assert(sizeof(Rep) % alignof(DataUnit) == 0, "elements follow the header aligned");
  DataUnit* items() const { return reinterpret_cast<DataUnit*>(rep_ + 1); }
  static Rep* new_rep(std::size_t cap);
  static void free_rep(Rep* r) noexcept;
  bool grow(std::size_t cap);
  Rep* rep_;
};

#endif  // QXP_DATAUNIT_H
