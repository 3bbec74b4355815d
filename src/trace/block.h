// Where a trace block lives: in the live file, a shared file-backed mapping
// whose records survive the death of the process, or in heap memory. The
// process has at most one live file at a time; a second trace object, or a
// block whose file cannot be made, is heap memory, and the trace behaves the
// same either way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trace/live.h"
#include "zelktrace.h"

namespace zelk {

// A zeroed block of blockSize bytes. In the live file "kx<pid>.live" of the
// output directory when fileBacked and the file can be made, reserved and
// mapped; else from the heap. Null when neither can be had.
STraceHeader* allocateTraceBlock(size_t blockSize, bool fileBacked, uint32_t processId);

// After the end of a trace that wrote every file: marks the live file ended
// and removes it. A trace that could not write keeps its live file for
// recover. Nothing for a heap block.
void retireLiveFile(STraceHeader* block);

// Gives a block back: unmaps a file-backed one (its file stays as it is),
// frees a heap one.
void releaseTraceBlock(STraceHeader* block);

// The live header before a file-backed block; null for a heap block.
SLiveHeader* liveHeaderOf(const STraceHeader* block);

// The generation bracket around a buffer change, a clear and the end. Each
// does nothing for a null header. beginLiveChange makes the generation odd
// before anything in the block or on disk changes; endLiveChange makes it
// even after the next buffer is begun.
void beginLiveChange(SLiveHeader* live, uint32_t change, int32_t sequence);
void stepLiveChange(SLiveHeader* live, uint32_t change);
void endLiveChange(SLiveHeader* live);

// In a forked child: unmaps the parent's live block without touching its
// file, which stays the parent's.
void forgetInheritedLiveBlock();

}  // namespace zelk
