package net.marrowick.ovnjni.natives;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Random;
import net.marrowick.lib.natives.NativeException;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The raising helpers, array copies and the C++ exception guard. */
class FrameTest {
    @Test
    void raisingHelpers() {
        byte[] msg = "helper message".getBytes(UTF_8);

        Throwable npe = assertThrows(Throwable.class,
                () -> FrameProbe.raise(FrameProbe.THROW_NPE, msg, 0));
        assertEquals(NullPointerException.class, npe.getClass());
        assertEquals("helper message", npe.getMessage());

        Throwable ise = assertThrows(Throwable.class,
                () -> FrameProbe.raise(FrameProbe.THROW_ISE, msg, 0));
        assertEquals(IllegalStateException.class, ise.getClass());
        assertEquals("helper message", ise.getMessage());

        NativeException plain = assertThrows(NativeException.class,
                () -> FrameProbe.raise(FrameProbe.THROW_EXCEPTION, msg, 0));
        assertEquals("helper message", plain.getMessage());
        assertFalse(plain.hasValue());

        NativeException withInt = assertThrows(NativeException.class,
                () -> FrameProbe.raise(FrameProbe.THROW_EXCEPTION_INT,
                        "Invalid compression type (must be SNAPPY or ZLIB_RAW):".getBytes(UTF_8),
                        2));
        assertTrue(withInt.hasValue());
        assertEquals(2, withInt.getValue());
        assertEquals("Invalid compression type (must be SNAPPY or ZLIB_RAW): 2",
                withInt.getMessage());

        // The int form passes 32 bits, the long form all 64.
        NativeException negative = assertThrows(NativeException.class,
                () -> FrameProbe.raise(FrameProbe.THROW_EXCEPTION_INT, msg, -7));
        assertEquals(-7, negative.getValue());
        long big = 1L << 40 | 5;
        NativeException withLong = assertThrows(NativeException.class,
                () -> FrameProbe.raise(FrameProbe.THROW_EXCEPTION_LONG, msg, big));
        assertEquals(big, withLong.getValue());
        assertEquals("helper message " + big, withLong.getMessage());
    }

    @Test
    void helpersEscapeBytesOutsideAscii() {
        byte[] msg = {'a', (byte) 0xe2, (byte) 0x82, (byte) 0xac, 'b'};
        Throwable t = assertThrows(IllegalStateException.class,
                () -> FrameProbe.raise(FrameProbe.THROW_ISE, msg, 0));
        assertEquals("a\\xe2\\x82\\xacb", t.getMessage());
    }

    @ParameterizedTest(name = "length {0}")
    @ValueSource(ints = {0, 1, 255, 256, 65_537, 3 << 20})
    void arraysCrossBothWaysUnchanged(int length) {
        long seed = randomSeed();
        byte[] in = new byte[length];
        new Random(seed).nextBytes(in);
        byte[] out = FrameProbe.roundTrip(in);
        assertNotNull(out, "an empty array comes back empty, not null");
        assertArrayEquals(in, out, "seed " + seed);
    }

    /** $TEST_RANDOM_SEED when set, else the clock; printed so a failure replays. */
    static long randomSeed() {
        String env = System.getenv("TEST_RANDOM_SEED");
        long seed = (env != null && !env.isEmpty()) ? Long.parseLong(env) : System.nanoTime();
        System.out.println("random seed: " + seed);
        return seed;
    }

    @Test
    void everyByteValueSurvives() {
        byte[] in = new byte[256];
        for (int i = 0; i < 256; i++) {
            in[i] = (byte) i;
        }
        assertArrayEquals(in, FrameProbe.roundTrip(in));
    }

    @Test
    void nullArrayRaisesNullPointerException() {
        Throwable t = assertThrows(Throwable.class, () -> FrameProbe.roundTrip(null));
        assertEquals(NullPointerException.class, t.getClass());
        assertEquals("array must not be null", t.getMessage());
    }

    @Test
    void resultTooLongForAJavaArrayIsRefused() {
        for (long size : new long[] {1L << 31, (1L << 32) + 1}) {
            NativeException e = assertThrows(NativeException.class,
                    () -> FrameProbe.returnOversized(size));
            assertEquals(size, e.getValue());
        }
    }

    @Test
    void cppExceptionsBecomeJavaExceptions() {
        Throwable oom = assertThrows(Throwable.class, () -> FrameProbe.throwCpp(0));
        assertEquals(OutOfMemoryError.class, oom.getClass());
        assertEquals("FrameProbe.throwCpp: out of native memory", oom.getMessage());

        Throwable runtime = assertThrows(Throwable.class, () -> FrameProbe.throwCpp(1));
        assertEquals(RuntimeException.class, runtime.getClass());
        assertEquals("FrameProbe.throwCpp: runtime failure \\xff", runtime.getMessage());

        Throwable other = assertThrows(Throwable.class, () -> FrameProbe.throwCpp(2));
        assertEquals(RuntimeException.class, other.getClass());
        assertEquals("FrameProbe.throwCpp: unexpected native failure", other.getMessage());
    }
}
