// `zelktrace summary`: where the time went, per routine and per thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "timeline.h"

namespace zelk::tools {

struct RoutineSummary {
    int32_t routineId = 0;
    std::string name;       // valid UTF-8; "routine #<id>" when the trace has none
    std::string component;  // "(null)" when the trace has none
    int64_t calls = 0;
    int64_t totalMs = 0;    // inclusive; a recursive call counts inside its outermost one only
    int64_t selfMs = 0;     // minus the time in direct callees
    int64_t errors = 0;     // Error and Assert records that name the routine
    int64_t asserts = 0;
    // The times in nanoseconds, from the records' fine times where the
    // trace has them (TraceSummary::fineTimes), else whole milliseconds.
    int64_t totalNs = 0;
    int64_t selfNs = 0;
};

struct ThreadSummary {
    int slot = 0;
    uint32_t threadId = 0;
    int64_t records = 0;
    int32_t maxDepth = 0;   // highest record depth
    bool shared = false;    // the shared slot: threadId is only that of its last thread
};

struct TraceSummary {
    std::vector<RoutineSummary> routines;  // by total time, highest first
    std::vector<ThreadSummary> threads;    // by slot
    int64_t otherRoutineRecords = 0;       // records of routines past kMaxSummaryRoutines
    std::vector<std::string> notices;      // the library's own notices (a full table), in order
    // The records carry fine times (a per-thread trace): the times are the
    // calls' own, shown in milliseconds with three decimals.
    bool fineTimes = false;
};

// Distinct routines kept apart; a damaged file can name any number of ids.
constexpr size_t kMaxSummaryRoutines = 65536;
// Notices kept: a live trace makes at most two, a damaged file any number.
constexpr size_t kMaxSummaryNotices = 16;

class SummaryBuilder : public TimelineSink {
public:
    void record(const TraceEvent& event, int64_t timeNs) override;
    void callBegin(int slot, const OpenCall& call, int level) override;
    void callEnd(int slot, const OpenCall& call, int level, int64_t endNs, const TraceEvent* exit) override;
    TraceSummary result() const;

private:
    RoutineSummary* routine(int32_t routineId, std::string_view name, std::string_view component);

    std::map<int32_t, RoutineSummary> routines_;
    int64_t otherRoutineRecords_ = 0;
    std::vector<std::string> notices_;
    std::array<ThreadSummary, kSlotCount> threads_{};
    std::array<bool, kSlotCount> seen_{};
    std::array<std::vector<int32_t>, kSlotCount> open_;  // routine ids by level
    bool fineTimes_ = false;
};

// The text form's routine column holds at most this many characters: a
// demangled C++ name can run to thousands, which would push every other
// column off the screen. A longer name keeps its start and its end, the
// middle cut to "…"; the CSV keeps every name whole.
constexpr size_t kSummaryNameWidth = 60;

// `utf8` (valid UTF-8) when it has at most `width` characters; else its
// start and its end around "…", `width` characters in all, the start the
// longer by one where they cannot be equal. A character is never split.
std::string cutInTheMiddle(const std::string& utf8, size_t width);

// For a terminal: valid UTF-8 with the control characters shown as '?', so
// that a name cannot move the cursor or end the line.
std::string printable(std::string_view bytes);

// Aligned columns for a terminal; routine names cut to kSummaryNameWidth.
void printSummaryText(std::ostream& out, const TraceSummary& summary);
// Two comma-separated tables (routines, then threads) with a blank line
// between them; fields quoted where they need it.
void printSummaryCsv(std::ostream& out, const TraceSummary& summary);

}  // namespace zelk::tools
