package net.marrowick.ovnjni.natives;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import net.marrowick.ovnjni.exception.DBCorruptionException;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The write-batch entry points, through NativeDB and NativeWriteBatch. */
class WriteBatchTest {
    private static final String CLOSED = "NativeWriteBatch has already been closed!";
    private static final byte[] EMPTY_BATCH = new byte[12];

    private final NativeDB db = new NativeDB();

    /** The expected encoding: 12-byte header with count n, then the records. */
    private static byte[] encoding(int count, byte[]... records) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        out.writeBytes(new byte[8]);
        out.writeBytes(new byte[] {(byte) count, (byte) (count >> 8), (byte) (count >> 16),
                (byte) (count >> 24)});
        for (byte[] r : records) {
            out.writeBytes(r);
        }
        return out.toByteArray();
    }

    private static byte[] bytes(Object... parts) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (Object p : parts) {
            if (p instanceof Integer) {
                out.write((Integer) p);
            } else if (p instanceof String) {
                out.writeBytes(((String) p).getBytes(UTF_8));
            } else {
                out.writeBytes((byte[]) p);
            }
        }
        return out.toByteArray();
    }

    @Test
    void newBatchIsTwelveZeroBytes() {
        try (NativeWriteBatch batch = db.createWriteBatch()) {
            assertNotEquals(0, batch.handle());
            assertFalse(batch.isClosed());
            assertArrayEquals(EMPTY_BATCH, FrameProbe.batchContents(batch.handle()));
            assertEquals("", FrameProbe.describeBatch(batch.handle()));
        }
    }

    @Test
    void putsAndDeletesAppendTheirRecords() {
        try (NativeWriteBatch batch = db.createWriteBatch()) {
            batch.put(bytes("foo"), bytes("bar")).delete(bytes("box")).put(bytes("baz"),
                    bytes("boo"));
            assertArrayEquals(encoding(3, bytes(1, 3, "foo", 3, "bar"), bytes(0, 3, "box"),
                    bytes(1, 3, "baz", 3, "boo")), FrameProbe.batchContents(batch.handle()));
            assertEquals("put foo = bar\ndelete box\nput baz = boo\n",
                    FrameProbe.describeBatch(batch.handle()));
        }
    }

    @Test
    void emptyKeysAndValuesAreRecords() {
        try (NativeWriteBatch batch = db.createWriteBatch()) {
            batch.put(new byte[0], new byte[0]);
            batch.delete(new byte[0]);
            assertArrayEquals(encoding(2, bytes(1, 0, 0), bytes(0, 0)),
                    FrameProbe.batchContents(batch.handle()));
        }
    }

    @Test
    void binaryAndLongDataIsCopiedExactly() {
        byte[] key = {0, (byte) 0xff, (byte) 0x80, 1};
        byte[] value = new byte[300];
        Arrays.fill(value, (byte) 0xab);
        try (NativeWriteBatch batch = db.createWriteBatch()) {
            batch.put(key, value);
            // The caller's arrays may change afterwards: the batch holds copies.
            key[0] = 9;
            Arrays.fill(value, (byte) 0);
            byte[] expectedValue = new byte[300];
            Arrays.fill(expectedValue, (byte) 0xab);
            // 300 = varint bytes 0xac 0x02
            assertArrayEquals(encoding(1, bytes(1, 4, new byte[] {0, (byte) 0xff, (byte) 0x80, 1},
                    0xac, 0x02, expectedValue)), FrameProbe.batchContents(batch.handle()));
        }
    }

    @Test
    void nullArraysRaiseNullPointerExceptionAndAppendNothing() {
        try (NativeWriteBatch batch = db.createWriteBatch()) {
            batch.put(bytes("a"), bytes("1"));
            byte[] before = FrameProbe.batchContents(batch.handle());
            Executable[] calls = {
                () -> batch.put(null, bytes("v")),
                () -> batch.put(bytes("k"), null),
                () -> batch.put(null, null),
                () -> batch.delete(null),
            };
            String[] messages = {"key must not be null", "value must not be null",
                "key must not be null", "key must not be null"};
            for (int i = 0; i < calls.length; i++) {
                Throwable t = assertThrows(Throwable.class, calls[i]);
                assertEquals(NullPointerException.class, t.getClass());
                assertEquals(messages[i], t.getMessage());
                assertArrayEquals(before, FrameProbe.batchContents(batch.handle()));
            }
        }
    }

    @Test
    void closeIsIdempotentAndAClosedBatchIsRefused() {
        NativeWriteBatch batch = db.createWriteBatch();
        batch.put(bytes("k"), bytes("v"));
        batch.close();
        assertTrue(batch.isClosed());
        assertEquals(0, batch.handle());
        assertDoesNotThrow(batch::close);

        Executable[] calls = {
            () -> batch.put(bytes("k"), bytes("v")),
            () -> batch.delete(bytes("k")),
            // Null arrays on a closed batch: the handle is checked first.
            () -> batch.put(null, null),
        };
        for (Executable call : calls) {
            Throwable t = assertThrows(Throwable.class, call);
            assertEquals(IllegalStateException.class, t.getClass());
            assertEquals(CLOSED, t.getMessage());
        }
    }

    @Test
    void zeroHandleIsRefusedByEveryBatchEntryPoint() {
        Executable[] calls = {
            () -> db.releaseWriteBatch0(0),
            () -> new NativeWriteBatch(0).put0(0, bytes("k"), bytes("v")),
            () -> new NativeWriteBatch(0).delete0(0, bytes("k")),
        };
        for (Executable call : calls) {
            Throwable t = assertThrows(Throwable.class, call);
            assertEquals(IllegalStateException.class, t.getClass());
            assertEquals(CLOSED, t.getMessage());
        }
    }

    @Test
    void rawHandlesCreateAndRelease() {
        long a = db.createWriteBatch0();
        long b = db.createWriteBatch0();
        assertNotEquals(0, a);
        assertNotEquals(a, b);
        new NativeWriteBatch(0).put0(a, bytes("x"), bytes("y"));
        assertArrayEquals(encoding(1, bytes(1, 1, "x", 1, "y")), FrameProbe.batchContents(a));
        assertArrayEquals(EMPTY_BATCH, FrameProbe.batchContents(b));
        db.releaseWriteBatch0(a);
        db.releaseWriteBatch0(b);
    }

    @Test
    void damagedBatchIsReportedAsCorruption() {
        try (NativeWriteBatch batch = db.createWriteBatch()) {
            batch.put(bytes("k"), bytes("v"));
            byte[] damaged = FrameProbe.batchContents(batch.handle());
            damaged[8] = 2;  // the count now claims two records
            FrameProbe.setBatchContents(batch.handle(), damaged);
            DBCorruptionException e = assertThrows(DBCorruptionException.class,
                    () -> FrameProbe.describeBatch(batch.handle()));
            assertEquals("Corruption: WriteBatch has wrong count", e.getMessage());
        }
    }

    /**
     * One batch is used by two threads at once against the one-thread
     * contract: one applies it over and over while the other adds to it or
     * closes it. The calls run one after the other, so the batch is never
     * grown or freed under a write; the process survives and the writer
     * sees only the refusal of the closed batch.
     */
    @ParameterizedTest(name = "other thread: {0}")
    @ValueSource(strings = {"close", "put"})
    void batchWrittenWhileAnotherThreadUsesIt(String other, @TempDir Path tmp)
            throws Exception {
        try (NativeDB target = NativeDB.open(tmp.resolve("db"), DatabaseTest.CREATE)) {
            for (int round = 0; round < 5; round++) {
                NativeWriteBatch batch = target.createWriteBatch();
                for (int n = 0; n < 1000; n++) {
                    batch.put(bytes("key" + n), new byte[1000]);
                }
                ConcurrentLinkedQueue<Throwable> failures = new ConcurrentLinkedQueue<>();
                CountDownLatch written = new CountDownLatch(1);
                Thread writer = new Thread(() -> {
                    try {
                        for (int i = 0; i < 20; i++) {
                            target.write(batch);
                            written.countDown();
                        }
                    } catch (IllegalStateException e) {
                        if (!CLOSED.equals(e.getMessage())) {
                            failures.add(e);
                        }
                    } catch (Throwable e) {
                        failures.add(e);
                    } finally {
                        written.countDown();
                    }
                });
                writer.start();
                written.await();
                if (other.equals("close")) {
                    batch.close();
                } else {
                    for (int n = 0; n < 20000; n++) {
                        batch.put(bytes("more" + n), bytes("v"));
                    }
                }
                writer.join();
                batch.close();
                assertTrue(failures.isEmpty(), () -> "failures: " + failures);
            }
        }
    }

    @Test
    void forgottenAndClosedBatchesAreReleasedOnce() throws InterruptedException {
        // Half are closed, half forgotten; the cleaner must release each
        // forgotten batch and never a closed one again (a double release is
        // caught by the address-sanitized run).
        for (int i = 0; i < 1000; i++) {
            NativeWriteBatch batch = db.createWriteBatch().put(bytes("key" + i), new byte[1024]);
            if (i % 2 == 0) {
                batch.close();
            }
        }
        System.gc();
        Thread.sleep(100);
        System.gc();
    }
}
