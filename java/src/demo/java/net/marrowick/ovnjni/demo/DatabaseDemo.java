package net.marrowick.ovnjni.demo;

import static java.nio.charset.StandardCharsets.UTF_8;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Random;
import net.marrowick.ovnjni.natives.DBOptions;
import net.marrowick.ovnjni.natives.NativeDB;
import net.marrowick.ovnjni.natives.NativeWriteBatch;

/**
 * Opens a database in a fresh directory, writes 100,000 entries in batches,
 * reads a sample back, deletes some, compacts everything, closes, reopens,
 * verifies every entry and prints what it did with timings. Uses only the
 * public API. The directory is the first argument, or a new temporary one;
 * it is destroyed at the end unless "-keep" is given.
 */
public final class DatabaseDemo {
    private static final int ENTRIES = 100_000;
    private static final int BATCH = 1_000;
    private static final int SAMPLE = 10_000;
    private static final int DELETE_EVERY = 10;

    private DatabaseDemo() {}

    static byte[] key(int i) {
        return String.format("key%08d", i).getBytes(UTF_8);
    }

    static byte[] value(int i) {
        return ("value-" + i + "-" + "x".repeat(i % 100)).getBytes(UTF_8);
    }

    static boolean deleted(int i) {
        return i % DELETE_EVERY == 3;
    }

    private static long start;

    private static void begin() {
        start = System.nanoTime();
    }

    private static void done(String what, long operations) {
        double ms = (System.nanoTime() - start) / 1e6;
        String rate = operations > 0
                ? String.format(", %,.0f per second", operations / (ms / 1000)) : "";
        System.out.printf("%-66s %9.1f ms%s%n", what, ms, rate);
    }

    public static void main(String[] args) throws IOException {
        boolean keep = Arrays.asList(args).contains("-keep");
        // The temporary directory made here, if any; a directory given is the caller's.
        Path made = args.length > 0 && !args[0].equals("-keep")
                ? null : Files.createTempDirectory("orvane-demo-");
        Path dir = made == null ? Path.of(args[0]) : made.resolve("db");
        if (Files.exists(dir)) {
            boolean empty;
            try (java.util.stream.Stream<Path> entries = Files.list(dir)) {
                empty = entries.findAny().isEmpty();
            }
            if (!empty) {
                System.err.println(dir + " is not empty; give a fresh directory");
                System.exit(2);
            }
        }
        DBOptions options = DBOptions.builder().createIfMissing(true).build();
        System.out.println("database directory: " + dir);
        System.out.println("options: " + options);

        begin();
        NativeDB db = NativeDB.open(dir, options);
        done("open (create)", 0);

        begin();
        long bytes = 0;
        for (int first = 0; first < ENTRIES; first += BATCH) {
            try (NativeWriteBatch batch = db.createWriteBatch()) {
                for (int i = first; i < first + BATCH; i++) {
                    byte[] v = value(i);
                    batch.put(key(i), v);
                    bytes += v.length;
                }
                db.write(batch);
            }
        }
        done(String.format("write %,d entries in batches of %,d (%,d value bytes)",
                ENTRIES, BATCH, bytes), ENTRIES);

        begin();
        Random random = new Random(42);
        for (int n = 0; n < SAMPLE; n++) {
            int i = random.nextInt(ENTRIES);
            check(i, db.get(key(i)), false);
        }
        done(String.format("read back a random sample of %,d", SAMPLE), SAMPLE);

        begin();
        int deletions = 0;
        for (int i = 0; i < ENTRIES; i++) {
            if (deleted(i)) {
                db.delete(key(i));
                deletions++;
            }
        }
        done(String.format("delete %,d entries (every %dth)", deletions, DELETE_EVERY),
                deletions);

        begin();
        db.compactRange(null, null);
        done("compactRange over everything", 0);

        begin();
        db.close();
        done("close", 0);

        begin();
        db = NativeDB.open(dir, DBOptions.builder().build());
        done("reopen", 0);

        begin();
        try {
            for (int i = 0; i < ENTRIES; i++) {
                check(i, db.get(key(i)), deleted(i));
            }
        } finally {
            db.close();
        }
        done(String.format("verify all %,d keys (%,d present, %,d deleted)", ENTRIES,
                ENTRIES - deletions, deletions), ENTRIES);

        if (!keep) {
            begin();
            NativeDB.destroy(dir);
            if (made != null) {
                Files.deleteIfExists(made);
            }
            done("destroy", 0);
        }
        System.out.println("all entries verified");
    }

    private static void check(int i, byte[] got, boolean shouldBeDeleted) {
        if (shouldBeDeleted ? got != null : !Arrays.equals(value(i), got)) {
            throw new AssertionError("wrong value for " + new String(key(i), UTF_8) + ": "
                    + (got == null ? "none" : new String(got, UTF_8)));
        }
    }
}
