// zelk_child's commands for per-thread streams.
//
//   streams <threads> <rounds> end|die|clear
//     Each thread records <rounds> rounds of Enter, Text "t<thread>.<round>"
//     (probe = round) and Exit (rc = round), all threads starting together.
//     end: the unload hook ends the trace; die: _Exit once every thread has
//     returned from its last call; clear: after the rounds the trace is
//     cleared and every thread records its rounds again with texts
//     "c<thread>.<round>", then the unload hook ends the trace.
//     Prints "made=<records>" (of the last phase) before the end.
//   handoff <rounds>
//     Two threads take turns: thread 0 records Text "a<i>" and hands over,
//     thread 1, once handed the turn, records "b<i>" and hands back.
#include "child_streams.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zelktrace.h"

namespace zelktest {
namespace {

void recordRounds(int thread, int rounds, char prefix) {
    int id = 0;
    for (int i = 0; i < rounds; ++i) {
        id = traceEntryAPI(id, "streamRoutine", 1, 1, "streams.cpp", 10);
        const std::string text = std::string(1, prefix) + std::to_string(thread) + "." + std::to_string(i);
        traceTextAPI(id, i, text.c_str(), 11);
        traceExitAPI(id, i, 12);
    }
}

// Every thread records its rounds; they start together so that their
// records interleave.
void recordInThreads(int threads, int rounds, char prefix) {
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&ready, threads, rounds, prefix, t] {
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            recordRounds(t, rounds, prefix);
        });
    }
    for (std::thread& worker : workers) worker.join();
}

int runThreads(int argc, char** argv) {
    if (argc < 5) return 2;
    const int threads = std::atoi(argv[2]);
    const int rounds = std::atoi(argv[3]);
    const std::string how = argv[4];
    recordInThreads(threads, rounds, 't');
    if (how == "clear") {
        traceClearAPI();
        recordInThreads(threads, rounds, 'c');
    }
    std::printf("made=%d traceOn=%d\n", 3 * threads * rounds, traceGetTraceOn());
    std::fflush(stdout);
    if (how == "die") std::_Exit(0);
    return 0;
}

int runHandOff(int argc, char** argv) {
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 100;
    std::atomic<int> turn{0};  // 2i: thread 0's turn of round i, 2i+1: thread 1's
    auto player = [&turn, rounds](int self, char name) {
        int id = 0;
        id = traceEntryAPI(id, "handOff", 1, 1, "streams.cpp", 20);
        for (int i = 0; i < rounds; ++i) {
            while (turn.load(std::memory_order_acquire) != 2 * i + self) std::this_thread::yield();
            const std::string text = std::string(1, name) + std::to_string(i);
            traceTextAPI(id, i, text.c_str(), 21);
            turn.store(2 * i + self + 1, std::memory_order_release);
        }
        traceExitAPI(id, 0, 22);
    };
    std::thread first(player, 0, 'a');
    std::thread second(player, 1, 'b');
    first.join();
    second.join();
    std::printf("handed=%d\n", 2 * rounds);
    return 0;
}

}  // namespace

bool runStreamsCommand(int argc, char** argv, int* exitCode) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "streams") {
        *exitCode = runThreads(argc, argv);
    } else if (command == "handoff") {
        *exitCode = runHandOff(argc, argv);
    } else {
        return false;
    }
    return true;
}

}  // namespace zelktest
