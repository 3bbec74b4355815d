// A client linked against the shared library the way applications link it
// (zelktrace.dll through its import library, or libzelktrace.so): only the
// platform's own load and unload notifications configure and end the trace.
// With "idle-thread" a second thread is still running when main returns; on
// Windows the end of the process stops it before the library hears of it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "zelktrace.h"

int main(int argc, char** argv) {
    int id = 0;
    for (int i = 0; i < 3; ++i) {
        id = traceEntryAPI(id, "clientRoutine", 2, 1, "client.cpp", 20);
        traceTextAPI(id, i, "client text", 21);
        traceExitAPI(id, i, 22);
    }
    // The exported flags, read as data through the import.
    std::printf("traceOn=%d traceMaxLevel=%d\n", traceOn, traceMaxLevel);
    {
        // The exported class: an object of its own holds no trace.
        CZelkTrace object;
        std::printf("object active=%d\n", object.isActive());
    }
    if (argc > 1 && std::strcmp(argv[1], "idle-thread") == 0) {
        std::thread([] {
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        }).detach();
    }
    return 0;
}
