// Entry points called on a thread that is already inside the library: from
// a signal handler that interrupted it, or from code the library calls out
// to while it holds a lock. They return at once and record nothing; the
// thread they interrupted goes on. Each case runs in a child process whose
// deadline turns a deadlock into a failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace {

using zelktest::TempDir;

// The one file of the directory whose name ends so; "" when there is none.
std::string fileEndingIn(const TempDir& dir, const std::string& suffix) {
    for (const std::string& name : zelktest::listFiles(dir.path())) {
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return dir.file(name);
    }
    return "";
}

struct FilesCase {
    const char* name;
    const char* items;  // configuration items besides the directory
    bool binary;
    bool log;
};

const FilesCase kFiles[] = {
    {"binary files", "AFT,BUF=4096", true, false},
    {"log", "AFS", false, true},
    {"binary files and log", "AFT,AFS,BUF=4096", true, true},
};

void PrintTo(const FilesCase& c, std::ostream* os) { *os << c.name; }

// The records the trace holds: the end's dump states them, the log has one
// line with "TID:" for each.
void expectRecords(const FilesCase& c, const TempDir& dir, int records) {
    if (c.binary) {
        const std::string dump = zelktest::readFile(fileEndingIn(dir, ".fmt"));
        EXPECT_NE(dump.find("Records = " + std::to_string(records) + zelktest::kEol), std::string::npos)
            << dump.substr(0, 200);
        EXPECT_EQ(zelktest::countOf(dump, "TID:"), static_cast<size_t>(records));
    }
    if (c.log) {
        EXPECT_EQ(zelktest::countOf(zelktest::readFile(fileEndingIn(dir, ".log")), "TID:"), static_cast<size_t>(records));
    }
}

class Reentry : public ::testing::TestWithParam<FilesCase> {};

TEST_P(Reentry, EntryPointsCalledFromInsideAnOpenDoNothing) {
    const FilesCase& c = GetParam();
    TempDir dir;
    const zelktest::ChildResult child =
        zelktest::runChild("PTH=" + dir.path() + "," + c.items, {"reenter", "100"});
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, "opens>0=1 records=" + std::string(c.binary ? "300" : "0") + " traceOn=1\n");
    expectRecords(c, dir, 300);
}

#ifndef _WIN32
TEST_P(Reentry, SignalHandlerRecordsWhileTheThreadRecords) {
    const FilesCase& c = GetParam();
    TempDir dir;
    // The handler records on purpose: with the library's own locks out of
    // the way, what remains is the allocation and the log's stream, which
    // the thread it interrupts never uses outside the library here.
    std::string tsanOptions = std::getenv("TSAN_OPTIONS") != nullptr ? std::getenv("TSAN_OPTIONS") : "";
    setenv("TSAN_OPTIONS", (tsanOptions + ":report_signal_unsafe=0").c_str(), 1);
    const zelktest::ChildResult child =
        zelktest::runChild("PTH=" + dir.path() + "," + c.items, {"signals", "2000"});
    setenv("TSAN_OPTIONS", tsanOptions.c_str(), 1);
    ASSERT_EQ(child.exitCode, 0) << child.output;
    int records = 0;
    int skipped = 0;
    ASSERT_EQ(std::sscanf(child.output.c_str(), "records=%d skipped>0=%d", &records, &skipped), 2) << child.output;
    EXPECT_EQ(skipped, 1);  // the handler did interrupt the thread inside the library
    EXPECT_GE(records, 6000);
    expectRecords(c, dir, records);
}
#endif

INSTANTIATE_TEST_SUITE_P(Files, Reentry, ::testing::ValuesIn(kFiles));

}  // namespace
