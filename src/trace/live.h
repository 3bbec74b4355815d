// The live file: the trace block of a running trace, in a shared file-backed
// mapping, so that its records reach the page cache as they are made and
// survive the death of the process, and so that other processes can read
// them while the trace runs.
//
// Layout of "kx<pid>.live" (little-endian):
//   0x0000  SLiveHeader, padded with zeros to kLiveBlockOffset bytes
//   0x1000  the trace block, byte for byte as the trace keeps it: the
//           control region (traceSize bytes, STraceHeader first) and the
//           record buffer (bufferSize bytes, STraceBuffer first)
// The block starts on a page boundary, so the mapping of the whole file
// gives it the alignment a heap block has.
//
// Writer (the traced process), all under the buffer lock:
//   - a record is copied into the buffer first; the buffer's `used` is then
//     stored with release order, so a reader that loads `used` with acquire
//     order sees every byte below it whole;
//   - a buffer change, a clear and the end make `generation` odd (release)
//     before they write any file or reset the buffer, and even again after
//     the next buffer is begun. The bytes below `used` change only while
//     `generation` is odd.
//   - the end sets `state` to kLiveEnded after every file is written, then
//     unmaps the block and removes the live file.
//   - while `generation` is odd, `change` says what is under way, for a
//     reader that finds the writer dead in the middle of it (recover):
//     kLiveWritingFiles: the files of the buffer `changeSequence` (and the
//       trace file) are being written; the block is still whole;
//     kLiveBeginningBuffer: those files are written; the buffer is being
//       begun anew, so its header may be half reset;
//     kLiveClearing: a clear is resetting the counts and the buffer.
//   Readers that only copy whole generations (watch) need not look at it.
//   `processStart` tells the writer from a later process given the same id,
//   for a reader that asks whether the writer still runs.
// Reader (watch, recover, the tools), never writing the file and taking no
// lock: load `generation` (acquire); if it is odd, the buffer is changing.
// Otherwise load the buffer's sequence, firstRecord and `used` (acquire),
// copy the bytes below `used`, then fence (acquire) and load `generation`
// again: if it changed, the copy may be torn and is thrown away, and the
// records of that buffer are read from its numbered file instead.
// The live header is written when the file is made, before the block is set
// up: a reader trusts the block's layout (traceSize, bufferSize) only once it
// has seen `active` set, the generation moved, or `state` kLiveEnded.
// Every buffer change and every clear moves the generation on by 2, but
// only a change moves the buffer's sequence on by 1: a reader that finds
// both moved alike since its last look knows no clear came between, so the
// numbered files below the live buffer are the ones of its trace.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk {

constexpr char kLiveMagic[8] = {'Z', 'E', 'L', 'K', 'L', 'I', 'V', 'E'};
constexpr uint32_t kLiveVersion = 1;
constexpr uint32_t kLiveBlockOffset = 4096;

// What the live file says of its trace.
constexpr uint32_t kLiveRecording = 1;  // the process was recording when last seen
constexpr uint32_t kLiveEnded = 2;      // a normal end wrote every file

// What an odd generation is doing (SLiveHeader::change).
constexpr uint32_t kLiveNoChange = 0;
constexpr uint32_t kLiveWritingFiles = 1;
constexpr uint32_t kLiveBeginningBuffer = 2;
constexpr uint32_t kLiveClearing = 3;

// What the writer's settings say of its trace (SLiveHeader::flags), set when
// the file is made. A reader ignores a bit it does not know.
constexpr uint32_t kLiveNoEndDump = 1;  // NFM: the end writes no dump, nor does recover

struct SLiveHeader {
    char magic[8];          // 0x00 kLiveMagic
    uint32_t version;       // 0x08 kLiveVersion
    uint32_t blockOffset;   // 0x0C kLiveBlockOffset: where the block starts
    uint32_t processId;     // 0x10 the traced process
    int32_t blockSize;      // 0x14 traceSize + bufferSize
    uint32_t generation;    // 0x18 odd while the buffer is changing
    uint32_t state;         // 0x1C kLiveRecording or kLiveEnded
    uint32_t change;        // 0x20 what an odd generation is doing, 0 when even
    int32_t changeSequence; // 0x24 the buffer being changed
    uint64_t processStart;  // 0x28 when the process started (platform's mark), 0 unknown
    uint32_t flags;         // 0x30 kLiveNoEndDump, 0 when none
    uint32_t noteOffset;    // 0x34 the death note's region (trace/death.h), 0 when none
    uint32_t noteSize;      // 0x38 its bytes, 0 when none
    uint32_t reserved;      // 0x3C zero
};
static_assert(sizeof(SLiveHeader) == 64, "live header is 64 bytes");
static_assert(offsetof(SLiveHeader, version) == 0x08, "version");
static_assert(offsetof(SLiveHeader, blockOffset) == 0x0C, "blockOffset");
static_assert(offsetof(SLiveHeader, processId) == 0x10, "processId");
static_assert(offsetof(SLiveHeader, blockSize) == 0x14, "blockSize");
static_assert(offsetof(SLiveHeader, generation) == 0x18, "generation");
static_assert(offsetof(SLiveHeader, state) == 0x1C, "state");
static_assert(offsetof(SLiveHeader, change) == 0x20, "change");
static_assert(offsetof(SLiveHeader, changeSequence) == 0x24, "changeSequence");
static_assert(offsetof(SLiveHeader, processStart) == 0x28, "processStart");
static_assert(offsetof(SLiveHeader, flags) == 0x30, "flags");
static_assert(offsetof(SLiveHeader, noteOffset) == 0x34, "noteOffset");
static_assert(offsetof(SLiveHeader, noteSize) == 0x38, "noteSize");
static_assert(offsetof(SLiveHeader, reserved) == 0x3C, "reserved");

}  // namespace zelk
