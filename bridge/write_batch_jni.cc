// JNI entry points that build write batches without an open database.
//
// A batch handle is the address of a WriteBatch created here; Java passes 0
// for a batch it has closed, which every entry point refuses with
// IllegalStateException. A batch has no lock of its own: Java must not use
// one batch from two threads at once.

#include <jni.h>

#include "bridge/jni_frame.h"
#include "orvane/write_batch.h"

using orvane::FromHandle;
using orvane::GuardEntry;
using orvane::JavaBytes;
using orvane::WriteBatch;

extern "C" {

JNIEXPORT jlong JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_createWriteBatch0(JNIEnv* env,
                                                             jobject) {
  return GuardEntry(env, "NativeDB.createWriteBatch0", jlong{0}, [&]() {
    return orvane::ToHandle(new WriteBatch());
  });
}

JNIEXPORT void JNICALL
Java_net_marrowick_ovnjni_natives_NativeDB_releaseWriteBatch0(JNIEnv* env,
                                                              jobject,
                                                              jlong batch) {
  GuardEntry(env, "NativeDB.releaseWriteBatch0", [&]() {
    if (batch == 0) {
      orvane::throwISE(env, orvane::kClosedBatchMessage);
      return;
    }
    delete FromHandle<WriteBatch>(batch);
  });
}

JNIEXPORT void JNICALL Java_net_marrowick_ovnjni_natives_NativeWriteBatch_put0(
    JNIEnv* env, jobject, jlong batch, jbyteArray key, jbyteArray value) {
  GuardEntry(env, "NativeWriteBatch.put0", [&]() {
    if (batch == 0) {
      orvane::throwISE(env, orvane::kClosedBatchMessage);
      return;
    }
    JavaBytes k(env, key, "key");
    if (!k.ok()) return;
    JavaBytes v(env, value, "value");
    if (!v.ok()) return;
    FromHandle<WriteBatch>(batch)->Put(k.slice(), v.slice());
  });
}

JNIEXPORT void JNICALL
Java_net_marrowick_ovnjni_natives_NativeWriteBatch_delete0(JNIEnv* env,
                                                           jobject,
                                                           jlong batch,
                                                           jbyteArray key) {
  GuardEntry(env, "NativeWriteBatch.delete0", [&]() {
    if (batch == 0) {
      orvane::throwISE(env, orvane::kClosedBatchMessage);
      return;
    }
    JavaBytes k(env, key, "key");
    if (!k.ok()) return;
    FromHandle<WriteBatch>(batch)->Delete(k.slice());
  });
}

}  // extern "C"
