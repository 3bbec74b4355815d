// The functions whose calls bench/function_cases.cpp times, built with
// -finstrument-functions. bench/run starts the program with settings that
// leave out the functions named "zelkbench::excluded*" and trace no call
// deeper than one function.
#include "function_calls.h"

namespace zelkbench {

__attribute__((noinline)) int traced(int x) { return x + 1; }

__attribute__((noinline)) int excludedBySettings(int x) { return x + 1; }

__attribute__((noinline)) int belowDepthLimit(int x) { return x + 1; }

// Traced itself, at depth 1: every call it makes lies below the limit.
__attribute__((noinline)) int callBelowDepthLimit(int calls) {
    int sum = 0;
    for (int i = 0; i < calls; ++i) sum += belowDepthLimit(i);
    return sum;
}

__attribute__((noinline, no_instrument_function)) int notInstrumented(int x) { return x + 1; }

}  // namespace zelkbench
