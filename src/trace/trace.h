// Internal interface of the trace core: the process-wide state, the
// trace-control lock and the hand-over between recording threads and the end
// of a trace. The layout's sizes and accessors are in trace/layout.h, the
// readers' byte sources in format/source.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "format/source.h"
#include "platform/platform.h"
#include "trace/layout.h"
#include "zelktrace.h"

namespace zelk {

// ---- Releasing a spin lock on the record path -----------------------------
// A release store frees the lock as exsExit's exchange does: what was
// written under it is visible to the next thread that takes it (by exchange),
// without a locked instruction.
inline void releaseLock(unsigned char* lock) { __atomic_store_n(lock, 1, __ATOMIC_RELEASE); }

// ---- Process-wide state --------------------------------------------------
// Every object here is constant-initialised and trivially destructible: the
// load hook may run before static constructors and the unload hook after
// static destructors.

struct ProcessState {
    CZelkTrace* trace;  // the trace object; never released
};
extern ProcessState g_state;

// The process trace object, loaded once per entry point.
inline CZelkTrace* processTrace() { return loadAcquire(&g_state.trace); }

// ---- The output directory and the files' paths ----------------------------
// Process-wide, kept in paths.cpp with the rules of their locks: the
// directory and the trace and buffer paths change under the control lock and
// the process trace's buffer lock together, and are read under either.

// "<directory><sep>kx<pid>.<extension>" in a malloc'd string; null without
// an output directory or memory.
char* processFilePath(uint32_t processId, const char* extension);
// "<directory><sep>kx<pid>-<number>.<extension>": where a stale trace of the
// process id is set aside. Malloc'd; null without a directory or memory.
char* setAsideFilePath(uint32_t processId, uint32_t number, const char* extension);
bool hasOutputDirectory();
const char* outputDirectory();  // null when none; for the tests

// Takes ownership of directory (null for none) and forgets the paths built
// from the old one. Under the control lock; takes the buffer lock itself.
void replaceOutputDirectory(char* directory);

// The trace file's and a buffer file's path, built on first use; null when
// there is no directory. Under the buffer lock; valid until the next call
// or the next change of directory.
const char* traceFilePath(uint32_t processId);
const char* bufferFilePath(uint32_t processId, int32_t number);

// After the end gave up on a thread that may be inside a buffer change,
// using the paths: they are never freed. The next buffer change builds its
// own; the directory stays the same. Under the control lock.
void keepPathsInUse();

// A malloc'd copy of the trace path once a buffer change has built it, else
// null. Under the control lock; takes the buffer lock, with a bounded wait.
char* copyTracePath();

// The text log's path: set by startTrace, forgotten in a forked child; null
// while the log is off.
void setLogPath(uint32_t processId, bool logEnabled);
void forgetLogPath();
const char* logFilePath();

// Frees every path and the directory: the configuration step's fresh start.
// Under the control lock.
void forgetProcessPaths();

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

// What the trace file was last written with is forgotten: the next write
// of the trace file writes the whole control region. Called when a trace
// gets a block (a new one may lie at an old one's address) and when the
// paths change.
void forgetTraceFileContents();

// Binary-file writes that failed (a file that could not be opened, or not
// written whole) since the last reset. The end of a trace keeps its live
// file for recover when one of its final writes failed; a write skipped
// for want of an output directory is no failure.
void resetFileWriteFailures();
bool fileWritesFailed();

// Set by the configuration step ("NFM"): ending a trace writes its binary
// files but no dump.
extern bool g_skipEndDump;

// Bytes of string area per routine-table entry that a trace without a
// given token area size gets at least; 0 leaves the area at its default.
// The configuration step sets it when function tracing is loaded, whose
// routines each store a name, often a long demangled one, and a file name.
extern int32_t g_tokenBytesPerRoutine;
// Set with it: the trace then says once, in a record of its own, when the
// routine table or the string area fills. A trace of the entry points
// alone keeps exactly the records its calls make.
extern bool g_noticeFullLimits;
constexpr int32_t kFunctionTokenBytesPerRoutine = 64;
// The string area sized that way stays below this, whatever the table.
constexpr int32_t kMaxRoutineSizedTokenArea = 64 << 20;

// At unload, after the trace has ended: releases the trace object and the
// process-wide paths, so that loading and unloading the library again and
// again leaks nothing. Keeps them when the process is ending (its memory
// goes with it, and a lock a vanished thread held may never open) or when a
// thread may still be inside an entry point.
void releaseProcessState();

// Called in the child after fork: the inherited trace is left alone.
void forgetInheritedTrace();

// readTrace's work on any source: loads the control region into `trace`,
// which holds no block. False, leaving it without one, when the header is
// refused, the source is shorter than traceSize or memory runs out.
bool loadTraceBlock(CZelkTrace& trace, ByteSource& source);

}  // namespace zelk
