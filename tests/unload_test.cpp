// Loading and unloading the library again and again: every unload ends its
// trace and releases the trace object and the process-wide strings. Under
// the AddressSanitizer build LeakSanitizer checks the helper at its exit, so
// an allocation that an unload leaves behind fails the test.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

#ifndef _WIN32
TEST(Unload, LoadUnloadCyclesLeakNothingAndEachEndsItsTrace) {
    zelktest::TempDir dir;
    const zelktest::ChildResult helper = zelktest::runHelper(
        "zelk_dlopen_client", "PTH=" + dir.path() + ",AFT,AFS", {ZELK_SHARED_LIBRARY_PATH, "50"});
    EXPECT_EQ(helper.exitCode, 0) << helper.output;  // LeakSanitizer's reports end it otherwise
    EXPECT_EQ(helper.output, "unloaded=50\n");
    // One process, fifty traces: the log gathers every record, and the last
    // end's dump holds that trace's three.
    std::string log;
    std::string dump;
    for (const std::string& name : zelktest::listFiles(dir.path())) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) log = zelktest::readFile(dir.file(name));
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".fmt") == 0) dump = zelktest::readFile(dir.file(name));
    }
    EXPECT_EQ(zelktest::countOf(log, "TID:"), 150u);
    EXPECT_NE(dump.find("Records = 3\n"), std::string::npos) << dump.substr(0, 200);
}
#endif

}  // namespace
