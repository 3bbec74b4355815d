// A relative output directory is made absolute when it is set, so that the
// files stay where the trace started when the process later changes its
// working directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using zelktest::TempDir;

std::string absolute(const char* path) {
    char* made = zelk::platform::absolutePath(path);
    std::string text = made != nullptr ? made : "(null)";
    free(made);
    return text;
}

TEST(AbsolutePath, RelativeNamesJoinTheWorkingDirectory) {
    char* cwd = zelk::platform::currentDirectory();
    ASSERT_NE(cwd, nullptr);
    const std::string here = cwd;
    free(cwd);
    const std::string joiner = here.back() == zelk::platform::pathSeparator() ? "" : zelktest::sep();
    EXPECT_EQ(absolute("sub"), here + joiner + "sub");
    EXPECT_EQ(absolute(""), here);
    EXPECT_EQ(absolute(nullptr), "(null)");
    TempDir dir;  // an absolute path of this platform's form
    EXPECT_EQ(absolute(dir.path().c_str()), dir.path());
}

struct ChdirCase {
    const char* name;
    bool throughSetFile;  // the directory set by traceSetFileAPI, not PTH
};

void PrintTo(const ChdirCase& c, std::ostream* os) { *os << c.name; }

class RelativeOutput : public ::testing::TestWithParam<ChdirCase> {};

TEST_P(RelativeOutput, FilesStayWhereTheTraceStartedAfterAChdir) {
    const ChdirCase& c = GetParam();
    TempDir base;
    const std::string outputs = base.file("sub");
    const std::string elsewhere = base.file("elsewhere");
    std::filesystem::create_directories(outputs);
    // The same relative name exists where the process moves to: a directory
    // resolved again would fill it instead.
    std::filesystem::create_directories(elsewhere + zelktest::sep() + "sub");

    std::vector<std::string> args = {"chdir", elsewhere};
    std::string config = "AFT,BUF=4096,PTH=sub";
    if (c.throughSetFile) {
        args.push_back("sub");
        config = "AFT,BUF=4096,PTH=" + base.file("unused");
    }
    const zelktest::ChildResult child = zelktest::runChild(config, args, base.path());
    ASSERT_EQ(child.exitCode, 0) << child.output;

    EXPECT_TRUE(zelktest::listFiles(elsewhere + zelktest::sep() + "sub").empty());
    std::string dump;
    for (const std::string& name : zelktest::listFiles(outputs)) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".fmt") == 0)
            dump = zelktest::readFile(outputs + zelktest::sep() + name);
    }
    // Every record of both halves, read back from buffer files of one place.
    EXPECT_NE(dump.find("Records = 1800" + zelktest::kEol), std::string::npos) << dump.substr(0, 200);
    EXPECT_EQ(zelktest::countOf(dump, "TID:"), 1800u);
}

#ifndef _WIN32
// Longer than the 2038 characters readBuffer takes: the dump at the end and
// the command read every buffer file all the same.
TEST(LongOutputDirectory, EveryBufferIsReadBack) {
    TempDir base;
    std::string directory = base.path();
    while (directory.size() < 2100) directory += "/" + std::string(200, 'd');
    std::filesystem::create_directories(directory);
    std::string tracePath;
    {
        zelktest::ProcessTraceFixture fixture;
        zelktest::startBinaryTrace(fixture.trace(), directory, 4096);
        int id = 0;
        for (int i = 0; i < 300; ++i) {
            id = traceEntryAPI(id, "deep", 1, 1, "deep.cpp", 1);
            traceExitAPI(id, 0, 2);
        }
        tracePath = zelktest::traceFileName(directory);
        fixture.trace().endTrace();
    }
    ASSERT_GT(tracePath.size(), 2038u);
    ASSERT_TRUE(zelktest::fileExists(zelktest::bufferFileName(directory, 2)));
    const std::string dumpPath = tracePath.substr(0, tracePath.size() - 3) + "fmt";
    const std::string dump = zelktest::readFile(dumpPath);
    EXPECT_NE(dump.find("Records = 600\n"), std::string::npos) << dump.substr(0, 200);
    EXPECT_EQ(zelktest::countOf(dump, "TID:"), 600u);

    const std::string out = base.file("out.txt");
    const std::string command = std::string("\"") + ZELK_CLI_PATH + "\" format \"" + tracePath + "\" >\"" + out +
                                "\" 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << zelktest::readFile(out).substr(0, 500);
    EXPECT_EQ(zelktest::countOf(zelktest::readFile(out), "TID:"), 600u);
}
#endif

INSTANTIATE_TEST_SUITE_P(Directories, RelativeOutput,
                         ::testing::Values(ChdirCase{"PTH", false}, ChdirCase{"traceSetFileAPI", true}));

}  // namespace
