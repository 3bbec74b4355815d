// The library's own use of the one-byte spin locks, beside the exported
// exsInit, exsEnter and exsExit of zelktrace.h, and the order they nest in.
#pragma once

#include "platform/platform.h"

namespace zelk {

// How long a lock is waited for where its holder may be gone for good (a
// thread that ended with the process while it held it, a reader formatting
// while a recorder is stuck) before going on without it.
constexpr int kBoundedLockWaitMs = 100;

// Takes a lock, polling once a millisecond for at most `milliseconds`;
// false when it stayed held.
bool tryEnterFor(unsigned char* lock, int milliseconds = kBoundedLockWaitMs);

// Takes a lock that its holders keep for microseconds only: spins for a
// while before the back-off of exsEnter, whose first sleep is a whole
// millisecond.
void enterSpinningFirst(unsigned char* lock);

// Frees a lock on the record path. A release store frees it as exsExit's
// exchange does: what was written under it is visible to the next thread
// that takes it (by exchange), without a locked instruction.
inline void releaseLock(unsigned char* lock) { __atomic_store_n(lock, 1, __ATOMIC_RELEASE); }

// ---- Lock order ---------------------------------------------------------------
// A thread that holds a lock takes only locks further down this list:
//   1. the control lock (trace.cpp; re-entrant per thread)
//   2. function tracing's registration lock (src/functions/hooks.cpp)
//   3. a trace's routine lock
//   4. its token lock
//   5. its thread lock
//   6. its stream locks (per-thread streams, trace/streams.h; the end and a
//      clear take all of them, in slot order)
//   7. its buffer lock
//   8. its counter lock
//   9. its log lock
// The nestings:
//   control -> buffer    end and clear; a change of output directory swaps
//                        the paths under both; the end's dump copies the
//                        trace path (a bounded wait)
//   control -> control   the dump that the end writes, re-entered
//   registration -> routine, token, thread, buffer, log
//                        a function's first entry registers it and writes
//                        its Enter record through traceEntryAPI, one lock
//                        of these at a time but routine -> token
//   routine -> token     a routine's name and file name go in with it
//   buffer -> counter    clear resets the counts
//   stream -> buffer     a stream buffer change writes the files under the
//                        buffer lock; the end and a clear take every stream
//                        lock before it
// No record entry point takes the control lock. Under the buffer lock no
// lock is waited for: the trace file's writer byte (buffer.cpp) and the live
// file's lock are only ever tried.

enum class LockRank : unsigned { Control = 1, Routine = 3, Token, Thread, Stream, Buffer, Counter, Log };

// Debug builds check the order of the core's locks (the registration lock
// lives in the function-tracing library): noteLockTaken before a lock is
// taken, noteLockReleased once it is free again or was not had. A lock
// taken out of order ends the process with a message. Release builds
// compile nothing here.
#ifndef NDEBUG
extern __thread unsigned t_heldLockRanks ZELK_SIGNAL_SAFE_TLS;
[[noreturn]] void lockOrderBroken(LockRank rank, unsigned held);
inline void noteLockTaken(LockRank rank) {
    const unsigned bit = 1u << static_cast<unsigned>(rank);
    if (t_heldLockRanks >= bit) lockOrderBroken(rank, t_heldLockRanks);  // this rank or one below is held
    t_heldLockRanks |= bit;
}
inline void noteLockReleased(LockRank rank) { t_heldLockRanks &= ~(1u << static_cast<unsigned>(rank)); }
inline void forgetHeldLocks() { t_heldLockRanks = 0; }
#else
inline void noteLockTaken(LockRank) {}
inline void noteLockReleased(LockRank) {}
inline void forgetHeldLocks() {}
#endif

}  // namespace zelk
