// ChainedPtrTable: a hash table of pointers to T with 64 chained buckets.
#ifndef QXP_PTRHASH_H
#define QXP_PTRHASH_H

#include <cstddef>
#include <iterator>
#include <new>

// ChainedPtrTable<T> holds pointers to T in 64 buckets, each a singly
// linked chain kept in insertion order. An element's bucket is its hash
// (the function given at construction) modulo 64; elements are compared
// with T's operator==. It suits small, mostly-read tables such as the
// application registry: the bucket count never changes.
//
// - insert appends to the chain and accepts elements equal to ones already
//   present; find returns the first equal element in insertion order, so
//   a later duplicate never shadows an earlier one.
// - Iteration visits every element once (bucket by bucket, each chain in
//   insertion order). The table must not change during an iteration.
// - Ownership is chosen at construction: a table that owns its elements
//   deletes them in clear_and_destroy() and in its destructor; one that
//   borrows them never deletes an element.
//
// The constructor is constexpr, so a table with static storage duration is
// usable during the static initialisation of other translation units.
template <class T>
class ChainedPtrTable {
  struct Node {
    T* item;
    Node* next;
  };

 public:
  typedef unsigned (*HashFn)(const T& item);
  static constexpr std::size_t bucket_count = 64;
  enum Ownership { borrows, owns };

  constexpr explicit ChainedPtrTable(HashFn hash, Ownership own = borrows) noexcept
      : hash_(hash), own_(own) {}
  ~ChainedPtrTable() {
    if (own_ == owns)
      clear_and_destroy();
    else
      clear();
  }
  ChainedPtrTable(const ChainedPtrTable&) = delete;
  ChainedPtrTable& operator=(const ChainedPtrTable&) = delete;

  // insert: appends `item` to its bucket's chain. Returns false, the table
  // unchanged, for a null item or when memory for the link is exhausted.
  // Inserting a pointer that is already in the table changes nothing and
  // returns true (so an owning table never deletes an element twice).
  bool insert(T* item) {
    if (!item) return false;
    std::size_t b = bucket_of(*item);
    for (Node* n = heads_[b]; n; n = n->next)
      if (n->item == item) return true;
    Node* node = new (std::nothrow) Node{item, nullptr};
    if (!node) return false;
    if (tails_[b])
      tails_[b]->next = node;
    else
      heads_[b] = node;
    tails_[b] = node;
    ++count_;
    return true;
  }

  // find: the first element equal to `probe`, or null.
  T* find(const T& probe) const {
    for (Node* n = heads_[bucket_of(probe)]; n; n = n->next)
      if (*n->item == probe) return n->item;
    return nullptr;
  }
  T* find(const T* probe) const { return probe ? find(*probe) : nullptr; }

  std::size_t entries() const { return count_; }
  bool empty() const { return count_ == 0; }

  // clear: forgets every element without deleting it.
  void clear() { release(false); }
  // clear_and_destroy: deletes every element and empties the table. The
  // table is already empty when the first element's destructor runs.
  void clear_and_destroy() { release(true); }

  class const_iterator {
   public:
    typedef std::forward_iterator_tag iterator_category;
    typedef T* value_type;
    typedef std::ptrdiff_t difference_type;
    typedef T* const* pointer;
    typedef T* reference;

    const_iterator() = default;
    T* operator*() const { return node_->item; }
    const_iterator& operator++() {
      node_ = node_->next;
      if (!node_) seek(bucket_ + 1);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.node_ == b.node_;
    }
    friend bool operator!=(const const_iterator& a, const const_iterator& b) { return !(a == b); }

   private:
    friend class ChainedPtrTable;
    const_iterator(const ChainedPtrTable* t, std::size_t b) : table_(t) { seek(b); }
    void seek(std::size_t b) {
      for (bucket_ = b; bucket_ < bucket_count; ++bucket_)
        if ((node_ = table_->heads_[bucket_]) != nullptr) return;
      node_ = nullptr;
    }
    const ChainedPtrTable* table_ = nullptr;
    std::size_t bucket_ = bucket_count;
    Node* node_ = nullptr;
  };

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(); }

 private:
  std::size_t bucket_of(const T& item) const {
    return hash_ ? static_cast<std::size_t>(hash_(item)) % bucket_count : 0;
  }

  void release(bool destroy) {
    // Detach every chain first: an element's destructor may look at the
    // table, and must find it consistent (empty).
    Node* chains[bucket_count];
    for (std::size_t b = 0; b < bucket_count; ++b) {
      chains[b] = heads_[b];
      heads_[b] = tails_[b] = nullptr;
    }
    count_ = 0;
    for (std::size_t b = 0; b < bucket_count; ++b) {
      for (Node* n = chains[b]; n;) {
        Node* next = n->next;
        if (destroy) delete n->item;
        delete n;
        n = next;
      }
    }
  }

  HashFn hash_;
  Ownership own_;
  std::size_t count_ = 0;
  Node* heads_[bucket_count] = {};
  Node* tails_[bucket_count] = {};
};

#endif  // QXP_PTRHASH_H
