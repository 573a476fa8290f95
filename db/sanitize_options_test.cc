/*
 * Checks how SanitizeOptions turns a caller's Options into the ones a database runs with, and pins
 * the defaults of the option records themselves. The fixture tests share a base record that
 * already has an environment, a log and a cache; each copies it, changes a few fields and passes
 * it through Run. Run also takes ownership of whatever log or cache was created on the way, so
 * tests can use the returned raw pointers without deleting them. The last test needs no fixture
 * and looks only at default-constructed records.
 */
#include "db/sanitize_options.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/dbformat.h"
#include "db/filename.h"
#include "orvane/cache.h"
#include "orvane/comparator.h"
#include "orvane/env.h"
#include "orvane/filter_policy.h"
#include "util/hash.h"
#include "util/testutil_env.h"

namespace orvane {
namespace {

class SanitizeOptionsTest : public ::testing::Test {
 protected:
  // The order of the member declarations matters here: ipolicy_ is built from bloom_.get(), so
  // bloom_ has to be declared, and thus constructed, before it.
  SanitizeOptionsTest()
      : icmp_(BytewiseComparator()),
        bloom_(NewBloomFilterPolicy(10)),
        ipolicy_(bloom_.get()),
        caller_cache_(NewLRUCache(1000)) {
    // With a log and a cache supplied, sanitizing creates neither; a test that wants one created
    // sets that pointer to null in its copy.
    base_.env = &env_;
    base_.info_log = &caller_log_;
    base_.block_cache = caller_cache_.get();
  }

  // Sanitizes and frees what sanitizing created.
  Options Run(const Options& src) {
    Options r = SanitizeOptions("/db", &icmp_, &ipolicy_, src);
    // A pointer that differs from the caller's was created by SanitizeOptions and is owned here.
    // The caller's own log is a plain member and must never enter this list, or it would be
    // deleted.
    if (r.info_log != src.info_log) made_logs_.emplace_back(r.info_log);
    if (r.block_cache != src.block_cache) made_caches_.emplace_back(r.block_cache);
    return r;
  }

  class NullLogger : public Logger {
    void Logv(const char*, std::va_list) override {}
  };

  test::MemEnv env_;
  InternalKeyComparator icmp_;
  std::unique_ptr<const FilterPolicy> bloom_;
  InternalFilterPolicy ipolicy_;
  NullLogger caller_log_;
  std::unique_ptr<Cache> caller_cache_;
  Options base_;
  // Declared after env_, so created loggers are destroyed before the environment that made them.
  std::vector<std::unique_ptr<Logger>> made_logs_;
  std::vector<std::unique_ptr<Cache>> made_caches_;
};

TEST_F(SanitizeOptionsTest, ClampsSizes) {
  struct Case {
    const char* field;
    uint64_t in;
    uint64_t out;
  } cases[] = {
      {"open_file_limit", 10, 74},
      {"open_file_limit", 73, 74},
      {"open_file_limit", 74, 74},
      {"open_file_limit", 1000, 1000},
      {"open_file_limit", 50000, 50000},
      {"open_file_limit", 50001, 50000},
      {"memtable_budget", 0, 65536},
      {"memtable_budget", 65535, 65536},
      {"memtable_budget", 4 << 20, 4 << 20},
      {"memtable_budget", (1ull << 30) + 1, 1ull << 30},
      {"memtable_budget", ~0ull, 1ull << 30},
      {"table_file_size_target", 0, 1 << 20},
      {"table_file_size_target", 2 << 20, 2 << 20},
      {"table_file_size_target", 4ull << 30, 1ull << 30},
      {"block_size", 100, 1024},
      {"block_size", 1024, 1024},
      {"block_size", 4096, 4096},
      {"block_size", 8 << 20, 4 << 20},
      {"block_size", 1ull << 40, 4 << 20},
      {"block_restart_interval", 16, 16},
      {"block_restart_interval", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.in));
    Options src = base_;
    // A std::string makes the comparisons below compare text; two const char* would compare
    // addresses.
    const std::string f = c.field;
    if (f == "open_file_limit") src.open_file_limit = static_cast<int>(c.in);
    if (f == "memtable_budget") src.memtable_budget = c.in;
    if (f == "table_file_size_target") src.table_file_size_target = c.in;
    if (f == "block_size") src.block_size = c.in;
    if (f == "block_restart_interval") {
      src.block_restart_interval = static_cast<int>(c.in);
    }
    Options r = Run(src);
    uint64_t got = 0;
    // A negative result would convert to a huge unsigned value and so fail the comparison.
    if (f == "open_file_limit") got = static_cast<uint64_t>(r.open_file_limit);
    if (f == "memtable_budget") got = r.memtable_budget;
    if (f == "table_file_size_target") got = r.table_file_size_target;
    if (f == "block_size") got = r.block_size;
    if (f == "block_restart_interval") {
      got = static_cast<uint64_t>(r.block_restart_interval);
    }
    EXPECT_EQ(c.out, got);
  }
  // Values a signed field can take but no range allows.
  Options src = base_;
  // The limits for this field are ints, so -5 is compared as signed and rises to 74. Compared as
  // unsigned it would look enormous and end at 50000 instead.
  src.open_file_limit = -5;
  src.block_restart_interval = 0;
  Options r = Run(src);
  EXPECT_EQ(74, r.open_file_limit);
  EXPECT_EQ(1, r.block_restart_interval);
  src.block_restart_interval = -3;
  EXPECT_EQ(1, Run(src).block_restart_interval);
}

TEST_F(SanitizeOptionsTest, SubstitutesWrappersAndKeepsTheRest) {
  Options src = base_;
  // The base record has no filter policy, and the wrapper is substituted only when the caller set
  // one.
  src.filter_policy = bloom_.get();
  src.create_if_missing = true;
  src.strict_checks = true;
  src.reuse_log_files = true;
  Options r = Run(src);
  EXPECT_EQ(&icmp_, r.comparator);
  EXPECT_EQ(&ipolicy_, r.filter_policy);
  EXPECT_EQ(&env_, r.env);
  EXPECT_EQ(&caller_log_, r.info_log);
  EXPECT_EQ(caller_cache_.get(), r.block_cache);
  EXPECT_TRUE(r.create_if_missing);
  EXPECT_TRUE(r.strict_checks);
  EXPECT_TRUE(r.reuse_log_files);
  // The caller's record is not touched.
  EXPECT_EQ(BytewiseComparator(), src.comparator);
  EXPECT_EQ(bloom_.get(), src.filter_policy);

  // Without a caller's policy the result must stay null, even though a wrapper is still passed in.
  src.filter_policy = nullptr;
  EXPECT_EQ(nullptr, Run(src).filter_policy);
  // No file was touched while the caller supplied a log.
  EXPECT_FALSE(env_.FileExists(InfoLogFileName("/db")));
}

TEST_F(SanitizeOptionsTest, CreatesInfoLogAndBlockCache) {
  Options src = base_;
  src.info_log = nullptr;
  src.block_cache = nullptr;

  Options r = Run(src);
  ASSERT_NE(nullptr, r.info_log);
  ASSERT_NE(nullptr, r.block_cache);
  EXPECT_TRUE(env_.FileExists(InfoLogFileName("/db")));
  // On the first open there is no earlier log to rename, and that failed rename must not prevent
  // the new log.
  EXPECT_FALSE(env_.FileExists(OldInfoLogFileName("/db")));
  Log(r.info_log, "first open");
  // This deletes the logger, so r.info_log dangles from here on. r.block_cache stays valid because
  // made_caches_ is left alone; it is used further down.
  made_logs_.clear();  // close the first log

  // The next open moves the log aside and starts a fresh one.
  Options r2 = Run(src);
  ASSERT_NE(nullptr, r2.info_log);
  Log(r2.info_log, "second open");
  made_logs_.clear();
  std::string old_log, new_log;
  ASSERT_TRUE(ReadFileToString(&env_, OldInfoLogFileName("/db"), &old_log).ok());
  ASSERT_TRUE(ReadFileToString(&env_, InfoLogFileName("/db"), &new_log).ok());
  EXPECT_NE(std::string::npos, old_log.find("first open"));
  EXPECT_EQ(std::string::npos, new_log.find("first open"));
  EXPECT_NE(std::string::npos, new_log.find("second open"));

  // The made cache holds 8 MiB: 512 KiB per shard. Two keys of one shard
  // fit together exactly; one more unit evicts the older.
  std::string a = "a", b;
  for (int i = 0; b.empty(); i++) {
    std::string k = "k" + std::to_string(i);
    // The top four hash bits pick one of 16 shards, and 8 MiB / 16 gives the 512 KiB each. Sharing
    // a shard makes both keys compete for the same capacity.
    if ((Hash(k.data(), k.size(), 0) >> 28) == (Hash("a", 1, 0) >> 28)) b = k;
  }
  Cache* cache = r.block_cache;
  auto noop = [](const Slice&, void*) {};
  // Releasing the handle at once leaves the entry unpinned, so it can be evicted later.
  cache->Release(cache->Insert(a, nullptr, 256 << 10, noop));
  cache->Release(cache->Insert(b, nullptr, 256 << 10, noop));
  EXPECT_EQ(512u << 10, cache->TotalCharge());
  // Reinserting b replaces its old entry. Keeping a as well would need 262144 + 262145 = 524289
  // units, one above the shard's 524288, so a has to go and only 262145 remain.
  cache->Release(cache->Insert(b, nullptr, (256 << 10) + 1, noop));
  EXPECT_EQ((256u << 10) + 1, cache->TotalCharge());
  Cache::Handle* h = cache->Lookup(a);
  EXPECT_EQ(nullptr, h);
}

TEST_F(SanitizeOptionsTest, LoggerFailureLeavesNoLog) {
  test::FaultInjectionEnv faulty(&env_);
  test::FaultSpec spec;
  spec.op = test::FaultOp::kNewLogger;
  // The fault stays active, so a repeated attempt to make a logger would fail too.
  spec.persistent = true;
  faulty.InjectFault(spec);
  Options src = base_;
  src.env = &faulty;
  src.info_log = nullptr;
  Options r = Run(src);
  EXPECT_EQ(nullptr, r.info_log);
  // Losing the log must not stop the later step that creates the cache.
  EXPECT_NE(nullptr, r.block_cache);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST(OptionsDefaults, AreTheDocumentedOnes) {
  Options o;
  EXPECT_EQ(BytewiseComparator(), o.comparator);
  EXPECT_EQ(Env::Default(), o.env);
  EXPECT_FALSE(o.create_if_missing || o.error_if_exists || o.strict_checks ||
               o.reuse_log_files);
  EXPECT_EQ(nullptr, o.info_log);
  EXPECT_EQ(nullptr, o.block_cache);
  EXPECT_EQ(nullptr, o.filter_policy);
  // The size defaults here and below lie inside the ranges SanitizeOptions clamps to, so it leaves
  // them unchanged: 4 MiB, for example, is between 64 KiB and 1 GiB. A default moved outside its
  // range would be altered silently on open.
  EXPECT_EQ(4u << 20, o.memtable_budget);
  EXPECT_EQ(1000, o.open_file_limit);
  EXPECT_EQ(4096u, o.block_size);
  EXPECT_EQ(16, o.block_restart_interval);
  EXPECT_EQ(2u << 20, o.table_file_size_target);
  for (Compressor* c : o.compressors) EXPECT_EQ(nullptr, c);

  ReadOptions r;
  EXPECT_FALSE(r.verify_block_checksums);
  EXPECT_TRUE(r.cache_filled_blocks);
  EXPECT_EQ(nullptr, r.snapshot);
  EXPECT_EQ(nullptr, r.decompress_allocator);
  EXPECT_FALSE(WriteOptions().sync);
}

}  // namespace
}  // namespace orvane
