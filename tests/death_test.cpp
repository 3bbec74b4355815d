// The death note: a traced process that dies of a fatal fault says in its
// live file how and where it died, and dies exactly as it would have
// without the library. Each death runs in zelk_child, once traced and once
// without the variable (its twin), and the two deaths must be alike.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "test_support.h"
#include "trace/death.h"
#include "trace/live.h"

namespace {

using namespace zelktest;
using zelk::SDeathModule;
using zelk::SDeathNote;

#ifdef _WIN32
TEST(DeathNote, IsNotedByTheWindowsFilterElsewhere) { GTEST_SKIP() << "POSIX signal handlers"; }
#else

// ---- Running a child that dies -----------------------------------------------------

// status: as waitpid gives it, the core dump bit included.
using Death = zelktest::ChildStatus;

// Cores go to the working directory where the system writes them there:
// then the children may write one, so that the twins' core dump bits can
// be compared.
bool coresStayInTheWorkingDirectory() {
    const std::string pattern = readFile("/proc/sys/kernel/core_pattern");
    return !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;
}

// Lets the child write a core where the system would put one.
void raiseCoreLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_CORE, &limit);
}

// zelk_child as runChild runs it, keeping the whole wait status.
Death runDying(const std::optional<std::string>& value, const std::vector<std::string>& args,
               const std::string& cwd) {
    return zelktest::runChildForStatus(value, args, cwd, coresStayInTheWorkingDirectory() ? raiseCoreLimit : nullptr);
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core dumped)" : "");
    return "status " + std::to_string(status);
}

// The values of "name=value" lines in the child's output, in order.
std::vector<uint64_t> values(const std::string& output, const std::string& name) {
    std::vector<uint64_t> found;
    size_t at = 0;
    const std::string key = name + "=";
    while ((at = output.find(key, at)) != std::string::npos) {
        if (at == 0 || output[at - 1] == '\n') found.push_back(std::stoull(output.substr(at + key.size())));
        at += key.size();
    }
    return found;
}

// ---- Reading the note ---------------------------------------------------------------

struct Module {
    uint64_t start;
    uint64_t end;
    std::string path;
    std::string buildId;
};

struct Note {
    SDeathNote fields;
    std::vector<Module> modules;
};

// The note of a live file, read with plain file reads as another process
// would; the test fails where the file has no sound note region.
Note readNote(const std::string& liveFile) {
    Note note{};
    const std::string bytes = readFile(liveFile);
    EXPECT_GE(bytes.size(), sizeof(zelk::SLiveHeader)) << liveFile;
    if (bytes.size() < sizeof(zelk::SLiveHeader)) return note;
    const uint32_t offset = static_cast<uint32_t>(le32(bytes, offsetof(zelk::SLiveHeader, noteOffset)));
    const uint32_t size = static_cast<uint32_t>(le32(bytes, offsetof(zelk::SLiveHeader, noteSize)));
    EXPECT_EQ(size, zelk::kDeathNoteSize);
    EXPECT_EQ(offset % 4096, 0u);
    EXPECT_EQ(bytes.size(), size_t{offset} + size) << "the region ends the file";
    if (size != zelk::kDeathNoteSize || bytes.size() < size_t{offset} + size) return note;
    const char* region = bytes.data() + offset;
    std::memcpy(&note.fields, region, sizeof note.fields);
    EXPECT_EQ(std::memcmp(note.fields.magic, zelk::kDeathNoteMagic, 8), 0);
    uint32_t at = zelk::kDeathModulesOffset;
    const uint32_t end = zelk::kDeathModulesOffset + note.fields.moduleBytes;
    EXPECT_LE(end, zelk::kDeathNoteSize);
    for (uint32_t i = 0; i < note.fields.moduleCount && end <= zelk::kDeathNoteSize; ++i) {
        SDeathModule entry;
        if (at + sizeof entry > end) {
            ADD_FAILURE() << "module " << i << " beyond the list's bytes";
            break;
        }
        std::memcpy(&entry, region + at, sizeof entry);
        const uint32_t next = at + ((static_cast<uint32_t>(sizeof entry) + entry.pathLength + 7u) & ~7u);
        if (next > end || entry.buildIdLength > sizeof entry.buildId) {
            ADD_FAILURE() << "module " << i << " is not whole";
            break;
        }
        note.modules.push_back({entry.start, entry.end, std::string(region + at + sizeof entry, entry.pathLength),
                                std::string(reinterpret_cast<const char*>(entry.buildId), entry.buildIdLength)});
        at = next;
    }
    EXPECT_EQ(at, end) << "the list's bytes hold its entries exactly";
    return note;
}

std::string liveFileOf(const std::string& dir, uint64_t pid) {
    return dir + "/kx" + std::to_string(pid) + ".live";
}

// The GNU build id of an ELF file on disk, from its program headers' notes
// ("" when it has none).
std::string buildIdOnDisk(const std::string& path) {
    const std::string elf = readFile(path);
    if (elf.size() < 64 || elf.compare(0, 4, "\x7f" "ELF") != 0 || elf[4] != 2) return "";  // 64-bit only
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(static_cast<unsigned char>(elf[at]) |
                                                           static_cast<unsigned char>(elf[at + 1]) << 8); };
    auto u64 = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(elf[at + static_cast<size_t>(i)]);
        return v;
    };
    const uint64_t phoff = u64(0x20);
    for (uint16_t i = 0; i < u16(0x38); ++i) {
        const size_t ph = static_cast<size_t>(phoff) + i * size_t{56};
        if (ph + 56 > elf.size() || le32(elf, ph) != 4) continue;  // PT_NOTE
        size_t at = static_cast<size_t>(u64(ph + 8));
        const size_t stop = at + static_cast<size_t>(u64(ph + 32));
        while (at + 12 <= stop && stop <= elf.size()) {
            const uint32_t nameSize = static_cast<uint32_t>(le32(elf, at));
            const uint32_t descSize = static_cast<uint32_t>(le32(elf, at + 4));
            const size_t desc = at + 12 + ((nameSize + 3u) & ~3u);
            if (le32(elf, at + 8) == 3 && nameSize == 4 && elf.compare(at + 12, 4, std::string("GNU\0", 4)) == 0)
                return elf.substr(desc, descSize < 20 ? descSize : 20);
            at = desc + ((descSize + 3u) & ~3u);
        }
    }
    return "";
}

std::string canonical(const std::string& path) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    return error ? path : resolved.string();
}

const Module* moduleOf(const Note& note, const std::string& path) {
    for (const Module& module : note.modules)
        if (canonical(module.path) == canonical(path)) return &module;
    return nullptr;
}

bool inside(const Module* module, uint64_t address) {
    return module != nullptr && address >= module->start && address < module->end;
}

// ---- The deaths ---------------------------------------------------------------------

// Under a sanitizer its own handler of SIGSEGV, SIGBUS and SIGFPE was there
// before the library's: the note is written and the fault handed on to it,
// and it reports the fault and exits with its status (1, ThreadSanitizer's
// 66), as it does without the library.
#if defined(ZELK_TEST_UNDER_ASAN)
constexpr bool kSanitizerHandlesFaults = true;
constexpr int kSanitizerExitCode = 1;
#elif defined(ZELK_TEST_UNDER_TSAN)
constexpr bool kSanitizerHandlesFaults = true;
constexpr int kSanitizerExitCode = 66;
#else
constexpr bool kSanitizerHandlesFaults = false;
constexpr int kSanitizerExitCode = 0;
#endif

#if defined(ZELK_TEST_UNDER_ASAN)
// The suite may run the sanitizer with abort_on_error=1, under which its
// report ends in abort() instead of its exit status: the children here keep
// the sanitizer's default, so that what they die of is the one above.
const bool g_sanitizerExits = [] {
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string chosen = std::string(options != nullptr ? options : "") + ":abort_on_error=0";
    return setenv("ASAN_OPTIONS", chosen.c_str(), 1) == 0;
}();
#endif

bool sanitizerTakes(int signo) {
    return kSanitizerHandlesFaults && (signo == SIGSEGV || signo == SIGBUS || signo == SIGFPE);
}

// The state of a note of a fault the process died of.
uint32_t notedDeath(int signo) { return sanitizerTakes(signo) ? zelk::kDeathNoteHandedOn : zelk::kDeathNoteWritten; }

bool diedOf(int status, int signo) {
    if (sanitizerTakes(signo)) return WIFEXITED(status) && WEXITSTATUS(status) == kSanitizerExitCode;
    return WIFSIGNALED(status) && WTERMSIG(status) == signo;
}

constexpr int kAnyCode = INT_MIN;

enum class Address { Zero, Printed, Instruction, Unchecked };
enum class Where {
    Library,        // the faulting instruction is in the death library
    Program,        // ... in zelk_child itself
    ProgramFrame,   // a return address in zelk_child: the walk passed the C library's frames
    Nowhere,        // no note to look in
};

struct DeathCase {
    const char* name;
    const char* how;
    bool atLoad;           // the trace starts at load; else the child starts it after its own set-up
    int signal;            // what the process dies of; 0: it survives, exit 0
    uint32_t state;        // what the note says then
    int code;              // the note's si_code
    Address address;
    Where where;
    bool alternateStack;   // the handler ran on the alternate stack
    const char* output;    // what the child's own handler says, "" for nothing
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

class DeathNotes : public ::testing::TestWithParam<DeathCase> {};

TEST_P(DeathNotes, SayHowTheProcessDiedAndItDiesAsWithoutTheLibrary) {
    const DeathCase& c = GetParam();
    if (kSanitizerHandlesFaults && std::strcmp(c.how, "overflow-unrecorded") == 0)
        GTEST_SKIP() << "the sanitizer gives every thread an alternate stack, and its handler reports the overflow";
#ifdef ZELK_TEST_UNDER_TSAN
    if (std::strcmp(c.how, "overflow-thread") == 0)
        GTEST_SKIP() << "ThreadSanitizer's handler, which the thread's alternate stack lets run, reports the "
                        "overflow where without the library the thread could run no handler";
#endif
    // The sanitizer's handler comes before the library's only where the
    // trace starts at load; a program's own handler replaces it.
    const bool handedToSanitizer = c.atLoad && c.state == zelk::kDeathNoteWritten && sanitizerTakes(c.signal);
    const uint32_t state = handedToSanitizer ? zelk::kDeathNoteHandedOn : c.state;
    TempDir dir, twinDir, cores;
    const std::string settings = c.atLoad ? "PTH=" + dir.path() + ",AFT" : "MLV=5";
    const Death died = runDying(settings, {"death", c.how, dir.path()}, cores.path());
    const Death twin = runDying(std::nullopt, {"death", c.how, twinDir.path()}, cores.path());
    EXPECT_EQ(describe(died.status), describe(twin.status)) << "as without the library\n" << died.output;
    if (handedToSanitizer) {
        EXPECT_TRUE(diedOf(died.status, c.signal)) << describe(died.status);
    } else if (c.signal != 0) {
        EXPECT_TRUE(WIFSIGNALED(died.status) && WTERMSIG(died.status) == c.signal) << describe(died.status);
    } else {
        EXPECT_EQ(describe(died.status), "exit 0");
        EXPECT_TRUE(contains(died.output, "survived\n")) << died.output;
    }
    if (c.output[0] != '\0') {
        EXPECT_TRUE(contains(died.output, c.output)) << died.output;
        EXPECT_TRUE(contains(twin.output, c.output)) << twin.output;
    }

    const std::vector<uint64_t> pids = values(died.output, "pid");
    const std::vector<uint64_t> threads = values(died.output, "thread");
    ASSERT_EQ(pids.size(), 1u) << died.output;
    ASSERT_FALSE(threads.empty());
    const Note note = readNote(liveFileOf(dir.path(), pids[0]));
    const SDeathNote& n = note.fields;
    EXPECT_EQ(n.state, state);
    if (state == zelk::kDeathNoteEmpty) {
        EXPECT_EQ(n.cause, 0u) << "nothing of the fault is left";
        EXPECT_EQ(n.frameCount, 0u);
        EXPECT_EQ(n.moduleCount, 0u);
        return;
    }
    EXPECT_EQ(n.system, zelk::kDeathPosix);
    EXPECT_EQ(n.cause, static_cast<uint32_t>(c.signal == 0 ? SIGSEGV : c.signal));
    if (c.code != kAnyCode) {
        EXPECT_EQ(n.code, c.code);
    }
    EXPECT_EQ(n.threadId, threads.back()) << "the faulting thread";
    EXPECT_GE(n.threadSlot, 0) << "it recorded";
    EXPECT_EQ(n.flags & zelk::kDeathNoTraceSlot, 0u);
    EXPECT_EQ(n.pointerSize, sizeof(void*));
    if (std::strcmp(c.how, "call-null") != 0) {
        EXPECT_NE(n.instruction, 0u);
    }
    EXPECT_NE(n.stackPointer, 0u);
    EXPECT_LT(n.timestamp, 120000u) << "milliseconds since load";
    EXPECT_EQ((n.flags & zelk::kDeathAltStack) != 0, c.alternateStack);
    switch (c.address) {
        case Address::Zero: EXPECT_EQ(n.faultAddress, 0u); break;
        case Address::Printed: {
            const std::vector<uint64_t> printed = values(died.output, "address");
            ASSERT_EQ(printed.size(), 1u);
            EXPECT_EQ(n.faultAddress, printed[0]);
            break;
        }
        case Address::Instruction: EXPECT_EQ(n.faultAddress, n.instruction); break;
        case Address::Unchecked: break;
    }

    ASSERT_GT(n.frameCount, 0u) << "the stack has return addresses";
    ASSERT_LE(n.frameCount, zelk::kDeathFrames);
    const Module* program = moduleOf(note, ZELK_CHILD_PATH);
    const Module* library = moduleOf(note, ZELK_DEATH_LIB_PATH);
    ASSERT_NE(program, nullptr) << "the modules name the program";
    EXPECT_EQ(program->buildId, buildIdOnDisk(ZELK_CHILD_PATH));
    if (c.where == Where::Library) {
        ASSERT_NE(library, nullptr) << "and the library loaded after the start";
        EXPECT_EQ(library->buildId, buildIdOnDisk(ZELK_DEATH_LIB_PATH));
        EXPECT_FALSE(library->buildId.empty());
    }
    for (const Module& module : note.modules) EXPECT_LT(module.start, module.end) << module.path;
    switch (c.where) {
        case Where::Library:
            EXPECT_TRUE(inside(library, n.instruction));
            EXPECT_TRUE(inside(library, n.frames[0]) || inside(program, n.frames[0]))
                << "the caller of the faulting function";
            break;
        case Where::Program: EXPECT_TRUE(inside(program, n.instruction)); break;
        case Where::ProgramFrame: {
            bool found = false;
            for (uint32_t i = 0; i < n.frameCount; ++i) {
                found = found || inside(program, n.frames[i]);
                bool named = false;
                for (const Module& module : note.modules) named = named || inside(&module, n.frames[i]);
                EXPECT_TRUE(named) << "frame " << i << " in no module";
            }
            EXPECT_TRUE(found) << "a return address in the program, past the C library's frames";
            if (c.signal == SIGABRT) {
                EXPECT_FALSE(inside(program, n.instruction)) << "raised in the C library";
            }
            break;
        }
        case Where::Nowhere: break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Deaths, DeathNotes,
    ::testing::Values(
        DeathCase{"null_write_in_a_library", "null", true, SIGSEGV, zelk::kDeathNoteWritten, SEGV_MAPERR,
                  Address::Zero, Where::Library, true, ""},
        DeathCase{"call_through_a_null_pointer", "call-null", true, SIGSEGV, zelk::kDeathNoteWritten, SEGV_MAPERR,
                  Address::Zero, Where::ProgramFrame, true, ""},
        DeathCase{"bus_error_past_a_files_end", "bus", true, SIGBUS, zelk::kDeathNoteWritten, BUS_ADRERR,
                  Address::Printed, Where::Program, true, ""},
#if defined(__x86_64__) || defined(__i386__)
        DeathCase{"integer_division_by_zero", "fpe", true, SIGFPE, zelk::kDeathNoteWritten, FPE_INTDIV,
                  Address::Instruction, Where::Program, true, ""},
        DeathCase{"illegal_instruction", "ill", true, SIGILL, zelk::kDeathNoteWritten, ILL_ILLOPN,
                  Address::Instruction, Where::Program, true, ""},
        DeathCase{"breakpoint_trap", "breakpoint", true, SIGTRAP, zelk::kDeathNoteWritten, SI_KERNEL,
                  Address::Unchecked, Where::Program, true, ""},
#endif
        DeathCase{"fault_while_the_program_ignores_the_signal", "fault-while-ignored", false, SIGSEGV,
                  zelk::kDeathNoteWritten, SEGV_MAPERR, Address::Zero, Where::Library, true, ""},
        DeathCase{"abort_by_an_uncaught_exception", "throw", true, SIGABRT, zelk::kDeathNoteWritten, SI_TKILL,
                  Address::Zero, Where::ProgramFrame, true, ""},
        DeathCase{"stack_overflow_by_recursion", "overflow", true, SIGSEGV, zelk::kDeathNoteWritten, kAnyCode,
                  Address::Unchecked, Where::Library, true, ""},
        DeathCase{"stack_overflow_on_a_recording_thread", "overflow-thread", true, SIGSEGV,
                  zelk::kDeathNoteWritten, kAnyCode, Address::Unchecked, Where::Library, true, ""},
        DeathCase{"stack_overflow_on_a_thread_with_its_own_alternate_stack", "overflow-own-stack", true, SIGSEGV,
                  zelk::kDeathNoteWritten, kAnyCode, Address::Unchecked, Where::Library, true,
                  "own stack kept\n"},
        DeathCase{"stack_overflow_on_a_thread_that_never_recorded", "overflow-unrecorded", true, SIGSEGV,
                  zelk::kDeathNoteEmpty, 0, Address::Unchecked, Where::Nowhere, false, ""},
        DeathCase{"program_handler_installed_before", "handler-before", false, SIGSEGV, zelk::kDeathNoteWritten,
                  SEGV_MAPERR, Address::Zero, Where::Library, true,
                  "handler signal=11 code=1 address=0 context=1\n"},
        DeathCase{"plain_handler_before_reset_as_it_runs", "plain-handler-before", false, SIGSEGV,
                  zelk::kDeathNoteWritten, SEGV_MAPERR, Address::Zero, Where::Library, true, "handler signal=11\n"},
        DeathCase{"program_handler_installed_after", "handler-after", true, SIGSEGV, zelk::kDeathNoteEmpty, 0,
                  Address::Unchecked, Where::Nowhere, false, "handler signal=11 code=1 address=0 context=1\n"},
        DeathCase{"handler_that_mends_the_fault_and_returns", "survive-return", false, 0, zelk::kDeathNoteEmpty,
                  0, Address::Unchecked, Where::Nowhere, false, "handler opened the page\n"},
        DeathCase{"handler_that_jumps_out", "survive-longjmp", false, 0, zelk::kDeathNoteHandedOn, SEGV_MAPERR,
                  Address::Zero, Where::Library, true, ""},
        DeathCase{"sent_signal_the_program_ignores", "ignored-sent", false, 0, zelk::kDeathNoteEmpty, 0,
                  Address::Unchecked, Where::Nowhere, false, ""}),
    CaseName());

// Killed from outside, the process notes nothing: the note stays empty.
TEST(DeathNote, StaysEmptyAfterKill9) {
    TempDir dir, cores;
    const Death died = runDying("PTH=" + dir.path() + ",AFT", {"crash", "20", "kill9"}, cores.path());
    ASSERT_TRUE(WIFSIGNALED(died.status) && WTERMSIG(died.status) == SIGKILL) << describe(died.status);
    std::vector<std::string> live;
    for (const std::string& name : listFiles(dir.path()))
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".live") == 0) live.push_back(name);
    ASSERT_EQ(live.size(), 1u);
    const Note note = readNote(dir.file(live[0]));
    EXPECT_EQ(note.fields.state, zelk::kDeathNoteEmpty);
    EXPECT_EQ(note.fields.cause, 0u);
}

// The handlers are there only while a live file is: after the end of the
// trace the program's own handler is in front again, and after an unload
// of the library nothing of it is left to run.
TEST(DeathNote, HandlersGoWithTheLiveFile) {
    TempDir dir, twinDir, cores;
    const Death died = runDying("MLV=5", {"death", "handler-back-after-the-end", dir.path()}, cores.path());
    const Death twin = runDying(std::nullopt, {"death", "handler-back-after-the-end", twinDir.path()}, cores.path());
    EXPECT_TRUE(contains(died.output, "handler back=1\n")) << died.output;
    EXPECT_TRUE(contains(died.output, "handler signal=11 code=1 address=0 context=1\n")) << died.output;
    EXPECT_EQ(describe(died.status), describe(twin.status));
    EXPECT_TRUE(WIFSIGNALED(died.status) && WTERMSIG(died.status) == SIGSEGV) << describe(died.status);
    for (const std::string& name : listFiles(dir.path()))
        EXPECT_EQ(name.find(".live"), std::string::npos) << "the end removed the live file: " << name;

#ifdef ZELK_SHARED_LIBRARY_PATH
    const ChildResult unloaded =
        runHelper("zelk_death_unload_client", "PTH=" + dir.path() + ",AFT", {ZELK_SHARED_LIBRARY_PATH});
    EXPECT_TRUE(contains(unloaded.output, "loaded handled=1\n")) << unloaded.output;
    EXPECT_TRUE(contains(unloaded.output, "unloaded=1 as before=1,1\n")) << unloaded.output;
    EXPECT_EQ(unloaded.exitCode, 128 + SIGABRT) << "abort(), after a thread ended past the unload";
#endif
}

// The modules are those of the moment of the death: a library unloaded
// before it is not among them.
TEST(DeathNote, NamesTheModulesMappedAtTheDeath) {
    TempDir dir, cores;
    const Death died = runDying("PTH=" + dir.path() + ",AFT", {"death", "trap-after-unload", dir.path()}, cores.path());
    ASSERT_TRUE(contains(died.output, "unloaded=1\n")) << died.output;
    ASSERT_TRUE(WIFSIGNALED(died.status)) << describe(died.status);
    const Note note = readNote(liveFileOf(dir.path(), values(died.output, "pid").at(0)));
    EXPECT_EQ(note.fields.state, zelk::kDeathNoteWritten);
    EXPECT_EQ(note.fields.cause, static_cast<uint32_t>(WTERMSIG(died.status)));
    EXPECT_TRUE(inside(moduleOf(note, ZELK_CHILD_PATH), note.fields.instruction));
    EXPECT_EQ(moduleOf(note, ZELK_DEATH_LIB_PATH), nullptr) << "unloaded before the death";
}

// Two recording threads fault at once: one note, by one of them, and one
// death.
TEST(DeathNote, TwoThreadsFaultingAtOnceLeaveOneNote) {
    TempDir dir, cores;
    const Death died = runDying("PTH=" + dir.path() + ",AFT", {"death", "two-threads", dir.path()}, cores.path());
    ASSERT_TRUE(diedOf(died.status, SIGSEGV)) << describe(died.status);
    const std::vector<uint64_t> threads = values(died.output, "thread");
    ASSERT_EQ(threads.size(), 3u) << died.output;
    const Note note = readNote(liveFileOf(dir.path(), values(died.output, "pid").at(0)));
    EXPECT_EQ(note.fields.state, notedDeath(SIGSEGV));
    EXPECT_TRUE(note.fields.threadId == threads[1] || note.fields.threadId == threads[2]) << note.fields.threadId;
    EXPECT_GE(note.fields.threadSlot, 1) << "a slot of its own, after the main thread's";
    EXPECT_TRUE(inside(moduleOf(note, ZELK_DEATH_LIB_PATH), note.fields.instruction));
}

// The faulting thread holds the buffer lock: the note needs no lock, and
// recover still reads the trace.
TEST(DeathNote, IsWrittenWhileTheBufferLockIsHeld) {
    TempDir dir, cores, scratch;
    const Death died = runDying("PTH=" + dir.path() + ",AFT", {"death", "locked", dir.path()}, cores.path());
    ASSERT_TRUE(diedOf(died.status, SIGSEGV)) << describe(died.status);
    const uint64_t pid = values(died.output, "pid").at(0);
    const Note note = readNote(liveFileOf(dir.path(), pid));
    EXPECT_EQ(note.fields.state, notedDeath(SIGSEGV));
    EXPECT_EQ(note.fields.threadId, pid) << "the main thread";
    EXPECT_EQ(note.fields.threadSlot, 0);
#ifdef ZELK_CLI_PATH
    const ToolRun run = runZelktrace({"recover", dir.path()}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, ": 9 records in ")) << run.out;
    EXPECT_TRUE(fileExists(dir.file("kx" + std::to_string(pid) + ".fmt"))) << "the recovered dump";
#endif
}

// The child of a fork never writes its parent's note; with a trace of its
// own it writes its own.
struct ForkCase {
    const char* name;
    const char* how;
    bool childNote;
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

class ForkedDeath : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkedDeath, IsNotedInTheChildsOwnTraceOnly) {
    const ForkCase& c = GetParam();
    TempDir dir, cores;
    const Death died = runDying("PTH=" + dir.path() + ",AFT", {"death", c.how, dir.path()}, cores.path());
    ASSERT_EQ(describe(died.status), "exit 0") << died.output;
    const std::vector<uint64_t> children = values(died.output, "child");
    const std::vector<uint64_t> statuses = values(died.output, "childStatus");
    ASSERT_EQ(children.size(), 1u) << died.output;
    ASSERT_EQ(statuses.size(), 1u);
    const int childStatus = static_cast<int>(statuses[0]);
    EXPECT_TRUE(diedOf(childStatus, SIGSEGV)) << describe(childStatus);

    const Note parent = readNote(liveFileOf(dir.path(), values(died.output, "pid").at(0)));
    EXPECT_EQ(parent.fields.state, zelk::kDeathNoteEmpty) << "the parent did not die";
    const std::string childLive = liveFileOf(dir.path(), children[0]);
    ASSERT_EQ(fileExists(childLive), c.childNote);
    if (!c.childNote) return;
    const Note child = readNote(childLive);
    EXPECT_EQ(child.fields.state, notedDeath(SIGSEGV));
    EXPECT_EQ(child.fields.cause, static_cast<uint32_t>(SIGSEGV));
    EXPECT_EQ(child.fields.threadId, children[0]);
    EXPECT_TRUE(inside(moduleOf(child, ZELK_DEATH_LIB_PATH), child.fields.instruction));
}

INSTANTIATE_TEST_SUITE_P(Forks, ForkedDeath,
                         ::testing::Values(ForkCase{"child_without_a_trace", "fork-untraced", false},
                                           ForkCase{"child_with_its_own_trace", "fork-own", true}),
                         CaseName());

#endif

}  // namespace
