package net.marrowick.lib.natives;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * Loads a native library once per class loader, for every class that has
 * native methods. For a library {@code name} it tries, in this order:
 * <ol>
 *   <li>the file named by the system property {@code <name>.library};</li>
 *   <li>the copy packed in the jar at
 *       {@code /native/<os>-<arch>/<mapped name>} (for example
 *       {@code /native/linux-x86_64/libovnjni.so}), extracted to a new
 *       temporary directory, which is deleted as soon as the library is
 *       loaded (on Windows, when the virtual machine exits);</li>
 *   <li>{@code System.loadLibrary(name)}, which searches
 *       {@code java.library.path}.</li>
 * </ol>
 * The first that loads wins. When none does, the {@link UnsatisfiedLinkError}
 * lists every attempt and why it failed. Thread-safe.
 */
public final class NativeLoader {
    /** The storage engine's JNI library. */
    public static final String OVNJNI = "ovnjni";

    private static final Map<String, String> LOADED = new HashMap<>();

    private NativeLoader() {}

    /** Loads the library unless it is already loaded; see the class comment. */
    public static synchronized void load(String name) {
        if (LOADED.containsKey(name)) {
            return;
        }
        List<String> tried = new ArrayList<>();
        String source = tryProperty(name, tried);
        if (source == null) {
            source = tryJar(name, tried);
        }
        if (source == null) {
            source = tryLibraryPath(name, tried);
        }
        if (source == null) {
            throw new UnsatisfiedLinkError("cannot load native library " + name + "; tried: "
                    + String.join("; ", tried));
        }
        LOADED.put(name, source);
    }

    /** Where the library was loaded from, or null when it is not loaded. */
    public static synchronized String loadedFrom(String name) {
        return LOADED.get(name);
    }

    /** The directory name used inside the jar for this OS and architecture. */
    public static String platform() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        if (os.startsWith("windows")) {
            os = "windows";
        } else if (os.startsWith("mac") || os.startsWith("darwin")) {
            os = "darwin";
        } else if (os.startsWith("linux")) {
            os = "linux";
        } else {
            os = os.replaceAll("[^a-z0-9]", "");
        }
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        if (arch.equals("amd64") || arch.equals("x86_64") || arch.equals("x64")) {
            arch = "x86_64";
        } else if (arch.equals("aarch64") || arch.equals("arm64")) {
            arch = "aarch64";
        }
        return os + "-" + arch;
    }

    /** The resource path of the packed library inside the jar. */
    public static String resourcePath(String name) {
        return "/native/" + platform() + "/" + System.mapLibraryName(name);
    }

    private static String tryProperty(String name, List<String> tried) {
        String property = name + ".library";
        String file = System.getProperty(property);
        if (file == null || file.isEmpty()) {
            tried.add("system property " + property + ": not set");
            return null;
        }
        String what = "system property " + property + "=" + file;
        try {
            System.load(Path.of(file).toAbsolutePath().toString());
            return what;
        } catch (UnsatisfiedLinkError | RuntimeException e) {
            tried.add(what + ": " + e.getMessage());
            return null;
        }
    }

    private static String tryJar(String name, List<String> tried) {
        String resource = resourcePath(name);
        String what = "jar resource " + resource;
        try (InputStream in = NativeLoader.class.getResourceAsStream(resource)) {
            if (in == null) {
                tried.add(what + ": not in the jar");
                return null;
            }
            Path dir = Files.createTempDirectory(name + "-");
            Path file = dir.resolve(System.mapLibraryName(name));
            boolean loaded = false;
            try {
                Files.copy(in, file, StandardCopyOption.REPLACE_EXISTING);
                System.load(file.toAbsolutePath().toString());
                loaded = true;
            } finally {
                // A loaded library stays mapped without its file, except on
                // Windows, which keeps a loaded file from being deleted; so
                // the copy goes now, and is not left behind by a process
                // that ends without running its exit hooks.
                if (loaded && platform().startsWith("windows")) {
                    dir.toFile().deleteOnExit();
                    file.toFile().deleteOnExit();
                } else {
                    deleteNowOrOnExit(file);
                    deleteNowOrOnExit(dir);
                }
            }
            return what;
        } catch (IOException | UnsatisfiedLinkError | RuntimeException e) {
            tried.add(what + ": " + e);
            return null;
        }
    }

    private static void deleteNowOrOnExit(Path path) {
        try {
            Files.deleteIfExists(path);
        } catch (IOException | RuntimeException e) {
            path.toFile().deleteOnExit();
        }
    }

    private static String tryLibraryPath(String name, List<String> tried) {
        String what = "System.loadLibrary(\"" + name + "\") with java.library.path="
                + System.getProperty("java.library.path");
        try {
            System.loadLibrary(name);
            return what;
        } catch (UnsatisfiedLinkError | RuntimeException e) {
            tried.add(what + ": " + e.getMessage());
            return null;
        }
    }
}
