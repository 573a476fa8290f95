package net.marrowick.ovnjni.natives;

import java.io.IOException;
import java.io.UncheckedIOException;

/**
 * A position in the ordered keys of a database (or of a snapshot), moved by
 * seeks and steps. Obtain one from {@link NativeDB#newIterator(ReadOptions)}.
 * Each call crosses into native code once; for scans use the batched
 * {@link NativeDB#scan} methods instead.
 *
 * <pre>{@code
 * try (DBIterator it = db.newIterator(ReadOptions.defaults())) {
 *     for (it.seek(from); it.isValid(); it.next()) {
 *         use(it.key(), it.value());
 *     }
 *     it.checkStatus();
 * }
 * }</pre>
 *
 * <p>An iterator sees the state of the moment it was created (or of its
 * snapshot). It keeps its database open and the files it reads alive, so
 * close it when done; closing is idempotent, closing the database closes
 * its iterators, and an iterator that is never closed is released when it
 * becomes unreachable. After close every call raises
 * {@link IllegalStateException}. Not meant for use by two threads at once
 * (calls are serialised, so doing so is safe but the position is shared).
 */
public final class DBIterator implements AutoCloseable {
    final NativeDB db;
    final NativeDB.Child child;

    DBIterator(NativeDB db, NativeDB.Child child) {
        this.db = db;
        this.child = child;
    }

    /** Moves to the first key at or after {@code target}. */
    public void seek(byte[] target) {
        db.withChild(child, h -> {
            db.iteratorSeek0(h, target);
            return null;
        });
    }

    /** Moves to the first key. */
    public void seekToFirst() {
        db.withChild(child, h -> {
            db.iteratorSeekToFirst0(h);
            return null;
        });
    }

    /** Moves to the last key. */
    public void seekToLast() {
        db.withChild(child, h -> {
            db.iteratorSeekToLast0(h);
            return null;
        });
    }

    /** Whether the iterator is on an entry. */
    public boolean isValid() {
        return db.withChild(child, db::iteratorValid0);
    }

    /**
     * Moves to the next key.
     *
     * @throws IllegalStateException when not on an entry
     */
    public void next() {
        db.withChild(child, h -> {
            db.iteratorNext0(h);
            return null;
        });
    }

    /**
     * Moves to the previous key.
     *
     * @throws IllegalStateException when not on an entry
     */
    public void prev() {
        db.withChild(child, h -> {
            db.iteratorPrev0(h);
            return null;
        });
    }

    /**
     * The key of the current entry, as a new array.
     *
     * @throws IllegalStateException when not on an entry
     */
    public byte[] key() {
        return db.withChild(child, db::iteratorKey0);
    }

    /**
     * The value of the current entry, as a new array.
     *
     * @throws IllegalStateException when not on an entry
     */
    public byte[] value() {
        return db.withChild(child, db::iteratorValue0);
    }

    /**
     * Raises the error that stopped the iterator early, if any. An iterator
     * that is not valid has either run out of entries or met an error: call
     * this to tell which.
     */
    public void checkStatus() throws IOException {
        try {
            db.withChild(child, h -> {
                try {
                    db.iteratorStatus0(h);
                } catch (IOException e) {
                    throw new Wrapped(e);
                }
                return null;
            });
        } catch (Wrapped w) {
            throw w.io;
        }
    }

    /** Carries a checked exception through the lambda of withChild. */
    private static final class Wrapped extends RuntimeException {
        private static final long serialVersionUID = 1L;
        final IOException io;

        Wrapped(IOException io) {
            super(io);
            this.io = io;
        }
    }

    /**
     * Packs entries from the current position on, moving forward or backward,
     * into {@code buffer} from its start, each as a 4-byte big-endian key
     * length, the key, a 4-byte big-endian value length and the value; stops
     * at {@code limit} (forward: the first key at or past it; reverse: the
     * first key before it), at the end, or at the first entry that does not
     * fit. Returns the bytes written, 0 at the end, or minus the buffer
     * length the next entry needs when not even it fits. The iterator is
     * left on the first entry not packed. An I/O error of the engine arrives
     * as {@link UncheckedIOException}, for the element steps of a scan cannot
     * raise a checked exception.
     */
    int fetch(boolean reverse, byte[] limit, byte[] buffer) {
        return db.withChild(child, h -> {
            try {
                return db.iteratorFetch0(h, reverse, limit, buffer);
            } catch (IOException e) {
                throw new UncheckedIOException(e.getMessage(), e);
            }
        });
    }

    /** Whether this iterator, or its database, has been closed. */
    public boolean isClosed() {
        return child.isReleased();
    }

    /** Releases the iterator; later calls do nothing. */
    @Override
    public void close() {
        child.cleanable.clean();
    }
}
