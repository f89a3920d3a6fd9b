// Platform errors: errno mapped at the edge, and the last error of each thread.
#include <cerrno>

#include "platform/syscalls.h"

namespace tavmux::platform {

namespace {

// Each thread has its own value, and success does not reset it: LockNamespace can return a good
// descriptor with Io still here from a creation that met EEXIST. Read it only after a call has
// reported failure.
thread_local Error lastError = Error::None;

}  // namespace

Error LastError() { return lastError; }

void SetLastError(Error error) { lastError = error; }

// Takes the number as an argument because pthread lock calls return their error instead of setting
// errno.
Error ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return Error::None;
    case ENOENT:
    case ESRCH:
      return Error::NotFound;
    case EACCES:
    case EPERM:
      return Error::AccessDenied;
    case ENOMEM:
      return Error::NoMemory;
    case ENOSPC:
    case EDQUOT:
      return Error::NoSpace;
    case EMFILE:
    case ENFILE:
    case EAGAIN:
      return Error::Full;
    case EINVAL:
    case EBADF:
    case ENAMETOOLONG:
      return Error::Invalid;
    default:
      // EEXIST and ELOOP land here too, so callers that must tell them apart test errno
      // themselves.
      return Error::Io;
  }
}

// Call it before any cleanup that may change errno; errno itself stays as it was, so callers can
// still pass it to strerror.
bool FailFromErrno() {
  lastError = ErrorFromErrno(errno);
  return false;
}

bool Fail(Error error) {
  lastError = error;
  return false;
}

const char* ErrorText(Error error) {
  switch (error) {
    case Error::None:
      return "no error";
    case Error::NotFound:
      return "no such object";
    case Error::AccessDenied:
      return "access denied: the object belongs to another user or is open to others";
    case Error::WrongSize:
      return "the object exists with another size";
    case Error::Full:
      return "no room left";
    case Error::Invalid:
      return "invalid argument or handle";
    case Error::NoMemory:
      return "out of memory";
    case Error::Io:
      return "system failure";
    case Error::NoSpace:
      return "no space left: the file system of the object directory is full";
  }
  // Reached only by a value without a case above.
  return "unknown error";
}

}  // namespace tavmux::platform
