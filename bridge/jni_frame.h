// The frame shared by every JNI entry point of the library.
//
// Native objects cross to Java as 64-bit handles (their addresses) in Java
// longs. Java byte arrays are copied once into a native buffer of exactly
// their length (JavaBytes) and results once into a new Java array
// (NewJavaByteArray). An engine Status becomes a pending Java exception
// through checkException; the raising helpers build the other exceptions.
//
// Every function here makes no JNI call while an exception is pending and
// checks the result of every JNI call it makes: when a lookup or allocation
// fails, the virtual machine's own error stays pending and the function
// reports failure. JavaBytes and NewJavaByteArray, which every get and put
// runs, must be called with no exception pending (entry points start with
// none and stop at the first failure), so that they need not ask the
// virtual machine first; the raising helpers and checkException ask. All text handed to the virtual machine is made valid
// modified UTF-8 first (ToModifiedUtf8), so byte strings such as keys may
// appear in messages.
//
// Thread safety: the functions keep no state except the field-identifier
// cache, which NativeDB.init writes once before any reader runs; any number
// of threads may use the frame, each with its own JNIEnv.

#ifndef ORVANE_BRIDGE_JNI_FRAME_H_
#define ORVANE_BRIDGE_JNI_FRAME_H_

#include <jni.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "orvane/slice.h"
#include "orvane/status.h"

namespace orvane {

// Message of the exception raised for a batch handle of 0.
extern const char kClosedBatchMessage[];

// Returns text as modified UTF-8 that the virtual machine accepts as is:
// bytes 0x01 to 0x7f are kept, every other byte (NUL and all bytes with the
// high bit set) becomes the four characters "\xNN" with lowercase hex digits.
std::string ToModifiedUtf8(const Slice& text);

// OK: returns false and does nothing. Otherwise raises the Java exception
// that matches the status code, with Status::ToString() as its message, and
// returns true. Also returns true, raising nothing more, when an exception
// is already pending.
bool checkException(JNIEnv* env, const Status& status);

// Raise java.lang.NullPointerException, java.lang.IllegalStateException or
// net.marrowick.lib.natives.NativeException (with no, an int or a long
// second constructor argument). Each returns the result of Throw, or a
// negative value when the exception could not be built (the virtual
// machine's error is then pending instead) or another one was pending.
jint throwNPE(JNIEnv* env, const char* message);
jint throwISE(JNIEnv* env, const char* message);
jint throwException(JNIEnv* env, const char* message);
jint throwException(JNIEnv* env, const char* message, int value);
jint throwException(JNIEnv* env, const char* message, long long value);

// Raise java.lang.OutOfMemoryError or java.lang.RuntimeException with the
// given message; nothing when an exception is already pending.
void throwOutOfMemory(JNIEnv* env, const std::string& message) noexcept;
void throwRuntime(JNIEnv* env, const std::string& message) noexcept;

// A copy of a Java byte array, owned for the life of this object; construct
// it with no exception pending. A null
// array raises NullPointerException ("<what> must not be null"); a failed
// allocation raises OutOfMemoryError. After any failure ok() is false, an
// exception is pending and slice() is empty. A zero-length array allocates
// nothing and gives the empty slice; arrays up to kInlineBytes long (the
// usual keys and small values) are copied into the object itself, so that
// the common call allocates nothing.
class JavaBytes {
 public:
  static constexpr size_t kInlineBytes = 256;

  JavaBytes(JNIEnv* env, jbyteArray array, const char* what);
  JavaBytes(const JavaBytes&) = delete;
  JavaBytes& operator=(const JavaBytes&) = delete;

  bool ok() const { return ok_; }
  Slice slice() const { return size_ == 0 ? Slice() : Slice(data_, size_); }

 private:
  std::unique_ptr<char[]> heap_;  // holds arrays longer than kInlineBytes
  char* data_ = nullptr;
  size_t size_ = 0;
  bool ok_ = false;
  char inline_[kInlineBytes];
};

// A path handed over as a Java string, as the UTF-8 bytes the file system
// expects. The virtual machine hands out modified UTF-8, which writes U+0000
// as two bytes and characters beyond U+FFFF as two three-byte surrogates;
// this turns the surrogate pairs into four-byte sequences. A null string
// raises NullPointerException ("<what> must not be null"); a path holding
// U+0000 or an unpaired surrogate raises IllegalArgumentException. After any
// failure ok() is false and an exception is pending.
class JavaPath {
 public:
  JavaPath(JNIEnv* env, jstring path, const char* what);
  JavaPath(const JavaPath&) = delete;
  JavaPath& operator=(const JavaPath&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// Converts NUL-terminated modified UTF-8 to standard UTF-8 in *out. False,
// with *out unspecified, when the text holds U+0000, an unpaired surrogate
// or a malformed sequence.
bool ModifiedUtf8ToUtf8(const char* text, std::string* out);

// The longest byte array a Java virtual machine can hold.
constexpr size_t kMaxJavaArrayLength = 0x7fffffff;

// A new Java byte array holding a copy of bytes, or null with an exception
// pending (call it with none pending): NativeException when bytes is longer than a Java array can be,
// the virtual machine's OutOfMemoryError when it cannot allocate.
jbyteArray NewJavaByteArray(JNIEnv* env, const Slice& bytes);

// The cached field identifiers of NativeDB's long fields "db" and "dca";
// null until NativeDB.init has run.
jfieldID DbFieldId();
jfieldID DcaFieldId();

// Handles travel as Java longs holding the object's address.
template <typename T>
inline T* FromHandle(jlong handle) {
  return reinterpret_cast<T*>(static_cast<intptr_t>(handle));
}
template <typename T>
inline jlong ToHandle(T* object) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(object));
}

// Runs body, which returns R, and keeps C++ exceptions out of the virtual
// machine: std::bad_alloc becomes OutOfMemoryError, anything else
// RuntimeException, both with the entry point's name in the message; then
// on_error is returned. Entry points wrap their whole body in this.
template <typename R, typename Body>
R GuardEntry(JNIEnv* env, const char* entry, R on_error, Body&& body) noexcept {
  try {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      throwOutOfMemory(env, std::string(entry) + ": out of native memory");
    } catch (const std::exception& e) {
      throwRuntime(env, std::string(entry) + ": " + e.what());
    } catch (...) {
      throwRuntime(env, std::string(entry) + ": unexpected native failure");
    }
  } catch (...) {
    // Building the message itself failed; raise what needs no allocation.
    throwOutOfMemory(env, std::string());
  }
  return on_error;
}

template <typename Body>
void GuardEntry(JNIEnv* env, const char* entry, Body&& body) noexcept {
  GuardEntry(env, entry, 0, [&]() {
    body();
    return 0;
  });
}

}  // namespace orvane

#endif  // ORVANE_BRIDGE_JNI_FRAME_H_
