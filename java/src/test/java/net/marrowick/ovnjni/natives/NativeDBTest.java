package net.marrowick.ovnjni.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.Arrays;
import java.util.Map;
import java.util.TreeMap;
import java.util.stream.Stream;
import net.marrowick.lib.natives.NativeLoader;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The Java declarations the native library binds to by name and signature:
 * a drifting parameter type would bind to nothing or corrupt arguments.
 */
class NativeDBTest {
    private static final Class<?>[] OPTIONS = {boolean.class, boolean.class, boolean.class,
        int.class, int.class, int.class, int.class, int.class, int.class, long.class};

    private static Class<?>[] pathAndOptions() {
        Class<?>[] all = new Class<?>[11];
        all[0] = String.class;
        System.arraycopy(OPTIONS, 0, all, 1, OPTIONS.length);
        return all;
    }

    static Stream<Arguments> nativeMethods() {
        return Stream.of(
                Arguments.of(NativeDB.class, "init", void.class, new Class<?>[0], true),
                Arguments.of(NativeDB.class, "createWriteBatch0", long.class, new Class<?>[0], false),
                Arguments.of(NativeDB.class, "releaseWriteBatch0", void.class,
                        new Class<?>[] {long.class}, false),
                Arguments.of(NativeWriteBatch.class, "put0", void.class,
                        new Class<?>[] {long.class, byte[].class, byte[].class}, false),
                Arguments.of(NativeWriteBatch.class, "delete0", void.class,
                        new Class<?>[] {long.class, byte[].class}, false),
                Arguments.of(NativeDB.class, "openDb", long.class, pathAndOptions(), false),
                Arguments.of(NativeDB.class, "closeDb", void.class,
                        new Class<?>[] {long.class, long.class}, false),
                Arguments.of(NativeDB.class, "createDecompressAllocator", long.class,
                        new Class<?>[0], false),
                Arguments.of(NativeDB.class, "get0", byte[].class,
                        new Class<?>[] {byte[].class, boolean.class, boolean.class, long.class},
                        false),
                Arguments.of(NativeDB.class, "put0", void.class,
                        new Class<?>[] {byte[].class, byte[].class, boolean.class}, false),
                Arguments.of(NativeDB.class, "delete0", void.class,
                        new Class<?>[] {byte[].class, boolean.class}, false),
                Arguments.of(NativeDB.class, "writeBatch0", void.class,
                        new Class<?>[] {long.class, boolean.class}, false),
                Arguments.of(NativeDB.class, "compactRange0", void.class,
                        new Class<?>[] {byte[].class, byte[].class}, false),
                Arguments.of(NativeDBProvider.class, "destroy0", void.class,
                        new Class<?>[] {String.class}, false),
                Arguments.of(NativeDBProvider.class, "repair0", void.class, pathAndOptions(),
                        false));
    }

    @ParameterizedTest(name = "{0}.{1}")
    @MethodSource("nativeMethods")
    void everyEntryPointIsDeclaredWithItsSignature(Class<?> owner, String name,
            Class<?> returns, Class<?>[] parameters, boolean isStatic) throws Exception {
        Method m = owner.getDeclaredMethod(name, parameters);
        assertTrue(Modifier.isNative(m.getModifiers()), name + " is native");
        assertEquals(isStatic, Modifier.isStatic(m.getModifiers()), name + " static");
        assertEquals(returns, m.getReturnType());
    }

    @Test
    void noOtherNativeMethods() {
        Map<String, Integer> counts = new TreeMap<>();
        for (Class<?> c : new Class<?>[] {NativeDB.class, NativeDBProvider.class,
                NativeWriteBatch.class}) {
            counts.put(c.getSimpleName(), (int) Arrays.stream(c.getDeclaredMethods())
                    .filter(m -> Modifier.isNative(m.getModifiers())).count());
        }
        assertEquals(Map.of("NativeDB", 29, "NativeDBProvider", 2, "NativeWriteBatch", 2), counts);
    }

    @Test
    void handleFieldsAreLongs() throws Exception {
        for (String name : new String[] {"db", "dca"}) {
            Field f = NativeDB.class.getDeclaredField(name);
            assertEquals(long.class, f.getType());
            assertTrue(!Modifier.isStatic(f.getModifiers()));
        }
        NativeDB db = new NativeDB();  // runs init through the class initializer
        assertEquals(0, db.db);
        assertEquals(0, db.dca);
        assertTrue(NativeLoader.loadedFrom(NativeLoader.OVNJNI) != null);
    }
}
