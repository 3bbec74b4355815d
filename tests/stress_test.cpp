// Many threads making every kind of record while another thread clears, ends
// and restarts the trace: no crash, no hang, no sanitizer report, and every
// buffer file written is well formed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "every_kind.h"
#include "format/live_image.h"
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

namespace {

using namespace zelktest;

// A thread stopped inside a buffer change holds the buffer lock: the end
// gives up on it, writes nothing and keeps the block. When the thread goes
// on it finishes the buffer file it was writing and records nothing more:
// no record lands past the buffer, the trace file and the live file stay as
// the end left them, and the files (with the live file, as recover reads
// them) hold each record once.
enum class BlockKind { Heap, LiveFile };

struct StoppedChangeCase {
    const char* name;
    BlockKind kind;
    bool restart;        // a new trace elsewhere before the thread goes on
    int recordsInFiles;  // r000 on, in order
};

void PrintTo(const StoppedChangeCase& c, std::ostream* os) { *os << c.name; }

// 200 bytes hold four 41-byte records: the second buffer change, which
// writes buffer 1's file, comes with the ninth record.
constexpr int kStoppedBufferSize = 200;
constexpr int kRecordsBeforeTheChange = 8;

// 0: recording; 1: the recorder is held in the second buffer file's open;
// 2: it may go on.
std::atomic<int> g_holdStage{0};
std::atomic<int> g_bufferOpens{0};

bool isBufferFile(const char* path) {
    const size_t length = strlen(path);
    return length > 0 && path[length - 1] >= '0' && path[length - 1] <= '9';
}

FILE* holdSecondBufferFile(const char* path, zelk::platform::FileMode mode) {
    if (isBufferFile(path) && g_bufferOpens.fetch_add(1) == 1) {
        g_holdStage = 1;
        while (g_holdStage.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string name = path;  // read after the hold, as the open itself would
    return openAsPlatform(name.c_str(), mode);
}

// The texts of the Text records in one buffer's bytes, in order.
void appendTexts(const std::string& buffer, std::vector<std::string>* texts) {
    if (buffer.size() < 20) return;
    const int32_t used = le32(buffer, offsetof(STraceBuffer, used));
    for (int32_t at = 20; at + 32 <= used && static_cast<size_t>(used) <= buffer.size();) {
        const int32_t size = le32(buffer, static_cast<size_t>(at) + 4);
        if (size < 32 || size > used - at) break;
        if (le32(buffer, static_cast<size_t>(at)) == 8) texts->push_back(buffer.c_str() + at + 36);
        at += size;
    }
}

// What a reader of the files finds: the trace file and its buffer files, or
// the live image standing in for the trace file and its last buffer.
std::vector<std::string> textsInFiles(const std::string& dir, BlockKind kind) {
    std::vector<std::string> texts;
    if (kind == BlockKind::Heap) {
        const int32_t buffers = le32(readFile(traceFileName(dir)), offsetof(STraceHeader, bufferCount));
        for (int n = 0; n < buffers; ++n) appendTexts(readFile(bufferFileName(dir, n)), &texts);
        return texts;
    }
    zelk::LiveImage image;
    EXPECT_TRUE(image.read((dir + sep() + liveBaseName()).c_str()));
    if (image.status() != zelk::LiveImageStatus::Usable) return texts;
    for (int n = 0; n < image.control()->bufferCount; ++n) {
        if (n == image.bufferNumber())
            appendTexts(std::string(reinterpret_cast<const char*>(image.buffer()),
                                    static_cast<size_t>(image.control()->bufferSize)),
                        &texts);
        else
            appendTexts(readFile(bufferFileName(dir, n)), &texts);
    }
    return texts;
}

std::string recordText(int i) {
    char text[16];
    snprintf(text, sizeof text, "r%03d", i);
    return text;
}

class StoppedInABufferChange : public ::testing::TestWithParam<StoppedChangeCase> {};

TEST_P(StoppedInABufferChange, TheThreadGoesOnWithoutRecording) {
    const StoppedChangeCase& c = GetParam();
    TempDir dir;
    TempDir otherDir;
    ProcessTraceFixture fixture;
    // The process's one live file taken by another trace: the block is heap
    // memory.
    CZelkTrace other;
    if (c.kind == BlockKind::Heap) startBinaryTrace(other, otherDir.path(), 1024);
    startBinaryTrace(fixture.trace(), dir.path(), kStoppedBufferSize);
    STraceHeader* block = fixture.header();
    ASSERT_NE(block, nullptr);
    zelk::SLiveHeader* live = zelk::liveHeaderOf(block);
    ASSERT_EQ(live != nullptr, c.kind == BlockKind::LiveFile);

    g_holdStage = 0;
    g_bufferOpens = 0;
    zelk::platform::setOpenHook(holdSecondBufferFile);
    std::thread recorder([] {
        for (int i = 0; i < 3 * kRecordsBeforeTheChange && g_holdStage.load() != 2; ++i)
            traceTextAPI(1, 1, recordText(i).c_str(), i);
    });
    while (g_holdStage.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    fixture.trace().endTrace();  // gives up on the recorder
    EXPECT_EQ(zelk::TraceInternals::block(fixture.trace()), nullptr);
    const std::string traceFileAtEnd = readFile(traceFileName(dir.path()));
    zelk::SLiveHeader liveAtEnd{};
    if (live != nullptr) std::memcpy(&liveAtEnd, live, sizeof liveAtEnd);
    // The new trace takes other paths (the old ones are still in use).
    TempDir laterDir;
    if (c.restart) startBinaryTrace(fixture.trace(), laterDir.path(), kStoppedBufferSize);

    g_holdStage = 2;
    recorder.join();
    zelk::platform::setOpenHook(nullptr);
    if (c.restart) {
        ASSERT_NE(fixture.header(), nullptr);
        EXPECT_EQ(fixture.header()->recordCount, 0) << "nothing went into the new trace";
        EXPECT_EQ(fixture.header()->bufferCount, 1);
        EXPECT_TRUE(listFiles(laterDir.path()).empty());
        fixture.trace().endTrace();
    }

    const int32_t used = zelk::loadLE32(reinterpret_cast<unsigned char*>(block) + block->bufferOffset +
                                  offsetof(STraceBuffer, used));
    EXPECT_LE(used, block->bufferSize) << "no record past the buffer";
    EXPECT_EQ(block->recordCount, kRecordsBeforeTheChange) << "the record in flight was dropped";
    EXPECT_EQ(readFile(traceFileName(dir.path())), traceFileAtEnd) << "the trace file stays as the end left it";
    if (live != nullptr) {
        EXPECT_EQ(std::memcmp(&liveAtEnd, live, sizeof liveAtEnd), 0) << "the live file stays as the end left it";
    }
    EXPECT_TRUE(fileExists(bufferFileName(dir.path(), 1))) << "the file being written is finished";

    std::vector<std::string> expected;
    for (int i = 0; i < c.recordsInFiles; ++i) expected.push_back(recordText(i));
    EXPECT_EQ(textsInFiles(dir.path(), c.kind), expected) << "each record once";

    zelk::releaseTraceBlock(block);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, StoppedInABufferChange,
    ::testing::Values(
        // The trace file is the one of the first change: its one buffer.
        StoppedChangeCase{"HeapBlock", BlockKind::Heap, false, kRecordsBeforeTheChange / 2},
        // The live buffer stands in for the one whose file was being written.
        StoppedChangeCase{"LiveFile", BlockKind::LiveFile, false, kRecordsBeforeTheChange},
        StoppedChangeCase{"LiveFileThenANewTrace", BlockKind::LiveFile, true, kRecordsBeforeTheChange}),
    CaseName());

}  // namespace
