/* Machine-dependent part of the JNI headers for 64-bit Windows (mingw-w64).
 *
 * The JDK's <jni.h> includes "jni_md.h" for the linkage of exported entry
 * points, the calling convention and the sizes of jint, jlong and jbyte. A
 * JDK installed for Linux ships only the Linux variant, so the Windows
 * cross build puts this directory on the include path instead of the JDK's
 * include/linux directory.
 *
 * Windows is an LLP64 platform: long has 32 bits there, so jlong must be
 * long long. jint is int, which has the size, alignment and argument passing
 * of the long that Windows JDKs use, and keeps the bridge's arithmetic the
 * same as on Linux. On x86-64 there is a single calling convention and
 * __stdcall is accepted and ignored; it matters only for 32-bit builds.
 */

#ifndef ORVANE_BRIDGE_WIN_JNI_MD_H_
#define ORVANE_BRIDGE_WIN_JNI_MD_H_

#ifndef JNIEXPORT
#define JNIEXPORT __declspec(dllexport)
#endif
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef int jint;
typedef long long jlong;
typedef signed char jbyte;

#ifdef __cplusplus
static_assert(sizeof(jint) == 4, "jint is 32 bits");
static_assert(sizeof(jlong) == 8, "jlong is 64 bits");
static_assert(sizeof(void*) <= sizeof(jlong),
              "native handles travel to Java in a jlong");
#endif

#endif /* ORVANE_BRIDGE_WIN_JNI_MD_H_ */
