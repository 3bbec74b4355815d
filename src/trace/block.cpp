// The trace block's memory: the live file's mapping or the heap.
#include "trace/block.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "trace/trace.h"

namespace zelk {
namespace {

// The one file-backed block of the process. Changed under the trace-control
// lock; recording threads compare against `block` to find the live header.
struct LiveBlock {
    STraceHeader* block;
    platform::SharedFileMapping mapping;
    // Null once the file has been retired, while `block` and `mapping` may still be in use, so a
    // null path does not mean there is no live block.
    char* path;  // owned
};
LiveBlock g_live = {nullptr, {nullptr, 0, 0}, nullptr};

char* livePath(uint32_t processId) { return processFilePath(processId, "live"); }

void writeLiveHeader(SLiveHeader* live, uint32_t processId, size_t blockSize) {
    memcpy(live->magic, kLiveMagic, sizeof live->magic);
    live->version = kLiveVersion;
    live->blockOffset = kLiveBlockOffset;
    live->processId = processId;
    live->blockSize = static_cast<int32_t>(blockSize);
    live->generation = 0;
    live->change = kLiveNoChange;
    live->changeSequence = 0;
    live->processStart = platform::processStartMark(processId);
    // Stored last with release order: whoever loads this state with acquire order also sees the
    // fields above filled in.
    storeRelease(&live->state, kLiveRecording);
}

STraceHeader* mapLiveBlock(size_t blockSize, uint32_t processId) {
    if (__atomic_load_n(&g_live.block, __ATOMIC_ACQUIRE) != nullptr) return nullptr;  // taken
    // The header keeps the size as an int32_t, so a larger block cannot be described there and
    // goes to the heap instead.
    if (blockSize > INT32_MAX) return nullptr;
    char* path = livePath(processId);
    if (path == nullptr) return nullptr;
    platform::SharedFileMapping mapping{nullptr, 0, 0};
    if (!platform::createSharedFileMapping(path, kLiveBlockOffset + blockSize, &mapping)) {
        free(path);
        return nullptr;
    }
    unsigned char* base = static_cast<unsigned char*>(mapping.address);
    writeLiveHeader(reinterpret_cast<SLiveHeader*>(base), processId, blockSize);
    STraceHeader* block = reinterpret_cast<STraceHeader*>(base + kLiveBlockOffset);
    g_live.mapping = mapping;
    g_live.path = path;
    // Published only after the header, mapping and path are in place, because a match with this
    // pointer is what makes liveHeaderOf hand out the header.
    __atomic_store_n(&g_live.block, block, __ATOMIC_RELEASE);
    return block;
}

}  // namespace

STraceHeader* allocateTraceBlock(size_t blockSize, bool fileBacked, uint32_t processId) {
    if (fileBacked) {
        // A null here covers a live file already in use, a size too large and a failed mapping
        // alike; each falls through to the heap.
        if (STraceHeader* block = mapLiveBlock(blockSize, processId)) return block;
    }
    return static_cast<STraceHeader*>(calloc(1, blockSize));
}

// A second call does nothing, since the first leaves the path null. The block stays mapped and
// usable until releaseTraceBlock.
void retireLiveFile(STraceHeader* block) {
    SLiveHeader* live = liveHeaderOf(block);
    if (live == nullptr || g_live.path == nullptr) return;
    storeRelease(&live->state, kLiveEnded);
    platform::removeFile(g_live.path);  // a mapped file may go (the mapping stays valid)
    free(g_live.path);
    g_live.path = nullptr;
}

void releaseTraceBlock(STraceHeader* block) {
    if (block == nullptr) return;
    if (liveHeaderOf(block) == nullptr) {
        free(block);
        return;
    }
    // Cleared before the unmapping, so that a later liveHeaderOf gives null rather than an address
    // in memory that is gone.
    __atomic_store_n(&g_live.block, nullptr, __ATOMIC_RELEASE);
    platform::releaseSharedFileMapping(&g_live.mapping);
    free(g_live.path);
    g_live.path = nullptr;
}

// Compares addresses without reading the block, so a heap block is told apart without any mark
// inside it.
SLiveHeader* liveHeaderOf(const STraceHeader* block) {
    if (block == nullptr || block != __atomic_load_n(&g_live.block, __ATOMIC_ACQUIRE)) return nullptr;
    const unsigned char* base = reinterpret_cast<const unsigned char*>(block) - kLiveBlockOffset;
    return reinterpret_cast<SLiveHeader*>(const_cast<unsigned char*>(base));
}

// A seqlock's writer side: readers in other processes load the generation
// with acquire order before and after their copy.
void beginLiveChange(SLiveHeader* live, uint32_t change, int32_t sequence) {
    if (live == nullptr) return;
    storeRelaxed(&live->change, change);
    storeRelaxed(&live->changeSequence, sequence);
    // Setting the low bit, rather than adding 1, keeps the number odd if a change is already open:
    // 4 becomes 5, and 5 stays 5.
    storeRelaxed(&live->generation, loadRelaxed(&live->generation) | 1u);
    __atomic_thread_fence(__ATOMIC_RELEASE);  // odd before any change below
}

// Called between begin and end; the generation stays odd throughout.
void stepLiveChange(SLiveHeader* live, uint32_t change) {
    if (live == nullptr) return;
    storeRelaxed(&live->change, change);
    __atomic_thread_fence(__ATOMIC_RELEASE);  // the new step before its changes
}

void endLiveChange(SLiveHeader* live) {
    if (live == nullptr) return;
    storeRelaxed(&live->change, kLiveNoChange);
    // From odd to even, 5 to 6. Release order lets a reader that loads the 6 with acquire order
    // see the finished buffer and the cleared `change`.
    storeRelease(&live->generation, loadRelaxed(&live->generation) + 1u);
}

void forgetInheritedLiveBlock() {
    if (g_live.block == nullptr) return;
    // Plain accesses are enough, as a forked child starts with only the thread that called fork.
    g_live.block = nullptr;
    platform::releaseSharedFileMapping(&g_live.mapping);
    free(g_live.path);
    g_live.path = nullptr;
}

}  // namespace zelk
