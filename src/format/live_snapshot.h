// The one reader of a live file's consistent snapshot (live.h), for recover,
// the tools and the watch alike: where the bytes come from (a file read at
// offsets, bytes in memory, or a read-only mapping read through the guarded
// platform calls), and the reader's side of the protocol: the generation
// loaded with acquire order, the live buffer's sequence, firstRecord and
// `used` the same way, the bytes below `used` copied, then a fence and the
// generation again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "trace/live.h"
#include "zelktrace.h"

namespace zelk {

// What is wrong with a live header by itself, the first rule it breaks in
// this order; the file's length is each reader's own question.
enum class LiveHeaderFault {
    None,
    NoMagic,        // it does not start with ZELKLIVE
    Version,        // another version of the live file
    BlockOffset,    // its block does not start at byte 4096
    BlockTooSmall,  // its block cannot hold a trace header and a buffer header
};
LiveHeaderFault liveHeaderFault(const SLiveHeader& header);

// Why a live file's control region cannot be its block's: a control region
// and buffer that do not fill the block (the trace header's own faults
// among them), a buffer that does not follow the control region, a routine
// table or token area outside it, another process id than the live
// header's; null when it is sound. The one check of the live file's readers.
const char* liveControlProblem(const SLiveHeader& live, const STraceHeader& control);

// Where a live file's bytes come from.
class LiveBytes {
public:
    virtual ~LiveBytes() = default;
    // The length now; -1 with errno set when it cannot be told.
    virtual int64_t length() = 0;
    // Reads exactly count bytes at offset; false when the bytes end first
    // (errno 0) or a seek or read fails (errno set).
    virtual bool readAt(int64_t offset, void* destination, size_t count) = 0;
    // The 32-bit word at offset, in the host's order, loaded with acquire
    // order where a writer may change it; false as readAt.
    virtual bool loadAt(int64_t offset, uint32_t* value) = 0;
    // A writer may change the bytes between two reads.
    virtual bool changes() const = 0;
};

// A file open for reading, read at offsets through its stream.
class LiveFileBytes final : public LiveBytes {
public:
    explicit LiveFileBytes(FILE* file) : file_(file) {}
    int64_t length() override;
    bool readAt(int64_t offset, void* destination, size_t count) override;
    bool loadAt(int64_t offset, uint32_t* value) override;
    bool changes() const override { return true; }

private:
    FILE* file_;
};

// The bytes of a live file held in memory; nothing changes them.
class LiveHeldBytes final : public LiveBytes {
public:
    LiveHeldBytes(const unsigned char* bytes, size_t length) : bytes_(bytes), length_(length) {}
    int64_t length() override { return static_cast<int64_t>(length_); }
    bool readAt(int64_t offset, void* destination, size_t count) override;
    bool loadAt(int64_t offset, uint32_t* value) override;
    bool changes() const override { return false; }

private:
    const unsigned char* bytes_;
    size_t length_;
};

// A read-only mapping of a live file that its writer changes, and that may
// be truncated under it: every look goes through the guarded copies
// (platform/read_file.h). Once one fails the file no longer backs the
// mapping (lost): every later look fails too, and a word reads 0.
class LiveMappedBytes final : public LiveBytes {
public:
    LiveMappedBytes() = default;
    explicit LiveMappedBytes(const platform::ReadOnlyFileMapping& mapping)
        : base_(static_cast<const unsigned char*>(mapping.address)), size_(mapping.size) {}
    int64_t length() override { return static_cast<int64_t>(size_); }
    bool readAt(int64_t offset, void* destination, size_t count) override;
    bool loadAt(int64_t offset, uint32_t* value) override;
    bool changes() const override { return true; }

    // The same by address inside the mapping.
    uint32_t word(const void* at);
    bool copy(void* to, const void* from, size_t size);
    bool lost() const { return lost_; }

private:
    const unsigned char* base_ = nullptr;
    size_t size_ = 0;
    bool lost_ = false;
};

// Where the live buffer lies: its block's layout.
struct LiveLayout {
    int32_t traceSize = 0;
    int32_t bufferSize = 0;
};

// The live buffer's header as one look saw it.
struct LiveBufferSnapshot {
    uint32_t generation = 0;
    int32_t sequence = 0;
    int32_t firstRecord = 0;
    int32_t used = 0;
};

enum class LiveSnapshotStatus {
    Consistent,  // the look fell between two changes
    Changing,    // the generation was odd, or moved during the look
    Torn,        // the generation moved while the bytes were copied: the copy may be torn
    Unsound,     // `used` is not a value the buffer can hold
    Unreadable,  // the bytes could not be read
};

// The generation, loaded with acquire order.
bool loadLiveGeneration(LiveBytes& bytes, uint32_t* generation);

// The live buffer's sequence, firstRecord and `used` as they stand, each
// loaded with acquire order (the writer publishes `used` with release
// order); the generation is not looked at.
LiveSnapshotStatus readLiveBufferHeader(LiveBytes& bytes, const LiveLayout& layout, LiveBufferSnapshot* snapshot);

// A consistent look at the live buffer's header: at an even generation
// that had not moved when it was done.
LiveSnapshotStatus takeLiveSnapshot(LiveBytes& bytes, const LiveLayout& layout, LiveBufferSnapshot* snapshot);

// After the bytes of a snapshot were copied: a fence, then the generation
// again. Consistent when it is still `generation`; Torn when it moved.
LiveSnapshotStatus confirmLiveGeneration(LiveBytes& bytes, uint32_t generation);

// Copies the live buffer's bytes from `from` up to the snapshot's `used`
// into `to` (at the same offsets), then confirms the snapshot's generation.
// Unreadable when the copy failed, Torn when the generation moved.
LiveSnapshotStatus copyLiveBuffer(LiveBytes& bytes, const LiveLayout& layout, const LiveBufferSnapshot& snapshot,
                                  int32_t from, unsigned char* to);

// How far a live file's block can be read, by its control region's layout.
enum class LiveLayoutStatus {
    Settled,     // the layout is written, and sound
    NotSetUp,    // the trace was not yet seen recording, changing or ended
    Damaged,     // the layout breaks liveControlProblem's rules
    Unreadable,  // the bytes could not be read
};
// The block's layout (traceSize, bufferSize, routineCapacity, bufferOffset,
// bufferIndex, tokenLimit, tokenNext, processId) into *layout, the rest of
// it zero. The layout is written once, before the trace first records: it
// is trusted once the trace was seen recording (active), changing (the
// generation moved) or ended. Read a word at a time, each whole: the counts
// and tokenNext change meanwhile.
LiveLayoutStatus readLiveLayout(LiveBytes& bytes, const SLiveHeader& header, STraceHeader* layout);

// Whether only buffer changes, and no clear, came between two looks at the
// live buffer: each change and each clear moves the generation on by 2, but
// only a change moves the buffer's sequence on by 1.
bool onlyBufferChangesBetween(uint32_t generation, int32_t sequence, uint32_t laterGeneration,
                              int32_t laterSequence);

}  // namespace zelk
