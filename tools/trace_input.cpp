// Opening a trace file for a subcommand.
#include "trace_input.h"

namespace zelk::tools {

bool TraceInput::open(const std::string& traceFile, Reporter& reporter) {
    fileName_ = traceFile;
    const TraceFileCheck check = checkTraceFile(traceFile.c_str());
    if (check.status != TraceFileStatus::Loadable) {
        reporter.unreadableTrace(traceFile, check);
        return false;
    }
    if (!loaded_.load(traceFile.c_str())) {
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
