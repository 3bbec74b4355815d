// The export of a real program's trace, as readers take it: a traced
// program makes a dense, nested, multi-threaded trace and writes down the
// nesting it made; `zelktrace export` writes the trace out, as Trace Event
// JSON and in speedscope's own format; the calls on each track of the file,
// and those speedscope's own importer finds in either (tests/viewer,
// installed by scripts/install-deps.sh), must be the program's, each under
// the parent it was called from, in frames named after the routines alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "export_command.h"
#include "export_rapidjson.h"
#include "export_source.h"
#include "test_support.h"
#include "timeline.h"

namespace {

using namespace zelk::tools;

// The program's threads, each run through twice (see nested_client.cpp).
constexpr unsigned kThreads = 4;

// Per thread, by the name of its outermost routine: "+name" for each call
// entered, "-" for each left, in order.
using Nesting = std::map<std::string, std::vector<std::string>>;

Nesting readNesting(const std::string& text) {
    Nesting nesting;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> tokens;
        for (std::string token; words >> token;) tokens.push_back(token);
        if (!tokens.empty()) nesting[tokens[0]] = tokens;
    }
    return nesting;
}

// The same from the export's "B" and "E" events, in file order per track.
Nesting nestingOfExport(const rapidjson::Document& doc) {
    std::map<uint32_t, std::vector<std::string>> byTrack;
    for (const auto& e : doc["traceEvents"].GetArray()) {
        const std::string ph = e["ph"].GetString();
        if (ph == "B") byTrack[e["tid"].GetUint()].push_back("+" + std::string(e["name"].GetString()));
        if (ph == "E") byTrack[e["tid"].GetUint()].push_back("-");
    }
    Nesting nesting;
    for (auto& [tid, tokens] : byTrack) nesting[tokens.front()] = std::move(tokens);
    return nesting;
}

// The most records one slot made within one millisecond.
int64_t busiestMillisecond(const std::string& traceFile) {
    TraceEventSource source;
    Reporter reporter("viewer test");
    if (!source.open(traceFile, reporter)) {
        ADD_FAILURE() << "cannot read " << traceFile;
        return 0;
    }
    std::map<std::pair<int32_t, uint32_t>, int64_t> records;
    source.walk([&](const TraceEvent& e) { ++records[{e.threadNo, e.timestampMs}]; });
    int64_t most = 0;
    for (const auto& entry : records) most = std::max(most, entry.second);
    return most;
}

class NestedProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const zelktest::ChildResult program =
            zelktest::runHelper("zelk_nested_client", "PTH=" + dir.path() + ",AFT", {nestingFile});
        ASSERT_EQ(program.exitCode, 0) << program.output;
        for (const std::string& name : zelktest::listFiles(dir.path()))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".trc") == 0) traceFile = dir.file(name);
        ASSERT_FALSE(traceFile.empty());
        expected = readNesting(zelktest::readFile(nestingFile));
        ASSERT_EQ(expected.size(), kThreads);

        exportAs({}, exportFile);
        exportAs({"--speedscope"}, speedscopeFile);
    }

    void exportAs(std::vector<std::string> words, const std::string& output) {
        words.insert(words.begin(), "export");
        words.insert(words.end(), {traceFile, "-o", output});
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        ASSERT_EQ(runExport(static_cast<int>(argv.size()), argv.data()), kExitOk);
    }

    zelktest::TempDir dir;
    const std::string nestingFile = dir.file("nesting.txt");
    const std::string exportFile = dir.file("trace.json");
    const std::string speedscopeFile = dir.file("trace.speedscope.json");
    std::string traceFile;
    Nesting expected;
};

TEST_F(NestedProgram, EachTrackOfTheExportHoldsItsThreadsCallsInOrder) {
    // Each worker first runs alone: thousands of records in a millisecond,
    // more than a sanitized build makes.
    const int64_t busiest = busiestMillisecond(traceFile);
    RecordProperty("busiestMillisecond", std::to_string(busiest));
#ifndef ZELK_SANITIZED_BUILD
    EXPECT_GT(busiest, kEvenlySpacedRecords) << "too few records per millisecond to test with";
#endif
    rapidjson::Document doc;
    const std::string text = zelktest::readFile(exportFile);
    doc.Parse(text.c_str(), text.size());
    ASSERT_FALSE(doc.HasParseError());
    const Nesting got = nestingOfExport(doc);
    ASSERT_EQ(got.size(), kThreads);
    for (const auto& [root, tokens] : expected) {
        ASSERT_EQ(got.count(root), 1u) << root;
        EXPECT_TRUE(got.at(root) == tokens) << root << ": the export's calls are not the program's";
    }
}

// Node.js and the viewer packages: what is missing, or empty when all is there.
std::string missingViewer() {
    const std::string node = ZELK_NODE_EXECUTABLE;
    if (node.empty() || node.find("NOTFOUND") != std::string::npos) return "no Node.js (node) found";
    if (!zelktest::fileExists(std::string(ZELK_VIEWER_DIR) + "/node_modules/speedscope/package.json"))
        return "speedscope is not installed in tests/viewer (npm ci there; scripts/install-deps.sh does it)";
    return "";
}

// speedscope's importer's report on `file` (see speedscope_nesting.mjs), or
// a null document when the test cannot run here.
rapidjson::Document speedscopeReport(const std::string& file, const std::string& nestingFile) {
    rapidjson::Document report;
    const zelktest::ChildResult viewer = zelktest::runExecutable(
        ZELK_NODE_EXECUTABLE, {std::string(ZELK_VIEWER_DIR) + "/speedscope_nesting.mjs", file, nestingFile});
    EXPECT_EQ(viewer.exitCode, 0) << viewer.output;
    report.Parse(viewer.output.c_str());
    EXPECT_FALSE(report.HasParseError()) << viewer.output;
    if (report.HasParseError() || !report.IsObject()) return rapidjson::Document();
    EXPECT_TRUE(report["imported"].GetBool()) << viewer.output;
    EXPECT_EQ(report["missing"].Size(), 0u) << "threads speedscope did not find: " << viewer.output;
    const auto& threads = report["threads"];
    EXPECT_EQ(threads.Size(), kThreads);
    // Frame names are compared whole: a name carrying args would differ.
    for (const auto& thread : threads.GetArray()) {
        const std::string name = thread["profile"].GetString();
        EXPECT_TRUE(thread["difference"].IsNull()) << name << ": " << thread["difference"].GetString();
        EXPECT_EQ(thread["calls"].GetInt(), thread["expectedCalls"].GetInt()) << name;
        EXPECT_GT(thread["calls"].GetInt(), 10000) << name;
    }
    // The program's five routines (racing threads may give one two ids)
    // and the four workers' own.
    EXPECT_GE(report["frames"]["count"].GetInt(), 9) << viewer.output;
    return report;
}

#define SKIP_WITHOUT_VIEWER()                                   \
    do {                                                        \
        const std::string missing = missingViewer();            \
        if (!missing.empty()) {                                 \
            if (std::getenv("CI") != nullptr) FAIL() << missing; \
            GTEST_SKIP() << missing;                            \
        }                                                       \
    } while (false)

TEST_F(NestedProgram, SpeedscopeFindsEveryCallUnderItsParent) {
#ifdef _WIN32
    GTEST_SKIP() << "Node.js does not run under Wine";
#endif
    SKIP_WITHOUT_VIEWER();
    const rapidjson::Document report = speedscopeReport(exportFile, nestingFile);
    ASSERT_TRUE(report.IsObject());
    ASSERT_EQ(report["importedAs"].Size(), 1u);
    EXPECT_STREQ(report["importedAs"][0].GetString(), "Trace Event Format profile");
    // speedscope notes each "E" (which has args) whose "B" has none, and
    // ends the call all the same; nothing else.
    EXPECT_EQ(report["complaints"]["other"].GetInt(), 0) << report["complaints"]["first"][0].GetString();
    EXPECT_GT(report["complaints"]["endArgsDiffer"].GetInt(), 0);
}

TEST_F(NestedProgram, SpeedscopeReadsItsOwnFormatWithFramesNamingFileAndLine) {
#ifdef _WIN32
    GTEST_SKIP() << "Node.js does not run under Wine";
#endif
    SKIP_WITHOUT_VIEWER();
    const rapidjson::Document report = speedscopeReport(speedscopeFile, nestingFile);
    ASSERT_TRUE(report.IsObject());
    ASSERT_EQ(report["importedAs"].Size(), 1u);
    EXPECT_STREQ(report["importedAs"][0].GetString(), "speedscope json file");
    EXPECT_EQ(report["complaints"]["other"].GetInt(), 0);
    EXPECT_EQ(report["complaints"]["endArgsDiffer"].GetInt(), 0);
    const int frames = report["frames"]["count"].GetInt();
    EXPECT_EQ(report["frames"]["withFile"].GetInt(), frames);
    EXPECT_EQ(report["frames"]["withLine"].GetInt(), frames);
    // Far smaller than the Trace Event JSON of the same calls.
    const size_t json = zelktest::readFile(exportFile).size();
    const size_t own = zelktest::readFile(speedscopeFile).size();
    RecordProperty("bytes", std::to_string(own) + " of " + std::to_string(json));
    EXPECT_LT(own * 3, json);
}

}  // namespace
