// zelk_child's deaths by fatal faults: each records first, so that the
// faulting thread has a slot of the thread table, then dies (or survives)
// the way the case names. With the trace at load (ZELKQUARNTRACE with AFT)
// the library's handlers are in place before the program's own; with a
// trace object alone (MLV=5) the program sets up its handler first and
// starts the trace after it. Without the variable nothing traces: the
// same case then shows how the program dies without the library.
#include "child_death.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "trace/access.h"
#include "trace/trace.h"
#include "zelktrace.h"
#endif

namespace zelktest {

#ifndef _WIN32
namespace {

void say(const char* text) {
    const size_t length = std::strlen(text);
    if (write(1, text, length) != static_cast<ssize_t>(length)) std::_Exit(95);
}

void sayNumber(const char* name, unsigned long long value) {
    char text[64];
    std::snprintf(text, sizeof text, "%s=%llu\n", name, value);
    say(text);
}

unsigned long long threadId() { return static_cast<unsigned long long>(syscall(SYS_gettid)); }

void makeRounds(int count) {
    int id = 0;
    for (int i = 0; i < count; ++i) {
        id = traceEntryAPI(id, "deathRoutine", 1, 1, "death.cpp", 10);
        traceTextAPI(id, i, "before the death", 11);
        traceExitAPI(id, i, 12);
    }
}

// Starts a trace with a live file in dir, when the process has a trace
// object that is not yet tracing.
void startLiveTrace(const char* dir) {
    CZelkTrace* trace = zelk::g_state.trace;
    if (trace != nullptr && zelk::TraceInternals::block(*trace) == nullptr)
        trace->startTrace(dir, 999, -1, -1, 0, 0, false, true, 0, 0, 0);
}

// The library to die in, loaded now: the note's modules are taken at the
// death, after this load.
void* deathLibrary() {
    static void* library = dlopen(ZELK_DEATH_LIB_PATH, RTLD_NOW);
    if (library == nullptr) {
        say("no death library\n");
        std::_Exit(94);
    }
    return library;
}

[[noreturn]] void writeNullInLibrary() {
    auto writeNull = reinterpret_cast<void (*)(int)>(dlsym(deathLibrary(), "zelk_death_write_null"));
    writeNull(1);
    std::_Exit(93);
}

[[noreturn]] void overflowInLibrary() {
    auto recurse = reinterpret_cast<int (*)(int)>(dlsym(deathLibrary(), "zelk_death_recurse"));
    std::_Exit(recurse(0));
}

// A file mapped beyond its end: the first touch is SIGBUS, BUS_ADRERR.
[[noreturn]] void touchPastTheEnd(const char* dir) {
    const std::string path = std::string(dir) + "/bus.bin";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    void* page = fd < 0 ? MAP_FAILED : mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) std::_Exit(92);
    sayNumber("address", reinterpret_cast<uintptr_t>(page));
    *static_cast<volatile char*>(page) = 1;
    std::_Exit(93);
}

// Not checked by UBSan, which would report the division instead of
// letting it fault.
[[noreturn]] __attribute__((no_sanitize("integer-divide-by-zero"))) void divideByZero() {
    volatile int zero = 0;
    volatile int quotient = 7 / zero;
    std::_Exit(quotient);
}

[[noreturn]] __attribute__((noinline)) void throwUncaught() {
    throw std::runtime_error("uncaught");
}

// ---- The program's own handlers --------------------------------------------------

// A crash handler as programs have them: says what it was given, then lets
// the fault come again under the default action.
void reportThenDefault(int signo, siginfo_t* info, void* context) {
    char text[96];
    std::snprintf(text, sizeof text, "handler signal=%d code=%d address=%llu context=%d\n", signo, info->si_code,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info->si_addr)),
                  context != nullptr ? 1 : 0);
    say(text);
    signal(signo, SIG_DFL);
}

// A plain handler, reset to the default action by SA_RESETHAND as it runs.
void reportOnce(int signo) {
    char text[32];
    std::snprintf(text, sizeof text, "handler signal=%d\n", signo);
    say(text);
}

sigjmp_buf g_escape;
void escape(int) { siglongjmp(g_escape, 1); }

// A fault on a page kept inaccessible until the handler opens it.
volatile char* g_closedPage = nullptr;
void openThePage(int, siginfo_t* info, void*) {
    if (info->si_addr == g_closedPage) mprotect(const_cast<char*>(g_closedPage), 4096, PROT_READ | PROT_WRITE);
    say("handler opened the page\n");
}

void install(int signo, void (*action)(int, siginfo_t*, void*)) {
    struct sigaction a {};
    a.sa_sigaction = action;
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_SIGINFO;
    sigaction(signo, &a, nullptr);
}

void installPlain(int signo, void (*handler)(int), int flags) {
    struct sigaction a {};
    a.sa_handler = handler;
    sigemptyset(&a.sa_mask);
    a.sa_flags = flags;
    sigaction(signo, &a, nullptr);
}

// Leaves at once: the trace never ends, its live file stays for the test.
[[noreturn]] void survived() {
    say("survived\n");
    std::_Exit(0);
}

// ---- Threads ----------------------------------------------------------------------

// Two recording threads that fault together: one note, one death.
[[noreturn]] void twoThreadsFault() {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto body = [&] {
        makeRounds(2);
        sayNumber("thread", threadId());
        ready.fetch_add(1);
        while (!go.load()) {
        }
        writeNullInLibrary();
    };
    deathLibrary();
    std::thread first(body), second(body);
    while (ready.load() < 2) {
    }
    go.store(true);
    first.join();
    second.join();
    std::_Exit(93);
}

[[noreturn]] void overflowOnThread() {
    deathLibrary();
    std::thread recorder([] {
        makeRounds(2);
        sayNumber("thread", threadId());
        overflowInLibrary();
    });
    recorder.join();
    std::_Exit(93);
}

// A recording thread with an alternate signal stack of its own, which it
// keeps, overflows its stack.
[[noreturn]] void overflowWithOwnAltStack() {
    deathLibrary();
    std::thread recorder([] {
        static char own[128 * 1024];
        stack_t mine{};
        mine.ss_sp = own;
        mine.ss_size = sizeof own;
        sigaltstack(&mine, nullptr);
        makeRounds(2);
        stack_t now{};
        sigaltstack(nullptr, &now);
        say(now.ss_sp == own ? "own stack kept\n" : "own stack replaced\n");
        sayNumber("thread", threadId());
        overflowInLibrary();
    });
    recorder.join();
    std::_Exit(93);
}

// A thread that never records overflows its stack: no handler can run on
// it.
[[noreturn]] void overflowUnrecorded() {
    deathLibrary();
    std::thread silent([] {
        sayNumber("thread", threadId());
        overflowInLibrary();
    });
    silent.join();
    std::_Exit(93);
}

// The faulting thread holds the buffer lock.
[[noreturn]] void faultHoldingTheBufferLock() {
    CZelkTrace* trace = zelk::g_state.trace;
    STraceHeader* h = trace != nullptr ? zelk::TraceInternals::block(*trace) : nullptr;
    if (h != nullptr) exsEnter(&h->bufferLock);
    writeNullInLibrary();
}

// The child of a fork faults, with a trace of its own when `own` (in the
// same directory), else with none; the parent reports the child's status
// and leaves without ending its trace.
[[noreturn]] void forkedChildFaults(const char* dir, bool own) {
    deathLibrary();
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        if (own) startLiveTrace(dir);
        makeRounds(2);
        writeNullInLibrary();
    }
    int status = 0;
    waitpid(child, &status, 0);
    sayNumber("child", static_cast<unsigned long long>(child));
    sayNumber("childStatus", static_cast<unsigned long long>(status));
    std::_Exit(0);
}

}  // namespace

bool runDeathCommand(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[1], "death") != 0) return false;
    const std::string how = argv[2];
    const char* dir = argv[3];
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    sayNumber("pid", static_cast<unsigned long long>(getpid()));
    sayNumber("thread", threadId());
    // A trace at load records here; one started below records from there.
    makeRounds(3);
    if (how == "null") {
        writeNullInLibrary();
    } else if (how == "bus") {
        touchPastTheEnd(dir);
    } else if (how == "fpe") {
        divideByZero();
    } else if (how == "ill") {
        __builtin_trap();
    } else if (how == "throw") {
        throwUncaught();
    } else if (how == "overflow") {
        deathLibrary();
        overflowInLibrary();
    } else if (how == "overflow-thread") {
        overflowOnThread();
    } else if (how == "overflow-own-stack") {
        overflowWithOwnAltStack();
    } else if (how == "overflow-unrecorded") {
        overflowUnrecorded();
    } else if (how == "trap-after-unload") {
        // Loaded and unloaded again before the death: not among its modules.
        void* library = dlopen(ZELK_DEATH_LIB_PATH, RTLD_NOW);
        if (library == nullptr || dlclose(library) != 0) std::_Exit(92);
        say(dlopen(ZELK_DEATH_LIB_PATH, RTLD_NOW | RTLD_NOLOAD) == nullptr ? "unloaded=1\n" : "unloaded=0\n");
        __builtin_trap();
    } else if (how == "call-null") {
        void (*volatile nowhere)() = nullptr;
        nowhere();
        std::_Exit(93);
    } else if (how == "fault-while-ignored") {
        // The kernel ends a process whose fault it cannot deliver.
        signal(SIGSEGV, SIG_IGN);
        startLiveTrace(dir);
        makeRounds(3);
        writeNullInLibrary();
#if defined(__x86_64__) || defined(__i386__)
    } else if (how == "breakpoint") {
        __asm__ volatile("int3");
        std::_Exit(93);
#endif
    } else if (how == "handler-before") {
        install(SIGSEGV, reportThenDefault);
        startLiveTrace(dir);
        makeRounds(3);
        writeNullInLibrary();
    } else if (how == "plain-handler-before") {
        installPlain(SIGSEGV, reportOnce, SA_RESETHAND);
        startLiveTrace(dir);
        makeRounds(3);
        writeNullInLibrary();
    } else if (how == "handler-back-after-the-end") {
        install(SIGSEGV, reportThenDefault);
        startLiveTrace(dir);
        makeRounds(3);
        if (CZelkTrace* trace = zelk::g_state.trace) trace->endTrace();
        struct sigaction now {};
        sigaction(SIGSEGV, nullptr, &now);
        say(now.sa_sigaction == reportThenDefault ? "handler back=1\n" : "handler back=0\n");
        writeNullInLibrary();
    } else if (how == "handler-after") {
        install(SIGSEGV, reportThenDefault);
        writeNullInLibrary();
    } else if (how == "survive-return") {
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) std::_Exit(92);
        g_closedPage = static_cast<volatile char*>(page);
        install(SIGSEGV, openThePage);
        startLiveTrace(dir);
        makeRounds(3);
        *g_closedPage = 1;
        survived();
    } else if (how == "survive-longjmp") {
        installPlain(SIGSEGV, escape, 0);
        startLiveTrace(dir);
        makeRounds(3);
        if (sigsetjmp(g_escape, 1) == 0) writeNullInLibrary();
        survived();
    } else if (how == "ignored-sent") {
        signal(SIGTRAP, SIG_IGN);
        startLiveTrace(dir);
        makeRounds(3);
        raise(SIGTRAP);
        survived();
    } else if (how == "two-threads") {
        twoThreadsFault();
    } else if (how == "locked") {
        faultHoldingTheBufferLock();
    } else if (how == "fork-untraced") {
        forkedChildFaults(dir, false);
    } else if (how == "fork-own") {
        forkedChildFaults(dir, true);
    } else {
        return false;
    }
    return true;
}
#else
bool runDeathCommand(int, char**) { return false; }
#endif

}  // namespace zelktest
