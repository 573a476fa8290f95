// Memtable microbenchmarks: inserts of 16-byte keys with 100-byte values in
// sequential and random order, point lookups of present and absent keys,
// and full scans in key order (what a flush does) of entries inserted in
// random order.
// Run by hand: build/micro_memtable [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "db/dbformat.h"
#include "db/memtable.h"
#include "orvane/comparator.h"
#include "orvane/iterator.h"
#include "util/random.h"

namespace orvane {
namespace {

constexpr size_t kKeySize = 16;
constexpr size_t kValueSize = 100;

// Key number i as 16 bytes: "key-" and 12 decimal digits, so that numeric
// order is byte order.
std::string MakeKey(uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "key-%012llu",
                static_cast<unsigned long long>(i));
  return std::string(buf, kKeySize);
}

// The keys for the numbers first, first + step, ... (n of them), in
// sequential or shuffled order. Built before timing starts, so that the
// figures measure the memtable and not the formatting.
std::vector<std::string> Keys(size_t n, uint64_t first, uint64_t step,
                              bool random, uint32_t seed) {
  std::vector<std::string> keys(n);
  for (size_t i = 0; i < n; i++) keys[i] = MakeKey(first + i * step);
  if (random) {
    Random rnd(seed);
    for (size_t i = n - 1; i > 0; i--) {
      size_t j = rnd.Next() % (i + 1);
      std::swap(keys[i], keys[j]);
    }
  }
  return keys;
}

// Inserts range(0) entries into a fresh memtable per iteration.
void Insert(benchmark::State& state, bool random) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<std::string> keys = Keys(n, 0, 1, random, 301);
  const std::string value(kValueSize, 'v');
  InternalKeyComparator icmp(BytewiseComparator());
  size_t memory = 0;
  for (auto _ : state) {
    MemTable* mem = new MemTable(icmp);
    mem->Ref();
    SequenceNumber seq = 1;
    for (const std::string& key : keys) {
      mem->Add(seq++, kTypeValue, key, value);
    }
    memory = mem->ApproximateMemoryUsage();
    state.PauseTiming();
    mem->Unref();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * (kKeySize + kValueSize));
  state.counters["bytes_per_entry"] = static_cast<double>(memory) / n;
}

void BM_MemTableInsertSequential(benchmark::State& state) {
  Insert(state, false);
}
void BM_MemTableInsertRandom(benchmark::State& state) { Insert(state, true); }

BENCHMARK(BM_MemTableInsertSequential)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_MemTableInsertRandom)->Arg(1 << 10)->Arg(1 << 15)->Arg(1 << 16);

// A memtable (referenced once) holding keys, in their order, with 100-byte
// values.
MemTable* FilledMemTable(const InternalKeyComparator& icmp,
                         const std::vector<std::string>& keys) {
  const std::string value(kValueSize, 'v');
  MemTable* mem = new MemTable(icmp);
  mem->Ref();
  SequenceNumber seq = 1;
  for (const std::string& key : keys) {
    mem->Add(seq++, kTypeValue, key, value);
  }
  return mem;
}

// Looks up keys in random order in a memtable of range(0) entries. With
// range(1) = 0 every key is present; with 1 every key is absent (it sorts
// between two stored keys).
void BM_MemTableGet(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bool absent = state.range(1) != 0;
  InternalKeyComparator icmp(BytewiseComparator());
  // Even numbers only; the odd ones are absent.
  MemTable* mem = FilledMemTable(icmp, Keys(n, 0, 2, true, 301));
  const std::vector<std::string> probes =
      Keys(n, absent ? 1 : 0, 2, true, 17);
  size_t i = 0;
  size_t found = 0;
  std::string result;
  for (auto _ : state) {
    LookupKey lk(probes[i], kMaxSequenceNumber);
    Status s;
    found += mem->Get(lk, &result, &s) ? 1 : 0;
    if (++i == n) i = 0;
  }
  benchmark::DoNotOptimize(found);
  if (found != (absent ? 0 : static_cast<size_t>(state.iterations()))) {
    state.SkipWithError("lookup result differs from what was stored");
  }
  state.SetItemsProcessed(state.iterations());
  mem->Unref();
}

BENCHMARK(BM_MemTableGet)
    ->Args({1 << 10, 0})
    ->Args({1 << 16, 0})
    ->Args({1 << 16, 1})
    ->Args({1 << 20, 0});

// Scans a memtable of range(0) entries inserted in random order from the
// first entry to the last, reading every key and value, as a flush does:
// the nodes lie in the arena in insertion order, not in key order.
void BM_MemTableScan(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  InternalKeyComparator icmp(BytewiseComparator());
  MemTable* mem = FilledMemTable(icmp, Keys(n, 0, 1, true, 301));
  size_t entries = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    Iterator* iter = mem->NewIterator();
    for (iter->SeekToFirst(); iter->Valid(); iter->Next()) {
      const Slice k = iter->key();
      const Slice v = iter->value();
      sum += static_cast<unsigned char>(k[k.size() - 9]) + v.size();
      entries++;
    }
    delete iter;
  }
  benchmark::DoNotOptimize(sum);
  if (entries != n * static_cast<size_t>(state.iterations())) {
    state.SkipWithError("the scan did not see every entry once");
  }
  state.SetItemsProcessed(state.iterations() * n);
  mem->Unref();
}

BENCHMARK(BM_MemTableScan)->Arg(1 << 15)->Arg(1 << 20);

}  // namespace
}  // namespace orvane
