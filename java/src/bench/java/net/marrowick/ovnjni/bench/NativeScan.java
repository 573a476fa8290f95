package net.marrowick.ovnjni.bench;

import java.lang.reflect.Field;
import java.nio.file.Path;
import net.marrowick.ovnjni.natives.NativeDB;

/**
 * The native baseline of the Java scans: a full scan by the engine's own
 * iterator, without crossing into Java per entry. Lives in the test-only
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
        try {
            // The handle is read here: the probe may be bound to another copy
            // of the library, whose field cache was never filled.
            Field field = NativeDB.class.getDeclaredField("db");
            field.setAccessible(true);
            return scan0(field.getLong(db), reverse);
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException(e);
        }
    }

    private static native long[] scan0(long db, boolean reverse);
}
