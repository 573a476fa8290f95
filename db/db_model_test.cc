// A randomized test of the database against std::map: puts, deletes,
// batches, snapshots, iterators in both directions, reopens, flushes and
// range compactions, with small memtables and tables so that data moves
// through every kind of storage. Every read must agree with the model.
//
// The seed is printed; TEST_RANDOM_SEED replays it. ORVANE_MODEL_TEST_OPS
// sets the number of operations (the default keeps the suite fast).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/db_impl.h"
#include "db/dbformat.h"
#include "db/zlib_compressor.h"
#include "orvane/comparator.h"
#include "orvane/db.h"
#include "orvane/iterator.h"
#include "orvane/write_batch.h"
#include "util/logging.h"
#include "util/testutil.h"
#include "util/testutil_env.h"

namespace orvane {
namespace {

using Model = std::map<std::string, std::string>;

struct ModelSnapshot {
  const Snapshot* snapshot;
  Model state;
};

class ModelTest : public testing::Test {
 protected:
  ModelTest() : dbname_(test::NewTempDir("db_model_test")) {}
  ~ModelTest() override {
    delete db_;
    DestroyDB(dbname_, Options());
  }

  Options MakeOptions() {
    Options options;
    options.create_if_missing = true;
    options.memtable_budget = 65536;           // the smallest allowed
    options.table_file_size_target = 1 << 20;  // the smallest allowed
    options.block_size = 1024;
    options.reuse_log_files = reuse_logs_;
    if (no_threads_) options.env = &no_thread_env_;
    if (compressed_) {
      options.compressors[0] = &raw_;
      options.compressors[1] = &zlib_;
    }
    return options;
  }

  void Open() {
    delete db_;
    db_ = nullptr;
    Status s = DB::Open(MakeOptions(), dbname_, &db_);
    ASSERT_TRUE(s.ok()) << s.ToString();
    if (split_merges_) {
      static_cast<DBImpl*>(db_)->TEST_SetMergeRanges(3, 0);
    }
  }

  std::string RandomKey() {
    // A small key space with a few longer keys, so that keys collide often.
    const int k = static_cast<int>(rnd_() % 500);
    std::string key = "key" + std::to_string(k);
    if (k % 7 == 0) key += std::string(k % 50, 'x');
    return key;
  }

  std::string RandomValue() {
    const size_t len = (rnd_() % 10 == 0) ? 2000 + rnd_() % 6000 : rnd_() % 300;
    return test::RandomString(&rnd_, len);
  }

  // Compares point reads of a few random keys and one key outside the
  // space with the model.
  void CheckGets(const ReadOptions& options, const Model& model) {
    for (int i = 0; i < 5; i++) {
      std::string key = (i == 0) ? "zzz-absent" : RandomKey();
      std::string value;
      Status s = db_->Get(options, key, &value);
      auto it = model.find(key);
      if (it == model.end()) {
        ASSERT_TRUE(s.IsNotFound()) << key << ": " << s.ToString();
      } else {
        ASSERT_TRUE(s.ok()) << key << ": " << s.ToString();
        ASSERT_EQ(it->second, value) << key;
      }
    }
  }

  // Walks an iterator in both directions and from random seeks, mixing
  // Next and Prev, and compares every position with the model.
  void CheckIterator(const ReadOptions& options, const Model& model) {
    std::unique_ptr<Iterator> iter(db_->NewIterator(options));
    if (rnd_() % 4 == 0) {
      // Full scans both ways.
      auto m = model.begin();
      for (iter->SeekToFirst(); iter->Valid(); iter->Next(), ++m) {
        ASSERT_TRUE(m != model.end()) << iter->key().ToString();
        ASSERT_EQ(m->first, iter->key().ToString());
        ASSERT_EQ(m->second, iter->value().ToString());
      }
      ASSERT_TRUE(m == model.end());
      auto r = model.rbegin();
      for (iter->SeekToLast(); iter->Valid(); iter->Prev(), ++r) {
        ASSERT_TRUE(r != model.rend());
        ASSERT_EQ(r->first, iter->key().ToString());
        ASSERT_EQ(r->second, iter->value().ToString());
      }
      ASSERT_TRUE(r == model.rend());
      ASSERT_TRUE(iter->status().ok()) << iter->status().ToString();
      return;
    }

    // A random start, then random steps.
    Model::const_iterator m;
    const int start = static_cast<int>(rnd_() % 3);
    if (start == 0) {
      std::string target = RandomKey();
      iter->Seek(target);
      m = model.lower_bound(target);
    } else if (start == 1) {
      iter->SeekToFirst();
      m = model.begin();
    } else {
      iter->SeekToLast();
      m = model.empty() ? model.end() : std::prev(model.end());
    }
    for (int step = 0; step < 20; step++) {
      if (m == model.end()) {
        ASSERT_FALSE(iter->Valid());
        break;
      }
      ASSERT_TRUE(iter->Valid()) << "expected " << m->first;
      ASSERT_EQ(m->first, iter->key().ToString());
      ASSERT_EQ(m->second, iter->value().ToString());
      if (rnd_() % 2 == 0) {
        iter->Next();
        ++m;
      } else {
        iter->Prev();
        m = (m == model.begin()) ? model.end() : std::prev(m);
      }
    }
    ASSERT_TRUE(iter->status().ok()) << iter->status().ToString();
  }

  void ReleaseAll(std::vector<ModelSnapshot>* snapshots) {
    for (ModelSnapshot& s : *snapshots) db_->ReleaseSnapshot(s.snapshot);
    snapshots->clear();
  }

  void Run(int ops) {
    Open();
    Model model;
    std::vector<ModelSnapshot> snapshots;
    for (int op = 0; op < ops; op++) {
      SCOPED_TRACE("op " + std::to_string(op));
      const int r = static_cast<int>(rnd_() % 1000);
      if (r < 450) {
        std::string k = RandomKey(), v = RandomValue();
        ASSERT_TRUE(db_->Put(WriteOptions(), k, v).ok());
        model[k] = v;
      } else if (r < 600) {
        std::string k = RandomKey();
        ASSERT_TRUE(db_->Delete(WriteOptions(), k).ok());
        model.erase(k);
      } else if (r < 680) {
        WriteBatch batch;
        const int n = 1 + static_cast<int>(rnd_() % 10);
        for (int i = 0; i < n; i++) {
          std::string k = RandomKey();
          if (rnd_() % 3 == 0) {
            batch.Delete(k);
            model.erase(k);
          } else {
            std::string v = RandomValue();
            batch.Put(k, v);
            model[k] = v;
          }
        }
        ASSERT_TRUE(db_->Write(WriteOptions(), &batch).ok());
      } else if (r < 700) {
        if (snapshots.size() < 5) {
          snapshots.push_back({db_->GetSnapshot(), model});
        } else {
          const size_t i = rnd_() % snapshots.size();
          db_->ReleaseSnapshot(snapshots[i].snapshot);
          snapshots.erase(snapshots.begin() + i);
        }
      } else if (r < 800) {
        ASSERT_NO_FATAL_FAILURE(CheckGets(ReadOptions(), model));
        if (!snapshots.empty()) {
          const ModelSnapshot& s = snapshots[rnd_() % snapshots.size()];
          ReadOptions options;
          options.snapshot = s.snapshot;
          ASSERT_NO_FATAL_FAILURE(CheckGets(options, s.state));
        }
      } else if (r < 900) {
        ReadOptions options;
        const Model* expected = &model;
        if (!snapshots.empty() && rnd_() % 2 == 0) {
          const ModelSnapshot& s = snapshots[rnd_() % snapshots.size()];
          options.snapshot = s.snapshot;
          expected = &s.state;
        }
        ASSERT_NO_FATAL_FAILURE(CheckIterator(options, *expected));
      } else if (r < 930) {
        ASSERT_TRUE(static_cast<DBImpl*>(db_)->TEST_CompactMemTable().ok());
      } else if (r < 960) {
        std::string a = RandomKey(), b = RandomKey();
        if (b < a) std::swap(a, b);
        Slice begin(a), end(b);
        const int shape = static_cast<int>(rnd_() % 3);
        db_->CompactRange(shape == 1 ? nullptr : &begin,
                          shape == 2 ? nullptr : &end);
      } else if (r < 975) {
        ReleaseAll(&snapshots);
        ASSERT_NO_FATAL_FAILURE(Open());
      } else {
        // Writes keep flowing while the background thread works.
        for (int i = 0; i < 50; i++) {
          std::string k = RandomKey(), v = RandomValue();
          ASSERT_TRUE(db_->Put(WriteOptions(), k, v).ok());
          model[k] = v;
        }
      }
    }
    ReleaseAll(&snapshots);
    // No entry may be stored twice (by two merges, or two ranges of one).
    {
      std::unique_ptr<Iterator> internal(
          static_cast<DBImpl*>(db_)->TEST_NewInternalIterator());
      const InternalKeyComparator icmp(BytewiseComparator());
      std::string previous;
      for (internal->SeekToFirst(); internal->Valid(); internal->Next()) {
        if (!previous.empty()) {
          ASSERT_LT(icmp.Compare(previous, internal->key()), 0)
              << EscapeString(internal->key());
        }
        previous = internal->key().ToString();
      }
      ASSERT_TRUE(internal->status().ok());
    }
    // Final check after a reopen and a full compaction.
    ASSERT_NO_FATAL_FAILURE(Open());
    db_->CompactRange(nullptr, nullptr);
    ReadOptions options;
    std::unique_ptr<Iterator> iter(db_->NewIterator(options));
    auto m = model.begin();
    for (iter->SeekToFirst(); iter->Valid(); iter->Next(), ++m) {
      ASSERT_TRUE(m != model.end());
      ASSERT_EQ(m->first, iter->key().ToString());
      ASSERT_EQ(m->second, iter->value().ToString());
    }
    ASSERT_TRUE(m == model.end());
  }

  // Seeds the random source and prints the seed, so that a failure replays.
  void Seed() {
    const uint32_t seed = test::RandomSeed();
    std::printf("seed %u (TEST_RANDOM_SEED replays it)\n", seed);
    rnd_.seed(seed);
  }

  int Ops(int default_ops) {
    const char* env = std::getenv("ORVANE_MODEL_TEST_OPS");
    if (env != nullptr && *env != '\0') return std::atoi(env);
    return default_ops;
  }

  std::string dbname_;
  DB* db_ = nullptr;
  bool reuse_logs_ = false;
  bool compressed_ = false;
  bool split_merges_ = false;
  bool no_threads_ = false;  // the database may start no thread of its own
  test::NoThreadEnv no_thread_env_;
  ZlibCompressorRaw raw_;
  ZlibCompressor zlib_;
  std::mt19937 rnd_;
};

TEST_F(ModelTest, AgreesWithMap) {
  Seed();
  Run(Ops(3000));
}

TEST_F(ModelTest, AgreesWithMapReusingLogs) {
  Seed();
  reuse_logs_ = true;
  Run(Ops(1500));
}

// With compressed blocks, which flushes and merges deflate on the
// compression worker's threads.
TEST_F(ModelTest, AgreesWithMapCompressed) {
  Seed();
  compressed_ = true;
  Run(Ops(3000));
}

// With every merge that can be split merged in key ranges side by side,
// without and with compression (which changes who merges the first
// range), and where no thread can be started (the background thread then
// merges the ranges one after another).
TEST_F(ModelTest, AgreesWithMapMergingInRanges) {
  Seed();
  split_merges_ = true;
  Run(Ops(3000));
  const struct {
    bool compressed, no_threads;
  } variants[] = {{true, false}, {false, true}, {true, true}};
  for (const auto& v : variants) {
    SCOPED_TRACE(std::string(v.compressed ? "compressed" : "plain") +
                 (v.no_threads ? ", no threads" : ""));
    delete db_;
    db_ = nullptr;
    ASSERT_TRUE(DestroyDB(dbname_, Options()).ok());
    compressed_ = v.compressed;
    no_threads_ = v.no_threads;
    Run(Ops(1500));
  }
}

}  // namespace
}  // namespace orvane
