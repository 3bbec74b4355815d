// The process trace object and its life: made by the configuration step,
// ended and released by the unload hook, left alone in a forked child. The
// one interface of src/trace for the configuration step (src/config) and for
// the entry points that reach the process trace; its state is kept in
// trace.cpp and written only there.
#pragma once

#include "zelktrace.h"

namespace zelk {

// Every object here is constant-initialised and trivially destructible: the
// load hook may run before static constructors and the unload hook after
// static destructors.
struct ProcessState {
    CZelkTrace* trace;  // the trace object; never released
};
extern ProcessState g_state;

// The process trace object, loaded once per entry point.
inline CZelkTrace* processTrace() { return __atomic_load_n(&g_state.trace, __ATOMIC_ACQUIRE); }

// The configuration step's fresh start, before it reads the variable: the
// exported flags cleared and the paths of any earlier configuration
// forgotten. Takes the control lock.
void beginConfiguration();

// Makes the process trace object, without a block, and publishes it; null
// when memory runs out, leaving the process without one.
CZelkTrace* installProcessTrace();

// At unload, after the trace has ended: releases the trace object and the
// process-wide paths, so that loading and unloading the library again and
// again leaks nothing. Keeps them when the process is ending (its memory
// goes with it, and a lock a vanished thread held may never open) or when a
// thread may still be inside an entry point.
void releaseProcessState();

// Called in the child after fork: the inherited trace is left alone.
void forgetInheritedTrace();

// The output directory the process trace writes to, null when none is set.
// Read under the control lock, which keeps it from being replaced meanwhile.
const char* processOutputDirectory();

}  // namespace zelk
