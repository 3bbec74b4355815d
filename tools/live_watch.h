// Following a running trace through its live file: every record in order,
// in the dump's text, as it is made.
//
// The watcher maps the live file read-only, never writes it and takes no
// lock of the trace, so the traced process never waits for it. It copies
// whole generations only (live.h): a copy during which the generation moved
// is thrown away, and the records of a buffer it did not catch in the
// mapping come from that buffer's numbered file. Within a trace, and since
// its last clear, every record number is handed out once, in order: the
// watcher prints a record only when its number is the next one, so that no
// record is ever printed twice or out of order, whatever was read again.
//
// The file may be truncated under the mapping: every look at the mapping is
// guarded (platform/read_file.h), and a watcher that finds its file shorter
// than its block stops with LiveFileProblem::Truncated instead of dying.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "format/file_names.h"
#include "format/live_snapshot.h"
#include "platform/platform.h"
#include "trace/layout.h"
#include "trace/live.h"
#include "zelktrace.h"

namespace zelk::tools {

// Which records are printed. Records not shown are still followed.
struct WatchFilter {
    bool errorsOnly = false;  // errors and assertions (ErrorW, AssertW included)
    bool byThread = false;
    uint32_t threadId = 0;    // the TID the head line shows
    bool byComponent = false;
    int32_t component = 0;    // the routine's component number
};

// What the watcher tells beside the records.
enum class WatchNoteKind {
    Cleared,      // the trace was cleared: record numbers start again at 0
    RecordsLost,  // records that could not be read (first..last)
    RecordsDropped, // records the trace dropped by KEP before they were read (first..last)
    Damaged,      // a buffer (file or mapping) that could not be walked whole
};

struct WatchNote {
    WatchNoteKind kind;
    int32_t first = 0;  // RecordsLost, RecordsDropped: the first and last number lost
    int32_t last = 0;
    std::string text;   // the whole message, without the command's tag
};

class WatchListener {
public:
    virtual ~WatchListener() = default;
    virtual void onNote(const WatchNote& note) = 0;
};

enum class WatchState {
    Starting,   // the live file is not yet a trace one can read (it is being set up)
    Following,  // records are being followed
    Ended,      // the trace ended: every record it kept has been read
    Died,       // its process died without ending it: every record its files hold has been read
};

// Why a live file cannot be followed at all.
enum class LiveFileProblem { None, CannotMap, NotLive, Damaged, Truncated };

class LiveWatcher {
public:
    // fromStart: print the records already made; otherwise begin with the
    // next one. Records go to `out`; notes to `listener` (may be null).
    LiveWatcher(std::string livePath, FILE* out, const WatchFilter& filter, bool fromStart,
                WatchListener* listener);
    ~LiveWatcher();
    LiveWatcher(const LiveWatcher&) = delete;
    LiveWatcher& operator=(const LiveWatcher&) = delete;

    // Maps the live file and checks its header. False, with problem() set,
    // when it is not a live file one can follow.
    bool open();
    LiveFileProblem problem() const { return problem_; }
    const char* problemText() const { return problemText_; }

    // One look at the live file: prints every record that can be read
    // consistently now and returns where the trace stands. Never waits.
    WatchState step();

    // After the writer is gone (writerGone) without ending its trace: prints
    // every record its buffer files and its live file still hold, the trace
    // finished as recover finishes it (a death in the middle of a buffer
    // change or a clear included), and returns Died (Ended when it ended).
    WatchState finishAfterDeath();

    // Whether the last step printed or skipped past any record.
    bool madeProgress() const { return progress_; }
    // True while a buffer change or a clear is under way (odd generation).
    bool changing() const { return changing_; }
    uint32_t processId() const { return header_.processId; }
    // The live header as it was opened.
    const SLiveHeader& header() const { return header_; }
    // True once the live file says its trace ended.
    bool ended() const;
    // True when the process that writes the live file is gone.
    bool writerGone() const;
    // Records lost, notes of RecordsLost and Damaged, since the start.
    int lossCount() const { return losses_; }
    // The number of the next record to be read in the current trace.
    int32_t nextRecord() const { return nextRecord_; }

private:
    using Snapshot = LiveBufferSnapshot;

    enum class CatchUp { Running, Ended, Dead };
    // A buffer file read ahead of the check that lets its records be shown.
    struct ReadAhead {
        int32_t number;
        bool read;
        size_t at;         // its bytes in readAhead_, when read
        std::string why;   // why not, when not
        bool dropped = false;  // not read because KEP dropped it
    };

    WatchState look();
    bool settleLayout();
    bool confirmNoClearSince(uint32_t generation, int32_t sequence) const;
    bool attach(const Snapshot& now);
    void reconcile(const Snapshot& now);
    bool catchUpFromFiles(CatchUp mode);
    // The numbers from `from` below sequence_ that have buffer files,
    // ascending, from one listing of their directory; false when it cannot
    // be listed.
    bool listPendingFiles(int32_t from, std::vector<int32_t>* numbers) const;
    enum class AtLivePath { Nothing, ThisTrace, NextTraceBeforeItsFiles, NextTraceWithFiles, Unreadable };
    AtLivePath whatStandsAtLivePath() const;
    bool nextTraceMayHaveWrittenFiles() const;
    bool followLive();
    bool readBufferFile(int32_t number, unsigned char* into, std::string* why);
    void walkFile(int32_t number, const unsigned char* buffer);
    int32_t walk(const unsigned char* buffer, int32_t from, int32_t used, int32_t* number,
                 const std::string& where);
    void emit(int32_t number, const unsigned char* record, const STraceRecord& head);
    bool shown(const STraceRecord& head);
    void refreshControlRegion(const unsigned char* from = nullptr);
    // The copy of the control region the records are named from; null
    // until the block is set up.
    const STraceHeader* names() const {
        return settled_ ? reinterpret_cast<const STraceHeader*>(control_.data()) : nullptr;
    }
    void noteLost(int32_t first, int32_t last, const std::string& why);
    // The trace's KEP value (0: none), and whether buffer `number` is
    // beyond its ring now, looking at the live buffer's current number.
    int32_t keepBuffers();
    bool droppedByKeep(int32_t number);
    void note(WatchNoteKind kind, int32_t first, int32_t last, const std::string& text);
    std::string bufferFileName(int32_t number) const;
    WatchState finishEnded();

    // A per-thread trace (trace/streams.h): each stream followed on its
    // own, under its own generation, its records queued; a record is
    // printed once no stream can still make an earlier one (live_watch_streams.cpp).
    struct QueuedRecord {
        uint64_t time;
        std::string bytes;  // the record
    };
    struct StreamFollow {
        int32_t sequence = 0;              // the buffer followed
        int32_t offset = kBufferHeaderSize;  // its bytes taken
        bool damaged = false;              // that buffer's rest is left out
        std::deque<QueuedRecord> queue;
        bool safe = false;      // safeTime holds: the stream makes no record before it
        uint64_t safeTime = 0;
        uint32_t lastMoveMs = 0;  // when it was last seen to record or change
        bool seen = false;        // its generation, buffer and used bytes at the last look
        uint32_t seenGeneration = 0;
        uint32_t seenSequence = 0;
        uint32_t seenUsed = 0;
    };
    WatchState lookStreams();
    void attachStreams(uint32_t generation);
    void resetStreams();
    void noteClearSince(uint32_t generation);
    bool followStream(int slot, bool final);
    void readStreamFiles(int slot, int32_t upTo, bool liveWritten);
    void queueEntries(int slot, const unsigned char* buffer, int32_t from, int32_t used, const std::string& where);
    void emitStreams(bool final);
    WatchState finishStreamsEnded();
    WatchState finishStreamsAfterDeath();
    int64_t streamEntryAt(int slot) const;
    int64_t streamBufferAt(int slot) const;
    std::string streamFileName(int slot, int32_t number) const;

    std::string livePath_;
    FILE* out_;
    WatchFilter filter_;
    bool fromStart_;
    WatchListener* listener_;

    platform::ReadOnlyFileMapping mapping_{nullptr, 0, 0};
    // The mapping's bytes, looked at through the guarded reads only.
    mutable LiveMappedBytes bytes_;
    const SLiveHeader* live_ = nullptr;     // in the mapping: looked at through bytes_ only
    const unsigned char* block_ = nullptr;
    SLiveHeader header_{};                  // as it was when opened
    bool haveIdentity_ = false;
    platform::FileIdentity identity_;  // of the file mapped, to tell it from a successor
    LiveFileProblem problem_ = LiveFileProblem::None;
    const char* problemText_ = "";

    // The layout, fixed once the block is set up.
    bool settled_ = false;
    int32_t traceSize_ = 0;
    int32_t bufferSize_ = 0;
    int32_t routineCapacity_ = 0;
    LiveLayout layout() const { return LiveLayout{traceSize_, bufferSize_}; }
    bool streams_ = false;             // a per-thread trace
    bool streamsAttached_ = false;
    uint32_t streamsGeneration_ = 0;   // the live header's, at the last look: a clear moves it
    bool sameClock_ = false;           // the trace's order clock is this process's
    uint64_t clockMargin_ = 0;         // a microsecond of it
    std::array<StreamFollow, ZELK_THREAD_SLOTS> follow_;

    // Private copies: the control region (names; one zero byte past its
    // end), the live buffer and one buffer file.
    std::vector<unsigned char> control_;
    bool controlFresh_ = false;
    std::vector<unsigned char> liveCopy_;
    std::vector<unsigned char> readAhead_;  // buffer files, readAheadFiles_ of them at most
    size_t readAheadFiles_ = 1;
    std::vector<ReadAhead> batch_;

    // Where the reading stands. At generation_ the live buffer was number
    // sequence_; its first offset_ bytes are walked, and liveNumber_ is the
    // number of the record at offset_. Buffers pendingFrom_ to sequence_ - 1
    // are still to be read from their files. nextRecord_ is the number of
    // the next record to print: lower numbers were printed or passed.
    bool positioned_ = false;
    uint32_t generation_ = 0;
    int32_t sequence_ = 0;
    int32_t offset_ = 0;
    int32_t liveNumber_ = 0;
    int32_t liveFirstRecord_ = 0;  // the first record of the live buffer sequence_
    int32_t pendingFrom_ = 0;
    int32_t nextRecord_ = 0;
    bool liveDamaged_ = false;
    std::string missingWhy_;  // why the records of the next gap were not read
    bool missingDropped_ = false;  // that gap's buffers were dropped by KEP

    bool progress_ = false;
    bool changing_ = false;
    int losses_ = 0;
};


// Whether the writer of a live file is gone: its lock is free (an exit, a
// death or an exec let it go), or, where the lock cannot be tried, no
// process has its id or the one that has it started at another time.
// The one test of the writer's life that the watch makes.
bool writerGone(const std::string& livePath, const SLiveHeader& header);

// The live file to follow in a directory: the most recently written one of
// a trace that has not ended and whose writer is not gone; "" when the
// directory holds none.
std::string newestLiveFile(const std::string& directory);

// True when `path` names a file that starts as a live file does.
bool looksLive(const std::string& path);

}  // namespace zelk::tools
