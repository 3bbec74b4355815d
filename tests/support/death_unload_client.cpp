// Loads the shared library with a live file, records from a thread, unloads
// the library while that thread still runs, lets the thread end, and then
// dies of abort(): after the unload nothing of the library may be left in
// the signals' dispositions or run at a thread's end.
//   zelk_death_unload_client LIBRARY
#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using EntryFunction = int (*)(int, const char*, int, int, const char*, int);
using ExitFunction = void (*)(int, int, int);

// What the signal does now (a sanitizer has a handler of its own).
void* dispositionOf(int signo) {
    struct sigaction now {};
    sigaction(signo, nullptr, &now);
    return (now.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(now.sa_sigaction)
                                           : reinterpret_cast<void*>(now.sa_handler);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* const segv = dispositionOf(SIGSEGV);
    void* const abrt = dispositionOf(SIGABRT);
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    const auto entry = reinterpret_cast<EntryFunction>(dlsym(library, "traceEntryAPI"));
    const auto leave = reinterpret_cast<ExitFunction>(dlsym(library, "traceExitAPI"));
    if (entry == nullptr || leave == nullptr) return 2;
    std::printf("loaded handled=%d\n", dispositionOf(SIGSEGV) != segv ? 1 : 0);
    std::atomic<int> step{0};
    std::thread recorder([&] {
        const int id = entry(0, "beforeTheUnload", 1, 1, "death_unload_client.cpp", 40);
        leave(id, 0, 41);
        step = 1;
        while (step.load() != 2) {
        }
    });
    while (step.load() != 1) {
    }
    if (dlclose(library) != 0) return 3;
    const bool gone = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == nullptr;
    step = 2;
    recorder.join();  // its end runs nothing of the library
    std::printf("unloaded=%d as before=%d,%d\n", gone ? 1 : 0, dispositionOf(SIGSEGV) == segv ? 1 : 0,
                dispositionOf(SIGABRT) == abrt ? 1 : 0);
    std::fflush(stdout);
    std::abort();
}
