// Cases on the library's exported entry points, called as a client calls
// them, in the process configuration each case needs.
#include <string>

#include "bench.h"
#include "zelktrace.h"

namespace zelkbench {
namespace {

constexpr const char* kRoutine = "benchRoutine";
constexpr const char* kFile = "bench/library_cases.cpp";
constexpr int kComponent = 2;  // Editor
constexpr int kLevel = 1;
constexpr int kRejectedLevel = 1000;  // above the default maxLevel 999

// Per-thread pair iterations of the thread series. Each case is one run of
// fresh threads, and the thread table has 24 slots that are never given back:
// with Google Benchmark's iteration search every run would bring new threads,
// and after a few runs they would all share the last slot, which no
// long-lived client thread does.
constexpr benchmark::IterationCount kPairsPerThread = 1000000;

// The id of the benchmark routine, registered once per process (0 when the
// process has no trace).
int routineId() {
    static const int id = [] {
        const int registered = traceEntryAPI(0, kRoutine, kComponent, kLevel, kFile, __LINE__);
        traceExitAPI(registered, 0, __LINE__);
        return registered;
    }();
    return id;
}

bool checkRecording(benchmark::State& state) {
    if (traceGetTraceOn() != 0 && routineId() != 0) return true;
    state.SkipWithError("no trace is recording: ZELKQUARNTRACE was not set for this configuration");
    return false;
}

// ---- Tracing off ---------------------------------------------------------------

void offFlagRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(traceGetTraceOn());
    state.SetItemsProcessed(state.iterations());
}

void offEntry(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(traceEntryAPI(7, kRoutine, kComponent, kLevel, kFile, 10));
    state.SetItemsProcessed(state.iterations());
}

void offExit(benchmark::State& state) {
    for (auto _ : state) traceExitAPI(7, 0, 11);
    state.SetItemsProcessed(state.iterations());
}

void offText(benchmark::State& state) {
    for (auto _ : state) traceTextAPI(7, 1, "tracing is off", 12);
    state.SetItemsProcessed(state.iterations());
}

// ---- Filters -----------------------------------------------------------------

void levelRejected(benchmark::State& state) {
    if (!checkRecording(state)) return;
    for (auto _ : state)
        benchmark::DoNotOptimize(traceEntryAPI(0, kRoutine, kComponent, kRejectedLevel, kFile, 20));
    state.SetItemsProcessed(state.iterations());
}

void errorCase(benchmark::State& state) {
    if (!checkRecording(state)) return;
    if (state.thread_index() == 0) removeTraceOutput();
    const int id = routineId();
    for (auto _ : state) traceErrorAPI(id, 3, "cannot open the connection: 32b", -1, 30);
    state.SetItemsProcessed(state.iterations());
}

// ---- The Enter/Exit pair -------------------------------------------------------

void pairCase(benchmark::State& state) {
    if (!checkRecording(state)) return;
    if (state.thread_index() == 0) removeTraceOutput();
    const int id = routineId();
    for (auto _ : state) {
        const int entered = traceEntryAPI(id, kRoutine, kComponent, kLevel, kFile, 40);
        traceExitAPI(entered, 0, 41);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

// ---- Variable records ------------------------------------------------------------

void textCase(benchmark::State& state) {
    if (!checkRecording(state)) return;
    removeTraceOutput();
    const std::string text(static_cast<size_t>(state.range(0)), 't');
    const int id = routineId();
    for (auto _ : state) traceTextAPI(id, 1, text.c_str(), 50);
    state.SetItemsProcessed(state.iterations());
}

void textWCase(benchmark::State& state) {
    if (!checkRecording(state)) return;
    removeTraceOutput();
    const std::u16string text(static_cast<size_t>(state.range(0)), u'w');
    const int id = routineId();
    for (auto _ : state) traceTextWAPI(id, 1, text.c_str(), 60);
    state.SetItemsProcessed(state.iterations());
}

void dataCase(benchmark::State& state) {
    if (!checkRecording(state)) return;
    removeTraceOutput();
    const std::string data(static_cast<size_t>(state.range(0)), '\x5a');
    const int id = routineId();
    for (auto _ : state) traceDataAPI(id, 1, "data", data.data(), static_cast<int>(data.size()), 70);
    state.SetItemsProcessed(state.iterations());
}

// ---- Registration --------------------------------------------------------------

void registerCase(benchmark::State& state) {
    if (traceGetTraceOn() == 0) {
        state.SkipWithError("no trace is recording: ZELKQUARNTRACE was not set for this configuration");
        return;
    }
    int registered = 0;
    // Registration does not look for an earlier entry: the same names give a
    // new id every time.
    for (auto _ : state) {
        registered = traceEntryAPI(0, kRoutine, kComponent, kLevel, kFile, 80);
        benchmark::DoNotOptimize(registered);
    }
    if (registered == 0 && state.iterations() > 0)
        state.SkipWithError("the routine table filled up during the run");
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

void registerOffCases() {
    tune(benchmark::RegisterBenchmark("off/traceGetTraceOn", offFlagRead));
    tune(benchmark::RegisterBenchmark("off/traceEntryAPI", offEntry));
    tune(benchmark::RegisterBenchmark("off/traceExitAPI", offExit));
    tune(benchmark::RegisterBenchmark("off/traceTextAPI", offText));
}

void registerBinaryCases() {
    tune(benchmark::RegisterBenchmark("filter/levelRejected", levelRejected));
    for (int threads : {1, 2, 4, 8})
        tune(benchmark::RegisterBenchmark("pair", pairCase), kPairsPerThread)->Threads(threads);
    tune(benchmark::RegisterBenchmark("text", textCase))->Arg(8)->Arg(64)->Arg(512)->Arg(4096);
    tune(benchmark::RegisterBenchmark("textW", textWCase))->Arg(64);
    tune(benchmark::RegisterBenchmark("data", dataCase))->Arg(16)->Arg(256)->Arg(4096);
    tune(benchmark::RegisterBenchmark("error/aboveThreshold", errorCase));
}

void registerThresholdCases() {
    tune(benchmark::RegisterBenchmark("filter/errorBelowThreshold", errorCase));
    tune(benchmark::RegisterBenchmark("filter/pairBelowThreshold", pairCase));
}

void registerLogCases() { tune(benchmark::RegisterBenchmark("log/pair", pairCase)); }

void registerSmallBufferCases() { tune(benchmark::RegisterBenchmark("smallBuffers/pair", pairCase)); }

void registerStreamsCases() {
    for (int threads : {1, 2, 4, 8})
        tune(benchmark::RegisterBenchmark("streams/pair", pairCase), kPairsPerThread)->Threads(threads);
}

void registerRegisterCases() {
    // One run of a fixed count: the routine table is finite and never
    // emptied, so the search for an iteration count cannot repeat it.
    tune(benchmark::RegisterBenchmark("register/newRoutine", registerCase), kRegistrations);
}

}  // namespace zelkbench
