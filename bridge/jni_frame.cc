/*
 * Moves bytes, strings and errors between Java and native code for the JNI entry points. Java
 * arrays and paths are copied into native objects, native bytes into new Java arrays, and failures
 * become pending Java exceptions built by one of two raising helpers. A failed conversion leaves
 * its object not ok, or returns null, with an exception pending, so the caller must test for that
 * and return before making further JNI calls. The field IDs of the Java database class are shared
 * state: NativeDB.init has to store them before their getters give anything but null.
 */
#include "bridge/jni_frame.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace orvane {

const char kClosedBatchMessage[] = "NativeWriteBatch has already been closed!";

namespace {

// Both IDs stay null until init stores them. The release stores pair with the acquire loads in the
// getters, so another thread may read them without a lock.
std::atomic<jfieldID> db_field{nullptr};
std::atomic<jfieldID> dca_field{nullptr};

// checkException builds the chosen class through a constructor taking one String, so a class named
// here must have one. Codes without a case end up as RuntimeException.
const char* ExceptionClassFor(Status::Code code) {
  switch (code) {
    case Status::kNotFound:
      return "net/marrowick/ovnjni/exception/DBNotFoundException";
    case Status::kCorruption:
      return "net/marrowick/ovnjni/exception/DBCorruptionException";
    case Status::kNotSupported:
      return "java/lang/UnsupportedOperationException";
    case Status::kInvalidArgument:
      return "java/lang/IllegalArgumentException";
    case Status::kIOError:
      return "java/io/IOException";
    default:
      return "java/lang/RuntimeException";
  }
}

// A null message turns into an empty Java string, not a null one.
Slice FromCString(const char* message) {
  return message == nullptr ? Slice() : Slice(message);
}

// How the second constructor argument of a raised exception is passed.
enum class Extra { kNone, kInt, kLong };

// Builds class_name(message[, value]) and throws it. Returns Throw's
// result, or -1 when an exception was pending or a step failed (whose
// error then stays pending).
jint Raise(JNIEnv* env, const char* class_name, const char* signature,
           const Slice& message, Extra extra, jlong value) {
  // JNI forbids FindClass and NewObject while an exception is pending, and the earlier exception
  // is the one worth keeping.
  if (env->ExceptionCheck()) return -1;
  std::string text;
  try {
    text = ToModifiedUtf8(message);
  } catch (...) {
    text.clear();  // raise without the message rather than not at all
  }
  jclass cls = env->FindClass(class_name);
  if (cls == nullptr) return -1;
  jint result = -1;
  jstring jmessage = env->NewStringUTF(text.c_str());
  if (jmessage != nullptr) {
    jmethodID ctor = env->GetMethodID(cls, "<init>", signature);
    if (ctor != nullptr) {
      jobject exception = nullptr;
      switch (extra) {
        case Extra::kNone:
          exception = env->NewObject(cls, ctor, jmessage);
          break;
        case Extra::kInt:
          // NewObject reads its variadic arguments by the constructor signature, so an "I"
          // parameter must be passed as a jint; the uncast jlong would have the wrong width.
          exception = env->NewObject(cls, ctor, jmessage,
                                     static_cast<jint>(value));
          break;
        case Extra::kLong:
          exception = env->NewObject(cls, ctor, jmessage, value);
          break;
      }
      if (exception != nullptr) {
        result = env->Throw(static_cast<jthrowable>(exception));
        env->DeleteLocalRef(exception);
      }
    }
    env->DeleteLocalRef(jmessage);
  }
  env->DeleteLocalRef(cls);
  return result;
}

// ThrowNew with a fixed class; never throws a C++ exception.
void RaiseSimple(JNIEnv* env, const char* class_name,
                 const std::string& message, const char* fallback) noexcept {
  if (env->ExceptionCheck()) return;
  jclass cls = env->FindClass(class_name);
  if (cls == nullptr) return;
  try {
    env->ThrowNew(cls, ToModifiedUtf8(message).c_str());
  } catch (...) {
    // The fallback is a plain literal that needs no conversion, so this path allocates no C++
    // memory after ToModifiedUtf8 has thrown.
    env->ThrowNew(cls, fallback);
  }
  env->DeleteLocalRef(cls);
}

}  // namespace

// Bytes outside 0x01..0x7f are written as four visible characters, which keeps arbitrary binary
// text valid for NewStringUTF and keeps a NUL from cutting it short. The bytes 61 00 ff become
// a\x00\xff. Backslashes are not escaped, so the result cannot be reliably turned back.
std::string ToModifiedUtf8(const Slice& text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x01 && c <= 0x7f) {
      result.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned int>(c));
      result.append(buf);
    }
  }
  return result;
}

// True means an exception is pending and the caller must return. That holds even when Raise fails
// halfway, since the error of the failed step is then the pending one. An ok status gives false
// without looking at pending exceptions.
bool checkException(JNIEnv* env, const Status& status) {
  if (status.ok()) return false;
  if (env->ExceptionCheck()) return true;
  const std::string text = status.ToString();
  // The text may hold any bytes, NUL included: pass it whole.
  Raise(env, ExceptionClassFor(status.code()), "(Ljava/lang/String;)V",
        Slice(text), Extra::kNone, 0);
  return true;
}

jint throwNPE(JNIEnv* env, const char* message) {
  return Raise(env, "java/lang/NullPointerException", "(Ljava/lang/String;)V",
               FromCString(message), Extra::kNone, 0);
}

jint throwISE(JNIEnv* env, const char* message) {
  return Raise(env, "java/lang/IllegalStateException",
               "(Ljava/lang/String;)V", FromCString(message), Extra::kNone, 0);
}

jint throwException(JNIEnv* env, const char* message) {
  return Raise(env, "net/marrowick/lib/natives/NativeException",
               "(Ljava/lang/String;)V", FromCString(message), Extra::kNone, 0);
}

// The int and long long overloads choose different Java constructors, (String, int) and (String,
// long). An argument of another integer type such as size_t is ambiguous and needs a cast.
jint throwException(JNIEnv* env, const char* message, int value) {
  return Raise(env, "net/marrowick/lib/natives/NativeException",
               "(Ljava/lang/String;I)V", FromCString(message), Extra::kInt,
               value);
}

jint throwException(JNIEnv* env, const char* message, long long value) {
  return Raise(env, "net/marrowick/lib/natives/NativeException",
               "(Ljava/lang/String;J)V", FromCString(message), Extra::kLong,
               static_cast<jlong>(value));
}

void throwOutOfMemory(JNIEnv* env, const std::string& message) noexcept {
  RaiseSimple(env, "java/lang/OutOfMemoryError", message,
              "out of native memory");
}

void throwRuntime(JNIEnv* env, const std::string& message) noexcept {
  RaiseSimple(env, "java/lang/RuntimeException", message,
              "native failure");
}

// ok_ is set at the very end, so each early return leaves the object not ok with an exception
// pending. An empty array is valid: it skips the copy and gives size 0.
JavaBytes::JavaBytes(JNIEnv* env, jbyteArray array, const char* what) {
  if (array == nullptr) {
    throwNPE(env, (std::string(what) + " must not be null").c_str());
    return;
  }
  // GetArrayLength of a non-null array raises nothing, and the region read
  // below cannot be out of bounds; its check is the one -Xcheck:jni wants.
  const jsize length = env->GetArrayLength(array);
  if (length > 0) {
    const size_t size = static_cast<size_t>(length);
    if (size <= kInlineBytes) {
      // Short arrays avoid the heap. data_ then points into this object itself, so the pointer is
      // good only while the object stays where it is.
      data_ = inline_;
    } else {
      heap_.reset(new (std::nothrow) char[size]);
      if (heap_ == nullptr) {
        throwOutOfMemory(env, std::string("cannot allocate ") +
                                  std::to_string(length) + " bytes for the " +
                                  what);
        return;
      }
      data_ = heap_.get();
    }
    env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(data_));
    if (env->ExceptionCheck()) {
      heap_.reset();
      data_ = nullptr;
      return;
    }
    size_ = size;
  }
  ok_ = true;
}

jbyteArray NewJavaByteArray(JNIEnv* env, const Slice& bytes) {
  // The size must be checked before the cast to the 32-bit jsize, which could otherwise turn a
  // large size into a small or negative length.
  if (bytes.size() > kMaxJavaArrayLength) {
    throwException(env, "value too large for a Java byte array, bytes:",
                   static_cast<long long>(bytes.size()));
    return nullptr;
  }
  const jsize length = static_cast<jsize>(bytes.size());
  // An empty slice yields a zero-length array; null is returned only with an exception pending.
  jbyteArray array = env->NewByteArray(length);
  if (array == nullptr) return nullptr;
  if (length > 0) {
    env->SetByteArrayRegion(array, 0, length,
                            reinterpret_cast<const jbyte*>(bytes.data()));
    if (env->ExceptionCheck()) {
      env->DeleteLocalRef(array);
      return nullptr;
    }
  }
  return array;
}

namespace {

// Decodes the modified UTF-8 sequence at text[*pos] into a UTF-16 code unit
// and advances *pos; false for a malformed sequence or for U+0000.
bool NextUnit(const unsigned char* text, size_t* pos, uint32_t* unit) {
  const unsigned char c = text[*pos];
  if (c == 0) return false;
  if (c < 0x80) {
    *unit = c;
    *pos += 1;
    return true;
  }
  if ((c & 0xe0) == 0xc0) {
    const unsigned char c1 = text[*pos + 1];
    // The terminating NUL fails this continuation test, so a sequence cut off by the end of the
    // text is rejected without reading past it. For C3 A9 the unit is (3 << 6) | 0x29 = 0xE9.
    if ((c1 & 0xc0) != 0x80) return false;
    *unit = ((c & 0x1fu) << 6) | (c1 & 0x3fu);
    *pos += 2;
    return *unit != 0;  // C0 80 is U+0000
  }
  if ((c & 0xf0) == 0xe0) {
    const unsigned char c1 = text[*pos + 1];
    if ((c1 & 0xc0) != 0x80) return false;
    // The third byte may be read only now: had the second been the terminator, this one would lie
    // beyond the text.
    const unsigned char c2 = text[*pos + 2];
    if ((c2 & 0xc0) != 0x80) return false;
    *unit = ((c & 0x0fu) << 12) | ((c1 & 0x3fu) << 6) | (c2 & 0x3fu);
    *pos += 3;
    return true;
  }
  // Reached by a stray continuation byte or a lead byte from F0 up; modified UTF-8 has no
  // four-byte form.
  return false;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which the checks in ModifiedUtf8ToUtf8
// ensure. U+1F600 takes the last branch and gives F0 9F 98 80.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

// JNI encodes a character above U+FFFF as two three-byte surrogates, while standard UTF-8 uses one
// four-byte sequence, so such pairs are joined here. On false, *out may hold the part converted so
// far.
bool ModifiedUtf8ToUtf8(const char* text, std::string* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  out->clear();
  size_t pos = 0;
  while (bytes[pos] != 0) {
    uint32_t unit;
    if (!NextUnit(bytes, &pos, &unit)) return false;
    if (unit >= 0xdc00 && unit <= 0xdfff) return false;  // lone low half
    if (unit >= 0xd800 && unit <= 0xdbff) {
      uint32_t low;
      if (bytes[pos] == 0 || !NextUnit(bytes, &pos, &low) || low < 0xdc00 ||
          low > 0xdfff) {
        return false;
      }
      // ED A0 BD ED B8 80 decodes to D83D and DE00, giving 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
    }
    AppendUtf8(unit, out);
  }
  return true;
}

JavaPath::JavaPath(JNIEnv* env, jstring path, const char* what) {
  // With an exception already pending, the path stays not ok and that exception is kept.
  if (env->ExceptionCheck()) return;
  if (path == nullptr) {
    throwNPE(env, (std::string(what) + " must not be null").c_str());
    return;
  }
  const char* chars = env->GetStringUTFChars(path, nullptr);
  if (chars == nullptr) return;  // OutOfMemoryError is pending
  const bool valid = ModifiedUtf8ToUtf8(chars, &name_);
  // The characters are released before the result is looked at, so valid and invalid paths both
  // give them back.
  env->ReleaseStringUTFChars(path, chars);
  if (!valid) {
    // Drops the prefix converted before the bad sequence.
    name_.clear();
    RaiseSimple(env, "java/lang/IllegalArgumentException",
                std::string(what) +
                    " holds U+0000 or an unpaired surrogate, which no file "
                    "name can hold",
                "invalid path");
    return;
  }
  ok_ = true;
}

jfieldID DbFieldId() { return db_field.load(std::memory_order_acquire); }
jfieldID DcaFieldId() { return dca_field.load(std::memory_order_acquire); }

}  // namespace orvane

extern "C" {

// The Java class must declare long fields named db and dca. Each ID is published as soon as it is
// found, so if the dca lookup fails, the db ID remains stored.
JNIEXPORT void JNICALL Java_net_marrowick_ovnjni_natives_NativeDB_init(
    JNIEnv* env, jclass cls) {
  orvane::GuardEntry(env, "NativeDB.init", [&]() {
    jfieldID db = env->GetFieldID(cls, "db", "J");
    if (db == nullptr) return;  // NoSuchFieldError is pending
    orvane::db_field.store(db, std::memory_order_release);
    jfieldID dca = env->GetFieldID(cls, "dca", "J");
    if (dca == nullptr) return;
    orvane::dca_field.store(dca, std::memory_order_release);
  });
}

}  // extern "C"
