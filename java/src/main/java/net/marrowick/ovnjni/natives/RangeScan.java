package net.marrowick.ovnjni.natives;

import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.nio.ByteOrder;
import java.util.Iterator;
import java.util.NoSuchElementException;

/**
 * The entries of a key range in key order (or in reverse), for a for-each
 * loop. Obtain one from {@link NativeDB#scan}, {@link NativeDB#scanReverse}
 * or {@link NativeDB#scanPrefix}. Entries are fetched from native code in
 * batches of many entries per call.
 *
 * <pre>{@code
 * try (RangeScan scan = db.scan(from, to)) {
 *     for (KeyValue e : scan) {
 *         use(e.key(), e.value());
 *     }
 * }
 * }</pre>
 *
 * <p>A scan sees the state of the moment it was created (or of the snapshot
 * it was given). It can be iterated once. It holds a native iterator: close
 * it when done (idempotent; closing the database closes it; a forgotten
 * scan is released when unreachable). Once it is closed, its iterator still
 * hands out the entries it had fetched and then raises
 * {@link IllegalStateException}. An error of the engine arrives as
 * the exception of the step that met it; an I/O error as
 * {@link java.io.UncheckedIOException}, whose cause is the
 * {@link java.io.IOException}. Not thread-safe.
 */
public final class RangeScan implements Iterable<KeyValue>, AutoCloseable {
    private static final int FIRST_BUDGET = 4 << 10;
    private static final int MAX_BUDGET = 64 << 10;
    private static final VarHandle INT_BE =
            MethodHandles.byteArrayViewVarHandle(int[].class, ByteOrder.BIG_ENDIAN);

    private final DBIterator iterator;
    private final boolean reverse;
    private final byte[] limit;
    private boolean started;

    RangeScan(DBIterator iterator, boolean reverse, byte[] limit) {
        this.iterator = iterator;
        this.reverse = reverse;
        this.limit = limit;
    }

    /**
     * The entries of the range. May be called once.
     *
     * @throws IllegalStateException when called again, or after close
     */
    @Override
    public Iterator<KeyValue> iterator() {
        if (started) {
            throw new IllegalStateException("a RangeScan can be iterated once");
        }
        if (iterator.isClosed()) {
            throw new IllegalStateException("RangeScan has already been closed!");
        }
        started = true;
        return new Iterator<KeyValue>() {
            /** Packed entries of the last fetch; reused from fetch to fetch. */
            private byte[] buffer = new byte[FIRST_BUDGET];
            private int end;
            private int pos;
            private boolean exhausted;
            private boolean fetched;

            @Override
            public boolean hasNext() {
                if (pos == end && !exhausted) {
                    fill();
                }
                return pos < end;
            }

            private void fill() {
                if (fetched && buffer.length < MAX_BUDGET) {
                    // Short scans stay cheap; long ones cross less often.
                    buffer = new byte[Math.min(MAX_BUDGET, buffer.length * 4)];
                }
                fetched = true;
                pos = 0;
                end = 0;
                int n = iterator.fetch(reverse, limit, buffer);
                if (n < 0) {  // the next entry is larger than the buffer
                    buffer = new byte[-n];
                    n = iterator.fetch(reverse, limit, buffer);
                }
                if (n <= 0) {
                    exhausted = true;
                    return;
                }
                end = n;
            }

            @Override
            public KeyValue next() {
                if (!hasNext()) {
                    throw new NoSuchElementException();
                }
                byte[] b = buffer;
                int at = pos;
                int keyLength = (int) INT_BE.get(b, at);
                byte[] key = new byte[keyLength];
                System.arraycopy(b, at + 4, key, 0, keyLength);
                at += 4 + keyLength;
                int valueLength = (int) INT_BE.get(b, at);
                byte[] value = new byte[valueLength];
                System.arraycopy(b, at + 4, value, 0, valueLength);
                pos = at + 4 + valueLength;
                return new KeyValue(key, value);
            }
        };
    }

    /** Whether this scan, or its database, has been closed. */
    public boolean isClosed() {
        return iterator.isClosed();
    }

    /** Releases the native iterator; later calls do nothing. */
    @Override
    public void close() {
        iterator.close();
    }
}
