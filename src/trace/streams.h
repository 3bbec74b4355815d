// Per-thread record streams (configuration key PTS=1): the layout of the
// trace block, the trace file, the buffer files and the live file when every
// thread slot records into a buffer of its own. Shared by the recorder and
// the readers. Without the key none of this applies and every file is as
// layout.h and live.h describe it.
//
// Trace header (STraceHeader) of a per-thread trace:
//   bufferIndex  kStreamsMark (0 in a single-buffer trace)
//   bufferSize   the bytes of ONE stream buffer, its 20-byte header included;
//                a multiple of kStreamAlign
//   traceSize    the control region, a multiple of kStreamAlign (the token
//                area takes the bytes rounded up), so that the stream table
//                and every stream buffer start on a cache line (in the live
//                file's mapping, page-aligned; a heap block is only as
//                aligned as the allocator makes it)
//   bufferOffset = traceSize: where the stream table starts
//   bufferCount, recordCount
//                the sums over the streams as of the last write of the trace
//                file: informative only, the stream entries are the truth
//
// Record region (from bufferOffset):
//   kThreadSlots stream entries (SStreamEntry, kStreamEntrySize bytes each,
//   entry s for thread slot s), then kThreadSlots stream buffers of
//   bufferSize bytes each: stream s at bufferOffset + kStreamTableSize +
//   s * bufferSize (streamBufferOffset). The block is traceSize +
//   kStreamTableSize + kThreadSlots * bufferSize bytes (streamBlockSize).
//
// A stream buffer: the usual STraceBuffer header, then entries:
//   sequence     the stream's own buffer number since start or clear
//   size         bufferSize
//   firstRecord  the stream's own number of its first record
//   recordCount  entries in this buffer
//   used         bytes in use, header included (kBufferHeaderSize when
//                empty), stored with release order after the entry's bytes
//   entry        uint64 fine time (the order clock, below; unaligned, read
//                with memcpy), then the record exactly as a single-buffer
//                trace stores it (STraceRecord + payload; `size` is the
//                record's own, without the 8 bytes of the time). The next
//                entry follows at kStreamTimeSize + size, unpadded.
//   Records in one stream are in the order that stream's threads made them;
//   records of slots 0 to kThreadSlots - 2 come from one thread each, the
//   last slot is shared by every thread past the others.
//
// Order clock: one 64-bit clock for every thread. On x86 with an invariant
// time-stamp counter that the kernel keeps time by (the check nowMs's cache
// makes at load) the counter itself (kOrderClockCounter), read with RDTSC
// under the stream's lock,
// else the system's monotonic clock (kOrderClockMonotonic: nanoseconds on
// POSIX, QueryPerformanceCounter's ticks on Windows). Every entry of the
// stream table carries the same description (clock, ticksPerMs, origin,
// originMs): readers take entry 0's. ticksPerMs is measured against the
// monotonic clock since the load and written again with every write of the
// trace file, so the one in the last trace file is the best estimate. A
// record's time in ms since the load is about
//   originMs + (fine - origin) / ticksPerMs. Readers merge the streams by (fine time, slot,
// order within the stream) and number the records in that merged order.
// A record made after another thread's record that it waited for has a
// later fine time: the counter is read after the waiting thread's wait has
// ended. (RDTSC is not ordered with earlier loads: only a wait that ends in
// a load still in flight when the counter is read, with nothing between
// them that the processor must resolve first, could read it early, by at
// most that load's latency. A spin ends in a branch it must resolve, a
// blocking wait in a system call. An ordered read, RDTSCP or LFENCE first,
// cost 1.7 times the whole record path where it was measured.) Equal times
// are broken by slot.
//
// Files:
//   "kx<pid>.trc"            the control region (traceSize bytes) followed by
//                            the stream table (kStreamTableSize bytes), so
//                            traceSize + kStreamTableSize bytes in all;
//                            rewritten on a stream buffer change that finds
//                            no other stream writing it, and at the end. In
//                            the file the entries' lock and
//                            generation mean nothing; their counts are those
//                            of the moment of the write (at the end: final).
//                            Stream s has buffer files 0 to bufferCount - 1
//                            (less those KEP dropped) when it holds records
//                            (recordCount != 0 or bufferCount > 1), none
//                            otherwise
//   "kx<pid>.t<slot>.<n>"    buffer n of stream `slot`: the whole bufferSize
//                            bytes of the stream buffer, written when it
//                            fills, and at the end for every stream that
//                            holds records (its partial buffer)
//   KEP=n keeps the newest n buffer files of each stream.
//   A stale live file of a per-thread trace that a new trace of the same
//   process id finds is set aside as the single-buffer one is, with its
//   trace file and its streams' buffer files below each stream's count:
//   "kx<pid>-<k>.live", "kx<pid>-<k>.trc", "kx<pid>-<k>.t<slot>.<n>".
//
// Live file ("kx<pid>.live", live.h): the block as above. Per stream, the
// entry's generation, change and changeSequence follow the live.h protocol
// for that stream's buffer (odd while its buffer changes, kLiveWritingFiles
// / kLiveBeginningBuffer as there). A clear makes every stream's generation
// odd with kLiveClearing (and the live header's, as today) before it resets
// anything. The end makes every stream's generation odd (kLiveWritingFiles,
// changeSequence its last buffer) for good, as it does the live header's.
// The live header's generation moves only for a clear and the end, never
// for a stream buffer change. A stream buffer change writes the stream's
// file under the stream's lock alone and takes the header's bufferLock for
// the paths, the trace file and the next buffer; the end and a clear take
// every stream's lock, in slot order, before bufferLock.
// Reader: per stream, load the entry's generation (acquire); if odd the
// stream is changing. Else load the stream buffer's sequence, firstRecord
// and used (acquire), copy the bytes below used, fence (acquire) and load
// the generation again; if it moved, read that stream's numbered file
// instead. A stream whose generation is even and whose `used` has not moved
// has made no record since: watch need not wait for it (lastTime says how
// far it got).
#pragma once

#include <cstddef>
#include <cstdint>

#include "trace/layout.h"

namespace zelk {

// STraceHeader::bufferIndex of a per-thread trace ("PRTS" in the file).
constexpr int32_t kStreamsMark = 0x53545250;

constexpr int32_t kStreamAlign = 64;
constexpr int32_t kStreamEntrySize = 64;
constexpr int32_t kStreamTableSize = kStreamEntrySize * kThreadSlots;
constexpr int32_t kStreamTimeSize = 8;  // the fine time before each record

// SStreamEntry::clock
constexpr uint32_t kOrderClockNone = 0;       // no clock known (a reader orders by ms, slot)
constexpr uint32_t kOrderClockCounter = 1;    // the invariant time-stamp counter
constexpr uint32_t kOrderClockMonotonic = 2;  // monotonic nanoseconds

// One cache line per stream: only the stream's own threads write it while
// they record.
struct SStreamEntry {
    uint8_t lock;            // 0x00 guards this stream's buffer (taken before the header's bufferLock)
    uint8_t lockPad[3];
    uint32_t generation;     // 0x04 odd while this stream's buffer changes (live.h, per stream)
    uint32_t change;         // 0x08 what an odd generation is doing (kLive*), 0 when even
    int32_t changeSequence;  // 0x0C the stream buffer being changed
    int32_t bufferCount;     // 0x10 buffers begun since start or clear
    int32_t recordCount;     // 0x14 records made since start or clear (the next record's number)
    uint32_t threadId;       // 0x18 the slot's thread, set when a thread takes the slot (the
                             //      shared last slot: the one that took it last), 0 before
    int32_t depth;           // 0x1C the slot's call depth (in this mode kept here, off the
                             //      thread table, whose lines eight slots share; its depth stays 0)
    uint64_t lastTime;       // 0x20 fine time of the latest record, 0 before any
    uint64_t origin;         // 0x28 order clock when the trace started
    uint64_t ticksPerMs;     // 0x30 order clock ticks per millisecond, 0 unknown
    uint32_t clock;          // 0x38 kOrderClock*
    uint32_t originMs;       // 0x3C the records' millisecond clock at `origin`
};
static_assert(sizeof(SStreamEntry) == kStreamEntrySize, "stream entry is one cache line");
static_assert(offsetof(SStreamEntry, generation) == 0x04, "generation");
static_assert(offsetof(SStreamEntry, change) == 0x08, "change");
static_assert(offsetof(SStreamEntry, changeSequence) == 0x0C, "changeSequence");
static_assert(offsetof(SStreamEntry, bufferCount) == 0x10, "bufferCount");
static_assert(offsetof(SStreamEntry, recordCount) == 0x14, "recordCount");
static_assert(offsetof(SStreamEntry, threadId) == 0x18, "threadId");
static_assert(offsetof(SStreamEntry, depth) == 0x1C, "depth");
static_assert(offsetof(SStreamEntry, lastTime) == 0x20, "lastTime");
static_assert(offsetof(SStreamEntry, origin) == 0x28, "origin");
static_assert(offsetof(SStreamEntry, ticksPerMs) == 0x30, "ticksPerMs");
static_assert(offsetof(SStreamEntry, clock) == 0x38, "clock");
static_assert(offsetof(SStreamEntry, originMs) == 0x3C, "originMs");

// Relaxed: recording threads read the word while a single-buffer trace's
// clear stores it.
inline bool isStreamsTrace(const STraceHeader* h) { return loadRelaxed(&h->bufferIndex) == kStreamsMark; }

// Offsets from the block's start (64-bit: a reader checks them against the
// bytes it has before it uses them).
inline int64_t streamEntryOffset(const STraceHeader* h, int slot) {
    return int64_t{h->bufferOffset} + int64_t{kStreamEntrySize} * slot;
}
inline int64_t streamBufferOffset(const STraceHeader* h, int slot) {
    return int64_t{h->bufferOffset} + kStreamTableSize + int64_t{h->bufferSize} * slot;
}
inline int64_t streamBlockSize(int64_t traceSize, int64_t bufferSize) {
    return traceSize + kStreamTableSize + bufferSize * kThreadSlots;
}

}  // namespace zelk
