// The trace block in the live file against the block in heap memory, in one
// run of one process: the Enter/Exit pair recorded into each, and the time
// to start a trace with each (the live file is made, reserved on disk and
// mapped at the start). Linked against the static library, so that it can
// install a trace object as the process trace and start it again at will;
// a file at the live file's name whose lock is held makes the block heap
// memory.
//
//   zelk_bench_block [Google Benchmark flags]   (bench/run starts it)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "scratch.h"
#include "zelktrace.h"

namespace {

enum class Block { FileBacked, Heap };

using zelkbench::HeldLiveName;
using zelkbench::Scratch;
using zelkbench::processTrace;
using zelkbench::tracesIntoLiveFile;

// The process trace, started afresh in `dir` with the block asked for; false
// when it did not get that block.
bool startProcessTrace(CZelkTrace& trace, const Scratch& scratch, Block block) {
    std::remove(scratch.liveFile().c_str());
    if (block == Block::Heap) {
        const HeldLiveName held(scratch);
        trace.startTrace(scratch.dir.c_str(), 999, -1, -1, 0, 0, false, true, 0, 0, 0);
    } else {
        trace.startTrace(scratch.dir.c_str(), 999, -1, -1, 0, 0, false, true, 0, 0, 0);
    }
    return tracesIntoLiveFile(scratch) == (block == Block::FileBacked);
}


void pair(benchmark::State& state, Block block) {
    Scratch scratch("block");
    CZelkTrace& trace = processTrace();
    if (!startProcessTrace(trace, scratch, block)) {
        state.SkipWithError("the trace did not get the block asked for");
        return;
    }
    const int id = traceEntryAPI(0, "benchRoutine", 2, 1, "bench/live_block.cpp", __LINE__);
    for (auto _ : state) {
        const int entered = traceEntryAPI(id, "benchRoutine", 2, 1, "bench/live_block.cpp", 40);
        traceExitAPI(entered, 0, 41);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    trace.endTrace();
}

void start(benchmark::State& state, Block block) {
    Scratch scratch("block");
    CZelkTrace& trace = processTrace();
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(scratch.liveFile().c_str());
        std::optional<HeldLiveName> held;
        if (block == Block::Heap) held.emplace(scratch);
        state.ResumeTiming();
        trace.startTrace(scratch.dir.c_str(), 999, -1, -1, 0, 0, false, true, 0, 0, 0);
        state.PauseTiming();
        held.reset();
        const bool fileBacked = tracesIntoLiveFile(scratch);
        trace.endTrace();
        state.ResumeTiming();
        if (fileBacked != (block == Block::FileBacked)) {
            state.SkipWithError("the trace did not get the block asked for");
            break;
        }
    }
}

// Heap and file-backed alternate, so that a drift of the machine's speed
// during the run weighs on both alike.
BENCHMARK_CAPTURE(pair, heap, Block::Heap);
BENCHMARK_CAPTURE(pair, fileBacked, Block::FileBacked);
// A fixed count: each start is followed, untimed, by an end that writes
// the trace's files, which would make a timed search for a count long.
BENCHMARK_CAPTURE(start, heap, Block::Heap)->Iterations(300);
BENCHMARK_CAPTURE(start, fileBacked, Block::FileBacked)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
