// Fuzzes the trace-file check, the loader, the record walker and the
// formatter with arbitrary trace-file and buffer-file bytes, read from
// memory through the same code as files (files_fuzz covers the file layer).
//
// The input gives a trace file and buffer files (trace_input.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/format.h"
#include "format/walk.h"
#include "trace_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelkfuzz::InputFiles input;  // strings kept from input to input
    zelk::MemoryTraceFiles& files = input.files();
    if (!input.read(data, size) || zelkfuzz::discardStream() == nullptr) return 0;

    const zelk::TraceFileCheck check = zelk::checkTraceFiles(files);
    zelk::LoadedTrace loaded;
    const bool loadable = loaded.load(files);
    // The check and the loader apply one rule.
    if (loadable != (check.status == zelk::TraceFileStatus::Loadable)) std::abort();
    if (!loadable) return 0;
    zelkfuzz::ProblemSink problems;
    zelk::writeLoadedDump(loaded, files, zelkfuzz::discardStream(), &problems);
    return 0;
}
