package net.marrowick.ovnjni.natives;

/**
 * A consistent, read-only view of a database at the moment it was taken;
 * reads and iterators given it in their {@link ReadOptions} see exactly that
 * state. Obtain one from {@link NativeDB#getSnapshot()}.
 *
 * <p>A snapshot keeps its database open and keeps the entries it can see
 * from being dropped by compaction, so close it when done. Closing is
 * idempotent; closing the database closes its snapshots. A snapshot that is
 * never closed is released when it becomes unreachable. Thread-safe.
 */
public final class Snapshot implements AutoCloseable {
    final NativeDB db;
    final NativeDB.Child child;

    Snapshot(NativeDB db, NativeDB.Child child) {
        this.db = db;
        this.child = child;
    }

    /** Whether this snapshot, or its database, has been closed. */
    public boolean isClosed() {
        return child.isReleased();
    }

    /** Releases the snapshot; later calls do nothing. */
    @Override
    public void close() {
        child.cleanable.clean();
    }
}
