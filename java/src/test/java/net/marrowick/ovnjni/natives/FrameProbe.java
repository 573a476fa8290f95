package net.marrowick.ovnjni.natives;

import java.nio.file.Path;
import net.marrowick.lib.natives.NativeLoader;

/**
 * Binding of the test-only native library, which drives the shipped
 * library's frame directly. The library file is named by the system property
 * "ovnjni.probe.library"; it links against the shipped library, loaded first.
 */
final class FrameProbe {
    static {
        NativeLoader.load(NativeLoader.OVNJNI);
        String probe = System.getProperty("ovnjni.probe.library");
        if (probe == null) {
            throw new IllegalStateException("system property ovnjni.probe.library is not set");
        }
        System.load(Path.of(probe).toAbsolutePath().toString());
    }

    static final int THROW_NPE = 0;
    static final int THROW_ISE = 1;
    static final int THROW_EXCEPTION = 2;
    static final int THROW_EXCEPTION_INT = 3;
    static final int THROW_EXCEPTION_LONG = 4;

    private FrameProbe() {}

    /** Passes Status(code, message, message2) (OK for code 0) to checkException. */
    static native boolean checkStatus(int code, byte[] message, byte[] message2);

    /** Calls one of the raising helpers and returns its result. */
    static native int raise(int helper, byte[] message, long value);

    /** Copies the array into native memory and back into a new array. */
    static native byte[] roundTrip(byte[] array);

    /** Asks the frame to return more bytes than a Java array can hold. */
    static native byte[] returnOversized(long size);

    /** Throws a C++ exception: 0 std::bad_alloc, 1 std::runtime_error, 2 an int. */
    static native void throwCpp(int kind);

    /** The whole native encoding of a batch. */
    static native byte[] batchContents(long batch);

    /** One line per record of the batch, as the engine reads it back. */
    static native String describeBatch(long batch);

    /** Replaces the native encoding of a batch. */
    static native void setBatchContents(long batch, byte[] contents);

    /** The block cache capacity the option mapping uses for a Java cache size. */
    static native long blockCacheCapacity(long cacheSize);

    /** Runs the option mapping and describes the record it fills. */
    static native String loadOptions(boolean createIfMissing, boolean errorIfExists,
            boolean strictChecks, int memtableBudget, int openFileLimit, int blockSize,
            int blockRestartInterval, int unused, int compression, long cacheSize);

    /** The UTF-8 bytes the frame makes of a path string. */
    static native byte[] pathBytes(String path);
}
