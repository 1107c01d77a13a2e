// DataUnit and DUArray: reference-counted byte strings with copy on write.
#include <qxp/dataunit.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "toolkit_internal.h"

static_assert(sizeof(DataUnit) == 16, "DataUnit must stay a pointer and two U32");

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
  b->cap = cap;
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
// DUArray. All cap_ slots hold constructed DataUnits; those at and beyond
// size_ are empty.

DUArray::DUArray(const DUArray& other) : items_(nullptr), size_(0), cap_(0) {
  if (other.size_ != 0 && grow(other.size_)) {
    for (U32 i = 0; i < other.size_; ++i) items_[i] = other.items_[i];
    size_ = other.size_;
  }
}

DUArray::DUArray(DUArray&& other) noexcept : items_(other.items_), size_(other.size_), cap_(other.cap_) {
  other.items_ = nullptr;
  other.size_ = 0;
  other.cap_ = 0;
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
    items_ = other.items_;
    size_ = other.size_;
    cap_ = other.cap_;
    other.items_ = nullptr;
    other.size_ = 0;
    other.cap_ = 0;
  }
  return *this;
}

DUArray::~DUArray() { clear(); }

bool DUArray::grow(std::size_t cap) {
  if (cap <= cap_) return true;
  if (cap > 0xffffffffu / sizeof(DataUnit)) return false;
  void* mem = toolkit_malloc(cap * sizeof(DataUnit));
  if (mem == nullptr) return false;
  DataUnit* items = static_cast<DataUnit*>(mem);
  for (U32 i = 0; i < cap_; ++i) {
    new (&items[i]) DataUnit(std::move(items_[i]));
    items_[i].~DataUnit();
  }
  for (std::size_t i = cap_; i < cap; ++i) new (&items[i]) DataUnit();
  toolkit_free(items_);
  items_ = items;
  cap_ = static_cast<U32>(cap);
  return true;
}

bool DUArray::alloc(std::size_t n) {
  DUArray fresh;
  if (!fresh.grow(n)) return false;
  fresh.size_ = static_cast<U32>(n);
  *this = std::move(fresh);
  return true;
}

bool DUArray::set_size(std::size_t n) {
  if (n > cap_) return false;
  for (std::size_t i = n; i < size_; ++i) items_[i].clear();
  size_ = static_cast<U32>(n);
  return true;
}

bool DUArray::append(const DataUnit& v) {
  DataUnit keep(v);  // `v` may be an element, which growing moves away
  if (size_ == cap_) {
    std::size_t want = cap_ < 4 ? 4 : static_cast<std::size_t>(cap_) * 2;
    if (!grow(want) && !grow(static_cast<std::size_t>(cap_) + 1)) return false;
  }
  items_[size_++] = std::move(keep);
  return true;
}

void DUArray::clear() {
  for (U32 i = 0; i < cap_; ++i) items_[i].~DataUnit();
  toolkit_free(items_);
  items_ = nullptr;
  size_ = 0;
  cap_ = 0;
}

bool operator==(const DUArray& a, const DUArray& b) {
  if (a.size_ != b.size_) return false;
  for (U32 i = 0; i < a.size_; ++i) {
    if (a.items_[i] != b.items_[i]) return false;
  }
  return true;
}
