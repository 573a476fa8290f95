// Option mapping and resource tracking of the database entry points.
//
// loadOptions turns the ten Java option arguments of openDb and repair0 into
// an Options record. The block cache, filter policy and compressors it
// creates are stored in the record by pointer and owned by an
// OptionResources, which the entry points keep until the database (or the
// repair) that uses them is gone: closeDb releases them after the database,
// repair0 at its end, openDb when the open fails.
//
// Every open database is registered here with its resources and the
// snapshots the bridge handed out for it, so that a snapshot handle can be
// checked before it is used. The registry is thread-safe (one mutex).

#ifndef ORVANE_BRIDGE_DB_JNI_H_
#define ORVANE_BRIDGE_DB_JNI_H_

#include <jni.h>

#include <cstddef>
#include <memory>

#include "orvane/options.h"

namespace orvane {

class Cache;
class Compressor;
class DB;
class FilterPolicy;
class Snapshot;

// Message of the exception raised for a database handle of 0.
extern const char kClosedDbMessage[];

// Compression selectors of the option arguments.
constexpr jint kCompressionNone = 1;     // "SNAPPY": blocks stored as they are
constexpr jint kCompressionZlibRaw = 4;  // "ZLIB_RAW": raw deflate, zlib read

// The capacity of the block cache for the Java cache-size argument: values
// of 0 or less mean 41943040 bytes (40 MiB).
size_t BlockCacheCapacity(jlong cache_size);

// Fills *options from the Java option arguments. On an invalid compression
// selector it raises NativeException and returns with nothing created. The
// objects it creates are owned by whoever takes them (OptionResources).
void loadOptions(JNIEnv* env, Options* options, jboolean create_if_missing,
                 jboolean error_if_exists, jboolean strict_checks,
                 jint memtable_budget, jint open_file_limit, jint block_size,
                 jint block_restart_interval, jint unused, jint compression,
                 jlong cache_size);

// Owns the objects that loadOptions created for one Options record.
class OptionResources {
 public:
  // Takes ownership of the block cache, filter policy and the compressors
  // in options (which loadOptions created).
  explicit OptionResources(const Options& options);
  OptionResources(const OptionResources&) = delete;
  OptionResources& operator=(const OptionResources&) = delete;
  ~OptionResources();

 private:
  Cache* block_cache_;
  const FilterPolicy* filter_policy_;
  Compressor* compressors_[2];
};

}  // namespace orvane

#endif  // ORVANE_BRIDGE_DB_JNI_H_
