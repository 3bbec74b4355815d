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
FILE* openTraceFileForWrite(const char* path, int32_t traceSize, bool* inPlace) {
    *inPlace = false;
    if (FILE* file = platform::openFile(path, platform::FileMode::UpdateBinary)) {
        if (fileLength(file) == traceSize) {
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

STraceBuffer* CZelkTrace::traceBuffer() {
    STraceHeader* h = zelk::TraceInternals::block(*this);
    return h != nullptr ? bufferOf(h) : nullptr;
}

void CZelkTrace::initBuffer() {
    if (STraceHeader* h = zelk::TraceInternals::block(*this)) beginBuffer(h);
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
    FILE* file = openTraceFileForWrite(path, h->traceSize, &inPlace);
    bool written = false;
    if (file != nullptr) {
        const TraceFileContents known = g_traceFile;
        const bool changesOnly = owner && inPlace && known.block == h && known.path == path &&
                                 known.routineCount <= routineCount && known.tokenNext <= tokenNext;
        written = changesOnly ? writeControlChanges(file, h, known, routineCount, tokenNext)
                              : writeControlBytes(file, h, 0, h->traceSize);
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

void CZelkTrace::writeBuffer() {
    if (!zelk::TraceInternals::binaryEnabled(*this)) return;
    if (STraceHeader* h = zelk::TraceInternals::block(*this)) writeBufferFile(h);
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
