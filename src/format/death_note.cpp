/*
 * Turns the raw bytes of a live file's death note into a DeathNote, and that into text. The
 * readers for a path, for held bytes and for a LiveBytes source all end in parseDeathNoteRegion,
 * which checks the counts and sizes before it uses them. The text functions work on the finished
 * note: deathText extends deathCauseText, which joins the cause's name, its code and, where it
 * means something, the address. Naming the frames is left to the caller, who takes the addresses
 * from deathStackAddresses and passes the names to deathText.
 */
#include "format/death_note.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace zelk {
namespace {

// Starts from a fresh note, so whatever the caller had gathered so far is dropped. The text is
// kept as a pointer and must outlive the note; the callers here pass string literals.
DeathNote damaged(const char* why) {
    DeathNote note;
    note.status = DeathNoteStatus::Damaged;
    note.damage = why;
    return note;
}

// The number is signed because some si_code values are negative, such as SI_TKILL (-6).
struct Named {
    int32_t number;
    const char* name;
};

// The table's length is deduced, so a table can grow without a count to keep in step. Null means
// the number has no name, and the callers then print the number itself.
template <size_t N>
const char* lookUp(const Named (&table)[N], int32_t number) {
    for (const Named& entry : table)
        if (entry.number == number) return entry.name;
    return nullptr;
}

// Linux's numbers on x86 and aarch64 (asm-generic), whatever the reader's host.
constexpr int32_t kSigIll = 4, kSigTrap = 5, kSigAbrt = 6, kSigBus = 7, kSigFpe = 8, kSigSegv = 11,
                  kSigSys = 31;
constexpr Named kSignals[] = {
    {1, "SIGHUP"},   {2, "SIGINT"},     {3, "SIGQUIT"},  {kSigIll, "SIGILL"},  {kSigTrap, "SIGTRAP"},
    {kSigAbrt, "SIGABRT"}, {kSigBus, "SIGBUS"}, {kSigFpe, "SIGFPE"}, {9, "SIGKILL"}, {10, "SIGUSR1"},
    {kSigSegv, "SIGSEGV"}, {12, "SIGUSR2"}, {13, "SIGPIPE"}, {14, "SIGALRM"}, {15, "SIGTERM"},
    {16, "SIGSTKFLT"}, {17, "SIGCHLD"}, {18, "SIGCONT"}, {19, "SIGSTOP"}, {20, "SIGTSTP"},
    {21, "SIGTTIN"}, {22, "SIGTTOU"}, {23, "SIGURG"}, {24, "SIGXCPU"}, {25, "SIGXFSZ"},
    {26, "SIGVTALRM"}, {27, "SIGPROF"}, {28, "SIGWINCH"}, {29, "SIGIO"}, {30, "SIGPWR"},
    {kSigSys, "SIGSYS"},
};
// si_code values every signal may carry (sent, not raised by the processor).
constexpr Named kSentCodes[] = {
    {0, "SI_USER"},    {0x80, "SI_KERNEL"}, {-1, "SI_QUEUE"}, {-2, "SI_TIMER"},
    {-3, "SI_MESGQ"},  {-4, "SI_ASYNCIO"},  {-5, "SI_SIGIO"}, {-6, "SI_TKILL"},
};
// The same small numbers return in the tables below with other meanings, so a code can be named
// only together with its signal: 1 is SEGV_MAPERR for SIGSEGV but BUS_ADRALN for SIGBUS.
constexpr Named kSegvCodes[] = {
    {1, "SEGV_MAPERR"}, {2, "SEGV_ACCERR"},  {3, "SEGV_BNDERR"},  {4, "SEGV_PKUERR"}, {5, "SEGV_ACCADI"},
    {6, "SEGV_ADIDERR"}, {7, "SEGV_ADIPERR"}, {8, "SEGV_MTEAERR"}, {9, "SEGV_MTESERR"},
};
constexpr Named kBusCodes[] = {
    {1, "BUS_ADRALN"}, {2, "BUS_ADRERR"}, {3, "BUS_OBJERR"}, {4, "BUS_MCEERR_AR"}, {5, "BUS_MCEERR_AO"},
};
constexpr Named kIllCodes[] = {
    {1, "ILL_ILLOPC"}, {2, "ILL_ILLOPN"}, {3, "ILL_ILLADR"}, {4, "ILL_ILLTRP"}, {5, "ILL_PRVOPC"},
    {6, "ILL_PRVREG"}, {7, "ILL_COPROC"}, {8, "ILL_BADSTK"}, {9, "ILL_BADIADDR"},
};
constexpr Named kFpeCodes[] = {
    {1, "FPE_INTDIV"}, {2, "FPE_INTOVF"}, {3, "FPE_FLTDIV"}, {4, "FPE_FLTOVF"},   {5, "FPE_FLTUND"},
    {6, "FPE_FLTRES"}, {7, "FPE_FLTINV"}, {8, "FPE_FLTSUB"}, {14, "FPE_FLTUNK"}, {15, "FPE_CONDTRAP"},
};
constexpr Named kTrapCodes[] = {
    {1, "TRAP_BRKPT"}, {2, "TRAP_TRACE"}, {3, "TRAP_BRANCH"}, {4, "TRAP_HWBKPT"}, {5, "TRAP_UNK"},
};
constexpr Named kSysCodes[] = {{1, "SYS_SECCOMP"}};

// These two have constants because deathCodeName and deathAddressShown single them out as the
// exceptions that come with a kind of access and an address.
constexpr uint32_t kAccessViolation = 0xC0000005u;
constexpr uint32_t kInPageError = 0xC0000006u;
// Not a table of Named, since codes such as 0xC0000005 do not fit in an int32_t.
constexpr struct {
    uint32_t code;
    const char* name;
} kExceptions[] = {
    {kAccessViolation, "EXCEPTION_ACCESS_VIOLATION"},
    {kInPageError, "EXCEPTION_IN_PAGE_ERROR"},
    {0x80000001u, "EXCEPTION_GUARD_PAGE"},
    {0x80000002u, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003u, "EXCEPTION_BREAKPOINT"},
    {0x80000004u, "EXCEPTION_SINGLE_STEP"},
    {0xC0000008u, "EXCEPTION_INVALID_HANDLE"},
    {0xC000001Du, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025u, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026u, "EXCEPTION_INVALID_DISPOSITION"},
    {0xC000008Cu, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008Du, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008Eu, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008Fu, "EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090u, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091u, "EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092u, "EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093u, "EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095u, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FDu, "EXCEPTION_STACK_OVERFLOW"},
    {0xC0000374u, "STATUS_HEAP_CORRUPTION"},
    {0xC0000409u, "STATUS_STACK_BUFFER_OVERRUN"},
    {0x40000015u, "STATUS_FATAL_APP_EXIT"},
    {0xE06D7363u, "a C++ exception (0xE06D7363)"},
};

// Sets the count in every case. A null result means the signal has no codes of its own here, as
// for SIGABRT, and deathAddressShown relies on that null.
const Named* codeTable(uint32_t signal, size_t* count) {
    switch (signal) {
        case kSigSegv: *count = sizeof kSegvCodes / sizeof *kSegvCodes; return kSegvCodes;
        case kSigBus: *count = sizeof kBusCodes / sizeof *kBusCodes; return kBusCodes;
        case kSigIll: *count = sizeof kIllCodes / sizeof *kIllCodes; return kIllCodes;
        case kSigFpe: *count = sizeof kFpeCodes / sizeof *kFpeCodes; return kFpeCodes;
        case kSigTrap: *count = sizeof kTrapCodes / sizeof *kTrapCodes; return kTrapCodes;
        case kSigSys: *count = sizeof kSysCodes / sizeof *kSysCodes; return kSysCodes;
        default: *count = 0; return nullptr;
    }
}

// The part after the last separator of either system: a note read on
// another system than the one that wrote it.
std::string fileNamePart(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    // A path that ends in a separator gives an empty string, which moduleOffsetName replaces with
    // "(unknown)".
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// Keeps the low 32 bits of a 32-bit process's value, so that a sign-extended 0xFFFFFFFFF7001000 is
// shown as 0xF7001000.
uint64_t cutToPointer(uint64_t value, uint32_t pointerSize) {
    return pointerSize == 4 ? value & 0xFFFFFFFFu : value;
}

}  // namespace

std::string hexAddress(uint64_t address) {
    // The prefix, 16 digits and the ending zero take 19 bytes, so the text is never cut.
    char text[24];
    snprintf(text, sizeof text, "0x%" PRIx64, address);
    return text;
}

DeathNote parseDeathNoteRegion(const unsigned char* region, size_t size) {
    if (size < kDeathModulesOffset) return damaged("the note region is too small for a note");
    SDeathNote raw;
    // Copied instead of cast, because the region comes as plain bytes with no promise of
    // alignment.
    memcpy(&raw, region, sizeof raw);
    // A region no fault has written is all zeros, the magic included.
    if (raw.state == kDeathNoteEmpty) return DeathNote();
    if (memcmp(raw.magic, kDeathNoteMagic, sizeof raw.magic) != 0) return damaged("it does not start with ZELKDIED");
    DeathNote note;
    switch (raw.state) {
        // Returned before any other field is taken over, because the writer may have stopped
        // anywhere; only the status is set.
        case kDeathNoteWriting: note.status = DeathNoteStatus::Unfinished; return note;
        case kDeathNoteWritten: note.status = DeathNoteStatus::Written; break;
        case kDeathNoteHandedOn: note.status = DeathNoteStatus::HandedOn; break;
        default: return damaged("its state is none a note can have");
    }
    if (raw.system != kDeathPosix && raw.system != kDeathWindows)
        return damaged("its system is neither POSIX nor Windows");
    if (raw.pointerSize != 4 && raw.pointerSize != 8) return damaged("its pointer size is neither 4 nor 8");
    // The loop over raw.frames below depends on this bound.
    if (raw.frameCount > kDeathFrames) return damaged("it counts more return addresses than it has room for");
    // The subtraction cannot wrap, as the first check made sure that size is at least
    // kDeathModulesOffset. Once this passes, the whole module list lies inside the region.
    if (raw.moduleBytes > size - kDeathModulesOffset) return damaged("its module list runs past the region");
    note.system = raw.system;
    note.cause = raw.cause;
    note.code = raw.code;
    note.pointerSize = raw.pointerSize;
    note.faultAddress = cutToPointer(raw.faultAddress, raw.pointerSize);
    note.instruction = cutToPointer(raw.instruction, raw.pointerSize);
    note.stackPointer = cutToPointer(raw.stackPointer, raw.pointerSize);
    note.threadId = raw.threadId;
    note.threadSlot = raw.threadSlot;
    note.timestamp = raw.timestamp;
    note.flags = raw.flags;
    note.frames.reserve(raw.frameCount);
    for (uint32_t i = 0; i < raw.frameCount; ++i) note.frames.push_back(cutToPointer(raw.frames[i], raw.pointerSize));

    const unsigned char* at = region + kDeathModulesOffset;
    size_t left = raw.moduleBytes;
    // Each entry takes at least its 40 bytes, so the count is bounded by the bytes.
    if (raw.moduleCount > left / sizeof(SDeathModule)) return damaged("it counts more modules than its list holds");
    note.modules.reserve(raw.moduleCount);
    for (uint32_t i = 0; i < raw.moduleCount; ++i) {
        SDeathModule entry;
        // Still needed after the check of the count: entries with long paths use up the list
        // faster than their minimum size suggests.
        if (left < sizeof entry) return damaged("a module entry runs past the module list");
        memcpy(&entry, at, sizeof entry);
        // Entries are padded to a multiple of 8: 40 bytes and a path of 10 give (40 + 10 + 7) & ~7
        // = 56. The padding belongs to the span, so the last entry must have it inside the list
        // too.
        const size_t span = (sizeof entry + entry.pathLength + 7) & ~size_t{7};
        if (span > left) return damaged("a module's path runs past the module list");
        // The build id sits in a fixed array of the entry, and a greater length would make the
        // assign below read past it.
        if (entry.buildIdLength > sizeof entry.buildId) return damaged("a module's build id is longer than its room");
        if (entry.end < entry.start) return damaged("a module ends before it starts");
        DeathModuleEntry module;
        module.start = cutToPointer(entry.start, raw.pointerSize);
        module.end = entry.end;
        // Taken by its length, as no zero byte is relied on to end the path.
        module.path.assign(reinterpret_cast<const char*>(at + sizeof entry), entry.pathLength);
        module.buildId.assign(reinterpret_cast<const char*>(entry.buildId), entry.buildIdLength);
        note.modules.push_back(std::move(module));
        at += span;
        left -= span;
    }
    return note;
}

// Finds the region through the live header, checks its place, copies it out and has
// parseDeathNoteRegion judge it. A header or state that cannot be read gives None, while a region
// that is misplaced or cannot be read whole gives Damaged.
DeathNote readDeathNote(LiveBytes& source) {
    SLiveHeader header;
    if (!source.readAt(0, &header, sizeof header)) return DeathNote();
    // Both must be zero for a file without a note region; a zero size beside a set offset is
    // reported as damaged below.
    if (header.noteOffset == 0 && header.noteSize == 0) return DeathNote();
    const int64_t length = source.length();
    // The upper limit bounds the buffer allocated below, whatever the header claims. The sum is
    // made in 64 bits, because in 32 bits an offset of 0xFFFFF000 and a size of 0x2000 would wrap
    // to 0x1000 and seem to fit.
    if (header.noteOffset < kLiveBlockOffset || header.noteSize == 0 || header.noteSize > kDeathNoteSize * 16u ||
        length < 0 || int64_t{header.noteOffset} + header.noteSize > length)
        return damaged("the live header places the note region outside the file");
    // A note that starts exactly at the end of the block is accepted, and a block size of 0 skips
    // the test.
    if (header.blockSize > 0 && int64_t{header.noteOffset} < int64_t{kLiveBlockOffset} + header.blockSize)
        return damaged("the live header places the note region inside the block");
    if (header.noteSize < kDeathModulesOffset) return damaged("the note region is too small for a note");
    std::vector<unsigned char> region(header.noteSize);
    uint32_t state = 0;
    // The state first, with acquire order, then the fields it publishes.
    if (!source.loadAt(header.noteOffset + offsetof(SDeathNote, state), &state)) return DeathNote();
    if (!source.readAt(header.noteOffset, region.data(), region.size()))
        return damaged("the note region cannot be read whole");
    // The bulk read may have fetched a newer state than the one loaded before it. Putting the
    // loaded one back makes the parser judge the fields by a state that was published before they
    // were read.
    memcpy(region.data() + offsetof(SDeathNote, state), &state, sizeof state);
    return parseDeathNoteRegion(region.data(), region.size());
}

// A null pointer counts as no bytes, whatever the length says.
DeathNote readDeathNoteBytes(const unsigned char* bytes, size_t length) {
    LiveHeldBytes source(bytes, bytes != nullptr ? length : 0);
    return readDeathNote(source);
}

DeathNote readDeathNoteFile(const char* path) {
    FILE* file = platform::openFile(path, platform::FileMode::ReadBinary);
    if (file == nullptr) return DeathNote();
    LiveFileBytes source(file);
    DeathNote note = readDeathNote(source);
    // The note owns its strings and lists, so it stays valid after the file is closed.
    fclose(file);
    return note;
}

// Any system but Windows is taken for POSIX, which holds for a parsed note because the parser
// refuses other values.
std::string deathCauseName(uint32_t system, uint32_t cause) {
    if (system == kDeathWindows) {
        for (const auto& entry : kExceptions)
            if (entry.code == cause) return entry.name;
        char text[32];
        snprintf(text, sizeof text, "exception 0x%08" PRIX32, cause);
        return text;
    }
    // A cause above INT32_MAX turns negative in the cast, matches no signal and is printed as the
    // unsigned number below.
    if (const char* name = lookUp(kSignals, static_cast<int32_t>(cause))) return name;
    return "signal " + std::to_string(cause);
}

std::string deathCodeName(uint32_t system, uint32_t cause, int32_t code) {
    if (system == kDeathWindows) {
        // The empty string makes deathCauseText leave out the whole bracket.
        if (cause != kAccessViolation && cause != kInPageError) return "";
        switch (code) {
            case 0: return "reading";
            case 1: return "writing";
            case 8: return "executing";
            default: return "access " + std::to_string(code);
        }
    }
    // Positive codes depend on the signal, except SI_KERNEL (0x80), which any signal may carry. A
    // code missing from the signal's table goes on to the shared names and then to the plain
    // number, so SIGSEGV with 17 gives "code 17".
    if (code > 0 && code != 0x80) {
        size_t count = 0;
        const Named* table = codeTable(cause, &count);
        for (size_t i = 0; i < count; ++i)
            if (table[i].number == code) return table[i].name;
    }
    if (const char* name = lookUp(kSentCodes, code)) return name;
    return "code " + std::to_string(code);
}

// On POSIX the code must be one the signal defines for itself, by range and not by name. SIGSEGV
// with 1 shows its address, and so does an unnamed 17; with SI_TKILL (-6) or SI_KERNEL (0x80) it
// does not, nor does SIGABRT with any code.
bool deathAddressShown(uint32_t system, uint32_t cause, int32_t code) {
    if (system == kDeathWindows) return cause == kAccessViolation || cause == kInPageError;
    size_t count = 0;
    return code > 0 && code != 0x80 && codeTable(cause, &count) != nullptr;
}

// The result points into note.modules, so it lasts only as long as the note and its list stay
// unchanged. The end is exclusive, and where ranges overlap the first module listed wins.
const DeathModuleEntry* deathModuleOf(const DeathNote& note, uint64_t address) {
    for (const DeathModuleEntry& module : note.modules)
        if (address >= module.start && address < module.end) return &module;
    return nullptr;
}

std::string moduleOffsetName(const DeathNote& note, uint64_t address) {
    const DeathModuleEntry* module = deathModuleOf(note, address);
    if (module == nullptr) return hexAddress(address);
    const std::string fileName = fileNamePart(module->path);
    // With libfoo.so starting at 0x400000, the address 0x401a2b becomes "libfoo.so+0x1a2b".
    return (fileName.empty() ? std::string("(unknown)") : fileName) + "+" + hexAddress(address - module->start);
}

// Zero frames and a repeated instruction are dropped, so the list need not match note.frames index
// by index. Names for deathText must be made from this list.
std::vector<uint64_t> deathStackAddresses(const DeathNote& note) {
    std::vector<uint64_t> addresses;
    // None where the death was no fault of an instruction (an abort() noted
    // by its runtime's handler).
    if (note.instruction != 0) addresses.push_back(note.instruction);
    for (size_t i = 0; i < note.frames.size(); ++i) {
        const uint64_t frame = note.frames[i];
        // A zero names no code, and taking one from it would wrap to the highest address.
        if (frame == 0) continue;
        // A walk that starts in the handler's caller may repeat the
        // faulting instruction as its first entry.
        if (i == 0 && frame == note.instruction) continue;
        // A five-byte call at 0x1000 returns to 0x1005, and 0x1004 still lies inside the call.
        addresses.push_back(frame - 1);
    }
    return addresses;
}

std::string deathCauseText(const DeathNote& note) {
    std::string text = "died of " + deathCauseName(note.system, note.cause);
    const std::string code = deathCodeName(note.system, note.cause, note.code);
    const bool address = deathAddressShown(note.system, note.cause, note.code);
    // On Windows the code is a verb and reads on into the address, "(reading address 0x0)", so no
    // comma is set as there is for POSIX.
    if (note.system == kDeathWindows && address) {
        text += " (" + code + " address " + hexAddress(note.faultAddress) + ")";
    } else if (!code.empty()) {
        text += " (" + code + (address ? ", address " + hexAddress(note.faultAddress) : std::string()) + ")";
    }
    return text;
}

std::string deathText(const DeathNote& note, const std::vector<std::string>& frameNames) {
    std::string text = deathCauseText(note) + " in thread " + std::to_string(note.threadId);
    // The flag overrides a slot number, so both must agree before a slot is named.
    if (note.threadSlot >= 0 && (note.flags & kDeathNoTraceSlot) == 0)
        text += " (slot " + std::to_string(note.threadSlot) + ")";
    else
        text += " (no slot of the thread table)";
    text += " at " + std::to_string(note.timestamp) + " ms";
    if (note.status == DeathNoteStatus::HandedOn) text += ", after the fault was handed to the program's own handler";
    if (!frameNames.empty()) {
        text += ": at ";
        // A run of one frame (a recursion, a stack overflow) is told once
        // with its count.
        for (size_t i = 0; i < frameNames.size();) {
            size_t run = 1;
            while (i + run < frameNames.size() && frameNames[i + run] == frameNames[i]) ++run;
            text += (i != 0 ? " <- " : "") + frameNames[i];
            // Two alike are written out, three or more are counted: f, f, g gives "f <- f <- g",
            // and f, f, f, g gives "f (3 times) <- g".
            if (run >= 3) {
                text += " (" + std::to_string(run) + " times)";
            } else if (run == 2) {
                text += " <- " + frameNames[i];
            }
            // Skips the whole run; as a run is at least 1, the loop always moves on.
            i += run;
        }
        // Said only after at least one named frame, since it continues that list.
        if ((note.flags & kDeathStackCut) != 0) text += " <- (the rest of the stack could not be read)";
    }
    return text;
}

std::string noDeathText(const DeathNote& note) {
    switch (note.status) {
        case DeathNoteStatus::Unfinished:
            return "a fault was noted, but the process died before the note was whole";
        case DeathNoteStatus::Damaged:
            return std::string("a fault was noted, but the note is damaged (") + note.damage + ")";
        // A usable note would get this text as well, so usable() has to be asked first.
        default: return kNoFaultNotedText;
    }
}

// Bound to the opening words of deathCauseText, noDeathText and kNoFaultNotedText: rewording one
// of them without this test would leave its notices unrecognised. Calling rfind with position 0
// matches at the start only.
bool isDeathNoticeText(const std::string& text) {
    return text.rfind("died of ", 0) == 0 || text.rfind("no fault was noted: ", 0) == 0 ||
           text.rfind("a fault was noted, but ", 0) == 0;
}

}  // namespace zelk
