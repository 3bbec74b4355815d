// The formatter's entry for tools: the dump of a trace file, with the
// problems of its buffer files handed to the caller instead of dropped.
#pragma once

#include <cstdio>

#include "format/walk.h"

namespace zelk {

// Writes the dump of trace file `traceFileName` to `stream`, the same text
// traceFormatAPI writes. Missing, short, unreadable and damaged buffer files
// go to problems->onProblem when problems is given. Returns false, having
// written nothing, when the trace file cannot be loaded.
// A buffer file that holds another buffer than its name says is reported
// and left out (BufferNumbers::Checked), unlike in the library's own dump.
bool writeTraceDump(const char* traceFileName, FILE* stream, TraceVisitor* problems);

// The same for a trace file the caller has loaded already.
void writeLoadedDump(LoadedTrace& loaded, const char* traceFileName, FILE* stream, TraceVisitor* problems);
void writeLoadedDump(LoadedTrace& loaded, TraceFiles& files, FILE* stream, TraceVisitor* problems);

}  // namespace zelk
