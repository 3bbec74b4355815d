// Trace files as timeline events: the record walker's records turned into
// TraceEvents, and its problem reports kept as lines for the user.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "format/walk.h"
#include "timeline.h"
#include "trace_input.h"

namespace zelk::tools {

class TraceEventSource {
public:
    // Loads the trace file; false, with the reason given to `reporter`, when
    // it cannot be loaded.
    bool open(const std::string& traceFileName, Reporter& reporter);
    // The same for files the caller holds, which must outlive this object.
    bool open(TraceFiles& files, const std::string& traceFileName, Reporter& reporter);

    // Walks the buffer files once, giving each whole record in file order.
    // Can be called again for a second pass; the names of the events stay
    // valid while this object lives.
    void walk(const std::function<void(const TraceEvent&)>& visit);

    const STraceHeader& header() const { return input_.header(); }
    const std::string& fileName() const { return input_.fileName(); }
    const TraceInput& input() const { return input_; }
    // A routine's component number from the routine table; false when the
    // trace has no such routine.
    bool componentOf(int32_t routineId, int32_t* component);
    // Of the last walk: the records seen, and what was missing or damaged
    // (the first kMaxProblems reports, and the count of all of them).
    int64_t recordsSeen() const { return recordsSeen_; }
    int64_t buffersMissing() const { return buffersMissing_; }
    int64_t buffersDamaged() const { return buffersDamaged_; }
    const std::vector<BufferProblem>& problems() const { return problems_; }
    // The buffers the last walk found dropped by KEP, or null.
    const DroppedBuffers* dropped() const { return hasDropped_ ? &dropped_ : nullptr; }
    int64_t problemCount() const { return problemCount_; }
    // The numbers of the buffer files the last walk found on disk, read or
    // not (missing ones excepted).
    const std::vector<int32_t>& buffersPresent() const { return buffersPresent_; }
    // The same for a per-thread trace's stream buffer files: (slot, number).
    const std::vector<std::pair<int32_t, int32_t>>& streamBuffersPresent() const { return streamBuffersPresent_; }

    // The last walk's problems, one line each, buffer files named by base
    // name (for a picture's notes), with a closing count past kMaxProblems.
    std::vector<std::string> problemLines() const;
    // Gives the last walk's problems, and a trace that did not end, to
    // `reporter`.
    void report(Reporter& reporter) const;

    static constexpr size_t kMaxProblems = 20;

private:
    class Visitor;
    void noteThreadIds();
    // The death noted in the live file the trace is read with, as a notice
    // record after the last, or null.
    const TraceEvent* liveDeath();

    TraceInput input_;
    std::array<uint32_t, kSlotCount> threadIds_{};
    int64_t recordsSeen_ = 0;
    int64_t buffersMissing_ = 0;
    int64_t buffersDamaged_ = 0;
    int64_t problemCount_ = 0;
    std::vector<BufferProblem> problems_;
    bool hasDropped_ = false;
    DroppedBuffers dropped_;
    std::vector<int32_t> buffersPresent_;
    std::vector<std::pair<int32_t, int32_t>> streamBuffersPresent_;
    bool deathLooked_ = false;
    bool hasDeath_ = false;
    TraceEvent death_;
};

}  // namespace zelk::tools
