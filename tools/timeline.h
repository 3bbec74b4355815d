// The timeline model shared by `zelktrace export` and `zelktrace summary`:
// one plain event per record, and the engine that turns a thread's Enter and
// Exit records into calls, however the trace was cut.
//
// Records are fed in file order. Per thread slot the engine keeps a stack of
// open calls, strictly increasing in record depth, so memory is bounded by
// the call depth (and kMaxOpenCalls), never by the length of the trace.
// Every call it begins it also ends, so consumers always see balanced pairs:
//   - an Exit whose Enter lies before the visible trace (a clear, a missing
//     first buffer) is "leading" when every earlier record of its slot was
//     deeper; a first pass (TimelineScan) finds these, and the second pass
//     begins them at the slot's first record;
//   - any other Exit without its Enter becomes a call of no length;
//   - Enters whose Exit never comes are ended at the next record of their
//     slot at or above their depth, or just after the slot's last record.
// A call always ends after it begins: one begun and ended at one record
// ends half a place (see Times) after it.
//
// Times. Records of a per-thread trace that carry a fine time (hasFineTime)
// are placed at it, each slot's strictly increasing. Otherwise: the clock
// counts whole milliseconds, and a busy thread makes
// thousands of records in one. The engine reports nanoseconds: the record's
// millisecond times 1 000 000, plus its place among its slot's records of
// that millisecond, so that on every slot the times strictly increase and
// stay inside their millisecond. A millisecond that holds at most 1000 of a
// slot's records has them 1 us apart, in stored order; one that holds more
// (the first pass counts them) has them spread evenly over it. Whole
// milliseconds are timeNs / kNsPerMs.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format/records.h"
#include "zelktrace.h"

namespace zelk::tools {

constexpr int kSlotCount = ZELK_THREAD_SLOTS;
// The last slot: once every slot is in use, every further thread records
// on it, each starting again from depth 0.
constexpr int kSharedSlot = kSlotCount - 1;

constexpr int64_t kNsPerMs = 1000000;
// A slot's records of one millisecond that are spaced 1 us apart; beyond
// this many they are spread over the millisecond.
constexpr int64_t kEvenlySpacedRecords = 1000;

// Deeper calls than this on one slot are not tracked (only damaged or
// runaway traces get there); their records still count.
constexpr int32_t kMaxOpenCalls = 1024;

// One record as the timeline tools see it. The three names point into
// storage that outlives the walk (the loaded trace's tokens, a test's
// literals); an empty name means the trace holds none.
struct TraceEvent {
    int32_t recordNumber = -1;
    int32_t type = 0;
    int32_t threadNo = 0;   // slot of the thread table
    uint32_t threadId = 0;  // the platform id the slot stands for
    uint32_t timestampMs = 0;
    // A per-thread trace whose order clock's rate is known: the record's
    // own time in nanoseconds on the millisecond clock's scale. The
    // engine then takes it instead of the place in the millisecond.
    bool hasFineTime = false;
    int64_t fineNs = 0;
    int32_t routineId = 0;
    std::string_view routine;
    std::string_view component;
    std::string_view file;
    int32_t line = 0;
    int32_t probe = 0;
    int32_t depth = 0;
    bool hasRc = false;
    int32_t rc = 0;
    bool hasText = false;
    std::string text;        // always valid UTF-8: see narrowToUtf8, wideToUtf8
    std::string_view data;   // Data and DataW bytes, unchanged
};

bool isErrorType(int32_t type);   // Error, ErrorW
bool isAssertType(int32_t type);  // Assert, AssertW

// Record texts are bytes. A narrow text keeps every well-formed UTF-8
// sequence and takes each other byte as Latin-1 (0xE9 -> U+00E9), so any
// input gives valid UTF-8 and nothing is dropped.
std::string narrowToUtf8(std::string_view bytes);
// A wide text is little-endian UTF-16 (`units` holds 2 bytes per unit); a
// surrogate without its partner becomes U+FFFD.
std::string wideToUtf8(std::string_view units);
// "0A FF 41": two upper-case digits per byte, blank-separated.
std::string hexBytes(std::string_view data);

// The slot ids as tracks: a platform id that an earlier slot already uses
// (a damaged table, or slots never handed out) gets a made-up id, so that
// two slots never share a track.
std::array<uint32_t, kSlotCount> uniqueThreadIds(const uint32_t (&ids)[kSlotCount]);

// The process clock in 32-bit milliseconds, unwrapped: a step back of more
// than 2^31 ms is taken as a wrap. Records of different threads may come
// slightly out of order, so small steps back stay steps back.
class TraceClock {
public:
    int64_t unwrap(uint32_t raw);

private:
    bool started_ = false;
    uint32_t lastRaw_ = 0;
    int64_t last_ = 0;
};

// A call as the engine holds it while it is open.
struct OpenCall {
    int32_t routineId = 0;
    std::string_view routine, component, file;
    int32_t depth = 0;          // the record depth
    int32_t line = 0;           // of the Enter (of the Exit when it is missing)
    int32_t probe = 0;
    int32_t recordNumber = -1;  // of the Enter; -1 when it is missing
    bool enterMissing = false;
    int64_t startNs = 0;
    int64_t childMs = 0;        // whole milliseconds in direct callees so far
    int64_t childNs = 0;        // nanoseconds in direct callees so far
    int32_t errors = 0;         // Error and Assert records made directly in it
    int32_t asserts = 0;
};

// What the engine reports. Times are nanoseconds (see above), never
// decreasing along one slot, each record's later than the one before; `level` is the call's place on its slot's stack
// (0 for the outermost call), which never overlaps another open call's.
class TimelineSink {
public:
    virtual ~TimelineSink() = default;
    virtual void trackBegin(int /*slot*/, uint32_t /*threadId*/) {}
    // Every record on a valid slot, before the calls it begins or ends.
    virtual void record(const TraceEvent& /*event*/, int64_t /*timeNs*/) {}
    virtual void callBegin(int /*slot*/, const OpenCall& /*call*/, int /*level*/) {}
    // `exit` is null when the Exit record is missing.
    virtual void callEnd(int /*slot*/, const OpenCall& /*call*/, int /*level*/, int64_t /*endNs*/,
                         const TraceEvent* /*exit*/) {}
    // Any record other than Enter and Exit; `level` is that of the innermost
    // open call, or -1 when none is open.
    virtual void instant(int /*slot*/, const TraceEvent& /*event*/, int64_t /*timeNs*/,
                         int /*level*/) {}
    // After the last record, before the calls still open are ended.
    virtual void finishing() {}
};

// A millisecond in which one slot made more than kEvenlySpacedRecords.
struct DenseMillisecond {
    int64_t ms = 0;
    int64_t records = 0;
};

// The first pass's findings, which the second pass (and the picture's
// scale) needs before it starts.
struct TrackPlan {
    bool used = false;
    uint32_t threadId = 0;
    int64_t firstNs = 0;
    int64_t lastNs = 0;
    int64_t records = 0;
    int32_t maxDepth = 0;        // highest record depth
    int32_t maxLevels = 0;       // most calls open at once, leading ones included (at most)
    std::vector<OpenCall> leading;  // Exits whose Enter is not in view, outermost first
    std::vector<DenseMillisecond> dense;  // in time order; at most one per 1000 records
};

struct TimelinePlan {
    std::array<TrackPlan, kSlotCount> tracks;
    bool any = false;
    int64_t firstNs = 0;
    int64_t lastNs = 0;
    int64_t records = 0;         // on valid slots
    // The components of the calls, by number (kComponentNames), the last
    // entry for any other (none, or a name the table does not have).
    std::array<bool, kComponentNameCount> callComponents{};
    int64_t badSlotRecords = 0;  // records with a thread number outside 0 to 23
    // The names of the leading calls, copied: the second pass may read the
    // trace anew. Shared, so that copies of the plan keep them alive.
    std::shared_ptr<std::deque<std::string>> names = std::make_shared<std::deque<std::string>>();
};

struct TimelineStats {
    int64_t records = 0;
    int64_t badSlotRecords = 0;
    int64_t untrackedCalls = 0;  // Enters beyond kMaxOpenCalls
    int64_t exitsMissing = 0;
    int64_t entersMissing = 0;   // leading ones included
};

class Timeline {
public:
    // With a plan, the leading calls it lists are begun on each slot's first
    // record; without one (the first pass) nothing is seeded.
    Timeline(TimelineSink& sink, const TimelinePlan* plan);
    void feed(const TraceEvent& event);
    // Ends the calls still open; call once, after the last record.
    void finish();
    const TimelineStats& stats() const { return stats_; }

private:
    struct Track {
        bool started = false;
        int64_t lastMs = 0;
        int64_t lastNs = 0;
        int64_t place = 0;        // of the last record among the slot's records of lastMs
        int64_t placesInMs = 0;   // the slot's records in lastMs as planned; 0 when few
        size_t nextDense = 0;     // into the plan's dense milliseconds of the slot
        std::vector<OpenCall> stack;
    };
    int64_t timeOf(int slot, Track& track, int64_t ms);
    int64_t millisecondOf(Track& track, const TraceEvent& e);
    static int64_t fineTimeOf(Track& track, int64_t fineNs);
    void noteMillisecondEnd(int slot, const Track& track);
    static int64_t afterLastRecord(const Track& track);
    void startTrack(int slot, uint32_t threadId, int64_t timeNs);
    void popAndEnd(int slot, Track& track, int64_t endNs, const TraceEvent* exit);
    void enter(int slot, Track& track, const TraceEvent& e, int64_t timeNs);
    void exit(int slot, Track& track, const TraceEvent& e, int64_t timeNs);

    TimelineSink& sink_;
    const TimelinePlan* plan_;
    TraceClock clock_;
    std::array<Track, kSlotCount> tracks_;
    TimelineStats stats_;
    // Found by the first pass (no plan): each slot's dense milliseconds.
    std::array<std::vector<DenseMillisecond>, kSlotCount> dense_;

    friend class TimelineScan;
};

// Where the record at `place` (from 0) of a slot's `records` in one
// millisecond lies in it, in nanoseconds; `records` 0 when not counted.
int64_t placeInMillisecondNs(int64_t place, int64_t records);

// The first pass: run the events through once, then take the plan.
class TimelineScan {
public:
    TimelineScan();
    ~TimelineScan();
    TimelineScan(const TimelineScan&) = delete;
    TimelineScan& operator=(const TimelineScan&) = delete;
    void feed(const TraceEvent& event);
    TimelinePlan finish();

private:
    class Collector;
    struct SlotScan {
        int32_t minCallDepth = INT32_MAX;   // over Enter and Exit records so far
        int32_t minOtherDepth = INT32_MAX;  // over all other records so far
    };
    TimelinePlan plan_;
    std::array<SlotScan, kSlotCount> slots_;
    std::unique_ptr<Collector> collector_;
    std::unique_ptr<Timeline> timeline_;
};

// Runs both passes over a list of events (tests, and small traces).
void runTimeline(const std::vector<TraceEvent>& events, TimelineSink& sink,
                 TimelinePlan* planOut = nullptr, TimelineStats* statsOut = nullptr);

// A component's number in kComponentNames (0 to 9), or
// kComponentNameCount - 1 for no name or one the table does not have.
int componentNumber(std::string_view component);

// A routine's name for display: its own, or "routine #<id>".
std::string routineLabel(std::string_view routine, int32_t routineId);

}  // namespace zelk::tools
