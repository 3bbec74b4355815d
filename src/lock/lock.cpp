// One-byte spin locks: 1 is free, anything else is held. The byte has no
// owner and no handle, so it can be written to a file and read back.
#include "lock/lock.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "zelktrace.h"

namespace {

// Sequentially consistent exchange: everything written before a release is
// visible to the next thread that acquires.
inline unsigned char exchange(unsigned char* lock, unsigned char value) {
    return __atomic_exchange_n(lock, value, __ATOMIC_SEQ_CST);
}

// A fresh read while polling; never writes.
inline unsigned char peek(const unsigned char* lock) {
    return __atomic_load_n(lock, __ATOMIC_RELAXED);
}

// One waiting pass of the back-off: odd passes sleep once the sum's low 16
// bits are not all zero, the others run a short busy delay. The sum feeds the
// next decision, so the delay loop cannot be folded away.
inline void waitOnePass(uint32_t& sum, uint32_t pass) {
    if ((pass & 1u) != 0 && (sum & 0xFFFFu) != 0) {
        zelk::platform::sleepOneMs();
        return;
    }
    for (uint32_t i = 0; i < 20; ++i) {
        sum = i * pass + sum + 5;
        __asm__ __volatile__("" : "+r"(sum));  // keep every step of the delay
    }
}

}  // namespace

#ifndef NDEBUG
__thread unsigned zelk::t_heldLockRanks ZELK_SIGNAL_SAFE_TLS = 0;

void zelk::lockOrderBroken(LockRank rank, unsigned held) {
    fprintf(stderr, "zelktrace: lock of rank %u taken while holding ranks 0x%x (see lock/lock.h)\n",
            static_cast<unsigned>(rank), held);
    abort();
}
#endif

bool zelk::tryEnterFor(unsigned char* lock, int milliseconds) {
    for (int waited = 0;; ++waited) {
        if (exchange(lock, 0) == 1) return true;
        if (waited >= milliseconds) return false;
        zelk::platform::sleepOneMs();
    }
}

void zelk::enterSpinningFirst(unsigned char* lock) {
    // About 50 us on current processors: a trace file's write under the
    // buffer lock takes some tens of them.
    constexpr int kSpins = 2048;
    for (int i = 0; i < kSpins; ++i) {
        if (peek(lock) == 1 && exchange(lock, 0) == 1) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    exsEnter(lock);
}

extern "C" {

ZELK_API void ZELK_CALL exsInit(unsigned char* lock) { exchange(lock, 1); }

ZELK_API void ZELK_CALL exsExit(unsigned char* lock) { exchange(lock, 1); }

ZELK_API void ZELK_CALL exsEnter(unsigned char* lock) {
    if (exchange(lock, 0) == 1) return;
    for (;;) {
        uint32_t sum = 0;
        uint32_t pass = 1;
        if (peek(lock) != 1) {
            do {
                waitOnePass(sum, pass);
                ++pass;
            } while (peek(lock) != 1);
        }
        if (exchange(lock, 0) == 1) return;
        // Another thread won the lock first: restart the back-off.
    }
}

}  // extern "C"
