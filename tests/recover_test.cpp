// zelktrace recover, and the tools reading a live file: traced programs that
// die in the ways programs die, threads recording at the death, deaths in
// the middle of a buffer change, a record or a clear, damaged live files,
// and a live file whose process still runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "format/live_image.h"
#include "test_support.h"
#include "trace/block.h"
#include "trace/live.h"

namespace {

using namespace zelktest;
using zelk::SLiveHeader;

std::vector<std::string> withExtension(const std::string& dir, const std::string& extension) {
    std::vector<std::string> found;
    for (const std::string& name : listFiles(dir)) {
        if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
            found.push_back(dir + sep() + name);
    }
    return found;
}

// A dump with what differs between two processes made equal: the process
// and thread ids.
std::string comparable(const std::string& dump) {
    static const std::regex ids("(PID     = |TID:)[0-9]+");
    return std::regex_replace(dump, ids, "$1#");
}

// A recovered dump ends with the notice of how the process died (a Text
// record of routine id 0 after the last record): the dump without it, as a
// normal end writes it; `notice` gets its text ("" when there is none).
std::string withoutDeathNotice(const std::string& dump, std::string* notice = nullptr) {
    static const std::regex last("(\\r?\\n)\\r?\\n[0-9]+ Text \\(null\\):\\(null\\) "
                                 "\\[\\(null\\) @ 0 ID:0\\][^\\r\\n]*\\r?\\n"
                                 "((died of |no fault was noted: |a fault was noted, but )[^\\r\\n]*)\\r?\\n"
                                 "(\\r?\\n\\*\\*\\* END OF TRACE FORMAT DUMP\\r?\\n)");
    std::smatch found;
    if (notice != nullptr) notice->clear();
    if (!std::regex_search(dump, found, last)) return dump;
    if (notice != nullptr) *notice = found[2];
    std::string without = dump.substr(0, static_cast<size_t>(found.position(0))) + found[1].str() + found[4].str() +
                          dump.substr(static_cast<size_t>(found.position(0) + found.length(0)));
    static const std::regex records("Records = ([0-9]+)");
    std::smatch count;
    if (std::regex_search(without, count, records))
        without.replace(static_cast<size_t>(count.position(1)), static_cast<size_t>(count.length(1)),
                        std::to_string(std::stol(count[1]) - 1));
    return without;
}

// Stands in for the writer of a live file, or for another run of recover:
// holds the file's lock while it lives. (Where the writer itself holds it
// already, that is the same.)
class LockHolder {
public:
    explicit LockHolder(const std::string& path) { zelk::platform::tryLockFile(path.c_str(), &handle_); }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    void release() {
        if (handle_ != zelk::platform::kNoFile) zelk::platform::closeFileHandle(handle_);
        handle_ = zelk::platform::kNoFile;
    }

private:
    zelk::platform::FileHandle handle_ = zelk::platform::kNoFile;
};

std::string processStem(const std::string& dir) {
    return dir + sep() + "kx" + std::to_string(static_cast<int>(zelk::platform::processId()));
}

// The same records, made by a twin process that ends its trace normally.
std::string twinDump(int rounds, const std::string& settings) {
    TempDir twin;
    ChildResult r = runChild("PTH=" + twin.path() + ",AFT," + settings, {"twin", std::to_string(rounds)});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> dumps = withExtension(twin.path(), ".fmt");
    return dumps.size() == 1 ? readFile(dumps[0]) : "<no twin dump>";
}

// ---- Deaths --------------------------------------------------------------------

struct DeathCase {
    const char* name;
    const char* how;
    int exitCode;  // as the parent sees it: 128 + the signal on POSIX
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

class Death : public ::testing::TestWithParam<DeathCase> {};

TEST_P(Death, RecoverGivesTheDumpOfANormalEnd) {
    const DeathCase& c = GetParam();
    TempDir dir;
    TempDir scratch;
    const std::string settings = "BUF=300";  // several buffer changes, a part-filled last buffer
    ChildResult died = runChild("PTH=" + dir.path() + ",AFT," + settings, {"crash", "20", c.how});
    ASSERT_EQ(died.exitCode, c.exitCode) << "the process died as it should";
    ASSERT_EQ(withExtension(dir.path(), ".live").size(), 1u) << "the death left the live file";
    EXPECT_TRUE(withExtension(dir.path(), ".fmt").empty()) << "no end ran";

    const ToolRun run = runZelktrace({"recover", dir.path()}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(withExtension(dir.path(), ".live").empty()) << "the live file is removed";
    const std::vector<std::string> dumps = withExtension(dir.path(), ".fmt");
    ASSERT_EQ(dumps.size(), 1u);
    std::string notice;
    EXPECT_EQ(comparable(withoutDeathNotice(readFile(dumps[0]), &notice)), comparable(twinDump(20, settings)));
    EXPECT_FALSE(notice.empty()) << "the dump ends with how the process died";
    EXPECT_TRUE(contains(run.out, ": 60 records in ")) << run.out;
    const std::string traceBytes = readFile(withExtension(dir.path(), ".trc")[0]);
    EXPECT_EQ(le32(traceBytes, 0x0C), 0) << "not active, as after an end";
    EXPECT_EQ(le32(traceBytes, 0x11C), 61) << "the records and the notice";
}

INSTANTIATE_TEST_SUITE_P(Ways, Death,
                         ::testing::Values(
#ifdef _WIN32
                             DeathCase{"access_violation", "segv", static_cast<int>(0xC0000005u)},
                             DeathCase{"abort", "abort", 3},
                             DeathCase{"terminate_process", "terminate", 9},
#else
                             DeathCase{"segv", "segv", 128 + 11},
                             DeathCase{"abort", "abort", 128 + 6},
                             DeathCase{"kill9_from_outside", "kill9", 128 + 9},
#endif
                             DeathCase{"exit_without_end", "exit", 3}),
                         CaseName());

// ---- Whether recover writes the dump ---------------------------------------------
// A trace made with NFM ends without a dump, and so is it recovered; --no-dump
// skips the dump of any trace. The binary files are written either way.

struct DumpCase {
    const char* name;
    const char* settings;    // beside PTH and AFT
    bool noDumpOption;       // recover --no-dump
    const char* reportNote;  // in the one-line report; null: the dump is written
};

void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

class RecoverDump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(RecoverDump, IsWrittenUnlessNFMOrNoDumpSaySo) {
    const DumpCase& c = GetParam();
    TempDir dir;
    TempDir scratch;
    const std::string settings = std::string("BUF=300") + c.settings;
#ifdef _WIN32
    const char* how = "terminate";
#else
    const char* how = "kill9";
#endif
    ASSERT_NE(runChild("PTH=" + dir.path() + ",AFT," + settings, {"crash", "20", how}).exitCode, 0);
    ASSERT_EQ(withExtension(dir.path(), ".live").size(), 1u) << "the death left the live file";

    std::vector<std::string> args = {"recover"};
    if (c.noDumpOption) args.push_back("--no-dump");
    args.push_back(dir.path());
    const ToolRun run = runZelktrace(args, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(withExtension(dir.path(), ".live").empty()) << "the live file is removed";
    EXPECT_TRUE(contains(run.out, ": 60 records in ")) << run.out;
    const std::vector<std::string> traces = withExtension(dir.path(), ".trc");
    ASSERT_EQ(traces.size(), 1u);
    // The binary files are whole either way: they give the dump of a normal end.
    const std::string twin = comparable(twinDump(20, "BUF=300"));
    const ToolRun format = runZelktrace({"format", traces[0]}, scratch);
    EXPECT_EQ(format.status, 0) << format.err;
    EXPECT_EQ(comparable(withoutDeathNotice(format.out)), twin);
    const std::vector<std::string> dumps = withExtension(dir.path(), ".fmt");
    if (c.reportNote == nullptr) {
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_EQ(comparable(withoutDeathNotice(readFile(dumps[0]))), twin);
        EXPECT_FALSE(contains(run.out, "no dump")) << run.out;
    } else {
        EXPECT_TRUE(dumps.empty()) << "no dump";
        EXPECT_TRUE(contains(run.out, std::string("; no dump is written (") + c.reportNote + ")")) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Choices, RecoverDump,
                         ::testing::Values(DumpCase{"plain", "", false, nullptr},
                                           DumpCase{"made_with_nfm", ",NFM", false, "the trace was made with NFM"},
                                           DumpCase{"no_dump_option", "", true, "--no-dump"},
                                           DumpCase{"both", ",NFM", true, "the trace was made with NFM"}),
                         CaseName());

TEST(DeathWithThreads, NoRecordIsTornOrDuplicated) {
    TempDir dir;
    TempDir scratch;
    ChildResult died = runChild("PTH=" + dir.path() + ",AFT,BUF=4096", {"crash-threads", "4", "abort"});
    ASSERT_NE(died.exitCode, 0);
    const ToolRun run = runZelktrace({"recover", dir.path()}, scratch);
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    const std::vector<std::string> dumps = withExtension(dir.path(), ".fmt");
    ASSERT_EQ(dumps.size(), 1u);
    // Each thread's texts count 0, 1, 2, ... with no gap and no repeat,
    // whatever buffer each record landed in.
    const std::string dump = readFile(dumps[0]);
    static const std::regex text("\n([0-9]+):([0-9]+)\r?\n");
    std::map<int, std::vector<int>> seen;
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), text); it != std::sregex_iterator(); ++it)
        seen[std::stoi((*it)[1])].push_back(std::stoi((*it)[2]));
    ASSERT_EQ(seen.size(), 4u) << dump.substr(0, 2000);
    for (const auto& [thread, numbers] : seen) {
        ASSERT_GE(numbers.size(), 300u) << "thread " << thread;
        for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<int>(i)) << "thread " << thread;
    }
}

// ---- The tools read the live file ----------------------------------------------

TEST(ToolsReadTheLiveFile, ACrashedTraceIsShownWithItsLastRecords) {
    TempDir dir;
    TempDir scratch;
    const std::string settings = "BUF=300";
    ChildResult died = runChild("PTH=" + dir.path() + ",AFT," + settings, {"crash", "20", "exit"});
    ASSERT_EQ(died.exitCode, 3);
    const std::string live = withExtension(dir.path(), ".live").at(0);
    const std::string trace = live.substr(0, live.size() - 4) + "trc";
    for (const std::string& given : {trace, live}) {
        const ToolRun format = runZelktrace({"format", given}, scratch);
        EXPECT_EQ(format.status, 3) << "the trace did not end";
        EXPECT_EQ(comparable(format.out), comparable(twinDump(20, settings)));
        EXPECT_TRUE(contains(format.err, "did not end")) << format.err;
        EXPECT_TRUE(contains(format.err, live)) << format.err;
    }
    const ToolRun summary = runZelktrace({"summary", trace}, scratch);
    EXPECT_EQ(summary.status, 3);
    EXPECT_TRUE(contains(summary.out, "crashRoutine")) << summary.out;
    EXPECT_TRUE(contains(summary.err, "did not end")) << summary.err;
    const ToolRun exported = runZelktrace({"export", trace}, scratch);
    EXPECT_EQ(exported.status, 3);
    EXPECT_TRUE(contains(exported.err, "did not end")) << exported.err;
    EXPECT_TRUE(fileExists(live)) << "reading changes nothing";
}

// ---- A process that still runs -------------------------------------------------

TEST(RecoverRunning, ALiveProcessIsRefusedUnlessForced) {
    TempDir dir;
    TempDir scratch;
    ProcessTraceFixture fixture;
    startBinaryTrace(fixture.trace(), dir.path(), 300);
    int id = 0;
    for (int i = 0; i < 5; ++i) id = traceEntryAPI(id, "running", 1, 1, "r.cpp", 1);
    const std::string live = dir.file(liveBaseName());
    LockHolder writer(live);
    const std::string before = readFile(live);

    const ToolRun refused = runZelktrace({"recover", live}, scratch);
    EXPECT_EQ(refused.status, 4);
    EXPECT_TRUE(contains(refused.err, "still running")) << refused.err;
    EXPECT_EQ(readFile(live), before) << "left as it is";
    EXPECT_FALSE(fileExists(traceFileName(dir.path())));

    const ToolRun forced = runZelktrace({"recover", "--force", dir.path()}, scratch);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(contains(forced.out, "snapshot")) << forced.out;
    EXPECT_TRUE(fileExists(live)) << "a snapshot keeps the live file";
    EXPECT_FALSE(fileExists(traceFileName(dir.path()))) << "nor does it write the trace's own files";
    EXPECT_EQ(le32(readFile(processStem(dir.path()) + "-snapshot1.trc"), 0x11C), 5);
}

// A snapshot of a trace that goes on changing buffers: the trace's own files
// are never written, and the snapshot reads on its own, every record there.
TEST(RecoverRunning, ASnapshotNeverWritesTheRunningTracesFiles) {
    TempDir dir;
    TempDir scratch;
    ProcessTraceFixture fixture;
    startBinaryTrace(fixture.trace(), dir.path(), 1024);
    int id = 0;
    const auto record = [&](int count) {
        for (int i = 0; i < count; ++i) {
            id = traceEntryAPI(id, "snapped", 1, 1, "s.cpp", 1);
            traceTextAPI(id, i, "snapped text", 2);
            traceExitAPI(id, i, 3);
        }
    };
    LockHolder writer(dir.file(liveBaseName()));
    for (int snapshot = 1; snapshot <= 3; ++snapshot) {
        record(20);
        std::map<std::string, std::string> own;
        for (const std::string& name : listFiles(dir.path())) {
            if (name.find("snapshot") == std::string::npos) own[name] = readFile(dir.file(name));
        }
        const ToolRun forced = runZelktrace({"recover", "--force", dir.path()}, scratch);
        ASSERT_EQ(forced.status, 0) << forced.err << forced.out;
        const std::string stem = processStem(dir.path()) + "-snapshot" + std::to_string(snapshot);
        EXPECT_TRUE(contains(forced.out, "'" + stem.substr(dir.path().size() + 1) + ".trc'")) << forced.out;
        for (const auto& [name, bytes] : own) EXPECT_EQ(readFile(dir.file(name)), bytes) << name << " was written";
        const ToolRun format = runZelktrace({"format", stem + ".trc"}, scratch);
        EXPECT_EQ(format.status, 0) << format.err;
        EXPECT_EQ(countOf(format.out, "snapped text"), static_cast<size_t>(20 * snapshot));
        EXPECT_EQ(format.out, readFile(stem + ".fmt")) << "the snapshot's dump";
    }
    writer.release();
    fixture.trace().endTrace();
    const std::string dump = readFile(processStem(dir.path()) + ".fmt");
    EXPECT_EQ(countOf(dump, "snapped text"), 60u) << "the trace's own end has every record";
}

TEST(RecoverRunning, AnIdTakenByAnotherProcessSinceIsNotARunningTrace) {
    // The live file of a process that died, whose id a later process (this
    // one) was given: its start mark differs, so the trace is recovered.
    TempDir dir;
    TempDir scratch;
    ProcessTraceFixture fixture;
    startBinaryTrace(fixture.trace(), dir.path(), 300);
    if (zelk::platform::processStartMark(zelk::platform::processId()) == 0)
        GTEST_SKIP() << "no start mark on this platform";
    int id = 0;
    for (int i = 0; i < 5; ++i) id = traceEntryAPI(id, "earlier", 1, 1, "e.cpp", 1);
    std::string image = readFile(dir.file(liveBaseName()));
    SLiveHeader h;
    std::memcpy(&h, image.data(), sizeof h);
    h.processStart += 1;
    std::memcpy(&image[0], &h, sizeof h);
    const std::string live = scratch.file(liveBaseName());
    writeFile(live, image);

    const ToolRun run = runZelktrace({"recover", live}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fileExists(live));
    EXPECT_EQ(le32(readFile(traceFileName(scratch.path())), 0x11C), 6) << "the records and the notice of the death";
}

TEST(RecoverPaths, NothingToRecover) {
    TempDir dir;
    TempDir scratch;
    const ToolRun empty = runZelktrace({"recover", dir.path()}, scratch);
    EXPECT_EQ(empty.status, 0);
    EXPECT_TRUE(contains(empty.out, "nothing to recover")) << empty.out;
    const ToolRun usage = runZelktrace({"recover", "a", "b"}, scratch);
    EXPECT_EQ(usage.status, 2);
    const ToolRun missing = runZelktrace({"recover", dir.file("kx5.live")}, scratch);
    EXPECT_EQ(missing.status, 1) << "a live file that was never there is not one another run recovered";
    EXPECT_TRUE(contains(missing.err, "cannot read")) << missing.err;
    const ToolRun help = runZelktrace({"recover", "--help"}, scratch);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "Usage: zelktrace recover [--force] [--no-dump] [PATH]")) << help.out;
}

// ---- Deaths at every step of a buffer change -----------------------------------
// A trace made in this process is copied as a death would leave it at some
// step; the same trace then ends normally in its own directory. Recovering
// the copy must give the dump of that end.

class DeathInTheMiddle : public ::testing::Test {
protected:
    TempDir ended;     // the normal end
    TempDir crashed;   // the copy recover finishes
    TempDir scratch;
    ProcessTraceFixture fixture;
    std::string image;  // the live file at the moment of "death"
    int32_t sequence = 0;  // the number of the buffer in the image

    void SetUp() override {
        // Two buffers of 1024 bytes: one full, one with room to spare.
        startBinaryTrace(fixture.trace(), ended.path(), 1024);
        int id = 0;
        for (int i = 0; i < 10; ++i) {
            id = traceEntryAPI(id, "middle", 1, 1, "m.cpp", 1);
            traceTextAPI(id, i, "middle text", 2);
            traceExitAPI(id, i, 3);
        }
        image = readFile(ended.file(liveBaseName()));
        sequence = fixture.header()->bufferCount - 1;
        ASSERT_GE(sequence, 1) << "a buffer change happened";
        // The files on disk at that moment: every buffer before the current one.
        for (int n = 0; n < sequence; ++n)
            writeFile(bufferFileName(crashed.path(), n), readFile(bufferFileName(ended.path(), n)));
        fixture.trace().endTrace();
    }

    SLiveHeader header() const {
        SLiveHeader h;
        std::memcpy(&h, image.data(), sizeof h);
        return h;
    }
    void setHeader(const SLiveHeader& h) { std::memcpy(&image[0], &h, sizeof h); }
    size_t bufferOffset() const { return zelk::kLiveBlockOffset + static_cast<size_t>(le32(image, zelk::kLiveBlockOffset + 8)); }
    void setBuffer32(size_t field, int32_t value) { std::memcpy(&image[bufferOffset() + field], &value, 4); }

    std::string dumpOf(const TempDir& dir) {
        const std::vector<std::string> dumps = withExtension(dir.path(), ".fmt");
        return dumps.size() == 1 ? withoutDeathNotice(readFile(dumps[0])) : "<no dump>";
    }
    ToolRun recover() {
        writeFile(crashed.file(liveBaseName()), image);
        return runZelktrace({"recover", "--force", crashed.file(liveBaseName())}, scratch);
    }
};

TEST_F(DeathInTheMiddle, BetweenRecords) {
    ASSERT_EQ(recover().status, 0);
    EXPECT_EQ(dumpOf(crashed), dumpOf(ended));
}

TEST_F(DeathInTheMiddle, DuringARecordCopy) {
    // The next record's bytes copied whole and the buffer's count raised,
    // but `used` not stored yet: the record is not counted. (The copy of the
    // first record is a record that would pass every other check.)
    const int32_t used = le32(image, bufferOffset() + 16);
    const int32_t count = le32(image, bufferOffset() + 12);
    const int32_t firstSize = le32(image, bufferOffset() + 20 + 4);
    ASSERT_LE(used + firstSize, le32(image, bufferOffset() + 4)) << "room for the copy";
    image.replace(bufferOffset() + static_cast<size_t>(used), static_cast<size_t>(firstSize),
                  image.substr(bufferOffset() + 20, static_cast<size_t>(firstSize)));
    setBuffer32(12, count + 1);
    ASSERT_EQ(recover().status, 0);
    EXPECT_EQ(dumpOf(crashed), dumpOf(ended));
}

TEST_F(DeathInTheMiddle, WhileTheBufferFileIsHalfWritten) {
    SLiveHeader h = header();
    h.generation |= 1u;
    h.change = zelk::kLiveWritingFiles;
    h.changeSequence = sequence;
    setHeader(h);
    const std::string whole = readFile(bufferFileName(ended.path(), sequence));
    writeFile(bufferFileName(crashed.path(), sequence), whole.substr(0, whole.size() / 3));
    ASSERT_EQ(recover().status, 0);
    // The whole one is kept: its records; what lies past them is not read.
    const std::string kept = readFile(bufferFileName(crashed.path(), sequence));
    const size_t used = static_cast<size_t>(le32(whole, 16));
    ASSERT_EQ(kept.size(), whole.size());
    // Its records, then the notice of the death after them, then zeros.
    EXPECT_EQ(kept.substr(20, used - 20), whole.substr(20, used - 20));
    const size_t keptUsed = static_cast<size_t>(le32(kept, 16));
    EXPECT_EQ(le32(kept, 12), le32(whole, 12) + 1);
    EXPECT_EQ(le32(kept, static_cast<int>(used)), 8) << "a Text record";
    EXPECT_EQ(kept.substr(keptUsed), std::string(whole.size() - keptUsed, '\0'));
    EXPECT_EQ(dumpOf(crashed), dumpOf(ended));
}

TEST_F(DeathInTheMiddle, WhileTheNextBufferIsBegun) {
    // The buffer's file is whole on disk; the block's buffer header is half
    // reset for the next one.
    SLiveHeader h = header();
    h.generation |= 1u;
    h.change = zelk::kLiveBeginningBuffer;
    h.changeSequence = sequence;
    setHeader(h);
    setBuffer32(0, sequence + 1);
    setBuffer32(8, 9999);
    writeFile(bufferFileName(crashed.path(), sequence), readFile(bufferFileName(ended.path(), sequence)));
    const ToolRun run = recover();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(dumpOf(crashed), dumpOf(ended));
    const std::string traceBytes = readFile(traceFileName(crashed.path()));
    EXPECT_EQ(le32(traceBytes, 0x128), sequence + 2) << "the next buffer was begun";
    EXPECT_EQ(le32(readFile(bufferFileName(crashed.path(), sequence + 1)), 12), 1) << "and holds only the notice";
}

TEST_F(DeathInTheMiddle, DuringAClear) {
    SLiveHeader h = header();
    h.generation |= 1u;
    h.change = zelk::kLiveClearing;
    setHeader(h);
    ASSERT_EQ(recover().status, 0);
    const std::string traceBytes = readFile(traceFileName(crashed.path()));
    EXPECT_EQ(le32(traceBytes, 0x11C), 1) << "the clear is completed: no records but the notice of the death";
    EXPECT_EQ(le32(traceBytes, 0x128), 1);
    EXPECT_TRUE(contains(dumpOf(crashed), "Records = 0")) << "as the end of a trace without records, and the notice";
}

TEST_F(DeathInTheMiddle, DuringAClearWhoseTraceFileCountsMore) {
    // The trace file of the last buffer change still counts the records the
    // clear was dropping: it is the trace's own all the same.
    SLiveHeader h = header();
    h.generation |= 1u;
    h.change = zelk::kLiveClearing;
    setHeader(h);
    put32(image, zelk::kLiveBlockOffset + 0x11C, 0);
    put32(image, zelk::kLiveBlockOffset + 0x128, 0);
    std::string before = readFile(traceFileName(ended.path()));
    put32(before, 0x0C, 1);
    writeFile(traceFileName(crashed.path()), before);
    const ToolRun run = recover();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(le32(readFile(traceFileName(crashed.path())), 0x11C), 1)
        << "the clear is completed in place, the notice after it";
    EXPECT_EQ(withExtension(crashed.path(), ".trc").size(), 1u) << "nothing set aside";
}

// ---- Damaged live files ---------------------------------------------------------

struct DamageCase {
    const char* name;
    size_t offset;  // in the live file; SIZE_MAX: cut the file to `value` bytes
    int32_t value;
    zelk::LiveImageStatus status;
    int32_t recordsKept;  // in the image's buffer, when usable
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedLiveFile : public ::testing::TestWithParam<DamageCase> {
protected:
    static std::string liveImage(int32_t* records) {
        TempDir dir;
        ProcessTraceFixture fixture;
        startBinaryTrace(fixture.trace(), dir.path(), 4096);
        int id = 0;
        for (int i = 0; i < 5; ++i) id = traceEntryAPI(id, "damaged", 1, 1, "d.cpp", 1);
        *records = fixture.header()->recordCount;
        std::string image = readFile(dir.file(liveBaseName()));
        fixture.trace().endTrace();
        return image;
    }
};

constexpr size_t kCut = SIZE_MAX;
constexpr size_t kBlock = zelk::kLiveBlockOffset;

TEST_P(DamagedLiveFile, IsReadUnderTheDamageRules) {
    const DamageCase& c = GetParam();
    int32_t records = 0;
    std::string image = liveImage(&records);
    ASSERT_EQ(records, 5);
    const size_t buffer = kBlock + static_cast<size_t>(le32(image, kBlock + 8));
    size_t offset = c.offset;
    if (offset != kCut && offset >= 0x10000) offset = buffer + (offset - 0x10000);  // buffer-relative
    if (offset == kCut) {
        image.resize(static_cast<size_t>(c.value));
    } else {
        std::memcpy(&image[offset], &c.value, 4);
    }
    zelk::LiveImage read;
    const bool usable = read.readBytes(reinterpret_cast<const unsigned char*>(image.data()), image.size());
    EXPECT_EQ(read.status(), c.status) << read.reason();
    EXPECT_EQ(usable, c.status == zelk::LiveImageStatus::Usable);
    if (usable) {
        EXPECT_EQ(read.bufferRecords(), c.recordsKept);
        EXPECT_EQ(read.control()->recordCount, c.recordsKept);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedLiveFile,
    ::testing::Values(
        DamageCase{"whole", 0x40, 0, zelk::LiveImageStatus::Usable, 5},
        DamageCase{"empty_file", kCut, 0, zelk::LiveImageStatus::NotLive, 0},
        DamageCase{"header_only", kCut, 64, zelk::LiveImageStatus::Truncated, 0},
        DamageCase{"cut_in_the_buffer", kCut, 4096 + 49152 + 32768 + 308 + 100, zelk::LiveImageStatus::Truncated, 0},
        DamageCase{"wrong_magic", 0, 0x58585858, zelk::LiveImageStatus::NotLive, 0},
        DamageCase{"wrong_version", 8, 2, zelk::LiveImageStatus::NotLive, 0},
        DamageCase{"block_offset_moved", 12, 8192, zelk::LiveImageStatus::NotLive, 0},
        DamageCase{"block_size_negative", 0x14, -5, zelk::LiveImageStatus::NotLive, 0},
        DamageCase{"block_size_too_large", 0x14, 0x7FFFFFF0, zelk::LiveImageStatus::Truncated, 0},
        DamageCase{"trace_size_huge", kBlock + 8, 0x7FFFFFF0, zelk::LiveImageStatus::Damaged, 0},
        DamageCase{"routine_table_overflows", kBlock + 0x38, 0x7FFFFFF, zelk::LiveImageStatus::Damaged, 0},
        DamageCase{"token_next_outside", kBlock + 0x48, -1, zelk::LiveImageStatus::Damaged, 0},
        DamageCase{"process_ids_differ", 0x10, 1, zelk::LiveImageStatus::Damaged, 0},
        DamageCase{"used_past_the_buffer", 0x10000 + 16, 0x7FFFFFFF, zelk::LiveImageStatus::Usable, 5},
        DamageCase{"used_below_the_header", 0x10000 + 16, 3, zelk::LiveImageStatus::Usable, 0},
        DamageCase{"third_record_size_zero", 0x10000 + 20 + 2 * 32 + 4, 0, zelk::LiveImageStatus::Usable, 2},
        DamageCase{"second_record_runs_past_used", 0x10000 + 20 + 32 + 4, 5000, zelk::LiveImageStatus::Usable, 1}),
    CaseName());

#ifndef _WIN32
// Recovering onto a disk with no room left: the files cannot be written, so
// the live file, the only copy of the records, stays.
TEST(RecoverOnAFullDisk, KeepsTheLiveFile) {
    TempDir dir;
    TempDir scratch;
    const std::string disk = dir.file("disk");
    SmallDisk smallDisk(disk, "size=512k");
    if (!smallDisk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    ChildResult died = runChild("PTH=" + disk + ",AFT,BUF=65536", {"crash", "200", "abort"});
    EXPECT_EQ(died.exitCode, 128 + 6);
    const std::vector<std::string> live = withExtension(disk, ".live");
    ASSERT_EQ(live.size(), 1u);
    const std::string image = readFile(live[0]);
    smallDisk.fill();
    const ToolRun run = runZelktrace({"recover", disk}, scratch);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(contains(run.err, "is kept")) << run.err;
    EXPECT_EQ(readFile(live[0]), image) << "the live file is untouched";
    smallDisk.makeRoom();
    const ToolRun again = runZelktrace({"recover", disk}, scratch);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(contains(again.out, ": 600 records in ")) << again.out;
}

// A normal end onto a disk that filled during the trace cannot write its
// files: the live file, the only whole copy of the records, stays for
// recover, which finishes the trace once there is room.
TEST(RecoverOnAFullDisk, AnEndThatCouldNotWriteKeepsTheLiveFile) {
    TempDir dir;
    TempDir scratch;
    const std::string disk = dir.file("disk");
    SmallDisk smallDisk(disk, "size=512k");
    if (!smallDisk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    ChildResult ended = runChild("PTH=" + disk + ",AFT,BUF=65536", {"fill", "200"});
    EXPECT_EQ(ended.exitCode, 0) << ended.output;
    ASSERT_EQ(field(ended.output, "live"), "1") << ended.output;
    ASSERT_EQ(withExtension(disk, ".live").size(), 1u) << "the end removed the only copy of the records";
    smallDisk.makeRoom();
    const ToolRun run = runZelktrace({"recover", disk}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, ": 600 records in ")) << run.out;
    EXPECT_TRUE(withExtension(disk, ".live").empty());
}
// A disk that fills while the trace runs: each buffer change on the full
// disk leaves its buffer file empty, and the block reuses the buffer, so
// those records are gone. Everything else comes back: the buffers written
// before the disk filled and after room was made, and the live one, under
// the trace's own names (a trace file the full disk left empty is its own).
struct FullDiskCase {
    const char* name;
    int before, full, after;  // rounds in each phase
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class RecoverAfterAFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(RecoverAfterAFullDisk, KeepsEveryBufferWhoseFileIsWhole) {
    const FullDiskCase& c = GetParam();
    TempDir dir;
    TempDir scratch;
    const std::string disk = dir.file("disk");
    SmallDisk smallDisk(disk, "size=512k");
    if (!smallDisk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    ChildResult died = runChild("PTH=" + disk + ",AFT,BUF=4096",
                                {"disk-full-die", std::to_string(c.before), std::to_string(c.full),
                                 std::to_string(c.after)});
    ASSERT_EQ(died.exitCode, 3) << died.output;
    const ToolRun run = runZelktrace({"recover", disk}, scratch);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_TRUE(withExtension(disk, ".live").empty());
    const std::vector<std::string> traces = withExtension(disk, ".trc");
    ASSERT_EQ(traces.size(), 1u) << "nothing set aside";
    const std::string trace = readFile(traces[0]);
    const std::string stem = traces[0].substr(0, traces[0].size() - 3);
    int32_t kept = 0;
    size_t emptied = 0;
    for (int n = 0; n < le32(trace, 0x128); ++n) {
        const std::string buffer = readFile(stem + std::to_string(n));
        if (buffer.size() == 4096) {
            kept += le32(buffer, 12);
        } else {
            ++emptied;
            EXPECT_TRUE(contains(run.err, "'" + stem + std::to_string(n) + "' is short")) << run.err;
        }
    }
    EXPECT_GT(emptied, 0u) << "buffer changes on the full disk";
    const std::string dump = readFile(stem + "fmt");
    static const std::regex record("\n[0-9]{7} ");
    const auto records = std::distance(std::sregex_iterator(dump.begin(), dump.end(), record), std::sregex_iterator());
    EXPECT_EQ(records, kept) << "every record of a whole buffer file, and no other";
    EXPECT_EQ(countOf(dump, "after:"), static_cast<size_t>(c.after)) << "all made once there was room";
}

INSTANTIATE_TEST_SUITE_P(Phases, RecoverAfterAFullDisk,
                         ::testing::Values(FullDiskCase{"filled_mid_trace", 100, 100, 100},
                                           FullDiskCase{"full_from_the_start", 0, 100, 100},
                                           FullDiskCase{"full_at_the_death", 0, 100, 0}),
                         CaseName());
#endif

TEST(DamagedLiveFileRecovery, IsReportedAndKept) {
    TempDir dir;
    TempDir scratch;
    const std::string live = dir.file("kx77.live");
    writeFile(live, std::string("ZELKLIVE") + std::string(100, '\0'));
    const ToolRun run = runZelktrace({"recover", dir.path()}, scratch);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "kx77.live")) << run.err;
    EXPECT_TRUE(fileExists(live)) << "a live file that cannot be read is never removed";
    EXPECT_FALSE(fileExists(dir.file("kx77.trc")));
}

// ---- A stale live file beside a newer trace --------------------------------------
// A live file whose writer is gone (a copy nobody locks) lies beside the
// files of a trace that ended after it was taken: the readers take the
// ended trace, and recover never writes over it.

struct StaleCase {
    const char* name;
    int recordsAfter;      // made after the live file was taken, before the end
    bool otherProcess;     // the ended trace file names another process
    const char* judgement;  // in recover's line
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleLiveFile : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleLiveFile, NeitherShadowsNorOverwritesTheEndedTrace) {
    const StaleCase& c = GetParam();
    TempDir dir;
    TempDir scratch;
    std::string stale;
    {
        ProcessTraceFixture fixture;
        startBinaryTrace(fixture.trace(), dir.path(), 1024);
        int id = 0;
        for (int i = 0; i < 40 + c.recordsAfter; ++i) {
            if (i == 40) stale = readFile(dir.file(liveBaseName()));
            id = traceEntryAPI(id, "stale", 1, 1, "s.cpp", 1);
            traceTextAPI(id, i, "stale text", 2);
        }
        if (stale.empty()) stale = readFile(dir.file(liveBaseName()));
        fixture.trace().endTrace();
    }
    const std::string trace = traceFileName(dir.path());
    if (c.otherProcess) {
        std::string bytes = readFile(trace);
        put32(bytes, 4, le32(bytes, 4) + 1);
        writeFile(trace, bytes);
    }
    ASSERT_FALSE(fileExists(dir.file(liveBaseName()))) << "the end removed its live file";
    writeFile(dir.file(liveBaseName()), stale);
    std::map<std::string, std::string> ended;
    for (const std::string& name : listFiles(dir.path())) {
        if (name != liveBaseName()) ended[name] = readFile(dir.file(name));
    }

    const ToolRun format = runZelktrace({"format", trace}, scratch);
    EXPECT_EQ(format.status, 0) << format.err;
    EXPECT_EQ(comparable(format.out), comparable(ended.at(liveBaseName().substr(0, liveBaseName().size() - 5) + ".fmt")));
    EXPECT_TRUE(contains(format.err, "stale")) << format.err;
    for (const char* command : {"summary", "export"}) {
        const ToolRun run = runZelktrace({command, trace}, scratch);
        EXPECT_EQ(run.status, 0) << command << ": " << run.err;
        EXPECT_FALSE(contains(run.err, "did not end")) << run.err;
    }

    const ToolRun recovered = runZelktrace({"recover", dir.path()}, scratch);
    EXPECT_NE(recovered.status, 1) << recovered.err;
    for (const auto& [name, bytes] : ended) EXPECT_EQ(readFile(dir.file(name)), bytes) << name << " was written";
    EXPECT_TRUE(contains(recovered.out, c.judgement)) << recovered.out;
    const std::string setAside = processStem(dir.path()) + "-1";
    EXPECT_TRUE(contains(recovered.out, "recovered as '" + setAside.substr(dir.path().size() + 1) + ".trc'"))
        << recovered.out;
    EXPECT_FALSE(fileExists(dir.file(liveBaseName())));
    // Only the buffer the live file held: the others on disk are the ended trace's.
    const std::string setAsideTrace = readFile(setAside + ".trc");
    const int32_t buffers = le32(setAsideTrace, 0x128);
    EXPECT_EQ(le32(setAsideTrace, 0x11C), 81) << "the records and the notice of the death";
    for (int n = 0; n + 1 < buffers; ++n) EXPECT_FALSE(fileExists(setAside + "." + std::to_string(n))) << n;
    EXPECT_TRUE(fileExists(setAside + "." + std::to_string(buffers - 1)));
    EXPECT_EQ(recovered.status, buffers > 1 ? 3 : 0) << "missing buffers are named";
}

INSTANTIATE_TEST_SUITE_P(
    Newer, StaleLiveFile,
    ::testing::Values(StaleCase{"ended_right_after", 0, false, "holds a trace that ended"},
                      StaleCase{"ended_with_more_records", 30, false, "counts more buffers or records"},
                      StaleCase{"of_another_process", 0, true, "the trace of another process"}),
    CaseName());

// The trace file of the live file's own trace, written at a buffer change,
// is its own: recover writes over it as the end would have.
TEST(StaleLiveFile, TheTracesOwnFileIsFinished) {
    TempDir dir;
    TempDir scratch;
    ASSERT_EQ(runChild("PTH=" + dir.path() + ",AFT,BUF=512", {"die", "40"}).exitCode, 0);
    const std::vector<std::string> live = withExtension(dir.path(), ".live");
    ASSERT_EQ(live.size(), 1u);
    const std::string trace = live[0].substr(0, live[0].size() - 5) + ".trc";
    ASSERT_NE(le32(readFile(trace), 0x0C), 0) << "written at a buffer change";
    const ToolRun run = runZelktrace({"recover", dir.path()}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, ": 120 records in ")) << run.out;
    EXPECT_EQ(le32(readFile(trace), 0x0C), 0);
    EXPECT_EQ(withExtension(dir.path(), ".trc").size(), 1u) << "nothing set aside";
}

// ---- Live files of other users ---------------------------------------------------

#ifndef _WIN32
// Another user's live file under the name of root's trace: its header must
// name the process its name gives, and it never replaces root's files.
struct OwnerCase {
    const char* name;
    int32_t headerProcessDelta;  // added to the live header's process id
    int status;
    const char* says;
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class ForeignLiveFile : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(ForeignLiveFile, NeverReplacesTheOwnersFiles) {
    const OwnerCase& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to 'nobody'";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody'";
    TempDir dir;
    TempDir scratch;
    // Root's trace died after a buffer change: its trace file is its own,
    // but its live file is gone; nobody's copy takes the name.
    ASSERT_EQ(runChild("PTH=" + dir.path() + ",AFT,BUF=512", {"die", "40"}).exitCode, 0);
    const std::string live = withExtension(dir.path(), ".live").at(0);
    std::string forged = readFile(live);
    put32(forged, 0x10, le32(forged, 0x10) + c.headerProcessDelta);
    put32(forged, zelk::kLiveBlockOffset + 4, le32(forged, 0x10));
    ASSERT_TRUE(zelk::platform::removeFile(live.c_str()));
    writeFile(live, forged);
    ASSERT_EQ(chown(live.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    std::map<std::string, std::string> roots;
    for (const std::string& name : listFiles(dir.path())) {
        if (dir.file(name) != live) roots[name] = readFile(dir.file(name));
    }
    const ToolRun run = runZelktrace({"recover", dir.path()}, scratch);
    EXPECT_EQ(run.status, c.status) << run.err << run.out;
    EXPECT_TRUE(contains(run.out + run.err, c.says)) << run.out << run.err;
    for (const auto& [name, bytes] : roots) EXPECT_EQ(readFile(dir.file(name)), bytes) << name << " was written";
}

INSTANTIATE_TEST_SUITE_P(
    Owners, ForeignLiveFile,
    ::testing::Values(OwnerCase{"header_names_the_owner", 0, 3, "belongs to another user than the live file"},
                      OwnerCase{"header_names_another_process", 1, 1, "not of the process"}),
    CaseName());
#endif

// ---- Unfinished live files -----------------------------------------------------

struct UnfinishedCase {
    const char* name;
    size_t bytes;  // of zeros, or the start of a real header when `magic`
    bool held;     // a writer (of an older library) holds the lock
};

void PrintTo(const UnfinishedCase& c, std::ostream* os) { *os << c.name; }

class UnfinishedLiveFile : public ::testing::TestWithParam<UnfinishedCase> {};

TEST_P(UnfinishedLiveFile, OfAProcessThatIsGoneIsRemovedOnce) {
    const UnfinishedCase& c = GetParam();
    TempDir dir;
    TempDir scratch;
    const std::string live = dir.file("kx4194999.live");  // above any process id Linux gives
    writeFile(live, std::string(c.bytes, '\0'));
    std::unique_ptr<LockHolder> writer;
    if (c.held) writer = std::make_unique<LockHolder>(live);
    const ToolRun run = runZelktrace({"recover", dir.path()}, scratch);
    if (c.held) {
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(fileExists(live)) << "a file being made is left alone";
        return;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(countOf(run.out, "unfinished"), 1u) << run.out;
    EXPECT_FALSE(fileExists(live));
    const ToolRun again = runZelktrace({"recover", dir.path()}, scratch);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(contains(again.out, "nothing to recover")) << again.out;
}

INSTANTIATE_TEST_SUITE_P(Cut, UnfinishedLiveFile,
                         ::testing::Values(UnfinishedCase{"empty", 0, false},
                                           UnfinishedCase{"shorter_than_a_header", 30, false},
                                           UnfinishedCase{"header_of_zeros", 64, false},
                                           UnfinishedCase{"page_of_zeros", 4096 + 400, false},
                                           UnfinishedCase{"held_by_its_writer", 64, true}),
                         CaseName());

// ---- Two runs at once ------------------------------------------------------------

// Another run holds the lock of a dead process's live file: this one waits
// for it, and says so when that run has recovered the file, or does the work
// itself when that run gave up.
struct ConcurrentCase {
    const char* name;
    bool otherRecovers;
};

void PrintTo(const ConcurrentCase& c, std::ostream* os) { *os << c.name; }

class ConcurrentRecover : public ::testing::TestWithParam<ConcurrentCase> {};

TEST_P(ConcurrentRecover, OneDoesItTheOtherSaysSo) {
    const ConcurrentCase& c = GetParam();
    TempDir dir;
    TempDir scratch;
    ASSERT_EQ(runChild("PTH=" + dir.path() + ",AFT,BUF=512", {"die", "40"}).exitCode, 0);
    const std::string live = withExtension(dir.path(), ".live").at(0);
    auto other = std::make_unique<LockHolder>(live);
    std::thread finisher([&] {
        zelk::platform::sleepMs(200);
        // On Windows the removal fails while the waiting run has the file
        // open for a moment between its tries of the lock: the other run
        // tries again, as its own removal would.
        for (int tries = 0; c.otherRecovers && !zelk::platform::removeFile(live.c_str()) && tries < 100; ++tries)
            zelk::platform::sleepMs(10);
        other->release();
    });
    const ToolRun run = runZelktrace({"recover", dir.path()}, scratch);
    finisher.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(contains(run.out, "recovered by another run"), c.otherRecovers) << run.out;
    EXPECT_EQ(contains(run.out, ": 120 records in "), !c.otherRecovers) << run.out;
    EXPECT_FALSE(fileExists(live));
}

INSTANTIATE_TEST_SUITE_P(Runs, ConcurrentRecover,
                         ::testing::Values(ConcurrentCase{"other_run_recovers_it", true},
                                           ConcurrentCase{"other_run_gives_up", false}),
                         CaseName());

// ---- A live file larger than what it holds --------------------------------------

#ifndef _WIN32
// A sparse file whose sizes claim close to 2 GiB of block: it is read without
// reading or keeping the claimed bytes, or refused when no live file is that
// large.
struct SparseCase {
    const char* name;
    int64_t extraBytes;  // beyond the block the header gives
    zelk::LiveImageStatus status;
};

void PrintTo(const SparseCase& c, std::ostream* os) { *os << c.name; }

class SparseLiveFile : public ::testing::TestWithParam<SparseCase> {};

long maxResidentKb() {
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_P(SparseLiveFile, CostsWhatItHoldsNotWhatItClaims) {
    const SparseCase& c = GetParam();
    TempDir dir;
    std::string image;
    {
        ProcessTraceFixture fixture;
        startBinaryTrace(fixture.trace(), dir.path(), 4096);
        int id = 0;
        for (int i = 0; i < 5; ++i) id = traceEntryAPI(id, "sparse", 1, 1, "s.cpp", 1);
        image = readFile(dir.file(liveBaseName()));
        fixture.trace().endTrace();
    }
    // The buffer claims all the room a block has; its five records stay.
    const int32_t traceSize = le32(image, zelk::kLiveBlockOffset + 8);
    const int32_t bufferSize = INT32_MAX - traceSize;
    image.resize(zelk::kLiveBlockOffset + static_cast<size_t>(traceSize) + 4096);
    put32(image, 0x14, INT32_MAX);
    put32(image, zelk::kLiveBlockOffset + 0x124, bufferSize);
    put32(image, zelk::kLiveBlockOffset + static_cast<size_t>(traceSize) + 4, bufferSize);
    put32(image, zelk::kLiveBlockOffset + static_cast<size_t>(traceSize) + 16, bufferSize);  // `used`
    const std::string live = dir.file("kx1.live");
    writeFile(live, image);
    ASSERT_EQ(truncate(live.c_str(), int64_t{zelk::kLiveBlockOffset} + INT32_MAX + c.extraBytes), 0);

    [[maybe_unused]] const long before = maxResidentKb();
    zelk::LiveImage read;
    EXPECT_EQ(read.read(live.c_str()), c.status == zelk::LiveImageStatus::Usable);
    EXPECT_EQ(read.status(), c.status) << read.reason();
    if (c.status == zelk::LiveImageStatus::Usable) {
        EXPECT_EQ(read.bufferRecords(), 5);
    }
    // Half the claim: a sanitizer keeps shadow memory for what is allocated.
    // ThreadSanitizer's allocator touches what it hands out, so its figure
    // says nothing of the reader.
#ifndef ZELK_TEST_UNDER_TSAN
    EXPECT_LT(maxResidentKb() - before, 1024 * 1024) << "kilobytes resident beyond the start";
#endif
}

INSTANTIATE_TEST_SUITE_P(Claims, SparseLiveFile,
                         ::testing::Values(SparseCase{"block_of_2_gib", 0, zelk::LiveImageStatus::Usable},
                                           SparseCase{"larger_than_any_live_file", 1,
                                                      zelk::LiveImageStatus::TooLarge}),
                         CaseName());
#endif

}  // namespace
