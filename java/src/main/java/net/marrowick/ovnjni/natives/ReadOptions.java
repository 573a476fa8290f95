package net.marrowick.ovnjni.natives;

/**
 * Settings of one read or iterator: the snapshot to read (null: the latest
 * state), whether to verify block checksums, and whether blocks read from
 * files go into the block cache (turn it off for large scans that should
 * not push out the cache). Immutable; each {@code with} method returns a
 * changed copy.
 */
public final class ReadOptions {
    private static final ReadOptions DEFAULTS = new ReadOptions(null, false, true);

    private final Snapshot snapshot;
    private final boolean verifyChecksums;
    private final boolean fillCache;

    private ReadOptions(Snapshot snapshot, boolean verifyChecksums, boolean fillCache) {
        this.snapshot = snapshot;
        this.verifyChecksums = verifyChecksums;
        this.fillCache = fillCache;
    }

    /** The latest state, no checksum verification, cache filling on. */
    public static ReadOptions defaults() {
        return DEFAULTS;
    }

    /** Reads as of {@code value}, which must belong to the database read; null: latest. */
    public ReadOptions withSnapshot(Snapshot value) {
        return new ReadOptions(value, verifyChecksums, fillCache);
    }

    /** Verify the checksum of every block read. */
    public ReadOptions withVerifyChecksums(boolean value) {
        return new ReadOptions(snapshot, value, fillCache);
    }

    /** Put blocks read from files into the block cache. */
    public ReadOptions withFillCache(boolean value) {
        return new ReadOptions(snapshot, verifyChecksums, value);
    }

    /** The snapshot read, or null for the latest state. */
    public Snapshot snapshot() {
        return snapshot;
    }

    /** Whether the checksum of every block read is verified. */
    public boolean verifyChecksums() {
        return verifyChecksums;
    }

    /** Whether blocks read from files go into the block cache. */
    public boolean fillCache() {
        return fillCache;
    }
}
