// The death note: what a fatal fault of the traced process leaves in its
// live file, for `zelktrace recover` and the readers to say how it died.
//
// Where: the live header's `noteOffset` and `noteSize` (0 in a live file
// made without a note region) give a region of kDeathNoteSize bytes after
// the block, on a page boundary:
//   live file = 0x0000 SLiveHeader page, 0x1000 the block,
//               noteOffset = 0x1000 + blockSize rounded up to 4096,
//               noteOffset + kDeathNoteSize = the file's length.
// The region is reserved with the rest of the file, so the fault handler
// writes it through the mapping without a system call and without the risk
// of a full disk.
//
// Writer (the fault handler of the faulting thread, no lock, async-signal-
// safe calls only): the first fault claims the note by moving `state` from
// kDeathNoteEmpty to kDeathNoteWriting (compare and swap), writes every
// field, then stores kDeathNoteWritten (or kDeathNoteHandedOn) with release
// order. A later fault finds the note claimed and writes nothing.
// kDeathNoteHandedOn: the note is written, then the fault was handed to a
// handler the program had installed before the library; the program may
// have survived it (its handler longjmp'd), so a reader says the fault was
// noted but taken over. If that handler returns and the program goes on,
// the note is cleared again (kDeathNoteEmpty).
// Reader: loads `state` with acquire order and trusts the note only when it
// is kDeathNoteWritten or kDeathNoteHandedOn; every count is checked
// against the region before it is used.
//
// The module list: one SDeathModule after another from kDeathModulesOffset,
// each followed by its path (pathLength bytes, no terminating zero) and
// zero padding to a multiple of 8; `moduleBytes` bytes in all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk {

constexpr char kDeathNoteMagic[8] = {'Z', 'E', 'L', 'K', 'D', 'I', 'E', 'D'};
constexpr uint32_t kDeathNoteSize = 65536;
constexpr uint32_t kDeathFrames = 128;

// SDeathNote::state
constexpr uint32_t kDeathNoteEmpty = 0;
constexpr uint32_t kDeathNoteWriting = 1;
constexpr uint32_t kDeathNoteWritten = 2;
constexpr uint32_t kDeathNoteHandedOn = 3;

// SDeathNote::system: what `cause` and `code` mean.
constexpr uint32_t kDeathPosix = 1;    // cause: the signal number; code: si_code
constexpr uint32_t kDeathWindows = 2;  // cause: the exception code; code: for an
                                       // access violation ExceptionInformation[0]
                                       // (0 read, 1 write, 8 execute), else 0

// SDeathNote::flags
constexpr uint32_t kDeathStackCut = 1;      // the walk stopped at a frame it could not read
constexpr uint32_t kDeathModulesCut = 2;    // the module list did not fit
constexpr uint32_t kDeathAltStack = 4;      // the handler ran on an alternate stack
constexpr uint32_t kDeathNoTraceSlot = 8;   // the thread had no slot of the thread table

struct SDeathNote {
    char magic[8];             // 0x00 kDeathNoteMagic
    uint32_t state;            // 0x08 kDeathNote*
    uint32_t system;           // 0x0C kDeathPosix or kDeathWindows
    uint32_t cause;            // 0x10 signal number or exception code
    int32_t code;              // 0x14 si_code, or the access kind
    uint64_t faultAddress;     // 0x18 si_addr, or ExceptionInformation[1]
    uint64_t instruction;      // 0x20 the faulting instruction
    uint32_t threadId;         // 0x28 the platform's id of the faulting thread
    int32_t threadSlot;        // 0x2C its slot of the thread table, -1 when none
    uint32_t timestamp;        // 0x30 milliseconds since load, as records have
    uint32_t frameCount;       // 0x34 return addresses in frames, at most kDeathFrames
    uint32_t moduleCount;      // 0x38 entries of the module list
    uint32_t moduleBytes;      // 0x3C bytes of the module list
    uint32_t flags;            // 0x40 kDeath* flags
    uint32_t pointerSize;      // 0x44 4 or 8: the process's addresses
    uint64_t stackPointer;     // 0x48 the faulting thread's stack pointer
    uint32_t reserved[12];     // 0x50 zero
    uint64_t frames[kDeathFrames];  // 0x80 return addresses, innermost first
};
constexpr uint32_t kDeathModulesOffset = 0x480;
static_assert(sizeof(SDeathNote) == kDeathModulesOffset, "the module list follows the frames");
static_assert(offsetof(SDeathNote, state) == 0x08, "state");
static_assert(offsetof(SDeathNote, system) == 0x0C, "system");
static_assert(offsetof(SDeathNote, cause) == 0x10, "cause");
static_assert(offsetof(SDeathNote, code) == 0x14, "code");
static_assert(offsetof(SDeathNote, faultAddress) == 0x18, "faultAddress");
static_assert(offsetof(SDeathNote, instruction) == 0x20, "instruction");
static_assert(offsetof(SDeathNote, threadId) == 0x28, "threadId");
static_assert(offsetof(SDeathNote, threadSlot) == 0x2C, "threadSlot");
static_assert(offsetof(SDeathNote, timestamp) == 0x30, "timestamp");
static_assert(offsetof(SDeathNote, frameCount) == 0x34, "frameCount");
static_assert(offsetof(SDeathNote, moduleCount) == 0x38, "moduleCount");
static_assert(offsetof(SDeathNote, moduleBytes) == 0x3C, "moduleBytes");
static_assert(offsetof(SDeathNote, flags) == 0x40, "flags");
static_assert(offsetof(SDeathNote, pointerSize) == 0x44, "pointerSize");
static_assert(offsetof(SDeathNote, stackPointer) == 0x48, "stackPointer");
static_assert(offsetof(SDeathNote, frames) == 0x80, "frames");

// One loaded module: on POSIX a mapped file, from the start of its mapping
// at file offset 0 to the end of its last mapping; on Windows an image from
// its base for its size.
struct SDeathModule {
    uint64_t start;          // 0x00 lowest address of the module
    uint64_t end;            // 0x08 one past its highest address
    uint16_t pathLength;     // 0x10 bytes of the path after this entry
    uint8_t buildIdLength;   // 0x12 bytes of buildId in use, 0 when none
    uint8_t reserved;        // 0x13 zero
    uint8_t buildId[20];     // 0x14 the GNU build id (cut to 20 bytes)
};
static_assert(sizeof(SDeathModule) == 40, "module entry is 40 bytes");
static_assert(offsetof(SDeathModule, end) == 0x08, "end");
static_assert(offsetof(SDeathModule, pathLength) == 0x10, "pathLength");
static_assert(offsetof(SDeathModule, buildIdLength) == 0x12, "buildIdLength");
static_assert(offsetof(SDeathModule, buildId) == 0x14, "buildId");

}  // namespace zelk
