// The trace block's memory: the live file's mapping or the heap.
#include "trace/block.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/file_names.h"
#include "platform/fault.h"
#include "platform/platform.h"
#include "trace/death.h"
#include "trace/paths.h"
#include "trace/settings.h"
#include "trace/streams.h"
#include "trace/trace.h"

namespace zelk {
namespace {

// The one file-backed block of the process. Changed under the trace-control
// lock; recording threads compare against `block` to find the live header.
// The mapping holds the live file open, and with it the file's lock, which
// tells readers that the writer still runs.
struct LiveBlock {
    STraceHeader* block;
    platform::SharedFileMapping mapping;
    // Null once the file has been retired, while `block` and `mapping` may still be in use, so a
    // null path does not mean there is no live block.
    char* path;  // owned
};
LiveBlock g_live = {nullptr, {nullptr, 0, 0, platform::kNoFile}, nullptr};

// The live file is made under kLiveTemporaryExtension and moved to
// kx<pid>.live once it is whole, so that the live file's name never shows a
// half-made file.

char* livePath(uint32_t processId) { return processFilePath(processId, "live"); }

// Where the death note's region starts: on the first page after the block,
// 0 when the file would pass the largest live file the readers take (a
// block of nearly 2 GiB), which then has none.
uint32_t noteOffsetFor(size_t blockSize) {
    const uint64_t offset = (uint64_t{kLiveBlockOffset} + blockSize + 4095u) & ~uint64_t{4095u};
    return offset + kDeathNoteSize <= uint64_t{kLiveBlockOffset} + INT32_MAX ? static_cast<uint32_t>(offset) : 0;
}

size_t liveFileSize(size_t blockSize) {
    const uint32_t note = noteOffsetFor(blockSize);
    return note != 0 ? size_t{note} + kDeathNoteSize : kLiveBlockOffset + blockSize;
}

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
    live->flags = traceSettings().skipEndDump ? kLiveNoEndDump : 0;
    live->noteOffset = noteOffsetFor(blockSize);
    if (live->noteOffset != 0) {
        live->noteSize = kDeathNoteSize;
        // An empty note (the rest of the region is zero): the fault handler
        // fills it in place.
        memcpy(reinterpret_cast<unsigned char*>(live) + live->noteOffset, kDeathNoteMagic, sizeof kDeathNoteMagic);
    }
    storeRelease(&live->state, kLiveRecording);
}

// ---- A stale live file at the name ------------------------------------------------
// A live file of this process id whose writer is gone (an earlier image of
// this process before an exec, an earlier process given the same id, or a
// trace of this process whose end could not write its files) is kept for
// recover: it and its trace's files go to the stem kx<pid>-<n>, the first n
// no file uses, and the new trace takes the names.

// What a stale live file's writer said of itself; zeros where the file is
// too short to say.
struct StaleLive {
    int32_t bufferCount;
    uint64_t processStart;
    // A per-thread trace's: each stream's buffers begun (trace/streams.h).
    bool streams;
    int32_t streamCounts[kThreadSlots];
};

uint32_t readLE32(const unsigned char* bytes) {
    return bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
}

StaleLive readStaleLive(const char* path) {
    StaleLive stale{0, 0, false, {}};
    FILE* file = platform::openRegularFile(path, platform::FileMode::ReadBinary);
    if (file == nullptr) return stale;
    unsigned char header[sizeof(SLiveHeader)];
    if (fread(header, 1, sizeof header, file) == sizeof header) {
        stale.processStart = readLE32(header + offsetof(SLiveHeader, processStart)) |
                             (uint64_t{readLE32(header + offsetof(SLiveHeader, processStart) + 4)} << 32);
    }
    unsigned char count[4];
    if (fseek(file, static_cast<long>(kLiveBlockOffset + offsetof(STraceHeader, bufferCount)), SEEK_SET) == 0 &&
        fread(count, 1, sizeof count, file) == sizeof count)
        stale.bufferCount = static_cast<int32_t>(readLE32(count));
    unsigned char layout[4];
    unsigned char table[kStreamTableSize];
    if (fseek(file, static_cast<long>(kLiveBlockOffset + offsetof(STraceHeader, bufferIndex)), SEEK_SET) == 0 &&
        fread(layout, 1, sizeof layout, file) == sizeof layout &&
        static_cast<int32_t>(readLE32(layout)) == kStreamsMark &&
        fseek(file, static_cast<long>(kLiveBlockOffset + offsetof(STraceHeader, traceSize)), SEEK_SET) == 0 &&
        fread(layout, 1, sizeof layout, file) == sizeof layout && readLE32(layout) <= INT32_MAX - kLiveBlockOffset &&
        fseek(file, static_cast<long>(kLiveBlockOffset + readLE32(layout)), SEEK_SET) == 0 &&
        fread(table, 1, sizeof table, file) == sizeof table) {
        stale.streams = true;
        stale.bufferCount = 0;  // its header's count is the streams' sum: no plain buffer files
        for (int slot = 0; slot < kThreadSlots; ++slot)
            stale.streamCounts[slot] = static_cast<int32_t>(
                readLE32(table + kStreamEntrySize * slot + offsetof(SStreamEntry, bufferCount)));
    }
    fclose(file);
    return stale;
}

// What the output directory holds of the process id's files: the set-aside
// numbers in use, and the buffer files of the stale trace.
constexpr uint32_t kTrackedStems = 256;

struct DirectoryScan {
    char prefix[16];  // "kx<pid>"
    size_t prefixLength;
    const StaleLive* stale;
    bool stemUsed[kTrackedStems + 1];
    uint32_t highestStem;
    // malloc'd: a buffer file's number, or a stream's file as
    // (slot + 1) << 32 | number
    int64_t* buffers;
    size_t bufferTotal;
    size_t bufferRoom;
    bool failed;  // out of memory
};

// The number that "%d" prints as exactly these characters; false otherwise.
bool parseNumber(const char* text, size_t length, int32_t* number) {
    if (length == 0 || length > 11) return false;
    char* end = nullptr;
    char copy[12];
    memcpy(copy, text, length);
    copy[length] = '\0';
    const long long value = strtoll(copy, &end, 10);
    if (end != copy + length || value < INT32_MIN || value > INT32_MAX) return false;
    char again[12];
    snprintf(again, sizeof again, "%d", static_cast<int>(value));
    if (strcmp(again, copy) != 0) return false;
    *number = static_cast<int32_t>(value);
    return true;
}

void scanEntry(const char* name, void* context) {
    DirectoryScan& scan = *static_cast<DirectoryScan*>(context);
    if (strncmp(name, scan.prefix, scan.prefixLength) != 0) return;
    const char* rest = name + scan.prefixLength;
    if (rest[0] == '-') {
        const char* dot = strchr(rest + 1, '.');
        int32_t stem = 0;
        if (dot == nullptr || !parseNumber(rest + 1, static_cast<size_t>(dot - rest - 1), &stem) || stem <= 0)
            return;
        const uint32_t used = static_cast<uint32_t>(stem);
        if (used <= kTrackedStems) scan.stemUsed[used] = true;
        if (used > scan.highestStem) scan.highestStem = used;
        return;
    }
    int32_t number = 0;
    int64_t file = 0;
    if (rest[0] == '.' && rest[1] == 't' && scan.stale->streams) {
        // "kx<pid>.t<slot>.<n>": a stream's buffer file
        const char* dot = strchr(rest + 2, '.');
        int32_t slot = 0;
        if (dot == nullptr || !parseNumber(rest + 2, static_cast<size_t>(dot - rest - 2), &slot) || slot < 0 ||
            slot >= kThreadSlots || !parseNumber(dot + 1, strlen(dot + 1), &number))
            return;
        if (static_cast<uint32_t>(number) >= static_cast<uint32_t>(scan.stale->streamCounts[slot])) return;
        file = (int64_t{slot} + 1) << 32 | static_cast<uint32_t>(number);
    } else {
        if (rest[0] != '.' || !parseNumber(rest + 1, strlen(rest + 1), &number)) return;
        // Numbers wrap past INT32_MAX as the buffer count does.
        if (static_cast<uint32_t>(number) >= static_cast<uint32_t>(scan.stale->bufferCount)) return;
        file = static_cast<uint32_t>(number);
    }
    if (scan.bufferTotal == scan.bufferRoom) {
        const size_t room = scan.bufferRoom == 0 ? 16 : scan.bufferRoom * 2;
        int64_t* grown = static_cast<int64_t*>(realloc(scan.buffers, room * sizeof(int64_t)));
        if (grown == nullptr) {
            scan.failed = true;
            return;
        }
        scan.buffers = grown;
        scan.bufferRoom = room;
    }
    scan.buffers[scan.bufferTotal++] = file;
}

uint32_t firstFreeStem(const DirectoryScan& scan, uint32_t from) {
    for (uint32_t n = from; n <= kTrackedStems; ++n)
        if (!scan.stemUsed[n]) return n;
    return scan.highestStem + 1 > from ? scan.highestStem + 1 : from;
}

// Moves one file of the stale trace to the stem n, when it is a regular
// file of the process's user; anything else at the name is left as it is.
void moveAside(const char* from, uint32_t processId, uint32_t stem, const char* extension) {
    if (from == nullptr || !platform::ownRegularFile(from)) return;
    if (char* to = setAsideFilePath(processId, stem, extension)) {
        platform::moveFileNoReplace(from, to);
        free(to);
    }
}

void setAsideStaleTrace(const char* livePath, uint32_t processId, const StaleLive& stale) {
    const char* directory = outputDirectory();
    if (directory == nullptr) return;
    DirectoryScan* scan = static_cast<DirectoryScan*>(calloc(1, sizeof(DirectoryScan)));
    if (scan == nullptr) return;
    formatProcessPrefix(scan->prefix, sizeof scan->prefix, processId);
    scan->prefixLength = strlen(scan->prefix);
    scan->stale = &stale;
    if (platform::listDirectory(directory, scanEntry, scan) && !scan->failed) {
        // The live file claims the stem; a name taken since the scan moves
        // it on to the next.
        uint32_t stem = firstFreeStem(*scan, 1);
        bool moved = false;
        for (int attempt = 0; attempt < 16 && !moved; ++attempt) {
            char* to = setAsideFilePath(processId, stem, "live");
            if (to == nullptr) break;
            moved = platform::moveFileNoReplace(livePath, to);
            const bool taken = !moved && errno == EEXIST;
            free(to);
            if (!moved && !taken) break;
            if (!moved) stem = firstFreeStem(*scan, stem + 1);
        }
        if (moved) {
            char* trace = processFilePath(processId, "trc");
            moveAside(trace, processId, stem, "trc");
            free(trace);
            for (size_t i = 0; i < scan->bufferTotal; ++i) {
                char extension[24];
                const int64_t file = scan->buffers[i];
                const int number = static_cast<int32_t>(static_cast<uint32_t>(file));
                if (file >> 32 != 0)
                    snprintf(extension, sizeof extension, "t%d.%d", static_cast<int>((file >> 32) - 1), number);
                else
                    snprintf(extension, sizeof extension, "%d", number);
                char* buffer = processFilePath(processId, extension);
                moveAside(buffer, processId, stem, extension);
                free(buffer);
            }
        }
    }
    free(scan->buffers);
    free(scan);
}

// A live file at the name whose writer is gone is set aside; one whose
// writer runs, or that is another user's, or anything else there, stays.
// The lock says whether the writer runs; where it cannot be had, the start
// mark tells a writer of another process given the same id.
void setAsideStaleLiveFile(const char* path, uint32_t processId) {
    if (!platform::ownRegularFile(path)) return;
    platform::FileHandle lock = platform::kNoFile;
    const platform::FileLockState state = platform::tryLockFile(path, &lock);
    if (state == platform::FileLockState::Held) return;
    const StaleLive stale = readStaleLive(path);
    if (state == platform::FileLockState::Unknown) {
        const uint64_t ours = platform::processStartMark(processId);
        if (stale.processStart == 0 || ours == 0 || stale.processStart == ours) return;
    }
    // Under its lock: a recover of the file waits for it, or it for recover.
    setAsideStaleTrace(path, processId, stale);
    platform::closeFileHandle(lock);
}

// Creates the live file under its temporary name. A file left there by an
// earlier image of this process id that died before its move is removed
// first, once its lock says no writer holds it.
bool createTemporaryLiveFile(const char* temporary, size_t size, platform::SharedFileMapping* mapping) {
    if (platform::createSharedFileMapping(temporary, size, mapping)) return true;
    if (!platform::ownRegularFile(temporary)) return false;
    platform::FileHandle lock = platform::kNoFile;
    if (platform::tryLockFile(temporary, &lock) != platform::FileLockState::Taken) return false;
    const bool removed = platform::removeFile(temporary);
    platform::closeFileHandle(lock);
    return removed && platform::createSharedFileMapping(temporary, size, mapping);
}

// A fatal fault of the process is noted in the live file from now on.
void noteFaultsIn(unsigned char* file, const STraceHeader* block, uint32_t processId) {
    const uint32_t offset = reinterpret_cast<const SLiveHeader*>(file)->noteOffset;
    if (offset == 0) return;
    const platform::FaultTarget target{reinterpret_cast<SDeathNote*>(file + offset), block, processId};
    platform::setFaultTarget(&target);
}

STraceHeader* mapLiveBlock(size_t blockSize, uint32_t processId) {
    if (__atomic_load_n(&g_live.block, __ATOMIC_ACQUIRE) != nullptr) return nullptr;  // taken
    if (blockSize > INT32_MAX) return nullptr;
    char* path = livePath(processId);
    char* temporary = processFilePath(processId, kLiveTemporaryExtension);
    platform::SharedFileMapping mapping{nullptr, 0, 0, platform::kNoFile};
    bool made = path != nullptr && temporary != nullptr;
    if (made) {
        setAsideStaleLiveFile(path, processId);
        made = createTemporaryLiveFile(temporary, liveFileSize(blockSize), &mapping);
    }
    if (made) {
        // Whole before it has its name: the header written, the block zeroed
        // and reserved, the lock held.
        writeLiveHeader(static_cast<SLiveHeader*>(mapping.address), processId, blockSize);
        if (!platform::moveFileNoReplace(temporary, path)) {
            platform::removeFile(temporary);
            platform::releaseSharedFileMapping(&mapping);
            made = false;
        }
    }
    free(temporary);
    if (!made) {
        free(path);
        return nullptr;
    }
    STraceHeader* block = reinterpret_cast<STraceHeader*>(static_cast<unsigned char*>(mapping.address) +
                                                          kLiveBlockOffset);
    g_live.mapping = mapping;
    g_live.path = path;
    __atomic_store_n(&g_live.block, block, __ATOMIC_RELEASE);
    noteFaultsIn(static_cast<unsigned char*>(mapping.address), block, processId);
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

void retireLiveFile(STraceHeader* block) {
    SLiveHeader* live = liveHeaderOf(block);
    if (live == nullptr || g_live.path == nullptr) return;
    platform::setFaultTarget(nullptr);  // a removed file tells no one of a death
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
    platform::setFaultTarget(nullptr);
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
    platform::setFaultTarget(nullptr);  // the parent's note is not the child's to write
    g_live.block = nullptr;
    platform::releaseSharedFileMapping(&g_live.mapping);
    free(g_live.path);
    g_live.path = nullptr;
}

}  // namespace zelk
