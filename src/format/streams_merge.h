// Reading a per-thread trace (trace/streams.h) as one: the stream buffer
// files of every thread slot merged by (fine time, slot, order within the
// stream) into one sequence of ordinary records, numbered in that order, and
// handed to the same visitors as a single-buffer trace's records. walkTrace
// takes this path by itself for a trace file marked kStreamsMark, so the
// dump, the export, the summary and recover read both kinds alike.
//
// Memory: one buffer per stream at a time (a k-way merge), never the whole
// trace. Every entry's time and record are checked to lie inside the
// stream buffer's used bytes before anything of them is read.
#pragma once

#include <cstdint>
#include <cstring>

#include "format/walk.h"
#include "trace/streams.h"
#include "zelktrace.h"

namespace zelk {

// The stream table of a per-thread trace, where the reader has one: after
// the trace file's control region (recover writes it there, and a trace
// file that carries it is read with it) or in a live file's block. The
// trace file alone is read without it: the streams' buffers are then those
// whose files are there, and the order clock's rate is not known.
struct StreamTable {
    bool known = false;
    SStreamEntry entries[kThreadSlots] = {};
};

// Reads the table from the bytes of `files`' trace file past its control
// region; false (table->known false) when the file has no whole table
// there.
bool readStreamTable(TraceFiles& files, const STraceHeader* h, StreamTable* table);

// The order clock as a trace describes it (entry 0 of its table).
StreamClock streamClock(const StreamTable& table);

// A fine time as nanoseconds on the records' millisecond clock (originMs
// at origin); false when the clock's rate is not known.
bool fineTimeNs(const StreamClock& clock, uint64_t fineTime, int64_t* ns);

// Walks the records of every stream of a per-thread trace in merged order:
// onStreamClock once, then onOrderedRecord for each record (numbered from
// the sum of the streams' first visited firstRecord on, one by one), the
// problems of a stream buffer file when the merge reaches it (their
// BufferProblem::stream the slot), onDropped first when KEP dropped
// buffers. With BufferNumbers::Checked a file whose sequence is not its
// name's number is reported Misnumbered and left out.
void walkStreams(const STraceHeader* loaded, TraceFiles& files, TraceVisitor& visitor,
                 BufferNumbers numbers = BufferNumbers::Checked);

// Walks the entries of one stream buffer image (bufferSize bytes) in stored
// order, as far as they lie whole inside its used bytes: visit(time,
// record, head, parts) for each. Returns the offset it stopped at and the
// entries visited; stop says why it stopped short (Whole: it did not).
struct StreamRun {
    int64_t offset;
    int32_t count;
    RecordFit stop;
};
template <typename Visit>
StreamRun walkStreamEntries(const unsigned char* buffer, int64_t from, int64_t limit, int32_t count,
                            Visit&& visit) {
    StreamRun run{from, 0, RecordFit::Whole};
    while (count >= 0 ? run.count < count : run.offset < limit) {
        if (run.offset + kStreamTimeSize > limit) {
            run.stop = RecordFit::HeaderCut;
            break;
        }
        uint64_t time;
        memcpy(&time, buffer + run.offset, sizeof time);
        STraceRecord head;
        RecordParts parts;
        run.stop = recordAt(buffer, run.offset + kStreamTimeSize, limit, &head, &parts);
        if (run.stop != RecordFit::Whole) break;
        const bool more = visit(time, buffer + run.offset + kStreamTimeSize, head, parts);
        run.offset += kStreamTimeSize + head.size;
        ++run.count;
        if (!more) break;
    }
    return run;
}

}  // namespace zelk
