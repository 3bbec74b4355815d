// Noting a fatal fault of the traced process in its live file (trace/death.h):
// the handlers the platform installs for it, and what they may reach without
// a lock. The recorder sets the target when a live file is mapped and clears
// it before the mapping goes; the handlers read it with acquire order.
#pragma once

#include <cstdint>

#include "trace/death.h"
#include "zelktrace.h"

namespace zelk::platform {

// Where a fault is noted: the live file's note region and the block whose
// thread table names the faulting thread's slot. Both stay mapped for as
// long as the target is set.
struct FaultTarget {
    SDeathNote* note;            // the region, kDeathNoteSize bytes
    const STraceHeader* block;   // read with relaxed loads only
    uint32_t processId;          // the process the live file belongs to
};

// Sets the target (installing the handlers on the first call), or clears it
// with null. Never called from a handler.
void setFaultTarget(const FaultTarget* target);

// A fatal fault was noted in the target's live file: the process is dying
// of it, whatever runs before it goes (msvcrt's abort() exits through
// ExitProcess, which detaches the library).
bool faultNoted();

#ifndef _WIN32
// At unload, before the platform's own: the signals go back to what the
// program set, and no thread that exits later runs this library's code.
void releaseFaultHandlers();
#endif

// The handlers' side of the target (fault_target.cpp): the target last set,
// or null, loaded with acquire order.
const FaultTarget* currentFaultTarget();

// The platform's handlers, put in front of the program's and taken away
// again; each does nothing when they already are (or are not) in place.
void installFaultHandlers();
void removeFaultHandlers();

// For a thread that records: what the handler needs to run on it even when
// its stack is exhausted (an alternate signal stack on POSIX, a stack
// guarantee on Windows). Called once per thread, from its first record.
void prepareThreadForFaults();

}  // namespace zelk::platform
