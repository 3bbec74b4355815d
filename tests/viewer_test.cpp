// The export as viewers written elsewhere read it: a real traced program
// makes a dense, nested, multi-threaded trace, `zelktrace export` writes it
// out, and speedscope's own importer (tests/viewer, installed by
// scripts/install-deps.sh) must find every call under the parent the
// program called it from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "export_command.h"
#include "export_rapidjson.h"
#include "export_source.h"
#include "test_support.h"
#include "timeline.h"

namespace {

using namespace zelk::tools;

// Node.js and the viewer packages: what is missing, or empty when all is there.
std::string missingViewer() {
#ifdef _WIN32
    return "Node.js does not run under Wine";
#else
    const std::string node = ZELK_NODE_EXECUTABLE;
    if (node.empty() || node.find("NOTFOUND") != std::string::npos) return "no Node.js (node) found";
    if (!zelktest::fileExists(std::string(ZELK_VIEWER_DIR) + "/node_modules/speedscope/package.json"))
        return "speedscope is not installed in tests/viewer (npm ci there; scripts/install-deps.sh does it)";
    return "";
#endif
}

// The most records one slot made within one millisecond.
int64_t busiestMillisecond(const std::string& traceFile) {
    TraceEventSource source;
    std::string error;
    if (!source.open(traceFile, &error)) {
        ADD_FAILURE() << error;
        return 0;
    }
    std::map<std::pair<int32_t, uint32_t>, int64_t> records;
    source.walk([&](const TraceEvent& e) { ++records[{e.threadNo, e.timestampMs}]; });
    int64_t most = 0;
    for (const auto& entry : records) most = std::max(most, entry.second);
    return most;
}

std::string traceFileIn(const std::string& dir) {
    for (const std::string& name : zelktest::listFiles(dir))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".trc") == 0) return dir + zelktest::sep() + name;
    return "";
}

TEST(Viewer, SpeedscopeNestsEveryCallOfADenseThreadedTraceAsTheProgramMadeIt) {
    const std::string missing = missingViewer();
    if (!missing.empty()) {
        if (std::getenv("CI") != nullptr) FAIL() << missing;
        GTEST_SKIP() << missing;
    }
    zelktest::TempDir dir;
    const std::string nesting = dir.file("nesting.txt");
    const zelktest::ChildResult program =
        zelktest::runHelper("zelk_nested_client", "PTH=" + dir.path() + ",AFT", {nesting});
    ASSERT_EQ(program.exitCode, 0) << program.output;
    const std::string trace = traceFileIn(dir.path());
    ASSERT_FALSE(trace.empty());
    // Each worker first runs alone: thousands of records in a millisecond,
    // more than a sanitized build makes.
    const int64_t busiest = busiestMillisecond(trace);
    RecordProperty("busiestMillisecond", std::to_string(busiest));
#ifndef ZELK_SANITIZED_BUILD
    EXPECT_GT(busiest, kEvenlySpacedRecords) << "too few records per millisecond to test with";
#endif

    std::string out = dir.file("trace.json");
    std::vector<std::string> words = {"export", trace, "-o", out};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    ASSERT_EQ(runExport(static_cast<int>(argv.size()), argv.data()), kExitOk);

    const zelktest::ChildResult viewer = zelktest::runExecutable(
        ZELK_NODE_EXECUTABLE, {std::string(ZELK_VIEWER_DIR) + "/speedscope_nesting.mjs", out, nesting});
    ASSERT_EQ(viewer.exitCode, 0) << viewer.output;
    rapidjson::Document report;
    report.Parse(viewer.output.c_str());
    ASSERT_FALSE(report.HasParseError()) << viewer.output;
    ASSERT_TRUE(report["imported"].GetBool()) << viewer.output;
    EXPECT_EQ(report["missing"].Size(), 0u) << "threads speedscope did not find: " << viewer.output;
    const auto& threads = report["threads"];
    EXPECT_EQ(threads.Size(), 4u);
    for (const auto& thread : threads.GetArray()) {
        const std::string name = thread["profile"].GetString();
        EXPECT_TRUE(thread["difference"].IsNull()) << name << ": " << thread["difference"].GetString();
        EXPECT_EQ(thread["calls"].GetInt(), thread["expectedCalls"].GetInt()) << name;
        EXPECT_GT(thread["calls"].GetInt(), 10000) << name;
    }
    // speedscope notes each "E" whose args (the call's values) differ from
    // its "B" (the routine's), and ends the call all the same; nothing else.
    EXPECT_EQ(report["complaints"]["other"].GetInt(), 0) << viewer.output;
}

}  // namespace
