// The live file's reader: copy, check, finish.
#include "format/live_image.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"
#include "format/live_snapshot.h"
#include "format/source.h"
#include "format/streams_merge.h"
#include "trace/layout.h"

namespace zelk {

namespace {

// A writer that runs may be changing its buffer while the file is read:
// wait for an even generation, then read, up to this many times, until one
// copy falls between changes.
constexpr int kReadAttempts = 8;

// Bytes of the live file beyond which the copy is not attempted: the block's
// size field is 32-bit, and a block needs its header page before it.
constexpr int64_t kLargestLiveFile = int64_t{kLiveBlockOffset} + INT32_MAX;

// The buffer is read this much at a time, as far as whole records go.
constexpr int32_t kBufferChunk = 64 * 1024;

int32_t field32(const unsigned char* p) { return loadLE32(p); }
void setField32(unsigned char* p, int32_t v) { storeLE32(p, v); }

int32_t plusOne(int32_t number) { return static_cast<int32_t>(static_cast<uint32_t>(number) + 1u); }

bool allZero(const void* bytes, size_t count) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

}  // namespace

LiveImage::~LiveImage() { free(block_); }

bool LiveImage::fail(LiveImageStatus status, const char* reason) {
    status_ = status;
    reason_ = reason;
    return false;
}

bool LiveImage::read(const char* path) {
    free(block_);
    block_ = nullptr;
    errnoValue_ = 0;
    fileBytes_ = -1;
    unfinished_ = false;
    errno = 0;
    FILE* file = path != nullptr ? platform::openFile(path, platform::FileMode::ReadBinary) : nullptr;
    if (file == nullptr) {
        errnoValue_ = errno;
        return fail(LiveImageStatus::CannotOpen);
    }
    LiveFileBytes source(file);
    const bool usable = take(source);
    fclose(file);
    return usable;
}

bool LiveImage::readBytes(const unsigned char* bytes, size_t length) {
    free(block_);
    block_ = nullptr;
    errnoValue_ = 0;
    fileBytes_ = -1;
    unfinished_ = false;
    LiveHeldBytes source(bytes, bytes != nullptr ? length : 0);
    return take(source);
}

// A read that did not go through: the file shrank under the reader, or the
// system failed it.
bool LiveImage::sourceFailed(LiveBytes& source) {
    if (errno != 0) {
        errnoValue_ = errno;
        return fail(LiveImageStatus::ReadError);
    }
    fileBytes_ = source.length();
    return fail(LiveImageStatus::Truncated);
}

// The live header and the control region's header, checked against the
// file's length and each other; nothing is allocated.
bool LiveImage::readHeaders(LiveBytes& source, STraceHeader* control) {
    if (fileBytes_ < static_cast<int64_t>(sizeof(SLiveHeader))) {
        unfinished_ = true;
        return fail(LiveImageStatus::NotLive, "too short");
    }
    if (!source.readAt(0, &header_, sizeof header_)) return sourceFailed(source);
    if (allZero(&header_, sizeof header_)) {
        unfinished_ = true;
        return fail(LiveImageStatus::NotLive, "its header is all zeros");
    }
    switch (liveHeaderFault(header_)) {
        case LiveHeaderFault::None:
            break;
        case LiveHeaderFault::NoMagic:
            return fail(LiveImageStatus::NotLive, "it does not start with ZELKLIVE");
        case LiveHeaderFault::Version:
            return fail(LiveImageStatus::NotLive, "its version is not 1");
        case LiveHeaderFault::BlockOffset:
            return fail(LiveImageStatus::NotLive, "its block does not start at byte 4096");
        case LiveHeaderFault::BlockTooSmall:
            return fail(LiveImageStatus::NotLive, "its block is too small for a trace");
    }
    if (fileBytes_ > kLargestLiveFile) return fail(LiveImageStatus::TooLarge);
    if (fileBytes_ < int64_t{kLiveBlockOffset} + header_.blockSize) return fail(LiveImageStatus::Truncated);
    if (!source.readAt(kLiveBlockOffset, control, sizeof *control)) return sourceFailed(source);
    return checkControl(*control);
}

// The block's parts that hold data, into block_ (zero elsewhere): the
// control header, the routine entries and tokens in use, the buffer's
// header and its whole records below `used`.
bool LiveImage::copyBlock(LiveBytes& source, const STraceHeader& control) {
    const int64_t base = kLiveBlockOffset;
    memcpy(block_, &control, sizeof control);
    int32_t routines = control.routineCount;
    if (routines < 0) routines = 0;
    if (routines > control.routineCapacity) routines = control.routineCapacity;
    if (!source.readAt(base + kHeaderSize, block_ + kHeaderSize, size_t{kRoutineEntrySize} * routines))
        return sourceFailed(source);
    const int32_t tokenStart = kHeaderSize + kRoutineEntrySize * control.routineCapacity;
    if (!source.readAt(base + tokenStart, block_ + tokenStart, static_cast<size_t>(control.tokenNext - tokenStart)))
        return sourceFailed(source);

    if (isStreamsTrace(&control)) return copyStreams(source, control, routines);
    unsigned char* buffer = block_ + control.traceSize;
    int32_t have = 0;
    if (!copyWholeRecords(source, base + control.traceSize, buffer, control.bufferSize, 0, &have))
        return sourceFailed(source);
    readTo_ = RegionEnds{routines, control.tokenNext, have};
    return true;
}

// One buffer's header and whole records below its `used` (each record
// after a fine time of timeSize bytes), into `buffer`: *have is how far
// it read. False when the source failed.
bool LiveImage::copyWholeRecords(LiveBytes& source, int64_t bufferAt, unsigned char* buffer, int32_t bufferSize,
                                 int32_t timeSize, int32_t* have) {
    *have = 0;
    if (!source.readAt(bufferAt, buffer, kBufferHeaderSize)) return false;
    *have = kBufferHeaderSize;
    int32_t used = field32(buffer + offsetof(STraceBuffer, used));
    if (used > bufferSize) used = bufferSize;
    if (used < kBufferHeaderSize) used = kBufferHeaderSize;  // nothing to read, and no overflow below
    // Whole records only: the bytes after the first that is not one are
    // never looked at. They come a chunk at a time, never past `used`.
    auto haveTo = [&](int32_t end) {
        if (end <= *have) return true;
        int32_t want = used - *have > kBufferChunk ? *have + kBufferChunk : used;
        if (want < end) want = end;
        if (!source.readAt(bufferAt + *have, buffer + *have, static_cast<size_t>(want - *have))) return false;
        *have = want;
        return true;
    };
    int32_t offset = kBufferHeaderSize;
    while (used - offset >= timeSize + kRecordHeaderSize) {
        const int32_t record = offset + timeSize;
        if (!haveTo(record + kRecordHeaderSize)) return false;
        const int32_t size = field32(buffer + record + offsetof(STraceRecord, size));
        if (size < kRecordHeaderSize || size > used - record) break;
        if (!haveTo(record + size)) return false;
        RecordParts parts;
        if (!splitRecord(buffer + record, size, &parts)) break;
        offset = record + size;
    }
    return true;
}

// A per-thread trace's stream table and each stream's buffer, as far as
// its whole entries go.
bool LiveImage::copyStreams(LiveBytes& source, const STraceHeader& control, int32_t routines) {
    const int64_t base = kLiveBlockOffset;
    if (!source.readAt(base + control.traceSize, block_ + control.traceSize, kStreamTableSize))
        return sourceFailed(source);
    for (int slot = 0; slot < kThreadSlots; ++slot) {
        const int64_t at = streamBufferOffset(&control, slot);
        const int64_t generationAt = base + streamEntryOffset(&control, slot) + offsetof(SStreamEntry, generation);
        // A writer that runs changes each stream's buffer under that
        // stream's generation (live.h, per stream): a copy is kept once it
        // fell between two changes, or after the last try.
        for (int attempt = 1;; ++attempt) {
            uint32_t before = 0, after = 0;
            if (source.changes() && !source.loadAt(generationAt, &before)) return sourceFailed(source);
            if (source.changes() && before % 2 != 0 && attempt < kReadAttempts) {
                platform::sleepOneMs();
                continue;
            }
            // The entry with its buffer: the table read above may predate
            // the stream's last change.
            const int64_t entryAt = streamEntryOffset(&control, slot);
            if (source.changes() && !source.readAt(base + entryAt, block_ + entryAt, kStreamEntrySize))
                return sourceFailed(source);
            if (!copyWholeRecords(source, base + at, block_ + at, control.bufferSize, kStreamTimeSize,
                                  &streamReadTo_[slot]))
                return sourceFailed(source);
            if (!source.changes() || attempt >= kReadAttempts) break;
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (!source.loadAt(generationAt, &after)) return sourceFailed(source);
            if (after == before) break;
            memset(block_ + at, 0, static_cast<size_t>(streamReadTo_[slot]));
        }
    }
    readTo_ = RegionEnds{routines, control.tokenNext, kBufferHeaderSize};
    return true;
}

bool LiveImage::take(LiveBytes& source) {
    fileBytes_ = source.length();
    if (fileBytes_ < 0) {
        errnoValue_ = errno;
        return fail(LiveImageStatus::ReadError);
    }
    STraceHeader control;
    if (!readHeaders(source, &control)) return false;
    // blockSize fits in the file's length, checked above.
    block_ = static_cast<unsigned char*>(calloc(1, static_cast<size_t>(header_.blockSize) + 1));
    if (block_ == nullptr) return fail(LiveImageStatus::NoMemory);
    readTo_ = RegionEnds{0, kHeaderSize + kRoutineEntrySize * control.routineCapacity, kBufferHeaderSize};
    for (int attempt = 1;; ++attempt) {
        // An odd generation: the writer is changing its buffer (or died
        // doing it, and it stays odd). Wait a little for the even one.
        if (source.changes() && header_.generation % 2 != 0 && attempt < kReadAttempts) {
            platform::sleepOneMs();
        } else {
            clearRead(control);
            if (!copyBlock(source, control)) return false;
            if (!source.changes() || attempt >= kReadAttempts) break;
            const LiveSnapshotStatus confirmed = confirmLiveGeneration(source, header_.generation);
            if (confirmed == LiveSnapshotStatus::Unreadable) return sourceFailed(source);
            if (confirmed == LiveSnapshotStatus::Consistent) break;
        }
        // Read again from the headers: the block's layout never changes,
        // but the counts and the buffer do.
        const int32_t blockSize = header_.blockSize;
        const STraceHeader before = control;
        if (!readHeaders(source, &control)) return false;
        if (header_.blockSize != blockSize || control.traceSize != before.traceSize ||
            control.bufferSize != before.bufferSize || control.routineCapacity != before.routineCapacity)
            return fail(LiveImageStatus::Damaged, "its layout changed while it was read");
    }
    left_ = control;
    streams_ = isStreamsTrace(&control);
    finishChange();
    if (streams_) finishStreams();
    else keepWholeRecords();
    settleAsEnded();
    status_ = LiveImageStatus::Usable;
    return true;
}

// What an earlier try copied goes back to zero, so that a new try leaves
// nothing of it beyond its own ends.
void LiveImage::clearRead(const STraceHeader& control) {
    const int32_t tokenStart = kHeaderSize + kRoutineEntrySize * control.routineCapacity;
    memset(block_, 0, static_cast<size_t>(kHeaderSize) + size_t{kRoutineEntrySize} * readTo_.routines);
    memset(block_ + tokenStart, 0, static_cast<size_t>(readTo_.tokens - tokenStart));
    if (isStreamsTrace(&control)) {
        memset(block_ + control.traceSize, 0, kStreamTableSize);
        for (int slot = 0; slot < kThreadSlots; ++slot) {
            memset(block_ + streamBufferOffset(&control, slot), 0, static_cast<size_t>(streamReadTo_[slot]));
            streamReadTo_[slot] = 0;
        }
        return;
    }
    memset(block_ + control.traceSize, 0, static_cast<size_t>(readTo_.buffer));
}

bool LiveImage::diedClearing() const {
    return status_ == LiveImageStatus::Usable && header_.generation % 2 != 0 && header_.change == kLiveClearing;
}

bool LiveImage::diedWritingInactive() const {
    if (status_ != LiveImageStatus::Usable || header_.generation % 2 == 0) return false;
    return (header_.change == kLiveWritingFiles && left_.active == 0) || header_.change == kLiveClearing;
}

// The control region as readTrace takes a trace file's, and the buffer
// right behind it, filling the block.
bool LiveImage::checkControl(const STraceHeader& h) {
    if (const char* reason = liveControlProblem(header_, h)) return fail(LiveImageStatus::Damaged, reason);
    return true;
}

// A death in the middle of a buffer change or a clear: complete it as the
// writer would have (see live.h).
void LiveImage::finishChange() {
    if (header_.generation % 2 == 0) return;
    STraceHeader* h = reinterpret_cast<STraceHeader*>(block_);
    unsigned char* buffer = block_ + h->traceSize;
    if (header_.change == kLiveBeginningBuffer && !isStreamsTrace(h)) {
        // The buffer's files are written; the next buffer is begun here.
        const int32_t next = plusOne(header_.changeSequence);
        h->bufferCount = plusOne(next);
        setField32(buffer + offsetof(STraceBuffer, sequence), next);
        setField32(buffer + offsetof(STraceBuffer, firstRecord), h->recordCount);
        setField32(buffer + offsetof(STraceBuffer, recordCount), 0);
        setField32(buffer + offsetof(STraceBuffer, used), kBufferHeaderSize);
    } else if (header_.change == kLiveClearing) {
        h->errorCount = 0;
        h->assertCount = 0;
        h->recordCount = 0;
        h->bufferCount = 1;
        if (isStreamsTrace(h)) return;  // each stream's clear is finished with it
        setField32(buffer + offsetof(STraceBuffer, sequence), 0);
        setField32(buffer + offsetof(STraceBuffer, firstRecord), 0);
        setField32(buffer + offsetof(STraceBuffer, recordCount), 0);
        setField32(buffer + offsetof(STraceBuffer, used), kBufferHeaderSize);
    }
    // Writing files: the block is whole; its buffer is written again.
}

// The buffer keeps the whole records below `used`: a record being copied at
// the death was not counted yet. Its number is the one buffer the trace has
// begun last.
void LiveImage::keepWholeRecords() {
    STraceHeader* h = reinterpret_cast<STraceHeader*>(block_);
    unsigned char* buffer = block_ + h->traceSize;
    const int32_t bufferSize = h->bufferSize;
    int32_t used = field32(buffer + offsetof(STraceBuffer, used));
    if (used < kBufferHeaderSize) used = kBufferHeaderSize;
    if (used > bufferSize) used = bufferSize;

    const auto keep = [](const unsigned char*, const STraceRecord&, const RecordParts&) { return true; };
    const RecordRun run = walkRecords(buffer, kBufferHeaderSize, used, -1, keep);
    const int32_t offset = static_cast<int32_t>(run.offset);
    const int32_t records = run.count;
    bufferNumber_ = h->bufferCount > 0 ? h->bufferCount - 1 : 0;
    if (h->bufferCount <= 0) h->bufferCount = 1;
    bufferRecords_ = records;
    const int32_t first = field32(buffer + offsetof(STraceBuffer, firstRecord));
    setField32(buffer + offsetof(STraceBuffer, sequence), bufferNumber_);
    setField32(buffer + offsetof(STraceBuffer, size), bufferSize);
    setField32(buffer + offsetof(STraceBuffer, recordCount), records);
    setField32(buffer + offsetof(STraceBuffer, used), offset);
    h->recordCount = static_cast<int32_t>(static_cast<uint32_t>(first) + static_cast<uint32_t>(records));
}

// Each stream as the end would leave it: a change cut short by the death
// completed as the writer would have completed it (live.h, per stream),
// then the whole entries below `used` kept; the header's sums over them.
void LiveImage::finishStreams() {
    STraceHeader* h = reinterpret_cast<STraceHeader*>(block_);
    uint32_t buffers = 0, records = 0;
    bufferRecords_ = 0;
    for (int slot = 0; slot < kThreadSlots; ++slot) {
        SStreamEntry entry;
        unsigned char* at = block_ + streamEntryOffset(h, slot);
        memcpy(&entry, at, sizeof entry);
        unsigned char* buffer = block_ + streamBufferOffset(h, slot);
        if (entry.generation % 2 != 0 && (entry.change == kLiveBeginningBuffer || entry.change == kLiveClearing)) {
            const bool clearing = entry.change == kLiveClearing;
            const int32_t next = clearing ? 0 : plusOne(entry.changeSequence);
            if (clearing) entry.recordCount = 0;
            entry.bufferCount = plusOne(next);
            setField32(buffer + offsetof(STraceBuffer, sequence), next);
            setField32(buffer + offsetof(STraceBuffer, firstRecord), entry.recordCount);
            setField32(buffer + offsetof(STraceBuffer, recordCount), 0);
            setField32(buffer + offsetof(STraceBuffer, used), kBufferHeaderSize);
        }
        entry.generation &= ~1u;
        entry.change = kLiveNoChange;
        entry.lock = 1;
        int32_t used = field32(buffer + offsetof(STraceBuffer, used));
        if (used < kBufferHeaderSize) used = kBufferHeaderSize;
        if (used > h->bufferSize) used = h->bufferSize;
        const auto keep = [](uint64_t, const unsigned char*, const STraceRecord&, const RecordParts&) { return true; };
        const StreamRun run = walkStreamEntries(buffer, kBufferHeaderSize, used, -1, keep);
        if (entry.bufferCount <= 0) entry.bufferCount = 1;
        const int32_t first = field32(buffer + offsetof(STraceBuffer, firstRecord));
        setField32(buffer + offsetof(STraceBuffer, sequence), entry.bufferCount - 1);
        setField32(buffer + offsetof(STraceBuffer, size), h->bufferSize);
        setField32(buffer + offsetof(STraceBuffer, recordCount), run.count);
        setField32(buffer + offsetof(STraceBuffer, used), static_cast<int32_t>(run.offset));
        entry.recordCount = static_cast<int32_t>(static_cast<uint32_t>(first) + static_cast<uint32_t>(run.count));
        memcpy(at, &entry, sizeof entry);
        buffers += static_cast<uint32_t>(entry.bufferCount);
        records += static_cast<uint32_t>(entry.recordCount);
        bufferRecords_ += run.count;
    }
    h->bufferCount = static_cast<int32_t>(buffers);
    h->recordCount = static_cast<int32_t>(records);
}

int32_t LiveImage::streamBufferNumber(int slot) const {
    SStreamEntry entry;
    memcpy(&entry, block_ + streamEntryOffset(control(), slot), sizeof entry);
    return entry.bufferCount - 1;
}

bool LiveImage::streamHoldsRecords(int slot) const {
    SStreamEntry entry;
    memcpy(&entry, block_ + streamEntryOffset(control(), slot), sizeof entry);
    return entry.recordCount != 0 || static_cast<uint32_t>(entry.bufferCount) > 1u;
}

const unsigned char* LiveImage::streamBuffer(int slot) const { return block_ + streamBufferOffset(control(), slot); }

int32_t LiveImage::traceFileBytes() const {
    return control()->traceSize + (streams_ ? kStreamTableSize : 0);
}

// The control region as the end writes it: not active, the buffer lock held
// by the end itself, the other locks free.
void LiveImage::settleAsEnded() {
    STraceHeader* h = reinterpret_cast<STraceHeader*>(block_);
    h->active = 0;
    for (uint8_t* lock : {&h->counterLock, &h->routineLock, &h->tokenLock, &h->threadLock}) *lock = 1;
    h->bufferLock = 0;
}

OpenedFile LiveTraceFiles::openTrace(int* error) {
    if (image_.status() != LiveImageStatus::Usable) {
        if (error != nullptr) *error = 0;
        return OpenedFile();
    }
    return OpenedFile(image_.controlBytes(), static_cast<size_t>(image_.traceFileBytes()));
}

OpenedFile LiveTraceFiles::openStreamBuffer(int32_t slot, int32_t number, int* error) {
    if (image_.status() == LiveImageStatus::Usable && image_.streams() && slot >= 0 && slot < kThreadSlots &&
        number == image_.streamBufferNumber(slot))
        return OpenedFile(image_.streamBuffer(slot), static_cast<size_t>(image_.control()->bufferSize));
    return disk_.openStreamBuffer(slot, number, error);
}

bool LiveTraceFiles::listStreamBuffers(int32_t bufferLimit, void (*found)(int32_t, int32_t, void*), void* context) {
    if (!disk_.listStreamBuffers(bufferLimit, found, context)) return false;
    if (image_.status() != LiveImageStatus::Usable || !image_.streams()) return true;
    for (int slot = 0; slot < kThreadSlots; ++slot) {
        const int32_t number = image_.streamBufferNumber(slot);
        if (number >= 0 && number < bufferLimit) found(slot, number, context);
    }
    return true;
}

OpenedFile LiveTraceFiles::openBuffer(int32_t number, int* error) {
    if (image_.status() == LiveImageStatus::Usable && number == image_.bufferNumber())
        return OpenedFile(image_.buffer(), static_cast<size_t>(image_.control()->bufferSize));
    return disk_.openBuffer(number, error);
}

bool LiveTraceFiles::listBuffers(int32_t bufferCount, void (*found)(int32_t, void*), void* context) {
    if (!disk_.listBuffers(bufferCount, found, context)) return false;
    const int32_t number = image_.bufferNumber();
    if (image_.status() == LiveImageStatus::Usable && number >= 0 && number < bufferCount) found(number, context);
    return true;
}

// ---- Whose trace a live file is ------------------------------------------------

bool liveProcessRuns(const SLiveHeader& header) {
    // The id alone may since belong to another process: the start mark
    // tells them apart where both are known.
    const uint64_t started = header.processStart;
    const uint64_t mark = started != 0 ? platform::processStartMark(header.processId) : 0;
    return platform::processRunning(header.processId) && (mark == 0 || mark == started);
}

LiveWriterProbe judgeLiveWriter(platform::FileLockState lock, const SLiveHeader& header) {
    LiveWriterProbe probe;
    probe.lock = lock;
    // Taken: no image maps the file any more (an exit, a death or an exec
    // let the lock go), whatever runs under the process id now.
    if (lock == platform::FileLockState::Taken) return probe;
    probe.processRuns = liveProcessRuns(header);
    probe.running = lock == platform::FileLockState::Held || probe.processRuns;
    return probe;
}

LiveWriterProbe probeLiveWriter(const char* liveFileName, const SLiveHeader& header,
                                platform::FileHandle* handle) {
    platform::FileHandle taken = platform::kNoFile;
    const platform::FileLockState lock = platform::tryLockFile(liveFileName, &taken);
    if (lock == platform::FileLockState::Taken) {
        if (handle != nullptr) *handle = taken;
        else platform::closeFileHandle(taken);
    } else if (handle != nullptr) {
        *handle = platform::kNoFile;
    }
    return judgeLiveWriter(lock, header);
}

TraceFileJudgement judgeTraceFile(const LiveImage& image, const char* traceFileName) {
    TraceFileJudgement judgement;
    errno = 0;
    FILE* file = platform::openFile(traceFileName, platform::FileMode::ReadBinary);
    if (file == nullptr) {
        if (errno == ENOENT) return judgement;
        judgement.relation = TraceFileRelation::Foreign;
        judgement.reason = "it cannot be read as a trace file";
        return judgement;
    }
    unsigned char bytes[kHeaderSize];
    const size_t got = readFully(bytes, 1, sizeof bytes, file);
    fclose(file);
    if (got < sizeof bytes) {
        judgement.relation = TraceFileRelation::Torn;
        return judgement;
    }
    STraceHeader trace;
    memcpy(&trace, bytes, sizeof trace);
    const STraceHeader& live = image.leftHeader();
    judgement.relation = TraceFileRelation::Foreign;
    if (trace.processId != live.processId) {
        judgement.reason = "it is the trace of another process";
    } else if (trace.traceSize != live.traceSize || trace.bufferSize != live.bufferSize ||
               trace.routineCapacity != live.routineCapacity || trace.tokenLimit != live.tokenLimit) {
        judgement.reason = "its sizes are not those of the live file's trace";
    } else if (trace.bufferCount < 0 || trace.recordCount < 0 ||
               (!image.diedClearing() &&
                (trace.bufferCount > live.bufferCount || trace.recordCount > live.recordCount))) {
        judgement.reason = "it counts more buffers or records than the live file's trace";
    } else if (trace.active == 0 && !image.diedWritingInactive()) {
        judgement.relation = TraceFileRelation::Ended;
        judgement.reason = "its trace ended";
    } else {
        judgement.relation = TraceFileRelation::Own;
    }
    return judgement;
}

}  // namespace zelk
