// Load and unload hooks stand in for the Windows entry routine. Compiled
// into the recording library only.
#include <pthread.h>

#include "platform/fault.h"
#include "platform/hooks.h"
#include "platform/platform.h"

// Named by the static library's link option: nothing calls the hooks, so a
// program linking the library statically asks for this object by name.
extern "C" void zelkLoadHooks() {}

namespace zelk::platform {
namespace {

void onForkChild() {
    platformForkedChild();
    forkedChild();
}

__attribute__((constructor(101))) void onLoad() {
    ErrorKeeper keepError;
    loadPlatform();
    pthread_atfork(nullptr, nullptr, onForkChild);
    libraryLoaded();
}

// A destructor runs at exit or dlclose while the other threads still exist.
__attribute__((destructor(101))) void onUnload() {
    ErrorKeeper keepError;
    libraryUnloading(false);
    releaseFaultHandlers();
    unloadPlatform();
}

}  // namespace
}  // namespace zelk::platform
