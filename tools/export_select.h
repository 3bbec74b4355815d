// What part of a trace `zelktrace export` writes: a time window, one
// thread, one component, the outer calls only. The selection sits between
// the timeline engine and a writer, so the engine still sees every record
// (and nests every call as the program made it) while the writer gets only
// the calls and marks chosen, balanced and in time order as before.
//
// A call cut by the window is clipped to it: it begins at the window's
// first nanosecond and ends at the one after its last millisecond. Calls
// with no time inside the window are left out, so every call still ends
// after it begins. Levels are counted over the calls kept, so the writers
// see a stack without holes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "timeline.h"

namespace zelk::tools {

struct ExportSelection {
    bool byTime = false;
    int64_t fromMs = 0;      // the first millisecond of the window
    int64_t toMs = 0;        // its last, included
    bool byThread = false;
    uint32_t threadId = 0;   // as the dump's head line shows it (TID)
    bool byComponent = false;
    int32_t component = 0;   // the routine's component number
    int32_t maxDepth = 0;    // keep calls with fewer than this many calls open around them; 0: all

    bool any() const { return byTime || byThread || byComponent || maxDepth > 0; }
    // The window in the engine's nanoseconds: [startNs, endNs).
    int64_t startNs() const;
    int64_t endNs() const;
    // "ms 5 to 9, thread 1234, component DataAccess, depth below 3".
    std::string describe() const;
};

// A routine's component number; false when the trace has no such routine.
using ComponentOf = std::function<bool(int32_t routineId, int32_t* component)>;

class SelectionSink : public TimelineSink {
public:
    // `threadIds`: each slot's TID in the trace's thread table (the one the
    // dump prints), for --thread.
    SelectionSink(TimelineSink& out, const ExportSelection& selection, const std::array<uint32_t, kSlotCount>& threadIds,
                  ComponentOf componentOf);

    void trackBegin(int slot, uint32_t threadId) override;
    void record(const TraceEvent& event, int64_t timeNs) override;
    void callBegin(int slot, const OpenCall& call, int level) override;
    void callEnd(int slot, const OpenCall& call, int level, int64_t endNs, const TraceEvent* exit) override;
    void instant(int slot, const TraceEvent& event, int64_t timeNs, int level) override;
    void finishing() override { out_.finishing(); }

private:
    // The engine's open calls on a slot, each with what became of it.
    struct Held {
        OpenCall call;
        bool kept = false;   // chosen, and it may still have time in the window
        bool shown = false;  // its begin was passed on
        int level = 0;       // among the kept calls
    };
    struct Slot {
        bool chosen = true;
        bool begun = false;  // trackBegin passed on
        uint32_t trackId = 0;
        int kept = 0;        // kept calls on the stack
        std::vector<Held> stack;
    };
    bool componentChosen(int32_t routineId) const;
    bool inWindow(int64_t timeNs) const { return timeNs >= startNs_ && timeNs < endNs_; }
    void beginTrack(int slot);
    // Passes on the begins of the kept calls not shown yet, outermost first.
    void showPending(int slot);

    TimelineSink& out_;
    ExportSelection selection_;
    ComponentOf componentOf_;
    int64_t startNs_;
    int64_t endNs_;
    std::array<Slot, kSlotCount> slots_;
};

// What a selection keeps, as a plan for a picture's frame: the tracks with
// anything kept, their time range, records and levels, and the components
// of the calls. Fed through a SelectionSink on a pass of its own.
class KeptPlan : public TimelineSink {
public:
    void trackBegin(int slot, uint32_t threadId) override;
    void record(const TraceEvent& event, int64_t timeNs) override;
    void callBegin(int slot, const OpenCall& call, int level) override;
    void callEnd(int slot, const OpenCall& call, int level, int64_t endNs, const TraceEvent* exit) override;
    void instant(int slot, const TraceEvent& event, int64_t timeNs, int level) override;
    const TimelinePlan& plan() const { return plan_; }

private:
    void note(int slot, int64_t timeNs);
    TimelinePlan plan_;
    std::array<bool, kSlotCount> noted_{};
};

}  // namespace zelk::tools
