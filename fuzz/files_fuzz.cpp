// Fuzzes the file layer of the readers: the same inputs as the format
// target, laid out as real files in a workspace and read through the
// platform's streams, the directory listing and the library's own dump.
// Slower than the in-memory targets, so it keeps to what only files reach.
//
// The input lays out a trace file and buffer files (trace_input.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "format/format.h"
#include "format/walk.h"
#include "trace_input.h"
#include "zelktrace.h"

namespace {

zelkfuzz::Workspace& workspace() {
    static zelkfuzz::Workspace w("zelk-files-fuzz-");
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelkfuzz::Workspace& w = workspace();
    const std::string trace = zelkfuzz::layOutTrace(w, data, size);
    if (trace.empty()) return 0;

    zelk::checkTraceFile(trace.c_str());
    // The inputs are files; the dumps' text goes nowhere.
    FILE* sink = zelkfuzz::discardStream();
    if (sink == nullptr) return 0;
    zelkfuzz::ProblemSink problems;
    zelk::writeTraceDump(trace.c_str(), sink, &problems);
    // The library's own dump: every buffer file as it is.
    zelk::writeTraceDump(trace.c_str(), sink, nullptr, zelk::BufferNumbers::Unchecked);
    return 0;
}
