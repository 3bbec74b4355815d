// Following a per-thread trace through its live file (trace/streams.h):
// each stream is read on its own, between two of its own changes, and its
// records queued; the queues are merged by (fine time, slot) as the other
// readers merge the files.
//
// A record is printed once no stream can still make an earlier one. A
// stream with a record queued makes its later ones later. An empty stream
// that was seen with its lock free and nothing new has made no record
// since the order clock's reading taken just before the look: any record
// it makes later takes its lock after the look, so its time is later (the
// order clock is one for every process of the machine). Where the trace's
// clock is not this process's, or a stream's lock stays held (a thread
// stopped inside a record), a stream that shows no change at all (its
// generation even, its buffer and used bytes the same) for kQuietMs holds
// nothing up.
#include <algorithm>
#include <cstring>
#include <string>

#include "format/format.h"
#include "format/live_image.h"
#include "format/source.h"
#include "format/streams_merge.h"
#include "live_watch.h"
#include "platform/platform.h"
#include "trace/layout.h"
#include "trace/streams.h"

namespace zelk::tools {
namespace {

constexpr uint32_t kQuietMs = 200;

int32_t load32(const unsigned char* p) { return loadLE32(p); }

}  // namespace

int64_t LiveWatcher::streamEntryAt(int slot) const {
    return int64_t{kLiveBlockOffset} + traceSize_ + int64_t{kStreamEntrySize} * slot;
}

int64_t LiveWatcher::streamBufferAt(int slot) const {
    return int64_t{kLiveBlockOffset} + traceSize_ + kStreamTableSize + int64_t{bufferSize_} * slot;
}

std::string LiveWatcher::streamFileName(int slot, int32_t number) const {
    return streamBufferFileName(withSuffix(livePath_, ".live", ".trc"), slot, number);
}

void LiveWatcher::resetStreams() {
    for (StreamFollow& f : follow_) f = StreamFollow();
}

// From the start: every stream's buffers from 0. Otherwise from the next
// record of each stream, numbered on from the records made so far.
void LiveWatcher::attachStreams(uint32_t generation) {
    streamsAttached_ = true;
    streamsGeneration_ = generation;
    uint32_t clock = 0;
    bytes_.loadAt(streamEntryAt(0) + offsetof(SStreamEntry, clock), &clock);
    sameClock_ = clock == static_cast<uint32_t>(platform::orderClockKind());
    uint32_t perMsLow = 0, perMsHigh = 0;
    bytes_.loadAt(streamEntryAt(0) + offsetof(SStreamEntry, ticksPerMs), &perMsLow);
    bytes_.loadAt(streamEntryAt(0) + offsetof(SStreamEntry, ticksPerMs) + 4, &perMsHigh);
    const uint64_t perMs = (uint64_t{perMsHigh} << 32) | perMsLow;
    clockMargin_ = perMs >= 1000 ? perMs / 1000 : 100000;  // unknown yet: ample for any counter
    resetStreams();
    nextRecord_ = 0;
    const uint32_t now = platform::nowMs();
    for (int slot = 0; slot < kThreadSlots; ++slot) {
        StreamFollow& f = follow_[static_cast<size_t>(slot)];
        f.lastMoveMs = now;
        if (fromStart_) continue;
        uint32_t sequence = 0, used = 0, records = 0;
        bytes_.loadAt(streamBufferAt(slot) + offsetof(STraceBuffer, sequence), &sequence);
        bytes_.loadAt(streamBufferAt(slot) + offsetof(STraceBuffer, used), &used);
        bytes_.loadAt(streamEntryAt(slot) + offsetof(SStreamEntry, recordCount), &records);
        f.sequence = static_cast<int32_t>(sequence);
        f.offset = std::clamp<int32_t>(static_cast<int32_t>(used), kBufferHeaderSize, bufferSize_);
        nextRecord_ = static_cast<int32_t>(static_cast<uint32_t>(nextRecord_) + records);
    }
    positioned_ = true;
}

WatchState LiveWatcher::lookStreams() {
    if (bytes_.word(&live_->state) == kLiveEnded) return finishStreamsEnded();
    uint32_t generation = 0;
    if (!loadLiveGeneration(bytes_, &generation)) return WatchState::Following;
    // The live header's generation moves only for a clear and the end.
    if ((generation & 1u) != 0) {
        changing_ = true;
        return WatchState::Following;
    }
    if (!streamsAttached_) {
        attachStreams(generation);
    } else {
        noteClearSince(generation);
    }
    for (int slot = 0; slot < kThreadSlots; ++slot)
        if (!followStream(slot, false)) changing_ = true;
    emitStreams(false);
    return WatchState::Following;
}

// A live header's generation other than the last look's: a clear came
// between (the end moves it by one, and is settled by the caller). The
// records read before it are printed, and the numbers start again.
void LiveWatcher::noteClearSince(uint32_t generation) {
    if (generation == streamsGeneration_) return;
    emitStreams(true);
    note(WatchNoteKind::Cleared, 0, 0, "the trace was cleared: record numbers start again at 0");
    const uint32_t now = platform::nowMs();
    resetStreams();
    for (StreamFollow& f : follow_) f.lastMoveMs = now;
    nextRecord_ = 0;
    streamsGeneration_ = generation;
}

// Takes the stream's new records: those of buffers it finished since the
// last look from their files, then the live buffer's new whole entries.
// With `final` (the trace ended) its live buffer no longer changes and no
// generation is asked. False when the stream was changing: its new records
// wait for the next look.
bool LiveWatcher::followStream(int slot, bool final) {
    StreamFollow& f = follow_[static_cast<size_t>(slot)];
    const uint64_t before = sameClock_ ? platform::orderClockNow() : 0;
    const int64_t entry = streamEntryAt(slot);
    uint32_t generation = 0;
    if (!bytes_.loadAt(entry + offsetof(SStreamEntry, generation), &generation)) return false;
    unsigned char lock = 0;
    if (!bytes_.readAt(entry + offsetof(SStreamEntry, lock), &lock, 1)) return false;
    uint32_t sequence = 0, used = 0;
    const int64_t buffer = streamBufferAt(slot);
    if (!bytes_.loadAt(buffer + offsetof(STraceBuffer, sequence), &sequence) ||
        !bytes_.loadAt(buffer + offsetof(STraceBuffer, used), &used))
        return false;
    // Any change seen, read or not, is a stream at work: only one that
    // shows none for kQuietMs is passed over.
    if (!f.seen || generation != f.seenGeneration || sequence != f.seenSequence || used != f.seenUsed) {
        f.seen = true;
        f.seenGeneration = generation;
        f.seenSequence = sequence;
        f.seenUsed = used;
        f.lastMoveMs = platform::nowMs();
    }
    if (!final && (generation & 1u) != 0) return false;
    const int32_t liveSequence = static_cast<int32_t>(sequence);
    const int32_t liveUsed = static_cast<int32_t>(used);
    if (liveUsed < kBufferHeaderSize || liveUsed > bufferSize_) return false;
    if (liveSequence != f.sequence) {
        // Buffers it finished since: their files are whole (written before
        // the stream's generation went even again).
        readStreamFiles(slot, liveSequence, final);
    }
    if (!f.damaged && liveUsed > f.offset) {
        if (!bytes_.readAt(buffer + f.offset, liveCopy_.data() + f.offset, static_cast<size_t>(liveUsed - f.offset)))
            return false;
        if (!final) {
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            uint32_t after = 0;
            if (!bytes_.loadAt(entry + offsetof(SStreamEntry, generation), &after) || after != generation)
                return false;  // the copy may be torn: these records come from the file
        }
        controlFresh_ = false;
        queueEntries(slot, liveCopy_.data(), f.offset, liveUsed, "stream " + std::to_string(slot) + "'s live buffer");
    }
    if (sameClock_ && lock == 1) {
        // The counter's reading is not ordered with the loads after it: a
        // microsecond's margin covers any the processor ran ahead of it.
        f.safe = true;
        f.safeTime = before > clockMargin_ ? before - clockMargin_ : 0;
    }
    return true;
}

// The stream's buffers from the one followed up to `upTo` - 1, from their
// files; those not there are told as lost.
void LiveWatcher::readStreamFiles(int slot, int32_t upTo, bool liveWritten) {
    StreamFollow& f = follow_[static_cast<size_t>(slot)];
    std::vector<unsigned char> file(static_cast<size_t>(bufferSize_));
    // A damaged or cleared sequence can leap: past this many, only the last
    // ones are looked for.
    constexpr int32_t kMostFiles = 4096;
    if (static_cast<int64_t>(upTo) - f.sequence > kMostFiles) {
        note(WatchNoteKind::RecordsLost, nextRecord_, nextRecord_,
             "records of stream " + std::to_string(slot) + "'s buffers " + std::to_string(f.sequence) + " to " +
                 std::to_string(upTo - kMostFiles - 1) + " were not read");
        ++losses_;
        f.sequence = upTo - kMostFiles;
        f.offset = kBufferHeaderSize;
    }
    for (int32_t n = f.sequence; n < upTo && n >= 0; ++n) {
        const std::string name = streamFileName(slot, n);
        FILE* in = platform::openFile(name.c_str(), platform::FileMode::ReadBinary);
        const bool whole = in != nullptr && readFully(file.data(), 1, file.size(), in) == file.size();
        if (in != nullptr) fclose(in);
        const int32_t from = n == f.sequence ? f.offset : kBufferHeaderSize;
        if (!whole || load32(file.data() + offsetof(STraceBuffer, sequence)) != n) {
            // KEP keeps each stream's newest files: the keep before its
            // live buffer, or, once that one is written too (the end, or a
            // change under way), up to it. The stream may have moved on
            // since the look: judged by where it stands now.
            const int32_t keep = keepBuffers();
            uint32_t now = 0, generation = 0;
            bytes_.loadAt(streamBufferAt(slot) + offsetof(STraceBuffer, sequence), &now);
            bytes_.loadAt(streamEntryAt(slot) + offsetof(SStreamEntry, generation), &generation);
            const int64_t live = std::max<int64_t>(upTo, static_cast<int32_t>(now));
            const bool written = liveWritten || (generation & 1u) != 0;
            if (keep > 0 && int64_t{n} < live - keep + (written ? 1 : 0)) {
                note(WatchNoteKind::RecordsDropped, nextRecord_, nextRecord_,
                     "records of buffer file '" + name + "' could not be read: KEP=" + std::to_string(keep) +
                         " dropped it before it was read");
            } else {
                ++losses_;
                note(WatchNoteKind::RecordsLost, nextRecord_, nextRecord_,
                     "records of buffer file '" + name + "' are missing: it cannot be read");
            }
            continue;
        }
        const int32_t used = std::clamp(load32(file.data() + offsetof(STraceBuffer, used)), 0, bufferSize_);
        if (!(n == f.sequence && f.damaged)) queueEntries(slot, file.data(), from, used, "buffer file '" + name + "'");
    }
    f.sequence = upTo;
    f.offset = kBufferHeaderSize;
    f.damaged = false;
}

void LiveWatcher::queueEntries(int slot, const unsigned char* buffer, int32_t from, int32_t used,
                               const std::string& where) {
    StreamFollow& f = follow_[static_cast<size_t>(slot)];
    uint64_t last = f.queue.empty() ? 0 : f.queue.back().time;
    const StreamRun run =
        walkStreamEntries(buffer, from, used, -1,
                          [&](uint64_t time, const unsigned char* record, const STraceRecord& head, const RecordParts&) {
                              // A stream's own order is kept whatever its times say.
                              last = std::max(last, time);
                              f.queue.push_back(QueuedRecord{last, std::string(reinterpret_cast<const char*>(record),
                                                                               static_cast<size_t>(head.size))});
                              return true;
                          });
    f.offset = static_cast<int32_t>(run.offset);
    if (run.stop != RecordFit::Whole) {
        f.damaged = true;
        note(WatchNoteKind::Damaged, 0, 0,
             where + " is damaged at byte " + std::to_string(run.offset) + ": " +
                 recordFitReason(run.stop, true) + "; the rest of the buffer is left out");
    }
}

// Prints the queued records in merged order while none can be preceded by
// a record not yet read; `final`: every record is read.
void LiveWatcher::emitStreams(bool final) {
    const uint32_t now = platform::nowMs();
    for (;;) {
        int least = -1;
        for (int slot = 0; slot < kThreadSlots; ++slot) {
            const StreamFollow& f = follow_[static_cast<size_t>(slot)];
            if (!f.queue.empty() && (least < 0 || f.queue.front().time < follow_[static_cast<size_t>(least)].queue.front().time))
                least = slot;
        }
        if (least < 0) return;
        const uint64_t time = follow_[static_cast<size_t>(least)].queue.front().time;
        for (int slot = 0; !final && slot < kThreadSlots; ++slot) {
            const StreamFollow& f = follow_[static_cast<size_t>(slot)];
            if (slot == least || !f.queue.empty()) continue;
            const bool later = f.safe && (f.safeTime > time || (f.safeTime == time && slot > least));
            // A stream in a buffer change (however slow its files) is at
            // work; one stopped inside a record shows no change at all.
            const bool quiet = (f.seenGeneration & 1u) == 0 && now - f.lastMoveMs >= kQuietMs;
            if (!later && !quiet) {
                changing_ = true;  // look again soon
                return;
            }
        }
        StreamFollow& f = follow_[static_cast<size_t>(least)];
        const std::string bytes = std::move(f.queue.front().bytes);
        f.queue.pop_front();
        const unsigned char* record = reinterpret_cast<const unsigned char*>(bytes.data());
        STraceRecord head;
        memcpy(&head, record, sizeof head);
        const int32_t number = nextRecord_;
        nextRecord_ = static_cast<int32_t>(static_cast<uint32_t>(nextRecord_) + 1u);
        progress_ = true;
        if (!shown(head)) continue;
        if (!controlFresh_) refreshControlRegion();
        if (bytes_.lost()) return;
        writeRecord(names(), out_, record, number);
    }
}

// After the end every stream's files are written and the block no longer
// changes: the rest comes from the files and the block as it was left.
WatchState LiveWatcher::finishStreamsEnded() {
    if (!streamsAttached_) {
        if (!fromStart_) return WatchState::Ended;
        uint32_t generation = 0;
        loadLiveGeneration(bytes_, &generation);
        attachStreams(generation & ~1u);
    }
    // The end leaves the generation odd: half an event.
    uint32_t generation = 0;
    if (loadLiveGeneration(bytes_, &generation)) noteClearSince(generation & ~1u);
    for (int slot = 0; slot < kThreadSlots; ++slot) followStream(slot, true);
    emitStreams(true);
    return WatchState::Ended;
}

// After a death the live file is read whole and finished as recover
// finishes it; each stream's rest comes from its files and its finished
// live buffer.
WatchState LiveWatcher::finishStreamsAfterDeath() {
    LiveImage image;
    if (!image.read(livePath_.c_str()) || !image.streams() || image.header().processId != header_.processId ||
        image.control()->traceSize != traceSize_ || image.control()->bufferSize != bufferSize_) {
        note(WatchNoteKind::Damaged, 0, 0,
             "the live file could not be read whole after the death of its process: its last records are "
             "left out");
        return WatchState::Died;
    }
    if (image.ended()) return finishStreamsEnded();
    if (!streamsAttached_) {
        if (!fromStart_) return WatchState::Died;  // it began with the next record: there is none
        attachStreams(image.header().generation & ~1u);
    }
    // A death in a clear: the clear counts as made.
    const uint32_t generation = image.header().generation;
    noteClearSince((generation & 1u) != 0 && image.header().change == kLiveClearing ? generation + 1u
                                                                                      : generation & ~1u);
    refreshControlRegion(image.controlBytes());
    for (int slot = 0; slot < kThreadSlots; ++slot) {
        StreamFollow& f = follow_[static_cast<size_t>(slot)];
        const int32_t number = image.streamBufferNumber(slot);
        if (number != f.sequence) readStreamFiles(slot, number, false);
        const unsigned char* buffer = image.streamBuffer(slot);
        const int32_t used = load32(buffer + offsetof(STraceBuffer, used));
        if (!f.damaged && used > f.offset) queueEntries(slot, buffer, f.offset, used, "the live buffer");
    }
    emitStreams(true);
    return WatchState::Died;
}

}  // namespace zelk::tools
