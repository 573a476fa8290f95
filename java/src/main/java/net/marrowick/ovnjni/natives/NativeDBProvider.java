package net.marrowick.ovnjni.natives;

import java.io.IOException;
import net.marrowick.lib.natives.NativeLoader;

/**
 * Operations on a database directory that no open database of this process
 * uses: destroying it and repairing it. The option arguments of
 * {@code repair0} are those of {@link NativeDB#openDb}.
 */
public class NativeDBProvider {
    static {
        NativeLoader.load(NativeLoader.OVNJNI);
    }

    /** A binding; it holds no state. */
    public NativeDBProvider() {}

    /** Entry point: destroys the database in the directory path. */
    public native void destroy0(String path) throws IOException;

    /**
     * Entry point: repairs the database in the directory path with the
     * option arguments of {@link NativeDB#openDb}.
     */
    public native void repair0(String path, boolean createIfMissing, boolean errorIfExists,
            boolean strictChecks, int memtableBudget, int openFileLimit, int blockSize,
            int blockRestartInterval, int unused, int compression, long cacheSize)
            throws IOException;
}
