// The live file's reader: copy, check, finish.
#include "format/live_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"
#include "trace/trace.h"

namespace zelk {
namespace {

// A writer that runs may be changing its buffer while the file is read:
// read again, up to this many times, until one copy falls between changes.
constexpr int kReadAttempts = 8;

// Bytes of the live file beyond which the copy is not attempted: the block's
// size field is 32-bit, and a block needs its header page before it.
constexpr int64_t kLargestLiveFile = int64_t{kLiveBlockOffset} + INT32_MAX;

int32_t field32(const unsigned char* p) { return loadLE32(p); }
void setField32(unsigned char* p, int32_t v) { storeLE32(p, v); }

int32_t plusOne(int32_t number) { return static_cast<int32_t>(static_cast<uint32_t>(number) + 1u); }

// Reads the whole stream into a malloc'd array; null when it cannot.
unsigned char* readWhole(FILE* file, int64_t* length) {
    if (fseek(file, 0, SEEK_END) != 0) return nullptr;
    const long size = ftell(file);
    if (size < 0 || fseek(file, 0, SEEK_SET) != 0) return nullptr;
    *length = size;
    if (size > kLargestLiveFile) return nullptr;
    unsigned char* bytes = static_cast<unsigned char*>(malloc(static_cast<size_t>(size) + 1));
    if (bytes == nullptr) return nullptr;
    *length = static_cast<int64_t>(readFully(bytes, 1, static_cast<size_t>(size), file));
    return bytes;
}

uint32_t generationOf(const unsigned char* bytes, int64_t length) {
    if (length < static_cast<int64_t>(sizeof(SLiveHeader))) return 0;
    return static_cast<uint32_t>(field32(bytes + offsetof(SLiveHeader, generation)));
}

bool endsWith(const char* text, size_t length, const char* suffix) {
    const size_t n = strlen(suffix);
    return length >= n && memcmp(text + length - n, suffix, n) == 0;
}

bool replaceSuffix(const char* name, const char* from, const char* to, char* out, size_t outSize) {
    if (name == nullptr || out == nullptr || outSize == 0) return false;
    const size_t length = strlen(name);
    if (!endsWith(name, length, from)) return false;
    const size_t stem = length - strlen(from);
    if (stem + strlen(to) + 1 > outSize) return false;
    memcpy(out, name, stem);
    memcpy(out + stem, to, strlen(to) + 1);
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
    errno = 0;
    FILE* file = path != nullptr ? platform::openFile(path, platform::FileMode::ReadBinary) : nullptr;
    if (file == nullptr) {
        errnoValue_ = errno;
        return fail(LiveImageStatus::CannotOpen);
    }
    unsigned char* bytes = nullptr;
    int64_t length = 0;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        free(bytes);
        bytes = readWhole(file, &length);
        if (bytes == nullptr) break;
        // Even before the copy and the same after it: no change ran meanwhile.
        const uint32_t before = generationOf(bytes, length);
        if (before % 2 != 0) continue;
        unsigned char again[sizeof(SLiveHeader)];
        if (fseek(file, 0, SEEK_SET) == 0 && readFully(again, 1, sizeof again, file) == sizeof again &&
            generationOf(again, sizeof again) == before)
            break;
    }
    fclose(file);
    if (bytes == nullptr) {
        fileBytes_ = length;
        return fail(length > kLargestLiveFile ? LiveImageStatus::Truncated : LiveImageStatus::NoMemory,
                    "the file is larger than any live file");
    }
    const bool usable = take(bytes, static_cast<size_t>(length));
    free(bytes);
    return usable;
}

bool LiveImage::readBytes(const unsigned char* bytes, size_t length) {
    free(block_);
    block_ = nullptr;
    errnoValue_ = 0;
    return take(bytes, length);
}

bool LiveImage::take(const unsigned char* bytes, size_t length) {
    fileBytes_ = static_cast<int64_t>(length);
    if (bytes == nullptr || length < sizeof(SLiveHeader)) return fail(LiveImageStatus::NotLive, "too short");
    memcpy(&header_, bytes, sizeof header_);
    if (memcmp(header_.magic, kLiveMagic, sizeof header_.magic) != 0)
        return fail(LiveImageStatus::NotLive, "it does not start with ZELKLIVE");
    if (header_.version != kLiveVersion) return fail(LiveImageStatus::NotLive, "its version is not 1");
    if (header_.blockOffset != kLiveBlockOffset)
        return fail(LiveImageStatus::NotLive, "its block does not start at byte 4096");
    if (header_.blockSize < kHeaderSize + kBufferHeaderSize)
        return fail(LiveImageStatus::NotLive, "its block is too small for a trace");
    if (static_cast<int64_t>(length) < int64_t{kLiveBlockOffset} + header_.blockSize)
        return fail(LiveImageStatus::Truncated);
    block_ = static_cast<unsigned char*>(calloc(1, static_cast<size_t>(header_.blockSize) + 1));
    if (block_ == nullptr) return fail(LiveImageStatus::NoMemory);
    memcpy(block_, bytes + kLiveBlockOffset, static_cast<size_t>(header_.blockSize));
    if (!checkControl()) return false;
    finishChange();
    keepWholeRecords();
    settleAsEnded();
    status_ = LiveImageStatus::Usable;
    return true;
}

// The control region as readTrace takes a trace file's, and the buffer
// right behind it, filling the block.
bool LiveImage::checkControl() {
    STraceHeader h;
    memcpy(&h, block_, sizeof h);
    const char* reason = nullptr;
    const int64_t tokenStart = int64_t{kHeaderSize} + int64_t{kRoutineEntrySize} * h.routineCapacity;
    if (h.traceSize < kHeaderSize || h.bufferSize < kBufferHeaderSize ||
        int64_t{h.traceSize} + h.bufferSize != header_.blockSize)
        reason = "its control region and buffer do not fill the block";
    else if (h.bufferOffset != h.traceSize || h.bufferIndex != 0)
        reason = "its buffer does not follow the control region";
    else if (h.routineCapacity < 0 || tokenStart > h.traceSize)
        reason = "its routine table runs past the control region";
    else if (h.tokenLimit < tokenStart || h.tokenLimit > h.traceSize || h.tokenNext < tokenStart ||
             h.tokenNext > h.tokenLimit)
        reason = "its token area lies outside the control region";
    else if (h.processId != header_.processId)
        reason = "its process id differs from the live header's";
    if (reason != nullptr) return fail(LiveImageStatus::Damaged, reason);
    return true;
}

// A death in the middle of a buffer change or a clear: complete it as the
// writer would have (see live.h).
void LiveImage::finishChange() {
    if (header_.generation % 2 == 0) return;
    STraceHeader* h = reinterpret_cast<STraceHeader*>(block_);
    unsigned char* buffer = block_ + h->traceSize;
    if (header_.change == kLiveBeginningBuffer) {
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

    int32_t offset = kBufferHeaderSize;
    int32_t records = 0;
    while (used - offset >= kRecordHeaderSize) {
        const int32_t size = field32(buffer + offset + offsetof(STraceRecord, size));
        RecordParts parts;
        if (size < kRecordHeaderSize || size > used - offset || !splitRecord(buffer + offset, size, &parts))
            break;
        offset += size;
        ++records;
    }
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
    return OpenedFile(image_.controlBytes(), static_cast<size_t>(image_.control()->traceSize));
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

bool liveFileNameFor(const char* traceFileName, char* out, size_t outSize) {
    return replaceSuffix(traceFileName, ".trc", ".live", out, outSize);
}

bool traceFileNameFor(const char* liveFileName, char* out, size_t outSize) {
    return replaceSuffix(liveFileName, ".live", ".trc", out, outSize);
}

}  // namespace zelk
