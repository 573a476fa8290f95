/*
 * Checks the merging iterator against sorted models of what its children hold. Full scans in both
 * directions fix the order of equal keys, and walks that turn around exercise the repositioning of
 * the children that a change of direction needs. The children are made with new and handed over to
 * the merged iterator, so the tests delete only the result.
 */
#include "table/merger.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvane/comparator.h"
#include "table/testutil_iterator.h"
#include "util/testutil.h"

namespace orvane {
namespace {

using test::VectorIterator;
typedef VectorIterator::Entries Entries;

std::vector<std::string> Forward(Iterator* it) {
  std::vector<std::string> r;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    r.push_back(it->key().ToString() + "=" + it->value().ToString());
  }
  return r;
}

std::vector<std::string> Backward(Iterator* it) {
  std::vector<std::string> r;
  for (it->SeekToLast(); it->Valid(); it->Prev()) {
    r.push_back(it->key().ToString() + "=" + it->value().ToString());
  }
  return r;
}

TEST(MergerTest, ZeroAndOneChild) {
  std::unique_ptr<Iterator> empty(NewMergingIterator(BytewiseComparator(), nullptr, 0));
  empty->SeekToFirst();
  EXPECT_FALSE(empty->Valid());
  EXPECT_TRUE(empty->status().ok());

  Iterator* child = new VectorIterator(Entries{{"a", "1"}});
  // With one child the result is that child, so merged is its sole owner and child must not be
  // deleted as well.
  std::unique_ptr<Iterator> merged(NewMergingIterator(BytewiseComparator(), &child, 1));
  EXPECT_EQ(child, merged.get());
}

TEST(MergerTest, EqualKeysOrderedByChildIndex) {
  Iterator* children[] = {
      new VectorIterator(Entries{{"a", "0"}, {"k", "0"}}),
      new VectorIterator(Entries{{"k", "1"}, {"z", "1"}}),
      new VectorIterator(Entries()),
  };
  std::unique_ptr<Iterator> it(NewMergingIterator(BytewiseComparator(), children, 3));
  EXPECT_EQ((std::vector<std::string>{"a=0", "k=0", "k=1", "z=1"}), Forward(it.get()));
  EXPECT_EQ((std::vector<std::string>{"z=1", "k=1", "k=0", "a=0"}), Backward(it.get()));
}

// Many children sharing keys: every copy of a key comes out, forward in
// child order and backward in reverse child order, also across direction
// changes.
TEST(MergerTest, SharedKeysAcrossManyChildren) {
  std::mt19937 rnd(test::RandomSeed());
  const int n = 17;
  std::vector<Entries> parts(n);
  // (key, child) in forward order.
  std::vector<std::pair<std::string, int>> model;
  for (int k = 0; k < 60; k++) {
    // Adding 100 keeps the numbers at three digits, k100 to k159, so byte order matches the loop
    // order. The parts and the model thus come out sorted with no sort step, and the inner loop
    // puts equal keys in child order.
    const std::string key = "k" + std::to_string(100 + k);
    for (int c = 0; c < n; c++) {
      if (rnd() % 3 == 0) {
        parts[c].push_back({key, std::to_string(c)});
        model.push_back({key, c});
      }
    }
  }
  std::vector<Iterator*> children;
  for (const Entries& p : parts) children.push_back(new VectorIterator(p));
  std::unique_ptr<Iterator> it(
      NewMergingIterator(BytewiseComparator(), children.data(), n));
  std::vector<std::string> expected;
  for (const auto& e : model) {
    expected.push_back(e.first + "=" + std::to_string(e.second));
  }
  EXPECT_EQ(expected, Forward(it.get()));
  // Reversing the whole list reverses the child order within a key too, which is what the tie rule
  // for reverse travel has to yield.
  EXPECT_EQ(std::vector<std::string>(expected.rbegin(), expected.rend()),
            Backward(it.get()));

  // Forward to the first copy of a key, one step back, one forward: the
  // neighbours in the model. A step back from the first copy of a key
  // reaches the last copy of the key before it.
  for (size_t i = 1; i + 1 < model.size(); i++) {
    // Seek lands on the first copy of a key, so later copies cannot be reached this way as a
    // starting point.
    if (model[i].first == model[i - 1].first) continue;
    it->Seek(model[i].first);
    ASSERT_TRUE(it->Valid());
    ASSERT_EQ(expected[i], it->key().ToString() + "=" + it->value().ToString());
    // Turning around seeks the other children to the current key and steps them back before it. If
    // the model holds k100 in children 2 and 5 and then k101 in child 0, going back from k101=0
    // must give k100=5, not k100=2.
    it->Prev();
    ASSERT_TRUE(it->Valid());
    ASSERT_EQ(expected[i - 1],
              it->key().ToString() + "=" + it->value().ToString());
    // Turning forward again, children that also hold the current key must step past it, or a copy
    // already passed would come out again.
    it->Next();
    ASSERT_TRUE(it->Valid());
    ASSERT_EQ(expected[i], it->key().ToString() + "=" + it->value().ToString());
  }
}

// Random distinct keys spread over several children; random walks that
// switch direction must visit exactly the neighbours in the model.
TEST(MergerTest, RandomWalkAgainstModel) {
  const uint32_t seed = test::RandomSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  for (int round = 0; round < 20; round++) {
    // From 2 to 25 children: zero or one would bypass the merging code.
    const int n = 2 + rnd() % 24;
    std::map<std::string, std::string> model;
    std::vector<std::map<std::string, std::string>> parts(n);
    for (int i = 0; i < 200; i++) {
      std::string k = test::RandomString(&rnd, 1 + rnd() % 4);
      // A repeated key is dropped, so each key lives in one child and the model needs no tie
      // order.
      if (model.count(k)) continue;
      std::string v = std::to_string(i);
      model[k] = v;
      parts[rnd() % n][k] = v;
    }
    std::vector<Iterator*> children;
    for (const auto& p : parts) {
      // The map iterates in key order, so each child gets sorted entries.
      children.push_back(new VectorIterator(Entries(p.begin(), p.end())));
    }
    std::unique_ptr<Iterator> it(
        NewMergingIterator(BytewiseComparator(), children.data(), n));
    it->SeekToFirst();
    auto m = model.begin();
    for (int step = 0; step < 500; step++) {
      ASSERT_EQ(m != model.end(), it->Valid());
      // Next and Prev need a valid position, so a walk that ran off either end restarts with a
      // seek. lower_bound finds the same entry, the first key at or after the target; if there is
      // none, both sides stay at the end and the next step draws a new target.
      if (!it->Valid()) {
        std::string target = test::RandomString(&rnd, 2);
        it->Seek(target);
        m = model.lower_bound(target);
        continue;
      }
      ASSERT_EQ(m->first, it->key().ToString());
      ASSERT_EQ(m->second, it->value().ToString());
      if (rnd() % 2) {
        it->Next();
        ++m;
      } else {
        it->Prev();
        // Stepping back from the first entry makes the iterator invalid, which the model shows as
        // end(), the same as running off the back.
        m = (m == model.begin()) ? model.end() : std::prev(m);
      }
    }
    EXPECT_TRUE(it->status().ok());
  }
}

TEST(MergerTest, StatusIsFirstChildError) {
  Iterator* children[] = {
      new VectorIterator(Entries{{"a", "0"}}),
      new VectorIterator(Entries(), Status::Corruption("first")),
      new VectorIterator(Entries(), Status::IOError("second")),
  };
  std::unique_ptr<Iterator> it(NewMergingIterator(BytewiseComparator(), children, 3));
  // The children with errors have no entries, so the scan ends as if all were well; only status()
  // tells a caller that data may be missing. It asks the children in index order, so the
  // corruption of child 1 hides the I/O error of child 2.
  EXPECT_EQ((std::vector<std::string>{"a=0"}), Forward(it.get()));
  EXPECT_TRUE(it->status().IsCorruption());
}

}  // namespace
}  // namespace orvane
