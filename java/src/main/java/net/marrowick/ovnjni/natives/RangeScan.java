package net.marrowick.ovnjni.natives;

import java.util.Iterator;
import java.util.List;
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
 * scan is released when unreachable). An error of the engine arrives as
 * the exception of the step that met it. Not thread-safe.
 */
public final class RangeScan implements Iterable<KeyValue>, AutoCloseable {
    private static final int FIRST_BUDGET = 4 << 10;
    private static final int MAX_BUDGET = 256 << 10;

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
            private List<KeyValue> buffered = List.of();
            private int next;
            private int budget = FIRST_BUDGET;
            private boolean exhausted;

            @Override
            public boolean hasNext() {
                if (next == buffered.size() && !exhausted) {
                    buffered = iterator.fetch(reverse, limit, budget);
                    next = 0;
                    // Short scans stay cheap; long ones cross less often.
                    budget = Math.min(MAX_BUDGET, budget * 4);
                    exhausted = buffered.isEmpty();
                }
                return next < buffered.size();
            }

            @Override
            public KeyValue next() {
                if (!hasNext()) {
                    throw new NoSuchElementException();
                }
                return buffered.get(next++);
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
