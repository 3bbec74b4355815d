// The merge of a per-thread trace's streams (see streams_merge.h).
#include "format/streams_merge.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "format/source.h"
#include "trace/layout.h"

namespace zelk {
namespace {

// A directory that cannot be listed: each stream's files are tried one by
// one, this many misses in a row ending the search where the table gives
// no count.
constexpr int32_t kStreamProbeGap = 64;

int32_t plusOne(int32_t number) { return static_cast<int32_t>(static_cast<uint32_t>(number) + 1u); }

// Stream buffer files found by one listing, as (slot, number) pairs.
struct FoundFiles {
    int64_t* keys = nullptr;  // slot << 32 | number, sorted once listed
    size_t count = 0;
    size_t capacity = 0;
    bool failed = false;

    FoundFiles() = default;
    ~FoundFiles() { free(keys); }
    FoundFiles(const FoundFiles&) = delete;
    FoundFiles& operator=(const FoundFiles&) = delete;

    static void add(int32_t slot, int32_t number, void* context) {
        FoundFiles& list = *static_cast<FoundFiles*>(context);
        if (list.failed) return;
        if (list.count == list.capacity) {
            const size_t grown = list.capacity == 0 ? 64 : list.capacity * 2;
            void* more = realloc(list.keys, grown * sizeof(int64_t));
            if (more == nullptr) {
                list.failed = true;
                return;
            }
            list.keys = static_cast<int64_t*>(more);
            list.capacity = grown;
        }
        list.keys[list.count++] = (int64_t{slot} << 32) | static_cast<uint32_t>(number);
    }
};

// One stream as the merge reads it: the buffer numbers still to visit,
// the buffer in hand and its next entry.
struct Cursor {
    int32_t slot = 0;
    // Buffers next to limit - 1 are still to be accounted for; listed
    // points at those with files (null: try every number).
    int32_t next = 0;
    int32_t limit = 0;
    bool probing = false;   // no listing: numbers are tried one by one
    bool unbounded = false; // probing without a known count
    int32_t misses = 0;
    const int64_t* listed = nullptr;
    size_t listedCount = 0;
    size_t listedAt = 0;

    unsigned char* buffer = nullptr;  // bufferSize bytes, once a file that large is found
    int32_t number = 0;               // the buffer in hand
    STraceBuffer header{};
    int64_t offset = 0;
    int64_t used = 0;
    int32_t visited = 0;
    bool firstSeen = false;
    int32_t firstRecord = 0;  // of the first buffer visited

    bool keyed = false;  // key holds the stream's last place
    bool has = false;  // an entry is ready
    uint64_t key = 0;  // its place in the order, never below the stream's last
    uint64_t time = 0;
    const unsigned char* record = nullptr;
    STraceRecord head{};
    RecordParts parts;
};

class StreamMerge {
public:
    StreamMerge(const STraceHeader* h, TraceFiles& files, TraceVisitor& visitor, BufferNumbers numbers)
        : h_(h), files_(files), visitor_(visitor), numbers_(numbers), bufferSize_(h->bufferSize) {}
    ~StreamMerge() {
        for (Cursor& c : cursors_) free(c.buffer);
    }
    StreamMerge(const StreamMerge&) = delete;
    StreamMerge& operator=(const StreamMerge&) = delete;

    void run() {
        readStreamTable(files_, h_, &table_);
        clock_ = streamClock(table_);
        byMs_ = table_.known && clock_.clock == kOrderClockNone;
        if (!files_.namesBuffers()) return;  // no stream file can be named either
        const bool listed = files_.listStreamBuffers(INT32_MAX, FoundFiles::add, &found_) && !found_.failed;
        if (listed) std::sort(found_.keys, found_.keys + found_.count);
        for (int s = 0; s < kThreadSlots; ++s) plan(s, listed);
        tellDropped();
        visitor_.onStreamClock(clock_);
        if (noMemory_) return;
        for (Cursor& c : cursors_) advance(c);
        if (noMemory_) return;
        // Numbered from the records before the first ones in view, over
        // every stream: 0 unless buffers were dropped or are missing.
        uint32_t number = 0;
        for (const Cursor& c : cursors_)
            if (c.firstSeen) number += static_cast<uint32_t>(c.firstRecord);
        for (;;) {
            Cursor* least = nullptr;
            for (Cursor& c : cursors_) {
                if (c.has && (least == nullptr || c.key < least->key)) least = &c;
            }
            if (least == nullptr) break;
            visitor_.onOrderedRecord(static_cast<int32_t>(number), least->time, least->record, least->head,
                                     least->parts);
            ++number;
            step(*least);
            if (noMemory_) return;
        }
    }

private:
    // Which buffers of stream `slot` there are to read: those below the
    // table's count when it is known, else up to the last file found; with
    // KEP only the newest `keep` of them.
    void plan(int slot, bool listed) {
        Cursor& c = cursors_[slot];
        c.slot = slot;
        const int64_t* begin = nullptr;
        size_t count = 0;
        if (listed) {
            const int64_t low = int64_t{slot} << 32, high = (int64_t{slot} + 1) << 32;
            const int64_t* all = found_.keys;
            begin = std::lower_bound(all, all + found_.count, low);
            const int64_t* end = std::lower_bound(begin, all + found_.count, high);
            count = static_cast<size_t>(end - begin);
        }
        int32_t limit = 0;
        if (table_.known) {
            // A stream that holds no record has no files: any there are a
            // cleared trace's.
            const SStreamEntry& e = table_.entries[slot];
            const bool holds = e.recordCount != 0 || static_cast<uint32_t>(e.bufferCount) > 1u;
            limit = holds ? std::max(e.bufferCount, 0) : 0;
        } else if (count != 0) {
            limit = plusOne(static_cast<int32_t>(begin[count - 1] & 0xFFFFFFFF));
            if (limit < 0) limit = INT32_MAX;
        }
        c.limit = limit;
        c.probing = !listed;
        c.unbounded = !listed && !table_.known;
        if (c.unbounded) c.limit = INT32_MAX;
        c.listed = begin;
        c.listedCount = count;
        const int32_t keep = static_cast<int32_t>(h_->reserved);
        if (keep > 0 && !c.unbounded && c.limit > keep) {
            c.next = c.limit - keep;
            noteDropped(c);
        }
    }

    void noteDropped(const Cursor& c) {
        ++dropped_.streams;
        dropped_.keep = static_cast<int32_t>(h_->reserved);
        dropped_.last = std::max(dropped_.last, c.next - 1);
        // The first kept buffer's firstRecord, read ahead from its header.
        int error = 0;
        OpenedFile opened = files_.openStreamBuffer(c.slot, c.next, &error);
        STraceBuffer header{};
        if (opened.isOpen() && opened.source().read(&header, sizeof header) == sizeof header &&
            (numbers_ == BufferNumbers::Unchecked || header.sequence == c.next)) {
            keptKnown_ += 1;
            dropped_.firstKept = static_cast<int32_t>(static_cast<uint32_t>(dropped_.firstKept) +
                                                      static_cast<uint32_t>(header.firstRecord));
        }
    }

    void tellDropped() {
        if (dropped_.streams == 0) return;
        // Records before the kept ones are counted over every stream: the
        // streams that dropped nothing count none.
        dropped_.firstKeptKnown = keptKnown_ == dropped_.streams;
        visitor_.onDropped(dropped_);
    }

    // Moves the stream on past its current entry.
    void step(Cursor& c) {
        c.has = false;
        if (c.visited < c.header.recordCount && takeEntry(c)) return;
        advance(c);
    }

    // Takes the entry at the cursor's offset; false (reported) when it does
    // not lie whole inside the used bytes.
    bool takeEntry(Cursor& c) {
        const StreamRun run = walkStreamEntries(
            c.buffer, c.offset, c.used, 1,
            [&](uint64_t time, const unsigned char* record, const STraceRecord& head, const RecordParts& parts) {
                c.time = time;
                c.record = record;
                c.head = head;
                c.parts = parts;
                return true;
            });
        if (run.stop != RecordFit::Whole) {
            BufferProblem problem = baseProblem(BufferProblemKind::Damaged, c);
            problem.recordCount = c.header.recordCount;
            problem.recordIndex = c.visited;
            problem.recordOffset = static_cast<int32_t>(c.offset);
            problem.reason = recordFitReason(run.stop, c.header.used < bufferSize_);
            visitor_.onProblem(problem);
            return false;
        }
        // A stream's own order is kept whatever its times say: a time
        // below the stream's last (a damaged entry) sorts with the last.
        const uint64_t key = byMs_ ? c.head.timestamp : c.time;
        c.key = c.keyed ? std::max(key, c.key) : key;
        c.keyed = true;
        c.offset = run.offset;
        ++c.visited;
        c.has = true;
        return true;
    }

    // Loads the stream's next buffer that has an entry, reporting the
    // ones missing, unreadable, short or misnumbered on the way.
    void advance(Cursor& c) {
        c.has = false;
        while (!noMemory_) {
            int32_t number = 0;
            if (!nextNumber(c, &number)) return;
            if (!load(c, number)) continue;
            if (c.header.recordCount > 0 && takeEntry(c)) return;
        }
    }

    // The next buffer number with a file to try; missing ones before it
    // are reported as one range. False when the stream has no more.
    bool nextNumber(Cursor& c, int32_t* number) {
        if (c.next >= c.limit) return false;
        if (c.probing) {
            *number = c.next++;
            return true;
        }
        while (c.listedAt < c.listedCount) {
            const int32_t n = static_cast<int32_t>(c.listed[c.listedAt++] & 0xFFFFFFFF);
            if (n < c.next) continue;  // dropped by KEP, or listed twice
            if (n >= c.limit) break;
            if (n > c.next) missing(c, c.next, n - 1);
            c.next = plusOne(n);
            *number = n;
            return true;
        }
        // The last buffer of a stream whose records are all accounted for
        // held none: the end writes no file for it.
        int32_t last = c.limit - 1;
        if (table_.known && last >= c.next && recordsSeen(c) == table_.entries[c.slot].recordCount) --last;
        missing(c, c.next, last);
        c.next = c.limit;
        return false;
    }

    // The records of the stream up to the end of its last buffer read.
    static int32_t recordsSeen(const Cursor& c) {
        if (!c.firstSeen) return 0;
        return static_cast<int32_t>(static_cast<uint32_t>(c.header.firstRecord) +
                                    static_cast<uint32_t>(c.header.recordCount));
    }

    // Reads buffer file `number` of the stream into its buffer; false
    // (reported, except a probe's miss) when it cannot be used.
    bool load(Cursor& c, int32_t number) {
        int error = 0;
        OpenedFile opened = files_.openStreamBuffer(c.slot, number, &error);
        if (!opened.isOpen()) {
            if (error == ENOENT || error == 0) {
                if (c.probing) {
                    // A stream whose count is not known ends at its first
                    // gap; one whose count is known has every gap reported.
                    if (c.unbounded) {
                        c.limit = number;
                        return false;
                    }
                    missing(c, number, number);
                    if (++c.misses >= kStreamProbeGap && c.next < c.limit) {
                        missing(c, c.next, c.limit - 1);
                        c.next = c.limit;
                    }
                } else {
                    missing(c, number, number);
                }
                return false;
            }
            BufferProblem problem = baseProblem(BufferProblemKind::Unreadable, c, number);
            problem.errnoValue = error;
            visitor_.onProblem(problem);
            return false;
        }
        c.misses = 0;
        ByteSource& file = opened.source();
        const int64_t length = file.length();
        if (length < bufferSize_) {
            BufferProblem problem = baseProblem(BufferProblemKind::Short, c, number);
            problem.fileBytes = length;
            visitor_.onProblem(problem);
            return false;
        }
        // bufferSize bytes only once a file that large exists: a damaged
        // header can ask for gigabytes.
        if (c.buffer == nullptr) {
            c.buffer = static_cast<unsigned char*>(malloc(static_cast<size_t>(bufferSize_)));
            if (c.buffer == nullptr) {
                noMemory_ = true;
                visitor_.onProblem(baseProblem(BufferProblemKind::NoMemory, c, number));
                return false;
            }
        }
        const size_t wanted = static_cast<size_t>(bufferSize_);
        if (file.read(c.buffer, wanted) != wanted) {
            BufferProblem problem = baseProblem(BufferProblemKind::Unreadable, c, number);
            problem.errnoValue = file.readError();
            visitor_.onProblem(problem);
            return false;
        }
        memcpy(&c.header, c.buffer, sizeof c.header);
        if (numbers_ == BufferNumbers::Checked && c.header.sequence != number) {
            BufferProblem problem = baseProblem(BufferProblemKind::Misnumbered, c, number);
            problem.sequence = c.header.sequence;
            visitor_.onProblem(problem);
            return false;
        }
        visitor_.onStreamBuffer(c.slot, number);
        c.number = number;
        c.offset = kBufferHeaderSize;
        c.used = std::min<int64_t>(std::max(c.header.used, 0), bufferSize_);
        c.visited = 0;
        if (!c.firstSeen) {
            c.firstSeen = true;
            c.firstRecord = c.header.firstRecord;
        }
        return true;
    }

    void missing(const Cursor& c, int32_t first, int32_t last) {
        if (last < first) return;
        BufferProblem problem = baseProblem(BufferProblemKind::Missing, c, first);
        problem.last = last;
        visitor_.onProblem(problem);
    }

    BufferProblem baseProblem(BufferProblemKind kind, const Cursor& c, int32_t number = -1) const {
        BufferProblem problem;
        problem.kind = kind;
        problem.first = number >= 0 ? number : c.number;
        problem.last = problem.first;
        problem.bufferSize = bufferSize_;
        problem.stream = c.slot;
        return problem;
    }

    const STraceHeader* h_;
    TraceFiles& files_;
    TraceVisitor& visitor_;
    BufferNumbers numbers_;
    int32_t bufferSize_;
    StreamTable table_;
    StreamClock clock_;
    bool byMs_ = false;
    FoundFiles found_;
    Cursor cursors_[kThreadSlots];
    DroppedBuffers dropped_;
    int32_t keptKnown_ = 0;
    bool noMemory_ = false;
};

}  // namespace

bool readStreamTable(TraceFiles& files, const STraceHeader* h, StreamTable* table) {
    *table = StreamTable();
    if (h == nullptr || !isStreamsTrace(h) || h->traceSize < kHeaderSize) return false;
    if (files.streamTable(table->entries)) {
        table->known = true;
        return true;
    }
    int error = 0;
    OpenedFile opened = files.openTrace(&error);
    if (!opened.isOpen()) return false;
    ByteSource& source = opened.source();
    if (source.length() < int64_t{h->traceSize} + kStreamTableSize) return false;
    // Past the control region, a chunk at a time.
    unsigned char skip[4096];
    for (int64_t left = h->traceSize; left > 0;) {
        const size_t chunk = static_cast<size_t>(std::min<int64_t>(left, sizeof skip));
        if (source.read(skip, chunk) != chunk) return false;
        left -= static_cast<int64_t>(chunk);
    }
    if (source.read(table->entries, sizeof table->entries) != sizeof table->entries) return false;
    table->known = true;
    return true;
}

StreamClock streamClock(const StreamTable& table) {
    StreamClock clock;
    if (!table.known) return clock;
    const SStreamEntry& e = table.entries[0];
    if (e.clock != kOrderClockCounter && e.clock != kOrderClockMonotonic) return clock;
    clock.clock = e.clock;
    clock.ticksPerMs = e.ticksPerMs;
    clock.origin = e.origin;
    clock.originMs = e.originMs;
    return clock;
}

bool fineTimeNs(const StreamClock& clock, uint64_t fineTime, int64_t* ns) {
    if (clock.clock == kOrderClockNone || clock.ticksPerMs == 0) return false;
    // Ticks from the origin, either way, scaled without overflow: whole
    // milliseconds, then the rest.
    const bool before = fineTime < clock.origin;
    const uint64_t ticks = before ? clock.origin - fineTime : fineTime - clock.origin;
    const uint64_t ms = ticks / clock.ticksPerMs;
    const uint64_t rest = ticks % clock.ticksPerMs;
    constexpr uint64_t kLimitMs = uint64_t{1} << 43;  // as the timeline's clock
    if (ms >= kLimitMs) return false;
    const int64_t offset = static_cast<int64_t>(ms * 1000000u +
                                                static_cast<uint64_t>(static_cast<double>(rest) * 1e6 /
                                                                      static_cast<double>(clock.ticksPerMs)));
    *ns = int64_t{clock.originMs} * 1000000 + (before ? -offset : offset);
    return true;
}

void walkStreams(const STraceHeader* loaded, TraceFiles& files, TraceVisitor& visitor, BufferNumbers numbers) {
    if (loaded == nullptr || loaded->bufferSize < kBufferHeaderSize) return;
    StreamMerge merge(loaded, files, visitor, numbers);
    merge.run();
}

}  // namespace zelk
