// The hand-over between the threads that record and the end of a trace: the
// trace-control lock, the flag and the in-flight words that keep recording
// threads off a released block, and the re-entry guard of the entry points.
// The record and control entry points (src/record, src/config, src/format)
// take these; their state is kept in trace.cpp.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zelk {

// ---- Trace-control lock ---------------------------------------------------
// Serialises start, end, clear, the output directory and the unload hook.
// No record entry point takes it. Re-entrant per thread, because the dump
// that ending writes formats under it.

class ControlGuard {
public:
    ControlGuard();
    ~ControlGuard();
    ControlGuard(const ControlGuard&) = delete;
    ControlGuard& operator=(const ControlGuard&) = delete;

private:
    bool taken_;
};

// ---- Recording hand-over ---------------------------------------------------
// A process-wide flag mirrors the process trace's `active` outside the block,
// and each thread inside a record entry point says so, so that ending can
// wait until none can still touch the block before it is released.
//
// A thread says so in a word on a cache line of its own, claimed from a
// fixed table at its first record and given back when the thread exits; a
// thread that finds the table full counts itself in one shared count
// instead. The word is written only by its thread (a count, so that a signal
// handler that records inside a record balances out), without a locked
// instruction. Ending clears the flag, then makes every thread of the
// process pass a full barrier (membarrier where the kernel has it) before it
// reads the words, so that the record path needs only a compiler barrier
// between its announcement and its second test of the flag; without such a
// barrier the record path takes a fence there. Either way, either ending
// sees the thread and waits, or the thread sees the flag cleared and leaves
// without touching the block.

struct alignas(64) InFlightCount {
    int value;
    char pad[64 - sizeof(int)];
};

struct alignas(64) InFlightWord {
    int depth;         // entry points the owning thread is inside
    uint32_t claimed;  // 1 while a thread owns the word
    char pad[64 - 2 * sizeof(int)];
};
static_assert(sizeof(InFlightWord) == 64, "one cache line per word");
constexpr int kInFlightWords = 128;

extern int g_recordingLive;         // 1 while the process trace records
extern InFlightCount g_inFlight;    // threads inside an entry point without a word
extern InFlightWord g_inFlightWords[kInFlightWords];
extern bool g_processBarrier;       // ending has a process-wide barrier

// The thread-local words of the record path are __thread, not thread_local:
// another file's use of an extern thread_local goes through a call to its
// initialisation wrapper, on every record.
//
// The calling thread's word: null before its first record; the marker
// kNoInFlightWord once it found the table full or gave its word back.
extern __thread InFlightWord* t_inFlightWord ZELK_SIGNAL_SAFE_TLS;
extern InFlightWord* const kNoInFlightWord;
// Claims a word for the calling thread (out of line, once per thread).
InFlightWord* claimInFlightWord();

// Called at load before any configuration: chooses between the
// process-wide barrier and the record path's fence.
void prepareRecordingHandOver();

// Cheap test first: tracing off costs one load.
inline bool recordingHint() { return __atomic_load_n(&g_recordingLive, __ATOMIC_ACQUIRE) != 0; }

// Announces the calling thread inside an entry point for its lifetime, then
// tests the flag a second time (see above).
class RecordingScope {
public:
    RecordingScope() noexcept {
        InFlightWord* word = t_inFlightWord;
        if (word == nullptr) word = claimInFlightWord();
        word_ = word;
        if (word == kNoInFlightWord) {
            __atomic_fetch_add(&g_inFlight.value, 1, __ATOMIC_SEQ_CST);
            live_ = __atomic_load_n(&g_recordingLive, __ATOMIC_SEQ_CST) != 0;
            return;
        }
        __atomic_store_n(&word->depth, __atomic_load_n(&word->depth, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
        if (__atomic_load_n(&g_processBarrier, __ATOMIC_RELAXED))
            __atomic_signal_fence(__ATOMIC_SEQ_CST);
        else
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
        live_ = __atomic_load_n(&g_recordingLive, __ATOMIC_RELAXED) != 0;
    }
    ~RecordingScope() {
        if (word_ == kNoInFlightWord) {
            __atomic_fetch_sub(&g_inFlight.value, 1, __ATOMIC_RELEASE);
            return;
        }
        // Release: ending, once it reads 0, sees every access this thread
        // made to the block.
        __atomic_store_n(&word_->depth, __atomic_load_n(&word_->depth, __ATOMIC_RELAXED) - 1, __ATOMIC_RELEASE);
    }
    RecordingScope(const RecordingScope&) = delete;
    RecordingScope& operator=(const RecordingScope&) = delete;
    bool live() const { return live_; }

private:
    InFlightWord* word_;
    bool live_;
};

// ---- Re-entry -------------------------------------------------------------
// Set while the calling thread is inside an entry point. An entry point
// called on a thread that is already inside one (from a signal handler that
// interrupted it, or from code the library calls out to) returns at once
// without doing anything: the outer call may hold a lock that the inner one
// would wait for forever.

extern __thread unsigned char t_insideEntryPoint ZELK_SIGNAL_SAFE_TLS;

class EntryGuard {
public:
    EntryGuard() noexcept : first_(t_insideEntryPoint == 0) {
        if (first_) t_insideEntryPoint = 1;
        // A handler that interrupts the thread sees the flag set before any
        // lock is taken.
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    }
    ~EntryGuard() {
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        if (first_) t_insideEntryPoint = 0;
    }
    EntryGuard(const EntryGuard&) = delete;
    EntryGuard& operator=(const EntryGuard&) = delete;
    // False when the thread was inside the library already: do nothing.
    bool first() const { return first_; }

private:
    bool first_;
};

// Set by platform::libraryUnloading when the whole process is ending (on
// Windows the other threads are already gone then, and a lock one of them
// held never opens): ending then waits for nothing and takes the buffer lock
// with a bounded wait.
extern bool g_processTerminating;

}  // namespace zelk
