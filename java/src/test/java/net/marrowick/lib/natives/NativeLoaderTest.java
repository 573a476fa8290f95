package net.marrowick.lib.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class NativeLoaderTest {
    @TempDir
    Path tmp;

    /** Loads the library (from the jar) and halts, which runs no exit hooks. */
    public static final class LoadAndHalt {
        private LoadAndHalt() {}

        public static void main(String[] args) {
            NativeLoader.load(NativeLoader.OVNJNI);
            System.out.println(NativeLoader.loadedFrom(NativeLoader.OVNJNI));
            System.out.flush();
            Runtime.getRuntime().halt(0);
        }
    }

    /**
     * The copy extracted from the jar is not left in the temporary directory,
     * even by a virtual machine that ends without running its exit hooks (a
     * crash, a kill, halt).
     */
    @Test
    void extractedCopyIsNotLeftBehind() throws Exception {
        String classPath = Stream.of(NativeLoader.class, LoadAndHalt.class)
                .map(c -> c.getProtectionDomain().getCodeSource().getLocation().getPath())
                .distinct().collect(Collectors.joining(File.pathSeparator));
        Path java = Path.of(System.getProperty("java.home"), "bin", "java");
        Process p = new ProcessBuilder(java.toString(), "-Djava.io.tmpdir=" + tmp,
                "-Djava.library.path=/nonexistent", "-cp", classPath,
                LoadAndHalt.class.getName()).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), out);
        assertTrue(out.startsWith("jar resource "), out);
        try (Stream<Path> left = Files.list(tmp)) {
            List<Path> files = left.collect(Collectors.toList());
            assertEquals(List.of(), files);
        }
    }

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
