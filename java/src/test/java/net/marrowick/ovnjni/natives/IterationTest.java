package net.marrowick.ovnjni.natives;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.NavigableMap;
import java.util.Random;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

/** Snapshots, iterators, scans, properties and sizes from Java. */
class IterationTest {
    @TempDir
    Path tmp;

    static byte[] b(String s) {
        return s.getBytes(UTF_8);
    }

    static byte[] bytes(int... values) {
        byte[] out = new byte[values.length];
        for (int i = 0; i < values.length; i++) {
            out[i] = (byte) values[i];
        }
        return out;
    }

    static NavigableMap<byte[], byte[]> model() {
        return new TreeMap<>(Arrays::compareUnsigned);
    }

    static List<String> render(Iterable<KeyValue> entries) {
        List<String> out = new ArrayList<>();
        for (KeyValue e : entries) {
            out.add(Arrays.toString(e.key()) + "=" + Arrays.toString(e.value()));
        }
        return out;
    }

    static List<String> render(Map<byte[], byte[]> entries) {
        List<String> out = new ArrayList<>();
        for (Map.Entry<byte[], byte[]> e : entries.entrySet()) {
            out.add(Arrays.toString(e.getKey()) + "=" + Arrays.toString(e.getValue()));
        }
        return out;
    }

    static List<String> scan(RangeScan scan) {
        try (scan) {
            return render(scan);
        }
    }

    /** Expected forward entries of [start, end) from the model; null bounds are open. */
    static NavigableMap<byte[], byte[]> range(NavigableMap<byte[], byte[]> m, byte[] start,
            byte[] end) {
        if (start != null && end != null && Arrays.compareUnsigned(start, end) >= 0) {
            return model();
        }
        NavigableMap<byte[], byte[]> r = m;
        if (start != null) {
            r = r.tailMap(start, true);
        }
        if (end != null) {
            r = r.headMap(end, false);
        }
        return r;
    }

    @Test
    void scansInBothDirectionsSeeExactlyTheSnapshotWhileOthersWrite() throws Exception {
        long seed = ConcurrencyTest.seed();
        DBOptions options = DatabaseTest.CREATE.toBuilder().memtableBudget(64 << 10).build();
        try (NativeDB db = NativeDB.open(tmp.resolve("db"), options)) {
            NavigableMap<byte[], byte[]> state = model();
            Random random = new Random(seed);
            for (int i = 0; i < 3000; i++) {
                byte[] k = b(String.format("key%05d", random.nextInt(5000)));
                byte[] v = b("first" + i + "-".repeat(random.nextInt(40)));
                db.put(k, v);
                state.put(k, v);
            }
            db.compactRange(null, b("key02000"));
            Snapshot snapshot = db.getSnapshot();
            NavigableMap<byte[], byte[]> frozen = new TreeMap<>(state);

            AtomicBoolean stop = new AtomicBoolean();
            ConcurrentLinkedQueue<Throwable> failures = new ConcurrentLinkedQueue<>();
            List<Thread> writers = new ArrayList<>();
            for (int t = 0; t < 3; t++) {
                final Random r = new Random(seed + 1 + t);
                writers.add(new Thread(() -> {
                    try {
                        while (!stop.get()) {
                            byte[] k = b(String.format("key%05d", r.nextInt(6000)));
                            if (r.nextInt(4) == 0) {
                                db.delete(k);
                            } else {
                                db.put(k, b("later" + r.nextInt()));
                            }
                            if (r.nextInt(2000) == 0) {
                                db.compactRange(null, null);
                            }
                        }
                    } catch (Throwable e) {
                        failures.add(e);
                    }
                }));
            }
            writers.forEach(Thread::start);
            ReadOptions atSnapshot = ReadOptions.defaults().withSnapshot(snapshot);
            List<String> forward = render(frozen);
            List<String> backward = new ArrayList<>(forward);
            Collections.reverse(backward);
            try {
                for (int round = 0; round < 8; round++) {
                    assertEquals(forward, scan(db.scan(null, null, atSnapshot)), "forward");
                    assertEquals(backward, scan(db.scanReverse(null, null, atSnapshot)),
                            "reverse");
                    byte[] lo = b("key01000");
                    byte[] hi = b("key03000");
                    List<String> mid = render(range(frozen, lo, hi));
                    assertEquals(mid, scan(db.scan(lo, hi, atSnapshot)));
                    Collections.reverse(mid);
                    assertEquals(mid, scan(db.scanReverse(lo, hi, atSnapshot)));
                    for (Map.Entry<byte[], byte[]> e : frozen.entrySet()) {
                        if (random.nextInt(20) == 0) {
                            assertArrayEquals(e.getValue(), db.get(e.getKey(), atSnapshot));
                        }
                    }
                    assertNull(db.get(b("key05999"), atSnapshot));
                }
            } finally {
                stop.set(true);
                for (Thread w : writers) {
                    w.join();
                }
            }
            assertTrue(failures.isEmpty(), () -> "failures: " + failures);
            snapshot.close();
            assertThrows(IllegalStateException.class, () -> db.get(b("k"), atSnapshot));
        }
    }

    @Test
    void rangeAndPrefixBounds() throws IOException {
        byte[][] keys = {bytes(), bytes(0), bytes(0, 0), bytes(1), bytes(0x61), bytes(0x61, 0),
            bytes(0x61, 0x62), bytes(0x61, 0xff), bytes(0x61, 0xff, 0xff), bytes(0x62),
            bytes(0x7f), bytes(0x80), bytes(0xfe, 0xff), bytes(0xff), bytes(0xff, 0),
            bytes(0xff, 0xff), bytes(0xff, 0xff, 0xff)};
        NavigableMap<byte[], byte[]> m = model();
        try (NativeDB db = NativeDB.open(tmp.resolve("db"), DatabaseTest.CREATE)) {
            for (int i = 0; i < keys.length; i++) {
                db.put(keys[i], bytes(i));
                m.put(keys[i], bytes(i));
            }
            for (int pass = 0; pass < 2; pass++) {  // memtable, then tables
                byte[][] bounds = {null, bytes(), bytes(0), bytes(0x61), bytes(0x61, 0xff),
                    bytes(0x61, 0xff, 0xff, 0xff), bytes(0x80), bytes(0xff), bytes(0xff, 0xff),
                    bytes(0xff, 0xff, 0xff, 0xff)};
                for (byte[] start : bounds) {
                    for (byte[] end : bounds) {
                        String what = Arrays.toString(start) + ".." + Arrays.toString(end);
                        List<String> want = render(range(m, start, end));
                        assertEquals(want, scan(db.scan(start, end)), what);
                        Collections.reverse(want);
                        assertEquals(want, scan(db.scanReverse(start, end)), "reverse " + what);
                    }
                }
                byte[][] prefixes = {bytes(), bytes(0), bytes(0x61), bytes(0x61, 0xff),
                    bytes(0xff), bytes(0xff, 0xff), bytes(0x63), bytes(0xff, 0xff, 0xff, 0xff)};
                for (byte[] prefix : prefixes) {
                    List<String> want = new ArrayList<>();
                    for (Map.Entry<byte[], byte[]> e : m.entrySet()) {
                        byte[] k = e.getKey();
                        if (k.length >= prefix.length
                                && Arrays.equals(k, 0, prefix.length, prefix, 0, prefix.length)) {
                            want.add(Arrays.toString(k) + "=" + Arrays.toString(e.getValue()));
                        }
                    }
                    assertEquals(want, scan(db.scanPrefix(prefix)),
                            "prefix " + Arrays.toString(prefix));
                }
                db.compactRange(null, null);
            }
        }
    }

    @Test
    void longScansCrossInBatchesAndMatchTheEntries() throws IOException {
        try (NativeDB db = NativeDB.open(tmp.resolve("db"), DatabaseTest.CREATE)) {
            byte[] big = new byte[3 << 20];  // larger than one batch budget
            Arrays.fill(big, (byte) 7);
            db.put(b("m-big"), big);
            for (int i = 0; i < 20000; i++) {
                db.put(b(String.format("n%06d", i)), b("v" + i));
            }
            int n = 0;
            try (RangeScan s = db.scan(b("m"), null)) {
                for (KeyValue e : s) {
                    if (n == 0) {
                        assertArrayEquals(big, e.value());
                    } else {
                        assertArrayEquals(b(String.format("n%06d", n - 1)), e.key());
                    }
                    n++;
                }
                assertThrows(IllegalStateException.class, s::iterator, "iterated once");
            }
            assertEquals(20001, n);
        }
    }

    /**
     * Entries of every size around the batch boundaries (empty, a few bytes,
     * just under and over the first and the largest batch, several MiB), in
     * random order of size, come out whole and in order in both directions,
     * also when a bound ends the scan inside a batch.
     */
    @Test
    void entriesOfEverySizeSurviveTheBatchBuffer() throws IOException {
        long seed = ConcurrencyTest.seed();
        Random random = new Random(seed);
        int[] sizes = {0, 1, 7, 4 << 10, (4 << 10) - 8, (4 << 10) + 1, 64 << 10, 256 << 10,
            (256 << 10) - 9, (256 << 10) + 3, 3 << 20};
        NavigableMap<String, byte[]> expected = new TreeMap<>();
        try (NativeDB db = NativeDB.open(tmp.resolve("db"), DatabaseTest.CREATE)) {
            for (int i = 0; i < 400; i++) {
                int size = i % 3 == 0 ? sizes[random.nextInt(sizes.length)] : random.nextInt(300);
                byte[] value = new byte[size];
                random.nextBytes(value);
                String key = String.format("k%04d", i);
                expected.put(key, value);
                db.put(b(key), value);
                if (i == 200) {
                    db.compactRange(null, null);  // half in tables, half in memory
                }
            }
            for (boolean reverse : new boolean[] {false, true}) {
                for (String[] range : new String[][] {{null, null}, {"k0100", "k0300"}}) {
                    NavigableMap<String, byte[]> want = range[0] == null ? expected
                            : expected.subMap(range[0], true, range[1], false);
                    if (reverse) {
                        want = want.descendingMap();
                    }
                    byte[] start = range[0] == null ? null : b(range[0]);
                    byte[] end = range[1] == null ? null : b(range[1]);
                    List<Map.Entry<String, byte[]>> wanted = new ArrayList<>(want.entrySet());
                    int n = 0;
                    try (RangeScan s = reverse ? db.scanReverse(start, end) : db.scan(start, end)) {
                        for (KeyValue e : s) {
                            String where = "seed " + seed + ", entry " + n + ", reverse " + reverse;
                            assertTrue(n < wanted.size(), where);
                            assertArrayEquals(b(wanted.get(n).getKey()), e.key(), where);
                            assertArrayEquals(wanted.get(n).getValue(), e.value(), where);
                            n++;
                        }
                    }
                    assertEquals(wanted.size(), n, "seed " + seed);
                }
            }
        }
    }

    @Test
    void positionalIterator() throws IOException {
        try (NativeDB db = NativeDB.open(tmp.resolve("db"), DatabaseTest.CREATE)) {
            for (String k : new String[] {"a", "c", "e"}) {
                db.put(b(k), b(k.toUpperCase()));
            }
            try (DBIterator it = db.newIterator(ReadOptions.defaults().withVerifyChecksums(true)
                    .withFillCache(false))) {
                assertFalse(it.isValid());
                Executable[] unpositioned = {it::next, it::prev, it::key, it::value};
                for (Executable call : unpositioned) {
                    assertThrows(IllegalStateException.class, call);
                }
                it.seek(b("b"));
                assertArrayEquals(b("c"), it.key());
                assertArrayEquals(b("C"), it.value());
                it.prev();
                assertArrayEquals(b("a"), it.key());
                it.prev();
                assertFalse(it.isValid());
                it.seekToLast();
                assertArrayEquals(b("e"), it.key());
                it.next();
                assertFalse(it.isValid());
                it.checkStatus();
                it.seekToFirst();
                assertArrayEquals(b("a"), it.key());
                it.seek(b("f"));
                assertFalse(it.isValid());
            }
        }
    }

    /**
     * A range whose middle lies in a damaged block: the iterator steps over
     * the block and keeps the error, and scans that end at their bound,
     * still on an entry, must raise it instead of returning the range short.
     */
    @Test
    void scansOverADamagedBlockRaiseTheError() throws IOException {
        Path dir = tmp.resolve("db");
        DBOptions options = DatabaseTest.CREATE.toBuilder().compression(Compression.NONE)
                .blockSize(1024).build();
        int count = 2000;
        try (NativeDB db = NativeDB.open(dir, options)) {
            for (int i = 0; i < count; i++) {
                db.put(b(String.format("k%05d", i)), new byte[100]);
            }
            db.compactRange(null, null);
        }
        List<String> tables = new ArrayList<>();
        for (String f : DatabaseTest.files(dir)) {
            if (f.endsWith(".ovn")) {
                tables.add(f);
            }
        }
        assertEquals(1, tables.size(), tables.toString());
        try (java.nio.channels.FileChannel f = java.nio.channels.FileChannel.open(
                dir.resolve(tables.get(0)), java.nio.file.StandardOpenOption.WRITE)) {
            byte[] junk = new byte[64];
            Arrays.fill(junk, (byte) 0x55);
            f.write(java.nio.ByteBuffer.wrap(junk), f.size() / 2);  // inside a data block
        }
        ReadOptions verify = ReadOptions.defaults().withVerifyChecksums(true);
        byte[] first = b(String.format("k%05d", 1));
        byte[] last = b(String.format("k%05d", count - 1));
        try (NativeDB db = NativeDB.open(dir, DBOptions.defaults())) {
            Map<String, RangeScan> scans = new java.util.LinkedHashMap<>();
            scans.put("forward", db.scan(first, last, verify));
            scans.put("reverse", db.scanReverse(first, last, verify));
            for (Map.Entry<String, RangeScan> e : scans.entrySet()) {
                try (RangeScan scan = e.getValue()) {
                    List<String> got = new ArrayList<>();
                    RuntimeException error = assertThrows(RuntimeException.class,
                            () -> got.addAll(render(scan)),
                            () -> e.getKey() + " scan returned " + got.size() + " of "
                                    + (count - 2) + " entries without an error");
                    assertTrue(error.getMessage().contains("checksum"), error.toString());
                }
            }
        }
    }

    /**
     * A table that cannot be read (here a directory in its place) gives the
     * engine an I/O error. The element steps of a scan cannot raise a checked
     * exception, so it must arrive as UncheckedIOException, which a caller
     * can catch, and not as an undeclared IOException.
     */
    @Test
    void scanOverAnUnreadableTableRaisesUncheckedIo() throws IOException {
        Path dir = tmp.resolve("db");
        try (NativeDB db = NativeDB.open(dir, DatabaseTest.CREATE)) {
            for (int i = 0; i < 100; i++) {
                db.put(b(String.format("k%03d", i)), b("v"));
            }
            db.compactRange(null, null);
        }
        String table = null;
        for (String f : DatabaseTest.files(dir)) {
            if (f.endsWith(".ovn")) {
                table = f;
            }
        }
        assertTrue(table != null, DatabaseTest.files(dir).toString());
        java.nio.file.Files.delete(dir.resolve(table));
        java.nio.file.Files.createDirectory(dir.resolve(table));
        try (NativeDB db = NativeDB.open(dir, DBOptions.defaults())) {
            Map<String, RangeScan> scans = new java.util.LinkedHashMap<>();
            scans.put("forward", db.scan(null, null));
            scans.put("reverse", db.scanReverse(null, null));
            scans.put("prefix", db.scanPrefix(b("k")));
            for (Map.Entry<String, RangeScan> e : scans.entrySet()) {
                try (RangeScan scan = e.getValue()) {
                    java.io.UncheckedIOException error = assertThrows(
                            java.io.UncheckedIOException.class, () -> render(scan), e.getKey());
                    assertTrue(error.getCause().getMessage().contains(table),
                            error.getCause().toString());
                }
            }
        }
    }

    @Test
    void useAfterCloseRaisesIllegalState() throws IOException {
        NativeDB db = NativeDB.open(tmp.resolve("db"), DatabaseTest.CREATE);
        db.put(b("k"), b("v"));
        DBIterator closedFirst = db.newIterator(ReadOptions.defaults());
        closedFirst.close();
        closedFirst.close();
        DBIterator open = db.newIterator(ReadOptions.defaults());
        open.seekToFirst();
        Snapshot snapshot = db.getSnapshot();
        RangeScan scan = db.scan(null, null);
        Snapshot closedSnapshot = db.getSnapshot();
        closedSnapshot.close();
        assertTrue(closedSnapshot.isClosed());
        assertThrows(IllegalStateException.class,
                () -> db.newIterator(ReadOptions.defaults().withSnapshot(closedSnapshot)));
        for (Executable call : iteratorCalls(closedFirst)) {
            IllegalStateException e = assertThrows(IllegalStateException.class, call);
            assertEquals("DBIterator has already been closed!", e.getMessage());
        }

        db.close();  // closes the open iterator, snapshot and scan with it
        assertTrue(open.isClosed());
        assertTrue(snapshot.isClosed());
        assertTrue(scan.isClosed());
        for (Executable call : iteratorCalls(open)) {
            IllegalStateException e = assertThrows(IllegalStateException.class, call);
            assertEquals(NativeDB.CLOSED_MESSAGE, e.getMessage());
        }
        assertThrows(IllegalStateException.class, scan::iterator);
        assertThrows(IllegalStateException.class, db::getSnapshot);
        assertThrows(IllegalStateException.class, () -> db.newIterator(ReadOptions.defaults()));
        assertThrows(IllegalStateException.class, () -> db.scanPrefix(b("k")));
        assertThrows(IllegalStateException.class, () -> db.getProperty("orvane.stats"));
        assertThrows(IllegalStateException.class,
                () -> db.getApproximateSizes(new byte[0][], new byte[0][]));
        open.close();
        snapshot.close();
        scan.close();
    }

    static Executable[] iteratorCalls(DBIterator it) {
        return new Executable[] {it::seekToFirst, it::seekToLast, () -> it.seek(b("k")),
            it::isValid, it::next, it::prev, it::key, it::value, it::checkStatus};
    }

    @Test
    void foreignAndRawHandlesAreRefused() throws IOException {
        try (NativeDB a = NativeDB.open(tmp.resolve("a"), DatabaseTest.CREATE);
                NativeDB other = NativeDB.open(tmp.resolve("b"), DatabaseTest.CREATE);
                Snapshot foreign = other.getSnapshot()) {
            ReadOptions wrong = ReadOptions.defaults().withSnapshot(foreign);
            assertThrows(IllegalArgumentException.class, () -> a.get(b("k"), wrong));
            assertThrows(IllegalArgumentException.class, () -> a.newIterator(wrong));
            // Raw handles of the other database reach the native checks.
            try (Snapshot s = other.getSnapshot();
                    DBIterator it = other.newIterator(ReadOptions.defaults())) {
                long snapshotHandle = s.child.isReleased() ? 0 : handleOf(other, s);
                assertThrows(IllegalArgumentException.class,
                        () -> a.get0(b("k"), false, true, snapshotHandle));
                assertThrows(IllegalArgumentException.class,
                        () -> a.releaseSnapshot0(snapshotHandle));
                assertThrows(IllegalArgumentException.class,
                        () -> a.newIterator0(false, true, snapshotHandle));
                assertThrows(IllegalArgumentException.class, () -> a.releaseSnapshot0(12345));
                assertThrows(IllegalArgumentException.class, () -> a.releaseIterator0(12345));
                assertFalse(it.isClosed());
            }
            assertThrows(IllegalStateException.class, () -> a.iteratorNext0(0));
            assertThrows(IllegalStateException.class, () -> a.iteratorFetch0(0, false, null, new byte[16]));
        }
    }

    private static long handleOf(NativeDB db, Snapshot s) {
        return db.withChild(s.child, h -> h);
    }

    @Test
    void snapshotReadsTheStateOfItsMoment() throws IOException {
        try (NativeDB db = NativeDB.open(tmp.resolve("db"), DatabaseTest.CREATE)) {
            db.put(b("k"), b("old"));
            db.put(b("gone"), b("here"));
            try (Snapshot s = db.getSnapshot()) {
                db.put(b("k"), b("new"));
                db.delete(b("gone"));
                db.put(b("added"), b("x"));
                db.compactRange(null, null);
                ReadOptions at = ReadOptions.defaults().withSnapshot(s);
                assertArrayEquals(b("old"), db.get(b("k"), at));
                assertArrayEquals(b("here"), db.get(b("gone"), at));
                assertNull(db.get(b("added"), at));
                assertArrayEquals(b("new"), db.get(b("k")));
                assertEquals(List.of("[103, 111, 110, 101]=[104, 101, 114, 101]",
                        "[107]=[111, 108, 100]"), scan(db.scan(null, null, at)));
            }
        }
    }

    @Test
    void propertiesAndSizes() throws IOException {
        try (NativeDB db = NativeDB.open(tmp.resolve("db"), DatabaseTest.CREATE)) {
            Random random = new Random(5);
            for (int i = 0; i < 5000; i++) {
                byte[] v = new byte[100];  // random bytes: the tables hold ~500 KB
                random.nextBytes(v);
                db.put(b(String.format("k%05d", i)), v);
            }
            db.compactRange(null, null);
            String stats = db.getProperty("orvane.stats");
            assertTrue(stats != null && stats.contains("Level"), stats);
            String json = db.getProperty("orvane.jsonstats");
            assertTrue(json != null && json.trim().startsWith("{") && json.trim().endsWith("}"),
                    json);
            assertNull(db.getProperty("orvane.no-such-property"));
            assertNull(db.getProperty("other.stats"));
            // No property is named by text that holds U+0000 or a lone surrogate.
            for (String name : new String[] {"orvane.stats\0", "orvane.\0", "orvane.\ud800",
                "orvane.stats\udc00"}) {
                assertNull(db.getProperty(name), name);
            }
            assertTrue(db.getProperty("orvane.num-files-at-level0") != null);

            long[] sizes = db.getApproximateSizes(
                    new byte[][] {b("k"), b("k00000"), b("z"), b("k02500"), new byte[0]},
                    new byte[][] {b("l"), b("k02500"), b("zz"), b("k02500"), b("k")});
            assertEquals(5, sizes.length);
            assertTrue(sizes[0] > 100_000, "all data: " + sizes[0]);
            assertTrue(sizes[1] > 0 && sizes[1] <= sizes[0], "half: " + sizes[1]);
            assertEquals(0, sizes[2], "no keys there");
            assertEquals(0, sizes[3], "empty range");
            assertEquals(0, sizes[4], "before all keys");
            assertEquals(0, db.getApproximateSizes(new byte[0][], new byte[0][]).length);
            assertThrows(IllegalArgumentException.class,
                    () -> db.getApproximateSizes(new byte[1][], new byte[2][]));
            assertThrows(NullPointerException.class,
                    () -> db.getApproximateSizes(new byte[][] {null}, new byte[][] {b("a")}));
            assertThrows(NullPointerException.class, () -> db.getApproximateSizes(
                    new byte[][] {b("a"), b("b")}, new byte[][] {b("c"), null}));
            // Many ranges in one call, with bounds of every length from empty
            // to longer than a kilobyte: each gets the size it gets alone.
            int many = 3000;
            byte[][] manyStarts = new byte[many][];
            byte[][] manyLimits = new byte[many][];
            for (int i = 0; i < many; i++) {
                // A key, then as many zero bytes as i says: it sorts right
                // after the key.
                byte[] key = b(String.format("k%05d", i % 2500));
                manyStarts[i] = i % 5 == 4 ? new byte[0]
                        : java.util.Arrays.copyOf(key, key.length + i % 1200);
                manyLimits[i] = i % 3 == 0 ? b("l" + i) : b(String.format("k%05d", 2500 + i));
            }
            long[] manySizes = db.getApproximateSizes(manyStarts, manyLimits);
            assertEquals(many, manySizes.length);
            assertTrue(java.util.Arrays.stream(manySizes).distinct().count() > 100,
                    "the ranges differ in size");
            for (int i = 0; i < many; i += 7) {
                assertEquals(db.getApproximateSizes(new byte[][] {manyStarts[i]},
                        new byte[][] {manyLimits[i]})[0], manySizes[i], "range " + i);
            }
            assertThrows(NullPointerException.class, () -> db.getProperty(null));
        }
    }

    @Test
    void forgottenIteratorsAndSnapshotsAreReleased() throws Exception {
        Path dir = tmp.resolve("db");
        try (NativeDB db = NativeDB.open(dir, DatabaseTest.CREATE)) {
            db.put(b("k"), b("v"));
            for (int i = 0; i < 200; i++) {
                DBIterator it = db.newIterator(ReadOptions.defaults());
                it.seekToFirst();
                db.getSnapshot();
                if (i % 3 == 0) {
                    it.close();
                }
            }
            System.gc();
            Thread.sleep(100);
            System.gc();
            // Some are released by the cleaner, the rest by close.
        }
        NativeDB.open(dir, DBOptions.defaults()).close();
    }
}
