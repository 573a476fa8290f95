// JNI entry points of NativeDB and NativeDBProvider that open, use, close,
// destroy and repair databases, and the option mapping they share.
//
// A database handle is the address of the DB that DB::Open returned; Java
// keeps it in NativeDB.db and passes 0 once the database is closed, which
// every entry point that needs a database refuses with
// IllegalStateException. The entry points keep no lock of their own around
// engine calls: the database serialises itself.

#include "bridge/db_jni.h"

#include <jni.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "bridge/jni_frame.h"
#include "db/zlib_compressor.h"
#include "orvane/cache.h"
#include "orvane/compressor.h"
#include "orvane/db.h"
#include "orvane/filter_policy.h"
#include "orvane/write_batch.h"

namespace orvane {

const char kClosedDbMessage[] = "NativeDB has already been closed!";

namespace {

constexpr size_t kDefaultJavaBlockCacheSize = 41943040;

// What the bridge keeps for one open database.
struct OpenDb {
  std::unique_ptr<OptionResources> resources;
  std::set<const Snapshot*> snapshots;
};

std::mutex registry_mutex;
std::map<const DB*, OpenDb>* registry = nullptr;  // guarded by registry_mutex

std::map<const DB*, OpenDb>& Registry() {
  if (registry == nullptr) registry = new std::map<const DB*, OpenDb>();
  return *registry;
}

void Register(DB* db, std::unique_ptr<OptionResources> resources) {
  std::lock_guard<std::mutex> l(registry_mutex);
  Registry()[db].resources = std::move(resources);
}

// Removes db from the registry and gives back what it held.
OpenDb Unregister(DB* db) {
  std::lock_guard<std::mutex> l(registry_mutex);
  OpenDb result;
  auto it = Registry().find(db);
  if (it != Registry().end()) {
    result = std::move(it->second);
    Registry().erase(it);
  }
  return result;
}

bool IsSnapshotOf(const DB* db, const Snapshot* snapshot) {
  std::lock_guard<std::mutex> l(registry_mutex);
  auto it = Registry().find(db);
  return it != Registry().end() && it->second.snapshots.count(snapshot) != 0;
}

// The database of a NativeDB instance, or null with IllegalStateException
// pending when it has none.
DB* DbOf(JNIEnv* env, jobject self) {
  jfieldID field = DbFieldId();
  if (field == nullptr) {
    throwISE(env, "NativeDB.init has not run");
    return nullptr;
  }
  DB* db = FromHandle<DB>(env->GetLongField(self, field));
  if (db == nullptr) throwISE(env, kClosedDbMessage);
  return db;
}

DecompressAllocator* PoolOf(JNIEnv* env, jobject self) {
  jfieldID field = DcaFieldId();
  if (field == nullptr) return nullptr;
  return FromHandle<DecompressAllocator>(env->GetLongField(self, field));
}

// Runs loadOptions. True when *options is filled, and the caller then owns
// its objects; false with an exception pending and nothing created.
bool LoadJavaOptions(JNIEnv* env, Options* options, jboolean create_if_missing,
                     jboolean error_if_exists, jboolean strict_checks,
                     jint memtable_budget, jint open_file_limit,
                     jint block_size, jint block_restart_interval, jint unused,
                     jint compression, jlong cache_size) {
  loadOptions(env, options, create_if_missing, error_if_exists, strict_checks,
              memtable_budget, open_file_limit, block_size,
              block_restart_interval, unused, compression, cache_size);
  return !env->ExceptionCheck();
}

}  // namespace

size_t BlockCacheCapacity(jlong cache_size) {
  return cache_size <= 0 ? kDefaultJavaBlockCacheSize
                         : static_cast<size_t>(cache_size);
}

void loadOptions(JNIEnv* env, Options* options, jboolean create_if_missing,
                 jboolean error_if_exists, jboolean strict_checks,
                 jint memtable_budget, jint open_file_limit, jint block_size,
                 jint block_restart_interval, jint /*unused*/,
                 jint compression, jlong cache_size) {
  options->create_if_missing = create_if_missing != JNI_FALSE;
  options->error_if_exists = error_if_exists != JNI_FALSE;
  options->strict_checks = strict_checks != JNI_FALSE;
  options->memtable_budget =
      static_cast<uint64_t>(static_cast<int64_t>(memtable_budget));
  options->open_file_limit = open_file_limit;
  options->block_size = static_cast<uint64_t>(static_cast<int64_t>(block_size));
  // The block builder needs at least one key between restart points; repair
  // builds tables with these options unsanitized.
  options->block_restart_interval =
      block_restart_interval < 1 ? 1 : block_restart_interval;

  if (compression == kCompressionZlibRaw) {
    options->compressors[0] = new ZlibCompressorRaw();
    options->compressors[1] = new ZlibCompressor();
  } else if (compression != kCompressionNone) {
    throwException(env,
                   "Invalid compression type (must be SNAPPY or ZLIB_RAW):",
                   static_cast<int>(compression));
    return;
  }
  options->filter_policy = NewBloomFilterPolicy(10);
  options->block_cache = NewLRUCache(BlockCacheCapacity(cache_size));
}

OptionResources::OptionResources(const Options& options)
    : block_cache_(options.block_cache),
      filter_policy_(options.filter_policy),
      compressors_{options.compressors[0], options.compressors[1]} {}

OptionResources::~OptionResources() {
  delete block_cache_;
  delete filter_policy_;
  delete compressors_[0];
  delete compressors_[1];
}

}  // namespace orvane

using orvane::DB;
using orvane::FromHandle;
using orvane::GuardEntry;
using orvane::JavaBytes;
using orvane::JavaPath;
using orvane::OptionResources;
using orvane::Options;
using orvane::Slice;
using orvane::Status;

extern "C" {

JNIEXPORT jlong JNICALL Java_net_marrowick_ovnjni_natives_NativeDB_openDb(
    JNIEnv* env, jobject, jstring path, jboolean create_if_missing,
    jboolean error_if_exists, jboolean strict_checks, jint memtable_budget,
    jint open_file_limit, jint block_size, jint block_restart_interval,
    jint unused, jint compression, jlong cache_size) {
  return GuardEntry(env, "NativeDB.openDb", jlong{0}, [&]() -> jlong {
    JavaPath name(env, path, "path");
    if (!name.ok()) return 0;
    Options options;
    if (!orvane::LoadJavaOptions(env, &options, create_if_missing,
                                 error_if_exists, strict_checks,
                                 memtable_budget, open_file_limit, block_size,
                                 block_restart_interval, unused, compression,
                                 cache_size)) {
      return 0;
    }
    auto resources = std::make_unique<OptionResources>(options);
    DB* db = nullptr;
    Status s = DB::Open(options, name.name(), &db);
    if (orvane::checkException(env, s)) {
      return 0;  // resources go with the failed open
    }
    orvane::Register(db, std::move(resources));
    return orvane::ToHandle(db);
  });
}

JNIEXPORT void JNICALL Java_net_marrowick_ovnjni_natives_NativeDB_closeDb(
    JNIEnv* env, jobject, jlong db_handle, jlong dca_handle) {
  GuardEntry(env, "NativeDB.closeDb", [&]() {
    if (db_handle != 0) {
      DB* db = FromHandle<DB>(db_handle);
      orvane::OpenDb held = orvane::Unregister(db);
      // Snapshots Java did not release die with their database.
      for (const orvane::Snapshot* snapshot : held.snapshots) {
        db->ReleaseSnapshot(snapshot);
      }
      delete db;
      held.resources.reset();  // after the database that used them
    }
    if (dca_handle != 0) {
      delete FromHandle<orvane::DecompressAllocator>(dca_handle);
    }
  });
}

JNIEXPORT jlong JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_createDecompressAllocator(
    JNIEnv* env, jobject) {
  return GuardEntry(env, "NativeDB.createDecompressAllocator", jlong{0}, [&]() {
    return orvane::ToHandle(new orvane::DecompressAllocator());
  });
}

JNIEXPORT jbyteArray JNICALL Java_net_marrowick_ovnjni_natives_NativeDB_get0(
    JNIEnv* env, jobject self, jbyteArray key, jboolean verify, jboolean fill,
    jlong snapshot) {
  return GuardEntry(env, "NativeDB.get0", jbyteArray{nullptr},
                    [&]() -> jbyteArray {
    DB* db = orvane::DbOf(env, self);
    if (db == nullptr) return nullptr;
    orvane::ReadOptions options;
    options.verify_block_checksums = verify != JNI_FALSE;
    options.cache_filled_blocks = fill != JNI_FALSE;
    if (snapshot != 0) {
      const auto* s = FromHandle<const orvane::Snapshot>(snapshot);
      if (!orvane::IsSnapshotOf(db, s)) {
        orvane::checkException(
            env, Status::InvalidArgument(
                     "NativeDB.get0",
                     "snapshot handle " + std::to_string(snapshot) +
                         " was not handed out by this database"));
        return nullptr;
      }
      options.snapshot = s;
    }
    options.decompress_allocator = orvane::PoolOf(env, self);
    std::string value;
    Status s;
    {
      JavaBytes k(env, key, "key");
      if (!k.ok()) return nullptr;
      s = db->Get(options, k.slice(), &value);
    }
    // Only the lookup's own "no such key" means absent; a NotFound with a
    // message comes from somewhere else (a file) and is an error.
    if (s.IsNotFound() && s.ToString() == Status::NotFound(Slice()).ToString()) {
      return nullptr;
    }
    if (orvane::checkException(env, s)) return nullptr;
    return orvane::NewJavaByteArray(env, value);
  });
}

JNIEXPORT void JNICALL Java_net_marrowick_ovnjni_natives_NativeDB_put0(
    JNIEnv* env, jobject self, jbyteArray key, jbyteArray value,
    jboolean sync) {
  GuardEntry(env, "NativeDB.put0", [&]() {
    DB* db = orvane::DbOf(env, self);
    if (db == nullptr) return;
    orvane::WriteOptions options;
    options.sync = sync != JNI_FALSE;
    Status s;
    {
      JavaBytes k(env, key, "key");
      if (!k.ok()) return;
      JavaBytes v(env, value, "value");
      if (!v.ok()) return;
      s = db->Put(options, k.slice(), v.slice());
    }
    orvane::checkException(env, s);
  });
}

JNIEXPORT void JNICALL Java_net_marrowick_ovnjni_natives_NativeDB_delete0(
    JNIEnv* env, jobject self, jbyteArray key, jboolean sync) {
  GuardEntry(env, "NativeDB.delete0", [&]() {
    DB* db = orvane::DbOf(env, self);
    if (db == nullptr) return;
    orvane::WriteOptions options;
    options.sync = sync != JNI_FALSE;
    Status s;
    {
      JavaBytes k(env, key, "key");
      if (!k.ok()) return;
      s = db->Delete(options, k.slice());
    }
    orvane::checkException(env, s);
  });
}

JNIEXPORT void JNICALL Java_net_marrowick_ovnjni_natives_NativeDB_writeBatch0(
    JNIEnv* env, jobject self, jlong batch, jboolean sync) {
  GuardEntry(env, "NativeDB.writeBatch0", [&]() {
    if (batch == 0) {
      orvane::throwISE(env, orvane::kClosedBatchMessage);
      return;
    }
    DB* db = orvane::DbOf(env, self);
    if (db == nullptr) return;
    orvane::WriteOptions options;
    options.sync = sync != JNI_FALSE;
    Status s = db->Write(options, FromHandle<orvane::WriteBatch>(batch));
    orvane::checkException(env, s);
  });
}

JNIEXPORT void JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_compactRange0(JNIEnv* env,
                                                         jobject self,
                                                         jbyteArray begin,
                                                         jbyteArray end) {
  GuardEntry(env, "NativeDB.compactRange0", [&]() {
    DB* db = orvane::DbOf(env, self);
    if (db == nullptr) return;
    std::unique_ptr<JavaBytes> b;
    std::unique_ptr<JavaBytes> e;
    if (begin != nullptr) {
      b = std::make_unique<JavaBytes>(env, begin, "begin");
      if (!b->ok()) return;
    }
    if (end != nullptr) {
      e = std::make_unique<JavaBytes>(env, end, "end");
      if (!e->ok()) return;
    }
    const Slice begin_slice = b ? b->slice() : Slice();
    const Slice end_slice = e ? e->slice() : Slice();
    db->CompactRange(b ? &begin_slice : nullptr, e ? &end_slice : nullptr);
  });
}

JNIEXPORT void JNICALL
Java_net_marrowick_ovnjni_natives_NativeDBProvider_destroy0(JNIEnv* env,
                                                            jobject,
                                                            jstring path) {
  GuardEntry(env, "NativeDBProvider.destroy0", [&]() {
    JavaPath name(env, path, "path");
    if (!name.ok()) return;
    Options options;
    Status s = orvane::DestroyDB(name.name(), options);
    orvane::checkException(env, s);
  });
}

}  // extern "C"
