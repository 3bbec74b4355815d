// `zelktrace summary`: time per routine (recursion, callees, cut calls),
// records per thread, the two printed forms and the fixture trace.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "export_command.h"
#include "record/record.h"
#include "summary.h"
#include "test_support.h"
#include "timeline.h"

namespace {

using namespace zelk::tools;
using zelktest::exportFixture;

// Builds a list of hand-made trace events for the tests to feed to the summary. The methods return
// the object itself, so calls chain in record order, and a test can still reach the newest event
// through list.back() to give it a text. Nothing here checks nesting: depths and times are taken
// as passed, which lets a test describe an Exit with no Enter.
struct Events {
    std::vector<TraceEvent> list;

    Events& add(int32_t type, int slot, uint32_t ms, int32_t id, const char* name, int32_t depth) {
        TraceEvent e;
        e.type = type;
        e.threadNo = slot;
        // The id follows from the slot, so slot 0 gives 500 and slot 1 gives 501. A thread id in
        // the output therefore can't be mistaken for a slot number.
        e.threadId = 500 + static_cast<uint32_t>(slot);
        e.timestampMs = ms;
        e.routineId = id;
        e.routine = name;
        e.component = id == 1 ? "Misc" : "Editor";
        e.depth = depth;
        list.push_back(e);
        return *this;
    }
    Events& enter(int slot, uint32_t ms, int32_t id, const char* name, int32_t depth) {
        return add(zelk::kEnter, slot, ms, id, name, depth);
    }
    Events& exit(int slot, uint32_t ms, int32_t id, const char* name, int32_t depth) {
        return add(zelk::kExit, slot, ms, id, name, depth);
    }
};

// Runs the events through runTimeline with a SummaryBuilder as the receiver, and takes the result
// only after the run has ended. Tests that start from Events thus cover the timeline and the
// builder together, while the printing tests fill a TraceSummary by hand.
TraceSummary summarise(const Events& events) {
    SummaryBuilder builder;
    runTimeline(events.list, builder);
    return builder.result();
}

// The pointer leads into s.routines, so it holds only while that summary lives unchanged. An id
// without a row gives nullptr, which callers must check before reading through it.
const RoutineSummary* find(const TraceSummary& s, int32_t id) {
    for (const RoutineSummary& r : s.routines)
        if (r.routineId == id) return &r;
    return nullptr;
}

// Checks total against self time. Total counts a routine's outermost calls only, so recursion
// isn't added twice; self time leaves out the time spent in callees.
TEST(Summary, TimeIsCountedOncePerCallTree) {
    Events e;
    // main 0..100 calls walk twice; walk recurses once; an Error and an
    // Assert name walk, one Assert names a routine that is never called.
    e.enter(0, 0, 1, "main", 1);
    e.enter(0, 10, 2, "walk", 2).enter(0, 12, 2, "walk", 3);
    // Both records carry walk's id, so they raise its error and assert counts without adding a
    // call or any time.
    e.add(zelk::kError, 0, 13, 2, "walk", 3).add(zelk::kAssertW, 0, 13, 2, "walk", 3);
    e.exit(0, 20, 2, "walk", 3).exit(0, 30, 2, "walk", 2);
    e.enter(0, 40, 2, "walk", 2).exit(0, 45, 2, "walk", 2);
    // Routine 3 appears only here and with an empty name. It still gets a row, with no calls and a
    // name made from its id.
    e.add(zelk::kAssert, 0, 50, 3, "", 1);
    e.exit(0, 100, 1, "main", 1);
    // A second thread whose call began before the records in view.
    e.enter(1, 60, 2, "walk", 2).exit(1, 70, 2, "walk", 2).exit(1, 80, 1, "main", 1);

    const TraceSummary s = summarise(e);
    ASSERT_EQ(s.routines.size(), 3u);
    const RoutineSummary* main = find(s, 1);
    const RoutineSummary* walk = find(s, 2);
    const RoutineSummary* other = find(s, 3);
    ASSERT_TRUE(main && walk && other);
    EXPECT_EQ(main->calls, 2);
    // On slot 0 main runs from 0 to 100. Slot 1 has only main's Exit at 80, and its first record
    // is at 60, which gives the other 20.
    EXPECT_EQ(main->totalMs, 100 + 20) << "the cut call counts from its slot's first record";
    // The walk calls of 20 and 5 ms leave 75 on slot 0, and the one of 10 ms leaves 10 on slot 1:
    // 85 in all.
    EXPECT_EQ(main->selfMs, (100 - 20 - 5) + (20 - 10));
    EXPECT_EQ(walk->calls, 4);
    EXPECT_EQ(walk->totalMs, 20 + 5 + 10) << "the recursive call lies inside the outer one";
    // The outer call of 20 ms holds an inner one of 8, so they give 12 and 8. With the calls of 5
    // and 10 ms the sum is 35, equal to the total because walk calls nothing but itself.
    EXPECT_EQ(walk->selfMs, (20 - 8) + 8 + 5 + 10);
    EXPECT_EQ(walk->errors, 1);
    EXPECT_EQ(walk->asserts, 1);
    EXPECT_EQ(other->calls, 0);
    EXPECT_EQ(other->asserts, 1);
    EXPECT_EQ(other->name, "routine #3");
    EXPECT_EQ(s.routines[0].routineId, 1) << "highest total first";

    ASSERT_EQ(s.threads.size(), 2u);
    EXPECT_EQ(s.threads[0].slot, 0);
    EXPECT_EQ(s.threads[0].threadId, 500u);
    // Errors and asserts count as records too: on slot 0 there are four Enters, four Exits, one
    // Error and two asserts.
    EXPECT_EQ(s.threads[0].records, 11);
    EXPECT_EQ(s.threads[0].maxDepth, 3);
    EXPECT_EQ(s.threads[1].records, 3);
    EXPECT_EQ(s.threads[1].maxDepth, 2);
}

// Records one Error for each of ten more routines than the table may hold. The table stops at its
// limit, and the ten records left over are counted in otherRoutineRecords instead of vanishing.
TEST(Summary, ManyRoutinesAreBounded) {
    Events e;
    for (int32_t id = 1; id <= static_cast<int32_t>(kMaxSummaryRoutines) + 10; ++id)
        e.add(zelk::kError, 0, 1, id, "", 1);
    const TraceSummary s = summarise(e);
    EXPECT_EQ(s.routines.size(), kMaxSummaryRoutines);
    EXPECT_EQ(s.otherRoutineRecords, 10);
}

// The library's notices (Text records of routine id 0) are listed after the
// tables; a client's Text record is not one.
TEST(Summary, ListsTheTracesNoticesOnce) {
    Events e;
    // Routine id 1 marks the first text as a client's, and id 0 marks the second as a notice. The
    // second also holds an escape character, to show that notices are cleaned before they are
    // stored.
    e.enter(0, 0, 1, "main", 1);
    e.add(zelk::kText, 0, 1, 1, "main", 1).list.back().hasText = true;
    e.list.back().text = "a client's text";
    e.add(zelk::kText, 0, 2, 0, "", 1).list.back().hasText = true;
    e.list.back().text = "zelktrace: the routine table is full (RTN=2): ...\x1b[2J";
    e.exit(0, 3, 1, "main", 1);
    // Together with the notice above this offers 21, more than the summary keeps. The ones kept
    // are the earliest, in trace order.
    for (int i = 0; i < 20; ++i) {
        e.add(zelk::kText, 1, 4, 0, "", 0).list.back().hasText = true;
        e.list.back().text = "damaged " + std::to_string(i);
    }
    const TraceSummary s = summarise(e);
    ASSERT_EQ(s.notices.size(), kMaxSummaryNotices);
    EXPECT_EQ(s.notices[0], "zelktrace: the routine table is full (RTN=2): ...?[2J");
    EXPECT_EQ(s.notices[1], "damaged 0");
    std::ostringstream text;
    printSummaryText(text, s);
    EXPECT_NE(text.str().find("\nNotices in the trace\nzelktrace: the routine table is full (RTN=2): "
                              "...?[2J\ndamaged 0\n"),
              std::string::npos)
        << text.str();
    EXPECT_EQ(text.str().find("a client's text"), std::string::npos);
}

// Fills the rows directly, so only the printers are under test. The first name has a comma and
// quotes, which CSV must quote and double. The second has a two-byte character: it is 4 characters
// in 5 bytes, and the text column pads it by characters, with 9 spaces to reach the 13 of the
// longer name.
TEST(Summary, PrintsAlignedTextAndQuotedCsv) {
    TraceSummary s;
    s.routines.push_back({7, "parse, \"fast\"", "Editor", 3, 1234, 34, 1, 0});
    s.routines.push_back({12, "caf\xC3\xA9", "(null)", 1, 5, 5, 0, 2});
    s.threads.push_back({0, 4242, 9, 2});
    // A maximum depth below zero is printed as it stands. The row isn't marked as shared, so its
    // thread id is printed although the slot is 23.
    s.threads.push_back({23, 7, 100, -1});
    std::ostringstream text;
    printSummaryText(text, s);
    EXPECT_EQ(text.str(),
              "Routines, by total time\n"
              "routine        id  component  calls  total ms  self ms  errors  asserts\n"
              "parse, \"fast\"   7  Editor         3      1234       34       1        0\n"
              "caf\xC3\xA9           12  (null)         1         5        5       0        2\n"
              "\n"
              "Threads\n"
              "slot  thread id  records  max depth\n"
              "   0       4242        9          2\n"
              "  23          7      100         -1\n");
    std::ostringstream csv;
    printSummaryCsv(csv, s);
    EXPECT_EQ(csv.str(),
              "routine,id,component,calls,total_ms,self_ms,errors,asserts\n"
              "\"parse, \"\"fast\"\"\",7,Editor,3,1234,34,1,0\n"
              "caf\xC3\xA9,12,(null),1,5,5,0,2\n"
              "\n"
              "slot,thread_id,records,max_depth\n"
              "0,4242,9,2\n"
              "23,7,100,-1\n");
}

// ---- Long names in the text form ----------------------------------------------

// A name of `count` characters cycling through 1-, 2-, 3- and 4-byte UTF-8.
std::vector<std::string> characters(size_t count) {
    // Each entry is one whole character, so a cut made between entries never splits a UTF-8
    // sequence. One cycle is 6 characters in 12 bytes.
    static const char* const cycle[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "b", "c"};
    std::vector<std::string> chars;
    for (size_t i = 0; i < count; ++i) chars.push_back(cycle[i % 6]);
    return chars;
}

// Joins the half-open range from..to, so equal bounds give an empty string. The caller must keep
// to within chars.size().
std::string joined(const std::vector<std::string>& chars, size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to; ++i) text += chars[i];
    return text;
}

struct CutCase {
    // The length is in characters, not bytes; cut says whether a name that long must be shortened
    // at the default width.
    size_t characters;
    bool cut;
};

TEST(SummaryNames, AreCutInTheMiddleAboveTheBound) {
    // The lengths in the table and the 30 and 29 below are worked out for a width of 60, so
    // another width ends the test here.
    ASSERT_EQ(kSummaryNameWidth, 60u);
    const std::string ellipsis = "\xE2\x80\xA6";
    for (const CutCase& c : {CutCase{0, false}, CutCase{1, false}, CutCase{59, false}, CutCase{60, false},
                             CutCase{61, true}, CutCase{62, true}, CutCase{200, true}, CutCase{3199, true}}) {
        SCOPED_TRACE(c.characters);
        // In plain ASCII, bytes and characters agree. In the mixed form 60 characters take 120
        // bytes and must still come back whole, which fails if the width is measured in bytes.
        for (bool ascii : {true, false}) {
            const std::vector<std::string> chars =
                ascii ? std::vector<std::string>(c.characters, "x") : characters(c.characters);
            const std::string name = joined(chars, 0, chars.size());
            const std::string shown = cutInTheMiddle(name, kSummaryNameWidth);
            if (!c.cut) {
                EXPECT_EQ(shown, name);
                continue;
            }
            // 30 characters, the ellipsis, 29 characters: 60 in all, each whole.
            EXPECT_EQ(shown, joined(chars, 0, 30) + ellipsis + joined(chars, chars.size() - 29, chars.size()));
        }
    }
    // Other bounds: the start is the longer half.
    EXPECT_EQ(cutInTheMiddle("abcdefgh", 5), "ab" + ellipsis + "gh");
    // The ellipsis takes one of the 4 places, and the odd one of the remaining 3 goes to the
    // start.
    EXPECT_EQ(cutInTheMiddle("abcdefgh", 4), "ab" + ellipsis + "h");
    // A width of 1 leaves room for the ellipsis alone.
    EXPECT_EQ(cutInTheMiddle("abcdefgh", 1), ellipsis);
}

TEST(SummaryNames, TheTextColumnIsBoundedAndTheCsvWhole) {
    TraceSummary s;
    const std::string longName = "std::vector<" + std::string(3000, 'T') + ">::push_back(\xE2\x82\xAC)";
    s.routines.push_back({7, longName, "Editor", 3, 1234, 34, 1, 0});
    s.routines.push_back({8, "short", "Misc", 1, 5, 5, 0, 0});
    std::ostringstream text;
    printSummaryText(text, s);
    const std::string shown = cutInTheMiddle(longName, kSummaryNameWidth);
    // The start has 30 characters, 12 of them "std::vector<", which leaves 18 T's. The end has 29,
    // 15 of them from ">" on, which leaves 14.
    EXPECT_EQ(shown, "std::vector<" + std::string(18, 'T') + "\xE2\x80\xA6" + std::string(14, 'T') +
                         ">::push_back(\xE2\x82\xAC)");
    EXPECT_NE(text.str().find("\n" + shown + "   7  Editor"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\nshort" + std::string(55, ' ') + "   8  Misc"), std::string::npos)
        << "the column is as wide as the bound: " << text.str();
    // No long run of T's may appear anywhere in the text form, so the full name isn't printed in
    // some other place either.
    EXPECT_EQ(text.str().find(std::string(100, 'T')), std::string::npos);
    std::ostringstream csv;
    printSummaryCsv(csv, s);
    EXPECT_NE(csv.str().find("\n" + longName + ",7,Editor,"), std::string::npos);
}

TEST(Summary, TheSharedSlotNamesNoThread) {
    Events e;
    e.enter(0, 0, 1, "main", 1).exit(0, 5, 1, "main", 1);
    // The second Exit has no open call on this slot and a depth of -1, as happens when several
    // threads share it. It still counts as a record, and the maximum depth stays 1.
    e.enter(kSharedSlot, 1, 2, "walk", 1).exit(kSharedSlot, 2, 2, "walk", 1).exit(kSharedSlot, 3, 2, "walk", -1);
    const TraceSummary s = summarise(e);
    ASSERT_EQ(s.threads.size(), 2u);
    EXPECT_FALSE(s.threads[0].shared);
    EXPECT_TRUE(s.threads[1].shared);
    std::ostringstream text;
    printSummaryText(text, s);
    EXPECT_NE(text.str().find("\n  23     shared        3          1\n"
                              "(slot 23 is shared: the 24th thread and every later one record on it, each from depth "
                              "0, so its depth can go below 0)\n"),
              std::string::npos)
        << text.str();
    // The events do carry an id for this slot, 500 plus its number. It must not be shown, since it
    // would name one thread for records of several.
    EXPECT_EQ(text.str().find(std::to_string(500 + kSharedSlot)), std::string::npos) << text.str();
    std::ostringstream csv;
    printSummaryCsv(csv, s);
    EXPECT_NE(csv.str().find("\n23,shared,3,1\n"), std::string::npos) << csv.str();
}

TEST(Summary, NamesCannotMoveTheCursor) {
    Events e;
    // The escape character and the newline each become a question mark. The lone byte E9 isn't
    // valid UTF-8 and comes out as the two-byte form of the character with that code.
    e.add(zelk::kError, 0, 1, 1, "bad\x1B[2J\nname\xE9", 1);
    const TraceSummary s = summarise(e);
    ASSERT_EQ(s.routines.size(), 1u);
    EXPECT_EQ(s.routines[0].name, "bad?[2J?name\xC3\xA9");
}

// ---- The fixture trace ------------------------------------------------------------

class SummaryOfFixture : public ::testing::Test {
protected:
    // Works on copies of the trace file and its five buffer files, so a test can delete one
    // without harming the fixtures or another test.
    void SetUp() override {
        for (const char* name : {"kx4242.trc", "kx4242.0", "kx4242.1", "kx4242.2", "kx4242.3", "kx4242.4"})
            zelktest::writeFile(dir.file(name), zelktest::readFile(exportFixture(name)));
    }
    // Calls the command as its main program would, with "summary" as the first word. The words are
    // a copy because argv needs writable strings, and the pointers are taken only after the
    // insert, which may move the strings. The closing null isn't counted in argc. Both output
    // strings are overwritten on every call.
    int run(std::vector<std::string> words, std::string* out, std::string* messages) {
        words.insert(words.begin(), "summary");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The status is kept until both captures have been collected, since a capture left open
        // would spoil the next call.
        const int status = runSummary(static_cast<int>(words.size()), argv.data());
        *out = ::testing::internal::GetCapturedStdout();
        *messages = ::testing::internal::GetCapturedStderr();
        return status;
    }
    zelktest::TempDir dir;
};

TEST_F(SummaryOfFixture, MatchesTheFixtures) {
    std::string out, messages;
    EXPECT_EQ(run({dir.file("kx4242.trc")}, &out, &messages), kExitOk) << messages;
    EXPECT_EQ(out, zelktest::readFile(exportFixture("kx4242.summary.txt")));
    EXPECT_EQ(run({"--csv", dir.file("kx4242.trc")}, &out, &messages), kExitOk) << messages;
    EXPECT_EQ(out, zelktest::readFile(exportFixture("kx4242.summary.csv")));
}

TEST_F(SummaryOfFixture, MissingBufferIsReportedAndTheRestSummed) {
    // The trace file still names this buffer, so the command must notice the gap, sum the other
    // buffers and return a status of its own. Of the 23 records 19 are read, so 4 are lost with
    // the file.
    std::remove(dir.file("kx4242.1").c_str());
    std::string out, messages;
    EXPECT_EQ(run({dir.file("kx4242.trc")}, &out, &messages), kExitIncomplete);
    EXPECT_NE(messages.find("zelktrace summary: buffer file '" + dir.file("kx4242.1") + "' is missing"),
              std::string::npos)
        << messages;
    EXPECT_NE(out.find("19 of 23 records read"), std::string::npos) << out;
    // With no words argc is 1, which is a usage error and not an empty summary.
    EXPECT_EQ(run({}, &out, &messages), kExitUsage);
    EXPECT_NE(messages.find("no trace file"), std::string::npos);
}

}  // namespace
