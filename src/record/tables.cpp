// Thread slots, call depths, the routine table, the token area, the filters
// and the error and assertion counters.
#include <cstdint>
#include <cstring>

#include "lock/lock.h"
#include "platform/fault.h"
#include "platform/platform.h"
#include "record/record.h"
#include "trace/access.h"
#include "trace/layout.h"
#include "trace/streams.h"

using namespace zelk;

namespace {

inline SStreamEntry* streamEntryOf(STraceHeader* h, int slot) {
    return reinterpret_cast<SStreamEntry*>(reinterpret_cast<unsigned char*>(h) + streamEntryOffset(h, slot));
}

// A slot's call depth: in the thread table, or in a per-thread trace in
// the slot's stream entry, whose line no other slot writes (eight slots
// share each line of the table).
inline int32_t* depthOf(STraceHeader* h, int slot) {
    return isStreamsTrace(h) ? &streamEntryOf(h, slot)->depth : &h->threads[slot].depth;
}

inline bool maskHasBit(uint32_t mask, int number) { return (mask >> (number & 31)) & 1u; }

// A count one higher, stopping at the largest value: once a threshold is
// reached it stays reached until a clear, however many reports follow.
inline int32_t countedOnce(int32_t count) { return count < INT32_MAX ? count + 1 : count; }

}  // namespace

int CZelkTrace::isValidLevel(int level) {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    return h != nullptr && h->maxLevel >= level ? 1 : 0;
}

int CZelkTrace::isValidComponent(int component) {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    return h != nullptr && maskHasBit(h->componentMask, component) ? 1 : 0;
}

int CZelkTrace::isValidType(int type) {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    return h != nullptr && maskHasBit(h->typeMask, type) ? 1 : 0;
}

int CZelkTrace::isEnabled() {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    if (h == nullptr) return 0;
    // Read without the counter lock; a count is at most one call behind.
    return loadRelaxed(&h->assertCount) >= h->assertThreshold &&
                   loadRelaxed(&h->errorCount) >= h->errorThreshold
               ? 1
               : 0;
}

namespace {

// The slot this thread last found in the thread table. A thread id is in the
// table at most once (a thread takes a slot only when the scan below finds
// none of its own), so a slot below the count that still names the thread is
// the one the scan would find: the cache is only ever a shortcut to that
// answer. When another thread takes the shared last slot, or a new trace
// (perhaps at the old one's address) has another table, the slot no longer
// names this thread and the scan runs again.
struct CachedSlot {
    const STraceHeader* block;
    int slot;
};
thread_local CachedSlot t_cachedSlot ZELK_SIGNAL_SAFE_TLS = {nullptr, -1};

inline bool slotNamesThread(const STraceHeader* h, int slot, uint32_t self) {
    return slot >= 0 && slot < loadRelaxed(&h->threadCount) &&
           loadRelaxed(&h->threads[slot].threadId) == self;
}

// The thread's first record (and any later miss of the cache): room for
// the fault handlers to note its stack overflow. A tail call, so that the
// cached path keeps its code.
__attribute__((noinline)) int slotWithFaultsPrepared(int slot) {
    platform::prepareThreadForFaults();
    return slot;
}

}  // namespace

int CZelkTrace::getCurrentThreadNo() {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    if (h == nullptr) return 0;
    const uint32_t self = platform::threadId();
    const CachedSlot cached = t_cachedSlot;
    if (cached.block == h && slotNamesThread(h, cached.slot, self)) return cached.slot;
    noteLockTaken(LockRank::Thread);
    exsEnter(&h->threadLock);
    const int32_t count = h->threadCount;
    int slot = -1;
    for (int i = 0; i < count && i < kThreadSlots; ++i) {
        if (h->threads[i].threadId == self) slot = i;
    }
    if (slot < 0) {
        // A new thread: the next free slot, or slot 23, shared once all 24
        // are taken (its previous holder loses it).
        if (count < kThreadSlots) {
            slot = count;
            storeRelaxed(&h->threadCount, count + 1);
        } else {
            slot = kThreadSlots - 1;
        }
        storeRelaxed(depthOf(h, slot), 0);
        storeRelaxed(&h->threads[slot].threadId, self);
        if (isStreamsTrace(h)) storeRelaxed(&streamEntryOf(h, slot)->threadId, self);
    }
    releaseLock(&h->threadLock);
    noteLockReleased(LockRank::Thread);
    t_cachedSlot = {h, slot};
    return slotWithFaultsPrepared(slot);
}

namespace {

// Slots below the last have one writer, the thread they name (the slot is
// reset only by the thread taking it): a plain load and store, no locked
// instruction. Slot 23 may be shared by several threads: there the depth
// changes atomically.
inline void changeDepth(STraceHeader* h, int threadNo, int32_t by) {
    int32_t* depth = depthOf(h, threadNo);
    if (threadNo < kThreadSlots - 1)
        storeRelaxed(depth, loadRelaxed(depth) + by);
    else
        __atomic_fetch_add(depth, by, __ATOMIC_RELAXED);
}

}  // namespace

void CZelkTrace::addDepth(int threadNo) {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    if (h == nullptr || threadNo < 0 || threadNo >= kThreadSlots) return;
    changeDepth(h, threadNo, 1);
}

void CZelkTrace::subDepth(int threadNo) {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    if (h == nullptr || threadNo < 0 || threadNo >= kThreadSlots) return;
    changeDepth(h, threadNo, -1);
}

int CZelkTrace::getDepth(int threadNo) {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    if (h == nullptr || threadNo < 0 || threadNo >= kThreadSlots) return 0;
    return loadRelaxed(depthOf(h, threadNo));
}

void CZelkTrace::addError() {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    if (h == nullptr) return;
    noteLockTaken(LockRank::Counter);
    exsEnter(&h->counterLock);
    storeRelaxed(&h->errorCount, countedOnce(h->errorCount));
    exsExit(&h->counterLock);
    noteLockReleased(LockRank::Counter);
}

void CZelkTrace::addAssert() {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    if (h == nullptr) return;
    noteLockTaken(LockRank::Counter);
    exsEnter(&h->counterLock);
    storeRelaxed(&h->assertCount, countedOnce(h->assertCount));
    exsExit(&h->counterLock);
    noteLockReleased(LockRank::Counter);
}

STraceRoutine* CZelkTrace::traceRoutine(int routineId) {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    if (h == nullptr || routineId <= 0 || routineId > h->routineCapacity) return nullptr;
    unsigned char* base = reinterpret_cast<unsigned char*>(h);
    return reinterpret_cast<STraceRoutine*>(base + kHeaderSize +
                                            int64_t{kRoutineEntrySize} * (routineId - 1));
}

int CZelkTrace::newTraceRoutineId(const char* fileName, const char* routineName, int component,
                                  int level) {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    if (h == nullptr || fileName == nullptr || routineName == nullptr) return 0;
    int id = 0;
    noteLockTaken(LockRank::Routine);
    exsEnter(&h->routineLock);
    if (h->routineCount < h->routineCapacity) {
        id = h->routineCount + 1;
        STraceRoutine* entry = traceRoutine(id);
        // The entry and its strings are complete before the id is handed
        // out; the log's formatter reads them without the lock.
        storeRelaxed(&entry->nameToken, addToken(routineName));
        storeRelaxed(&entry->fileToken, addToken(fileName));
        storeRelaxed(&entry->component, component);
        storeRelaxed(&entry->level, level);
        storeRelease(&h->routineCount, id);
    }
    exsExit(&h->routineLock);
    noteLockReleased(LockRank::Routine);
    return id;
}

int CZelkTrace::addToken(const char* text) {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    if (h == nullptr || text == nullptr) return 0;
    const size_t length = strlen(text);
    unsigned char* base = reinterpret_cast<unsigned char*>(h);
    int token = 0;
    noteLockTaken(LockRank::Token);
    exsEnter(&h->tokenLock);
    const int32_t next = h->tokenNext;
    // Strictly less: the area's last byte is never used. 64-bit, so no name
    // is long enough to wrap the test.
    if (int64_t{next} + static_cast<int64_t>(length) + 1 < int64_t{h->tokenLimit}) {
        // Byte stores a concurrent trace-file write may read.
        for (size_t i = 0; i <= length; ++i)
            storeRelaxed(base + next + i, static_cast<unsigned char>(text[i]));
        token = next;
        storeRelease(&h->tokenNext, next + static_cast<int32_t>(length) + 1);
    }
    exsExit(&h->tokenLock);
    noteLockReleased(LockRank::Token);
    return token;
}

const char* CZelkTrace::getToken(int token) {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    // Negative tokens come only from damaged files: they would point before
    // the block.
    if (h == nullptr || token <= 0 || token >= loadAcquire(&h->tokenNext)) return nullptr;
    return reinterpret_cast<const char*>(h) + token;
}
