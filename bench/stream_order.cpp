// Per-thread streams with and without a total order by record number: the
// Enter/Exit pair recorded by 1 to 8 threads at once into per-thread
// streams as they are (a fine time per record, no shared write), and with
// one shared atomic add per record beside it, the cost a process-wide
// record counter would add. The single buffer is measured beside them.
// Linked against the static library, so that it can switch the process's
// settings between cases.
//
//   zelk_bench_stream_order [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "scratch.h"
#include "trace/settings.h"
#include "zelktrace.h"

namespace {

using zelkbench::Scratch;
using zelkbench::processTrace;

enum class Mode { SingleBuffer, Streams, StreamsWithSharedCounter };

alignas(64) std::atomic<uint64_t> g_recordNumber{0};

// Started by thread 0 before the threads record, ended by it after.
Scratch* g_scratch = nullptr;
int g_routine = 0;

void startTrace(Mode mode) {
    zelk::TraceSettings settings = zelk::traceSettings();
    settings.perThreadStreams = mode != Mode::SingleBuffer;
    settings.skipEndDump = true;
    settings.keepBuffers = 2;  // the directory stays small however long the run
    zelk::configureTraceSettings(settings);
    g_scratch = new Scratch("streams");
    processTrace().startTrace(g_scratch->dir.c_str(), 999, -1, -1, 0, 0, false, true, 0, 0, 1 << 20);
    g_routine = traceEntryAPI(0, "benchRoutine", 2, 1, "bench/stream_order.cpp", __LINE__);
    traceExitAPI(g_routine, 0, __LINE__);
}

void endTrace() {
    processTrace().endTrace();
    delete g_scratch;
    g_scratch = nullptr;
}

void pairs(benchmark::State& state, Mode mode) {
    if (state.thread_index() == 0) startTrace(mode);
    const bool counted = mode == Mode::StreamsWithSharedCounter;
    for (auto _ : state) {
        const int entered = traceEntryAPI(g_routine, "benchRoutine", 2, 1, "bench/stream_order.cpp", 60);
        if (counted) g_recordNumber.fetch_add(1, std::memory_order_relaxed);
        traceExitAPI(entered, 0, 61);
        if (counted) g_recordNumber.fetch_add(1, std::memory_order_relaxed);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    if (state.thread_index() == 0) endTrace();
}

void BM_SingleBuffer(benchmark::State& state) { pairs(state, Mode::SingleBuffer); }
void BM_Streams(benchmark::State& state) { pairs(state, Mode::Streams); }
void BM_StreamsWithSharedCounter(benchmark::State& state) { pairs(state, Mode::StreamsWithSharedCounter); }

BENCHMARK(BM_SingleBuffer)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Streams)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_StreamsWithSharedCounter)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
