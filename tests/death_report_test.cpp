// How the readers tell the death of a traced process: the death note read
// from a live file and checked, the names of signals and exceptions, the
// stack named offline, recover's notice and line, the summary's
// post-mortem.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "death_report.h"
#include "format/death_note.h"
#include "platform/platform.h"
#include "test_support.h"
#include "trace/death.h"
#include "trace/live.h"

#if defined(__linux__)
#include <dlfcn.h>
#include <sys/stat.h>
#include <climits>
#include <cstdlib>
#elif defined(_WIN32)
#include "windows_headers.h"
#endif

namespace {

using zelk::DeathNote;
using zelk::DeathNoteStatus;
using zelktest::contains;
using zelktest::readFile;
using zelktest::TempDir;
using zelktest::writeFile;

// A note as a fault handler writes it, with a module list, into a region of
// kDeathNoteSize bytes.
struct NoteFixture {
    // Value-initialised, so what the constructor leaves alone is zero. region() relies on that: a
    // moduleCount and moduleBytes that are both zero mean that it is to fill them in from the
    // list.
    zelk::SDeathNote note{};
    struct Module {
        uint64_t start, end;
        std::string path, buildId;
    };
    // Kept apart from the note because the bytes hold them apart: region() writes them as a packed
    // list at kDeathModulesOffset, behind the fixed part.
    std::vector<Module> modules;

    // Fills in a note that the reader accepts as Written, so a test changes just the fields it is
    // about and any other status comes from that change.
    NoteFixture() {
        std::memcpy(note.magic, zelk::kDeathNoteMagic, sizeof note.magic);
        note.state = zelk::kDeathNoteWritten;
        note.system = zelk::kDeathPosix;
        note.cause = 11;  // SIGSEGV
        note.code = 1;    // SEGV_MAPERR
        note.faultAddress = 0;
        note.instruction = 0x401010;
        note.threadId = 4713;
        note.threadSlot = 1;
        note.timestamp = 1234;
        note.pointerSize = 8;
        note.frameCount = 2;
        // Both frames are return addresses inside the two modules below. Less one they become
        // 0x401200 and 0x7f0000001100, which the tests expect as app+0x1200 and
        // libthing.so.1+0x1100.
        note.frames[0] = 0x401201;
        note.frames[1] = 0x7f0000001101;
        modules.push_back({0x400000, 0x402000, "/opt/app/bin/app", std::string("\x01\x02\x03\x04", 4)});
        // The second module has no build id, so the length of zero is exercised as well.
        modules.push_back({0x7f0000000000, 0x7f0000003000, "/usr/lib/libthing.so.1", ""});
    }

    // Builds the region's bytes: the note at the front, the module list at its fixed offset, zeros
    // elsewhere. It works on a copy of the note, so one fixture can be changed and written again,
    // as the tests of the named stack do.
    std::string region() const {
        std::string bytes(zelk::kDeathNoteSize, '\0');
        zelk::SDeathNote written = note;
        std::string list;
        for (const Module& m : modules) {
            zelk::SDeathModule entry{};
            entry.start = m.start;
            entry.end = m.end;
            // The lengths are narrowed to 16 and 8 bits and the build id is copied into the
            // entry's fixed array, so a fixture's paths and ids have to fit these.
            entry.pathLength = static_cast<uint16_t>(m.path.size());
            entry.buildIdLength = static_cast<uint8_t>(m.buildId.size());
            std::memcpy(entry.buildId, m.buildId.data(), m.buildId.size());
            list.append(reinterpret_cast<const char*>(&entry), sizeof entry);
            list += m.path;
            // Pads the list so that the next entry starts at a multiple of 8. With entries of 40
            // bytes, the first module takes 40 + 16 = 56 and needs no padding; the second brings
            // the list to 118, and two zeros make it 120.
            list.append((8 - list.size() % 8) % 8, '\0');
        }
        // Counts that a test has set are kept even where they contradict the list; that is how the
        // damaged cases lie about it. A note left empty with no modules stays all zeros, since the
        // list then adds zero to both.
        if (written.moduleCount == 0 && written.moduleBytes == 0) {
            written.moduleCount = static_cast<uint32_t>(modules.size());
            written.moduleBytes = static_cast<uint32_t>(list.size());
        }
        std::memcpy(&bytes[0], &written, sizeof written);
        // Replaces as many bytes as it inserts, so the region keeps its size of kDeathNoteSize as
        // long as the list fits behind the offset.
        bytes.replace(zelk::kDeathModulesOffset, list.size(), list);
        return bytes;
    }
};

// A live file's bytes with the note region placed after its block, as the
// recorder places it; `image` is a live file's bytes, or empty for a bare
// header and block of zeros.
std::string withNote(std::string image, const std::string& region) {
    // The reader's own tests need no trace, just a header that is accepted and a block for the
    // region to follow.
    if (image.empty()) {
        image.assign(zelk::kLiveBlockOffset + 4096, '\0');
        zelk::SLiveHeader h{};
        std::memcpy(h.magic, zelk::kLiveMagic, sizeof h.magic);
        h.version = zelk::kLiveVersion;
        h.blockOffset = zelk::kLiveBlockOffset;
        h.blockSize = 4096;
        std::memcpy(&image[0], &h, sizeof h);
    }
    zelk::SLiveHeader h;
    std::memcpy(&h, image.data(), sizeof h);
    // An offset of zero means that the file has no note region yet. A file that has one keeps its
    // layout, and the new bytes go over the old ones.
    if (h.noteOffset == 0) {
        const size_t end = zelk::kLiveBlockOffset + static_cast<size_t>(h.blockSize);
        // Rounds the end of the block up to the next multiple of 4096: an end of 5000 gives 8192,
        // and an end of 8192 stays as it is.
        h.noteOffset = static_cast<uint32_t>((end + 4095) / 4096 * 4096);
        h.noteSize = zelk::kDeathNoteSize;
        // The file now ends exactly where the region ends. The test of cut files depends on this:
        // taking one byte off the end already cuts the region.
        image.resize(h.noteOffset + h.noteSize, '\0');
        // The header in the image has to be written again, because the reader finds the region
        // through its noteOffset and noteSize.
        std::memcpy(&image[0], &h, sizeof h);
    }
    image.replace(h.noteOffset, region.size(), region);
    return image;
}

// Goes through the same bytes a reader would get from a file, so the checks on the header and on
// the region's place are part of each test that uses it.
DeathNote readNote(const std::string& bytes) {
    return zelk::readDeathNoteBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// ---- The note's reader ----------------------------------------------------------

TEST(DeathNoteReader, ReadsEveryFieldOfAWrittenNote) {
    const NoteFixture fixture;
    const DeathNote note = readNote(withNote("", fixture.region()));
    ASSERT_EQ(note.status, DeathNoteStatus::Written) << note.damage;
    EXPECT_EQ(note.cause, 11u);
    EXPECT_EQ(note.code, 1);
    EXPECT_EQ(note.instruction, 0x401010u);
    EXPECT_EQ(note.threadId, 4713u);
    EXPECT_EQ(note.threadSlot, 1);
    EXPECT_EQ(note.timestamp, 1234u);
    EXPECT_EQ(note.frames, (std::vector<uint64_t>{0x401201, 0x7f0000001101}));
    // An ASSERT, since the lines below index the modules and would read past a shorter vector.
    ASSERT_EQ(note.modules.size(), 2u);
    EXPECT_EQ(note.modules[0].path, "/opt/app/bin/app");
    EXPECT_EQ(note.modules[0].buildId, std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(note.modules[1].start, 0x7f0000000000u);
    EXPECT_EQ(note.modules[1].end, 0x7f0000003000u);
    EXPECT_EQ(note.modules[1].path, "/usr/lib/libthing.so.1");
    // Return addresses less one, after the instruction itself.
    EXPECT_EQ(zelk::deathStackAddresses(note), (std::vector<uint64_t>{0x401010, 0x401200, 0x7f0000001100}));
    // An instruction of zero is left out instead of being listed as address 0; the stack then
    // starts with the first return address.
    DeathNote noInstruction = note;
    noInstruction.instruction = 0;
    EXPECT_EQ(zelk::deathStackAddresses(noInstruction), (std::vector<uint64_t>{0x401200, 0x7f0000001100}));
    // The offset is the address less the module's start: 0x7f0000001100 - 0x7f0000000000 = 0x1100.
    // The directory part of the path is dropped.
    EXPECT_EQ(zelk::moduleOffsetName(note, 0x7f0000001100), "libthing.so.1+0x1100");
    EXPECT_EQ(zelk::moduleOffsetName(note, 0x9000), "0x9000") << "outside every module";
}

// One change to a valid note and the status that the reader must then give it.
struct NoteCase {
    const char* name;
    std::function<void(NoteFixture&)> change;
    DeathNoteStatus status;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const NoteCase& c, std::ostream* os) { *os << c.name; }

class DeathNoteStates : public ::testing::TestWithParam<NoteCase> {};

// Checks more than the status for a damaged note: it must not be usable, must have lost its frames
// and modules, and must be told in words that begin with a fixed phrase. rfind with position 0
// looks at the start alone, so it serves as a "starts with" test here and further down.
TEST_P(DeathNoteStates, AreTrustedOnlyWhenWrittenAndWhole) {
    NoteFixture fixture;
    GetParam().change(fixture);
    const DeathNote note = readNote(withNote("", fixture.region()));
    EXPECT_EQ(note.status, GetParam().status) << note.damage;
    if (note.status == DeathNoteStatus::Damaged) {
        EXPECT_FALSE(note.usable());
        EXPECT_TRUE(note.frames.empty() && note.modules.empty()) << "nothing of a damaged note is kept";
        EXPECT_EQ(zelk::noDeathText(note).rfind("a fault was noted, but the note is damaged (", 0), 0u);
    }
}

// Limits are tested from both sides where it matters: kDeathFrames frames are still a whole note,
// one more is damage. An all-zero region is no note at all, while a lone wrong magic in an
// otherwise filled note is damage. The state tells a note being written from one that is finished
// or handed on.
INSTANTIATE_TEST_SUITE_P(
    Notes, DeathNoteStates,
    ::testing::Values(
        NoteCase{"written", [](NoteFixture&) {}, DeathNoteStatus::Written},
        NoteCase{"handed_on", [](NoteFixture& f) { f.note.state = zelk::kDeathNoteHandedOn; },
                 DeathNoteStatus::HandedOn},
        NoteCase{"empty", [](NoteFixture& f) { f.note = zelk::SDeathNote{}; f.modules.clear(); },
                 DeathNoteStatus::None},
        NoteCase{"being_written", [](NoteFixture& f) { f.note.state = zelk::kDeathNoteWriting; },
                 DeathNoteStatus::Unfinished},
        NoteCase{"unknown_state", [](NoteFixture& f) { f.note.state = 7; }, DeathNoteStatus::Damaged},
        NoteCase{"no_magic", [](NoteFixture& f) { f.note.magic[0] = 'X'; }, DeathNoteStatus::Damaged},
        NoteCase{"unknown_system", [](NoteFixture& f) { f.note.system = 3; }, DeathNoteStatus::Damaged},
        NoteCase{"pointer_size", [](NoteFixture& f) { f.note.pointerSize = 2; }, DeathNoteStatus::Damaged},
        NoteCase{"too_many_frames", [](NoteFixture& f) { f.note.frameCount = zelk::kDeathFrames + 1; },
                 DeathNoteStatus::Damaged},
        NoteCase{"all_frames", [](NoteFixture& f) { f.note.frameCount = zelk::kDeathFrames; },
                 DeathNoteStatus::Written},
        NoteCase{"module_bytes_past_the_region",
                 [](NoteFixture& f) {
                     f.note.moduleCount = 2;
                     // Eight bytes more than the region has left behind kDeathModulesOffset, so
                     // the list would run past the region's end.
                     f.note.moduleBytes = zelk::kDeathNoteSize - zelk::kDeathModulesOffset + 8;
                 },
                 DeathNoteStatus::Damaged},
        NoteCase{"more_modules_than_bytes",
                 [](NoteFixture& f) {
                     f.note.moduleCount = 3;
                     // These 120 bytes are just what the two real modules take (56 + 64), so both
                     // can be read and the third entry finds nothing left. Dividing the bytes by
                     // the entry size would let the count of 3 pass.
                     f.note.moduleBytes = 2 * 40 + 40;  // room for the entries, not for their paths
                 },
                 DeathNoteStatus::Damaged},
        NoteCase{"module_count_beyond_any_list",
                 [](NoteFixture& f) {
                     // At 40 bytes an entry this count would need 4,000,000 bytes, while the list
                     // claims 200. The count has to be held against the bytes and not believed by
                     // itself.
                     f.note.moduleCount = 100000;
                     f.note.moduleBytes = 200;
                 },
                 DeathNoteStatus::Damaged},
        NoteCase{"path_past_the_list",
                 [](NoteFixture& f) {
                     f.note.moduleCount = 1;
                     // The entry itself fits in 48 bytes, but it gives a path length of 16 with 8
                     // bytes left. The lengths inside an entry need a check of their own after the
                     // entry has been read.
                     f.note.moduleBytes = 48;  // the first entry and 8 bytes of its 16-byte path
                 },
                 DeathNoteStatus::Damaged},
        NoteCase{"module_ends_before_its_start",
                 [](NoteFixture& f) { f.modules[1].end = f.modules[1].start - 1; }, DeathNoteStatus::Damaged}),
    zelktest::CaseName());

// Starts from a file with a good note and spoils just the header's description of the region or
// the file's length. A region that is announced but cannot be read counts as Damaged; one that is
// not announced counts as None.
TEST(DeathNoteReader, ARegionTheFileDoesNotHoldIsDamagedNotRead) {
    const std::string whole = withNote("", NoteFixture().region());
    zelk::SLiveHeader h;
    std::memcpy(&h, whole.data(), sizeof h);
    // Cut: the file ends inside the region.
    EXPECT_EQ(readNote(whole.substr(0, whole.size() - 1)).status, DeathNoteStatus::Damaged);
    // Here the region's start is in the file but most of it is missing, unlike the cut by a single
    // byte above.
    EXPECT_EQ(readNote(whole.substr(0, h.noteOffset + 100)).status, DeathNoteStatus::Damaged);
    // Placed inside the block, or before it.
    for (uint32_t offset : {uint32_t{16}, zelk::kLiveBlockOffset}) {
        // Each round starts from a fresh copy, and the note's bytes stay at their old place; just
        // the offset in the header points elsewhere. Offset 16 lies within the header,
        // kLiveBlockOffset is the first byte of the block.
        std::string moved = whole;
        zelk::SLiveHeader m = h;
        m.noteOffset = offset;
        std::memcpy(&moved[0], &m, sizeof m);
        EXPECT_EQ(readNote(moved).status, DeathNoteStatus::Damaged) << offset;
    }
    // A region too small for a note, though inside the file.
    zelk::SLiveHeader small = h;
    // The offset stays right, so the size alone has to be refused.
    small.noteSize = 4;
    std::string tiny = whole;
    std::memcpy(&tiny[0], &small, sizeof small);
    EXPECT_EQ(readNote(tiny).status, DeathNoteStatus::Damaged);
    // No region at all: no note, and the words that say so.
    std::string none = whole.substr(0, h.noteOffset);
    zelk::SLiveHeader n = h;
    // Offset and size are cleared together, which is how a header says that it has no region. The
    // file is also cut before the region, so nothing of the old note is left in it.
    n.noteOffset = n.noteSize = 0;
    std::memcpy(&none[0], &n, sizeof n);
    const DeathNote missing = readNote(none);
    EXPECT_EQ(missing.status, DeathNoteStatus::None);
    EXPECT_EQ(zelk::noDeathText(missing), zelk::kNoFaultNotedText);
    // Pins the words themselves. The recovery and summary tests compare with the constant and
    // would follow a change of it without failing.
    EXPECT_EQ(std::string(zelk::kNoFaultNotedText),
              "no fault was noted: the process was killed from outside (for example kill -9 or the "
              "out-of-memory killer) or exited without ending its trace");
    // Ten bytes cannot hold a live header, so there is nothing that announces a note, and the
    // answer is None and not Damaged.
    EXPECT_EQ(readNote(whole.substr(0, 10)).status, DeathNoteStatus::None) << "not even a live header";
}

// ---- Names ------------------------------------------------------------------------

struct CauseCase {
    const char* name;
    uint32_t system;
    uint32_t cause;
    int32_t code;
    uint64_t address;
    const char* text;
};

void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

class DeathCauses : public ::testing::TestWithParam<CauseCase> {};

// Fills in the fields that make up the cause by hand, without going through bytes, so numbers can
// be tried that the running system would not produce.
TEST_P(DeathCauses, AreNamedAsTheirSystemNumbersThem) {
    const CauseCase& c = GetParam();
    DeathNote note;
    note.status = DeathNoteStatus::Written;
    note.system = c.system;
    note.cause = c.cause;
    note.code = c.code;
    note.faultAddress = c.address;
    EXPECT_EQ(zelk::deathCauseText(note), c.text);
}

// The cases run on each platform, so a POSIX note must read the same on Windows and the other way
// round. The address is told for codes of a real fault, also for an unknown one such as 77. Codes
// of a signal that was sent (SI_USER, SI_TKILL, SI_KERNEL) leave it out: segv_sent carries 0x1234
// and its text does not show it. For an access violation the code picks the word: 0 reading, 1
// writing, 8 executing.
constexpr uint32_t P = zelk::kDeathPosix, W = zelk::kDeathWindows;
INSTANTIATE_TEST_SUITE_P(
    Names, DeathCauses,
    ::testing::Values(
        CauseCase{"segv_maperr", P, 11, 1, 0, "died of SIGSEGV (SEGV_MAPERR, address 0x0)"},
        CauseCase{"segv_accerr", P, 11, 2, 0x7f00, "died of SIGSEGV (SEGV_ACCERR, address 0x7f00)"},
        CauseCase{"segv_sent", P, 11, 0, 0x1234, "died of SIGSEGV (SI_USER)"},
        CauseCase{"bus_adrerr", P, 7, 2, 0x10000, "died of SIGBUS (BUS_ADRERR, address 0x10000)"},
        CauseCase{"fpe_intdiv", P, 8, 1, 0x401000, "died of SIGFPE (FPE_INTDIV, address 0x401000)"},
        CauseCase{"ill_illopn", P, 4, 2, 0x401000, "died of SIGILL (ILL_ILLOPN, address 0x401000)"},
        CauseCase{"trap_brkpt", P, 5, 1, 0x401000, "died of SIGTRAP (TRAP_BRKPT, address 0x401000)"},
        CauseCase{"sys_seccomp", P, 31, 1, 0, "died of SIGSYS (SYS_SECCOMP, address 0x0)"},
        CauseCase{"abort_tkill", P, 6, -6, 0, "died of SIGABRT (SI_TKILL)"},
        CauseCase{"abort_sent_by_kill", P, 6, 0, 0, "died of SIGABRT (SI_USER)"},
        CauseCase{"kernel_sent", P, 11, 0x80, 0, "died of SIGSEGV (SI_KERNEL)"},
        CauseCase{"unknown_code", P, 11, 77, 0, "died of SIGSEGV (code 77, address 0x0)"},
        CauseCase{"unknown_signal", P, 40, 0, 0, "died of signal 40 (SI_USER)"},
        CauseCase{"av_read", W, 0xC0000005u, 0, 0x10, "died of EXCEPTION_ACCESS_VIOLATION (reading address 0x10)"},
        CauseCase{"av_write", W, 0xC0000005u, 1, 0, "died of EXCEPTION_ACCESS_VIOLATION (writing address 0x0)"},
        CauseCase{"av_execute", W, 0xC0000005u, 8, 0xdead,
                  "died of EXCEPTION_ACCESS_VIOLATION (executing address 0xdead)"},
        CauseCase{"stack_overflow", W, 0xC00000FDu, 0, 0, "died of EXCEPTION_STACK_OVERFLOW"},
        CauseCase{"int_divide", W, 0xC0000094u, 0, 0, "died of EXCEPTION_INT_DIVIDE_BY_ZERO"},
        CauseCase{"illegal", W, 0xC000001Du, 0, 0, "died of EXCEPTION_ILLEGAL_INSTRUCTION"},
        CauseCase{"fatal_app_exit", W, 0x40000015u, 0, 0, "died of STATUS_FATAL_APP_EXIT"},
        CauseCase{"unknown_exception", W, 0xE0434352u, 0, 0, "died of exception 0xE0434352"},
        // A Windows code is not a signal number: 11 there is no SIGSEGV.
        CauseCase{"windows_small_number", W, 11, 1, 0, "died of exception 0x0000000B"}),
    zelktest::CaseName());

// The frame names are passed in, so the sentence is tested apart from the naming of addresses. The
// first text has each part present; the second turns on the parts for a handed-on fault, a thread
// without a slot and a stack that was cut.
TEST(DeathText, SaysTheCauseThreadTimeAndStack) {
    DeathNote note = readNote(withNote("", NoteFixture().region()));
    ASSERT_TRUE(note.usable());
    EXPECT_EQ(zelk::deathText(note, {"crash_here (death_lib.cpp:12)", "main"}),
              "died of SIGSEGV (SEGV_MAPERR, address 0x0) in thread 4713 (slot 1) at 1234 ms: at crash_here "
              "(death_lib.cpp:12) <- main");
    note.status = DeathNoteStatus::HandedOn;
    // No slot is told by -1 together with the flag kDeathNoTraceSlot; the text then names the
    // thread by its id alone.
    note.threadSlot = -1;
    note.flags = zelk::kDeathNoTraceSlot | zelk::kDeathStackCut;
    EXPECT_EQ(zelk::deathText(note, {"f"}),
              "died of SIGSEGV (SEGV_MAPERR, address 0x0) in thread 4713 (no slot of the thread table) at 1234 ms, "
              "after the fault was handed to the program's own handler: at f <- (the rest of the stack could not "
              "be read)");
    // Cutting off the length of the text without frames leaves just the stack. This works because
    // that text stops before ": at" and has no remark on a cut stack, even with the flag set.
    // Three equal frames in a row are folded into one with a count, two are still written out.
    EXPECT_EQ(zelk::deathText(note, {"a", "r", "r", "r", "b", "b", "c"}).substr(
                  zelk::deathText(note, {}).size()),
              ": at a <- r (3 times) <- b <- b <- c <- (the rest of the stack could not be read)")
        << "a recursion told once with its count";
    // A notice must be recognisable by its text, with or without a note behind it, while other
    // notices of the tracer must not be taken for a death.
    EXPECT_TRUE(zelk::isDeathNoticeText(zelk::deathText(note, {})));
    EXPECT_TRUE(zelk::isDeathNoticeText(zelk::kNoFaultNotedText));
    EXPECT_FALSE(zelk::isDeathNoticeText("zelktrace: the routine table is full (RTN=4)"));
}

// ---- The stack named offline ------------------------------------------------------

#if defined(__linux__) || defined(_WIN32)
// Named by the test's own symbols and line table (built with -g).
__attribute__((noinline)) int deathReportTarget(int x) {
    // The volatile store has to remain in the machine code, so the function keeps instructions of
    // its own for an address four bytes into it to land on.
    volatile int y = x * 3;  // the line the frame names
    return y + 1;
}

// Where the test program itself is loaded. An empty path means that the lookup failed, and the
// test asserts on that.
struct OwnModule {
    std::string path;
    uint64_t start = 0;
};

#if defined(_WIN32)
constexpr uint32_t kOwnSystem = zelk::kDeathWindows;

OwnModule ownModule() {
    OwnModule own;
    HMODULE module = nullptr;
    // The first flag makes Windows take the argument as an address inside the module instead of a
    // name. The second leaves the reference count alone, so no FreeLibrary is owed.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&deathReportTarget), &module))
        return own;
    wchar_t wide[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, wide, MAX_PATH);
    // Four bytes for each UTF-16 unit is ample, as UTF-8 needs at most three for one.
    char utf8[4 * MAX_PATH];
    // With an explicit length the conversion neither writes nor counts a terminating null, so the
    // result is exactly the length of the path.
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), utf8, sizeof utf8, nullptr, nullptr);
    if (length == 0 || size <= 0) return own;
    own.path.assign(utf8, static_cast<size_t>(size));
    // On Windows a module handle is the address at which the module is loaded.
    own.start = reinterpret_cast<uintptr_t>(module);
    return own;
}
#else
constexpr uint32_t kOwnSystem = zelk::kDeathPosix;

OwnModule ownModule() {
    Dl_info info{};
    OwnModule own;
    if (dladdr(reinterpret_cast<void*>(&deathReportTarget), &info) == 0) return own;
    char resolved[PATH_MAX];
    // The path comes from /proc/self/exe because the function is linked into the test program
    // itself, and the name that dladdr reports may be relative to a directory.
    if (realpath("/proc/self/exe", resolved) != nullptr) own.path = resolved;
    own.start = reinterpret_cast<uint64_t>(info.dli_fbase);
    return own;
}
#endif

// Puts the running test program into a note as its module, then asks for the name of an address in
// a function known to be there. The later parts change one thing each and expect the name to fall
// back to module and offset.
TEST(DeathStack, IsNamedFromTheModulesFiles) {
    if (!zelk::tools::deathFramesNamedFromFiles()) GTEST_SKIP() << "this build names frames by module and offset only";
    const OwnModule own = ownModule();
    ASSERT_FALSE(own.path.empty());
    NoteFixture fixture;
    fixture.note.system = kOwnSystem;
    fixture.note.pointerSize = sizeof(void*);
    // The real size of the module is not looked up; 0x10000000 bytes (256 MiB) from its start is
    // taken to cover the function.
    fixture.modules = {{own.start, own.start + 0x10000000, own.path, ""}};
    const DeathNote note = readNote(withNote("", fixture.region()));
    ASSERT_TRUE(note.usable());
    // An address inside the function and not its first byte, as the addresses of a stack are.
    const uint64_t inFunction = reinterpret_cast<uint64_t>(&deathReportTarget) + 4;
    const std::string named = zelk::tools::nameDeathFrame(note, inFunction);
    EXPECT_TRUE(contains(named, "deathReportTarget(int)")) << named;
    if (zelk::tools::deathFramesPlacedInSource()) {
        EXPECT_TRUE(contains(named, "(death_report_test.cpp:")) << named;
    }
    // The ELF header: no function covers it.
    const std::string moduleName = own.path.substr(own.path.find_last_of("/\\") + 1);
    EXPECT_EQ(zelk::tools::nameDeathFrame(note, own.start + 0x10), moduleName + "+0x10");
    EXPECT_EQ(zelk::tools::nameDeathFrame(note, 0x10), "0x10") << "outside every module";

    // A build id the file does not have: the file changed since the death.
    fixture.modules[0].buildId = std::string("\xAA\xBB\xCC\xDD\xEE", 5);
    // The same address as before, which could still be looked up in the file. With a build id that
    // does not match, a name from it might belong to other code, so the offset is given along with
    // the reason.
    const DeathNote other = readNote(withNote("", fixture.region()));
    const std::string changed = zelk::tools::nameDeathFrame(other, inFunction);
    EXPECT_TRUE(changed.rfind(moduleName + "+0x", 0) == 0) << changed;
    EXPECT_TRUE(contains(changed, "(file changed since)")) << changed;

    // A note of the other system is named by offset only.
    fixture.modules[0].buildId.clear();
    // The build id was cleared first, so the system is the one thing that keeps the function's
    // name from being used.
    fixture.note.system = kOwnSystem == zelk::kDeathPosix ? zelk::kDeathWindows : zelk::kDeathPosix;
    const DeathNote foreign = readNote(withNote("", fixture.region()));
    EXPECT_EQ(zelk::tools::nameDeathFrame(foreign, inFunction).rfind(moduleName + "+0x", 0), 0u);
}
#endif

#if defined(__linux__)
// A note of another user's process may name any path: what is not a
// regular file is never read (a FIFO would block the reader for good).
TEST(DeathStack, AModuleThatIsNoRegularFileIsNamedByOffset) {
    TempDir dir;
    const std::string fifo = dir.file("libfifo.so");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    NoteFixture fixture;
    // Two kinds of file that are not regular: opening the FIFO would wait for a writer, and
    // /dev/zero would open but never come to an end.
    fixture.modules = {{0x400000, 0x500000, fifo, ""}, {0x600000, 0x700000, "/dev/zero", ""}};
    const DeathNote note = readNote(withNote("", fixture.region()));
    ASSERT_TRUE(note.usable());
    EXPECT_EQ(zelk::tools::nameDeathFrame(note, 0x401010), "libfifo.so+0x1010");
    EXPECT_EQ(zelk::tools::nameDeathFrame(note, 0x600010), "zero+0x10");
}
#endif

// ---- recover ----------------------------------------------------------------------

// A live file left by a child that made `records` records and died without
// ending its trace, with `region` as its note.
struct DeadChild {
    // Holds the child's trace and what recover makes of it. The tool's runs get the other
    // directory, so dump() and recover find nothing here that belongs to a run.
    TempDir dir;
    TempDir scratch;
    std::string live;
    uint32_t processId = 0;

    // Returns false if the child left no live file. A null region leaves the file as the child
    // left it, which is the case of a death without a fault.
    bool make(int records, const std::string* region) {
        live = zelktest::diedChildLiveFile(dir.path(), records);
        if (live.empty()) return false;
        std::string image = readFile(live);
        // The process id is a little-endian 32-bit number at offset 0x10 of the live file. It is
        // the child's id, which the tests expect in recover's line.
        processId = static_cast<uint32_t>(zelktest::le32(image, 0x10));
        if (region != nullptr) writeFile(live, withNote(image, *region));
        return true;
    }
    // Finds the dump by its extension, so it is empty until recover has run. An empty result makes
    // the later text checks fail instead of ending the test here.
    std::string dump() const {
        for (const std::string& name : zelktest::listFiles(dir.path()))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".fmt") == 0) return readFile(dir.file(name));
        return "";
    }
};

// The text of the dump's last record.
std::string lastRecordText(const std::string& dump) {
    // Searches backwards for the end mark and the blank line before it, so the same words inside a
    // traced text earlier on do no harm.
    const size_t end = dump.rfind(zelktest::eol("\n\n*** END OF TRACE FORMAT DUMP"));
    // The line break before the last line, looked for in front of the end mark. In "a\nb\n\n***
    // END ..." the mark is found at 3 and the break at 1, which leaves "b". When there is no end
    // mark the position does not matter, as the next line returns an empty text.
    const size_t start = dump.rfind(zelktest::eol("\n"), end == std::string::npos ? 0 : end - 1);
    if (end == std::string::npos || start == std::string::npos) return "";
    return dump.substr(start + zelktest::eol("\n").size(), end - start - zelktest::eol("\n").size());
}

TEST(DeathRecovery, EndsTheDumpWithTheNoteAndSaysItInItsLine) {
    NoteFixture fixture;
    // The fixture's slot 1 is replaced with 0, the first slot, since this note goes into the trace
    // of a real child.
    fixture.note.threadSlot = 0;
    const std::string region = fixture.region();
    DeadChild child;
    ASSERT_TRUE(child.make(20, &region));
    const zelktest::ToolRun run = zelktest::runZelktrace({"recover", child.dir.path()}, child.scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    // The thread is the note's 4713 and the process is the child's own, so the line has to join
    // what the note says with what the live file says.
    const std::string line = "process " + std::to_string(child.processId) + " died of SIGSEGV in thread 4713: ";
    EXPECT_TRUE(contains(run.out, line)) << run.out;
    EXPECT_TRUE(contains(run.out, " records in ")) << run.out;
    const std::string dump = child.dump();
    const std::string text = lastRecordText(dump);
    EXPECT_EQ(text.rfind("died of SIGSEGV (SEGV_MAPERR, address 0x0) in thread 4713 (slot 0) at 1234 ms: at ", 0), 0u)
        << text;
    // The modules are not on this machine: named by module and offset.
    EXPECT_TRUE(contains(text, "at app+0x1010 <- app+0x1200 <- libthing.so.1+0x1100")) << text;
    EXPECT_TRUE(contains(dump, " Text (null):(null) [(null) @ 0 ID:0]")) << "a notice: routine id 0";
    // format of the recovered trace shows it as well.
    const zelktest::ToolRun format =
        zelktest::runZelktrace({"format", child.live.substr(0, child.live.size() - 5) + ".trc"}, child.scratch);
    EXPECT_EQ(format.status, 0) << format.err;
    // The notice has to be a record of the recovered trace and not just a line added to the dump,
    // or format could not show the same text.
    EXPECT_EQ(lastRecordText(format.out), text);
}

// Here the child's live file goes to recover unchanged. Its line must stay the one without a
// cause, while the dump still closes with a notice, so that a reader learns why the trace stops.
TEST(DeathRecovery, WithoutANoteSaysNoFaultWasNotedAndKeepsTodaysLine) {
    DeadChild child;
    ASSERT_TRUE(child.make(20, nullptr));
    const zelktest::ToolRun run = zelktest::runZelktrace({"recover", child.dir.path()}, child.scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "process " + std::to_string(child.processId) + ": ")) << run.out;
    EXPECT_FALSE(contains(run.out, "died")) << run.out;
    EXPECT_EQ(lastRecordText(child.dump()), zelk::kNoFaultNotedText);
}

// The state alone differs from a written note, and both places must tell it: recover's line in
// brackets, the last record as part of its sentence.
TEST(DeathRecovery, AHandedOnNoteSaysTheProgramsHandlerHadIt) {
    NoteFixture fixture;
    fixture.note.state = zelk::kDeathNoteHandedOn;
    fixture.note.threadSlot = 0;
    const std::string region = fixture.region();
    DeadChild child;
    ASSERT_TRUE(child.make(5, &region));
    const zelktest::ToolRun run = zelktest::runZelktrace({"recover", child.dir.path()}, child.scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "died of SIGSEGV in thread 4713 (the fault was handed to the program's own handler)"))
        << run.out;
    EXPECT_TRUE(contains(lastRecordText(child.dump()), "after the fault was handed to the program's own handler"));
}


// The damage does not stop the recovery: the status is 0 and the dump is written. The cause,
// thread and frames in this note are all plausible, yet none may show up; the last record gives
// the kind of damage instead.
TEST(DeathRecovery, ADamagedNoteIsToldAsDamagedAndNoneOfItIsTrusted) {
    NoteFixture fixture;
    fixture.note.frameCount = zelk::kDeathFrames + 1;
    const std::string region = fixture.region();
    DeadChild child;
    ASSERT_TRUE(child.make(5, &region));
    const zelktest::ToolRun run = zelktest::runZelktrace({"recover", child.dir.path()}, child.scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(contains(run.out, "died")) << "the line of a trace without a note: " << run.out;
    EXPECT_EQ(lastRecordText(child.dump()),
              "a fault was noted, but the note is damaged (it counts more return addresses than it has room for)");
}

// ---- The summary's post-mortem -----------------------------------------------------

// A trace of this process left with routines open, its live file copied as
// that of a process that died (its start mark moved on).
class OpenRoutinesDeath : public ::testing::Test {
protected:
    // Writes a trace in this process, copies its live file while two routines are open, then
    // changes the copy so that it looks like that of a process which is gone. The tests write the
    // copy into another directory, with or without a note.
    void SetUp() override {
        // A mark of 0 means that the platform gives none. The tests tell a dead writer from a
        // running one by this mark, so they cannot work without it.
        if (zelk::platform::processStartMark(zelk::platform::processId()) == 0)
            GTEST_SKIP() << "no start mark on this platform";
        zelktest::ProcessTraceFixture fixture;
        zelktest::startBinaryTrace(fixture.trace(), ended.path());
        // A routine that has ended before the death must not be listed among the open ones.
        // Counted from 0, its entry and exit are records 0 and 1, the two open entries 2 and 3,
        // and the text is record 4, the "last record 4" of expectedThreads().
        int closed = traceEntryAPI(0, "closedBefore", 1, 1, "closed.cpp", 5);
        traceExitAPI(closed, 0, 6);
        traceEntryAPI(0, "outerOpen", 1, 1, "outer.cpp", 10);
        const int inner = traceEntryAPI(0, "innerOpen", 1, 1, "inner.cpp", 20);
        traceTextAPI(inner, 0, "last words", 21);
        image = readFile(ended.file(zelktest::liveBaseName()));
        zelk::SLiveHeader h;
        std::memcpy(&h, image.data(), sizeof h);
        // The process id in the copy belongs to this running test. With a start mark one off, a
        // reader sees an id that now belongs to another process and takes the writer for dead.
        h.processStart += 1;
        std::memcpy(&image[0], &h, sizeof h);
    }
    std::string live() const { return dead.file(zelktest::liveBaseName()); }
    // The recovered trace has the live file's name with its last five characters, the extension,
    // replaced by .trc.
    std::string trace() const { return live().substr(0, live().size() - 5) + ".trc"; }
    zelktest::ToolRun run(const std::vector<std::string>& args) const { return zelktest::runZelktrace(args, scratch); }

    TempDir ended;
    TempDir dead;
    TempDir scratch;
    std::string image;
};

// Drops carriage returns, so one expected text serves for platforms with either line ending.
std::string unixLines(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// The part of the summary from its post-mortem on.
std::string postMortemOf(const std::string& out) {
    // An empty result means that the summary has no post-mortem, which then fails the comparison
    // with the expected text.
    const size_t at = out.find("Post-mortem: the trace did not end");
    return at == std::string::npos ? "" : out.substr(at);
}

// The thread id is that of the caller, which is right because the fixture wrote the trace on the
// same thread that runs the test.
std::string expectedThreads() {
    return "slot 0 (thread " + std::to_string(zelk::platform::threadId()) +
           "): last record 4, Text of innerOpen\n"
           "  open, innermost last:\n"
           "    outerOpen (outer.cpp:10)\n"
           "    innerOpen (inner.cpp:20)\n";
}

// Compares the whole post-mortem from its heading to the end of the output, so anything printed
// after the open routines would fail as well.
TEST_F(OpenRoutinesDeath, TheSummaryOfItsLiveFileTellsTheOpenRoutinesWithoutANote) {
    writeFile(live(), image);
    const zelktest::ToolRun summary = run({"summary", live()});
    EXPECT_EQ(postMortemOf(unixLines(summary.out)),
              "Post-mortem: the trace did not end\n" + std::string(zelk::kNoFaultNotedText) + "\n" + expectedThreads())
        << summary.out << summary.err;
}

// Goes the full way: a note in the live file, recover, then a summary of the trace that recover
// wrote.
TEST_F(OpenRoutinesDeath, TheSummaryOfTheRecoveredTraceTellsHowItDied) {
    NoteFixture fixture;
    fixture.note.threadSlot = 0;
    writeFile(live(), withNote(image, fixture.region()));
    ASSERT_EQ(run({"recover", dead.path()}).status, 0);
    const zelktest::ToolRun summary = run({"summary", trace()});
    EXPECT_EQ(summary.status, 0) << summary.err;
    const std::string text = unixLines(summary.out);
    const std::string cause = "died of SIGSEGV (SEGV_MAPERR, address 0x0) in thread 4713 (slot 0) at 1234 ms: at ";
    EXPECT_EQ(postMortemOf(text).rfind("Post-mortem: the trace did not end\n" + cause, 0), 0u) << text;
    // Still "last record 4" for the thread, although recover has added its notice behind that
    // record.
    EXPECT_TRUE(contains(text, "\n" + expectedThreads())) << text;
    // The notice is the last record, but not the thread's last words.
    EXPECT_FALSE(contains(postMortemOf(text), "Text of routine #0")) << text;
}

TEST_F(OpenRoutinesDeath, ANoteOfAWriterThatStillRunsIsNoDeath) {
    // The live file as this process, which runs, left it: a fault its own
    // handler survived.
    std::string running = image;
    zelk::SLiveHeader h;
    std::memcpy(&h, running.data(), sizeof h);
    // Takes back the one that SetUp added, so the mark fits this process again and the writer
    // counts as running.
    h.processStart -= 1;
    std::memcpy(&running[0], &h, sizeof h);
    NoteFixture fixture;
    fixture.note.state = zelk::kDeathNoteHandedOn;
    fixture.note.threadSlot = 0;
    writeFile(live(), withNote(running, fixture.region()));
    const zelktest::ToolRun summary = run({"summary", live()});
    EXPECT_EQ(postMortemOf(unixLines(summary.out)),
              "Post-mortem: the trace did not end\nthe process still runs: its trace has not ended yet\n" +
                  expectedThreads())
        << summary.out << summary.err;
    // The export must hold to the same rule as the summary: the note is in the file, but while its
    // writer runs it is not a death.
    const zelktest::ToolRun json = run({"export", live()});
    EXPECT_FALSE(contains(json.out, "died of")) << json.out;
}

// Uses the trace in the directory where it was written, not the copy. By now it has been ended, so
// the routines left open in it are no reason for a post-mortem.
TEST_F(OpenRoutinesDeath, ATraceThatEndedGetsNoPostMortem) {
    const std::string ended_trace = zelktest::traceFileName(ended.path());
    const zelktest::ToolRun summary = run({"summary", ended_trace});
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_FALSE(contains(summary.out, "Post-mortem")) << summary.out;
}

// ---- export and the picture -----------------------------------------------------------

struct ExportCase {
    const char* name;
    bool note;
    bool recovered;  // read after recover, else from the live file
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

// Combines the fixture that prepares the dead trace with the parameter interface TEST_P needs;
// OpenRoutinesDeath already derives from Test, so TestWithParam would bring in a second one.
class DeathExport : public OpenRoutinesDeath, public ::testing::WithParamInterface<ExportCase> {};

// Asks for both the JSON and the SVG from the same input. With a note both must show the death,
// without one neither may, since there would be no thread or time to put it at.
TEST_P(DeathExport, MarksTheDeathOnTheFaultingThreadWhereANoteTellsIt) {
    const ExportCase& c = GetParam();
    NoteFixture fixture;
    fixture.note.threadSlot = 0;
    // After every record of this process, as a death is.
    fixture.note.timestamp = 3600000;
    writeFile(live(), c.note ? withNote(image, fixture.region()) : image);
    if (c.recovered) {
        ASSERT_EQ(run({"recover", dead.path()}).status, 0);
    }
    const std::string input = c.recovered ? trace() : live();
    const zelktest::ToolRun json = run({"export", input});
    const zelktest::ToolRun svg = run({"export", "--svg", input});
    // Status 1 is the one that fails the test here; another status other than 0 is let through,
    // unlike after recover above.
    ASSERT_NE(json.status, 1) << json.err;
    ASSERT_NE(svg.status, 1) << svg.err;
    // The track is that of the thread in slot 0, which is this test's own thread. The note's
    // thread id 4713 appears just in the text, so an event placed by that id would miss the track.
    const std::string tid = "\"tid\":" + std::to_string(zelk::platform::threadId());
    const size_t event = json.out.find("\"name\":\"died of SIGSEGV\"");
    EXPECT_EQ(event != std::string::npos, c.note) << json.out;
    EXPECT_EQ(contains(svg.out, "<path class=\"death\""), c.note) << svg.out;
    // The cases without a note end here; what follows reads the event's own line.
    if (event == std::string::npos) return;
    // Takes the event from its opening brace to the end of its line, so the checks below cannot be
    // met by another event. This needs one event to a line and no brace between its start and its
    // name.
    const size_t start = json.out.rfind('{', event);
    const std::string line = json.out.substr(start, json.out.find('\n', event) - start);
    EXPECT_TRUE(contains(line, "\"ph\":\"i\"")) << line;
    EXPECT_TRUE(contains(line, tid)) << "on the faulting thread's track: " << line;
    // The export counts in microseconds and the note in milliseconds: 3600000 ms become
    // 3600000000.
    EXPECT_TRUE(contains(line, "\"ts\":3600000000")) << "at the note's millisecond: " << line;
    EXPECT_TRUE(contains(line, "in thread 4713 (slot 0) at 3600000 ms: at app+0x1010")) << "with the stack: " << line;
}

// The four combinations of the two flags.
INSTANTIATE_TEST_SUITE_P(Sources, DeathExport,
                         ::testing::Values(ExportCase{"recovered_with_note", true, true},
                                           ExportCase{"live_with_note", true, false},
                                           ExportCase{"recovered_without_note", false, true},
                                           ExportCase{"live_without_note", false, false}),
                         zelktest::CaseName());

// ---- A real fault, end to end ------------------------------------------------------

#if defined(ZELK_DEATH_LIB_PATH) && defined(__linux__)
TEST(RealDeath, IsToldByRecoverAndSummaryWithANamedStack) {
    if (!zelk::tools::deathFramesNamedFromFiles()) GTEST_SKIP() << "this build names frames by module and offset only";
    // Loaded into the test itself just to ask at which source line the faulting write stands. The
    // fault happens in the child, so the expected line number follows when the library's source is
    // edited.
    void* library = dlopen(ZELK_DEATH_LIB_PATH, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    auto lineOf = reinterpret_cast<int (*)()>(dlsym(library, "zelk_death_write_null_line"));
    ASSERT_NE(lineOf, nullptr);
    const int line = lineOf();
    TempDir dir;
    TempDir scratch;
    const zelktest::ChildResult died = zelktest::runChild("PTH=" + dir.path() + ",AFT", {"death", "null", dir.path()});
    ASSERT_NE(died.exitCode, 0) << died.output;
    // The child prints its thread id before it dies, and the note must name that same thread.
    const std::string thread = zelktest::field(died.output, "thread");
    const zelktest::ToolRun run = zelktest::runZelktrace({"recover", dir.path()}, scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    // Handed on where a sanitizer's handler came first.
    const std::string diedOf = " died of SIGSEGV in thread " + thread;
    EXPECT_TRUE(contains(run.out, diedOf + ": ") ||
                contains(run.out, diedOf + " (the fault was handed to the program's own handler): "))
        << run.out;

    std::string dump;
    std::string trace;
    // recover leaves the dump and the trace in the child's directory; both are picked by extension
    // because their names hold the child's process id.
    for (const std::string& name : zelktest::listFiles(dir.path())) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".fmt") == 0) dump = readFile(dir.file(name));
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".trc") == 0) trace = dir.file(name);
    }
    const std::string text = lastRecordText(dump);
    EXPECT_EQ(text.rfind("died of SIGSEGV (SEGV_MAPERR, address 0x0) in thread " + thread + " (slot 0) at ", 0), 0u)
        << text;
    const std::string at = ": at zelk_death_write_null";
    EXPECT_TRUE(contains(text, at)) << "the function it died in first: " << text;
    // The function's name is required in any case, the file and line just where the build can
    // place frames in the source.
    if (zelk::tools::deathFramesPlacedInSource()) {
        EXPECT_TRUE(contains(text, at + " (death_lib.cpp:" + std::to_string(line) + ") <- ")) << text;
    }
    EXPECT_TRUE(contains(text, " <- main")) << "down to main: " << text;

    const zelktest::ToolRun summary = zelktest::runZelktrace({"summary", trace}, scratch);
    EXPECT_EQ(summary.status, 0) << summary.err;
    // The summary must repeat the recovered notice word for word under its heading, so the two
    // tools cannot tell different stories of one death.
    EXPECT_TRUE(contains(unixLines(summary.out), "Post-mortem: the trace did not end\n" + text + "\n"))
        << summary.out;
}
#endif

#if defined(_WIN32)
TEST(RealDeath, AnAccessViolationIsToldByRecoverWithANamedStack) {
    TempDir dir;
    TempDir scratch;
    const zelktest::ChildResult died =
        zelktest::runChild("PTH=" + dir.path() + ",AFT", {"win-death", "null", dir.path()});
    // A process that ends by an unhandled exception has the exception's code as its exit code. The
    // cast compares it as unsigned, since 0xC0000005 is negative in a signed 32-bit integer.
    ASSERT_EQ(static_cast<uint32_t>(died.exitCode), 0xC0000005u) << died.output;
    const zelktest::ToolRun run = zelktest::runZelktrace({"recover", dir.path()}, scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, " died of EXCEPTION_ACCESS_VIOLATION in thread ")) << run.out;
    std::string dump;
    for (const std::string& name : zelktest::listFiles(dir.path()))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".fmt") == 0) dump = readFile(dir.file(name));
    const std::string text = lastRecordText(dump);
    // The thread id is left open here, while the kind of access and the address are fixed by the
    // null write.
    EXPECT_EQ(text.rfind("died of EXCEPTION_ACCESS_VIOLATION (writing address 0x0) in thread ", 0), 0u) << text;
    // Named from the program's own COFF symbols and DWARF lines.
    EXPECT_TRUE(contains(text, ": at zelkWinDeathWriteNull (child_death_win.cpp:")) << text;
}
#endif

}  // namespace
