// SkipList: a sorted set of keys for one writer and any number of
// concurrent, lock-free readers.
//
// Nodes live in an Arena that the caller owns and keeps alive at least as
// long as the list; nothing is ever removed, so a node, once reachable, stays
// valid until the list and its arena are destroyed together.
//
// Thread safety:
// - Insert needs outside synchronisation: one writer at a time.
// - Readers (iterators, Contains) take no lock and may run during an Insert.
//   A node is published by release stores of the pointers that link it, and
//   readers follow pointers with acquire loads, so a reader that reaches a
//   node also sees its key and whatever the key points to.
// - The list must not be destroyed while a reader is using it.
//
// Key must be cheap to copy (the memtable uses a pointer to its entry);
// Comparator is copied and called as compare(a, b) -> <0, 0 or >0.

#ifndef ORVANE_DB_SKIPLIST_H_
#define ORVANE_DB_SKIPLIST_H_

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <new>

#include "util/arena.h"
#include "util/random.h"

namespace orvane {

template <typename Key, class Comparator>
class SkipList {
 private:
  struct Node;

 public:
  // The list compares keys with a copy of cmp and allocates its nodes from
  // *arena, which must outlive it.
  explicit SkipList(Comparator cmp, Arena* arena);

  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  // Adds key, which must not compare equal to any key already present.
  // Writers must be serialised by the caller.
  void Insert(const Key& key);

  // Like Insert, for a key that refers to bytes of its own: allocates
  // payload_bytes right after the new node, calls make_key(payload), which
  // fills them and returns the key, and inserts that key. A search then finds
  // the node and the bytes it compares side by side in memory.
  template <typename MakeKey>
  void Insert(size_t payload_bytes, MakeKey make_key);

  // True when a key comparing equal to key is present.
  bool Contains(const Key& key) const;

  // A position in the list. Several iterators may run at once, also during
  // an Insert; one iterator is used by one thread at a time.
  class Iterator {
   public:
    // Not positioned until a seek.
    explicit Iterator(const SkipList* list);

    bool Valid() const;

    // Require Valid().
    const Key& key() const;
    void Next();
    void Prev();

    // Positions at the first key >= target, or makes the iterator invalid.
    void Seek(const Key& target);
    void SeekToFirst();
    void SeekToLast();

   private:
    const SkipList* list_;
    Node* node_;
  };

 private:
  enum { kMaxHeight = 12 };
  // Each level is kept by one node in kBranching of the level below.
  static constexpr unsigned kBranching = 4;

  int GetMaxHeight() const {
    return max_height_.load(std::memory_order_relaxed);
  }

  // A node of the given height followed by payload_bytes for the caller,
  // whose key is make_key(payload).
  template <typename MakeKey>
  Node* NewNode(int height, size_t payload_bytes, MakeKey make_key);

  // Links x, of the given height, into the list.
  void Link(Node* x, int height);
  int RandomHeight();
  bool Equal(const Key& a, const Key& b) const { return (compare_(a, b) == 0); }

  // True when key sorts after the key of n (a null n sorts after every key).
  bool KeyIsAfterNode(const Key& key, Node* n) const;

  // The first node whose key is >= key, or null. When prev is not null,
  // fills prev[level] with the last node before key at each level below the
  // current height.
  Node* FindGreaterOrEqual(const Key& key, Node** prev) const;

  // The last node whose key is < key, or head_ when there is none.
  Node* FindLessThan(const Key& key) const;

  // The last node, or head_ when the list is empty.
  Node* FindLast() const;

  Comparator const compare_;
  Arena* const arena_;
  Node* const head_;

  // Height of the tallest node so far. Read relaxed: a reader that sees a
  // new height before the node that raised it is linked finds null pointers
  // in head_ at the new levels and simply descends.
  std::atomic<int> max_height_;

  // Only the writer draws from it.
  Random rnd_;

  // Writer-only: the node inserted last (null before the first insert) and,
  // per level, the last node before the position after it. A key that sorts
  // right after the last one, as in sequential loads, is linked at these
  // nodes without a search.
  Node* last_;
  Node* splice_[kMaxHeight];
};

// A node of height h takes 8 * (h - 1) bytes of pointers for the levels
// above 0, stored from the highest level down, then the Node itself (the
// level-0 pointer and the key), then the payload its creator asked for. The
// key, and with a payload what the key points to, sit right after the
// level-0 pointer, so a search compares a node's key without reaching into
// another part of memory.
template <typename Key, class Comparator>
struct SkipList<Key, Comparator>::Node {
  explicit Node(const Key& k) : next0_(nullptr), key(k) {}

  // Readers load with acquire so that they see the node they land on fully
  // initialised.
  Node* Next(int n) { return Slot(n)->load(std::memory_order_acquire); }
  // Publishes x at level n: everything written before is visible to a
  // reader that loads the pointer.
  void SetNext(int n, Node* x) { Slot(n)->store(x, std::memory_order_release); }

  // For the writer only, where no other thread can see the node yet.
  Node* NoBarrier_Next(int n) {
    return Slot(n)->load(std::memory_order_relaxed);
  }
  void NoBarrier_SetNext(int n, Node* x) {
    Slot(n)->store(x, std::memory_order_relaxed);
  }

 private:
  friend class SkipList;

  // The pointer for level n: level 0 is next0_, higher levels lie before it
  // in the same allocation.
  std::atomic<Node*>* Slot(int n) {
    assert(n >= 0);
    return &next0_ - n;
  }

  std::atomic<Node*> next0_;

 public:
  Key const key;
};

template <typename Key, class Comparator>
template <typename MakeKey>
typename SkipList<Key, Comparator>::Node* SkipList<Key, Comparator>::NewNode(
    int height, size_t payload_bytes, MakeKey make_key) {
  const size_t upper = sizeof(std::atomic<Node*>) * (height - 1);
  char* const memory =
      arena_->AllocateAligned(upper + sizeof(Node) + payload_bytes);
  char* const payload = memory + upper + sizeof(Node);
  Node* node = new (memory + upper) Node(make_key(payload));
  // The pointers above level 0 are not covered by Node's constructor.
  for (int i = 1; i < height; i++) {
    new (node->Slot(i)) std::atomic<Node*>(nullptr);
  }
  return node;
}

template <typename Key, class Comparator>
inline SkipList<Key, Comparator>::Iterator::Iterator(const SkipList* list)
    : list_(list), node_(nullptr) {}

template <typename Key, class Comparator>
inline bool SkipList<Key, Comparator>::Iterator::Valid() const {
  return node_ != nullptr;
}

template <typename Key, class Comparator>
inline const Key& SkipList<Key, Comparator>::Iterator::key() const {
  assert(Valid());
  return node_->key;
}

template <typename Key, class Comparator>
inline void SkipList<Key, Comparator>::Iterator::Next() {
  assert(Valid());
  node_ = node_->Next(0);
  // Nodes lie in the arena in insertion order, so in a scan each next node
  // is a cache miss of its own. Fetching the one after this while the
  // caller reads this one overlaps the two misses. The pointer is only a
  // hint for the prefetch (a stale one costs nothing), so no barrier.
#if defined(__GNUC__) || defined(__clang__)
  if (node_ != nullptr) __builtin_prefetch(node_->NoBarrier_Next(0));
#endif
}

template <typename Key, class Comparator>
inline void SkipList<Key, Comparator>::Iterator::Prev() {
  // There are no back pointers: search for the last node before this one.
  assert(Valid());
  node_ = list_->FindLessThan(node_->key);
  if (node_ == list_->head_) {
    node_ = nullptr;
  }
}

template <typename Key, class Comparator>
inline void SkipList<Key, Comparator>::Iterator::Seek(const Key& target) {
  node_ = list_->FindGreaterOrEqual(target, nullptr);
}

template <typename Key, class Comparator>
inline void SkipList<Key, Comparator>::Iterator::SeekToFirst() {
  node_ = list_->head_->Next(0);
}

template <typename Key, class Comparator>
inline void SkipList<Key, Comparator>::Iterator::SeekToLast() {
  node_ = list_->FindLast();
  if (node_ == list_->head_) {
    node_ = nullptr;
  }
}

template <typename Key, class Comparator>
int SkipList<Key, Comparator>::RandomHeight() {
  int height = 1;
  while (height < kMaxHeight && rnd_.Next() % kBranching == 0) {
    height++;
  }
  assert(height > 0);
  assert(height <= kMaxHeight);
  return height;
}

template <typename Key, class Comparator>
bool SkipList<Key, Comparator>::KeyIsAfterNode(const Key& key, Node* n) const {
  return (n != nullptr) && (compare_(n->key, key) < 0);
}

template <typename Key, class Comparator>
typename SkipList<Key, Comparator>::Node*
SkipList<Key, Comparator>::FindGreaterOrEqual(const Key& key,
                                              Node** prev) const {
  Node* x = head_;
  int level = GetMaxHeight() - 1;
  // The last node found at or after key: when the level below leads to it
  // as well, the answer is known without comparing again.
  Node* not_after = nullptr;
  while (true) {
    Node* next = x->Next(level);
    if (next != not_after && KeyIsAfterNode(key, next)) {
      x = next;
    } else {
      if (prev != nullptr) prev[level] = x;
      if (level == 0) {
        return next;
      }
      not_after = next;
      level--;
    }
  }
}

template <typename Key, class Comparator>
typename SkipList<Key, Comparator>::Node*
SkipList<Key, Comparator>::FindLessThan(const Key& key) const {
  Node* x = head_;
  int level = GetMaxHeight() - 1;
  while (true) {
    assert(x == head_ || compare_(x->key, key) < 0);
    Node* next = x->Next(level);
    if (next == nullptr || compare_(next->key, key) >= 0) {
      if (level == 0) {
        return x;
      }
      level--;
    } else {
      x = next;
    }
  }
}

template <typename Key, class Comparator>
typename SkipList<Key, Comparator>::Node* SkipList<Key, Comparator>::FindLast()
    const {
  Node* x = head_;
  int level = GetMaxHeight() - 1;
  while (true) {
    Node* next = x->Next(level);
    if (next == nullptr) {
      if (level == 0) {
        return x;
      }
      level--;
    } else {
      x = next;
    }
  }
}

template <typename Key, class Comparator>
SkipList<Key, Comparator>::SkipList(Comparator cmp, Arena* arena)
    : compare_(cmp),
      arena_(arena),
      // The head's key is never read.
      head_(NewNode(kMaxHeight, 0, [](char*) { return Key(); })),
      max_height_(1),
      rnd_(0x5eadbeef),
      last_(nullptr) {
  for (int i = 0; i < kMaxHeight; i++) {
    head_->NoBarrier_SetNext(i, nullptr);
    splice_[i] = head_;
  }
}

template <typename Key, class Comparator>
void SkipList<Key, Comparator>::Insert(const Key& key) {
  Insert(0, [&key](char*) { return key; });
}

template <typename Key, class Comparator>
template <typename MakeKey>
void SkipList<Key, Comparator>::Insert(size_t payload_bytes, MakeKey make_key) {
  const int height = RandomHeight();
  Link(NewNode(height, payload_bytes, make_key), height);
}

template <typename Key, class Comparator>
void SkipList<Key, Comparator>::Link(Node* x, int height) {
  const Key& key = x->key;
  Node* prev[kMaxHeight];
  // The splice holds when key falls between the last inserted node and its
  // successor: no node lies between them, so at every level the successor
  // of the splice node sorts after key as well.
  bool spliced = false;
  const int max_height = GetMaxHeight();
  if (last_ != nullptr && compare_(last_->key, key) < 0) {
    Node* next = last_->NoBarrier_Next(0);
    spliced = next == nullptr || compare_(next->key, key) > 0;
  }
  if (spliced) {
    std::copy(splice_, splice_ + max_height, prev);
  } else {
    Node* found = FindGreaterOrEqual(key, prev);
    // Equal keys are never inserted.
    assert(found == nullptr || !Equal(key, found->key));
    (void)found;
  }

  if (height > max_height) {
    for (int i = max_height; i < height; i++) {
      prev[i] = head_;
    }
    max_height_.store(height, std::memory_order_relaxed);
  }

  for (int i = 0; i < height; i++) {
    // The new node is not visible yet, so its own pointers need no ordering;
    // the store into prev[i] publishes it.
    x->NoBarrier_SetNext(i, prev[i]->NoBarrier_Next(i));
    prev[i]->SetNext(i, x);
  }

  const int new_max_height = GetMaxHeight();
  for (int i = 0; i < new_max_height; i++) {
    splice_[i] = i < height ? x : prev[i];
  }
  last_ = x;
}

template <typename Key, class Comparator>
bool SkipList<Key, Comparator>::Contains(const Key& key) const {
  Node* x = FindGreaterOrEqual(key, nullptr);
  return x != nullptr && Equal(key, x->key);
}

}  // namespace orvane

#endif  // ORVANE_DB_SKIPLIST_H_
