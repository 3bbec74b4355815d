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

#include "format/file_names.h"
#include "format/live_snapshot.h"
#include "format/walk.h"
#include "platform/platform.h"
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
    TooLarge,    // the file is larger than any live file can be
    ReadError,   // a seek or a read of the file failed; errnoValue says why
};

class LiveImage {
public:
    LiveImage() = default;
    ~LiveImage();
    LiveImage(const LiveImage&) = delete;
    LiveImage& operator=(const LiveImage&) = delete;

    // Copies the live file and finishes it. A writer that still runs is read
    // between its buffer changes where it can be (a few tries). The sizes in
    // the headers are checked against the file's length and each other
    // before anything is allocated, and only what holds data is read: the
    // header, the routine entries and tokens in use, and the buffer's whole
    // records below its `used`; the rest of the copy stays zero.
    bool read(const char* path);
    // The same from the bytes of a live file.
    bool readBytes(const unsigned char* bytes, size_t length);

    LiveImageStatus status() const { return status_; }
    const char* reason() const { return reason_; }
    int errnoValue() const { return errnoValue_; }
    int64_t fileBytes() const { return fileBytes_; }
    const SLiveHeader& header() const { return header_; }
    bool ended() const { return header_.state == kLiveEnded; }
    // A file that never became a live file: shorter than a live header, or
    // one of only zeros (a start cut short before the header was written).
    bool unfinished() const { return unfinished_; }
    // The control region's header as the file held it, before the image was
    // finished (its `active` and counts as the writer left them).
    const STraceHeader& leftHeader() const { return left_; }
    // The writer died in its end, writing the files (the end makes the
    // block inactive first), or in a clear: the trace file it was writing
    // then says not active although the trace is this one.
    bool diedWritingInactive() const;
    // The writer died in a clear, which starts the counts again from zero.
    bool diedClearing() const;

    // After a Usable read: the trace file's bytes (traceSize of them, the
    // header first) and the current buffer's (bufferSize, its header first).
    const STraceHeader* control() const { return reinterpret_cast<const STraceHeader*>(block_); }
    const unsigned char* controlBytes() const { return block_; }
    const unsigned char* buffer() const { return block_ + control()->traceSize; }
    int32_t bufferNumber() const { return bufferNumber_; }  // its numbered file
    int32_t bufferRecords() const { return bufferRecords_; }  // whole records kept in it (in every stream's)
    // The bytes of the trace file it stands for: the control region, and a
    // per-thread trace's stream table after it.
    int32_t traceFileBytes() const;

    // A per-thread trace (trace/streams.h): each stream finished as the
    // end finishes it, its live buffer its buffer file `streamBufferNumber`,
    // which the end writes when the stream holds records.
    bool streams() const { return streams_; }
    int32_t streamBufferNumber(int slot) const;
    bool streamHoldsRecords(int slot) const;
    const unsigned char* streamBuffer(int slot) const;  // bufferSize bytes

private:
    bool fail(LiveImageStatus status, const char* reason = "");
    bool take(LiveBytes& source);
    bool readHeaders(LiveBytes& source, STraceHeader* control);
    bool copyBlock(LiveBytes& source, const STraceHeader& control);
    bool sourceFailed(LiveBytes& source);
    bool checkControl(const STraceHeader& h);
    void clearRead(const STraceHeader& control);
    void finishChange();
    void keepWholeRecords();
    void finishStreams();
    bool copyWholeRecords(LiveBytes& source, int64_t bufferAt, unsigned char* buffer, int32_t bufferSize,
                          int32_t timeSize, int32_t* have);
    bool copyStreams(LiveBytes& source, const STraceHeader& control, int32_t routines);
    void settleAsEnded();

    LiveImageStatus status_ = LiveImageStatus::CannotOpen;
    const char* reason_ = "";
    int errnoValue_ = 0;
    int64_t fileBytes_ = -1;
    SLiveHeader header_{};
    unsigned char* block_ = nullptr;  // blockSize bytes and a zero
    int32_t bufferNumber_ = 0;
    int32_t bufferRecords_ = 0;
    bool unfinished_ = false;
    STraceHeader left_{};
    // How far the last try read: routine entries, the token area's end,
    // the buffer's bytes.
    struct RegionEnds {
        int32_t routines;
        int32_t tokens;
        int32_t buffer;
    };
    RegionEnds readTo_{0, 0, 0};
    int32_t streamReadTo_[kThreadSlots] = {};  // a per-thread trace's: each stream buffer's bytes read
    bool streams_ = false;
};

// ---- Whose trace a live file is -------------------------------------------------

// Whether the writer of a live file still runs: its lock is held (Held), or,
// where the lock cannot be tried (Unknown: another user's file, say), its
// process runs with the start mark the live header gives. Taken: the caller
// now holds the lock through *handle (null: released at once), so the
// writer is gone.
struct LiveWriterProbe {
    platform::FileLockState lock = platform::FileLockState::Unknown;
    bool running = false;       // the writer runs, by the lock or by its process
    bool processRuns = false;   // its process runs (liveProcessRuns); not asked when Taken
};
LiveWriterProbe probeLiveWriter(const char* liveFileName, const SLiveHeader& header,
                                platform::FileHandle* handle);
// The one rule of "the writer still runs", for a lock state the caller has
// found already (recover takes the lock before it reads the file). Held
// with processRuns false: the writer is gone, and another reader holds the
// lock.
LiveWriterProbe judgeLiveWriter(platform::FileLockState lock, const SLiveHeader& header);

// The process the live header names runs, and is the one that made it
// where the start marks tell.
bool liveProcessRuns(const SLiveHeader& header);

// How the trace file a live file would write stands to the live file's trace.
enum class TraceFileRelation {
    Absent,   // no file at the name
    Own,      // it carries the live block's identity: its process id and
              // sizes, not ended, counts not beyond the block's (unless the
              // writer died clearing them)
    Torn,     // shorter than a trace header: a write cut short, nothing to read
    Ended,    // the same identity, but an ended trace
    Foreign,  // another trace's, or not a trace file; reason says how
};
struct TraceFileJudgement {
    TraceFileRelation relation = TraceFileRelation::Absent;
    const char* reason = "";
};
TraceFileJudgement judgeTraceFile(const LiveImage& image, const char* traceFileName);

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
    OpenedFile openStreamBuffer(int32_t slot, int32_t number, int* error) override;
    bool listStreamBuffers(int32_t bufferLimit, void (*found)(int32_t, int32_t, void*), void* context) override;

private:
    const LiveImage& image_;
    DiskTraceFiles disk_;
};

}  // namespace zelk
