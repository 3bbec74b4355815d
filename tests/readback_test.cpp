// Reading trace and buffer files back: good, short and damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "test_support.h"

namespace {

using namespace zelktest;

// Writes a small real trace (two routines, records in two buffers) and
// returns the trace file's bytes.
class ReadBack : public ::testing::Test {
protected:
    // Runs before each test in the fixture, so each one gets its own directory and a freshly
    // written trace. The test bodies rely on the sizes and numbers chosen here.
    void SetUp() override {
        ProcessTraceFixture fixture;
        CZelkTrace& t = fixture.trace();
        // A buffer of 20 + 2 * 32 = 84 bytes holds the 20-byte buffer header and two 32-byte
        // records. Of the three records below, probes 0 and 1 fill buffer 0 and probe 2 goes to
        // buffer 1.
        startBinaryTrace(t, dir.path(), 20 + 2 * 32, false, 8);
        t.newTraceRoutineId("file.cpp", "routineOne", 1, 2);
        t.newTraceRoutineId("other.cpp", "routineTwo", 3, 4);
        STraceRecord r{};
        r.size = 32;
        for (int i = 0; i < 3; ++i) {
            r.probe = i;
            t.writeRecord(&r);
        }
        t.endTrace();
        tracePath = traceFileName(dir.path());
        traceBytes = readFile(tracePath);
        // Header 308, eight routine entries of 16 bytes, then the 49152-byte token area: 49588
        // bytes. A failure here is fatal, so no test body runs on a file whose offsets differ from
        // those it computes.
        ASSERT_EQ(traceBytes.size(), size_t{308 + 16 * 8 + 49152});
    }

    TempDir dir;
    std::string tracePath;
    std::string traceBytes;
};

TEST_F(ReadBack, GoodFileLoadsControlRegionWithLocksFree) {
    CZelkTrace reader;
    ASSERT_TRUE(zelk::TraceInternals::readTrace(reader, tracePath.c_str()));
    STraceHeader* h = zelk::TraceInternals::block(reader);
    ASSERT_NE(h, nullptr);
    // The first 4 bytes and those from 0x118 on are left out of the comparison. The locks are
    // tested on their own below: each must be 1, the free state, after loading.
    EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(h) + 4, traceBytes.data() + 4, 0x118 - 4), 0);
    for (uint8_t lock : {h->counterLock, h->routineLock, h->tokenLock, h->threadLock, h->bufferLock})
        EXPECT_EQ(lock, 1);
    EXPECT_STREQ(zelk::TraceInternals::getToken(reader, zelk::TraceInternals::traceRoutine(reader, 2)->nameToken),
                 "routineTwo");

    // The caller supplies the memory, and its size must come from the loaded header because
    // readBuffer fills a whole buffer of bufferSize bytes.
    std::vector<char> scratch(static_cast<size_t>(h->bufferSize));
    auto* buffer = reinterpret_cast<STraceBuffer*>(scratch.data());
    ASSERT_TRUE(zelk::TraceInternals::readBuffer(reader, tracePath.c_str(), buffer, 1));
    EXPECT_EQ(buffer->sequence, 1);
    EXPECT_EQ(buffer->firstRecord, 2);
    EXPECT_EQ(buffer->recordCount, 1);
    // The three records needed just buffers 0 and 1, so there is no file for number 2.
    EXPECT_FALSE(zelk::TraceInternals::readBuffer(reader, tracePath.c_str(), buffer, 2));
    reader.endTrace();
    EXPECT_EQ(zelk::TraceInternals::block(reader), nullptr);
}

TEST_F(ReadBack, BufferNameReplacesTheLastThreeCharacters) {
    // a.trc and number 12 give a.12, whatever the directory holds.
    CZelkTrace reader;
    // A trace has to be loaded first: the buffer size readBuffer works with comes from the
    // reader's block, even when the name passed later belongs to another trace.
    ASSERT_TRUE(zelk::TraceInternals::readTrace(reader, tracePath.c_str()));
    const int size = zelk::TraceInternals::block(reader)->bufferSize;
    writeFile(dir.file("a.12"), std::string(static_cast<size_t>(size), 'x'));
    std::vector<char> scratch(static_cast<size_t>(size));
    auto* buffer = reinterpret_cast<STraceBuffer*>(scratch.data());
    // A file of nothing but 'x' is accepted, which shows that readBuffer tests the length and
    // leaves the contents to its caller.
    EXPECT_TRUE(zelk::TraceInternals::readBuffer(reader, dir.file("a.trc").c_str(), buffer, 12));
    writeFile(dir.file("abc"), std::string(static_cast<size_t>(size), 'x'));
    EXPECT_FALSE(zelk::TraceInternals::readBuffer(reader, "abc", buffer, 0)) << "3 characters";
    EXPECT_FALSE(zelk::TraceInternals::readBuffer(reader, std::string(2039, 'a').c_str(), buffer, 0));
    EXPECT_FALSE(zelk::TraceInternals::readBuffer(reader, nullptr, buffer, 0));
    // A short buffer file fails.
    writeFile(dir.file("a.13"), std::string(static_cast<size_t>(size - 1), 'x'));
    EXPECT_FALSE(zelk::TraceInternals::readBuffer(reader, dir.file("a.trc").c_str(), buffer, 13));
}

struct Damage {
    const char* name;
    // Edits the bytes of a good trace in place and may also change their length.
    std::function<void(std::string&)> apply;
};

// WithParamInterface adds the parameter without a second ::testing::Test base, which TestWithParam
// would bring in beside the one from ReadBack.
class DamagedTrace : public ReadBack, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedTrace, IsRejectedWithoutABlock) {
    std::string bytes = traceBytes;
    GetParam().apply(bytes);
    const std::string path = dir.file("damaged.trc");
    writeFile(path, bytes);
    CZelkTrace reader;
    EXPECT_FALSE(zelk::TraceInternals::readTrace(reader, path.c_str()));
    EXPECT_EQ(zelk::TraceInternals::block(reader), nullptr);
}

// Values sit just past a limit or far beyond it. 307 is one byte short of the header, and 309 lies
// inside the routine table, which spans 308 to 435. A capacity of -3 would put the table's end at
// 308 - 48 = 260, so a test against the file's end alone would let it pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedTrace,
    ::testing::Values(
        Damage{"Empty", [](std::string& b) { b.clear(); }},
        Damage{"ShorterThanHeader", [](std::string& b) { b.resize(307); }},
        Damage{"ShorterThanTraceSize", [](std::string& b) { b.resize(b.size() - 1); }},
        Damage{"TraceSizeBelowHeader", [](std::string& b) { put32(b, offsetof(STraceHeader, traceSize), 100); }},
        Damage{"TraceSizeNegative", [](std::string& b) { put32(b, offsetof(STraceHeader, traceSize), -1); }},
        Damage{"TraceSizeHuge", [](std::string& b) { put32(b, offsetof(STraceHeader, traceSize), 0x7FFFFFFF); }},
        Damage{"RoutineTablePastEnd", [](std::string& b) { put32(b, offsetof(STraceHeader, routineCapacity), 100000); }},
        Damage{"RoutineCapacityNegative", [](std::string& b) { put32(b, offsetof(STraceHeader, routineCapacity), -3); }},
        Damage{"TokenNextPastLimit", [](std::string& b) { put32(b, offsetof(STraceHeader, tokenNext), 0x7FFFFFF0); }},
        Damage{"TokenNextInRoutineTable", [](std::string& b) { put32(b, offsetof(STraceHeader, tokenNext), 309); }},
        Damage{"TokenLimitPastEnd", [](std::string& b) { put32(b, offsetof(STraceHeader, tokenLimit), 0x7FFFFFF0); }},
        Damage{"BufferSizeBelowHeader", [](std::string& b) { put32(b, offsetof(STraceHeader, bufferSize), 19); }}),
    zelktest::CaseName());

TEST_F(ReadBack, MissingFileAndNullNameFail) {
    CZelkTrace reader;
    EXPECT_FALSE(zelk::TraceInternals::readTrace(reader, nullptr));
    EXPECT_FALSE(zelk::TraceInternals::readTrace(reader, dir.file("missing.trc").c_str()));
    EXPECT_EQ(zelk::TraceInternals::block(reader), nullptr);
}

// With no zero byte left in the token area, a string read from it can end only at a terminator
// that the reader keeps behind the loaded bytes.
TEST_F(ReadBack, UnterminatedTokenAreaStillEndsInsideTheBlock) {
    std::string bytes = traceBytes;
    const size_t tokenStart = 308 + 16 * 8;
    std::memset(bytes.data() + tokenStart, 'A', bytes.size() - tokenStart);
    put32(bytes, offsetof(STraceHeader, tokenNext), static_cast<int32_t>(bytes.size()));  // tokenNext at the very end
    const std::string path = dir.file("unterminated.trc");
    writeFile(path, bytes);
    CZelkTrace reader;
    ASSERT_TRUE(zelk::TraceInternals::readTrace(reader, path.c_str()));
    // A token is a byte offset from the start of the block, so the area's first offset, 436,
    // serves directly as a token.
    const char* name = zelk::TraceInternals::getToken(reader, static_cast<int>(tokenStart));
    ASSERT_NE(name, nullptr);
    // The string runs over all 49152 bytes of the area and stops exactly at the end of the file's
    // data.
    EXPECT_EQ(std::strlen(name), bytes.size() - tokenStart);
    EXPECT_EQ(zelk::TraceInternals::getToken(reader, -5), nullptr) << "negative token";
}

}  // namespace
