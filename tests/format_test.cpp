// The text formatter: the text form of each record kind, the dump of a
// trace file and of the end of a trace, and the dump of damaged files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "format/format.h"
#include "format/walk.h"
#include "platform/platform.h"
#include "record/record.h"
#include "test_support.h"

namespace {

using zelk::platform::FileMode;
using zelktest::kEol;
using zelktest::TempDir;

// ---- Helpers ------------------------------------------------------------------------

// Expected texts are written with "\n"; text files end lines with kEol.
using zelktest::eol;

// The bytes of v in the host's own order, since the images built here are read back as structs
// with int32 fields. The string may hold zero bytes, so it must be joined as a std::string and not
// through c_str().
std::string i32(int32_t v) {
    std::string bytes(4, '\0');
    std::memcpy(&bytes[0], &v, 4);
    return bytes;
}

using zelktest::put32;

// The length field of a record counts the text without this terminator, while the record's size
// counts it: "disk" goes with a length of 4 but takes 5 bytes.
std::string narrow(const std::string& text) { return text + std::string(1, '\0'); }

// Two bytes a unit and a two-byte terminator, so u"wx" takes 6 bytes: 77 00 78 00 00 00. Length
// fields count units, not bytes, and leave the terminator out, so the same text goes with a length
// of 2.
std::string wide(const std::u16string& text) {
    std::string bytes;
    for (char16_t unit : text) {
        // Low byte first: the unit 4E2D becomes 2D 4E.
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes + std::string(2, '\0');
}

// A text in the library's 16-bit units (wchar_t on Windows).
std::basic_string<ZelkWideChar> units(const std::u16string& text) { return {text.begin(), text.end()}; }

struct Head {
    int32_t type = zelk::kEnter;
    int32_t probe = 3;
    int32_t line = 10;
    int32_t routineId = 1;
    int32_t threadNo = 0;
    int32_t depth = 2;
    uint32_t timestamp = 77;
};

// A record's bytes: the 32-byte header, its size counting the payload.
std::string record(const Head& h, const std::string& payload = "") {
    // The order of these fields is the layout of the record header, so it must not change. The
    // size is that of the payload handed in; bytes a caller appends to the result afterwards lie
    // outside it, which TextPastSizeHeadOnly makes use of.
    std::string bytes = i32(h.type) + i32(static_cast<int32_t>(32 + payload.size())) + i32(h.probe) +
                        i32(h.line) + i32(h.routineId) + i32(h.threadNo) + i32(h.depth) +
                        i32(static_cast<int32_t>(h.timestamp));
    return bytes + payload;
}

Head typed(int32_t type) {
    Head h;
    h.type = type;
    return h;
}

// What `write` puts on a text-mode stream, as the file holds it.
std::string captureText(const TempDir& dir, const std::function<void(FILE*)>& write) {
    // One file name serves every capture in a directory, so each call overwrites the last one. The
    // text is returned by value and stays valid after that.
    const std::string path = dir.file("capture.txt");
    FILE* file = zelk::platform::openFile(path.c_str(), FileMode::WriteText);
    // A function that returns a value cannot use ASSERT_NE, which returns nothing; the failure is
    // recorded here and the next line leaves by hand, before `write` gets a null stream.
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return "";
    write(file);
    // The stream must be closed before the file is read back, or text still waiting in its buffer
    // would be missing from the result.
    fclose(file);
    return zelktest::readFile(path);
}

// 45 data bytes (letters, control and high bytes, format directives) that
// fill two dump lines and part of a third, and those three lines.
const std::string kData45 = std::string("ABCDEFGHIJKLMNOPQRST") +
                            std::string("\x00\x0A\x7F\x80\xFF%d ~\x1F", 10) + "0123456789" + "%n%s!";
// A full line has 20 pairs with a blank after each (60 characters), 20 characters and the line
// end, 81 in all. So substr(0, 81) is the first line and substr(162) the third. Bytes outside the
// printable range show as a dot, and a % in the data is plain text.
const std::string kData45Lines =
    "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 ABCDEFGHIJKLMNOPQRST\n"
    "00 0A 7F 80 FF 25 64 20 7E 1F 30 31 32 33 34 35 36 37 38 39 .....%d ~.0123456789\n"
    "25 6E 25 73 21                                              %n%s!               \n";
const std::string kData3 = "\xAB\xCD\xEF";
const std::string kData3Line =
    "AB CD EF                                                    ...                 \n";

// ---- formatRecord, one record at a time ------------------------------------------------

// A live trace (no files) with a routine table of 8 entries:
//   1 Demo::run in demo.cpp, QueryBuilder     2 Solo::go, component 10
//   3 Odd::comp, component 42                 4 Nofile::run, file token 0
// and thread ids 4242 in slot 0 and 2323 in slot 23.
class RecordTextTest : public ::testing::Test {
protected:
    // Registers the routines in the order the cases count on: ids are handed out from 1 upward,
    // and the assertions stop the test if one differs. Entries 5 to 8 stay empty, so id 5 is
    // inside the table but unregistered and id 9 is outside it.
    void SetUp() override {
        trace_.startTrace(dir_.path().c_str(), 999, -1, -1, 0, 0, false, false, 8, 0, 0);
        ASSERT_EQ(trace_.newTraceRoutineId("demo.cpp", "Demo::run", 6, 1), 1);
        ASSERT_EQ(trace_.newTraceRoutineId("solo.cpp", "Solo::go", 10, 1), 2);
        ASSERT_EQ(trace_.newTraceRoutineId("odd.cpp", "Odd::comp", 42, 1), 3);
        ASSERT_EQ(trace_.newTraceRoutineId("gone.cpp", "Nofile::run", 6, 1), 4);
        // With the token gone, the text must show (null) for the file although the routine keeps
        // its name and component.
        zelk::TraceInternals::traceRoutine(trace_, 4)->fileToken = 0;
        // The thread slots are written directly, so that the expected texts can hold fixed thread
        // ids in place of the ones the system gives. Slot 23 is the last one whose id is shown; 24
        // and -1 give TID:0.
        STraceHeader* h = zelk::TraceInternals::block(trace_);
        h->threads[0].threadId = 4242;
        h->threads[23].threadId = 2323;
    }
    // Ends the trace before dir_ is destroyed, and clears the trace path so that a later
    // formatTrace without a name does not pick it up.
    void TearDown() override {
        trace_.endTrace();
        traceSetFileAPI(nullptr);
    }

    // Takes the bytes by value because formatRecord wants a pointer to a record that is not const;
    // the case's own bytes stay as they are. The pointer is good for the length of the call.
    std::string text(std::string bytes, int number) {
        return captureText(dir_, [&](FILE* f) {
            trace_.formatRecord(f, reinterpret_cast<STraceRecord*>(&bytes[0]), number);
        });
    }

    TempDir dir_;
    CZelkTrace trace_;
};

// What follows the type name for a record with the default Head: component and routine from table
// entry 1, then file, line, probe, thread id, timestamp and depth.
const std::string kDemoHead = "QueryBuilder:Demo::run [demo.cpp @ 10 ID:3] TID:4242 TS:77 @ 2\n";

struct RecordCase {
    const char* name;
    std::string bytes;
    // -1 leaves the number out, as in the log. Other numbers are padded with zeros to seven digits
    // and grow beyond that: 0 gives 0000000, 12345678 keeps its eight digits.
    int number;
    std::string expected;
};

// GoogleTest finds this by argument type and prints the name in its messages, in place of a dump
// of the object's raw bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

Head withRoutine(int32_t routineId) {
    Head h;
    h.routineId = routineId;
    return h;
}

Head withThread(int32_t threadNo) {
    Head h;
    h.threadNo = threadNo;
    return h;
}

// The payloads follow the kinds: an Exit holds its code; an Error the code, the text length and
// the text; the text kinds a length and the text; the Data kinds the text length, the data length,
// the text and then the data. Expected texts use "\n" and are converted when compared.
std::vector<RecordCase> recordCases() {
    // For an id outside 1 to 8 there is no entry to read, so component, routine and file are all
    // (null). Id 5 differs: its entry exists and is all zero, so the component comes out as the
    // name for 0 and just the routine and file are (null).
    const std::string nullRoutine = "(null):(null) [(null) @ 10 ID:3] TID:4242 TS:77 @ 2\n";
    std::vector<RecordCase> cases = {
        {"EnterNumberedZero", record(Head()), 0, "\n0000000 Enter " + kDemoHead},
        {"LogHasNoNumber", record(Head()), -1, "\nEnter " + kDemoHead},
        {"EightDigitNumber", record(Head()), 12345678, "\n12345678 Enter " + kDemoHead},
        {"ExitMinusOne", record(typed(zelk::kExit), i32(-1)), -1,
         "\nExit " + kDemoHead + "\tRC = -1 FFFFFFFF\n"},
        {"ExitZero", record(typed(zelk::kExit), i32(0)), -1,
         "\nExit " + kDemoHead + "\tRC = 0 00000000\n"},
        {"ErrorCodeAndText", record(typed(zelk::kError), i32(28) + i32(4) + narrow("disk")), -1,
         "\nError " + kDemoHead + "\tRC = 28 0000001C\ndisk\n"},
        {"ErrorWLatin1", record(typed(zelk::kErrorW), i32(-2) + i32(4) + wide(u"caf\u00e9")), -1,
         "\nErrorW " + kDemoHead + "\tRC = -2 FFFFFFFE\ncaf\xE9\n"},
        {"WideCutAboveFF", record(typed(zelk::kTextW), i32(5) + wide(u"ab\u4e2dcd")), -1,
         "\nTextW " + kDemoHead + "ab\n"},
        {"WideCutAtFirstUnit", record(typed(zelk::kAssertW), i32(1) + wide(u"\u4e2d")), -1,
         "\nAssertW " + kDemoHead + "\n"},
        {"XmlW", record(typed(zelk::kXmlW), i32(4) + wide(u"<w/>")), -1, "\nXMLW " + kDemoHead + "<w/>\n"},
        {"TextIsNoFormat", record(typed(zelk::kText), i32(12) + narrow("50%s done\n%d")), -1,
         "\nText " + kDemoHead + "50%s done\n%d\n"},
        {"Data45BytesThreeLines",
         record(typed(zelk::kData), i32(4) + i32(45) + narrow("rows") + kData45), -1,
         "\nData " + kDemoHead + "rows\n" + kData45Lines},
        {"DataTwentyBytesOneLine",
         record(typed(zelk::kData), i32(1) + i32(20) + narrow("t") + kData45.substr(0, 20)), -1,
         "\nData " + kDemoHead + "t\n" + kData45Lines.substr(0, 81)},
        {"DataLengthZero", record(typed(zelk::kData), i32(4) + i32(0) + narrow("none")), -1,
         "\nData " + kDemoHead + "none\n"},
        {"DataLengthNegative", record(typed(zelk::kData), i32(4) + i32(-3) + narrow("negs")), -1,
         "\nData " + kDemoHead + "negs\n" + std::string(80, ' ') + "\n"},
        // Text of 2 units: the first data byte is at 42 + 2 * 2.
        {"DataWFirstDataByte", record(typed(zelk::kDataW), i32(2) + i32(3) + wide(u"wx") + kData3), -1,
         "\nDataW " + kDemoHead + "wx\n" + kData3Line},
        {"FileTokenZero", record(withRoutine(4)), -1,
         "\nEnter QueryBuilder:Nofile::run [(null) @ 10 ID:3] TID:4242 TS:77 @ 2\n"},
        {"ComponentTen", record(withRoutine(2)), -1,
         "\nEnter (null):Solo::go [solo.cpp @ 10 ID:3] TID:4242 TS:77 @ 2\n"},
        {"ComponentOutsideTable", record(withRoutine(3)), -1,
         "\nEnter (null):Odd::comp [odd.cpp @ 10 ID:3] TID:4242 TS:77 @ 2\n"},
        {"RoutineIdZero", record(withRoutine(0)), -1, "\nEnter " + nullRoutine},
        {"RoutineIdNegative", record(withRoutine(-5)), -1, "\nEnter " + nullRoutine},
        {"RoutineIdAboveCapacity", record(withRoutine(9)), -1, "\nEnter " + nullRoutine},
        // Within the capacity but never handed out: an empty entry.
        {"RoutineIdNotRegistered", record(withRoutine(5)), -1,
         "\nEnter ServerExplorer:(null) [(null) @ 10 ID:3] TID:4242 TS:77 @ 2\n"},
        {"TypeAboveTable", record(typed(17), i32(1) + narrow("x")), -1, "\n(null) " + kDemoHead},
        {"TypeNegative", record(typed(-1)), -1, "\n(null) " + kDemoHead},
        {"SharedSlot23", record(withThread(23)), -1,
         "\nEnter QueryBuilder:Demo::run [demo.cpp @ 10 ID:3] TID:2323 TS:77 @ 2\n"},
        {"ThreadOutsideTable", record(withThread(24)), -1,
         "\nEnter QueryBuilder:Demo::run [demo.cpp @ 10 ID:3] TID:0 TS:77 @ 2\n"},
        {"ThreadNegative", record(withThread(-1)), -1,
         "\nEnter QueryBuilder:Demo::run [demo.cpp @ 10 ID:3] TID:0 TS:77 @ 2\n"},
        // A hand-made record whose text runs past its own size.
        {"TextPastSizeHeadOnly", record(typed(zelk::kError), i32(1) + i32(4)) + "abcd", -1,
         "\nError " + kDemoHead},
    };
    // Types 12 to 15 have names but no payload to show.
    const char* names[] = {"Text", "TextW", "DebugData", "DebugDataW"};
    // Types 12 and 13 print the same names as kText and kTextW, so the test names carry the type
    // number to tell them apart.
    const char* caseNames[] = {"Type12", "Type13", "Type14", "Type15"};
    for (int type = 12; type <= 15; ++type) {
        // The payload does hold a text, "abc", so that the case fails if the formatter starts to
        // show it: the expected text ends with the head.
        cases.push_back({caseNames[type - 12], record(typed(type), i32(3) + narrow("abc")), -1,
                         std::string("\n") + names[type - 12] + " " + kDemoHead});
    }
    return cases;
}

// Joins the fixture and its live trace with a parameter. Each case runs as a test of its own, with
// a fresh trace from SetUp.
class RecordTextCases : public RecordTextTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTextCases, WritesExactText) {
    const RecordCase& c = GetParam();
    // eol converts the line ends inside payload texts too, such as the one in "50%s done\n%d",
    // because a text-mode stream does the same to them.
    EXPECT_EQ(text(c.bytes, c.number), eol(c.expected));
}

// recordCases() runs when the tests are registered, before any SetUp. The cases can therefore hold
// just bytes and ids, and rely on SetUp to build the tables those ids refer to.
INSTANTIATE_TEST_SUITE_P(Records, RecordTextCases, ::testing::ValuesIn(recordCases()),
                         zelktest::CaseName());

TEST_F(RecordTextTest, HexDumpLinesAreEightyCharacters) {
    for (const std::string& line : {kData45Lines.substr(0, 81), kData45Lines.substr(162), kData3Line})
        EXPECT_EQ(line.size(), 81u) << line;
    // The third line: 5 pairs (15), 45 blanks, 5 characters, 15 blanks.
    EXPECT_EQ(kData45Lines.substr(162), "25 6E 25 73 21 " + std::string(45, ' ') + "%n%s!" +
                                            std::string(15, ' ') + "\n");
}

// On a binary stream the units go out as they are. Unlike on a text stream, 4E2D does not end the
// text, and the line end is a 16-bit unit as well: 61 00, 2D 4E, 0A 00.
TEST_F(RecordTextTest, BinaryStreamGetsWideUnitsUnconverted) {
    const std::string path = dir_.file("binary.out");
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // On a platform that does not tell text from binary streams the wide path cannot be reached,
    // so the test skips. The file is closed first because GTEST_SKIP returns.
    if (!zelk::platform::streamIsBinary(file)) {
        fclose(file);
        GTEST_SKIP() << "every stream is a text stream here";
    }
    std::string bytes = wide(u"a\u4e2d");
    zelk::TraceInternals::formatTextW(trace_, file, reinterpret_cast<ZelkWideChar*>(&bytes[0]), 2);
    fclose(file);
    EXPECT_EQ(zelktest::readFile(path), std::string("a\0\x2d\x4e\n\0", 6));
}

// ---- The dump and the log of a whole trace ---------------------------------------------

uint32_t g_clockMs = 0;
// Hands out the value before the addition, so the first reading is 1000 and each later one is a
// millisecond more. The addition is atomic because FormatWhileRecording reads the clock from
// several threads.
uint32_t steppingClock() { return __atomic_fetch_add(&g_clockMs, 1, __ATOMIC_RELAXED); }

class TraceTextTest : public ::testing::Test {
protected:
    // The count starts over for each test, which is what makes the timestamps in
    // everyTypeRecords() exact.
    void SetUp() override {
        g_clockMs = 1000;
        zelk::platform::setClockHook(steppingClock);
    }
    // Takes the hook away again, so that tests outside this fixture get the platform's clock.
    void TearDown() override { zelk::platform::setClockHook(nullptr); }

    TempDir dir_;
};

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, since an empty text is found at every position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The record texts after the number: one record of every type.
std::vector<std::string> everyTypeRecords() {
    // Line, probe and timestamp repeat the arguments in makeEveryTypeRecords(), so the two must be
    // changed together. The thread id is known only at run time and stands as {TID} until the test
    // fills it in. The ErrorW text keeps the blank before the unit that cuts it: "caf\xE9 ". The
    // Exit call takes no probe, and its record shows 999.
    const std::string r = "QueryBuilder:Demo::run [demo.cpp @ ";
    const std::string t = "] TID:{TID} TS:";
    return {
        "Enter " + r + "10 ID:0" + t + "1000 @ 1\n",
        "Error " + r + "11 ID:1" + t + "1001 @ 1\n\tRC = 28 0000001C\ndisk full\n",
        "ErrorW " + r + "12 ID:2" + t + "1002 @ 1\n\tRC = -1 FFFFFFFF\ncaf\xE9 \n",
        "Assert " + r + "13 ID:3" + t + "1003 @ 1\ncount > 0\n",
        "AssertW " + r + "14 ID:4" + t + "1004 @ 1\nwide assert\n",
        "SQL " + r + "15 ID:5" + t + "1005 @ 1\nSELECT * FROM t WHERE a LIKE '%x%'\n",
        "XML " + r + "16 ID:6" + t + "1006 @ 1\n<a b=\"1\"/>\n",
        "Text " + r + "17 ID:7" + t + "1007 @ 1\ntwo\nlines\n",
        "TextW " + r + "18 ID:8" + t + "1008 @ 1\nna\xEFve\n",
        "Data " + r + "19 ID:9" + t + "1009 @ 1\nrows\n" + kData45Lines,
        "DataW " + r + "20 ID:10" + t + "1010 @ 1\nwx\n" + kData3Line,
        "XMLW " + r + "21 ID:11" + t + "1011 @ 1\n<w/>\n",
        "Text " + r + "30 ID:12" + t + "2000 @ 1\n",
        "TextW " + r + "31 ID:13" + t + "2001 @ 1\n",
        "DebugData " + r + "32 ID:14" + t + "2002 @ 1\n",
        "DebugDataW " + r + "33 ID:15" + t + "2003 @ 1\n",
        "Exit " + r + "40 ID:999" + t + "1012 @ 1\n\tRC = -1 FFFFFFFF\n",
    };
}

// `trace` must be the process trace: the exported calls record into that one, and the hand-made
// records have to land in the same files. Each exported call takes one clock reading, 1000 for the
// entry up to 1012 for the exit.
void makeEveryTypeRecords(CZelkTrace& trace) {
    // The entry hands back the routine id that all later calls, the hand-made records and the exit
    // pass on; it stands for Demo::run in the expected texts.
    const int id = traceEntryAPI(0, "Demo::run", 6, 1, "demo.cpp", 10);
    traceErrorAPI(id, 1, "disk full", 28, 11);
    traceErrorWAPI(id, 2, units(u"caf\u00e9 \u4e2d!").c_str(), -1, 12);
    traceAssertAPI(id, 3, "count > 0", 13);
    traceAssertWAPI(id, 4, units(u"wide assert").c_str(), 14);
    traceSQLAPI(id, 5, "SELECT * FROM t WHERE a LIKE '%x%'", 15);
    traceXMLAPI(id, 6, "<a b=\"1\"/>", 16);
    traceTextAPI(id, 7, "two\nlines", 17);
    traceTextWAPI(id, 8, units(u"na\u00efve").c_str(), 18);
    traceDataAPI(id, 9, "rows", kData45.data(), 45, 19);
    traceDataWAPI(id, 10, units(u"wx").c_str(), kData3.data(), 3, 20);
    traceXMLWAPI(id, 11, units(u"<w/>").c_str(), 21);
    // No entry point makes types 12 to 15.
    for (int type = 12; type <= 15; ++type) {
        Head h;
        h.type = type;
        h.probe = type;
        h.line = 18 + type;
        h.routineId = id;
        // The slot of the calling thread, so that the thread id in the text is the same as for the
        // records made through the exported calls.
        h.threadNo = trace.getCurrentThreadNo();
        h.depth = 1;
        h.timestamp = static_cast<uint32_t>(1988 + type);
        std::string bytes = record(h, narrow("not shown"));
        // Both calls get the same bytes, and the record is expected once in the dump and once in
        // the log.
        trace.writeRecord(reinterpret_cast<STraceRecord*>(&bytes[0]));
        trace.flushRecord(reinterpret_cast<STraceRecord*>(&bytes[0]));
    }
    traceExitAPI(id, -1, 40);
}

// One expected list serves both files: the dump has a number before each record and a head and
// tail around them, the log has the bare records.
TEST_F(TraceTextTest, DumpAndLogOfEveryRecordType) {
    zelktest::ProcessTraceFixture fixture;
    zelktest::startBinaryTrace(fixture.trace(), dir_.path(), 0, true);
    makeEveryTypeRecords(fixture.trace());
    // Ending the trace comes before reading, because the dump compared below is the one written at
    // the end of the trace.
    fixture.trace().endTrace();

    const std::string pid = std::to_string(static_cast<int>(zelk::platform::processId()));
    const std::string tid = std::to_string(static_cast<int>(zelk::platform::threadId()));
    // 17 records are the 12 kinds made by the calls, the 4 hand-made ones and the exit. Error and
    // ErrorW both count as errors, Assert and AssertW both as asserts.
    std::string dump = "*** START OF TRACE FORMAT DUMP\n\nVersion = 1\nPID     = " + pid +
                       "\nRecords = 17\nErrors  = 2\nAsserts = 2\n\n";
    std::string log;
    const std::vector<std::string> records = everyTypeRecords();
    for (size_t k = 0; k < records.size(); ++k) {
        // Room for a ten-digit number, the blank and the terminator; the numbers here stay at
        // seven digits.
        char number[16];
        snprintf(number, sizeof number, "%07d ", static_cast<int>(k));
        dump += "\n" + std::string(number) + records[k];
        log += "\n" + records[k];
    }
    dump += "\n*** END OF TRACE FORMAT DUMP\n\n";

    const std::string prefix = dir_.file("kx" + pid);
    // The id is filled in before the line ends are converted. All records come from this one
    // thread, so one id fits them all.
    EXPECT_EQ(zelktest::readFile(prefix + ".fmt"), eol(replaceAll(dump, "{TID}", tid)));
    EXPECT_EQ(zelktest::readFile(prefix + ".log"), eol(replaceAll(log, "{TID}", tid)));
}

// Formats the finished trace file with a separate, unstarted trace object and expects the very
// text that ending the trace left behind, so both routes must give the same dump.
TEST_F(TraceTextTest, FormatTraceGivesTheEndOfTraceDump) {
    zelktest::ProcessTraceFixture fixture;
    zelktest::startBinaryTrace(fixture.trace(), dir_.path());
    makeEveryTypeRecords(fixture.trace());
    fixture.trace().endTrace();
    const std::string trace = zelktest::traceFileName(dir_.path());
    const std::string dump = captureText(dir_, [&](FILE* f) { CZelkTrace().formatTrace(trace.c_str(), f); });
    const std::string pid = std::to_string(static_cast<int>(zelk::platform::processId()));
    EXPECT_EQ(dump, zelktest::readFile(dir_.file("kx" + pid + ".fmt")));
    // Two empty texts would also be equal; this makes sure that there was a dump to compare.
    EXPECT_NE(dump.find("Records = 17"), std::string::npos);
}

// The process trace's own trace file, through the exported call: standard
// output, and the trace path when no name is given.
TEST_F(TraceTextTest, TraceFormatApiWritesToStandardOutput) {
    zelktest::ProcessTraceFixture fixture;
    // Small buffers, so that ten text records do not fit into one and the dump has to collect them
    // from several files.
    zelktest::startBinaryTrace(fixture.trace(), dir_.path(), 256);
    const int id = traceEntryAPI(0, "Demo::run", 6, 1, "demo.cpp", 10);
    for (int i = 0; i < 10; ++i) traceTextAPI(id, i, "a line of text", 11);  // several buffer changes
    const std::string trace = zelktest::traceFileName(dir_.path());
    // Taken from the same trace file by another object while the trace is still active. No record
    // is made between this and the calls below, so all three dumps see the same bytes.
    const std::string expected = captureText(dir_, [&](FILE* f) { CZelkTrace().formatTrace(trace.c_str(), f); });
    ASSERT_NE(expected.find("*** START OF TRACE FORMAT DUMP"), std::string::npos);

    ::testing::internal::CaptureStdout();
    // Without a name the call uses the process trace's path, and the next one names the same file.
    // The output must therefore be the expected dump twice over.
    traceFormatAPI(nullptr);
    traceFormatAPI(trace.c_str());
    // The capture is read back in text mode, so its line ends are "\n".
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The expected text was read with the file's own line ends, so the captured text is converted
    // back to them before the comparison.
    EXPECT_EQ(eol(out), expected + expected);
    EXPECT_EQ(fixture.trace().isActive(), 1);  // still recording
}

// Formatting this process's trace while threads record and change buffers:
// the trace path is read under the buffer lock, and files being rewritten
// are read as they stand. Every dump that starts also ends.
TEST_F(TraceTextTest, FormatWhileRecording) {
    zelktest::ProcessTraceFixture fixture;
    // At 512 bytes a buffer fills after a few records, so the threads change buffers many times
    // while the dumps run.
    zelktest::startBinaryTrace(fixture.trace(), dir_.path(), 512);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([] {
            int id = 0;
            for (int i = 0; i < 200; ++i) {
                // Passing the last id back in lets the first call of a thread start from 0 and the
                // later ones go on with the id it got. `id` is local, so the threads share nothing
                // but the trace.
                id = traceEntryAPI(id, "Busy::run", 1, 1, "busy.cpp", 1);
                traceTextAPI(id, 1, "busy text", 2);
                traceExitAPI(id, 0, 3);
            }
        });
    }
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i) traceFormatAPI(nullptr);
    // The threads must be joined before the fixture ends the trace they record into, and before a
    // std::thread is destroyed, which would end the process if it were still joinable.
    for (std::thread& thread : threads) thread.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = out.find(part); at != std::string::npos; at = out.find(part, at + 1)) ++n;
        return n;
    };
    // The number of dumps is left open: a trace file that cannot be loaded at that moment gives no
    // text at all, neither start nor end. What must not happen is a start without an end.
    EXPECT_EQ(count("*** START OF TRACE FORMAT DUMP"), count("*** END OF TRACE FORMAT DUMP"));
}

// ---- Dumps of hand-made trace files -----------------------------------------------------

// A trace file image: header, routine table, token area (traceSize 500).
class TraceImage {
public:
    static constexpr int32_t kCapacity = 4;
    // 308 bytes of header, 4 entries of 16 bytes and 128 bytes for tokens. The routine table
    // therefore starts at 308 and the tokens at 372.
    static constexpr int32_t kTraceSize = 308 + 16 * kCapacity + 128;

    explicit TraceImage(int32_t bufferSize, int32_t bufferCount) : bytes_(kTraceSize, '\0') {
        set(offsetof(STraceHeader, processId), 77);
        set(offsetof(STraceHeader, traceSize), kTraceSize);
        set(offsetof(STraceHeader, version), 1);
        set(offsetof(STraceHeader, routineCapacity), kCapacity);
        set(offsetof(STraceHeader, tokenLimit), kTraceSize);
        set(offsetof(STraceHeader, tokenNext), 308 + 16 * kCapacity);
        set(offsetof(STraceHeader, tokenAreaSize), 128);
        set(offsetof(STraceHeader, threadCount), 1);
        set(offsetof(STraceHeader, threads), 4242);
        set(offsetof(STraceHeader, bufferOffset), kTraceSize);
        set(offsetof(STraceHeader, bufferSize), bufferSize);
        set(offsetof(STraceHeader, bufferCount), bufferCount);
        set(offsetof(STraceHeader, recordCount), 9);
        set(offsetof(STraceHeader, errorCount), 1);
        set(offsetof(STraceHeader, assertCount), 0);
        // Has to come last, since it reads the token position and the routine count from the
        // image. "Demo::run" goes to 372 and "demo.cpp" to 382, which leaves the next free
        // position at 391.
        addRoutine("Demo::run", "demo.cpp", 6);
    }

    // Writes one field at a byte offset. The tests use it on a finished image to spoil a single
    // value and leave the rest whole.
    void set(size_t offset, int32_t v) { put32(bytes_, offset, v); }
    const std::string& bytes() const { return bytes_; }

private:
    // Appends a text with its terminator at the next free position and returns its offset from the
    // start of the file, which is what a routine entry stores. It does not check the space left,
    // so the texts must fit into the token area.
    int32_t token(const std::string& text) {
        const int32_t at = zelktest::le32(bytes_, offsetof(STraceHeader, tokenNext));
        // Replaces as many bytes as it writes, so the image keeps its size.
        bytes_.replace(static_cast<size_t>(at), text.size() + 1, narrow(text));
        set(offsetof(STraceHeader, tokenNext), at + static_cast<int32_t>(text.size()) + 1);
        return at;
    }
    // Ids count from 1 and entries from 0, so routine 1 lies at 308 and routine 2 would lie at
    // 324. The count in the header is raised last, after the entry is filled.
    void addRoutine(const std::string& name, const std::string& file, int32_t component) {
        const int32_t id = zelktest::le32(bytes_, offsetof(STraceHeader, routineCount)) + 1;
        const size_t entry = 308 + 16 * static_cast<size_t>(id - 1);
        set(entry, token(name));
        set(entry + 4, token(file));
        set(entry + 8, component);
        set(entry + 12, 1);
        set(offsetof(STraceHeader, routineCount), id);
    }

    std::string bytes_;
};

// A buffer file image of bufferSize bytes holding the given records.
std::string bufferImage(int32_t bufferSize, int32_t sequence, int32_t firstRecord,
                        const std::vector<std::string>& records) {
    std::string body;
    for (const std::string& r : records) body += r;
    // Five int32 fields make the 20-byte buffer header; the last is the number of bytes used,
    // header included. One textRecord with "zero" has 32 + 4 + 5 = 41 bytes, so 61 are used.
    std::string bytes = i32(sequence) + i32(bufferSize) + i32(firstRecord) +
                        i32(static_cast<int32_t>(records.size())) +
                        i32(static_cast<int32_t>(20 + body.size())) + body;
    // Fills the rest with zeros up to the size the trace header promises. The records must fit,
    // because a longer image would be cut here.
    bytes.resize(static_cast<size_t>(bufferSize), '\0');
    return bytes;
}

std::string textRecord(int32_t line, const std::string& text) {
    Head h;
    h.type = zelk::kText;
    h.line = line;
    h.depth = 1;
    return record(h, i32(static_cast<int32_t>(text.size())) + narrow(text));
}

// The dump's text for a textRecord() with the same line and text. The number is not in the record:
// it is the buffer's first record number plus the record's place in the buffer.
std::string textRecordText(int number, int32_t line, const std::string& text) {
    char head[160];
    snprintf(head, sizeof head,
             "\n%07d Text QueryBuilder:Demo::run [demo.cpp @ %d ID:3] TID:4242 TS:77 @ 1\n", number, line);
    return head + text + "\n";
}

// The counts are the ones TraceImage stores in the header. The dump prints them as they stand, so
// the head says 9 records however many the buffer files hold.
const std::string kDumpHead =
    "*** START OF TRACE FORMAT DUMP\n\nVersion = 1\nPID     = 77\nRecords = 9\nErrors  = 1\nAsserts = 0\n\n";
const std::string kDumpTail = "\n*** END OF TRACE FORMAT DUMP\n\n";

// Keeps what a walk reports.
class ProblemLog : public zelk::TraceVisitor {
public:
    void onProblem(const zelk::BufferProblem& problem) override { problems.push_back(problem); }
    std::vector<zelk::BufferProblem> problems;
};

// The buffer files are found through the trace file's name: kx77.trc goes with kx77.0, kx77.1 and
// so on. Each test gets an empty directory and writes just the files it needs.
class DumpTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.file(name); }
    void write(const std::string& name, const std::string& bytes) { zelktest::writeFile(path(name), bytes); }
    std::string trace() const { return path("kx77.trc"); }

    // The dump through the public member, as a client gets it.
    std::string dump() {
        // A fresh trace object that was never started, so the dump depends on the files and not on
        // a running trace.
        return captureText(dir_, [&](FILE* f) { CZelkTrace().formatTrace(trace().c_str(), f); });
    }
    // The dump through the tools' entry, which also reports the problems.
    std::string dumpReporting(ProblemLog& problems) {
        return captureText(dir_, [&](FILE* f) { zelk::writeTraceDump(trace().c_str(), f, &problems); });
    }

    TempDir dir_;
};

constexpr int32_t kBufferSize = 256;

// The header promises three buffers and the second has no file. Buffer 2 says that it starts at
// record 5, so the numbers go 0, 1, 5 and are not closed up.
TEST_F(DumpTest, MissingMiddleBufferLeavesAGapInTheNumbers) {
    write("kx77.trc", TraceImage(kBufferSize, 3).bytes());
    write("kx77.0", bufferImage(kBufferSize, 0, 0, {textRecord(1, "zero"), textRecord(2, "one")}));
    write("kx77.2", bufferImage(kBufferSize, 2, 5, {textRecord(3, "five")}));
    const std::string expected = kDumpHead + textRecordText(0, 1, "zero") + textRecordText(1, 2, "one") +
                                 textRecordText(5, 3, "five") + kDumpTail;
    EXPECT_EQ(dump(), eol(expected));

    ProblemLog problems;
    EXPECT_EQ(dumpReporting(problems), eol(expected));
    // A missing buffer is reported as a range, here from 1 to 1.
    ASSERT_EQ(problems.problems.size(), 1u);
    EXPECT_EQ(problems.problems[0].kind, zelk::BufferProblemKind::Missing);
    EXPECT_EQ(problems.problems[0].first, 1);
    EXPECT_EQ(problems.problems[0].last, 1);
}

// A buffer with no records and 20 bytes used is whole: it adds no text and is not reported as a
// problem.
TEST_F(DumpTest, EmptyLastBufferShowsNothing) {
    write("kx77.trc", TraceImage(kBufferSize, 2).bytes());
    write("kx77.0", bufferImage(kBufferSize, 0, 0, {textRecord(1, "zero")}));
    write("kx77.1", bufferImage(kBufferSize, 1, 1, {}));
    ProblemLog problems;
    EXPECT_EQ(dumpReporting(problems), eol(kDumpHead + textRecordText(0, 1, "zero") + kDumpTail));
    EXPECT_TRUE(problems.problems.empty());
}

TEST_F(DumpTest, UnreadableTraceFilesWriteNothing) {
    TraceImage sound(kBufferSize, 1);
    // 400 bytes hold the full header, which still promises 500, so this is told apart from a file
    // too short for a header.
    std::string truncated = sound.bytes().substr(0, 400);
    TraceImage tinySize(kBufferSize, 1);
    // Below the 308 bytes of the header itself.
    tinySize.set(offsetof(STraceHeader, traceSize), 200);
    TraceImage tableOutside(kBufferSize, 1);
    // 1000 entries of 16 bytes would reach far beyond the 500 bytes of the file.
    tableOutside.set(offsetof(STraceHeader, routineCapacity), 1000);
    TraceImage tokensOutside(kBufferSize, 1);
    // Position 100 lies inside the header, before the token area at 372.
    tokensOutside.set(offsetof(STraceHeader, tokenNext), 100);
    TraceImage tinyBuffer(kBufferSize, 1);
    // One less than the 20 bytes a buffer header takes.
    tinyBuffer.set(offsetof(STraceHeader, bufferSize), 19);
    struct Case {
        const char* name;
        std::string bytes;  // empty: no file at all
        zelk::TraceFileStatus status;
    } cases[] = {
        {"missing", "", zelk::TraceFileStatus::CannotOpen},
        {"shorter than a header", std::string(100, '\x01'), zelk::TraceFileStatus::TooShort},
        {"shorter than its traceSize", truncated, zelk::TraceFileStatus::Truncated},
        {"traceSize below the header", tinySize.bytes(), zelk::TraceFileStatus::NotTrace},
        {"routine table outside", tableOutside.bytes(), zelk::TraceFileStatus::NotTrace},
        {"token area outside", tokensOutside.bytes(), zelk::TraceFileStatus::NotTrace},
        {"bufferSize below its header", tinyBuffer.bytes(), zelk::TraceFileStatus::NotTrace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The "missing" case writes no trace file, so the one of the case before must be gone.
        std::remove(trace().c_str());
        if (!c.bytes.empty()) write("kx77.trc", c.bytes);
        // A whole buffer is there in each case, so an empty dump is due to the trace file alone.
        // Not even the dump's head may appear.
        write("kx77.0", bufferImage(kBufferSize, 0, 0, {textRecord(1, "zero")}));
        EXPECT_EQ(dump(), "");
        EXPECT_EQ(zelk::checkTraceFile(trace().c_str()).status, c.status);
    }
    // The unchanged image must load, which shows that each refusal above comes from the one thing
    // that case changed.
    write("kx77.trc", sound.bytes());
    EXPECT_EQ(zelk::checkTraceFile(trace().c_str()).status, zelk::TraceFileStatus::Loadable);
}

// The readers take their bytes from memory (for fuzzing) through the same
// check, loader and walk as from files: the same dump and the same problems
// for every case, whole or damaged.
TEST_F(DumpTest, FilesInMemoryReadAsOnDisk) {
    std::string damaged = bufferImage(kBufferSize, 1, 2, {textRecord(2, "two")});
    // The first record starts behind the 20-byte buffer header, and its size is its second field.
    // A size of 7 is below the 32 bytes of a record header, so the walk gives up this buffer at
    // its first record.
    put32(damaged, 20 + 4, 7);  // a record size below the record header
    TraceImage tokensOutside(kBufferSize, 3);
    tokensOutside.set(offsetof(STraceHeader, tokenNext), 100);
    struct Case {
        const char* name;
        std::string trace;
        std::map<int32_t, std::string> buffers;
        // In the second case buffer 0 is short, buffer 1 is damaged, and buffers 2 and 3 are
        // missing but reported together, which makes 3. In "misnumbered" the file for buffer 0
        // carries sequence 1. A trace that is refused is never walked, so it has no problems to
        // report.
        size_t problems;  // reported by either
    } cases[] = {
        {"whole", TraceImage(kBufferSize, 2).bytes(),
         {{0, bufferImage(kBufferSize, 0, 0, {textRecord(1, "zero")})},
          {1, bufferImage(kBufferSize, 1, 1, {textRecord(2, "one")})}},
         0},
        {"missing, short and damaged", TraceImage(kBufferSize, 5).bytes(),
         {{0, bufferImage(kBufferSize, 0, 0, {textRecord(1, "zero")}).substr(0, 100)},
          {1, damaged},
          {4, bufferImage(kBufferSize, 4, 9, {textRecord(3, "nine")})}},
         3},
        {"misnumbered", TraceImage(kBufferSize, 2).bytes(),
         {{0, bufferImage(kBufferSize, 1, 0, {textRecord(1, "zero")})},
          {1, bufferImage(kBufferSize, 1, 1, {textRecord(2, "one")})}},
         1},
        {"a header the check refuses", tokensOutside.bytes(), {}, 0},
        {"a trace file cut short", TraceImage(kBufferSize, 1).bytes().substr(0, 400), {}, 0},
    };
    // Turns the reports into one text, so that a single comparison covers their number, order and
    // fields and a failure shows both lists.
    const auto describe = [](const std::vector<zelk::BufferProblem>& problems) {
        std::string text;
        for (const zelk::BufferProblem& p : problems)
            text += std::to_string(static_cast<int>(p.kind)) + " " + std::to_string(p.first) + "-" +
                    std::to_string(p.last) + " " + std::to_string(p.recordIndex) + " " + p.reason + ";";
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the buffer files of the case before; the highest number in use is 4. A file left
        // behind would be seen on disk but not in memory.
        for (int n = 0; n < 5; ++n) std::remove(path("kx77." + std::to_string(n)).c_str());
        write("kx77.trc", c.trace);
        zelk::MemoryTraceFiles memory;
        memory.trace = c.trace;
        for (const auto& buffer : c.buffers) {
            write("kx77." + std::to_string(buffer.first), buffer.second);
            memory.buffers[buffer.first] = buffer.second;
        }
        ProblemLog onDisk, inMemory;
        const std::string diskDump = dumpReporting(onDisk);
        const std::string memoryDump = captureText(dir_, [&](FILE* f) {
            zelk::LoadedTrace loaded;
            // A trace that does not load writes nothing here, which has to match the empty dump
            // that writeTraceDump gives for the same file.
            if (loaded.load(memory)) zelk::writeLoadedDump(loaded, memory, f, &inMemory);
        });
        EXPECT_EQ(memoryDump, diskDump);
        EXPECT_EQ(describe(inMemory.problems), describe(onDisk.problems));
        EXPECT_EQ(onDisk.problems.size(), c.problems);
        const zelk::TraceFileCheck disk = zelk::checkTraceFile(trace().c_str());
        const zelk::TraceFileCheck held = zelk::checkTraceFiles(memory);
        EXPECT_EQ(held.status, disk.status);
        EXPECT_EQ(held.fileBytes, disk.fileBytes);
        // Compares the characters of the reasons, not the pointers.
        EXPECT_STREQ(held.reason, disk.reason);
    }
}

TEST_F(DumpTest, NoNameAndNoTracePathWritesNothing) {
    // Clears the path first: a null name falls back on it, and an earlier test may have left one.
    traceSetFileAPI(nullptr);
    EXPECT_EQ(captureText(dir_, [](FILE* f) { CZelkTrace().formatTrace(nullptr, f); }), "");
}

// Buffer 0 holds Enter, Text "hello" and Data "d" with 3 bytes (32, 42 and
// 45 bytes at offsets 20, 52 and 94); each case damages it one way. Buffer
// 1, whole, is always shown.
struct DamageCase {
    const char* name;
    std::function<void(std::string&)> damage;
    std::vector<int> shown;  // record numbers shown from buffer 0
    int damagedAt;           // index of the record the walk stops at, -1 for none
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

std::string enterRecord() {
    Head h;
    h.depth = 1;
    return record(h);
}

// Text length 1, data length 3, "d" with its terminator and 3 data bytes: 32 + 8 + 2 + 3 = 45
// bytes, with the data starting at 42.
std::string dataRecord() {
    Head h;
    h.type = zelk::kData;
    h.depth = 1;
    return record(h, i32(1) + i32(3) + narrow("d") + kData3);
}

std::vector<DamageCase> damageCases() {
    // Each offset is the one before plus a record's size: 20 + 32 = 52, 52 + 42 = 94 and 94 + 45 =
    // 139, the end of the used bytes.
    constexpr size_t kRecord1 = 52, kRecord2 = 94, kUsed = 139;
    // Makes a damage function that overwrites one int32. It captures by value because the function
    // outlives this call. In the buffer header 12 is the record count and 16 the bytes used; in a
    // record 4 is the size, and 32 and 36 are the first two payload fields.
    auto field = [](size_t offset, int32_t v) { return [=](std::string& b) { put32(b, offset, v); }; };
    // The walk shows records up to the first one that does not hold together. With a count of 5
    // the fourth would start at 139, where the used bytes end, so it stops at index 3. A negative
    // count means no records and is not reported. A size of 200 at 94 would reach 294, beyond the
    // 256-byte buffer. Byte 93 is the terminator of "hello". A data length of 4 would end at 42 +
    // 4 = 46 in a record of 45 bytes.
    return {
        {"Whole", [](std::string&) {}, {0, 1, 2}, -1},
        {"RecordCountBeyondUsed", field(12, 5), {0, 1, 2}, 3},
        {"RecordCountHuge", field(12, INT32_MAX), {0, 1, 2}, 3},
        {"RecordCountNegative", field(12, -4), {}, -1},
        {"SizeZero", field(kRecord1 + 4, 0), {0}, 1},
        {"SizeBelowHeader", field(kRecord1 + 4, 31), {0}, 1},
        {"SizeNegative", field(kRecord1 + 4, -42), {0}, 1},
        {"SizeHuge", field(kRecord1 + 4, INT32_MAX), {0}, 1},
        {"UsedCutsLastRecord", field(16, kUsed - 1), {0, 1}, 2},
        {"UsedBelowBufferHeader", field(16, 10), {}, 0},
        {"UsedNegative", field(16, -1), {}, 0},
        {"UsedBeyondBuffer", [=](std::string& b) { put32(b, offsetof(STraceBuffer, used), 100000); put32(b, offsetof(STraceBuffer, recordCount), 9); }, {0, 1, 2}, 3},
        {"LastRecordPastBufferEnd", [=](std::string& b) { put32(b, offsetof(STraceBuffer, used), 100000); put32(b, kRecord2 + 4, 200); },
         {0, 1}, 2},
        {"TextWithoutTerminator", [=](std::string& b) { b[kRecord2 - 1] = 'X'; }, {0}, 1},
        {"DataLengthPastRecord", field(kRecord2 + 36, 4), {0, 1}, 2},
        {"DataLengthHuge", field(kRecord2 + 36, INT32_MAX), {0, 1}, 2},
        {"TextLengthPastRecord", field(kRecord2 + 32, 1000), {0, 1}, 2},
        {"TextLengthNegative", field(kRecord2 + 32, INT32_MIN), {0, 1}, 2},
        {"ExitWithoutCode", [=](std::string& b) { put32(b, kRecord1, zelk::kExit); put32(b, kRecord1 + 4, 35);
                                                 // Size 35 passes the 32-byte header but leaves three
                                                 // bytes for a four-byte exit code.
                                                 put32(b, offsetof(STraceBuffer, recordCount), 2); }, {0}, 1},
    };
}

class DamagedBuffer : public DumpTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedBuffer, WalksOnlyWholeRecords) {
    const DamageCase& c = GetParam();
    write("kx77.trc", TraceImage(kBufferSize, 2).bytes());
    std::string buffer0 = bufferImage(kBufferSize, 0, 0,
                                      {enterRecord(), textRecord(10, "hello"), dataRecord()});
    // The offsets in damageCases() are written as numbers, so a change in the record layout must
    // stop the test here before the damage lands in the wrong field.
    ASSERT_EQ(zelktest::le32(buffer0, offsetof(STraceBuffer, used)), 139);
    c.damage(buffer0);
    write("kx77.0", buffer0);
    // Its first record number is 3 whatever happened to buffer 0, so the number 3 is expected
    // after the shown ones in every case.
    write("kx77.1", bufferImage(kBufferSize, 1, 3, {textRecord(7, "next buffer")}));

    ProblemLog problems;
    const std::string out = dumpReporting(problems);
    std::vector<int> numbers;
    // Finds the records by their numbers: they are small, so each starts its line with a 0, and no
    // other line of this dump does. The seven digits behind the line end are the number.
    for (size_t at = out.find(eol("\n0")); at != std::string::npos; at = out.find(eol("\n0"), at + 1))
        numbers.push_back(std::stoi(out.substr(at + kEol.size(), 7)));
    std::vector<int> expected = c.shown;
    expected.push_back(3);
    EXPECT_EQ(numbers, expected);
    EXPECT_NE(out.find(eol("next buffer\n")), std::string::npos);
    // The dump must be finished properly, whatever the damage.
    EXPECT_EQ(out.substr(out.size() - eol(kDumpTail).size()), eol(kDumpTail));

    if (c.damagedAt < 0) {
        EXPECT_TRUE(problems.problems.empty());
    } else {
        // One report for the buffer, since the walk does not go on behind the first damaged
        // record.
        ASSERT_EQ(problems.problems.size(), 1u);
        EXPECT_EQ(problems.problems[0].kind, zelk::BufferProblemKind::Damaged);
        EXPECT_EQ(problems.problems[0].first, 0);
        EXPECT_EQ(problems.problems[0].recordIndex, c.damagedAt);
    }
    EXPECT_EQ(dump(), out);  // the library's dump shows the same, silently
}

INSTANTIATE_TEST_SUITE_P(Buffers, DamagedBuffer, ::testing::ValuesIn(damageCases()),
                         zelktest::CaseName());

// A bufferCount of two billion with two buffer files on disk: the same text
// as a count of 2, and one report for the numbers that have no file.
TEST_F(DumpTest, HugeBufferCountCostsNothingForMissingFiles) {
    write("kx77.0", bufferImage(kBufferSize, 0, 0, {textRecord(1, "zero")}));
    write("kx77.1", bufferImage(kBufferSize, 1, 1, {textRecord(2, "one")}));
    // The name ends in a number, but buffer 7 would be kx77.7. The file must be neither shown nor
    // taken out of the missing range.
    write("kx77.07", bufferImage(kBufferSize, 7, 7, {textRecord(3, "not buffer 7")}));
    write("kx77.trc", TraceImage(kBufferSize, 2).bytes());
    // The dump with a count of 2 serves as the measure, and is itself checked so that an empty
    // text cannot pass.
    const std::string expected = dump();
    ASSERT_EQ(expected, eol(kDumpHead + textRecordText(0, 1, "zero") + textRecordText(1, 2, "one") + kDumpTail));

    write("kx77.trc", TraceImage(kBufferSize, 2000000000).bytes());
    ProblemLog problems;
    EXPECT_EQ(dumpReporting(problems), expected);
    ASSERT_EQ(problems.problems.size(), 1u);
    EXPECT_EQ(problems.problems[0].kind, zelk::BufferProblemKind::Missing);
    // Buffers 0 and 1 exist, so one range covers all the rest, up to the count less one.
    EXPECT_EQ(problems.problems[0].first, 2);
    EXPECT_EQ(problems.problems[0].last, 1999999999);
}

// A bufferSize of 2 GB while no buffer file is that large: the files are
// short, nothing is allocated for them, and the dump holds no records.
TEST_F(DumpTest, HugeBufferSizeWithSmallFiles) {
    // The header itself is accepted, since its buffer size is large but not below the minimum.
    // Each file is then measured against that size, and 256 bytes fall short of it.
    write("kx77.trc", TraceImage(INT32_MAX, 2).bytes());
    write("kx77.0", bufferImage(kBufferSize, 0, 0, {textRecord(1, "zero")}));
    ProblemLog problems;
    EXPECT_EQ(dumpReporting(problems), eol(kDumpHead + kDumpTail));
    ASSERT_EQ(problems.problems.size(), 2u);
    EXPECT_EQ(problems.problems[0].kind, zelk::BufferProblemKind::Short);
    // The report gives the real size of the file, not the size the header asks for.
    EXPECT_EQ(problems.problems[0].fileBytes, kBufferSize);
    EXPECT_EQ(problems.problems[1].kind, zelk::BufferProblemKind::Missing);
}

TEST_F(DumpTest, ShortBufferFileIsLeftOut) {
    write("kx77.trc", TraceImage(kBufferSize, 2).bytes());
    // One byte is missing from the zeros at the end, and the record in the file is whole. The
    // buffer is left out all the same, because the file's size decides before its records are
    // looked at.
    write("kx77.0", bufferImage(kBufferSize, 0, 0, {textRecord(1, "zero")}).substr(0, kBufferSize - 1));
    write("kx77.1", bufferImage(kBufferSize, 1, 1, {textRecord(2, "one")}));
    ProblemLog problems;
    EXPECT_EQ(dumpReporting(problems), eol(kDumpHead + textRecordText(1, 2, "one") + kDumpTail));
    ASSERT_EQ(problems.problems.size(), 1u);
    EXPECT_EQ(problems.problems[0].kind, zelk::BufferProblemKind::Short);
    EXPECT_EQ(problems.problems[0].fileBytes, kBufferSize - 1);
}

// Files served under a directory that does not exist, so the directory
// cannot be listed and the buffer files are tried one by one. The hook maps
// each served name to a real file.
std::map<std::string, std::string>* g_served = nullptr;

// Answers as the system does for an absent file, with a null stream and ENOENT, for unknown names
// and for modes other than reading. It opens the real file with plain fopen, which does not pass
// through the hook. g_served must be set for as long as the hook is.
FILE* serveFiles(const char* path, FileMode mode) {
    auto found = g_served->find(path);
    if (mode != FileMode::ReadBinary || found == g_served->end()) {
        errno = ENOENT;
        return nullptr;
    }
    return fopen(found->second.c_str(), "rb");
}

TEST_F(DumpTest, UnlistableDirectoryTriesEachBuffer) {
    // The path is relative and names no directory on disk. The hook compares full names, so the
    // separator must be the platform's own.
    const std::string base = std::string("no-such-dir-zelk") + zelktest::sep() + "kx77.";
    write("served.trc", TraceImage(kBufferSize, 3).bytes());
    write("huge.trc", TraceImage(kBufferSize, 2000000000).bytes());
    write("served.0", bufferImage(kBufferSize, 0, 0, {textRecord(1, "zero")}));
    write("served.2", bufferImage(kBufferSize, 2, 4, {textRecord(2, "four")}));
    std::map<std::string, std::string> files = {
        {base + "trc", path("served.trc")},
        {base + "0", path("served.0")},
        {base + "2", path("served.2")},
    };
    // Set before the hook, which follows this pointer at its first call.
    g_served = &files;
    // The capture files are opened before the hook is set.
    const std::string capture = path("capture.txt");
    FILE* out = fopen(capture.c_str(), "w");
    FILE* sink = fopen(path("sink.txt").c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_NE(sink, nullptr);
    zelk::platform::setOpenHook(serveFiles);
    ProblemLog problems;
    zelk::writeTraceDump((base + "trc").c_str(), out, &problems);
    // A count of two billion ends after a bounded run of misses.
    files[base + "trc"] = path("huge.trc");
    ProblemLog many;
    zelk::writeTraceDump((base + "trc").c_str(), sink, &many);
    // The hook goes first and the pointer after it, so that no open can reach serveFiles with a
    // null g_served.
    zelk::platform::setOpenHook(nullptr);
    g_served = nullptr;
    fclose(out);
    fclose(sink);

    EXPECT_EQ(zelktest::readFile(capture),
              eol(kDumpHead + textRecordText(0, 1, "zero") + textRecordText(4, 2, "four") + kDumpTail));
    ASSERT_EQ(problems.problems.size(), 1u);
    // Buffer 1 is the one name in the range that the hook does not know.
    EXPECT_EQ(problems.problems[0].first, 1);
    ASSERT_FALSE(many.problems.empty());
    EXPECT_EQ(many.problems.back().kind, zelk::BufferProblemKind::Missing);
    // Although the tries stop early, the last report must reach the end of the count, so that the
    // numbers left untried are accounted for as well.
    EXPECT_EQ(many.problems.back().last, 1999999999);
}

// A trace file written at a buffer change still says active; formatting it
// must not switch off the process-wide flags or the process's own trace.
TEST_F(DumpTest, FormattingLeavesProcessFlagsAlone) {
    TempDir own;  // outlives the fixture, which ends the trace into it
    zelktest::ProcessTraceFixture fixture;
    zelktest::startBinaryTrace(fixture.trace(), own.path());
    // Checks the flags before the formatting, so that the same values below show that nothing
    // changed them.
    ASSERT_EQ(traceOn, 1);
    ASSERT_EQ(traceMaxLevel, 999);
    TraceImage image(kBufferSize, 1);
    image.set(offsetof(STraceHeader, active), 1);
    write("kx77.trc", image.bytes());
    write("kx77.0", bufferImage(kBufferSize, 0, 0, {textRecord(1, "zero")}));

    EXPECT_EQ(dump(), eol(kDumpHead + textRecordText(0, 1, "zero") + kDumpTail));
    ::testing::internal::CaptureStdout();
    // The exported call goes a different way from the member used by dump(), so it is tried as
    // well. Its output is captured just to keep it out of the test's own.
    traceFormatAPI(trace().c_str());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(traceOn, 1);
    EXPECT_EQ(traceMaxLevel, 999);
    EXPECT_EQ(fixture.trace().isActive(), 1);
}

}  // namespace
