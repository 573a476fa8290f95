package net.marrowick.ovnjni.natives;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import net.marrowick.lib.natives.NativeException;
import net.marrowick.ovnjni.exception.DBCorruptionException;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The database entry points and the API over them, on real directories. */
class DatabaseTest {
    @TempDir
    Path tmp;

    static final DBOptions CREATE = DBOptions.builder().createIfMissing(true).build();

    static byte[] b(String s) {
        return s.getBytes(UTF_8);
    }

    static List<String> files(Path dir) throws IOException {
        try (Stream<Path> s = Files.list(dir)) {
            return s.map(p -> p.getFileName().toString()).sorted().collect(Collectors.toList());
        }
    }

    /** Opens through the raw entry point with default settings except the given ones. */
    static long rawOpen(NativeDB binding, Path dir, boolean create, int compression,
            long cacheSize) throws IOException {
        return binding.openDb(dir.toString(), create, false, false, 4 << 20, 1000, 4096, 16, 0,
                compression, cacheSize);
    }

    @Test
    void putGetDeleteWithAndWithoutSync() throws IOException {
        try (NativeDB db = NativeDB.open(tmp.resolve("db"), CREATE)) {
            assertNull(db.get(b("a")));
            db.put(b("a"), b("1"));
            db.put(b("b"), b("2"), true);
            db.put(b("empty"), new byte[0]);
            db.put(new byte[0], b("empty key"));
            assertArrayEquals(b("1"), db.get(b("a")));
            assertArrayEquals(b("2"), db.get(b("b"), true, false));
            byte[] empty = db.get(b("empty"));
            assertTrue(empty != null && empty.length == 0, "empty value is an empty array");
            assertArrayEquals(b("empty key"), db.get(new byte[0]));
            db.delete(b("a"));
            db.delete(b("b"), true);
            db.delete(b("never there"));
            assertNull(db.get(b("a")));
            assertNull(db.get(b("b")));
        }
    }

    /**
     * Values come back through a reused buffer of the thread when they fit
     * it, and in a second step when they do not: every length around the
     * buffer's, from several threads at once and at a snapshot, comes back
     * whole, and a long value leaves nothing behind for the next get.
     */
    @Test
    void valuesOfEveryLengthAroundTheReusedBuffer() throws Exception {
        int[] lengths = {0, 1, 100, 1023, 1024, 1025, 4096, 70_000, 1 << 20};
        try (NativeDB db = NativeDB.open(tmp.resolve("db"), CREATE)) {
            for (int length : lengths) {
                db.put(b("k" + length), value(length, 1));
            }
            Snapshot snapshot = db.getSnapshot();
            for (int length : lengths) {
                db.put(b("k" + length), value(length, 2));
            }
            db.compactRange(null, null);
            List<Thread> threads = new java.util.ArrayList<>();
            java.util.concurrent.ConcurrentLinkedQueue<Throwable> failures =
                    new java.util.concurrent.ConcurrentLinkedQueue<>();
            for (int t = 0; t < 4; t++) {
                final int first = t;
                Thread thread = new Thread(() -> {
                    try {
                        for (int round = 0; round < 50; round++) {
                            // Long and short values in turn, in an order of
                            // this thread's own.
                            int length = lengths[(first + round * 5) % lengths.length];
                            assertArrayEquals(value(length, 2), db.get(b("k" + length)));
                            assertArrayEquals(value(length, 1), db.get(b("k" + length),
                                    ReadOptions.defaults().withSnapshot(snapshot)));
                            assertNull(db.get(b("absent" + round)));
                        }
                    } catch (Throwable e) {
                        failures.add(e);
                    }
                });
                threads.add(thread);
                thread.start();
            }
            for (Thread thread : threads) {
                thread.join();
            }
            assertTrue(failures.isEmpty(), () -> failures.peek().toString());
            // The raw steps: nothing pending after a value that fit, and a
            // pending value taken only at its own length.
            byte[] buffer = new byte[8];
            assertEquals(1025, db.getInto0(b("k1025"), buffer, buffer.length, false, true, 0));
            assertThrows(IllegalStateException.class, () -> db.takeValue0(new byte[1024]));
            assertEquals(1, db.getInto0(b("k1"), buffer, buffer.length, false, true, 0));
            assertThrows(IllegalStateException.class, () -> db.takeValue0(new byte[1]));
            assertEquals(4096, db.getInto0(b("k4096"), buffer, buffer.length, false, true, 0));
            db.takeValue0(null);  // dropped
            assertThrows(IllegalStateException.class, () -> db.takeValue0(new byte[4096]));
            assertEquals(-1, db.getInto0(b("absent"), buffer, buffer.length, false, true, 0));
            // A length beyond the buffer's own raises, and leaves nothing pending.
            assertThrows(ArrayIndexOutOfBoundsException.class,
                    () -> db.getInto0(b("k100"), buffer, 1024, false, true, 0));
            assertThrows(IllegalStateException.class, () -> db.takeValue0(new byte[100]));
            assertEquals(100, db.getInto0(b("k100"), buffer, 0, false, true, 0));
            byte[] pending = new byte[100];
            db.takeValue0(pending);
            assertArrayEquals(value(100, 2), pending);
            snapshot.close();
        }
    }

    /** A value of the given length whose bytes depend on the length and on version. */
    private static byte[] value(int length, int version) {
        byte[] v = new byte[length];
        for (int i = 0; i < length; i++) {
            v[i] = (byte) (i * 31 + length + version);
        }
        return v;
    }

    @Test
    void dataSurvivesCompactionCloseAndReopen() throws IOException {
        Path dir = tmp.resolve("db");
        byte[] big = new byte[100_000];
        for (int i = 0; i < big.length; i++) {
            big[i] = (byte) (i * 31);
        }
        try (NativeDB db = NativeDB.open(dir, CREATE)) {
            for (int i = 0; i < 2000; i++) {
                db.put(b("k" + i), b("v" + i));
            }
            db.put(b("big"), big);
            db.put(new byte[] {(byte) 0xff, 0}, b("high"));
            db.compactRange(null, null);
            db.compactRange(b("k1"), b("k5"));
            db.compactRange(null, b("k3"));
            db.compactRange(b("k3"), null);
            db.delete(b("k7"));
        }
        assertTrue(files(dir).stream().anyMatch(f -> f.endsWith(".ovn")), "tables written");
        try (NativeDB db = NativeDB.open(dir, DBOptions.defaults())) {
            for (int i = 0; i < 2000; i++) {
                byte[] v = db.get(b("k" + i));
                if (i == 7) {
                    assertNull(v);
                } else {
                    assertArrayEquals(b("v" + i), v, "k" + i);
                }
            }
            assertArrayEquals(big, db.get(b("big")));
            assertArrayEquals(b("high"), db.get(new byte[] {(byte) 0xff, 0}));
        }
    }

    @Test
    void missingDatabaseWithoutCreateIfMissing() {
        Path dir = tmp.resolve("missing");
        IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                () -> NativeDB.open(dir, DBOptions.defaults()));
        assertTrue(e.getMessage().endsWith("does not exist (create_if_missing is false)"),
                e.getMessage());
    }

    @Test
    void errorIfExists() throws IOException {
        Path dir = tmp.resolve("db");
        NativeDB.open(dir, CREATE).close();
        assertThrows(IllegalArgumentException.class,
                () -> NativeDB.open(dir, CREATE.toBuilder().errorIfExists(true).build()));
    }

    @ParameterizedTest(name = "selector {0}")
    @ValueSource(ints = {0, 2, 3, 5, -1, 256})
    void invalidCompressionSelectorTouchesNothing(int selector) {
        Path dir = tmp.resolve("never");
        NativeDB binding = new NativeDB();
        NativeException e = assertThrows(NativeException.class,
                () -> rawOpen(binding, dir, true, selector, 0));
        assertEquals(selector, e.getValue());
        assertEquals("Invalid compression type (must be SNAPPY or ZLIB_RAW): " + selector,
                e.getMessage());
        assertThrows(NativeException.class, () -> new NativeDBProvider().repair0(dir.toString(),
                true, false, false, 4 << 20, 1000, 4096, 16, 0, selector, 0));
        assertFalse(Files.exists(dir), "no directory is created");
    }

    @Test
    void uncompressedTablesAreReadableWithEitherSetting() throws IOException {
        Path dir = tmp.resolve("db");
        DBOptions none = CREATE.toBuilder().compression(Compression.NONE).build();
        try (NativeDB db = NativeDB.open(dir, none)) {
            for (int i = 0; i < 500; i++) {
                db.put(b("key" + i), b("value value value " + i));
            }
            db.compactRange(null, null);
        }
        try (NativeDB db = NativeDB.open(dir, DBOptions.defaults())) {
            assertArrayEquals(b("value value value 42"), db.get(b("key42")));
        }
    }

    @Test
    void optionMapping() {
        assertEquals(41943040, FrameProbe.blockCacheCapacity(0));
        assertEquals(41943040, FrameProbe.blockCacheCapacity(-1));
        assertEquals(41943040, FrameProbe.blockCacheCapacity(Long.MIN_VALUE));
        assertEquals(1, FrameProbe.blockCacheCapacity(1));
        assertEquals(1L << 33, FrameProbe.blockCacheCapacity(1L << 33));

        assertEquals("create=1 exists=0 strict=1 memtable=65536 files=80 block=2048 restart=3"
                + " compressors=4,2 filter=orvane.BuiltinBloomFilter2 cache=yes",
                FrameProbe.loadOptions(true, false, true, 65536, 80, 2048, 3, 99, 4, 1));
        // Sizes are sign-extended, not clamped; intervals below 1 become 1.
        assertEquals("create=0 exists=1 strict=0 memtable=18446744073709551615 files=-5"
                + " block=18446744073709551614 restart=1 compressors="
                + " filter=orvane.BuiltinBloomFilter2 cache=yes",
                FrameProbe.loadOptions(false, true, false, -1, -5, -2, 0, 0, 1, 0));
        assertTrue(FrameProbe.loadOptions(false, false, false, 1, 1, 1, Integer.MIN_VALUE, 0, 1,
                0).contains(" restart=1 "));
    }

    @ParameterizedTest(name = "cache size {0}")
    @ValueSource(longs = {0, -1, 1, 4096})
    void anyCacheSizeWorks(long cacheSize) throws IOException {
        Path dir = tmp.resolve("db");
        try (NativeDB db = NativeDB.open(dir, CREATE.toBuilder().cacheSize(cacheSize).build())) {
            for (int i = 0; i < 300; i++) {
                db.put(b("k" + i), new byte[200]);
            }
            db.compactRange(null, null);
            for (int round = 0; round < 2; round++) {
                for (int i = 0; i < 300; i++) {
                    assertEquals(200, db.get(b("k" + i)).length);
                }
            }
        }
    }

    @Test
    void batchAppliedTwiceAppliesTwice() throws IOException {
        try (NativeDB db = NativeDB.open(tmp.resolve("db"), CREATE)) {
            NativeWriteBatch batch = db.createWriteBatch();
            batch.put(b("a"), b("1")).delete(b("gone")).put(b("b"), b("2"));
            db.put(b("gone"), b("x"));
            db.write(batch);
            assertNull(db.get(b("gone")));
            db.put(b("gone"), b("back"));
            db.put(b("a"), b("changed"));
            db.write(batch, true);
            assertNull(db.get(b("gone")));
            assertArrayEquals(b("1"), db.get(b("a")));
            assertArrayEquals(b("2"), db.get(b("b")));
            batch.close();
            IllegalStateException e = assertThrows(IllegalStateException.class,
                    () -> db.write(batch));
            assertEquals("NativeWriteBatch has already been closed!", e.getMessage());
        }
    }

    @Test
    void closeDbWithOneZeroHandle() throws IOException {
        Path dir = tmp.resolve("db");
        NativeDB binding = new NativeDB();
        long db = rawOpen(binding, dir, true, 4, 0);
        long pool = binding.createDecompressAllocator();
        assertNotEquals(0, db);
        assertNotEquals(0, pool);
        binding.closeDb(db, 0);  // the database only: the directory is free again
        long again = rawOpen(binding, dir, false, 4, 0);
        binding.closeDb(0, pool);  // the pool only
        binding.closeDb(again, 0);
        binding.closeDb(0, 0);
    }

    @Test
    void secondOpenOfAnOpenDirectoryFails() throws IOException {
        Path dir = tmp.resolve("db");
        try (NativeDB db = NativeDB.open(dir, CREATE)) {
            db.put(b("k"), b("v"));
            IOException e = assertThrows(IOException.class, () -> NativeDB.open(dir, CREATE));
            assertTrue(e.getMessage().contains("LOCK"), e.getMessage());
            assertArrayEquals(b("v"), db.get(b("k")));
        }
        NativeDB.open(dir, CREATE).close();
    }

    @Test
    void destroy() throws IOException {
        Path dir = tmp.resolve("db");
        NativeDB.destroy(tmp.resolve("never existed"));
        try (NativeDB db = NativeDB.open(dir, CREATE)) {
            db.put(b("k"), b("v"));
            db.compactRange(null, null);
            List<String> before = files(dir);
            assertThrows(IOException.class, () -> NativeDB.destroy(dir));
            assertEquals(before, files(dir), "a locked database loses nothing");
        }
        NativeDB.destroy(dir);
        assertFalse(Files.exists(dir));

        // Foreign files survive and keep the directory.
        NativeDB.open(dir, CREATE).close();
        Files.writeString(dir.resolve("notes.txt"), "mine");
        NativeDB.destroy(dir);
        assertEquals(List.of("notes.txt"), files(dir));
    }

    @Test
    void getOfAVanishedTableRaisesInsteadOfAnsweringAbsent() throws IOException {
        Path dir = tmp.resolve("db");
        try (NativeDB db = NativeDB.open(dir, CREATE)) {
            db.put(b("k"), b("v"));
            db.compactRange(null, null);
        }
        try (NativeDB db = NativeDB.open(dir, DBOptions.defaults())) {
            for (String f : files(dir)) {
                if (f.endsWith(".ovn")) {
                    Files.delete(dir.resolve(f));
                }
            }
            Throwable t = assertThrows(RuntimeException.class, () -> db.get(b("k")));
            assertTrue(t.getMessage().contains(".ovn"), t.getMessage());
        }
    }

    @Test
    void foreignSnapshotHandleIsRefused() throws IOException {
        try (NativeDB db = NativeDB.open(tmp.resolve("db"), CREATE)) {
            db.put(b("k"), b("v"));
            for (long handle : new long[] {1, -1, 0xdeadbeefL, db.db}) {
                IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                        () -> db.get0(b("k"), false, true, handle));
                assertTrue(e.getMessage().contains("not handed out by this database"),
                        e.getMessage());
            }
        }
    }

    @Test
    void pathsAreConvertedToUtf8() throws IOException {
        assumeTrue("UTF-8".equals(System.getProperty("sun.jnu.encoding")),
                "file names are UTF-8 here");
        // U+00E9 and U+1F600 (a surrogate pair in Java), each written by the
        // virtual machine in its own modified form.
        Path dir = tmp.resolve("d\u00e9j\u00e0-\ud83d\ude00");
        try (NativeDB db = NativeDB.open(dir, CREATE)) {
            db.put(b("k"), b("v"));
        }
        assertTrue(Files.isDirectory(dir));
        assertTrue(Files.exists(dir.resolve("CURRENT")));
        assertEquals(List.of("d\u00e9j\u00e0-\ud83d\ude00"), files(tmp));
    }

    /**
     * The empty path is the current directory. Passed on as "", the engine
     * made the names of its files from it ("/LOCK", "/CURRENT"), at the
     * root of the file system; open, repair and destroy share the mapping.
     */
    @Test
    void theEmptyPathNamesTheCurrentDirectory() {
        assertEquals(".", NativeDB.pathName(Path.of("")));
        assertEquals("db", NativeDB.pathName(Path.of("db")));
        assertEquals(tmp.toString(), NativeDB.pathName(tmp));
    }

    @Test
    void pathStringsBecomeStandardUtf8() {
        String[] paths = {"", "plain/ascii", "caf\u00e9", "\u0800\uffff", "\ud83d\ude00",
            "a\udbff\udfffz", "\u007f\u0080\u07ff"};
        for (String p : paths) {
            assertArrayEquals(p.getBytes(UTF_8), FrameProbe.pathBytes(p), p);
        }
        for (String p : new String[] {"a\u0000", "\ud800", "x\udc00y", "\ud800\ud800",
            "\udbff"}) {
            assertThrows(IllegalArgumentException.class, () -> FrameProbe.pathBytes(p), p);
        }
        assertThrows(NullPointerException.class, () -> FrameProbe.pathBytes(null));
    }

    @Test
    void pathsThatNoFileCanHaveAreRefused() {
        NativeDB binding = new NativeDB();
        NativeDBProvider provider = new NativeDBProvider();
        String[] bad = {tmp + "/a\u0000b", tmp + "/lone\ud800high", tmp + "/lone\udc00low",
            tmp + "/swapped\udc00\ud800"};
        for (String name : bad) {
            assertThrows(IllegalArgumentException.class,
                    () -> binding.openDb(name, true, false, false, 0, 0, 0, 0, 0, 4, 0), name);
            assertThrows(IllegalArgumentException.class, () -> provider.destroy0(name), name);
            assertThrows(IllegalArgumentException.class, () -> provider.repair0(name, true,
                    false, false, 0, 0, 0, 0, 0, 4, 0), name);
        }
        assertTrue(tmp.toFile().list().length == 0, "nothing was created");
    }

    @Test
    void repairRebuildsALostManifest() throws IOException {
        Path dir = tmp.resolve("db");
        try (NativeDB db = NativeDB.open(dir, CREATE)) {
            for (int i = 0; i < 1000; i++) {
                db.put(b("k" + i), b("v" + i));
            }
            db.compactRange(null, null);
            db.put(b("in the log"), b("yes"));
        }
        for (String f : files(dir)) {
            if (f.startsWith("MANIFEST-") || f.equals("CURRENT")) {
                Files.delete(dir.resolve(f));
            }
        }
        assertThrows(DBCorruptionException.class,
                () -> NativeDB.open(dir, DBOptions.defaults()), "tables but no CURRENT");
        NativeDB.repair(dir, DBOptions.defaults());
        try (NativeDB db = NativeDB.open(dir, DBOptions.defaults())) {
            for (int i = 0; i < 1000; i++) {
                assertArrayEquals(b("v" + i), db.get(b("k" + i)), "k" + i);
            }
            assertArrayEquals(b("yes"), db.get(b("in the log")));
        }
    }

    @Test
    void repairOfALockedDatabaseFailsAndChangesNothing() throws IOException {
        Path dir = tmp.resolve("db");
        try (NativeDB db = NativeDB.open(dir, CREATE)) {
            db.put(b("k"), b("v"));
            List<String> before = files(dir);
            assertThrows(IOException.class, () -> NativeDB.repair(dir, DBOptions.defaults()));
            assertEquals(before, files(dir));
        }
        NativeDB.repair(dir, DBOptions.defaults());
        try (NativeDB db = NativeDB.open(dir, DBOptions.defaults())) {
            assertArrayEquals(b("v"), db.get(b("k")));
        }
    }
}
