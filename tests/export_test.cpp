// The timeline export: text conversion, the call engine on whole and cut
// traces, the Trace Event Format output and the SVG picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>


#include "commands.h"
#include "export_command.h"
#include "export_folded.h"
#include "export_json.h"
#include "export_rapidjson.h"
#include "export_select.h"
#include "export_speedscope.h"
#include "record/record.h"
#include "test_support.h"
#include "timeline.h"
#include "timeline_svg.h"

namespace {

using namespace zelk::tools;
using zelktest::exportFixture;

// ---- Building events by hand ----------------------------------------------------

struct Routine {
    // kRoutines is indexed directly by routine id, so its entry 0 is blank and ids 1 to 4 need no
    // offset.
    const char* name;
    const char* component;
    const char* file;
};

// Routine ids 1 to 4 of a small made-up trace.
const Routine kRoutines[] = {
    {"", "", ""},
    {"main", "Misc", "main.cpp"},
    {"openConnection", "DataAccess", "conn.cpp"},
    {"runQuery", "QueryBuilder", "query.cpp"},
    {"parse", "EditorParser", "parse.cpp"},
};

// Builds a trace in memory, one record per call. enter(), exit(), error() and other() return the
// list so that calls can be chained, and each goes through add(). The order of the calls is the
// order of the records, whatever times are given, which is how the shared slot's steps back in
// time are made.
struct EventList {
    std::vector<TraceEvent> events;
    // The record number of the next event, counted from 0. It has to stay equal to events.size(),
    // because tests expect "record" and "exitRecord" values that are positions in the list;
    // twoThreads() lowers it when it removes events.
    int next = 0;

    // Gives a reference to the event inside the vector, for fields that only some types have. The
    // next add() may move the vector's storage, so the caller must finish with the reference
    // before adding another event.
    TraceEvent& add(int32_t type, int slot, uint32_t ms, int32_t routineId, int32_t depth) {
        TraceEvent e;
        e.recordNumber = next++;
        e.type = type;
        e.threadNo = slot;
        // Slot 0 gets thread 1000, slot 1 gets 1004 and slot 23 gets 1092. eventListThreadIds()
        // repeats this formula for the selection, and several tests spell the ids out, so the two
        // must change together.
        e.threadId = 1000 + 4 * static_cast<uint32_t>(slot);
        e.timestampMs = ms;
        e.routineId = routineId;
        // The range check keeps kRoutines from being read outside its bounds. Tests use id 9 for a
        // routine that is not in the table, and then set its name, component and file themselves
        // where they need them.
        if (routineId >= 1 && routineId <= 4) {
            e.routine = kRoutines[routineId].name;
            e.component = kRoutines[routineId].component;
            e.file = kRoutines[routineId].file;
        }
        // The line follows from the routine: 20 for openConnection, 30 for runQuery. An Exit gets
        // the same number as its Enter, so it shows up again as exitLine in the expected JSON.
        e.line = 10 * routineId;
        // 999 marks an Exit and appears as exitProbe in the expected JSON. error() puts 7 over the
        // 0 given here.
        e.probe = type == zelk::kExit ? 999 : 0;
        e.depth = depth;
        events.push_back(e);
        return events.back();
    }
    EventList& enter(int slot, uint32_t ms, int32_t id, int32_t depth) {
        add(zelk::kEnter, slot, ms, id, depth);
        return *this;
    }
    // An Exit carries a return code even when it is 0, since hasRc is what marks it as present.
    // The JSON tests rely on this: a plain exit() is expected to give "rc":0.
    EventList& exit(int slot, uint32_t ms, int32_t id, int32_t depth, int32_t rc = 0) {
        TraceEvent& e = add(zelk::kExit, slot, ms, id, depth);
        e.hasRc = true;
        e.rc = rc;
        return *this;
    }
    // An Error belongs to the call open at its depth. Its depth is therefore that of the routine's
    // Enter, not one more: in wellFormed() runQuery is entered at depth 2 and its Error is at
    // depth 2 too.
    EventList& error(int slot, uint32_t ms, int32_t id, int32_t depth, std::string text, int32_t rc = -1) {
        TraceEvent& e = add(zelk::kError, slot, ms, id, depth);
        e.probe = 7;
        e.hasRc = true;
        e.rc = rc;
        e.hasText = true;
        e.text = std::move(text);
        return *this;
    }
    // For records with a text but no return code, such as kSql and kText. Binary data has no
    // parameter here; a test that needs it calls add() and fills in the event.
    EventList& other(int32_t type, int slot, uint32_t ms, int32_t id, int32_t depth, std::string text) {
        TraceEvent& e = add(type, slot, ms, id, depth);
        e.hasText = true;
        e.text = std::move(text);
        return *this;
    }
};

// ---- Text conversion --------------------------------------------------------------

struct TextCase {
    const char* what;
    // A std::string rather than a C string because UTF-16 input is full of zero bytes: 'h' is 68
    // 00, and a C string would end after the first byte.
    std::string input;
    std::string expected;
};

// A byte that is not part of a valid sequence becomes the code point of the same value. So E9
// turns into C3 A9: C0 plus its top two bits, 3, then 80 plus its low six bits, 29 hex. A bad
// sequence is converted byte by byte, not dropped as a whole: E2 82 at the end gives two
// characters, C3 A2 and C2 82.
TEST(TextConversion, NarrowKeepsUtf8AndTakesOtherBytesAsLatin1) {
    const TextCase cases[] = {
        {"ascii and controls", std::string("a\"\\\x01\x7F", 5), std::string("a\"\\\x01\x7F", 5)},
        {"valid two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"valid four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"lone Latin-1 byte", "caf\xE9", "caf\xC3\xA9"},
        {"0x80 and 0xFF", "\x80\xFF", "\xC2\x80\xC3\xBF"},
        {"overlong NUL", "\xC0\x80", "\xC3\x80\xC2\x80"},
        {"cut at the end", "x\xE2\x82", "x\xC3\xA2\xC2\x82"},
        {"encoded surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
        {"stray continuation then valid", "\xA9\xC3\xA9", "\xC2\xA9\xC3\xA9"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(narrowToUtf8(c.input), c.expected) << c.what;
}

// The pair D83D DE00 is 10000 + (3D shifted left by ten) + 200, all hex, which is U+1F600, or F0
// 9F 98 80 in UTF-8. EF BF BD is U+FFFD, one for each surrogate without its partner. In "high then
// high" only the first is replaced, as the second still finds its low half.
TEST(TextConversion, WideIsUtf16WithReplacementForLoneSurrogates) {
    // Lays out each unit low byte first, so 0x4E2D becomes 2D 4E. This does not depend on the byte
    // order of the machine running the test.
    const auto units = [](std::initializer_list<uint16_t> list) {
        std::string bytes;
        for (uint16_t u : list) {
            bytes += static_cast<char>(u & 0xFF);
            bytes += static_cast<char>(u >> 8);
        }
        return bytes;
    };
    const TextCase cases[] = {
        {"ascii", units({'h', 'i'}), "hi"},
        {"U+00E9 and U+4E2D", units({0xE9, 0x4E2D}), "\xC3\xA9\xE4\xB8\xAD"},
        {"surrogate pair", units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
        {"lone high at the end", units({'a', 0xD83D}), "a\xEF\xBF\xBD"},
        {"lone low", units({0xDE00, 'b'}), "\xEF\xBF\xBD" "b"},
        {"high then high", units({0xD83D, 0xD83D, 0xDE00}), "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"odd byte left over", units({'a'}) + "\x42", "a"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(wideToUtf8(c.input), c.expected) << c.what;
    EXPECT_EQ(hexBytes(std::string("\x00\x0A\xFF", 3)), "00 0A FF");
    EXPECT_EQ(hexBytes(""), "");
}

// Slots 3 to 23 are all left at id 0, so they are repeats as well as slot 2. The first slot with
// an id keeps it, here 0, 1 and 3, and the others must get ids that no slot has.
TEST(ThreadIds, RepeatedIdsGetIdsOfTheirOwn) {
    uint32_t ids[kSlotCount] = {};
    ids[0] = 100;
    ids[1] = 200;
    ids[2] = 100;  // a damaged table
    const auto out = uniqueThreadIds(ids);
    EXPECT_EQ(out[0], 100u);
    EXPECT_EQ(out[1], 200u);
    EXPECT_EQ(out[3], 0u) << "the first slot with id 0 keeps it";
    std::vector<uint32_t> sorted(out.begin(), out.end());
    std::sort(sorted.begin(), sorted.end());
    // Sorting puts equal ids side by side, so finding no equal neighbours shows that all of them
    // differ, the invented ones included.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    // Every id, invented or not, then also fits a signed 32-bit number.
    for (uint32_t id : out) EXPECT_LT(id, 0x80000000u);
}

// The clock remembers where it is, so the order of these calls matters. A step is taken in
// whichever direction is shorter: from FFFFFFEE to 00000010 is 22 hex forward and so crosses the
// wrap, while from there to FFFFFFFF is 11 hex back and returns below it.
TEST(TraceClockTest, UnwrapsThe32BitClock) {
    TraceClock clock;
    EXPECT_EQ(clock.unwrap(0xFFFFFFF0u), 0xFFFFFFF0);
    EXPECT_EQ(clock.unwrap(0xFFFFFFEEu), 0xFFFFFFEE) << "a small step back stays a step back";
    EXPECT_EQ(clock.unwrap(0x00000010u), 0x100000010) << "wrapped";
    EXPECT_EQ(clock.unwrap(0xFFFFFFFFu), 0xFFFFFFFF) << "a record from before the wrap";
    EXPECT_EQ(clock.unwrap(0x00000020u), 0x100000020);
    // A clock of its own, with no wrap behind it. From 5, the value FFFFFFFF is 6 back, which
    // would be -1; the result is held at 0.
    TraceClock early;
    EXPECT_EQ(early.unwrap(5), 5);
    EXPECT_EQ(early.unwrap(0xFFFFFFFFu), 0) << "never before 0";
}

// ---- The call engine ------------------------------------------------------------------

// Writes what the engine reports as lines, and checks that each slot's calls
// nest: a begin at the stack's height, an end of the top call, times that
// never go back.
class LogSink : public TimelineSink {
public:
    // The level is compared before the push, so the outermost call is at level 0 and a call's
    // level is the number of calls already open on its slot. Each slot has a stack of its own,
    // since threads do not nest in one another.
    void callBegin(int slot, const OpenCall& call, int level) override {
        auto& stack = stacks_[slot];
        EXPECT_EQ(level, static_cast<int>(stack.size()));
        checkTime(slot, call.startNs);
        stack.push_back(call.routineId);
        log << "B" << slot << " " << routineLabel(call.routine, call.routineId) << " @" << when(call.startNs)
            << (call.enterMissing ? " enterMissing" : "") << "\n";
    }
    void callEnd(int slot, const OpenCall& call, int level, int64_t endNs, const TraceEvent* exit) override {
        auto& stack = stacks_[slot];
        // The ending call is still on the stack here, hence level + 1. EXPECT does not stop the
        // function, so the pop below needs its own check: an end without a beginning would
        // otherwise pop an empty vector.
        EXPECT_EQ(level + 1, static_cast<int>(stack.size()));
        if (!stack.empty()) {
            EXPECT_EQ(stack.back(), call.routineId);
            stack.pop_back();
        }
        checkTime(slot, endNs);
        log << "E" << slot << " " << routineLabel(call.routine, call.routineId) << " @" << when(endNs)
            << (exit == nullptr ? " exitMissing" : "") << (call.errors ? " errors" : "") << "\n";
    }
    // The level is logged, not checked against the stack, so the expected strings decide it. It is
    // the level of the call the mark belongs to: runQuery inside main gives "level 1", and the
    // same Error gives "level 0" once a selection leaves main out.
    void instant(int slot, const TraceEvent& e, int64_t timeNs, int level) override {
        checkTime(slot, timeNs);
        log << "i" << slot << " " << zelk::recordTypeName(e.type) << " @" << when(timeNs) << " level " << level
            << "\n";
    }
    // True when each begun call has been ended. A slot's entry stays in the map after its last
    // call ends, so the stacks themselves have to be looked at, not the size of the map.
    bool balanced() const {
        for (const auto& entry : stacks_)
            if (!entry.second.empty()) return false;
        return true;
    }
    std::ostringstream log;

private:
    // "15" for 15 ms, "15+1" for 1 us later (the next record in that
    // millisecond), "15+0.5" for half a microsecond.
    static std::string when(int64_t ns) {
        // What is left after whole milliseconds, in nanoseconds. 15 001 000 leaves 1000 and prints
        // as "15+1"; 9 000 500 leaves 500, is not a whole microsecond, and prints as "9+0.500"
        // with three decimals, the form used in the expected strings.
        const int64_t rest = ns % kNsPerMs;
        std::string text = std::to_string(ns / kNsPerMs);
        if (rest == 0) return text;
        if (rest % 1000 == 0) return text + "+" + std::to_string(rest / 1000);
        char fraction[32];
        std::snprintf(fraction, sizeof fraction, "+%.3f", static_cast<double>(rest) / 1000.0);
        return text + fraction;
    }
    // Begins, ends and marks of a slot share one last time, so their order is checked across
    // kinds. Equal times are accepted, because calls whose Enter is missing can begin together:
    // main and runQuery both begin at 50 in the trace cut at its start. A slot's first time has
    // nothing to be compared with.
    void checkTime(int slot, int64_t t) {
        auto found = last_.find(slot);
        if (found != last_.end()) {
            EXPECT_GE(t, found->second) << "slot " << slot;
        }
        last_[slot] = t;
    }
    std::map<int, std::vector<int32_t>> stacks_;
    std::map<int, int64_t> last_;
};

// The expected text is the whole log of a LogSink: B, E or i for begin, end or mark, the slot
// number right after it, the routine or record type, and the time. Whole logs are compared, so an
// extra or missing event, or another order, fails the case.
struct EngineCase {
    const char* what;
    EventList events;
    const char* expected;
};

// The second call begins at "15+1" because its Enter is the second record in millisecond 15, after
// openConnection's Exit, and records of one millisecond are set 1 us apart. twoThreads() removes
// the last two events of this list, so the Exits of runQuery and main have to stay at its end.
EventList wellFormed() {
    EventList l;
    l.enter(0, 10, 1, 1).enter(0, 12, 2, 2).exit(0, 15, 2, 2).enter(0, 15, 3, 2).error(0, 16, 3, 2, "boom");
    l.exit(0, 20, 3, 2).exit(0, 30, 1, 1);
    return l;
}

EventList cutAtStart() {
    // The first buffer is gone: the trace begins inside runQuery, inside main.
    EventList l;
    // The first record is at depth 3, so two calls are already open around it. Their names come
    // only from their Exits at 55 and 60, later in the list, yet they must be reported before
    // parse. Both begin at 50, the slot's first record, since nothing earlier is known.
    l.enter(0, 50, 4, 3).exit(0, 52, 4, 3).exit(0, 55, 3, 2).enter(0, 56, 2, 2).exit(0, 57, 2, 2);
    l.exit(0, 60, 1, 1);
    return l;
}

EventList cutAtEnd() {
    EventList l;
    // Slot 0 is left with three open calls and slot 1 with none. The open ones end innermost
    // first, half a microsecond after the record at 9, so that parse, which begins with that
    // record, still has some length. Slot 1 is not affected by where slot 0 ends.
    l.enter(0, 5, 1, 1).enter(0, 6, 2, 2).enter(1, 7, 3, 1).exit(1, 8, 3, 1).enter(0, 9, 4, 3);
    return l;
}

EventList gapInTheMiddle() {
    // A missing buffer in the middle: Exits at depths nothing open matches,
    // and Enters whose Exit was in the lost buffer.
    EventList l;
    // The Exit of runQuery at depth 2 finds openConnection and parse open there. Both are ended at
    // 9 as exitMissing, and runQuery is begun and ended on the spot as enterMissing, half a
    // microsecond long. The later Exit at depth 5 closes nothing: it becomes such a short call
    // inside parse, and parse and main then end normally.
    l.enter(0, 1, 1, 1).enter(0, 2, 2, 2).enter(0, 3, 4, 3);
    l.exit(0, 9, 3, 2);   // lost: exit of 4, and runQuery's enter
    l.enter(0, 10, 4, 2);
    l.exit(0, 11, 2, 5);  // deeper than anything open
    l.exit(0, 12, 4, 2).exit(0, 13, 1, 1);
    return l;
}

EventList outOfOrderSharedSlot() {
    // Two threads on slot 23: time steps back, the depth restarts at 0.
    EventList l;
    // The records at 98 and 99 come after one at 100, so they are held in millisecond 100, at
    // 100+1 and 100+2. The second Enter is at depth 1 again, which ends the main that was open
    // there. The last Exit, at depth 0, belongs to a call outside all of these, reported from the
    // start as a main without its Enter.
    l.enter(23, 100, 1, 1).enter(23, 98, 2, 1).exit(23, 99, 2, 1).exit(23, 101, 1, 0);
    return l;
}

TEST(Engine, EveryCallBegunIsEndedAndNests) {
    const EngineCase cases[] = {
        {"well formed", wellFormed(),
         "B0 main @10\nB0 openConnection @12\nE0 openConnection @15\nB0 runQuery @15+1\n"
         "i0 Error @16 level 1\nE0 runQuery @20 errors\nE0 main @30\n"},
        {"cut at the start: the calls begin at the slot's first record", cutAtStart(),
         "B0 main @50 enterMissing\nB0 runQuery @50 enterMissing\nB0 parse @50\nE0 parse @52\n"
         "E0 runQuery @55\nB0 openConnection @56\nE0 openConnection @57\nE0 main @60\n"},
        {"cut at the end: open calls end just after their slot's last record", cutAtEnd(),
         "B0 main @5\nB0 openConnection @6\nB1 runQuery @7\nE1 runQuery @8\nB0 parse @9\n"
         "E0 parse @9+0.500 exitMissing\nE0 openConnection @9+0.500 exitMissing\nE0 main @9+0.500 exitMissing\n"},
        {"a gap in the middle", gapInTheMiddle(),
         "B0 main @1\nB0 openConnection @2\nB0 parse @3\nE0 parse @9 exitMissing\n"
         "E0 openConnection @9 exitMissing\nB0 runQuery @9 enterMissing\nE0 runQuery @9+0.500\n"
         "B0 parse @10\nB0 openConnection @11 enterMissing\nE0 openConnection @11+0.500\nE0 parse @12\n"
         "E0 main @13\n"},
        {"a shared slot: held in time order; the Exit at depth 0 is shallower than all before it",
         outOfOrderSharedSlot(),
         "B23 main @100 enterMissing\nB23 main @100\nE23 main @100+1 exitMissing\nB23 openConnection @100+1\n"
         "E23 openConnection @100+2\nE23 main @101\n"},
    };
    for (const EngineCase& c : cases) {
        // A new sink for each case: the log, the stacks and the last times all build up, and a
        // later case would be measured against an earlier one's times.
        LogSink sink;
        runTimeline(c.events.events, sink);
        EXPECT_EQ(sink.log.str(), c.expected) << c.what;
        EXPECT_TRUE(sink.balanced()) << c.what;
    }
}

// Each Enter goes one level deeper and none is ended. Only kMaxOpenCalls of them are kept on the
// stack, and the five beyond are counted as untracked. Those five were never begun in the output,
// so they are not counted as missing an Exit either.
TEST(Engine, BoundsTheStackAndSkipsBadSlots) {
    EventList l;
    for (int d = 1; d <= kMaxOpenCalls + 5; ++d) l.enter(0, 1, 1, d);
    // The two values just outside the range of slots, one at each end. Both records must be
    // counted and dropped, not moved to the nearest slot; the check that the last slot is unused,
    // further down, would catch that.
    l.enter(-1, 1, 1, 1).enter(kSlotCount, 1, 1, 1);
    LogSink sink;
    TimelineStats stats;
    TimelinePlan plan;
    runTimeline(l.events, sink, &plan, &stats);
    EXPECT_TRUE(sink.balanced());
    EXPECT_EQ(stats.untrackedCalls, 5);
    EXPECT_EQ(stats.badSlotRecords, 2);
    EXPECT_EQ(stats.exitsMissing, kMaxOpenCalls);
    EXPECT_EQ(plan.tracks[0].maxLevels, kMaxOpenCalls);
    EXPECT_FALSE(plan.tracks[kSlotCount - 1].used);
}

// ---- Trace Event Format ------------------------------------------------------------

std::string exportJson(const std::vector<TraceEvent>& events, uint32_t pid = 4242) {
    // The whole path from events to text: runTimeline() drives the writer, and finish() closes the
    // document. finish() takes the statistics, so it can run only after the events have gone
    // through; without it the JSON has no end and does not parse.
    std::ostringstream out;
    JsonTimelineWriter writer(out, pid, "kx4242.trc");
    TimelineStats stats;
    runTimeline(events, writer, nullptr, &stats);
    writer.finish(stats, {{"records", static_cast<int64_t>(events.size())}});
    EXPECT_TRUE(writer.ok());
    return out.str();
}

rapidjson::Document parseJson(const std::string& text) {
    rapidjson::Document doc;
    // The flag makes the parser reject strings that are not valid UTF-8, which it would otherwise
    // let through. The tests with hostile names depend on it. The length is passed so that a zero
    // byte in the text cannot pass for its end.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    // A failed parse is reported but the document is still returned, so callers that go on to look
    // inside it need a check of their own, such as the ones at the top of expectBalanced().
    EXPECT_FALSE(doc.HasParseError()) << rapidjson::GetParseError_En(doc.GetParseError()) << " at "
                                      << doc.GetErrorOffset() << " in\n" << text;
    return doc;
}

// The duration events of each tid pair up as a stack, in file order, with
// timestamps (as a reader takes them: doubles) that never go back, and each
// "E" after its "B".
void expectBalanced(const rapidjson::Document& doc) {
    // An ASSERT in a helper leaves only the helper. The test that called it goes on with its later
    // checks, though it is marked as failed.
    ASSERT_TRUE(doc.IsObject());
    ASSERT_TRUE(doc["traceEvents"].IsArray());
    // For each thread, the calls begun and not yet ended, innermost last, each with its name and
    // its beginning. Events of different threads may be mixed in the file, so nothing is compared
    // across threads.
    std::map<uint32_t, std::vector<std::pair<std::string, double>>> open;
    std::map<uint32_t, double> last;
    for (const auto& e : doc["traceEvents"].GetArray()) {
        const std::string ph = e["ph"].GetString();
        // Metadata events, such as a thread's name, are no part of the timeline. They are passed
        // over before the time is read.
        if (ph == "M") continue;
        const uint32_t tid = e["tid"].GetUint();
        const double ts = e["ts"].GetDouble();
        // Equal times are allowed between neighbours, since calls cut at the start can begin
        // together. The rule for one call is stricter: its end must lie after its beginning,
        // because a reader that sorts by time could otherwise put the end first.
        if (last.count(tid)) {
            ASSERT_GE(ts, last[tid]) << "tid " << tid;
        }
        last[tid] = ts;
        if (ph == "B") open[tid].emplace_back(e["name"].GetString(), ts);
        if (ph == "E") {
            ASSERT_FALSE(open[tid].empty()) << "E without B on tid " << tid;
            EXPECT_EQ(open[tid].back().first, e["name"].GetString());
            ASSERT_GT(ts, open[tid].back().second) << open[tid].back().first << " ends where it begins";
            open[tid].pop_back();
        }
    }
    for (const auto& [tid, stack] : open) EXPECT_TRUE(stack.empty()) << "unclosed B on tid " << tid;
}

TEST(JsonExport, KnownEventsGiveTheFixture) {
    EventList l = cutAtStart();
    // Slot 1 gives the fixture what the cut trace lacks: an SQL text, a return code other than 0,
    // and a data record that comes after the slot's only call has ended.
    l.enter(1, 58, 2, 1).other(zelk::kSql, 1, 58, 2, 1, "select 1").exit(1, 59, 2, 1, -1);
    TraceEvent& data = l.add(zelk::kData, 1, 59, 2, 1);
    data.hasText = true;
    data.text = "packet";
    // The length must be given: the first byte is zero, and a view made from the plain literal
    // would be empty.
    data.data = std::string_view("\x00\x41\xFF", 3);
    const rapidjson::Document got = parseJson(exportJson(l.events));
    expectBalanced(got);
    const std::string fixture = zelktest::readFile(exportFixture("events.json"));
    const rapidjson::Document expected = parseJson(fixture);
    // The comparison is of parsed documents. The order of an object's members and the spacing do
    // not matter, while the order of the events in their array does.
    EXPECT_TRUE(got == expected) << "export differs from tests/data/export/events.json:\n" << exportJson(l.events);
}

TEST(JsonExport, CutTracesStayBalanced) {
    for (const EventList& l : {cutAtStart(), cutAtEnd(), gapInTheMiddle(), outOfOrderSharedSlot()}) {
        const rapidjson::Document doc = parseJson(exportJson(l.events));
        expectBalanced(doc);
    }
}

// A busy slot: `calls` Enter/Exit pairs of routine 2 under one call of
// routine 1, all in millisecond `ms`.
void addBusyMillisecond(EventList& l, int slot, uint32_t ms, int calls) {
    // Gives 2 * calls + 2 records, which is where the counts in the cases come from: 499 calls
    // make 1000 records and 500 make 1002.
    l.enter(slot, ms, 1, 1);
    for (int c = 0; c < calls; ++c) l.enter(slot, ms, 2, 2).exit(slot, ms, 2, 2);
    l.exit(slot, ms, 1, 1);
}

// Each record's time as the engine gives it, with the millisecond it was
// made in (the slot's latest so far: a shared slot can step back).
class RecordTimes : public TimelineSink {
public:
    void record(const TraceEvent& e, int64_t timeNs) override {
        int64_t& ms = lastMs_[e.threadNo];
        // A time below the slot's latest counts as the latest, the same rule the engine applies.
        // After 30, a record stamped 29 is expected inside millisecond 30. The map starts each
        // slot at 0.
        ms = std::max<int64_t>(ms, e.timestampMs);
        bySlot[e.threadNo].emplace_back(ms, timeNs);
    }
    std::map<int, std::vector<std::pair<int64_t, int64_t>>> bySlot;  // (ms, ns)

private:
    std::map<int, int64_t> lastMs_;
};

// Records 1 us apart fit in a millisecond up to 1000 of them, at offsets 0 to 999 us. From 1002 on
// the spacing has to shrink, which the first pass prepares by listing the millisecond as dense for
// that slot. The cases lie on both sides of this limit, then add other slots, steps back in time
// and calls without an Enter.
TEST(JsonExport, TimesStrictlyIncreaseOnEveryTrackInsideTheirMillisecond) {
    struct Case {
        const char* what;
        std::function<void(EventList&)> make;
        // Only slot 0 is counted. The shared-slot case therefore expects 0 although its own slot
        // is just as crowded.
        size_t denseMilliseconds;  // on slot 0, as the first pass finds them
    };
    const Case cases[] = {
        {"a few records", [](EventList& l) { addBusyMillisecond(l, 0, 7, 3); }, 0},
        {"1000 records: 1 us apart", [](EventList& l) { addBusyMillisecond(l, 0, 7, 499); }, 0},
        {"1002 records", [](EventList& l) { addBusyMillisecond(l, 0, 7, 500); }, 1},
        {"100 002 records", [](EventList& l) { addBusyMillisecond(l, 0, 7, 50000); }, 1},
        {"two busy slots in one millisecond, interleaved",
         [](EventList& l) {
             l.enter(0, 9, 1, 1).enter(1, 9, 1, 1);
             // The 3000 pairs alternate between the slots, so each slot gets 3002 records
             // including the outer call's two. The millisecond is crowded on both, and each slot
             // must be spaced by its own count.
             for (int c = 0; c < 3000; ++c) l.enter(c % 2, 9, 2, 2).exit(c % 2, 9, 2, 2);
             l.exit(0, 9, 1, 1).exit(1, 9, 1, 1);
         },
         1},
        {"busy milliseconds one after another",
         [](EventList& l) {
             // Even milliseconds get 700 calls and odd ones 1000, so 1402 and 2002 records. All
             // five are dense, each with another spacing, and a spacing carried over from the
             // millisecond before would show.
             for (uint32_t ms = 20; ms < 25; ++ms) addBusyMillisecond(l, 0, ms, 700 + 300 * (ms % 2));
         },
         5},
        {"the shared slot steps back in time",
         [](EventList& l) {
             l.enter(kSharedSlot, 30, 1, 1);
             // Every third Enter is stamped 29 after records at 30 and has to be held in
             // millisecond 30. That puts all 3002 records of the slot there, so the spacing must
             // count a record where it is held, not where its stamp says.
             for (int c = 0; c < 1500; ++c)
                 l.enter(kSharedSlot, c % 3 == 0 ? 29 : 30, 2, 2).exit(kSharedSlot, 30, 2, 2);
             l.exit(kSharedSlot, 30, 1, 0);
         },
         0},
        {"calls that end where they begin, in a busy millisecond",
         [](EventList& l) {
             // Each of these Exits has no Enter, so its call is begun and ended at one record.
             // They are the calls most likely to end at the very time they begin, because the
             // space between records is below 1 us here.
             l.exit(0, 40, 3, 1);
             for (int c = 0; c < 1200; ++c) l.exit(0, 40, 2, 2);
             l.enter(0, 40, 4, 1);
         },
         1},
    };
    for (const Case& c : cases) {
        EventList l;
        c.make(l);
        TimelinePlan plan;
        RecordTimes times;
        // One run gives both results: the plan made by the first pass and the times the second
        // pass gives each record.
        runTimeline(l.events, times, &plan);
        EXPECT_EQ(plan.tracks[0].dense.size(), c.denseMilliseconds) << c.what;
        for (const auto& [slot, records] : times.bySlot) {
            for (size_t i = 0; i < records.size(); ++i) {
                const auto [ms, ns] = records[i];
                if (i > 0) {
                    // Strictly later, not merely no earlier: each record gets a time that no other
                    // record of its slot has. With the two bounds below, a record also stays in
                    // its own millisecond, from its start up to but not including the next one.
                    ASSERT_LT(records[i - 1].second, ns) << c.what << ": slot " << slot << ", record " << i;
                }
                ASSERT_GE(ns, ms * kNsPerMs) << c.what << ": record " << i;
                ASSERT_LT(ns, (ms + 1) * kNsPerMs) << c.what << ": record " << i;
            }
        }
        // What a reader gets: each track in time order, every call after
        // its beginning, and the beginnings of calls whose Enter is in view
        // (one per record) apart.
        const rapidjson::Document doc = parseJson(exportJson(l.events));
        expectBalanced(doc);
        // A call's Enter is in view when its "E" gives the routine's line;
        // its "B" is the one it closes on the same track.
        struct Begin {
            double ts;
            bool enterInView;
        };
        // Beginnings in file order, and next to them the positions of those still open. Positions
        // are stored instead of pointers because the vector grows while calls are open. An "E"
        // then finds its own "B" and marks it, which can happen only once the end has been read.
        std::map<uint32_t, std::vector<Begin>> begins;
        std::map<uint32_t, std::vector<size_t>> open;
        for (const auto& e : doc["traceEvents"].GetArray()) {
            const std::string phase = e["ph"].GetString();
            if (phase != "B" && phase != "E") continue;
            const uint32_t tid = e["tid"].GetUint();
            if (phase == "B") {
                open[tid].push_back(begins[tid].size());
                begins[tid].push_back(Begin{e["ts"].GetDouble(), false});
            } else {
                ASSERT_FALSE(open[tid].empty()) << c.what << ": tid " << tid;
                begins[tid][open[tid].back()].enterInView = e.HasMember("args") && e["args"].HasMember("line");
                open[tid].pop_back();
            }
        }
        size_t inView = 0;
        for (const auto& [tid, list] : begins) {
            // Below any time in the file, as times start at 0, so the first beginning on each
            // thread passes.
            double lastBegin = -1;
            for (const Begin& b : list) {
                // A call without its Enter has no record for its beginning and may share a time
                // with another, as leading calls do. Only beginnings that come from an Enter must
                // differ.
                if (!b.enterInView) continue;
                ASSERT_LT(lastBegin, b.ts) << c.what << ": tid " << tid;
                lastBegin = b.ts;
                ++inView;
            }
        }
        // Keeps the loop above from passing because it found nothing to compare.
        EXPECT_GT(inView, 0u) << c.what;
    }
}

TEST(Engine, ASecondReadingWithMoreRecordsNeverGoesBack) {
    // The plan counted 2000 records in millisecond 5; the files now hold
    // 3000 there (a trace still being written).
    EventList planned, read;
    // 999 calls make the planned 2000 records and 1499 make the 3000 that are read. The calls of
    // millisecond 6 are in the second list only, so the plan knows nothing of them.
    addBusyMillisecond(planned, 0, 5, 999);
    addBusyMillisecond(read, 0, 5, 1499);
    read.enter(0, 6, 3, 1).exit(0, 6, 3, 1);
    TimelineScan scan;
    for (const TraceEvent& e : planned.events) scan.feed(e);
    const TimelinePlan plan = scan.finish();
    LogSink sink;  // checks that times never go back
    // The timeline is given the address of the plan, so the plan has to outlive it. The two steps
    // are written out here, where runTimeline() would use the same events for both.
    Timeline timeline(sink, &plan);
    for (const TraceEvent& e : read.events) timeline.feed(e);
    timeline.finish();
    EXPECT_TRUE(sink.balanced());
    // No "+" after the 6: the surplus records of millisecond 5 were kept from running over into
    // it.
    EXPECT_NE(sink.log.str().find("B0 runQuery @6\n"), std::string::npos) << "the next millisecond starts afresh";
}

// speedscope names a frame after a "B" event's name and args: a "B" has no
// args, so the frame reads as the routine. The "E" args hold the routine's
// values and then the call's, which Perfetto shows with the slice.
TEST(JsonExport, BeginsCarryOnlyTheNameAndEndsTheRoutinesAndTheCallsValues) {
    // One routine called at three depths, and a call cut at the start.
    EventList l;
    // The Exits and Enters are numbered from 0 in the order written. This one is record 0, and the
    // three Enters of openConnection are records 2, 5 and 9, each followed directly by its Exit.
    // The arrays further down hold these numbers.
    l.exit(0, 1, 3, 1);
    l.enter(0, 2, 1, 1).enter(0, 3, 2, 2).exit(0, 4, 2, 2, 7).enter(0, 5, 4, 2).enter(0, 5, 2, 3).exit(0, 6, 2, 3);
    l.exit(0, 6, 4, 2).exit(0, 7, 1, 1).enter(1, 8, 2, 1).exit(1, 9, 2, 1);
    const rapidjson::Document doc = parseJson(exportJson(l.events));
    expectBalanced(doc);
    // The pointers lead into doc, which stays unchanged until the end of the test. Calls with one
    // name are listed in the order they end.
    std::map<std::string, std::vector<const rapidjson::Value*>> ends;  // by name
    int begins = 0;
    for (const auto& e : doc["traceEvents"].GetArray()) {
        ASSERT_TRUE(e.HasMember("cat") && e["cat"].IsString()) << "every event has a category";
        const std::string ph = e["ph"].GetString();
        if (ph == "B") {
            ++begins;
            EXPECT_FALSE(e.HasMember("args")) << e["name"].GetString();
        }
        if (ph == "E") ends[e["name"].GetString()].push_back(&e);
    }
    // runQuery, whose Enter is missing, main, parse, and openConnection three times.
    EXPECT_EQ(begins, 6);
    // The routine's values, then each call's: depth, its records, the
    // return code.
    const auto text = [](const rapidjson::Value& v) {
        // Written back without spaces and with the members in their stored order, so the
        // comparisons below also fix the order in which values are shown.
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        v.Accept(writer);
        return std::string(out.GetString());
    };
    ASSERT_EQ(ends["openConnection"].size(), 3u);
    EXPECT_EQ(text((*ends["openConnection"][0])["args"]),
              "{\"routineId\":2,\"component\":\"DataAccess\",\"file\":\"conn.cpp\",\"line\":20,\"depth\":2,"
              "\"probe\":0,\"record\":2,\"rc\":7,\"rcHex\":\"00000007\",\"exitLine\":20,\"exitProbe\":999,"
              "\"exitRecord\":3}");
    const int depths[] = {2, 3, 1};
    const int enterRecords[] = {2, 5, 9};
    for (size_t i = 0; i < 3; ++i) {
        const auto& args = (*ends["openConnection"][i])["args"];
        EXPECT_EQ(args["line"].GetInt(), 20);
        EXPECT_EQ(args["depth"].GetInt(), depths[i]);
        EXPECT_EQ(args["record"].GetInt(), enterRecords[i]);
        EXPECT_EQ(args["exitRecord"].GetInt(), enterRecords[i] + 1);
    }
    // The cut call has no Enter: no line (the Exit's is not the routine's),
    // and it says what is missing.
    ASSERT_EQ(ends["runQuery"].size(), 1u);
    // Compared with a complete call, "line", "probe" and "record" are absent, since they come from
    // the Enter, and "enterMissing" is added. The 30 is the Exit's own line and appears only as
    // exitLine.
    EXPECT_EQ(text((*ends["runQuery"][0])["args"]),
              "{\"routineId\":3,\"component\":\"QueryBuilder\",\"file\":\"query.cpp\",\"depth\":1,"
              "\"enterMissing\":true,\"rc\":0,\"rcHex\":\"00000000\",\"exitLine\":30,\"exitProbe\":999,"
              "\"exitRecord\":0}");
}

TEST(JsonExport, TheSharedSlotIsNamedAsShared) {
    EventList l;
    // The last Exit is at depth 0, as happens when a thread on the shared slot ends a call begun
    // before another thread started again at depth 0.
    l.enter(0, 1, 1, 1).exit(0, 2, 1, 1).enter(kSharedSlot, 3, 2, 1).exit(kSharedSlot, 4, 2, 1).exit(kSharedSlot, 5, 3, 0);
    const rapidjson::Document doc = parseJson(exportJson(l.events));
    std::vector<std::string> names;
    for (const auto& e : doc["traceEvents"].GetArray())
        if (std::string(e["name"].GetString()) == "thread_name") names.push_back(e["args"]["name"].GetString());
    // An ordinary slot is named with its thread id. The shared one gives none, although its
    // records here carry 1092, because that id would stand for one of its threads only.
    EXPECT_EQ(names, (std::vector<std::string>{"slot 0 (thread 1000)",
                                               "slot 23 (shared: the 24th thread and every later one, each from depth 0, so depths can go below 0)"}));
}

TEST(JsonExport, HostileTextsStayValidJson) {
    // Every byte value, in texts, names, file names and components.
    std::string all;
    // Starts at 1 because several comparisons below read the result as a C string, which would end
    // at a zero byte.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    const std::string nasty = "\"quoted\" back\\slash \x01\x1F\x7F caf\xE9 \xC3\xA9 \xED\xA0\x80 \xF0\x9F\x98";
    EventList l;
    l.enter(0, 1, 9, 1);
    // Only the Enter is given these names; the Exit added later is not. The "E" event is expected
    // to carry them too, so they have to be taken from the open call.
    l.events.back().routine = nasty;
    l.events.back().component = all;
    l.events.back().file = nasty;
    // Texts are handed over already converted, while the names above are raw bytes. The expected
    // values are the converted form for both, so the writer has to convert names itself and leave
    // a text as it is.
    l.error(0, 2, 9, 1, narrowToUtf8(all));
    l.other(zelk::kText, 0, 3, 9, 1, narrowToUtf8(nasty));
    l.exit(0, 4, 9, 1);
    const std::string json = exportJson(l.events);
    const rapidjson::Document doc = parseJson(json);
    expectBalanced(doc);
    const auto& events = doc["traceEvents"];
    bool sawError = false, sawText = false;
    for (const auto& e : events.GetArray()) {
        const std::string ph = e["ph"].GetString();
        if (ph == "B" || ph == "E") {
            EXPECT_EQ(e["name"].GetString(), narrowToUtf8(nasty));
            EXPECT_EQ(e["cat"].GetString(), narrowToUtf8(all));
        }
        if (ph == "E") {
            EXPECT_EQ(e["args"]["file"].GetString(), narrowToUtf8(nasty));
        }
        if (ph == "i" && std::string(e["name"].GetString()) == "Error") {
            sawError = true;
            // The text is taken with its length, so bytes after a stray zero would not go
            // unnoticed.
            EXPECT_EQ(std::string(e["args"]["text"].GetString(), e["args"]["text"].GetStringLength()),
                      narrowToUtf8(all));
        }
        if (ph == "i" && std::string(e["name"].GetString()) == "Text") {
            sawText = true;
            EXPECT_EQ(e["args"]["text"].GetString(), narrowToUtf8(nasty));
        }
    }
    EXPECT_TRUE(sawError);
    EXPECT_TRUE(sawText);
    // Control bytes are escaped, never raw.
    for (char c : json) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n');
}

// ---- Selection ------------------------------------------------------------------------

// Two threads: on slot 0 main calls openConnection, then runQuery, which
// makes an error and calls parse; on slot 1 main calls openConnection.
EventList twoThreads() {
    EventList l = wellFormed();
    // The last two events are taken away so that parse can be placed inside runQuery, and both
    // Exits are then added again at their old times, 20 and 30.
    l.events.erase(l.events.end() - 2, l.events.end());  // runQuery's and main's Exits
    // Gives the removed numbers to the events added next, so that record numbers have no gap.
    l.next -= 2;
    l.enter(0, 17, 4, 3).exit(0, 18, 4, 3).exit(0, 20, 3, 2).exit(0, 30, 1, 1);
    l.enter(1, 40, 1, 1).enter(1, 41, 2, 2).exit(1, 43, 2, 2).exit(1, 45, 1, 1);
    return l;
}

std::array<uint32_t, kSlotCount> eventListThreadIds() {
    std::array<uint32_t, kSlotCount> ids{};
    // Has to match the thread ids EventList::add() gives, or a selection by thread would find no
    // slot.
    for (int s = 0; s < kSlotCount; ++s) ids[static_cast<size_t>(s)] = 1000 + 4 * static_cast<uint32_t>(s);
    return ids;
}

// The components of kRoutines, by routine id.
bool eventListComponent(int32_t routineId, int32_t* component) {
    // False stands for a routine whose component is not known, and *component is then left as it
    // was. The check also keeps the index inside kRoutines.
    if (routineId < 1 || routineId > 4) return false;
    *component = componentNumber(kRoutines[routineId].component);
    return true;
}

void runSelected(const std::vector<TraceEvent>& events, TimelineSink& writer, const ExportSelection& selection) {
    // Puts the selection between the engine and the writer: the engine sees every event and works
    // out nesting and times as usual, and only what is chosen reaches the writer. Calls are thus
    // cut or dropped after they are understood, not before. The caller still has to finish the
    // writer.
    SelectionSink select(writer, selection, eventListThreadIds(), eventListComponent);
    runTimeline(events, select);
}

TEST(Selection, KeepsTheChosenCallsClippedToTheWindowAndNested) {
    // Both ends are whole milliseconds and both belong to the window. 13 to 17 covers the time
    // from 13 up to 18, which is why calls that go on are expected to end at 18.
    const auto window = [](int64_t from, int64_t to) {
        ExportSelection s;
        s.byTime = true;
        s.fromMs = from;
        s.toMs = to;
        return s;
    };
    ExportSelection thread1;
    thread1.byThread = true;
    // Slot 1's thread, by the formula in eventListThreadIds().
    thread1.threadId = 1004;
    ExportSelection dataAccess;
    dataAccess.byComponent = true;
    dataAccess.component = componentNumber("DataAccess");
    ExportSelection outermost;
    // Depth counts from 1 for the outermost call, while the levels in the log count from 0.
    outermost.maxDepth = 1;
    ExportSelection queriesNotDeep;
    queriesNotDeep.byComponent = true;
    queriesNotDeep.component = componentNumber("QueryBuilder");
    queriesNotDeep.maxDepth = 2;
    struct Case {
        const char* what;
        ExportSelection selection;
        const char* expected;
    };
    // Levels are counted among the calls that are kept: the Error in runQuery is at level 1 under
    // main and at level 0 where main is left out. In the window 15 to 15 the Error at 16 is
    // outside and is not listed, while runQuery, clipped at 16, still ends with "errors".
    const Case cases[] = {
        {"a window: calls begun before it begin at its start, calls going on end after its last millisecond",
         window(13, 17),
         "B0 main @13\nB0 openConnection @13\nE0 openConnection @15\nB0 runQuery @15+1\ni0 Error @16 level 1\n"
         "B0 parse @17\nE0 parse @18\nE0 runQuery @18 errors\nE0 main @18\n"},
        {"a call that ends where the window starts has no time in it", window(15, 15),
         "B0 main @15\nB0 runQuery @15+1\nE0 runQuery @16 errors\nE0 main @16\n"},
        {"a window with no records still holds the calls around it", window(25, 26), "B0 main @25\nE0 main @27\n"},
        {"a window after every call", window(50, 60), ""},
        {"a thread, by the id of its head line", thread1,
         "B1 main @40\nB1 openConnection @41\nE1 openConnection @43\nE1 main @45\n"},
        {"a component: its calls, on the levels of the calls kept", dataAccess,
         "B0 openConnection @12\nE0 openConnection @15\nB1 openConnection @41\nE1 openConnection @43\n"},
        {"the outermost calls, without the marks of the calls left out", outermost,
         "B0 main @10\nE0 main @30\nB1 main @40\nE1 main @45\n"},
        {"a component and a depth", queriesNotDeep, "B0 runQuery @15+1\ni0 Error @16 level 0\nE0 runQuery @20 errors\n"},
    };
    // One trace serves all cases. Slot 0 has time from 10 to 30 and slot 1 from 40 to 45, so the
    // windows can fall inside calls, between records or after everything.
    const EventList events = twoThreads();
    for (const Case& c : cases) {
        LogSink sink;
        runSelected(events.events, sink, c.selection);
        EXPECT_EQ(sink.log.str(), c.expected) << c.what;
        EXPECT_TRUE(sink.balanced()) << c.what;
    }
    // No selection passes everything on as it is.
    LogSink all, through;
    runTimeline(events.events, all);
    runSelected(events.events, through, ExportSelection());
    // A default selection must change nothing at all, so the expected log is the engine's own and
    // not a text written here.
    EXPECT_EQ(through.log.str(), all.log.str());
}

TEST(Selection, CutTracesStayBalancedInEveryWindow) {
    // Leading calls, calls never ended, a gap: every window of them gives
    // balanced, nested calls with time in the window.
    const EventList lists[] = {cutAtStart(), cutAtEnd(), gapInTheMiddle(), outOfOrderSharedSlot(), twoThreads()};
    // Windows of one to four milliseconds from every start up to 110. The latest record of any
    // list is at 101, so the last windows lie after everything and have to give a valid file
    // without calls.
    for (const EventList& l : lists)
        for (int64_t from = 0; from <= 110; from += 1)
            for (int64_t to = from; to <= from + 3; ++to) {
                ExportSelection s;
                s.byTime = true;
                s.fromMs = from;
                s.toMs = to;
                std::ostringstream out;
                JsonTimelineWriter writer(out, 1, "kx1.trc");
                runSelected(l.events, writer, s);
                // The output is closed even if no call was written, or the empty windows would not
                // parse.
                writer.finish({}, {});
                const rapidjson::Document doc = parseJson(out.str());
                expectBalanced(doc);
                for (const auto& e : doc["traceEvents"].GetArray()) {
                    if (std::string(e["ph"].GetString()) == "M") continue;
                    // Times in the file are microseconds, so the window's limits are multiplied by
                    // 1000. The upper one is the end of the last millisecond and may be reached,
                    // since a call going on beyond it is ended exactly there.
                    EXPECT_GE(e["ts"].GetDouble(), from * 1000.0) << from;
                    EXPECT_LE(e["ts"].GetDouble(), (to + 1) * 1000.0) << to;
                }
            }
}

// ---- Folded stacks and speedscope's format -------------------------------------------

std::string exportFolded(const std::vector<TraceEvent>& events, const ExportSelection& selection = {}) {
    std::ostringstream out;
    FoldedWriter writer(out);
    // With the default selection this passes every call through, so whole traces and windows take
    // the same path.
    runSelected(events, writer, selection);
    writer.finish();
    EXPECT_TRUE(writer.ok());
    return out.str();
}

// By the engine's times main lasts 20000 us on slot 0, of which openConnection takes 3000 and
// runQuery, begun at 15+1, takes 4999; that leaves 12001. On slot 1 it is 5000 less 2000. The two
// parts of main's own time add up to 15001, and runQuery keeps 3999 after parse's 1000.
TEST(FoldedStacks, KnownEventsGiveTheFixture) {
    // tests/data/export/events.folded is worked out by hand from the times
    // of twoThreads(): the leaf's own time in microseconds, summed over the
    // threads.
    EXPECT_EQ(exportFolded(twoThreads().events), zelktest::readFile(exportFixture("events.folded")));
}

TEST(FoldedStacks, NamesCannotSplitAStackAndWindowsCountOnlyTheirTime) {
    EventList l;
    l.enter(0, 1, 1, 1).enter(0, 2, 9, 2).exit(0, 4, 9, 2).exit(0, 5, 1, 1);
    // The semicolon separates the frames of a stack and a line feed ends it, so a name with either
    // would be read as more frames or lines. Each is expected as an underscore. Enter and Exit get
    // the same name, as in a real trace.
    l.events[1].routine = "a;b\nc";
    l.events[2].routine = "a;b\nc";
    // main runs from 1 to 5 and its callee from 2 to 4, so each has 2000 us of its own.
    EXPECT_EQ(exportFolded(l.events), "main 2000\nmain;a_b_c 2000\n");
    ExportSelection window;
    window.byTime = true;
    window.fromMs = 3;
    window.toMs = 3;
    // Only the time from 3 to 4 counts, and the callee fills all of it. main has no time of its
    // own left but keeps its line, with 0.
    EXPECT_EQ(exportFolded(l.events, window), "main 0\nmain;a_b_c 1000\n");
}

TEST(SpeedscopeFile, FramesAreSharedAndEventsNestPerThread) {
    std::ostringstream out;
    SpeedscopeWriter writer(out, "kx4242.trc");
    const EventList events = twoThreads();
    TimelineStats stats;
    runTimeline(events.events, writer, nullptr, &stats);
    writer.finish();
    ASSERT_TRUE(writer.ok());
    const rapidjson::Document doc = parseJson(out.str());
    EXPECT_STREQ(doc["$schema"].GetString(), "https://www.speedscope.app/file-format-schema.json");
    const auto& frames = doc["shared"]["frames"];
    // Six calls but four frames: main and openConnection run on both slots and share one frame
    // each. Frames are numbered in the order their routines are first called, and the events below
    // refer to them by that number.
    ASSERT_EQ(frames.Size(), 4u) << out.str();
    const char* names[] = {"main", "openConnection", "runQuery", "parse"};
    const char* files[] = {"main.cpp", "conn.cpp", "query.cpp", "parse.cpp"};
    const int lines[] = {10, 20, 30, 40};
    for (rapidjson::SizeType i = 0; i < 4; ++i) {
        EXPECT_STREQ(frames[i]["name"].GetString(), names[i]);
        EXPECT_STREQ(frames[i]["file"].GetString(), files[i]);
        EXPECT_EQ(frames[i]["line"].GetInt(), lines[i]);
    }
    const auto& profiles = doc["profiles"];
    ASSERT_EQ(profiles.Size(), 2u);
    EXPECT_STREQ(profiles[0]["name"].GetString(), "slot 0 (thread 1000)");
    EXPECT_STREQ(profiles[1]["name"].GetString(), "slot 1 (thread 1004)");
    // Slot 0 as the engine times it (see twoThreads), in microseconds.
    std::string got;
    for (const auto& e : profiles[0]["events"].GetArray()) {
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> w(text);
        e.Accept(w);
        got += std::string(text.GetString()) + "\n";
    }
    // "O" opens a frame and "C" closes it. The 15001 is runQuery's Enter, 1 us after the Exit in
    // the same millisecond.
    EXPECT_EQ(got,
              "{\"type\":\"O\",\"frame\":0,\"at\":10000}\n{\"type\":\"O\",\"frame\":1,\"at\":12000}\n"
              "{\"type\":\"C\",\"frame\":1,\"at\":15000}\n{\"type\":\"O\",\"frame\":2,\"at\":15001}\n"
              "{\"type\":\"O\",\"frame\":3,\"at\":17000}\n{\"type\":\"C\",\"frame\":3,\"at\":18000}\n"
              "{\"type\":\"C\",\"frame\":2,\"at\":20000}\n{\"type\":\"C\",\"frame\":0,\"at\":30000}\n");
    // A profile starts at its first event and not at 0, so the view has no empty stretch before
    // it.
    EXPECT_EQ(profiles[0]["startValue"].GetInt(), 10000);
    EXPECT_EQ(profiles[0]["endValue"].GetInt(), 30000);
    EXPECT_STREQ(profiles[0]["unit"].GetString(), "microseconds");
    EXPECT_STREQ(profiles[0]["type"].GetString(), "evented");
}

TEST(SpeedscopeFile, CutCallsCloseWhatIsOpenAndTimesNeverGoBack) {
    const EventList lists[] = {cutAtStart(), cutAtEnd(), gapInTheMiddle(), outOfOrderSharedSlot()};
    for (const EventList& l : lists) {
        std::ostringstream out;
        SpeedscopeWriter writer(out, "kx1.trc");
        runTimeline(l.events, writer);
        writer.finish();
        const rapidjson::Document doc = parseJson(out.str());
        for (const auto& profile : doc["profiles"].GetArray()) {
            std::vector<int> open;
            // Starting from startValue also checks that the first event does not lie before the
            // profile's start. Equal times are accepted here.
            double last = profile["startValue"].GetDouble();
            for (const auto& e : profile["events"].GetArray()) {
                EXPECT_GE(e["at"].GetDouble(), last);
                last = e["at"].GetDouble();
                if (std::string(e["type"].GetString()) == "O") {
                    open.push_back(e["frame"].GetInt());
                } else {
                    ASSERT_FALSE(open.empty());
                    EXPECT_EQ(open.back(), e["frame"].GetInt());
                    open.pop_back();
                }
            }
            EXPECT_TRUE(open.empty());
            // The profile must end exactly at its last event, including the ends given to calls
            // whose Exit is missing.
            EXPECT_EQ(last, profile["endValue"].GetDouble());
        }
    }
}

// ---- SVG -------------------------------------------------------------------------------

// A small XML well-formedness check: UTF-8 without the characters XML forbids,
// balanced tags, quoted attributes, known entity references only.
::testing::AssertionResult wellFormedXml(const std::string& xml) {
    // narrowToUtf8() leaves valid UTF-8 as it is and rewrites other bytes, so any difference means
    // the text was not valid.
    const std::string valid = narrowToUtf8(xml);
    if (valid != xml) return ::testing::AssertionFailure() << "not valid UTF-8";
    // The elements opened and not yet closed, outermost first. A closing tag must name the last
    // one, and while the list is empty the position is outside the root.
    std::vector<std::string> open;
    size_t i = 0;
    if (xml.compare(0, 5, "<?xml") == 0) i = xml.find("?>") + 2;
    bool rootSeen = false;
    while (i < xml.size()) {
        const unsigned char c = static_cast<unsigned char>(xml[i]);
        // Tab, line feed and carriage return are the only characters below 20 hex that XML 1.0
        // allows.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return ::testing::AssertionFailure() << "control byte at " << i;
        if (c == '&') {
            const size_t end = xml.find(';', i);
            // Without a semicolon, 8 characters are taken just for the message. Such a piece can
            // match none of the five references, as each of them ends in a semicolon, so past the
            // check below "end" is a real position.
            const std::string ref = xml.substr(i, end == std::string::npos ? 8 : end - i + 1);
            if (ref != "&amp;" && ref != "&lt;" && ref != "&gt;" && ref != "&quot;" && ref != "&apos;")
                return ::testing::AssertionFailure() << "entity " << ref << " at " << i;
            i = end + 1;
            continue;
        }
        if (c != '<') {
            if (open.empty() && c != '\n' && c != ' ')
                return ::testing::AssertionFailure() << "text outside the root at " << i;
            ++i;
            continue;
        }
        // The first ">" is taken as the tag's end, even inside quotes, so a writer checked with
        // this must escape ">" in attribute values.
        const size_t end = xml.find('>', i);
        if (end == std::string::npos) return ::testing::AssertionFailure() << "unclosed tag at " << i;
        std::string tag = xml.substr(i + 1, end - i - 1);
        i = end + 1;
        if (tag[0] == '/') {
            if (open.empty() || open.back() != tag.substr(1))
                return ::testing::AssertionFailure() << "</" << tag.substr(1) << "> does not close "
                                                     << (open.empty() ? "anything" : open.back());
            open.pop_back();
            continue;
        }
        // A tag ending in "/" has no content. It is checked like the others but is not put on the
        // list of open elements.
        const bool selfClosing = tag.back() == '/';
        if (selfClosing) tag.pop_back();
        const std::string name = tag.substr(0, tag.find_first_of(" \n"));
        if (open.empty() && rootSeen) return ::testing::AssertionFailure() << "second root <" << name << ">";
        rootSeen = true;
        // Attributes: name="value" with no '<' or raw '"' inside.
        size_t a = name.size();
        while (a < tag.size()) {
            while (a < tag.size() && (tag[a] == ' ' || tag[a] == '\n')) ++a;
            if (a >= tag.size()) break;
            // Everything up to the next =" is taken as the attribute's name; only double quotes
            // count. After the closing quote the scan goes on behind it, so text left over without
            // a value is reported as a bad attribute.
            const size_t eq = tag.find("=\"", a);
            if (eq == std::string::npos) return ::testing::AssertionFailure() << "attribute in <" << tag << ">";
            const size_t close = tag.find('"', eq + 2);
            if (close == std::string::npos) return ::testing::AssertionFailure() << "unquoted in <" << tag << ">";
            if (tag.substr(eq + 2, close - eq - 2).find('<') != std::string::npos)
                return ::testing::AssertionFailure() << "'<' in an attribute";
            a = close + 1;
        }
        if (!selfClosing) open.push_back(name);
    }
    if (!open.empty()) return ::testing::AssertionFailure() << "<" << open.back() << "> not closed";
    if (!rootSeen) return ::testing::AssertionFailure() << "no root element";
    return ::testing::AssertionSuccess();
}

// A call as it is drawn in the picture, read back from the SVG text. Only whole pixels are kept,
// so expected values can be written as plain integers.
struct DrawnCall {
    std::string tooltip;  // first line
    int x, y, width;
    bool errorStroke;
    // Lets EXPECT_EQ compare whole lists of calls, so their number and order are checked as well.
    bool operator==(const DrawnCall& o) const {
        return tooltip == o.tooltip && x == o.x && y == o.y && width == o.width && errorStroke == o.errorStroke;
    }
};

// Found by the test library when a comparison fails, so that the message shows the values and not
// raw bytes.
std::ostream& operator<<(std::ostream& out, const DrawnCall& c) {
    return out << "{" << c.tooltip << " x=" << c.x << " y=" << c.y << " w=" << c.width
               << (c.errorStroke ? " error" : "") << "}";
}

int attribute(const std::string& element, const char* name) {
    // The space before the name keeps "x" from being found at the end of a longer name such as
    // "rx". A missing attribute gives -1, and the number is read up to the closing quote.
    const std::string key = std::string(" ") + name + "=\"";
    const size_t at = element.find(key);
    return at == std::string::npos ? -1 : std::atoi(element.c_str() + at + key.size());
}

std::vector<DrawnCall> drawnCalls(const std::string& svg) {
    std::vector<DrawnCall> calls;
    // Each call is a group that begins with its tooltip, followed by its rectangle. The 10 below
    // is the length of the text searched for. Calls come in the order they were written, which is
    // the order they end: an inner call stands before the one around it.
    for (size_t at = svg.find("<g><title>"); at != std::string::npos; at = svg.find("<g><title>", at + 1)) {
        const size_t titleEnd = svg.find("</title>", at);
        const std::string title = svg.substr(at + 10, titleEnd - at - 10);
        const size_t rectEnd = svg.find("/>", titleEnd);
        const std::string rect = svg.substr(titleEnd, rectEnd - titleEnd);
        calls.push_back({title.substr(0, title.find('\n')), attribute(rect, "x"), attribute(rect, "y"),
                         attribute(rect, "width"), rect.find("stroke=\"#d62828\"") != std::string::npos});
    }
    return calls;
}

std::string renderSvg(const std::vector<TraceEvent>& events, const SvgLayout& layout) {
    // The picture needs the plan before anything is drawn, as the writer is built with it, so the
    // events are fed twice. timeline.finish() has to come before svg.finish(): it ends the calls
    // still open, and they must be drawn before the picture is closed.
    TimelineScan scan;
    for (const TraceEvent& e : events) scan.feed(e);
    const TimelinePlan plan = scan.finish();
    std::ostringstream out;
    SvgTimelineWriter svg(out, plan, layout);
    Timeline timeline(svg, &plan);
    for (const TraceEvent& e : events) timeline.feed(e);
    timeline.finish();
    svg.finish();
    EXPECT_TRUE(svg.ok());
    return out.str();
}

TEST(SvgTimeline, DrawsEachCallInItsRow) {
    // 1014 pixels for 100 ms: 10.14 pixels per millisecond from x = 170.
    EventList l;
    // Starts are rounded down and ends up. openConnection runs from 170 + 101.4 to 170 + 202.8, so
    // from 271 to 373, 102 wide. runQuery would start at 372 but is moved to 373, and ends at 677,
    // which leaves 304. main's row is at 76 + 12 + 3 = 91, and each further level is 16 lower.
    l.enter(0, 0, 1, 1).enter(0, 10, 2, 2).exit(0, 20, 2, 2).enter(0, 20, 3, 2).error(0, 25, 3, 2, "bad <x> & \x01");
    l.exit(0, 50, 3, 2).exit(0, 100, 1, 1).enter(2, 40, 4, 1).exit(2, 40, 4, 1);
    SvgLayout layout;
    layout.title = "kx4242.trc";
    layout.notes = {"buffer 3 of 5 missing"};
    const std::string svg = renderSvg(l.events, layout);
    ASSERT_TRUE(wellFormedXml(svg)) << svg;
    // Bands start at 76, below the title, one note, the legend and the axis;
    // rows of 16 pixels under a 12-pixel lane for marks, 3 pixels in.
    const std::vector<DrawnCall> expected = {
        {"openConnection (DataAccess)", 271, 107, 102, false},
        {"runQuery (QueryBuilder)", 373, 107, 304, true},  // starts where its neighbour's pixels end
        {"main (Misc)", 170, 91, 1014, false},
        {"parse (EditorParser)", 575, 145, 2, false},      // no length: the narrowest call
    };
    EXPECT_EQ(drawnCalls(svg), expected) << svg;
    EXPECT_NE(svg.find(">runQuery</text>"), std::string::npos) << "the name fits";
    // A control byte cannot stand in XML even when escaped, so 01 is shown by its visible symbol,
    // U+2401.
    EXPECT_NE(svg.find("bad &lt;x&gt; &amp; \xE2\x90\x81"), std::string::npos) << "the error's tooltip";
    EXPECT_NE(svg.find("buffer 3 of 5 missing"), std::string::npos);
    EXPECT_NE(svg.find(">slot 2</text>"), std::string::npos);
}

TEST(SvgTimeline, ByOrderGivesEachRecordAColumn) {
    // Seven records in one millisecond: 1014 / 7 pixels per record. The
    // leading call (its Enter not in view) begins at its slot's first record.
    EventList l;
    // A call covers the columns of its first and last record and those between. One column is
    // about 144.86 pixels: main has records 0 to 3, four columns, which end at 749.4, so it is 580
    // wide. All seven records share one time, so only their order can set them apart.
    l.enter(0, 5, 1, 1).enter(0, 5, 2, 2).exit(0, 5, 2, 2).exit(0, 5, 1, 1);
    l.enter(1, 5, 3, 2).exit(1, 5, 3, 2).exit(1, 5, 4, 1);
    SvgLayout layout;
    layout.byOrder = true;
    const std::string svg = renderSvg(l.events, layout);
    ASSERT_TRUE(wellFormedXml(svg));
    const std::vector<DrawnCall> expected = {
        {"openConnection (DataAccess)", 314, 91, 291, false},  // records 1 and 2
        {"main (Misc)", 170, 75, 580, false},                  // records 0 to 3
        {"runQuery (QueryBuilder)", 749, 145, 291, false},     // records 4 and 5
        {"parse (EditorParser)", 749, 129, 435, false},        // from record 4 to its Exit, 6
    };
    EXPECT_EQ(drawnCalls(svg), expected) << svg;
    // The axis counts records here instead of milliseconds.
    EXPECT_NE(svg.find(">0 records</text>"), std::string::npos);
}

TEST(SvgTimeline, SmallCallsAreDrawnOncePerPixelAndNamesAreCut) {
    EventList l;
    l.enter(0, 0, 1, 1);
    // At 1014 pixels for 100 000 ms these calls, 1 ms apart, lie in about 10.1 pixels. They have
    // no length, so many fall on the same pixel and only one is drawn there. The limit of 12 is
    // these 11 pixels and main itself.
    for (uint32_t t = 0; t < 1000; ++t) l.enter(0, t, 2, 2).exit(0, t, 2, 2);
    l.exit(0, 100000, 1, 1);
    const std::string svg = renderSvg(l.events, {});
    ASSERT_TRUE(wellFormedXml(svg));
    const auto calls = drawnCalls(svg);
    EXPECT_LE(calls.size(), 1u + 11u) << "a thousand calls in 11 pixels";
    EXPECT_NE(svg.find("too small to draw apart"), std::string::npos);

    EventList wide;
    // The first call is 40 of 1000 ms, about 40 pixels, too narrow for "runQuery". The expected
    // text keeps four letters and the ellipsis, E2 80 A6.
    wide.enter(0, 0, 3, 1).exit(0, 40, 3, 1).enter(0, 40, 1, 1).exit(0, 1000, 1, 1);
    const std::string cut = renderSvg(wide.events, {});
    EXPECT_NE(cut.find(">runQ\xE2\x80\xA6</text>"), std::string::npos) << cut;
}

TEST(SvgTimeline, TheLegendListsTheComponentsOfTheCalls) {
    struct Case {
        const char* what;
        EventList events;
        std::vector<std::string> listed, notListed;
    };
    EventList twoComponents;  // Misc and DataAccess calls; an Error of QueryBuilder's routine
    // runQuery's routine appears only in an Error and is never called, so its component must not
    // be listed.
    twoComponents.enter(0, 0, 1, 1).enter(0, 1, 2, 2).exit(0, 2, 2, 2).error(0, 3, 3, 1, "x").exit(0, 4, 1, 1);
    EventList unnamed;  // a routine of no known component, and one of none
    unnamed.enter(0, 0, 4, 1).exit(0, 1, 4, 1).enter(0, 2, 9, 1).exit(0, 3, 9, 1);
    // Event 2 is the Enter of routine 9, which has no entry in kRoutines. A component name that is
    // not known is expected under "other".
    unnamed.events[2].component = "Plugin";
    const Case cases[] = {
        {"two components", twoComponents, {"Misc", "DataAccess"}, {"QueryBuilder", "Wizards", "other"}},
        {"named and unnamed", unnamed, {"EditorParser", "other"}, {"Misc", "ServerExplorer"}},
        {"no calls", EventList{}, {}, {"Misc", "other"}},
    };
    for (const Case& c : cases) {
        // The component names also stand in the calls' tooltips. The searches below therefore
        // include the font size and the closing tag, which fit a legend entry.
        const std::string svg = renderSvg(c.events.events, {});
        ASSERT_TRUE(wellFormedXml(svg)) << c.what;
        for (const std::string& name : c.listed)
            EXPECT_NE(svg.find(" font-size=\"10\">" + name + "</text>"), std::string::npos) << c.what << ": " << name;
        for (const std::string& name : c.notListed)
            EXPECT_EQ(svg.find(" font-size=\"10\">" + name + "</text>"), std::string::npos) << c.what << ": " << name;
        EXPECT_NE(svg.find(">call cut off</text>"), std::string::npos) << c.what << ": the marks are always explained";
    }
}

TEST(SvgTimeline, TheSharedSlotIsLabelledAsShared) {
    EventList l;
    l.enter(0, 0, 1, 1).exit(0, 9, 1, 1).enter(kSharedSlot, 1, 2, 1).exit(kSharedSlot, 2, 2, 1).exit(kSharedSlot, 3, 3, 0);
    const std::string svg = renderSvg(l.events, {});
    ASSERT_TRUE(wellFormedXml(svg)) << svg;
    EXPECT_NE(svg.find(">thread 1000</text>"), std::string::npos);
    // 1092 is the id EventList gives slot 23: 1000 + 4 * 23.
    EXPECT_EQ(svg.find("thread 1092"), std::string::npos) << "the id of the slot's last thread names none of the others";
    EXPECT_NE(svg.find(">shared: 24th thread on<title>"), std::string::npos);
    EXPECT_NE(svg.find(">Slot 23 is shared: the 24th thread and every later one record on it, each from depth 0, "
                       "so its depth can go below 0.</text>"),
              std::string::npos)
        << "a note under the title";
    EventList unshared;
    unshared.enter(0, 0, 1, 1).exit(0, 9, 1, 1);
    // Without records on the shared slot neither the label nor the note appears, so an ordinary
    // picture does not have the word at all.
    EXPECT_EQ(renderSvg(unshared.events, {}).find("shared"), std::string::npos);
}

TEST(SvgTimeline, HostileTextsStayWellFormed) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    EventList l;
    l.enter(0, 0, 9, 1);
    l.events.back().routine = all;
    l.events.back().file = all;
    l.events.back().component = all;
    // EF BF BE is U+FFFE: valid UTF-8, so the conversion keeps it, but not a character XML allows.
    l.error(0, 1, 9, 1, narrowToUtf8(all) + "\xEF\xBF\xBE");
    l.exit(0, 2000, 9, 1);
    SvgLayout layout;
    layout.title = "<title> & \x02 \xE9";
    // An escape sequence for a terminal, and the three characters that may not stand unescaped in
    // XML text, next to a byte that is not UTF-8.
    layout.notes = {"\x1B[2J", "]]> \xFF"};
    EXPECT_TRUE(wellFormedXml(renderSvg(l.events, layout)));
    // No events at all, so there are no slots and no span of time to divide the width by. The
    // picture must still be complete.
    EXPECT_TRUE(wellFormedXml(renderSvg({}, {})));
}


// ---- The fixture trace, whole and damaged ------------------------------------------

// kx4242.* (made by tests/data/export/make_trace.cpp): three threads, a clear
// inside two calls, calls still open at the end, every kind of text record.
class FixtureTrace : public ::testing::Test {
protected:
    // Copies the trace file and its five buffer files into a directory of the test's own, so a
    // test can damage them. Calling it again writes all six anew, which also brings back a file
    // that was deleted; DamagedBuffersStillGiveValidFiles does so before each case.
    void SetUp() override {
        traceFile = dir.file("kx4242.trc");
        zelktest::writeFile(traceFile, zelktest::readFile(exportFixture("kx4242.trc")));
        for (int n = 0; n < 5; ++n) {
            const std::string name = "kx4242." + std::to_string(n);
            zelktest::writeFile(dir.file(name), zelktest::readFile(exportFixture(name)));
        }
    }

    struct Run {
        int status;
        std::string output;    // the -o file
        std::string messages;  // standard error
    };

    // Runs the command in this process, as main would call it, with "export" in front and an
    // output file at the end. The words are taken by value because argv points into them: they may
    // not be changed once those pointers are made.
    Run run(std::vector<std::string> words) {
        const std::string out = dir.file("out");
        // Removes what an earlier run left. A command that writes nothing must give an empty
        // output, not the last one's, which the test of bad command lines checks.
        std::remove(out.c_str());
        words.insert(words.begin(), "export");
        words.push_back("-o");
        words.push_back(out);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::testing::internal::CaptureStderr();
        const int status = runExport(static_cast<int>(words.size()), argv.data());
        Run result{status, zelktest::readFile(out), ::testing::internal::GetCapturedStderr()};
        return result;
    }

    // Bytes of a buffer file, changed in place.
    void patchBuffer(int number, const std::function<void(std::string&)>& change) {
        const std::string name = dir.file("kx4242." + std::to_string(number));
        std::string bytes = zelktest::readFile(name);
        change(bytes);
        zelktest::writeFile(name, bytes);
    }

    zelktest::TempDir dir;
    std::string traceFile;
};

TEST_F(FixtureTrace, ExportIsTheFixture) {
    const Run json = run({traceFile});
    EXPECT_EQ(json.status, kExitOk) << json.messages;
    // No message at all for a whole trace: warnings are kept for damage, although this one has
    // calls still open at its end.
    EXPECT_EQ(json.messages, "");
    const rapidjson::Document got = parseJson(json.output);
    expectBalanced(got);
    const rapidjson::Document expected = parseJson(zelktest::readFile(exportFixture("kx4242.json")));
    EXPECT_TRUE(got == expected) << "differs from tests/data/export/kx4242.json:\n" << json.output;

    const Run svg = run({"--svg", traceFile});
    EXPECT_EQ(svg.status, kExitOk) << svg.messages;
    EXPECT_TRUE(wellFormedXml(svg.output));
    // The picture is compared byte by byte, unlike the JSON, so any change in layout or wording
    // needs a new fixture.
    EXPECT_TRUE(svg.output == zelktest::readFile(exportFixture("kx4242.svg")))
        << "differs from tests/data/export/kx4242.svg";
}

// Copied with memcpy because the offset need not suit an int32_t's alignment. The offset must
// leave four bytes inside the string.
void setLE32(std::string& bytes, size_t offset, int32_t value) { std::memcpy(&bytes[offset], &value, 4); }

struct DamageCase {
    const char* what;
    std::function<void(const std::string& dir)> damage;
    // An empty text means the damage must go without notice: the records are all still read and
    // the status is that of a whole trace.
    const char* warning;  // expected in the messages
};

// Offsets in a buffer file: its header, then the first record's header.
constexpr size_t kBufferRecordCount = 12, kBufferUsed = 16, kFirstRecordSize = 20 + 4;

TEST_F(FixtureTrace, DamagedBuffersStillGiveValidFiles) {
    const auto buffer = [](const std::string& d, int n) { return d + zelktest::sep() + "kx4242." + std::to_string(n); };
    // Makes the damage for a case, to be run later. The inner function copies n, offset and value,
    // as they are gone once this call returns. It overwrites four bytes and leaves the file's
    // length alone.
    const auto patch = [&](int n, size_t offset, int32_t value) {
        return [=](const std::string& d) {
            std::string bytes = zelktest::readFile(buffer(d, n));
            setLE32(bytes, offset, value);
            zelktest::writeFile(buffer(d, n), bytes);
        };
    };
    // The damage goes from whole files to single fields, and each message names the file or counts
    // the records affected. The -5 for a time is 4294967291 when read as an unsigned 32-bit
    // number: an odd time, but one that can be drawn, so it brings no warning.
    const DamageCase cases[] = {
        {"a missing buffer in the middle", [&](const std::string& d) { std::remove(buffer(d, 2).c_str()); },
         "kx4242.2' is missing; its records are left out"},
        {"the first buffer missing", [&](const std::string& d) { std::remove(buffer(d, 0).c_str()); },
         "kx4242.0' is missing"},
        {"every buffer missing",
         [&](const std::string& d) {
             for (int n = 0; n < 5; ++n) std::remove(buffer(d, n).c_str());
         },
         "kx4242.4' are missing (5 files)"},
        {"a short buffer",
         [&](const std::string& d) {
             zelktest::writeFile(buffer(d, 3), zelktest::readFile(buffer(d, 3)).substr(0, 100));
         },
         "kx4242.3' is short: it has 100 bytes"},
        {"a record of size 0", patch(1, kFirstRecordSize, 0), "kx4242.1' is damaged at record 0"},
        {"a record running past the buffer", patch(1, kFirstRecordSize, 0x7FFFFFFF), "is damaged"},
        {"a huge record count", patch(0, kBufferRecordCount, 0x7FFFFFFF), "kx4242.0' is damaged"},
        {"used ends inside the first record", patch(4, kBufferUsed, 30), "kx4242.4' is damaged"},
        {"used past the buffer: only the records are read", patch(4, kBufferUsed, 0x7FFFFFFF), ""},
        {"a thread number out of range", patch(1, 20 + 20, 99), "1 records name a thread slot outside 0 to 23"},
        {"a time far in the future", patch(2, 20 + 28, -5), ""},
    };
    for (const DamageCase& c : cases) {
        SetUp();  // fresh copies of the fixture
        c.damage(dir.path());
        const Run json = run({traceFile});
        EXPECT_EQ(json.status, c.warning[0] != '\0' ? kExitIncomplete : kExitOk) << c.what;
        // For a case without a warning the search is for an empty text, which is found everywhere.
        // The status checked above is then what shows that nothing was reported.
        EXPECT_NE(json.messages.find(c.warning), std::string::npos) << c.what << ": " << json.messages;
        const rapidjson::Document doc = parseJson(json.output);
        expectBalanced(doc);
        const Run svg = run({"--svg", traceFile});
        EXPECT_TRUE(wellFormedXml(svg.output)) << c.what;
        if (c.warning[0] != '\0') {
            // The picture itself says that something is left out, since it may be passed on
            // without the messages.
            EXPECT_NE(svg.output.find("Not shown: "), std::string::npos) << c.what;
        }
        EXPECT_TRUE(wellFormedXml(run({"--svg", "--order", traceFile}).output)) << c.what;
    }
}

// Buffer file 2 disappears once the first pass has read it: the open hook
// fails every open of it after buffer 0 has been opened again, which only
// the second pass does (each pass reads the buffers in ascending order).
struct VanishingBuffer {
    // keep is the path of buffer 0 and vanish that of buffer 2. They are static, like the flags,
    // because the hook is a plain function and has no object to hold them.
    static std::string keep, vanish;
    // seen is set when buffer 2 is opened for the first time. gone is set when buffer 0 is opened
    // after that, so when the second pass has begun. Both must be cleared before each command.
    static bool seen, gone;
    static FILE* open(const char* path, zelk::platform::FileMode mode) {
        // In the first pass buffer 0 is opened while seen is still false, so nothing happens.
        // Buffer 2 then sets seen, and the next open of buffer 0 sets gone before buffer 2 is
        // asked for again.
        if (path == keep && seen) gone = true;
        if (path == vanish) {
            if (gone) {
                // The caller learns the reason from errno. ENOENT makes this a missing file, which
                // is the message the test expects.
                errno = ENOENT;
                return nullptr;
            }
            seen = true;
        }
        return zelktest::openAsPlatform(path, mode);
    }
};
std::string VanishingBuffer::keep, VanishingBuffer::vanish;
bool VanishingBuffer::seen, VanishingBuffer::gone;

// What export and summary report, and their exit status, are those of the
// pass that writes the output, not of the pass that plans it.
TEST_F(FixtureTrace, TheWritingPassGivesTheStatusAndTheMessages) {
    const std::vector<std::vector<std::string>> commands = {{"export"}, {"export", "--svg"}, {"summary"}};
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command.back());
        VanishingBuffer::keep = dir.file("kx4242.0");
        VanishingBuffer::vanish = dir.file("kx4242.2");
        VanishingBuffer::seen = VanishingBuffer::gone = false;
        std::vector<std::string> words = command;
        words.push_back(traceFile);
        const std::string out = dir.file("out");
        // Only export has an output file; summary prints to standard output, which is captured for
        // both.
        if (command[0] == "export") words.insert(words.end(), {"-o", out});
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // The hook is set only while the command runs. It is taken out again before the first
        // ASSERT, which could leave the test, and before the output is read back.
        zelk::platform::setOpenHook(VanishingBuffer::open);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int argc = static_cast<int>(words.size());
        const int status = command[0] == "export" ? runExport(argc, argv.data()) : runSummary(argc, argv.data());
        const std::string printed = ::testing::internal::GetCapturedStdout();
        const std::string messages = ::testing::internal::GetCapturedStderr();
        zelk::platform::setOpenHook(nullptr);
        // Without this the test could pass for the wrong reason, or fail without saying that the
        // file never disappeared.
        ASSERT_TRUE(VanishingBuffer::gone) << "the second pass never began";
        EXPECT_EQ(status, kExitIncomplete);
        // Captured in-process, so without the text mode's line ends.
        EXPECT_EQ(messages, "zelktrace " + command[0] + ": buffer file '" + VanishingBuffer::vanish +
                                "' is missing; its records are left out\n");
        if (command.size() == 1 && command[0] == "export") {
            EXPECT_NE(zelktest::readFile(out).find("\"buffersMissing\":1"), std::string::npos);
        }
        if (command[0] == "summary") {
            EXPECT_NE(printed.find("records read"), std::string::npos);
        }
    }
}

// -o never names one of the files the export reads, by any name: the trace
// and its buffer files are left as they were, and the status is 2.
TEST_F(FixtureTrace, OutputThatIsAnInputIsRefused) {
    namespace fs = std::filesystem;
    zelktest::TempDir elsewhere;
    const std::string dot = dir.path() + zelktest::sep() + "." + zelktest::sep();
    struct Case {
        const char* what;
        // A function and not a plain name, because the link has to exist when the command runs. It
        // is called once for each form, and the link is removed in between, as creating it a
        // second time would throw.
        std::function<std::string()> output;  // makes the name, and any link
        const char* message;
    };
    const Case cases[] = {
        {"the trace file", [&] { return traceFile; }, "is the trace file '"},
        {"a buffer file", [&] { return dir.file("kx4242.3"); }, "is buffer file '"},
        {"the trace by another path", [&] { return dot + "kx4242.trc"; }, "is the trace file '"},
        {"a hard link to a buffer file",
         [&] {
             fs::create_hard_link(dir.file("kx4242.1"), elsewhere.file("linked"));
             return elsewhere.file("linked");
         },
         "is buffer file '"},
#ifndef _WIN32
        {"a symbolic link to the trace",
         [&] {
             fs::create_symlink(traceFile, elsewhere.file("symlink"));
             return elsewhere.file("symlink");
         },
         "is the trace file '"},
#endif
    };
    // The contents of every file in the directory, in the order it is listed. A new, lost or
    // changed file makes the second list differ.
    std::vector<std::string> before;
    for (const std::string& name : zelktest::listFiles(dir.path())) before.push_back(zelktest::readFile(dir.file(name)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* form : {"", "--svg"}) {
            const std::string output = c.output();
            std::vector<std::string> words = {"export", traceFile, "-o", output};
            if (*form != '\0') words.push_back(form);
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(runExport(static_cast<int>(words.size()), argv.data()), kExitUsage);
            const std::string messages = ::testing::internal::GetCapturedStderr();
            // rfind with position 0 tests how the message begins. It must name the output as the
            // user wrote it, not the path it leads to.
            EXPECT_EQ(messages.rfind("zelktrace export: the output '" + output + "' ", 0), 0u) << messages;
            EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
            std::error_code ec;
            // Removes only what was made in the other directory. The names that lie in the trace's
            // own directory are the inputs themselves and must stay.
            if (output.rfind(elsewhere.path(), 0) == 0) fs::remove(output, ec);
        }
    }
    std::vector<std::string> after;
    for (const std::string& name : zelktest::listFiles(dir.path())) after.push_back(zelktest::readFile(dir.file(name)));
    EXPECT_TRUE(before == after) << "the trace's files are unchanged";
    // The same trace with an ordinary output still works, so the refusals came from the names
    // given and not from the trace.
    EXPECT_EQ(run({traceFile}).status, kExitOk) << "a new file is written";
}

TEST_F(FixtureTrace, TheSelectionAppliesToEveryForm) {
    const Run json = run({"--thread", "1004", "--from", "7", traceFile});
    ASSERT_EQ(json.status, kExitOk) << json.messages;
    const rapidjson::Document doc = parseJson(json.output);
    expectBalanced(doc);
    int events = 0;
    for (const auto& e : doc["traceEvents"].GetArray()) {
        if (std::string(e["ph"].GetString()) == "M") continue;
        ++events;
        EXPECT_EQ(e["tid"].GetUint(), 1004u);
        EXPECT_GE(e["ts"].GetDouble(), 7000.0);
    }
    // Makes sure the loop had events to check. The head lines that only name things are not
    // counted.
    EXPECT_GT(events, 4);
    EXPECT_EQ(doc["otherData"]["selectedThread"].GetInt(), 1004);
    EXPECT_EQ(doc["otherData"]["selectedFromMs"].GetInt(), 7);

    const Run speedscope = run({"--speedscope", "--thread", "1004", traceFile});
    ASSERT_EQ(speedscope.status, kExitOk) << speedscope.messages;
    const rapidjson::Document own = parseJson(speedscope.output);
    ASSERT_EQ(own["profiles"].Size(), 1u);
    EXPECT_STREQ(own["profiles"][0]["name"].GetString(), "slot 1 (thread 1004)");

    // With one level each stack is a single routine, so no separator can appear. The run without a
    // limit, below, shows that this trace does have deeper stacks.
    const Run outer = run({"--folded", "--max-depth", "1", traceFile});
    ASSERT_EQ(outer.status, kExitOk) << outer.messages;
    EXPECT_NE(outer.output, "");
    EXPECT_EQ(outer.output.find(';'), std::string::npos) << outer.output;
    const Run all = run({"--folded", traceFile});
    EXPECT_NE(all.output.find(';'), std::string::npos) << all.output;

    // Upper and lower case do not matter in a component's name, and its number is accepted in
    // place of the name. Both must give the same output.
    const Run component = run({"--folded", "--component", "editorPARSER", traceFile});
    ASSERT_EQ(component.status, kExitOk) << component.messages;
    EXPECT_EQ(component.output, run({"--folded", "--component", "3", traceFile}).output);
    EXPECT_NE(component.output.find("EditorParser::parse"), std::string::npos) << component.output;
    EXPECT_EQ(component.output.find("QueryBuilder"), std::string::npos) << component.output;

    const Run svg = run({"--svg", "--thread", "1004", traceFile});
    ASSERT_EQ(svg.status, kExitOk) << svg.messages;
    EXPECT_TRUE(wellFormedXml(svg.output));
    EXPECT_NE(svg.output.find("Only thread 1004."), std::string::npos);
    EXPECT_NE(svg.output.find(">slot 1<"), std::string::npos);
    EXPECT_EQ(svg.output.find(">slot 0<"), std::string::npos) << "a band only for the thread chosen";
}

TEST_F(FixtureTrace, UnreadableTraceFilesAndBadCommandLines) {
    struct Case {
        const char* what;
        std::vector<std::string> words;
        int status;
        const char* message;
    };
    zelktest::writeFile(dir.file("short.trc"), "tiny");
    // Long enough to be more than the few bytes of the other bad file, yet shorter than its own
    // header says. The two cases expect different messages.
    std::string header = zelktest::readFile(traceFile).substr(0, 2000);
    zelktest::writeFile(dir.file("cut.trc"), header);
    const Case cases[] = {
        {"missing file", {dir.file("none.trc")}, kExitUnreadable, "cannot read '"},
        {"shorter than a header", {dir.file("short.trc")}, kExitUnreadable, "not a trace file"},
        {"cut short", {dir.file("cut.trc")}, kExitUnreadable, "is damaged or not a trace file: its header gives"},
        {"unknown option", {"--frobnicate", traceFile}, kExitUsage, "unknown option '--frobnicate'"},
        {"two files", {traceFile, traceFile}, kExitUsage, "one trace file only"},
        {"--order without --svg", {"--order", traceFile}, kExitUsage, "use it with --svg"},
        {"two forms", {"--svg", "--folded", traceFile}, kExitUsage, "give one"},
        {"a window that ends before it starts", {"--from", "5", "--to", "3", traceFile}, kExitUsage,
         "--from 5 is after --to 3"},
        {"a time that is no number", {"--to", "5ms", traceFile}, kExitUsage, "--to takes milliseconds"},
        {"an unknown component", {"--component", "Kitchen", traceFile}, kExitUsage, "not 'Kitchen'"},
        {"no depth at all", {"--max-depth", "0", traceFile}, kExitUsage, "--max-depth takes"},
        {"a thread id out of range", {"--thread", "-1", traceFile}, kExitUsage, "--thread takes a thread id"},
    };
    for (const Case& c : cases) {
        const Run r = run(c.words);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << c.what << ": " << r.messages;
        // These commands fail before the output is created, so run() finds no file to read.
        EXPECT_EQ(r.output, "") << c.what << ": nothing is written";
    }
    // Goes around run() because the output itself is the fault here: its directory does not exist.
    // The arguments are right, so the status is the one for a file that cannot be used, not for a
    // wrong command line.
    std::vector<std::string> words = {"export", traceFile, "-o", dir.file("no-such-dir") + zelktest::sep() + "x.json"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runExport(static_cast<int>(argv.size()), argv.data()), kExitUnreadable);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot create"), std::string::npos);
}

}  // namespace

#ifndef _WIN32
namespace {

// The output is the file the user named: a link to a file elsewhere is
// written through, and a device is written as it is.
TEST_F(FixtureTrace, OutputIsTheFileNamedLinksAndDevicesIncluded) {
    zelktest::TempDir elsewhere;
    const std::string target = elsewhere.file("target.json");
    const std::string link = elsewhere.file("link.json");
    // The target does not exist yet, so the link leads nowhere until the export creates the file
    // through it.
    std::filesystem::create_symlink(target, link);
    // For the device there is only the status and the silence to check, as nothing can be read
    // back from it.
    for (const std::string& output : {link, std::string("/dev/null")}) {
        SCOPED_TRACE(output);
        std::vector<std::string> words = {"export", traceFile, "-o", output};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(runExport(static_cast<int>(words.size()), argv.data()), kExitOk);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    // Found only if the link was written through. Had it been replaced by a new file, the target
    // would not exist and this would read nothing.
    EXPECT_NE(zelktest::readFile(target).find("traceEvents"), std::string::npos);
}

}  // namespace
#endif
