// A process that forks while its threads write the text log: the children
// inherit no text waiting in a stream on the parent's log, so flushing
// their streams (as their exit does) adds nothing to it, and the log holds
// each of the parent's records once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_support.h"

namespace {

#ifndef _WIN32
TEST(ForkAndLog, ChildrenNeverWriteTheParentsLog) {
    zelktest::TempDir dir;
    // ThreadSanitizer waits a second at every exit, each forked child's
    // included, unless told not to.
    const char* tsanOptions = std::getenv("TSAN_OPTIONS");
    const std::string saved = tsanOptions != nullptr ? tsanOptions : "";
    setenv("TSAN_OPTIONS", (saved + ":atexit_sleep_ms=0").c_str(), 1);
    const zelktest::ChildResult child = zelktest::runChild("PTH=" + dir.path() + ",AFS", {"forklog", "4", "200"});
    setenv("TSAN_OPTIONS", saved.c_str(), 1);
    ASSERT_EQ(child.exitCode, 0) << child.output;
    long records = 0;
    ASSERT_EQ(std::sscanf(child.output.c_str(), "records=%ld", &records), 1) << child.output;
    const std::vector<std::string> files = zelktest::listFiles(dir.path());
    ASSERT_EQ(files.size(), 1u);  // the parent's log; no child made a file
    const std::string log = zelktest::readFile(dir.file(files[0]));
    EXPECT_EQ(zelktest::countOf(log, "TID:"), static_cast<size_t>(records));
}
#endif

}  // namespace
