// The text log: one entry per record, appended under the log lock, read
// from the live tables while other threads register routines.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using zelk::platform::FileMode;
using zelktest::kEol;
using zelktest::TempDir;

std::string logName(const TempDir& dir) {
    return dir.file("kx" + std::to_string(static_cast<int>(zelk::platform::processId())) + ".log");
}

// The log's lines, each without its line end.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at = text.find(kEol); at != std::string::npos; at = text.find(kEol, start)) {
        out.push_back(text.substr(start, at - start));
        start = at + kEol.size();
    }
    EXPECT_EQ(start, text.size()) << "the log ends inside a line";
    return out;
}

class LogTest : public ::testing::Test {
protected:
    TempDir dir_;  // outlives the fixture, which ends the trace into it
    zelktest::ProcessTraceFixture fixture_;
};

// A record larger than the record buffer is dropped from the buffer files
// but still reaches the log.
TEST_F(LogTest, RecordTooLargeForTheBufferIsLogged) {
    zelktest::startBinaryTrace(fixture_.trace(), dir_.path(), 256, true);
    const int id = traceEntryAPI(0, "Big::run", 1, 1, "big.cpp", 5);
    const std::string big(400, 'b');
    traceTextAPI(id, 1, big.c_str(), 6);
    fixture_.trace().endTrace();

    const std::vector<std::string> log = lines(zelktest::readFile(logName(dir_)));
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[4], big);
    const std::string dump = zelktest::readFile(
        dir_.file("kx" + std::to_string(static_cast<int>(zelk::platform::processId())) + ".fmt"));
    EXPECT_NE(dump.find("Records = 1" + kEol), std::string::npos);
    EXPECT_EQ(dump.find(big), std::string::npos);
}

// The log is never emptied: a second trace appends to it.
TEST_F(LogTest, LaterTracesAppend) {
    for (int round = 0; round < 2; ++round) {
        fixture_.trace().startTrace(dir_.path().c_str(), 999, -1, -1, 0, 0, true, false, 0, 0, 0);
        const int id = traceEntryAPI(0, "Round::run", 2, 1, "round.cpp", 7);
        traceTextAPI(id, round, ("round " + std::to_string(round)).c_str(), 8);
        fixture_.trace().endTrace();
    }
    // Per round: Enter (an empty line and the head line), Text (the same and
    // its text).
    const std::vector<std::string> log = lines(zelktest::readFile(logName(dir_)));
    ASSERT_EQ(log.size(), 10u);
    EXPECT_EQ(log[4], "round 0");
    EXPECT_EQ(log[8].rfind("Text Editor:Round::run [round.cpp @ 8 ID:1] TID:", 0), 0u) << log[8];
    EXPECT_EQ(log[9], "round 1");
}

TEST_F(LogTest, NoLogWithoutTheLogItem) {
    fixture_.trace().startTrace(dir_.path().c_str(), 999, -1, -1, 0, 0, false, false, 0, 0, 0);
    const int id = traceEntryAPI(0, "Quiet::run", 2, 1, "quiet.cpp", 7);
    traceTextAPI(id, 1, "not logged", 8);
    EXPECT_FALSE(zelktest::fileExists(logName(dir_)));
}

int g_failedOpens = 0;
FILE* failAppends(const char* path, FileMode mode) {
    if (mode == FileMode::AppendText) {
        ++g_failedOpens;
        errno = EACCES;
        return nullptr;
    }
    return zelktest::openAsPlatform(path, mode);
}

// A log that cannot be opened loses that record's text only; the log lock
// is released, so the next record is logged (a held lock would hang here).
TEST_F(LogTest, UnopenableLogLosesOneRecord) {
    fixture_.trace().startTrace(dir_.path().c_str(), 999, -1, -1, 0, 0, true, false, 0, 0, 0);
    const int id = traceEntryAPI(0, "Lost::run", 2, 1, "lost.cpp", 7);
    g_failedOpens = 0;
    zelk::platform::setOpenHook(failAppends);
    traceTextAPI(id, 1, "lost", 8);
    zelk::platform::setOpenHook(nullptr);
    traceTextAPI(id, 2, "kept", 9);
    EXPECT_EQ(g_failedOpens, 1);
    const std::vector<std::string> log = lines(zelktest::readFile(logName(dir_)));
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[4], "kept");
}

// Threads log while others register new routines: every entry arrives whole,
// with its own routine's names (read from the live table) and its thread's id.
TEST_F(LogTest, ConcurrentRecordsArriveWhole) {
    fixture_.trace().startTrace(dir_.path().c_str(), 999, -1, -1, 0, 0, true, true, 0, 0, 0);
    constexpr int kThreads = 4;
    constexpr int kRoutinesPerThread = 25;
    std::vector<std::thread> threads;
    std::vector<uint32_t> threadIds(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &threadIds] {
            threadIds[static_cast<size_t>(t)] = zelk::platform::threadId();
            for (int r = 0; r < kRoutinesPerThread; ++r) {
                const std::string name = "T" + std::to_string(t) + "::r" + std::to_string(r);
                const int id = traceEntryAPI(0, name.c_str(), t, 1, "threads.cpp", r);
                traceTextAPI(id, r, (name + " text\nsecond line").c_str(), r);
                traceExitAPI(id, r, r);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    const std::vector<std::string> log = lines(zelktest::readFile(logName(dir_)));
    // Enter: 2 lines; Text: 4 lines; Exit: 3 lines.
    ASSERT_EQ(log.size(), static_cast<size_t>(kThreads * kRoutinesPerThread * 9));
    const char* components[] = {"ServerExplorer", "SolutionExplorer", "Editor", "EditorParser"};
    int texts = 0;
    for (size_t i = 0; i < log.size();) {
        ASSERT_EQ(log[i], "") << "line " << i;
        const std::string& head = log[i + 1];
        int t = -1, r = -1, line = -1, probe = -1;
        unsigned tid = 0;
        char type[16] = {};
        char component[32] = {};
        ASSERT_EQ(sscanf(head.c_str(), "%15s %31[^:]:T%d::r%d [threads.cpp @ %d ID:%d] TID:%u", type,
                         component, &t, &r, &line, &probe, &tid),
                  7)
            << head;
        ASSERT_TRUE(t >= 0 && t < kThreads) << head;
        EXPECT_STREQ(component, components[t]) << head;
        EXPECT_EQ(line, r) << head;
        EXPECT_EQ(tid, threadIds[static_cast<size_t>(t)]) << head;
        const std::string kind = type;
        if (kind == "Enter") {
            i += 2;
        } else if (kind == "Text") {
            EXPECT_EQ(log[i + 2], "T" + std::to_string(t) + "::r" + std::to_string(r) + " text");
            EXPECT_EQ(log[i + 3], "second line");
            ++texts;
            i += 4;
        } else {
            ASSERT_EQ(kind, "Exit") << head;
            char rc[32];
            snprintf(rc, sizeof rc, "\tRC = %d %08X", r, static_cast<unsigned>(r));
            EXPECT_EQ(log[i + 2], rc);
            i += 3;
        }
    }
    EXPECT_EQ(texts, kThreads * kRoutinesPerThread);
}

}  // namespace
