package net.marrowick.ovnjni.natives;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Path;
import java.util.LinkedHashMap;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

/** Every call after close, and with null arguments: exceptions, never a crash. */
class ClosedAndNullTest {
    @TempDir
    Path tmp;

    static final String CLOSED = "NativeDB has already been closed!";
    static final byte[] K = {1};

    static Map<String, Executable> everyCall(NativeDB db, NativeWriteBatch batch) {
        Map<String, Executable> calls = new LinkedHashMap<>();
        calls.put("get", () -> db.get(K));
        calls.put("get(verify, fill)", () -> db.get(K, true, false));
        calls.put("put", () -> db.put(K, K));
        calls.put("put(sync)", () -> db.put(K, K, true));
        calls.put("delete", () -> db.delete(K));
        calls.put("delete(sync)", () -> db.delete(K, true));
        calls.put("write", () -> db.write(batch));
        calls.put("write(sync)", () -> db.write(batch, true));
        calls.put("compactRange", () -> db.compactRange(null, null));
        calls.put("createWriteBatch", db::createWriteBatch);
        calls.put("get0", () -> db.get0(K, false, true, 0));
        calls.put("put0", () -> db.put0(K, K, false));
        calls.put("delete0", () -> db.delete0(K, false));
        calls.put("writeBatch0", () -> db.writeBatch0(batch.handle(), false));
        calls.put("compactRange0", () -> db.compactRange0(null, null));
        return calls;
    }

    @Test
    void everyCallAfterCloseRaisesIllegalState() throws IOException {
        NativeDB db = NativeDB.open(tmp.resolve("db"), DatabaseTest.CREATE);
        try (NativeWriteBatch batch = db.createWriteBatch()) {
            batch.put(K, K);
            assertFalse(db.isClosed());
            db.close();
            assertTrue(db.isClosed());
            assertDoesNotThrow(db::close);
            for (Map.Entry<String, Executable> call : everyCall(db, batch).entrySet()) {
                Throwable t = assertThrows(Throwable.class, call.getValue(), call.getKey());
                assertEquals(IllegalStateException.class, t.getClass(), call.getKey());
                assertEquals(CLOSED, t.getMessage(), call.getKey());
            }
        }
        // The directory is free again.
        NativeDB.open(tmp.resolve("db"), DatabaseTest.CREATE).close();
    }

    @Test
    void zeroDatabaseHandleRaisesIllegalStateInNativeCode() {
        NativeDB unopened = new NativeDB();
        try (NativeWriteBatch batch = unopened.createWriteBatch()) {
            Executable[] calls = {
                () -> unopened.get0(K, false, true, 0),
                () -> unopened.get0(null, false, true, 0),
                () -> unopened.put0(K, K, true),
                () -> unopened.delete0(K, false),
                () -> unopened.writeBatch0(batch.handle(), false),
                () -> unopened.compactRange0(K, null),
                () -> unopened.get(K),
            };
            for (Executable call : calls) {
                Throwable t = assertThrows(Throwable.class, call);
                assertEquals(IllegalStateException.class, t.getClass());
                assertEquals(CLOSED, t.getMessage());
            }
            // The batch handle is checked before the database handle.
            Throwable t = assertThrows(IllegalStateException.class,
                    () -> unopened.writeBatch0(0, false));
            assertEquals("NativeWriteBatch has already been closed!", t.getMessage());
        }
    }

    @Test
    void nullArgumentsRaiseNullPointer() throws IOException {
        try (NativeDB db = NativeDB.open(tmp.resolve("db"), DatabaseTest.CREATE)) {
            Executable[] calls = {
                () -> db.get(null),
                () -> db.put(null, K),
                () -> db.put(K, null),
                () -> db.delete(null),
                () -> db.write(null),
                () -> db.get0(null, false, true, 0),
                () -> db.put0(K, null, false),
                () -> db.delete0(null, true),
                () -> db.openDb(null, true, false, false, 0, 0, 0, 0, 0, 4, 0),
                () -> new NativeDBProvider().destroy0(null),
                () -> new NativeDBProvider().repair0(null, true, false, false, 0, 0, 0, 0, 0,
                        4, 0),
                () -> NativeDB.open(null, DatabaseTest.CREATE),
                () -> NativeDB.open(tmp.resolve("x"), null),
                () -> NativeDB.destroy(null),
                () -> NativeDB.repair(null, DatabaseTest.CREATE),
                () -> NativeDB.repair(tmp.resolve("x"), null),
            };
            for (Executable call : calls) {
                Throwable t = assertThrows(Throwable.class, call);
                assertEquals(NullPointerException.class, t.getClass(), t.toString());
            }
            // Null bounds are allowed; the database still works afterwards.
            db.compactRange(null, K);
            db.compactRange0(K, null);
            db.put(K, K);
            assertEquals(1, db.get(K).length);
        }
    }
}
