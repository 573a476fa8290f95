/*
 * Tests the cleanup list and the iterators without entries through the public interface. Cleanups
 * get their state only through two untyped pointers, so the tests hand in a log or counters and
 * look at them after the delete that runs the callbacks.
 */
#include "orvane/iterator.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace orvane {
namespace {

// Appends the name in arg2 to the log in arg1.
void Note(void* arg1, void* arg2) {
  static_cast<std::vector<std::string>*>(arg1)->push_back(
      static_cast<const char*>(arg2));
}

void NoteAll(std::vector<std::string>* log, const std::vector<const char*>& names) {
  Iterator* it = NewEmptyIterator();
  for (const char* n : names) {
    it->RegisterCleanup(&Note, log, const_cast<char*>(n));
  }
  EXPECT_TRUE(log->empty());  // Nothing runs before destruction.
  delete it;
}

TEST(IteratorTest, CleanupOrder) {
  struct Case {
    std::vector<const char*> registered;
    std::vector<std::string> run;
  };
  // Run order departs from registration order at three names: the first keeps the embedded record,
  // and each later one goes ahead of those added after the first, so with five names E runs second
  // and B last.
  const Case cases[] = {
      {{}, {}},
      {{"A"}, {"A"}},
      {{"A", "B"}, {"A", "B"}},
      {{"A", "B", "C"}, {"A", "C", "B"}},
      {{"A", "B", "C", "D", "E"}, {"A", "E", "D", "C", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registered.size());
    std::vector<std::string> log;
    NoteAll(&log, c.registered);
    EXPECT_EQ(c.run, log);
  }
}

TEST(IteratorTest, CleanupArgumentsPassedThrough) {
  int a = 0, b = 0;
  struct Pair {
    static void Run(void* x, void* y) {
      ++*static_cast<int*>(x);
      *static_cast<int*>(y) += 10;
    }
  };
  Iterator* it = NewErrorIterator(Status::IOError("f", "g"));
  it->RegisterCleanup(&Pair::Run, &a, &b);
  // The pointers are swapped here: a goes 0, 1, 11 and b goes 0, 10, 11. With the same order in
  // both calls they would end at 2 and 20.
  it->RegisterCleanup(&Pair::Run, &b, &a);
  delete it;
  EXPECT_EQ(11, a);
  EXPECT_EQ(11, b);
}

TEST(IteratorTest, EmptyAndErrorIterators) {
  struct Case {
    Iterator* it;
    std::string status;
  };
  // The iterators are raw pointers, so the loop deletes each one after its checks.
  Case cases[] = {
      {NewEmptyIterator(), "OK"},
      {NewErrorIterator(Status::Corruption("bad block", "000005.ovn")),
       "Corruption: bad block: 000005.ovn"},
      {NewErrorIterator(Status::OK()), "OK"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_FALSE(c.it->Valid());
    c.it->SeekToFirst();
    EXPECT_FALSE(c.it->Valid());
    c.it->SeekToLast();
    EXPECT_FALSE(c.it->Valid());
    c.it->Seek("anything");
    EXPECT_FALSE(c.it->Valid());
    EXPECT_EQ(c.status, c.it->status().ToString());
    delete c.it;
  }
}

}  // namespace
}  // namespace orvane
