// The control endpoint on Windows: not made yet, so no process is
// controllable there and the controller finds none.
#include "platform/control.h"

namespace zelk::platform {

bool startControlEndpoint(ControlHandler, const char*, size_t) { return false; }
void stopControlEndpoint() {}
void forgetControlEndpoint() {}
bool programPath(char*, size_t) { return false; }

ControlOutcome exchangeControlRequest(uint32_t, const char*, size_t, char*, size_t, size_t* replyLength, int,
                                      int) {
    *replyLength = 0;
    return ControlOutcome::NotControllable;
}

void listControlEndpoints(void (*)(uint32_t, void*), void*) {}

}  // namespace zelk::platform
