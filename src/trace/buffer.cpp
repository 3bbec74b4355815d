// The record buffer, the buffer and trace files, and reading them back.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lock/lock.h"
#include "platform/platform.h"
#include "trace/access.h"
#include "trace/block.h"
#include "trace/file_writes.h"
#include "trace/paths.h"
#include "trace/stream_buffers.h"
#include "trace/streams.h"
#include "trace/trace.h"

using namespace zelk;

namespace {

// Bytes copied per write when the control region is snapshot into a file.
constexpr int32_t kCopyChunk = 4096;

// Other threads change the routine table, the token area, the thread table
// and the counters under their own locks while the control region is
// written, so it is copied with relaxed loads: word by word where the block
// is word-aligned, byte by byte elsewhere. The file is not a consistent
// snapshot of those parts. Writes bytes [begin, end) of the block at the
// same offset of the file (a stream just opened is at 0 and is not asked to
// seek there); false when any of it failed.
bool writeControlBytes(FILE* file, const STraceHeader* h, int64_t begin, int64_t end) {
    alignas(4) unsigned char chunk[kCopyChunk];
    const unsigned char* source = reinterpret_cast<const unsigned char*>(h);
    if (begin >= end) return true;
    if (begin != 0 && fseek(file, static_cast<long>(begin), SEEK_SET) != 0) return false;
    // 64-bit: the region may end within the last chunk below 2^31.
    for (int64_t offset = begin; offset < end; offset += kCopyChunk) {
        const int32_t length = static_cast<int32_t>(end - offset < kCopyChunk ? end - offset : kCopyChunk);
        int32_t i = 0;
        for (; i < length && (offset + i) % 4 != 0; ++i) chunk[i] = loadRelaxed(source + offset + i);
        for (; i + 4 <= length; i += 4) {
            uint32_t word = loadRelaxed(reinterpret_cast<const uint32_t*>(source + offset + i));
            memcpy(chunk + i, &word, 4);
        }
        for (; i < length; ++i) chunk[i] = loadRelaxed(source + offset + i);
        if (fwrite(chunk, 1, static_cast<size_t>(length), file) != static_cast<size_t>(length)) return false;
    }
    return true;
}

// ---- What the trace file holds ---------------------------------------------------
// Every buffer change rewrites the trace file. Between two of them only the
// header, the routine entries registered and the tokens added since can have
// changed; the rest of the region is written once. What the file holds is
// known only after a write of the same trace to the same path that went
// through whole. Anything else (another trace or a new trace at the same
// address, a new path, a failed write, a file missing or of another size)
// writes the region whole again.

struct TraceFileContents {
    const STraceHeader* block;  // null: nothing known
    const char* path;           // traceFilePath() of that write
    int32_t routineCount;       // the file holds the entries below it
    int32_t tokenNext;          // and the token bytes below it
};
TraceFileContents g_traceFile = {nullptr, nullptr, 0, 0};
// g_traceFile belongs to the writer that took this byte (1 is free). Two
// traces of one process writing at once is rare: the one that finds it taken
// writes whole and leaves what is known marked stale.
unsigned char g_traceFileFree = 1;
int g_traceFileStale = 0;

bool claimTraceFileContents() {
    if (__atomic_exchange_n(&g_traceFileFree, 0, __ATOMIC_ACQUIRE) != 1) return false;
    if (__atomic_exchange_n(&g_traceFileStale, 0, __ATOMIC_ACQ_REL) != 0) g_traceFile = {nullptr, nullptr, 0, 0};
    return true;
}

void releaseTraceFileContents() { __atomic_store_n(&g_traceFileFree, 1, __ATOMIC_RELEASE); }

// The header, then what was added to the routine table and the token area
// since the file's last write.
bool writeControlChanges(FILE* file, const STraceHeader* h, const TraceFileContents& known,
                         int32_t routineCount, int32_t tokenNext) {
    const int64_t routinesFrom = kHeaderSize + int64_t{kRoutineEntrySize} * known.routineCount;
    const int64_t routinesTo = kHeaderSize + int64_t{kRoutineEntrySize} * routineCount;
    return writeControlBytes(file, h, 0, kHeaderSize) &&
           writeControlBytes(file, h, routinesFrom, routinesTo) &&
           writeControlBytes(file, h, known.tokenNext, tokenNext);
}

// Every buffer change rewrites the trace file with the same size. Overwriting
// it in place costs a fraction of truncating and writing it anew on common
// file systems; a missing file, or one of another size, is written anew.
// *inPlace tells which it was.
FILE* openTraceFileForWrite(const char* path, int64_t fileSize, bool* inPlace) {
    *inPlace = false;
    if (FILE* file = platform::openFile(path, platform::FileMode::UpdateBinary)) {
        if (fileLength(file) == fileSize) {
            *inPlace = true;
            return file;
        }
        fclose(file);
    }
    return platform::openFile(path, platform::FileMode::WriteBinary);
}

// The buffer follows the token area, whose size need not be a multiple of 4,
// so the buffer's header may lie unaligned: its fields go through memcpy.
enum class BufferField : size_t {
    Sequence = offsetof(STraceBuffer, sequence),
    Size = offsetof(STraceBuffer, size),
    FirstRecord = offsetof(STraceBuffer, firstRecord),
    RecordCount = offsetof(STraceBuffer, recordCount),
    Used = offsetof(STraceBuffer, used),
};

int32_t get(const STraceBuffer* buffer, BufferField field) {
    return loadLE32(reinterpret_cast<const unsigned char*>(buffer) + static_cast<size_t>(field));
}

void set(STraceBuffer* buffer, BufferField field, int32_t value) {
    storeLE32(reinterpret_cast<unsigned char*>(buffer) + static_cast<size_t>(field), value);
}

// Stores `used` with release order. The buffer's header lies unaligned
// when the token area's size is not a multiple of 4; a fence then orders the
// record's bytes before the plain store.
void publishUsed(STraceBuffer* buffer, int32_t used) {
    unsigned char* field = reinterpret_cast<unsigned char*>(buffer) + offsetof(STraceBuffer, used);
    if (reinterpret_cast<uintptr_t>(field) % alignof(int32_t) == 0) {
        storeRelease(reinterpret_cast<int32_t*>(field), used);
    } else {
        __atomic_thread_fence(__ATOMIC_RELEASE);
        storeLE32(field, used);
    }
}

// The next record or buffer number. A long trace passes 2^31 of them: the
// numbers go on modulo 2^32, as the files' 32-bit fields (and their readers)
// take them, instead of overflowing.
int32_t nextNumber(int32_t number) { return static_cast<int32_t>(static_cast<uint32_t>(number) + 1u); }

STraceBuffer* bufferOf(STraceHeader* h) {
    unsigned char* base = reinterpret_cast<unsigned char*>(h);
    return reinterpret_cast<STraceBuffer*>(base + h->bufferOffset +
                                           int64_t{loadRelaxed(&h->bufferIndex)} * h->bufferSize);
}

void beginBuffer(STraceHeader* h) {
    STraceBuffer* buffer = bufferOf(h);
    set(buffer, BufferField::Sequence, h->bufferCount);
    set(buffer, BufferField::Size, h->bufferSize);
    set(buffer, BufferField::FirstRecord, h->recordCount);
    set(buffer, BufferField::RecordCount, 0);
    set(buffer, BufferField::Used, kBufferHeaderSize);
}

}  // namespace

// A per-thread trace has no one buffer: null.
STraceBuffer* CZelkTrace::traceBuffer() {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    return h != nullptr && !isStreamsTrace(h) ? bufferOf(h) : nullptr;
}

void CZelkTrace::initBuffer() {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    if (h == nullptr) return;
    if (isStreamsTrace(h))
        beginStreams(h);
    else
        beginBuffer(h);
}

namespace {

int g_fileWriteFailed = 0;

void noteFileWrite(bool succeeded) {
    if (!succeeded) __atomic_store_n(&g_fileWriteFailed, 1, __ATOMIC_RELAXED);
}

}  // namespace

void zelk::resetFileWriteFailures() { __atomic_store_n(&g_fileWriteFailed, 0, __ATOMIC_RELAXED); }

bool zelk::fileWritesFailed() { return __atomic_load_n(&g_fileWriteFailed, __ATOMIC_RELAXED) != 0; }

namespace {

// KEP: with buffer file `sequence` written, the one `keep` numbers before it
// leaves the ring. Only a regular file of this process's user goes, never
// through a link: the name may have been planted. Numbers run modulo 2^32
// as the sequence does.
void dropOldBufferFile(const STraceHeader* h, int32_t sequence) {
    const uint32_t keep = static_cast<uint32_t>(h->reserved);
    if (h->reserved <= 0 || static_cast<uint32_t>(sequence) < keep) return;
    const char* path = bufferFilePath(h->processId, static_cast<int32_t>(static_cast<uint32_t>(sequence) - keep));
    if (path != nullptr && platform::ownRegularFile(path)) platform::removeFile(path);
}

void writeBufferFile(STraceHeader* h) {
    STraceBuffer* buffer = bufferOf(h);
    const int32_t sequence = get(buffer, BufferField::Sequence);
    const char* path = bufferFilePath(h->processId, sequence);
    if (path == nullptr) return;
    FILE* file = platform::openFile(path, platform::FileMode::WriteBinary);
    if (file == nullptr) {
        noteFileWrite(false);
        dropOldBufferFile(h, sequence);  // the bound holds on a full disk too
        return;
    }
    const size_t size = static_cast<size_t>(h->bufferSize);
    const bool whole = fwrite(buffer, 1, size, file) == size;
    noteFileWrite(fclose(file) == 0 && whole);
    dropOldBufferFile(h, sequence);
}

void writeTraceFile(STraceHeader* h) {
    const char* path = traceFilePath(h->processId);
    if (path == nullptr) return;
    const bool owner = claimTraceFileContents();
    // The counts first: the entries and tokens below them are complete.
    const int32_t routineCount = loadAcquire(&h->routineCount);
    const int32_t tokenNext = loadAcquire(&h->tokenNext);
    bool inPlace = false;
    // A per-thread trace's file carries the stream table after the region.
    const bool streams = isStreamsTrace(h);
    const int64_t fileSize = int64_t{h->traceSize} + (streams ? kStreamTableSize : 0);
    FILE* file = openTraceFileForWrite(path, fileSize, &inPlace);
    bool written = false;
    if (file != nullptr) {
        const TraceFileContents known = g_traceFile;
        const bool changesOnly = owner && inPlace && known.block == h && known.path == path &&
                                 known.routineCount <= routineCount && known.tokenNext <= tokenNext;
        written = changesOnly ? writeControlChanges(file, h, known, routineCount, tokenNext)
                              : writeControlBytes(file, h, 0, h->traceSize);
        if (streams) written = writeControlBytes(file, h, h->traceSize, fileSize) && written;
        written = fclose(file) == 0 && written;
    }
    noteFileWrite(written);
    if (owner) {
        g_traceFile = written ? TraceFileContents{h, path, routineCount, tokenNext}
                              : TraceFileContents{nullptr, nullptr, 0, 0};
        releaseTraceFileContents();
    } else {
        forgetTraceFileContents();
    }
}

// Whether the trace stopped recording while this thread was on its way to
// or inside a buffer change. The end clears `active` before it waits for
// the buffer lock, so a thread it gave up on finds it cleared when it goes
// on. (A clear clears it too while it waits for the lock, and then begins
// the buffer anew itself.)
bool stoppedRecording(const STraceHeader* h) { return loadRelaxed(&h->active) == 0; }

// Under the buffer lock, with the buffer full: writes its files and begins
// the next one. A trace that stopped recording meanwhile gets nothing more
// from this thread: the end that gave up on it has left the files and the
// live file as they are for good, and a later trace may own the paths. A
// file write under way when the end gave up is finished first. False when
// the record is to be dropped.
bool changeBuffer(STraceHeader* h, STraceBuffer* buffer) {
    if (stoppedRecording(h)) return false;
    SLiveHeader* live = liveHeaderOf(h);
    beginLiveChange(live, kLiveWritingFiles, get(buffer, BufferField::Sequence));
    writeBufferFile(h);
    if (stoppedRecording(h)) return false;
    writeTraceFile(h);
    if (stoppedRecording(h)) return false;
    stepLiveChange(live, kLiveBeginningBuffer);
    beginBuffer(h);
    h->bufferCount = nextNumber(h->bufferCount);
    endLiveChange(live);
    return true;
}

}  // namespace

// ---- Per-thread streams ------------------------------------------------------------
// Each slot's records go to its own stream buffer under its own lock, in a
// cache line of its own (trace/streams.h): threads of different slots share
// no line they write per record. A stream buffer change writes the
// stream's file under the stream's lock, and takes the buffer lock after it
// for the paths, the trace file and the next buffer.

namespace {

SStreamEntry* streamEntryOf(STraceHeader* h, int slot) {
    return reinterpret_cast<SStreamEntry*>(reinterpret_cast<unsigned char*>(h) + streamEntryOffset(h, slot));
}

STraceBuffer* streamBufferOf(STraceHeader* h, int slot) {
    return reinterpret_cast<STraceBuffer*>(reinterpret_cast<unsigned char*>(h) + streamBufferOffset(h, slot));
}

int64_t roundUpToLine(int64_t bytes) { return (bytes + kStreamAlign - 1) / kStreamAlign * kStreamAlign; }

// The stream's next buffer begun: numbered by the buffers begun before it,
// its first record the stream's next.
void beginStreamBuffer(STraceHeader* h, int slot) {
    SStreamEntry* entry = streamEntryOf(h, slot);
    STraceBuffer* buffer = streamBufferOf(h, slot);
    set(buffer, BufferField::Sequence, entry->bufferCount);
    set(buffer, BufferField::Size, h->bufferSize);
    set(buffer, BufferField::FirstRecord, entry->recordCount);
    set(buffer, BufferField::RecordCount, 0);
    publishUsed(buffer, kBufferHeaderSize);
    storeRelaxed(&entry->bufferCount, nextNumber(entry->bufferCount));
}

// The per-stream generation bracket (live.h's protocol, per stream).
void beginStreamChange(SStreamEntry* entry, uint32_t change, int32_t sequence) {
    storeRelaxed(&entry->change, change);
    storeRelaxed(&entry->changeSequence, sequence);
    storeRelaxed(&entry->generation, loadRelaxed(&entry->generation) | 1u);
    __atomic_thread_fence(__ATOMIC_RELEASE);  // odd before any change below
}

void stepStreamChange(SStreamEntry* entry, uint32_t change) {
    storeRelaxed(&entry->change, change);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

void endStreamChange(SStreamEntry* entry) {
    storeRelaxed(&entry->change, kLiveNoChange);
    storeRelease(&entry->generation, loadRelaxed(&entry->generation) + 1u);
}

bool streamHoldsRecords(STraceHeader* h, int slot) {
    const SStreamEntry* entry = streamEntryOf(h, slot);
    return loadRelaxed(&entry->recordCount) != 0 || static_cast<uint32_t>(loadRelaxed(&entry->bufferCount)) > 1u;
}

// The header's informative sums over the streams, and the clock's rate as
// measured by now, before a write of the trace file. The rate is written
// into every entry alike, only on these slow paths.
void refreshStreamSums(STraceHeader* h) {
    uint32_t buffers = 0;
    uint32_t records = 0;
    for (int slot = 0; slot < kThreadSlots; ++slot) {
        const SStreamEntry* entry = streamEntryOf(h, slot);
        buffers += static_cast<uint32_t>(loadRelaxed(&entry->bufferCount));
        records += static_cast<uint32_t>(loadRelaxed(&entry->recordCount));
    }
    h->bufferCount = static_cast<int32_t>(buffers);
    h->recordCount = static_cast<int32_t>(records);
    // Only a rate that moved by more than 1/1024 is written: the lines are
    // the recording threads' own.
    const uint64_t perMs = platform::orderClockTicksPerMs();
    const uint64_t known = loadRelaxed(&streamEntryOf(h, 0)->ticksPerMs);
    if (perMs == 0 || (perMs > known ? perMs - known : known - perMs) <= known / 1024) return;
    for (int slot = 0; slot < kThreadSlots; ++slot) storeRelaxed(&streamEntryOf(h, slot)->ticksPerMs, perMs);
}

// KEP per stream: with file `sequence` of the stream written, the one
// `keep` numbers before it goes (the rules of dropOldBufferFile). Its path,
// or null when every file is kept or there is no directory.
const char* oldStreamFilePath(const STraceHeader* h, int slot, int32_t sequence) {
    const uint32_t keep = static_cast<uint32_t>(h->reserved);
    if (h->reserved <= 0 || static_cast<uint32_t>(sequence) < keep) return nullptr;
    return streamFilePath(h->processId, slot, static_cast<int32_t>(static_cast<uint32_t>(sequence) - keep));
}

void dropStreamFile(const char* path) {
    if (path != nullptr && path[0] != '\0' && platform::ownRegularFile(path)) platform::removeFile(path);
}

// The whole stream buffer into the file at path; then the file KEP lets go.
void writeStreamFileAt(STraceHeader* h, int slot, const char* path, const char* oldPath) {
    if (path == nullptr || path[0] == '\0') return;
    FILE* file = platform::openFile(path, platform::FileMode::WriteBinary);
    if (file == nullptr) {
        noteFileWrite(false);
        dropStreamFile(oldPath);  // the bound holds on a full disk too
        return;
    }
    const size_t size = static_cast<size_t>(h->bufferSize);
    const bool whole = fwrite(streamBufferOf(h, slot), 1, size, file) == size;
    noteFileWrite(fclose(file) == 0 && whole);
    dropStreamFile(oldPath);
}

// Under the buffer lock: the two paths share the buffer path's memory, so
// the old one is built after the write.
void writeStreamFile(STraceHeader* h, int slot) {
    const int32_t sequence = get(streamBufferOf(h, slot), BufferField::Sequence);
    writeStreamFileAt(h, slot, streamFilePath(h->processId, slot, sequence), nullptr);
    dropStreamFile(oldStreamFilePath(h, slot, sequence));
}

// Room for the two paths a stream buffer change copies out of the buffer
// lock's keeping; a longer path is written under the lock.
constexpr size_t kStreamPathRoom = 1024;

bool copyPath(char* to, const char* path) {
    if (path == nullptr) {
        to[0] = '\0';
        return true;
    }
    const size_t length = strlen(path);
    if (length >= kStreamPathRoom) return false;
    memcpy(to, path, length + 1);
    return true;
}

// Under the stream's lock, with its buffer full: its file, then under the
// buffer lock the trace file and the next buffer. The stream's lock keeps
// its buffer still, so its file is written without the buffer lock, beside
// other streams' files; only its paths are taken under it. As
// changeBuffer: a trace that stopped recording gets nothing more from this
// thread. False when the record is to be dropped.
bool changeStream(STraceHeader* h, int slot, SStreamEntry* entry) {
    if (stoppedRecording(h)) return false;
    const int32_t sequence = get(streamBufferOf(h, slot), BufferField::Sequence);
    char path[kStreamPathRoom];
    char oldPath[kStreamPathRoom];
    noteLockTaken(LockRank::Buffer);
    enterSpinningFirst(&h->bufferLock);
    if (stoppedRecording(h)) {
        releaseLock(&h->bufferLock);
        noteLockReleased(LockRank::Buffer);
        return false;
    }
    beginStreamChange(entry, kLiveWritingFiles, sequence);
    const bool copied = copyPath(path, streamFilePath(h->processId, slot, sequence)) &&
                        copyPath(oldPath, oldStreamFilePath(h, slot, sequence));
    bool traceFileTurn = true;
    if (copied) {
        releaseLock(&h->bufferLock);
        noteLockReleased(LockRank::Buffer);
        writeStreamFileAt(h, slot, path, oldPath);
        // The trace file only when no other stream is writing it: that one,
        // the next change or the end writes this stream's counts. Waiting for
        // it would hold this thread's records up behind other streams' file
        // writes, which is what the streams are for not to do.
        traceFileTurn = tryEnterFor(&h->bufferLock, 0);
        if (traceFileTurn) noteLockTaken(LockRank::Buffer);
    } else {
        writeStreamFile(h, slot);
    }
    bool changed = false;
    if (!stoppedRecording(h)) {
        if (traceFileTurn) {
            refreshStreamSums(h);
            writeTraceFile(h);
        }
        if (!stoppedRecording(h)) {
            stepStreamChange(entry, kLiveBeginningBuffer);
            beginStreamBuffer(h, slot);
            endStreamChange(entry);
            changed = true;
        }
    }
    if (traceFileTurn) {
        releaseLock(&h->bufferLock);
        noteLockReleased(LockRank::Buffer);
    }
    return changed;
}

}  // namespace

bool zelk::fitStreamSizes(int32_t* tokenAreaSize, int32_t* traceSize, int32_t* bufferSize) {
    const int64_t trace = roundUpToLine(*traceSize);
    const int64_t buffer = roundUpToLine(*bufferSize);
    if (streamBlockSize(trace, buffer) > INT32_MAX - int64_t{kLiveBlockOffset}) return false;
    *tokenAreaSize += static_cast<int32_t>(trace - *traceSize);
    *traceSize = static_cast<int32_t>(trace);
    *bufferSize = static_cast<int32_t>(buffer);
    return true;
}

void zelk::beginStreams(STraceHeader* h) {
    const uint64_t origin = platform::orderClockNow();
    const uint32_t originMs = platform::nowMsAt(origin);
    const uint32_t clock = static_cast<uint32_t>(platform::orderClockKind());
    for (int slot = 0; slot < kThreadSlots; ++slot) {
        SStreamEntry* entry = streamEntryOf(h, slot);
        exsInit(&entry->lock);
        entry->bufferCount = 0;
        entry->recordCount = 0;
        entry->origin = origin;
        entry->originMs = originMs;
        entry->clock = clock;
        beginStreamBuffer(h, slot);
    }
    refreshStreamSums(h);
}

void zelk::writeStreamRecord(STraceHeader* h, STraceRecord* record, int32_t size) {
    int slot = record->threadNo;
    if (slot < 0 || slot >= kThreadSlots) slot = kThreadSlots - 1;
    SStreamEntry* entry = streamEntryOf(h, slot);
    // Larger than a stream buffer's record area: dropped (bufferSize never
    // changes while the trace lives); the log still gets its time.
    const int64_t entrySize = int64_t{kStreamTimeSize} + size;
    if (entrySize > h->bufferSize - kBufferHeaderSize) {
        record->timestamp = platform::nowMs();
        return;
    }
    noteLockTaken(LockRank::Stream);
    exsEnter(&entry->lock);
    STraceBuffer* buffer = streamBufferOf(h, slot);
    if (entrySize > h->bufferSize - get(buffer, BufferField::Used) && !changeStream(h, slot, entry)) {
        record->timestamp = platform::nowMs();
        releaseLock(&entry->lock);
        noteLockReleased(LockRank::Stream);
        return;
    }
    // Read under the lock: the shared last slot's records are in the
    // order of their times. The record's millisecond (which the log reads
    // from the caller's record too) comes from the same reading.
    uint32_t ms = 0;
    const uint64_t time = platform::orderClockNowMs(&ms);
    const int32_t used = get(buffer, BufferField::Used);
    unsigned char* at = reinterpret_cast<unsigned char*>(buffer) + used;
    memcpy(at, &time, sizeof time);
    // The millisecond goes into the copy, and then into the caller's record
    // for the log: a store into the record just before the copy reads it
    // would hold the copy's wide loads up until it is written.
    memcpy(at + kStreamTimeSize, record, static_cast<size_t>(size));
    memcpy(at + kStreamTimeSize + offsetof(STraceRecord, timestamp), &ms, sizeof ms);
    record->timestamp = ms;
    set(buffer, BufferField::RecordCount, get(buffer, BufferField::RecordCount) + 1);
    storeRelaxed(&entry->recordCount, nextNumber(entry->recordCount));
    storeRelaxed(&entry->lastTime, time);
    // Last: a reader of the live file takes the bytes below `used` as whole
    // entries.
    publishUsed(buffer, used + static_cast<int32_t>(entrySize));
    releaseLock(&entry->lock);
    noteLockReleased(LockRank::Stream);
}

bool zelk::lockStreams(STraceHeader* h, bool bounded) {
    for (int slot = 0; slot < kThreadSlots; ++slot) {
        unsigned char* lock = &streamEntryOf(h, slot)->lock;
        if (!bounded) {
            exsEnter(lock);
        } else if (!tryEnterFor(lock, kBoundedLockWaitMs)) {
            while (slot-- > 0) exsExit(&streamEntryOf(h, slot)->lock);
            return false;
        }
    }
    return true;
}

void zelk::unlockStreams(STraceHeader* h) {
    for (int slot = 0; slot < kThreadSlots; ++slot) exsExit(&streamEntryOf(h, slot)->lock);
}

void zelk::writeStreamFiles(STraceHeader* h) {
    for (int slot = 0; slot < kThreadSlots; ++slot)
        if (streamHoldsRecords(h, slot)) writeStreamFile(h, slot);
}

void zelk::markStreamsEnding(STraceHeader* h) {
    for (int slot = 0; slot < kThreadSlots; ++slot) {
        SStreamEntry* entry = streamEntryOf(h, slot);
        beginStreamChange(entry, kLiveWritingFiles, get(streamBufferOf(h, slot), BufferField::Sequence));
    }
    refreshStreamSums(h);
}

void zelk::clearStreams(STraceHeader* h, bool dropKept) {
    const uint32_t keep = static_cast<uint32_t>(h->reserved);
    for (int slot = 0; slot < kThreadSlots; ++slot) {
        SStreamEntry* entry = streamEntryOf(h, slot);
        beginStreamChange(entry, kLiveClearing, 0);
        // KEP: the numbering starts again, so the kept files of the old one
        // go (the one recording now's too, should a write have left it).
        if (dropKept && h->reserved > 0 && streamHoldsRecords(h, slot)) {
            const uint32_t count = static_cast<uint32_t>(entry->bufferCount);
            for (uint32_t k = count > keep ? count - keep - 1 : 0; k < count; ++k) {
                const char* path = streamFilePath(h->processId, slot, static_cast<int32_t>(k));
                if (path != nullptr && platform::ownRegularFile(path)) platform::removeFile(path);
            }
        }
        storeRelaxed(&entry->bufferCount, 0);
        storeRelaxed(&entry->recordCount, 0);
        storeRelaxed(&entry->lastTime, 0);
        beginStreamBuffer(h, slot);
    }
    refreshStreamSums(h);
    for (int slot = 0; slot < kThreadSlots; ++slot) endStreamChange(streamEntryOf(h, slot));
}

void CZelkTrace::writeBuffer() {
    if (!zelk::TraceInternals::binaryEnabled(*this)) return;
    STraceHeader* h = zelk::TraceInternals::block(*this);
    if (h == nullptr) return;
    if (isStreamsTrace(h))
        writeStreamFiles(h);
    else
        writeBufferFile(h);
}

void CZelkTrace::writeTrace() {
    if (!zelk::TraceInternals::binaryEnabled(*this)) return;
    if (STraceHeader* h = zelk::TraceInternals::block(*this)) writeTraceFile(h);
}

void CZelkTrace::writeRecord(STraceRecord* record) {
    if (!zelk::TraceInternals::binaryEnabled(*this) || record == nullptr) return;
    STraceHeader* h = zelk::TraceInternals::block(*this);
    if (h == nullptr) return;
    const int32_t size = record->size;
    if (size < kRecordHeaderSize) return;
    if (loadRelaxed(&h->bufferIndex) == kStreamsMark) {
        writeStreamRecord(h, record, size);
        return;
    }

    // The lock first, then the header fields beside it: the line then comes
    // to this processor once, for writing, rather than once to be read and
    // again to take the lock.
    noteLockTaken(LockRank::Buffer);
    exsEnter(&h->bufferLock);
    // Larger than the record area: dropped (bufferSize never changes while
    // the trace lives).
    if (size > h->bufferSize - kBufferHeaderSize) {
        releaseLock(&h->bufferLock);
        noteLockReleased(LockRank::Buffer);
        return;
    }
    // The block this thread locked, not the object's: the end may have
    // given up on the thread and let the object go on without it.
    STraceBuffer* buffer = bufferOf(h);
    if (size > h->bufferSize - get(buffer, BufferField::Used) &&  // cannot overflow: used <= size
        !changeBuffer(h, buffer)) {
        releaseLock(&h->bufferLock);
        noteLockReleased(LockRank::Buffer);
        return;
    }
    const int32_t used = get(buffer, BufferField::Used);
    memcpy(reinterpret_cast<unsigned char*>(buffer) + used, record, static_cast<size_t>(size));
    set(buffer, BufferField::RecordCount, get(buffer, BufferField::RecordCount) + 1);
    // Last: a reader of the live file takes the bytes below `used` as whole
    // records.
    publishUsed(buffer, used + size);
    h->recordCount = nextNumber(h->recordCount);
    releaseLock(&h->bufferLock);
    noteLockReleased(LockRank::Buffer);
}

void zelk::forgetTraceFileContents() { __atomic_store_n(&g_traceFileStale, 1, __ATOMIC_RELEASE); }

bool zelk::loadTraceBlock(CZelkTrace& trace, ByteSource& source) {
    STraceHeader* h = loadControlRegion(source);
    if (h == nullptr) return false;
    exsInit(&h->counterLock);
    exsInit(&h->routineLock);
    exsInit(&h->threadLock);
    exsInit(&h->tokenLock);
    exsInit(&h->bufferLock);
    zelk::TraceInternals::setBlock(trace, h);
    return true;
}

bool CZelkTrace::readTrace(const char* fileName) {
    if (fileName == nullptr) return false;
    FILE* file = platform::openFile(fileName, platform::FileMode::ReadBinary);
    if (file == nullptr) return false;
    StreamSource source(file);
    const bool loaded = loadTraceBlock(*this, source);
    fclose(file);
    return loaded;
}

bool CZelkTrace::readBuffer(const char* traceFileName, STraceBuffer* buffer, int number) {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    if (traceFileName == nullptr || buffer == nullptr || h == nullptr) return false;
    const size_t length = strlen(traceFileName);
    if (length < kMinTraceNameLength || length > kMaxTraceNameLength) return false;
    char name[kTraceNameArea];
    const size_t base = length - kReplacedSuffixLength;
    memcpy(name, traceFileName, base);
    snprintf(name + base, sizeof name - base, "%d", number);
    FILE* file = platform::openFile(name, platform::FileMode::ReadBinary);
    if (file == nullptr) return false;
    const size_t wanted = static_cast<size_t>(h->bufferSize);
    const bool whole = readFully(buffer, 1, wanted, file) == wanted;
    fclose(file);
    return whole;
}
