// Fatal-fault handlers: not yet written for this platform.
#include "platform/fault.h"

namespace zelk::platform {

void setFaultTarget(const FaultTarget*) {}
void prepareThreadForFaults() {}

}  // namespace zelk::platform
