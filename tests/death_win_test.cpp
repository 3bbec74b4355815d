// The death note on Windows: zelk_child (and a client of zelktrace.dll)
// dies of an access violation, abort(), an uncaught C++ exception and a
// stack overflow, with the program's own handlers before and after the
// library's, and the test reads the note from the live file it leaves: the
// cause, the thread, the stack and the modules. Each death ends the process
// with the exit code it has when nothing traces.
#include <gtest/gtest.h>

#include "test_support.h"

#ifdef _WIN32
#include "windows_headers.h"

#include <cctype>
#include <csignal>
#include <cstring>
#include <ostream>
#include <vector>

#include "platform/fault.h"
#include "trace/death.h"
#include "trace/live.h"

using namespace zelk;
using namespace zelktest;

namespace {

constexpr uint32_t kFatalAppExit = 0x40000015;
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kStackOverflow = 0xC00000FD;

struct NotedModule {
    uint64_t start;
    uint64_t end;
    std::string path;
    std::string buildId;
};

struct Note {
    bool found = false;  // a live file with a note region
    SDeathNote note{};
    std::vector<NotedModule> modules;
};

Note readNote(const std::string& dir) {
    Note result;
    for (const std::string& name : listFiles(dir)) {
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".live") != 0) continue;
        const std::string bytes = readFile(dir + sep() + name);
        if (bytes.size() < sizeof(SLiveHeader)) return result;
        SLiveHeader live;
        std::memcpy(&live, bytes.data(), sizeof live);
        if (live.noteOffset == 0 || live.noteSize < kDeathNoteSize ||
            bytes.size() < size_t{live.noteOffset} + kDeathNoteSize)
            return result;
        const char* region = bytes.data() + live.noteOffset;
        std::memcpy(&result.note, region, sizeof result.note);
        result.found = true;
        size_t at = kDeathModulesOffset;
        for (uint32_t i = 0; i < result.note.moduleCount && at + sizeof(SDeathModule) <= kDeathNoteSize; ++i) {
            SDeathModule module;
            std::memcpy(&module, region + at, sizeof module);
            at += sizeof module;
            if (at + module.pathLength > kDeathNoteSize) break;
            result.modules.push_back({module.start, module.end, std::string(region + at, module.pathLength),
                                      std::string(reinterpret_cast<const char*>(module.buildId),
                                                  module.buildIdLength <= 20 ? module.buildIdLength : 0)});
            at = (at + module.pathLength + 7) & ~size_t{7};
        }
        return result;
    }
    return result;
}

// The signature and age of a program file's CodeView record (20 bytes), ""
// when it has none: from its debug directory, found through its sections.
std::string codeViewSignature(const std::string& path) {
    const std::string file = readFile(path);
    auto fits = [&](size_t at, size_t length) { return at <= file.size() && length <= file.size() - at; };
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS headers;
    if (!fits(0, sizeof dos)) return "";
    std::memcpy(&dos, file.data(), sizeof dos);
    const size_t at = static_cast<size_t>(dos.e_lfanew);
    if (!fits(at, sizeof headers)) return "";
    std::memcpy(&headers, file.data() + at, sizeof headers);
    const IMAGE_DATA_DIRECTORY debug = headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    const size_t sections = at + offsetof(IMAGE_NT_HEADERS, OptionalHeader) + headers.FileHeader.SizeOfOptionalHeader;
    for (unsigned i = 0; i < headers.FileHeader.NumberOfSections; ++i) {
        IMAGE_SECTION_HEADER section;
        if (!fits(sections + i * sizeof section, sizeof section)) return "";
        std::memcpy(&section, file.data() + sections + i * sizeof section, sizeof section);
        if (debug.VirtualAddress < section.VirtualAddress ||
            debug.VirtualAddress >= section.VirtualAddress + section.SizeOfRawData)
            continue;
        const size_t place = section.PointerToRawData + (debug.VirtualAddress - section.VirtualAddress);
        constexpr size_t kEntry = sizeof(IMAGE_DEBUG_DIRECTORY);
        for (size_t entry = 0; entry + kEntry <= debug.Size; entry += kEntry) {
            IMAGE_DEBUG_DIRECTORY directory;
            if (!fits(place + entry, sizeof directory)) return "";
            std::memcpy(&directory, file.data() + place + entry, sizeof directory);
            if (directory.Type == IMAGE_DEBUG_TYPE_CODEVIEW && fits(directory.PointerToRawData, 24) &&
                file.compare(directory.PointerToRawData, 4, "RSDS") == 0)
                return file.substr(directory.PointerToRawData + 4, 20);
        }
    }
    return "";
}

uint64_t reported(const ChildResult& child, const char* name) {
    return std::strtoull(field(child.output, name).c_str(), nullptr, 10);
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string markerOf(const TempDir& dir) {
    const std::string path = dir.file("marker");
    return fileExists(path) ? readFile(path) : "";
}

struct DeathCase {
    const char* name;
    const char* how;
    const char* settings;   // AFT: the trace at load; MLV=5: the child starts it after its own handler
    uint32_t state;         // of the note left
    uint32_t cause;
    int32_t code;           // the access kind (1 write), else 0
    const char* marker;     // what the program's own handler wrote, "" when none ran
    const char* faultIn;    // the function (as the child reports it) that faults, or null
    const char* frameIn;    // a function the stack must pass through, or null
    bool innermost;         // frameIn's return address is the first frame
    bool survives;          // the program goes on after the exception
};

// Within a function the child reported: at most its first 0x80 bytes.
bool inFunction(uint64_t address, const ChildResult& child, const char* function) {
    const uint64_t start = reported(child, function);
    return start != 0 && address >= start && address < start + 0x80;
}

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

class DeathOnWindows : public ::testing::TestWithParam<DeathCase> {};

TEST_P(DeathOnWindows, NotesTheDeathAndDiesAsWithoutTheLibrary) {
    const DeathCase& c = GetParam();
    TempDir plain;
    TempDir traced;
    const ChildResult without = runChild(std::nullopt, {"win-death", c.how, plain.path()});
    const ChildResult with =
        runChild("PTH=" + traced.path() + "," + c.settings, {"win-death", c.how, traced.path()});
    EXPECT_EQ(with.exitCode, without.exitCode) << with.output;
    EXPECT_FALSE(readNote(plain.path()).found) << "nothing traced without the variable";
    EXPECT_EQ(markerOf(traced), c.marker);
    EXPECT_EQ(markerOf(plain), c.marker);
    EXPECT_EQ(contains(with.output, "survived"), c.survives) << with.output;
    EXPECT_FALSE(contains(with.output, "still alive")) << with.output;

    const Note read = readNote(traced.path());
    ASSERT_TRUE(read.found) << "a live file with a note region";
    const SDeathNote& note = read.note;
    EXPECT_EQ(std::string(note.magic, 8), std::string(kDeathNoteMagic, 8));
    ASSERT_EQ(note.state, c.state);
    if (c.state == kDeathNoteEmpty) return;

    EXPECT_EQ(note.system, kDeathWindows);
    EXPECT_EQ(note.cause, c.cause);
    EXPECT_EQ(note.code, c.code);
    EXPECT_EQ(note.threadId, reported(with, "thread"));
    EXPECT_EQ(note.threadSlot, 0) << "the dying thread recorded first";
    EXPECT_EQ(note.timestamp, 4711u) << "the records' clock";
    EXPECT_EQ(note.pointerSize, 4u);
    EXPECT_EQ(note.flags & (kDeathNoTraceSlot | kDeathModulesCut | kDeathStackCut), 0u);
    EXPECT_NE(note.stackPointer, 0u);
    if (c.faultIn != nullptr) {
        EXPECT_TRUE(inFunction(note.instruction, with, c.faultIn)) << c.faultIn << " faults";
    }
    if (c.cause == kAccessViolation) {
        EXPECT_EQ(note.faultAddress, 0u) << "the null pointer written through";
    } else if (c.cause == kStackOverflow) {
        EXPECT_EQ(note.faultAddress, note.instruction);
    } else {
        EXPECT_EQ(note.faultAddress, 0u);
        EXPECT_NE(note.instruction, 0u);
    }

    // The modules: the program first, then the system's, each an image of
    // its own.
    ASSERT_GE(read.modules.size(), 3u);
    EXPECT_EQ(read.modules.size(), note.moduleCount);
    EXPECT_TRUE(endsWith(read.modules[0].path, "zelk_child.exe")) << read.modules[0].path;
    EXPECT_EQ(read.modules[0].buildId, codeViewSignature(read.modules[0].path)) << "none, or its CodeView signature";
    bool ntdll = false;
    for (const NotedModule& module : read.modules) {
        EXPECT_LT(module.start, module.end) << module.path;
        ntdll = ntdll || endsWith(module.path, "ntdll.dll");
    }
    EXPECT_TRUE(ntdll);
    const NotedModule& program = read.modules[0];
    if (c.cause != kFatalAppExit) {
        EXPECT_GE(note.instruction, program.start);
        EXPECT_LT(note.instruction, program.end);
    }

    // The stack: the return addresses it holds and no stale ones (a scan
    // of every word would find dozens), through the function the case
    // names; a recursion fills the frames.
    ASSERT_GT(note.frameCount, 0u);
    ASSERT_LE(note.frameCount, kDeathFrames);
    if (c.cause == kStackOverflow) {
        EXPECT_EQ(note.frameCount, kDeathFrames);
    } else {
        EXPECT_LT(note.frameCount, 16u);
    }
    bool inProgram = false;
    bool throughFunction = false;
    for (uint32_t i = 0; i < note.frameCount; ++i) {
        const uint64_t frame = note.frames[i];
        inProgram = inProgram || (frame >= program.start && frame < program.end);
        throughFunction = throughFunction || (c.frameIn != nullptr && inFunction(frame, with, c.frameIn));
    }
    EXPECT_TRUE(inProgram);
    if (c.frameIn != nullptr) {
        EXPECT_TRUE(throughFunction) << c.frameIn;
        if (c.innermost) {
            EXPECT_TRUE(inFunction(note.frames[0], with, c.frameIn)) << c.frameIn << " first";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Deaths, DeathOnWindows,
    ::testing::Values(
        DeathCase{"accessViolation", "null", "AFT", kDeathNoteWritten, kAccessViolation, 1, "", "writeNull",
                  "caller", true, false},
        // Faulting code without a frame pointer, called from code with one.
        DeathCase{"withoutFramePointer", "null-lean", "AFT", kDeathNoteWritten, kAccessViolation, 1, "",
                  "leanWriteNull", "leanCaller", true, false},
        // The frame-pointer register holds something else at the death.
        DeathCase{"brokenFrameChain", "null-no-chain", "AFT", kDeathNoteWritten, kAccessViolation, 1, "",
                  "noChain", "noChainCaller", true, false},
        DeathCase{"abort", "abort", "AFT", kDeathNoteWritten, kFatalAppExit, 0, "", nullptr, "abortCaller", false,
                  false},
        DeathCase{"uncaughtException", "throw", "AFT", kDeathNoteWritten, kFatalAppExit, 0, "", nullptr, nullptr,
                  false, false},
        DeathCase{"stackOverflow", "overflow", "AFT", kDeathNoteWritten, kStackOverflow, 0, "", "recurse",
                  "recurse", true, false},
        // The note takes no lock: the buffer lock held by the dying thread
        // is no matter.
        DeathCase{"bufferLockHeld", "lock-held", "AFT", kDeathNoteWritten, kAccessViolation, 1, "", "writeNull",
                  "caller", true, false},
        // The program's filter, set before the trace began, is still
        // called, and ends the process as it chooses.
        DeathCase{"filterBefore", "filter-before", "MLV=5", kDeathNoteWritten, kAccessViolation, 1, "filter",
                  "writeNull", "caller", true, false},
        // Its SIGABRT handler too; abort() ends the process after it.
        DeathCase{"abortHandlerBefore", "abort-before", "MLV=5", kDeathNoteHandedOn, kFatalAppExit, 0, "abort",
                  nullptr, "abortCaller", false, false},
        // A filter set after the library's takes the exception alone.
        DeathCase{"filterAfter", "filter-after", "AFT", kDeathNoteEmpty, 0, 0, "filter", nullptr, nullptr, false,
                  false},
        // The program's filter goes on after the exception: no death.
        DeathCase{"continuedByFilter", "continue-before", "MLV=5", kDeathNoteEmpty, 0, 0, "continued", nullptr,
                  nullptr, false, true},
        // A first-chance handler takes it before any filter: no death.
        DeathCase{"handledFirstChance", "handled-first", "AFT", kDeathNoteEmpty, 0, 0, "", nullptr, nullptr, false,
                  true}),
    CaseName());

// A program linked to zelktrace.dll: the handlers come with the DLL's load,
// before the program's C runtime sets up its own filter in front of them.
// Its abort() exits through ExitProcess, whose detach of the DLL must not
// end the trace as an exit would: the live file, note and all, stays for
// recover, as after any other death.
struct DllDeathCase {
    const char* name;
    const char* how;
    uint32_t cause;
    bool ends;  // the detach ends the trace
};

void PrintTo(const DllDeathCase& c, std::ostream* os) { *os << c.name; }

class DeathOnWindowsThroughTheDll : public ::testing::TestWithParam<DllDeathCase> {};

TEST_P(DeathOnWindowsThroughTheDll, NotesTheDeathAndDiesAsWithoutTheLibrary) {
    const DllDeathCase& c = GetParam();
    TempDir plain;
    TempDir traced;
    const ChildResult without = runHelper("zelk_dll_death_client", std::nullopt, {c.how});
    const ChildResult with = runHelper("zelk_dll_death_client", "PTH=" + traced.path() + ",AFT", {c.how});
    EXPECT_EQ(with.exitCode, without.exitCode) << with.output;
    EXPECT_FALSE(contains(with.output, "still alive")) << with.output;
    bool dump = false;
    for (const std::string& name : listFiles(traced.path())) dump = dump || endsWith(name, ".fmt");
    EXPECT_EQ(dump, c.ends);

    const Note read = readNote(traced.path());
    ASSERT_EQ(read.found, !c.ends);
    if (c.ends) return;
    const SDeathNote& note = read.note;
    ASSERT_EQ(note.state, kDeathNoteWritten);
    EXPECT_EQ(note.cause, c.cause);
    EXPECT_EQ(note.threadId, reported(with, "thread"));
    EXPECT_EQ(note.threadSlot, 0);
    if (c.cause == kAccessViolation) {
        EXPECT_TRUE(inFunction(note.instruction, with, "writeNull"));
        ASSERT_GT(note.frameCount, 0u);
        EXPECT_TRUE(inFunction(note.frames[0], with, "caller"));
    }
    bool caller = false;
    for (uint32_t i = 0; i < note.frameCount; ++i) caller = caller || inFunction(note.frames[i], with, "caller");
    EXPECT_TRUE(caller);
    ASSERT_FALSE(read.modules.empty());
    EXPECT_TRUE(endsWith(read.modules[0].path, "zelk_dll_death_client.exe")) << read.modules[0].path;
    // Linked with a build id: the note has its CodeView signature.
    const std::string signature = codeViewSignature(read.modules[0].path);
    EXPECT_EQ(signature.size(), 20u);
    EXPECT_EQ(read.modules[0].buildId, signature);
    bool library = false;
    for (const NotedModule& module : read.modules) library = library || endsWith(module.path, "zelktrace.dll");
    EXPECT_TRUE(library);
}

INSTANTIATE_TEST_SUITE_P(Deaths, DeathOnWindowsThroughTheDll,
                         ::testing::Values(DllDeathCase{"accessViolation", "null", kAccessViolation, false},
                                           DllDeathCase{"abort", "abort", kFatalAppExit, false}),
                         CaseName());

#ifdef ZELK_CLI_PATH
// recover after a death: its line and the dump's last record say how the
// process died, the buffer lock the dying thread held notwithstanding.
struct RecoveredCase {
    const char* name;
    const char* how;
};

void PrintTo(const RecoveredCase& c, std::ostream* os) { *os << c.name; }

class RecoveredDeathOnWindows : public ::testing::TestWithParam<RecoveredCase> {};

TEST_P(RecoveredDeathOnWindows, SaysHowTheProcessDied) {
    TempDir traced;
    TempDir scratch;
    const ChildResult with =
        runChild("PTH=" + traced.path() + ",AFT", {"win-death", GetParam().how, traced.path()});
    const std::string thread = std::to_string(reported(with, "thread"));
    const ToolRun run = runZelktrace({"recover", traced.path()}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "died of EXCEPTION_ACCESS_VIOLATION in thread " + thread)) << run.out;
    std::string dump;
    for (const std::string& name : listFiles(traced.path())) {
        if (endsWith(name, ".fmt")) dump = readFile(traced.file(name));
    }
    const size_t notice = dump.rfind("died of EXCEPTION_ACCESS_VIOLATION (writing address 0x0) in thread " + thread);
    ASSERT_NE(notice, std::string::npos) << dump;
    EXPECT_EQ(dump.find("\n0000", notice), std::string::npos) << "the last record";
    // Its stack, named offline with files and lines.
    const std::string text = dump.substr(notice);
    EXPECT_TRUE(contains(text, "at zelkWinDeathWriteNull (child_death_win.cpp:")) << text;
    EXPECT_TRUE(contains(text, "<- zelkWinDeathCaller (child_death_win.cpp:")) << text;
}

INSTANTIATE_TEST_SUITE_P(Deaths, RecoveredDeathOnWindows,
                         ::testing::Values(RecoveredCase{"accessViolation", "null"},
                                           RecoveredCase{"bufferLockHeld", "lock-held"}),
                         CaseName());
#endif

// A thread that never recorded dies: the note names it, without a slot.
TEST(DeathOnWindowsOfAnUnrecordedThread, NamesItWithoutASlot) {
    TempDir traced;
    const ChildResult with =
        runChild("PTH=" + traced.path() + ",AFT", {"win-death", "unrecorded-thread", traced.path()});
    const Note read = readNote(traced.path());
    ASSERT_TRUE(read.found) << with.output;
    ASSERT_EQ(read.note.state, kDeathNoteWritten) << with.output;
    EXPECT_EQ(read.note.threadId, reported(with, "faulter"));
    EXPECT_NE(read.note.threadId, reported(with, "thread"));
    EXPECT_EQ(read.note.threadSlot, -1);
    EXPECT_EQ(read.note.flags & kDeathNoTraceSlot, kDeathNoTraceSlot);
    ASSERT_GT(read.note.frameCount, 0u);
    EXPECT_TRUE(inFunction(read.note.frames[0], with, "caller"));
}

// The modules are the ones mapped at the death: a library loaded after the
// trace began is there, one let go before the death is not.
TEST(DeathOnWindowsAfterLoads, NotesTheModulesOfTheMomentOfDeath) {
    TempDir traced;
    const ChildResult with =
        runChild("PTH=" + traced.path() + ",AFT", {"win-death", "null-after-loads", traced.path()});
    const Note read = readNote(traced.path());
    ASSERT_TRUE(read.found) << with.output;
    ASSERT_EQ(read.note.state, kDeathNoteWritten) << with.output;
    bool loaded = false;
    bool gone = false;
    for (const NotedModule& module : read.modules) {
        std::string lower = module.path;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        loaded = loaded || endsWith(lower, "\\version.dll");
        gone = gone || endsWith(lower, "\\winmm.dll");
    }
    EXPECT_TRUE(loaded);
    EXPECT_FALSE(gone);
}

// Two threads fault at once: one note, whole, of one of them.
TEST(DeathOnWindowsOfTwoThreads, LeavesOneWholeNote) {
    TempDir plain;
    TempDir traced;
    const ChildResult without = runChild(std::nullopt, {"win-death", "two-threads", plain.path()});
    const ChildResult with = runChild("PTH=" + traced.path() + ",AFT", {"win-death", "two-threads", traced.path()});
    EXPECT_EQ(with.exitCode, without.exitCode) << with.output;
    std::vector<uint64_t> faulters;
    for (size_t at = with.output.find("faulter="); at != std::string::npos; at = with.output.find("faulter=", at + 1))
        faulters.push_back(std::strtoull(with.output.c_str() + at + 8, nullptr, 10));
    ASSERT_EQ(faulters.size(), 2u) << with.output;

    const Note read = readNote(traced.path());
    ASSERT_TRUE(read.found);
    const SDeathNote& note = read.note;
    ASSERT_EQ(note.state, kDeathNoteWritten);
    EXPECT_EQ(note.cause, kAccessViolation);
    EXPECT_TRUE(note.threadId == faulters[0] || note.threadId == faulters[1]) << note.threadId;
    // Its slot is the one the live file's thread table gives that thread.
    ASSERT_TRUE(note.threadSlot == 1 || note.threadSlot == 2) << note.threadSlot;
    std::string live;
    for (const std::string& name : listFiles(traced.path())) {
        if (endsWith(name, ".live")) live = readFile(traced.file(name));
    }
    ASSERT_GE(live.size(), size_t{kLiveBlockOffset} + sizeof(STraceHeader));
    STraceHeader block;
    std::memcpy(&block, live.data() + kLiveBlockOffset, sizeof block);
    EXPECT_EQ(block.threads[note.threadSlot].threadId, note.threadId);
    EXPECT_GT(note.frameCount, 0u);
    EXPECT_GT(note.moduleCount, 2u);
}

// The handlers go once the target is cleared, while they are still the ones
// in front: the program's come back, so that nothing calls into a library
// that may be unloaded next.
LONG WINAPI programFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
void __cdecl programAbort(int) {}

LPTOP_LEVEL_EXCEPTION_FILTER currentFilter() {
    const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(programFilter);
    SetUnhandledExceptionFilter(current);
    return current;
}

using AbortHandler = void(__cdecl*)(int);
AbortHandler currentAbort() {
    const AbortHandler current = std::signal(SIGABRT, programAbort);
    std::signal(SIGABRT, current);
    return current;
}

TEST(DeathHandlersOnWindows, GiveThePreviousHandlersBackWhenTheTargetGoes) {
    const LPTOP_LEVEL_EXCEPTION_FILTER savedFilter = SetUnhandledExceptionFilter(programFilter);
    const AbortHandler savedAbort = std::signal(SIGABRT, programAbort);
    std::vector<char> region(kDeathNoteSize);
    const zelk::platform::FaultTarget target{reinterpret_cast<SDeathNote*>(region.data()), nullptr,
                                             GetCurrentProcessId()};
    for (int round = 0; round < 2; ++round) {
        zelk::platform::setFaultTarget(&target);
        const LPTOP_LEVEL_EXCEPTION_FILTER library = currentFilter();
        EXPECT_NE(library, programFilter) << "round " << round;
        EXPECT_NE(currentAbort(), programAbort) << "round " << round;
        zelk::platform::setFaultTarget(&target);  // a second target: installed once
        EXPECT_EQ(currentFilter(), library);
        zelk::platform::setFaultTarget(nullptr);
        EXPECT_EQ(currentFilter(), programFilter) << "round " << round;
        EXPECT_EQ(currentAbort(), programAbort) << "round " << round;
    }
    // A filter the program set later may call the library's: it stays.
    zelk::platform::setFaultTarget(&target);
    const LPTOP_LEVEL_EXCEPTION_FILTER library = currentFilter();
    SetUnhandledExceptionFilter(programFilter);
    zelk::platform::setFaultTarget(nullptr);
    EXPECT_EQ(currentFilter(), programFilter);
    zelk::platform::setFaultTarget(&target);
    EXPECT_EQ(currentFilter(), programFilter) << "still installed behind it, not put in front again";
    SetUnhandledExceptionFilter(library);
    zelk::platform::setFaultTarget(nullptr);
    EXPECT_EQ(currentFilter(), programFilter) << "once in front again, it goes";
    EXPECT_EQ(std::string(region.data(), 8), std::string(8, '\0')) << "nothing noted";

    SetUnhandledExceptionFilter(savedFilter);
    std::signal(SIGABRT, savedAbort);
}

}  // namespace

#else
TEST(DeathOnWindows, NotBuiltHere) { GTEST_SKIP() << "the Windows fault handlers run on Windows"; }
#endif
