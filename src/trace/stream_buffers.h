// The recorder's side of per-thread streams (layout in trace/streams.h),
// kept in buffer.cpp beside the single buffer. Private to src/trace.
#pragma once

#include <cstdint>

#include "zelktrace.h"

namespace zelk {

// The block's settled sizes made fit for streams: bufferSize (one stream's)
// and the control region rounded up to whole cache lines, the token area
// taking the control region's extra bytes. False when the whole block would
// not fit a signed 32-bit size; nothing is changed then.
bool fitStreamSizes(int32_t* tokenAreaSize, int32_t* traceSize, int32_t* bufferSize);

// At the start: every stream entry and buffer begun, the order clock
// described, the header's sums set. The block is not yet shared.
void beginStreams(STraceHeader* h);

// Records one record into the stream of its slot (the record's threadNo),
// and sets its timestamp (the caller's record, which the log then reads)
// from the reading of its fine time.
void writeStreamRecord(STraceHeader* h, STraceRecord* record, int32_t size);

// Takes every stream lock in slot order, waiting without bound or, when
// bounded, at most a bounded time for each; false (holding none) when one
// stayed held. The caller noted LockRank::Stream.
bool lockStreams(STraceHeader* h, bool bounded);
void unlockStreams(STraceHeader* h);

// Under every stream lock and the buffer lock: the buffer file of every
// stream that holds records (the end's partial buffers).
void writeStreamFiles(STraceHeader* h);

// Under every stream lock and the buffer lock, at the end: each stream's
// generation odd for good, as the live header's is, and the header's sums
// and the clock's rate brought up to date before the last trace file.
void markStreamsEnding(STraceHeader* h);

// Under every stream lock and the buffer lock: a clear. Each stream's
// generation goes odd, its kept files go (KEP, dropKept), its counts and
// buffer begin anew, and its generation goes even again.
void clearStreams(STraceHeader* h, bool dropKept);

}  // namespace zelk
