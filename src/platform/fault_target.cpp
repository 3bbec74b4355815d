// The fault handlers' target, the same on every platform: published
// through a pointer to one of two copies, so that a handler reading the copy
// last published is never written under. The handlers themselves are the
// platform's (fault_posix.cpp, fault_win32.cpp).
#include "platform/fault.h"

namespace zelk::platform {
namespace {

FaultTarget g_targetCopies[2];
int g_nextCopy = 0;
const FaultTarget* g_target = nullptr;  // __atomic, acquire/release

}  // namespace

const FaultTarget* currentFaultTarget() { return __atomic_load_n(&g_target, __ATOMIC_ACQUIRE); }

bool faultNoted() {
    const FaultTarget* target = currentFaultTarget();
    return target != nullptr && target->note != nullptr &&
           __atomic_load_n(&target->note->state, __ATOMIC_ACQUIRE) == kDeathNoteWritten;
}

// The handlers are in place only while there is a note to write: set with
// the target, taken away with it, so that between traces, in a forked
// child and after an unload the program's own handlers are the only ones.
void setFaultTarget(const FaultTarget* target) {
    if (target == nullptr) {
        __atomic_store_n(&g_target, static_cast<const FaultTarget*>(nullptr), __ATOMIC_RELEASE);
        removeFaultHandlers();
        return;
    }
    FaultTarget* copy = &g_targetCopies[g_nextCopy];
    g_nextCopy ^= 1;
    *copy = *target;
    __atomic_store_n(&g_target, static_cast<const FaultTarget*>(copy), __ATOMIC_RELEASE);
    installFaultHandlers();
}

}  // namespace zelk::platform
