// The trace object: starting, clearing and ending a trace, the output
// directory, and the hand-over that keeps recording threads off a released
// block.
#include "trace/trace.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lock/lock.h"
#include "platform/platform.h"
#include "trace/access.h"
#include "trace/block.h"
#include "trace/file_writes.h"
#include "trace/paths.h"
#include "trace/settings.h"
#include "trace/stream_buffers.h"
#include "trace/streams.h"

extern "C" {
ZELK_API int traceOn = 0;
ZELK_API int traceMaxLevel = 0;
}

namespace zelk {

ProcessState g_state = {nullptr};
int g_recordingLive = 0;
bool g_processTerminating = false;
InFlightCount g_inFlight = {0, {}};
__thread unsigned char t_insideEntryPoint ZELK_SIGNAL_SAFE_TLS = 0;
InFlightWord g_inFlightWords[kInFlightWords] = {};
bool g_processBarrier = false;
__thread InFlightWord* t_inFlightWord ZELK_SIGNAL_SAFE_TLS = nullptr;

namespace {
// Its address marks a thread that uses the shared count.
InFlightWord g_noWordMarker = {};
// Written once by the configuration step, before any trace of the process
// starts; a trace object started without it reads these defaults.
TraceSettings g_traceSettings = {false, 0, false, 0, false};
}  // namespace
InFlightWord* const kNoInFlightWord = &g_noWordMarker;

const TraceSettings& traceSettings() { return g_traceSettings; }

void configureTraceSettings(const TraceSettings& settings) { g_traceSettings = settings; }

namespace {

// The exiting thread gives its word back; anything it records from here on
// (later exit handlers) uses the shared count.
void releaseInFlightWord(void* value) {
    InFlightWord* word = static_cast<InFlightWord*>(value);
    t_inFlightWord = kNoInFlightWord;
    __atomic_store_n(&word->claimed, 0u, __ATOMIC_RELEASE);
}

}  // namespace

InFlightWord* claimInFlightWord() {
    InFlightWord* claimed = kNoInFlightWord;
    for (InFlightWord& word : g_inFlightWords) {
        uint32_t expected = 0;
        if (__atomic_load_n(&word.claimed, __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(&word.claimed, &expected, 1u, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            claimed = &word;
            break;
        }
    }
    // A word that would not be given back at the thread's exit is kept from
    // other threads for ever: then the shared count serves.
    if (claimed != kNoInFlightWord && !platform::onThreadExit(releaseInFlightWord, claimed)) {
        __atomic_store_n(&claimed->claimed, 0u, __ATOMIC_RELEASE);
        claimed = kNoInFlightWord;
    }
    t_inFlightWord = claimed;
    return claimed;
}

void prepareRecordingHandOver() {
    if (platform::enableProcessBarrier()) __atomic_store_n(&g_processBarrier, true, __ATOMIC_RELAXED);
}

namespace {

unsigned char g_controlLock = 1;      // free
thread_local int t_controlDepth = 0;  // this thread's holds of the control lock

// How long ending waits for threads still inside an entry point before it
// gives up and leaves the block allocated (a thread may be stopped there).
constexpr int kDrainWaitMs = 2000;

bool isProcessTrace(const CZelkTrace* trace) { return trace == processTrace(); }

void setExportedFlags(int on, int maxLevel) {
    // Cleared first when a trace stops, set last when it records.
    if (on) {
        __atomic_store_n(&traceMaxLevel, maxLevel, __ATOMIC_RELEASE);
        __atomic_store_n(&traceOn, 1, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&traceOn, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&traceMaxLevel, 0, __ATOMIC_RELEASE);
    }
}

// After the flag was cleared: the barrier that pairs with the record path's
// announcement (see trace.h).
void passRecordersBarrier() {
    if (__atomic_load_n(&g_processBarrier, __ATOMIC_RELAXED))
        platform::processBarrier();
    else
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

bool noThreadInFlight() {
    if (__atomic_load_n(&g_inFlight.value, __ATOMIC_SEQ_CST) != 0) return false;
    for (const InFlightWord& word : g_inFlightWords) {
        if (__atomic_load_n(&word.depth, __ATOMIC_ACQUIRE) != 0) return false;
    }
    return true;
}

// Waits until no thread is inside a record entry point. Spins briefly, then
// sleeps in 1 ms steps up to the bound.
bool drainRecorders() {
    passRecordersBarrier();
    for (int i = 0; i < 64; ++i) {
        if (noThreadInFlight()) return true;
    }
    for (int waited = 0; waited < kDrainWaitMs; ++waited) {
        if (noThreadInFlight()) return true;
        platform::sleepOneMs();
    }
    return noThreadInFlight();
}

struct SettledSizes {
    int32_t routineCapacity;
    int32_t tokenAreaSize;
    int32_t bufferSize;
    int32_t traceSize;
};

int32_t defaultTokenAreaSize(int32_t bufferSize) {
    int64_t derived = static_cast<int64_t>(bufferSize) * 10 / 100;
    return derived < kMinTokenAreaSize ? kMinTokenAreaSize : static_cast<int32_t>(derived);
}

// The default, or more where the routine table asks for it.
int32_t derivedTokenAreaSize(int32_t bufferSize, int32_t routineCapacity) {
    int64_t forRoutines = int64_t{traceSettings().tokenBytesPerRoutine} * routineCapacity;
    if (forRoutines > kMaxRoutineSizedTokenArea) forRoutines = kMaxRoutineSizedTokenArea;
    const int32_t fromBuffer = defaultTokenAreaSize(bufferSize);
    return forRoutines > fromBuffer ? static_cast<int32_t>(forRoutines) : fromBuffer;
}

// Applies the defaults, and treats any size that would give a block too small
// for its own layout, or a layout outside the signed 32-bit range, as 0 so
// that its default applies.
SettledSizes settleSizes(int32_t routineCapacity, int32_t tokenAreaSize, int32_t bufferSize) {
    if (bufferSize < kBufferHeaderSize) bufferSize = 0;
    if (routineCapacity < 0 ||
        routineCapacity > (INT32_MAX - kHeaderSize - kMinTokenAreaSize) / kRoutineEntrySize)
        routineCapacity = 0;
    if (bufferSize == 0) bufferSize = kDefaultBufferSize;
    if (routineCapacity == 0) routineCapacity = kDefaultRoutineCapacity;
    const bool tokenAreaDerived = tokenAreaSize == 0;
    if (tokenAreaDerived) tokenAreaSize = derivedTokenAreaSize(bufferSize, routineCapacity);
    if (tokenAreaSize < kMinTokenAreaSize) tokenAreaSize = kMinTokenAreaSize;

    auto controlSize = [&] {
        return int64_t{kHeaderSize} + int64_t{kRoutineEntrySize} * routineCapacity + tokenAreaSize;
    };
    // A given token area that overflows the layout is the offending value.
    if (!tokenAreaDerived && controlSize() > INT32_MAX) tokenAreaSize = defaultTokenAreaSize(bufferSize);
    // Otherwise the buffer is: its default, and the token area derived from it.
    if (controlSize() > INT32_MAX || controlSize() + bufferSize > INT32_MAX) {
        bufferSize = kDefaultBufferSize;
        if (tokenAreaDerived || controlSize() + bufferSize > INT32_MAX)
            tokenAreaSize = defaultTokenAreaSize(bufferSize);
    }
    if (controlSize() + bufferSize > INT32_MAX) routineCapacity = kDefaultRoutineCapacity;
    return {routineCapacity, tokenAreaSize, bufferSize, static_cast<int32_t>(controlSize())};
}

// Per-thread streams: the block holds a buffer per slot. Sizes whose block
// would not fit are settled again with the default buffer, then with every
// default.
SettledSizes settleStreamSizes(int32_t routineCapacity, int32_t tokenAreaSize, int32_t bufferSize) {
    SettledSizes sizes = settleSizes(routineCapacity, tokenAreaSize, bufferSize);
    if (fitStreamSizes(&sizes.tokenAreaSize, &sizes.traceSize, &sizes.bufferSize)) return sizes;
    sizes = settleSizes(routineCapacity, tokenAreaSize, kDefaultBufferSize);
    if (fitStreamSizes(&sizes.tokenAreaSize, &sizes.traceSize, &sizes.bufferSize)) return sizes;
    sizes = settleSizes(0, 0, 0);
    fitStreamSizes(&sizes.tokenAreaSize, &sizes.traceSize, &sizes.bufferSize);
    return sizes;
}

char* copyString(const char* text) {
    size_t length = strlen(text);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy != nullptr) memcpy(copy, text, length + 1);
    return copy;
}

// A relative directory is made absolute now: the files must not move when
// the process changes its working directory later. Kept as given only when
// the working directory cannot be read.
void setOutputDirectoryLocked(const char* directory) {
    char* copy = nullptr;
    if (directory != nullptr) {
        copy = platform::absolutePath(directory);
        if (copy == nullptr) copy = copyString(directory);
    }
    replaceOutputDirectory(copy);
}

// KEP: a clear numbers the buffers from 0 again, so the files the ring keeps
// of the earlier numbering go with it, and the directory keeps to its bound.
// Only regular files of this process's user, never through a link.
void dropKeptBufferFiles(const CZelkTrace& trace, const STraceHeader* h) {
    const uint32_t keep = static_cast<uint32_t>(h->reserved);
    if (h->reserved <= 0 || !zelk::TraceInternals::binaryEnabled(trace)) return;
    // The files of the buffers before the one recording now, and that one's
    // should a write have left it.
    const uint32_t count = static_cast<uint32_t>(h->bufferCount);
    for (uint32_t k = count > keep ? count - keep - 1 : 0; k < count; ++k) {
        const char* path = bufferFilePath(h->processId, static_cast<int32_t>(k));
        if (path != nullptr && platform::ownRegularFile(path)) platform::removeFile(path);
    }
}

// The end-of-trace dump beside the trace file.
void writeDump(CZelkTrace& trace, uint32_t processId) {
    char* name = processFilePath(processId, "fmt");
    if (name == nullptr) return;
    if (FILE* file = platform::openFile(name, platform::FileMode::WriteText)) {
        trace.formatTrace(nullptr, file);
        fclose(file);
    }
    free(name);
}

}  // namespace

// ---- Control lock ------------------------------------------------------------

ControlGuard::ControlGuard() : taken_(t_controlDepth == 0) {
    if (taken_) {
        noteLockTaken(LockRank::Control);
        // When the process ends, a thread that held the lock may be gone and
        // the lock never opens: wait a bounded time, then go on without it.
        if (__atomic_load_n(&g_processTerminating, __ATOMIC_SEQ_CST))
            taken_ = tryEnterFor(&g_controlLock, kBoundedLockWaitMs);
        else
            exsEnter(&g_controlLock);
        if (!taken_) noteLockReleased(LockRank::Control);
    }
    ++t_controlDepth;
}

ControlGuard::~ControlGuard() {
    --t_controlDepth;
    if (taken_) {
        exsExit(&g_controlLock);
        noteLockReleased(LockRank::Control);
    }
}

// ---- The process trace's life -----------------------------------------------------

void beginConfiguration() {
    ControlGuard control;
    setExportedFlags(0, 0);
    forgetProcessPaths();
}

CZelkTrace* installProcessTrace() {
    // From malloc, and released with free at unload: a client that replaces
    // the global operator delete (but not the library's operator new) then
    // cannot pair the two wrongly.
    void* memory = malloc(sizeof(CZelkTrace));
    if (memory == nullptr) return nullptr;
    CZelkTrace* trace = new (memory) CZelkTrace();
    __atomic_store_n(&g_state.trace, trace, __ATOMIC_RELEASE);
    return trace;
}

void releaseProcessState() {
    if (__atomic_load_n(&g_processTerminating, __ATOMIC_SEQ_CST)) return;
    // The control entry points load the object under this lock; the record
    // entry points only while recording is live, which ending has stopped.
    ControlGuard control;
    if (CZelkTrace* trace = processTrace()) {
        if (!drainRecorders()) return;
        __atomic_store_n(&g_state.trace, nullptr, __ATOMIC_RELEASE);
        trace->~CZelkTrace();  // made in malloc'd memory by the configuration step
        free(trace);
    }
    forgetProcessPaths();
}

void forgetInheritedTrace() {
    // The child holds a copy of the parent's trace, whose files carry the
    // parent's process id, and locks that parent threads may have held. It
    // never writes or ends that trace; it may start one of its own.
    g_controlLock = 1;
    t_controlDepth = 0;
    forgetHeldLocks();
    g_recordingLive = 0;
    g_inFlight.value = 0;
    // Only this thread exists in the child: every other word is free again.
    for (InFlightWord& word : g_inFlightWords) {
        word.depth = 0;
        if (&word != t_inFlightWord) word.claimed = 0;
    }
    traceOn = 0;
    traceMaxLevel = 0;
    if (CZelkTrace* trace = g_state.trace) {
        zelk::TraceInternals::setBlock(*trace, nullptr);  // a heap copy stays unreleased
        forgetInheritedLiveBlock();                    // the mapping goes, the file is the parent's
        zelk::TraceInternals::setBinaryEnabled(*trace, false);
        exsInit(zelk::TraceInternals::logLock(*trace));
    }
    forgetLogPath();
    forgetTraceFileContents();
}

}  // namespace zelk

using namespace zelk;

// ---- CZelkTrace -------------------------------------------------------------------

CZelkTrace::CZelkTrace() : block(nullptr), binaryEnabled(false), logLock(0) { exsInit(&logLock); }

CZelkTrace::~CZelkTrace() { endTrace(); }

CZelkTrace& CZelkTrace::operator=(const CZelkTrace& other) {
    block = other.block;
    binaryEnabled = other.binaryEnabled;
    logLock = other.logLock;
    return *this;
}

int CZelkTrace::isActive() {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    return h != nullptr && loadAcquire(&h->active) != 0 ? 1 : 0;
}

void CZelkTrace::flowTrace(const char*, FILE*) {}

void CZelkTrace::startTrace(const char* directory, int maxLevel, int componentMask, int typeMask,
                            int errorThreshold, int assertThreshold, bool logEnabled,
                            bool binaryEnabledArg, int routineCapacity, int tokenAreaSize,
                            int bufferSize) {
    ControlGuard control;
    if (zelk::TraceInternals::block(*this) != nullptr) endTrace();

    // Streams only where there are binary files to hold them.
    const bool streams = traceSettings().perThreadStreams && binaryEnabledArg;
    const SettledSizes sizes = streams ? settleStreamSizes(routineCapacity, tokenAreaSize, bufferSize)
                                       : settleSizes(routineCapacity, tokenAreaSize, bufferSize);
    // The directory first: the live file of a file-backed block goes there.
    if (directory != nullptr && directory[0] != '\0') {
        setOutputDirectoryLocked(directory);
    } else {
        // No directory given (null or empty): the current working directory,
        // as an absolute path taken now, never the file system's root.
        replaceOutputDirectory(platform::currentDirectory());
    }
    const uint32_t processId = platform::processId();
    // Zeroed, so no stale bytes reach the files.
    const int64_t blockSize = streams ? streamBlockSize(sizes.traceSize, sizes.bufferSize)
                                      : int64_t{sizes.traceSize} + sizes.bufferSize;
    STraceHeader* h = allocateTraceBlock(static_cast<size_t>(blockSize), binaryEnabledArg, processId);
    if (h == nullptr) return;  // no trace; the object stays without a block
    forgetTraceFileContents();

    exsInit(&h->counterLock);
    h->processId = processId;
    h->traceSize = sizes.traceSize;
    h->logEnabled = logEnabled ? 1 : 0;
    zelk::TraceInternals::setBinaryEnabled(*this, binaryEnabledArg);
    h->version = 1;
    h->maxLevel = maxLevel;
    h->componentMask = static_cast<uint32_t>(componentMask);
    h->typeMask = static_cast<uint32_t>(typeMask);
    h->assertThreshold = assertThreshold;
    h->errorThreshold = errorThreshold;
    exsInit(&h->routineLock);
    h->routineCapacity = sizes.routineCapacity;
    exsInit(&h->threadLock);
    exsInit(&h->tokenLock);
    h->tokenLimit = sizes.traceSize;
    h->tokenNext = kHeaderSize + kRoutineEntrySize * sizes.routineCapacity;
    h->tokenAreaSize = sizes.tokenAreaSize;
    exsInit(&h->bufferLock);
    h->bufferOffset = sizes.traceSize;
    h->bufferSize = sizes.bufferSize;
    // The ring's size rides in the files: readers tell a dropped buffer from
    // a lost one. 0 without KEP, as the word always was.
    h->reserved = traceSettings().keepBuffers;
    if (streams) h->bufferIndex = kStreamsMark;
    zelk::TraceInternals::setBlock(*this, h);
    initBuffer();
    if (!streams) h->bufferCount = 1;  // a per-thread trace's is the streams' sum

    setLogPath(h->processId, logEnabled);

    storeRelease(&h->active, 1);
    if (isProcessTrace(this)) {
        setExportedFlags(1, maxLevel);
        __atomic_store_n(&g_recordingLive, 1, __ATOMIC_SEQ_CST);
    }
}

void CZelkTrace::endTrace() {
    ControlGuard control;
    STraceHeader* h = zelk::TraceInternals::block(*this);
    const bool processOwned = isProcessTrace(this);
    bool recordersLeft = true;
    bool ended = true;  // nothing left to write
    bool writesFailed = false;
    if (h != nullptr && processOwned) {
        if (loadAcquire(&h->active)) setExportedFlags(0, 0);
        __atomic_store_n(&g_recordingLive, 0, __ATOMIC_SEQ_CST);
        recordersLeft = g_processTerminating
                            ? (passRecordersBarrier(), noThreadInFlight())
                            : drainRecorders();
    }
    if (h != nullptr && loadAcquire(&h->active)) {
        storeRelease(&h->active, 0);
        // With a thread stuck inside an entry point the buffer lock (or a
        // stream's) may never come free: then skip the final writes rather
        // than hang.
        const bool bounded = !recordersLeft || g_processTerminating;
        const bool streams = isStreamsTrace(h);
        bool streamsLocked = true;
        if (streams) {
            noteLockTaken(LockRank::Stream);
            streamsLocked = lockStreams(h, bounded);
            if (!streamsLocked) noteLockReleased(LockRank::Stream);
        }
        noteLockTaken(LockRank::Buffer);
        bool locked = streamsLocked && (!bounded ? (exsEnter(&h->bufferLock), true)
                                                 : tryEnterFor(&h->bufferLock, kBoundedLockWaitMs));
        if (!locked && streamsLocked && streams) {
            unlockStreams(h);
            noteLockReleased(LockRank::Stream);
        }
        if (locked) {
            // The generation stays odd: the block never changes again. (A
            // loaded trace has no buffer; it is never file-backed.)
            if (SLiveHeader* live = liveHeaderOf(h))
                beginLiveChange(live, kLiveWritingFiles, streams ? 0 : loadLE32(traceBuffer()));  // its sequence
            if (streams) markStreamsEnding(h);
            resetFileWriteFailures();
            writeBuffer();
            writeTrace();
            // A full disk, say: the live file still holds what the files lack.
            writesFailed = fileWritesFailed();
            exsExit(&h->bufferLock);
            noteLockReleased(LockRank::Buffer);
            if (streams) {
                unlockStreams(h);
                noteLockReleased(LockRank::Stream);
            }
            if (zelk::TraceInternals::binaryEnabled(*this) && h->recordCount != 0 &&
                hasOutputDirectory() && !traceSettings().skipEndDump)
                writeDump(*this, h->processId);
        } else {
            noteLockReleased(LockRank::Buffer);
            // The thread holding the lock may be writing a file with the
            // paths: a later start or change of directory must not free them.
            keepPathsInUse();
        }
        ended = locked && !writesFailed;
    }
    if (h != nullptr) {
        zelk::TraceInternals::setBlock(*this, nullptr);
        if (ended) retireLiveFile(h);
        // Else a stopped thread may still use it: kept for good, heap block
        // or mapping, and never another trace's (that thread, when it goes
        // on, finds it inactive and leaves it alone).
        if (recordersLeft) releaseTraceBlock(h);
    }
    zelk::TraceInternals::setBinaryEnabled(*this, false);
}

void CZelkTrace::clearTrace() {
    ControlGuard control;
    if (!isActive()) return;
    STraceHeader* h = zelk::TraceInternals::block(*this);
    const bool processOwned = isProcessTrace(this);
    if (processOwned) {
        setExportedFlags(0, 0);
        __atomic_store_n(&g_recordingLive, 0, __ATOMIC_SEQ_CST);
    }
    storeRelease(&h->active, 0);
    const bool streams = isStreamsTrace(h);
    if (streams) {
        noteLockTaken(LockRank::Stream);
        lockStreams(h, false);
    }
    noteLockTaken(LockRank::Buffer);
    exsEnter(&h->bufferLock);
    SLiveHeader* live = liveHeaderOf(h);
    beginLiveChange(live, kLiveClearing, 0);
    if (!streams) dropKeptBufferFiles(*this, h);
    h->bufferCount = 0;
    // The counts change under their own lock as well, so that a reset and an
    // increment cannot interleave.
    noteLockTaken(LockRank::Counter);
    exsEnter(&h->counterLock);
    storeRelaxed(&h->errorCount, 0);
    storeRelaxed(&h->assertCount, 0);
    exsExit(&h->counterLock);
    noteLockReleased(LockRank::Counter);
    h->recordCount = 0;
    if (streams) {
        // Every stream empty and numbered from 0 again; no stream holds a
        // record, so none has a file to write.
        clearStreams(h, zelk::TraceInternals::binaryEnabled(*this));
    } else {
        storeRelaxed(&h->bufferIndex, 0);  // recording threads read it to find the buffer
        initBuffer();
        h->bufferCount = 1;
        writeBuffer();
    }
    writeTrace();
    endLiveChange(live);
    storeRelease(&h->active, 1);
    if (processOwned) {
        setExportedFlags(1, h->maxLevel);
        __atomic_store_n(&g_recordingLive, 1, __ATOMIC_SEQ_CST);
    }
    exsExit(&h->bufferLock);
    noteLockReleased(LockRank::Buffer);
    if (streams) {
        unlockStreams(h);
        noteLockReleased(LockRank::Stream);
    }
}

extern "C" ZELK_API void ZELK_CALL traceSetFileAPI(const char* directory) {
    EntryGuard entry;
    if (!entry.first()) return;
    platform::ErrorKeeper keepError;
    {
        ControlGuard control;
        setOutputDirectoryLocked(directory);
    }
}
