// KEP: a trace keeps only its newest n buffer files, numbered as always,
// says n in the trace file's reserved word, and bounds its text log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "config/config.h"
#include "test_support.h"

namespace {

using zelktest::TempDir;

constexpr size_t kReservedOffset = 0x12C;
constexpr size_t kRecordCountOffset = 0x11C;
constexpr size_t kBufferCountOffset = 0x128;
// The buffer's header: sequence, size, firstRecord, recordCount, used.
constexpr size_t kSequenceOffset = 0;
constexpr size_t kFirstRecordOffset = 8;
constexpr size_t kBufferRecordsOffset = 12;

// The numbers of the child's buffer files ("kx<pid>.<n>") in dir, sorted.
std::vector<int> bufferNumbers(const std::string& dir) {
    std::vector<int> numbers;
    for (const std::string& name : zelktest::listFiles(dir)) {
        const size_t dot = name.rfind('.');
        if (name.compare(0, 2, "kx") != 0 || dot == std::string::npos || dot + 1 == name.size()) continue;
        if (name.find_first_not_of("0123456789", dot + 1) != std::string::npos) continue;
        numbers.push_back(std::atoi(name.c_str() + dot + 1));
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The one file of the child whose name ends with suffix.
std::string childFile(const std::string& dir, const std::string& suffix) {
    for (const std::string& name : zelktest::listFiles(dir)) {
        if (name.size() > suffix.size() && name.compare(0, 2, "kx") == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return dir + zelktest::sep() + name;
    }
    return "";
}

class Kep : public ::testing::Test {
protected:
    // Runs the ring helper: rounds of three records each time, counting the
    // buffer files after every round.
    zelktest::ChildResult run(const std::string& config, int rounds, int perRound,
                              const std::string& option = "") {
        std::vector<std::string> args = {"ring", std::to_string(rounds), std::to_string(perRound)};
        if (!option.empty()) args.push_back(option);
        zelktest::ChildResult result = zelktest::runChild("PTH=" + dir.path() + "," + config, args);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return result;
    }

    std::string traceFile() { return readFile(".trc"); }
    std::string readFile(const std::string& suffix) {
        const std::string path = childFile(dir.path(), suffix);
        EXPECT_FALSE(path.empty()) << "no kx*" << suffix;
        return path.empty() ? "" : zelktest::readFile(path);
    }
    std::string bufferFile(int number) {
        return zelktest::readFile(childFile(dir.path(), "." + std::to_string(number)));
    }

    // The buffers b .. B-1 are there, each under its own number, and their
    // records run on without a gap to the trace's count.
    void expectBuffersFrom(int first) {
        const std::string trace = traceFile();
        const int count = zelktest::le32(trace, kBufferCountOffset);
        std::vector<int> expected;
        for (int k = first; k < count; ++k) expected.push_back(k);
        ASSERT_EQ(bufferNumbers(dir.path()), expected);
        int next = -1;
        for (int k : expected) {
            const std::string buffer = bufferFile(k);
            EXPECT_EQ(zelktest::le32(buffer, kSequenceOffset), k);
            if (next >= 0) {
                EXPECT_EQ(zelktest::le32(buffer, kFirstRecordOffset), next) << "buffer " << k;
            }
            next = zelktest::le32(buffer, kFirstRecordOffset) + zelktest::le32(buffer, kBufferRecordsOffset);
        }
        EXPECT_EQ(next, zelktest::le32(trace, kRecordCountOffset));
    }

    TempDir dir;
};

struct RingCase {
    const char* name;
    const char* keep;   // the KEP item, or "" for none
    int reserved;       // the trace file's reserved word
    int keptAtMost;     // buffer files at any time; 0: no bound
    const char* option;
};

class KepRing : public Kep, public ::testing::WithParamInterface<RingCase> {};

// Many small buffers: with KEP the directory never holds more than n buffer
// files, the last n stay under their own numbers, and the trace file says n.
TEST_P(KepRing, KeepsTheNewestBuffers) {
    const RingCase& c = GetParam();
    std::string config = "AFT,NFM,BUF=2048";
    if (c.keep[0] != '\0') config += std::string(",") + c.keep;
    const zelktest::ChildResult result = run(config, 60, 10, c.option);
    const std::string trace = traceFile();
    ASSERT_FALSE(trace.empty());
    const int count = zelktest::le32(trace, kBufferCountOffset);
    ASSERT_GT(count, 8) << "too few buffers to tell";
    EXPECT_EQ(zelktest::le32(trace, kReservedOffset), c.reserved);
    if (c.keptAtMost > 0) {
        EXPECT_LE(std::atoi(zelktest::field(result.output, "maxBuffers").c_str()), c.keptAtMost);
    }
    const int kept = c.keptAtMost > 0 ? c.keptAtMost : count;
    expectBuffersFrom(count > kept ? count - kept : 0);
}

const RingCase kRingCases[] = {
    {"Four", "KEP=4", 4, 4, ""},
    {"One", "KEP=1", 1, 1, ""},
    {"MoreThanWritten", "KEP=100000", 100000, 0, ""},
    {"None", "", 0, 0, ""},
    {"BelowOne", "KEP=0", 0, 0, ""},
    {"NoValue", "KEP", 0, 0, ""},
    // The clear numbers the buffers from 0 again: the ring starts anew and
    // the files of the earlier numbering go.
    {"FourWithClear", "KEP=4", 4, 4, "clear"},
};

INSTANTIATE_TEST_SUITE_P(Cases, KepRing, ::testing::ValuesIn(kRingCases), zelktest::CaseName());

// With KEP the text log becomes ".1" once it passes n buffers' worth of text
// and starts anew; without, it only grows.
TEST_F(Kep, BoundsTheLog) {
    constexpr int kBuffer = 2048;
    run("AFS,KEP=2,BUF=" + std::to_string(kBuffer), 40, 10);
    const std::string log = readFile(".log");
    const std::string old = readFile(".log.1");
    // Past the bound by one record's lines at most.
    EXPECT_LE(log.size(), 2u * kBuffer + 512);
    EXPECT_GT(old.size(), 2u * kBuffer);
    EXPECT_LE(old.size(), 2u * kBuffer + 512);
    EXPECT_TRUE(zelktest::contains(log, "child text"));
}

TEST_F(Kep, LogWithoutKeepOnlyGrows) {
    run("AFS,BUF=2048", 40, 10);
    EXPECT_GT(readFile(".log").size(), 4u * 2048);
    EXPECT_EQ(childFile(dir.path(), ".log.1"), "");
}

// Read as the other numbers are; below 1 there is no ring.
TEST(KepKey, IsANumberOfAtLeastOne) {
    const struct {
        const char* text;
        int32_t keep;
    } cases[] = {{"KEP=4", 4}, {"KEP=1", 1},      {"KEP=0", 0},           {"KEP=-2", 0},
                 {"KEP", 0},   {"KEP=", 0},       {"KEP=3x,AFT", 3},      {"KEP=99999999999", INT32_MAX},
                 {"kep=4", 0}, {"KEP=2,KEP=5", 5}};
    for (const auto& c : cases) {
        std::string text = c.text;
        zelk::ConfigSettings settings = zelk::defaultSettings();
        zelk::parseConfigText(&text[0], &settings);
        EXPECT_EQ(settings.keepBuffers, c.keep) << c.text;
    }
}

#ifndef _WIN32
struct PlantCase {
    const char* name;
    const char* option;
    bool needsRoot;
};

class KepPlanted : public Kep, public ::testing::WithParamInterface<PlantCase> {};

// A name at buffer 0 that the process does not own as a regular file (a
// link, or a file of another user where the trace runs as "nobody") is
// left alone when the ring passes it.
TEST_P(KepPlanted, LeavesWhatItDoesNotOwn) {
    const PlantCase& c = GetParam();
    if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to record as 'nobody'";
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // anyone may create and remove files here
    run("AFT,NFM,KEP=2,BUF=2048", 40, 10, c.option);
    const std::string planted = childFile(dir.path(), ".0");
    ASSERT_FALSE(planted.empty()) << "the planted file was removed";
    struct stat info {};
    ASSERT_EQ(lstat(planted.c_str(), &info), 0);
    if (std::string(c.option) == "plant-link") {
        EXPECT_TRUE(S_ISLNK(info.st_mode));
    } else {
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_EQ(zelktest::readFile(planted), "planted");
    }
    // The ring goes on past it: buffer 1 went as usual.
    EXPECT_EQ(childFile(dir.path(), ".1"), "");
}

const PlantCase kPlantCases[] = {
    {"Link", "plant-link", false},
    {"OtherUsersFile", "plant-nobody", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, KepPlanted, ::testing::ValuesIn(kPlantCases), zelktest::CaseName());
#endif

}  // namespace
