// zelk_child's commands around the live file: report whether the trace
// block is file-backed, fill the disk under a running trace, and die in the
// ways a traced program dies, with the records made before the death known.
#include "child_crash.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "windows_headers.h"
#else
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "trace/access.h"
#include "trace/block.h"
#include "trace/paths.h"
#include "trace/trace.h"
#include "zelktrace.h"

namespace zelktest {
namespace {

STraceHeader* processBlock() {
    CZelkTrace* trace = zelk::g_state.trace;
    return trace != nullptr ? zelk::TraceInternals::block(*trace) : nullptr;
}

void printLive() {
    std::printf("live=%d\n", zelk::liveHeaderOf(processBlock()) != nullptr ? 1 : 0);
    std::fflush(stdout);
}

// Twin runs compare record for record: every record gets the same time.
uint32_t fixedClock() { return 7; }

// Enter, Text and Exit per round, as the plain "records" command makes them.
void makeRounds(int count) {
    int id = 0;
    for (int i = 0; i < count; ++i) {
        id = traceEntryAPI(id, "crashRoutine", 1, 1, "crash.cpp", 10);
        traceTextAPI(id, i, "crash text", 11);
        traceExitAPI(id, i, 12);
    }
}

// Writes a file in the output directory until the disk is full.
void fillDisk() {
    const std::string path = std::string(zelk::outputDirectory()) + "/filler";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    std::vector<char> chunk(4096, 'f');
    while (std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size() && std::fflush(file) == 0) {
    }
    std::fclose(file);
}

#ifndef _WIN32
// Another process sends SIGKILL once this one has made its records, while it
// waits in a read that never returns.
[[noreturn]] void killedFromOutside() {
    int ready[2];
    if (pipe(ready) != 0) std::_Exit(90);
    const pid_t traced = getpid();
    if (fork() == 0) {
        char byte;
        if (read(ready[0], &byte, 1) == 1) kill(traced, SIGKILL);
        std::_Exit(0);
    }
    const char byte = 'k';
    if (write(ready[1], &byte, 1) != 1) std::_Exit(91);
    for (;;) pause();
}
#else
LONG WINAPI endWithoutDebugger(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }
#endif

[[noreturn]] void die(const std::string& how) {
    std::fflush(stdout);
    if (how == "segv") {
#ifdef _WIN32
        // A real access violation, ending the process without a debugger
        // or an error box.
        SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
        SetUnhandledExceptionFilter(endWithoutDebugger);
        volatile int* nowhere = nullptr;
        *nowhere = 1;
#else
        std::signal(SIGSEGV, SIG_DFL);  // a sanitizer's handler would turn it into an abort
        std::raise(SIGSEGV);
#endif
    } else if (how == "abort") {
        std::abort();
#ifdef _WIN32
    } else if (how == "terminate") {
        TerminateProcess(GetCurrentProcess(), 9);
#else
    } else if (how == "kill9") {
        killedFromOutside();
#endif
    }
    std::_Exit(3);  // "exit": leaves without the unload hook, so the trace never ends
}

#ifndef _WIN32
// The child of a fork no longer maps its parent's live block.
void forkLive() {
    makeRounds(2);
    printLive();
    void* block = processBlock();
    const pid_t pid = fork();
    if (pid == 0) {
        makeRounds(5);
        const long page = sysconf(_SC_PAGESIZE);
        void* pageStart = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(block) &
                                                  ~static_cast<uintptr_t>(page - 1));
        // msync fails with ENOMEM on memory that is not mapped.
        std::printf("child mapped=%d\n", msync(pageStart, 1, MS_ASYNC) == 0 ? 1 : 0);
        std::fflush(stdout);
        std::_Exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    makeRounds(1);
}
#endif

// Threads that record numbered texts without pause; the process dies once
// each has made some records, in the middle of their recording.
void dieWhileThreadsRecord(const std::string& how, int threadCount) {
    std::vector<std::atomic<int>> made(static_cast<size_t>(threadCount));
    for (auto& count : made) count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([t, &made] {
            const std::string routine = "thread" + std::to_string(t);
            int id = traceEntryAPI(0, routine.c_str(), 1, 1, "threads.cpp", 1);
            for (int i = 0;; ++i) {
                const std::string text = std::to_string(t) + ":" + std::to_string(i);
                traceTextAPI(id, i, text.c_str(), 2);
                made[static_cast<size_t>(t)].store(i + 1, std::memory_order_release);
            }
        });
    }
    for (auto& count : made) {
        while (count.load(std::memory_order_acquire) < 300) std::this_thread::yield();
    }
    die(how);
}

}  // namespace

bool runCrashCommand(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    const int count = argc > 2 ? std::atoi(argv[2]) : 1;
    if (command == "live") {
        printLive();
        makeRounds(count);
    } else if (command == "fill") {
        printLive();
        fillDisk();
        makeRounds(count);
        std::printf("survived\n");
    } else if (command == "twin") {
        zelk::platform::setClockHook(fixedClock);
        makeRounds(count);
    } else if (command == "crash" && argc > 3) {
        zelk::platform::setClockHook(fixedClock);
        makeRounds(count);
        die(argv[3]);
    } else if (command == "crash-threads" && argc > 3) {
        zelk::platform::setClockHook(fixedClock);
        dieWhileThreadsRecord(argv[3], count);
#ifndef _WIN32
    } else if (command == "fork-live") {
        forkLive();
#endif
    } else {
        return false;
    }
    return true;
}

}  // namespace zelktest
