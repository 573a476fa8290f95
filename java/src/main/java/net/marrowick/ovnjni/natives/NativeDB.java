package net.marrowick.ovnjni.natives;

import java.io.IOException;
import net.marrowick.lib.natives.NativeLoader;

/**
 * The native database binding. An instance carries the native handles of one
 * database ("db") and of its decompression-buffer pool ("dca"), both 0 until
 * set; native code reads these fields directly. The methods ending in 0 and
 * the other native methods are the library's entry points: handles passed to
 * them must be ones this process received and has not released.
 *
 * <p>Engine failures arrive as exceptions chosen by status code:
 * {@link net.marrowick.ovnjni.exception.DBNotFoundException},
 * {@link net.marrowick.ovnjni.exception.DBCorruptionException},
 * {@link UnsupportedOperationException}, {@link IllegalArgumentException},
 * {@link IOException}, or {@link RuntimeException} for any other code.
 *
 * <p>Batch methods need no open database. The database entry points are
 * safe to call from many threads on one open database; {@code closeDb} must
 * not overlap any other call on the same handles.
 */
public class NativeDB {
    static {
        NativeLoader.load(NativeLoader.OVNJNI);
        init();
    }

    /** Native database handle, 0 when none is open. */
    protected long db;
    /** Native decompression-buffer pool handle, 0 when there is none. */
    protected long dca;

    public NativeDB() {}

    /** Creates an empty write batch owned by the returned object. */
    public NativeWriteBatch createWriteBatch() {
        return new NativeWriteBatch(this, createWriteBatch0());
    }

    // Frame and write batches.

    /** Caches the field identifiers of "db" and "dca"; run once, by this class. */
    private static native void init();

    public native long createWriteBatch0();

    public native void releaseWriteBatch0(long batch);

    // Database entry points.

    public native long openDb(String path, boolean createIfMissing, boolean errorIfExists,
            boolean strictChecks, int memtableBudget, int openFileLimit, int blockSize,
            int blockRestartInterval, int unused, int compression, long cacheSize)
            throws IOException;

    public native void closeDb(long db, long dca);

    public native long createDecompressAllocator();

    public native byte[] get0(byte[] key, boolean verifyChecksums, boolean fillCache,
            long snapshot) throws IOException;

    public native void put0(byte[] key, byte[] value, boolean sync) throws IOException;

    public native void delete0(byte[] key, boolean sync) throws IOException;

    public native void writeBatch0(long batch, boolean sync) throws IOException;

    public native void compactRange0(byte[] begin, byte[] end);
}
