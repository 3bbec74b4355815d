// One check of a live file's control region for every reader: a live file
// that breaks any rule of its block's layout is refused by watch as by
// format and recover, each in its own words.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "trace/live.h"
#include "zelktrace.h"

namespace {

using zelktest::TempDir;

void putLe32(std::string& bytes, size_t offset, int32_t value) { std::memcpy(&bytes[offset], &value, sizeof value); }

TEST(LiveCheck, EveryReaderRefusesABlockThatBreaksItsLayout) {
    TempDir dir;
    TempDir scratch;
    const zelktest::ChildResult child = zelktest::runChild("AFT,PTH=" + dir.path(), {"die", "20"});
    ASSERT_EQ(child.exitCode, 0) << child.output;
    std::string live;
    for (const std::string& name : zelktest::listFiles(dir.path())) {
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".live") == 0) live = dir.file(name);
    }
    ASSERT_FALSE(live.empty());
    const std::string sound = zelktest::readFile(live);
    const size_t control = zelk::kLiveBlockOffset;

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
        std::string damaged = sound;
        putLe32(damaged, control + c.field, c.value);
        zelktest::writeFile(copy, damaged);

        const zelktest::ToolRun watch = zelktest::runZelktrace({"watch", "--from-start", copy}, scratch);
        EXPECT_EQ(watch.status, 1);
        EXPECT_EQ(watch.out, "");
        EXPECT_TRUE(zelktest::contains(watch.err, "it is damaged: its trace header disagrees with its size"))
            << watch.err;

        const zelktest::ToolRun format = zelktest::runZelktrace({"format", copy}, scratch);
        EXPECT_EQ(format.status, 1);
        EXPECT_TRUE(zelktest::contains(format.err, std::string("is damaged: ") + c.formatReason)) << format.err;
    }
}

}  // namespace
