// DataUnit and DUArray: reference-counted byte strings with copy on write.
#include <qxp/dataunit.h>

#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "toolkit_internal.h"

static_assert(sizeof(DataUnit) == 16, "DataUnit must stay a pointer and two U32");
static_assert(sizeof(DUArray) == sizeof(void*), "DUArray must stay one pointer");

namespace {

DataUnit::AllocHook g_alloc_hook = nullptr;

}  // namespace

namespace qxp_internal {

void* toolkit_malloc(std::size_t bytes) noexcept {
  if (g_alloc_hook != nullptr && !g_alloc_hook(bytes)) return nullptr;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void toolkit_free(void* p) noexcept { std::free(p); }

}  // namespace qxp_internal

using qxp_internal::toolkit_free;
using qxp_internal::toolkit_malloc;

DataUnit::AllocHook DataUnit::set_alloc_hook(AllocHook hook) {
  AllocHook old = g_alloc_hook;
  g_alloc_hook = hook;
  return old;
}

DataUnit::Block* DataUnit::new_block(std::size_t cap) {
  if (cap > max_size) return nullptr;
  void* mem = toolkit_malloc(sizeof(Block) + cap);
  if (mem == nullptr) return nullptr;
  Block* b = static_cast<Block*>(mem);
  b->refs = 1;
  b->cap = static_cast<U32>(cap);
  return b;
}

void DataUnit::free_block(Block* b) noexcept { toolkit_free(b); }

DataUnit::DataUnit(const char* text) : blk_(nullptr), off_(0), len_(0) {
  if (text == nullptr) return;
  std::size_t n = std::strlen(text);
  if (n == 0 || n > max_size) return;
  Block* b = new_block(n);
  if (b == nullptr) return;
  std::memcpy(block_bytes(b), text, n);
  blk_ = b;
  len_ = static_cast<U32>(n);
}

DataUnit::DataUnit(std::size_t length, const void* bytes) : blk_(nullptr), off_(0), len_(0) {
  if (length == 0 || length > max_size) return;
  Block* b = new_block(length);
  if (b == nullptr) return;
  if (bytes != nullptr) {
    std::memcpy(block_bytes(b), bytes, length);
  } else {
    std::memset(block_bytes(b), 0, length);
  }
  blk_ = b;
  len_ = static_cast<U32>(length);
}

// detach: makes this value the only user of a block with room for
// `capacity` bytes from its offset (at least its current bytes). A value
// that already is gets no new block. False, value unchanged, when the new
// block cannot be allocated.
bool DataUnit::detach(std::size_t capacity) {
  if (capacity < len_) capacity = len_;
  if (blk_ != nullptr && blk_->refs == 1 && off_ + capacity <= blk_->cap) return true;
  if (capacity == 0) {
    release();
    return true;
  }
  Block* b = new_block(capacity);
  if (b == nullptr) return false;
  if (len_ != 0) std::memcpy(block_bytes(b), block_bytes(blk_) + off_, len_);
  U32 len = len_;
  release();
  blk_ = b;
  len_ = len;
  return true;
}

bool DataUnit::set(std::size_t i, Octet value) {
  if (i >= len_) return false;
  if (!detach(len_)) return false;
  block_bytes(blk_)[off_ + i] = value;
  return true;
}

Octet* DataUnit::writable() {
  if (len_ == 0) return nullptr;
  if (!detach(len_)) return nullptr;
  return block_bytes(blk_) + off_;
}

DataUnit DataUnit::copy() const { return DataUnit(len_, bytes()); }

DataUnit DataUnit::own() const {
  if (len_ == 0 || (off_ == 0 && blk_->cap == len_)) return *this;
  return copy();
}

bool DataUnit::assign_copy(const DataUnit& src) {
  if (src.len_ != 0 && blk_ != nullptr && blk_->refs == 1 && off_ == 0 && blk_->cap == src.len_) {
    // This value's own buffer, of exactly the size: src cannot share it
    // (that would make two references), unless src is this value.
    std::memmove(block_bytes(blk_), src.bytes(), src.len_);
    len_ = src.len_;
    return true;
  }
  DataUnit fresh = src.copy();
  *this = std::move(fresh);
  return src.len_ == 0 || len_ != 0;
}

bool DataUnit::assign_parts(const void* a, std::size_t na, const void* b, std::size_t nb, std::size_t room) {
  if (na > max_size || nb > max_size - na) return false;
  const std::size_t need = na + nb;
  if (need == 0) {
    release();
    return true;
  }
  const auto inside = [this](const void* p) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(block_bytes(blk_));
    return at >= base && at < base + blk_->cap;
  };
  if (blk_ != nullptr && blk_->refs == 1 && blk_->cap >= need && blk_->cap <= 2 * need + 64 &&
      (na == 0 || !inside(a))) {
    // Alone in a buffer of about the size: write in place. `b` first, since
    // it may lie in the bytes that `a` overwrites (memmove copes with its
    // overlap with them); `a` lies elsewhere.
    Octet* base = block_bytes(blk_);
    if (nb != 0) std::memmove(base + na, b, nb);
    if (na != 0) std::memmove(base, a, na);
    off_ = 0;
    len_ = static_cast<U32>(need);
    return true;
  }
  Block* fresh = new_block(room > need ? room : need);
  if (fresh == nullptr) return false;
  // The old buffer stays alive until the bytes (which may come from it) are copied.
  if (na != 0) std::memcpy(block_bytes(fresh), a, na);
  if (nb != 0) std::memcpy(block_bytes(fresh) + na, b, nb);
  release();
  blk_ = fresh;
  off_ = 0;
  len_ = static_cast<U32>(need);
  return true;
}

std::string DataUnit::chp() const {
  if (len_ == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes()), len_);
}

std::string DataUnit::hex() const {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * static_cast<std::size_t>(len_));
  const Octet* p = bytes();
  for (U32 i = 0; i < len_; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0x0f]);
  }
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool DataUnit::from_hex(const char* text, DataUnit& out) {
  if (text == nullptr) return false;
  // First pass: validate and count, so that the result is allocated once.
  std::size_t n = 0;
  for (const char* p = text; *p != '\0';) {
    if (is_blank(*p)) {
      ++p;
      continue;
    }
    if (hex_digit(p[0]) < 0 || hex_digit(p[1]) < 0) return false;
    p += 2;
    ++n;
  }
  if (n > max_size) return false;
  DataUnit result(n, nullptr);
  if (n != 0 && result.empty()) return false;
  Octet* w = result.writable();
  for (const char* p = text; *p != '\0';) {
    if (is_blank(*p)) {
      ++p;
      continue;
    }
    *w++ = static_cast<Octet>(hex_digit(p[0]) << 4 | hex_digit(p[1]));
    p += 2;
  }
  out = std::move(result);
  return true;
}

bool DataUnit::append(const void* src, std::size_t n) {
  if (n == 0) return true;
  if (n > max_size - len_) return false;
  std::size_t need = len_ + n;
  if (blk_ != nullptr && blk_->refs == 1 && off_ + need <= blk_->cap) {
    // In place. `src` may lie inside this value's own bytes; memmove
    // copes with that, and the target area [len, need) is ours alone.
    std::memmove(block_bytes(blk_) + off_ + len_, src, n);
    len_ = static_cast<U32>(need);
    return true;
  }
  // A new block with room to spare, so that a run of appends by one owner
  // costs amortised O(1) per byte. The old block stays alive until the
  // bytes (which may come from it) have been copied.
  std::size_t grown = need + need / 2;
  if (grown > max_size || grown < need) grown = max_size;
  Block* b = new_block(grown);
  if (b == nullptr) b = new_block(need);
  if (b == nullptr) return false;
  if (len_ != 0) std::memcpy(block_bytes(b), block_bytes(blk_) + off_, len_);
  std::memcpy(block_bytes(b) + len_, src, n);
  release();
  blk_ = b;
  len_ = static_cast<U32>(need);
  return true;
}

bool DataUnit::resize(std::size_t n) {
  if (n <= len_) {
    // Shortening changes only this value's view of the block.
    len_ = static_cast<U32>(n);
    if (len_ == 0) release();
    return true;
  }
  if (n > max_size) return false;
  std::size_t old = len_;
  if (!detach(n)) return false;
  std::memset(block_bytes(blk_) + off_ + old, 0, n - old);
  len_ = static_cast<U32>(n);
  return true;
}

bool DataUnit::reserve(std::size_t n) {
  if (n > max_size) return false;
  if (n <= len_) return true;
  return detach(n);
}

void DataUnit::clear() { release(); }

bool operator==(const DataUnit& a, const DataUnit& b) {
  if (a.len_ != b.len_) return false;
  if (a.len_ == 0) return true;
  const Octet* pa = a.bytes();
  const Octet* pb = b.bytes();
  return pa == pb || std::memcmp(pa, pb, a.len_) == 0;
}

int DataUnit::compare(const DataUnit& other) const {
  std::size_t n = len_ < other.len_ ? len_ : other.len_;
  if (n != 0) {
    int c = std::memcmp(bytes(), other.bytes(), n);
    if (c != 0) return c;
  }
  if (len_ == other.len_) return 0;
  return len_ < other.len_ ? -1 : 1;
}

// ---------------------------------------------------------------------------
// DUArray. All `cap` elements of a block are constructed; those at and
// beyond `size` are empty. A block of zero bytes holds empty elements: the
// empty DataUnit is all zero bits (a null block pointer, offset 0, length 0).

DUArray::Rep* DUArray::new_rep(std::size_t cap) {
  if (cap > (0xffffffffu - sizeof(Rep)) / sizeof(DataUnit)) return nullptr;
  const std::size_t bytes = sizeof(Rep) + cap * sizeof(DataUnit);
  void* mem = toolkit_malloc(bytes);
  if (mem == nullptr) return nullptr;
  std::memset(mem, 0, bytes);
  Rep* r = static_cast<Rep*>(mem);
  r->size = 0;
  r->cap = static_cast<U32>(cap);
  return r;
}

void DUArray::free_rep(Rep* r) noexcept {
  DataUnit::release_all(reinterpret_cast<DataUnit*>(r + 1), r->size);
  toolkit_free(r);
}

DUArray::DUArray(const DUArray& other) : rep_(nullptr) {
  const std::size_t n = other.size();
  if (n == 0) return;
  Rep* r = new_rep(n);
  if (r == nullptr) return;  // out of memory: the copy is empty
  DataUnit* to = reinterpret_cast<DataUnit*>(r + 1);
  for (std::size_t i = 0; i < n; ++i) to[i] = other.items()[i];
  r->size = static_cast<U32>(n);
  rep_ = r;
}

DUArray& DUArray::operator=(const DUArray& other) {
  if (this != &other) {
    DUArray tmp(other);
    *this = std::move(tmp);
  }
  return *this;
}

DUArray& DUArray::operator=(DUArray&& other) noexcept {
  if (this != &other) {
    clear();
    rep_ = other.rep_;
    other.rep_ = nullptr;
  }
  return *this;
}

// grow: room for `cap` elements, keeping the current ones. The elements
// move by their bytes: a DataUnit holds no pointer to itself.
bool DUArray::grow(std::size_t cap) {
  const std::size_t old_cap = rep_ != nullptr ? rep_->cap : 0;
  if (cap <= old_cap) return true;
  Rep* r = new_rep(cap);
  if (r == nullptr) return false;
  if (rep_ != nullptr) {
    r->size = rep_->size;
    std::memcpy(static_cast<void*>(r + 1), static_cast<const void*>(rep_ + 1), rep_->size * sizeof(DataUnit));
    toolkit_free(rep_);
  }
  rep_ = r;
  return true;
}

bool DUArray::alloc(std::size_t n) {
  if (n == 0) {
    clear();
    return true;
  }
  Rep* r = new_rep(n);
  if (r == nullptr) return false;
  r->size = static_cast<U32>(n);
  clear();
  rep_ = r;
  return true;
}

bool DUArray::set_size(std::size_t n) {
  const std::size_t cap = rep_ != nullptr ? rep_->cap : 0;
  if (n > cap) return false;
  if (rep_ == nullptr) return true;  // n == 0
  if (n < rep_->size) {
    DataUnit* it = items();
    DataUnit::release_all(it + n, rep_->size - n);
    std::memset(static_cast<void*>(it + n), 0, (rep_->size - n) * sizeof(DataUnit));
  }
  rep_->size = static_cast<U32>(n);
  return true;
}

bool DUArray::append(const DataUnit& v) {
  DataUnit keep(v);  // `v` may be an element, which growing moves away
  const std::size_t n = size();
  const std::size_t cap = rep_ != nullptr ? rep_->cap : 0;
  if (n == cap) {
    std::size_t want = cap < 4 ? 4 : cap * 2;
    if (!grow(want) && !grow(cap + 1)) return false;
  }
  items()[n] = std::move(keep);
  rep_->size = static_cast<U32>(n + 1);
  return true;
}

bool operator==(const DUArray& a, const DUArray& b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (a.items()[i] != b.items()[i]) return false;
  }
  return true;
}
