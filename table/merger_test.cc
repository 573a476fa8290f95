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

// Random distinct keys spread over several children; random walks that
// switch direction must visit exactly the neighbours in the model.
TEST(MergerTest, RandomWalkAgainstModel) {
  const uint32_t seed = test::RandomSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  for (int round = 0; round < 20; round++) {
    const int n = 2 + rnd() % 5;
    std::map<std::string, std::string> model;
    std::vector<std::map<std::string, std::string>> parts(n);
    for (int i = 0; i < 200; i++) {
      std::string k = test::RandomString(&rnd, 1 + rnd() % 4);
      if (model.count(k)) continue;
      std::string v = std::to_string(i);
      model[k] = v;
      parts[rnd() % n][k] = v;
    }
    std::vector<Iterator*> children;
    for (const auto& p : parts) {
      children.push_back(new VectorIterator(Entries(p.begin(), p.end())));
    }
    std::unique_ptr<Iterator> it(
        NewMergingIterator(BytewiseComparator(), children.data(), n));
    it->SeekToFirst();
    auto m = model.begin();
    for (int step = 0; step < 500; step++) {
      ASSERT_EQ(m != model.end(), it->Valid());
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
  EXPECT_EQ((std::vector<std::string>{"a=0"}), Forward(it.get()));
  EXPECT_TRUE(it->status().IsCorruption());
}

}  // namespace
}  // namespace orvane
