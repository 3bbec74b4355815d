// zelktrace watch: the records of a running trace, read from its live file,
// are the lines of the dump at the end, whatever the reader's speed, and the
// watch ends as the trace does. The reader is tested step by step on this
// process's own trace, and the command on traced child processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "live_watch.h"
#include "test_support.h"

namespace {

using zelk::tools::LiveWatcher;
using zelk::tools::WatchFilter;
using zelk::tools::WatchNote;
using zelk::tools::WatchNoteKind;
using zelk::tools::WatchState;
using zelktest::TempDir;

// Text written by the platform's text streams, with its line ends as LF.
std::string unixLines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// The records of a dump: what follows its header summary, up to its end
// line, with LF line ends.
std::string dumpRecords(const std::string& textDump) {
    const std::string dump = unixLines(textDump);
    const size_t asserts = dump.find("Asserts = ");
    const size_t end = dump.rfind("\n*** END OF TRACE FORMAT DUMP");
    if (asserts == std::string::npos || end == std::string::npos) return "(not a dump)";
    const size_t first = dump.find('\n', asserts) + 2;  // the summary's blank line
    return first <= end ? dump.substr(first, end - first) : "(not a dump)";
}

// The record numbers of a watch's output, in order.
std::vector<int> recordNumbers(const std::string& text) {
    std::vector<int> numbers;
    for (size_t at = text.find("\n"); at != std::string::npos; at = text.find('\n', at + 1)) {
        size_t digits = 0;
        while (at + 1 + digits < text.size() && digits < 8 && isdigit(static_cast<unsigned char>(text[at + 1 + digits])))
            ++digits;
        if (digits >= 7 && at + 1 + digits < text.size() && text[at + 1 + digits] == ' ')
            numbers.push_back(std::atoi(text.substr(at + 1, digits).c_str()));
    }
    return numbers;
}

std::vector<int> sequence(int first, int count) {
    std::vector<int> numbers;
    for (int i = 0; i < count; ++i) numbers.push_back(first + i);
    return numbers;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- The reader, step by step, on this process's trace ---------------------------------

class CollectedNotes : public zelk::tools::WatchListener {
public:
    void onNote(const WatchNote& note) override { notes.push_back(note); }
    bool has(WatchNoteKind kind) const {
        for (const WatchNote& note : notes)
            if (note.kind == kind) return true;
        return false;
    }
    std::vector<WatchNote> notes;
};

// A trace of this process with small buffers in a live file, and a watcher
// of it whose output is collected in a file.
class LiveReader : public ::testing::Test {
protected:
    void SetUp() override {
        zelktest::startBinaryTrace(fixture_.trace(), dir_.path(), 512);
        livePath_ = dir_.file(zelktest::liveBaseName());
        ASSERT_TRUE(zelktest::fileExists(livePath_)) << "the trace keeps no live file";
        out_ = std::fopen(dir_.file("watched.txt").c_str(), "w+b");
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override {
        watcher_.reset();
        if (out_ != nullptr) std::fclose(out_);
    }

    void watch(bool fromStart, const WatchFilter& filter = WatchFilter()) {
        watcher_ = std::make_unique<LiveWatcher>(livePath_, out_, filter, fromStart, &notes_);
        ASSERT_TRUE(watcher_->open()) << watcher_->problemText();
    }

    // Steps until nothing more is read.
    WatchState drain() {
        WatchState state;
        do {
            state = watcher_->step();
        } while (state == WatchState::Following && watcher_->madeProgress());
        return state;
    }

    std::string output() {
        std::fflush(out_);
        return zelktest::readFile(dir_.file("watched.txt"));
    }

    void records(int rounds, const char* text = "some text for the buffer") {
        for (int i = 0; i < rounds; ++i) {
            id_ = traceEntryAPI(id_, "Watched::run", 3, 1, "watched.cpp", 10);
            traceTextAPI(id_, i, text, 11);
            traceExitAPI(id_, 0, 12);
        }
    }
    int32_t bufferCount() { return fixture_.header()->bufferCount; }

    TempDir dir_;
    zelktest::ProcessTraceFixture fixture_;
    std::string livePath_;
    FILE* out_ = nullptr;
    std::unique_ptr<LiveWatcher> watcher_;
    CollectedNotes notes_;
    int id_ = 0;
};

TEST_F(LiveReader, FromStartEqualsTheDumpAcrossBufferChangesAndItsEnd) {
    records(30);  // several buffers filled before the watcher looks
    watch(true);
    ASSERT_GT(bufferCount(), 3);
    EXPECT_EQ(drain(), WatchState::Following);
    records(30);  // more buffer changes between two looks
    EXPECT_EQ(drain(), WatchState::Following);
    records(2);
    traceEndAPI();
    EXPECT_EQ(drain(), WatchState::Ended);
    const std::string dump = zelktest::readFile(dir_.file("kx" + std::to_string(zelk::platform::processId()) + ".fmt"));
    EXPECT_EQ(unixLines(output()), dumpRecords(dump));
    EXPECT_EQ(recordNumbers(output()), sequence(0, 186));
    EXPECT_EQ(watcher_->lossCount(), 0);
    EXPECT_TRUE(notes_.notes.empty());
}

TEST_F(LiveReader, WithoutFromStartBeginsWithTheNextRecord) {
    records(10);
    const int32_t made = fixture_.header()->recordCount;
    watch(false);
    EXPECT_EQ(drain(), WatchState::Following);
    EXPECT_EQ(output(), "");
    records(1);
    drain();
    EXPECT_EQ(recordNumbers(output()), sequence(made, 3));
}

TEST_F(LiveReader, EachRecordOnceWhateverTheStepsRereadFromTheFiles) {
    watch(true);
    std::vector<int> expected;
    for (int round = 0; round < 12; ++round) {
        records(round % 4);  // none, a few, or a buffer change or more
        watcher_->step();
        watcher_->step();
    }
    drain();
    EXPECT_EQ(recordNumbers(output()), sequence(0, fixture_.header()->recordCount));
}

TEST_F(LiveReader, AClearRestartsTheNumbersAndSaysSo) {
    watch(true);
    records(2);
    drain();
    traceClearAPI();
    records(2);
    drain();
    std::vector<int> expected = sequence(0, 6);
    const std::vector<int> after = sequence(0, 6);
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(recordNumbers(output()), expected);
    EXPECT_TRUE(notes_.has(WatchNoteKind::Cleared));
    EXPECT_FALSE(notes_.has(WatchNoteKind::RecordsLost));
}

TEST_F(LiveReader, FullBuffersClearedBeforeTheyWereReadAreNamedAsLost) {
    watch(true);
    records(1);
    drain();
    records(20);  // buffer changes the watcher never sees
    traceClearAPI();
    records(1);
    drain();
    EXPECT_TRUE(notes_.has(WatchNoteKind::Cleared));
    EXPECT_TRUE(notes_.has(WatchNoteKind::RecordsLost));
    const std::vector<int> numbers = recordNumbers(output());
    ASSERT_EQ(numbers.size(), 6u);
    EXPECT_EQ(std::vector<int>(numbers.begin() + 3, numbers.end()), sequence(0, 3));
}

TEST_F(LiveReader, AMissingBufferFileIsAGapWithItsNumbers) {
    watch(true);
    records(1);
    drain();
    const int32_t firstBuffer = bufferCount() - 1;
    records(20);
    // The buffer the watcher was reading is gone from the disk.
    std::remove(zelktest::bufferFileName(dir_.path(), firstBuffer).c_str());
    drain();
    ASSERT_TRUE(notes_.has(WatchNoteKind::RecordsLost));
    const WatchNote& lost = notes_.notes.front();
    EXPECT_EQ(lost.first, 3);
    EXPECT_TRUE(contains(lost.text, "buffer file")) << lost.text;
    const std::vector<int> numbers = recordNumbers(output());
    ASSERT_GT(numbers.size(), 3u);
    EXPECT_EQ(numbers[3], lost.last + 1);  // on after the gap, in order
}

// A live buffer claiming two billion buffers before it (a damaged sequence)
// costs one listing of the directory, not an open per number: the watch
// passes over the files that are not there and shows the live records.
TEST_F(LiveReader, AHugeBufferSequenceIsPassedOverNotTriedFileByFile) {
    records(1);
    STraceHeader* h = fixture_.header();
    unsigned char* live = reinterpret_cast<unsigned char*>(h) + h->traceSize;
    const int32_t claimed = 2000000000;
    std::memcpy(live + offsetof(STraceBuffer, sequence), &claimed, sizeof claimed);
    watch(true);
    drain();
    EXPECT_EQ(recordNumbers(output()), sequence(0, 3));
}

// The watch was behind when the trace ended and the process began its next
// one, whose buffer files take the same names: none of them is shown as a
// record of the ended trace.
TEST_F(LiveReader, BufferFilesOfTheNextTraceAreNotTakenForTheEndedOnes) {
    watch(true);
    records(1);
    drain();
    records(20, "the ended trace");
    traceEndAPI();
    zelktest::startBinaryTrace(fixture_.trace(), dir_.path(), 512);
    records(20, "the next trace");
    EXPECT_EQ(drain(), WatchState::Ended);
    const std::string shown = output();
    EXPECT_FALSE(contains(shown, "the next trace"));
    EXPECT_TRUE(contains(shown, "the ended trace"));  // its last buffer, from the mapping
    EXPECT_TRUE(notes_.has(WatchNoteKind::RecordsLost));
    const std::vector<int> numbers = recordNumbers(shown);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
}

// The watch was behind when the trace ended, and the file at the live
// file's path then reports another identity, though it holds the ended
// trace's bytes (as a file system may report for one file, or a copy
// does): the buffer files are still this trace's, and all are shown.
TEST_F(LiveReader, AnEndedTraceIsReadWholeWhenItsPathReportsAnotherIdentity) {
    watch(true);
    records(1);
    drain();
    records(20);
    const std::string kept = dir_.file("ended.keep");
    std::error_code error;
    std::filesystem::create_hard_link(livePath_, kept, error);
    ASSERT_FALSE(error) << error.message();
    traceEndAPI();
    ASSERT_FALSE(zelktest::fileExists(livePath_));
    std::filesystem::copy_file(kept, livePath_, error);  // the ended bytes, another file
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(drain(), WatchState::Ended);
    const std::string dump = zelktest::readFile(dir_.file("kx" + std::to_string(zelk::platform::processId()) + ".fmt"));
    EXPECT_EQ(unixLines(output()), dumpRecords(dump));
    EXPECT_EQ(watcher_->lossCount(), 0);
    EXPECT_FALSE(notes_.has(WatchNoteKind::RecordsLost));
}

#ifndef _WIN32
class TruncatedUnderTheWatch : public LiveReader, public ::testing::WithParamInterface<uintmax_t> {};

// A live file cut short under the watch (here a copy of this process's, so
// that the trace itself goes on): the next look stops the watch with its
// own problem, whatever part of the file is gone, and the process lives on.
TEST_P(TruncatedUnderTheWatch, StopsTheWatchWithoutASignal) {
    records(20);
    TempDir elsewhere;
    const std::string copy = elsewhere.file(zelktest::liveBaseName());
    std::filesystem::copy_file(livePath_, copy);
    watcher_ = std::make_unique<LiveWatcher>(copy, out_, WatchFilter(), false, &notes_);
    ASSERT_TRUE(watcher_->open());
    EXPECT_EQ(drain(), WatchState::Following);
    ASSERT_EQ(watcher_->problem(), zelk::tools::LiveFileProblem::None);
    std::filesystem::resize_file(copy, GetParam());
    watcher_->step();
    EXPECT_EQ(watcher_->problem(), zelk::tools::LiveFileProblem::Truncated);
    EXPECT_TRUE(contains(watcher_->problemText(), "truncated")) << watcher_->problemText();
    watcher_->step();  // and once more, on what is left
    watcher_->finishAfterDeath();
    EXPECT_FALSE(watcher_->ended());
    EXPECT_EQ(output(), "");
}

INSTANTIATE_TEST_SUITE_P(Watch, TruncatedUnderTheWatch, ::testing::Values(0u, 4096u),
                         [](const ::testing::TestParamInfo<uintmax_t>& tested) {
                             return tested.param == 0 ? std::string("ToNothing") : std::string("ToItsHeaderPage");
                         });
#endif

// Calls `act` once, on the first note of `kind`, in the middle of a step.
class ActingOnANote : public CollectedNotes {
public:
    ActingOnANote(WatchNoteKind kind, std::function<void()> act) : kind_(kind), act_(std::move(act)) {}
    void onNote(const WatchNote& note) override {
        CollectedNotes::onNote(note);
        if (note.kind != kind_ || !act_) return;
        act_();
        act_ = nullptr;
    }

private:
    WatchNoteKind kind_;
    std::function<void()> act_;
};

// One step reads a buffer file and then the live buffer. A routine first
// recorded between the two (here while the damaged file is reported) is
// named in the live buffer's records, though the names were copied for the
// file's records before it existed.
TEST_F(LiveReader, RecordsOfTheLiveBufferAreNamedByRoutinesMadeAfterTheFileWasRead) {
    ActingOnANote late(WatchNoteKind::Damaged, [] {
        const int routine = traceEntryAPI(0, "Late::arrival", 3, 1, "late.cpp", 20);
        traceExitAPI(routine, 0, 21);
    });
    watcher_ = std::make_unique<LiveWatcher>(livePath_, out_, WatchFilter(), true, &late);
    ASSERT_TRUE(watcher_->open());
    records(1);
    drain();
    const int32_t unread = bufferCount();  // the next buffer: none of it shown yet
    records(12);
    ASSERT_GT(bufferCount() - 1, unread);
    // The file's second record claims more bytes than the buffer holds.
    const std::string file = zelktest::bufferFileName(dir_.path(), unread);
    std::string bytes = zelktest::readFile(file);
    int32_t first = 0;
    ASSERT_GT(bytes.size(), 64u);
    std::memcpy(&first, &bytes[20 + 4], sizeof first);  // after the buffer header: the size
    ASSERT_LT(20u + first + 8u, bytes.size());
    const int32_t huge = 0x7FFFFFF0;
    std::memcpy(&bytes[20 + first + 4], &huge, sizeof huge);
    zelktest::writeFile(file, bytes);
    drain();
    ASSERT_TRUE(late.has(WatchNoteKind::Damaged));
    const std::string shown = output();
    EXPECT_TRUE(contains(shown, "Late::arrival")) << shown;
    EXPECT_FALSE(contains(shown, "(null)")) << shown;
}

struct FilterCase {
    const char* name;
    WatchFilter filter;
    std::function<bool(const std::string& headLine)> keeps;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class LiveReaderFilter : public LiveReader, public ::testing::WithParamInterface<FilterCase> {};

// The records of a watch's output, each with its leading empty line.
std::vector<std::string> splitRecords(const std::string& text) {
    std::vector<std::string> records;
    size_t start = std::string::npos;
    for (size_t at = 0; at < text.size(); ++at) {
        const bool begins = text[at] == '\n' && (at == 0 || text[at - 1] == '\n') && at + 9 <= text.size() &&
                            isdigit(static_cast<unsigned char>(text[at + 1])) && text[at + 8] == ' ';
        if (!begins) continue;
        if (start != std::string::npos) records.push_back(text.substr(start, at - start));
        start = at;
    }
    if (start != std::string::npos) records.push_back(text.substr(start));
    return records;
}

TEST_P(LiveReaderFilter, ShowsOnlyTheRecordsAsked) {
    const int editor = traceEntryAPI(0, "Editor::open", 2, 3, "editor.cpp", 1);
    traceErrorAPI(editor, 1, "editor failed", -1, 2);
    traceAssertAPI(editor, 2, "editor assert", 3);
    records(2);
    WatchFilter filter = GetParam().filter;
    if (filter.byThread && filter.threadId == 0) filter.threadId = zelk::platform::threadId();
    watch(true, filter);
    drain();

    // The same records unfiltered, kept by the case's rule.
    const std::string allPath = dir_.file("all.txt");
    FILE* allOut = std::fopen(allPath.c_str(), "wb");
    ASSERT_NE(allOut, nullptr);
    {
        LiveWatcher all(livePath_, allOut, WatchFilter(), true, nullptr);
        ASSERT_TRUE(all.open());
        all.step();
    }
    std::fclose(allOut);
    const std::vector<std::string> every = splitRecords(zelktest::readFile(allPath));
    ASSERT_EQ(every.size(), 9u);
    std::string kept;
    for (const std::string& record : every)
        if (GetParam().keeps(record.substr(0, record.find('\n', 1)))) kept += record;
    EXPECT_EQ(output(), kept);
}

INSTANTIATE_TEST_SUITE_P(
    Watch, LiveReaderFilter,
    ::testing::Values(
        FilterCase{"Errors", [] { WatchFilter f; f.errorsOnly = true; return f; }(),
                   [](const std::string& l) { return contains(l, " Error ") || contains(l, " Assert "); }},
        FilterCase{"ComponentByNumber", [] { WatchFilter f; f.byComponent = true; f.component = 2; return f; }(),
                   [](const std::string& l) { return contains(l, " Editor:"); }},
        FilterCase{"ThreadOfThisTest", [] { WatchFilter f; f.byThread = true; return f; }(),
                   [](const std::string&) { return true; }},
        FilterCase{"OtherThread", [] { WatchFilter f; f.byThread = true; f.threadId = 1; return f; }(),
                   [](const std::string&) { return false; }},
        FilterCase{"ErrorsOfAComponent",
                   [] { WatchFilter f; f.errorsOnly = true; f.byComponent = true; f.component = 3; return f; }(),
                   [](const std::string&) { return false; }}),
    [](const ::testing::TestParamInfo<FilterCase>& tested) { return std::string(tested.param.name); });

// ---- Files that are not live traces --------------------------------------------------------

struct BadFileCase {
    const char* name;
    std::function<std::string()> bytes;
    zelk::tools::LiveFileProblem problem;
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class NotALiveFile : public ::testing::TestWithParam<BadFileCase> {};

std::string liveHeader(uint32_t version, int32_t blockSize, size_t fileSize) {
    std::string bytes(fileSize, '\0');
    bytes.replace(0, 8, "ZELKLIVE");
    zelktest::put32(bytes, 8, static_cast<int32_t>(version));
    zelktest::put32(bytes, 12, 4096);
    zelktest::put32(bytes, 16, 1);
    zelktest::put32(bytes, 20, blockSize);
    return bytes;
}

TEST_P(NotALiveFile, IsRefusedWithoutReadingPastIt) {
    TempDir dir;
    const std::string path = dir.file("kx1.live");
    zelktest::writeFile(path, GetParam().bytes());
    LiveWatcher watcher(path, nullptr, WatchFilter(), true, nullptr);
    EXPECT_FALSE(watcher.open());
    EXPECT_EQ(watcher.problem(), GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(
    Watch, NotALiveFile,
    ::testing::Values(
        BadFileCase{"Empty", [] { return std::string(); }, zelk::tools::LiveFileProblem::CannotMap},
        BadFileCase{"ShorterThanItsHeader", [] { return std::string("ZELKLIVE"); },
                    zelk::tools::LiveFileProblem::NotLive},
        BadFileCase{"OtherMagic", [] { std::string b = liveHeader(1, 4096, 8192); b[0] = 'X'; return b; },
                    zelk::tools::LiveFileProblem::NotLive},
        BadFileCase{"OtherVersion", [] { return liveHeader(2, 4096, 8192); },
                    zelk::tools::LiveFileProblem::NotLive},
        BadFileCase{"BlockPastTheEnd", [] { return liveHeader(1, 8192, 8192); },
                    zelk::tools::LiveFileProblem::Damaged},
        BadFileCase{"BlockTooSmall", [] { return liveHeader(1, 16, 8192); },
                    zelk::tools::LiveFileProblem::Damaged}),
    [](const ::testing::TestParamInfo<BadFileCase>& tested) { return std::string(tested.param.name); });

// A live header whose block says nothing sound never turns into records.
TEST(NotALiveFile, ABlockThatDisagreesWithItsSizeIsDamaged) {
    TempDir dir;
    const std::string path = dir.file("kx1.live");
    std::string bytes = liveHeader(1, 4096, 8192);
    zelktest::put32(bytes, 0x1C, 1);            // recording
    zelktest::put32(bytes, 4096 + 12, 1);       // active
    zelktest::put32(bytes, 4096 + 8, 1 << 20);  // traceSize far past the block
    zelktest::writeFile(path, bytes);
    LiveWatcher watcher(path, nullptr, WatchFilter(), true, nullptr);
    ASSERT_TRUE(watcher.open());
    watcher.step();
    EXPECT_EQ(watcher.problem(), zelk::tools::LiveFileProblem::Damaged);
}

// ---- The command, on traced child processes ------------------------------------------------

using zelktest::ToolRun;
using zelktest::WatchRun;

std::string childConfig(const TempDir& dir) { return "PTH=" + dir.path() + ",AFT,BUF=4096"; }

std::string onlyFileIn(const TempDir& dir, const std::string& suffix) {
    for (const std::string& name : zelktest::listFiles(dir.path()))
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return dir.file(name);
    return "";
}

std::string onlyDumpIn(const TempDir& dir) {
    const std::string dump = onlyFileIn(dir, ".fmt");
    return dump.empty() ? "" : zelktest::readFile(dump);
}

// The records `zelktrace recover` keeps of the dead trace in `dir`: those of
// the dump it writes.
std::string recoveredRecords(const TempDir& dir) {
    TempDir scratch;
    const zelktest::ToolRun recovered = zelktest::runZelktrace({"recover", dir.path()}, scratch);
    EXPECT_EQ(recovered.status, 0) << recovered.out << recovered.err;
    // Without the notice of how the process died that recover ends the dump
    // with: the live file has no record of it.
    const std::string records = dumpRecords(onlyDumpIn(dir));
    static const std::regex notice("\n[0-9]{7} Text \\(null\\):\\(null\\) \\[\\(null\\) @ 0 ID:0\\][^\n]*\n"
                                   "(died of |no fault was noted: |a fault was noted, but )[^\n]*\n$");
    std::smatch found;
    if (!std::regex_search(records, found, notice)) return records + "(no notice of the death)";
    return records.substr(0, static_cast<size_t>(found.position(0)));
}

// What the live file in `dir` says: its generation and the change under way.
struct LiveState {
    uint32_t generation = 0;
    uint32_t change = 0;
};
LiveState liveStateIn(const TempDir& dir) {
    const std::string bytes = zelktest::readFile(onlyFileIn(dir, ".live"));
    LiveState state;
    if (bytes.size() < 64) return state;
    state.generation = static_cast<uint32_t>(zelktest::le32(bytes, 0x18));
    state.change = static_cast<uint32_t>(zelktest::le32(bytes, 0x20));
    return state;
}

struct StressCase {
    const char* name;
    const char* interval;  // milliseconds between looks when nothing is new
    bool fromStart;        // without it, the watch that waited for the trace still shows it all
};

void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

class WatchStress : public ::testing::TestWithParam<StressCase> {};

// Eight threads make every kind of record into small buffers for a while:
// the watch from the start prints the dump's lines, one for one, whether it
// keeps up or falls behind by many buffers and catches up from the files. A
// watch that waited for the trace to start sees all of it without the option.
TEST_P(WatchStress, OutputIsTheDumpLineForLine) {
    TempDir dir;
    std::vector<std::string> args = {"--interval", GetParam().interval, dir.path()};
    if (GetParam().fromStart) args.insert(args.begin(), "--from-start");
    WatchRun watch(args, dir);
    ASSERT_TRUE(watch.waitFor(true, "waiting for a trace to start"));
    const zelktest::ChildResult child = zelktest::runChild(childConfig(dir), {"stress", "1500", "8"});
    EXPECT_EQ(child.exitCode, 0);
    const ToolRun run = watch.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "ended")) << run.err;
    const std::string expected = dumpRecords(onlyDumpIn(dir));
    EXPECT_GT(expected.size(), 100000u);
    const std::string got = unixLines(run.out);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the watch's output differs from the dump";
}

INSTANTIATE_TEST_SUITE_P(Watch, WatchStress,
                         ::testing::Values(StressCase{"KeepingUp", "10", true}, StressCase{"SlowedDown", "250", true},
                                           StressCase{"WaitedWithoutFromStart", "250", false}),
                         [](const ::testing::TestParamInfo<StressCase>& tested) { return std::string(tested.param.name); });

struct ScriptCase {
    const char* name;
    std::vector<std::string> steps;  // after the records the watch waits for, on "go"
    int status;
    const char* note;                // on standard error
    std::vector<int> numbers;        // every record number printed, in order
    const char* beforeGo2 = nullptr; // said on standard error before "go2" is given
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class WatchedProcess : public ::testing::TestWithParam<ScriptCase> {};

// The traced process makes 10 rounds (30 records), waits until the watch
// has shown them, then does what the case says.
TEST_P(WatchedProcess, WatchFollowsAndEndsWithIt) {
    const ScriptCase& c = GetParam();
    TempDir dir;
    WatchRun watch({"--from-start", dir.path()}, dir);
    ASSERT_TRUE(watch.waitFor(true, "waiting for a trace to start"));
    std::vector<std::string> args = {"script", dir.path(), "rec:10", "wait:go"};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    std::thread child([&] { zelktest::runChild(childConfig(dir), args); });
    const bool shown = watch.waitFor(false, "\n0000029 ");
    zelktest::writeFile(dir.file("go"), "");
    if (c.beforeGo2 != nullptr) {
        EXPECT_TRUE(watch.waitFor(true, c.beforeGo2));
        zelktest::writeFile(dir.file("go2"), "");
    }
    child.join();
    const ToolRun run = watch.finish();
    ASSERT_TRUE(shown) << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(contains(run.err, c.note)) << run.err;
    EXPECT_EQ(recordNumbers(unixLines(run.out)), c.numbers);
    if (c.status == 0) {
        // After the clear or the new start: the lines of the final dump.
        const std::string out = unixLines(run.out);
        const std::string last = dumpRecords(onlyDumpIn(dir));
        ASSERT_GE(out.size(), last.size());
        EXPECT_EQ(out.substr(out.size() - last.size()), last);
    }
}

std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Watch, WatchedProcess,
    ::testing::Values(
        ScriptCase{"Ends", {"rec:5"}, 0, "ended", sequence(0, 45)},
        ScriptCase{"Dies", {"rec:5", "die"}, 4, "zelktrace recover", sequence(0, 45)},
        ScriptCase{"Clears", {"clear", "rec:5"}, 0, "cleared", joined(sequence(0, 30), sequence(0, 15))},
        // A trace that starts and ends between two looks after the end of
        // the last one is not seen: this one waits until it was.
        ScriptCase{"StartsANewTrace", {"restart", "rec:5", "wait:go2"}, 0, "started a new trace",
                   joined(sequence(0, 30), sequence(0, 15)), "started a new trace"}),
    [](const ::testing::TestParamInfo<ScriptCase>& tested) { return std::string(tested.param.name); });

struct DeathCase {
    const char* name;
    std::vector<std::string> steps;  // of the script, the last one its death
    bool midChange;                  // the death leaves a buffer change under way
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

std::vector<DeathCase> deathCases() {
    return {
        DeathCase{"BetweenRecords", {"rec:50", "die"}, false},
        DeathCase{"AfterBufferChanges", {"rec:300", "die"}, false},
        // Buffer 3 full, about to be written: the live buffer holds it whole.
        DeathCase{"BeforeItsBufferFile", {"die-opening:.3", "rec:1000"}, true},
        // Buffer 0's file written, the trace file next.
        DeathCase{"BeforeTheTraceFile", {"die-opening:.trc", "rec:1000"}, true},
    };
}

class DeadTrace : public ::testing::TestWithParam<DeathCase> {};

// A process that died before anyone watched: the watch of its live file
// from the start shows every record that recover keeps, whether it died
// between records or in the middle of a buffer change, and says how to
// finish the trace.
TEST_P(DeadTrace, ItsWatchShowsWhatRecoverKeeps) {
    TempDir dir;
    std::vector<std::string> args = {"script", dir.path()};
    args.insert(args.end(), GetParam().steps.begin(), GetParam().steps.end());
    zelktest::runChild(childConfig(dir), args);
    const LiveState state = liveStateIn(dir);
    ASSERT_EQ((state.generation & 1u) != 0, GetParam().midChange) << "the death is not where the case wants it";
    WatchRun watch({"--from-start", onlyFileIn(dir, ".live")}, dir);
    const ToolRun run = watch.finish();
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_TRUE(contains(run.err, "died without ending its trace")) << run.err;
    EXPECT_TRUE(contains(run.err, "zelktrace recover")) << run.err;
    const std::string kept = recoveredRecords(dir);
    EXPECT_GT(recordNumbers(kept).size(), 100u);
    EXPECT_EQ(recordNumbers(unixLines(run.out)), recordNumbers(kept));
    EXPECT_TRUE(unixLines(run.out) == kept) << "the watch's output differs from the recovered dump";
}

INSTANTIATE_TEST_SUITE_P(Watch, DeadTrace, ::testing::ValuesIn(deathCases()),
                         [](const ::testing::TestParamInfo<DeathCase>& tested) { return std::string(tested.param.name); });

// The same deaths while the watch follows the trace: at the death it shows
// the rest of what recover keeps, then exits 4.
TEST_P(DeadTrace, AWatchFollowingItShowsWhatRecoverKeeps) {
    TempDir dir;
    WatchRun watch({dir.path()}, dir);
    ASSERT_TRUE(watch.waitFor(true, "waiting for a trace to start"));
    std::vector<std::string> args = {"script", dir.path(), "rec:10", "wait:go"};
    args.insert(args.end(), GetParam().steps.begin(), GetParam().steps.end());
    std::thread child([&] { zelktest::runChild(childConfig(dir), args); });
    const bool shown = watch.waitFor(false, "\n0000029 ");
    zelktest::writeFile(dir.file("go"), "");
    child.join();
    const ToolRun run = watch.finish();
    ASSERT_TRUE(shown) << run.err;
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_EQ((liveStateIn(dir).generation & 1u) != 0, GetParam().midChange);
    const std::string kept = recoveredRecords(dir);
    EXPECT_EQ(recordNumbers(unixLines(run.out)), recordNumbers(kept));
    EXPECT_TRUE(unixLines(run.out) == kept) << "the watch's output differs from the recovered dump";
}

// Threads make records without a pause into small buffers and the process
// dies suddenly, most often in the middle of a buffer change: the watch that
// followed it shows every record recover keeps.
TEST(WatchCommand, AFloodEndedByADeathIsShownAsRecoverKeepsIt) {
    TempDir dir;
    WatchRun watch({dir.path()}, dir);
    ASSERT_TRUE(watch.waitFor(true, "waiting for a trace to start"));
    zelktest::runChild(childConfig(dir), {"flood", "300", "3"});
    const ToolRun run = watch.finish();
    EXPECT_EQ(run.status, 4) << run.err;
    const std::string kept = recoveredRecords(dir);
    EXPECT_GT(recordNumbers(kept).size(), 1000u);
    const std::string got = unixLines(run.out);
    EXPECT_EQ(got.size(), kept.size());
    EXPECT_TRUE(got == kept) << "the watch's output differs from the recovered dump";
}

// A directory watch passes over a live file whose process died without
// ending its trace, waits, and shows the next trace to start there.
TEST(WatchCommand, ADirectoryWatchPassesOverADeadTraceToTheNextOne) {
    TempDir dir;
    zelktest::runChild(childConfig(dir), {"script", dir.path(), "rec:5", "die"});
    ASSERT_FALSE(onlyFileIn(dir, ".live").empty());
    WatchRun watch({dir.path()}, dir);
    const bool waited = watch.waitFor(true, "waiting for a trace to start");
    std::thread child([&] { zelktest::runChild(childConfig(dir), {"script", dir.path(), "rec:10", "wait:go"}); });
    const bool shown = waited && watch.waitFor(false, "\n0000029 ");
    zelktest::writeFile(dir.file("go"), "");
    child.join();
    const ToolRun run = watch.finish();
    ASSERT_TRUE(waited) << run.err;
    ASSERT_TRUE(shown) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(recordNumbers(unixLines(run.out)), sequence(0, 30));
    EXPECT_TRUE(contains(run.err, "ended")) << run.err;
}

#ifndef _WIN32
// The live file is cut short while the watch follows it (the traced process
// waits, so that it does not touch the file meanwhile): the watch ends with
// a message and a status of its own, not of the signal the cut raises.
TEST(WatchCommand, ALiveFileTruncatedUnderTheWatchEndsItWithAMessage) {
    TempDir dir;
    WatchRun watch({dir.path()}, dir);
    ASSERT_TRUE(watch.waitFor(true, "waiting for a trace to start"));
    std::thread child([&] { zelktest::runChild(childConfig(dir), {"script", dir.path(), "rec:10", "wait:go", "die"}); });
    const bool shown = watch.waitFor(false, "\n0000029 ");
    if (shown) std::filesystem::resize_file(onlyFileIn(dir, ".live"), 0);
    const bool told = shown && watch.waitFor(true, "truncated");
    zelktest::writeFile(dir.file("go"), "");
    child.join();
    const ToolRun run = watch.finish();
    ASSERT_TRUE(shown) << run.err;
    EXPECT_TRUE(told) << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(contains(run.err, "cannot watch")) << run.err;
    EXPECT_EQ(recordNumbers(unixLines(run.out)), sequence(0, 30));
}

// A FIFO at the live file's name is named for what it is, as the other
// commands name it.
TEST(WatchCommand, AFifoIsNotARegularFile) {
    TempDir dir;
    const std::string fifo = dir.file("kx7.live");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    WatchRun watch({fifo}, dir);
    const ToolRun run = watch.finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "not a regular file")) << run.err;
    EXPECT_FALSE(contains(run.err, "there is no live file")) << run.err;
    EXPECT_EQ(run.out, "");
}
#endif

#ifndef _WIN32
// Ctrl-C ends the watch with its own status, whatever the trace does.
TEST(WatchCommand, CtrlCEndsTheWatch) {
    TempDir dir;
    const std::string err = dir.file("watch.err");
    const pid_t watcher = fork();
    if (watcher == 0) {
        if (std::freopen(err.c_str(), "w", stderr) == nullptr) _exit(126);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
        execl(ZELK_CLI_PATH, ZELK_CLI_PATH, "watch", dir.path().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(watcher, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!contains(zelktest::readFile(err), "waiting for a trace") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(watcher, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(watcher, &status, 0), watcher);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_TRUE(contains(zelktest::readFile(err), "interrupted")) << zelktest::readFile(err);
}
#endif

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class WatchUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(WatchUsage, ExitStatusAndMessage) {
    TempDir dir;
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args)
        if (arg == "DIR") arg = dir.path();
        else if (arg.rfind("DIR/", 0) == 0) arg = dir.file(arg.substr(4));
    zelktest::writeFile(dir.file("kx5.trc"), std::string(400, '\0'));
    zelktest::writeFile(dir.file("kx6.live"), "not a live file at all");
    WatchRun watch(args, dir);
    const ToolRun run = watch.finish();
    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_TRUE(contains(run.err, GetParam().err)) << run.err;
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Watch, WatchUsage,
    ::testing::Values(
        UsageCase{"NoPath", {}, 2, "no trace file given"},
        UsageCase{"TwoPaths", {"a", "b"}, 2, "one too many"},
        UsageCase{"UnknownOption", {"--bogus", "a"}, 2, "unknown option '--bogus'"},
        UsageCase{"ThreadNotANumber", {"--thread", "x", "a"}, 2, "--thread takes a thread id"},
        UsageCase{"UnknownComponent", {"--component", "Nowhere", "a"}, 2, "--component takes"},
        UsageCase{"IntervalZero", {"--interval", "0", "a"}, 2, "--interval takes"},
        UsageCase{"TraceFileWithoutLiveFile", {"DIR/kx5.trc"}, 1, "no running trace"},
        UsageCase{"ComponentByNameInAnyCase", {"--component", "dEBUGGER", "--errors", "DIR/kx5.trc"}, 1,
                  "no running trace"},
        UsageCase{"NotALiveFile", {"DIR/kx6.live"}, 1, "not a live trace file"}),
    [](const ::testing::TestParamInfo<UsageCase>& tested) { return std::string(tested.param.name); });

}  // namespace
