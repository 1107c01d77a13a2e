// HashImpl (placement with a key digest, replacement, deletion under churn)
// and QueueImpl/QueueElem.
#include <qxp/containers.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Keys are std::strings; the table sees them as void*.
int g_compares = 0;
int compare_strings(void* a, void* b) {
  ++g_compares;
  return *static_cast<std::string*>(a) == *static_cast<std::string*>(b) ? 0 : 1;
}

std::uint64_t fnv1a(const void* key) {
  const std::string& s = *static_cast<const std::string*>(key);
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// The entry cache's hash: the byte sum of the key, which has few distinct
// values over keys that differ in a few bytes.
unsigned byte_sum(const std::string& s) {
  unsigned h = 0;
  for (unsigned char c : s) h += c;
  return h;
}

class StringTable : public HashImpl {
 public:
  explicit StringTable(bool with_digest, FreeFn free_key = nullptr, FreeFn free_value = nullptr)
      : HashImpl(compare_strings, free_key, free_value) {
    if (with_digest) set_key_digest(fnv1a);
  }
  using HashImpl::set_key_digest;
};

// Keys shaped like the entry cache's AE titles: a common prefix, four host
// address octets, two version arcs, a registry id and an instance number.
std::vector<std::string> title_like_keys(int n) {
  std::vector<std::string> keys;
  const std::string prefix = "\x2b\x06\x01\x04\x01\x86\x8d\x05\x02\x02\x02\x0e";
  for (int i = 0; keys.size() < static_cast<std::size_t>(n); ++i) {
    std::string k = prefix;
    k += static_cast<char>(10);
    k += static_cast<char>(1 + i / 2400);
    k += static_cast<char>(1 + (i / 60) % 40);
    k += static_cast<char>(1 + i % 60);
    k += "\x02\x28";
    k += static_cast<char>(i % 23);
    k += static_cast<char>(0);
    keys.push_back(k);
  }
  return keys;
}

TEST(HashImpl, StoreFetchDestroy) {
  StringTable t(true);
  std::string a = "alpha", b = "beta", a2 = "alpha";
  int va = 1, vb = 2;
  EXPECT_EQ(nullptr, t.fetch(&a, byte_sum(a)));  // empty table
  EXPECT_FALSE(t.destroy(&a, byte_sum(a)));
  ASSERT_TRUE(t.store(&a, byte_sum(a), &va));
  ASSERT_TRUE(t.store(&b, byte_sum(b), &vb));
  EXPECT_EQ(2u, t.count());
  EXPECT_EQ(&va, t.fetch(&a2, byte_sum(a2)));  // found by an equal key
  EXPECT_EQ(&vb, t.fetch(&b, byte_sum(b)));
  EXPECT_TRUE(t.destroy(&a2, byte_sum(a2)));
  EXPECT_FALSE(t.destroy(&a, byte_sum(a)));
  EXPECT_EQ(nullptr, t.fetch(&a, byte_sum(a)));
  EXPECT_EQ(&vb, t.fetch(&b, byte_sum(b)));
  EXPECT_EQ(1u, t.count());
}

std::vector<void*> g_freed;
void note_freed(void* p) { g_freed.push_back(p); }

TEST(HashImpl, StoreUnderAnEqualKeyReplacesKeyAndValueAndFreesTheOldOnes) {
  g_freed.clear();
  {
    StringTable t(true, note_freed, note_freed);
    std::string k1 = "key", k2 = "key";
    int v1 = 1, v2 = 2;
    t.store(&k1, byte_sum(k1), &v1);
    t.store(&k2, byte_sum(k2), &v2);
    EXPECT_EQ(1u, t.count());
    EXPECT_EQ(&v2, t.fetch(&k1, byte_sum(k1)));
    EXPECT_EQ((std::vector<void*>{&k1, &v1}), g_freed);

    // Storing the very same key and value again frees nothing: they are
    // still in use.
    g_freed.clear();
    t.store(&k2, byte_sum(k2), &v2);
    EXPECT_TRUE(g_freed.empty());

    std::string other = "other";
    int vo = 3;
    t.store(&other, byte_sum(other), &vo);
    t.destroy(&other, byte_sum(other));
    EXPECT_EQ((std::vector<void*>{&other, &vo}), g_freed);
    g_freed.clear();
  }
  // Destruction drops what is left.
  EXPECT_EQ(2u, g_freed.size());
}

TEST(HashImpl, EqualHashesWithoutDigestStayCorrect) {
  StringTable t(false);
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) keys.push_back("k" + std::to_string(i));
  std::vector<int> values(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(t.store(&keys[i], 7u, &values[i]));
  for (std::size_t i = 0; i < keys.size(); i += 2) ASSERT_TRUE(t.destroy(&keys[i], 7u));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(i % 2 ? &values[i] : nullptr, t.fetch(&keys[i], 7u));
  }
  EXPECT_EQ(1000u, t.count());
}

TEST(HashImpl, DigestSpreadsKeysWhoseHashesCollide) {
  // 10000 title-like keys share about a hundred byte sums. With the digest
  // mixed into the placement a lookup compares about one key; without it,
  // it would walk a cluster of the ~80 keys that share its hash.
  std::vector<std::string> keys = title_like_keys(10000);
  std::set<unsigned> sums;
  for (const auto& k : keys) sums.insert(byte_sum(k));
  ASSERT_LT(sums.size(), 200u);  // the situation the digest is for

  StringTable t(true);
  std::vector<int> values(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    ASSERT_TRUE(t.store(&keys[i], byte_sum(keys[i]), &values[i]));
  ASSERT_EQ(keys.size(), t.count());

  g_compares = 0;
  for (std::size_t i = 0; i < keys.size(); ++i)
    ASSERT_EQ(&values[i], t.fetch(&keys[i], byte_sum(keys[i])));
  EXPECT_LT(g_compares, 10100) << "lookups compare more than the one key they find";

  std::string absent = keys[0];
  absent.back() = 99;
  g_compares = 0;
  EXPECT_EQ(nullptr, t.fetch(&absent, byte_sum(absent)));
  EXPECT_LE(g_compares, 1);

  // Memory: at most about 40 bytes per entry at this size.
  EXPECT_LE(t.memory_used(), 40u * keys.size());
}

TEST(HashImpl, DigestSetOnANonEmptyTableIsIgnored) {
  StringTable t(false);
  std::string k = "k";
  int v = 1;
  t.store(&k, 1, &v);
  t.set_key_digest(fnv1a);  // would misplace the stored entry
  EXPECT_EQ(&v, t.fetch(&k, 1));
}

TEST(HashImpl, ChurnKeepsProbesShortAndMemoryBounded) {
  // Store and destroy many keys around a steady live set; with tombstones
  // that are never cleaned up, probes would lengthen until every miss
  // scanned the table.
  StringTable t(true);
  std::vector<std::string> keys = title_like_keys(60000);
  std::vector<int> values(keys.size());
  const std::size_t live = 1000;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(t.store(&keys[i], byte_sum(keys[i]), &values[i]));
    if (i >= live) {
      ASSERT_TRUE(t.destroy(&keys[i - live], byte_sum(keys[i - live])));
    }
  }
  EXPECT_EQ(live, t.count());
  EXPECT_LE(t.capacity(), 4096u);
  g_compares = 0;
  for (std::size_t i = 0; i < keys.size() - live; i += 7)
    ASSERT_EQ(nullptr, t.fetch(&keys[i], byte_sum(keys[i])));
  EXPECT_LE(g_compares, 200);
  for (std::size_t i = keys.size() - live; i < keys.size(); ++i)
    ASSERT_EQ(&values[i], t.fetch(&keys[i], byte_sum(keys[i])));
}

TEST(HashImpl, AgreesWithAReferenceMapUnderRandomOperations) {
  // Few distinct hashes and no digest make long runs that wrap around the
  // end of the array: the hard cases of backward-shift deletion.
  for (bool digest : {false, true}) {
    SCOPED_TRACE(digest ? "with digest" : "without digest");
    StringTable t(digest);
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) keys.push_back("key-" + std::to_string(i));
    std::vector<int> values(keys.size());
    std::map<std::size_t, bool> ref;
    std::mt19937 rng(12345);
    for (int step = 0; step < 40000; ++step) {
      std::size_t i = rng() % keys.size();
      unsigned h = static_cast<unsigned>(i % 5);
      switch (rng() % 3) {
        case 0:
          ASSERT_TRUE(t.store(&keys[i], h, &values[i]));
          ref[i] = true;
          break;
        case 1:
          ASSERT_EQ(ref.erase(i) == 1, t.destroy(&keys[i], h)) << "step " << step;
          break;
        default:
          ASSERT_EQ(ref.count(i) ? &values[i] : nullptr, t.fetch(&keys[i], h)) << "step " << step;
      }
      ASSERT_EQ(ref.size(), t.count());
    }
    std::size_t visited = 0;
    t.for_each([](void*, void*, void* n) { ++*static_cast<std::size_t*>(n); }, &visited);
    EXPECT_EQ(ref.size(), visited);
  }
}

TEST(HashImpl, ClearDropsEverythingAndTheTableStaysUsable) {
  g_freed.clear();
  StringTable t(true, nullptr, note_freed);
  std::vector<std::string> keys = title_like_keys(100);
  std::vector<int> values(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) t.store(&keys[i], byte_sum(keys[i]), &values[i]);
  t.clear();
  EXPECT_EQ(100u, g_freed.size());
  EXPECT_EQ(0u, t.count());
  EXPECT_EQ(0u, t.memory_used());
  EXPECT_EQ(nullptr, t.fetch(&keys[0], byte_sum(keys[0])));
  EXPECT_TRUE(t.store(&keys[0], byte_sum(keys[0]), &values[0]));
  EXPECT_EQ(&values[0], t.fetch(&keys[0], byte_sum(keys[0])));
  g_freed.clear();
}

struct Item : QueueElem {
  explicit Item(int v) : value(v) {}
  int value;
};

std::vector<int> contents(const QueueImpl& q) {
  std::vector<int> out;
  for (QueueElem* e = q.head(); e; e = q.next(e)) out.push_back(static_cast<Item*>(e)->value);
  return out;
}

TEST(QueueImpl, EnqExqAndCount) {
  QueueImpl q;
  Item a(1), b(2), c(3);
  EXPECT_EQ(nullptr, q.head());
  EXPECT_EQ(nullptr, q.deq());
  EXPECT_TRUE(q.enq(&a));
  EXPECT_TRUE(q.enq(&b));
  EXPECT_TRUE(q.enq(&c));
  EXPECT_FALSE(q.enq(&b));  // already queued
  EXPECT_FALSE(q.enq(nullptr));
  EXPECT_EQ(3u, q.nmq());
  EXPECT_EQ((std::vector<int>{1, 2, 3}), contents(q));

  EXPECT_TRUE(q.exq(&b));  // from the middle
  EXPECT_FALSE(q.exq(&b));  // not queued any more
  EXPECT_FALSE(b.is_queued());
  EXPECT_EQ((std::vector<int>{1, 3}), contents(q));
  EXPECT_TRUE(q.enq(&b));  // back at the tail
  EXPECT_EQ((std::vector<int>{1, 3, 2}), contents(q));
  EXPECT_EQ(&a, q.deq());
  EXPECT_TRUE(q.exq(&b));  // the tail
  EXPECT_TRUE(q.exq(&c));  // the last one
  EXPECT_EQ(0u, q.nmq());
  EXPECT_EQ(nullptr, q.head());
}

TEST(QueueImpl, RefusesToTakeOutAnElementOfAnotherQueue) {
  QueueImpl q1, q2;
  Item a(1), b(2);
  q1.enq(&a);
  q2.enq(&b);
  EXPECT_FALSE(q1.exq(&b));
  EXPECT_FALSE(q1.enq(&b));
  EXPECT_EQ(nullptr, q1.next(&b));
  EXPECT_EQ(1u, q1.nmq());
  EXPECT_EQ(1u, q2.nmq());
  EXPECT_EQ((std::vector<int>{2}), contents(q2));
}

TEST(QueueImpl, ElementsOutliveOrPredeceaseTheQueueSafely) {
  Item survivor(1);
  {
    QueueImpl q;
    auto doomed = std::make_unique<Item>(2);
    q.enq(&survivor);
    q.enq(doomed.get());
    doomed.reset();  // a queued element that is destroyed takes itself out
    EXPECT_EQ(1u, q.nmq());
    EXPECT_EQ((std::vector<int>{1}), contents(q));

    Item copy = survivor;  // a copy starts unqueued
    EXPECT_FALSE(copy.is_queued());
    EXPECT_EQ(1u, q.nmq());
  }
  EXPECT_FALSE(survivor.is_queued());  // the queue unlinked it when it went
  QueueImpl again;
  EXPECT_TRUE(again.enq(&survivor));
  again.exq(&survivor);
}

}  // namespace
