// A client of zelktrace.dll, linked as applications link it, that dies:
// the library's handlers come from its load in the DLL, before the
// program's C runtime sets up its own. Built unoptimised with frame
// pointers, so that the function it dies in keeps its frame.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "windows_headers.h"
#include "zelktrace.h"

extern "C" __attribute__((noinline)) void zelkDllDeathWriteNull() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

extern "C" __attribute__((noinline)) void zelkDllDeathCaller(bool abortInstead) {
    if (abortInstead) std::abort();
    zelkDllDeathWriteNull();
}

int main(int argc, char** argv) {
    const bool abortInstead = argc > 1 && std::strcmp(argv[1], "abort") == 0;
    std::printf("thread=%lu\n", static_cast<unsigned long>(GetCurrentThreadId()));
    std::printf("writeNull=%lu\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&zelkDllDeathWriteNull)));
    std::printf("caller=%lu\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&zelkDllDeathCaller)));
    std::fflush(stdout);
    int id = 0;
    for (int i = 0; i < 3; ++i) {
        id = traceEntryAPI(id, "dllDeathRound", 1, 1, "dll_death.cpp", 10);
        traceExitAPI(id, 0, 11);
    }
    traceEntryAPI(0, "dllDeathRoutine", 1, 1, "dll_death.cpp", 20);
    zelkDllDeathCaller(abortInstead);
    std::printf("still alive\n");
    return 99;
}
