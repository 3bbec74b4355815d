// What the writer of the binary files remembers between writes, kept in
// buffer.cpp. Private to src/trace.
#pragma once

namespace zelk {

// What the trace file was last written with is forgotten: the next write
// of the trace file writes the whole control region. Called when a trace
// gets a block (a new one may lie at an old one's address) and when the
// paths change.
void forgetTraceFileContents();

// Binary-file writes that failed (a file that could not be opened, or not
// written whole) since the last reset. The end of a trace keeps its live
// file for recover when one of its final writes failed; a write skipped
// for want of an output directory is no failure.
void resetFileWriteFailures();
bool fileWritesFailed();

}  // namespace zelk
