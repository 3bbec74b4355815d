// Guarded reads of a mapping whose file may shrink (read_file.h), Windows.
//
// A file that a process maps cannot be made shorter (SetEndOfFile fails
// with ERROR_USER_MAPPED_FILE while the mapping lasts), so no access to a
// mapping of it can fault for want of the file: the reads are plain ones.
#include "platform/read_file.h"

#include <cstring>

namespace zelk::platform {

bool copyFromMapping(void* to, const void* from, size_t size) {
    if (size != 0) memcpy(to, from, size);
    return true;
}

bool loadFromMapping32(const void* from, uint32_t* value) {
    if (reinterpret_cast<uintptr_t>(from) % alignof(uint32_t) == 0) {
        *value = __atomic_load_n(static_cast<const uint32_t*>(from), __ATOMIC_ACQUIRE);
    } else {
        struct __attribute__((packed)) Unaligned {
            uint32_t word;
        };
        *value = static_cast<const volatile Unaligned*>(from)->word;
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
    }
    return true;
}

}  // namespace zelk::platform
