// HashImpl (a hash table of untyped keys and values) and QueueImpl/QueueElem
// (an intrusive queue).
#ifndef QXP_CONTAINERS_H
#define QXP_CONTAINERS_H

#include <qxp/types.h>

#include <cstddef>
#include <cstdint>

// HashImpl: keys and values are untyped pointers; the caller computes each
// key's hash and passes it with the key. `compare(a, b)` returns 0 for equal
// keys. `free_key` and `free_value`, when not null, are called on a key and
// value that the table drops (destroy, replacement, clear, destruction);
// with both null the table owns nothing.
//
// Equal keys must be given equal hashes. Many different keys may share a
// hash; a derived table can set a key digest (set_key_digest), a second
// function of the key that the table mixes with the caller's hash to place
// entries, so that a hash with few distinct values still spreads them.
//
// store() with a key equal to one already stored replaces that entry's key
// and value (calling the free functions on the old ones) and keeps one entry.
//
// Layout: open addressing with linear probing over a power-of-two array of
// {key, value} slots and a parallel array of 32-bit tags (the placement
// hash, 0 marking a free slot), 20 bytes per slot at a load of at most 3/4.
// A probe compares tags before it calls `compare`, so keys that share the
// caller's hash but not the digest cost no comparisons. destroy() shifts the
// following entries back (no tombstones), so store/destroy churn never
// lengthens probes. The free functions and `compare` must not change the
// table.
class QXP_EXPORT HashImpl {
 public:
  typedef int (*CompareFn)(void* a, void* b);
  typedef void (*FreeFn)(void* p);
  typedef std::uint64_t (*DigestFn)(const void* key);

  HashImpl(CompareFn compare, FreeFn free_key, FreeFn free_value);
  virtual ~HashImpl();
  HashImpl(const HashImpl&) = delete;
  HashImpl& operator=(const HashImpl&) = delete;

  // store: false only when memory is exhausted (nothing changed then).
  bool store(void* key, unsigned hash, void* value);
  // fetch: the value stored under a key equal to `key`, or null.
  void* fetch(const void* key, unsigned hash) const;
  // destroy: removes the entry under a key equal to `key`; false when none.
  bool destroy(const void* key, unsigned hash);
  void clear();
  std::size_t count() const { return count_; }
  // for_each: calls fn(key, value, arg) for every entry; the table must not
  // be changed meanwhile.
  void for_each(void (*fn)(void* key, void* value, void* arg), void* arg) const;
  // memory_used: bytes of the table's own storage.
  std::size_t memory_used() const;
  // capacity: the number of slots (0 before the first store).
  std::size_t capacity() const { return cap_; }

 protected:
  // set_key_digest: sets the key digest; takes effect only while the table
  // is empty (entries already placed could not be found otherwise).
  void set_key_digest(DigestFn digest) {
    if (count_ == 0) digest_ = digest;
  }

 private:
  struct Slot {
    void* key;
    void* value;
  };
  std::uint32_t place(const void* key, unsigned hash) const;
  // find: the slot index holding a key equal to `key`, or cap_ when none.
  std::size_t find(const void* key, std::uint32_t tag) const;
  bool rehash(std::size_t new_cap);
  void erase_at(std::size_t i);
  CompareFn compare_;
  FreeFn free_key_;
  FreeFn free_value_;
  DigestFn digest_ = nullptr;
  Slot* slots_ = nullptr;
  std::uint32_t* tags_ = nullptr;  // in the same allocation as slots_
  std::size_t cap_ = 0;
  std::size_t count_ = 0;
};

class QueueImpl;

// QueueElem: the links by which an object sits in a QueueImpl. Derive from
// it. An element is in at most one queue at a time and knows which one, so
// a queue refuses to take out an element of another queue. An element that
// is destroyed while queued takes itself out first, and copying an element
// copies no links (the copy starts unqueued; assignment keeps the target's
// own links).
class QXP_EXPORT QueueElem {
 public:
  QueueElem() : q_next_(nullptr), q_prev_(nullptr), q_owner_(nullptr) {}
  QueueElem(const QueueElem&) : q_next_(nullptr), q_prev_(nullptr), q_owner_(nullptr) {}
  QueueElem& operator=(const QueueElem&) { return *this; }
  ~QueueElem();
  // is_queued: true while the element is in a queue.
  bool is_queued() const { return q_owner_ != nullptr; }
  // q_next: the raw link (the queue's sentinel after the tail); use
  // QueueImpl::next to walk a queue.
  QueueElem* q_next() const { return q_next_; }

 private:
  friend class QueueImpl;
  QueueElem* q_next_;
  QueueElem* q_prev_;
  QueueImpl* q_owner_;
};

// QueueImpl: a doubly linked queue of QueueElems, oldest first: a circular
// list through a sentinel element, so every operation is O(1). It does not
// own its elements.
class QXP_EXPORT QueueImpl {
 public:
  QueueImpl();
  ~QueueImpl();  // unlinks the elements still queued
  QueueImpl(const QueueImpl&) = delete;
  QueueImpl& operator=(const QueueImpl&) = delete;

  // enq: appends `e` at the tail; false if `e` is null or already in a queue.
  bool enq(QueueElem* e);
  // exq: takes `e` out wherever it stands; false if `e` is not in this queue.
  bool exq(QueueElem* e);
  // deq: takes the head out and returns it, or null when empty.
  QueueElem* deq();
  QueueElem* head() const;
  // next: the element after `e`, or null at the tail or when `e` is not in
  // this queue.
  QueueElem* next(const QueueElem* e) const;
  unsigned nmq() const { return count_; }

 private:
  QueueElem sentinel_;
  unsigned count_;
};

#endif  // QXP_CONTAINERS_H
