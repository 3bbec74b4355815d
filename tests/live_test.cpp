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
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "test_support.h"
#include "trace/block.h"
#include "trace/death.h"
#include "trace/live.h"

namespace {

using namespace zelktest;
using zelk::SLiveHeader;

// Members are destroyed in reverse order, so fixture goes before dir and the trace is done with
// before its directory is. Keep the declarations in this order.
class LiveBlock : public ::testing::Test {
protected:
    TempDir dir;
    ProcessTraceFixture fixture;
    STraceHeader* h() { return fixture.header(); }
    std::string liveFile() { return dir.file(liveBaseName()); }
    // Reads the header through the file instead of the mapping, as another process would. Too
    // short a file gives an all-zero header, so a comparison with the magic fails instead of
    // reading past the bytes.
    SLiveHeader liveHeaderOnDisk() {
        SLiveHeader header{};
        const std::string bytes = readFile(liveFile());
        if (bytes.size() >= sizeof header) std::memcpy(&header, bytes.data(), sizeof header);
        return header;
    }
    // Each round makes three records, an entry, a text and an exit, so record(4) adds 12; the
    // counts expected in the tests below are such multiples. The id returned by one entry is
    // handed to the next, starting from 0.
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
    // Read without any flush or end: a shared mapping and its file show the same bytes, so the
    // nine records must be there already.
    const std::string bytes = readFile(liveFile());
    const size_t blockSize = static_cast<size_t>(h()->traceSize) + static_cast<size_t>(h()->bufferSize);
    const SLiveHeader header = liveHeaderOnDisk();
    // The death note's region follows the block, on a page of its own, and
    // ends the file: an empty note, for the fault handlers to fill.
    const size_t noteOffset = (zelk::kLiveBlockOffset + blockSize + 4095) / 4096 * 4096;
    // The sum above rounds the end of the block up to a multiple of 4096: an end at 5000 gives
    // (5000 + 4095) / 4096 = 2 and so 8192, while an end at exactly 8192 stays there.
    EXPECT_EQ(header.noteOffset, noteOffset);
    EXPECT_EQ(header.noteSize, zelk::kDeathNoteSize);
    ASSERT_EQ(bytes.size(), noteOffset + zelk::kDeathNoteSize);
    EXPECT_EQ(std::memcmp(bytes.data() + noteOffset, zelk::kDeathNoteMagic, 8), 0);
    EXPECT_EQ(bytes.find_first_not_of('\0', noteOffset + 8), std::string::npos) << "and nothing noted";
    EXPECT_EQ(std::memcmp(header.magic, zelk::kLiveMagic, 8), 0);
    EXPECT_EQ(header.version, zelk::kLiveVersion);
    EXPECT_EQ(header.blockOffset, zelk::kLiveBlockOffset);
    EXPECT_EQ(header.processId, zelk::platform::processId());
    EXPECT_EQ(header.blockSize, static_cast<int32_t>(blockSize));
    // Still 0 because the three rounds fit into the first buffer; a change of buffer would have
    // moved the generation on.
    EXPECT_EQ(header.generation, 0u);
    EXPECT_EQ(header.state, zelk::kLiveRecording);
    EXPECT_EQ(header.change, zelk::kLiveNoChange);
    EXPECT_EQ(header.processStart, zelk::platform::processStartMark(zelk::platform::processId()));
#ifdef __linux__
    EXPECT_NE(header.processStart, 0u);
#endif
    EXPECT_EQ(header.reserved, 0u);
    // Nothing was written per record, yet the file holds every record.
    EXPECT_EQ(std::memcmp(bytes.data() + zelk::kLiveBlockOffset, h(), blockSize), 0);
    EXPECT_EQ(le32(bytes, zelk::kLiveBlockOffset + 0x11C), 9) << "recordCount";
    const STraceBuffer* buffer = zelk::TraceInternals::traceBuffer(fixture.trace());
    EXPECT_GT(buffer->used, 20);
}

TEST_F(LiveBlock, BufferChangesAndClearsMoveTheGenerationOnByTwo) {
    startBinaryTrace(fixture.trace(), dir.path(), 200);
    SLiveHeader* live = zelk::liveHeaderOf(h());
    ASSERT_NE(live, nullptr);
    record(10);
    // The first buffer begins without a change, so 4 buffers mean 3 changes. Each one takes the
    // generation to odd and back to even, which gives 6.
    const int32_t changes = h()->bufferCount - 1;
    ASSERT_GT(changes, 1);
    EXPECT_EQ(live->generation, 2u * static_cast<uint32_t>(changes));
    EXPECT_EQ(live->change, zelk::kLiveNoChange);

    STraceHeader* before = h();
    traceClearAPI();
    EXPECT_EQ(h(), before) << "a clear keeps the mapping";
    EXPECT_EQ(zelk::liveHeaderOf(h()), live);
    // A clear counts like one more buffer change, so a reader in the middle of a copy finds the
    // generation moved and discards what it has.
    EXPECT_EQ(live->generation, 2u * static_cast<uint32_t>(changes) + 2u);
    record(1);
    EXPECT_EQ(liveHeaderOnDisk().generation, live->generation);
    // The clear set the count back: one round after it makes 3, not 33.
    EXPECT_EQ(le32(readFile(liveFile()), zelk::kLiveBlockOffset + 0x11C), 3);
}

TEST_F(LiveBlock, TheEndWritesTheFilesAndRemovesTheLiveFile) {
    startBinaryTrace(fixture.trace(), dir.path(), 200);
    record(4);
    ASSERT_TRUE(fileExists(liveFile()));
    fixture.trace().endTrace();
    EXPECT_FALSE(fileExists(liveFile()));
    const std::string traceBytes = readFile(traceFileName(dir.path()));
    EXPECT_EQ(le32(traceBytes, 0x0C), 0) << "active";
    EXPECT_EQ(le32(traceBytes, 0x11C), 12) << "recordCount";
    // The count comes from the trace file itself, so each buffer that the file claims, from 0 to
    // count - 1, must have its own file.
    const int32_t buffers = le32(traceBytes, 0x128);
    for (int n = 0; n < buffers; ++n) EXPECT_TRUE(fileExists(bufferFileName(dir.path(), n))) << n;
    EXPECT_TRUE(fileExists(traceFileName(dir.path()).substr(0, traceFileName(dir.path()).size() - 3) + "fmt"));
}

TEST_F(LiveBlock, WithoutBinaryFilesTheBlockIsHeapMemory) {
    fixture.trace().startTrace(dir.path().c_str(), 999, -1, -1, 0, 0, false, false, 0, 0, 1024);
    ASSERT_NE(h(), nullptr);
    EXPECT_EQ(zelk::liveHeaderOf(h()), nullptr);
    EXPECT_TRUE(listFiles(dir.path()).empty());
}

// A file another user left, as the user "nobody" would: false where the
// test cannot give files away.
bool giveToNobody(const std::string& path) {
#ifdef _WIN32
    (void)path;
    return false;
#else
    const passwd* nobody = getpwnam("nobody");
    // The order matters: chown is tried only as root and when the user exists, since getpwnam
    // returns null for an unknown name. On false the callers skip, so no test passes without the
    // foreign owner it is about.
    return geteuid() == 0 && nobody != nullptr && chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
#endif
}

// Where the live file cannot be made, the block is heap memory and the trace
// records and ends as before; whatever stood at the live file's name is left
// as it was.
enum class Obstacle { SymbolicLink, MissingDirectory, ReadOnlyDirectory, AnotherUsersFile, HeldLiveFile };

class LiveBlockFallback : public LiveBlock, public ::testing::WithParamInterface<Obstacle> {};

TEST_P(LiveBlockFallback, TheTraceGoesOnInHeapMemory) {
    std::string traceDir = dir.path();
    const std::string victim = dir.file("victim");
    writeFile(victim, "keep me");
    zelk::platform::FileHandle holder = zelk::platform::kNoFile;
    switch (GetParam()) {
        case Obstacle::SymbolicLink:
#ifdef _WIN32
            GTEST_SKIP() << "symbolic links need a privilege on Windows";
#else
            // Following the link would overwrite victim, whose text is compared after the end.
            ASSERT_EQ(symlink(victim.c_str(), liveFile().c_str()), 0);
#endif
            break;
        case Obstacle::MissingDirectory:
            traceDir = dir.file("missing");
            break;
        case Obstacle::ReadOnlyDirectory:
#ifdef _WIN32
            GTEST_SKIP() << "directory permissions are not modes on Windows";
#else
            traceDir = dir.file("readonly");
            ASSERT_EQ(mkdir(traceDir.c_str(), 0555), 0);
            // A privileged user passes this check despite mode 0555, and then the directory is no
            // obstacle.
            if (access(traceDir.c_str(), W_OK) == 0) GTEST_SKIP() << "privileged: writes anywhere";
#endif
            break;
        case Obstacle::AnotherUsersFile:
            writeFile(liveFile(), "someone else's");
            if (!giveToNobody(liveFile())) GTEST_SKIP() << "needs root to leave a file as 'nobody'";
            break;
        case Obstacle::HeldLiveFile:
            // The lock says that its writer still runs.
            writeFile(liveFile(), "someone else's");
            // Taken through a handle of this test, yet it must block the trace in the same
            // process. The handle stays open until the trace has ended, so the end meets the
            // obstacle too.
            ASSERT_EQ(zelk::platform::tryLockFile(liveFile().c_str(), &holder), zelk::platform::FileLockState::Taken);
            break;
    }
    startBinaryTrace(fixture.trace(), traceDir, 200);
    ASSERT_NE(h(), nullptr);
    EXPECT_EQ(zelk::liveHeaderOf(h()), nullptr);
    record(4);
    EXPECT_EQ(h()->recordCount, 12);
    fixture.trace().endTrace();
    zelk::platform::closeFileHandle(holder);
    EXPECT_EQ(readFile(victim), "keep me");
    // In these two cases a regular file stands at the live name. It must be neither overwritten
    // nor moved, and a '-' in any name would betray a move, since stale files go to stems such as
    // -1. The trace file still gets its 12 records.
    if (GetParam() == Obstacle::AnotherUsersFile || GetParam() == Obstacle::HeldLiveFile) {
        EXPECT_EQ(readFile(liveFile()), "someone else's");
        EXPECT_EQ(le32(readFile(traceFileName(dir.path())), 0x11C), 12);
        for (const std::string& name : listFiles(dir.path()))
            EXPECT_EQ(name.find('-'), std::string::npos) << name << ": nothing is set aside";
    }
}

std::string obstacleName(const ::testing::TestParamInfo<Obstacle>& tested) {
    static const char* const kNames[] = {"SymbolicLink", "MissingDirectory", "ReadOnlyDirectory",
                                         "AnotherUsersFile", "HeldLiveFile"};
    // Indexed by the enumerator's value, so the names must stay in the order of Obstacle, and a
    // new enumerator needs a name at its own position or the index runs past the array.
    return kNames[static_cast<int>(tested.param)];
}

INSTANTIATE_TEST_SUITE_P(Obstacles, LiveBlockFallback,
                         ::testing::Values(Obstacle::SymbolicLink, Obstacle::MissingDirectory,
                                           Obstacle::ReadOnlyDirectory, Obstacle::AnotherUsersFile,
                                           Obstacle::HeldLiveFile),
                         obstacleName);

// ---- A live file whose writer is gone ---------------------------------------------

class StaleLiveFile : public LiveBlock {
protected:
    std::string pidText() { return std::to_string(static_cast<int>(zelk::platform::processId())); }
    std::string named(const std::string& suffix) { return dir.file("kx" + pidText() + suffix); }
    // A live file as a writer that died leaves it: header, and a block whose
    // header says how many buffers it began.
    std::string staleImage(int32_t bufferCount) {
        // Only the fields these tests need are set, at fixed offsets: the process id at 0x10 of
        // the file, the buffer count at 0x128 of the block. The word at 0x180 ends at 0x185,
        // inside the block's 0x200 bytes, and serves to recognise old bytes in a new file.
        std::string bytes(zelk::kLiveBlockOffset + 0x200, '\0');
        std::memcpy(&bytes[0], zelk::kLiveMagic, 8);
        put32(bytes, 0x10, static_cast<int32_t>(zelk::platform::processId()));
        put32(bytes, zelk::kLiveBlockOffset + 0x128, bufferCount);
        bytes.replace(zelk::kLiveBlockOffset + 0x180, 5, "stale");
        return bytes;
    }
    void expectOwnLiveFile() {
        // An ASSERT in a helper returns from the helper alone; the test itself goes on after a
        // failure here.
        ASSERT_NE(zelk::liveHeaderOf(h()), nullptr) << "the new trace is file-backed";
        EXPECT_EQ(le32(readFile(liveFile()), 0x10), static_cast<int32_t>(zelk::platform::processId()));
        EXPECT_EQ(readFile(liveFile()).find("stale"), std::string::npos);
    }
};

TEST_F(StaleLiveFile, IsSetAsideWithItsTraceAndBufferFilesUnderTheFirstFreeStem) {
    // A count of 2 claims the files .0 and .1. File .5 lies past it and may not move along, though
    // it has the same stem.
    const std::string image = staleImage(2);
    writeFile(liveFile(), image);
    writeFile(named(".trc"), "stale trace");
    writeFile(named(".0"), "stale buffer 0");
    writeFile(named(".1"), "stale buffer 1");
    writeFile(named(".5"), "buffer 5: past the stale trace's count");
    writeFile(named("-1.trc"), "what recover left of an earlier one");  // stem 1 is used
    writeFile(named(".log"), "the log goes on");

    startBinaryTrace(fixture.trace(), dir.path(), 200);
    ASSERT_NE(h(), nullptr);
    expectOwnLiveFile();
    // Stem -1 counts as used although only its .trc exists: a stem must be free for the whole set,
    // or files of two traces would mix under it. So everything goes to -2.
    EXPECT_EQ(readFile(named("-2.live")), image);
    EXPECT_EQ(readFile(named("-2.trc")), "stale trace");
    EXPECT_EQ(readFile(named("-2.0")), "stale buffer 0");
    EXPECT_EQ(readFile(named("-2.1")), "stale buffer 1");
    EXPECT_FALSE(fileExists(named("-2.5")));
    EXPECT_EQ(readFile(named("-1.trc")), "what recover left of an earlier one");
    EXPECT_FALSE(fileExists(named("-1.live")));

    record(10);
    fixture.trace().endTrace();
    EXPECT_FALSE(fileExists(liveFile()));
    EXPECT_EQ(le32(readFile(traceFileName(dir.path())), 0x11C), 30) << "the new trace's file is its own";
    EXPECT_EQ(readFile(named("-2.live")), image) << "the new trace never writes the old one's files";
    EXPECT_EQ(readFile(named("-2.0")), "stale buffer 0");
}

TEST_F(StaleLiveFile, AFileThatIsNoLiveFileIsSetAsideAsOne) {
    // Whatever a gone writer left, too short to say anything, is kept whole.
    writeFile(liveFile(), "");
    writeFile(named(".0"), "not the stale trace's: it began no buffer");
    startBinaryTrace(fixture.trace(), dir.path(), 200);
    ASSERT_NE(h(), nullptr);
    expectOwnLiveFile();
    EXPECT_TRUE(fileExists(named("-1.live")));
    EXPECT_EQ(readFile(named("-1.live")), "");
    // An empty file has no header and so no buffer count. It is taken as having begun none, and .0
    // is not moved.
    EXPECT_FALSE(fileExists(named("-1.0")));
}

TEST_F(StaleLiveFile, ATraceWhoseEndCouldNotWriteLeavesItForTheNextTrace) {
    // The end keeps the live file when a write fails; its lock goes with the
    // block, so the next trace of the process sets it aside.
    startBinaryTrace(fixture.trace(), dir.path(), 200);
    ASSERT_NE(zelk::liveHeaderOf(h()), nullptr);
    record(2);
    // Makes opens that go through the hook fail, which leaves the end unable to write its files.
    // The hook is taken away again before the second start, which has files of its own to open.
    zelk::platform::setOpenHook([](const char*, zelk::platform::FileMode) -> FILE* { return nullptr; });
    fixture.trace().endTrace();
    zelk::platform::setOpenHook(nullptr);
    ASSERT_TRUE(fileExists(liveFile()));
    startBinaryTrace(fixture.trace(), dir.path(), 200);
    ASSERT_NE(h(), nullptr);
    expectOwnLiveFile();
    EXPECT_EQ(le32(readFile(named("-1.live")), zelk::kLiveBlockOffset + 0x11C), 6) << "the first trace's records";
}

TEST_F(StaleLiveFile, ALeftTemporaryFileIsRemovedOnceItsLockIsFree) {
    // A death between the making of the live file and its move leaves it
    // under the temporary name, where no reader takes it for a live file.
    const std::string temporary = named(".live-new");
    writeFile(temporary, "half made");
    zelk::platform::FileHandle holder = zelk::platform::kNoFile;
    // The test's handle plays a maker that is still at work. While it is held, the start may not
    // touch the temporary file, so the trace falls back to the heap.
    ASSERT_EQ(zelk::platform::tryLockFile(temporary.c_str(), &holder), zelk::platform::FileLockState::Taken);
    startBinaryTrace(fixture.trace(), dir.path(), 200);
    EXPECT_EQ(zelk::liveHeaderOf(h()), nullptr) << "its maker may still run";
    EXPECT_EQ(readFile(temporary), "half made");
    fixture.trace().endTrace();
    zelk::platform::closeFileHandle(holder);

    startBinaryTrace(fixture.trace(), dir.path(), 200);
    ASSERT_NE(h(), nullptr);
    expectOwnLiveFile();
    EXPECT_FALSE(fileExists(temporary));
    fixture.trace().endTrace();
    for (const std::string& name : listFiles(dir.path()))
        EXPECT_EQ(name.find("live"), std::string::npos) << name;
}

TEST_F(StaleLiveFile, TheWritersLockIsHeldWhileTheTraceRuns) {
    startBinaryTrace(fixture.trace(), dir.path(), 200);
    ASSERT_NE(zelk::liveHeaderOf(h()), nullptr);
    zelk::platform::FileHandle probe = zelk::platform::kNoFile;
    // The probe comes from the same process as the holder, so the lock must work between two
    // handles, not just between two processes.
    EXPECT_EQ(zelk::platform::tryLockFile(liveFile().c_str(), &probe), zelk::platform::FileLockState::Held);
    zelk::platform::closeFileHandle(probe);
    fixture.trace().endTrace();
    EXPECT_FALSE(fileExists(liveFile()));
}

#ifndef _WIN32
TEST_F(StaleLiveFile, AnotherUsersFilesAreNeverMoved) {
    const std::string image = staleImage(1);
    writeFile(liveFile(), image);
    writeFile(named(".trc"), "someone else's trace");
    writeFile(named(".0"), "stale buffer 0");
    // Only the trace file changes owner. The live file and .0 still belong to the user and are
    // moved, so the owner is judged file by file and one foreign file does not hold back the rest.
    if (!giveToNobody(named(".trc"))) GTEST_SKIP() << "needs root to leave a file as 'nobody'";
    startBinaryTrace(fixture.trace(), dir.path(), 200);
    ASSERT_NE(h(), nullptr);
    expectOwnLiveFile();
    EXPECT_EQ(readFile(named("-1.live")), image);
    EXPECT_EQ(readFile(named("-1.0")), "stale buffer 0");
    EXPECT_FALSE(fileExists(named("-1.trc")));
    EXPECT_EQ(readFile(named(".trc")), "someone else's trace");
}

TEST_F(LiveBlock, TheLiveFileIsTheOwnersAloneWhateverTheUmask) {
    // With a umask of 0 nothing is masked out, so the mode 0600 has to be asked for by the code
    // that makes the file. The umask belongs to the whole process and is therefore restored right
    // after the start, before a failed check could leave the test.
    const mode_t previous = umask(0);
    startBinaryTrace(fixture.trace(), dir.path(), 200);
    umask(previous);
    ASSERT_NE(zelk::liveHeaderOf(h()), nullptr);
    struct stat info {};
    ASSERT_EQ(stat(liveFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
}

TEST(LiveBlockLoad, AnExecSetsTheOldImagesTraceAsideAndTracesAnew) {
    // The exec keeps the process id and its start time; only the lock, gone
    // with the old image, tells that no one writes its live file now.
    TempDir dir;
    ChildResult r = runChild("PTH=" + dir.path() + ",AFT,BUF=300", {"exec-live", "20", "30"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("before live=1"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("after live=1"), std::string::npos) << r.output << "the new image is file-backed";
    std::string pid;
    // Finds the new image's trace file, the one without '-', and cuts the id out of its name: two
    // characters in front and four behind go, so kx123.trc with its 9 characters gives substr(2,
    // 3), which is 123.
    for (const std::string& name : listFiles(dir.path()))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".trc" && name.find('-') == std::string::npos)
            pid = name.substr(2, name.size() - 6);
    ASSERT_FALSE(pid.empty());
    const std::string stem = dir.file("kx" + pid);
    EXPECT_FALSE(fileExists(stem + ".live")) << "the new trace ended normally";
    EXPECT_EQ(le32(readFile(stem + ".trc"), 0x0C), 0) << "ended";
    EXPECT_EQ(le32(readFile(stem + ".trc"), 0x11C), 90) << "the new image's records";
    const std::string old = readFile(stem + "-1.live");
    ASSERT_GT(old.size(), zelk::kLiveBlockOffset + 0x200);
    EXPECT_EQ(le32(old, zelk::kLiveBlockOffset + 0x11C), 60) << "the old image's records";
    const int32_t oldBuffers = le32(old, zelk::kLiveBlockOffset + 0x128);
    ASSERT_GT(oldBuffers, 1);
    EXPECT_TRUE(fileExists(stem + "-1.trc"));
    // The last buffer was still the current one at the exec, so its records are in the live file
    // and no file is asked for. With 3 buffers begun, .0 and .1 must exist.
    for (int n = 0; n + 1 < oldBuffers; ++n) EXPECT_TRUE(fileExists(stem + "-1." + std::to_string(n))) << n;
}
#endif

TEST(LiveBlockOwner, OneLiveFilePerProcess) {
    TempDir dir;
    TempDir other;
    ProcessTraceFixture fixture;
    startBinaryTrace(fixture.trace(), dir.path(), 1024);
    ASSERT_NE(zelk::liveHeaderOf(fixture.header()), nullptr);
    // The second trace gets a directory of its own, so a clash of names cannot be the reason that
    // it stays on the heap. The limit is the process.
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
    EXPECT_EQ(le32(readFile(dir.file(files.back())), 0x11C), 60) << files.back();
}

#ifndef _WIN32
TEST(LiveBlockLoad, AForkedChildUnmapsTheParentsBlock) {
    TempDir dir;
    ChildResult r = runChild("PTH=" + dir.path() + ",AFT", {"fork-live"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(field(r.output, "live"), "1");
    // A shared mapping survives a fork, so without the unmapping the child's records could land in
    // the parent's file.
    EXPECT_EQ(field(r.output, "mapped"), "0") << r.output;
    std::vector<std::string> files = listFiles(dir.path());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(le32(readFile(dir.file(files[2])), 0x11C), 9) << "the parent's records only";
}

TEST(LiveBlockDisk, AFullDiskAtStartMeansTheHeapBlock) {
    TempDir dir;
    SmallDisk disk(dir.file("disk"), "size=256k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    // Filled before the child starts, so the space for the live file cannot be reserved; the
    // program must still run its rounds and exit with 0.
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
    // Mode bits do not stop root, but a read-only mount does, so this covers the fallback in runs
    // where the ReadOnlyDirectory case is skipped.
    SmallDisk disk(dir.file("disk"), "ro,size=64k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    ChildResult r = runChild("PTH=" + dir.file("disk") + ",AFT,BUF=4096", {"live", "500"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(field(r.output, "live"), "0");
    EXPECT_TRUE(listFiles(dir.file("disk")).empty());
}

TEST(LiveBlockDisk, ADiskThatFillsAfterTheStartNeverStopsTheProgram) {
    // The live file's blocks were reserved at the start: writing records into
    // the mapping cannot fault however full the disk becomes.
    TempDir dir;
    SmallDisk disk(dir.file("disk"), "size=256k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    // The buffer of 65536 bytes must fit on the 256k disk at the start, or live would be 0 and the
    // test would say nothing about the mapping. A write to a mapped page that the full disk cannot
    // back raises SIGBUS, so the word survived in the output is the proof.
    ChildResult r = runChild("PTH=" + dir.file("disk") + ",AFT,BUF=65536", {"fill", "5000"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(field(r.output, "live"), "1");
    EXPECT_NE(r.output.find("survived"), std::string::npos) << r.output;
}
#endif

}  // namespace
