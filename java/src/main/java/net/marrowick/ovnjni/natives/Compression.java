package net.marrowick.ovnjni.natives;

/** How the data blocks of new table files are stored. */
public enum Compression {
    /**
     * Blocks are stored as they are. A database opened this way cannot read
     * blocks that were written compressed.
     */
    NONE(1),
    /**
     * Blocks are compressed with raw deflate; blocks written with raw or
     * zlib-wrapped deflate can be read. The default.
     */
    ZLIB_RAW(4);

    private final int selector;

    Compression(int selector) {
        this.selector = selector;
    }

    /** The value passed to the native library for this choice. */
    public int selector() {
        return selector;
    }
}
