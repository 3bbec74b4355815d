// Trace files as timeline events: the record walker's records turned into
// TraceEvents, and its problem reports kept as lines for the user.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "format/walk.h"
#include "timeline.h"

namespace zelk::tools {

class TraceEventSource {
public:
    // Loads the trace file; false with a message when it cannot be loaded.
    bool open(const std::string& traceFileName, std::string* error);

    // Walks the buffer files once, giving each whole record in file order.
    // Can be called again for a second pass; the names of the events stay
    // valid while this object lives.
    void walk(const std::function<void(const TraceEvent&)>& visit);

    const STraceHeader& header() const { return *loaded_.header(); }
    const std::string& fileName() const { return fileName_; }
    // Of the last walk: the records seen, and what was missing or damaged,
    // one line each (at most kMaxProblemLines, then a count of the rest).
    int64_t recordsSeen() const { return recordsSeen_; }
    int64_t buffersMissing() const { return buffersMissing_; }
    int64_t buffersDamaged() const { return buffersDamaged_; }
    const std::vector<std::string>& problems() const { return problems_; }

    static constexpr size_t kMaxProblemLines = 20;

private:
    class Visitor;

    LoadedTrace loaded_;
    std::string fileName_;
    std::array<uint32_t, kSlotCount> threadIds_{};
    int64_t recordsSeen_ = 0;
    int64_t buffersMissing_ = 0;
    int64_t buffersDamaged_ = 0;
    int64_t problemCount_ = 0;
    std::vector<std::string> problems_;
};

// One line for a walker report, e.g. "buffer files 3 to 4 are missing".
std::string describeProblem(const BufferProblem& problem);

}  // namespace zelk::tools
