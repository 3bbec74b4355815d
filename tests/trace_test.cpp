// The trace object: sizes, the header after start, clear and end, the buffer
// and trace files, buffer changes and the output directory.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "test_support.h"

namespace {

using namespace zelktest;

// A record of exactly size bytes (a Text-like record with padding bytes).
std::string makeRecordBytes(int32_t size, int32_t probe = 0) {
    std::string bytes(static_cast<size_t>(size), '\0');
    STraceRecord head{};
    head.type = 8;
    head.size = size;
    head.probe = probe;
    std::memcpy(bytes.data(), &head, sizeof head);
    return bytes;
}

void store(CZelkTrace& trace, int32_t size, int32_t probe = 0) {
    std::string bytes = makeRecordBytes(size, probe);
    trace.writeRecord(reinterpret_cast<STraceRecord*>(bytes.data()));
}

struct SizeCase {
    int routineCapacity, tokenAreaSize, bufferSize;
    int expectRoutines, expectTokens, expectBuffer;
};

class StartSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(StartSizes, AreTakenOrReplacedByTheirDefaultsAndMinimums) {
    const SizeCase c = GetParam();
    CZelkTrace trace;
    trace.startTrace(nullptr, 999, -1, -1, 0, 0, false, false, c.routineCapacity, c.tokenAreaSize,
                     c.bufferSize);
    STraceHeader* h = zelk::TraceInternals::block(trace);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->routineCapacity, c.expectRoutines);
    EXPECT_EQ(h->tokenAreaSize, c.expectTokens);
    EXPECT_EQ(h->bufferSize, c.expectBuffer);
    const int traceSize = 308 + 16 * c.expectRoutines + c.expectTokens;
    EXPECT_EQ(h->traceSize, traceSize);
    EXPECT_EQ(h->tokenLimit, traceSize);
    EXPECT_EQ(h->bufferOffset, traceSize);
    EXPECT_EQ(h->tokenNext, 308 + 16 * c.expectRoutines);
    trace.endTrace();
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartSizes,
    ::testing::Values(
        SizeCase{0, 0, 0, 2048, 49152, 131072},             // all defaults
        SizeCase{0, 1000, 0, 2048, 49152, 131072},          // raised to the minimum
        SizeCase{0, 0, 1000000, 2048, 100000, 1000000},     // a tenth of the buffer
        SizeCase{10, 60000, 4096, 10, 60000, 4096},         // taken as given
        SizeCase{-1, 0, 0, 2048, 49152, 131072},            // negative capacity: default
        SizeCase{0, -5, 0, 2048, 49152, 131072},            // negative token area: minimum
        SizeCase{0, 0, 19, 2048, 49152, 131072},            // below the buffer header
        SizeCase{0, 0, -100, 2048, 49152, 131072},          // negative buffer
        SizeCase{0, 0, 20, 2048, 49152, 20},                // holds no record, but valid
        SizeCase{INT_MAX / 16 + 1, 0, 0, 2048, 49152, 131072},  // 16 x capacity overflows
        SizeCase{0, INT_MAX - 1000, 0, 2048, 49152, 131072},    // traceSize overflows
        SizeCase{0, 0, INT_MAX - 1000, 2048, 49152, 131072}));  // traceSize + buffer overflows

class TraceFiles : public ::testing::Test {
protected:
    TempDir dir;
    ProcessTraceFixture fixture;
    CZelkTrace& trace() { return fixture.trace(); }
    STraceHeader* h() { return fixture.header(); }
    std::string traceFile() { return traceFileName(dir.path()); }
    std::string bufferFile(int n) { return bufferFileName(dir.path(), n); }
    std::string dumpFile() {
        const std::string name = traceFile();
        return name.substr(0, name.size() - 3) + "fmt";
    }
};

TEST_F(TraceFiles, HeaderAfterStart) {
    trace().startTrace(dir.path().c_str(), 7, 0x12, 0x34, 3, 4, false, true, 16, 0, 1024);
    ASSERT_NE(h(), nullptr);
    EXPECT_EQ(h()->active, 1);
    EXPECT_EQ(h()->version, 1);
    EXPECT_EQ(h()->maxLevel, 7);
    EXPECT_EQ(h()->componentMask, 0x12u);
    EXPECT_EQ(h()->typeMask, 0x34u);
    EXPECT_EQ(h()->errorThreshold, 3);
    EXPECT_EQ(h()->assertThreshold, 4);
    EXPECT_EQ(h()->logEnabled, 0);
    EXPECT_EQ(h()->bufferCount, 1);
    EXPECT_EQ(h()->recordCount, 0);
    for (uint8_t lock : {h()->counterLock, h()->routineLock, h()->tokenLock, h()->threadLock,
                         h()->bufferLock})
        EXPECT_EQ(lock, 1);
    STraceBuffer* buffer = zelk::TraceInternals::traceBuffer(trace());
    EXPECT_EQ(buffer->sequence, 0);
    EXPECT_EQ(buffer->size, 1024);
    EXPECT_EQ(buffer->firstRecord, 0);
    EXPECT_EQ(buffer->recordCount, 0);
    EXPECT_EQ(buffer->used, 20);
    EXPECT_EQ(traceOn, 1);
    EXPECT_EQ(traceMaxLevel, 7);
    EXPECT_EQ(trace().isActive(), 1);
    EXPECT_EQ(listFiles(dir.path()), std::vector<std::string>{liveBaseName()})
        << "nothing but the live block is written at start";
}

TEST_F(TraceFiles, EndWritesBufferAndTraceFileWithActiveZero) {
    startBinaryTrace(trace(), dir.path(), 1024);
    store(trace(), 40);
    store(trace(), 50);
    trace().endTrace();
    EXPECT_EQ(trace().isActive(), 0);
    EXPECT_EQ(zelk::TraceInternals::block(trace()), nullptr);
    EXPECT_EQ(traceOn, 0);
    EXPECT_EQ(traceMaxLevel, 0);

    const std::string traceBytes = readFile(traceFile());
    ASSERT_EQ(traceBytes.size(), size_t{308 + 16 * 2048 + 49152});
    EXPECT_EQ(le32(traceBytes, offsetof(STraceHeader, active)), 0) << "active";
    EXPECT_EQ(le32(traceBytes, offsetof(STraceHeader, recordCount)), 2) << "recordCount";
    EXPECT_EQ(le32(traceBytes, offsetof(STraceHeader, bufferCount)), 1) << "bufferCount";
    EXPECT_EQ(static_cast<uint8_t>(traceBytes[offsetof(STraceHeader, bufferLock)]), 0) << "bufferLock is held while writing";

    const std::string buffer = readFile(bufferFile(0));
    ASSERT_EQ(buffer.size(), 1024u);
    EXPECT_EQ(le32(buffer, offsetof(STraceBuffer, sequence)), 0);
    EXPECT_EQ(le32(buffer, offsetof(STraceBuffer, size)), 1024);
    EXPECT_EQ(le32(buffer, offsetof(STraceBuffer, firstRecord)), 0);
    EXPECT_EQ(le32(buffer, offsetof(STraceBuffer, recordCount)), 2);
    EXPECT_EQ(le32(buffer, offsetof(STraceBuffer, used)), 20 + 40 + 50);
    // The two records' sizes: the first right after the buffer's header, the
    // second after the first's 40 bytes.
    EXPECT_EQ(le32(buffer, sizeof(STraceBuffer) + offsetof(STraceRecord, size)), 40);
    EXPECT_EQ(le32(buffer, sizeof(STraceBuffer) + 40 + offsetof(STraceRecord, size)), 50);
    // The block was zeroed: bytes past `used` carry no stale heap content.
    EXPECT_EQ(buffer.substr(110), std::string(1024 - 110, '\0'));
    EXPECT_TRUE(fileExists(dumpFile())) << "records were stored: the dump is written";

    trace().endTrace();  // a second end is harmless
    EXPECT_EQ(zelk::TraceInternals::block(trace()), nullptr);
}

TEST_F(TraceFiles, EndWithoutRecordsWritesTheFilesButNoDump) {
    startBinaryTrace(trace(), dir.path(), 1024);
    trace().endTrace();
    EXPECT_EQ(readFile(bufferFile(0)).size(), 1024u);
    EXPECT_TRUE(fileExists(traceFile()));
    EXPECT_FALSE(fileExists(dumpFile()));
}

TEST_F(TraceFiles, BinaryOffWritesNothing) {
    trace().startTrace(dir.path().c_str(), 999, -1, -1, 0, 0, false, false, 0, 0, 1024);
    store(trace(), 40);
    EXPECT_EQ(h()->recordCount, 0) << "records are not stored with binary files off";
    trace().endTrace();
    EXPECT_TRUE(listFiles(dir.path()).empty());
}

TEST_F(TraceFiles, ExactFitStaysOneByteOverChangesBuffer) {
    startBinaryTrace(trace(), dir.path(), 200);
    store(trace(), 100, 1);
    store(trace(), 80, 2);  // 20 + 100 + 80 = 200: fits exactly
    STraceBuffer* buffer = zelk::TraceInternals::traceBuffer(trace());
    EXPECT_EQ(buffer->used, 200);
    EXPECT_EQ(h()->bufferCount, 1);
    EXPECT_FALSE(fileExists(bufferFile(0)));

    store(trace(), 32, 3);  // does not fit: buffer 0 goes to its file
    EXPECT_EQ(h()->bufferCount, 2);
    EXPECT_EQ(buffer->sequence, 1);
    EXPECT_EQ(buffer->firstRecord, 2);
    EXPECT_EQ(buffer->recordCount, 1);
    EXPECT_EQ(buffer->used, 52);
    const std::string first = readFile(bufferFile(0));
    ASSERT_EQ(first.size(), 200u);
    EXPECT_EQ(le32(first, offsetof(STraceBuffer, sequence)), 0);
    EXPECT_EQ(le32(first, offsetof(STraceBuffer, firstRecord)), 0);
    EXPECT_EQ(le32(first, offsetof(STraceBuffer, recordCount)), 2);
    EXPECT_EQ(le32(first, offsetof(STraceBuffer, used)), 200);
    const std::string traceBytes = readFile(traceFile());
    EXPECT_EQ(le32(traceBytes, offsetof(STraceHeader, active)), 1) << "written at a buffer change while recording";
    EXPECT_EQ(le32(traceBytes, offsetof(STraceHeader, bufferCount)), 1) << "bufferCount before the change";

    // One byte over the record area is dropped; exactly the area is stored
    // after a change.
    store(trace(), 200 - 20 + 1);
    EXPECT_EQ(h()->recordCount, 3);
    EXPECT_EQ(h()->bufferCount, 2);
    store(trace(), 200 - 20);
    EXPECT_EQ(h()->recordCount, 4);
    EXPECT_EQ(h()->bufferCount, 3);
    EXPECT_EQ(buffer->firstRecord, 3);
    EXPECT_EQ(buffer->used, 200);

    // Too small to be a record: dropped.
    store(trace(), 31);
    EXPECT_EQ(h()->recordCount, 4);
}

TEST_F(TraceFiles, BufferNumbersOfTenDigitsGetWholeFileNames) {
    startBinaryTrace(trace(), dir.path(), 20 + 32);
    h()->bufferCount = 2000000000;  // as if two billion buffers had been begun
    zelk::TraceInternals::traceBuffer(trace())->sequence = 1999999999;
    store(trace(), 32);
    store(trace(), 32);
    EXPECT_TRUE(fileExists(bufferFile(1999999999)));
    trace().endTrace();
    EXPECT_TRUE(fileExists(bufferFile(2000000000)));
}

// A long trace passes 2^31 records (and, with small buffers, buffers): the
// numbers go on modulo 2^32, as the 32-bit fields of the files hold them,
// rather than overflowing.
TEST_F(TraceFiles, RecordAndBufferNumbersWrapAtThe32BitLimit) {
    startBinaryTrace(trace(), dir.path(), 20 + 32);
    h()->recordCount = INT32_MAX;
    h()->bufferCount = INT32_MAX;
    zelk::TraceInternals::traceBuffer(trace())->sequence = INT32_MAX - 1;
    store(trace(), 32);
    EXPECT_EQ(h()->recordCount, INT32_MIN);
    store(trace(), 32);  // a buffer change
    STraceBuffer* buffer = zelk::TraceInternals::traceBuffer(trace());
    EXPECT_EQ(buffer->sequence, INT32_MAX);
    EXPECT_EQ(buffer->firstRecord, INT32_MIN);
    EXPECT_EQ(h()->recordCount, INT32_MIN + 1);
    EXPECT_EQ(h()->bufferCount, INT32_MIN);
    EXPECT_TRUE(fileExists(bufferFile(INT32_MAX - 1)));
}

// Buffers of 20 to 51 bytes are valid but hold no record; 52 holds one.
TEST_F(TraceFiles, BuffersBelowOneRecordDropEveryRecord) {
    for (int size : {20, 51, 52}) {
        SCOPED_TRACE(size);
        startBinaryTrace(trace(), dir.path(), size);
        store(trace(), 32);
        EXPECT_EQ(h()->recordCount, size < 52 ? 0 : 1);
        trace().endTrace();
        EXPECT_EQ(readFile(bufferFile(0)).size(), static_cast<size_t>(size));
    }
}

TEST_F(TraceFiles, RecordNumbersRunAcrossBuffers) {
    startBinaryTrace(trace(), dir.path(), 20 + 3 * 32);
    for (int i = 0; i < 10; ++i) store(trace(), 32, i);
    trace().endTrace();
    // Buffers 0..3 hold 3, 3, 3 and 1 records.
    for (int n = 0; n < 4; ++n) {
        const std::string buffer = readFile(bufferFile(n));
        ASSERT_EQ(buffer.size(), 116u) << n;
        EXPECT_EQ(le32(buffer, offsetof(STraceBuffer, sequence)), n);
        EXPECT_EQ(le32(buffer, offsetof(STraceBuffer, firstRecord)), 3 * n);
        EXPECT_EQ(le32(buffer, offsetof(STraceBuffer, recordCount)), n < 3 ? 3 : 1);
        EXPECT_EQ(le32(buffer, sizeof(STraceBuffer) + offsetof(STraceRecord, probe)), 3 * n) << "probe of the first record";
    }
    EXPECT_EQ(le32(readFile(traceFile()), offsetof(STraceHeader, bufferCount)), 4);
}

TEST_F(TraceFiles, ClearRestartsNumberingAndLeavesOlderBufferFiles) {
    startBinaryTrace(trace(), dir.path(), 20 + 2 * 32);
    for (int i = 0; i < 5; ++i) store(trace(), 32, i);  // buffers 0, 1 written; 2 current
    trace().addError();
    trace().addAssert();
    const std::string bufferOneBefore = readFile(bufferFile(1));
    ASSERT_FALSE(bufferOneBefore.empty());

    trace().clearTrace();
    EXPECT_EQ(trace().isActive(), 1);
    EXPECT_EQ(traceOn, 1);
    EXPECT_EQ(h()->recordCount, 0);
    EXPECT_EQ(h()->bufferCount, 1);
    EXPECT_EQ(h()->errorCount, 0);
    EXPECT_EQ(h()->assertCount, 0);
    const std::string bufferZero = readFile(bufferFile(0));
    ASSERT_EQ(bufferZero.size(), 84u);
    EXPECT_EQ(le32(bufferZero, offsetof(STraceBuffer, sequence)), 0);
    EXPECT_EQ(le32(bufferZero, offsetof(STraceBuffer, recordCount)), 0);
    EXPECT_EQ(le32(bufferZero, offsetof(STraceBuffer, used)), 20);
    const std::string traceBytes = readFile(traceFile());
    EXPECT_EQ(le32(traceBytes, offsetof(STraceHeader, active)), 0) << "active is 0 while clearing";
    EXPECT_EQ(le32(traceBytes, offsetof(STraceHeader, recordCount)), 0);
    EXPECT_EQ(le32(traceBytes, offsetof(STraceHeader, bufferCount)), 1);
    EXPECT_EQ(le32(traceBytes, offsetof(STraceHeader, errorCount)), 0) << "errorCount";
    EXPECT_EQ(readFile(bufferFile(1)), bufferOneBefore) << "older buffer files stay untouched";

    store(trace(), 32, 77);
    EXPECT_EQ(zelk::TraceInternals::traceBuffer(trace())->firstRecord, 0);
    EXPECT_EQ(h()->recordCount, 1);
}

TEST_F(TraceFiles, ClearWithoutTraceDoesNothing) {
    trace().clearTrace();
    EXPECT_EQ(zelk::TraceInternals::block(trace()), nullptr);
    EXPECT_EQ(traceOn, 0);
}

TEST_F(TraceFiles, StartWhileRecordingEndsThePreviousTraceFirst) {
    startBinaryTrace(trace(), dir.path(), 1024);
    store(trace(), 40);
    TempDir second;
    startBinaryTrace(trace(), second.path(), 1024);
    const std::string oldTrace = readFile(traceFile());
    ASSERT_FALSE(oldTrace.empty()) << "the first trace was ended with its files";
    EXPECT_EQ(le32(oldTrace, offsetof(STraceHeader, active)), 0);
    EXPECT_EQ(le32(readFile(bufferFile(0)), offsetof(STraceBuffer, recordCount)), 1);
    EXPECT_TRUE(fileExists(dumpFile())) << "and its dump";
    EXPECT_EQ(h()->recordCount, 0);
    EXPECT_EQ(h()->active, 1);
}

TEST_F(TraceFiles, NewOutputDirectoryTakesEffectAtTheNextBufferChange) {
    startBinaryTrace(trace(), dir.path(), 20 + 32, true);
    const std::string logPath = zelk::logFilePath();
    store(trace(), 32);
    store(trace(), 32);  // buffer 0 written to dir
    TempDir moved;
    traceSetFileAPI(moved.path().c_str());
    EXPECT_EQ(zelk::logFilePath(), logPath) << "the log stays where the start put it";
    store(trace(), 32);  // buffer 1 written to moved
    EXPECT_TRUE(fileExists(bufferFile(0)));
    EXPECT_FALSE(fileExists(bufferFile(1)));
    EXPECT_TRUE(fileExists(bufferFileName(moved.path(), 1)));
    EXPECT_TRUE(fileExists(traceFileName(moved.path())));
}

TEST_F(TraceFiles, NoOutputDirectoryStillCountsAndChangesBuffers) {
    startBinaryTrace(trace(), dir.path(), 20 + 32);
    traceSetFileAPI(nullptr);
    for (int i = 0; i < 4; ++i) store(trace(), 32);
    EXPECT_EQ(h()->recordCount, 4);
    EXPECT_EQ(h()->bufferCount, 4);
    trace().endTrace();
    EXPECT_TRUE(listFiles(dir.path()).empty());
}

// 64-bit glibc only (a 2 GiB block, a counting stream); not under
// ThreadSanitizer, where half a billion checked loads take tens of seconds; the
// test has one thread.
#if defined(__GLIBC__) && UINTPTR_MAX > 0xFFFFFFFFu && !defined(ZELK_TEST_UNDER_TSAN)
// A stream that counts the bytes written to it and keeps none of them.
int64_t g_bytesWritten = 0;
ssize_t countBytes(void*, const char*, size_t size) {
    g_bytesWritten += static_cast<int64_t>(size);
    return static_cast<ssize_t>(size);
}
FILE* countingStream(const char*, zelk::platform::FileMode mode) {
    if (mode != zelk::platform::FileMode::WriteBinary) return nullptr;
    cookie_io_functions_t io{};
    io.write = countBytes;
    return fopencookie(nullptr, "wb", io);
}

// The largest control region the layout allows (with a 20-byte buffer) ends
// within the last 4096 bytes below 2^31: the trace file still gets every
// byte of it, and the copy never counts past the 32-bit range.
TEST_F(TraceFiles, LargestControlRegionIsWrittenWhole) {
    const int32_t tokenAreaSize = INT32_MAX - 20 - 308 - 16;
    trace().startTrace(dir.path().c_str(), 999, -1, -1, 0, 0, false, true, 1, tokenAreaSize, 20);
    if (h() == nullptr) GTEST_SKIP() << "a 2 GiB block could not be allocated";
    ASSERT_EQ(h()->traceSize, INT32_MAX - 20);
    g_bytesWritten = 0;
    zelk::platform::setOpenHook(countingStream);
    trace().endTrace();
    zelk::platform::setOpenHook(nullptr);
    EXPECT_EQ(g_bytesWritten, int64_t{20} + (INT32_MAX - 20)) << "the buffer file and the trace file";
}
#endif

TEST_F(TraceFiles, FailedOpenSkipsTheWriteAndTheTraceGoesOn) {
    startBinaryTrace(trace(), dir.path(), 20 + 32);
    zelk::platform::setOpenHook([](const char*, zelk::platform::FileMode) -> FILE* { return nullptr; });
    for (int i = 0; i < 3; ++i) store(trace(), 32);
    zelk::platform::setOpenHook(nullptr);
    EXPECT_EQ(h()->recordCount, 3);
    EXPECT_EQ(h()->bufferCount, 3);
    EXPECT_EQ(listFiles(dir.path()), std::vector<std::string>{liveBaseName()});
}

TEST_F(TraceFiles, MissingDirectoryMeansTheWorkingDirectory) {
    // Without binary files: ending this trace writes nothing into the test's
    // working directory.
    char* cwd = zelk::platform::currentDirectory();
    for (const char* missing : {static_cast<const char*>(nullptr), ""}) {
        trace().startTrace(missing, 999, -1, -1, 0, 0, false, false, 0, 0, 0);
        ASSERT_NE(zelk::outputDirectory(), nullptr);
        EXPECT_STREQ(zelk::outputDirectory(), cwd);
    }
    free(cwd);
    trace().startTrace(dir.path().c_str(), 999, -1, -1, 0, 0, false, false, 0, 0, 0);
    EXPECT_EQ(zelk::outputDirectory(), dir.path());
}

TEST_F(TraceFiles, LogPathFollowsTheStartAndIsReleasedWithoutTheLog) {
    trace().startTrace(dir.path().c_str(), 999, -1, -1, 0, 0, true, false, 0, 0, 0);
    ASSERT_NE(zelk::logFilePath(), nullptr);
    const std::string expected = dir.path() + sep() + "kx" +
                                 std::to_string(static_cast<int>(zelk::platform::processId())) + ".log";
    EXPECT_EQ(zelk::logFilePath(), expected);
    EXPECT_EQ(h()->logEnabled, 1);
    trace().startTrace(dir.path().c_str(), 999, -1, -1, 0, 0, false, false, 0, 0, 0);
    EXPECT_EQ(zelk::logFilePath(), nullptr);
}

// ---- The trace file at every buffer change -----------------------------------
// A buffer change writes only what changed in the control region since the
// trace file's last write. Whatever happened to the file, the paths or the
// trace in between, the file after a change holds the control region as it
// was at that change: the block's bytes, but for what the change moved on
// after writing (the buffer lock it held, the buffer count, and the record
// count of the record that made the change).

enum class Between { Records, FileRemoved, FileShortened, ElsewhereAndBack, NewTrace };

struct BetweenCase {
    const char* name;
    Between what;
};

void PrintTo(const BetweenCase& c, std::ostream* os) { *os << c.name; }

class TraceFileAtBufferChange : public TraceFiles, public ::testing::WithParamInterface<BetweenCase> {
protected:
    static constexpr int kBufferSize = 20 + 2 * 32;  // the third record changes buffers

    void startSmall() { startBinaryTrace(trace(), dir.path(), kBufferSize); }

    void registerRoutines(const std::string& prefix, int count) {
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + std::to_string(i);
            ASSERT_NE(trace().newTraceRoutineId("file.cpp", name.c_str(), 2, 1), 0);
        }
    }

    void storeUntilBufferChange() {
        const int32_t buffers = h()->bufferCount;
        while (h()->bufferCount == buffers) store(trace(), 32);
    }

    // The control region as the change wrote it.
    std::string regionAtLastChange() {
        std::string region(reinterpret_cast<const char*>(h()), static_cast<size_t>(h()->traceSize));
        STraceHeader head;
        std::memcpy(&head, region.data(), sizeof head);
        head.bufferLock = 0;
        head.bufferCount -= 1;
        head.recordCount -= 1;
        std::memcpy(region.data(), &head, sizeof head);
        return region;
    }

    void expectFileIsTheRegion(const std::string& path, const char* when) {
        const std::string file = readFile(path);
        const std::string region = regionAtLastChange();
        ASSERT_EQ(file.size(), region.size()) << when;
        size_t first = 0;
        while (first < file.size() && file[first] == region[first]) ++first;
        EXPECT_EQ(first, file.size()) << when << ": first differing byte at offset " << first;
    }
};

TEST_P(TraceFileAtBufferChange, HoldsTheControlRegionOfThatChange) {
    startSmall();
    registerRoutines("first", 3);
    storeUntilBufferChange();
    expectFileIsTheRegion(traceFile(), "first change");

    TempDir elsewhere;
    switch (GetParam().what) {
        case Between::Records:
            storeUntilBufferChange();
            break;
        case Between::FileRemoved:
            std::remove(traceFile().c_str());
            break;
        case Between::FileShortened:
            writeFile(traceFile(), readFile(traceFile()).substr(0, 100));
            break;
        case Between::ElsewhereAndBack:
            // The file left behind here stays as the first change wrote it.
            traceSetFileAPI(elsewhere.path().c_str());
            registerRoutines("elsewhere", 2);
            storeUntilBufferChange();
            expectFileIsTheRegion(traceFileName(elsewhere.path()), "elsewhere");
            traceSetFileAPI(dir.path().c_str());
            break;
        case Between::NewTrace:
            // Same sizes, so the file is overwritten in place; the new block
            // may lie where the old one did.
            trace().endTrace();
            startSmall();
            registerRoutines("second", 5);
            break;
    }
    registerRoutines("later", 2);
    storeUntilBufferChange();
    expectFileIsTheRegion(traceFile(), "last change");
    storeUntilBufferChange();
    expectFileIsTheRegion(traceFile(), "change after it");
}

INSTANTIATE_TEST_SUITE_P(Table, TraceFileAtBufferChange,
                         ::testing::Values(BetweenCase{"Records", Between::Records},
                                           BetweenCase{"FileRemoved", Between::FileRemoved},
                                           BetweenCase{"FileShortened", Between::FileShortened},
                                           BetweenCase{"ElsewhereAndBack", Between::ElsewhereAndBack},
                                           BetweenCase{"NewTrace", Between::NewTrace}),
                         CaseName());

TEST(TraceObject, EndWithoutBlockOnlyClearsBinaryFlag) {
    CZelkTrace trace;
    trace.endTrace();
    EXPECT_EQ(trace.isActive(), 0);
    EXPECT_EQ(zelk::TraceInternals::binaryEnabled(trace), false);
}

TEST(TraceObject, OtherObjectsLeaveTheExportedFlagsAlone) {
    ProcessTraceFixture fixture;
    fixture.trace().startTrace(nullptr, 5, -1, -1, 0, 0, false, false, 0, 0, 0);
    {
        CZelkTrace other;
        other.startTrace(nullptr, 9, -1, -1, 0, 0, false, false, 0, 0, 0);
        other.endTrace();
    }
    EXPECT_EQ(traceOn, 1);
    EXPECT_EQ(traceMaxLevel, 5);
}

}  // namespace
