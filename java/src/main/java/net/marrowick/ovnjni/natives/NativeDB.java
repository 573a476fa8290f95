package net.marrowick.ovnjni.natives;

import java.io.IOException;
import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.nio.file.FileSystems;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.HashSet;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.ReentrantReadWriteLock;
import java.util.function.LongFunction;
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
 * <p><b>Snapshots, iterators and scans.</b> {@link #getSnapshot()},
 * {@link #newIterator(ReadOptions)} and the {@code scan} methods hand out
 * objects that keep this database open while they are reachable. Closing
 * the database first waits for the calls in progress on them, then closes
 * them with it; afterwards they raise {@link IllegalStateException} too.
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
    static final NativeDB BINDING = new NativeDB();
    private static final NativeDBProvider PROVIDER = new NativeDBProvider();

    /** Native database handle, 0 when none is open. */
    protected long db;
    /** Native decompression-buffer pool handle, 0 when there is none. */
    protected long dca;

    /**
     * The calls in progress that use the handles (the low bits) and whether
     * close has begun ({@link #CLOSING}); null for an instance without a
     * database. A call counts itself in and then checks the flag; close sets
     * the flag and then waits, on {@link #closeMonitor}, until no call is
     * counted. Because both steps of each side are atomic operations on this
     * one value, either the call sees the flag and backs out, or close sees
     * the call and waits for it: no call uses the handles after close has
     * released them. This costs two atomic additions per call, where a
     * read-write lock costs more and makes concurrent readers contend.
     */
    private final AtomicInteger calls;
    /** Close waits here; the last call to leave after CLOSING notifies it. */
    private final Object closeMonitor;
    /** Whether close has released the handles; guarded by closeMonitor. */
    private boolean closeDone;
    /** Set in {@link #calls} once close has begun. */
    private static final int CLOSING = 1 << 30;
    private final Handles handles;
    private final Cleaner.Cleanable cleanable;

    /**
     * Closes the native objects once: on close, or when the owner is
     * unreachable. Its monitor orders the release of snapshots and iterators
     * against the close of the database, whichever of them runs first.
     */
    private static final class Handles implements Runnable {
        private long db;
        private long dca;
        /** Open snapshots and iterators; guarded by this. */
        private final Set<Child> children = new HashSet<>();

        Handles(long db, long dca) {
            this.db = db;
            this.dca = dca;
        }

        @Override
        public void run() {
            synchronized (this) {
                long d = db;
                long c = dca;
                db = 0;
                dca = 0;
                for (Child child : children) {
                    child.forget();
                }
                children.clear();
                // The native side releases the children's objects with the database.
                if (d != 0 || c != 0) {
                    BINDING.closeDb(d, c);
                }
            }
        }

        /** Releases the native object of a child while the database is open; under this. */
        void release(long handle, boolean iterator) {
            if (db == 0) {
                return;  // released with the database
            }
            NativeDB receiver = new NativeDB();
            receiver.db = db;
            if (iterator) {
                receiver.releaseIterator0(handle);
            } else {
                receiver.releaseSnapshot0(handle);
            }
        }
    }

    /**
     * The native side of a snapshot or iterator: its handle, a lock that
     * reads through a snapshot hold shared and the calls of an iterator and
     * the release hold exclusively, and the Cleaner registration of its
     * Java object.
     */
    static final class Child implements Runnable {
        private final Handles owner;
        private final boolean iterator;
        private final ReentrantReadWriteLock lock = new ReentrantReadWriteLock();
        /** Written under the exclusive lock; 0 once released. */
        private long handle;
        Cleaner.Cleanable cleanable;

        Child(Handles owner, long handle, boolean iterator) {
            this.owner = owner;
            this.handle = handle;
            this.iterator = iterator;
        }

        String closedMessage() {
            return iterator ? "DBIterator has already been closed!"
                    : "Snapshot has already been closed!";
        }

        boolean isReleased() {
            lock.readLock().lock();
            try {
                return handle == 0;
            } finally {
                lock.readLock().unlock();
            }
        }

        /** Marks the child released without a native call; under the owner's monitor. */
        void forget() {
            lock.writeLock().lock();
            handle = 0;
            lock.writeLock().unlock();
        }

        @Override
        public void run() {
            synchronized (owner) {
                lock.writeLock().lock();
                try {
                    long h = handle;
                    handle = 0;
                    if (h != 0) {
                        owner.children.remove(this);
                        owner.release(h, iterator);
                    }
                } finally {
                    lock.writeLock().unlock();
                }
            }
        }
    }

    /** An instance without a database, for write batches and raw entry points. */
    public NativeDB() {
        this.calls = null;
        this.closeMonitor = null;
        this.handles = null;
        this.cleanable = null;
    }

    private NativeDB(long db, long dca) {
        this.calls = new AtomicInteger();
        this.closeMonitor = new Object();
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
     * The directory must not be in use by an open database. What a
     * {@link #repair} moved into the "lost" subdirectory is kept, and with it
     * the directory.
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
     * @throws IOException when the directory is locked or cannot be read or
     *     written, or holds no database files
     * @throws net.marrowick.ovnjni.exception.DBNotFoundException when the
     *     directory does not exist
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
        // The empty path is the current directory; the engine would make
        // its file names from "" ("/LOCK") at the root of the file system.
        String name = path.toString();
        return name.isEmpty() ? "." : name;
    }

    /**
     * The value stored for {@code key}, or null when there is none. Reads
     * the latest state.
     */
    public byte[] get(byte[] key) throws IOException {
        enter();
        try {
            return getValue(key, false, true, 0);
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
            return getValue(key, verifyChecksums, fillCache, 0);
        } finally {
            exit();
        }
    }

    /**
     * The value stored for {@code key}, or null when there is none, read
     * with {@code options} (for example as of a snapshot).
     *
     * @throws IllegalArgumentException when the snapshot belongs to another database
     * @throws IllegalStateException when this database or the snapshot is closed
     */
    public byte[] get(byte[] key, ReadOptions options) throws IOException {
        Objects.requireNonNull(options, "options");
        enter();
        try {
            Snapshot snapshot = options.snapshot();
            if (snapshot == null) {
                return getValue(key, options.verifyChecksums(), options.fillCache(), 0);
            }
            Child child = ownSnapshot(snapshot);
            child.lock.readLock().lock();
            try {
                if (child.handle == 0) {
                    throw new IllegalStateException(child.closedMessage());
                }
                return getValue(key, options.verifyChecksums(), options.fillCache(),
                        child.handle);
            } finally {
                child.lock.readLock().unlock();
                Reference.reachabilityFence(snapshot);
            }
        } finally {
            exit();
        }
    }

    /**
     * Takes a snapshot of the current state. Close it when done: it keeps
     * compaction from dropping what it can see.
     */
    public Snapshot getSnapshot() {
        enter();
        try {
            synchronized (handles) {
                Child child = new Child(handles, getSnapshot0(), false);
                handles.children.add(child);
                Snapshot snapshot = new Snapshot(this, child);
                child.cleanable = CLEANER.register(snapshot, child);
                return snapshot;
            }
        } finally {
            exit();
        }
    }

    /**
     * A new iterator over the database, or over the snapshot of
     * {@code options}; it starts on no entry. Close it when done.
     */
    public DBIterator newIterator(ReadOptions options) {
        Objects.requireNonNull(options, "options");
        enter();
        try {
            Snapshot snapshot = options.snapshot();
            if (snapshot == null) {
                return adoptIterator(newIterator0(options.verifyChecksums(),
                        options.fillCache(), 0));
            }
            Child child = ownSnapshot(snapshot);
            long iterator;
            child.lock.readLock().lock();
            try {
                if (child.handle == 0) {
                    throw new IllegalStateException(child.closedMessage());
                }
                iterator = newIterator0(options.verifyChecksums(), options.fillCache(),
                        child.handle);
            } finally {
                child.lock.readLock().unlock();
                Reference.reachabilityFence(snapshot);
            }
            // The iterator keeps what it reads without the snapshot. Its
            // lock is released first: a release of the snapshot takes the
            // monitor of handles and then that lock.
            return adoptIterator(iterator);
        } finally {
            exit();
        }
    }

    /** Wraps the native iterator handle of a call in progress. */
    private DBIterator adoptIterator(long handle) {
        synchronized (handles) {
            Child child = new Child(handles, handle, true);
            handles.children.add(child);
            DBIterator iterator = new DBIterator(this, child);
            child.cleanable = CLEANER.register(iterator, child);
            return iterator;
        }
    }

    private Child ownSnapshot(Snapshot snapshot) {
        if (snapshot.db != this) {
            throw new IllegalArgumentException("the snapshot belongs to another database");
        }
        return snapshot.child;
    }

    /**
     * The entries with keys from {@code start} (inclusive) to {@code end}
     * (exclusive) in key order, read as of now. A null bound means from the
     * first key or to the last key.
     */
    public RangeScan scan(byte[] start, byte[] end) {
        return scan(start, end, ReadOptions.defaults());
    }

    /** As {@link #scan(byte[], byte[])}, read with {@code options}. */
    public RangeScan scan(byte[] start, byte[] end, ReadOptions options) {
        DBIterator iterator = newIterator(options);
        try {
            if (start == null) {
                iterator.seekToFirst();
            } else {
                iterator.seek(start);
            }
        } catch (RuntimeException | Error e) {
            iterator.close();
            throw e;
        }
        return new RangeScan(iterator, false, end == null ? null : end.clone());
    }

    /**
     * The entries with keys from {@code start} (inclusive) to {@code end}
     * (exclusive) in reverse key order, read as of now. Null bounds as for
     * {@link #scan(byte[], byte[])}.
     */
    public RangeScan scanReverse(byte[] start, byte[] end) {
        return scanReverse(start, end, ReadOptions.defaults());
    }

    /** As {@link #scanReverse(byte[], byte[])}, read with {@code options}. */
    public RangeScan scanReverse(byte[] start, byte[] end, ReadOptions options) {
        DBIterator iterator = newIterator(options);
        try {
            if (end == null) {
                iterator.seekToLast();
            } else {
                iterator.seek(end);
                if (iterator.isValid()) {
                    iterator.prev();  // the last key before end
                } else {
                    iterator.seekToLast();  // every key is before end
                }
            }
        } catch (RuntimeException | Error e) {
            iterator.close();
            throw e;
        }
        return new RangeScan(iterator, true, start == null ? null : start.clone());
    }

    /** The entries whose keys begin with {@code prefix}, in key order, read as of now. */
    public RangeScan scanPrefix(byte[] prefix) {
        return scanPrefix(prefix, ReadOptions.defaults());
    }

    /** As {@link #scanPrefix(byte[])}, read with {@code options}. */
    public RangeScan scanPrefix(byte[] prefix, ReadOptions options) {
        Objects.requireNonNull(prefix, "prefix");
        return scan(prefix, prefixEnd(prefix), options);
    }

    /**
     * The smallest key greater than every key that begins with prefix, or
     * null when there is none (the prefix is empty or all 0xff bytes).
     */
    static byte[] prefixEnd(byte[] prefix) {
        for (int i = prefix.length - 1; i >= 0; i--) {
            if (prefix[i] != (byte) 0xff) {
                byte[] end = java.util.Arrays.copyOf(prefix, i + 1);
                end[i]++;
                return end;
            }
        }
        return null;
    }

    /**
     * The text of a database property, or null when there is no such
     * property. Names include "orvane.stats" (compaction statistics per
     * level), "orvane.jsonstats", "orvane.sstables" and
     * "orvane.num-files-at-level&lt;N&gt;".
     */
    public String getProperty(String name) {
        Objects.requireNonNull(name, "name");
        enter();
        try {
            return getProperty0(name);
        } finally {
            exit();
        }
    }

    /**
     * For each range {@code starts[i]} (inclusive) to {@code limits[i]}
     * (exclusive), the approximate number of bytes of table files its keys
     * take. Data still in memory counts nothing.
     */
    public long[] getApproximateSizes(byte[][] starts, byte[][] limits) {
        Objects.requireNonNull(starts, "starts");
        Objects.requireNonNull(limits, "limits");
        if (starts.length != limits.length) {
            throw new IllegalArgumentException("starts and limits differ in length");
        }
        enter();
        try {
            return getApproximateSizes0(starts, limits);
        } finally {
            exit();
        }
    }

    /**
     * Runs op on the handle of an iterator of this database, holding its
     * lock exclusively: a native iterator must not be used by two threads
     * at once, so calls from several threads run one after the other.
     */
    <T> T withChild(Child child, LongFunction<T> op) {
        enter();
        try {
            child.lock.writeLock().lock();
            try {
                if (child.handle == 0) {
                    throw new IllegalStateException(child.closedMessage());
                }
                return op.apply(child.handle);
            } finally {
                child.lock.writeLock().unlock();
            }
        } finally {
            exit();
        }
    }

    /** Values up to this length come back through the thread's reused buffer. */
    private static final int GET_BUFFER_BYTES = 1024;

    private static final ThreadLocal<byte[]> GET_BUFFER =
            ThreadLocal.withInitial(() -> new byte[GET_BUFFER_BYTES]);

    /**
     * A lookup: the value comes back in the thread's reused buffer and is
     * copied here into an array of its own, which costs less than making
     * the array in native code; a longer value is taken by a second call.
     */
    private byte[] getValue(byte[] key, boolean verifyChecksums, boolean fillCache,
            long snapshot) throws IOException {
        byte[] buffer = GET_BUFFER.get();
        int length = getInto0(key, buffer, buffer.length, verifyChecksums, fillCache, snapshot);
        if (length < 0) {
            return null;
        }
        if (length <= buffer.length) {
            return Arrays.copyOf(buffer, length);
        }
        byte[] value;
        try {
            value = new byte[length];
        } catch (OutOfMemoryError e) {
            takeValue0(null);  // drops the native copy
            throw e;
        }
        takeValue0(value);
        return value;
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
     * as it is and can be applied again; close it when done. Holds the
     * batch's lock meanwhile, so that no other thread changes or closes
     * the batch while it is read.
     *
     * @throws IllegalStateException when this database or the batch is closed
     */
    public void write(NativeWriteBatch batch, boolean sync) throws IOException {
        Objects.requireNonNull(batch, "batch");
        enter();
        try {
            synchronized (batch.lock) {
                writeBatch0(batch.handle(), sync);
            }
        } finally {
            Reference.reachabilityFence(batch);
            exit();
        }
    }

    /**
     * Compacts the keys from {@code begin} to {@code end}, both inclusive:
     * overwritten and deleted entries are dropped and the files rewritten.
     * A null bound means from the first key or to the last key. Waits until
     * the compaction is done. A merge that fails does not raise here: it
     * stops the database as any background failure does, this call returns,
     * and later writes raise the error.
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
        if (calls == null) {
            return new NativeWriteBatch(createWriteBatch0());
        }
        enter();
        try {
            return new NativeWriteBatch(createWriteBatch0());
        } finally {
            exit();
        }
    }

    /** Whether {@link #close()} has been called (always true without a database). */
    public boolean isClosed() {
        return calls == null || (calls.get() & CLOSING) != 0;
    }

    /**
     * Closes the database: waits for the calls in progress, for background
     * work to stop, then releases the directory lock and every native
     * object. Later calls do nothing. Must not be called from inside
     * another call on this database.
     */
    @Override
    public void close() {
        if (calls == null) {
            return;
        }
        // The first close does the work; the others wait until it is done.
        synchronized (closeMonitor) {
            boolean first = (calls.getAndUpdate(c -> c | CLOSING) & CLOSING) == 0;
            boolean interrupted = false;
            while (first ? calls.get() != CLOSING : !closeDone) {
                try {
                    closeMonitor.wait();
                } catch (InterruptedException e) {
                    interrupted = true;  // the handles must be released all the same
                }
            }
            if (first) {
                db = 0;
                dca = 0;
                try {
                    cleanable.clean();
                } finally {
                    closeDone = true;
                    closeMonitor.notifyAll();
                }
            }
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /** Starts a call that uses the handles; raises when there are none. */
    private void enter() {
        if (calls == null) {
            throw new IllegalStateException(CLOSED_MESSAGE);
        }
        if ((calls.getAndIncrement() & CLOSING) != 0) {
            exit();
            throw new IllegalStateException(CLOSED_MESSAGE);
        }
    }

    private void exit() {
        if (calls.decrementAndGet() == CLOSING) {
            synchronized (closeMonitor) {
                closeMonitor.notifyAll();
            }
        }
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

    /**
     * Entry point: looks key up like {@link #get0}. Copies a value of up to
     * bufferLength bytes into buffer (at least that long) and returns its
     * length; a longer one stays pending for {@link #takeValue0}, to be
     * called next on the same thread. -1: absent.
     */
    native int getInto0(byte[] key, byte[] buffer, int bufferLength, boolean verifyChecksums,
            boolean fillCache, long snapshot) throws IOException;

    /**
     * Entry point: copies the value {@link #getInto0} left pending into
     * dest, which must be exactly as long; null drops it.
     */
    native void takeValue0(byte[] dest);

    /** Entry point: stores a value in the database of this instance. */
    public native void put0(byte[] key, byte[] value, boolean sync) throws IOException;

    /** Entry point: deletes a key in the database of this instance. */
    public native void delete0(byte[] key, boolean sync) throws IOException;

    /** Entry point: applies a native batch to the database of this instance. */
    public native void writeBatch0(long batch, boolean sync) throws IOException;

    /** Entry point: compacts a key range (null bounds are open) of this instance. */
    public native void compactRange0(byte[] begin, byte[] end);

    // Snapshots, iterators, properties and sizes.

    /** Entry point: a new snapshot of the database of this instance. */
    native long getSnapshot0();

    /** Entry point: releases a snapshot; one this database did not hand out is refused. */
    native void releaseSnapshot0(long snapshot);

    /** Entry point: a new iterator, over a snapshot of this database or the latest state. */
    native long newIterator0(boolean verifyChecksums, boolean fillCache, long snapshot);

    /** Entry point: releases an iterator; one this database did not hand out is refused. */
    native void releaseIterator0(long iterator);

    native void iteratorSeek0(long iterator, byte[] target);

    native void iteratorSeekToFirst0(long iterator);

    native void iteratorSeekToLast0(long iterator);

    native void iteratorNext0(long iterator);

    native void iteratorPrev0(long iterator);

    native boolean iteratorValid0(long iterator);

    native byte[] iteratorKey0(long iterator);

    native byte[] iteratorValue0(long iterator);

    native void iteratorStatus0(long iterator) throws IOException;

    /**
     * Entry point: packs entries from the iterator's position on into buffer
     * as (4-byte big-endian length, key, 4-byte big-endian length, value)...
     * and returns the bytes written; see {@link DBIterator#fetch}.
     */
    native int iteratorFetch0(long iterator, boolean reverse, byte[] limit, byte[] buffer)
            throws IOException;

    native String getProperty0(String name);

    native long[] getApproximateSizes0(byte[][] starts, byte[][] limits);
}
