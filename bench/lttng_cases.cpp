// LTTng-UST, the tracer Linux users reach for, recording the same facts as
// an Enter and an Exit record into a live session (per-CPU ring buffers, a
// consumer daemon writing them to disk). The driver starts the session
// daemon and the session around this configuration's process; this program
// is then one application registered with it.
#define TRACEPOINT_CREATE_PROBES
#define TRACEPOINT_DEFINE
#include "lttng_events.h"

#include "bench.h"

namespace zelkbench {
namespace {

constexpr int kRoutineId = 1;

// Fixed per-thread counts as the library's thread series has, so that both
// run the same amount of work per thread.
constexpr benchmark::IterationCount kPairsPerThread = 1000000;

void lttngPair(benchmark::State& state) {
    // Without a session that enables the events the probes are not called at
    // all: a figure from such a run would say nothing of a recording tracer.
    if (!tracepoint_enabled(zelkbench, enter) || !tracepoint_enabled(zelkbench, exit)) {
        state.SkipWithError("no LTTng session records zelkbench:* (is lttng-sessiond running?)");
        return;
    }
    for (auto _ : state) {
        tracepoint(zelkbench, enter, kRoutineId, 40);
        tracepoint(zelkbench, exit, kRoutineId, 41, 0);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

}  // namespace

void registerLttngCases() {
    tune(benchmark::RegisterBenchmark("lttng/pair", lttngPair));
    for (int threads : {2, 4, 8})
        tune(benchmark::RegisterBenchmark("lttng/pair", lttngPair), kPairsPerThread)->Threads(threads);
}

}  // namespace zelkbench
