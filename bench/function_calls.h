// Instrumented functions for the function-tracing cases (function_calls.cpp).
#pragma once

namespace zelkbench {

int traced(int x);
int excludedBySettings(int x);
int callBelowDepthLimit(int calls);
int notInstrumented(int x);

}  // namespace zelkbench
