#include "table/compression_worker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/zlib_compressor.h"
#include "orvane/env.h"
#include "orvane/filter_policy.h"
#include "orvane/options.h"
#include "orvane/table_builder.h"
#include "table/testutil_files.h"
#include "util/testutil.h"
#include "util/testutil_alloc.h"
#include "util/testutil_env.h"

namespace orvane {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Sorted entries with values of which `compressible` is the share of
// repeated bytes (0: random bytes, which deflate cannot shrink by an eighth,
// so those blocks are stored as they are).
Entries MakeEntries(uint32_t seed, int n, double compressible,
                    size_t max_value) {
  std::mt19937 rnd(seed);
  Entries entries;
  for (int i = 0; i < n; i++) {
    char key[32];
    std::snprintf(key, sizeof(key), "key%08d", i * 3);
    const size_t len = max_value == 0 ? 0 : rnd() % (max_value + 1);
    entries.emplace_back(key, compressible > 0 ? test::CompressibleString(
                                                     &rnd, compressible, len)
                                               : test::RandomString(&rnd, len));
  }
  return entries;
}

// Builds a table of entries, with or without a worker; returns the file.
std::string Build(const Options& options, const Entries& entries,
                  CompressionWorker* worker, Status* status = nullptr) {
  test::StringSink sink;
  TableBuilder builder(options, &sink, worker);
  for (const auto& e : entries) builder.Add(e.first, e.second);
  Status s = builder.Finish();
  if (status != nullptr) {
    *status = s;
  } else {
    EXPECT_TRUE(s.ok()) << s.ToString();
  }
  EXPECT_EQ(sink.contents().size(), builder.FileSize());
  return sink.contents();
}

// Fails every compression; the blocks are stored as they are.
class RefusingCompressor : public Compressor {
 public:
  RefusingCompressor() : Compressor(9) {}
  void compressImpl(const char*, size_t, std::string&) const override {}
  bool decompress(const char*, size_t, std::string&) const override {
    return false;
  }
  bool TryCompress(const char*, size_t, std::string&) const override {
    return false;
  }
};

// Throws from every compression, after writing some output.
class ThrowingCompressor : public Compressor {
 public:
  ThrowingCompressor() : Compressor(10) {}
  void compressImpl(const char*, size_t, std::string& output) const override {
    output.append("partial");
    throw std::runtime_error("compressor failure");
  }
  bool decompress(const char*, size_t, std::string&) const override {
    return false;
  }
};

class CompressionWorkerTest : public testing::Test {
 protected:
  CompressionWorkerTest() : filter_(NewBloomFilterPolicy(10)) {}

  Options Compressed(size_t block_size, bool filter) {
    Options options;
    options.block_size = block_size;
    options.compressors[0] = &raw_;
    options.compressors[1] = &zlib_;
    if (filter) options.filter_policy = filter_.get();
    return options;
  }

  ZlibCompressorRaw raw_;
  ZlibCompressor zlib_;
  std::unique_ptr<const FilterPolicy> filter_;
};

// The file is the same byte for byte as the one built without a worker:
// the same blocks in the same order, the same index, filter and footer.
TEST_F(CompressionWorkerTest, TablesMatchThoseBuiltWithoutWorker) {
  RefusingCompressor refusing;
  ThrowingCompressor throwing;
  struct Case {
    const char* name;
    int entries;
    double compressible;  // 0: random values
    size_t max_value;
    size_t block_size;
    bool filter;
    Compressor* compressor;  // null: raw deflate
  };
  const Case cases[] = {
      {"empty", 0, 0.5, 100, 4096, true, nullptr},
      {"one entry", 1, 0.5, 100, 4096, true, nullptr},
      {"one block", 20, 0.5, 100, 4096, true, nullptr},
      {"many small blocks", 5000, 0.5, 100, 256, true, nullptr},
      {"many blocks, no filter", 5000, 0.5, 100, 1024, false, nullptr},
      {"random values stored raw", 3000, 0, 200, 1024, true, nullptr},
      {"mixed values", 3000, 0.9, 300, 512, true, nullptr},
      {"values beyond the block size", 200, 0.5, 20000, 4096, true, nullptr},
      {"empty values", 3000, 0.5, 0, 256, true, nullptr},
      {"compressor refuses", 2000, 0.5, 100, 512, true, &refusing},
      {"compressor throws", 2000, 0.5, 100, 512, true, &throwing},
  };
  for (int threads : {1, 3}) {
    CompressionWorker worker(Env::Default(), threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " +
                   std::to_string(threads));
      Options options = Compressed(c.block_size, c.filter);
      if (c.compressor != nullptr) options.compressors[0] = c.compressor;
      const Entries entries =
          MakeEntries(301, c.entries, c.compressible, c.max_value);
      const std::string expected = Build(options, entries, nullptr);
      EXPECT_TRUE(expected == Build(options, entries, &worker));
    }
  }
}

// FileSizeReached gives, after every Add, the answer FileSize() >= limit
// gives without a worker, so merges cut their outputs at the same entry.
TEST_F(CompressionWorkerTest, FileSizeReachedAgreesWithFileSize) {
  CompressionWorker worker(Env::Default(), 2);
  const Options options = Compressed(512, true);
  const Entries entries = MakeEntries(7, 4000, 0.5, 120);
  for (uint64_t limit : {1ull, 600ull, 5000ull, 40000ull, 1ull << 40}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    test::StringSink plain_sink, piped_sink;
    TableBuilder plain(options, &plain_sink);
    TableBuilder piped(options, &piped_sink, &worker);
    int first_reached = -1;
    for (size_t i = 0; i < entries.size(); i++) {
      plain.Add(entries[i].first, entries[i].second);
      piped.Add(entries[i].first, entries[i].second);
      const bool reached = plain.FileSize() >= limit;
      ASSERT_EQ(reached, piped.FileSizeReached(limit)) << "entry " << i;
      if (reached && first_reached < 0) first_reached = static_cast<int>(i);
    }
    if (limit < 40000) {
      EXPECT_GE(first_reached, 0);
    }
    ASSERT_TRUE(plain.Finish().ok());
    ASSERT_TRUE(piped.Finish().ok());
    EXPECT_TRUE(plain_sink.contents() == piped_sink.contents());
  }
}

// Settings changed in the middle of a table apply from the next block, as
// without a worker, also when compression is turned off with blocks in
// flight.
TEST_F(CompressionWorkerTest, ChangeOptionsInTheMiddle) {
  CompressionWorker worker(Env::Default(), 3);
  const Options compressed = Compressed(512, true);
  Options plain = compressed;
  plain.compressors[0] = nullptr;
  const Entries entries = MakeEntries(11, 3000, 0.5, 100);
  auto build = [&](CompressionWorker* w) {
    test::StringSink sink;
    TableBuilder builder(compressed, &sink, w);
    for (size_t i = 0; i < entries.size(); i++) {
      if (i == 1000) {
        EXPECT_TRUE(builder.ChangeOptions(plain).ok());
      }
      if (i == 2000) {
        EXPECT_TRUE(builder.ChangeOptions(compressed).ok());
      }
      builder.Add(entries[i].first, entries[i].second);
    }
    EXPECT_TRUE(builder.Finish().ok());
    return sink.contents();
  };
  EXPECT_TRUE(build(nullptr) == build(&worker));
}

// A failed append, with blocks in flight, ends the table with that error
// and leaves nothing running on the worker's threads.
TEST_F(CompressionWorkerTest, WriteErrorWithBlocksInFlight) {
  CompressionWorker worker(Env::Default(), 3);
  const Options options = Compressed(256, true);
  const Entries entries = MakeEntries(13, 2000, 0.5, 100);
  for (int fail_after : {0, 1, 7, 50, 400}) {
    SCOPED_TRACE("fail after " + std::to_string(fail_after));
    test::StringSink sink(fail_after);
    TableBuilder builder(options, &sink, &worker);
    for (const auto& e : entries) builder.Add(e.first, e.second);
    Status s = builder.Finish();
    EXPECT_TRUE(s.IsIOError()) << s.ToString();
  }
  // Abandoned with blocks in flight: their buffers must outlive the jobs.
  for (int i = 0; i < 20; i++) {
    test::StringSink sink;
    auto builder = std::make_unique<TableBuilder>(options, &sink, &worker);
    for (const auto& e : entries) builder->Add(e.first, e.second);
    builder->Abandon();
    builder.reset();
  }
}

// Builders on several threads share one worker; each waits only for its
// own blocks and gets its own file.
TEST_F(CompressionWorkerTest, BuildersShareOneWorker) {
  CompressionWorker worker(Env::Default(), 2);
  const Options options = Compressed(512, true);
  std::vector<Entries> inputs;
  std::vector<std::string> expected;
  for (uint32_t t = 0; t < 4; t++) {
    inputs.push_back(MakeEntries(100 + t, 3000, 0.5, 100));
    expected.push_back(Build(options, inputs.back(), nullptr));
  }
  std::vector<std::string> got(inputs.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < inputs.size(); t++) {
    threads.emplace_back([&, t]() {
      for (int round = 0; round < 3; round++) {
        got[t] = Build(options, inputs[t], &worker);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t t = 0; t < inputs.size(); t++) {
    EXPECT_TRUE(expected[t] == got[t]) << "builder " << t;
  }
}

// Every job is done and every waiter wakes: callers that submit many jobs
// at once and wait for them in reverse order, with fewer threads than
// callers and more, and a worker destroyed with jobs no one waited for
// (the destructor waits for them). A wake-up lost between the queue and
// the waiters hangs here.
TEST_F(CompressionWorkerTest, EveryJobIsDoneAndEveryWaiterWakes) {
  std::mt19937 rnd(11);
  const std::string input = test::CompressibleString(&rnd, 0.5, 2000);
  std::string direct;
  ASSERT_TRUE(raw_.TryCompress(input.data(), input.size(), direct));
  for (int threads : {1, 3, 8}) {
    const int kCallers = 4;
    const int kJobs = 40;
    std::vector<std::vector<CompressionWorker::Job>> jobs(
        kCallers, std::vector<CompressionWorker::Job>(kJobs));
    std::vector<CompressionWorker::Job> unwaited(kJobs);
    {
      CompressionWorker worker(Env::Default(), threads);
      std::vector<std::thread> callers;
      for (int c = 0; c < kCallers; c++) {
        callers.emplace_back([&, c]() {
          for (int round = 0; round < 5; round++) {
            for (CompressionWorker::Job& job : jobs[c]) {
              job.compressor = &raw_;
              job.input = input;
              worker.Submit(&job);
            }
            for (int j = kJobs - 1; j >= 0; j--) worker.Wait(&jobs[c][j]);
          }
        });
      }
      for (std::thread& t : callers) t.join();
      for (CompressionWorker::Job& job : unwaited) {
        job.compressor = &raw_;
        job.input = input;
        worker.Submit(&job);
      }
    }
    for (int c = 0; c < kCallers; c++) {
      for (const CompressionWorker::Job& job : jobs[c]) {
        ASSERT_TRUE(job.compressed && job.output == direct) << threads;
      }
    }
    for (const CompressionWorker::Job& job : unwaited) {
      EXPECT_TRUE(job.done) << threads;
      EXPECT_TRUE(job.compressed && job.output == direct) << threads;
    }
  }
}

// Jobs give what the compressor gives; a failing or throwing compressor
// leaves the block uncompressed. Without threads, Submit does the work.
TEST_F(CompressionWorkerTest, JobsAndTheInlineFallback) {
  RefusingCompressor refusing;
  ThrowingCompressor throwing;
  std::mt19937 rnd(5);
  const std::string input = test::CompressibleString(&rnd, 0.5, 4000);
  std::string direct;
  ASSERT_TRUE(raw_.TryCompress(input.data(), input.size(), direct));

  test::NoThreadEnv no_threads;
  CompressionWorker threaded(Env::Default(), 2);
  CompressionWorker inline_worker(&no_threads, 2);
  for (CompressionWorker* worker : {&threaded, &inline_worker}) {
    CompressionWorker::Job jobs[3];
    jobs[0].compressor = &raw_;
    jobs[1].compressor = &refusing;
    jobs[2].compressor = &throwing;
    for (CompressionWorker::Job& job : jobs) {
      job.input = input;
      job.output = "stale";
      worker->Submit(&job);
    }
    for (CompressionWorker::Job& job : jobs) worker->Wait(&job);
    EXPECT_TRUE(jobs[0].compressed);
    EXPECT_TRUE(jobs[0].output == direct);
    for (int i = 1; i < 3; i++) {
      EXPECT_FALSE(jobs[i].compressed) << i;
      EXPECT_TRUE(jobs[i].output.empty()) << i;
    }
  }

  // A table built through the inline worker is the same as well.
  const Options options = Compressed(512, true);
  const Entries entries = MakeEntries(17, 2000, 0.5, 100);
  EXPECT_TRUE(Build(options, entries, nullptr) ==
              Build(options, entries, &inline_worker));
}

// Queueing a job now and then needs memory (a block of the queue). Without
// it Submit compresses the block itself, as without threads.
TEST_F(CompressionWorkerTest, WithoutMemoryToQueueSubmitCompressesItself) {
  std::mt19937 rnd(7);
  const std::string input = test::CompressibleString(&rnd, 0.5, 4000);
  std::string direct;
  ASSERT_TRUE(raw_.TryCompress(input.data(), input.size(), direct));

  CompressionWorker worker(Env::Default(), 2);
  CompressionWorker::Job job;
  job.compressor = &raw_;
  job.input = input;
  int failed = 0;
  // The first round starts the threads; the queue takes a new block every
  // few dozen jobs.
  for (int round = 0; round < 300; round++) {
    if (round > 0) test::FailNextAllocation();
    try {
      worker.Submit(&job);
    } catch (const std::bad_alloc&) {
      test::AllocationFailed();
      FAIL() << "Submit threw std::bad_alloc in round " << round;
    }
    if (test::AllocationFailed()) failed++;
    worker.Wait(&job);
    ASSERT_TRUE(job.compressed) << "round " << round;
    ASSERT_TRUE(job.output == direct) << "round " << round;
  }
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace orvane
