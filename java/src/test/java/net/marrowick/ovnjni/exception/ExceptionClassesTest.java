package net.marrowick.ovnjni.exception;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import net.marrowick.lib.natives.NativeException;
import org.junit.jupiter.api.Test;

/** The exception classes the native code builds by name and constructor. */
class ExceptionClassesTest {
    @Test
    void unchecked() {
        for (Class<?> c : new Class<?>[] {DBNotFoundException.class, DBCorruptionException.class,
                NativeException.class}) {
            assertTrue(RuntimeException.class.isAssignableFrom(c), c.getName());
        }
    }

    @Test
    void constructors() throws Exception {
        assertEquals("m", DBNotFoundException.class.getConstructor(String.class)
                .newInstance("m").getMessage());
        assertEquals("m", DBCorruptionException.class.getConstructor(String.class)
                .newInstance("m").getMessage());

        NativeException plain = NativeException.class.getConstructor(String.class)
                .newInstance("m");
        assertEquals("m", plain.getMessage());
        assertFalse(plain.hasValue());
        NativeException i = NativeException.class.getConstructor(String.class, int.class)
                .newInstance("m:", 3);
        assertEquals(3, i.getValue());
        assertEquals("m: 3", i.getMessage());
        NativeException l = NativeException.class.getConstructor(String.class, long.class)
                .newInstance("m:", Long.MIN_VALUE);
        assertEquals(Long.MIN_VALUE, l.getValue());
        assertEquals("m: " + Long.MIN_VALUE, l.getMessage());
    }
}
