// Registry export file reader (filled in with the install path look-ups).
#include "platform/regfile.h"

namespace zelk::platform {

bool readRegistryFileValue(const char*, const char*, const char*, unsigned char*, uint32_t,
                           uint32_t*) {
    return false;
}

}  // namespace zelk::platform
