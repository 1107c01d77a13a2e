// HashImpl (open addressing, linear probing, backward-shift deletion) and
// QueueImpl (circular doubly linked list through a sentinel).
#include <qxp/containers.h>

#include <cstdlib>
#include <cstring>

namespace {

// MurmurHash3's 64-bit finaliser: every input bit affects every output bit,
// so the low bits that pick a slot are well mixed even for hashes that
// differ in a few high bits only.
inline std::uint64_t fmix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

constexpr std::size_t kMinCapacity = 16;
// Tags are 32-bit and a slot index is tag & (capacity - 1), so the capacity
// may not exceed 2^31 slots.
constexpr std::size_t kMaxCapacity = std::size_t(1) << 31;

}  // namespace

HashImpl::HashImpl(CompareFn compare, FreeFn free_key, FreeFn free_value)
    : compare_(compare), free_key_(free_key), free_value_(free_value) {}

HashImpl::~HashImpl() { clear(); }

std::uint32_t HashImpl::place(const void* key, unsigned hash) const {
  std::uint64_t h = static_cast<std::uint64_t>(hash) * 0x9e3779b97f4a7c15ULL;
  if (digest_) h ^= digest_(key);
  std::uint32_t tag = static_cast<std::uint32_t>(fmix64(h));
  return tag ? tag : 1;  // 0 marks a free slot
}

std::size_t HashImpl::find(const void* key, std::uint32_t tag) const {
  const std::size_t mask = cap_ - 1;
  // The load never exceeds 3/4, so a free slot ends every probe.
  for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
    std::uint32_t t = tags_[i];
    if (t == 0) return cap_;
    if (t == tag && compare_(slots_[i].key, const_cast<void*>(key)) == 0) return i;
  }
}

bool HashImpl::rehash(std::size_t new_cap) {
  if (new_cap < kMinCapacity) new_cap = kMinCapacity;
  if (new_cap > kMaxCapacity || count_ * 4 > new_cap * 3) return false;
  const std::size_t per_slot = sizeof(Slot) + sizeof(std::uint32_t);
  void* mem = std::calloc(new_cap, per_slot);  // calloc checks new_cap * per_slot
  if (!mem) return false;
  Slot* slots = static_cast<Slot*>(mem);
  std::uint32_t* tags = reinterpret_cast<std::uint32_t*>(slots + new_cap);
  const std::size_t mask = new_cap - 1;
  for (std::size_t i = 0; i < cap_; ++i) {
    std::uint32_t t = tags_[i];
    if (t == 0) continue;
    std::size_t j = t & mask;
    while (tags[j] != 0) j = (j + 1) & mask;
    tags[j] = t;
    slots[j] = slots_[i];
  }
  std::free(slots_);
  slots_ = slots;
  tags_ = tags;
  cap_ = new_cap;
  return true;
}

bool HashImpl::store(void* key, unsigned hash, void* value) {
  const std::uint32_t tag = place(key, hash);
  if (cap_ != 0) {
    std::size_t i = find(key, tag);
    if (i != cap_) {
      void* old_key = slots_[i].key;
      void* old_value = slots_[i].value;
      slots_[i].key = key;
      slots_[i].value = value;
      if (free_key_ && old_key != key) free_key_(old_key);
      if (free_value_ && old_value != value) free_value_(old_value);
      return true;
    }
  }
  if ((count_ + 1) * 4 > cap_ * 3 && !rehash(cap_ ? cap_ * 2 : kMinCapacity)) return false;
  const std::size_t mask = cap_ - 1;
  std::size_t i = tag & mask;
  while (tags_[i] != 0) i = (i + 1) & mask;
  tags_[i] = tag;
  slots_[i].key = key;
  slots_[i].value = value;
  ++count_;
  return true;
}

void* HashImpl::fetch(const void* key, unsigned hash) const {
  if (cap_ == 0) return nullptr;
  std::size_t i = find(key, place(key, hash));
  return i == cap_ ? nullptr : slots_[i].value;
}

// erase_at: frees slot i and moves later entries of the same probe run back
// into the gap (Knuth 6.4, algorithm R), so that no probe ever has to step
// over a deleted slot.
void HashImpl::erase_at(std::size_t i) {
  const std::size_t mask = cap_ - 1;
  tags_[i] = 0;
  for (std::size_t j = (i + 1) & mask; tags_[j] != 0; j = (j + 1) & mask) {
    std::size_t home = tags_[j] & mask;
    // The entry at j may move to i unless its home lies cyclically in (i, j].
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    tags_[i] = tags_[j];
    slots_[i] = slots_[j];
    tags_[j] = 0;
    i = j;
  }
}

bool HashImpl::destroy(const void* key, unsigned hash) {
  if (cap_ == 0) return false;
  std::size_t i = find(key, place(key, hash));
  if (i == cap_) return false;
  void* old_key = slots_[i].key;
  void* old_value = slots_[i].value;
  erase_at(i);
  --count_;
  // Give memory back once the table is mostly empty; a failed shrink keeps
  // the larger array, which is still correct.
  if (cap_ > kMinCapacity && count_ * 8 < cap_) rehash(cap_ / 2);
  if (free_key_) free_key_(old_key);
  if (free_value_) free_value_(old_value);
  return true;
}

void HashImpl::clear() {
  Slot* slots = slots_;
  std::uint32_t* tags = tags_;
  std::size_t cap = cap_;
  slots_ = nullptr;
  tags_ = nullptr;
  cap_ = 0;
  count_ = 0;
  for (std::size_t i = 0; i < cap; ++i) {
    if (tags[i] == 0) continue;
    if (free_key_) free_key_(slots[i].key);
    if (free_value_) free_value_(slots[i].value);
  }
  std::free(slots);
}

void HashImpl::for_each(void (*fn)(void* key, void* value, void* arg), void* arg) const {
  if (!fn) return;
  for (std::size_t i = 0; i < cap_; ++i)
    if (tags_[i] != 0) fn(slots_[i].key, slots_[i].value, arg);
}

std::size_t HashImpl::memory_used() const {
  return cap_ * (sizeof(Slot) + sizeof(std::uint32_t));
}

QueueElem::~QueueElem() {
  if (q_owner_) q_owner_->exq(this);
}

QueueImpl::QueueImpl() : count_(0) {
  sentinel_.q_next_ = &sentinel_;
  sentinel_.q_prev_ = &sentinel_;
}

QueueImpl::~QueueImpl() {
  QueueElem* e = sentinel_.q_next_;
  while (e != &sentinel_) {
    QueueElem* n = e->q_next_;
    e->q_next_ = e->q_prev_ = nullptr;
    e->q_owner_ = nullptr;
    e = n;
  }
  sentinel_.q_next_ = sentinel_.q_prev_ = nullptr;
}

bool QueueImpl::enq(QueueElem* e) {
  if (!e || e->q_owner_ || e == &sentinel_) return false;
  QueueElem* tail = sentinel_.q_prev_;
  e->q_prev_ = tail;
  e->q_next_ = &sentinel_;
  tail->q_next_ = e;
  sentinel_.q_prev_ = e;
  e->q_owner_ = this;
  ++count_;
  return true;
}

bool QueueImpl::exq(QueueElem* e) {
  if (!e || e->q_owner_ != this) return false;
  e->q_prev_->q_next_ = e->q_next_;
  e->q_next_->q_prev_ = e->q_prev_;
  e->q_next_ = e->q_prev_ = nullptr;
  e->q_owner_ = nullptr;
  --count_;
  return true;
}

QueueElem* QueueImpl::deq() {
  QueueElem* e = head();
  if (e) exq(e);
  return e;
}

QueueElem* QueueImpl::head() const { return count_ ? sentinel_.q_next_ : nullptr; }

QueueElem* QueueImpl::next(const QueueElem* e) const {
  if (!e || e->q_owner_ != this) return nullptr;
  QueueElem* n = e->q_next_;
  return n == &sentinel_ ? nullptr : n;
}
