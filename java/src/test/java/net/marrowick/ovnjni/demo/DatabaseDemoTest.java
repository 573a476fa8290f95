package net.marrowick.ovnjni.demo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The demo run on a directory of the caller's. */
class DatabaseDemoTest {
    @TempDir
    Path tmp;

    /**
     * Without "-keep" the demo destroys the database it made, and nothing
     * of the caller's: the directory that holds it stays, whether other
     * files are in it or not.
     */
    @Test
    void destroysItsDatabaseAndLeavesTheCallersDirectory() throws IOException {
        Path shared = tmp.resolve("shared");
        Path empty = tmp.resolve("empty");
        Files.createDirectories(shared);
        Files.createDirectories(empty);
        Files.writeString(shared.resolve("other"), "not the demo's");
        for (Path parent : new Path[] {shared, empty}) {
            Path db = parent.resolve("db");
            DatabaseDemo.main(new String[] {db.toString()});
            assertFalse(Files.exists(db), db + " is left");
            assertTrue(Files.isDirectory(parent), parent + " is gone");
        }
        assertEquals("not the demo's", Files.readString(shared.resolve("other")));
    }
}
