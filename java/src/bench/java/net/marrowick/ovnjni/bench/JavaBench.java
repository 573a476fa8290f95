package net.marrowick.ovnjni.bench;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Random;
import net.marrowick.ovnjni.natives.DBOptions;
import net.marrowick.ovnjni.natives.KeyValue;
import net.marrowick.ovnjni.natives.NativeDB;
import net.marrowick.ovnjni.natives.NativeWriteBatch;
import net.marrowick.ovnjni.natives.RangeScan;

/**
 * Benchmarks of the Java API: fillseq (batches of 1000), single puts and
 * gets (with the probe library also timed in native code on the same
 * database, "native put", "native get"), readrandom with one and eight
 * threads,
 * readseq and readreverse (through the batched scans) and, when the probe
 * library is given, the same scans by the engine's own iterator in native
 * code ("native readseq", "native readreverse"). Arguments: the number of
 * entries (default 1,000,000) and the value size (default 100). Keys are
 * 16 bytes.
 */
public final class JavaBench {
    private JavaBench() {}

    /** Key i: its 16 decimal digits, with leading zeros. */
    private static byte[] key(int i) {
        // Written digit by digit rather than formatted, so that making keys
        // leaves no garbage between them: the keys of a chunk lie side by
        // side in the heap, as the native side's packed copy does.
        byte[] k = new byte[16];
        for (int d = k.length - 1, v = i; d >= 0; d--, v /= 10) {
            k[d] = (byte) ('0' + v % 10);
        }
        return k;
    }

    /** Fresh copies of values, made right before a timed chunk. */
    private static byte[][] freshCopies(byte[][] values) {
        byte[][] copies = new byte[values.length][];
        for (int i = 0; i < values.length; i++) {
            copies[i] = values[i].clone();
        }
        return copies;
    }

    private static void report(String name, long nanos, long ops, long bytes) {
        double micros = nanos / 1e3;
        System.out.printf("%-20s : %10.3f micros/op; %8.1f MB/s (%,d ops)%n", name, micros / ops,
                bytes / 1048576.0 / (nanos / 1e9), ops);
    }

    private static void keepBest(long[][] best, int slot, long nanos, long ops, long bytes) {
        if (best[slot] == null || nanos < best[slot][0]) {
            best[slot] = new long[] {nanos, ops, bytes};
        }
    }

    private static final int CHUNK = 1000;
    private static final int WARMUP_CHUNKS = 50;

    /**
     * Puts (or gets) chunks * CHUNK random keys from Java and as many from
     * native code, alternating chunk by chunk; prints the totals and returns
     * the (Java - native) micros/op of each chunk (empty without native).
     */
    private static double[] paired(NativeDB db, Random random, int n, int chunks,
            byte[][] values, boolean haveNative, boolean put) throws IOException {
        return paired(db, random, n, chunks, values, haveNative, put, true);
    }

    /** As above; prints nothing when report is false (a warm-up run). */
    private static double[] paired(NativeDB db, Random random, int n, int chunks,
            byte[][] values, boolean haveNative, boolean put, boolean report)
            throws IOException {
        long javaNanos = 0;
        long nativeNanos = 0;
        long found = 0;
        double[] diff = new double[haveNative ? chunks : 0];
        boolean[] nativeFirstIn = firstSides(chunks);
        for (int c = 0; c < chunks; c++) {
            boolean nativeFirst = haveNative && nativeFirstIn[c];
            long nativeChunk = nativeFirst ? timeNative(db, random, n, values, put) : 0;
            byte[][] keys = randomKeys(random, n, CHUNK);
            // Like the native side, which unpacks its own copy of the keys
            // and values right before its timed loop, the Java loop gets
            // its data freshly made: both start from data just written.
            byte[][] chunkValues = put ? freshCopies(values) : null;
            long start = System.nanoTime();
            if (put) {
                putAll(db, keys, chunkValues);
            } else {
                found += getAll(db, keys);
            }
            long javaChunk = System.nanoTime() - start;
            javaNanos += javaChunk;
            if (haveNative) {
                if (!nativeFirst) {
                    nativeChunk = timeNative(db, random, n, values, put);
                }
                nativeNanos += nativeChunk;
                diff[c] = (javaChunk - nativeChunk) / 1e3 / CHUNK;
            }
        }
        if (!report) {
            return diff;
        }
        long ops = (long) chunks * CHUNK;
        long bytes = ops * (16 + values[0].length);
        String name = put ? "put" : "get";
        report(name, javaNanos, ops, bytes);
        if (haveNative) {
            report("native " + name, nativeNanos, ops, bytes);
        }
        if (!put) {
            System.out.printf("%-20s : %,d of %,d found%n", name, found, ops);
        }
        return diff;
    }

    /**
     * Which side goes first in each pair of chunks: native in half of them,
     * in a fixed random order. The side that runs second in a pair meets
     * what the first left behind (a fuller memtable, a flush it started,
     * caches it filled), so each side goes first as often. The order is not
     * a strict alternation because the engine's own stalls are periodic: a
     * memtable fills every so many puts, and with a period close to a
     * multiple of a pair's length every wait for a flush would fall on the
     * same side, and only that side's total would show them.
     */
    private static boolean[] firstSides(int chunks) {
        boolean[] nativeFirst = new boolean[chunks];
        for (int c = 0; c < chunks / 2; c++) {
            nativeFirst[c] = true;
        }
        Random order = new Random(17);
        for (int c = chunks - 1; c > 0; c--) {
            int other = order.nextInt(c + 1);
            boolean t = nativeFirst[c];
            nativeFirst[c] = nativeFirst[other];
            nativeFirst[other] = t;
        }
        return nativeFirst;
    }

    /** One chunk of puts (or gets) of fresh random keys timed in native code. */
    private static long timeNative(NativeDB db, Random random, int n, byte[][] values,
            boolean put) {
        long[] r = put ? NativeScan.timePuts(db, randomKeys(random, n, CHUNK), values)
                : NativeScan.timeGets(db, randomKeys(random, n, CHUNK));
        return r[0];
    }

    // The timed Java loops are methods of their own, called once per chunk:
    // the compiler then compiles them like any hot method of an
    // application, instead of replacing one branch of a long loop that
    // changed its profile halfway (the puts ran first) while it runs.

    private static void putAll(NativeDB db, byte[][] keys, byte[][] values) throws IOException {
        for (int i = 0; i < keys.length; i++) {
            db.put(keys[i], values[i % values.length]);
        }
    }

    private static long getAll(NativeDB db, byte[][] keys) throws IOException {
        long found = 0;
        for (byte[] k : keys) {
            if (db.get(k) != null) {
                found++;
            }
        }
        return found;
    }

    private static double median(double[] values) {
        double[] sorted = values.clone();
        java.util.Arrays.sort(sorted);
        int m = sorted.length / 2;
        return sorted.length % 2 == 1 ? sorted[m] : (sorted[m - 1] + sorted[m]) / 2;
    }

    /** count keys of entries chosen at random among the first n. */
    private static byte[][] randomKeys(Random random, int n, int count) {
        byte[][] keys = new byte[count][];
        for (int i = 0; i < count; i++) {
            keys[i] = key(random.nextInt(n));
        }
        return keys;
    }

    /** readrandom with the given number of threads, each doing reads / threads gets. */
    private static void readRandom(NativeDB db, int n, int reads, int threads, int valueSize) {
        long[] found = new long[threads];
        Thread[] workers = new Thread[threads];
        // At least one get each, so that there is a figure with few entries.
        int perThread = Math.max(1, reads / threads);
        for (int t = 0; t < threads; t++) {
            final int id = t;
            byte[][] keys = randomKeys(new Random(1000 + id), n, perThread);
            workers[t] = new Thread(() -> {
                try {
                    // Counted locally: the threads' slots of found share a
                    // cache line, and writing them per get would make the
                    // threads wait on each other.
                    long hits = 0;
                    for (byte[] k : keys) {
                        if (db.get(k) != null) {
                            hits++;
                        }
                    }
                    found[id] = hits;
                } catch (IOException e) {
                    throw new java.io.UncheckedIOException(e);
                }
            });
        }
        long start = System.nanoTime();
        for (Thread w : workers) {
            w.start();
        }
        for (Thread w : workers) {
            try {
                w.join();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new IllegalStateException(e);
            }
        }
        long nanos = System.nanoTime() - start;
        long total = 0;
        for (long f : found) {
            total += f;
        }
        long ops = (long) perThread * threads;
        // micros/op is per operation of one thread; ops/s is the whole rate.
        System.out.printf("%-20s : %10.3f micros/op; %,12.0f ops/s (%,d of %,d found)%n",
                "readrandom:" + threads, nanos / 1e3 * threads / ops, ops / (nanos / 1e9), total, ops);
    }

    public static void main(String[] args) throws IOException {
        int n = args.length > 0 ? Integer.parseInt(args[0]) : 1_000_000;
        int valueSize = args.length > 1 ? Integer.parseInt(args[1]) : 100;
        if (n < 1 || valueSize < 0) {
            System.err.println("JavaBench: the entries must be at least 1, the value size"
                    + " not negative");
            System.exit(2);
        }
        boolean haveNative = NativeScan.available();
        Path dir = Files.createTempDirectory("orvane-bench-").resolve("db");
        Random random = new Random(301);
        System.out.printf("entries: %,d; key 16 bytes, value %d bytes%n", n, valueSize);
        try (NativeDB db = NativeDB.open(dir, DBOptions.builder().createIfMissing(true).build())) {
            byte[] value = new byte[valueSize];
            long start = System.nanoTime();
            for (int first = 0; first < n; first += 1000) {
                try (NativeWriteBatch batch = db.createWriteBatch()) {
                    for (int i = first; i < Math.min(n, first + 1000); i++) {
                        random.nextBytes(value);
                        batch.put(key(i), value);
                    }
                    db.write(batch);
                }
            }
            report("fillseq", System.nanoTime() - start, n, (long) n * (16 + valueSize));
            db.compactRange(null, null);

            // Single puts and gets, one JNI call each, against the same
            // operations timed in native code on the same database (with the
            // probe library). Keys and values are made beforehand, so that
            // both sides time only the calls. The two sides alternate in
            // chunks of 1000 operations, so that both meet the same
            // background work, and each goes first in half of the pairs of
            // chunks; the difference printed is the median over
            // the chunks of (Java - native) time per operation, which a
            // stall of the engine in one chunk does not move.
            // At least one chunk: its keys repeat when n is below CHUNK.
            int chunks = Math.max(1, Math.min(n, 200_000) / CHUNK);
            byte[][] values = new byte[1024][valueSize];
            for (byte[] v : values) {
                random.nextBytes(v);
            }
            // A warm-up of each, not counted, lets the compiler settle the
            // Java side first.
            paired(db, random, n, WARMUP_CHUNKS, values, haveNative, true, false);
            double[] putDiff = paired(db, random, n, chunks, values, haveNative, true);
            db.compactRange(null, null);
            paired(db, random, n, WARMUP_CHUNKS, values, haveNative, false, false);
            double[] getDiff = paired(db, random, n, chunks, values, haveNative, false);
            if (haveNative) {
                System.out.printf("Java - native (median of %d chunks): put %+.3f micros/op,"
                        + " get %+.3f micros/op%n", chunks, median(putDiff), median(getDiff));
            }

            int reads = Math.min(n, 200_000);
            for (int threads : new int[] {1, 8}) {
                readRandom(db, n, reads, threads, valueSize);
            }
            // Best of five rounds each (the first warms up the JIT and the cache),
            // Java and native alternating, so that both see the same machine.
            long[][] best = new long[4][];
            for (int round = 0; round < 5; round++) {
                for (boolean reverse : new boolean[] {false, true}) {
                    int slot = reverse ? 2 : 0;
                    start = System.nanoTime();
                    long count = 0;
                    long bytes = 0;
                    try (RangeScan scan = reverse ? db.scanReverse(null, null)
                            : db.scan(null, null)) {
                        for (KeyValue e : scan) {
                            count++;
                            bytes += e.key().length + e.value().length;
                        }
                    }
                    keepBest(best, slot, System.nanoTime() - start, count, bytes);
                    if (haveNative) {
                        start = System.nanoTime();
                        long[] result = NativeScan.scan(db, reverse);
                        keepBest(best, slot + 1, System.nanoTime() - start, result[0], result[1]);
                    }
                }
            }
            String[] names = {"readseq", "native readseq", "readreverse", "native readreverse"};
            for (int i = 0; i < 4; i++) {
                if (best[i] != null) {
                    report(names[i], best[i][0], best[i][1], best[i][2]);
                }
            }
            if (haveNative) {
                System.out.printf("Java / native time: readseq %.2f, readreverse %.2f%n",
                        (double) best[0][0] / best[1][0], (double) best[2][0] / best[3][0]);
            }
        } finally {
            NativeDB.destroy(dir);
            Files.deleteIfExists(dir.getParent());
        }
    }
}
