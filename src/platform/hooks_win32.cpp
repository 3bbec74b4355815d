// The library entry routine, and the load hooks of a static link. Compiled
// into the recording library only, once for each kind of library: the DLL
// gets the entry routine, the static library the hooks.
#include <windows.h>

#include <cstdint>

#include "platform/hooks.h"
#include "platform/platform.h"

// Named by the static library's link option: nothing calls the hooks, so a
// program linking the library statically asks for this object by name.
extern "C" void zelkLoadHooks() {}

namespace zelk::platform {
namespace {

void onLoad() {
    ErrorKeeper keepError;
    loadPlatform();
    libraryLoaded();
}

void onUnload(bool processEnding) {
    ErrorKeeper keepError;
    libraryUnloading(processEnding);
}

}  // namespace

int libraryEntry(void* module, uint32_t reason, void* reserved) {
    (void)module;
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            onLoad();
            break;
        case DLL_PROCESS_DETACH:
            // A non-null reserved word: the process is ending, its other
            // threads are gone and any lock they held stays held.
            onUnload(reserved != nullptr);
            // FreeLibrary: give the slot back, since the process lives on.
            if (reserved == nullptr) releaseThreadIdSlot();
            break;
        case DLL_THREAD_ATTACH:
        case DLL_THREAD_DETACH:
        default:
            break;
    }
    return 1;  // a load never fails on the library's account
}

#ifdef ZELKTRACE_STATIC
// Linked into a program there is no entry routine: load and unload hooks
// stand in for the process notifications, as on POSIX. The program's own
// exit runs the unload hook while its threads still exist.
namespace {
__attribute__((constructor(101))) void onStaticLoad() { onLoad(); }
__attribute__((destructor(101))) void onStaticUnload() { onUnload(false); }
}  // namespace
#endif

}  // namespace zelk::platform

#ifndef ZELKTRACE_STATIC
// Called by the C runtime's DLL start-up after it has set itself up, and on
// detach before it shuts down, so heap, streams and environment are usable.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    return zelk::platform::libraryEntry(module, reason, reserved);
}
#endif
