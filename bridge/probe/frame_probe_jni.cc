// Test-only JNI library, never shipped: lets the Java tests drive the frame
// of the shipped library directly (any status code into checkException,
// every raising helper, array copies both ways) and look inside write
// batches and the option mapping; it also gives the Java benchmark its
// native baseline scan. It binds to net.marrowick.ovnjni.natives.FrameProbe
// of the test sources and net.marrowick.ovnjni.bench.NativeScan, and links
// against the shipped library, so what it calls is the code users run.

#include <jni.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/db_jni.h"
#include "bridge/jni_frame.h"
#include "db/write_batch_internal.h"
#include "orvane/compressor.h"
#include "orvane/db.h"
#include "orvane/iterator.h"
#include "orvane/filter_policy.h"
#include "orvane/options.h"
#include "orvane/write_batch.h"

namespace {

using orvane::GuardEntry;
using orvane::JavaBytes;
using orvane::Slice;
using orvane::Status;

jstring NewJavaString(JNIEnv* env, const std::string& text) {
  return env->NewStringUTF(orvane::ToModifiedUtf8(text).c_str());
}

// Bytes outside ' '..'~' as \xNN, so that the description is plain text.
std::string Printable(const Slice& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= ' ' && c <= '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

class Describer : public orvane::WriteBatch::Handler {
 public:
  void Put(const Slice& key, const Slice& value) override {
    text_ += "put " + Printable(key) + " = " +
             Printable(value) + "\n";
  }
  void Delete(const Slice& key) override {
    text_ += "delete " + Printable(key) + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

jstring DescribeBatch(JNIEnv* env, const char* entry, jlong batch) {
  return GuardEntry(env, entry, jstring{nullptr}, [&]() {
    auto* b = orvane::FromHandle<orvane::WriteBatch>(batch);
    Describer describer;
    Status s = b->Iterate(&describer);
    if (orvane::checkException(env, s)) return jstring{nullptr};
    return NewJavaString(env, describer.text());
  });
}

}  // namespace

extern "C" {

// code 0 gives the OK status; any other value (1 to 255) a status with that
// code, message and second message.
JNIEXPORT jboolean JNICALL
Java_net_marrowick_ovnjni_natives_FrameProbe_checkStatus(
    JNIEnv* env, jclass, jint code, jbyteArray message, jbyteArray message2) {
  return GuardEntry(env, "FrameProbe.checkStatus", jboolean{JNI_FALSE}, [&]() {
    JavaBytes msg(env, message, "message");
    if (!msg.ok()) return jboolean{JNI_FALSE};
    JavaBytes msg2(env, message2, "message2");
    if (!msg2.ok()) return jboolean{JNI_FALSE};
    Status status;
    if (code != 0) {
      status = Status(static_cast<Status::Code>(code), msg.slice(),
                      msg2.slice());
    }
    return orvane::checkException(env, status) ? jboolean{JNI_TRUE}
                                               : jboolean{JNI_FALSE};
  });
}

// helper: 0 throwNPE, 1 throwISE, 2 throwException, 3 throwException with
// an int, 4 throwException with a long. Returns the helper's result.
JNIEXPORT jint JNICALL Java_net_marrowick_ovnjni_natives_FrameProbe_raise(
    JNIEnv* env, jclass, jint helper, jbyteArray message, jlong value) {
  return GuardEntry(env, "FrameProbe.raise", jint{-100}, [&]() {
    JavaBytes msg(env, message, "message");
    if (!msg.ok()) return jint{-100};
    const std::string text = msg.slice().ToString();
    switch (helper) {
      case 0:
        return orvane::throwNPE(env, text.c_str());
      case 1:
        return orvane::throwISE(env, text.c_str());
      case 2:
        return orvane::throwException(env, text.c_str());
      case 3:
        return orvane::throwException(env, text.c_str(),
                                      static_cast<int>(value));
      case 4:
        return orvane::throwException(env, text.c_str(),
                                      static_cast<long long>(value));
      default:
        throw std::invalid_argument("no helper " + std::to_string(helper));
    }
  });
}

// Copies the array in and back out through the frame.
JNIEXPORT jbyteArray JNICALL
Java_net_marrowick_ovnjni_natives_FrameProbe_roundTrip(JNIEnv* env, jclass,
                                                       jbyteArray array) {
  return GuardEntry(env, "FrameProbe.roundTrip", jbyteArray{nullptr}, [&]() {
    JavaBytes copy(env, array, "array");
    if (!copy.ok()) return jbyteArray{nullptr};
    return orvane::NewJavaByteArray(env, copy.slice());
  });
}

// Asks the frame to return size bytes, where size is beyond what a Java
// array can hold; the frame must refuse before touching any byte.
JNIEXPORT jbyteArray JNICALL
Java_net_marrowick_ovnjni_natives_FrameProbe_returnOversized(JNIEnv* env,
                                                             jclass,
                                                             jlong size) {
  return GuardEntry(env, "FrameProbe.returnOversized", jbyteArray{nullptr},
                    [&]() {
                      if (static_cast<unsigned long long>(size) <=
                          orvane::kMaxJavaArrayLength) {
                        throw std::invalid_argument("size fits an array");
                      }
                      static const char kByte = 0;
                      return orvane::NewJavaByteArray(
                          env, Slice(&kByte, static_cast<size_t>(size)));
                    });
}

// kind 0 throws std::bad_alloc, 1 std::runtime_error, 2 an int.
JNIEXPORT void JNICALL Java_net_marrowick_ovnjni_natives_FrameProbe_throwCpp(
    JNIEnv* env, jclass, jint kind) {
  GuardEntry(env, "FrameProbe.throwCpp", [&]() {
    switch (kind) {
      case 0:
        throw std::bad_alloc();
      case 1:
        throw std::runtime_error("runtime failure \xff");
      default:
        throw kind;
    }
  });
}

// The whole encoding of a batch.
JNIEXPORT jbyteArray JNICALL
Java_net_marrowick_ovnjni_natives_FrameProbe_batchContents(JNIEnv* env, jclass,
                                                           jlong batch) {
  return GuardEntry(env, "FrameProbe.batchContents", jbyteArray{nullptr},
                    [&]() {
                      auto* b = orvane::FromHandle<orvane::WriteBatch>(batch);
                      return orvane::NewJavaByteArray(
                          env, orvane::WriteBatchInternal::Contents(b));
                    });
}

// One line per record ("put k = v", "delete k"), bytes outside ' '..'~'
// escaped; a damaged batch raises through checkException.
JNIEXPORT jstring JNICALL
Java_net_marrowick_ovnjni_natives_FrameProbe_describeBatch(JNIEnv* env, jclass,
                                                           jlong batch) {
  return DescribeBatch(env, "FrameProbe.describeBatch", batch);
}

// Replaces the encoding of a batch, to show how damage is reported.
JNIEXPORT void JNICALL
Java_net_marrowick_ovnjni_natives_FrameProbe_setBatchContents(
    JNIEnv* env, jclass, jlong batch, jbyteArray contents) {
  GuardEntry(env, "FrameProbe.setBatchContents", [&]() {
    JavaBytes c(env, contents, "contents");
    if (!c.ok()) return;
    if (c.slice().size() < orvane::WriteBatchInternal::kHeader) {
      throw std::invalid_argument("contents shorter than the batch header");
    }
    orvane::WriteBatchInternal::SetContents(
        orvane::FromHandle<orvane::WriteBatch>(batch), c.slice());
  });
}

}  // extern "C"

// The option mapping of the database entry points, seen from inside.
extern "C" {

JNIEXPORT jlong JNICALL
Java_net_marrowick_ovnjni_natives_FrameProbe_blockCacheCapacity(
    JNIEnv*, jclass, jlong cache_size) {
  return static_cast<jlong>(orvane::BlockCacheCapacity(cache_size));
}

// Runs loadOptions and describes the record it fills, then releases what it
// created: "create=1 exists=0 strict=1 memtable=... files=... block=...
// restart=... compressors=4,2 filter=<name> cache=yes", or null with the
// exception of loadOptions pending.
JNIEXPORT jstring JNICALL
Java_net_marrowick_ovnjni_natives_FrameProbe_loadOptions(
    JNIEnv* env, jclass, jboolean create_if_missing, jboolean error_if_exists,
    jboolean strict_checks, jint memtable_budget, jint open_file_limit,
    jint block_size, jint block_restart_interval, jint unused,
    jint compression, jlong cache_size) {
  return GuardEntry(env, "FrameProbe.loadOptions", jstring{nullptr},
                    [&]() -> jstring {
    orvane::Options options;
    orvane::loadOptions(env, &options, create_if_missing, error_if_exists,
                        strict_checks, memtable_budget, open_file_limit,
                        block_size, block_restart_interval, unused,
                        compression, cache_size);
    orvane::OptionResources resources(options);
    if (env->ExceptionCheck()) {
      return nullptr;
    }
    std::string text = "create=" + std::to_string(options.create_if_missing) +
                       " exists=" + std::to_string(options.error_if_exists) +
                       " strict=" + std::to_string(options.strict_checks) +
                       " memtable=" + std::to_string(options.memtable_budget) +
                       " files=" + std::to_string(options.open_file_limit) +
                       " block=" + std::to_string(options.block_size) +
                       " restart=" +
                       std::to_string(options.block_restart_interval) +
                       " compressors=";
    for (int i = 0; i < 256 && options.compressors[i] != nullptr; i++) {
      if (i > 0) text += ",";
      text += std::to_string(options.compressors[i]->compression_id_);
    }
    text += std::string(" filter=") +
            (options.filter_policy != nullptr ? options.filter_policy->Name()
                                              : "none");
    text += std::string(" cache=") +
            (options.block_cache != nullptr ? "yes" : "no");
    return NewJavaString(env, text);
  });
}

}  // extern "C"

namespace {

// The database of a handle the benchmark read from NativeDB, or null with
// IllegalStateException pending for a closed one.
orvane::DB* BenchDb(JNIEnv* env, jlong db_handle) {
  auto* db = orvane::FromHandle<orvane::DB>(db_handle);
  if (db == nullptr) orvane::throwISE(env, orvane::kClosedDbMessage);
  return db;
}

// Nanoseconds that body takes to run.
template <typename Body>
jlong TimeNanos(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return static_cast<jlong>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start)
          .count());
}

}  // namespace

// The native baseline of the Java scan benchmark: a full scan of the
// database of a handle by the engine's iterator. Returns {entries, bytes}.
extern "C" JNIEXPORT jlongArray JNICALL
Java_net_marrowick_ovnjni_bench_NativeScan_scan0(JNIEnv* env, jclass,
                                                 jlong db_handle,
                                                 jboolean reverse) {
  return GuardEntry(env, "NativeScan.scan0", jlongArray{nullptr},
                    [&]() -> jlongArray {
    orvane::DB* db = BenchDb(env, db_handle);
    if (db == nullptr) return nullptr;
    std::unique_ptr<orvane::Iterator> iter(
        db->NewIterator(orvane::ReadOptions()));
    jlong counts[2] = {0, 0};
    if (reverse) {
      for (iter->SeekToLast(); iter->Valid(); iter->Prev()) {
        counts[0]++;
        counts[1] += static_cast<jlong>(iter->key().size() + iter->value().size());
      }
    } else {
      for (iter->SeekToFirst(); iter->Valid(); iter->Next()) {
        counts[0]++;
        counts[1] += static_cast<jlong>(iter->key().size() + iter->value().size());
      }
    }
    if (orvane::checkException(env, iter->status())) return nullptr;
    jlongArray result = env->NewLongArray(2);
    if (result != nullptr) env->SetLongArrayRegion(result, 0, 2, counts);
    return result;
  });
}

// The bytes a path string becomes on its way to the file system, or null
// with the path's exception pending.
extern "C" JNIEXPORT jbyteArray JNICALL
Java_net_marrowick_ovnjni_natives_FrameProbe_pathBytes(JNIEnv* env, jclass,
                                                       jstring path) {
  return GuardEntry(env, "FrameProbe.pathBytes", jbyteArray{nullptr},
                    [&]() -> jbyteArray {
    orvane::JavaPath name(env, path, "path");
    if (!name.ok()) return nullptr;
    return orvane::NewJavaByteArray(env, name.name());
  });
}

namespace {

// Splits count fixed-size records packed in one Java array, or raises.
// Records may be empty (values of size 0, as the Java put takes them).
bool Unpack(JNIEnv* env, jbyteArray packed, jint size, jint count,
            const char* what, std::vector<std::string>* out) {
  JavaBytes bytes(env, packed, what);
  if (!bytes.ok()) return false;
  if (size < 0 || count <= 0 ||
      bytes.slice().size() != static_cast<size_t>(size) * static_cast<size_t>(count)) {
    orvane::checkException(env, Status::InvalidArgument(
                                    what, "length is not size * count"));
    return false;
  }
  out->reserve(static_cast<size_t>(count));
  for (jint i = 0; i < count; i++) {
    out->emplace_back(bytes.slice().data() + static_cast<size_t>(i) * size,
                      static_cast<size_t>(size));
  }
  return true;
}

jlongArray Pair(JNIEnv* env, jlong first, jlong second) {
  jlong values[2] = {first, second};
  jlongArray result = env->NewLongArray(2);
  if (result != nullptr) env->SetLongArrayRegion(result, 0, 2, values);
  return result;
}

}  // namespace

// The native baselines of the Java get and put benchmarks: the same
// operations on the same database, timed here so that only the engine's
// calls are counted. timeGets reads each of the count keyLength-byte keys
// packed in keys, with the read options the Java get uses, and returns
// {nanoseconds, keys found}; timePuts stores key i with value i modulo the
// number of values packed in values, and returns {nanoseconds, count}.
extern "C" JNIEXPORT jlongArray JNICALL
Java_net_marrowick_ovnjni_bench_NativeScan_timeGets0(JNIEnv* env, jclass,
                                                     jlong db_handle,
                                                     jlong dca_handle,
                                                     jbyteArray keys,
                                                     jint key_length,
                                                     jint count) {
  return GuardEntry(env, "NativeScan.timeGets0", jlongArray{nullptr},
                    [&]() -> jlongArray {
    orvane::DB* db = BenchDb(env, db_handle);
    if (db == nullptr) return nullptr;
    std::vector<std::string> k;
    if (!Unpack(env, keys, key_length, count, "keys", &k)) return nullptr;
    orvane::ReadOptions options;
    options.decompress_allocator =
        orvane::FromHandle<orvane::DecompressAllocator>(dca_handle);
    jlong found = 0;
    std::string value;
    const jlong nanos = TimeNanos([&]() {
      for (const std::string& key : k) {
        if (db->Get(options, key, &value).ok()) found++;
      }
    });
    return Pair(env, nanos, found);
  });
}

extern "C" JNIEXPORT jlongArray JNICALL
Java_net_marrowick_ovnjni_bench_NativeScan_timePuts0(
    JNIEnv* env, jclass, jlong db_handle, jbyteArray keys, jint key_length,
    jint count, jbyteArray values, jint value_length, jint value_count) {
  return GuardEntry(env, "NativeScan.timePuts0", jlongArray{nullptr},
                    [&]() -> jlongArray {
    orvane::DB* db = BenchDb(env, db_handle);
    if (db == nullptr) return nullptr;
    std::vector<std::string> k;
    std::vector<std::string> v;
    if (!Unpack(env, keys, key_length, count, "keys", &k) ||
        !Unpack(env, values, value_length, value_count, "values", &v)) {
      return nullptr;
    }
    const orvane::WriteOptions options;
    Status s;
    const jlong nanos = TimeNanos([&]() {
      for (size_t i = 0; i < k.size() && s.ok(); i++) {
        s = db->Put(options, k[i], v[i % v.size()]);
      }
    });
    if (orvane::checkException(env, s)) return nullptr;
    return Pair(env, nanos, static_cast<jlong>(count));
  });
}
