package net.marrowick.ovnjni.natives;

import java.io.IOException;
import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.nio.file.FileSystems;
import java.nio.file.Path;
import java.util.Objects;
import java.util.concurrent.locks.ReentrantReadWriteLock;
import net.marrowick.lib.natives.NativeLoader;

/**
 * An open database: a persistent map from byte-string keys to byte-string
 * values, ordered bytewise, kept in one directory. Open one with
 * {@link #open(Path, DBOptions)} and close it with {@link #close()}.
 *
 * <pre>{@code
 * try (NativeDB db = NativeDB.open(dir, DBOptions.builder().createIfMissing(true).build())) {
 *     db.put(key, value);
 *     byte[] v = db.get(key);
 * }
 * }</pre>
 *
 * <p><b>Threads.</b> Any number of threads may use one instance at once.
 * {@link #close()} waits for the calls in progress, is idempotent, and
 * afterwards every call raises {@link IllegalStateException} ("NativeDB has
 * already been closed!"). A database that a program forgets to close is
 * closed when it becomes unreachable; until then it keeps its directory
 * locked, so close databases explicitly.
 *
 * <p><b>Errors.</b> Engine failures arrive as exceptions chosen by the
 * engine's status: {@link net.marrowick.ovnjni.exception.DBNotFoundException},
 * {@link net.marrowick.ovnjni.exception.DBCorruptionException},
 * {@link UnsupportedOperationException}, {@link IllegalArgumentException}
 * (for example a missing database opened without
 * {@link DBOptions.Builder#createIfMissing(boolean)}), {@link IOException},
 * or {@link RuntimeException} for any other code. Null keys, values and
 * paths raise {@link NullPointerException}.
 *
 * <p><b>Native binding.</b> The fields "db" and "dca" hold the native
 * handles of the database and of its pool of decompression buffers; native
 * code reads them directly. The methods ending in 0 and the other native
 * methods are the library's entry points and do no locking of their own:
 * handles passed to them must be ones this process received and has not
 * released. An instance made with the public constructor has no database;
 * it serves only to create write batches and to reach the entry points.
 */
public class NativeDB implements AutoCloseable {
    static {
        NativeLoader.load(NativeLoader.OVNJNI);
        init();
    }

    /** The message of the exception raised by calls on a closed database. */
    public static final String CLOSED_MESSAGE = "NativeDB has already been closed!";

    /** Releases native objects that their owners forgot to close. */
    static final Cleaner CLEANER = Cleaner.create();

    /** Receiver of the entry points that do not use their receiver. */
    private static final NativeDB BINDING = new NativeDB();
    private static final NativeDBProvider PROVIDER = new NativeDBProvider();

    /** Native database handle, 0 when none is open. */
    protected long db;
    /** Native decompression-buffer pool handle, 0 when there is none. */
    protected long dca;

    /**
     * Held shared by every call that uses the handles and exclusively by
     * close; null for an instance without a database.
     */
    private final ReentrantReadWriteLock lock;
    private final Handles handles;
    private final Cleaner.Cleanable cleanable;

    /** Closes the native objects once: on close, or when the owner is unreachable. */
    private static final class Handles implements Runnable {
        private long db;
        private long dca;

        Handles(long db, long dca) {
            this.db = db;
            this.dca = dca;
        }

        @Override
        public void run() {
            long d;
            long c;
            synchronized (this) {
                d = db;
                c = dca;
                db = 0;
                dca = 0;
            }
            if (d != 0 || c != 0) {
                BINDING.closeDb(d, c);
            }
        }
    }

    /** An instance without a database, for write batches and raw entry points. */
    public NativeDB() {
        this.lock = null;
        this.handles = null;
        this.cleanable = null;
    }

    private NativeDB(long db, long dca) {
        this.lock = new ReentrantReadWriteLock();
        this.handles = new Handles(db, dca);
        this.db = db;
        this.dca = dca;
        this.cleanable = CLEANER.register(this, handles);
    }

    /**
     * Opens the database in the directory {@code path}.
     *
     * @throws IllegalArgumentException when the directory holds no database
     *     and {@code createIfMissing} is false, or holds one and
     *     {@code errorIfExists} is true, or when the path cannot name a file
     * @throws IOException when the files cannot be read or written, or the
     *     directory is locked by another open database
     * @throws net.marrowick.ovnjni.exception.DBCorruptionException when the
     *     database is damaged
     */
    public static NativeDB open(Path path, DBOptions options) throws IOException {
        String name = pathName(path);
        Objects.requireNonNull(options, "options");
        long handle = BINDING.openDb(name, options.createIfMissing(), options.errorIfExists(),
                options.strictChecks(), options.memtableBudget(), options.openFileLimit(),
                options.blockSize(), options.blockRestartInterval(), options.reserved(),
                options.compression().selector(), options.cacheSize());
        if (handle == 0) {
            throw new IOException(name + ": open returned no database");
        }
        long pool;
        try {
            pool = BINDING.createDecompressAllocator();
        } catch (RuntimeException | Error e) {
            BINDING.closeDb(handle, 0);
            throw e;
        }
        return new NativeDB(handle, pool);
    }

    /**
     * Deletes the database files in {@code path}, and the directory when
     * nothing else is left in it. A missing directory is nothing to destroy.
     * The directory must not be in use by an open database.
     *
     * @throws IOException when the directory is locked or a file cannot be deleted
     */
    public static void destroy(Path path) throws IOException {
        PROVIDER.destroy0(pathName(path));
    }

    /**
     * Rebuilds as much of a damaged database in {@code path} as can be read;
     * what cannot be used is moved to its "lost" subdirectory. The directory
     * must not be in use by an open database.
     *
     * @throws IOException when the directory is locked or cannot be read or written
     */
    public static void repair(Path path, DBOptions options) throws IOException {
        String name = pathName(path);
        Objects.requireNonNull(options, "options");
        PROVIDER.repair0(name, options.createIfMissing(), options.errorIfExists(),
                options.strictChecks(), options.memtableBudget(), options.openFileLimit(),
                options.blockSize(), options.blockRestartInterval(), options.reserved(),
                options.compression().selector(), options.cacheSize());
    }

    static String pathName(Path path) {
        Objects.requireNonNull(path, "path");
        if (path.getFileSystem() != FileSystems.getDefault()) {
            throw new IllegalArgumentException(path + ": not on the default file system");
        }
        return path.toString();
    }

    /**
     * The value stored for {@code key}, or null when there is none. Reads
     * the latest state.
     */
    public byte[] get(byte[] key) throws IOException {
        enter();
        try {
            return get0(key, false, true, 0);
        } finally {
            exit();
        }
    }

    /**
     * The value stored for {@code key}, or null when there is none.
     *
     * @param verifyChecksums check the checksum of every block read
     * @param fillCache keep the blocks read in the block cache
     */
    public byte[] get(byte[] key, boolean verifyChecksums, boolean fillCache)
            throws IOException {
        enter();
        try {
            return get0(key, verifyChecksums, fillCache, 0);
        } finally {
            exit();
        }
    }

    /** Stores {@code value} for {@code key}, without forcing the log to disk. */
    public void put(byte[] key, byte[] value) throws IOException {
        put(key, value, false);
    }

    /**
     * Stores {@code value} for {@code key}. With {@code sync} the log is
     * forced to stable storage before the call returns, so the write
     * survives a machine crash; without it, it survives a process crash.
     */
    public void put(byte[] key, byte[] value, boolean sync) throws IOException {
        enter();
        try {
            put0(key, value, sync);
        } finally {
            exit();
        }
    }

    /** Removes {@code key}, without forcing the log to disk; absent keys are no error. */
    public void delete(byte[] key) throws IOException {
        delete(key, false);
    }

    /** Removes {@code key}; {@code sync} as for {@link #put(byte[], byte[], boolean)}. */
    public void delete(byte[] key, boolean sync) throws IOException {
        enter();
        try {
            delete0(key, sync);
        } finally {
            exit();
        }
    }

    /** Applies every change of {@code batch} atomically, without forcing the log to disk. */
    public void write(NativeWriteBatch batch) throws IOException {
        write(batch, false);
    }

    /**
     * Applies every change of {@code batch} atomically. The batch is left
     * as it is and can be applied again; close it when done.
     *
     * @throws IllegalStateException when this database or the batch is closed
     */
    public void write(NativeWriteBatch batch, boolean sync) throws IOException {
        Objects.requireNonNull(batch, "batch");
        enter();
        try {
            writeBatch0(batch.handle(), sync);
        } finally {
            Reference.reachabilityFence(batch);
            exit();
        }
    }

    /**
     * Compacts the keys from {@code begin} to {@code end}, both inclusive:
     * overwritten and deleted entries are dropped and the files rewritten.
     * A null bound means from the first key or to the last key. Waits until
     * the compaction is done.
     */
    public void compactRange(byte[] begin, byte[] end) {
        enter();
        try {
            compactRange0(begin, end);
        } finally {
            exit();
        }
    }

    /**
     * Creates an empty write batch. Batches need no database; the batch
     * outlives this database if it must.
     *
     * @throws IllegalStateException when this database has been closed
     */
    public NativeWriteBatch createWriteBatch() {
        if (lock == null) {
            return new NativeWriteBatch(this, createWriteBatch0());
        }
        enter();
        try {
            return new NativeWriteBatch(this, createWriteBatch0());
        } finally {
            exit();
        }
    }

    /** Whether {@link #close()} has run (always true without a database). */
    public boolean isClosed() {
        if (lock == null) {
            return true;
        }
        lock.readLock().lock();
        try {
            return db == 0;
        } finally {
            lock.readLock().unlock();
        }
    }

    /**
     * Closes the database: waits for the calls in progress, for background
     * work to stop, then releases the directory lock and every native
     * object. Later calls do nothing. Must not be called from inside
     * another call on this database.
     */
    @Override
    public void close() {
        if (lock == null) {
            return;
        }
        lock.writeLock().lock();
        try {
            if (db == 0) {
                return;
            }
            db = 0;
            dca = 0;
            cleanable.clean();
        } finally {
            lock.writeLock().unlock();
        }
    }

    /** Starts a call that uses the handles; raises when there are none. */
    private void enter() {
        if (lock == null) {
            throw new IllegalStateException(CLOSED_MESSAGE);
        }
        lock.readLock().lock();
        if (db == 0) {
            lock.readLock().unlock();
            throw new IllegalStateException(CLOSED_MESSAGE);
        }
    }

    private void exit() {
        lock.readLock().unlock();
        Reference.reachabilityFence(this);
    }

    // Frame and write batches.

    /** Caches the field identifiers of "db" and "dca"; run once, by this class. */
    private static native void init();

    /** Entry point: a new empty native batch; release it with {@link #releaseWriteBatch0}. */
    public native long createWriteBatch0();

    /** Entry point: releases a native batch; 0 raises {@link IllegalStateException}. */
    public native void releaseWriteBatch0(long batch);

    // Database entry points.

    /**
     * Entry point: opens a database and returns its handle (0 after raising).
     * The compression selector is 1 (none) or 4 (raw deflate); a cache size
     * of 0 or less means 40 MiB.
     */
    public native long openDb(String path, boolean createIfMissing, boolean errorIfExists,
            boolean strictChecks, int memtableBudget, int openFileLimit, int blockSize,
            int blockRestartInterval, int unused, int compression, long cacheSize)
            throws IOException;

    /** Entry point: closes the database, then the pool; either handle may be 0. */
    public native void closeDb(long db, long dca);

    /** Entry point: a new, empty pool of decompression buffers. */
    public native long createDecompressAllocator();

    /** Entry point: the value of key in the database of this instance, or null. */
    public native byte[] get0(byte[] key, boolean verifyChecksums, boolean fillCache,
            long snapshot) throws IOException;

    /** Entry point: stores a value in the database of this instance. */
    public native void put0(byte[] key, byte[] value, boolean sync) throws IOException;

    /** Entry point: deletes a key in the database of this instance. */
    public native void delete0(byte[] key, boolean sync) throws IOException;

    /** Entry point: applies a native batch to the database of this instance. */
    public native void writeBatch0(long batch, boolean sync) throws IOException;

    /** Entry point: compacts a key range (null bounds are open) of this instance. */
    public native void compactRange0(byte[] begin, byte[] end);
}
