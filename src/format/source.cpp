// The readers' byte sources and the trace header's one check.
#include "format/source.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zelk {

int64_t fileLength(FILE* file) {
    if (fseek(file, 0, SEEK_END) != 0) return -1;
    // A failed ftell gives -1, which passes through as the result. The seek back to the start
    // matters because callers read from there next.
    const long length = ftell(file);
    if (fseek(file, 0, SEEK_SET) != 0) return -1;
    return length;
}

size_t readFully(void* destination, size_t elementSize, size_t count, FILE* stream) {
    size_t done = 0;
    unsigned char* next = static_cast<unsigned char*>(destination);
    while (done < count) {
        // fread counts whole elements only, so the next read resumes on an element boundary. Zero
        // means the end or an error, which the caller tells apart with ferror.
        size_t got = fread(next + done * elementSize, elementSize, count - done, stream);
        if (got == 0) break;
        done += got;
    }
    return done;
}

unsigned traceHeaderFaults(const STraceHeader& h) {
    unsigned faults = 0;
    if (h.traceSize < kHeaderSize) faults |= kTraceSizeBelowHeader;
    // Worked out in 64 bits, since a damaged routineCapacity could overflow 32.
    const int64_t tokenStart = int64_t{kHeaderSize} + int64_t{kRoutineEntrySize} * h.routineCapacity;
    if (h.routineCapacity < 0 || tokenStart > h.traceSize) faults |= kRoutinesOutside;
    // tokenNext may equal tokenLimit: the area is then full.
    if (h.tokenLimit < tokenStart || h.tokenLimit > h.traceSize || h.tokenNext < tokenStart ||
        h.tokenNext > h.tokenLimit)
        faults |= kTokensOutside;
    if (h.bufferSize < kBufferHeaderSize) faults |= kBufferSizeBelowHeader;
    return faults;
}

const char* traceHeaderProblem(const STraceHeader& h) {
    // Several bits can be set at once; the first match in this order is the one told.
    const unsigned faults = traceHeaderFaults(h);
    if (faults & kTraceSizeBelowHeader) return "its traceSize is below the size of the header itself";
    if (faults & kRoutinesOutside) return "its routine table does not fit in its traceSize";
    if (faults & kTokensOutside) return "its token area lies outside its traceSize";
    if (faults & kBufferSizeBelowHeader) return "its bufferSize is below the 20-byte buffer header";
    return nullptr;
}

int64_t StreamSource::length() { return fileLength(file_); }

size_t StreamSource::read(void* destination, size_t count) {
    // Cleared so that an errno left by an earlier call is not taken for this read's.
    errno = 0;
    const size_t got = readFully(destination, 1, count, file_);
    if (got != count) error_ = ferror(file_) ? errno : 0;
    return got;
}

int StreamSource::readError() { return error_; }

size_t MemorySource::read(void* destination, size_t count) {
    // Compared with what remains, as at_ + count could wrap. With size_ 10 and at_ 8, a count of 5
    // gives 2.
    const size_t got = count < size_ - at_ ? count : size_ - at_;
    if (got != 0) memcpy(destination, data_ + at_, got);
    at_ += got;
    return got;
}

STraceHeader* loadControlRegion(ByteSource& source) {
    STraceHeader header;
    // Asked before the first read: StreamSource finds the length by seeking and ends at the start,
    // so asking later would make the second read repeat the header.
    const int64_t length = source.length();
    if (source.read(&header, sizeof header) != sizeof header) return nullptr;
    // An unknown length, -1, is refused here too.
    if (traceHeaderProblem(header) != nullptr || header.traceSize > length) return nullptr;
    // calloc zeroes the extra last byte, and the reads below stop short of it. The caller releases
    // the block with free.
    unsigned char* memory = static_cast<unsigned char*>(calloc(1, static_cast<size_t>(header.traceSize) + 1));
    if (memory == nullptr) return nullptr;
    memcpy(memory, &header, sizeof header);
    const size_t rest = static_cast<size_t>(header.traceSize) - sizeof header;
    if (source.read(memory + sizeof header, rest) != rest) {
        free(memory);
        return nullptr;
    }
    return reinterpret_cast<STraceHeader*>(memory);
}

}  // namespace zelk
