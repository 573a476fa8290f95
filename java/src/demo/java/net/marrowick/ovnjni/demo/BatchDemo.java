package net.marrowick.ovnjni.demo;

import static java.nio.charset.StandardCharsets.UTF_8;

import java.nio.file.Path;
import net.marrowick.lib.natives.NativeLoader;
import net.marrowick.ovnjni.natives.NativeDB;
import net.marrowick.ovnjni.natives.NativeWriteBatch;

/**
 * Builds a write batch through the Java classes and prints the records the
 * native batch holds, read back by the engine's own decoder. The reader
 * lives in the test-support library named by "ovnjni.probe.library".
 */
public final class BatchDemo {
    private BatchDemo() {}

    private static native String describe(long batch);

    public static void main(String[] args) {
        NativeDB db = new NativeDB();
        System.out.println("ovnjni loaded from " + NativeLoader.loadedFrom(NativeLoader.OVNJNI));
        String probe = System.getProperty("ovnjni.probe.library");
        if (probe == null) {
            throw new IllegalStateException("system property ovnjni.probe.library is not set");
        }
        System.load(Path.of(probe).toAbsolutePath().toString());

        NativeWriteBatch batch = db.createWriteBatch();
        try (batch) {
            batch.put("apple".getBytes(UTF_8), "red".getBytes(UTF_8))
                    .put("banana".getBytes(UTF_8), "yellow".getBytes(UTF_8))
                    .delete("cherry".getBytes(UTF_8))
                    .put(new byte[] {'k', 0, (byte) 0xff}, new byte[0]);
            System.out.println("the batch holds:");
            System.out.print(describe(batch.handle()));
        }
        try {
            batch.put("late".getBytes(UTF_8), "x".getBytes(UTF_8));
        } catch (IllegalStateException e) {
            System.out.println("after close: " + e.getMessage());
        }
    }
}
