package net.marrowick.ovnjni.exception;

/** The engine reported that something it needed does not exist. Unchecked. */
public class DBNotFoundException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** An exception with the engine status text as its message. */
    public DBNotFoundException(String message) {
        super(message);
    }
}
