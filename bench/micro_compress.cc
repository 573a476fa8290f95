// Compression and decompression of one 4 KiB block, as the table builder and
// the block reader do them, next to a stream set up afresh for every block.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "db/zlib_compressor.h"
#include "orvane/compressor.h"

namespace orvane {
namespace {

// About 4 KiB of entries shaped like a data block: keys with a shared
// prefix, values half random text and half repeated, so that the block
// compresses to a bit over half.
std::string SampleBlock() {
  std::mt19937 rnd(301);
  std::string block;
  for (int i = 0; block.size() < 4096; i++) {
    char key[32];
    std::snprintf(key, sizeof(key), "user%08d", i * 7);
    block.append(key);
    for (int j = 0; j < 40; j++) {
      block.push_back(static_cast<char>(' ' + rnd() % 95));
    }
    block.append("status=active;region=north;tier=standard;");
  }
  block.resize(4096);
  return block;
}

void BM_Compress(benchmark::State& state, const Compressor& c) {
  const std::string block = SampleBlock();
  std::string out;
  for (auto _ : state) {
    out.clear();
    c.TryCompress(block.data(), block.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(block.size()));
  state.counters["ratio"] = static_cast<double>(out.size()) / block.size();
}

void BM_Decompress(benchmark::State& state, const Compressor& c) {
  const std::string block = SampleBlock();
  std::string stored;
  c.TryCompress(block.data(), block.size(), stored);
  DecompressAllocator pool;
  for (auto _ : state) {
    // As a block read does: a pooled string, then one exact-size copy.
    std::string out = pool.get();
    if (!c.DecompressBounded(stored.data(), stored.size(), 1 << 20, out)) {
      state.SkipWithError("decompression failed");
      break;
    }
    char* copy = new char[out.size()];
    std::memcpy(copy, out.data(), out.size());
    benchmark::DoNotOptimize(copy);
    delete[] copy;
    pool.release(std::move(out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(block.size()));
}

// A deflate stream initialised and ended for every block.
void BM_CompressFreshStream(benchmark::State& state, int window) {
  const std::string block = SampleBlock();
  std::vector<Bytef> buf(131072);
  for (auto _ : state) {
    z_stream strm{};
    deflateInit2(&strm, -1, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY);
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    strm.avail_in = static_cast<uInt>(block.size());
    strm.next_out = buf.data();
    strm.avail_out = static_cast<uInt>(buf.size());
    deflate(&strm, Z_FINISH);
    std::string out(reinterpret_cast<char*>(buf.data()),
                    buf.size() - strm.avail_out);
    benchmark::DoNotOptimize(out.data());
    deflateEnd(&strm);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(block.size()));
}

const ZlibCompressorRaw kRaw;
const ZlibCompressor kWrapped;

BENCHMARK_CAPTURE(BM_Compress, raw, kRaw);
BENCHMARK_CAPTURE(BM_Compress, wrapped, kWrapped);
BENCHMARK_CAPTURE(BM_CompressFreshStream, raw, -15);
BENCHMARK_CAPTURE(BM_Decompress, raw, kRaw);
BENCHMARK_CAPTURE(BM_Decompress, wrapped, kWrapped);

}  // namespace
}  // namespace orvane
