package net.marrowick.ovnjni.natives;

import net.marrowick.lib.natives.NativeLoader;

/**
 * Run without the library property and with an empty library path: the
 * library must come out of the jar, and a batch must work through it.
 * Exits 1 otherwise.
 */
public final class LoadCheck {
    private LoadCheck() {}

    public static void main(String[] args) {
        NativeDB db = new NativeDB();
        try (NativeWriteBatch batch = db.createWriteBatch()) {
            batch.put(new byte[] {1}, new byte[] {2}).delete(new byte[0]);
        }
        String source = NativeLoader.loadedFrom(NativeLoader.OVNJNI);
        System.out.println("ovnjni loaded from " + source);
        if (source == null || !source.startsWith("jar resource ")) {
            System.exit(1);
        }
    }
}
