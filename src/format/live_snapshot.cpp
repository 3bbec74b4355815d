// The live file's snapshot reader (see live_snapshot.h).
#include "format/live_snapshot.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "format/source.h"
#include "platform/read_file.h"
#include "trace/layout.h"
#include "trace/streams.h"

namespace zelk {

// errno is cleared first so that a failure which sets nothing still shows up as 0 and can be
// replaced by EIO; a -1 from here therefore comes with a reason in errno.
int64_t LiveFileBytes::length() {
    errno = 0;
    const int64_t length = fileLength(file_);
    if (length < 0 && errno == 0) errno = EIO;
    return length;
}

bool LiveFileBytes::readAt(int64_t offset, void* destination, size_t count) {
    errno = 0;
    // fseek takes a long, so an offset beyond LONG_MAX is refused before the cast could cut it to
    // another position. Such a refusal leaves errno at 0, which the next line turns into EOVERFLOW
    // so that it isn't taken for the end of the file.
    if (offset < 0 || offset > LONG_MAX || fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) {
        if (errno == 0) errno = EOVERFLOW;
        return false;
    }
    if (readFully(destination, 1, count, file_) == count) return true;
    if (!ferror(file_)) errno = 0;  // the end of the file: it is shorter now
    else if (errno == 0) errno = EIO;
    // The stream's end and error marks would outlast this call; a later read on the same stream
    // has to be judged by its own ferror.
    clearerr(file_);
    return false;
}

// A read of the file is a copy of the page cache's bytes: the fence the
// caller makes orders it.
bool LiveFileBytes::loadAt(int64_t offset, uint32_t* value) { return readAt(offset, value, sizeof *value); }

bool LiveHeldBytes::readAt(int64_t offset, void* destination, size_t count) {
    errno = 0;
    // The offset is held within length_ before it is subtracted, so the unsigned difference cannot
    // wrap. With 100 bytes, offset 96 and count 8 fail because only 4 are left, while offset 100
    // with count 0 passes.
    if (offset < 0 || static_cast<uint64_t>(offset) > length_ || count > length_ - static_cast<size_t>(offset))
        return false;
    if (count != 0) memcpy(destination, bytes_ + offset, count);
    return true;
}

bool LiveHeldBytes::loadAt(int64_t offset, uint32_t* value) { return readAt(offset, value, sizeof *value); }

uint32_t LiveMappedBytes::word(const void* at) {
    uint32_t value = 0;
    // After the first failed load the mapping isn't touched again. The 0 returned looks like a
    // stored 0, so a caller has to ask lost() to tell them apart, as loadAt does.
    if (lost_ || !platform::loadFromMapping32(at, &value)) {
        lost_ = true;
        return 0;
    }
    return value;
}

bool LiveMappedBytes::copy(void* to, const void* from, size_t size) {
    if (lost_ || !platform::copyFromMapping(to, from, size)) lost_ = true;
    return !lost_;
}

bool LiveMappedBytes::readAt(int64_t offset, void* destination, size_t count) {
    errno = 0;
    // A range outside the mapping is refused without setting lost_: the request was wrong, the
    // mapping still stands, and later reads inside it go on working.
    if (offset < 0 || static_cast<uint64_t>(offset) > size_ || count > size_ - static_cast<size_t>(offset))
        return false;
    return copy(destination, base_ + offset, count);
}

bool LiveMappedBytes::loadAt(int64_t offset, uint32_t* value) {
    errno = 0;
    if (offset < 0 || static_cast<uint64_t>(offset) > size_ || sizeof *value > size_ - static_cast<size_t>(offset)) {
        *value = 0;
        return false;
    }
    *value = word(base_ + offset);
    return !lost_;
}

bool loadLiveGeneration(LiveBytes& bytes, uint32_t* generation) {
    return bytes.loadAt(offsetof(SLiveHeader, generation), generation);
}

LiveSnapshotStatus readLiveBufferHeader(LiveBytes& bytes, const LiveLayout& layout, LiveBufferSnapshot* snapshot) {
    // Summed in 64 bits, so a traceSize near the top of int32_t cannot overflow. A traceSize of
    // 65536 puts the buffer at 4096 + 65536 = 69632.
    const int64_t buffer = int64_t{kLiveBlockOffset} + layout.traceSize;
    uint32_t sequence = 0, firstRecord = 0, used = 0;
    // `used` last: published by the writer with release order (a fence and
    // a plain store where the buffer's header lies unaligned).
    const bool read = bytes.loadAt(buffer + offsetof(STraceBuffer, sequence), &sequence) &&
                      bytes.loadAt(buffer + offsetof(STraceBuffer, firstRecord), &firstRecord) &&
                      bytes.loadAt(buffer + offsetof(STraceBuffer, used), &used);
    // The fields are filled even when a load failed, so they mean something only once the status
    // has been looked at.
    snapshot->sequence = static_cast<int32_t>(sequence);
    snapshot->firstRecord = static_cast<int32_t>(firstRecord);
    snapshot->used = static_cast<int32_t>(used);
    if (!read) return LiveSnapshotStatus::Unreadable;
    // Both ends are allowed: `used` equal to the header size is a buffer without records, and
    // equal to bufferSize a full one.
    if (snapshot->used < kBufferHeaderSize || snapshot->used > layout.bufferSize) return LiveSnapshotStatus::Unsound;
    return LiveSnapshotStatus::Consistent;
}

LiveSnapshotStatus takeLiveSnapshot(LiveBytes& bytes, const LiveLayout& layout, LiveBufferSnapshot* snapshot) {
    uint32_t before = 0;
    if (!loadLiveGeneration(bytes, &before)) return LiveSnapshotStatus::Unreadable;
    if ((before & 1u) != 0) return LiveSnapshotStatus::Changing;
    const LiveSnapshotStatus header = readLiveBufferHeader(bytes, layout, snapshot);
    if (header == LiveSnapshotStatus::Unreadable) return header;
    // An Unsound header is confirmed too: if the generation moved meanwhile, the odd `used` may
    // come from the change itself, and the answer is Changing, which a caller can try again.
    const LiveSnapshotStatus confirmed = confirmLiveGeneration(bytes, before);
    if (confirmed != LiveSnapshotStatus::Consistent)
        return confirmed == LiveSnapshotStatus::Torn ? LiveSnapshotStatus::Changing : confirmed;
    // Set only once the generation has held still; copyLiveBuffer confirms its copy against this
    // value.
    snapshot->generation = before;
    return header;
}

LiveSnapshotStatus confirmLiveGeneration(LiveBytes& bytes, uint32_t generation) {
    // Keeps the reads made before it from being ordered after the load below. Without it the
    // generation could be loaded first, and a change during the copy would go unnoticed.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    uint32_t after = 0;
    if (!loadLiveGeneration(bytes, &after)) return LiveSnapshotStatus::Unreadable;
    return after == generation ? LiveSnapshotStatus::Consistent : LiveSnapshotStatus::Torn;
}

LiveSnapshotStatus copyLiveBuffer(LiveBytes& bytes, const LiveLayout& layout, const LiveBufferSnapshot& snapshot,
                                  int32_t from, unsigned char* to) {
    const int64_t buffer = int64_t{kLiveBlockOffset} + layout.traceSize;
    // With `from` 400 and `used` 1000, 600 bytes go to to + 400, so a caller can fetch only what
    // was added. `used` isn't checked here: the snapshot must have been Consistent, and `to` must
    // have room for `used` bytes.
    if (snapshot.used > from && !bytes.readAt(buffer + from, to + from, static_cast<size_t>(snapshot.used - from)))
        return LiveSnapshotStatus::Unreadable;
    const LiveSnapshotStatus confirmed = confirmLiveGeneration(bytes, snapshot.generation);
    // A look that fails now may have copied bytes the file no longer backs.
    return confirmed == LiveSnapshotStatus::Unreadable ? LiveSnapshotStatus::Torn : confirmed;
}

LiveHeaderFault liveHeaderFault(const SLiveHeader& h) {
    if (memcmp(h.magic, kLiveMagic, sizeof h.magic) != 0) return LiveHeaderFault::NoMagic;
    if (h.version != kLiveVersion) return LiveHeaderFault::Version;
    if (h.blockOffset != kLiveBlockOffset) return LiveHeaderFault::BlockOffset;
    if (h.blockSize < kHeaderSize + kBufferHeaderSize) return LiveHeaderFault::BlockTooSmall;
    return LiveHeaderFault::None;
}

const char* liveControlProblem(const SLiveHeader& live, const STraceHeader& h) {
    const unsigned faults = traceHeaderFaults(h);
    // A per-thread trace's block holds the stream table and a buffer per
    // slot after the control region (trace/streams.h).
    const bool streams = h.bufferIndex == kStreamsMark;
    const int64_t blockSize = streams ? streamBlockSize(h.traceSize, h.bufferSize) : int64_t{h.traceSize} + h.bufferSize;
    // The sum alone would not do: a traceSize of 20000 and a bufferSize of -10000 also add up to a
    // block of 10000.
    if ((faults & (kTraceSizeBelowHeader | kBufferSizeBelowHeader)) != 0 || blockSize != live.blockSize)
        return "its control region and buffer do not fill the block";
    if (h.bufferOffset != h.traceSize || (h.bufferIndex != 0 && !streams))
        return "its buffer does not follow the control region";
    if (faults & kRoutinesOutside) return "its routine table runs past the control region";
    if (faults & kTokensOutside) return "its token area lies outside the control region";
    if (h.processId != live.processId) return "its process id differs from the live header's";
    return nullptr;
}
LiveLayoutStatus readLiveLayout(LiveBytes& bytes, const SLiveHeader& header, STraceHeader* layout) {
    const int64_t block = kLiveBlockOffset;
    bool read = true;
    // The first failed load makes the later calls skip the source, so one test of `read` after a
    // run of words covers them all.
    const auto word = [&](int64_t offset) {
        uint32_t value = 0;
        if (read && !bytes.loadAt(offset, &value)) read = false;
        return value;
    };
    // Looked at before the layout words: read the other way round, those could be from before the
    // layout was written while the sign already says it is there.
    const bool setUp = word(block + offsetof(STraceHeader, active)) != 0 ||
                       word(offsetof(SLiveHeader, generation)) != 0 || word(offsetof(SLiveHeader, state)) == kLiveEnded;
    // Comes before the setUp test, since words that failed to load can look like a trace not yet
    // set up.
    if (!read) return LiveLayoutStatus::Unreadable;
    if (!setUp) return LiveLayoutStatus::NotSetUp;
    *layout = STraceHeader{};
    const auto field = [&](size_t offset) { return static_cast<int32_t>(word(block + static_cast<int64_t>(offset))); };
    layout->traceSize = field(offsetof(STraceHeader, traceSize));
    layout->bufferSize = field(offsetof(STraceHeader, bufferSize));
    layout->routineCapacity = field(offsetof(STraceHeader, routineCapacity));
    layout->bufferOffset = field(offsetof(STraceHeader, bufferOffset));
    layout->bufferIndex = field(offsetof(STraceHeader, bufferIndex));
    layout->tokenLimit = field(offsetof(STraceHeader, tokenLimit));
    layout->tokenNext = field(offsetof(STraceHeader, tokenNext));
    layout->processId = word(block + offsetof(STraceHeader, processId));
    if (!read) return LiveLayoutStatus::Unreadable;
    return liveControlProblem(header, *layout) == nullptr ? LiveLayoutStatus::Settled : LiveLayoutStatus::Damaged;
}

bool onlyBufferChangesBetween(uint32_t generation, int32_t sequence, uint32_t laterGeneration,
                              int32_t laterSequence) {
    // Unsigned subtraction stays right when the generation wraps: from 4294967294 to 2 is 4, so
    // two events. From 10 to 16 is three; a sequence going from 4 to 7 matches them, one going
    // from 4 to 6 means a clear came between.
    const uint32_t events = (laterGeneration - generation) / 2;
    // Subtracted as unsigned because signed overflow is undefined; a sequence that went back comes
    // out negative and is refused below.
    const int32_t advanced =
        static_cast<int32_t>(static_cast<uint32_t>(laterSequence) - static_cast<uint32_t>(sequence));
    return advanced >= 0 && static_cast<uint32_t>(advanced) == events;
}

}  // namespace zelk
