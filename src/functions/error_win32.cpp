// The caller's error state as the hooks keep it on Windows (platform.h's
// ErrorKeeper): errno and the thread's last-error value, which naming a
// function changes. The platform layer's own definitions stay inside
// zelktrace.dll, unexported; this DLL has its copy.
#include <windows.h>

#include <cerrno>

#include "platform/platform.h"

namespace zelk::platform {

__attribute__((no_instrument_function)) SavedError saveError() { return SavedError{errno, GetLastError()}; }

__attribute__((no_instrument_function)) void restoreError(const SavedError& saved) {
    errno = saved.errnoValue;
    SetLastError(saved.lastError);
}

}  // namespace zelk::platform
