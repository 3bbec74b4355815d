// What a call of an instrumented function costs with the functions library
// linked: traced (an Enter and an Exit record), left out by the settings
// (FNN: one probe of the address map at entry and at exit, no record),
// beyond the depth limit (FND: a thread-local counter in and out) and not
// instrumented at all.
//
//   ZELKQUARNTRACE=AFT,NFM,PTH=<dir>,FNN=zelkbench::excluded*,FND=1
//   zelk_bench_functions [Google Benchmark flags]   (bench/run starts it)
#include <benchmark/benchmark.h>

#include "function_calls.h"
#include "zelktrace.h"

namespace {

// Calls inside one timed iteration, and traced iterations: each traced
// call makes two records, whose buffer files stay on disk until the end.
constexpr int kBatch = 1000;
constexpr benchmark::IterationCount kTracedIterations = 500;

bool checkRecording(benchmark::State& state) {
    if (traceGetTraceOn() != 0) return true;
    state.SkipWithError("no trace is recording: start it with ZELKQUARNTRACE=AFT,... (bench/run does)");
    return false;
}

template <int (*Function)(int)>
void callEach(benchmark::State& state) {
    if (!checkRecording(state)) return;
    int sum = 0;
    for (auto _ : state)
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(sum += Function(i));
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void functionTraced(benchmark::State& state) { callEach<zelkbench::traced>(state); }
void functionExcluded(benchmark::State& state) { callEach<zelkbench::excludedBySettings>(state); }
void functionNotInstrumented(benchmark::State& state) { callEach<zelkbench::notInstrumented>(state); }

void functionBelowDepthLimit(benchmark::State& state) {
    if (!checkRecording(state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(zelkbench::callBelowDepthLimit(kBatch));
    state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(functionTraced)->Iterations(kTracedIterations);
BENCHMARK(functionExcluded);
BENCHMARK(functionBelowDepthLimit);
BENCHMARK(functionNotInstrumented);
BENCHMARK_MAIN();
