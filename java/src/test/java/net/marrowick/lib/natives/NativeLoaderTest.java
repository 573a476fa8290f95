package net.marrowick.lib.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

class NativeLoaderTest {
    @Test
    void failureListsEveryAttempt() {
        String name = "ovnjni_no_such_library";
        System.setProperty(name + ".library", "/nonexistent/libnothing.so");
        try {
            UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class,
                    () -> NativeLoader.load(name));
            String m = e.getMessage();
            assertTrue(m.contains("system property " + name + ".library=/nonexistent/libnothing.so"),
                    m);
            assertTrue(m.contains("jar resource " + NativeLoader.resourcePath(name)
                    + ": not in the jar"), m);
            assertTrue(m.contains("System.loadLibrary(\"" + name + "\")"), m);
            assertEquals(null, NativeLoader.loadedFrom(name));
        } finally {
            System.clearProperty(name + ".library");
        }
    }

    @Test
    void platformNamesTheJarDirectory() {
        String p = NativeLoader.platform();
        assertTrue(p.matches("[a-z0-9]+-[a-z0-9_]+"), p);
        assertTrue(NativeLoader.resourcePath("ovnjni").startsWith("/native/" + p + "/"));
    }

    @Test
    void loadsOnceAndRemembersTheSource() {
        NativeLoader.load(NativeLoader.OVNJNI);
        String first = NativeLoader.loadedFrom(NativeLoader.OVNJNI);
        NativeLoader.load(NativeLoader.OVNJNI);
        assertEquals(first, NativeLoader.loadedFrom(NativeLoader.OVNJNI));
    }
}
