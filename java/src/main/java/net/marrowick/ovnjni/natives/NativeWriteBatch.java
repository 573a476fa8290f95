package net.marrowick.ovnjni.natives;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import net.marrowick.lib.natives.NativeLoader;

/**
 * An atomic list of puts and deletes held in native memory until
 * {@link #close()}. Keys and values are copied when added, so the arrays may
 * be reused afterwards. Applying a batch leaves it unchanged, so it can be
 * applied more than once.
 *
 * <p>Closing is idempotent; a batch that is never closed is released when it
 * becomes unreachable. A closed batch passes handle 0 to native code, which
 * refuses it with {@link IllegalStateException}. Meant for use by one thread
 * at a time: adding, applying ({@link NativeDB#write}) and closing hold the
 * batch's lock, so that calls from several threads run one after the other
 * and the native batch is never changed or freed under another call.
 */
public final class NativeWriteBatch implements AutoCloseable {
    static {
        NativeLoader.load(NativeLoader.OVNJNI);
    }

    /**
     * Releases the native batch exactly once, on close or when unreachable.
     * It holds no reference to the database that created the batch, so that
     * a batch in use does not keep a forgotten database open.
     */
    private static final class Release implements Runnable {
        private volatile long handle;

        Release(long handle) {
            this.handle = handle;
        }

        @Override
        public void run() {
            long h = handle;
            handle = 0;
            if (h != 0) {
                NativeDB.BINDING.releaseWriteBatch0(h);
            }
        }
    }

    private final Release release;
    private final Cleaner.Cleanable cleanable;
    /**
     * Held by every call that uses the native batch, and by
     * {@link NativeDB#write} while it applies it. A private object, so that
     * a caller synchronising on the batch itself cannot deadlock with it.
     */
    final Object lock = new Object();

    NativeWriteBatch(long handle) {
        this.release = new Release(handle);
        this.cleanable = NativeDB.CLEANER.register(this, release);
    }

    /** Appends a put of key to value. Neither may be null. */
    public NativeWriteBatch put(byte[] key, byte[] value) {
        try {
            synchronized (lock) {
                put0(release.handle, key, value);
            }
        } finally {
            Reference.reachabilityFence(this);
        }
        return this;
    }

    /** Appends a deletion of key, which may not be null. */
    public NativeWriteBatch delete(byte[] key) {
        try {
            synchronized (lock) {
                delete0(release.handle, key);
            }
        } finally {
            Reference.reachabilityFence(this);
        }
        return this;
    }

    /** The native handle, 0 once closed. Valid while this object is reachable. */
    public long handle() {
        return release.handle;
    }

    /** Whether the batch has been closed (or released by the cleaner). */
    public boolean isClosed() {
        return release.handle == 0;
    }

    /** Releases the native batch once no other call uses it; later calls do nothing. */
    @Override
    public void close() {
        synchronized (lock) {
            cleanable.clean();
        }
    }

    native void put0(long batch, byte[] key, byte[] value);

    native void delete0(long batch, byte[] key);
}
