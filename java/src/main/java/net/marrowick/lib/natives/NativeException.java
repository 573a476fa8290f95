package net.marrowick.lib.natives;

/**
 * Raised by native code for failures that are not engine statuses, such as
 * an invalid argument value. The optional number is the offending value; it
 * is appended to the message and available through {@link #getValue()}.
 * Unchecked.
 */
public class NativeException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private final boolean hasValue;
    private final long value;

    /** An exception without a number. */
    public NativeException(String message) {
        super(message);
        this.hasValue = false;
        this.value = 0;
    }

    /** An exception with a 32-bit number, appended to the message. */
    public NativeException(String message, int value) {
        super(withValue(message, value));
        this.hasValue = true;
        this.value = value;
    }

    /** An exception with a 64-bit number, appended to the message. */
    public NativeException(String message, long value) {
        super(withValue(message, value));
        this.hasValue = true;
        this.value = value;
    }

    /** Whether the native code passed a number with the message. */
    public boolean hasValue() {
        return hasValue;
    }

    /** The number passed with the message, or 0 when there is none. */
    public long getValue() {
        return value;
    }

    private static String withValue(String message, long value) {
        return (message == null ? "" : message + " ") + value;
    }
}
