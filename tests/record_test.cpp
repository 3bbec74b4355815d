// The record entry points: byte layouts read back from the buffer files,
// thread numbers and depths, routine registration, tokens, filters and
// thresholds, and argument tests.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace zelktest;

struct Record {
    std::string bytes;
    int32_t at(size_t offset) const { return le32(bytes, offset); }
    int32_t type() const { return at(0); }
    int32_t size() const { return at(4); }
};

// Starts a binary trace in a temporary directory; records() ends it and
// reads every record back from the buffer files.
class Records : public ::testing::Test {
protected:
    void start(int maxLevel = 999, uint32_t components = 0xFFFFFFFFu, uint32_t types = 0xFFFFFFFFu,
               int errorThreshold = 0, int assertThreshold = 0, int routineCapacity = 0,
               int tokenAreaSize = 0) {
        fixture.trace().startTrace(dir.path().c_str(), maxLevel, static_cast<int>(components),
                                   static_cast<int>(types), errorThreshold, assertThreshold, false,
                                   true, routineCapacity, tokenAreaSize, 0);
    }

    std::vector<Record> records() {
        const int bufferCount = h()->bufferCount;
        fixture.trace().endTrace();
        std::vector<Record> out;
        for (int n = 0; n < bufferCount; ++n) {
            const std::string buffer = readFile(bufferFileName(dir.path(), n));
            const int32_t used = le32(buffer, offsetof(STraceBuffer, used));
            for (int32_t at = 20; at < used;) {
                const int32_t size = le32(buffer, static_cast<size_t>(at) + 4);
                if (size < 32) break;
                out.push_back({buffer.substr(static_cast<size_t>(at), static_cast<size_t>(size))});
                at += size;
            }
        }
        return out;
    }

    STraceHeader* h() { return fixture.header(); }
    CZelkTrace& trace() { return fixture.trace(); }

    TempDir dir;
    ProcessTraceFixture fixture;
};

const ZelkWideChar kAbc[] = {'a', 'b', 'c', 0};

TEST_F(Records, FirstEntryRegistersRoutineOne) {
    start();
    EXPECT_EQ(traceEntryAPI(0, "open", 2, 5, "doc.cpp", 10), 1);
    STraceRoutine* routine = zelk::TraceInternals::traceRoutine(trace(), 1);
    EXPECT_EQ(routine->component, 2);
    EXPECT_EQ(routine->level, 5);
    const int tokenStart = 308 + 16 * 2048;
    EXPECT_EQ(routine->nameToken, tokenStart);
    EXPECT_EQ(routine->fileToken, tokenStart + 5);
    EXPECT_STREQ(zelk::TraceInternals::getToken(trace(), routine->nameToken), "open");
    EXPECT_STREQ(zelk::TraceInternals::getToken(trace(), routine->fileToken), "doc.cpp");

    std::vector<Record> r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size(), 32);
    EXPECT_EQ(r[0].type(), 0);
    EXPECT_EQ(r[0].at(8), 0) << "probe";
    EXPECT_EQ(r[0].at(12), 10) << "line";
    EXPECT_EQ(r[0].at(16), 1) << "routine id";
    EXPECT_EQ(r[0].at(20), 0) << "thread number";
    EXPECT_EQ(r[0].at(24), 1) << "depth";
}

TEST_F(Records, LayoutOfEveryType) {
    start();
    const unsigned char data[5] = {1, 2, 3, 4, 5};
    traceExitAPI(7, -3, 20);
    traceErrorAPI(3, 12, "abc", -1, 40);
    traceErrorWAPI(3, 12, kAbc, 5, 41);
    traceAssertAPI(3, 13, "abc", 42);
    traceAssertWAPI(3, 13, kAbc, 43);
    traceSQLAPI(3, 14, "abc", 44);
    traceXMLAPI(3, 15, "abc", 45);
    traceXMLWAPI(3, 15, kAbc, 46);
    traceTextAPI(3, 16, "abc", 47);
    traceTextWAPI(3, 16, kAbc, 48);
    traceDataAPI(3, 17, "abc", data, 5, 49);
    traceDataWAPI(3, 17, kAbc, data, 5, 50);
    traceDataAPI(3, 18, "abc", nullptr, 0, 51);

    std::vector<Record> r = records();
    ASSERT_EQ(r.size(), 13u);
    struct Expect {
        int32_t type, size, textLengthAt;
        size_t textAt;
        bool wide;
    };
    const Expect expected[] = {
        {1, 36, -1, 0, false},  {2, 44, 36, 40, false}, {3, 48, 36, 40, true},
        {4, 40, 32, 36, false}, {5, 44, 32, 36, true},  {6, 40, 32, 36, false},
        {7, 40, 32, 36, false}, {16, 44, 32, 36, true}, {8, 40, 32, 36, false},
        {9, 44, 32, 36, true},  {10, 49, 32, 40, false}, {11, 53, 32, 40, true},
        {10, 44, 32, 40, false},
    };
    for (size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(r[i].type(), expected[i].type);
        EXPECT_EQ(r[i].size(), expected[i].size);
        EXPECT_EQ(static_cast<int32_t>(r[i].bytes.size()), expected[i].size);
        if (expected[i].textLengthAt < 0) continue;
        EXPECT_EQ(r[i].at(16), 3) << "routine id";
        EXPECT_EQ(r[i].at(static_cast<size_t>(expected[i].textLengthAt)), 3) << "textLength";
        const std::string text = expected[i].wide ? std::string("a\0b\0c\0\0\0", 8)
                                                  : std::string("abc\0", 4);
        EXPECT_EQ(r[i].bytes.substr(expected[i].textAt, text.size()), text);
    }
    EXPECT_EQ(r[0].at(8), 999) << "Exit probe";
    EXPECT_EQ(r[0].at(32), -3) << "Exit rc";
    EXPECT_EQ(r[1].at(8), 12);
    EXPECT_EQ(r[1].at(12), 40);
    EXPECT_EQ(r[1].at(32), -1) << "Error rc";
    EXPECT_EQ(r[2].at(32), 5) << "ErrorW rc";
    EXPECT_EQ(r[10].at(36), 5) << "dataLength";
    EXPECT_EQ(r[10].bytes.substr(44), std::string("\1\2\3\4\5"));
    EXPECT_EQ(r[11].bytes.substr(48), std::string("\1\2\3\4\5"));
    EXPECT_EQ(r[12].at(36), 0);
}

TEST_F(Records, NestedCallsGiveDepthsAndExitLowersEvenWhenFiltered) {
    start(999, 0xFFFFFFFFu, ~0x2u);  // Exit records switched off
    int a = traceEntryAPI(0, "A", 1, 1, "f.cpp", 1);
    int b = traceEntryAPI(0, "B", 1, 1, "f.cpp", 2);
    traceExitAPI(b, 0, 3);
    traceExitAPI(a, 0, 4);
    traceExitAPI(0, 5, 20);  // does nothing at all
    a = traceEntryAPI(a, "A", 1, 1, "f.cpp", 1);
    EXPECT_EQ(trace().getDepth(0), 1);
    std::vector<Record> r = records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].at(24), 1);
    EXPECT_EQ(r[1].at(24), 2);
    EXPECT_EQ(r[2].at(24), 1) << "depth is back to 0 before the third entry";
}

TEST_F(Records, ExitRecordsMatchTheirEntries) {
    start();
    int a = traceEntryAPI(0, "A", 1, 1, "f.cpp", 1);
    int b = traceEntryAPI(0, "B", 1, 1, "f.cpp", 2);
    traceExitAPI(b, 0, 3);
    traceExitAPI(a, 0, 4);
    std::vector<Record> r = records();
    ASSERT_EQ(r.size(), 4u);
    const int depths[] = {1, 2, 2, 1};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r[static_cast<size_t>(i)].at(24), depths[i]) << i;
}

TEST_F(Records, EntryFiltersAndArguments) {
    start(5, 0x4);  // level 5 and below, component 2 only
    EXPECT_EQ(traceEntryAPI(0, "high", 2, 6, "f.cpp", 1), 0) << "level above maxLevel";
    EXPECT_EQ(traceEntryAPI(0, "other", 3, 1, "f.cpp", 1), 0) << "component masked out";
    EXPECT_EQ(traceEntryAPI(0, nullptr, 2, 1, "f.cpp", 1), 0);
    EXPECT_EQ(traceEntryAPI(7, "named", 2, 1, nullptr, 1), 0);
    EXPECT_EQ(trace().getDepth(trace().getCurrentThreadNo()), 0);
    EXPECT_EQ(traceEntryAPI(0, "ok", 34, 5, "f.cpp", 1), 1) << "component 34 tests bit 2";
    EXPECT_EQ(traceEntryAPI(7, "any", 9, 99, "f.cpp", 1), 7) << "a given id is not checked";
    EXPECT_EQ(trace().getDepth(0), 2);
}

TEST_F(Records, EntryTypeFilteredStillRaisesDepth) {
    start(999, 0xFFFFFFFFu, ~0x1u);
    EXPECT_EQ(traceEntryAPI(0, "A", 1, 1, "f.cpp", 1), 1);
    EXPECT_EQ(trace().getDepth(0), 1);
    EXPECT_TRUE(records().empty());
}

TEST_F(Records, RoutineTableFullGivesZeroAndKeepsDepth) {
    start(999, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 3);
    for (int expected = 1; expected <= 3; ++expected)
        EXPECT_EQ(traceEntryAPI(0, "r", 1, 1, "f.cpp", 1), expected);
    EXPECT_EQ(traceEntryAPI(0, "r", 1, 1, "f.cpp", 1), 0);
    EXPECT_EQ(h()->routineCount, 3);
    EXPECT_EQ(trace().getDepth(0), 3);
}

// A full routine table or string area is said once per trace, in a Text
// record of routine id 0 that names the setting, whatever the type filter.
struct FullLimitCase {
    const char* label;
    int routineCapacity;
    size_t nameLength;   // of each routine registered
    const char* setting;  // named in the notice
    int expectedIds;      // routines registered out of the five
};

void PrintTo(const FullLimitCase& c, std::ostream* os) { *os << c.label; }

class FullLimit : public Records, public ::testing::WithParamInterface<FullLimitCase> {
protected:
    // Function tracing loaded: the configuration step asks for the notices.
    void SetUp() override { noticeFullLimits(true); }
    void TearDown() override { noticeFullLimits(false); }

    static void noticeFullLimits(bool on) {
        zelk::TraceSettings settings = zelk::traceSettings();
        settings.noticeFullLimits = on;
        zelk::configureTraceSettings(settings);
    }

    // Five registrations and their Enter records, then the notices read back.
    std::vector<std::string> noticesOfOneTrace() {
        const FullLimitCase& c = GetParam();
        start(999, 0xFFFFFFFFu, 1u << 0 /* Enter records only */, 0, 0, c.routineCapacity);
        int registered = 0;
        for (int i = 0; i < 5; ++i) {
            const std::string name = std::to_string(i) + std::string(c.nameLength, 'n');
            if (traceEntryAPI(0, name.c_str(), 1, 1, "f.cpp", 1) != 0) ++registered;
        }
        EXPECT_EQ(registered, c.expectedIds);
        std::vector<std::string> notices;
        for (const Record& r : records()) {
            if (r.type() != 8) continue;
            EXPECT_EQ(r.at(16), 0) << "routine id";
            EXPECT_EQ(r.size(), 36 + r.at(32) + 1);
            notices.push_back(r.bytes.substr(36, static_cast<size_t>(r.at(32))));
        }
        return notices;
    }
};

TEST_P(FullLimit, IsNoticedOncePerTrace) {
    const FullLimitCase& c = GetParam();
    // The second trace may get the first one's block address: it says so anew.
    for (int trace = 0; trace < 2; ++trace) {
        SCOPED_TRACE("trace " + std::to_string(trace));
        const std::vector<std::string> notices = noticesOfOneTrace();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].rfind("zelktrace: ", 0), 0u) << notices[0];
        EXPECT_NE(notices[0].find(std::string("(") + c.setting + "="), std::string::npos) << notices[0];
        EXPECT_NE(notices[0].find(std::string("raise ") + c.setting), std::string::npos) << notices[0];
    }
}

// A trace of the entry points alone keeps exactly the records its calls
// make: a full table or string area adds none.
TEST_P(FullLimit, IsNotNoticedWithoutFunctionTracing) {
    noticeFullLimits(false);
    EXPECT_TRUE(noticesOfOneTrace().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FullLimit,
    ::testing::Values(FullLimitCase{"RoutineTable", 2, 4, "RTN", 2},
                      // Each name takes more than half the 49152 bytes: the
                      // second and later ones do not fit.
                      FullLimitCase{"StringArea", 0, 30000, "TOK", 5}),
    [](const auto& tested) { return std::string(tested.param.label); });

TEST_F(Records, TokenAreaStrictBound) {
    start(999, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0, 0);
    const int start = h()->tokenNext;
    const int room = h()->tokenLimit - start;  // 49152
    // A string whose terminator would land on the last byte is refused ...
    std::string exact(static_cast<size_t>(room - 1), 'x');
    EXPECT_EQ(zelk::TraceInternals::addToken(trace(), exact.c_str()), 0);
    // ... one byte shorter is stored, and afterwards only the empty string
    // fails too (its terminator would be the last byte).
    std::string fits(static_cast<size_t>(room - 2), 'y');
    EXPECT_EQ(zelk::TraceInternals::addToken(trace(), fits.c_str()), start);
    EXPECT_EQ(h()->tokenNext, h()->tokenLimit - 1);
    EXPECT_EQ(zelk::TraceInternals::addToken(trace(), ""), 0);
    // Registration goes on with token 0 for names that do not fit.
    const int id = trace().newTraceRoutineId("file", "name", 1, 1);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(zelk::TraceInternals::traceRoutine(trace(), id)->nameToken, 0);
    EXPECT_EQ(zelk::TraceInternals::getToken(trace(), 0), nullptr);
    EXPECT_EQ(zelk::TraceInternals::getToken(trace(), h()->tokenNext), nullptr);
}

TEST_F(Records, SameNameTwiceGivesTwoIds) {
    start();
    EXPECT_EQ(trace().newTraceRoutineId("f", "same", 1, 1), 1);
    EXPECT_EQ(trace().newTraceRoutineId("f", "same", 1, 1), 2);
    EXPECT_EQ(h()->tokenNext, 308 + 16 * 2048 + 2 * (5 + 2));
}

TEST_F(Records, RoutineAndTokenLookupsAreBounded) {
    start(999, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 4);
    EXPECT_EQ(zelk::TraceInternals::traceRoutine(trace(), 0), nullptr);
    EXPECT_EQ(zelk::TraceInternals::traceRoutine(trace(), -1), nullptr);
    EXPECT_EQ(zelk::TraceInternals::traceRoutine(trace(), 5), nullptr);
    EXPECT_NE(zelk::TraceInternals::traceRoutine(trace(), 4), nullptr) << "never handed out, still an entry";
    EXPECT_EQ(zelk::TraceInternals::getToken(trace(), -1), nullptr);
}

TEST_F(Records, LevelAndMaskBits) {
    start(10, 0x80000001u, 0x1u);
    EXPECT_EQ(trace().isValidLevel(10), 1);
    EXPECT_EQ(trace().isValidLevel(11), 0);
    EXPECT_EQ(trace().isValidComponent(32), 1);
    EXPECT_EQ(trace().isValidComponent(-1), 1);
    EXPECT_EQ(trace().isValidComponent(1), 0);
    EXPECT_EQ(trace().isValidType(0), 1);
    EXPECT_EQ(trace().isValidType(1), 0);
}

TEST_F(Records, ErrorThresholdRecordsFromTheErrorThatReachesIt) {
    start(999, 0xFFFFFFFFu, 0xFFFFFFFFu, 2, 0);
    const int id = traceEntryAPI(0, "A", 1, 1, "f.cpp", 1);
    EXPECT_EQ(id, 1) << "registered, but no record yet";
    traceErrorAPI(id, 1, "first", 1, 2);
    EXPECT_EQ(trace().isEnabled(), 0);
    traceTextAPI(id, 2, "not yet", 3);
    traceErrorAPI(id, 3, "second", 2, 4);
    EXPECT_EQ(trace().isEnabled(), 1);
    traceTextAPI(id, 4, "now", 5);
    EXPECT_EQ(h()->recordCount, 2) << "the second error and the text after it";
    trace().clearTrace();
    traceTextAPI(id, 5, "after clear", 6);  // counts are 0 again
    std::vector<Record> r = records();
    ASSERT_EQ(r.size(), 0u) << "the clear emptied buffer 0 and nothing was recorded after it";
}

TEST_F(Records, ThresholdRecordsBeforeClear) {
    start(999, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 0);
    traceTextAPI(1, 1, "before", 1);
    traceErrorAPI(1, 2, "first", 1, 2);
    traceTextAPI(1, 3, "after", 3);
    std::vector<Record> r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].type(), 2);
    EXPECT_EQ(r[1].at(8), 3);
}

// Once the thresholds are reached, records are made until a clear, however
// many errors and assertions follow: the counts stop at the largest value
// instead of overflowing below the thresholds.
TEST_F(Records, CountsStopAtTheLargestValueAndRecordingGoesOn) {
    start(999, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 1);
    h()->errorCount = INT32_MAX;
    h()->assertCount = INT32_MAX;
    traceErrorAPI(1, 1, "one more error", -1, 1);
    traceAssertAPI(1, 2, "one more assertion", 2);
    traceTextAPI(1, 3, "still recorded", 3);
    EXPECT_EQ(h()->errorCount, INT32_MAX);
    EXPECT_EQ(h()->assertCount, INT32_MAX);
    EXPECT_EQ(records().size(), 3u);
}

TEST_F(Records, ErrorsAndAssertionsCountedWhenMaskedOut) {
    start(999, 0xFFFFFFFFu, 0x1u);  // Enter only
    traceErrorAPI(1, 1, "e", 1, 1);
    traceErrorWAPI(1, 1, kAbc, 1, 1);
    traceAssertAPI(1, 1, "a", 1);
    traceAssertWAPI(1, 1, kAbc, 1);
    EXPECT_EQ(h()->errorCount, 2);
    EXPECT_EQ(h()->assertCount, 2);
    // Argument tests come before counting.
    traceErrorAPI(0, 1, "e", 1, 1);
    traceErrorAPI(1, 1, nullptr, 1, 1);
    traceAssertAPI(1, 1, nullptr, 1);
    EXPECT_EQ(h()->errorCount, 2);
    EXPECT_EQ(h()->assertCount, 2);
    EXPECT_TRUE(records().empty());
}

TEST_F(Records, ArgumentTestsMakeNoRecord) {
    start();
    const char data[4] = {1, 2, 3, 4};
    traceTextAPI(0, 1, "no routine", 1);
    traceTextAPI(1, 1, nullptr, 1);
    traceTextWAPI(1, 1, nullptr, 1);
    traceDataAPI(1, 1, "null data", nullptr, 5, 1);
    traceDataWAPI(1, 1, kAbc, nullptr, 5, 1);
    traceDataAPI(1, 1, "negative", data, -1, 1);
    traceDataAPI(1, 1, "huge", data, INT32_MAX, 1);  // would pass the 32-bit range
    EXPECT_TRUE(records().empty());
}

TEST_F(Records, NotActiveMeansNoEffect) {
    start();
    trace().endTrace();
    EXPECT_EQ(traceEntryAPI(0, "A", 1, 1, "f.cpp", 1), 0);
    traceErrorAPI(1, 1, "e", 1, 1);
    EXPECT_EQ(zelk::TraceInternals::block(trace()), nullptr);
}

int g_refusedOpens = 0;
FILE* refuseOpen(const char*, zelk::platform::FileMode) {
    ++g_refusedOpens;
    errno = EACCES;
    return nullptr;
}

// Every entry point leaves the caller's errno as it was, also when the work
// inside changes it: here every record is appended to the log, buffers
// change often, and every file open fails with EACCES.
TEST_F(Records, CallerErrnoIsKept) {
    trace().startTrace(dir.path().c_str(), 999, -1, -1, 0, 0, true, true, 0, 0, 20 + 64);
    const int id = traceEntryAPI(0, "A", 1, 1, "f.cpp", 1);
    const unsigned char data[2] = {1, 2};
    struct Call {
        const char* name;
        void (*make)(int id, const unsigned char* data);
    };
    const Call calls[] = {
        {"Entry", [](int i, const unsigned char*) { traceEntryAPI(i, "A", 1, 1, "f.cpp", 1); }},
        {"Exit", [](int i, const unsigned char*) { traceExitAPI(i, -1, 2); }},
        {"Error", [](int i, const unsigned char*) { traceErrorAPI(i, 1, "e", -1, 3); }},
        {"ErrorW", [](int i, const unsigned char*) { traceErrorWAPI(i, 1, kAbc, -1, 3); }},
        {"Assert", [](int i, const unsigned char*) { traceAssertAPI(i, 1, "a", 4); }},
        {"AssertW", [](int i, const unsigned char*) { traceAssertWAPI(i, 1, kAbc, 4); }},
        {"SQL", [](int i, const unsigned char*) { traceSQLAPI(i, 1, "s", 5); }},
        {"XML", [](int i, const unsigned char*) { traceXMLAPI(i, 1, "x", 6); }},
        {"XMLW", [](int i, const unsigned char*) { traceXMLWAPI(i, 1, kAbc, 6); }},
        {"Text", [](int i, const unsigned char*) { traceTextAPI(i, 1, "t", 7); }},
        {"TextW", [](int i, const unsigned char*) { traceTextWAPI(i, 1, kAbc, 7); }},
        {"Data", [](int i, const unsigned char* d) { traceDataAPI(i, 1, "d", d, 2, 8); }},
        {"DataW", [](int i, const unsigned char* d) { traceDataWAPI(i, 1, kAbc, d, 2, 8); }},
    };
    zelk::platform::setOpenHook(refuseOpen);
    for (const Call& call : calls) {
        g_refusedOpens = 0;
        errno = ENOTDIR;
        call.make(id, data);
        const int seen = errno;
        EXPECT_GT(g_refusedOpens, 0) << call.name << ": no file open was tried";
        EXPECT_EQ(seen, ENOTDIR) << call.name;
    }
    zelk::platform::setOpenHook(nullptr);
}

TEST_F(Records, ThreadSlotsAndTheSharedLastSlot) {
    start();
    // 24 threads take slots 0..23 in turn and stay registered.
    std::vector<uint32_t> ids;
    for (int i = 0; i < 24; ++i) {
        std::thread([&] {
            EXPECT_EQ(trace().getCurrentThreadNo(), i);
            trace().addDepth(i);
        }).join();
        ids.push_back(h()->threads[i].threadId);
    }
    EXPECT_EQ(h()->threadCount, 24);
    EXPECT_EQ(trace().getDepth(23), 1);
    // A 25th thread takes over slot 23 with depth 0; the count stays 24.
    std::thread([&] {
        EXPECT_EQ(trace().getCurrentThreadNo(), 23);
        EXPECT_EQ(trace().getDepth(23), 0);
        trace().addDepth(23);
        trace().addDepth(23);
    }).join();
    EXPECT_EQ(h()->threadCount, 24);
    EXPECT_NE(h()->threads[23].threadId, ids[23]);
    EXPECT_EQ(trace().getDepth(23), 2);
}

TEST_F(Records, TakingSlot23BackInAnExitGoesBelowZero) {
    start();
    for (int i = 0; i < 23; ++i) std::thread([&] { trace().getCurrentThreadNo(); }).join();
    // This thread owns slot 23; another takes it; an exit here takes it back.
    traceEntryAPI(0, "A", 1, 1, "f.cpp", 1);
    EXPECT_EQ(trace().getDepth(23), 1);
    std::thread([&] { trace().getCurrentThreadNo(); }).join();
    traceExitAPI(1, 0, 2);
    EXPECT_EQ(trace().getDepth(23), -1);
}

// A thread whose shared last slot another thread took gets it back on its
// next record, depth reset, exactly as the table's scan gives it: a slot
// remembered by the thread is not trusted once it names another thread.
TEST_F(Records, SharedLastSlotTakenOverIsTakenBackOnTheNextRecord) {
    start();
    for (int i = 0; i < 23; ++i) std::thread([&] { trace().getCurrentThreadNo(); }).join();
    const int id = traceEntryAPI(0, "A", 1, 1, "f.cpp", 1);  // this thread: slot 23, depth 1
    ASSERT_EQ(trace().getCurrentThreadNo(), 23);
    uint32_t other = 0;
    std::thread([&] {
        traceEntryAPI(id, "A", 1, 1, "f.cpp", 2);
        traceEntryAPI(id, "A", 1, 1, "f.cpp", 3);  // slot 23 taken over, depth 2
        other = zelk::platform::threadId();
    }).join();
    ASSERT_EQ(h()->threads[23].threadId, other);
    traceExitAPI(id, 0, 4);
    EXPECT_EQ(h()->threads[23].threadId, zelk::platform::threadId()) << "taken back";
    EXPECT_EQ(trace().getDepth(23), -1) << "from a fresh 0";
    const std::vector<Record> r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[3].at(20), 23);  // threadNo
    EXPECT_EQ(r[3].at(24), 0) << "the Exit record carries the fresh slot's depth";
}

// A new trace has a table of its own, even when its block lies where the
// previous one did: the thread's first record there takes the first slot.
TEST_F(Records, NewTraceGivesTheSlotOfItsOwnTable) {
    start();
    for (int i = 0; i < 3; ++i) std::thread([&] { trace().getCurrentThreadNo(); }).join();
    traceEntryAPI(0, "A", 1, 1, "f.cpp", 1);
    ASSERT_EQ(trace().getCurrentThreadNo(), 3);
    const STraceHeader* old = h();
    fixture.trace().endTrace();
    start();
    SCOPED_TRACE(h() == old ? "the new block lies at the old address" : "the new block lies elsewhere");
    const int id = traceEntryAPI(0, "B", 1, 1, "f.cpp", 2);
    ASSERT_NE(id, 0);
    EXPECT_EQ(h()->threadCount, 1);
    EXPECT_EQ(h()->threads[0].threadId, zelk::platform::threadId());
    const std::vector<Record> r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].at(20), 0);  // threadNo
    EXPECT_EQ(r[0].at(24), 1);  // depth
}

TEST_F(Records, SameThreadKeepsItsSlotAndDepth) {
    start();
    std::vector<int> slots(4, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            int id = 0;
            for (int i = 0; i < 100; ++i) {
                id = traceEntryAPI(id, "worker", 1, 1, "w.cpp", 1);
                id = traceEntryAPI(id, "worker", 1, 1, "w.cpp", 1);
                traceExitAPI(id, 0, 2);
                traceExitAPI(id, 0, 2);
            }
            slots[static_cast<size_t>(t)] = trace().getCurrentThreadNo();
            EXPECT_EQ(trace().getDepth(slots[static_cast<size_t>(t)]), 0);
        });
    for (auto& t : threads) t.join();
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, (std::vector<int>{0, 1, 2, 3}));
    std::vector<Record> r = records();
    EXPECT_EQ(r.size(), 4u * 100 * 4);
    for (const Record& rec : r) EXPECT_TRUE(rec.at(24) == 1 || rec.at(24) == 2);
}

}  // namespace
