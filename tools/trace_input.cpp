// Opening a trace file for a subcommand.
#include "trace_input.h"

namespace zelk::tools {

// Returns 1 when the live image is to be read, with live_, disk_ and liveFileName_ set; 0 when the
// caller should read fileName_ from disk; -1 when a live file named outright can't be read, which
// is already reported. Given "run.live", fileName_ becomes "run.trc" before anything is read, so a
// later 0 leads to the trace file.
int TraceInput::openLive(Reporter& reporter) {
    const bool liveGiven = endsWith(fileName_, ".live");
    if (!liveGiven && !endsWith(fileName_, ".trc")) return 0;
    const std::string live = liveGiven ? fileName_ : withSuffix(fileName_, ".trc", ".live");
    if (liveGiven) fileName_ = withSuffix(fileName_, ".live", ".trc");
    auto image = std::make_unique<LiveImage>();
    if (!image->read(live.c_str())) {
        if (!liveGiven && image->status() == LiveImageStatus::CannotOpen) return 0;  // none beside it
        const std::string why = describeLiveImage(live, *image);
        if (liveGiven) {
            reporter.failure(why);
            return -1;
        }
        reporter.incomplete(why + "; the trace file alone is read");
        return 0;
    }
    if (image->ended()) return 0;  // its end wrote every file
    // Only a live file found beside a named trace file is probed; one named outright is used even
    // if its writer is gone. With the writer gone, any relation other than Ended or Foreign still
    // picks the live file.
    if (!liveGiven && !probeLiveWriter(live.c_str(), image->header(), nullptr).running) {
        // A live file whose writer is gone never shadows a trace file that
        // ended since, or that another trace wrote.
        const TraceFileJudgement judged = judgeTraceFile(*image, fileName_.c_str());
        if (judged.relation == TraceFileRelation::Ended || judged.relation == TraceFileRelation::Foreign) {
            const std::string why = judged.relation == TraceFileRelation::Ended
                                        ? "the trace file holds a trace that ended"
                                        : "the trace file is not its trace's (" + std::string(judged.reason) + ")";
            reporter.note("the live file '" + live + "' beside it is stale: its process is gone, and " + why +
                          "; the trace file alone is read");
            return 0;
        }
    }
    // The image moves into the member first, because disk_ is built on *live_.
    live_ = std::move(image);
    disk_ = std::make_unique<LiveTraceFiles>(*live_, fileName_.c_str());
    liveFileName_ = live;
    return 1;
}

// On 1, openLive has already set disk_, so only 0 needs the plain disk reader.
bool TraceInput::open(const std::string& traceFile, Reporter& reporter) {
    fileName_ = traceFile;
    liveFileName_.clear();
    const int live = openLive(reporter);
    if (live < 0) return false;
    if (live == 0) disk_ = std::make_unique<DiskTraceFiles>(fileName_.c_str());
    const std::string name = fileName_;  // open() sets it again
    return open(*disk_, name, reporter);
}

// Keeps a pointer to `files`, which must therefore outlive its use here.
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

// A trace read from a live file never counts as ended; one without a header does, so reportEnding
// stays silent about it.
bool TraceInput::ended() const {
    if (fromLiveFile()) return false;
    const STraceHeader* h = loaded_.header();
    return h == nullptr || h->active == 0;
}

void TraceInput::reportEnding(Reporter& reporter) const {
    // Tested first, since ended() is false here too and notEnded would be reported instead.
    if (fromLiveFile()) {
        reporter.incomplete(describeReadFromLive(fileName_, liveFileName_));
    } else if (!ended()) {
        reporter.notEnded(fileName_);
    }
}

}  // namespace zelk::tools
