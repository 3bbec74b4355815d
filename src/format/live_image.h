// Reading a live file: a copy of the trace block a process left in its
// mapping, finished the way the end of its trace would have finished it, so
// that recover can write the files the end did not write, and the tools can
// show the records a crash left in no other file.
//
// Nothing here trusts the image: the live header and the control region are
// checked against their own layout, and the buffer keeps only the whole
// records below its `used` bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/walk.h"
#include "trace/live.h"
#include "zelktrace.h"

namespace zelk {

enum class LiveImageStatus {
    Usable,      // finished: control region and buffer ready to write
    CannotOpen,  // missing or unreadable; errnoValue says why
    NotLive,     // too short for a live header, or not one (magic, version, offset)
    Truncated,   // the header asks for more bytes than the file has
    Damaged,     // the control region disagrees with its own layout; reason says how
    NoMemory,    // no copy of the block could be allocated
};

class LiveImage {
public:
    LiveImage() = default;
    ~LiveImage();
    LiveImage(const LiveImage&) = delete;
    LiveImage& operator=(const LiveImage&) = delete;

    // Copies the live file and finishes it. A writer that still runs is read
    // between its buffer changes where it can be (a few tries).
    bool read(const char* path);
    // The same from the bytes of a live file.
    bool readBytes(const unsigned char* bytes, size_t length);

    LiveImageStatus status() const { return status_; }
    const char* reason() const { return reason_; }
    int errnoValue() const { return errnoValue_; }
    int64_t fileBytes() const { return fileBytes_; }
    const SLiveHeader& header() const { return header_; }
    bool ended() const { return header_.state == kLiveEnded; }

    // After a Usable read: the trace file's bytes (traceSize of them, the
    // header first) and the current buffer's (bufferSize, its header first).
    const STraceHeader* control() const { return reinterpret_cast<const STraceHeader*>(block_); }
    const unsigned char* controlBytes() const { return block_; }
    const unsigned char* buffer() const { return block_ + control()->traceSize; }
    int32_t bufferNumber() const { return bufferNumber_; }  // its numbered file
    int32_t bufferRecords() const { return bufferRecords_; }  // whole records kept in it

private:
    bool fail(LiveImageStatus status, const char* reason = "");
    bool take(const unsigned char* bytes, size_t length);
    bool checkControl();
    void finishChange();
    void keepWholeRecords();
    void settleAsEnded();

    LiveImageStatus status_ = LiveImageStatus::CannotOpen;
    const char* reason_ = "";
    int errnoValue_ = 0;
    int64_t fileBytes_ = -1;
    SLiveHeader header_{};
    unsigned char* block_ = nullptr;  // blockSize bytes and a zero
    int32_t bufferNumber_ = 0;
    int32_t bufferRecords_ = 0;
};

// The files of a trace that did not end, read with its live image: the
// trace file is the image's finished control region, and the image's buffer
// stands in for its numbered file, which need not exist; the other buffer
// files come from disk beside traceFileName. The image and the name must
// outlive the object.
class LiveTraceFiles final : public TraceFiles {
public:
    LiveTraceFiles(const LiveImage& image, const char* traceFileName)
        : image_(image), disk_(traceFileName) {}
    OpenedFile openTrace(int* error) override;
    bool namesBuffers() const override { return disk_.namesBuffers(); }
    OpenedFile openBuffer(int32_t number, int* error) override;
    bool listBuffers(int32_t bufferCount, void (*found)(int32_t, void*), void* context) override;

private:
    const LiveImage& image_;
    DiskTraceFiles disk_;
};

// "dir/kx12.live" for "dir/kx12.trc" and the other way round; false when
// the name does not end so or out is too small.
bool liveFileNameFor(const char* traceFileName, char* out, size_t outSize);
bool traceFileNameFor(const char* liveFileName, char* out, size_t outSize);

}  // namespace zelk
