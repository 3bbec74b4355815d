// Following a running trace through its live file (see live_watch.h).
#include "live_watch.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "format/walk.h"
#include "trace/access.h"
#include "trace/trace.h"

namespace zelk::tools {
namespace {

// How long a check for a clear waits for a buffer change under way to
// finish before it gives up for this step (the next step tries again).
constexpr int kConfirmWaitMs = 200;

int32_t load32(const unsigned char* p) { return loadLE32(p); }

// The buffer's `used`, published by the writer with release order. The
// buffer's header lies unaligned when the token area's size is not a
// multiple of 4; the writer then fences before a plain store, and the
// reader loads it in one access and fences after.
int32_t loadUsedAcquire(const unsigned char* field) {
    if (reinterpret_cast<uintptr_t>(field) % alignof(int32_t) == 0)
        return __atomic_load_n(reinterpret_cast<const int32_t*>(field), __ATOMIC_ACQUIRE);
    struct __attribute__((packed)) Unaligned {
        int32_t value;
    };
    const int32_t value = reinterpret_cast<const volatile Unaligned*>(field)->value;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return value;
}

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
    // The names' block is a vector of ours: the trace object must not free it.
    TraceInternals::setBlock(names_, nullptr);
    platform::releaseReadOnlyFileMapping(&mapping_);
}

uint32_t LiveWatcher::processId() const { return live_ != nullptr ? live_->processId : 0; }

bool LiveWatcher::ended() const { return live_ != nullptr && loadAcquire(&live_->state) == kLiveEnded; }

bool LiveWatcher::open() {
    if (!platform::mapFileReadOnly(livePath_.c_str(), &mapping_)) {
        problem_ = LiveFileProblem::CannotMap;
        problemText_ = "it cannot be opened or mapped";
        return false;
    }
    const unsigned char* base = static_cast<const unsigned char*>(mapping_.address);
    const SLiveHeader* live = reinterpret_cast<const SLiveHeader*>(base);
    if (mapping_.size < kLiveBlockOffset || memcmp(live->magic, kLiveMagic, sizeof kLiveMagic) != 0) {
        problem_ = LiveFileProblem::NotLive;
        problemText_ = "it is not a live trace file";
    } else if (live->version != kLiveVersion || live->blockOffset != kLiveBlockOffset) {
        problem_ = LiveFileProblem::NotLive;
        problemText_ = "it is a live file of another version";
    } else if (live->blockSize < kHeaderSize + kBufferHeaderSize ||
               mapping_.size - kLiveBlockOffset < static_cast<size_t>(live->blockSize)) {
        problem_ = LiveFileProblem::Damaged;
        problemText_ = "it is damaged: its block does not fit in the file";
    }
    if (problem_ != LiveFileProblem::None) {
        platform::releaseReadOnlyFileMapping(&mapping_);
        return false;
    }
    live_ = live;
    block_ = base + kLiveBlockOffset;
    haveIdentity_ = platform::fileIdentity(livePath_.c_str(), &identity_);
    return true;
}

// The block's layout is written once, before the trace first records; it
// can be trusted once the trace was seen recording, changing or ended.
bool LiveWatcher::settleLayout() {
    const STraceHeader* h = reinterpret_cast<const STraceHeader*>(block_);
    const bool setUp = loadAcquire(&h->active) != 0 || loadAcquire(&live_->generation) != 0 ||
                       loadAcquire(&live_->state) == kLiveEnded;
    if (!setUp) return false;
    const int32_t traceSize = loadRelaxed(&h->traceSize);
    const int32_t bufferSize = loadRelaxed(&h->bufferSize);
    const int32_t capacity = loadRelaxed(&h->routineCapacity);
    const bool sound = traceSize >= kHeaderSize && loadRelaxed(&h->bufferOffset) == traceSize &&
                       bufferSize >= kBufferHeaderSize && capacity >= 0 &&
                       int64_t{kHeaderSize} + int64_t{kRoutineEntrySize} * capacity <= traceSize &&
                       int64_t{traceSize} + bufferSize == live_->blockSize;
    if (!sound) {
        problem_ = LiveFileProblem::Damaged;
        problemText_ = "it is damaged: its trace header disagrees with its size";
        return false;
    }
    traceSize_ = traceSize;
    bufferSize_ = bufferSize;
    routineCapacity_ = capacity;
    control_.assign(static_cast<size_t>(traceSize) + 1, 0);
    liveCopy_.assign(static_cast<size_t>(bufferSize), 0);
    fileCopy_.assign(static_cast<size_t>(bufferSize), 0);
    TraceInternals::setBlock(names_, reinterpret_cast<STraceHeader*>(control_.data()));
    settled_ = true;
    return true;
}

// The live buffer's header as it stands; false when `used` is not a value
// a buffer can hold.
bool LiveWatcher::readBufferHeader(Snapshot* snapshot) const {
    const unsigned char* buffer = block_ + traceSize_;
    snapshot->sequence = load32(buffer + offsetof(STraceBuffer, sequence));
    snapshot->firstRecord = load32(buffer + offsetof(STraceBuffer, firstRecord));
    snapshot->used = loadUsedAcquire(buffer + offsetof(STraceBuffer, used));
    return snapshot->used >= kBufferHeaderSize && snapshot->used <= bufferSize_;
}

// A consistent look at the live buffer's header: taken at an even
// generation that had not moved when it was done.
bool LiveWatcher::takeSnapshot(Snapshot* snapshot) const {
    const uint32_t before = loadAcquire(&live_->generation);
    if ((before & 1u) != 0) return false;
    const bool sound = readBufferHeader(snapshot);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (loadRelaxed(&live_->generation) != before || !sound) return false;
    snapshot->generation = before;
    return true;
}

// Whether only buffer changes (no clear) happened between the position's
// generation and `generation`, at which the live buffer was `sequence`:
// each change, and each clear, moves the generation on by 2, but only a
// change moves the buffer number on by one.
bool LiveWatcher::sameEpoch(uint32_t generation, int32_t sequence) const {
    const uint32_t events = (generation - generation_) / 2;
    const int32_t advanced = numberDistance(sequence, sequence_);
    return advanced >= 0 && static_cast<uint32_t>(advanced) == events;
}

// True when, since `generation` (live buffer `sequence`), only buffer
// changes happened: the files below `sequence` are then those of this
// epoch, and none was rewritten. Waits a little for a change under way.
bool LiveWatcher::confirmNoClearSince(uint32_t generation, int32_t sequence) const {
    for (int waited = 0; waited <= kConfirmWaitMs; ++waited) {
        Snapshot now;
        uint32_t nowGeneration;
        if (loadAcquire(&live_->state) == kLiveEnded) {
            if (!readBufferHeader(&now)) return false;
            nowGeneration = loadAcquire(&live_->generation) & ~1u;
        } else if (takeSnapshot(&now)) {
            nowGeneration = now.generation;
        } else {
            platform::sleepMs(1);
            continue;
        }
        const uint32_t events = (nowGeneration - generation) / 2;
        const int32_t advanced = numberDistance(now.sequence, sequence);
        return advanced >= 0 && static_cast<uint32_t>(advanced) == events;
    }
    return false;
}

// The first consistent look: from the start of the trace's records, or past
// those already made. False when the generation moved while the records
// already made were counted: the next step tries again.
bool LiveWatcher::attach(const Snapshot& now) {
    generation_ = now.generation;
    sequence_ = now.sequence;
    offset_ = kBufferHeaderSize;
    liveNumber_ = now.firstRecord;
    if (fromStart_) {
        pendingFrom_ = 0;
        nextRecord_ = 0;
        positioned_ = true;
        return true;
    }
    const unsigned char* buffer = block_ + traceSize_;
    int32_t at = kBufferHeaderSize;
    uint32_t count = 0;
    while (now.used - at >= kRecordHeaderSize) {
        const int32_t size = load32(buffer + at + offsetof(STraceRecord, size));
        if (size < kRecordHeaderSize || size > now.used - at) break;
        at += size;
        ++count;
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (loadRelaxed(&live_->generation) != now.generation) return false;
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
    if (!sameEpoch(now.generation, now.sequence)) {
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
    }
    generation_ = now.generation;
    sequence_ = now.sequence;
    offset_ = kBufferHeaderSize;
    liveNumber_ = now.firstRecord;
    liveDamaged_ = false;
}

std::string LiveWatcher::bufferFileName(int32_t number) const {
    // kx1234.live -> kx1234.<number>, as the buffer files are named.
    std::string base = livePath_;
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.erase(dot);
    return base + "." + std::to_string(number);
}

bool LiveWatcher::readBufferFile(int32_t number) {
    const std::string name = bufferFileName(number);
    FILE* file = platform::openFile(name.c_str(), platform::FileMode::ReadBinary);
    if (file == nullptr) {
        missingWhy_ = "buffer file '" + name + "' cannot be read";
        return false;
    }
    const size_t wanted = fileCopy_.size();
    const bool whole = readFully(fileCopy_.data(), 1, wanted, file) == wanted;
    fclose(file);
    if (!whole) {
        missingWhy_ = "buffer file '" + name + "' is short";
        return false;
    }
    if (load32(fileCopy_.data() + offsetof(STraceBuffer, sequence)) != number ||
        load32(fileCopy_.data() + offsetof(STraceBuffer, size)) != bufferSize_) {
        missingWhy_ = "buffer file '" + name + "' does not belong to this trace";
        return false;
    }
    return true;
}

void LiveWatcher::walkFile(int32_t number) {
    const unsigned char* buffer = fileCopy_.data();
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

// Reads the buffers pendingFrom_ to sequence_ - 1 from their files. Each
// file is printed only once it is confirmed that no clear could have
// rewritten it while it was read. False when that could not be confirmed:
// the step ends, and the next one starts again from the position.
//
// A long run of buffers is looked up in one listing of the directory and
// only the files there are opened: a damaged sequence can claim two billion
// buffers, and trying each name would keep the watch busy for hours. Where
// the directory cannot be listed, that many misses in a row end the search.
bool LiveWatcher::catchUpFromFiles(bool final) {
    constexpr int64_t kListedGap = 64;
    constexpr int32_t kProbeGap = 1024;
    std::vector<int32_t> listed;
    const bool useListing = int64_t{sequence_} - pendingFrom_ > kListedGap && listPendingFiles(&listed);
    size_t nextListed = 0;
    int32_t misses = 0;
    while (pendingFrom_ < sequence_) {
        if (useListing) {
            while (nextListed < listed.size() && listed[nextListed] < pendingFrom_) ++nextListed;
            const int32_t present = nextListed < listed.size() ? listed[nextListed] : sequence_;
            if (present > pendingFrom_) {
                missingWhy_ = "buffer files " + std::to_string(pendingFrom_) + " to " +
                              std::to_string(present - 1) + " are not there";
                pendingFrom_ = present;
                continue;
            }
        } else if (misses >= kProbeGap) {
            missingWhy_ = "buffer files from " + std::to_string(pendingFrom_) + " on are not there";
            pendingFrom_ = sequence_;
            break;
        }
        const int32_t number = pendingFrom_;
        bool read = readBufferFile(number);
        if (!final && !confirmNoClearSince(generation_, sequence_)) return false;
        // After the end the process may start its next trace, whose buffer
        // files take the same names.
        if (final && read && nextTraceMayHaveWrittenFiles()) {
            missingWhy_ = "the process's next trace wrote its own buffer files over them";
            read = false;
        }
        if (read) walkFile(number);
        misses = read ? 0 : misses + 1;
        ++pendingFrom_;
    }
    return true;
}

bool LiveWatcher::listPendingFiles(std::vector<int32_t>* numbers) const {
    // The buffer files are named as a trace file's beside it would name them.
    std::string traceName = bufferFileName(0);
    traceName.erase(traceName.size() - 1);
    traceName += "trc";
    DiskTraceFiles files(traceName.c_str());
    struct Found {
        std::vector<int32_t>* numbers;
        int32_t from;
    } found{numbers, pendingFrom_};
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
    const size_t whole = kLiveBlockOffset + static_cast<size_t>(live_->blockSize);
    AtLivePath found = AtLivePath::NextTraceBeforeItsFiles;  // a header not yet written
    if (next.size == mapping_.size && memcmp(next.address, mapping_.address, whole) == 0) {
        found = AtLivePath::ThisTrace;
    } else if (next.size >= sizeof(SLiveHeader)) {
        const SLiveHeader* header = static_cast<const SLiveHeader*>(next.address);
        if (memcmp(header->magic, kLiveMagic, sizeof kLiveMagic) == 0 &&
            (loadAcquire(&header->generation) != 0 || loadAcquire(&header->state) == kLiveEnded))
            found = AtLivePath::NextTraceWithFiles;
    }
    platform::releaseReadOnlyFileMapping(&next);
    return found;
}

// True when the process's next trace may have written the buffer files read
// since the end. A file that stands at the path but cannot be mapped is
// being made or removed (on Windows a removed file lingers until its last
// handle goes): it is looked at again until it can be told, for a while.
bool LiveWatcher::nextTraceMayHaveWrittenFiles() const {
    for (int waited = 0; waited <= kConfirmWaitMs; ++waited) {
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
    if (!takeSnapshot(&now) || now.generation != generation_) {
        changing_ = true;
        return false;
    }
    if (liveDamaged_ || now.used <= offset_) return true;
    const unsigned char* buffer = block_ + traceSize_;
    memcpy(liveCopy_.data() + offset_, buffer + offset_, static_cast<size_t>(now.used - offset_));
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (loadRelaxed(&live_->generation) != generation_) {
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
    int32_t at = from;
    while (at < used) {
        const char* reason = nullptr;
        STraceRecord head;
        RecordParts parts;
        if (used - at < kRecordHeaderSize) {
            reason = "a record header runs past the used bytes";
        } else {
            memcpy(&head, buffer + at, sizeof head);
            if (head.size < kRecordHeaderSize || head.size > used - at)
                reason = "a record's size does not fit in the used bytes";
            else if (!splitRecord(buffer + at, head.size, &parts))
                reason = "a record's parts lie outside it";
        }
        if (reason != nullptr) {
            note(WatchNoteKind::Damaged, 0, 0,
                 where + " is damaged at byte " + std::to_string(at) + ": " + reason +
                     "; the rest of the buffer is left out");
            return at;
        }
        emit(*number, buffer + at, head);
        *number = static_cast<int32_t>(static_cast<uint32_t>(*number) + 1u);
        at += head.size;
    }
    return at;
}

// Prints record `number` when it is the next one; passes over numbers
// already printed, and says which were lost when it jumps ahead.
void LiveWatcher::emit(int32_t number, const unsigned char* record, const STraceRecord& head) {
    const int32_t ahead = numberDistance(number, nextRecord_);
    if (ahead < 0) return;
    if (ahead > 0) {
        const int32_t last = static_cast<int32_t>(static_cast<uint32_t>(number) - 1u);
        noteLost(nextRecord_, last, missingWhy_.empty() ? "they could not be read" : missingWhy_);
    }
    missingWhy_.clear();
    nextRecord_ = static_cast<int32_t>(static_cast<uint32_t>(number) + 1u);
    progress_ = true;
    if (!shown(head)) return;
    if (!controlFresh_) refreshControlRegion();
    // formatRecord reads the record through byte copies; it may lie unaligned.
    names_.formatRecord(out_, reinterpret_cast<STraceRecord*>(const_cast<unsigned char*>(record)), number);
}

bool LiveWatcher::shown(const STraceRecord& head) {
    if (filter_.errorsOnly && !isErrorType(head.type)) return false;
    if (!filter_.byThread && !filter_.byComponent) return true;
    if (!controlFresh_) refreshControlRegion();
    if (filter_.byThread && recordNames(names_, head).threadId != filter_.threadId) return false;
    if (filter_.byComponent) {
        const STraceRoutine* routine = TraceInternals::traceRoutine(names_, head.routineId);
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
// are the settled ones, whatever the mapping says now.
void LiveWatcher::refreshControlRegion() {
    memcpy(control_.data(), block_, static_cast<size_t>(traceSize_));
    control_[static_cast<size_t>(traceSize_)] = 0;
    STraceHeader* h = reinterpret_cast<STraceHeader*>(control_.data());
    h->routineCapacity = routineCapacity_;
    const int32_t tokenStart = kHeaderSize + kRoutineEntrySize * routineCapacity_;
    if (h->tokenNext < tokenStart || h->tokenNext > traceSize_) h->tokenNext = tokenStart;
    h->active = 0;
    controlFresh_ = true;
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
    if (!readBufferHeader(&now)) {
        note(WatchNoteKind::Damaged, 0, 0, "the ended trace's last buffer is damaged");
        return WatchState::Ended;
    }
    // The end leaves the generation odd: half an event.
    now.generation = loadAcquire(&live_->generation) & ~1u;
    if (!positioned_) {
        if (!fromStart_) return WatchState::Ended;
        attach(now);  // from the start: nothing to count
    }
    reconcile(now);
    catchUpFromFiles(true);
    const unsigned char* buffer = block_ + traceSize_;
    if (!liveDamaged_ && now.used > offset_) {
        memcpy(liveCopy_.data() + offset_, buffer + offset_, static_cast<size_t>(now.used - offset_));
        offset_ = walk(liveCopy_.data(), offset_, now.used, &liveNumber_, "the live buffer");
    }
    return WatchState::Ended;
}

WatchState LiveWatcher::step() {
    progress_ = false;
    changing_ = false;
    controlFresh_ = false;
    if (live_ == nullptr) return WatchState::Starting;
    if (!settled_ && !settleLayout()) return WatchState::Starting;
    if (loadAcquire(&live_->state) == kLiveEnded) return finishEnded();
    Snapshot now;
    if (!takeSnapshot(&now)) {
        changing_ = true;
        return WatchState::Following;
    }
    if (!positioned_ && !attach(now)) {
        changing_ = true;
        return WatchState::Following;
    }
    reconcile(now);
    if (!catchUpFromFiles(false)) {
        changing_ = true;
        return WatchState::Following;
    }
    followLive();
    return WatchState::Following;
}

// ---- Finding the live file -----------------------------------------------------

std::string liveFileOfTraceFile(const std::string& traceFile) {
    const size_t dot = traceFile.rfind('.');
    const size_t separator = traceFile.find_last_of("/\\");
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator))
        return traceFile + ".live";
    return traceFile.substr(0, dot) + ".live";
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

// "kx<digits>.live"
bool isLiveName(const char* name) {
    if (strncmp(name, "kx", 2) != 0) return false;
    const char* at = name + 2;
    if (*at < '0' || *at > '9') return false;
    while (*at >= '0' && *at <= '9') ++at;
    return strcmp(at, ".live") == 0;
}

void collectLiveName(const char* name, void* context) {
    if (isLiveName(name)) static_cast<std::vector<std::string>*>(context)->push_back(name);
}

}  // namespace

std::string newestLiveFile(const std::string& directory) {
    std::vector<std::string> names;
    if (!platform::listDirectory(directory.c_str(), collectLiveName, &names)) return "";
    std::string best;
    bool bestRunning = false;
    int64_t bestTime = 0;
    for (const std::string& name : names) {
        const std::string path = directory + platform::pathSeparator() + name;
        int64_t modified = 0;
        if (!platform::fileModifiedTime(path.c_str(), &modified)) continue;
        platform::ReadOnlyFileMapping mapping{nullptr, 0, 0};
        if (!platform::mapFileReadOnly(path.c_str(), &mapping)) continue;
        bool usable = mapping.size >= sizeof(SLiveHeader);
        bool running = false;
        if (usable) {
            const SLiveHeader* live = static_cast<const SLiveHeader*>(mapping.address);
            usable = memcmp(live->magic, kLiveMagic, sizeof kLiveMagic) == 0 &&
                     loadAcquire(&live->state) != kLiveEnded;
            running = usable && platform::processRunning(live->processId);
        }
        platform::releaseReadOnlyFileMapping(&mapping);
        if (!usable) continue;
        const bool better = best.empty() || (running && !bestRunning) ||
                            (running == bestRunning && modified > bestTime);
        if (better) {
            best = path;
            bestRunning = running;
            bestTime = modified;
        }
    }
    return best;
}

}  // namespace zelk::tools
