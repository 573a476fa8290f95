package net.marrowick.ovnjni.natives;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadInfo;
import java.lang.management.ThreadMXBean;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Iterator;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicLongArray;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** Many threads on one database, and close while calls are in progress. */
class ConcurrencyTest {
    @TempDir
    Path tmp;

    static final int THREADS = 8;

    static long seed() {
        String s = System.getenv("TEST_RANDOM_SEED");
        long seed = s != null && !s.isEmpty() ? Long.parseLong(s) : System.nanoTime();
        System.out.println("TEST_RANDOM_SEED=" + seed);
        return seed;
    }

    /** Calls on a database until it is closed under them. */
    interface Calls {
        void run() throws Exception;
    }

    /**
     * A thread that counts down running, then makes the calls; the
     * exception of a closed database ends it, anything else is a failure.
     */
    static Thread callsUntilClosed(CountDownLatch running,
            ConcurrentLinkedQueue<Throwable> failures, Calls calls) {
        return new Thread(() -> {
            running.countDown();
            try {
                calls.run();
            } catch (IllegalStateException e) {
                if (!NativeDB.CLOSED_MESSAGE.equals(e.getMessage())) {
                    failures.add(e);
                }
            } catch (Throwable e) {
                failures.add(e);
            }
        });
    }

    static byte[] key(int thread, int n) {
        return String.format("t%d-%06d", thread, n).getBytes(UTF_8);
    }

    /**
     * 8 threads put, delete, get and write batches of their own keys while
     * another compacts; each remembers the last acknowledged state of its
     * keys, which must all be there after close and reopen.
     */
    @Test
    void acknowledgedWritesSurviveConcurrentUseAndCompaction() throws Exception {
        Path dir = tmp.resolve("db");
        long seed = seed();
        DBOptions options = DatabaseTest.CREATE.toBuilder().memtableBudget(64 << 10).build();
        List<Map<Integer, byte[]>> expected = new ArrayList<>();
        ConcurrentLinkedQueue<Throwable> failures = new ConcurrentLinkedQueue<>();
        AtomicBoolean stop = new AtomicBoolean();
        AtomicLong operations = new AtomicLong();
        try (NativeDB db = NativeDB.open(dir, options)) {
            List<Thread> threads = new ArrayList<>();
            for (int t = 0; t < THREADS; t++) {
                Map<Integer, byte[]> mine = new HashMap<>();
                expected.add(mine);
                final int id = t;
                final Random random = new Random(seed + t);
                threads.add(new Thread(() -> {
                    try {
                        int n = 0;
                        while (!stop.get()) {
                            int op = random.nextInt(10);
                            if (op < 4) {
                                byte[] v = ("v" + n + "-" + random.nextInt()).getBytes(UTF_8);
                                db.put(key(id, n), v, op == 0);
                                mine.put(n, v);
                                n++;
                            } else if (op < 6 && n > 0) {
                                int k = random.nextInt(n);
                                byte[] got = db.get(key(id, k));
                                byte[] want = mine.get(k);
                                if (want == null) {
                                    assertNull(got, "deleted key " + k);
                                } else {
                                    assertArrayEquals(want, got, "key " + k);
                                }
                            } else if (op < 7 && n > 0) {
                                int k = random.nextInt(n);
                                db.delete(key(id, k));
                                mine.put(k, null);
                            } else {
                                try (NativeWriteBatch batch = db.createWriteBatch()) {
                                    Map<Integer, byte[]> staged = new HashMap<>();
                                    for (int i = 0; i < 10; i++) {
                                        byte[] v = ("b" + n + "-" + i).getBytes(UTF_8);
                                        batch.put(key(id, n), v);
                                        staged.put(n, v);
                                        n++;
                                    }
                                    db.write(batch);
                                    mine.putAll(staged);
                                }
                            }
                            operations.incrementAndGet();
                        }
                    } catch (Throwable e) {
                        failures.add(e);
                    }
                }, "writer-" + t));
            }
            threads.add(new Thread(() -> {
                try {
                    while (!stop.get()) {
                        db.compactRange(null, null);
                        Thread.sleep(50);
                    }
                } catch (Throwable e) {
                    failures.add(e);
                }
            }, "compactor"));
            threads.forEach(Thread::start);
            Thread.sleep(3000);
            stop.set(true);
            for (Thread t : threads) {
                t.join();
            }
        }
        assertTrue(failures.isEmpty(), () -> "failures: " + failures);
        System.out.println(operations.get() + " operations");
        try (NativeDB db = NativeDB.open(dir, DBOptions.defaults())) {
            for (int t = 0; t < THREADS; t++) {
                for (Map.Entry<Integer, byte[]> e : expected.get(t).entrySet()) {
                    byte[] got = db.get(key(t, e.getKey()));
                    if (e.getValue() == null) {
                        assertNull(got, "deleted key " + e.getKey() + " of thread " + t);
                    } else {
                        assertArrayEquals(e.getValue(), got,
                                "key " + e.getKey() + " of thread " + t);
                    }
                }
            }
        }
    }

    /**
     * Close while 8 threads keep calling: close waits for calls in progress,
     * later calls raise IllegalStateException, and nothing else goes wrong.
     */
    @Test
    void closeWhileCallsAreInProgress() throws Exception {
        for (int round = 0; round < 5; round++) {
            NativeDB db = NativeDB.open(tmp.resolve("db"), DatabaseTest.CREATE);
            ConcurrentLinkedQueue<Throwable> failures = new ConcurrentLinkedQueue<>();
            CountDownLatch running = new CountDownLatch(THREADS);
            List<Thread> threads = new ArrayList<>();
            for (int t = 0; t < THREADS; t++) {
                final int id = t;
                threads.add(callsUntilClosed(running, failures, () -> {
                    for (int n = 0;; n++) {
                        db.put(key(id, n), key(id, n));
                        db.get(key(id, n / 2));
                        if (n % 50 == 0) {
                            db.compactRange(key(id, 0), key(id, n));
                        }
                    }
                }));
            }
            threads.forEach(Thread::start);
            assertTrue(running.await(10, TimeUnit.SECONDS));
            Thread.sleep(100);
            db.close();
            for (Thread t : threads) {
                t.join();
            }
            assertTrue(failures.isEmpty(), () -> "failures: " + failures);
            assertTrue(db.isClosed());
        }
        // Every round released the lock.
        NativeDB.open(tmp.resolve("db"), DBOptions.defaults()).close();
    }

    /**
     * Several threads close at once, one of them interrupted, while others
     * are inside calls: every close returns only once the database is
     * closed (its snapshot released, its directory free again), the interrupted
     * one keeps its interrupt status, and no call fails otherwise.
     */
    @Test
    void concurrentAndInterruptedClosesAllWaitForTheClose() throws Exception {
        NativeDB db = NativeDB.open(tmp.resolve("db"), DatabaseTest.CREATE);
        byte[] value = new byte[500];
        new Random(5).nextBytes(value);
        for (int n = 0; n < 20000; n++) {
            db.put(key(THREADS, n), value);
        }
        ConcurrentLinkedQueue<Throwable> failures = new ConcurrentLinkedQueue<>();
        List<Thread> threads = new ArrayList<>();
        CountDownLatch running = new CountDownLatch(THREADS);
        for (int t = 0; t < THREADS; t++) {
            final int id = t;
            threads.add(callsUntilClosed(running, failures, () -> {
                for (int n = 0;; n++) {
                    if (id == 0) {
                        db.compactRange(null, null);  // a long call to wait for
                    }
                    db.put(key(id, n), key(id, n));
                    db.get(key(id, n / 2));
                }
            }));
        }
        threads.forEach(Thread::start);
        assertTrue(running.await(10, TimeUnit.SECONDS));
        // Released only by the close itself, after the calls in progress.
        Snapshot snapshot = db.getSnapshot();
        Thread.sleep(20);
        List<Thread> closers = new ArrayList<>();
        for (int c = 0; c < 4; c++) {
            final boolean interrupt = c == 0;
            closers.add(new Thread(() -> {
                try {
                    if (interrupt) {
                        Thread.currentThread().interrupt();
                    }
                    db.close();
                    assertTrue(db.isClosed());
                    assertTrue(snapshot.isClosed(), "close returned before the close was done");
                    if (interrupt) {
                        assertTrue(Thread.currentThread().isInterrupted());
                    }
                    assertThrows(IllegalStateException.class, () -> db.get(key(0, 0)));
                } catch (Throwable e) {
                    failures.add(e);
                }
            }));
        }
        closers.forEach(Thread::start);
        for (Thread t : closers) {
            t.join();
        }
        // The first close to return has released the directory lock.
        NativeDB.open(tmp.resolve("db"), DBOptions.defaults()).close();
        for (Thread t : threads) {
            t.join();
        }
        assertTrue(failures.isEmpty(), () -> "failures: " + failures);
    }

    /**
     * An iterator over a snapshot is created while the snapshot is closed
     * on another thread. The closing thread (here the test's helper, which
     * holds the monitor that orders releases against the close of the
     * database) gets there first: both calls must still return.
     */
    @Test
    void iteratorOverASnapshotAndCloseOfTheSnapshotDoNotDeadlock() throws Exception {
        NativeDB db = NativeDB.open(tmp.resolve("db"), DatabaseTest.CREATE);
        db.put(key(0, 0), key(0, 0));
        java.lang.reflect.Field field = NativeDB.class.getDeclaredField("handles");
        field.setAccessible(true);
        Object handles = field.get(db);
        Snapshot snapshot = db.getSnapshot();
        ConcurrentLinkedQueue<Throwable> failures = new ConcurrentLinkedQueue<>();
        Thread reader = new Thread(() -> {
            try (DBIterator it = db.newIterator(ReadOptions.defaults().withSnapshot(snapshot))) {
                it.seekToFirst();
                assertArrayEquals(key(0, 0), it.key());
            } catch (IllegalStateException e) {
                // the snapshot was closed first: allowed
            } catch (Throwable e) {
                failures.add(e);
            }
        }, "reader");
        Thread closer = new Thread(() -> {
            synchronized (handles) {
                reader.start();
                ThreadMXBean threads = ManagementFactory.getThreadMXBean();
                while (true) {
                    ThreadInfo info = threads.getThreadInfo(reader.getId());
                    if (info == null) {
                        break;  // the reader is done already
                    }
                    if (info.getThreadState() == Thread.State.BLOCKED
                            && info.getLockInfo() != null
                            && info.getLockInfo().getIdentityHashCode()
                                    == System.identityHashCode(handles)) {
                        break;  // the reader waits for the monitor
                    }
                    Thread.onSpinWait();
                }
                snapshot.close();
            }
        }, "closer");
        reader.setDaemon(true);
        closer.setDaemon(true);
        closer.start();
        // A deadlock never ends; any working order ends at once.
        closer.join(5_000);
        if (!closer.isAlive()) {
            reader.join(5_000);
        }
        // A deadlocked database cannot be closed: it is left to the end of the run.
        assertFalse(closer.isAlive() || reader.isAlive(),
                "snapshot close and newIterator deadlocked");
        db.close();
        assertTrue(failures.isEmpty(), () -> "failures: " + failures);
        assertTrue(snapshot.isClosed());
    }

    /**
     * Four threads move and read one iterator at once: its calls are
     * serialised, so each sees a consistent position (or the refusal of a
     * step off the entries), and the process survives.
     */
    @Test
    void oneIteratorSharedByThreads() throws Exception {
        try (NativeDB db = NativeDB.open(tmp.resolve("db"), DatabaseTest.CREATE)) {
            for (int n = 0; n < 1000; n++) {
                db.put(key(0, n), key(0, n));
            }
            ConcurrentLinkedQueue<Throwable> failures = new ConcurrentLinkedQueue<>();
            try (DBIterator it = db.newIterator(ReadOptions.defaults())) {
                List<Thread> threads = new ArrayList<>();
                for (int t = 0; t < 4; t++) {
                    final int id = t;
                    threads.add(new Thread(() -> {
                        try {
                            for (int i = 0; i < 50000; i++) {
                                try {
                                    switch ((i + id) % 4) {
                                        case 0:
                                            it.seekToFirst();
                                            break;
                                        case 1:
                                            it.next();
                                            break;
                                        case 2:
                                            // each an entry's, not necessarily the same one's
                                            assertStored(it.key());
                                            assertStored(it.value());
                                            break;
                                        default:
                                            it.prev();
                                            break;
                                    }
                                } catch (IllegalStateException e) {
                                    // another thread stepped off the entries first
                                    assertEquals("DBIterator is not positioned on an entry",
                                            e.getMessage());
                                }
                            }
                        } catch (Throwable e) {
                            failures.add(e);
                        }
                    }));
                }
                threads.forEach(Thread::start);
                for (Thread t : threads) {
                    t.join();
                }
            }
            assertTrue(failures.isEmpty(), () -> "failures: " + failures);
        }
    }

    static void assertStored(byte[] keyOrValue) {
        String s = new String(keyOrValue, UTF_8);
        assertTrue(s.matches("t0-\\d{6}"), s);
    }

    /**
     * Databases nobody closes are closed by the cleaner, freeing their
     * directory, also while a write batch they created is still in use: a
     * batch needs no database and must not keep its creator open.
     */
    @ParameterizedTest(name = "keep a batch of it: {0}")
    @ValueSource(booleans = {false, true})
    void forgottenDatabasesAreClosedByTheCleaner(boolean keepBatch) throws Exception {
        Path dir = tmp.resolve("db");
        try (NativeWriteBatch batch = forget(dir, keepBatch)) {
            NativeDB reopened = null;
            for (int i = 0; i < 100 && reopened == null; i++) {
                System.gc();
                Thread.sleep(20);
                try {
                    reopened = NativeDB.open(dir, DBOptions.defaults());
                } catch (java.io.IOException e) {
                    // still locked by the forgotten instance
                }
            }
            assertTrue(reopened != null, "the forgotten database was never closed");
            try (NativeDB db = reopened) {
                assertEquals("forgotten", new String(db.get(key(0, 0)), UTF_8));
                if (batch != null) {
                    db.write(batch.put(key(0, 1), key(0, 1)));
                    assertArrayEquals(key(0, 1), db.get(key(0, 1)));
                }
            }
        }
    }

    /** Opens a database and forgets it; returns a batch it created when keepBatch. */
    private static NativeWriteBatch forget(Path dir, boolean keepBatch) throws Exception {
        NativeDB db = NativeDB.open(dir, DatabaseTest.CREATE);
        db.put(key(0, 0), "forgotten".getBytes(UTF_8));
        return keepBatch ? db.createWriteBatch() : null;
    }

    /** The value of the seq-th write of key: the key, the number, then a filler. */
    static byte[] stressValue(byte[] key, long seq) {
        int filler = (int) (seq * 37 % 3000);  // some past the reused get buffer
        StringBuilder s = new StringBuilder(new String(key, UTF_8)).append('|').append(seq)
                .append('|');
        char c = (char) ('a' + seq % 26);
        for (int i = 0; i < filler; i++) {
            s.append(c);
        }
        return s.toString().getBytes(UTF_8);
    }

    /** The number of the write of key that value came from; fails when none could make it. */
    static long stressSeq(byte[] key, byte[] value) {
        String v = new String(value, UTF_8);
        String k = new String(key, UTF_8);
        assertTrue(v.startsWith(k + "|"), () -> "value " + v + " is not one of key " + k);
        int bar = v.indexOf('|', k.length() + 1);
        assertTrue(bar > 0, () -> "value " + v + " is not one of key " + k);
        long seq = Long.parseLong(v.substring(k.length() + 1, bar));
        assertArrayEquals(stressValue(key, seq), value, () -> "damaged value of key " + k);
        return seq;
    }

    static final int STRESS_WRITERS = 4;
    static final int STRESS_SLOTS = 300;

    /**
     * Every kind of call, on 12 threads at once, while compaction runs, the
     * collector keeps running the cleaner over snapshots, iterators, scans
     * and batches dropped without close, and one thread closes the database
     * under all of it. Each value read must be one written for its key, and
     * no older than the last write of it acknowledged before the read; scans
     * keep their order and bounds and agree with reads of their snapshot;
     * every call that starts after the close raises IllegalStateException;
     * and after reopening, every acknowledged write is there.
     */
    @Test
    void everyKindOfCallRacesTheCleanerAndClose() throws Exception {
        Path dir = tmp.resolve("db");
        long seed = seed();
        DBOptions options = DatabaseTest.CREATE.toBuilder().memtableBudget(64 << 10)
                .blockSize(1024).build();
        // Per writer and slot: the number of the last acknowledged write,
        // negated for a delete, 0 for none.
        AtomicLongArray[] acked = new AtomicLongArray[STRESS_WRITERS];
        for (int t = 0; t < STRESS_WRITERS; t++) {
            acked[t] = new AtomicLongArray(STRESS_SLOTS);
        }
        ConcurrentLinkedQueue<Throwable> failures = new ConcurrentLinkedQueue<>();
        AtomicLong calls = new AtomicLong();
        NativeDB db = NativeDB.open(dir, options);
        int workers = STRESS_WRITERS + 7;
        CountDownLatch running = new CountDownLatch(workers);
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < STRESS_WRITERS; t++) {
            final int id = t;
            final Random random = new Random(seed + t);
            threads.add(callsUntilClosed(running, failures, () -> {
                long seq = 0;
                while (true) {
                    int slot = random.nextInt(STRESS_SLOTS);
                    byte[] k = key(id, slot);
                    int op = random.nextInt(10);
                    if (op < 5) {
                        seq++;
                        db.put(k, stressValue(k, seq), random.nextInt(100) == 0);
                        acked[id].set(slot, seq);
                    } else if (op < 6) {
                        seq++;
                        db.delete(k);
                        acked[id].set(slot, -seq);
                    } else if (op < 8) {
                        NativeWriteBatch batch = db.createWriteBatch();
                        long[] staged = new long[5];
                        int[] slots = new int[5];
                        for (int i = 0; i < 5; i++) {
                            seq++;
                            slots[i] = random.nextInt(STRESS_SLOTS);
                            byte[] bk = key(id, slots[i]);
                            if (i == 4) {
                                batch.delete(bk);
                                staged[i] = -seq;
                            } else {
                                batch.put(bk, stressValue(bk, seq));
                                staged[i] = seq;
                            }
                        }
                        try {
                            db.write(batch);
                        } finally {
                            if (random.nextBoolean()) {
                                batch.close();  // else left to the cleaner
                            }
                        }
                        for (int i = 0; i < 5; i++) {
                            acked[id].set(slots[i], staged[i]);
                        }
                    } else {
                        long want = acked[id].get(slot);
                        byte[] got = db.get(k);
                        if (want <= 0) {
                            assertNull(got, "deleted key " + new String(k, UTF_8));
                        } else {
                            assertEquals(want, stressSeq(k, got));
                        }
                    }
                    calls.incrementAndGet();
                }
            }));
        }
        // Readers of any writer's keys: gets, iterators and scans, with and
        // without a snapshot.
        for (int r = 0; r < 3; r++) {
            final Random random = new Random(seed + 100 + r);
            threads.add(callsUntilClosed(running, failures, () -> {
                while (true) {
                    int owner = random.nextInt(STRESS_WRITERS);
                    int slot = random.nextInt(STRESS_SLOTS);
                    byte[] k = key(owner, slot);
                    long before = Math.abs(acked[owner].get(slot));
                    byte[] got = db.get(k);
                    if (got != null) {
                        assertTrue(stressSeq(k, got) >= before, "an older value came back");
                    }
                    Snapshot snapshot = db.getSnapshot();
                    ReadOptions at = ReadOptions.defaults().withSnapshot(snapshot);
                    try {
                        byte[] then = db.get(k, at);
                        byte[] prefix = String.format("t%d-%05d", owner, slot / 10)
                                .getBytes(UTF_8);
                        boolean seen = false;
                        byte[] last = null;
                        try (RangeScan scan = db.scanPrefix(prefix, at)) {
                            for (KeyValue e : scan) {
                                assertTrue(startsWith(e.key(), prefix));
                                assertTrue(last == null || compare(last, e.key()) < 0,
                                        "prefix scan out of order");
                                last = e.key();
                                stressSeq(e.key(), e.value());
                                if (Arrays.equals(e.key(), k)) {
                                    seen = true;
                                    assertArrayEquals(then, e.value(),
                                            "scan and get of one snapshot differ");
                                }
                            }
                        }
                        assertEquals(then != null, seen, "scan and get of one snapshot differ");
                        byte[] start = key(owner, random.nextInt(STRESS_SLOTS));
                        byte[] end = key(owner, random.nextInt(STRESS_SLOTS));
                        boolean reverse = random.nextBoolean();
                        last = null;
                        int n = 0;
                        try (RangeScan scan = reverse ? db.scanReverse(start, end, at)
                                : db.scan(start, end, at)) {
                            for (KeyValue e : scan) {
                                assertTrue(compare(start, e.key()) <= 0
                                        && compare(e.key(), end) < 0, "scan out of bounds");
                                assertTrue(last == null
                                        || (reverse ? compare(last, e.key()) > 0
                                                : compare(last, e.key()) < 0),
                                        "scan out of order");
                                last = e.key();
                                stressSeq(e.key(), e.value());
                                if (++n == 50) {
                                    break;  // closed part way through
                                }
                            }
                        }
                        try (DBIterator it = db.newIterator(random.nextBoolean() ? at
                                : ReadOptions.defaults())) {
                            if (random.nextBoolean()) {
                                it.seekToLast();
                            } else {
                                it.seek(start);
                            }
                            for (int i = 0; i < 20 && it.isValid(); i++) {
                                stressSeq(it.key(), it.value());
                                if (i % 3 == 2) {
                                    it.prev();
                                } else {
                                    it.next();
                                }
                            }
                            it.checkStatus();
                        }
                    } finally {
                        if (random.nextBoolean()) {
                            snapshot.close();  // else left to the cleaner
                        }
                    }
                    calls.incrementAndGet();
                }
            }));
        }
        // Properties, sizes and compactions.
        threads.add(callsUntilClosed(running, failures, () -> {
            Random random = new Random(seed + 200);
            String[] names = {"orvane.stats", "orvane.jsonstats", "orvane.sstables",
                "orvane.num-files-at-level0", "orvane.approximate-memory-usage"};
            while (true) {
                for (String name : names) {
                    assertTrue(db.getProperty(name) != null, name);
                }
                int owner = random.nextInt(STRESS_WRITERS);
                long[] sizes = db.getApproximateSizes(
                        new byte[][] {key(owner, 0), key(0, 0)},
                        new byte[][] {key(owner, STRESS_SLOTS), key(STRESS_WRITERS, 0)});
                // Of one version of the files: the second range holds the first.
                assertTrue(sizes[0] >= 0 && sizes[1] >= sizes[0], Arrays.toString(sizes));
                if (random.nextInt(4) != 0) {
                    db.compactRange(null, null);
                } else {
                    db.compactRange(key(owner, random.nextInt(STRESS_SLOTS)),
                            key(owner, STRESS_SLOTS));
                }
                calls.incrementAndGet();
            }
        }));
        // Objects dropped without close, for the cleaner; and the collector.
        for (int d = 0; d < 2; d++) {
            final Random random = new Random(seed + 300 + d);
            threads.add(callsUntilClosed(running, failures, () -> {
                while (true) {
                    Snapshot snapshot = db.getSnapshot();
                    ReadOptions at = ReadOptions.defaults().withSnapshot(snapshot);
                    DBIterator it = db.newIterator(at);
                    it.seekToFirst();
                    Iterator<KeyValue> scan = db.scan(null, null,
                            random.nextBoolean() ? at : ReadOptions.defaults()).iterator();
                    if (scan.hasNext()) {
                        KeyValue e = scan.next();
                        stressSeq(e.key(), e.value());
                    }
                    db.createWriteBatch().put(key(9, 0), key(9, 0));
                    if (it.isValid()) {
                        stressSeq(it.key(), it.value());
                    }
                    calls.incrementAndGet();
                }
            }));
        }
        threads.add(callsUntilClosed(running, failures, () -> {
            while (true) {
                System.gc();
                Thread.sleep(10);
                db.get(key(0, 0));  // ends the loop once closed
            }
        }));
        threads.forEach(t -> t.setDaemon(true));  // a hung one is left to the end of the run
        threads.forEach(Thread::start);
        assertTrue(running.await(10, TimeUnit.SECONDS));
        Thread.sleep(1500);
        Snapshot kept = db.getSnapshot();
        DBIterator open = db.newIterator(ReadOptions.defaults());
        NativeWriteBatch batch = db.createWriteBatch().put(key(9, 1), key(9, 1));
        Thread closer = new Thread(db::close, "closer");
        closer.setDaemon(true);
        closer.start();
        closer.join(10_000);
        assertFalse(closer.isAlive(), "close hung");
        for (Thread t : threads) {
            t.join(10_000);
            assertFalse(t.isAlive(), "a thread hung after the close");
        }
        assertTrue(failures.isEmpty(), () -> "failures: " + failures);
        assertTrue(kept.isClosed() && open.isClosed());
        List<Executable> after = List.of(
                () -> db.get(key(0, 0)),
                () -> db.get(key(0, 0), ReadOptions.defaults().withSnapshot(kept)),
                () -> db.put(key(0, 0), key(0, 0)),
                () -> db.delete(key(0, 0)),
                () -> db.write(batch),
                () -> db.createWriteBatch(),
                () -> db.getSnapshot(),
                () -> db.newIterator(ReadOptions.defaults()),
                () -> db.scan(null, null),
                () -> db.scanReverse(null, null),
                () -> db.scanPrefix(key(0, 0)),
                () -> db.getProperty("orvane.stats"),
                () -> db.getApproximateSizes(new byte[][] {key(0, 0)}, new byte[][] {key(1, 0)}),
                () -> db.compactRange(null, null),
                () -> open.seekToFirst(),
                () -> open.isValid());
        for (Executable call : after) {
            IllegalStateException e = assertThrows(IllegalStateException.class, call);
            assertEquals(NativeDB.CLOSED_MESSAGE, e.getMessage());
        }
        kept.close();
        open.close();
        batch.close();
        System.out.println(calls.get() + " calls");
        try (NativeDB reopened = NativeDB.open(dir, DBOptions.defaults())) {
            for (int t = 0; t < STRESS_WRITERS; t++) {
                for (int slot = 0; slot < STRESS_SLOTS; slot++) {
                    long want = acked[t].get(slot);
                    byte[] k = key(t, slot);
                    byte[] got = reopened.get(k);
                    if (want <= 0) {
                        assertNull(got, "deleted key " + new String(k, UTF_8));
                    } else {
                        assertTrue(got != null, "lost key " + new String(k, UTF_8));
                        assertEquals(want, stressSeq(k, got), new String(k, UTF_8));
                    }
                }
            }
        }
    }

    static boolean startsWith(byte[] a, byte[] prefix) {
        return a.length >= prefix.length
                && Arrays.equals(a, 0, prefix.length, prefix, 0, prefix.length);
    }

    static int compare(byte[] a, byte[] b) {
        return Arrays.compareUnsigned(a, b);
    }
}
