package net.marrowick.ovnjni.natives;

import java.util.Objects;

/**
 * The settings a database is opened or repaired with. Immutable; build one
 * with {@link #builder()}. The defaults are those of the engine, except
 * compression: no creation of a missing database, no failure on an existing
 * one, lenient checks, a 4 MiB memtable, 1000 open files, 4 KiB blocks with
 * a restart point every 16 keys, an 8 MiB block cache, and raw deflate
 * compression (the engine by itself stores blocks uncompressed).
 *
 * <p>The engine clamps sizes into safe ranges when the database opens:
 * open files 74 to 50000, memtable 64 KiB to 1 GiB, block size 1 KiB to
 * 4 MiB; a restart interval below 1 counts as 1. A negative memtable or
 * block size is taken as a very large one, so it becomes the maximum.
 */
public final class DBOptions {
    private final boolean createIfMissing;
    private final boolean errorIfExists;
    private final boolean strictChecks;
    private final int memtableBudget;
    private final int openFileLimit;
    private final int blockSize;
    private final int blockRestartInterval;
    private final int reserved;
    private final Compression compression;
    private final long cacheSize;

    private DBOptions(Builder b) {
        this.createIfMissing = b.createIfMissing;
        this.errorIfExists = b.errorIfExists;
        this.strictChecks = b.strictChecks;
        this.memtableBudget = b.memtableBudget;
        this.openFileLimit = b.openFileLimit;
        this.blockSize = b.blockSize;
        this.blockRestartInterval = b.blockRestartInterval;
        this.reserved = b.reserved;
        this.compression = b.compression;
        this.cacheSize = b.cacheSize;
    }

    /** A builder holding the defaults. */
    public static Builder builder() {
        return new Builder();
    }

    /** The defaults. */
    public static DBOptions defaults() {
        return new Builder().build();
    }

    /** A builder holding these settings. */
    public Builder toBuilder() {
        Builder b = new Builder();
        b.createIfMissing = createIfMissing;
        b.errorIfExists = errorIfExists;
        b.strictChecks = strictChecks;
        b.memtableBudget = memtableBudget;
        b.openFileLimit = openFileLimit;
        b.blockSize = blockSize;
        b.blockRestartInterval = blockRestartInterval;
        b.reserved = reserved;
        b.compression = compression;
        b.cacheSize = cacheSize;
        return b;
    }

    /** Whether a missing database is created. */
    public boolean createIfMissing() {
        return createIfMissing;
    }

    /** Whether opening an existing database fails. */
    public boolean errorIfExists() {
        return errorIfExists;
    }

    /** Whether detected corruption fails the operation instead of being skipped. */
    public boolean strictChecks() {
        return strictChecks;
    }

    /** Memtable size in bytes at which it is written out as a table file. */
    public int memtableBudget() {
        return memtableBudget;
    }

    /** Number of files the database may keep open. */
    public int openFileLimit() {
        return openFileLimit;
    }

    /** Target uncompressed size of a data block in bytes. */
    public int blockSize() {
        return blockSize;
    }

    /** Keys between restart points in a block. */
    public int blockRestartInterval() {
        return blockRestartInterval;
    }

    /** The reserved setting; passed to the library, which ignores it. */
    public int reserved() {
        return reserved;
    }

    /** How new data blocks are stored. */
    public Compression compression() {
        return compression;
    }

    /** Capacity of the block cache in bytes; 0 or less means 40 MiB. */
    public long cacheSize() {
        return cacheSize;
    }

    @Override
    public String toString() {
        return "DBOptions{createIfMissing=" + createIfMissing + ", errorIfExists=" + errorIfExists
                + ", strictChecks=" + strictChecks + ", memtableBudget=" + memtableBudget
                + ", openFileLimit=" + openFileLimit + ", blockSize=" + blockSize
                + ", blockRestartInterval=" + blockRestartInterval + ", compression="
                + compression + ", cacheSize=" + cacheSize + "}";
    }

    /** Collects settings for a {@link DBOptions}; not thread-safe. */
    public static final class Builder {
        private boolean createIfMissing = false;
        private boolean errorIfExists = false;
        private boolean strictChecks = false;
        private int memtableBudget = 4 * 1024 * 1024;
        private int openFileLimit = 1000;
        private int blockSize = 4096;
        private int blockRestartInterval = 16;
        private int reserved = 0;
        private Compression compression = Compression.ZLIB_RAW;
        private long cacheSize = 8L * 1024 * 1024;

        private Builder() {}

        /** Create the database when the directory holds none. Default false. */
        public Builder createIfMissing(boolean value) {
            createIfMissing = value;
            return this;
        }

        /** Fail the open when a database exists already. Default false. */
        public Builder errorIfExists(boolean value) {
            errorIfExists = value;
            return this;
        }

        /** Treat detected corruption as an error instead of skipping it. Default false. */
        public Builder strictChecks(boolean value) {
            strictChecks = value;
            return this;
        }

        /** Memtable size in bytes. Default 4 MiB. */
        public Builder memtableBudget(int bytes) {
            memtableBudget = bytes;
            return this;
        }

        /** Open-file budget. Default 1000. */
        public Builder openFileLimit(int files) {
            openFileLimit = files;
            return this;
        }

        /** Target uncompressed block size in bytes. Default 4096. */
        public Builder blockSize(int bytes) {
            blockSize = bytes;
            return this;
        }

        /** Keys between restart points in a block. Default 16. */
        public Builder blockRestartInterval(int keys) {
            blockRestartInterval = keys;
            return this;
        }

        /** The reserved setting, which the library accepts and ignores. Default 0. */
        public Builder reserved(int value) {
            reserved = value;
            return this;
        }

        /** How new data blocks are stored; not null. Default {@link Compression#ZLIB_RAW}. */
        public Builder compression(Compression value) {
            compression = Objects.requireNonNull(value, "compression");
            return this;
        }

        /** Block cache capacity in bytes; 0 or less means 40 MiB. Default 8 MiB. */
        public Builder cacheSize(long bytes) {
            cacheSize = bytes;
            return this;
        }

        /** The settings collected so far. */
        public DBOptions build() {
            return new DBOptions(this);
        }
    }
}
