// The live file's readers share one check of its control region and one
// rule of whether its writer still runs.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format/live_image.h"
#include "platform/platform.h"
#include "test_support.h"
#include "trace/live.h"
#include "zelktrace.h"

namespace {

using zelktest::TempDir;

// Overwrites four bytes in place with the host's own representation of the value, so the result is
// little-endian only on a little-endian host. Nothing checks the range: offset + 4 must not pass
// the end of the string.
void putLe32(std::string& bytes, size_t offset, int32_t value) { std::memcpy(&bytes[offset], &value, sizeof value); }

TEST(LiveCheck, EveryReaderRefusesABlockThatBreaksItsLayout) {
    TempDir dir;
    TempDir scratch;
    const std::string live = zelktest::diedChildLiveFile(dir.path(), 20);
    ASSERT_FALSE(live.empty());
    const std::string sound = zelktest::readFile(live);
    const size_t control = zelk::kLiveBlockOffset;

    // Each row breaks one field and leaves the rest as the child wrote it, so the reason given by
    // format can be pinned to that field. watch gives one common message for all four rows and
    // needs no column.
    struct Case {
        const char* name;
        size_t field;  // offset in the control region
        int32_t value;
        const char* formatReason;
    } cases[] = {
        {"token area past its limit", offsetof(STraceHeader, tokenNext), 0x7fffffff,
         "its token area lies outside the control region"},
        {"buffer index", offsetof(STraceHeader, bufferIndex), 1, "its buffer does not follow the control region"},
        {"another process", offsetof(STraceHeader, processId), 1, "its process id differs from the live header's"},
        {"routine table", offsetof(STraceHeader, routineCapacity), 0x1000000,
         "its routine table runs past the control region"},
    };
    const std::string copy = dir.file("kx1.live");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from the sound bytes, since damage left over from the row before could be
        // reported in place of this row's.
        std::string damaged = sound;
        putLe32(damaged, control + c.field, c.value);
        zelktest::writeFile(copy, damaged);

        const zelktest::ToolRun watch = zelktest::runZelktrace({"watch", "--from-start", copy}, scratch);
        // Even with --from-start nothing may reach the output: the block has to be refused before
        // a single record is printed from it.
        EXPECT_EQ(watch.status, 1);
        EXPECT_EQ(watch.out, "");
        EXPECT_TRUE(zelktest::contains(watch.err, "it is damaged: its trace header disagrees with its size"))
            << watch.err;

        const zelktest::ToolRun format = zelktest::runZelktrace({"format", copy}, scratch);
        EXPECT_EQ(format.status, 1);
        EXPECT_TRUE(zelktest::contains(format.err, std::string("is damaged: ") + c.formatReason)) << format.err;
    }
}

// "The writer still runs": its lock is held, or, where the lock cannot be
// tried, its process runs with the live header's start mark. A process id
// that another process got since is no writer.
TEST(LiveCheck, TheWriterRunsByItsLockElseByItsProcessAndStartMark) {
    using zelk::platform::FileLockState;
    // The test plays the writer itself: its own id and start mark are a pair that surely runs
    // while the rows are judged. mark + 1 then stands for a process that had the id at another
    // time, and 0 for a header without a mark.
    const uint32_t self = zelk::platform::processId();
    const uint64_t mark = zelk::platform::processStartMark(self);
    if (mark == 0) GTEST_SKIP() << "no start marks here";
    struct Case {
        const char* name;
        FileLockState lock;
        uint64_t start;
        bool running;
    } cases[] = {
        {"lock taken: whatever runs under the id", FileLockState::Taken, mark, false},
        {"lock held", FileLockState::Held, mark, true},
        {"lock held by a reader, writer gone", FileLockState::Held, mark + 1, true},
        {"no lock to try: the process runs", FileLockState::Unknown, mark, true},
        {"no lock to try: the id was reused", FileLockState::Unknown, mark + 1, false},
        {"no lock to try: no start mark", FileLockState::Unknown, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelk::SLiveHeader header{};
        header.processId = self;
        header.processStart = c.start;
        const zelk::LiveWriterProbe probe = zelk::judgeLiveWriter(c.lock, header);
        EXPECT_EQ(probe.running, c.running);
        // With the lock held the writer counts as running whatever the mark says, so processRuns
        // is what tells the two Held rows apart: true for mark, false for mark + 1.
        if (c.lock == FileLockState::Held) {
            EXPECT_EQ(probe.processRuns, c.start == mark);
        }
    }
}

// A live file whose writer died, its process id since another running
// process's (here the test's own): watch says the writer died.
TEST(LiveCheck, WatchTakesNoReusedProcessIdForTheWriter) {
    TempDir dir;
    TempDir scratch;
    const std::string live = zelktest::diedChildLiveFile(dir.path(), 3);
    ASSERT_FALSE(live.empty());
    std::string bytes = zelktest::readFile(live);
    const int32_t self = static_cast<int32_t>(zelk::platform::processId());
    // The id stands twice in the file and both places must change together. With only one changed,
    // the file would be refused as damaged with status 1, as in the first test, before the writer
    // comes into question. The start mark stays the dead child's.
    putLe32(bytes, offsetof(zelk::SLiveHeader, processId), self);
    putLe32(bytes, zelk::kLiveBlockOffset + offsetof(STraceHeader, processId), self);
    zelktest::writeFile(live, bytes);

    const zelktest::ToolRun watch = zelktest::runZelktrace({"watch", "--from-start", live}, scratch);
    EXPECT_EQ(watch.status, 4) << watch.err;
    EXPECT_TRUE(zelktest::contains(watch.err, "died without ending its trace")) << watch.err;
}

}  // namespace
