// zelk_child's deaths on Windows. Each case records first (inside a routine
// it never leaves), so that the dying thread has a slot of the thread
// table, then dies or survives the way it names. With the trace at load
// (ZELKQUARNTRACE with AFT) the library's handlers are in place before the
// program's own; with a trace object alone (MLV=5) the program sets up its
// handler first and starts the trace after it. Without the variable nothing
// traces: the same case then shows how the program dies without the
// library. Built unoptimised with frame pointers (tests/CMakeLists.txt), so
// that the functions below keep their frames and their names.
#include "child_death_win.h"

#ifdef _WIN32
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "windows_headers.h"

#include "platform/platform.h"
#include "trace/access.h"
#include "trace/trace.h"
#include "zelktrace.h"
#endif

namespace zelktest {

#ifdef _WIN32
namespace {

constexpr DWORD kContinuableCode = 0xE0000001;  // a software exception the program's filter takes

char g_marker[MAX_PATH];  // the file the program's own handler writes

uint32_t noteClock() { return 4711; }

void report(const char* name, uintptr_t value) {
    std::printf("%s=%lu\n", name, static_cast<unsigned long>(value));
    std::fflush(stdout);
}

void writeMarker(const char* text) {
    HANDLE file = CreateFileA(g_marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    CloseHandle(file);
}

// The program's own unhandled-exception filters.
LONG WINAPI markThenEnd(EXCEPTION_POINTERS*) {
    writeMarker("filter");
    return EXCEPTION_EXECUTE_HANDLER;  // the process ends with the exception's code, no debugger
}

LONG WINAPI continueSoftware(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != kContinuableCode) return EXCEPTION_CONTINUE_SEARCH;
    writeMarker("continued");
    return EXCEPTION_CONTINUE_EXECUTION;
}

void __cdecl markAbort(int) { writeMarker("abort"); }

[[noreturn]] void survived() {
    std::printf("survived\n");
    std::fflush(stdout);
    std::_Exit(3);  // without the end of the trace: the live file stays to be read
}

// A first-chance handler that takes an access violation and goes on
// elsewhere: the program survives it.
LONG WINAPI resumeElsewhere(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    pointers->ContextRecord->Eip = reinterpret_cast<DWORD>(&survived);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// The trace of a process that has a trace object and no trace yet, with
// its live file in dir.
void startLiveTrace(const char* dir) {
    CZelkTrace* trace = zelk::g_state.trace;
    if (trace != nullptr && zelk::TraceInternals::block(*trace) == nullptr)
        trace->startTrace(dir, 999, -1, -1, 0, 0, false, true, 0, 0, 0);
}

}  // namespace
}  // namespace zelktest

// Named, and outside any namespace, so that the stack of the death names
// them plainly.
extern "C" __attribute__((noinline)) void zelkWinDeathWriteNull() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

extern "C" __attribute__((noinline)) void zelkWinDeathCaller() {
    zelkWinDeathWriteNull();
    std::printf("after\n");
}

// Deeper without end (the stop below is never reached).
// The same death in optimised code without a frame pointer, called from a
// function with one: the walk finds the return address between the frames.
static volatile int* volatile g_nowhere = nullptr;

extern "C" __attribute__((noinline, optimize("O2", "omit-frame-pointer"))) void zelkWinDeathLeanWriteNull(
    volatile int* where) {
    *where = 1;
}

extern "C" __attribute__((noinline)) void zelkWinDeathLeanCaller() {
    zelkWinDeathLeanWriteNull(g_nowhere);
    std::printf("after\n");
}

// And with the frame-pointer register holding something else at the death:
// no chain to follow from there.
extern "C" __attribute__((noinline, optimize("O2", "omit-frame-pointer"))) void zelkWinDeathNoChain(
    volatile int* where) {
    __asm__ volatile("movl $0x10, %%ebp\n\tmovl $1, (%0)" : : "r"(where) : "ebp", "memory");
}

extern "C" __attribute__((noinline)) void zelkWinDeathNoChainCaller() {
    zelkWinDeathNoChain(g_nowhere);
    std::printf("after\n");
}

extern "C" __attribute__((noinline)) int zelkWinDeathRecurse(int depth) {
    volatile char room[512];
    room[0] = static_cast<char>(depth);
    if (depth == -1) return 0;
    return zelkWinDeathRecurse(depth + 1) + room[0];
}

extern "C" __attribute__((noinline)) void zelkWinDeathAbort() {
    std::abort();
}

extern "C" __attribute__((noinline)) void zelkWinDeathThrow() {
    throw std::runtime_error("uncaught");
}

namespace zelktest {
namespace {

void enterRoutine() {
    int id = 0;
    for (int i = 0; i < 3; ++i) {
        id = traceEntryAPI(id, "winDeathRound", 1, 1, "death_win.cpp", 10);
        traceTextAPI(id, i, "round", 11);
        traceExitAPI(id, 0, 12);
    }
    traceEntryAPI(0, "winDeathRoutine", 1, 1, "death_win.cpp", 20);  // open at the death
}

// Two threads that record, then write through null at the same moment.
HANDLE g_go = nullptr;
LONG g_ready = 0;

DWORD WINAPI faultTogether(void*) {
    traceEntryAPI(0, "winDeathTogether", 1, 1, "death_win.cpp", 30);
    report("faulter", GetCurrentThreadId());
    InterlockedIncrement(&g_ready);
    WaitForSingleObject(g_go, INFINITE);
    zelkWinDeathCaller();
    return 0;
}

// A thread that never records: it has no slot of the thread table.
DWORD WINAPI faultUnrecorded(void*) {
    report("faulter", GetCurrentThreadId());
    zelkWinDeathCaller();
    return 0;
}

[[noreturn]] void twoThreadsFault() {
    g_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[2];
    for (HANDLE& thread : threads) thread = CreateThread(nullptr, 0, faultTogether, nullptr, 0, nullptr);
    while (InterlockedCompareExchange(&g_ready, 0, 0) < 2) Sleep(1);
    SetEvent(g_go);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    std::_Exit(98);
}

}  // namespace

bool runDeathWinCommand(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[1], "win-death") != 0) return false;
    const std::string how = argv[2];
    const char* dir = argv[3];
    std::snprintf(g_marker, sizeof g_marker, "%s\\marker", dir);
    zelk::platform::setClockHook(noteClock);
    report("thread", GetCurrentThreadId());
    report("writeNull", reinterpret_cast<uintptr_t>(&zelkWinDeathWriteNull));
    report("caller", reinterpret_cast<uintptr_t>(&zelkWinDeathCaller));
    report("recurse", reinterpret_cast<uintptr_t>(&zelkWinDeathRecurse));
    report("abortCaller", reinterpret_cast<uintptr_t>(&zelkWinDeathAbort));
    report("leanWriteNull", reinterpret_cast<uintptr_t>(&zelkWinDeathLeanWriteNull));
    report("leanCaller", reinterpret_cast<uintptr_t>(&zelkWinDeathLeanCaller));
    report("noChain", reinterpret_cast<uintptr_t>(&zelkWinDeathNoChain));
    report("noChainCaller", reinterpret_cast<uintptr_t>(&zelkWinDeathNoChainCaller));
    if (how == "null") {
        enterRoutine();
        zelkWinDeathCaller();
    } else if (how == "null-after-loads") {
        // One library loaded since the trace began, one loaded and let go.
        enterRoutine();
        if (LoadLibraryA("version.dll") == nullptr) std::_Exit(97);
        HMODULE gone = LoadLibraryA("winmm.dll");
        if (gone == nullptr || !FreeLibrary(gone)) std::_Exit(96);
        zelkWinDeathCaller();
    } else if (how == "null-lean") {
        enterRoutine();
        zelkWinDeathLeanCaller();
    } else if (how == "null-no-chain") {
        enterRoutine();
        zelkWinDeathNoChainCaller();
    } else if (how == "abort") {
        enterRoutine();
        zelkWinDeathAbort();
    } else if (how == "throw") {
        enterRoutine();
        zelkWinDeathThrow();
    } else if (how == "overflow") {
        enterRoutine();
        zelkWinDeathRecurse(0);
    } else if (how == "filter-before") {
        SetUnhandledExceptionFilter(markThenEnd);
        startLiveTrace(dir);
        enterRoutine();
        zelkWinDeathCaller();
    } else if (how == "filter-after") {
        enterRoutine();
        SetUnhandledExceptionFilter(markThenEnd);
        zelkWinDeathCaller();
    } else if (how == "continue-before") {
        SetUnhandledExceptionFilter(continueSoftware);
        startLiveTrace(dir);
        enterRoutine();
        RaiseException(kContinuableCode, 0, 0, nullptr);
        survived();
    } else if (how == "abort-before") {
        std::signal(SIGABRT, markAbort);
        startLiveTrace(dir);
        enterRoutine();
        zelkWinDeathAbort();
    } else if (how == "lock-held") {
        // The buffer lock stays held by the dying thread.
        enterRoutine();
        exsEnter(&zelk::TraceInternals::block(*zelk::g_state.trace)->bufferLock);
        zelkWinDeathCaller();
    } else if (how == "unrecorded-thread") {
        enterRoutine();
        HANDLE thread = CreateThread(nullptr, 0, faultUnrecorded, nullptr, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
    } else if (how == "two-threads") {
        enterRoutine();
        twoThreadsFault();
    } else if (how == "handled-first") {
        AddVectoredExceptionHandler(1, resumeElsewhere);
        enterRoutine();
        zelkWinDeathCaller();
    } else {
        return false;
    }
    std::printf("still alive\n");
    std::fflush(stdout);
    std::_Exit(99);
}
#else
bool runDeathWinCommand(int, char**) { return false; }
#endif

}  // namespace zelktest
