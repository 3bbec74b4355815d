// The names of a trace's files: every relation the readers use, in one
// table per relation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "format/file_names.h"

namespace {

// The process id is taken from the last path component only: "a/kx12-3/kx7-10.live" gives 7, not
// the directory's 12, and both slashes separate. The largest id accepted is 4294967295; one more
// no longer fits in 32 bits, so that name is refused rather than wrapped to 0.
TEST(FileNames, LiveFileNamesGiveTheirProcess) {
    struct Case {
        const char* name;
        bool live;
        uint32_t processId;
    } cases[] = {
        {"kx12.live", true, 12},
        {"dir/kx12.live", true, 12},
        {"dir\\kx4294967295.live", true, 4294967295u},
        {"kx12-3.live", true, 12},          // set aside
        {"a/kx12-3/kx7-10.live", true, 7},
        {"kx12.live-new", false, 0},        // being made: never a live file
        {"kx12-snapshot1.live", false, 0},
        {"kx12-.live", false, 0},
        {"kx.live", false, 0},
        {"kx4294967296.live", false, 0},    // no process id
        {"kx12.trc", false, 0},
        {"KX12.live", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The id is compared only for accepted names, so the 0 in the refused rows is a filler and
        // the test sets no rule for the output after a refusal.
        uint32_t processId = 0;
        EXPECT_EQ(zelk::liveFileNameProcess(c.name, &processId), c.live);
        if (c.live) {
            EXPECT_EQ(processId, c.processId);
        }
    }
}

// Narrower than liveFileNameProcess: a set-aside name such as "kx12-1.live" still yields a process
// there, but must be refused here.
TEST(FileNames, OnlyAProcesssOwnLiveFileIsOneToWatch) {
    EXPECT_TRUE(zelk::isOwnLiveFileName("kx12.live"));
    EXPECT_FALSE(zelk::isOwnLiveFileName("kx12-1.live"));
    EXPECT_FALSE(zelk::isOwnLiveFileName("kx12.live-new"));
    EXPECT_FALSE(zelk::isOwnLiveFileName("kx.live"));
}

// The two ways to a live name differ on a foreign suffix: liveFileOfTraceFile adds ".live" even to
// "d.x/kx12", where the only dot is the directory's, while liveFileBeside answers an empty string
// for "d/kx12.dat".
TEST(FileNames, EachFileOfATraceFromAnother) {
    struct Case {
        // Held as a std::string so that EXPECT_EQ below compares text; two char pointers would be
        // compared by address.
        std::string got;
        const char* expected;
    } cases[] = {
        {zelk::bufferFileName("d/kx12.trc", 7), "d/kx12.7"},
        {zelk::bufferFileName("ab", 3), "3"},  // shorter than the replaced suffix
        {zelk::liveBufferFileName("d/kx12.live", 7), "d/kx12.7"},
        {zelk::liveBufferFileName("d/kx12-2.live", 0), "d/kx12-2.0"},
        {zelk::liveFileOfTraceFile("d/kx12.trc"), "d/kx12.live"},
        {zelk::liveFileOfTraceFile("d.x/kx12"), "d.x/kx12.live"},
        {zelk::liveFileBeside("d/kx12.trc"), "d/kx12.live"},
        {zelk::liveFileBeside("d/kx12.dat"), ""},
        {zelk::withSuffix("d/kx12.live", ".live", ".trc"), "d/kx12.trc"},
        {zelk::liveBaseStem("d/kx12.live"), "d/kx12"},
        {zelk::liveBaseStem("d/kx12-3.live"), "d/kx12"},
        {zelk::liveBaseStem("d-1/other.live"), "d-1/other"},  // no live name: the dash is the directory's
        {zelk::setAsideStem("d/kx12", 2), "d/kx12-2"},
        {zelk::snapshotStem("d/kx12", 1), "d/kx12-snapshot1"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The names the trace makes are the ones the readers take apart.
TEST(FileNames, TheTracesOwnNamesAreTheReadersRelations) {
    // The returned length equals strlen only when nothing was cut, so this check also proves that
    // the name fitted into the 64 bytes.
    const auto processName = [](uint32_t pid, const char* extension) {
        char name[64];
        const int length = zelk::formatProcessFileName(name, sizeof name, "d", '/', pid, extension);
        EXPECT_EQ(length, static_cast<int>(std::strlen(name)));
        return std::string(name);
    };
    const auto setAsideName = [](uint32_t pid, uint32_t n, const char* extension) {
        char name[64];
        const int length = zelk::formatSetAsideFileName(name, sizeof name, "d", '\\', pid, n, extension);
        EXPECT_EQ(length, static_cast<int>(std::strlen(name)));
        return std::string(name);
    };
    const std::string live = processName(12, "live");
    EXPECT_EQ(live, "d/kx12.live");
    uint32_t pid = 0;
    EXPECT_TRUE(zelk::liveFileNameProcess(live.c_str(), &pid));
    EXPECT_EQ(pid, 12u);
    EXPECT_EQ(processName(12, "trc"), zelk::withSuffix(live, ".live", ".trc"));
    EXPECT_EQ(processName(12, "7"), zelk::liveBufferFileName(live, 7));
    EXPECT_EQ(processName(12, "7"), zelk::bufferFileName(processName(12, "trc"), 7));
    // The extension used while a live file is being made must keep readers from taking the
    // unfinished file for a live one.
    EXPECT_FALSE(zelk::liveFileNameProcess(processName(12, zelk::kLiveTemporaryExtension).c_str(), nullptr));

    const std::string aside = setAsideName(12, 3, "live");
    EXPECT_EQ(aside, "d\\kx12-3.live");
    EXPECT_EQ(aside, zelk::setAsideStem("d\\kx12", 3) + ".live");
    EXPECT_EQ(zelk::liveBaseStem(aside), "d\\kx12");
    EXPECT_TRUE(zelk::liveFileNameProcess(aside.c_str(), &pid));
    EXPECT_EQ(setAsideName(12, 4000000000u, "5"), "d\\kx12-4000000000.5");  // the stem as "%u" prints it
    // Read as a signed 32-bit number, 4000000000 is 4000000000 - 4294967296 = -294967296, hence
    // the dash right after "kx".
    EXPECT_EQ(processName(4000000000u, "trc"), "d/kx-294967296.trc");    // the id as "%d" prints it

    // Cut to fit, the length still the whole name's.
    char cut[6];
    // "d/kx12.live" has 11 characters; six bytes hold five of them and the terminating null, so a
    // result not below the buffer size means the name was cut.
    EXPECT_EQ(zelk::formatProcessFileName(cut, sizeof cut, "d", '/', 12, "live"), 11);
    EXPECT_STREQ(cut, "d/kx1");
    // A null buffer of size 0 serves to measure: "dir/kx1.trc" is 11 characters long and nothing
    // is written.
    EXPECT_EQ(zelk::formatProcessFileName(nullptr, 0, "dir", '/', 1, "trc"), 11);
    char prefix[16];
    EXPECT_EQ(zelk::formatProcessPrefix(prefix, sizeof prefix, 12), 4);
    EXPECT_STREQ(prefix, "kx12");
}

}  // namespace
