// Many threads making every kind of record while another thread clears, ends
// and restarts the trace: no crash, no hang, no sanitizer report, and every
// buffer file written is well formed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "every_kind.h"
#include "test_support.h"
#include "trace/block.h"

namespace {

using namespace zelktest;

// Checks one buffer file: records whole, sizes consistent, header agrees.
void expectWellFormed(const std::string& bytes, int bufferSize) {
    ASSERT_EQ(bytes.size(), static_cast<size_t>(bufferSize));
    EXPECT_EQ(le32(bytes, offsetof(STraceBuffer, size)), bufferSize);
    const int32_t used = le32(bytes, offsetof(STraceBuffer, used));
    const int32_t count = le32(bytes, offsetof(STraceBuffer, recordCount));
    ASSERT_GE(used, 20);
    ASSERT_LE(used, bufferSize);
    int32_t at = 20, seen = 0;
    while (at < used) {
        const int32_t type = le32(bytes, static_cast<size_t>(at));
        const int32_t size = le32(bytes, static_cast<size_t>(at) + 4);
        ASSERT_GE(size, 32);
        ASSERT_LE(size, used - at);
        ASSERT_TRUE((type >= 0 && type <= 11) || type == 16) << type;
        at += size;
        ++seen;
    }
    EXPECT_EQ(at, used);
    EXPECT_EQ(seen, count);
}

TEST(Stress, RecordingWhileClearingEndingAndRestarting) {
    TempDir dir;
    ProcessTraceFixture fixture;
    constexpr int kBufferSize = 2048;
    startBinaryTrace(fixture.trace(), dir.path(), kBufferSize, true);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t)
        workers.emplace_back([&, t] {
            int id = 0;
            for (int round = t; !stop.load(std::memory_order_relaxed); ++round) {
                makeEveryKind(id, round, "stressed", "stress.cpp");
                if (round % 50 == 0) id = 0;  // ids from an earlier trace, then fresh ones
            }
        });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        switch (i % 3) {
            case 0: traceClearAPI(); break;
            case 1: traceEndAPI(); break;
            case 2: startBinaryTrace(fixture.trace(), dir.path(), kBufferSize, i % 2 == 0); break;
        }
    }
    stop = true;
    for (auto& w : workers) w.join();
    fixture.trace().endTrace();

    int buffers = 0;
    for (const std::string& name : listFiles(dir.path())) {
        const std::string ext = name.substr(name.find('.') + 1);
        if (ext == "trc" || ext == "log" || ext == "fmt") continue;
        SCOPED_TRACE(name);
        expectWellFormed(readFile(dir.file(name)), kBufferSize);
        ++buffers;
    }
    EXPECT_GT(buffers, 0);
    const std::string traceBytes = readFile(traceFileName(dir.path()));
    EXPECT_EQ(le32(traceBytes, offsetof(STraceHeader, active)), 0) << "the last trace was ended";
}

TEST(Stress, RecordNumbersIncreaseAcrossBuffers) {
    TempDir dir;
    ProcessTraceFixture fixture;
    startBinaryTrace(fixture.trace(), dir.path(), 1024);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([] {
            int id = 0;
            for (int round = 0; round < 300; ++round) makeEveryKind(id, round, "stressed", "stress.cpp");
        });
    for (auto& w : workers) w.join();
    const int bufferCount = fixture.header()->bufferCount;
    const int recordCount = fixture.header()->recordCount;
    fixture.trace().endTrace();
    int expectedFirst = 0;
    for (int n = 0; n < bufferCount; ++n) {
        const std::string bytes = readFile(bufferFileName(dir.path(), n));
        expectWellFormed(bytes, 1024);
        EXPECT_EQ(le32(bytes, offsetof(STraceBuffer, sequence)), n);
        EXPECT_EQ(le32(bytes, offsetof(STraceBuffer, firstRecord)), expectedFirst);
        expectedFirst += le32(bytes, offsetof(STraceBuffer, recordCount));
    }
    EXPECT_EQ(expectedFirst, recordCount);
    EXPECT_EQ(recordCount, 4 * 300 * 13);
}

}  // namespace

namespace {

using namespace zelktest;

// A thread stopped inside an entry point never leaves: ending the trace
// gives up waiting after its bound, writes the files and keeps the block
// allocated for that thread instead of releasing it under it. The thread
// says it is inside either in a word of its own or, once the table of words
// is full, in the shared count.
enum class Announced { OwnWord, SharedCount };

struct StoppedCase {
    const char* name;
    Announced how;
};

void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.name; }

class HandOver : public ::testing::TestWithParam<StoppedCase> {};

TEST_P(HandOver, EndingDoesNotHangOnAThreadThatNeverLeaves) {
    TempDir dir;
    ProcessTraceFixture fixture;
    startBinaryTrace(fixture.trace(), dir.path(), 1024);
    traceTextAPI(1, 1, "before", 1);
    STraceHeader* block = fixture.header();

    std::atomic<int> stage{0};  // 1: the thread is inside; 2: it may leave
    std::thread stopped;
    if (GetParam().how == Announced::SharedCount) {
        __atomic_fetch_add(&zelk::g_inFlight.value, 1, __ATOMIC_SEQ_CST);
    } else {
        stopped = std::thread([&] {
            zelk::RecordingScope inside;
            stage = 1;
            while (stage.load() != 2) std::this_thread::yield();
            EXPECT_EQ(block->recordCount, 1) << "the block is still there for the thread inside";
        });
        while (stage.load() != 1) std::this_thread::yield();
    }

    fixture.trace().endTrace();
    EXPECT_EQ(zelk::TraceInternals::block(fixture.trace()), nullptr);
    EXPECT_EQ(traceOn, 0);
    EXPECT_EQ(le32(readFile(traceFileName(dir.path())), offsetof(STraceHeader, recordCount)), 1) << "the files were written";
    // Still allocated: the stopped thread could read it (ASan would report
    // a use after free here if it had been released).
    EXPECT_EQ(block->active, 0);
    EXPECT_EQ(block->recordCount, 1);

    if (GetParam().how == Announced::SharedCount) {
        __atomic_fetch_sub(&zelk::g_inFlight.value, 1, __ATOMIC_SEQ_CST);
    } else {
        stage = 2;
        stopped.join();
    }
    zelk::releaseTraceBlock(block);
}

INSTANTIATE_TEST_SUITE_P(Stopped, HandOver,
                         ::testing::Values(StoppedCase{"InsideWithItsOwnWord", Announced::OwnWord},
                                           StoppedCase{"InsideInTheSharedCount", Announced::SharedCount}),
                         CaseName());

}  // namespace
