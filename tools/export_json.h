// The Trace Event Format (JSON) that chrome://tracing and the Perfetto UI
// open, written as the timeline engine reports calls, so that nothing but the
// open calls is held in memory.
//
// One process (pid = the trace's process id), one track per thread slot
// (tid = the slot's platform thread id). Calls are "B"/"E" pairs in file
// order, at the engine's times: on each track they strictly increase, in
// fractions of a microsecond where a millisecond holds more than a thousand
// of the track's records, so that viewers that sort by time (speedscope)
// keep the nesting. Other records are thread-scoped instant events ("i")
// named after their record type.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "timeline.h"

namespace zelk::tools {

class JsonTimelineWriter : public TimelineSink {
public:
    // Writes the opening of the document and the process's name.
    JsonTimelineWriter(std::ostream& out, uint32_t processId, std::string_view processName);
    ~JsonTimelineWriter() override;
    JsonTimelineWriter(const JsonTimelineWriter&) = delete;
    JsonTimelineWriter& operator=(const JsonTimelineWriter&) = delete;

    void trackBegin(int slot, uint32_t threadId) override;
    void callBegin(int slot, const OpenCall& call, int level) override;
    void callEnd(int slot, const OpenCall& call, int level, int64_t endNs,
                 const TraceEvent* exit) override;
    void instant(int slot, const TraceEvent& event, int64_t timeNs, int level) override;

    // Closes the event list and adds "otherData": the given counts (names
    // and values) and the engine's repairs.
    void finish(const TimelineStats& stats, const std::vector<std::pair<std::string, int64_t>>& counts);
    // False when a value could not be written (the stream failed).
    bool ok() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::tools
