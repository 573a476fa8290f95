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

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/jni_frame.h"
#include "db/zlib_compressor.h"
#include "orvane/cache.h"
#include "orvane/compressor.h"
#include "orvane/db.h"
#include "orvane/filter_policy.h"
#include "orvane/iterator.h"
#include "orvane/write_batch.h"

namespace orvane {

const char kClosedDbMessage[] = "NativeDB has already been closed!";

namespace {

constexpr size_t kDefaultJavaBlockCacheSize = 41943040;

// What the bridge keeps for one open database: the objects its options
// point to, and the snapshots and iterators handed out for it, which
// closeDb releases before the database if Java has not.
struct OpenDb {
  std::unique_ptr<OptionResources> resources;
  std::set<const Snapshot*> snapshots;
  std::set<Iterator*> iterators;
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

// Records a snapshot or iterator of db; false when db is not registered.
template <typename T>
bool AddChild(const DB* db, T* child, std::set<T*> OpenDb::*children) {
  std::lock_guard<std::mutex> l(registry_mutex);
  auto it = Registry().find(db);
  if (it == Registry().end()) return false;
  (it->second.*children).insert(child);
  return true;
}

// Forgets a snapshot or iterator of db; false when db did not hand it out.
template <typename T>
bool RemoveChild(const DB* db, T* child, std::set<T*> OpenDb::*children) {
  std::lock_guard<std::mutex> l(registry_mutex);
  auto it = Registry().find(db);
  return it != Registry().end() && (it->second.*children).erase(child) != 0;
}

// Raises IllegalArgumentException for a snapshot handle db did not hand out.
void RefuseSnapshot(JNIEnv* env, const char* entry, jlong snapshot) {
  checkException(env, Status::InvalidArgument(
                          entry, "snapshot handle " + std::to_string(snapshot) +
                                     " was not handed out by this database"));
}

constexpr char kClosedIteratorMessage[] = "DBIterator has already been closed!";
constexpr char kUnpositionedIteratorMessage[] =
    "DBIterator is not positioned on an entry";

// The iterator of a handle, or null with IllegalStateException pending.
// With positioned, also refuses an iterator that is not on an entry.
Iterator* IteratorOf(JNIEnv* env, jlong handle, bool positioned) {
  Iterator* iter = FromHandle<Iterator>(handle);
  if (iter == nullptr) {
    throwISE(env, kClosedIteratorMessage);
  } else if (positioned && !iter->Valid()) {
    throwISE(env, kUnpositionedIteratorMessage);
    return nullptr;
  }
  return iter;
}

void EncodeFixed32BE(char* out, size_t n) {
  const uint32_t v = static_cast<uint32_t>(n);
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>(v >> 16);
  out[2] = static_cast<char>(v >> 8);
  out[3] = static_cast<char>(v);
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

namespace {

// The value slot of the calling thread: a lookup's value lands here. The
// string keeps its capacity from call to call (up to kKeptValue bytes),
// so that a get allocates nothing natively.
constexpr size_t kKeptValue = size_t{64} << 10;

struct ThreadValueState {
  std::string value;
  bool pending = false;  // left by getInto0 for takeValue0
};

ThreadValueState& ThreadValueSlot() {
  thread_local ThreadValueState state;
  return state;
}

std::string& ThreadValue() { return ThreadValueSlot().value; }
bool ThreadValuePending() { return ThreadValueSlot().pending; }

// Ends a call that used the slot: empties it and gives back a large
// capacity, unless Keep() leaves the value pending.
class ThreadValueTrim {
 public:
  ThreadValueTrim() = default;
  ThreadValueTrim(const ThreadValueTrim&) = delete;
  ThreadValueTrim& operator=(const ThreadValueTrim&) = delete;
  ~ThreadValueTrim() {
    ThreadValueState& state = ThreadValueSlot();
    state.pending = keep_;
    if (keep_) return;
    state.value.clear();
    if (state.value.capacity() > kKeptValue) std::string().swap(state.value);
  }
  void Keep() { keep_ = true; }

 private:
  bool keep_ = false;
};

// The lookup of get0 and getInto0: true with the value in ThreadValue();
// false when the key is absent or after raising.
bool LookUp(JNIEnv* env, jobject self, jbyteArray key, jboolean verify,
            jboolean fill, jlong snapshot, const char* entry) {
  DB* db = DbOf(env, self);
  if (db == nullptr) return false;
  ReadOptions options;
  options.verify_block_checksums = verify != JNI_FALSE;
  options.cache_filled_blocks = fill != JNI_FALSE;
  if (snapshot != 0) {
    const auto* s = FromHandle<const Snapshot>(snapshot);
    if (!IsSnapshotOf(db, s)) {
      RefuseSnapshot(env, entry, snapshot);
      return false;
    }
    options.snapshot = s;
  }
  options.decompress_allocator = PoolOf(env, self);
  std::string& value = ThreadValue();
  value.clear();
  Status s;
  {
    JavaBytes k(env, key, "key");
    if (!k.ok()) return false;
    s = db->Get(options, k.slice(), &value);
  }
  // Only the lookup's own "no such key" means absent; a NotFound with a
  // message comes from somewhere else (a file) and is an error.
  if (s.IsNotFound() && s.message().empty()) return false;
  return !checkException(env, s);
}

}  // namespace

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
      // Iterators and snapshots Java did not release die with their
      // database, before it.
      for (orvane::Iterator* iter : held.iterators) delete iter;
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
  return GuardEntry(
      env, "NativeDB.get0", jbyteArray{nullptr}, [&]() -> jbyteArray {
        orvane::ThreadValueTrim trim;
        if (!orvane::LookUp(env, self, key, verify, fill, snapshot,
                            "NativeDB.get0")) {
          return nullptr;
        }
        return orvane::NewJavaByteArray(env, orvane::ThreadValue());
      });
}

// As get0, for values that fit the Java caller's reused buffer: the value
// is copied into buffer, and Java copies that into an array of its own,
// which costs less than making the array here. buffer_length is the
// buffer's length as the caller knows it, which spares a call into the
// virtual machine per get; a length beyond the array's own makes the copy
// raise ArrayIndexOutOfBoundsException. Returns the value's length, or -1
// when the key is absent (or after raising). A value longer than
// buffer_length stays pending for takeValue0, which the caller calls next
// on the same thread.
JNIEXPORT jint JNICALL Java_net_marrowick_ovnjni_natives_NativeDB_getInto0(
    JNIEnv* env, jobject self, jbyteArray key, jbyteArray buffer,
    jint buffer_length, jboolean verify, jboolean fill, jlong snapshot) {
  return GuardEntry(env, "NativeDB.getInto0", jint{-1}, [&]() -> jint {
    if (buffer == nullptr) {
      orvane::throwNPE(env, "buffer must not be null");
      return -1;
    }
    orvane::ThreadValueTrim trim;
    if (!orvane::LookUp(env, self, key, verify, fill, snapshot,
                        "NativeDB.getInto0")) {
      return -1;
    }
    const std::string& value = orvane::ThreadValue();
    if (value.size() > orvane::kMaxJavaArrayLength) {
      orvane::throwException(env,
                             "value too large for a Java byte array, bytes:",
                             static_cast<long long>(value.size()));
      return -1;
    }
    const jsize length = static_cast<jsize>(value.size());
    if (length > buffer_length) {
      trim.Keep();  // pending for takeValue0
      return length;
    }
    // The last call into the virtual machine: an exception it raises (a
    // buffer shorter than buffer_length) reaches Java on return, and the
    // length returned is then not read.
    if (length > 0) {
      env->SetByteArrayRegion(buffer, 0, length,
                              reinterpret_cast<const jbyte*>(value.data()));
    }
    return length;
  });
}

// Copies the value getInto0 left pending on this thread into dest, which
// must be exactly as long; IllegalStateException when none is pending. A
// null dest drops the pending value (when Java could not make the array).
JNIEXPORT void JNICALL Java_net_marrowick_ovnjni_natives_NativeDB_takeValue0(
    JNIEnv* env, jobject, jbyteArray dest) {
  GuardEntry(env, "NativeDB.takeValue0", [&]() {
    orvane::ThreadValueTrim trim;
    if (dest == nullptr) return;
    const std::string& value = orvane::ThreadValue();
    if (!orvane::ThreadValuePending() ||
        static_cast<size_t>(env->GetArrayLength(dest)) != value.size()) {
      orvane::throwISE(env,
                       "NativeDB.takeValue0: no value of that length pending");
      return;
    }
    env->SetByteArrayRegion(dest, 0, static_cast<jsize>(value.size()),
                            reinterpret_cast<const jbyte*>(value.data()));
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

JNIEXPORT void JNICALL
Java_net_marrowick_ovnjni_natives_NativeDBProvider_repair0(
    JNIEnv* env, jobject, jstring path, jboolean create_if_missing,
    jboolean error_if_exists, jboolean strict_checks, jint memtable_budget,
    jint open_file_limit, jint block_size, jint block_restart_interval,
    jint unused, jint compression, jlong cache_size) {
  GuardEntry(env, "NativeDBProvider.repair0", [&]() {
    JavaPath name(env, path, "path");
    if (!name.ok()) return;
    Options options;
    if (!orvane::LoadJavaOptions(env, &options, create_if_missing,
                                 error_if_exists, strict_checks,
                                 memtable_budget, open_file_limit, block_size,
                                 block_restart_interval, unused, compression,
                                 cache_size)) {
      return;
    }
    OptionResources resources(options);  // released when the repair ends
    Status s = orvane::RepairDB(name.name(), options);
    orvane::checkException(env, s);
  });
}

// Snapshots, iterators, properties and sizes: entry points beside the
// ones above, in the same frame. Snapshot and iterator handles are the
// addresses of the engine's objects; they are registered with their
// database, so that a release checks the handle before using it and
// closeDb releases what Java left open.

JNIEXPORT jlong JNICALL Java_net_marrowick_ovnjni_natives_NativeDB_getSnapshot0(
    JNIEnv* env, jobject self) {
  return GuardEntry(env, "NativeDB.getSnapshot0", jlong{0}, [&]() -> jlong {
    DB* db = orvane::DbOf(env, self);
    if (db == nullptr) return 0;
    const orvane::Snapshot* snapshot = db->GetSnapshot();
    if (!orvane::AddChild(db, snapshot, &orvane::OpenDb::snapshots)) {
      db->ReleaseSnapshot(snapshot);
      orvane::throwISE(env, "NativeDB.getSnapshot0: database not registered");
      return 0;
    }
    return orvane::ToHandle(snapshot);
  });
}

JNIEXPORT void JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_releaseSnapshot0(JNIEnv* env,
                                                            jobject self,
                                                            jlong snapshot) {
  GuardEntry(env, "NativeDB.releaseSnapshot0", [&]() {
    DB* db = orvane::DbOf(env, self);
    if (db == nullptr) return;
    const auto* s = FromHandle<const orvane::Snapshot>(snapshot);
    if (!orvane::RemoveChild(db, s, &orvane::OpenDb::snapshots)) {
      orvane::RefuseSnapshot(env, "NativeDB.releaseSnapshot0", snapshot);
      return;
    }
    db->ReleaseSnapshot(s);
  });
}

JNIEXPORT jlong JNICALL Java_net_marrowick_ovnjni_natives_NativeDB_newIterator0(
    JNIEnv* env, jobject self, jboolean verify, jboolean fill,
    jlong snapshot) {
  return GuardEntry(env, "NativeDB.newIterator0", jlong{0}, [&]() -> jlong {
    DB* db = orvane::DbOf(env, self);
    if (db == nullptr) return 0;
    orvane::ReadOptions options;
    options.verify_block_checksums = verify != JNI_FALSE;
    options.cache_filled_blocks = fill != JNI_FALSE;
    options.decompress_allocator = orvane::PoolOf(env, self);
    if (snapshot != 0) {
      const auto* s = FromHandle<const orvane::Snapshot>(snapshot);
      if (!orvane::IsSnapshotOf(db, s)) {
        orvane::RefuseSnapshot(env, "NativeDB.newIterator0", snapshot);
        return 0;
      }
      options.snapshot = s;
    }
    std::unique_ptr<orvane::Iterator> iter(db->NewIterator(options));
    if (!orvane::AddChild(db, iter.get(), &orvane::OpenDb::iterators)) {
      orvane::throwISE(env, "NativeDB.newIterator0: database not registered");
      return 0;
    }
    return orvane::ToHandle(iter.release());
  });
}

JNIEXPORT void JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_releaseIterator0(JNIEnv* env,
                                                            jobject self,
                                                            jlong iterator) {
  GuardEntry(env, "NativeDB.releaseIterator0", [&]() {
    DB* db = orvane::DbOf(env, self);
    if (db == nullptr) return;
    auto* iter = FromHandle<orvane::Iterator>(iterator);
    if (!orvane::RemoveChild(db, iter, &orvane::OpenDb::iterators)) {
      orvane::checkException(
          env, Status::InvalidArgument("NativeDB.releaseIterator0",
                                       "iterator handle " +
                                           std::to_string(iterator) +
                                           " was not handed out by this "
                                           "database"));
      return;
    }
    delete iter;
  });
}

JNIEXPORT void JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_iteratorSeek0(JNIEnv* env, jobject,
                                                         jlong iterator,
                                                         jbyteArray target) {
  GuardEntry(env, "NativeDB.iteratorSeek0", [&]() {
    orvane::Iterator* iter = orvane::IteratorOf(env, iterator, false);
    if (iter == nullptr) return;
    JavaBytes t(env, target, "target");
    if (!t.ok()) return;
    iter->Seek(t.slice());
  });
}

namespace {

// One movement of an iterator handle; a step (Next, Prev) needs a valid
// position, a seek does not.
void MoveIterator(JNIEnv* env, const char* entry, jlong iterator,
                  bool needs_valid, void (orvane::Iterator::*move)()) {
  GuardEntry(env, entry, [&]() {
    orvane::Iterator* iter = orvane::IteratorOf(env, iterator, needs_valid);
    if (iter != nullptr) (iter->*move)();
  });
}

}  // namespace

JNIEXPORT void JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_iteratorSeekToFirst0(
    JNIEnv* env, jobject, jlong iterator) {
  MoveIterator(env, "NativeDB.iteratorSeekToFirst0", iterator, false,
               &orvane::Iterator::SeekToFirst);
}

JNIEXPORT void JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_iteratorSeekToLast0(
    JNIEnv* env, jobject, jlong iterator) {
  MoveIterator(env, "NativeDB.iteratorSeekToLast0", iterator, false,
               &orvane::Iterator::SeekToLast);
}

JNIEXPORT void JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_iteratorNext0(JNIEnv* env, jobject,
                                                         jlong iterator) {
  MoveIterator(env, "NativeDB.iteratorNext0", iterator, true,
               &orvane::Iterator::Next);
}

JNIEXPORT void JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_iteratorPrev0(JNIEnv* env, jobject,
                                                         jlong iterator) {
  MoveIterator(env, "NativeDB.iteratorPrev0", iterator, true,
               &orvane::Iterator::Prev);
}

JNIEXPORT jboolean JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_iteratorValid0(JNIEnv* env,
                                                          jobject,
                                                          jlong iterator) {
  return GuardEntry(env, "NativeDB.iteratorValid0", jboolean{JNI_FALSE},
                    [&]() -> jboolean {
    orvane::Iterator* iter = orvane::IteratorOf(env, iterator, false);
    return iter != nullptr && iter->Valid() ? JNI_TRUE : JNI_FALSE;
  });
}

JNIEXPORT jbyteArray JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_iteratorKey0(JNIEnv* env, jobject,
                                                        jlong iterator) {
  return GuardEntry(env, "NativeDB.iteratorKey0", jbyteArray{nullptr},
                    [&]() -> jbyteArray {
    orvane::Iterator* iter = orvane::IteratorOf(env, iterator, true);
    if (iter == nullptr) return nullptr;
    return orvane::NewJavaByteArray(env, iter->key());
  });
}

JNIEXPORT jbyteArray JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_iteratorValue0(JNIEnv* env, jobject,
                                                          jlong iterator) {
  return GuardEntry(env, "NativeDB.iteratorValue0", jbyteArray{nullptr},
                    [&]() -> jbyteArray {
    orvane::Iterator* iter = orvane::IteratorOf(env, iterator, true);
    if (iter == nullptr) return nullptr;
    return orvane::NewJavaByteArray(env, iter->value());
  });
}

JNIEXPORT void JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_iteratorStatus0(JNIEnv* env,
                                                           jobject,
                                                           jlong iterator) {
  GuardEntry(env, "NativeDB.iteratorStatus0", [&]() {
    orvane::Iterator* iter = orvane::IteratorOf(env, iterator, false);
    if (iter != nullptr) orvane::checkException(env, iter->status());
  });
}

// Copies entries from the iterator's position on, moving forward (or
// backward with reverse), into buffer from its start: per entry a 4-byte
// big-endian key length, the key, a 4-byte big-endian value length, the
// value. Stops when the iterator runs out, at the first key at or past limit
// (forward) or before limit (reverse) when limit is not null, or at the
// first entry that does not fit. Returns the number of bytes written, 0 at
// the end; when not even the first entry fits, writes nothing and returns
// minus the buffer length that entry needs. The iterator is left on the
// first entry not copied. A null buffer raises NullPointerException, an
// iterator error its exception (the entries of that call are dropped).
//
// The entries are gathered in a buffer of the calling thread and handed to
// Java with one copy; Java reuses its array from call to call.
JNIEXPORT jint JNICALL Java_net_marrowick_ovnjni_natives_NativeDB_iteratorFetch0(
    JNIEnv* env, jobject, jlong iterator, jboolean reverse, jbyteArray limit,
    jbyteArray buffer) {
  return GuardEntry(env, "NativeDB.iteratorFetch0", jint{0}, [&]() -> jint {
    orvane::Iterator* iter = orvane::IteratorOf(env, iterator, false);
    if (iter == nullptr) return 0;
    if (buffer == nullptr) {
      orvane::throwNPE(env, "buffer must not be null");
      return 0;
    }
    const jsize capacity = env->GetArrayLength(buffer);
    std::unique_ptr<JavaBytes> bound;
    if (limit != nullptr) {
      bound = std::make_unique<JavaBytes>(env, limit, "limit");
      if (!bound->ok()) return 0;
    }
    // Kept per thread so that a scan allocates nothing per batch; arrays
    // beyond kKeptStaging are not kept.
    constexpr size_t kKeptStaging = size_t{1} << 20;
    thread_local std::vector<char> kept;
    std::vector<char> large;
    std::vector<char>& staging =
        static_cast<size_t>(capacity) <= kKeptStaging ? kept : large;
    if (staging.size() < static_cast<size_t>(capacity)) {
      staging.resize(static_cast<size_t>(capacity));
    }
    char* const out = staging.data();
    const size_t room = static_cast<size_t>(capacity);
    size_t used = 0;
    while (iter->Valid()) {
      const Slice key = iter->key();
      if (bound != nullptr) {
        const int c = key.compare(bound->slice());
        if (reverse ? c < 0 : c >= 0) break;
      }
      const Slice value = iter->value();
      const size_t need = 8 + key.size() + value.size();
      if (need > room - used) {
        if (used > 0) break;
        if (need > orvane::kMaxJavaArrayLength) {
          orvane::throwException(env,
                                 "entry too large for a Java byte array, bytes:",
                                 static_cast<long long>(need));
          return 0;
        }
        return -static_cast<jint>(need);
      }
      orvane::EncodeFixed32BE(out + used, key.size());
      std::memcpy(out + used + 4, key.data(), key.size());
      used += 4 + key.size();
      orvane::EncodeFixed32BE(out + used, value.size());
      std::memcpy(out + used + 4, value.data(), value.size());
      used += 4 + value.size();
      if (reverse) {
        iter->Prev();
      } else {
        iter->Next();
      }
    }
    // Also when the fetch stopped on an entry (at the limit or a full
    // buffer): an iterator steps over a block it cannot read and keeps the
    // error, so the entries copied may lack some of the range.
    if (orvane::checkException(env, iter->status())) {
      return 0;
    }
    if (used > 0) {
      env->SetByteArrayRegion(buffer, 0, static_cast<jsize>(used),
                              reinterpret_cast<const jbyte*>(out));
      if (env->ExceptionCheck()) return 0;
    }
    return static_cast<jint>(used);
  });
}

// The text of a property, or null when the database does not know it.
JNIEXPORT jstring JNICALL Java_net_marrowick_ovnjni_natives_NativeDB_getProperty0(
    JNIEnv* env, jobject self, jstring property) {
  return GuardEntry(env, "NativeDB.getProperty0", jstring{nullptr},
                    [&]() -> jstring {
    DB* db = orvane::DbOf(env, self);
    if (db == nullptr) return nullptr;
    if (property == nullptr) {
      orvane::throwNPE(env, "property must not be null");
      return nullptr;
    }
    const char* chars = env->GetStringUTFChars(property, nullptr);
    if (chars == nullptr) return nullptr;  // OutOfMemoryError is pending
    std::string name;
    const bool valid = orvane::ModifiedUtf8ToUtf8(chars, &name);
    env->ReleaseStringUTFChars(property, chars);
    // Text holding U+0000 or an unpaired surrogate names no property.
    if (!valid) return nullptr;
    std::string value;
    if (!db->GetProperty(name, &value)) return nullptr;
    return env->NewStringUTF(orvane::ToModifiedUtf8(value).c_str());
  });
}

// For each pair starts[i], limits[i], the approximate bytes of table files
// the keys from start (inclusive) to limit (exclusive) span.
JNIEXPORT jlongArray JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_getApproximateSizes0(
    JNIEnv* env, jobject self, jobjectArray starts, jobjectArray limits) {
  return GuardEntry(env, "NativeDB.getApproximateSizes0", jlongArray{nullptr},
                    [&]() -> jlongArray {
    DB* db = orvane::DbOf(env, self);
    if (db == nullptr) return nullptr;
    if (starts == nullptr || limits == nullptr) {
      orvane::throwNPE(env, starts == nullptr ? "starts must not be null"
                                              : "limits must not be null");
      return nullptr;
    }
    const jsize n = env->GetArrayLength(starts);
    if (env->GetArrayLength(limits) != n) {
      orvane::checkException(
          env, Status::InvalidArgument("NativeDB.getApproximateSizes0",
                                       "starts and limits differ in length"));
      return nullptr;
    }
    // The bounds' bytes side by side in one buffer, start and limit of each
    // range in turn: a bound costs its own length, however many there are.
    std::string bounds;
    std::vector<size_t> lengths;
    lengths.reserve(2 * static_cast<size_t>(n));
    for (jsize i = 0; i < n; i++) {
      for (int side = 0; side < 2; side++) {
        auto element = static_cast<jbyteArray>(
            env->GetObjectArrayElement(side == 0 ? starts : limits, i));
        if (env->ExceptionCheck()) return nullptr;
        if (element == nullptr) {
          orvane::throwNPE(env, side == 0 ? "start must not be null"
                                          : "limit must not be null");
          return nullptr;
        }
        const jsize length = env->GetArrayLength(element);
        const size_t at = bounds.size();
        bounds.resize(at + static_cast<size_t>(length));
        if (length > 0) {
          env->GetByteArrayRegion(element, 0, length,
                                  reinterpret_cast<jbyte*>(&bounds[at]));
        }
        env->DeleteLocalRef(element);
        if (env->ExceptionCheck()) return nullptr;
        lengths.push_back(static_cast<size_t>(length));
      }
    }
    std::vector<orvane::Range> ranges;
    ranges.reserve(static_cast<size_t>(n));
    const char* p = bounds.data();
    for (jsize i = 0; i < n; i++) {
      const size_t start_length = lengths[2 * i];
      const size_t limit_length = lengths[2 * i + 1];
      ranges.emplace_back(Slice(p, start_length),
                          Slice(p + start_length, limit_length));
      p += start_length + limit_length;
    }
    std::vector<uint64_t> sizes(static_cast<size_t>(n));
    if (n > 0) db->GetApproximateSizes(ranges.data(), n, sizes.data());
    jlongArray result = env->NewLongArray(n);
    if (result == nullptr) return nullptr;
    std::vector<jlong> values(sizes.begin(), sizes.end());
    if (n > 0) env->SetLongArrayRegion(result, 0, n, values.data());
    return result;
  });
}

}  // extern "C"
