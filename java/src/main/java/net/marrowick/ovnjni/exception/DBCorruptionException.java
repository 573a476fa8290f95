package net.marrowick.ovnjni.exception;

/** The engine found damaged data in a database file or a batch. Unchecked. */
public class DBCorruptionException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** An exception with the engine status text as its message. */
    public DBCorruptionException(String message) {
        super(message);
    }
}
