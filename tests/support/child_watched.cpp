// zelk_child's commands for the tests of `zelktrace watch` (see
// child_watched.h).
#include "child_watched.h"
#include "every_kind.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "trace/access.h"
#include "trace/trace.h"
#include "zelktrace.h"

namespace zelktest {
namespace {

// stress MS THREADS: THREADS threads make every kind of record, with a
// short pause each round, for MS milliseconds; the unload hook ends the trace.
void stress(int milliseconds, int threadCount) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([until, t] {
            int id = 0;
            for (int round = t; std::chrono::steady_clock::now() < until; ++round) {
                makeEveryKind(id, round, "watched", "watched.cpp");
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// flood MS THREADS: THREADS threads make every kind of record without a
// pause; after MS milliseconds the process ends at once, its trace not
// ended, wherever each thread is (in a record, in a buffer change).
[[noreturn]] void flood(int milliseconds, int threadCount) {
    for (int t = 0; t < threadCount; ++t) {
        std::thread([t] {
            int id = 0;
            for (int round = t;; ++round) makeEveryKind(id, round, "flooded", "flood.cpp");
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    std::fflush(stdout);
    std::_Exit(0);
}

// The end of a name at whose open the process dies (die-opening:).
std::string g_dieOpening;

FILE* dieOnOpening(const char* path, zelk::platform::FileMode mode) {
    const std::string name = path;
    if (name.size() >= g_dieOpening.size() &&
        name.compare(name.size() - g_dieOpening.size(), g_dieOpening.size(), g_dieOpening) == 0) {
        std::fflush(stdout);
        std::_Exit(0);
    }
    return zelk::platform::openRegularFile(path, mode);
}

// Waits for the test to create `path`.
void waitForFile(const std::string& path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
        if (FILE* file = std::fopen(path.c_str(), "rb")) {
            std::fclose(file);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void makeTexts(int count) {
    int id = 0;
    for (int i = 0; i < count; ++i) {
        id = traceEntryAPI(id, "scripted", 2, 1, "script.cpp", 20);
        traceTextAPI(id, i, "scripted text", 21);
        traceExitAPI(id, i, 22);
    }
}

// script DIR STEP...: rec:N (N rounds of Enter, Text, Exit), wait:NAME
// (until DIR/NAME exists), clear, restart (a new trace with binary files in
// DIR, buffers of 4096 bytes), die (ends at once, the trace not ended),
// die-opening:END (from then on, the process ends at once when it opens a
// file whose name ends so: ".3" dies as buffer 3 is about to be written,
// in the middle of a buffer change).
void script(int argc, char** argv) {
    const std::string dir = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string step = argv[i];
        if (step.rfind("rec:", 0) == 0) {
            makeTexts(std::atoi(step.c_str() + 4));
        } else if (step.rfind("wait:", 0) == 0) {
            waitForFile(dir + "/" + step.substr(5));
        } else if (step == "clear") {
            traceClearAPI();
        } else if (step == "restart") {
            if (CZelkTrace* trace = zelk::g_state.trace)
                trace->startTrace(dir.c_str(), 999, -1, -1, 0, 0, false, true, 0, 0, 4096);
        } else if (step == "die") {
            std::fflush(stdout);
            std::_Exit(0);
        } else if (step.rfind("die-opening:", 0) == 0) {
            g_dieOpening = step.substr(12);
            zelk::platform::setOpenHook(dieOnOpening);
        }
    }
}

}  // namespace

bool runWatchedCommand(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "stress" && argc > 3) {
        stress(std::atoi(argv[2]), std::atoi(argv[3]));
    } else if (command == "flood" && argc > 3) {
        flood(std::atoi(argv[2]), std::atoi(argv[3]));
    } else if (command == "script" && argc > 2) {
        script(argc, argv);
    } else {
        return false;
    }
    return true;
}

}  // namespace zelktest
