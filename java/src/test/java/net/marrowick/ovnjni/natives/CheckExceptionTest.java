package net.marrowick.ovnjni.natives;

import static java.nio.charset.StandardCharsets.ISO_8859_1;
import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.IOException;
import java.util.Arrays;
import java.util.stream.Stream;
import net.marrowick.ovnjni.exception.DBCorruptionException;
import net.marrowick.ovnjni.exception.DBNotFoundException;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The status-to-exception table of checkException, driven from Java. */
class CheckExceptionTest {
    static Stream<Arguments> statusTable() {
        return Stream.of(
                Arguments.of(1, DBNotFoundException.class, "NotFound: "),
                Arguments.of(2, DBCorruptionException.class, "Corruption: "),
                Arguments.of(3, UnsupportedOperationException.class, "Not implemented: "),
                Arguments.of(4, IllegalArgumentException.class, "Invalid argument: "),
                Arguments.of(5, IOException.class, "IO error: "),
                Arguments.of(6, RuntimeException.class, "Unknown code(6): "),
                Arguments.of(42, RuntimeException.class, "Unknown code(42): "),
                Arguments.of(255, RuntimeException.class, "Unknown code(255): "));
    }

    @ParameterizedTest(name = "code {0} raises {1}")
    @MethodSource("statusTable")
    void everyCodeRaisesItsClassWithTheStatusText(int code, Class<? extends Throwable> type,
            String prefix) {
        Throwable t = assertThrows(Throwable.class,
                () -> FrameProbe.checkStatus(code, bytes("table.ovn"), bytes("bad block")));
        assertEquals(type, t.getClass());
        assertEquals(prefix + "table.ovn: bad block", t.getMessage());
    }

    @Test
    void okRaisesNothing() {
        assertFalse(FrameProbe.checkStatus(0, bytes("ignored"), bytes("")));
    }

    @Test
    void emptySecondMessageAddsNoSeparator() {
        Throwable t = assertThrows(DBCorruptionException.class,
                () -> FrameProbe.checkStatus(2, bytes("bad WriteBatch Put"), new byte[0]));
        assertEquals("Corruption: bad WriteBatch Put", t.getMessage());
    }

    @Test
    void arbitraryBytesAreEscapedNotCutOff() {
        // A key holding NUL, high bytes and a UTF-8 sequence: each byte that is
        // not 0x01..0x7f becomes \xNN, and the text after it survives.
        byte[] key = {'k', 0, (byte) 0xff, 'x', (byte) 0xc3, (byte) 0xa9, 0x7f, 'z'};
        Throwable t = assertThrows(DBNotFoundException.class,
                () -> FrameProbe.checkStatus(1, key, bytes("tail")));
        assertEquals("NotFound: k\\x00\\xffx\\xc3\\xa9\u007fz: tail", t.getMessage());
    }

    @Test
    void longMessagesArriveWhole() {
        byte[] big = new byte[200_000];
        Arrays.fill(big, (byte) 'm');
        big[big.length - 1] = (byte) 0x80;
        Throwable t = assertThrows(IOException.class,
                () -> FrameProbe.checkStatus(5, big, new byte[0]));
        String expected = "IO error: " + new String(big, 0, big.length - 1, ISO_8859_1) + "\\x80";
        assertEquals(expected, t.getMessage());
    }

    static byte[] bytes(String s) {
        return s.getBytes(UTF_8);
    }
}
