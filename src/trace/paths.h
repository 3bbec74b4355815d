// The output directory and the files' paths: process-wide, kept in paths.cpp
// with the rules of their locks. The directory and the trace and buffer paths
// change under the control lock and the process trace's buffer lock
// together, and are read under either. Private to src/trace, but for the
// end-of-trace dump's two reads (copyTracePath, logFilePath).
#pragma once

#include <cstdint>

namespace zelk {

// "<directory><sep>kx<pid>.<extension>" in a malloc'd string; null without
// an output directory or memory.
char* processFilePath(uint32_t processId, const char* extension);
// "<directory><sep>kx<pid>-<number>.<extension>": where a stale trace of the
// process id is set aside. Malloc'd; null without a directory or memory.
char* setAsideFilePath(uint32_t processId, uint32_t number, const char* extension);
bool hasOutputDirectory();
const char* outputDirectory();  // null when none; for the tests

// Takes ownership of directory (null for none) and forgets the paths built
// from the old one. Under the control lock; takes the buffer lock itself.
void replaceOutputDirectory(char* directory);

// The trace file's and a buffer file's path, built on first use; null when
// there is no directory. Under the buffer lock; valid until the next call
// or the next change of directory.
const char* traceFilePath(uint32_t processId);
const char* bufferFilePath(uint32_t processId, int32_t number);
// Buffer file `number` of stream `slot` of a per-thread trace,
// "kx<pid>.t<slot>.<number>"; the same rules (and the same memory).
const char* streamFilePath(uint32_t processId, int slot, int32_t number);

// After the end gave up on a thread that may be inside a buffer change,
// using the paths: they are never freed. The next buffer change builds its
// own; the directory stays the same. Under the control lock.
void keepPathsInUse();

// A malloc'd copy of the trace path once a buffer change has built it, else
// null. Under the control lock; takes the buffer lock, with a bounded wait.
char* copyTracePath();

// The text log's path: set by startTrace, forgotten in a forked child; null
// while the log is off.
void setLogPath(uint32_t processId, bool logEnabled);
void forgetLogPath();
const char* logFilePath();
// Where KEP moves the log once it is full: "kx<pid>.log.1"; null with it.
const char* oldLogFilePath();

// Frees every path and the directory: the configuration step's fresh start.
// Under the control lock.
void forgetProcessPaths();

}  // namespace zelk
