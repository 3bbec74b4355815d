// A trace file as the subcommands open it: checked, loaded, and judged on
// whether its trace ended.
#pragma once

#include <memory>
#include <string>

#include "cli.h"
#include "format/live_image.h"
#include "format/walk.h"

namespace zelk::tools {

class TraceInput {
public:
    // Checks and loads the trace file; false, with the reason on standard
    // error through `reporter`, when it cannot be read. A live file beside
    // it (kx<pid>.live for kx<pid>.trc), or given in its place, whose trace
    // did not end is read with it: its control region instead of the trace
    // file, and its buffer instead of that buffer's file, so that the
    // records a crash left only there are shown.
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
    // change are in no file. Also false for a trace read with its live
    // file. Every command asks here, so that this is the one place that
    // decides whether the records on disk are all there are.
    bool ended() const;

    // Reports a trace that did not end through `reporter` (which raises the
    // exit status to kExitIncomplete).
    void reportEnding(Reporter& reporter) const;

    // True when the records come from a live file as well.
    bool fromLiveFile() const { return !liveFileName_.empty(); }
    // The live file read with the trace, or "" when none was.
    const std::string& liveFileName() const { return liveFileName_; }

private:
    // The live file's files when there is one to read: 1 when it was
    // opened, 0 when there is none to use, -1 when it was given itself and
    // cannot be read (reported).
    int openLive(Reporter& reporter);

    std::string fileName_;
    std::string liveFileName_;  // set when read with it
    std::unique_ptr<LiveImage> live_;
    std::unique_ptr<TraceFiles> disk_;  // the disk's files, or the live file's
    TraceFiles* files_ = nullptr;
    LoadedTrace loaded_;
};

}  // namespace zelk::tools
