// Following a running trace through its live file (see live_watch.h).
#include "live_watch.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "format/live_image.h"
#include "format/live_snapshot.h"
#include "format/walk.h"
#include "platform/read_file.h"
#include "format/format.h"
#include "format/source.h"
#include "trace/layout.h"
#include "trace/streams.h"

namespace zelk::tools {
namespace {

// How long a check for a clear waits for a buffer change under way to
// finish before it gives up for this step (the next step tries again), and
// how long of that it looks again at once: a trace that changes buffers
// thousands of times a second is between two changes only for moments.
constexpr uint32_t kConfirmWaitMs = 200;
constexpr uint32_t kConfirmSpinMs = 2;

// Buffer files read ahead of one check for a clear: at most this many, and
// this many bytes, unless one buffer alone is larger.
constexpr size_t kReadAheadFiles = 64;
constexpr size_t kReadAheadBytes = size_t{4} << 20;

int32_t load32(const unsigned char* p) { return loadLE32(p); }

// The difference of two record or buffer numbers, which run on modulo 2^32.
int32_t numberDistance(int32_t to, int32_t from) {
    return static_cast<int32_t>(static_cast<uint32_t>(to) - static_cast<uint32_t>(from));
}

bool isErrorType(int32_t type) { return type >= 2 && type <= 5; }

std::string range(int32_t first, int32_t last) {
    if (last == first) return "record " + std::to_string(first);
    if (last < first) return "records from " + std::to_string(first) + " on";
    return "records " + std::to_string(first) + " to " + std::to_string(last);
}

}  // namespace

LiveWatcher::LiveWatcher(std::string livePath, FILE* out, const WatchFilter& filter, bool fromStart,
                         WatchListener* listener)
    : livePath_(std::move(livePath)), out_(out), filter_(filter), fromStart_(fromStart), listener_(listener) {}

LiveWatcher::~LiveWatcher() {
    platform::releaseReadOnlyFileMapping(&mapping_);
}

bool LiveWatcher::ended() const { return live_ != nullptr && bytes_.word(&live_->state) == kLiveEnded; }

bool LiveWatcher::writerGone() const { return live_ != nullptr && tools::writerGone(livePath_, header_); }

bool LiveWatcher::open() {
    if (!platform::mapFileReadOnly(livePath_.c_str(), &mapping_)) {
        problem_ = LiveFileProblem::CannotMap;
        problemText_ = "it cannot be opened or mapped";
        return false;
    }
    const unsigned char* base = static_cast<const unsigned char*>(mapping_.address);
    SLiveHeader header{};
    const bool whole = mapping_.size >= sizeof header && platform::copyFromMapping(&header, base, sizeof header);
    const LiveHeaderFault fault = liveHeaderFault(header);
    if (mapping_.size >= sizeof header && !whole) {
        problem_ = LiveFileProblem::Truncated;
        problemText_ = "it was truncated as it was opened";
    } else if (mapping_.size < kLiveBlockOffset || fault == LiveHeaderFault::NoMagic) {
        problem_ = LiveFileProblem::NotLive;
        problemText_ = "it is not a live trace file";
    } else if (fault == LiveHeaderFault::Version || fault == LiveHeaderFault::BlockOffset) {
        problem_ = LiveFileProblem::NotLive;
        problemText_ = "it is a live file of another version";
    } else if (fault == LiveHeaderFault::BlockTooSmall ||
               mapping_.size - kLiveBlockOffset < static_cast<size_t>(header.blockSize)) {
        problem_ = LiveFileProblem::Damaged;
        problemText_ = "it is damaged: its block does not fit in the file";
    }
    if (problem_ != LiveFileProblem::None) {
        platform::releaseReadOnlyFileMapping(&mapping_);
        return false;
    }
    header_ = header;
    bytes_ = LiveMappedBytes(mapping_);
    live_ = reinterpret_cast<const SLiveHeader*>(base);
    block_ = base + kLiveBlockOffset;
    haveIdentity_ = platform::fileIdentity(livePath_.c_str(), &identity_);
    return true;
}

// The block's layout is written once, before the trace first records.
bool LiveWatcher::settleLayout() {
    STraceHeader layout{};
    const LiveLayoutStatus status = readLiveLayout(bytes_, header_, &layout);
    if (status == LiveLayoutStatus::Damaged) {
        problem_ = LiveFileProblem::Damaged;
        problemText_ = "it is damaged: its trace header disagrees with its size";
    }
    if (status != LiveLayoutStatus::Settled) return false;
    const int32_t traceSize = layout.traceSize;
    const int32_t bufferSize = layout.bufferSize;
    const int32_t capacity = layout.routineCapacity;
    traceSize_ = traceSize;
    bufferSize_ = bufferSize;
    routineCapacity_ = capacity;
    streams_ = layout.bufferIndex == kStreamsMark;
    control_.assign(static_cast<size_t>(traceSize) + 1, 0);
    liveCopy_.assign(static_cast<size_t>(bufferSize), 0);
    readAheadFiles_ = std::max<size_t>(1, std::min(kReadAheadFiles, kReadAheadBytes / static_cast<size_t>(bufferSize)));
    settled_ = true;
    return true;
}

// True when, since `generation` (live buffer `sequence`), only buffer
// changes happened: the files below `sequence` are then those of this
// epoch, and none was rewritten. Waits a little for a change under way.
bool LiveWatcher::confirmNoClearSince(uint32_t generation, int32_t sequence) const {
    const uint32_t since = platform::nowMs();
    for (;;) {
        if (bytes_.lost()) return false;
        Snapshot now;
        uint32_t nowGeneration;
        if (bytes_.word(&live_->state) == kLiveEnded) {
            if (readLiveBufferHeader(bytes_, layout(), &now) != LiveSnapshotStatus::Consistent) return false;
            nowGeneration = bytes_.word(&live_->generation) & ~1u;
        } else if (takeLiveSnapshot(bytes_, layout(), &now) == LiveSnapshotStatus::Consistent) {
            nowGeneration = now.generation;
        } else {
            const uint32_t waited = platform::nowMs() - since;
            if (waited > kConfirmWaitMs) return false;
            if (waited >= kConfirmSpinMs) platform::sleepMs(1);
            continue;
        }
        return onlyBufferChangesBetween(generation, sequence, nowGeneration, now.sequence) && !bytes_.lost();
    }
}

// The first consistent look: from the start of the trace's records, or past
// those already made. False when the generation moved while the records
// already made were counted: the next step tries again.
bool LiveWatcher::attach(const Snapshot& now) {
    generation_ = now.generation;
    sequence_ = now.sequence;
    offset_ = kBufferHeaderSize;
    liveNumber_ = now.firstRecord;
    liveFirstRecord_ = now.firstRecord;
    if (fromStart_) {
        pendingFrom_ = 0;
        nextRecord_ = 0;
        positioned_ = true;
        return true;
    }
    // The records already made are counted in a copy: the copy is the one
    // the next records are appended to. They are counted by their sizes
    // alone, not walked: a record whose parts lie outside it is passed over
    // here as one already made, and the watch starts behind it.
    if (copyLiveBuffer(bytes_, layout(), now, 0, liveCopy_.data()) != LiveSnapshotStatus::Consistent) return false;
    int32_t at = kBufferHeaderSize;
    uint32_t count = 0;
    while (now.used - at >= kRecordHeaderSize) {
        const int32_t size = load32(liveCopy_.data() + at + offsetof(STraceRecord, size));
        if (size < kRecordHeaderSize || size > now.used - at) break;
        at += size;
        ++count;
    }
    pendingFrom_ = now.sequence;
    offset_ = at;
    liveNumber_ = static_cast<int32_t>(static_cast<uint32_t>(now.firstRecord) + count);
    nextRecord_ = liveNumber_;
    positioned_ = true;
    return true;
}

// Brings the position to a later generation: after buffer changes the rest
// of the buffers come from their files; after a clear the records start
// again at 0, and buffers 0 up to the live one are this epoch's files.
void LiveWatcher::reconcile(const Snapshot& now) {
    if (now.generation == generation_) return;
    if (!onlyBufferChangesBetween(generation_, sequence_, now.generation, now.sequence)) {
        const uint32_t events = (now.generation - generation_) / 2;
        const bool lost = pendingFrom_ < sequence_ || events > static_cast<uint32_t>(now.sequence) + 1u;
        if (lost) {
            noteLost(nextRecord_, static_cast<int32_t>(static_cast<uint32_t>(nextRecord_) - 1u),
                     "the trace was cleared before they were read");
        }
        note(WatchNoteKind::Cleared, 0, 0, "the trace was cleared: record numbers start again at 0");
        pendingFrom_ = 0;
        nextRecord_ = 0;
        missingWhy_.clear();
        missingDropped_ = false;
    }
    generation_ = now.generation;
    sequence_ = now.sequence;
    offset_ = kBufferHeaderSize;
    liveNumber_ = now.firstRecord;
    liveFirstRecord_ = now.firstRecord;
    liveDamaged_ = false;
}

std::string LiveWatcher::bufferFileName(int32_t number) const { return liveBufferFileName(livePath_, number); }

bool LiveWatcher::readBufferFile(int32_t number, unsigned char* into, std::string* why) {
    const std::string name = bufferFileName(number);
    FILE* file = platform::openFile(name.c_str(), platform::FileMode::ReadBinary);
    if (file == nullptr) {
        *why = "buffer file '" + name + "' cannot be read";
        return false;
    }
    // The whole buffer in one read, past the stream's own buffer.
    setvbuf(file, nullptr, _IONBF, 0);
    const size_t wanted = static_cast<size_t>(bufferSize_);
    const bool whole = readFully(into, 1, wanted, file) == wanted;
    fclose(file);
    if (!whole) {
        *why = "buffer file '" + name + "' is short";
        return false;
    }
    if (load32(into + offsetof(STraceBuffer, sequence)) != number ||
        load32(into + offsetof(STraceBuffer, size)) != bufferSize_) {
        *why = "buffer file '" + name + "' does not belong to this trace";
        return false;
    }
    return true;
}

void LiveWatcher::walkFile(int32_t number, const unsigned char* buffer) {
    const int32_t used = load32(buffer + offsetof(STraceBuffer, used));
    if (used < kBufferHeaderSize || used > bufferSize_) {
        note(WatchNoteKind::Damaged, 0, 0,
             "buffer file '" + bufferFileName(number) + "' is damaged: it says it uses " +
                 std::to_string(used) + " bytes");
        return;
    }
    int32_t recordNumber = load32(buffer + offsetof(STraceBuffer, firstRecord));
    walk(buffer, kBufferHeaderSize, used, &recordNumber, "buffer file '" + bufferFileName(number) + "'");
}

// Reads the buffers pendingFrom_ to sequence_ - 1 from their files, a run
// of them at a time. While the trace runs, a run is printed only once it is
// confirmed that no clear could have rewritten its files while they were
// read (one check for the run: a clear, once made, shows in every later
// look). False when that could not be confirmed: the step ends, and the
// next one starts again from the position. After the end, a run is printed
// unless the process's next trace may have written its files; after a
// death, as it is.
//
// Buffers whose records were all shown from the live buffer before it
// changed need no file. A buffer file that is not there, with many numbers
// left, has the rest looked up in one listing of the directory, and only
// the files there are opened: a damaged sequence can claim two billion
// buffers, and trying each name would keep the watch busy for hours. Where
// the directory cannot be listed, that many misses in a row end the search.
bool LiveWatcher::catchUpFromFiles(CatchUp mode) {
    constexpr int64_t kListedGap = 64;
    constexpr int32_t kProbeGap = 1024;
    std::vector<int32_t> listed;
    bool useListing = false;
    size_t nextListed = 0;
    int32_t misses = 0;
    if (readAhead_.size() < readAheadFiles_ * static_cast<size_t>(bufferSize_))
        readAhead_.assign(readAheadFiles_ * static_cast<size_t>(bufferSize_), 0);
    while (pendingFrom_ < sequence_) {
        if (numberDistance(nextRecord_, liveFirstRecord_) >= 0) {
            pendingFrom_ = sequence_;  // every record below the live buffer's first is shown
            break;
        }
        // Fallen behind beyond the ring: those files are gone by design.
        const int32_t keep = keepBuffers();
        if (keep > 0 && int64_t{sequence_} - keep > pendingFrom_) {
            const int32_t firstKept = sequence_ - keep;
            missingWhy_ = "buffers " + std::to_string(pendingFrom_) + " to " + std::to_string(firstKept - 1) +
                          " were dropped by KEP=" + std::to_string(keep) + " before they were read";
            missingDropped_ = true;
            pendingFrom_ = firstKept;
            continue;
        }
        batch_.clear();
        size_t filled = 0;
        int32_t number = pendingFrom_;
        while (number < sequence_ && filled < readAheadFiles_) {
            if (useListing) {
                while (nextListed < listed.size() && listed[nextListed] < number) ++nextListed;
                const int32_t present = nextListed < listed.size() ? listed[nextListed] : sequence_;
                if (present > number) {
                    batch_.push_back(ReadAhead{number, false, 0,
                                               "buffer files " + std::to_string(number) + " to " +
                                                   std::to_string(present - 1) + " are not there"});
                    number = present;
                    continue;
                }
            } else if (misses >= kProbeGap) {
                batch_.push_back(ReadAhead{number, false, 0,
                                           "buffer files from " + std::to_string(number) + " on are not there"});
                number = sequence_;
                break;
            }
            ReadAhead file{number, false, filled * static_cast<size_t>(bufferSize_), std::string()};
            file.read = readBufferFile(number, readAhead_.data() + file.at, &file.why);
            file.dropped = !file.read && droppedByKeep(number);
            if (file.dropped)
                file.why = "buffer " + std::to_string(number) + " was dropped by KEP=" +
                           std::to_string(keepBuffers()) + " before it was read";
            if (file.read) {
                ++filled;
                misses = 0;
            } else {
                ++misses;
                if (!useListing && int64_t{sequence_} - number > kListedGap) {
                    useListing = listPendingFiles(number + 1, &listed);
                    nextListed = 0;
                }
            }
            batch_.push_back(std::move(file));
            ++number;
        }
        if (mode == CatchUp::Running && !confirmNoClearSince(generation_, sequence_)) return false;
        // After the end the process may start its next trace, whose buffer
        // files take the same names.
        if (mode == CatchUp::Ended && filled > 0 && nextTraceMayHaveWrittenFiles()) {
            for (ReadAhead& file : batch_) {
                if (!file.read) continue;
                file.read = false;
                file.why = "the process's next trace wrote its own buffer files over them";
            }
        }
        for (const ReadAhead& file : batch_) {
            if (file.read) {
                walkFile(file.number, readAhead_.data() + file.at);
            } else {
                // A gap that mixes dropped and lost buffers is told as lost.
                missingDropped_ = file.dropped && (missingWhy_.empty() || missingDropped_);
                missingWhy_ = file.why;
            }
        }
        pendingFrom_ = number;
    }
    return true;
}

bool LiveWatcher::listPendingFiles(int32_t from, std::vector<int32_t>* numbers) const {
    // The buffer files are named as a trace file's beside it would name them.
    std::string traceName = bufferFileName(0);
    traceName.erase(traceName.size() - 1);
    traceName += "trc";
    DiskTraceFiles files(traceName.c_str());
    struct Found {
        std::vector<int32_t>* numbers;
        int32_t from;
    } found{numbers, from};
    const auto add = [](int32_t number, void* context) {
        Found& f = *static_cast<Found*>(context);
        if (number >= f.from) f.numbers->push_back(number);
    };
    if (!files.listBuffers(sequence_, add, &found)) return false;
    std::sort(numbers->begin(), numbers->end());
    return true;
}

// What stands at the live file's path after the end, for a file read then.
// A file whose identity differs from the one mapped is not yet another
// trace's: the identity a file system reports can vary for one file (Wine
// sometimes gives a volume serial of 0), so the file's bytes decide. The
// ended trace's block no longer changes; a next trace's file holds its own
// header and records, and wrote no buffer file before its generation moved.
LiveWatcher::AtLivePath LiveWatcher::whatStandsAtLivePath() const {
    platform::FileIdentity now;
    if (!platform::fileIdentity(livePath_.c_str(), &now)) return AtLivePath::Nothing;
    if (haveIdentity_ && now == identity_) return AtLivePath::ThisTrace;
    platform::ReadOnlyFileMapping next{nullptr, 0, 0};
    if (!platform::mapFileReadOnly(livePath_.c_str(), &next)) return AtLivePath::Unreadable;
    // Both files are read through guarded copies: either may be cut short
    // meanwhile. One that is cannot be told yet.
    const size_t whole = kLiveBlockOffset + static_cast<size_t>(header_.blockSize);
    AtLivePath found = AtLivePath::NextTraceBeforeItsFiles;  // a header not yet written
    SLiveHeader header{};
    if (next.size == mapping_.size) {
        std::vector<unsigned char> theirs(whole), ours(whole);
        if (!platform::copyFromMapping(theirs.data(), next.address, whole)) found = AtLivePath::Unreadable;
        else if (bytes_.copy(ours.data(), mapping_.address, whole) && theirs == ours) found = AtLivePath::ThisTrace;
    }
    if (found == AtLivePath::NextTraceBeforeItsFiles && next.size >= sizeof header) {
        if (!platform::copyFromMapping(&header, next.address, sizeof header)) {
            found = AtLivePath::Unreadable;
        } else if (liveHeaderFault(header) != LiveHeaderFault::NoMagic &&
                   (header.generation != 0 || header.state == kLiveEnded)) {
            found = AtLivePath::NextTraceWithFiles;
        }
    }
    platform::releaseReadOnlyFileMapping(&next);
    return found;
}

// True when the process's next trace may have written the buffer files read
// since the end. A file that stands at the path but cannot be mapped is
// being made or removed (on Windows a removed file lingers until its last
// handle goes): it is looked at again until it can be told, for a while.
bool LiveWatcher::nextTraceMayHaveWrittenFiles() const {
    for (uint32_t waited = 0; waited <= kConfirmWaitMs; ++waited) {
        switch (whatStandsAtLivePath()) {
            case AtLivePath::Nothing:
            case AtLivePath::ThisTrace:
            case AtLivePath::NextTraceBeforeItsFiles:
                return false;
            case AtLivePath::NextTraceWithFiles:
                return true;
            case AtLivePath::Unreadable:
                platform::sleepMs(1);
                break;
        }
    }
    return true;  // it could not be told: no record is shown that may not be this trace's
}

// Copies and walks the live buffer's new bytes, at the position's
// generation only. False when the generation moved.
bool LiveWatcher::followLive() {
    Snapshot now;
    if (takeLiveSnapshot(bytes_, layout(), &now) != LiveSnapshotStatus::Consistent || now.generation != generation_) {
        changing_ = true;
        return false;
    }
    if (liveDamaged_ || now.used <= offset_) return true;
    const LiveSnapshotStatus copied = copyLiveBuffer(bytes_, layout(), now, offset_, liveCopy_.data());
    if (copied == LiveSnapshotStatus::Unreadable) return false;
    if (copied != LiveSnapshotStatus::Consistent) {
        changing_ = true;
        return false;  // the copy may be torn: the records come from the file
    }
    // The names taken earlier in this step (for records of a buffer file)
    // may predate routines and threads of the records just copied.
    controlFresh_ = false;
    offset_ = walk(liveCopy_.data(), offset_, now.used, &liveNumber_, "the live buffer");
    if (offset_ < now.used) liveDamaged_ = true;
    return true;
}

// Walks whole records from `from` up to `used`, numbering them from
// *number on. Returns the offset it reached: `used`, or the first record
// that does not lie whole inside the bytes, reported as damage.
int32_t LiveWatcher::walk(const unsigned char* buffer, int32_t from, int32_t used, int32_t* number,
                          const std::string& where) {
    if (bytes_.lost()) return from;  // nothing is shown once the mapping's file is cut short
    const RecordRun run = walkRecords(buffer, from, used, -1,
                                      [&](const unsigned char* record, const STraceRecord& head,
                                          const RecordParts&) {
                                          emit(*number, record, head);
                                          *number = static_cast<int32_t>(static_cast<uint32_t>(*number) + 1u);
                                          return !bytes_.lost();
                                      });
    const char* reason = nullptr;
    switch (run.stop) {
        case RecordFit::Whole:
            break;
        case RecordFit::HeaderCut:
            reason = "a record header runs past the used bytes";
            break;
        case RecordFit::BelowHeader:
        case RecordFit::SizeCut:
            reason = "a record's size does not fit in the used bytes";
            break;
        case RecordFit::PartsOutside:
            reason = "a record's parts lie outside it";
            break;
    }
    if (reason != nullptr) {
        note(WatchNoteKind::Damaged, 0, 0,
             where + " is damaged at byte " + std::to_string(run.offset) + ": " + reason +
                 "; the rest of the buffer is left out");
    }
    return static_cast<int32_t>(run.offset);
}

// Prints record `number` when it is the next one; passes over numbers
// already printed, and says which were lost when it jumps ahead.
void LiveWatcher::emit(int32_t number, const unsigned char* record, const STraceRecord& head) {
    const int32_t ahead = numberDistance(number, nextRecord_);
    if (ahead < 0) return;
    if (ahead > 0) {
        const int32_t last = static_cast<int32_t>(static_cast<uint32_t>(number) - 1u);
        if (missingDropped_) {
            note(WatchNoteKind::RecordsDropped, nextRecord_, last,
                 range(nextRecord_, last) + " could not be read: " + missingWhy_);
        } else {
            noteLost(nextRecord_, last, missingWhy_.empty() ? "they could not be read" : missingWhy_);
        }
    }
    missingWhy_.clear();
    missingDropped_ = false;
    nextRecord_ = static_cast<int32_t>(static_cast<uint32_t>(number) + 1u);
    progress_ = true;
    if (!shown(head)) return;
    if (!controlFresh_) refreshControlRegion();
    if (bytes_.lost()) return;
    // The record is read through byte copies; it may lie unaligned.
    writeRecord(names(), out_, record, number);
}

bool LiveWatcher::shown(const STraceRecord& head) {
    if (filter_.errorsOnly && !isErrorType(head.type)) return false;
    if (!filter_.byThread && !filter_.byComponent) return true;
    if (!controlFresh_) refreshControlRegion();
    if (filter_.byThread && recordNames(names(), head).threadId != filter_.threadId) return false;
    if (filter_.byComponent) {
        const STraceRoutine* routine = routineEntry(names(), head.routineId);
        if (routine == nullptr) return false;
        int32_t component;
        memcpy(&component, &routine->component, sizeof component);
        if (component != filter_.component) return false;
    }
    return true;
}

// The names of the records come from a copy of the control region taken
// after the records were read: a routine and its strings are complete
// before its id is handed out, and the tables only grow. The copy's bounds
// are the settled ones, whatever the mapping says now. `from`: another copy
// of the region to take instead of the mapping's.
void LiveWatcher::refreshControlRegion(const unsigned char* from) {
    controlFresh_ = true;
    if (from != nullptr) memcpy(control_.data(), from, static_cast<size_t>(traceSize_));
    else if (!bytes_.copy(control_.data(), block_, static_cast<size_t>(traceSize_))) return;
    control_[static_cast<size_t>(traceSize_)] = 0;
    STraceHeader* h = reinterpret_cast<STraceHeader*>(control_.data());
    h->routineCapacity = routineCapacity_;
    const int32_t tokenStart = kHeaderSize + kRoutineEntrySize * routineCapacity_;
    if (h->tokenNext < tokenStart || h->tokenNext > traceSize_) h->tokenNext = tokenStart;
    h->active = 0;
}

int32_t LiveWatcher::keepBuffers() {
    if (!settled_) return 0;
    return static_cast<int32_t>(bytes_.word(block_ + offsetof(STraceHeader, reserved)));
}

bool LiveWatcher::droppedByKeep(int32_t number) {
    const int32_t keep = keepBuffers();
    if (keep <= 0) return false;
    Snapshot now;
    if (readLiveBufferHeader(bytes_, layout(), &now) != LiveSnapshotStatus::Consistent) return false;
    return int64_t{number} < int64_t{now.sequence} - keep;
}

void LiveWatcher::noteLost(int32_t first, int32_t last, const std::string& why) {
    ++losses_;
    note(WatchNoteKind::RecordsLost, first, last, range(first, last) + " are missing: " + why);
}

void LiveWatcher::note(WatchNoteKind kind, int32_t first, int32_t last, const std::string& text) {
    if (kind == WatchNoteKind::Damaged) ++losses_;
    if (listener_ == nullptr) return;
    WatchNote n{kind, first, last, text};
    listener_->onNote(n);
}

// After the end every file is written and the block no longer changes: the
// last records are read from the files and from the block as it was left.
WatchState LiveWatcher::finishEnded() {
    Snapshot now;
    if (readLiveBufferHeader(bytes_, layout(), &now) != LiveSnapshotStatus::Consistent) {
        note(WatchNoteKind::Damaged, 0, 0, "the ended trace's last buffer is damaged");
        return WatchState::Ended;
    }
    // The end leaves the generation odd: half an event.
    now.generation = bytes_.word(&live_->generation) & ~1u;
    if (!positioned_) {
        if (!fromStart_) return WatchState::Ended;
        attach(now);  // from the start: nothing to count
    }
    reconcile(now);
    catchUpFromFiles(CatchUp::Ended);
    const unsigned char* buffer = block_ + traceSize_;
    if (!liveDamaged_ && now.used > offset_ &&
        bytes_.copy(liveCopy_.data() + offset_, buffer + offset_, static_cast<size_t>(now.used - offset_))) {
        controlFresh_ = false;
        offset_ = walk(liveCopy_.data(), offset_, now.used, &liveNumber_, "the live buffer");
    }
    return WatchState::Ended;
}

// After a death the live file no longer changes. It is read whole and
// finished as recover finishes it: a change cut short is completed as the
// writer would have completed it, and the buffer keeps its whole records.
// The position is then brought to the finished buffer as to any later
// look, and the rest comes from the buffer files and the finished buffer.
WatchState LiveWatcher::finishAfterDeath() {
    progress_ = false;
    changing_ = false;
    controlFresh_ = false;
    if (live_ == nullptr) return WatchState::Died;
    if (ended()) return streams_ ? finishStreamsEnded() : finishEnded();
    if (!settled_ && !settleLayout()) return WatchState::Died;  // it never recorded
    if (streams_) return finishStreamsAfterDeath();
    LiveImage image;
    if (!image.read(livePath_.c_str()) || image.header().processId != header_.processId ||
        image.header().processStart != header_.processStart ||
        image.control()->traceSize != traceSize_ || image.control()->bufferSize != bufferSize_) {
        note(WatchNoteKind::Damaged, 0, 0,
             "the live file could not be read whole after the death of its process: its last records are "
             "left out");
        return WatchState::Died;
    }
    if (image.ended()) return finishEnded();
    const SLiveHeader& live = image.header();
    Snapshot now;
    now.generation = live.generation;
    if ((live.generation & 1u) != 0) {
        // Writing the files, the buffer was still whole and is the last one;
        // beginning the next buffer or clearing, the change counts as made.
        now.generation = live.change == kLiveBeginningBuffer || live.change == kLiveClearing
                             ? live.generation + 1u
                             : live.generation & ~1u;
    }
    const unsigned char* buffer = image.buffer();
    now.sequence = image.bufferNumber();
    now.firstRecord = load32(buffer + offsetof(STraceBuffer, firstRecord));
    now.used = load32(buffer + offsetof(STraceBuffer, used));
    if (!positioned_) {
        if (!fromStart_) return WatchState::Died;  // it began with the next record: there is none
        attach(now);
    }
    reconcile(now);
    // The names of every record left come from the finished control region.
    refreshControlRegion(image.controlBytes());
    catchUpFromFiles(CatchUp::Dead);
    if (!liveDamaged_ && now.used > offset_) {
        memcpy(liveCopy_.data() + offset_, buffer + offset_, static_cast<size_t>(now.used - offset_));
        offset_ = walk(liveCopy_.data(), offset_, now.used, &liveNumber_, "the live buffer");
    }
    return WatchState::Died;
}

WatchState LiveWatcher::step() {
    progress_ = false;
    changing_ = false;
    controlFresh_ = false;
    const WatchState state = look();
    if (bytes_.lost() && problem_ == LiveFileProblem::None) {
        problem_ = LiveFileProblem::Truncated;
        problemText_ = "it was truncated while it was watched: its block is no longer in the file";
    }
    return state;
}

WatchState LiveWatcher::look() {
    if (live_ == nullptr) return WatchState::Starting;
    if (!settled_ && !settleLayout()) return WatchState::Starting;
    if (streams_) return lookStreams();
    if (bytes_.word(&live_->state) == kLiveEnded) return finishEnded();
    Snapshot now;
    if (takeLiveSnapshot(bytes_, layout(), &now) != LiveSnapshotStatus::Consistent) {
        changing_ = true;
        return WatchState::Following;
    }
    if (!positioned_ && !attach(now)) {
        changing_ = true;
        return WatchState::Following;
    }
    reconcile(now);
    if (!catchUpFromFiles(CatchUp::Running)) {
        changing_ = true;
        return WatchState::Following;
    }
    followLive();
    return WatchState::Following;
}

// ---- Finding the live file -----------------------------------------------------

// The writer's lock tells, where it can be tried; else its process id and
// start mark.
bool writerGone(const std::string& livePath, const SLiveHeader& header) {
    return !probeLiveWriter(livePath.c_str(), header, nullptr).running;
}

bool looksLive(const std::string& path) {
    FILE* file = platform::openFile(path.c_str(), platform::FileMode::ReadBinary);
    if (file == nullptr) return false;
    char magic[sizeof kLiveMagic];
    const bool live = readFully(magic, 1, sizeof magic, file) == sizeof magic &&
                      memcmp(magic, kLiveMagic, sizeof magic) == 0;
    fclose(file);
    return live;
}

namespace {

void collectLiveName(const char* name, void* context) {
    if (isOwnLiveFileName(name)) static_cast<std::vector<std::string>*>(context)->push_back(name);
}

}  // namespace

std::string newestLiveFile(const std::string& directory) {
    std::vector<std::string> names;
    if (!platform::listDirectory(directory.c_str(), collectLiveName, &names)) return "";
    std::string best;
    int64_t bestTime = 0;
    for (const std::string& name : names) {
        const std::string path = directory + platform::pathSeparator() + name;
        int64_t modified = 0;
        if (!platform::fileModifiedTime(path.c_str(), &modified)) continue;
        platform::ReadOnlyFileMapping mapping{nullptr, 0, 0};
        if (!platform::mapFileReadOnly(path.c_str(), &mapping)) continue;
        SLiveHeader header{};
        bool usable = mapping.size >= sizeof header && platform::copyFromMapping(&header, mapping.address, sizeof header);
        platform::releaseReadOnlyFileMapping(&mapping);
        // A trace whose process died without ending it is left to recover:
        // the watch waits for one that runs.
        usable = usable && liveHeaderFault(header) != LiveHeaderFault::NoMagic && header.state != kLiveEnded &&
                 !writerGone(path, header);
        if (!usable) continue;
        if (best.empty() || modified > bestTime) {
            best = path;
            bestTime = modified;
        }
    }
    return best;
}

}  // namespace zelk::tools
