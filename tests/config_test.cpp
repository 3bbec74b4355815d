// The configuration variable: the item parser as a table, and the load-time
// behaviour in child processes started with the variable set.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "format/format.h"
#include "test_support.h"

namespace {

using namespace zelktest;

// Checks how the text of one configuration variable becomes trace settings, and what those
// settings do to a process. Table rows are parsed on top of the default settings, and the trace
// control tests drive a trace installed in this process through a fixture. The load-time tests
// start a child with the variable already set, since a process takes its configuration only once,
// then judge it by the named fields it prints or by the files it leaves behind.
struct ParseCase {
    const char* text;
    const char* directory;  // expected; nullptr for none
    int32_t maxLevel;
    uint32_t componentMask, typeMask;
    bool log, binary;
    // Zero is what the defaults hold in these fields, so a row that leaves them out also checks
    // that its text did not touch them.
    int32_t errorThreshold = 0, assertThreshold = 0;
    int32_t routineCapacity = 0, tokenAreaSize = 0, bufferSize = 0;
    bool skipDump = false;
};

// The mask when no CMP or TYP item is given: every bit set.
constexpr uint32_t kAll = 0xFFFFFFFFu;

class ParseConfig : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseConfig, GivesTheSettings) {
    const ParseCase c = GetParam();
    // The parser takes a mutable char pointer, so each row's literal is copied into a string that
    // can be written to and that outlives the checks below.
    std::string text = c.text;
    // Parsing only overrides what the text names. A row without a matching item therefore expects
    // these defaults: no directory, level 999, full masks and zero sizes.
    zelk::ConfigSettings s = zelk::defaultSettings();
    zelk::parseConfigText(text.data(), &s);
    // Null and empty are different results: "PTH" leaves the directory null, while "PTH=" gives an
    // empty string. EXPECT_STREQ tells them apart too, but a null expectation needs the pointer
    // check.
    if (c.directory == nullptr) EXPECT_EQ(s.directory, nullptr);
    else EXPECT_STREQ(s.directory, c.directory);
    EXPECT_EQ(s.maxLevel, c.maxLevel);
    EXPECT_EQ(s.componentMask, c.componentMask);
    EXPECT_EQ(s.typeMask, c.typeMask);
    EXPECT_EQ(s.logEnabled, c.log);
    EXPECT_EQ(s.binaryEnabled, c.binary);
    EXPECT_EQ(s.errorThreshold, c.errorThreshold);
    EXPECT_EQ(s.assertThreshold, c.assertThreshold);
    EXPECT_EQ(s.routineCapacity, c.routineCapacity);
    EXPECT_EQ(s.tokenAreaSize, c.tokenAreaSize);
    EXPECT_EQ(s.bufferSize, c.bufferSize);
    EXPECT_EQ(s.skipDump, c.skipDump);
}

// A CMP or TYP number picks a bit by its low five bits: 34 is bit 2 and -1 is bit 31. The first
// such item replaces the full default mask and later ones add to it, so CMP=1,CMP=34 gives 0x2 |
// 0x4 = 0x6. MLV and PTH instead keep the last item. Numbers skip leading blanks, accept a sign,
// stop at the first character that is not a digit, give 0 without digits and clamp to the int32
// range. Keys match only in exact upper case, without extra characters.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseConfig,
    ::testing::Values(
        ParseCase{"AFS", nullptr, 999, kAll, kAll, true, false},
        ParseCase{"AFS=0", nullptr, 999, kAll, kAll, true, false},  // the value is not read
        ParseCase{"AFT,CMP=1,CMP=34", nullptr, 999, 0x6, kAll, false, true},
        ParseCase{"AFS,CMP=-1", nullptr, 999, 0x80000000u, kAll, true, false},
        ParseCase{"TYP=33,TYP=0", nullptr, 999, kAll, 0x3, false, false},
        ParseCase{"mlv=5,MLV =5,MLVX=5", nullptr, 999, kAll, kAll, false, false},  // no match
        ParseCase{"MLV=12abc", nullptr, 12, kAll, kAll, false, false},
        ParseCase{"MLV=abc", nullptr, 0, kAll, kAll, false, false},
        ParseCase{"MLV=4=5", nullptr, 4, kAll, kAll, false, false},
        ParseCase{"MLV=3,MLV=7", nullptr, 7, kAll, kAll, false, false},
        ParseCase{"MLV=  -42", nullptr, -42, kAll, kAll, false, false},
        ParseCase{"MLV=+8", nullptr, 8, kAll, kAll, false, false},
        ParseCase{"MLV=99999999999", nullptr, INT32_MAX, kAll, kAll, false, false},
        ParseCase{"MLV=-99999999999999999999999", nullptr, INT32_MIN, kAll, kAll, false, false},
        ParseCase{"MLV=2147483648", nullptr, INT32_MAX, kAll, kAll, false, false},
        ParseCase{"MLV=-2147483648", nullptr, INT32_MIN, kAll, kAll, false, false},
        ParseCase{"MLV", nullptr, 999, kAll, kAll, false, false},  // numeric key without "="
        ParseCase{",,AFS,", nullptr, 999, kAll, kAll, true, false},
        ParseCase{"PTH", nullptr, 999, kAll, kAll, false, false},
        ParseCase{"PTH=", "", 999, kAll, kAll, false, false},
        ParseCase{"PTH=/a=b,PTH=/tmp/x", "/tmp/x", 999, kAll, kAll, false, false},
        ParseCase{"MER=2,MAS=3,RTN=10,TOK=60000,BUF=4096", nullptr, 999, kAll, kAll, false, false,
                  2, 3, 10, 60000, 4096},
        ParseCase{"AFT,NFM", nullptr, 999, kAll, kAll, false, true, 0, 0, 0, 0, 0, true},
        ParseCase{"NFM=0,AFS", nullptr, 999, kAll, kAll, true, false, 0, 0, 0, 0, 0, true},
        ParseCase{"nfm,NFMX", nullptr, 999, kAll, kAll, false, false},  // no match
        ParseCase{"", nullptr, 999, kAll, kAll, false, false}));

TEST(NextConfigItem, SplitsInPlace) {
    // One item of each shape: with a value, without one, empty, and with a second "=" inside the
    // value.
    std::string text = "A=1,B,,C=x=y";
    char* cursor = text.data();
    char* key;
    char* value;
    std::vector<std::pair<std::string, std::string>> items;
    while (zelk::nextConfigItem(&cursor, &key, &value))
        items.emplace_back(key, value ? value : "<none>");
    // Only the first "=" splits an item, so C keeps "x=y". The empty item between the two commas
    // is still delivered, with an empty key, and does not end the loop.
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                         {"A", "1"}, {"B", "<none>"}, {"", "<none>"}, {"C", "x=y"}}));
    // After the last item the cursor is null rather than pointing at the terminator.
    EXPECT_EQ(cursor, nullptr);
}

// ---- Trace control, on an installed process trace ---------------------------

// traceStartAPI passes its masks on as they are: only the configuration
// step turns an empty mask into all ones. The trace has no binary files and
// the default sizes.
TEST(TraceControl, StartPassesEmptyMasksOn) {
    // Locals are destroyed in reverse order, so the fixture is gone before the directory that its
    // trace writes to.
    TempDir dir;
    ProcessTraceFixture fixture;
    // Level 7, both masks empty, error threshold 2 and assert threshold 3; the checks below look
    // for these same numbers in the header.
    traceStartAPI(dir.path().c_str(), 7, 0, 0, 2, 3, false);
    STraceHeader* h = fixture.header();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->componentMask, 0u);
    EXPECT_EQ(h->typeMask, 0u);
    EXPECT_EQ(h->errorThreshold, 2);
    EXPECT_EQ(h->assertThreshold, 3);
    // No size was passed to the call, so this and the buffer size are the defaults.
    EXPECT_EQ(h->routineCapacity, 2048);
    EXPECT_EQ(h->bufferSize, 131072);
    EXPECT_FALSE(zelk::TraceInternals::binaryEnabled(fixture.trace()));
    EXPECT_EQ(traceGetTraceOn(), 1);
    EXPECT_EQ(traceMaxLevel, 7);
    // A return of 0 means the routine got no id: component 1 needs bit 1 of the mask, and the mask
    // is empty.
    EXPECT_EQ(traceEntryAPI(0, "masked", 1, 1, "f.cpp", 1), 0) << "no component is traced";
}

// The configuration step runs once per process: later attach calls change
// nothing; a detach ends the trace and keeps the trace object.
TEST(TraceControl, LaterAttachChangesNothingDetachEndsTheTrace) {
    TempDir dir;
    ProcessTraceFixture fixture;
    startBinaryTrace(fixture.trace(), dir.path());
    // Taken before the repeated calls, so that the comparisons below are of pointers: the same
    // block and the same directory string, not merely equal contents.
    const char* directory = zelk::outputDirectory();
    STraceHeader* block = fixture.header();
    // The argument 1 attaches and 0, further down, detaches.
    CZelkTrace::processAttach(1);
    CZelkTrace::oneTimeInit();
    CZelkTrace::threadAttach(1);
    traceFlowAPI("has no effect");
    EXPECT_EQ(zelk::g_state.trace, &fixture.trace());
    EXPECT_EQ(fixture.header(), block);
    EXPECT_EQ(zelk::outputDirectory(), directory);
    EXPECT_EQ(traceGetTraceOn(), 1);

    CZelkTrace::processAttach(0);
    EXPECT_EQ(zelk::g_state.trace, &fixture.trace());
    // The header block goes away with the trace while the object that owned it stays installed, so
    // code that runs after a detach can find the object but no header.
    EXPECT_EQ(fixture.header(), nullptr);
    EXPECT_EQ(traceGetTraceOn(), 0);
    EXPECT_TRUE(fileExists(traceFileName(dir.path())));
}

// ---- Load time, in child processes ----------------------------------------

TEST(LoadTime, UnsetVariableCreatesNoTraceObject) {
    // std::nullopt starts the child without the variable, whereas the empty string below sets it
    // to nothing. Both must give the same result.
    ChildResult r = runChild(std::nullopt, {"config"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(field(r.output, "object"), "0");
    r = runChild(std::string(""), {"config"});
    EXPECT_EQ(field(r.output, "object"), "0") << "an empty value counts as absent";

    TempDir dir;
    // The directory is both the argument and the child's working directory, so a file written to
    // either place would show up in the listing.
    r = runChild(std::nullopt, {"start", dir.path()}, dir.path());
    EXPECT_EQ(field(r.output, "object"), "0") << "traceStartAPI does nothing without the object";
    EXPECT_TRUE(listFiles(dir.path()).empty());
}

TEST(LoadTime, ObjectWithoutTraceUntilStarted) {
    // MLV alone is a setting but asks for neither the log (AFS) nor the binary trace (AFT): the
    // object exists, yet tracing is off and there is no header block.
    ChildResult r = runChild(std::string("MLV=5"), {"config"});
    EXPECT_EQ(field(r.output, "object"), "1");
    EXPECT_EQ(field(r.output, "traceOn"), "0");
    EXPECT_EQ(field(r.output, "block"), "0");

    TempDir dir;
    r = runChild(std::string("MLV=5"), {"start", dir.path()});
    EXPECT_EQ(field(r.output, "traceOn"), "1");
    EXPECT_EQ(field(r.output, "binary"), "0") << "traceStartAPI starts the log only";
    EXPECT_EQ(field(r.output, "componentMask"), "FFFFFFFF");
    EXPECT_EQ(field(r.output, "dir"), dir.path());
}

TEST(LoadTime, LogAloneStartsWithDefaults) {
    TempDir dir;
    // The third argument is the child's working directory, which the last check expects back as
    // the output directory.
    ChildResult r = runChild(std::string("AFS"), {"config"}, dir.path());
    EXPECT_EQ(field(r.output, "traceOn"), "1");
    EXPECT_EQ(field(r.output, "traceMaxLevel"), "999");
    EXPECT_EQ(field(r.output, "binary"), "0");
    EXPECT_EQ(field(r.output, "logEnabled"), "1");
    EXPECT_EQ(field(r.output, "componentMask"), "FFFFFFFF");
    EXPECT_EQ(field(r.output, "typeMask"), "FFFFFFFF");
    // The parser leaves the sizes at 0 when no item names them; by the time the trace runs, they
    // have become these defaults.
    EXPECT_EQ(field(r.output, "routineCapacity"), "2048");
    EXPECT_EQ(field(r.output, "tokenAreaSize"), "49152");
    EXPECT_EQ(field(r.output, "bufferSize"), "131072");
    // No directory: the working directory, as an absolute path.
    EXPECT_EQ(field(r.output, "dir"), dir.path());
}

// "PTH" alone and "PTH=" with nothing after it are a missing directory, as
// no "PTH" item is: the files go to the working directory, never to the
// root directory that an empty directory joined with a separator would name.
TEST(LoadTime, DirectoryWithoutValueIsTheWorkingDirectory) {
    for (const char* item : {"PTH", "PTH="}) {
        TempDir dir;
        ChildResult r = runChild(std::string(item) + ",AFS", {"config"}, dir.path());
        EXPECT_EQ(field(r.output, "dir"), dir.path()) << item;
        // rfind with position 0 matches only at the start, so this asks whether the log's path
        // begins with the directory, a separator and "kx".
        EXPECT_EQ(field(r.output, "log").rfind(dir.path() + sep() + "kx", 0), 0u) << item;
    }
}

TEST(LoadTime, SettingsReachTheTrace) {
    TempDir dir;
    // CMP=1 and CMP=34 give bits 1 and 2, hence 00000006, and TYP=2 gives bit 2, hence 00000004.
    ChildResult r = runChild("PTH=" + dir.path() + ",AFT,MLV=3,CMP=1,CMP=34,TYP=2,MER=1,MAS=2,"
                             "RTN=10,TOK=1000,BUF=100000",
                             {"config"});
    EXPECT_EQ(field(r.output, "binary"), "1");
    EXPECT_EQ(field(r.output, "maxLevel"), "3");
    EXPECT_EQ(field(r.output, "traceMaxLevel"), "3");
    EXPECT_EQ(field(r.output, "componentMask"), "00000006");
    EXPECT_EQ(field(r.output, "typeMask"), "00000004");
    EXPECT_EQ(field(r.output, "errorThreshold"), "1");
    EXPECT_EQ(field(r.output, "assertThreshold"), "2");
    EXPECT_EQ(field(r.output, "routineCapacity"), "10");
    // TOK=1000 is not taken as given: the trace ends up with 49152, the same as the default.
    // RTN=10 and BUF=100000 do arrive unchanged.
    EXPECT_EQ(field(r.output, "tokenAreaSize"), "49152");
    EXPECT_EQ(field(r.output, "bufferSize"), "100000");
    EXPECT_EQ(field(r.output, "dir"), dir.path());
}

TEST(LoadTime, LongValuesAreReadWhole) {
    // An item at the very end of a value of 1023 and of 5000 characters still
    // counts.
    for (size_t length : {size_t{1023}, size_t{5000}}) {
        std::string value = "MLV=1,";
        // The opening "MLV=1," and the closing ",MLV=7" take 6 characters each; the filler between
        // them is one long unknown item. For 1023 that is 1011 characters.
        value += std::string(length - value.size() - 6, 'x');
        value += ",MLV=7";
        ASSERT_EQ(value.size(), length);
        ChildResult r = runChild(value + "", {"config"});
        EXPECT_EQ(field(r.output, "object"), "1") << length;
        value.back() = '8';
        // Replacing "MLV=" with "AFS," keeps the length and turns the rest of the first item into
        // an unknown item "1". AFS starts a trace, so the level in force can be read back; losing
        // even the final character would lose the 8.
        r = runChild("AFS," + value.substr(4), {"config"});
        EXPECT_EQ(field(r.output, "maxLevel"), "8") << length;
    }
}

TEST(LoadTime, UnloadWritesTheFilesAndTheDump) {
    TempDir dir;
    ChildResult r = runChild("PTH=" + dir.path() + ",AFT", {"records", "3"});
    ASSERT_EQ(r.exitCode, 0);
    std::vector<std::string> files = listFiles(dir.path());
    ASSERT_EQ(files.size(), 3u) << r.output;  // buffer 0, the trace file, the dump
    // The name before the first dot differs from run to run, so it is taken from the first file
    // and the others must share it.
    const std::string prefix = files[0].substr(0, files[0].find('.'));
    // The fixed positions rely on the listing being in name order: ".0", then ".fmt", then ".trc".
    EXPECT_EQ(files[0], prefix + ".0");
    EXPECT_EQ(files[1], prefix + ".fmt");
    EXPECT_EQ(files[2], prefix + ".trc");
    const std::string traceBytes = readFile(dir.file(files[2]));
    // The trace file begins with the STraceHeader, so a member's offset in the struct is also its
    // offset in the file. An active value of 0 shows that the trace was ended, not just abandoned.
    EXPECT_EQ(le32(traceBytes, offsetof(STraceHeader, active)), 0) << "active";
    EXPECT_EQ(le32(traceBytes, offsetof(STraceHeader, recordCount)), 9) << "three rounds of Enter, Text and Exit";
}

// "NFM" keeps the buffer and trace files and skips the dump; the dump made
// from those files later is the one the end of the trace would have written.
TEST(LoadTime, SkippedDumpCanBeMadeFromTheFiles) {
    TempDir full, skipped;
    ChildResult r = runChild("PTH=" + full.path() + ",AFT", {"records", "3"});
    ASSERT_EQ(r.exitCode, 0);
    r = runChild("PTH=" + skipped.path() + ",AFT,NFM", {"records", "3"});
    ASSERT_EQ(r.exitCode, 0);
    // Listed before the dump is made below, so that its absence is what gets checked.
    const std::vector<std::string> files = listFiles(skipped.path());
    ASSERT_EQ(files.size(), 2u) << r.output;  // buffer 0 and the trace file
    const std::string prefix = files[0].substr(0, files[0].find('.'));
    EXPECT_EQ(files[0], prefix + ".0");
    EXPECT_EQ(files[1], prefix + ".trc");
    EXPECT_EQ(le32(readFile(skipped.file(files[1])), 0x11C), 9);

    // The dump as the formatter writes it now, against the one written at
    // the end of the other run: the same apart from process, thread and time.
    const std::string made = skipped.file(prefix + ".fmt");
    FILE* out = zelk::platform::openFile(made.c_str(), zelk::platform::FileMode::WriteText);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(zelk::writeTraceDump(skipped.file(files[1]).c_str(), out, nullptr));
    // Closing flushes the buffered text; the comparison below reads the file again by name.
    fclose(out);
    std::vector<std::string> fullFiles = listFiles(full.path());
    ASSERT_EQ(fullFiles.size(), 3u);
    // Removes only the digits that directly follow each key and keeps the key itself, so
    // "TID:1234" becomes "TID:". Missing or misplaced fields still make the dumps differ.
    auto withoutIds = [](std::string text) {
        for (const char* key : {"PID     = ", "TID:", "TS:"}) {
            // The search resumes one past the key just handled, which stays valid because the text
            // is only shortened after that point.
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
                const size_t digits = at + strlen(key);
                size_t end = digits;
                while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) ++end;
                text.erase(digits, end - digits);
            }
        }
        return text;
    };
    const std::string expected = withoutIds(readFile(full.file(fullFiles[1])));
    // Without this, two dumps that both lack the records would compare equal and pass.
    EXPECT_NE(expected.find("child text"), std::string::npos);
    EXPECT_EQ(withoutIds(readFile(made)), expected);
}

#ifndef _WIN32
TEST(LoadTime, ForkedChildLeavesTheParentsTraceAlone) {
    TempDir dir;
    ChildResult r = runChild("PTH=" + dir.path() + ",AFT", {"fork"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The forked process sees tracing off and no header block, although its parent had both when
    // it forked.
    EXPECT_NE(r.output.find("child traceOn=0 block=0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("parent traceOn=1"), std::string::npos) << r.output;
    std::vector<std::string> files = listFiles(dir.path());
    // Exactly the parent's buffer, dump and trace file: the forked child adds no files of its own.
    ASSERT_EQ(files.size(), 3u);
    const std::string traceBytes = readFile(dir.file(files[2]));
    EXPECT_EQ(le32(traceBytes, offsetof(STraceHeader, recordCount)), 9) << "the parent's records only, written once";
}
#endif

}  // namespace
