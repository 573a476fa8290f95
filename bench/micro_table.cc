// Microbenchmarks of the table format: seeking inside one block, point
// lookups through a table with a warm block cache, and a full table scan.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/zlib_compressor.h"
#include "orvane/cache.h"
#include "orvane/comparator.h"
#include "orvane/env.h"
#include "orvane/filter_policy.h"
#include "orvane/iterator.h"
#include "orvane/options.h"
#include "orvane/table.h"
#include "orvane/table_builder.h"
#include "table/block.h"
#include "table/block_builder.h"
#include "table/format.h"

namespace orvane {
namespace {

// Gathers the bytes of a finished table in memory, so that building one touches no file. Nothing
// is buffered elsewhere, which leaves Close, Flush and Sync with nothing to do; the fixture reads
// contents_ directly once the builder has finished.
class MemSink : public WritableFile {
 public:
  Status Append(const Slice& data) override {
    contents_.append(data.data(), data.size());
    return Status::OK();
  }
  Status Close() override { return Status::OK(); }
  Status Flush() override { return Status::OK(); }
  Status Sync() override { return Status::OK(); }
  std::string contents_;
};

// Serves table reads from its own string: a read costs one memcpy into the caller's scratch and no
// system call.
class MemSource : public RandomAccessFile {
 public:
  explicit MemSource(std::string contents) : contents_(std::move(contents)) {}
  Status Read(uint64_t offset, size_t n, Slice* result,
              char* scratch) const override {
    // An offset equal to the size passes and gives an empty slice.
    if (offset > contents_.size()) return Status::IOError("read past end");
    // A read across the end is shortened: of 100 bytes, offset 90 with n = 20 returns 10.
    if (offset + n > contents_.size()) n = contents_.size() - offset;
    memcpy(scratch, contents_.data() + offset, n);
    *result = Slice(scratch, n);
    return Status::OK();
  }
  std::string contents_;
};

// Zero padding makes numeric order byte order, so adding keys by rising i meets the builders' need
// for sorted input. Key(42) is "user-key-000000000042", 21 bytes.
std::string Key(int i) {
  char buf[32];
  snprintf(buf, sizeof(buf), "user-key-%012d", i);
  return buf;
}

// Advances the caller's generator, so successive values differ while a fixed seed repeats the same
// data on every run.
std::string Value(std::mt19937* rnd) {
  // Half random, half repeated: compresses to roughly 60%.
  std::string v(100, 'v');
  for (int i = 0; i < 50; i++) v[i] = static_cast<char>('a' + (*rnd)() % 26);
  return v;
}

void BM_BlockSeek(benchmark::State& state) {
  Options options;
  options.block_restart_interval = 16;
  BlockBuilder builder(&options);
  std::mt19937 rnd(301);
  const int n = 40;  // About one 4 KiB data block of 100-byte values.
  for (int i = 0; i < n; i++) builder.Add(Key(i), Value(&rnd));
  std::string bytes = builder.Finish().ToString();
  // The contents only point into bytes, which must therefore outlive block; heap_allocated = false
  // marks the memory as not the block's to free.
  BlockContents contents;
  contents.data = Slice(bytes);
  contents.cacheable = false;
  contents.heap_allocated = false;
  Block block(contents);
  std::unique_ptr<Iterator> it(block.NewIterator(BytewiseComparator()));
  // Formatted ahead of the loop, so that only the seeks are timed.
  std::vector<std::string> targets;
  for (int i = 0; i < n; i++) targets.push_back(Key(i));
  size_t i = 0;
  for (auto _ : state) {
    it->Seek(targets[i++ % targets.size()]);
    benchmark::DoNotOptimize(it->Valid());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockSeek);

// A 2 MiB table with raw deflate and the bloom filter.
struct TableFixture {
  explicit TableFixture(int n) : n_(n) {
    options.compressors[0] = &raw;
    options.compressors[1] = &zlib;
    policy.reset(NewBloomFilterPolicy(10));
    options.filter_policy = policy.get();
    // 20000 entries of 121 bytes are about 2.4 MB, so the whole table fits with room to spare.
    cache.reset(NewLRUCache(64 << 20));
    options.block_cache = cache.get();
    MemSink sink;
    TableBuilder builder(options, &sink);
    std::mt19937 rnd(301);
    for (int i = 0; i < n; i++) builder.Add(Key(i), Value(&rnd));
    if (!builder.Finish().ok()) abort();
    // The source takes a copy, since sink ends with this constructor while the table goes on
    // reading.
    source.reset(new MemSource(sink.contents_));
    Table* t;
    if (!Table::Open(options, source.get(), sink.contents_.size(), &t).ok()) {
      abort();
    }
    table.reset(t);
  }

  // Members are destroyed in reverse order: the table goes first, then its source, and only later
  // the cache, policy and compressors that its options point to. Keep table last.
  int n_;
  ZlibCompressorRaw raw;
  ZlibCompressor zlib;
  std::unique_ptr<const FilterPolicy> policy;
  std::unique_ptr<Cache> cache;
  Options options;
  std::unique_ptr<MemSource> source;
  std::unique_ptr<Table> table;
};

void BM_TablePointLookupWarmCache(benchmark::State& state) {
  TableFixture f(20000);
  ReadOptions ro;
  // Warm the cache with one scan.
  {
    std::unique_ptr<Iterator> it(f.table->NewIterator(ro));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
    }
  }
  std::mt19937 rnd(7);
  for (auto _ : state) {
    // The table cache's lookup path: a seek through a fresh table iterator.
    std::unique_ptr<Iterator> it(f.table->NewIterator(ro));
    // The remainder lies in 0 to n_ - 1, so each target is a stored key.
    it->Seek(Key(rnd() % f.n_));
    benchmark::DoNotOptimize(it->Valid());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TablePointLookupWarmCache);

void BM_TableScan(benchmark::State& state) {
  TableFixture f(20000);
  ReadOptions ro;
  // With 1, the first scan fills the fixture's new cache and later scans hit it.
  ro.cache_filled_blocks = state.range(0) != 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<Iterator> it(f.table->NewIterator(ro));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      bytes += it->key().size() + it->value().size();
    }
  }
  // The sum already spans all iterations, so it is not multiplied by their number as the item
  // count is.
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * f.n_);
}
// 0: blocks read and inflated on every scan; 1: served by the block cache.
BENCHMARK(BM_TableScan)->Arg(0)->Arg(1);

}  // namespace
}  // namespace orvane
