// Guarded reads of a mapping whose file may shrink (read_file.h), POSIX.
//
// An access to a page of a shared mapping past the end of its file raises
// SIGBUS. A handler, installed at the first guarded access, jumps back out
// of the access of this thread that is guarded at the time; any other
// SIGBUS goes to the handler that was there before (the default action
// ends the process, as without this one).
#include "platform/read_file.h"

#include <setjmp.h>
#include <signal.h>

#include <cstring>

#include "platform/platform.h"

namespace zelk::platform {
namespace {

// The calling thread's guarded access under way; null outside one.
__thread sigjmp_buf* t_guard ZELK_SIGNAL_SAFE_TLS = nullptr;

struct sigaction g_previous;

void onBusError(int signal, siginfo_t* info, void* context) {
    sigjmp_buf* guard = t_guard;
    if (guard != nullptr) {
        t_guard = nullptr;
        siglongjmp(*guard, 1);
    }
    // Not a guarded access: as if this handler had never been installed.
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(signal, info, context);
        return;
    }
    sigaction(signal, &g_previous, nullptr);
    // A fault runs the access again, which faults again under the previous
    // action; a signal sent by another process is raised again.
    if (info == nullptr || info->si_code <= 0) raise(signal);
}

bool installGuard() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        // Not deferred: the jump out of the handler leaves the signal mask
        // as it was, so sigsetjmp need not save it (no system call).
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGBUS, &action, &g_previous) == 0;
    }();
    return installed;
}

}  // namespace

bool copyFromMapping(void* to, const void* from, size_t size) {
    if (size == 0) return true;
    if (!installGuard()) {
        memcpy(to, from, size);
        return true;
    }
    sigjmp_buf guard;
    if (sigsetjmp(guard, 0) != 0) return false;  // the handler cleared t_guard
    t_guard = &guard;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    memcpy(to, from, size);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    t_guard = nullptr;
    return true;
}

bool loadFromMapping32(const void* from, uint32_t* value) {
    *value = 0;
    const bool guarded = installGuard();
    sigjmp_buf guard;
    if (guarded) {
        if (sigsetjmp(guard, 0) != 0) return false;
        t_guard = &guard;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    }
    uint32_t loaded;
    if (reinterpret_cast<uintptr_t>(from) % alignof(uint32_t) == 0) {
        loaded = __atomic_load_n(static_cast<const uint32_t*>(from), __ATOMIC_ACQUIRE);
    } else {
        struct __attribute__((packed)) Unaligned {
            uint32_t word;
        };
        loaded = static_cast<const volatile Unaligned*>(from)->word;
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
    }
    if (guarded) {
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        t_guard = nullptr;
    }
    *value = loaded;
    return true;
}

}  // namespace zelk::platform
