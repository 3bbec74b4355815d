// A trace file as the subcommands open it: checked, loaded, and judged on
// whether its trace ended.
#pragma once

#include <memory>
#include <string>

#include "cli.h"
#include "format/walk.h"

namespace zelk::tools {

class TraceInput {
public:
    // Checks and loads the trace file; false, with the reason on standard
    // error through `reporter`, when it cannot be read.
    bool open(const std::string& traceFile, Reporter& reporter);
    // The same for files the caller holds (in memory, for fuzzing), which
    // must outlive this object; `traceFile` names them in messages.
    bool open(TraceFiles& files, const std::string& traceFile, Reporter& reporter);

    const std::string& fileName() const { return fileName_; }
    TraceFiles& files() { return *files_; }
    LoadedTrace& loaded() { return loaded_; }
    const STraceHeader& header() const { return *loaded_.header(); }

    // False when the trace file was written while its trace was still
    // recording (its header says active): at a buffer change of a process
    // that crashed or is still running, so records made after that buffer
    // change are in no file. Every command asks here, so that this is the
    // one place that decides whether the records on disk are all there are.
    bool ended() const;

    // Reports a trace that did not end through `reporter` (which raises the
    // exit status to kExitIncomplete).
    void reportEnding(Reporter& reporter) const;

private:
    std::string fileName_;
    std::unique_ptr<DiskTraceFiles> disk_;
    TraceFiles* files_ = nullptr;
    LoadedTrace loaded_;
};

}  // namespace zelk::tools
