#include "db/file_syncer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "orvane/env.h"
#include "util/testutil_alloc.h"
#include "util/testutil_env.h"

namespace orvane {
namespace {

// What happened to the files of one test, in order.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<std::thread::id> sync_threads;
  bool gate_open = true;  // Sync waits while false

  void Add(const std::string& event) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(event);
    cv.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
  void SetGate(bool open) {
    std::lock_guard<std::mutex> l(mu);
    gate_open = open;
    cv.notify_all();
  }
};

class RecordingFile : public WritableFile {
 public:
  // With fail_sync, Sync fails; with no_memory as well, the status saying
  // so cannot be made for want of memory.
  RecordingFile(Journal* journal, std::string name, bool fail_sync = false,
                bool no_memory = false)
      : journal_(journal),
        name_(std::move(name)),
        fail_sync_(fail_sync),
        no_memory_(no_memory) {}
  ~RecordingFile() override { journal_->Add("delete " + name_); }

  Status Append(const Slice&) override { return Status::OK(); }
  Status Flush() override { return Status::OK(); }
  Status Sync() override {
    {
      std::unique_lock<std::mutex> l(journal_->mu);
      journal_->sync_threads.push_back(std::this_thread::get_id());
      journal_->cv.wait(l, [this] { return journal_->gate_open; });
    }
    journal_->Add("sync " + name_);
    if (no_memory_) test::FailNextAllocation();
    return fail_sync_ ? Status::IOError(name_, "sync failed") : Status::OK();
  }
  Status Close() override {
    journal_->Add("close " + name_);
    return Status::OK();
  }

 private:
  Journal* const journal_;
  const std::string name_;
  const bool fail_sync_;
  const bool no_memory_;
};

TEST(FileSyncerTest, SyncsClosesAndDeletesOnItsOwnThread) {
  Journal journal;
  FileSyncer syncer(Env::Default(), 2);
  for (const char* name : {"a", "b", "c", "d"}) {
    syncer.Submit(new RecordingFile(&journal, name));
  }
  ASSERT_TRUE(syncer.Wait().ok());
  // Every file is done when Wait returns, in the order handed over.
  const std::vector<std::string> expected = {
      "sync a", "close a", "delete a", "sync b", "close b", "delete b",
      "sync c", "close c", "delete c", "sync d", "close d", "delete d"};
  EXPECT_EQ(expected, journal.Events());
  for (std::thread::id id : journal.sync_threads) {
    EXPECT_NE(std::this_thread::get_id(), id);
  }
  // Nothing submitted since: Wait returns at once.
  EXPECT_TRUE(syncer.Wait().ok());
}

TEST(FileSyncerTest, FirstErrorIsReportedOnceAndLaterFilesAreNotSynced) {
  Journal journal;
  FileSyncer syncer(Env::Default(), 4);
  journal.SetGate(false);  // all three are queued before the first sync ends
  syncer.Submit(new RecordingFile(&journal, "ok"));
  syncer.Submit(new RecordingFile(&journal, "bad", /*fail_sync=*/true));
  syncer.Submit(new RecordingFile(&journal, "after"));
  journal.SetGate(true);
  Status s = syncer.Wait();
  ASSERT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_NE(std::string::npos, s.ToString().find("bad"));
  const std::vector<std::string> expected = {
      "sync ok",   "close ok",   "delete ok",   "sync bad",
      "close bad", "delete bad", "close after", "delete after"};
  EXPECT_EQ(expected, journal.Events());

  // The error belonged to the files before that Wait.
  syncer.Submit(new RecordingFile(&journal, "next"));
  EXPECT_TRUE(syncer.Wait().ok());
  EXPECT_EQ("sync next", journal.Events()[expected.size()]);
}

// A failed sync whose status cannot be made, on the thread or on the
// caller's, still counts as an error, and the file is closed and deleted.
TEST(FileSyncerTest, ErrorWithoutMemoryForItsStatusIsReported) {
  for (bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread ? "on its thread" : "on the caller's");
    test::NoThreadEnv no_thread;
    Env* env = own_thread ? Env::Default() : &no_thread;
    Journal journal;
    FileSyncer syncer(env, 4);
    // On its thread both files are queued before the first sync ends.
    if (own_thread) journal.SetGate(false);
    bool thrown = false;
    try {
      syncer.Submit(new RecordingFile(&journal, "bad", /*fail_sync=*/true,
                                      /*no_memory=*/true));
      syncer.Submit(new RecordingFile(&journal, "after"));
    } catch (const std::bad_alloc&) {
      thrown = true;  // the caller's own: it handles what it meets
    }
    test::AllocationFailed();
    EXPECT_EQ(!own_thread, thrown);
    journal.SetGate(true);
    Status s = syncer.Wait();
    if (own_thread) {
      EXPECT_TRUE(s.IsIOError()) << s.ToString();
      EXPECT_NE(std::string::npos, s.ToString().find("out of memory"));
      const std::vector<std::string> expected = {"sync bad", "delete bad",
                                                 "close after", "delete after"};
      EXPECT_EQ(expected, journal.Events());
    } else {
      EXPECT_TRUE(s.ok()) << s.ToString();
      EXPECT_EQ((std::vector<std::string>{"sync bad", "delete bad"}),
                journal.Events());
    }
    // Reported once.
    syncer.Submit(new RecordingFile(&journal, "next"));
    EXPECT_TRUE(syncer.Wait().ok());
  }
}

TEST(FileSyncerTest, SubmitBlocksBeyondTheBound) {
  Journal journal;
  FileSyncer syncer(Env::Default(), 1);
  journal.SetGate(false);
  syncer.Submit(new RecordingFile(&journal, "first"));
  std::atomic<bool> second_taken(false);
  std::thread submitter([&] {
    syncer.Submit(new RecordingFile(&journal, "second"));
    second_taken.store(true);
  });
  // While the first file is being synced there is no room for the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_taken.load());
  journal.SetGate(true);
  submitter.join();
  EXPECT_TRUE(second_taken.load());
  ASSERT_TRUE(syncer.Wait().ok());
  const std::vector<std::string> expected = {"sync first",   "close first",
                                             "delete first", "sync second",
                                             "close second", "delete second"};
  EXPECT_EQ(expected, journal.Events());
}

TEST(FileSyncerTest, DestructionFinishesSubmittedFiles) {
  Journal journal;
  {
    FileSyncer syncer(Env::Default(), 3);
    journal.SetGate(false);
    syncer.Submit(new RecordingFile(&journal, "x"));
    syncer.Submit(new RecordingFile(&journal, "y"));
    journal.SetGate(true);
  }
  const std::vector<std::string> expected = {"sync x", "close x", "delete x",
                                             "sync y", "close y", "delete y"};
  EXPECT_EQ(expected, journal.Events());
  // A syncer that never got a file starts no thread and ends at once.
  { FileSyncer unused(Env::Default(), 1); }
}

TEST(FileSyncerTest, WithoutAThreadSubmitSyncsItself) {
  test::NoThreadEnv env;
  Journal journal;
  FileSyncer syncer(&env, 2);
  syncer.Submit(new RecordingFile(&journal, "a"));
  // Done before Submit returns, on the caller's thread.
  EXPECT_EQ((std::vector<std::string>{"sync a", "close a", "delete a"}),
            journal.Events());
  EXPECT_EQ(std::this_thread::get_id(), journal.sync_threads[0]);
  EXPECT_TRUE(syncer.Wait().ok());

  syncer.Submit(new RecordingFile(&journal, "bad", /*fail_sync=*/true));
  syncer.Submit(new RecordingFile(&journal, "after"));
  EXPECT_TRUE(syncer.Wait().IsIOError());
  EXPECT_EQ("close after", journal.Events()[6]);  // not synced
  EXPECT_TRUE(syncer.Wait().ok());
}

// Handing a file to the thread now and then needs memory (a block of the
// queue). Without it the caller syncs the file itself, as without a thread.
TEST(FileSyncerTest, WithoutMemoryToQueueSubmitSyncsItself) {
  Journal journal;
  FileSyncer syncer(Env::Default(), 2);
  syncer.Submit(new RecordingFile(&journal, "first"));  // starts the thread
  ASSERT_TRUE(syncer.Wait().ok());
  const int kRounds = 300;  // the queue takes a new block every few dozen
  int failed = 0;
  for (int i = 0; i < kRounds; i++) {
    const std::string name = "f" + std::to_string(i);
    RecordingFile* file = new RecordingFile(&journal, name);
    test::FailNextAllocation();
    try {
      syncer.Submit(file);
    } catch (const std::bad_alloc&) {
      test::AllocationFailed();
      delete file;
      FAIL() << "Submit threw std::bad_alloc in round " << i;
    }
    if (!test::AllocationFailed()) continue;
    failed++;
    // Done before Submit returned.
    const std::vector<std::string> events = journal.Events();
    EXPECT_TRUE(std::find(events.begin(), events.end(), "delete " + name) !=
                events.end())
        << name;
  }
  EXPECT_GT(failed, 0);
  ASSERT_TRUE(syncer.Wait().ok());
  // Every file was synced, closed and deleted, once.
  EXPECT_EQ(static_cast<size_t>(3 * (kRounds + 1)), journal.Events().size());
}

}  // namespace
}  // namespace orvane
