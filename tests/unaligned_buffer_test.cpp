// A token area whose size is not a multiple of 4 puts the record buffer on an
// unaligned address; records still go in and out whole (UBSan checks the
// accesses in the sanitizer build).
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace zelktest;

TEST(UnalignedBuffer, RecordsAndBufferChangesWork) {
    TempDir dir;
    ProcessTraceFixture fixture;
    fixture.trace().startTrace(dir.path().c_str(), 999, -1, -1, 0, 0, false, true, 3, 50001, 200);
    ASSERT_EQ(fixture.header()->traceSize % 4, 1);
    int id = 0;
    for (int i = 0; i < 20; ++i) {
        id = traceEntryAPI(id, "odd", 1, 1, "odd.cpp", i);
        traceTextAPI(id, i, "some text", i);
        traceExitAPI(id, i, i);
    }
    const int buffers = fixture.header()->bufferCount;
    EXPECT_GT(buffers, 1);
    fixture.trace().clearTrace();
    traceTextAPI(id, 99, "after clear", 1);
    fixture.trace().endTrace();
    const std::string first = readFile(bufferFileName(dir.path(), 0));
    ASSERT_EQ(first.size(), 200u);
    EXPECT_EQ(le32(first, offsetof(STraceBuffer, recordCount)), 1);
    EXPECT_EQ(le32(first, sizeof(STraceBuffer) + offsetof(STraceRecord, probe)), 99);
}

}  // namespace
