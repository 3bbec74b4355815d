// The C++ helpers of zelktrace.hpp against a live trace: scopes nest, record
// their return codes, survive exceptions and register once across threads;
// the record helpers fill in the line; nothing is recorded or evaluated
// while no trace records.
//
// A routine keeps its id for the process, so each test traces functions of
// its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zelktrace.hpp"

namespace {

using namespace zelktest;

// Head is a copy of the fixed header for direct field checks, while bytes keeps the variable part
// too, so tests can check codes, texts and data at their byte offsets.
struct Record {
    STraceRecord head;
    std::string bytes;  // the whole record
};

// The records in the live buffer of the process trace, in order.
std::vector<Record> liveRecords(CZelkTrace& trace) {
    // Records lie back to back behind the STraceBuffer header, and each one's own size leads to
    // the next. A missing buffer yields an empty list, so callers assert the count before they
    // index.
    std::vector<Record> records;
    STraceBuffer* buffer = zelk::TraceInternals::traceBuffer(trace);
    if (buffer == nullptr) return records;
    const char* base = reinterpret_cast<const char*>(buffer);
    size_t offset = sizeof(STraceBuffer);
    for (int i = 0; i < buffer->recordCount; ++i) {
        Record r;
        // Copied out rather than read through a cast pointer: sizes such as 47 bytes are not
        // rounded up, so the next record may start at an unaligned address.
        std::memcpy(&r.head, base + offset, sizeof r.head);
        r.bytes.assign(base + offset, static_cast<size_t>(r.head.size));
        records.push_back(r);
        offset += static_cast<size_t>(r.head.size);
    }
    return records;
}

// Starts a trace in a fresh directory for each test. Ids, counts and record positions in the tests
// assume that nothing else was traced since SetUp.
class Helpers : public ::testing::Test {
protected:
    // Room for every record of a test in the live buffer.
    void SetUp() override {
        fixture.trace().startTrace(dir.path().c_str(), 999, -1, -1, 0, 0, false, true, 0, 65536, 1 << 20);
    }
    std::vector<Record> records() { return liveRecords(fixture.trace()); }
    int routineCount() { return fixture.header()->routineCount; }
    std::string routineName(int id) {
        // Either look-up may give null, and building a std::string from null is undefined, so a
        // missing routine or token becomes "(null)" and shows up as an ordinary failed comparison.
        const STraceRoutine* r = zelk::TraceInternals::traceRoutine(fixture.trace(), id);
        const char* name = r != nullptr ? zelk::TraceInternals::getToken(fixture.trace(), r->nameToken) : nullptr;
        return name != nullptr ? name : "(null)";
    }

    // Declared before the fixture and therefore destroyed after it, so the directory outlives the
    // trace object that writes there.
    TempDir dir;
    ProcessTraceFixture fixture;
};

void expectHead(const Record& r, int type, int depth, int line, int probe) {
    EXPECT_EQ(r.head.type, type);
    EXPECT_EQ(r.head.depth, depth);
    EXPECT_EQ(r.head.line, line);
    EXPECT_EQ(r.head.probe, probe);
}

// The code is the four bytes at offset 32. Exit records keep their return code there and error
// records their error code, so this fits both, but not the other types.
int exitCode(const Record& r) { return le32(r.bytes, 32); }

// ---- Nesting and return codes -----------------------------------------------

constexpr int kInnerLine = __LINE__ + 2;
int inner(int x) {
    ZELK_TRACE_SCOPE(2, 5);
    return ZELK_TRACE_RETURN(x + 1);
}

// The scope must stay exactly two lines below this constant, and the ZELK_TRACE_RC call two lines
// below the scope. A line inserted in between shifts the recorded numbers and fails the test; the
// same holds for kInnerLine and inner.
constexpr int kOuterLine = __LINE__ + 2;
int outer() {
    ZELK_TRACE_SCOPE(2, 5);
    const int sum = inner(1) + inner(2);
    ZELK_TRACE_RC(sum);
    return sum;
}

// One call of outer makes six records: its Enter, an Enter and Exit for each of the two inner
// calls, and its Exit. The codes are 1 + 1 = 2, 2 + 1 = 3 and their sum 5. The second call must
// repeat the pattern under the same ids, which follow the order of first entry.
TEST_F(Helpers, ScopesNestAndRegisterOnce) {
    EXPECT_EQ(outer(), 5);
    EXPECT_EQ(outer(), 5);
    ASSERT_EQ(routineCount(), 2) << "each routine registered on its first entry only";
    EXPECT_NE(routineName(1).find("outer"), std::string::npos) << routineName(1);
    EXPECT_NE(routineName(2).find("inner(int)"), std::string::npos) << routineName(2);
    const STraceRoutine* r = zelk::TraceInternals::traceRoutine(fixture.trace(), 1);
    EXPECT_EQ(r->component, 2);
    EXPECT_EQ(r->level, 5);
    EXPECT_STREQ(zelk::TraceInternals::getToken(fixture.trace(), r->fileToken), __FILE__);

    const auto rs = records();
    ASSERT_EQ(rs.size(), 12u);
    for (size_t call = 0; call < 2; ++call) {
        const Record* r0 = &rs[call * 6];
        expectHead(r0[0], 0, 1, kOuterLine, 0);
        expectHead(r0[1], 0, 2, kInnerLine, 0);
        // An Exit carries the line where its return code was set, here that of ZELK_TRACE_RETURN,
        // not the line of the scope.
        expectHead(r0[2], 1, 2, kInnerLine + 1, 999);
        EXPECT_EQ(exitCode(r0[2]), 2);
        expectHead(r0[3], 0, 2, kInnerLine, 0);
        expectHead(r0[4], 1, 2, kInnerLine + 1, 999);
        EXPECT_EQ(exitCode(r0[4]), 3);
        // The scope ends after the return statement, yet the Exit keeps the line of ZELK_TRACE_RC,
        // two below the scope.
        expectHead(r0[5], 1, 1, kOuterLine + 2, 999);
        EXPECT_EQ(exitCode(r0[5]), 5);
        EXPECT_EQ(r0[0].head.routineId, 1);
        EXPECT_EQ(r0[1].head.routineId, 2);
        EXPECT_EQ(r0[5].head.routineId, 1);
    }
}

// Counts down to the scope two lines below, so nothing may be inserted between them.
constexpr int kPlainLine = __LINE__ + 2;
void plain() {
    ZELK_TRACE_SCOPE(0, 1);
}

TEST_F(Helpers, ExitWithoutACodeCarriesZeroAndTheScopeLine) {
    plain();
    const auto rs = records();
    ASSERT_EQ(rs.size(), 2u);
    expectHead(rs[1], 1, 1, kPlainLine, 999);
    EXPECT_EQ(exitCode(rs[1]), 0);
}

// ---- Exceptions ---------------------------------------------------------------

void thrower() {
    ZELK_TRACE_SCOPE(1, 1);
    throw std::runtime_error("thrown");
}

// The exception is caught inside this scope, so the scope itself ends normally and its Exit
// carries 4, while thrower's Exit carries the exception code.
int catcher() {
    ZELK_TRACE_SCOPE(1, 1);
    try {
        thrower();
    } catch (const std::exception&) {
    }
    return ZELK_TRACE_RETURN(4);
}

void passThrough() {
    ZELK_TRACE_SCOPE(1, 1);
    thrower();
}

void cleanUp() {
    ZELK_TRACE_SCOPE(1, 1);
}

// Traces from a destructor that unwinding runs: that scope ends normally.
struct CleansUp {
    // cleanUp runs while an exception is in flight but returns normally. Its Exit must carry 0, so
    // a scope cannot just ask whether some exception is active; it has to tell whether one is
    // leaving the scope itself.
    ~CleansUp() { cleanUp(); }
};

void throwsPastCleanUp() {
    ZELK_TRACE_SCOPE(1, 1);
    // Constructed after the scope and so destroyed before it: cleanUp's two records fall between
    // this function's Enter and Exit. Swapping the two lines would change the expected order.
    CleansUp guard;
    throw 7;
}

// Runs after two functions were left by exceptions. Its depth of 1 shows that unwinding took back
// each level it had added.
void after() {
    ZELK_TRACE_SCOPE(1, 1);
}

TEST_F(Helpers, ExceptionsRecordExitWithTheirCodeAndKeepDepthsBalanced) {
    EXPECT_EQ(catcher(), 4);
    EXPECT_THROW(passThrough(), std::runtime_error);
    EXPECT_THROW(throwsPastCleanUp(), int);
    after();

    struct Expected {
        int type;
        int depth;
        int rc;
    };
    // Records are matched with the table by position, so the rows must follow the order of the
    // four calls above: 4 + 4 + 4 + 2 = 14 records.
    const int ex = zelktrace::kExceptionReturnCode;
    const std::vector<Expected> expected = {
        {0, 1, 0}, {0, 2, 0}, {1, 2, ex}, {1, 1, 4},   // catcher, thrower caught inside
        {0, 1, 0}, {0, 2, 0}, {1, 2, ex}, {1, 1, ex},  // passThrough, thrower
        {0, 1, 0}, {0, 2, 0}, {1, 2, 0},  {1, 1, ex},  // throwsPastCleanUp, cleanUp
        {0, 1, 0}, {1, 1, 0},                          // after: back at depth 1
    };
    const auto rs = records();
    ASSERT_EQ(rs.size(), expected.size());
    for (size_t i = 0; i < rs.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(rs[i].head.type, expected[i].type);
        EXPECT_EQ(rs[i].head.depth, expected[i].depth);
        // Enter records have no return code to read, so the 0 in their rows is a mere filler.
        if (rs[i].head.type == 1) {
            EXPECT_EQ(exitCode(rs[i]), expected[i].rc);
        }
    }
    // The constant is negative as an int, hence the comparison as unsigned.
    EXPECT_EQ(static_cast<unsigned>(ex), 0xE06D7363u);
}

// ---- Record helpers -------------------------------------------------------------

const unsigned char kData[5] = {1, 2, 0, 0xFF, '%'};

// The length counts bytes, not characters, and embedded zeros are kept. A wide "abc" with its
// terminator takes 4 * 2 = 8.
std::string bytesOf(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// Offsets and sizes are in bytes from the start of the record. In the Data case the text starts at
// 40 and fills 4 bytes with its terminator, so the data starts at 44, and its 5 bytes end the
// record at 49. The wide text takes 8, which moves these to 48 and 53.
struct RecordCase {
    const char* name;
    void (*call)(int* line);  // a scope and one helper; sets the helper's line
    int type;                 // -1: no record
    int probe;
    int size;
    int textOffset;
    std::string text;  // the stored text with its terminator
    int dataOffset;    // 0: none
};

// GoogleTest finds this by argument-dependent look-up and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// Each lambda stores __LINE__ on the same source line as its helper macro, so the two must not be
// split. Narrow and wide texts go through the same macro but expect different record types, such
// as 8 and 9 for Text. A failed assertion stores its condition as written: 10 characters and a
// zero from offset 36 make 47 bytes.
const RecordCase kRecordCases[] = {
    {"Error", [](int* l) { ZELK_TRACE_SCOPE(0, 1); *l = __LINE__; ZELK_TRACE_ERROR(12, "abc", -1); },
     2, 12, 44, 40, bytesOf("abc", 4), 0},
    {"ErrorW", [](int* l) { ZELK_TRACE_SCOPE(0, 1); *l = __LINE__; ZELK_TRACE_ERROR(12, ZELK_WTEXT("abc"), -1); },
     3, 12, 48, 40, bytesOf(ZELK_WTEXT("abc"), 8), 0},
    {"AssertFails", [](int* l) { ZELK_TRACE_SCOPE(0, 1); *l = __LINE__; ZELK_TRACE_ASSERT(5, 1 + 1 == 3); },
     4, 5, 47, 36, bytesOf("1 + 1 == 3", 11), 0},
    {"AssertHolds", [](int* l) { ZELK_TRACE_SCOPE(0, 1); *l = __LINE__; ZELK_TRACE_ASSERT(5, 1 + 1 == 2); },
     -1, 0, 0, 0, "", 0},
    {"SQL", [](int* l) { ZELK_TRACE_SCOPE(0, 1); *l = __LINE__; ZELK_TRACE_SQL(6, "select 1"); },
     6, 6, 45, 36, bytesOf("select 1", 9), 0},
    {"XML", [](int* l) { ZELK_TRACE_SCOPE(0, 1); *l = __LINE__; ZELK_TRACE_XML(7, "<a/>"); },
     7, 7, 41, 36, bytesOf("<a/>", 5), 0},
    {"XMLW", [](int* l) { ZELK_TRACE_SCOPE(0, 1); *l = __LINE__; ZELK_TRACE_XML(7, ZELK_WTEXT("<a/>")); },
     16, 7, 46, 36, bytesOf(ZELK_WTEXT("<a/>"), 10), 0},
    {"Text", [](int* l) { ZELK_TRACE_SCOPE(0, 1); *l = __LINE__; ZELK_TRACE_TEXT(8, "hello"); },
     8, 8, 42, 36, bytesOf("hello", 6), 0},
    {"TextW", [](int* l) { ZELK_TRACE_SCOPE(0, 1); *l = __LINE__; ZELK_TRACE_TEXT(8, ZELK_WTEXT("hello")); },
     9, 8, 48, 36, bytesOf(ZELK_WTEXT("hello"), 12), 0},
    {"Data", [](int* l) { ZELK_TRACE_SCOPE(0, 1); *l = __LINE__; ZELK_TRACE_DATA(9, "abc", kData, 5); },
     10, 9, 49, 40, bytesOf("abc", 4), 44},
    {"DataW", [](int* l) { ZELK_TRACE_SCOPE(0, 1); *l = __LINE__; ZELK_TRACE_DATA(9, ZELK_WTEXT("abc"), kData, 5); },
     11, 9, 53, 40, bytesOf(ZELK_WTEXT("abc"), 8), 48},
};

class RecordHelpers : public Helpers, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordHelpers, MakeTheirRecordOnTheScopesRoutineAtTheirLine) {
    const RecordCase& c = GetParam();
    int line = 0;
    c.call(&line);
    const auto rs = records();
    // Asserted before rs[1] is used: an assertion that holds leaves just Enter and Exit, so there
    // the second record is the Exit.
    ASSERT_EQ(rs.size(), c.type < 0 ? 2u : 3u) << "Enter, the record, Exit";
    EXPECT_EQ(rs.front().head.type, 0);
    EXPECT_EQ(rs.back().head.type, 1);
    if (c.type < 0) return;
    const Record& r = rs[1];
    expectHead(r, c.type, 1, line, c.probe);
    EXPECT_EQ(r.head.routineId, rs.front().head.routineId);
    // Fatal on a mismatch, because substr below throws when an offset lies past the end of a
    // shorter record.
    ASSERT_EQ(r.head.size, c.size);
    EXPECT_EQ(r.bytes.substr(static_cast<size_t>(c.textOffset), c.text.size()), c.text);
    if (c.type == 2 || c.type == 3) {
        EXPECT_EQ(exitCode(r), -1) << "the error's code";
    }
    if (c.dataOffset != 0) {
        // Taken to the end of the record, so bytes after the data would fail the comparison as
        // well.
        EXPECT_EQ(r.bytes.substr(static_cast<size_t>(c.dataOffset)), bytesOf(kData, 5));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordHelpers, ::testing::ValuesIn(kRecordCases),
                         zelktest::CaseName());

// ---- Threads -------------------------------------------------------------------------

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 100;

int racedLeaf(int i) {
    ZELK_TRACE_SCOPE(3, 1);
    return ZELK_TRACE_RETURN(i);
}

// Each thread lowers the counter and spins until it reaches zero, so the counter must start at the
// number of threads; a higher start would never let them go.
void raced(std::atomic<int>* waiting) {
    // All threads enter for the first time together.
    waiting->fetch_sub(1);
    while (waiting->load() > 0) std::this_thread::yield();
    for (int i = 0; i < kCallsPerThread; ++i) {
        // The scope lives inside the loop body, so each pass writes its own Enter and Exit around
        // those of racedLeaf.
        ZELK_TRACE_SCOPE(3, 1);
        racedLeaf(i);
    }
}

TEST_F(Helpers, ThreadsRacingToTheFirstEntryRegisterEachRoutineOnce) {
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(raced, &waiting);
    for (auto& t : threads) t.join();

    EXPECT_EQ(routineCount(), 2);
    const auto rs = records();
    // 8 threads * 100 calls * 4 records = 3200, all of which must still be in the live buffer,
    // since liveRecords reads no other.
    ASSERT_EQ(rs.size(), size_t{kThreads} * kCallsPerThread * 4);
    // Per thread: outer Enter at 1, leaf Enter at 2, leaf Exit at 2, outer Exit at 1.
    std::map<int, std::vector<const Record*>> byThread;
    // Threads interleave in the buffer, but each one's records keep their order, so the pattern of
    // four can be checked per thread. The pointers refer into rs, which must not change while they
    // are in use.
    for (const Record& r : rs) byThread[r.head.threadNo].push_back(&r);
    EXPECT_EQ(byThread.size(), size_t{kThreads});
    const int expectedDepth[4] = {1, 2, 2, 1};
    const int expectedType[4] = {0, 0, 1, 1};
    int faults = 0;
    for (const auto& [thread, list] : byThread) {
        ASSERT_EQ(list.size(), size_t{kCallsPerThread} * 4);
        // Position modulo 4 selects the expected depth and type. Positions 0 and 3 must share the
        // id of the thread's first record, 1 and 2 that of its second. Mismatches are counted, so
        // a broken run reports one total instead of a failure per record.
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i]->head.depth != expectedDepth[i % 4] || list[i]->head.type != expectedType[i % 4] ||
                list[i]->head.routineId != (i % 4 == 0 || i % 4 == 3 ? list[0]->head.routineId
                                                                      : list[1]->head.routineId))
                ++faults;
    }
    EXPECT_EQ(faults, 0);
}

// ---- While nothing records --------------------------------------------------------------

int g_evaluations = 0;
// The side effect reveals whether a macro evaluated its argument. The counter is shared by several
// tests, so each resets it before use.
const char* counted() {
    ++g_evaluations;
    return "counted";
}

void quietWhenOff() {
    ZELK_TRACE_SCOPE(0, 1);
    ZELK_TRACE_TEXT(1, counted());
    // False whenever it is evaluated, since counted returns a string, so with a trace running this
    // makes a record.
    ZELK_TRACE_ASSERT(2, counted() == nullptr);
}

TEST(HelpersUntraced, RecordNothingEvaluateNothingAndRegisterLater) {
    ProcessTraceFixture fixture;  // a trace object, but no trace
    g_evaluations = 0;
    quietWhenOff();
    EXPECT_EQ(g_evaluations, 0) << "arguments are evaluated only while a trace records";
    EXPECT_EQ(traceOn, 0);

    // Refused while off, so the first entry in a trace registers it.
    TempDir dir;
    startBinaryTrace(fixture.trace(), dir.path());
    quietWhenOff();
    // Not reset since the quiet run, so the count is 0 from that run plus one each for Text and
    // Assert.
    EXPECT_EQ(g_evaluations, 2);
    EXPECT_EQ(fixture.header()->routineCount, 1);
    const auto rs = liveRecords(fixture.trace());
    ASSERT_EQ(rs.size(), 4u) << "Enter, Text, Assert, Exit";
    EXPECT_EQ(rs[0].head.routineId, 1);
}

void plainInsideFiltered() {
    ZELK_TRACE_SCOPE(0, 1);
}

void filteredOut() {
    ZELK_TRACE_SCOPE(0, 1000);  // above the trace's highest level
    ZELK_TRACE_TEXT(1, counted());
    plainInsideFiltered();
}

TEST_F(Helpers, AFilteredScopeRecordsNothingAndAddsNoDepth) {
    g_evaluations = 0;
    filteredOut();
    EXPECT_EQ(g_evaluations, 0);
    const auto rs = records();
    ASSERT_EQ(rs.size(), 2u) << "only the unfiltered routine inside";
    // Depth 1 and not 2, although the call came from inside filteredOut: a filtered scope leaves
    // the depth as it was.
    EXPECT_EQ(rs[0].head.depth, 1);
    EXPECT_EQ(rs[1].head.depth, 1);
    // The one routine is plainInsideFiltered; entering the filtered one did not register it.
    EXPECT_EQ(routineCount(), 1);
}

}  // namespace
