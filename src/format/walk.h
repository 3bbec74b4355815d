// Reading a trace back: the trace file, its buffer files and their records,
// whatever state they are in. The dump, the text log and the command-line
// tools all go through here, so that no damaged file can make any of them
// read outside what was loaded.
//
// Nothing here allocates per record, throws or prints.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "format/source.h"
#include "trace/layout.h"
#include "trace/streams.h"
#include "zelktrace.h"

namespace zelk {

// ---- Where a trace's files come from ------------------------------------------

// One open trace or buffer file: a stream of the platform's, closed with
// the object, or bytes in memory. A value, so that opening allocates
// nothing.
class OpenedFile {
public:
    OpenedFile() = default;  // nothing open
    explicit OpenedFile(FILE* file) : file_(file), stream_(file) {}
    OpenedFile(const void* data, size_t size) : memory_(data, size), inMemory_(true) {}
    ~OpenedFile();
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    bool isOpen() const { return file_ != nullptr || inMemory_; }
    ByteSource& source() { return inMemory_ ? static_cast<ByteSource&>(memory_) : stream_; }

private:
    FILE* file_ = nullptr;
    StreamSource stream_{nullptr};
    MemorySource memory_{nullptr, 0};
    bool inMemory_ = false;
};

// The trace file and its buffer files, on disk or in memory. The checks, the
// loading and the walk below are the same for every kind; only the bytes
// come from elsewhere.
class TraceFiles {
public:
    virtual ~TraceFiles() = default;
    // The trace file, or null with *error the errno of the failure (0 when
    // none is known).
    virtual OpenedFile openTrace(int* error) = 0;
    // False when the buffer files cannot be named at all (a trace file name
    // too short or too long to derive them from).
    virtual bool namesBuffers() const { return true; }
    // Buffer file `number`, or null with *error (ENOENT or 0: missing).
    virtual OpenedFile openBuffer(int32_t number, int* error) = 0;
    // Calls found(number, context) for each buffer number below bufferCount
    // that may have a file, in any order, repeats allowed. False when they
    // cannot be listed: the walk then tries the numbers one by one.
    virtual bool listBuffers(int32_t bufferCount, void (*found)(int32_t number, void* context),
                             void* context) = 0;

    // A per-thread trace's stream buffer files (streams_merge.h): stream
    // `slot`'s buffer `number`, as openBuffer.
    virtual OpenedFile openStreamBuffer(int32_t slot, int32_t number, int* error);
    // Calls found(slot, number, context) for each stream buffer file that
    // may exist, slot below kThreadSlots and number below bufferLimit, in
    // any order, repeats allowed; false when they cannot be listed.
    virtual bool listStreamBuffers(int32_t bufferLimit, void (*found)(int32_t slot, int32_t number, void* context),
                                   void* context);
    // A per-thread trace's stream table when these files hold one apart
    // from the trace file (a live image's); false: it is read from the
    // trace file, if there.
    virtual bool streamTable(SStreamEntry* entries) {
        (void)entries;
        return false;
    }
};

// The files on disk, through the platform layer: the buffer files' names
// derived from the trace file's as readBuffer derives them, for a name of
// any length the writer can make (readBuffer itself stops at 2038).
class DiskTraceFiles final : public TraceFiles {
public:
    explicit DiskTraceFiles(const char* traceFileName);
    OpenedFile openTrace(int* error) override;
    bool namesBuffers() const override { return baseLength_ != 0; }
    OpenedFile openBuffer(int32_t number, int* error) override;
    bool listBuffers(int32_t bufferCount, void (*found)(int32_t, void*), void* context) override;
    OpenedFile openStreamBuffer(int32_t slot, int32_t number, int* error) override;
    bool listStreamBuffers(int32_t bufferLimit, void (*found)(int32_t, int32_t, void*), void* context) override;

private:
    size_t listingPlace(const char* infix, std::string* directory);

    const char* traceFileName_;
    std::string path_;       // the buffer files' common part, then a number
    size_t baseLength_ = 0;  // of path_ without the buffer number; 0 when none can be named
};

// Files held in memory: for fuzzing the readers at memory speed.
class MemoryTraceFiles final : public TraceFiles {
public:
    std::string trace;                       // the trace file's bytes
    std::map<int32_t, std::string> buffers;  // buffer files by number
    std::map<std::pair<int32_t, int32_t>, std::string> streamBuffers;  // by slot and number

    OpenedFile openTrace(int* error) override;
    OpenedFile openBuffer(int32_t number, int* error) override;
    bool listBuffers(int32_t bufferCount, void (*found)(int32_t, void*), void* context) override;
    OpenedFile openStreamBuffer(int32_t slot, int32_t number, int* error) override;
    bool listStreamBuffers(int32_t bufferLimit, void (*found)(int32_t, int32_t, void*), void* context) override;
};

// ---- The trace file ----------------------------------------------------------

// Why a trace file can or cannot be loaded (see checkTraceFile).
enum class TraceFileStatus {
    Loadable,    // readTrace will take it
    NoName,      // no file name
    CannotOpen,  // missing, or not readable; errnoValue says why
    TooShort,    // fewer bytes than one trace header (308)
    NotTrace,    // the header disagrees with its own layout: traceSize below
                 // 308, routine table or token area outside the region, or a
                 // bufferSize below the 20-byte buffer header
    Truncated,   // the header is sound but asks for more bytes than the file has
};

struct TraceFileCheck {
    TraceFileStatus status = TraceFileStatus::NoName;
    int errnoValue = 0;       // CannotOpen: the C runtime's errno
    int64_t fileBytes = -1;   // length of the file, when it opened
    int32_t traceSize = 0;    // the header's traceSize, when one was read
    const char* reason = "";  // NotTrace: which part of the layout is wrong, in words
};

// Looks at a trace file the way readTrace does and says what it finds, for
// tools that explain a failure. Reads the header only.
TraceFileCheck checkTraceFile(const char* traceFileName);
TraceFileCheck checkTraceFiles(TraceFiles& files);

// A trace file's control region loaded into memory of its own: a plain
// copy, with one zero byte after it so that every string in its token area
// ends inside it, however damaged the file. Nothing of the recorder's is
// touched.
class LoadedTrace {
public:
    LoadedTrace() = default;
    ~LoadedTrace();
    LoadedTrace(const LoadedTrace&) = delete;
    LoadedTrace& operator=(const LoadedTrace&) = delete;

    // Loads the control region as readTrace does; false leaves it empty.
    bool load(const char* traceFileName);
    bool load(TraceFiles& files);
    // Frees the loaded copy.
    void release();

    // The loaded header, or null when nothing is loaded.
    const STraceHeader* header() const { return block_; }

private:
    STraceHeader* block_ = nullptr;
};

// ---- Names in a control region -----------------------------------------------
// Plain look-ups in a control region: a loaded copy, a live image's, or the
// recorder's own block for its log. Routine entries, tokens and thread slots
// are read with relaxed loads (the live tables change under their own locks
// meanwhile), tokenNext with an acquire load. A null block has no names.

// Routine `routineId` (1 to routineCapacity), or null.
const STraceRoutine* routineEntry(const STraceHeader* block, int32_t routineId);
// The string at offset `token` (above 0, below tokenNext), or null.
const char* tokenText(const STraceHeader* block, int32_t token);

// ---- One record --------------------------------------------------------------

// The names a record's head line shows. Each is null where the tables hold
// none: a type outside 0 to 16, a component without a name (10 included),
// a routine id outside the routine table, a token getToken rejects.
struct RecordNames {
    const char* type = nullptr;
    const char* component = nullptr;
    const char* routine = nullptr;
    const char* file = nullptr;
    uint32_t threadId = 0;  // 0 for a thread number outside the thread table
};

// Looks the record's names up in `block` (the live block for the log, a
// loaded one for the dump, a live image's for watch). A null block gives
// the type's name alone.
RecordNames recordNames(const STraceHeader* block, const STraceRecord& head);

enum class TextKind { None, Narrow, Wide };

// Where the parts of a record lie, as offsets from the record's start.
struct RecordParts {
    bool hasRc = false;
    int32_t rc = 0;
    TextKind text = TextKind::None;
    int32_t textOffset = 0;
    int32_t textUnits = 0;   // characters before the terminator
    bool hasData = false;
    int32_t dataOffset = 0;  // the first data byte (after the text's terminator)
    int32_t dataLength = 0;  // as stored: 0 or less means no bytes to show
};

// Splits a record of `size` bytes into the parts its type carries. False
// when the record is shorter than its 32-byte header or a part lies outside
// it: a code or length field past the end, a text without its terminator
// inside the record, data bytes past the end. Types without payload (0, 12
// to 15, and numbers without a name) have no parts.
bool splitRecord(const unsigned char* record, int32_t size, RecordParts* parts);

// ---- Walking records -----------------------------------------------------------

// How the bytes at an offset of a buffer stand to a record there.
enum class RecordFit {
    Whole,         // a record lies whole below the limit, its parts inside it
    HeaderCut,     // its 32-byte header runs past the limit
    BelowHeader,   // its size is below its own header
    SizeCut,       // its size runs past the limit
    PartsOutside,  // its text or data runs past its end (splitRecord fails)
};

// The record at `offset` of `buffer`, which holds `limit` bytes that may be
// looked at: Whole with *head and *parts filled in, or why not.
RecordFit recordAt(const unsigned char* buffer, int64_t offset, int64_t limit, STraceRecord* head,
                   RecordParts* parts);

// Why a walk of a buffer stopped short, in words, for a Damaged problem's
// reason; null for Whole. pastUsed: its used bytes end before the buffer.
const char* recordFitReason(RecordFit stop, bool pastUsed);

struct RecordRun {
    int64_t offset;  // where the walk stopped: past the last record visited
    int32_t count;   // records visited
    RecordFit stop;  // why: Whole when it reached its end or the visitor stopped it
};

// The one record walk of buffer images, files and live copies alike: visits
// the whole records from `from` on, in stored order, while they lie below
// `limit`. With count >= 0 it stops after that many records (fewer is a
// stop for a reason: the buffer says it holds more); with count < 0 it
// stops at `limit`. visit(record, head, parts) returns false to stop after
// that record. Allocates nothing.
template <typename Visit>
RecordRun walkRecords(const unsigned char* buffer, int64_t from, int64_t limit, int32_t count, Visit&& visit) {
    RecordRun run{from, 0, RecordFit::Whole};
    while (count >= 0 ? run.count < count : run.offset < limit) {
        STraceRecord head;
        RecordParts parts;
        run.stop = recordAt(buffer, run.offset, limit, &head, &parts);
        if (run.stop != RecordFit::Whole) break;
        const bool more = visit(buffer + run.offset, head, parts);
        run.offset += head.size;
        ++run.count;
        if (!more) break;
    }
    return run;
}

// ---- Walking buffers -----------------------------------------------------------

enum class BufferProblemKind {
    Missing,     // buffer files first..last do not exist
    Unreadable,  // the file exists but cannot be opened or read; errnoValue
    Short,       // fewer bytes than the header's bufferSize
    Damaged,     // the walk of this buffer stopped at record recordIndex
    NoMemory,    // no scratch buffer of bufferSize bytes: no buffer is read
    Misnumbered, // the file holds another buffer (its sequence) than its name
                 // says: files swapped or copied; its records are left out
};

struct BufferProblem {
    BufferProblemKind kind = BufferProblemKind::Missing;
    int32_t first = 0;         // buffer number (first of a range when Missing)
    int32_t last = 0;          // last buffer of a Missing range, else = first
    int errnoValue = 0;        // Unreadable
    int64_t fileBytes = -1;    // Short: bytes the file holds
    int32_t bufferSize = 0;    // the header's bufferSize
    int32_t recordCount = 0;   // Damaged: the buffer's recordCount
    int32_t recordIndex = 0;   // Damaged: first record not visited (from 0)
    int32_t recordOffset = 0;  // Damaged: its offset in the buffer
    const char* reason = "";   // Damaged: what is wrong with it, in words
    int32_t sequence = 0;      // Misnumbered: the sequence the file holds
    int32_t stream = -1;       // a per-thread trace's stream buffer: its slot; -1 for a buffer file
};

// The buffers a trace run with KEP=keep removed as it went (the header's
// reserved word holds keep): buffers 0 to last, not missing. firstKept is
// the first kept buffer's firstRecord when it was read.
struct DroppedBuffers {
    int32_t last = 0;             // the highest buffer number dropped
    int32_t keep = 0;             // the KEP value
    bool firstKeptKnown = false;  // whether firstKept could be read
    int32_t firstKept = 0;        // the first kept record's number
    // A per-thread trace: the streams that dropped buffers (last is then
    // the highest dropped number of any of them, firstKept the records
    // before the kept ones over every stream); 0 for a single-buffer trace.
    int32_t streams = 0;
};

// The buffers dropped by KEP in a trace of this header: false when none
// are (no KEP, or no more buffers than it keeps).
bool droppedBuffers(const STraceHeader* h, DroppedBuffers* dropped);

// The order clock of a per-thread trace as its stream table describes it
// (entry 0; trace/streams.h).
struct StreamClock {
    uint32_t clock = kOrderClockNone;  // kOrderClock*; None when no table is known
    uint64_t ticksPerMs = 0;           // 0: the rate is not known
    uint64_t origin = 0;               // the clock when the trace started
    uint32_t originMs = 0;             // the records' millisecond clock then
};

// Whether a walk checks that each buffer file holds the buffer its name
// gives. The library's own dump shows every buffer file as it is; the tools
// refuse one that is out of place.
enum class BufferNumbers { Checked, Unchecked };

// Receives what a walk finds, in file order.
class TraceVisitor {
public:
    virtual ~TraceVisitor() = default;

    // One buffer file, read whole into `buffer` (bufferSize bytes, its
    // STraceBuffer header first). The default walks its records with
    // walkBufferRecords.
    virtual void onBuffer(int32_t number, const unsigned char* buffer, int32_t bufferSize);

    // One whole record of a buffer: its bytes (unaligned; read through
    // memcpy or `head`), a copy of its header and its parts, checked to lie
    // inside it. recordNumber is the buffer's firstRecord + k.
    virtual void onRecord(int32_t recordNumber, const unsigned char* record,
                          const STraceRecord& head, const RecordParts& parts);

    virtual void onProblem(const BufferProblem& problem);

    // Buffers dropped by KEP: once, before anything of the kept buffers.
    virtual void onDropped(const DroppedBuffers& dropped);

    // A per-thread trace (streams_merge.h) gives its records here instead,
    // in merged order and numbered in it, each with its order-clock time;
    // the default hands it to onRecord. onBuffer is not called for its
    // stream buffers: onStreamBuffer tells each one read.
    virtual void onOrderedRecord(int32_t recordNumber, uint64_t orderTime, const unsigned char* record,
                                 const STraceRecord& head, const RecordParts& parts);
    virtual void onStreamBuffer(int32_t slot, int32_t number);
    // A per-thread trace's order clock, once before its first record.
    virtual void onStreamClock(const StreamClock& clock);
};

// Walks the records of one buffer image of bufferSize bytes, in stored
// order, while each record lies whole inside both the buffer's `used` bytes
// and bufferSize (splitRecord holds); at the first that does not, reports
// Damaged and stops. Returns the count of records visited.
int32_t walkBufferRecords(const unsigned char* buffer, int32_t bufferSize, int32_t bufferNumber,
                          TraceVisitor& visitor);

// Visits the buffer files 0 to bufferCount - 1 of a loaded control region in
// ascending order (with KEP only the kept ones, the dropped ones told to
// onDropped first), reading each one that exists into one scratch buffer,
// and reports the ones missing, unreadable or short. The buffer files are
// found by listing their directory once, so a damaged bufferCount costs no
// time for files that are not there, and the scratch buffer is allocated
// only once a file of at least bufferSize bytes turns up. With
// BufferNumbers::Checked a buffer whose sequence is not its file's number is
// reported Misnumbered instead of visited.
void walkTrace(const STraceHeader* loaded, const char* traceFileName, TraceVisitor& visitor,
               BufferNumbers numbers = BufferNumbers::Checked);
void walkTrace(const STraceHeader* loaded, TraceFiles& files, TraceVisitor& visitor,
               BufferNumbers numbers = BufferNumbers::Checked);

}  // namespace zelk
