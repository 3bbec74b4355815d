// Where the readers' bytes come from, and the one check of a trace file's
// header. Portable code over the C runtime's streams; the recorder uses the
// same for its own dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "trace/layout.h"
#include "zelktrace.h"

namespace zelk {

// The length of a file opened for reading, leaving it positioned at its
// start; -1 when it cannot be told.
int64_t fileLength(FILE* file);

// Reads count elements of elementSize bytes, retrying short reads, and
// returns how many arrived.
size_t readFully(void* destination, size_t elementSize, size_t count, FILE* stream);

// Trace file names the reader takes, and the work area it derives buffer
// file names in: the number replaces the name's last three characters
// ("a.trc" -> "a.12").
constexpr size_t kTraceNameArea = 2048;
constexpr size_t kMinTraceNameLength = 4;
constexpr size_t kMaxTraceNameLength = 2038;
constexpr size_t kReplacedSuffixLength = 3;

// The rules a trace header's layout keeps, one bit each in
// traceHeaderFaults.
enum TraceHeaderFault : unsigned {
    kTraceSizeBelowHeader = 1u << 0,   // traceSize below the header itself
    kRoutinesOutside = 1u << 1,        // the routine table past traceSize
    kTokensOutside = 1u << 2,          // the token area outside traceSize
    kBufferSizeBelowHeader = 1u << 3,  // bufferSize below the buffer's header
};

// Every rule of the layout the header breaks; 0 when it is sound. The one
// check of a trace header: readTrace's, the tools' and the live file's
// readers' (which add the block's own rules).
unsigned traceHeaderFaults(const STraceHeader& header);

// Why a header cannot describe a loadable trace: which part of the layout
// lies outside its own traceSize (or a bufferSize below the buffer's own
// header), in words; null when the layout is sound. Whether the file holds
// traceSize bytes is the caller's question.
const char* traceHeaderProblem(const STraceHeader& header);

// A file's bytes, read front to back: an open stream, or memory (the fuzz
// targets hand inputs to the readers without touching a disk).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Bytes in all, or -1 when unknown.
    virtual int64_t length() = 0;
    // Reads up to `count` bytes, retrying short reads; fewer only at the end
    // or on an error.
    virtual size_t read(void* destination, size_t count) = 0;
    // After a short read: the errno of a failed read, 0 at the end.
    virtual int readError() = 0;
};

// A stream opened by the caller, who also closes it.
class StreamSource final : public ByteSource {
public:
    explicit StreamSource(FILE* file) : file_(file) {}
    int64_t length() override;
    size_t read(void* destination, size_t count) override;
    int readError() override;

private:
    FILE* file_;
    int error_ = 0;
};

// Bytes the caller keeps alive.
class MemorySource final : public ByteSource {
public:
    MemorySource(const void* data, size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {}
    int64_t length() override { return static_cast<int64_t>(size_); }
    size_t read(void* destination, size_t count) override;
    int readError() override { return 0; }

private:
    const unsigned char* data_;
    size_t size_;
    size_t at_ = 0;
};

// The control region of a trace file from `source`: a malloc'd copy of its
// traceSize bytes and one zero byte more, so that every string in its token
// area ends inside it, however damaged the file. Null when the header is
// refused, the source is shorter than traceSize or memory runs out.
STraceHeader* loadControlRegion(ByteSource& source);

}  // namespace zelk
