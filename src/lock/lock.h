// The library's own use of the one-byte spin locks, beside the exported
// exsInit, exsEnter and exsExit of zelktrace.h.
#pragma once

namespace zelk {

// How long a lock is waited for where its holder may be gone for good (a
// thread that ended with the process while it held it, a reader formatting
// while a recorder is stuck) before going on without it.
constexpr int kBoundedLockWaitMs = 100;

// Takes a lock, polling once a millisecond for at most `milliseconds`;
// false when it stayed held.
bool tryEnterFor(unsigned char* lock, int milliseconds = kBoundedLockWaitMs);

// Frees a lock on the record path. A release store frees it as exsExit's
// exchange does: what was written under it is visible to the next thread
// that takes it (by exchange), without a locked instruction.
inline void releaseLock(unsigned char* lock) { __atomic_store_n(lock, 1, __ATOMIC_RELEASE); }

}  // namespace zelk
