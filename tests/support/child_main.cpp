// A small client started by the tests with ZELKQUARNTRACE set: it reports
// what the configuration step made of the variable, or makes records and
// leaves the end of the trace to the unload hook.
#include <cstdio>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "trace/access.h"
#include "trace/trace.h"
#include "zelktrace.h"

namespace {

void printConfig() {
    CZelkTrace* trace = zelk::g_state.trace;
    std::printf("object=%d traceOn=%d traceMaxLevel=%d\n", trace != nullptr, traceOn, traceMaxLevel);
    if (trace == nullptr) return;
    STraceHeader* h = ZelkTraceAccess::block(*trace);
    std::printf("block=%d binary=%d\n", h != nullptr, ZelkTraceAccess::binaryEnabled(*trace) ? 1 : 0);
    if (h == nullptr) return;
    std::printf("active=%d maxLevel=%d componentMask=%08X typeMask=%08X errorThreshold=%d "
                "assertThreshold=%d logEnabled=%d routineCapacity=%d tokenAreaSize=%d "
                "bufferSize=%d traceSize=%d\n",
                h->active, h->maxLevel, h->componentMask, h->typeMask, h->errorThreshold,
                h->assertThreshold, h->logEnabled, h->routineCapacity, h->tokenAreaSize,
                h->bufferSize, h->traceSize);
    std::printf("dir=%s\n", zelk::g_state.outputDirectory ? zelk::g_state.outputDirectory : "(none)");
    std::printf("log=%s\n", zelk::g_state.logPath ? zelk::g_state.logPath : "(none)");
}

void makeRecords(int count) {
    int id = 0;
    for (int i = 0; i < count; ++i) {
        id = traceEntryAPI(id, "childRoutine", 1, 1, "child.cpp", 10);
        traceTextAPI(id, i, "child text", 11);
        traceExitAPI(id, i, 12);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "config";
    if (command == "config") {
        printConfig();
    } else if (command == "records") {
        makeRecords(argc > 2 ? std::atoi(argv[2]) : 1);
        std::printf("traceOn=%d\n", traceGetTraceOn());
    } else if (command == "start") {
        // traceStartAPI after load, then records; the unload hook ends it.
        traceStartAPI(argc > 2 ? argv[2] : nullptr, 999, -1, -1, 0, 0, true);
        printConfig();
        makeRecords(1);
#ifndef _WIN32
    } else if (command == "install") {
        // The install path of a fresh process, then again after the registry
        // file named by ZELKREGISTRY is switched to argv[2].
        char path[1024];
        int length = tamGetZelkPath(path, sizeof path);
        std::printf("install=%d:%s\n", length, length < 1024 ? path : "");
        if (argc > 2) setenv("ZELKREGISTRY", argv[2], 1);
        length = tamGetZelkPath(path, sizeof path);
        std::printf("install=%d:%s", length, length < 1024 ? path : "");
        length = tamGetZelkPath8(path, sizeof path - 1);
        std::printf(" direct=%d:%s\n", length, path);
    } else if (command == "fork") {
        makeRecords(2);
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            // The inherited trace is off in the child and never written.
            makeRecords(5);
            std::printf("child traceOn=%d block=%d\n", traceGetTraceOn(),
                        ZelkTraceAccess::block(*zelk::g_state.trace) != nullptr);
            std::fflush(stdout);
            std::exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        makeRecords(1);
        std::printf("parent traceOn=%d\n", traceGetTraceOn());
#endif
    } else {
        std::fprintf(stderr, "unknown command %s\n", command.c_str());
        return 2;
    }
    return 0;
}
