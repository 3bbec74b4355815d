// Opening a trace file for a subcommand.
#include "trace_input.h"

namespace zelk::tools {

bool TraceInput::open(const std::string& traceFile, Reporter& reporter) {
    fileName_ = traceFile;
    disk_ = std::make_unique<DiskTraceFiles>(fileName_.c_str());
    return open(*disk_, traceFile, reporter);
}

bool TraceInput::open(TraceFiles& files, const std::string& traceFile, Reporter& reporter) {
    fileName_ = traceFile;
    files_ = &files;
    const TraceFileCheck check = checkTraceFiles(files);
    if (check.status != TraceFileStatus::Loadable) {
        reporter.unreadableTrace(traceFile, check);
        return false;
    }
    if (!loaded_.load(files)) {
        // It passed the check a moment ago: it changed, or memory ran out.
        reporter.traceChanged(traceFile);
        return false;
    }
    return true;
}

bool TraceInput::ended() const {
    const STraceHeader* h = loaded_.header();
    return h == nullptr || h->active == 0;
}

void TraceInput::reportEnding(Reporter& reporter) const {
    if (!ended()) reporter.notEnded(fileName_);
}

}  // namespace zelk::tools
