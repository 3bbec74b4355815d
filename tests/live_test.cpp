// The live file: the trace block in a shared file-backed mapping, its header
// and generation, the cases where the block stays heap memory, the end that
// removes it, fork, and a disk that is or becomes full.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "test_support.h"
#include "trace/block.h"
#include "trace/live.h"

namespace {

using namespace zelktest;
using zelk::SLiveHeader;

// Runs a binary trace into a temporary directory and compares three views of it: the block in
// memory, the live file as ordinary reads see it, and the files left after the end. The tests
// start the trace themselves, call record() for a known number of records, then check the header
// through liveHeaderOf, which gives null when the block is heap memory. The directory is declared
// before the fixture, so it is destroyed after it and still exists while the trace is being torn
// down.
class LiveBlock : public ::testing::Test {
protected:
    TempDir dir;
    ProcessTraceFixture fixture;
    STraceHeader* h() { return fixture.header(); }
    std::string liveFile() { return dir.file(liveBaseName()); }
    // Goes through the file rather than the mapping, so a test sees what another reader would see.
    // A missing or short file leaves the header all zero instead of reading past the bytes; memcpy
    // avoids any alignment demand on the string's data.
    SLiveHeader liveHeaderOnDisk() {
        SLiveHeader header{};
        const std::string bytes = readFile(liveFile());
        if (bytes.size() >= sizeof header) std::memcpy(&header, bytes.data(), sizeof header);
        return header;
    }
    // Each round makes three records (entry, text, exit), so record(3) gives a count of 9 and
    // record(4) gives 12. The id returned by the first entry is handed back in later rounds,
    // starting from 0.
    void record(int rounds) {
        int id = 0;
        for (int i = 0; i < rounds; ++i) {
            id = traceEntryAPI(id, "liveRoutine", 1, 1, "live.cpp", 1);
            traceTextAPI(id, i, "live text", 2);
            traceExitAPI(id, i, 3);
        }
    }
};

TEST_F(LiveBlock, TheBlockIsTheLiveFilesImage) {
    startBinaryTrace(fixture.trace(), dir.path(), 1024);
    ASSERT_NE(h(), nullptr);
    SLiveHeader* live = zelk::liveHeaderOf(h());
    ASSERT_NE(live, nullptr) << "binary files on: the block is file-backed";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h()) % 4096, 0u) << "the block starts on a page";

    record(3);
    const std::string bytes = readFile(liveFile());
    // The block is the trace part followed by one record buffer, so its size is the sum of both;
    // the file adds only the offset at which the block starts.
    const size_t blockSize = static_cast<size_t>(h()->traceSize) + static_cast<size_t>(h()->bufferSize);
    ASSERT_EQ(bytes.size(), zelk::kLiveBlockOffset + blockSize);
    const SLiveHeader header = liveHeaderOnDisk();
    EXPECT_EQ(std::memcmp(header.magic, zelk::kLiveMagic, 8), 0);
    EXPECT_EQ(header.version, zelk::kLiveVersion);
    EXPECT_EQ(header.blockOffset, zelk::kLiveBlockOffset);
    EXPECT_EQ(header.processId, zelk::platform::processId());
    EXPECT_EQ(header.blockSize, static_cast<int32_t>(blockSize));
    // Still 0 because nine short records fit in the 1024-byte buffer: a buffer change would have
    // moved it on.
    EXPECT_EQ(header.generation, 0u);
    EXPECT_EQ(header.state, zelk::kLiveRecording);
    EXPECT_EQ(header.change, zelk::kLiveNoChange);
    EXPECT_EQ(header.processStart, zelk::platform::processStartMark(zelk::platform::processId()));
#ifdef __linux__
    // Only Linux must supply a non-zero start mark; elsewhere the equality above is all that is
    // required.
    EXPECT_NE(header.processStart, 0u);
#endif
    for (uint32_t word : header.reserved) EXPECT_EQ(word, 0u);
    // Nothing was written per record, yet the file holds every record.
    EXPECT_EQ(std::memcmp(bytes.data() + zelk::kLiveBlockOffset, h(), blockSize), 0);
    EXPECT_EQ(le32(bytes, zelk::kLiveBlockOffset + 0x11C), 9) << "recordCount";
    const STraceBuffer* buffer = zelk::TraceInternals::traceBuffer(fixture.trace());
    EXPECT_GT(buffer->used, 20);
}

// The 200-byte buffer is small enough that thirty records go through several buffers.
TEST_F(LiveBlock, BufferChangesAndClearsMoveTheGenerationOnByTwo) {
    startBinaryTrace(fixture.trace(), dir.path(), 200);
    SLiveHeader* live = zelk::liveHeaderOf(h());
    ASSERT_NE(live, nullptr);
    record(10);
    // The first buffer is counted too, so changes are one fewer than buffers: a bufferCount of 4
    // means 3 changes, generation 6, and 8 after the clear. Starting at 0 and moving by two, the
    // value is even whenever no change is under way.
    const int32_t changes = h()->bufferCount - 1;
    ASSERT_GT(changes, 1);
    EXPECT_EQ(live->generation, 2u * static_cast<uint32_t>(changes));
    EXPECT_EQ(live->change, zelk::kLiveNoChange);

    STraceHeader* before = h();
    traceClearAPI();
    EXPECT_EQ(h(), before) << "a clear keeps the mapping";
    EXPECT_EQ(zelk::liveHeaderOf(h()), live);
    EXPECT_EQ(live->generation, 2u * static_cast<uint32_t>(changes) + 2u);
    record(1);
    EXPECT_EQ(liveHeaderOnDisk().generation, live->generation);
    // Three, not 33: the clear reset the count, and one more round followed.
    EXPECT_EQ(le32(readFile(liveFile()), zelk::kLiveBlockOffset + 0x11C), 3);
}

TEST_F(LiveBlock, TheEndWritesTheFilesAndRemovesTheLiveFile) {
    startBinaryTrace(fixture.trace(), dir.path(), 200);
    record(4);
    // Checked before the end, so that its absence afterwards proves removal and not that it was
    // never made.
    ASSERT_TRUE(fileExists(liveFile()));
    fixture.trace().endTrace();
    EXPECT_FALSE(fileExists(liveFile()));
    const std::string traceBytes = readFile(traceFileName(dir.path()));
    EXPECT_EQ(le32(traceBytes, 0x0C), 0) << "active";
    EXPECT_EQ(le32(traceBytes, 0x11C), 12) << "recordCount";
    const int32_t buffers = le32(traceBytes, 0x128);
    for (int n = 0; n < buffers; ++n) EXPECT_TRUE(fileExists(bufferFileName(dir.path(), n))) << n;
    // The dump shares the trace file's name except for the last three characters, which are
    // swapped for "fmt".
    EXPECT_TRUE(fileExists(traceFileName(dir.path()).substr(0, traceFileName(dir.path()).size() - 3) + "fmt"));
}

// The directory is valid and a buffer size is given, so only the two false flags keep the block
// off the disk.
TEST_F(LiveBlock, WithoutBinaryFilesTheBlockIsHeapMemory) {
    fixture.trace().startTrace(dir.path().c_str(), 999, -1, -1, 0, 0, false, false, 0, 0, 1024);
    ASSERT_NE(h(), nullptr);
    EXPECT_EQ(zelk::liveHeaderOf(h()), nullptr);
    EXPECT_TRUE(listFiles(dir.path()).empty());
}

// Where the live file cannot be made, the block is heap memory and the trace
// records and ends as before; whatever stood at the live file's name is left
// as it was.
enum class Obstacle { RegularFile, SymbolicLink, MissingDirectory, ReadOnlyDirectory };

// LiveBlock already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class LiveBlockFallback : public LiveBlock, public ::testing::WithParamInterface<Obstacle> {};

TEST_P(LiveBlockFallback, TheTraceGoesOnInHeapMemory) {
    std::string traceDir = dir.path();
    // Serves as the symbolic link's target: if the start followed the link and wrote through it,
    // this text would change.
    const std::string victim = dir.file("victim");
    writeFile(victim, "keep me");
    switch (GetParam()) {
        case Obstacle::RegularFile:
            writeFile(liveFile(), "someone else's");
            break;
        case Obstacle::SymbolicLink:
#ifdef _WIN32
            GTEST_SKIP() << "symbolic links need a privilege on Windows";
#else
            ASSERT_EQ(symlink(victim.c_str(), liveFile().c_str()), 0);
#endif
            break;
        case Obstacle::MissingDirectory:
            // Never created, so no file can be opened there, yet the records must still be counted
            // in memory.
            traceDir = dir.file("missing");
            break;
        case Obstacle::ReadOnlyDirectory:
#ifdef _WIN32
            GTEST_SKIP() << "directory permissions are not modes on Windows";
#else
            traceDir = dir.file("readonly");
            ASSERT_EQ(mkdir(traceDir.c_str(), 0555), 0);
            // A privileged user ignores the mode bits, so the obstacle would not exist and the
            // live file could be made.
            if (access(traceDir.c_str(), W_OK) == 0) GTEST_SKIP() << "privileged: writes anywhere";
#endif
            break;
    }
    startBinaryTrace(fixture.trace(), traceDir, 200);
    ASSERT_NE(h(), nullptr);
    EXPECT_EQ(zelk::liveHeaderOf(h()), nullptr);
    record(4);
    EXPECT_EQ(h()->recordCount, 12);
    fixture.trace().endTrace();
    EXPECT_EQ(readFile(victim), "keep me");
    // Here the trace directory is dir itself, so the trace file must also have been written beside
    // the untouched file.
    if (GetParam() == Obstacle::RegularFile) {
        EXPECT_EQ(readFile(liveFile()), "someone else's");
        EXPECT_EQ(le32(readFile(traceFileName(dir.path())), 0x11C), 12);
    }
}

std::string obstacleName(const ::testing::TestParamInfo<Obstacle>& tested) {
    // Indexed by the enum's value, so the order must match Obstacle: MissingDirectory is 2 and
    // picks the third name.
    static const char* const kNames[] = {"RegularFile", "SymbolicLink", "MissingDirectory",
                                         "ReadOnlyDirectory"};
    return kNames[static_cast<int>(tested.param)];
}

INSTANTIATE_TEST_SUITE_P(Obstacles, LiveBlockFallback,
                         ::testing::Values(Obstacle::RegularFile, Obstacle::SymbolicLink,
                                           Obstacle::MissingDirectory, Obstacle::ReadOnlyDirectory),
                         obstacleName);

// The second trace uses its own directory, so a clash of file names cannot be what sends it to
// heap memory. Ending it must not release the mapping that the first trace holds.
TEST(LiveBlockOwner, OneLiveFilePerProcess) {
    TempDir dir;
    TempDir other;
    ProcessTraceFixture fixture;
    startBinaryTrace(fixture.trace(), dir.path(), 1024);
    ASSERT_NE(zelk::liveHeaderOf(fixture.header()), nullptr);
    CZelkTrace second;
    startBinaryTrace(second, other.path(), 1024);
    STraceHeader* secondBlock = zelk::TraceInternals::block(second);
    ASSERT_NE(secondBlock, nullptr);
    EXPECT_EQ(zelk::liveHeaderOf(secondBlock), nullptr) << "the second trace is heap memory";
    second.endTrace();
    EXPECT_NE(zelk::liveHeaderOf(fixture.header()), nullptr) << "the first keeps its mapping";
}

TEST(LiveBlockLoad, TheConfiguredTraceIsFileBackedAndLeavesNoLiveFile) {
    TempDir dir;
    ChildResult r = runChild("PTH=" + dir.path() + ",AFT,BUF=300", {"live", "20"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(field(r.output, "live"), "1");
    std::vector<std::string> files = listFiles(dir.path());
    ASSERT_FALSE(files.empty());
    for (const std::string& name : files) EXPECT_EQ(name.find(".live"), std::string::npos) << name;
    // The count is read at the trace file's offset, so this relies on the trace file being listed
    // last.
    EXPECT_EQ(le32(readFile(dir.file(files.back())), 0x11C), 60) << files.back();
}

#ifndef _WIN32
TEST(LiveBlockLoad, AForkedChildUnmapsTheParentsBlock) {
    TempDir dir;
    ChildResult r = runChild("PTH=" + dir.path() + ",AFT", {"fork-live"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(field(r.output, "live"), "1");
    EXPECT_EQ(field(r.output, "mapped"), "0") << r.output;
    std::vector<std::string> files = listFiles(dir.path());
    // An exact number, so any extra file left by the forked process would fail the test; the count
    // of 9 likewise rules out records added by it.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(le32(readFile(dir.file(files[2])), 0x11C), 9) << "the parent's records only";
}

TEST(LiveBlockDisk, AFullDiskAtStartMeansTheHeapBlock) {
    TempDir dir;
    SmallDisk disk(dir.file("disk"), "size=256k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    // Filled before the child starts, so space for the live file cannot be reserved. The child
    // must still exit normally and leave no partly made live file.
    disk.fill();
    ChildResult r = runChild("PTH=" + dir.file("disk") + ",AFT,BUF=4096", {"live", "2000"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(field(r.output, "live"), "0");
    for (const std::string& name : listFiles(dir.file("disk")))
        EXPECT_EQ(name.find(".live"), std::string::npos) << name;
}

TEST(LiveBlockDisk, AReadOnlyDiskMeansTheHeapBlock) {
    // Read-only for every user, the privileged one included.
    TempDir dir;
    SmallDisk disk(dir.file("disk"), "ro,size=64k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    ChildResult r = runChild("PTH=" + dir.file("disk") + ",AFT,BUF=4096", {"live", "500"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(field(r.output, "live"), "0");
    // Nothing can be created on this mount, so success rests on the exit code and the child's own
    // report.
    EXPECT_TRUE(listFiles(dir.file("disk")).empty());
}

TEST(LiveBlockDisk, ADiskThatFillsAfterTheStartNeverStopsTheProgram) {
    // The live file's blocks were reserved at the start: writing records into
    // the mapping cannot fault however full the disk becomes.
    TempDir dir;
    SmallDisk disk(dir.file("disk"), "size=256k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    // The disk is not filled beforehand, and a 64 KB buffer leaves room on 256 KB, so the live
    // file can be made; the "live" field confirms that the mapping was really in use.
    ChildResult r = runChild("PTH=" + dir.file("disk") + ",AFT,BUF=65536", {"fill", "5000"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(field(r.output, "live"), "1");
    // Touching a mapped page that the disk cannot back raises SIGBUS, which by default ends the
    // process, so the child has to report that it got through.
    EXPECT_NE(r.output.find("survived"), std::string::npos) << r.output;
}
#endif

}  // namespace
