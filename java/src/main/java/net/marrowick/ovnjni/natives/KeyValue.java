package net.marrowick.ovnjni.natives;

import java.util.Arrays;

/**
 * One entry of a scan: a key and its value. The arrays are the entry's own
 * copies and are handed out as they are, not copied again.
 */
public final class KeyValue {
    private final byte[] key;
    private final byte[] value;

    KeyValue(byte[] key, byte[] value) {
        this.key = key;
        this.value = value;
    }

    /** The key; not copied, so do not change it if the entry is shared. */
    public byte[] key() {
        return key;
    }

    /** The value; not copied, so do not change it if the entry is shared. */
    public byte[] value() {
        return value;
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof KeyValue && Arrays.equals(key, ((KeyValue) o).key)
                && Arrays.equals(value, ((KeyValue) o).value);
    }

    @Override
    public int hashCode() {
        return 31 * Arrays.hashCode(key) + Arrays.hashCode(value);
    }

    @Override
    public String toString() {
        return "KeyValue{" + Arrays.toString(key) + " = " + Arrays.toString(value) + "}";
    }
}
