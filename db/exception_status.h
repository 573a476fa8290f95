// The engine reports errors as statuses and lets no exception reach its
// callers: code that may run out of memory catches what it throws and turns
// it into a status with CurrentExceptionStatus.

#ifndef ORVANE_DB_EXCEPTION_STATUS_H_
#define ORVANE_DB_EXCEPTION_STATUS_H_

#include <exception>
#include <new>

#include "orvane/status.h"

namespace orvane {

// The exception being handled as a status. Call it only inside a catch
// block.
inline Status CurrentExceptionStatus(const char* what) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Status::IOError(what, "out of memory");
  } catch (const std::exception& e) {
    return Status::IOError(what, e.what());
  } catch (...) {
    return Status::IOError(what, "unknown failure");
  }
}

}  // namespace orvane

#endif  // ORVANE_DB_EXCEPTION_STATUS_H_
