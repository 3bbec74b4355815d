// Reading the death note a fatal fault left in a live file (trace/death.h),
// and the words the readers say it in: the signal or exception and its
// code, the thread, the time and the stack.
//
// Nothing here trusts the note: the region must lie inside the file as the
// live header places it, the state must say written, and every count is
// checked against the region before it is used. A note that breaks a rule
// is reported as damaged, and none of its fields is shown.
//
// The names do not depend on the host that reads the note: a note of a
// POSIX process names its signals as x86 and aarch64 Linux number them, a
// note of a Windows process its exception codes, whichever system reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/live_snapshot.h"
#include "trace/death.h"
#include "trace/live.h"

namespace zelk {

enum class DeathNoteStatus {
    None,      // the live file has no note region, or its fault wrote nothing
    Written,   // a fault was noted and the process died of it
    HandedOn,  // noted, then handed to a handler the program had installed
    Unfinished,  // the note was being written when the process died (state Writing)
    Damaged,   // the region or the note breaks its layout; `damage` says how
};

struct DeathModuleEntry {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string path;     // as the note holds it (UTF-8 on Windows)
    std::string buildId;  // its bytes, empty when none
};

struct DeathNote {
    DeathNoteStatus status = DeathNoteStatus::None;
    const char* damage = "";  // for Damaged
    uint32_t system = 0;
    uint32_t cause = 0;
    int32_t code = 0;
    uint64_t faultAddress = 0;
    uint64_t instruction = 0;
    uint64_t stackPointer = 0;
    uint32_t threadId = 0;
    int32_t threadSlot = -1;
    uint32_t timestamp = 0;
    uint32_t flags = 0;
    uint32_t pointerSize = 0;
    std::vector<uint64_t> frames;  // return addresses, innermost first
    std::vector<DeathModuleEntry> modules;

    // Written or HandedOn: the fields may be shown.
    bool usable() const { return status == DeathNoteStatus::Written || status == DeathNoteStatus::HandedOn; }
};

// The note of a live file, from its bytes (the live header first). A file
// without a note region, or with a region the header does not place inside
// the file, gives None or Damaged; never reads outside the source.
DeathNote readDeathNote(LiveBytes& source);
DeathNote readDeathNoteBytes(const unsigned char* bytes, size_t length);
// From a file's path; None when it cannot be read.
DeathNote readDeathNoteFile(const char* path);

// The note region's bytes alone (noteSize of them).
DeathNote parseDeathNoteRegion(const unsigned char* region, size_t size);

// "SIGSEGV", "EXCEPTION_ACCESS_VIOLATION"; for a number without a name
// "signal 42" or "exception 0xE0434352".
std::string deathCauseName(uint32_t system, uint32_t cause);
// The code's name for that cause: "SEGV_MAPERR", "SI_TKILL", for an access
// violation "reading" / "writing" / "executing"; "" when the code says
// nothing (a Windows exception other than an access violation), "code 17"
// for a number without a name.
std::string deathCodeName(uint32_t system, uint32_t cause, int32_t code);
// Whether the note's fault address means something for its cause and code
// (a fault the processor raised, not a signal sent by kill or abort).
bool deathAddressShown(uint32_t system, uint32_t cause, int32_t code);

// "0x7f0012ab" in lower-case hex.
std::string hexAddress(uint64_t address);

// The module holding the address, or null.
const DeathModuleEntry* deathModuleOf(const DeathNote& note, uint64_t address);
// "libfoo.so+0x1a2b" (offset from the module's start), or the address alone
// outside every module.
std::string moduleOffsetName(const DeathNote& note, uint64_t address);

// The frames of the note's stack to name: the faulting instruction first,
// where the note has one, then each return address less one (so that a call
// that ends its function is placed in its caller); a first return address
// equal to the instruction is left out.
std::vector<uint64_t> deathStackAddresses(const DeathNote& note);

// "died of SIGSEGV (SEGV_MAPERR, address 0x0)": the cause with its code,
// and the address where it means something.
std::string deathCauseText(const DeathNote& note);

// The whole text the readers give (usable note): "died of SIGSEGV
// (SEGV_MAPERR, address 0x0) in thread 4713 (slot 1) at 1234 ms: at f
// (a.cpp:12) <- main (m.cpp:4)", each frame named in `frameNames` (one per
// deathStackAddresses entry), a run of three or more alike as one with its
// count ("f (a.cpp:3) (120 times)"). A HandedOn note says the fault went to
// the program's own handler.
std::string deathText(const DeathNote& note, const std::vector<std::string>& frameNames);

// What the readers say when the live file holds no usable note.
std::string noDeathText(const DeathNote& note);
constexpr const char* kNoFaultNotedText =
    "no fault was noted: the process was killed from outside (for example kill -9 or the out-of-memory killer) "
    "or exited without ending its trace";

// Whether a notice record's text is one recover ends a recovered trace with.
bool isDeathNoticeText(const std::string& text);

}  // namespace zelk
