package net.marrowick.ovnjni.bench;

import java.lang.reflect.Field;
import java.nio.file.Path;
import net.marrowick.ovnjni.natives.NativeDB;

/**
 * The native baselines of the Java benchmark: a full scan by the engine's
 * own iterator, without crossing into Java per entry, and the same gets and
 * puts as the Java ones, timed in native code. Lives in the test-only
 * library named by the system property "ovnjni.probe.library".
 */
final class NativeScan {
    private NativeScan() {}

    static boolean available() {
        String probe = System.getProperty("ovnjni.probe.library");
        if (probe == null) {
            return false;
        }
        System.load(Path.of(probe).toAbsolutePath().toString());
        return true;
    }

    /** Scans the whole database; returns {entries, key and value bytes}. */
    static long[] scan(NativeDB db, boolean reverse) {
        return scan0(handle(db, "db"), reverse);
    }

    /**
     * Reads each key (all of one length) with the read options of
     * {@link NativeDB#get(byte[])}; returns {nanoseconds, keys found}.
     */
    static long[] timeGets(NativeDB db, byte[][] keys) {
        return timeGets0(handle(db, "db"), handle(db, "dca"), pack(keys), keys[0].length,
                keys.length);
    }

    /**
     * Stores keys[i] with values[i % values.length], as
     * {@link NativeDB#put(byte[], byte[])} does; returns {nanoseconds, puts}.
     */
    static long[] timePuts(NativeDB db, byte[][] keys, byte[][] values) {
        return timePuts0(handle(db, "db"), pack(keys), keys[0].length, keys.length,
                pack(values), values[0].length, values.length);
    }

    private static byte[] pack(byte[][] records) {
        byte[] packed = new byte[records.length * records[0].length];
        for (int i = 0; i < records.length; i++) {
            System.arraycopy(records[i], 0, packed, i * records[0].length, records[0].length);
        }
        return packed;
    }

    private static long handle(NativeDB db, String name) {
        try {
            // The handles are read here: the probe may be bound to another
            // copy of the library, whose field cache was never filled.
            Field field = NativeDB.class.getDeclaredField(name);
            field.setAccessible(true);
            return field.getLong(db);
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException(e);
        }
    }

    private static native long[] scan0(long db, boolean reverse);

    private static native long[] timeGets0(long db, long dca, byte[] keys, int keyLength,
            int count);

    private static native long[] timePuts0(long db, byte[] keys, int keyLength, int count,
            byte[] values, int valueLength, int valueCount);
}
