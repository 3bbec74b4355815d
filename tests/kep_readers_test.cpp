// The readers of a trace run with KEP=n: the buffers it dropped are told
// once, as dropped, and not as missing; a kept buffer that is missing is
// still a fault; a KEP that dropped nothing changes nothing.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/format.h"
#include "live_watch.h"
#include "test_support.h"

namespace {

using zelktest::contains;
using zelktest::eol;
using zelktest::exportFixture;
using zelktest::fileExists;
using zelktest::readFile;
using zelktest::TempDir;
using zelktest::writeFile;

constexpr size_t kReservedOffset = 0x12C;
constexpr size_t kBufferCountOffset = 0x128;
constexpr int kFixtureBuffers = 5;  // kx4242.0 to kx4242.4; buffer 3 starts at record 13

// A copy of the kx4242 fixture with its header's KEP word set and some of
// its buffer files left out.
struct KeptTrace {
    TempDir dir;
    std::string trace = dir.file("kx4242.trc");

    KeptTrace(int keep, const std::vector<int>& removed) {
        std::string bytes = readFile(exportFixture("kx4242.trc"));
        zelktest::put32(bytes, kReservedOffset, keep);
        writeFile(trace, bytes);
        for (int n = 0; n < kFixtureBuffers; ++n) {
            const std::string name = "kx4242." + std::to_string(n);
            bool skip = false;
            for (int r : removed) skip = skip || r == n;
            if (!skip) writeFile(dir.file(name), readFile(exportFixture(name)));
        }
    }
};

// The fixture's own dump, as the tool writes it.
std::string plainDump(const TempDir& scratch) {
    const KeptTrace plain(0, {});
    return zelktest::runZelktrace({"format", plain.trace}, scratch).out;
}

// Where record `number` starts in a dump.
size_t recordAt(const std::string& dump, int number) {
    char digits[16];
    snprintf(digits, sizeof digits, "%07d ", number);
    return dump.find(eol("\n") + digits);
}

// `dump` without the records before `firstKept`, the line `line` in their
// place, and without those from `lostFrom` on (0: none lost).
std::string keptRecords(const std::string& dump, int firstKept, const std::string& line, int lostFrom) {
    const size_t first = recordAt(dump, 0);
    const size_t kept = recordAt(dump, firstKept);
    const size_t lost = lostFrom != 0 ? recordAt(dump, lostFrom) : dump.find(eol("\n\n*** END"));
    const size_t end = dump.find(eol("\n\n*** END"));
    if (first == std::string::npos || kept == std::string::npos || lost == std::string::npos) return "(no records)";
    // A record's last line feed is the one before the next record's number.
    const size_t tail = lostFrom != 0 ? end + eol("\n").size() : end;
    return dump.substr(0, first) + eol(line) + dump.substr(kept, lost - kept) + dump.substr(tail);
}

struct FormatCase {
    const char* name;
    int keep;
    std::vector<int> removed;
    int status;
    const char* note;       // on standard error, or null for none
    const char* dumpLine;   // before the first kept record, or null: the plain dump
    int firstKept;
    const char* missing;    // the kept buffer file named missing, or null
    int lostFrom = 0;       // the first record of that missing buffer when it is the last
};

class KeptFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(KeptFormat, DumpStatusAndNotes) {
    const FormatCase& c = GetParam();
    TempDir scratch;
    const KeptTrace kept(c.keep, c.removed);
    const zelktest::ToolRun run = zelktest::runZelktrace({"format", kept.trace}, scratch);
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string plain = plainDump(scratch);
    const std::string expected =
        c.dumpLine == nullptr ? plain : keptRecords(plain, c.firstKept, c.dumpLine, c.lostFrom);
    EXPECT_EQ(run.out, expected);
    if (c.note != nullptr) {
        EXPECT_EQ(zelktest::countOf(run.err, eol(c.note)), 1u) << run.err;
        EXPECT_FALSE(contains(run.err, "kx4242.0'")) << "a dropped buffer is not missing: " << run.err;
    } else {
        EXPECT_FALSE(contains(run.err, "KEP")) << run.err;
    }
    if (c.missing != nullptr) {
        EXPECT_TRUE(contains(run.err, std::string(c.missing) + "' is missing")) << run.err;
    } else {
        EXPECT_FALSE(contains(run.err, "missing")) << run.err;
    }

    // The library's own dump reads the files the same way.
    const std::string own = scratch.file("own.fmt");
    FILE* stream = zelk::platform::openFile(own.c_str(), zelk::platform::FileMode::WriteText);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(zelk::writeTraceDump(kept.trace.c_str(), stream, nullptr, zelk::BufferNumbers::Unchecked));
    std::fclose(stream);
    EXPECT_EQ(readFile(own), run.out);
}

const char* const kDroppedNote =
    "zelktrace format: buffers 0\u20132 were dropped by KEP=2: records 0 to 12 are not kept\n";
const char* const kDroppedLine = "*** Buffers 0 to 2 were dropped by KEP=2: records 0 to 12 are not kept\n";

INSTANTIATE_TEST_SUITE_P(
    Kep, KeptFormat,
    ::testing::Values(
        FormatCase{"Complete", 2, {0, 1, 2}, 0, kDroppedNote, kDroppedLine, 13, nullptr},
        // Files the writer could not remove are still dropped: left out.
        FormatCase{"DroppedFilesLeftBehind", 2, {}, 0, kDroppedNote, kDroppedLine, 13, nullptr},
        FormatCase{"KeepOne", 1, {0, 1, 2, 3}, 0,
                   "zelktrace format: buffers 0\u20133 were dropped by KEP=1: records 0 to 17 are not kept\n",
                   "*** Buffers 0 to 3 were dropped by KEP=1: records 0 to 17 are not kept\n", 18, nullptr},
        FormatCase{"KeptBufferRemoved", 2, {0, 1, 2, 4}, 3, kDroppedNote, kDroppedLine, 13, "kx4242.4", 18},
        // The first kept buffer gone: its first record cannot be known.
        FormatCase{"FirstKeptBufferRemoved", 2, {0, 1, 2, 3}, 3,
                   "zelktrace format: buffers 0\u20132 were dropped by KEP=2\n",
                   "*** Buffers 0 to 2 were dropped by KEP=2\n", 18, "kx4242.3"},
        FormatCase{"KeepAsManyAsWritten", kFixtureBuffers, {}, 0, nullptr, nullptr, 0, nullptr},
        FormatCase{"KeepMoreThanWritten", 9, {}, 0, nullptr, nullptr, 0, nullptr}),
    zelktest::CaseName());

// A KEP that dropped nothing: the export and the summary are the plain ones.
TEST(KeptExport, NothingDroppedIsByteIdentical) {
    TempDir scratch;
    const KeptTrace plain(0, {});
    const KeptTrace kept(9, {});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"summary"}, std::vector<std::string>{"export"},
          std::vector<std::string>{"export", "--svg"}}) {
        std::vector<std::string> a = args, b = args;
        a.push_back(plain.trace);
        b.push_back(kept.trace);
        const zelktest::ToolRun before = zelktest::runZelktrace(a, scratch);
        const zelktest::ToolRun after = zelktest::runZelktrace(b, scratch);
        EXPECT_EQ(after.status, before.status) << args[0];
        EXPECT_EQ(after.out, before.out) << args[0];
        EXPECT_EQ(after.err, before.err) << args[0];
    }
}

TEST(KeptExport, ExportAndSummaryNoteTheDroppedBuffers) {
    TempDir scratch;
    const KeptTrace kept(2, {0, 1, 2});
    const zelktest::ToolRun summary = zelktest::runZelktrace({"summary", kept.trace}, scratch);
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_EQ(summary.err, "zelktrace summary: buffers 0\u20132 were dropped by KEP=2: records 0 to 12 are not kept" +
                               eol("\n"));
    EXPECT_TRUE(contains(summary.out, eol("kx4242.trc: process 4242, 10 of 23 records read; errors 2, assertions 1\n"
                                          "These figures cover the kept buffers 3 to 4 only: buffers 0 to 2 were "
                                          "dropped by KEP=2\n\n")))
        << summary.out;

    const zelktest::ToolRun exported = zelktest::runZelktrace({"export", kept.trace}, scratch);
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.err,
              "zelktrace export: buffers 0\u20132 were dropped by KEP=2: records 0 to 12 are not kept" + eol("\n"));

    const KeptTrace lost(2, {0, 1, 2, 3});
    const zelktest::ToolRun incomplete = zelktest::runZelktrace({"export", lost.trace}, scratch);
    EXPECT_EQ(incomplete.status, 3);
    EXPECT_TRUE(contains(incomplete.err, "kx4242.3' is missing")) << incomplete.err;
    EXPECT_TRUE(contains(incomplete.err, "were dropped by KEP=2")) << incomplete.err;
}

// ---- recover ---------------------------------------------------------------------

// A process that died with its trace's KEP word set (as a writer with KEP
// leaves it) and its dropped buffer files gone: recover writes the dump with
// the line for them.
TEST(KeptRecover, TheRecoveredDumpNotesTheDroppedBuffers) {
    TempDir dir;
    TempDir scratch;
    const zelktest::ChildResult child = zelktest::runChild("AFT,BUF=400,PTH=" + dir.path(), {"die", "60"});
    ASSERT_EQ(child.exitCode, 0);
    std::string live;
    for (const std::string& name : zelktest::listFiles(dir.path()))
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".live") == 0) live = dir.file(name);
    ASSERT_FALSE(live.empty()) << "the death left no live file";
    std::string image = readFile(live);
    const size_t block = 4096;
    const int32_t buffers = zelktest::le32(image, block + kBufferCountOffset);
    ASSERT_GE(buffers, 4) << "too few buffers for a ring";
    zelktest::put32(image, block + kReservedOffset, 2);
    writeFile(live, image);
    const std::string trace = live.substr(0, live.size() - 4) + "trc";
    for (int n = 0; n < buffers - 2; ++n) std::remove(zelktest::bufferFileName(dir.path(), n).c_str());
    // The trace file on disk is that of the last buffer change, with the same word.
    if (fileExists(trace)) {
        std::string bytes = readFile(trace);
        zelktest::put32(bytes, kReservedOffset, 2);
        writeFile(trace, bytes);
    }

    const zelktest::ToolRun run = zelktest::runZelktrace({"recover", live}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    // The notice of the death that recover adds begins a buffer of its own
    // when the live one has no room for it: the newest two are then counted
    // from that one.
    const int32_t recovered = zelktest::le32(readFile(trace), kBufferCountOffset);
    ASSERT_TRUE(recovered == buffers || recovered == buffers + 1) << recovered;
    const std::string last = std::to_string(recovered - 3);
    EXPECT_TRUE(contains(run.err, "buffers 0\u2013" + last + " were dropped by KEP=2")) << run.err;
    EXPECT_FALSE(contains(run.err, "missing")) << run.err;
    const std::string dump = readFile(live.substr(0, live.size() - 4) + "fmt");
    const std::string line = "*** Buffers 0 to " + last + " were dropped by KEP=2: records 0 to ";
    ASSERT_EQ(zelktest::countOf(dump, line), 1u) << dump.substr(0, 400);
    // The line stands right before the first kept record.
    const size_t at = dump.find(line);
    const size_t end = dump.find(" are not kept" + eol("\n"), at);
    ASSERT_NE(end, std::string::npos);
    const int firstKept = std::atoi(dump.c_str() + at + line.size()) + 1;
    char digits[16];
    snprintf(digits, sizeof digits, "%07d ", firstKept);
    EXPECT_EQ(dump.find(eol("\n") + digits), end + std::strlen(" are not kept") + eol("\n").size());
    EXPECT_EQ(dump.find(eol("\n0000000 ")), std::string::npos);
}

// ---- watch -----------------------------------------------------------------------

class CollectedNotes : public zelk::tools::WatchListener {
public:
    void onNote(const zelk::tools::WatchNote& note) override { notes.push_back(note); }
    std::vector<zelk::tools::WatchNote> notes;
};

// The record numbers of a watch's output, in order.
std::vector<int> recordNumbers(const std::string& text) {
    std::vector<int> numbers;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        if (at + 9 <= text.size() && text[at + 8] == ' ' && isdigit(static_cast<unsigned char>(text[at + 1])))
            numbers.push_back(std::atoi(text.c_str() + at + 1));
    }
    return numbers;
}

// A watch fallen behind beyond the ring says which records it could not
// read, as dropped, not lost, and goes on with the kept ones in order.
TEST(KeptWatch, FallingBehindTheRingIsADropNotALoss) {
    TempDir dir;
    zelktest::ProcessTraceFixture fixture;
    zelktest::startBinaryTrace(fixture.trace(), dir.path(), 512);
    const std::string livePath = dir.file(zelktest::liveBaseName());
    ASSERT_TRUE(fileExists(livePath));
    fixture.header()->reserved = 2;  // as the writer stores KEP=2
    FILE* out = std::fopen(dir.file("watched.txt").c_str(), "w+b");
    ASSERT_NE(out, nullptr);
    CollectedNotes notes;
    {
        zelk::tools::LiveWatcher watcher(livePath, out, zelk::tools::WatchFilter(), true, &notes);
        ASSERT_TRUE(watcher.open()) << watcher.problemText();
        int id = 0;
        const auto records = [&](int rounds) {
            for (int i = 0; i < rounds; ++i) {
                id = traceEntryAPI(id, "Watched::run", 3, 1, "watched.cpp", 10);
                traceTextAPI(id, i, "some text for the buffer", 11);
                traceExitAPI(id, 0, 12);
            }
        };
        const auto drain = [&] {
            zelk::tools::WatchState state;
            do state = watcher.step();
            while (state == zelk::tools::WatchState::Following && watcher.madeProgress());
        };
        records(1);
        drain();
        records(40);
        const int32_t buffers = fixture.header()->bufferCount;
        ASSERT_GE(buffers, 5);
        // The writer's ring: only the last two buffer files are kept.
        for (int n = 0; n < buffers - 3; ++n) std::remove(zelktest::bufferFileName(dir.path(), n).c_str());
        drain();
    }
    std::fflush(out);
    const std::vector<int> numbers = recordNumbers(readFile(dir.file("watched.txt")));
    std::fclose(out);
    ASSERT_EQ(notes.notes.size(), 1u);
    const zelk::tools::WatchNote& note = notes.notes[0];
    EXPECT_EQ(note.kind, zelk::tools::WatchNoteKind::RecordsDropped) << note.text;
    EXPECT_TRUE(contains(note.text, "could not be read")) << note.text;
    EXPECT_TRUE(contains(note.text, "dropped by KEP=2")) << note.text;
    ASSERT_GT(numbers.size(), 4u);
    // On after the gap, every later record once and in order.
    size_t gap = 0;
    while (gap + 1 < numbers.size() && numbers[gap + 1] == numbers[gap] + 1) ++gap;
    EXPECT_EQ(numbers[gap] + 1, note.first);
    ASSERT_LT(gap + 1, numbers.size());
    EXPECT_EQ(numbers[gap + 1], note.last + 1);
    for (size_t i = gap + 1; i + 1 < numbers.size(); ++i) EXPECT_EQ(numbers[i + 1], numbers[i] + 1);
    EXPECT_EQ(numbers.back() + 1, fixture.header()->recordCount);
}

}  // namespace
