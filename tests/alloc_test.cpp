// What the hot paths cost in allocations, locks and file opens, counted
// rather than timed: an Enter/Exit pair of a registered routine allocates
// nothing and takes only the buffer lock (and a thread's first record the
// thread lock), a variable record takes
// exactly one allocation, tracing off takes no lock, and the binary files are
// written only when a buffer is full.
//
// This binary replaces the global allocation functions to count them. The
// library's variable records use new (std::nothrow) unsigned char[]; other
// code (paths, the block, the C runtime's streams) uses malloc and calloc,
// which are counted too where the C library lets a program interpose them
// (glibc, without a sanitizer runtime, which owns malloc itself). Under
// ThreadSanitizer nothing is replaced: its runtime links its own operator new,
// so the allocation counts are skipped there. Lock entries are counted through
// the linker's --wrap=exsEnter where the build sets it up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "record/record.h"
#include "test_support.h"
#include "trace/settings.h"
#include "trace/streams.h"

#ifndef ZELK_TEST_UNDER_TSAN
#define ZELK_COUNTS_NEW 1
#if defined(__GLIBC__) && !defined(ZELK_TEST_UNDER_ASAN)
#define ZELK_COUNTS_MALLOC 1
#endif
#endif

namespace {

constexpr int kLockLogSize = 16;

struct Counts {
    long newCalls = 0;     // operator new and new[], every form
    long deleteCalls = 0;  // of a non-null pointer
    long mallocCalls = 0;  // malloc, calloc, realloc (where counted)
    long lockEntries = 0;  // exsEnter (where counted)
    unsigned char* locks[kLockLogSize] = {};
};

// Per thread, and on only inside a Counting scope: the test's own and
// GoogleTest's allocations stay out of the figures.
thread_local bool t_counting = false;
thread_local Counts t_counts;

class Counting {
public:
    Counting() {
        t_counts = Counts{};
        t_counting = true;
    }
    ~Counting() { t_counting = false; }
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;
    Counts stop() {
        t_counting = false;
        return t_counts;
    }
};

}  // namespace

// ---- Replaced allocation functions --------------------------------------------

#ifdef ZELK_COUNTS_MALLOC
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) noexcept {
    if (t_counting) ++t_counts.mallocCalls;
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
    if (t_counting) ++t_counts.mallocCalls;
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) noexcept {
    if (t_counting) ++t_counts.mallocCalls;
    return __libc_realloc(p, size);
}
void free(void* p) noexcept { __libc_free(p); }
}
#endif

#ifdef ZELK_COUNTS_NEW
namespace {

// operator new takes its memory below the counted malloc, so that one
// allocation counts once.
void* countedNew(std::size_t size) noexcept {
    if (t_counting) ++t_counts.newCalls;
#ifdef ZELK_COUNTS_MALLOC
    return __libc_malloc(size == 0 ? 1 : size);
#else
    return std::malloc(size == 0 ? 1 : size);
#endif
}

void countedDelete(void* p) noexcept {
    if (p == nullptr) return;
    if (t_counting) ++t_counts.deleteCalls;
#ifdef ZELK_COUNTS_MALLOC
    __libc_free(p);
#else
    std::free(p);
#endif
}

void* throwingNew(std::size_t size) {
    void* p = countedNew(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return throwingNew(size); }
void* operator new[](std::size_t size) { return throwingNew(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedNew(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedNew(size); }
void operator delete(void* p) noexcept { countedDelete(p); }
void operator delete[](void* p) noexcept { countedDelete(p); }
void operator delete(void* p, std::size_t) noexcept { countedDelete(p); }
void operator delete[](void* p, std::size_t) noexcept { countedDelete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedDelete(p); }
#endif

// ---- Counted lock entries -----------------------------------------------------

#ifdef ZELK_TEST_WRAPS_LOCKS
extern "C" void __real_exsEnter(unsigned char* lock);
extern "C" void __wrap_exsEnter(unsigned char* lock) {
    if (t_counting) {
        if (t_counts.lockEntries < kLockLogSize) t_counts.locks[t_counts.lockEntries] = lock;
        ++t_counts.lockEntries;
    }
    __real_exsEnter(lock);
}
#endif

namespace {

using namespace zelktest;

constexpr const char* kRoutine = "hotRoutine";
constexpr const char* kFile = "alloc_test.cpp";

// The lock entries of a run, in order, or nothing where they are not counted.
std::vector<unsigned char*> locksOf(const Counts& c) {
    std::vector<unsigned char*> out;
    for (long i = 0; i < c.lockEntries && i < kLockLogSize; ++i) out.push_back(c.locks[i]);
    return out;
}

#ifdef ZELK_TEST_WRAPS_LOCKS
constexpr bool kCountsLocks = true;
#else
constexpr bool kCountsLocks = false;
#endif
#ifdef ZELK_COUNTS_NEW
constexpr bool kCountsNew = true;
#else
constexpr bool kCountsNew = false;
#endif
#ifdef ZELK_COUNTS_MALLOC
constexpr bool kCountsMalloc = true;
#else
constexpr bool kCountsMalloc = false;
#endif

#define SKIP_UNLESS_COUNTING_ALLOCATIONS() \
    if (!kCountsNew) GTEST_SKIP() << "this sanitizer runtime owns operator new: allocations not counted"
#define SKIP_UNLESS_COUNTING_ANYTHING() \
    if (!kCountsNew && !kCountsLocks) GTEST_SKIP() << "neither allocations nor locks are counted here"

// A recording process trace with binary files in a temporary directory and
// one registered routine.
class HotPath : public ::testing::Test {
protected:
    void SetUp() override {
        startBinaryTrace(fixture.trace(), dir.path(), bufferSize());
        id = traceEntryAPI(0, kRoutine, 2, 1, kFile, 1);
        ASSERT_NE(id, 0);
        traceExitAPI(id, 0, 2);  // the thread now has its slot and its cached id
    }
    virtual int bufferSize() { return 0; }
    STraceHeader* h() { return fixture.header(); }

    TempDir dir;
    ProcessTraceFixture fixture;
    int id = 0;
};

// The counters themselves work: otherwise every "nothing" below would pass.
TEST(Counters, SeeAllocationsAndLockEntries) {
    unsigned char lock = 1;
    zelk::replaceOutputDirectory(zelk::platform::currentDirectory());
    Counting counting;
    ::operator delete(::operator new(16));
    std::free(zelk::processFilePath(1, "trc"));  // a malloc inside the library
    exsEnter(&lock);
    exsExit(&lock);
    const Counts c = counting.stop();
    EXPECT_EQ(c.newCalls, kCountsNew ? 1 : 0);
    EXPECT_EQ(c.deleteCalls, kCountsNew ? 1 : 0);
    EXPECT_EQ(c.mallocCalls, kCountsMalloc ? 1 : 0);
    EXPECT_EQ(c.lockEntries, kCountsLocks ? 1 : 0);
    zelk::replaceOutputDirectory(nullptr);
}

TEST_F(HotPath, EnterAndExitOfARegisteredRoutineAllocateNothing) {
    SKIP_UNLESS_COUNTING_ALLOCATIONS();
    const int32_t records = h()->recordCount;
    const int32_t buffers = h()->bufferCount;
    Counting counting;
    for (int i = 0; i < 500; ++i) {
        const int entered = traceEntryAPI(id, kRoutine, 2, 1, kFile, 10);
        traceExitAPI(entered, 0, 11);
    }
    const Counts c = counting.stop();
    EXPECT_EQ(h()->recordCount - records, 1000);  // the records were made
    EXPECT_EQ(h()->bufferCount, buffers);         // and no buffer change fell in the window
    EXPECT_EQ(c.newCalls, 0);
    EXPECT_EQ(c.mallocCalls, 0);
}

// A thread that has its slot finds it without the thread lock: each record
// takes the buffer lock alone.
TEST_F(HotPath, EnterAndExitOfAThreadWithASlotTakeOnlyTheBufferLock) {
    if (!kCountsLocks) GTEST_SKIP() << "lock entries are counted only where the linker wraps exsEnter";
    Counting counting;
    const int entered = traceEntryAPI(id, kRoutine, 2, 1, kFile, 10);
    traceExitAPI(entered, 0, 11);
    const Counts c = counting.stop();
    const std::vector<unsigned char*> expected = {&h()->bufferLock, &h()->bufferLock};
    EXPECT_EQ(locksOf(c), expected);
}

// Per-thread streams (PTS=1): the same record path allocates nothing and
// takes its stream's lock alone, never the buffer lock.
class StreamsHotPath : public HotPath {
protected:
    void SetUp() override {
        saved_ = zelk::traceSettings();
        zelk::TraceSettings streams = saved_;
        streams.perThreadStreams = true;
        zelk::configureTraceSettings(streams);
        HotPath::SetUp();
        ASSERT_EQ(h()->bufferIndex, zelk::kStreamsMark);
    }
    void TearDown() override { zelk::configureTraceSettings(saved_); }
    zelk::SStreamEntry* stream(int slot) {
        return reinterpret_cast<zelk::SStreamEntry*>(reinterpret_cast<unsigned char*>(h()) +
                                                     zelk::streamEntryOffset(h(), slot));
    }

    zelk::TraceSettings saved_{};
};

TEST_F(StreamsHotPath, EnterAndExitAllocateNothing) {
    SKIP_UNLESS_COUNTING_ALLOCATIONS();
    const int32_t records = stream(0)->recordCount;
    const int32_t buffers = stream(0)->bufferCount;
    Counting counting;
    for (int i = 0; i < 500; ++i) {
        const int entered = traceEntryAPI(id, kRoutine, 2, 1, kFile, 10);
        traceExitAPI(entered, 0, 11);
    }
    const Counts c = counting.stop();
    EXPECT_EQ(stream(0)->recordCount - records, 1000);
    EXPECT_EQ(stream(0)->bufferCount, buffers);
    EXPECT_EQ(c.newCalls, 0);
    EXPECT_EQ(c.mallocCalls, 0);
}

TEST_F(StreamsHotPath, EnterAndExitTakeOnlyTheirStreamsLock) {
    if (!kCountsLocks) GTEST_SKIP() << "lock entries are counted only where the linker wraps exsEnter";
    Counting counting;
    const int entered = traceEntryAPI(id, kRoutine, 2, 1, kFile, 10);
    traceExitAPI(entered, 0, 11);
    const Counts c = counting.stop();
    const std::vector<unsigned char*> expected = {&stream(0)->lock, &stream(0)->lock};
    EXPECT_EQ(locksOf(c), expected);
}

// What a client sees of it: a client holding the thread lock (to read the
// thread table whole, say) does not hold back a thread that has its slot.
TEST_F(HotPath, ThreadWithASlotRecordsWhileAClientHoldsTheThreadLock) {
    const int32_t records = h()->recordCount;
    exsEnter(&h()->threadLock);
    const int entered = traceEntryAPI(id, kRoutine, 2, 1, kFile, 10);
    traceExitAPI(entered, 0, 11);
    exsExit(&h()->threadLock);
    EXPECT_EQ(h()->recordCount - records, 2);
}

// A thread's first record takes the thread lock to find or take its slot,
// once; the records after it do not.
TEST_F(HotPath, FirstRecordOfAThreadTakesTheThreadLockOnce) {
    if (!kCountsLocks) GTEST_SKIP() << "lock entries are counted only where the linker wraps exsEnter";
    Counts c;
    std::thread([&] {
        Counting counting;
        const int entered = traceEntryAPI(id, kRoutine, 2, 1, kFile, 10);
        traceExitAPI(entered, 0, 11);
        traceExitAPI(entered, 0, 12);
        c = counting.stop();
    }).join();
    const std::vector<unsigned char*> expected = {&h()->threadLock, &h()->bufferLock, &h()->bufferLock,
                                                  &h()->bufferLock};
    EXPECT_EQ(locksOf(c), expected);
}

TEST_F(HotPath, LevelFilteredEntryTakesNoLockAndAllocatesNothing) {
    SKIP_UNLESS_COUNTING_ANYTHING();
    Counting counting;
    EXPECT_EQ(traceEntryAPI(0, kRoutine, 2, 1000, kFile, 10), 0);  // above maxLevel 999
    const Counts c = counting.stop();
    EXPECT_EQ(c.lockEntries, 0);
    EXPECT_EQ(c.newCalls + c.mallocCalls, 0);
}

// ---- Every entry point with tracing off -----------------------------------------

using EntryCall = void (*)(int id);

struct EntryCase {
    const char* name;
    EntryCall call;
    bool counted;  // an Error or Assert: counted under the counter lock
};

void PrintTo(const EntryCase& e, std::ostream* os) { *os << e.name; }

const ZelkWideChar kWide[] = {'w', 'i', 'd', 'e', 0};
const unsigned char kBytes[5] = {1, 2, 3, 4, 5};

const EntryCase kVariableRecords[] = {
    {"Error", [](int id) { traceErrorAPI(id, 1, "error text", -1, 20); }, true},
    {"ErrorW", [](int id) { traceErrorWAPI(id, 1, kWide, -1, 21); }, true},
    {"Assert", [](int id) { traceAssertAPI(id, 1, "assert text", 22); }, true},
    {"AssertW", [](int id) { traceAssertWAPI(id, 1, kWide, 23); }, true},
    {"SQL", [](int id) { traceSQLAPI(id, 1, "select 1", 24); }, false},
    {"XML", [](int id) { traceXMLAPI(id, 1, "<a/>", 25); }, false},
    {"XMLW", [](int id) { traceXMLWAPI(id, 1, kWide, 26); }, false},
    {"Text", [](int id) { traceTextAPI(id, 1, "text", 27); }, false},
    {"TextW", [](int id) { traceTextWAPI(id, 1, kWide, 28); }, false},
    {"Data", [](int id) { traceDataAPI(id, 1, "data", kBytes, 5, 29); }, false},
    {"DataW", [](int id) { traceDataWAPI(id, 1, kWide, kBytes, 5, 30); }, false},
};

TEST(TracingOff, NoEntryPointTakesALockOrAllocates) {
    SKIP_UNLESS_COUNTING_ANYTHING();
    TempDir dir;
    ProcessTraceFixture fixture;
    startBinaryTrace(fixture.trace(), dir.path());
    const int id = traceEntryAPI(0, kRoutine, 2, 1, kFile, 1);
    ASSERT_NE(id, 0);
    fixture.trace().endTrace();
    ASSERT_EQ(traceGetTraceOn(), 0);

    Counting counting;
    EXPECT_EQ(traceEntryAPI(id, kRoutine, 2, 1, kFile, 10), 0);
    EXPECT_EQ(traceEntryAPI(0, kRoutine, 2, 1, kFile, 10), 0);
    traceExitAPI(id, 0, 11);
    for (const EntryCase& e : kVariableRecords) e.call(id);
    const Counts c = counting.stop();
    EXPECT_EQ(c.lockEntries, 0);
    EXPECT_EQ(c.newCalls + c.mallocCalls, 0);
}

// ---- Variable records -------------------------------------------------------------

class VariableRecord : public HotPath, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(VariableRecord, TakesExactlyOneAllocationAndReleasesIt) {
    SKIP_UNLESS_COUNTING_ANYTHING();
    const EntryCase e = GetParam();
    const int32_t records = h()->recordCount;
    Counting counting;
    e.call(id);
    const Counts c = counting.stop();
    EXPECT_EQ(h()->recordCount - records, 1);
    if (kCountsNew) {
        EXPECT_EQ(c.newCalls, 1);
        EXPECT_EQ(c.deleteCalls, 1);
        EXPECT_EQ(c.mallocCalls, 0);
    }
    if (kCountsLocks) {
        std::vector<unsigned char*> expected;
        if (e.counted) expected.push_back(&h()->counterLock);
        expected.push_back(&h()->bufferLock);  // the thread has its slot since SetUp
        EXPECT_EQ(locksOf(c), expected);
    }
}

// Filtered out by the type mask: nothing is allocated before the filter says
// no, and only an Error or Assert still takes the counter lock to count.
TEST_P(VariableRecord, FilteredByTypeAllocatesNothing) {
    SKIP_UNLESS_COUNTING_ANYTHING();
    const EntryCase e = GetParam();
    fixture.trace().startTrace(dir.path().c_str(), 999, -1, (1 << zelk::kEnter) | (1 << zelk::kExit), 0,
                               0, false, true, 0, 0, 0);
    STraceHeader* header = h();
    Counting counting;
    e.call(id);
    const Counts c = counting.stop();
    EXPECT_EQ(header->recordCount, 0);
    EXPECT_EQ(c.newCalls + c.mallocCalls, 0);
    if (kCountsLocks) {
        std::vector<unsigned char*> expected;
        if (e.counted) expected.push_back(&header->counterLock);
        EXPECT_EQ(locksOf(c), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, VariableRecord, ::testing::ValuesIn(kVariableRecords),
                         zelktest::CaseName());

// ---- Binary file writes ------------------------------------------------------------

std::vector<std::string> g_opened;

// Counts the files that were opened (a first in-place open of a file that
// does not exist yet is not a write).
FILE* recordingOpen(const char* path, zelk::platform::FileMode mode) {
    FILE* file = openAsPlatform(path, mode);
    if (file != nullptr) g_opened.push_back(path);
    return file;
}

// Buffers of exactly four Enter/Exit pairs: 20 + 4 x (32 + 36) bytes.
class FileWrites : public HotPath {
protected:
    static constexpr int kRecordsPerBuffer = 8;
    int bufferSize() override { return 20 + 4 * (32 + 36); }
    void SetUp() override {
        g_opened.clear();
        zelk::platform::setOpenHook(recordingOpen);
        HotPath::SetUp();  // registration and its exit: the first full pair
    }
    ~FileWrites() override { zelk::platform::setOpenHook(nullptr); }
};

TEST_F(FileWrites, OnlyAFullBufferIsWrittenNeverARecord) {
    int records = 2;
    std::vector<std::string> expected;
    for (int pair = 1; pair < 20; ++pair) {
        for (int half = 0; half < 2; ++half) {
            if (half == 0) traceEntryAPI(id, kRoutine, 2, 1, kFile, 10);
            else traceExitAPI(id, 0, 11);
            ++records;
            // The record that does not fit writes the full buffer, then the
            // trace file; every other record writes nothing.
            if ((records - 1) % kRecordsPerBuffer == 0) {
                expected.push_back(bufferFileName(dir.path(), (records - 1) / kRecordsPerBuffer - 1));
                expected.push_back(traceFileName(dir.path()));
            }
            ASSERT_EQ(g_opened, expected) << "after record " << records;
        }
    }
    EXPECT_EQ(expected.size(), 8u);  // four buffer changes in 40 records
}

}  // namespace
