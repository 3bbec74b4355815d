// The zelktrace command: usage, the format command's output and messages,
// and its exit statuses. Runs the built tool.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "platform/platform.h"
#include "test_support.h"

namespace {

using zelktest::TempDir;

using zelktest::contains;
using zelktest::runZelktrace;
using zelktest::ToolRun;

// Messages are written with "\n"; standard error is a text stream.
using zelktest::eol;

// ---- Usage -----------------------------------------------------------------------------

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out;  // expected part of standard output ("" for empty output)
    const char* err;  // expected part of standard error ("" for empty)
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, ExitStatusAndMessage) {
    const UsageCase& c = GetParam();
    TempDir scratch;
    const ToolRun run = runZelktrace(c.args, scratch);
    EXPECT_EQ(run.status, c.status);
    if (*c.out == '\0') EXPECT_EQ(run.out, "");
    else EXPECT_TRUE(contains(run.out, eol(c.out))) << run.out;
    if (*c.err == '\0') EXPECT_EQ(run.err, "");
    else EXPECT_TRUE(contains(run.err, eol(c.err))) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Usage,
    ::testing::Values(
        UsageCase{"NoCommand", {}, 2, "", "Usage: zelktrace <command>"},
        UsageCase{"Help", {"--help"}, 0, "format     write the readable dump", ""},
        UsageCase{"HelpCommand", {"help", "format"}, 0, "Usage: zelktrace format TRACEFILE", ""},
        UsageCase{"FormatHelp", {"format", "--help"}, 0, "Exit status:", ""},
        UsageCase{"UnknownCommand", {"frobnicate"}, 2, "", "zelktrace: unknown command 'frobnicate'"},
        UsageCase{"FormatWithoutFile", {"format"}, 2, "", "zelktrace format: no trace file given"},
        UsageCase{"FormatTwoFiles", {"format", "a.trc", "b.trc"}, 2, "", "one trace file only"},
        UsageCase{"FormatUnknownOption", {"format", "--bogus", "a.trc"}, 2, "",
                  "zelktrace format: unknown option '--bogus'"},
        // Every command parses and answers the same way.
        UsageCase{"Version", {"--version"}, 0, "zelktrace " ZELK_PROJECT_VERSION "\n", ""},
        UsageCase{"ExportHelp", {"export", "--help"}, 0,
                  "Usage: zelktrace export [--svg [--order] | --speedscope | --folded] [--from MS]", ""},
        UsageCase{"SummaryHelp", {"help", "summary"}, 0, "Exit status:\n  0  the whole trace was read", ""},
        UsageCase{"ExportUnknownOption", {"export", "--bogus", "a.trc"}, 2, "",
                  "zelktrace export: unknown option '--bogus'\nUsage: zelktrace export "},
        UsageCase{"SummaryWithoutFile", {"summary", "--csv"}, 2, "", "zelktrace summary: no trace file given"},
        UsageCase{"SummaryTwoFiles", {"summary", "a.trc", "b.trc"}, 2, "",
                  "zelktrace summary: one trace file only ('b.trc' is one too many)"},
        UsageCase{"OutputWithoutName", {"export", "a.trc", "-o"}, 2, "",
                  "zelktrace export: -o needs a file name"},
        UsageCase{"OptionsEndAtDoubleDash", {"summary", "--", "--csv"}, 1, "",
                  "zelktrace summary: cannot read '--csv': "}),
    zelktest::CaseName());

// ---- zelktrace format ------------------------------------------------------------------

// A real trace of this process in its own directory: several buffer files,
// the trace file and the end-of-trace dump.
class FormatCommand : public ::testing::Test {
protected:
    void SetUp() override {
        {
            zelktest::ProcessTraceFixture fixture;
            zelktest::startBinaryTrace(fixture.trace(), dir_.path(), 256);
            const int id = traceEntryAPI(0, "Cli::run", 3, 1, "cli.cpp", 10);
            for (int i = 0; i < 12; ++i) traceTextAPI(id, i, "some text for the buffer", 11);
            traceExitAPI(id, 0, 12);
        }
        ASSERT_TRUE(zelktest::fileExists(buffer(2)));
    }

    std::string pid() const { return std::to_string(static_cast<int>(zelk::platform::processId())); }
    std::string trace() const { return zelktest::traceFileName(dir_.path()); }
    std::string buffer(int n) const { return zelktest::bufferFileName(dir_.path(), n); }
    std::string endDump() const { return zelktest::readFile(dir_.file("kx" + pid() + ".fmt")); }

    // The library's dump of the files as they are now, as a text file holds it.
    std::string libraryDump() const {
        const std::string path = scratch_.file("library.txt");
        FILE* file = zelk::platform::openFile(path.c_str(), zelk::platform::FileMode::WriteText);
        CZelkTrace().formatTrace(trace().c_str(), file);
        fclose(file);
        return zelktest::readFile(path);
    }

    ToolRun format(const std::string& file) { return runZelktrace({"format", file}, scratch_); }

    TempDir dir_;
    TempDir scratch_;
};

TEST_F(FormatCommand, WholeTraceGivesTheDump) {
    const ToolRun run = format(trace());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, endDump());
    EXPECT_TRUE(contains(run.out, "*** END OF TRACE FORMAT DUMP"));
}

// The tool links the library, whose load hook would start a trace of the
// tool itself; it must not write files into the directory it reads.
TEST_F(FormatCommand, WritesNoTraceOfItsOwn) {
    const std::vector<std::string> before = zelktest::listFiles(dir_.path());
    const std::string value = "PTH=" + dir_.path() + ",AFT,AFS";
#ifdef _WIN32
    _putenv(("ZELKQUARNTRACE=" + value).c_str());
#else
    setenv("ZELKQUARNTRACE", value.c_str(), 1);
#endif
    const ToolRun run = format(trace());
#ifdef _WIN32
    _putenv("ZELKQUARNTRACE=");
#else
    unsetenv("ZELKQUARNTRACE");
#endif
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, endDump());
    EXPECT_EQ(zelktest::listFiles(dir_.path()), before);
}

TEST_F(FormatCommand, MissingBufferFileIsNamedAndTheRestFormatted) {
    ASSERT_EQ(std::remove(buffer(1).c_str()), 0);
    const ToolRun run = format(trace());
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, libraryDump());
    EXPECT_NE(run.out, endDump());
    EXPECT_EQ(run.err, eol("zelktrace format: buffer file '" + buffer(1) +
                           "' is missing; its records are left out\n"));
}

TEST_F(FormatCommand, ShortAndDamagedBufferFilesAreNamed) {
    std::string bytes = zelktest::readFile(buffer(0));
    zelktest::writeFile(buffer(0), bytes.substr(0, 100));
    std::string damaged = zelktest::readFile(buffer(1));
    // Record 1 of buffer 1 starts after the first Text record (32 + 4 + 25 bytes).
    const size_t second = 20 + 61;
    ASSERT_EQ(zelktest::le32(damaged, second + 4), 61);
    damaged[second + 4] = 0;
    zelktest::writeFile(buffer(1), damaged);

    const ToolRun run = format(trace());
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, libraryDump());
    EXPECT_TRUE(contains(run.err, "buffer file '" + buffer(0) +
                                      "' is short: it has 100 bytes, the trace file gives buffers of 256"))
        << run.err;
    EXPECT_TRUE(contains(run.err, "buffer file '" + buffer(1) + "' is damaged at record 1 of 3 (byte 81)"))
        << run.err;
}

// A buffer file that holds another buffer than its name says (files swapped
// or copied) is damaged: every command names it and leaves its records
// out, where the library's own dump shows whatever the files hold.
TEST_F(FormatCommand, BufferFilesOutOfPlaceAreDamaged) {
    const std::string original[] = {zelktest::readFile(buffer(0)), zelktest::readFile(buffer(1)),
                                    zelktest::readFile(buffer(2))};
    struct Case {
        const char* name;
        int into1, into2;  // the buffers files 1 and 2 then hold
    } cases[] = {{"swapped", 2, 1}, {"copied", 0, 2}};
    const auto line = [&](int file, int holds) {
        return eol("buffer file '" + buffer(file) + "' is damaged: it holds buffer " + std::to_string(holds) +
                   ", not buffer " + std::to_string(file) + " (files swapped or copied); its records are left out\n");
    };
    for (const Case& c : cases) {
        zelktest::writeFile(buffer(1), original[c.into1]);
        zelktest::writeFile(buffer(2), original[c.into2]);
        for (const char* command : {"format", "export", "summary"}) {
            SCOPED_TRACE(std::string(c.name) + ": " + command);
            const ToolRun run = runZelktrace({command, trace()}, scratch_);
            EXPECT_EQ(run.status, 3);
            EXPECT_TRUE(contains(run.err, "zelktrace " + std::string(command) + ": " + line(1, c.into1)))
                << run.err;
            EXPECT_EQ(contains(run.err, line(2, c.into2)), c.into2 != 2) << run.err;
        }
        const ToolRun dump = format(trace());
        EXPECT_NE(dump.out, libraryDump());
        // The library shows every file, buffer 0's first record twice when copied.
        const std::string library = libraryDump();
        size_t firstRecords = 0;
        for (size_t at = library.find("\n0000000 "); at != std::string::npos; at = library.find("\n0000000 ", at + 1))
            ++firstRecords;
        EXPECT_EQ(firstRecords, c.into1 == 0 ? 2u : 1u);
    }
}

TEST_F(FormatCommand, UnreadableTraceFilesPrintNothing) {
    const std::string sound = zelktest::readFile(trace());
    std::string badTokens = sound;
    const int32_t tokenLimit = zelktest::le32(sound, offsetof(STraceHeader, tokenLimit));
    std::memcpy(&badTokens[offsetof(STraceHeader, tokenNext)], &tokenLimit, 4);
    badTokens[offsetof(STraceHeader, tokenNext)] += 1;  // one past the area's end
    struct Case {
        const char* name;
        std::string file;
        std::string bytes;  // written to `file` unless empty
        std::string message;
    } cases[] = {
        {"missing", dir_.file("absent.trc"), "", "zelktrace format: cannot read '" + dir_.file("absent.trc") + "': "},
        {"directory", dir_.path(), "", "zelktrace format: cannot read '" + dir_.path() + "': "},
        {"too short", dir_.file("short.trc"), std::string(100, 'x'),
         "zelktrace format: '" + dir_.file("short.trc") +
             "' is not a trace file: it has 100 bytes, fewer than a trace header's 308\n"},
        {"bad layout", dir_.file("layout.trc"), badTokens,
         "zelktrace format: '" + dir_.file("layout.trc") +
             "' is not a trace file: its token area lies outside its traceSize\n"},
        {"truncated", dir_.file("cut.trc"), sound.substr(0, 1000),
         "zelktrace format: '" + dir_.file("cut.trc") + "' is damaged or not a trace file: its header gives " +
             std::to_string(sound.size()) + " bytes, the file has 1000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.bytes.empty()) zelktest::writeFile(c.file, c.bytes);
        const ToolRun run = format(c.file);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind(eol(c.message), 0), 0u) << run.err;
    }
}

// ---- A trace whose process did not end it -------------------------------------------

// A process that dies while it records leaves the trace file of its last
// buffer change, whose header still says active: every command says that
// records may be missing and exits with 3, having written what there is.
// The same process ending normally is the control.
TEST(EndOfTrace, EveryCommandSaysWhenTheTraceDidNotEnd) {
    struct Case {
        const char* ending;  // the child's command
        int status;
        bool warned;
    } endings[] = {{"die", 3, true}, {"records", 0, false}};
    struct Command {
        std::vector<std::string> words;
        const char* output;  // part of standard output
    } commands[] = {
        {{"format"}, "childRoutine [child.cpp @ 10"},
        {{"export"}, "\"traceEvents\""},
        {{"export", "--svg"}, "</svg>"},
        {{"summary"}, "childRoutine"},
    };
    for (const Case& ending : endings) {
        TempDir dir, scratch;
        const zelktest::ChildResult child =
            zelktest::runChild("PTH=" + dir.path() + ",AFT,BUF=512", {ending.ending, "40"});
        ASSERT_EQ(child.exitCode, 0) << ending.ending;
        std::string trace;
        std::string live;
        for (const std::string& name : zelktest::listFiles(dir.path())) {
            if (name.size() > 4 && name.substr(name.size() - 4) == ".trc") trace = dir.file(name);
            if (name.size() > 5 && name.substr(name.size() - 5) == ".live") live = dir.file(name);
        }
        ASSERT_NE(trace, "") << ending.ending;
        // The dead process left its live file, which the commands would read
        // (tested with recover). Without it, as when the block was heap
        // memory, the trace file of the last buffer change is all there is.
        EXPECT_EQ(live.empty(), !ending.warned) << ending.ending;
        if (!live.empty()) {
            ASSERT_EQ(std::remove(live.c_str()), 0);
        }
        for (const Command& command : commands) {
            SCOPED_TRACE(std::string(ending.ending) + ": " + command.words.back());
            std::vector<std::string> args = command.words;
            args.push_back(trace);
            const ToolRun run = runZelktrace(args, scratch);
            EXPECT_EQ(run.status, ending.status) << run.err;
            EXPECT_TRUE(contains(run.out, command.output));
            const std::string warning = "zelktrace " + command.words[0] + ": the trace in '" + trace +
                                        "' did not end (its process crashed or is still running): records "
                                        "made after its last buffer change may be missing\n";
            EXPECT_EQ(run.err, ending.warned ? eol(warning) : "");
        }
    }
}

// A dead process's live file holds the records its trace file lacks: export
// -o never writes over it, under its own name or through a link.
TEST(EndOfTrace, ExportNeverWritesOverTheLiveFile) {
    TempDir dir, scratch;
    ASSERT_EQ(zelktest::runChild("PTH=" + dir.path() + ",AFT,BUF=512", {"die", "40"}).exitCode, 0);
    std::string trace, live;
    for (const std::string& name : zelktest::listFiles(dir.path())) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".trc") trace = dir.file(name);
        if (name.size() > 5 && name.substr(name.size() - 5) == ".live") live = dir.file(name);
    }
    ASSERT_NE(trace, "");
    ASSERT_NE(live, "");
    const std::string before = zelktest::readFile(live);
    std::error_code linked;
    std::filesystem::create_hard_link(live, scratch.file("linked"), linked);
    ASSERT_FALSE(linked) << linked.message();
    for (const std::string& given : {trace, live}) {
        for (const std::string& output : {live, scratch.file("linked")}) {
            SCOPED_TRACE(given + " -o " + output);
            const ToolRun run = runZelktrace({"export", given, "-o", output}, scratch);
            EXPECT_EQ(run.status, 2);
            EXPECT_TRUE(contains(run.err, "zelktrace export: the output '" + output + "' is the trace's live file '"))
                << run.err;
        }
    }
    EXPECT_TRUE(zelktest::readFile(live) == before);
    std::remove(scratch.file("linked").c_str());
}

// An ended trace has no live file; export -o never makes one under a live
// file's name either, which every later command would take for one.
TEST(EndOfTrace, ExportNeverCreatesAFileAtALiveFilesName) {
    TempDir dir, scratch;
    ASSERT_EQ(zelktest::runChild("PTH=" + dir.path() + ",AFT,BUF=512", {"records", "40"}).exitCode, 0);
    std::string trace;
    for (const std::string& name : zelktest::listFiles(dir.path())) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".trc") trace = dir.file(name);
    }
    ASSERT_NE(trace, "");
    const std::string live = trace.substr(0, trace.size() - 4) + ".live";
    for (const std::string& output : {live, dir.file("kx17-2.live"), scratch.file("kx5.live")}) {
        SCOPED_TRACE(output);
        const ToolRun run = runZelktrace({"export", trace, "-o", output}, scratch);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(contains(run.err, "has the name of a live file")) << run.err;
        EXPECT_FALSE(zelktest::fileExists(output));
    }
    const ToolRun format = runZelktrace({"format", trace}, scratch);
    EXPECT_EQ(format.status, 0) << format.err;
}

}  // namespace
