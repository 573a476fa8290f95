// db_bench: the engine's workload benchmark over the public DB interface.
//
//   db_bench [--benchmarks=a,b:N,...] [--num=N] [--reads=N] [--threads=N]
//            [--value_size=N] [--compression=none|raw|zlib]
//            [--cache_size=BYTES] [--bloom_bits=N] [--memtable_budget=BYTES]
//            [--table_file_size=BYTES] [--block_size=BYTES] [--sync_num=N]
//            [--db=DIR] [--use_existing_db=0|1]
//
// Workloads: fillseq, fillrandom, overwrite, fillsync (--sync_num synced
// random writes), fillbatch (batches of 1000), readrandom, readmissing,
// readhot (1% of the keys), readseq, readreverse, seekrandom, deleterandom,
// compact. "workload:N" runs a read workload with N threads instead of
// --threads; writes always run in one thread. fillseq, fillrandom, fillsync
// and fillbatch start from an empty database (they are skipped with
// --use_existing_db); every other workload uses the database as it is.
// With --use_existing_db, give the --compression the database was written
// with: "none" registers no decompressor. --cache_size=-1 leaves the block
// cache to the database, --bloom_bits=-1 writes no filters.
//
// Each workload prints one line:
//   <name> : <micros/op> micros/op; <ops/s> ops/s; <MB/s> MB/s; <ops> ops
// optionally followed by a remark in parentheses. micros/op is the mean
// latency of one operation in one thread, ops/s the throughput of all
// threads together. The threads of readrandom, readmissing, readhot,
// seekrandom and the memory baseline take their operations from a shared
// count, a chunk at a time, so that all of them stay busy until the last
// chunk is done: with a fixed share each, a thread on a slower processor
// would finish alone and set the wall time for all. Two baselines run first so
// that figures can be read as ratios on a noisy machine: "baseline_sync"
// (append + sync of 100-byte records through the environment's writable file,
// the floor for fillsync) and "baseline_write" (one sequential write of all the
// bytes a fill writes, the ceiling for fills). When a read workload runs in
// several threads, "baseline_mem" and "baseline_mem:N" follow: random reads of
// cache lines over 128 MiB, in one thread and in the most threads a
// workload uses, to show how far the machine's memory itself scales.
// fillsync also runs the sync baseline interleaved with its own writes and
// prints the ratio of the two. At the end it prints the "orvane.stats"
// property, the write amplification (bytes written to files / user bytes
// written), the database size and the peak resident memory.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/zlib_compressor.h"
#include "orvane/cache.h"
#include "orvane/db.h"
#include "orvane/env.h"
#include "orvane/filter_policy.h"
#include "orvane/options.h"
#include "orvane/write_batch.h"

namespace orvane {
namespace {

// ---------------------------------------------------------------- settings

struct Flags {
  std::string benchmarks =
      "fillseq,fillrandom,overwrite,fillsync,fillbatch,compact,readrandom,"
      "readmissing,readhot,readseq,readreverse,seekrandom,deleterandom";
  int64_t num = 1000000;
  int64_t reads = -1;  // -1: same as num
  int threads = 1;
  int value_size = 100;
  int key_size = 16;
  double compression_ratio = 0.5;
  std::string compression = "raw";  // none, raw, zlib
  int64_t cache_size = 256 << 20;
  int bloom_bits = 10;
  int64_t memtable_budget = 4 << 20;
  int64_t table_file_size = 2 << 20;
  int64_t block_size = 4096;
  std::string db;
  bool use_existing_db = false;
  int64_t sync_num = 10000;
};

Flags flags;

bool ParseFlag(const char* arg, const char* name, std::string* value) {
  size_t n = strlen(name);
  if (strncmp(arg, "--", 2) != 0 || strncmp(arg + 2, name, n) != 0 ||
      arg[2 + n] != '=') {
    return false;
  }
  *value = arg + 3 + n;
  return true;
}

void Usage(const char* arg) {
  std::fprintf(stderr, "db_bench: unknown or malformed flag %s\n", arg);
  std::exit(2);
}

// A decimal number, optionally negative, that fits an int64_t; anything
// else (blanks, a "+", out of range) is rejected rather than read in part.
int64_t ToInt(const std::string& v, const char* arg) {
  const size_t digits = !v.empty() && v[0] == '-' ? 1 : 0;
  if (v.size() <= digits ||
      v.find_first_not_of("0123456789", digits) != std::string::npos) {
    Usage(arg);
  }
  errno = 0;
  char* end = nullptr;
  const long long r = std::strtoll(v.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') Usage(arg);
  return r;
}

// As ToInt, for the flags held in an int: no silent truncation.
int ToInt32(const std::string& v, const char* arg) {
  const int64_t r = ToInt(v, arg);
  if (r < std::numeric_limits<int>::min() ||
      r > std::numeric_limits<int>::max()) {
    Usage(arg);
  }
  return static_cast<int>(r);
}

void ParseFlags(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    std::string v;
    if (ParseFlag(a, "benchmarks", &v)) {
      flags.benchmarks = v;
    } else if (ParseFlag(a, "num", &v)) {
      flags.num = ToInt(v, a);
    } else if (ParseFlag(a, "reads", &v)) {
      flags.reads = ToInt(v, a);
    } else if (ParseFlag(a, "threads", &v)) {
      flags.threads = ToInt32(v, a);
    } else if (ParseFlag(a, "value_size", &v)) {
      flags.value_size = ToInt32(v, a);
    } else if (ParseFlag(a, "compression", &v)) {
      if (v != "none" && v != "raw" && v != "zlib") Usage(a);
      flags.compression = v;
    } else if (ParseFlag(a, "cache_size", &v)) {
      flags.cache_size = ToInt(v, a);
    } else if (ParseFlag(a, "bloom_bits", &v)) {
      flags.bloom_bits = ToInt32(v, a);
    } else if (ParseFlag(a, "memtable_budget", &v)) {
      flags.memtable_budget = ToInt(v, a);
    } else if (ParseFlag(a, "table_file_size", &v)) {
      flags.table_file_size = ToInt(v, a);
    } else if (ParseFlag(a, "block_size", &v)) {
      flags.block_size = ToInt(v, a);
    } else if (ParseFlag(a, "db", &v)) {
      flags.db = v;
    } else if (ParseFlag(a, "use_existing_db", &v)) {
      flags.use_existing_db = ToInt(v, a) != 0;
    } else if (ParseFlag(a, "sync_num", &v)) {
      flags.sync_num = ToInt(v, a);
    } else {
      Usage(a);
    }
  }
  if (flags.num < 1 || flags.threads < 1 || flags.threads > 1024 ||
      flags.value_size < 0 || flags.sync_num < 0 || flags.reads < -1) {
    std::fprintf(stderr,
                 "db_bench: --num and --threads (at most 1024) must be "
                 "positive, --value_size, --sync_num and --reads not "
                 "negative\n");
    std::exit(2);
  }
  // Negative sizes would reach the options as huge unsigned values (the
  // database then clips them to its maximum while the header shows the
  // negative number); -1 is the only negative cache size or filter setting.
  if (flags.memtable_budget < 0 || flags.table_file_size < 0 ||
      flags.block_size < 0 || flags.cache_size < -1 || flags.bloom_bits < -1) {
    std::fprintf(stderr,
                 "db_bench: --memtable_budget, --table_file_size and "
                 "--block_size must not be negative, --cache_size and "
                 "--bloom_bits at least -1\n");
    std::exit(2);
  }
  if (flags.reads < 0) flags.reads = flags.num;
}

// ------------------------------------------------------------ environment

// Counts the bytes the database writes to files, for write amplification.
class CountingEnv : public EnvWrapper {
 public:
  explicit CountingEnv(Env* base) : EnvWrapper(base) {}

  Status NewWritableFile(const std::string& f, WritableFile** r) override {
    Status s = target()->NewWritableFile(f, r);
    if (s.ok()) *r = new CountingFile(*r, &bytes_written_);
    return s;
  }
  Status NewAppendableFile(const std::string& f, WritableFile** r) override {
    Status s = target()->NewAppendableFile(f, r);
    if (s.ok()) *r = new CountingFile(*r, &bytes_written_);
    return s;
  }

  uint64_t bytes_written() const { return bytes_written_.load(); }

 private:
  class CountingFile : public WritableFile {
   public:
    CountingFile(WritableFile* f, std::atomic<uint64_t>* counter)
        : file_(f), counter_(counter) {}
    ~CountingFile() override { delete file_; }
    Status Append(const Slice& data) override {
      counter_->fetch_add(data.size(), std::memory_order_relaxed);
      return file_->Append(data);
    }
    Status Close() override { return file_->Close(); }
    Status Flush() override { return file_->Flush(); }
    Status Sync() override { return file_->Sync(); }

   private:
    WritableFile* file_;
    std::atomic<uint64_t>* counter_;
  };

  std::atomic<uint64_t> bytes_written_{0};
};

// ------------------------------------------------------------------- data

// Values drawn from a pool of pseudo-random text that deflate compresses to
// about flags.compression_ratio of its size. Each value is a random run of
// printable characters repeated to the value length; the run length is
// chosen by measuring raw deflate over 4 KiB pieces of the pool, so that the
// ratio holds for the compressor the tables use rather than by assumption.
class ValueGenerator {
 public:
  ValueGenerator() {
    const int len = flags.value_size > 0 ? flags.value_size : 1;
    // Binary search for the shortest run that reaches the target ratio.
    int lo = 1, hi = len;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (Ratio(Build(len, mid, 256 * 1024)) < flags.compression_ratio) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    data_ = Build(len, lo, 1048576);
  }

  Slice Generate(size_t len) {
    if (pos_ + len > data_.size()) pos_ = 0;
    pos_ += len;
    return Slice(data_.data() + pos_ - len, len);
  }

  // Compressed size / size of the pool, through raw deflate in 4 KiB pieces.
  double ratio() const { return Ratio(data_); }

 private:
  static std::string Build(int len, int run, size_t total) {
    std::mt19937 rnd(301);
    std::string data;
    std::string piece;
    while (data.size() < total) {
      piece.clear();
      for (int i = 0; i < run; i++) {
        piece.push_back(static_cast<char>(' ' + rnd() % 95));
      }
      std::string value;
      while (value.size() < static_cast<size_t>(len)) value.append(piece);
      value.resize(len);
      data.append(value);
    }
    return data;
  }

  static double Ratio(const std::string& data) {
    ZlibCompressorRaw raw;
    size_t compressed = 0;
    std::string out;
    for (size_t i = 0; i < data.size(); i += 4096) {
      out.clear();
      const size_t n = std::min<size_t>(4096, data.size() - i);
      if (!raw.TryCompress(data.data() + i, n, out)) return 1.0;
      compressed += out.size();
    }
    return data.empty() ? 1.0
                        : static_cast<double>(compressed) /
                              static_cast<double>(data.size());
  }

  std::string data_;
  size_t pos_ = 0;
};

// k in decimal, zero-padded to flags.key_size digits (the high digits are
// dropped if it has more), then a NUL. Formatted by hand: the harness must
// not cost a noticeable share of a sub-microsecond operation.
void MakeKey(int64_t k, char* buf) {
  uint64_t v = static_cast<uint64_t>(k);
  for (int i = flags.key_size - 1; i >= 0; i--) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  buf[flags.key_size] = '\0';
}

// A missing key: same length, sorts between present ones.
void MakeMissingKey(int64_t k, char* buf) {
  MakeKey(k, buf);
  buf[flags.key_size - 1] = '.';
}

// Peak resident set of the process in KiB; 0 where it is not known.
uint64_t PeakMemoryKiB() {
#if defined(__linux__)
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t kib = 0;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) {
      kib = std::strtoull(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib;
#else
  return 0;
#endif
}

// ---------------------------------------------------------------- results

// One cache line each: the reader threads update theirs on every operation,
// and two results sharing a line would make the threads wait on each other.
struct alignas(64) ThreadResult {
  int64_t ops = 0;
  int64_t bytes = 0;
  int64_t found = 0;
  double micros = 0;
};

// Operations shared out among the threads of a workload, a chunk at a time.
class WorkCount {
 public:
  explicit WorkCount(int64_t total) : total_(total) {}

  WorkCount(const WorkCount&) = delete;
  WorkCount& operator=(const WorkCount&) = delete;

  // How many operations the caller takes next (at most chunk); 0 when all
  // are taken.
  int64_t Take(int64_t chunk) {
    const int64_t start = next_.fetch_add(chunk, std::memory_order_relaxed);
    if (start >= total_) return 0;
    return std::min(chunk, total_ - start);
  }

 private:
  const int64_t total_;
  // On a line of its own: the readers' results sit next to it.
  alignas(64) std::atomic<int64_t> next_{0};
};

// Small enough that the threads end within about a millisecond of each
// other, large enough that taking a chunk costs nothing against its reads.
constexpr int64_t kReadChunk = 512;

void Report(const char* name, const std::vector<ThreadResult>& results,
            double wall_micros, const std::string& extra = "") {
  int64_t ops = 0, bytes = 0, found = 0;
  double thread_micros = 0;
  for (const ThreadResult& r : results) {
    ops += r.ops;
    bytes += r.bytes;
    found += r.found;
    thread_micros += r.micros;
  }
  // A workload that did nothing (--reads=0, --sync_num=0) shows 0 ops and
  // zero rates rather than one made-up operation.
  if (wall_micros < 1) wall_micros = 1;
  const double micros_per_op = ops > 0 ? thread_micros / ops : 0.0;
  const double ops_per_sec = ops / (wall_micros * 1e-6);
  const double mb_per_sec = (bytes / 1048576.0) / (wall_micros * 1e-6);
  std::printf("%-14s : %11.3f micros/op; %12.0f ops/s; %8.1f MB/s; %" PRId64
              " ops%s\n",
              name, micros_per_op, ops_per_sec, mb_per_sec, ops,
              extra.c_str());
  std::fflush(stdout);
}

// ------------------------------------------------------------- benchmark

class Benchmark {
 public:
  Benchmark()
      : env_(Env::Default()),
        cache_(flags.cache_size >= 0 ? NewLRUCache(flags.cache_size)
                                     : nullptr),
        filter_(flags.bloom_bits >= 0 ? NewBloomFilterPolicy(flags.bloom_bits)
                                      : nullptr) {
    if (flags.db.empty()) {
      std::string dir;
      env_.GetTestDirectory(&dir);
      flags.db = dir + "/db_bench";
    }
  }

  ~Benchmark() {
    delete db_;
    delete cache_;
    delete filter_;
  }

  void Run() {
    ParseWorkloads();
    PrintHeader();
    if (flags.use_existing_db) {
      Open();  // Fails unless the database exists.
      // What opening wrote (the log of an earlier run made a table) comes
      // from user bytes of that run, not of this one.
      recovery_bytes_ = env_.bytes_written();
      RunBaselines();
    } else {
      Check(DestroyDB(flags.db, Options()), "destroy");
      RunBaselines();
      Open();
    }

    for (const Workload& w : workloads_) {
      label_ = w.label;
      threads_ = w.threads;
      RunOne(w.name);
    }

    std::string stats;
    if (db_->GetProperty("orvane.stats", &stats)) {
      std::printf("\n%s\n", stats.c_str());
    }
    const uint64_t written = env_.bytes_written() - recovery_bytes_;
    char amplification[32] = "n/a";  // No user bytes: no ratio, not 0.
    if (user_bytes_ > 0) {
      std::snprintf(
          amplification, sizeof(amplification), "%.2f",
          static_cast<double>(written) / static_cast<double>(user_bytes_));
    }
    std::printf("write_amplification : %s (%" PRIu64
                " bytes written to files / %" PRIu64 " user bytes)",
                amplification, written, user_bytes_);
    if (recovery_bytes_ > 0) {
      std::printf("; %" PRIu64 " bytes written by the recovery at open",
                  recovery_bytes_);
    }
    std::printf("\n");
    std::printf("database_size       : %" PRIu64 " bytes\n", DatabaseSize());
    std::printf("peak_memory         : %" PRIu64 " KiB\n", PeakMemoryKiB());
  }

 private:
  void PrintHeader() {
    std::printf("Keys:        %d bytes each\n", flags.key_size);
    std::printf("Values:      %d bytes each (%.0f%% after raw deflate)\n",
                flags.value_size, gen_.ratio() * 100);
    std::printf("Entries:     %" PRId64 "\n", flags.num);
    std::printf("Compression: %s\n", flags.compression.c_str());
    std::printf("Block cache: %" PRId64 " bytes\n", flags.cache_size);
    std::printf("Bloom bits:  %d\n", flags.bloom_bits);
    std::printf("Memtable:    %" PRId64 " bytes\n", flags.memtable_budget);
    std::printf("Threads:     %d\n", flags.threads);
    std::printf("Directory:   %s\n", flags.db.c_str());
    std::printf("------------------------------------------------\n");
  }

  void Open() {
    Options options;
    options.env = &env_;
    options.create_if_missing = !flags.use_existing_db;
    options.block_cache = cache_;
    options.filter_policy = filter_;
    options.memtable_budget = flags.memtable_budget;
    options.table_file_size_target = flags.table_file_size;
    options.block_size = flags.block_size;
    if (flags.compression == "raw") {
      options.compressors[0] = &raw_;
      options.compressors[1] = &zlib_;
    } else if (flags.compression == "zlib") {
      options.compressors[0] = &zlib_;
      options.compressors[1] = &raw_;
    }
    Status s = DB::Open(options, flags.db, &db_);
    if (!s.ok()) {
      std::fprintf(stderr, "db_bench: open %s: %s\n", flags.db.c_str(),
                   s.ToString().c_str());
      std::exit(1);
    }
  }

  uint64_t DatabaseSize() {
    std::vector<std::string> children;
    uint64_t total = 0;
    if (!env_.GetChildren(flags.db, &children).ok()) return 0;
    for (const std::string& c : children) {
      uint64_t size;
      if (env_.GetFileSize(flags.db + "/" + c, &size).ok()) total += size;
    }
    return total;
  }

  // The floors and ceilings of the machine, through the same environment.
  void RunBaselines() {
    env_.CreateDir(flags.db);
    const std::string fname = flags.db + "/baseline.tmp";

    {
      WritableFile* file;
      Check(env_.target()->NewWritableFile(fname, &file), "baseline open");
      std::vector<ThreadResult> r(1);
      r[0].micros = SyncLoop(file, flags.sync_num);
      r[0].ops = flags.sync_num;
      r[0].bytes = flags.sync_num * 100;
      Check(file->Close(), "baseline close");
      delete file;
      Report("baseline_sync", r, r[0].micros);
    }

    {
      WritableFile* file;
      Check(env_.target()->NewWritableFile(fname, &file), "baseline open");
      const int64_t entry = flags.key_size + flags.value_size;
      std::string chunk(static_cast<size_t>(entry) * 1000, 'y');
      std::vector<ThreadResult> r(1);
      const uint64_t start = env_.NowMicros();
      for (int64_t done = 0; done < flags.num; done += 1000) {
        const int64_t count = std::min<int64_t>(1000, flags.num - done);
        Check(file->Append(Slice(chunk.data(), count * entry)),
              "baseline append");
      }
      Check(file->Sync(), "baseline sync");
      r[0].micros = env_.NowMicros() - start;
      r[0].ops = flags.num;
      r[0].bytes = flags.num * entry;
      Check(file->Close(), "baseline close");
      delete file;
      Report("baseline_write", r, r[0].micros);
    }
    env_.target()->DeleteFile(fname);

    int max_threads = 1;
    for (const Workload& w : workloads_) {
      max_threads = std::max(max_threads, w.threads);
    }
    if (max_threads > 1) {
      MemoryBaseline(1, "baseline_mem");
      const std::string label = "baseline_mem:" + std::to_string(max_threads);
      MemoryBaseline(max_threads, label.c_str());
      ForgetMemoryPeak();
    }
  }

  // Reads cache lines at random places of a 128 MiB buffer, larger than the
  // processor caches, in the given number of threads at once. Each step
  // makes eight reads that do not depend on each other, so a thread has
  // several misses under way, as a lookup has when its probes are
  // independent. One op is one read of 64 bytes.
  void MemoryBaseline(int threads, const char* name) {
    constexpr size_t kBytes = size_t{128} << 20;
    constexpr size_t kLines = kBytes / 64;
    constexpr int64_t kReadsPerThread = 1 << 22;
    std::vector<uint64_t> buffer(kBytes / sizeof(uint64_t), 1);
    std::atomic<uint64_t> sink{0};
    std::vector<ThreadResult> results;
    WorkCount work(kReadsPerThread * threads);
    const double wall =
        RunThreads(threads, &results, [&](int t, ThreadResult* r) {
          std::mt19937_64 rnd(3000 + t);
          uint64_t sum = 0;
          // Chunks of whole steps of eight reads.
          while (const int64_t n = work.Take(kReadChunk * 8)) {
            for (int64_t i = 0; i < n; i += 8) {
              for (int j = 0; j < 8; j++) {
                sum += buffer[(rnd() % kLines) * (64 / sizeof(uint64_t))];
              }
            }
            r->ops += n;
            r->bytes += n * 64;
          }
          sink.fetch_add(sum);  // keeps the reads
        });
    Report(name, results, wall);
  }

  // The memory baseline's buffer is gone; let the peak resident set that is
  // printed at the end be the database's alone. Where the peak cannot be
  // reset it may include the buffer.
  static void ForgetMemoryPeak() {
#if defined(__linux__)
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return;
    std::fputs("5", f);  // resets the peak to the current resident set
    std::fclose(f);
#endif
  }

  // Appends and syncs n 100-byte records; returns the microseconds taken.
  uint64_t SyncLoop(WritableFile* file, int64_t n) {
    char record[100];
    std::memset(record, 'x', sizeof(record));
    const uint64_t start = env_.NowMicros();
    for (int64_t i = 0; i < n; i++) {
      Check(file->Append(Slice(record, sizeof(record))), "baseline append");
      Check(file->Sync(), "baseline sync");
    }
    return env_.NowMicros() - start;
  }

  static void Check(const Status& s, const char* what) {
    if (!s.ok()) {
      std::fprintf(stderr, "db_bench: %s: %s\n", what, s.ToString().c_str());
      std::exit(1);
    }
  }

  // Closes the database, removes it and opens an empty one.
  void OpenFresh() {
    delete db_;
    db_ = nullptr;
    Check(DestroyDB(flags.db, Options()), "destroy");
    fresh_user_bytes_ = 0;
    Open();
  }

  struct Workload {
    std::string label;  // As given, e.g. "readrandom:8".
    std::string name;   // Without the thread count.
    int threads;
  };

  // Splits --benchmarks and checks every entry before anything runs.
  void ParseWorkloads() {
    static const char* const kKnown[] = {
        "fillseq",    "fillrandom",  "overwrite", "fillsync",   "fillbatch",
        "readrandom", "readmissing", "readhot",   "readseq",    "readreverse",
        "seekrandom", "deleterandom", "compact"};
    static const char* const kReads[] = {"readrandom", "readmissing",
                                         "readhot",    "readseq",
                                         "readreverse", "seekrandom"};
    const std::string& list = flags.benchmarks;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      Workload w;
      w.label = list.substr(start, end - start);
      start = end + 1;
      if (w.label.empty()) continue;
      w.name = w.label;
      w.threads = flags.threads;
      const size_t colon = w.label.find(':');
      if (colon != std::string::npos) {
        w.name.resize(colon);
        const std::string count = w.label.substr(colon + 1);
        char* endp = nullptr;
        const long n = std::strtol(count.c_str(), &endp, 10);
        if (count.empty() || *endp != '\0' || n < 1 || n > 1024) {
          std::fprintf(stderr, "db_bench: bad thread count in '%s'\n",
                       w.label.c_str());
          std::exit(2);
        }
        w.threads = static_cast<int>(n);
        if (std::find_if(std::begin(kReads), std::end(kReads),
                         [&](const char* r) { return w.name == r; }) ==
            std::end(kReads)) {
          std::fprintf(stderr,
                       "db_bench: '%s': only reads take a thread count\n",
                       w.label.c_str());
          std::exit(2);
        }
      }
      if (std::find_if(std::begin(kKnown), std::end(kKnown),
                       [&](const char* k) { return w.name == k; }) ==
          std::end(kKnown)) {
        std::fprintf(stderr, "db_bench: unknown benchmark '%s'\n",
                     w.name.c_str());
        std::exit(2);
      }
      workloads_.push_back(w);
    }
  }

  void RunOne(const std::string& name) {
    const bool fresh = name == "fillseq" || name == "fillrandom" ||
                       name == "fillsync" || name == "fillbatch";
    if (fresh) {
      if (flags.use_existing_db) {
        std::fprintf(stderr, "db_bench: %s skipped: --use_existing_db\n",
                     name.c_str());
        return;
      }
      OpenFresh();
    }
    if (name == "fillseq") {
      Fill(name, flags.num, /*random=*/false, 1, /*sync=*/false);
    } else if (name == "fillrandom") {
      Fill(name, flags.num, true, 1, false);
    } else if (name == "overwrite") {
      Fill(name, flags.num, true, 1, false);
    } else if (name == "fillsync") {
      Fill(name, flags.sync_num, true, 1, true);
    } else if (name == "fillbatch") {
      Fill(name, flags.num, true, 1000, false);
    } else if (name == "readrandom") {
      Parallel(name, &Benchmark::ReadRandom);
    } else if (name == "readmissing") {
      Parallel(name, &Benchmark::ReadMissing);
    } else if (name == "readhot") {
      Parallel(name, &Benchmark::ReadHot);
    } else if (name == "readseq") {
      Parallel(name, &Benchmark::ReadSequential);
    } else if (name == "readreverse") {
      Parallel(name, &Benchmark::ReadReverse);
    } else if (name == "seekrandom") {
      Parallel(name, &Benchmark::SeekRandom);
    } else if (name == "deleterandom") {
      DeleteRandom(name);
    } else if (name == "compact") {
      Compact(name);
    } else {
      std::fprintf(stderr, "db_bench: unknown benchmark '%s'\n", name.c_str());
      std::exit(2);
    }
  }

  // Writes are measured in one thread: the writer queue serialises them.
  // --threads and "workload:N" apply to the reads only.
  //
  // Synced fills interleave the sync baseline with the writes, a chunk of
  // each in turn, because the cost of a sync on a shared disk drifts by a
  // factor of two within seconds: the ratio printed compares the two under
  // the same conditions. The baseline's time is not part of the fill's.
  void Fill(const std::string& name, int64_t n, bool random, int batch_size,
            bool sync) {
    WriteOptions write_options;
    write_options.sync = sync;
    std::mt19937_64 rnd(1000 + name.size());
    std::vector<ThreadResult> r(1);
    WriteBatch batch;
    std::vector<char> key(flags.key_size + 1);
    constexpr int64_t kSyncChunk = 100;
    WritableFile* baseline = nullptr;
    const std::string baseline_name = flags.db + "/baseline.tmp";
    uint64_t baseline_micros = 0;
    int64_t baseline_ops = 0;
    if (sync) {
      Check(env_.target()->NewWritableFile(baseline_name, &baseline),
            "baseline open");
    }
    uint64_t fill_micros = 0;
    uint64_t chunk_start = env_.NowMicros();
    for (int64_t i = 0; i < n; i += batch_size) {
      if (sync && i > 0 && i % kSyncChunk == 0) {
        const uint64_t now = env_.NowMicros();
        fill_micros += now - chunk_start;
        baseline_micros += SyncLoop(baseline, kSyncChunk);
        baseline_ops += kSyncChunk;
        chunk_start = env_.NowMicros();
      }
      batch.Clear();
      for (int j = 0; j < batch_size && i + j < n; j++) {
        const int64_t k = random ? static_cast<int64_t>(rnd() % flags.num)
                                 : i + j;
        MakeKey(k, key.data());
        Slice value = gen_.Generate(flags.value_size);
        batch.Put(Slice(key.data(), flags.key_size), value);
        r[0].bytes += flags.key_size + flags.value_size;
        r[0].ops++;
      }
      Check(db_->Write(write_options, &batch), "write");
    }
    fill_micros += env_.NowMicros() - chunk_start;
    r[0].micros = fill_micros;
    user_bytes_ += r[0].bytes;
    fresh_user_bytes_ += r[0].bytes;
    std::string extra;
    if (sync) {
      if (baseline_ops == 0) {  // A fill shorter than one chunk.
        baseline_micros = SyncLoop(baseline, kSyncChunk);
        baseline_ops = kSyncChunk;
      }
      Check(baseline->Close(), "baseline close");
      delete baseline;
      env_.target()->DeleteFile(baseline_name);
      const double base = static_cast<double>(baseline_micros) / baseline_ops;
      char buf[128];
      if (r[0].ops > 0 && base > 0) {
        std::snprintf(buf, sizeof(buf),
                      " (%.2f x baseline_sync of %.3f micros/op, interleaved)",
                      (r[0].micros / r[0].ops) / base, base);
      } else {  // No ratio to give: not "0.00 x", which reads as a result.
        std::snprintf(buf, sizeof(buf),
                      " (no synced writes; baseline_sync of %.3f micros/op)",
                      base);
      }
      extra = buf;
    }
    Report(name.c_str(), r, r[0].micros, extra);
  }

  void DeleteRandom(const std::string& name) {
    WriteOptions write_options;
    std::mt19937_64 rnd(77);
    std::vector<ThreadResult> r(1);
    std::vector<char> key(flags.key_size + 1);
    const uint64_t start = env_.NowMicros();
    for (int64_t i = 0; i < flags.num; i++) {
      MakeKey(static_cast<int64_t>(rnd() % flags.num), key.data());
      Check(db_->Delete(write_options, Slice(key.data(), flags.key_size)),
            "delete");
      r[0].ops++;
      r[0].bytes += flags.key_size;
    }
    r[0].micros = env_.NowMicros() - start;
    user_bytes_ += r[0].bytes;
    fresh_user_bytes_ += r[0].bytes;
    Report(name.c_str(), r, r[0].micros);
  }

  void Compact(const std::string& name) {
    std::vector<ThreadResult> r(1);
    const uint64_t start = env_.NowMicros();
    db_->CompactRange(nullptr, nullptr);
    r[0].micros = env_.NowMicros() - start;
    r[0].ops = 1;
    // The size against the user data the database holds (a scan, outside
    // the timing) and against all the user bytes written into it.
    const uint64_t size = DatabaseSize();
    uint64_t live = 0;
    {
      std::unique_ptr<Iterator> it(db_->NewIterator(ReadOptions()));
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        live += it->key().size() + it->value().size();
      }
      Check(it->status(), "compact scan");
    }
    char buf[200];
    std::snprintf(buf, sizeof(buf),
                  " (database %" PRIu64 " bytes: %.1f%% of %" PRIu64
                  " live user bytes, %.1f%% of %" PRIu64
                  " user bytes written since it was empty)",
                  size, live > 0 ? 100.0 * size / live : 0.0, live,
                  fresh_user_bytes_ > 0 ? 100.0 * size / fresh_user_bytes_ : 0.0,
                  fresh_user_bytes_);
    Report(name.c_str(), r, r[0].micros, buf);
  }

  using ReadFn = void (Benchmark::*)(int thread, ThreadResult* result);

  // Runs body(t, &results[t]) in threads t = 0 .. n-1, started together;
  // sets each result's micros and returns the wall time of all of them.
  template <typename Body>
  double RunThreads(int n, std::vector<ThreadResult>* results, Body body) {
    results->assign(n, ThreadResult());
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int t = 0; t < n; t++) {
      threads.emplace_back([&, t] {
        ThreadResult* r = &(*results)[t];
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        const uint64_t start = env_.NowMicros();
        body(t, r);
        r->micros = env_.NowMicros() - start;
      });
    }
    while (ready.load() < n) std::this_thread::yield();
    const uint64_t start = env_.NowMicros();
    go.store(true);
    for (std::thread& t : threads) t.join();
    return env_.NowMicros() - start;
  }

  void Parallel(const std::string& name, ReadFn fn) {
    std::vector<ThreadResult> results;
    WorkCount work(flags.reads);
    work_ = &work;
    const double wall = RunThreads(
        threads_, &results,
        [this, fn](int t, ThreadResult* r) { (this->*fn)(t, r); });
    work_ = nullptr;
    int64_t found = 0, ops = 0;
    for (const ThreadResult& r : results) {
      found += r.found;
      ops += r.ops;
    }
    char buf[64];
    std::snprintf(buf, sizeof(buf), " (%" PRId64 " of %" PRId64 " found)",
                  found, ops);
    Report(label_.c_str(), results, wall, buf);
  }

  void ReadRandom(int thread, ThreadResult* r) {
    ReadKeys(thread, r, flags.num, false);
  }
  void ReadHot(int thread, ThreadResult* r) {
    int64_t range = flags.num / 100;
    if (range < 1) range = 1;
    ReadKeys(thread, r, range, false);
  }
  void ReadMissing(int thread, ThreadResult* r) {
    ReadKeys(thread, r, flags.num, true);
  }

  void ReadKeys(int thread, ThreadResult* r, int64_t range, bool missing) {
    ReadOptions options;
    std::mt19937_64 rnd(1000 + thread);
    std::string value;
    std::vector<char> key(flags.key_size + 1);
    while (const int64_t n = work_->Take(kReadChunk)) {
      for (int64_t i = 0; i < n; i++) {
        const int64_t k = static_cast<int64_t>(rnd() % range);
        if (missing) {
          MakeMissingKey(k, key.data());
        } else {
          MakeKey(k, key.data());
        }
        Status s = db_->Get(options, Slice(key.data(), flags.key_size), &value);
        if (s.ok()) {
          r->found++;
          r->bytes += flags.key_size + value.size();
        } else if (!s.IsNotFound()) {
          Check(s, "get");
        }
        r->ops++;
      }
    }
  }

  void SeekRandom(int thread, ThreadResult* r) {
    ReadOptions options;
    std::mt19937_64 rnd(2000 + thread);
    std::vector<char> key(flags.key_size + 1);
    std::unique_ptr<Iterator> it(db_->NewIterator(options));
    while (const int64_t n = work_->Take(kReadChunk)) {
      for (int64_t i = 0; i < n; i++) {
        MakeKey(static_cast<int64_t>(rnd() % flags.num), key.data());
        Slice k(key.data(), flags.key_size);
        it->Seek(k);
        if (it->Valid() && it->key() == k) r->found++;
        r->ops++;
      }
    }
    Check(it->status(), "seek");
  }

  void ReadSequential(int thread, ThreadResult* r) {
    ReadOptions options;
    std::unique_ptr<Iterator> it(db_->NewIterator(options));
    int64_t i = 0;
    for (it->SeekToFirst(); i < flags.reads && it->Valid(); it->Next()) {
      r->bytes += it->key().size() + it->value().size();
      r->ops++;
      r->found++;
      i++;
    }
    Check(it->status(), "readseq");
  }

  void ReadReverse(int thread, ThreadResult* r) {
    ReadOptions options;
    std::unique_ptr<Iterator> it(db_->NewIterator(options));
    int64_t i = 0;
    for (it->SeekToLast(); i < flags.reads && it->Valid(); it->Prev()) {
      r->bytes += it->key().size() + it->value().size();
      r->ops++;
      r->found++;
      i++;
    }
    Check(it->status(), "readreverse");
  }

  CountingEnv env_;
  ValueGenerator gen_;
  Cache* cache_;
  const FilterPolicy* filter_;
  ZlibCompressorRaw raw_;
  ZlibCompressor zlib_;
  DB* db_ = nullptr;
  uint64_t user_bytes_ = 0;        // Since the start of the run.
  uint64_t recovery_bytes_ = 0;    // Written by opening an existing database.
  uint64_t fresh_user_bytes_ = 0;  // Since the database was last emptied.
  std::vector<Workload> workloads_;
  int threads_ = 1;    // Threads of the current workload.
  // Operations left to the threads of the current point-read workload.
  WorkCount* work_ = nullptr;
  std::string label_;  // Name of the current workload as given.
};

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  orvane::ParseFlags(argc, argv);
  orvane::Benchmark benchmark;
  benchmark.Run();
  return 0;
}
