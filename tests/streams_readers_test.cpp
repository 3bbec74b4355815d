// The readers of a per-thread trace: its streams shown as one sequence,
// ordered by fine time (ties by slot, each stream's own order kept),
// numbered in that order, with a stream file that is missing, cut or
// damaged named as a buffer file is, and nothing read outside a buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "format/file_names.h"
#include "format/format.h"
#include "format/live_image.h"
#include "format/records.h"
#include "format/streams_merge.h"
#include "format/walk.h"
#include "test_support.h"
#include "trace/live.h"
#include "trace/streams.h"

#ifndef _WIN32
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using zelk::kBufferHeaderSize;
using zelk::kHeaderSize;
using zelk::kRoutineEntrySize;
using zelk::kThreadSlots;
using zelk::SStreamEntry;
using zelktest::contains;
using zelktest::eol;
using zelktest::TempDir;

constexpr uint32_t kPid = 4343;
constexpr int32_t kTraceSize = 1024;  // a multiple of 64, as the recorder keeps it
constexpr int32_t kRoutines = 4;

void put(std::string& bytes, size_t offset, const void* value, size_t size) {
    ASSERT_LE(offset + size, bytes.size());
    std::memcpy(&bytes[offset], value, size);
}

// One record of a stream, with its fine time.
struct Entry {
    int slot;
    uint64_t time;
    int32_t type;  // Enter, Exit or Text
    int32_t routineId;
    uint32_t ms;
    int32_t depth;
    std::string text;  // a Text record's
};

// A per-thread trace made by hand: the control region (two routines,
// thread ids 100 + slot), the stream table after it, and each stream's
// buffer files of bufferSize bytes, filled in order.
class HandMadeTrace {
public:
    explicit HandMadeTrace(int32_t bufferSize = 256) : bufferSize_(bufferSize) {
        control_.assign(kTraceSize, '\0');
        STraceHeader h{};
        h.processId = kPid;
        h.traceSize = kTraceSize;
        h.version = 1;
        h.routineCapacity = kRoutines;
        h.routineCount = 2;
        h.tokenLimit = kTraceSize;
        h.tokenAreaSize = kTraceSize - (kHeaderSize + kRoutineEntrySize * kRoutines);
        h.tokenNext = kHeaderSize + kRoutineEntrySize * kRoutines;
        h.threadCount = kThreadSlots;
        for (int s = 0; s < kThreadSlots; ++s) h.threads[s].threadId = 100 + static_cast<uint32_t>(s);
        h.bufferOffset = kTraceSize;
        h.bufferSize = bufferSize;
        h.bufferIndex = zelk::kStreamsMark;
        header_ = h;
        routine(1, "alpha", "a.cpp");
        routine(2, "beta", "b.cpp");
        for (int s = 0; s < kThreadSlots; ++s) {
            SStreamEntry& e = table_[s];
            e = SStreamEntry{};
            e.clock = zelk::kOrderClockMonotonic;
            e.ticksPerMs = 1000000;  // nanoseconds
            e.origin = 0;
            e.originMs = 0;
        }
    }

    void add(const Entry& e) { pending_.push_back(e); }
    void keep(int32_t n) { header_.reserved = n; }

    // Writes the entries into buffers, stream by stream.
    void build() {
        for (const Entry& e : pending_) append(e);
        pending_.clear();
        header_.recordCount = 0;
        header_.bufferCount = 0;
        for (int s = 0; s < kThreadSlots; ++s) {
            header_.recordCount += table_[s].recordCount;
            header_.bufferCount += table_[s].bufferCount;
        }
    }

    // The trace file: the control region, then the table unless left out.
    std::string traceFile(bool withTable = true) const {
        std::string bytes = control_;
        std::memcpy(&bytes[0], &header_, sizeof header_);
        if (withTable) bytes.append(reinterpret_cast<const char*>(table_), sizeof table_);
        return bytes;
    }

    std::map<std::pair<int32_t, int32_t>, std::string>& files() { return files_; }
    SStreamEntry& entry(int slot) { return table_[slot]; }

    zelk::MemoryTraceFiles memory(bool withTable = true) const {
        zelk::MemoryTraceFiles m;
        m.trace = traceFile(withTable);
        m.streamBuffers = files_;
        return m;
    }

    void writeTo(const TempDir& dir) const {
        zelktest::writeFile(dir.file("kx4343.trc"), traceFile());
        for (const auto& [key, bytes] : files_)
            zelktest::writeFile(dir.file("kx4343.t" + std::to_string(key.first) + "." + std::to_string(key.second)),
                                bytes);
    }

private:
    void routine(int32_t id, const std::string& name, const std::string& file) {
        STraceRoutine r{token(name), token(file), 1, 1};
        put(control_, static_cast<size_t>(kHeaderSize + kRoutineEntrySize * (id - 1)), &r, sizeof r);
    }
    int32_t token(const std::string& text) {
        const int32_t at = header_.tokenNext;
        put(control_, static_cast<size_t>(at), text.c_str(), text.size() + 1);
        header_.tokenNext += static_cast<int32_t>(text.size() + 1);
        return at;
    }

    static std::string recordBytes(const Entry& e) {
        std::string payload;
        if (e.type == zelk::kExit) {
            payload.assign(4, '\0');
        } else if (e.type == zelk::kText) {
            const int32_t length = static_cast<int32_t>(e.text.size());
            payload.assign(reinterpret_cast<const char*>(&length), 4);
            payload += e.text + std::string(1, '\0');
        }
        STraceRecord head{};
        head.type = e.type;
        head.size = static_cast<int32_t>(sizeof head + payload.size());
        head.probe = e.type == zelk::kExit ? 999 : 0;
        head.line = 7;
        head.routineId = e.routineId;
        head.threadNo = e.slot;
        head.depth = e.depth;
        head.timestamp = e.ms;
        return std::string(reinterpret_cast<const char*>(&head), sizeof head) + payload;
    }

    void append(const Entry& e) {
        SStreamEntry& t = table_[e.slot];
        std::string entry(reinterpret_cast<const char*>(&e.time), 8);
        entry += recordBytes(e);
        auto key = std::make_pair(int32_t{e.slot}, t.bufferCount - 1);
        if (t.bufferCount == 0 || files_[key].size() == 0 ||
            usedOf(files_[key]) + static_cast<int32_t>(entry.size()) > bufferSize_) {
            key.second = t.bufferCount++;
            std::string buffer(static_cast<size_t>(bufferSize_), '\0');
            STraceBuffer b{key.second, bufferSize_, t.recordCount, 0, kBufferHeaderSize};
            std::memcpy(&buffer[0], &b, sizeof b);
            files_[key] = buffer;
        }
        std::string& buffer = files_[key];
        STraceBuffer b;
        std::memcpy(&b, buffer.data(), sizeof b);
        std::memcpy(&buffer[static_cast<size_t>(b.used)], entry.data(), entry.size());
        b.used += static_cast<int32_t>(entry.size());
        ++b.recordCount;
        std::memcpy(&buffer[0], &b, sizeof b);
        ++t.recordCount;
        t.lastTime = e.time;
        t.threadId = 100 + static_cast<uint32_t>(e.slot);
    }
    static int32_t usedOf(const std::string& buffer) {
        STraceBuffer b;
        std::memcpy(&b, buffer.data(), sizeof b);
        return b.used;
    }

    int32_t bufferSize_;
    std::string control_;
    STraceHeader header_{};
    SStreamEntry table_[kThreadSlots];
    std::vector<Entry> pending_;
    std::map<std::pair<int32_t, int32_t>, std::string> files_;
};

// What a walk gave, in the order it gave it.
struct Seen : zelk::TraceVisitor {
    struct Record {
        int32_t number;
        int slot;
        uint64_t time;
        std::string text;
    };
    std::vector<Record> records;
    std::vector<zelk::BufferProblem> problems;
    std::vector<zelk::DroppedBuffers> dropped;
    zelk::StreamClock clock;

    void onOrderedRecord(int32_t number, uint64_t time, const unsigned char* record, const STraceRecord& head,
                         const zelk::RecordParts& parts) override {
        std::string text;
        if (parts.text == zelk::TextKind::Narrow)
            text.assign(reinterpret_cast<const char*>(record + parts.textOffset), static_cast<size_t>(parts.textUnits));
        records.push_back({number, head.threadNo, time, text});
    }
    void onProblem(const zelk::BufferProblem& p) override { problems.push_back(p); }
    void onDropped(const zelk::DroppedBuffers& d) override { dropped.push_back(d); }
    void onStreamClock(const zelk::StreamClock& c) override { clock = c; }
};

Seen walk(zelk::MemoryTraceFiles& files) {
    Seen seen;
    zelk::LoadedTrace loaded;
    EXPECT_TRUE(loaded.load(files));
    zelk::walkTrace(loaded.header(), files, seen);
    return seen;
}

Entry text(int slot, uint64_t time, const std::string& words, uint32_t ms = 0) {
    return Entry{slot, time, zelk::kText, 1, ms, 1, words};
}

// The texts of the records seen, in order.
std::vector<std::string> texts(const Seen& seen) {
    std::vector<std::string> out;
    for (const auto& r : seen.records) out.push_back(r.text);
    return out;
}

// ---- Order ------------------------------------------------------------------------

TEST(StreamsMerge, OrdersByTimeThenSlotAndNumbersInThatOrder) {
    HandMadeTrace trace;
    // Stream 5 first in the file order of the table, yet later in time;
    // equal times of slots 2 and 5 go by slot; buffers change on the way
    // (256 bytes hold five of these entries).
    const std::vector<Entry> entries = {
        text(5, 30, "e30"), text(5, 40, "e40"), text(5, 50, "e50"),  text(5, 50, "e50b"), text(5, 90, "e90"),
        text(5, 91, "e91"), text(5, 92, "e92"), text(2, 10, "c10"),  text(2, 50, "c50"),  text(2, 60, "c60"),
        text(0, 20, "a20"), text(0, 95, "a95"), text(23, 5, "z05"), text(23, 50, "z50"),
    };
    for (const Entry& e : entries) trace.add(e);
    trace.build();
    ASSERT_GT(trace.entry(5).bufferCount, 1) << "the test wants a stream of more than one buffer";
    zelk::MemoryTraceFiles files = trace.memory();
    const Seen seen = walk(files);
    EXPECT_EQ(texts(seen), (std::vector<std::string>{"z05", "c10", "a20", "e30", "e40", "c50", "e50", "e50b", "z50",
                                                     "c60", "e90", "e91", "e92", "a95"}));
    for (size_t i = 0; i < seen.records.size(); ++i) EXPECT_EQ(seen.records[i].number, static_cast<int32_t>(i));
    EXPECT_TRUE(seen.problems.empty());
    EXPECT_EQ(seen.clock.clock, zelk::kOrderClockMonotonic);
    EXPECT_EQ(seen.clock.ticksPerMs, 1000000u);
}

// A time below the stream's last (a damaged entry) cannot put a record
// before the ones its own stream made earlier.
TEST(StreamsMerge, KeepsEachStreamsOwnOrderWhateverItsTimesSay) {
    HandMadeTrace trace;
    for (const Entry& e : {text(1, 100, "b100"), text(1, 20, "b20-late"), text(1, 130, "b130"), text(3, 50, "d50"),
                           text(3, 110, "d110")})
        trace.add(e);
    trace.build();
    zelk::MemoryTraceFiles files = trace.memory();
    EXPECT_EQ(texts(walk(files)), (std::vector<std::string>{"d50", "b100", "b20-late", "d110", "b130"}));
}

// The dump is the usual text: the header lines, the records numbered in
// merged order, each with its own thread's id.
TEST(StreamsMerge, DumpShowsOneSequenceInTheUsualText) {
    HandMadeTrace trace;
    trace.add(Entry{4, 200, zelk::kEnter, 2, 3, 1, ""});
    trace.add(Entry{7, 100, zelk::kEnter, 1, 2, 1, ""});
    trace.add(Entry{7, 300, zelk::kExit, 1, 4, 1, ""});
    trace.build();
    TempDir dir;
    trace.writeTo(dir);
    TempDir scratch;
    const zelktest::ToolRun run = zelktest::runZelktrace({"format", dir.file("kx4343.trc")}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, eol("*** START OF TRACE FORMAT DUMP\n\n"
                           "Version = 1\nPID     = 4343\nRecords = 3\nErrors  = 0\nAsserts = 0\n\n\n"
                           "0000000 Enter SolutionExplorer:alpha [a.cpp @ 7 ID:0] TID:107 TS:2 @ 1\n\n"
                           "0000001 Enter SolutionExplorer:beta [b.cpp @ 7 ID:0] TID:104 TS:3 @ 1\n\n"
                           "0000002 Exit SolutionExplorer:alpha [a.cpp @ 7 ID:999] TID:107 TS:4 @ 1\n"
                           "\tRC = 0 00000000\n"
                           "\n*** END OF TRACE FORMAT DUMP\n\n"));
}

// ---- Damaged and missing stream files ----------------------------------------------

struct FileFault {
    const char* name;
    // Changes the files of a trace whose stream 3 has buffers 0 to 2.
    void (*apply)(HandMadeTrace& trace);
    const char* message;  // on standard error, after the tool's name
    std::vector<std::string> kept;  // the texts the dump still shows
};

// "s3-07": every text of the same length, so every entry 50 bytes.
std::string label(int slot, int i) {
    char text[8];
    snprintf(text, sizeof text, "s%d-%02d", slot, i);
    return text;
}

std::vector<std::string> allButStream3From(int from) {
    // Stream 3 holds s3-00 to s3-11 (four to a buffer), stream 6 s6-00 to s6-03.
    std::vector<std::string> out;
    for (int i = 0; i < 12; ++i) {
        if (i < 4) out.push_back(label(6, i));
        if (i < from) out.push_back(label(3, i));
    }
    return out;
}

std::vector<std::string> without(std::vector<std::string> all, const std::vector<std::string>& gone) {
    for (const std::string& g : gone) all.erase(std::remove(all.begin(), all.end(), g), all.end());
    return all;
}

void PrintTo(const FileFault& c, std::ostream* os) { *os << c.name; }

constexpr int32_t kEntryBytes = 50;  // time, record head, text length, five characters and the terminator
constexpr int32_t kFaultBufferSize = 20 + 4 * kEntryBytes;

class StreamFileFaults : public ::testing::TestWithParam<FileFault> {};

TEST_P(StreamFileFaults, AreNamedAndTheRestIsShown) {
    const FileFault& c = GetParam();
    HandMadeTrace trace(kFaultBufferSize);
    for (int i = 0; i < 12; ++i) {
        trace.add(text(3, 10 + 10 * static_cast<uint64_t>(i), label(3, i)));
        if (i < 4) trace.add(text(6, 15 + 10 * static_cast<uint64_t>(i), label(6, i)));
    }
    trace.build();
    ASSERT_EQ(trace.entry(3).bufferCount, 3);
    if (c.apply != nullptr) c.apply(trace);

    zelk::MemoryTraceFiles files = trace.memory();
    const Seen seen = walk(files);
    std::vector<std::string> shown = texts(seen);
    std::vector<std::string> expected = c.kept;
    std::sort(shown.begin(), shown.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);
    for (size_t i = 0; i < seen.records.size(); ++i) EXPECT_EQ(seen.records[i].number, static_cast<int32_t>(i));

    TempDir dir;
    trace.writeTo(dir);
    TempDir scratch;
    const zelktest::ToolRun run = zelktest::runZelktrace({"format", dir.file("kx4343.trc")}, scratch);
    if (c.message == nullptr) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        return;
    }
    EXPECT_EQ(run.status, 3) << run.err;
    std::string message = c.message;
    for (size_t at = 0; (at = message.find("'kx4343.", at)) != std::string::npos; at += 2)
        message.replace(at + 1, 0, dir.path() + zelktest::sep());
    EXPECT_EQ(run.err, eol("zelktrace format: " + message + "\n"));
}

void removeMiddle(HandMadeTrace& t) { t.files().erase({3, 1}); }
// Cleared since its file was written: the table says it holds nothing.
void staleAfterAClear(HandMadeTrace& t) {
    t.entry(6).recordCount = 0;
    t.entry(6).bufferCount = 1;
}
void removeLast(HandMadeTrace& t) { t.files().erase({3, 2}); }
void cutMiddle(HandMadeTrace& t) { t.files()[{3, 1}].resize(100); }
void swapFiles(HandMadeTrace& t) { std::swap(t.files()[{3, 1}], t.files()[{3, 2}]); }
// The second entry's record says it runs far past the buffer.
void hugeSize(HandMadeTrace& t) {
    std::string& b = t.files()[{3, 1}];
    const int32_t size = 0x7FFFFF00;
    std::memcpy(&b[20 + kEntryBytes + 8 + 4], &size, 4);
}
void belowHeader(HandMadeTrace& t) {
    std::string& b = t.files()[{3, 1}];
    const int32_t size = 12;
    std::memcpy(&b[20 + kEntryBytes + 8 + 4], &size, 4);
}
// `used` ends in the middle of the third entry's time.
void usedCut(HandMadeTrace& t) {
    std::string& b = t.files()[{3, 1}];
    const int32_t used = 20 + 2 * kEntryBytes + 4;
    std::memcpy(&b[16], &used, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StreamFileFaults,
    ::testing::Values(
        FileFault{"Whole", nullptr, nullptr, allButStream3From(12)},
        FileFault{"StaleFileOfAClearedStream", staleAfterAClear, nullptr,
                  without(allButStream3From(12), {"s6-00", "s6-01", "s6-02", "s6-03"})},
        FileFault{"MiddleMissing", removeMiddle,
                  "buffer file 'kx4343.t3.1' is missing; its records are left out",
                  without(allButStream3From(12), {"s3-04", "s3-05", "s3-06", "s3-07"})},
        // The table says three buffers: the last one's absence is seen too.
        FileFault{"LastMissing", removeLast, "buffer file 'kx4343.t3.2' is missing; its records are left out",
                  allButStream3From(8)},
        FileFault{"MiddleCut", cutMiddle,
                  "buffer file 'kx4343.t3.1' is short: it has 100 bytes, the trace file gives buffers of 220; its "
                  "records are left out",
                  without(allButStream3From(12), {"s3-04", "s3-05", "s3-06", "s3-07"})},
        FileFault{"Swapped", swapFiles,
                  "buffer file 'kx4343.t3.1' is damaged: it holds buffer 2, not buffer 1 (files swapped or copied); "
                  "its records are left out\nzelktrace format: buffer file 'kx4343.t3.2' is damaged: it holds buffer "
                  "1, not buffer 2 (files swapped or copied); its records are left out",
                  // The file named 2 holds buffer 1: it too is left out.
                  allButStream3From(4)},
        FileFault{"SizePastTheBuffer", hugeSize,
                  "buffer file 'kx4343.t3.1' is damaged at record 1 of 4 (byte 70): it runs past the end of the "
                  "buffer; the rest of the buffer is left out",
                  without(allButStream3From(12), {"s3-05", "s3-06", "s3-07"})},
        FileFault{"SizeBelowHeader", belowHeader,
                  "buffer file 'kx4343.t3.1' is damaged at record 1 of 4 (byte 70): its size is below the 32-byte "
                  "record header; the rest of the buffer is left out",
                  without(allButStream3From(12), {"s3-05", "s3-06", "s3-07"})},
        FileFault{"UsedCutsAnEntry", usedCut,
                  "buffer file 'kx4343.t3.1' is damaged at record 2 of 4 (byte 120): its header runs past the "
                  "buffer's used bytes; the rest of the buffer is left out",
                  without(allButStream3From(12), {"s3-06", "s3-07"})}),
    zelktest::CaseName());

// ---- Durations from the fine time ----------------------------------------------

// alpha holds beta for a quarter of a millisecond and itself lasts 0.4 ms,
// all inside millisecond 2 of the records' clock; another thread's gamma
// spans 1.2 ms across two milliseconds. A table-less trace file knows no
// clock rate: the whole milliseconds as before.
struct Calls {
    HandMadeTrace trace;
    Calls() {
        trace.add(Entry{0, 2100000, zelk::kEnter, 1, 2, 1, ""});
        trace.add(Entry{0, 2200000, zelk::kEnter, 2, 2, 2, ""});
        trace.add(Entry{0, 2450000, zelk::kExit, 2, 2, 2, ""});
        trace.add(Entry{0, 2500000, zelk::kExit, 1, 2, 1, ""});
        trace.add(Entry{9, 2300000, zelk::kEnter, 2, 2, 1, ""});
        trace.add(Entry{9, 3500000, zelk::kExit, 2, 3, 1, ""});
        trace.build();
    }
};

TEST(StreamsDurations, SummaryTakesTheCallsOwnLengths) {
    Calls calls;
    TempDir dir, scratch;
    calls.trace.writeTo(dir);
    const zelktest::ToolRun run = zelktest::runZelktrace({"summary", "--csv", dir.file("kx4343.trc")}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, eol("routine,id,component,calls,total_ms,self_ms,errors,asserts\n"
                           "beta,2,SolutionExplorer,2,1.450,1.450,0,0\n"
                           "alpha,1,SolutionExplorer,1,0.400,0.150,0,0\n"
                           "\n"
                           "slot,thread_id,records,max_depth\n"
                           "0,100,4,2\n"
                           "9,109,2,1\n"));

    // Without the table the rate is not known: whole milliseconds.
    zelktest::writeFile(dir.file("kx4343.trc"), calls.trace.traceFile(false));
    const zelktest::ToolRun plain = zelktest::runZelktrace({"summary", "--csv", dir.file("kx4343.trc")}, scratch);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(contains(plain.out, eol("beta,2,SolutionExplorer,2,1,1,0,0\n"))) << plain.out;
    EXPECT_TRUE(contains(plain.out, eol("alpha,1,SolutionExplorer,1,0,0,0,0\n"))) << plain.out;
}

TEST(StreamsDurations, ExportPlacesEachRecordAtItsFineTime) {
    Calls calls;
    TempDir dir, scratch;
    calls.trace.writeTo(dir);
    const std::string out = scratch.file("out.json");
    const zelktest::ToolRun run = zelktest::runZelktrace({"export", "-o", out, dir.file("kx4343.trc")}, scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string json = zelktest::readFile(out);
    for (const char* ts : {"\"ts\":2100,", "\"ts\":2200,", "\"ts\":2450,", "\"ts\":2500,", "\"ts\":2300,",
                           "\"ts\":3500,"})
        EXPECT_TRUE(contains(json, ts)) << ts << " in " << json;
}

// ---- KEP per stream -----------------------------------------------------------------

TEST(StreamsKeep, DroppedBuffersAreToldOnceAndTheKeptOnesNumberedOn) {
    HandMadeTrace trace(kFaultBufferSize);
    for (int i = 0; i < 12; ++i) {
        trace.add(text(3, 10 + 10 * static_cast<uint64_t>(i), label(3, i)));
        if (i < 8) trace.add(text(6, 15 + 10 * static_cast<uint64_t>(i), label(6, i)));
    }
    trace.keep(1);
    trace.build();
    // The writer removed what KEP=1 drops: stream 3's buffers 0 and 1,
    // stream 6's buffer 0.
    for (const auto& gone : {std::make_pair(3, 0), std::make_pair(3, 1), std::make_pair(6, 0)})
        trace.files().erase(gone);
    zelk::MemoryTraceFiles files = trace.memory();
    const Seen seen = walk(files);
    EXPECT_TRUE(seen.problems.empty());
    ASSERT_EQ(seen.dropped.size(), 1u);
    EXPECT_EQ(seen.dropped[0].streams, 2);
    EXPECT_TRUE(seen.dropped[0].firstKeptKnown);
    EXPECT_EQ(seen.dropped[0].firstKept, 8 + 4);
    ASSERT_EQ(seen.records.size(), 8u);
    EXPECT_EQ(seen.records[0].number, 12);
    EXPECT_EQ(seen.records[0].text, label(6, 4));
    EXPECT_EQ(seen.records.back().number, 19);

    TempDir dir, scratch;
    trace.writeTo(dir);
    const zelktest::ToolRun run = zelktest::runZelktrace({"format", dir.file("kx4343.trc")}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, eol("zelktrace format: the older buffers of 2 streams were dropped by KEP=1: 12 records are "
                           "not kept\n"));
    EXPECT_TRUE(contains(run.out, eol("*** The older buffers of 2 streams were dropped by KEP=1: 12 records are not "
                                      "kept\n\n0000012 Text")))
        << run.out;
    const zelktest::ToolRun summary = zelktest::runZelktrace({"summary", dir.file("kx4343.trc")}, scratch);
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_TRUE(contains(summary.out, eol("kx4343.trc: process 4343, 8 of 20 records read; errors 0, assertions 0\n"
                                          "These figures cover the kept buffers only: the older buffers of 2 "
                                          "streams were dropped by KEP=1: 12 records are not kept\n")))
        << summary.out;
}

// ---- End to end: the recorder's own files ---------------------------------------

// One record of a dump: its number, type, thread and (Text) text.
struct Shown {
    int number;
    std::string type;
    std::string tid;
    std::string text;
};

std::vector<Shown> parseDump(const std::string& dump) {
    std::vector<Shown> out;
    size_t at = 0;
    while (at < dump.size()) {
        size_t end = dump.find('\n', at);
        if (end == std::string::npos) end = dump.size();
        std::string line = dump.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        at = end + 1;
        if (line.size() < 9 || line[7] != ' ' || line.find_first_not_of("0123456789") != 7) {
            if (!out.empty() && out.back().type == "Text" && out.back().text.empty() && !line.empty())
                out.back().text = line;
            continue;
        }
        Shown r;
        r.number = std::stoi(line.substr(0, 7));
        r.type = line.substr(8, line.find(' ', 8) - 8);
        const size_t tid = line.find("TID:");
        r.tid = tid == std::string::npos ? "" : line.substr(tid + 4, line.find(' ', tid) - tid - 4);
        out.push_back(r);
    }
    return out;
}

// Each thread's records, as "type text" in its own order, the threads
// sorted by their first record: comparable across runs whose thread ids
// differ.
std::vector<std::vector<std::string>> byThread(const std::vector<Shown>& records) {
    std::map<std::string, std::vector<std::string>> threads;
    for (const Shown& r : records) threads[r.tid].push_back(r.type + " " + r.text);
    std::vector<std::vector<std::string>> out;
    for (auto& entry : threads) out.push_back(entry.second);
    std::sort(out.begin(), out.end());
    return out;
}

std::string fileEndingIn(const std::string& dir, const std::string& tail) {
    for (const std::string& name : zelktest::listFiles(dir))
        if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
            return dir + zelktest::sep() + name;
    return "";
}

// A record made after another thread's record that it waited for comes
// after it, and the numbers run on in that order.
TEST(StreamsEndToEnd, HandedOverWorkIsShownInTheOrderItWasDone) {
    TempDir dir, scratch;
    const zelktest::ChildResult child = zelktest::runChild("AFT,PTS=1,BUF=2048,PTH=" + dir.path(), {"handoff", "400"});
    ASSERT_EQ(child.exitCode, 0) << child.output;
    const std::string trace = fileEndingIn(dir.path(), ".trc");
    ASSERT_FALSE(trace.empty());
    const zelktest::ToolRun run = zelktest::runZelktrace({"format", trace}, scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> handed;
    const std::vector<Shown> records = parseDump(run.out);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].number, static_cast<int>(i));
        if (records[i].type == "Text") handed.push_back(records[i].text);
    }
    ASSERT_EQ(handed.size(), 800u);
    for (int i = 0; i < 400; ++i) {
        EXPECT_EQ(handed[2 * static_cast<size_t>(i)], "a" + std::to_string(i));
        EXPECT_EQ(handed[2 * static_cast<size_t>(i) + 1], "b" + std::to_string(i));
    }
    // The end's own dump is the same text.
    EXPECT_EQ(zelktest::readFile(fileEndingIn(dir.path(), ".fmt")), run.out);
}

// The same program traced with one buffer and with streams: the same
// records, each thread's in its own order.
TEST(StreamsEndToEnd, ADumpMeansWhatTheSingleBufferDumpMeans) {
    TempDir single, streams, scratch;
    for (const auto& [dir, setting] : {std::make_pair(&single, ""), std::make_pair(&streams, "PTS=1,")}) {
        const zelktest::ChildResult child =
            zelktest::runChild("AFT,BUF=4096," + std::string(setting) + "PTH=" + dir->path(), {"streams", "4", "300", "end"});
        ASSERT_EQ(child.exitCode, 0) << child.output;
    }
    const zelktest::ToolRun one = zelktest::runZelktrace({"format", fileEndingIn(single.path(), ".trc")}, scratch);
    const zelktest::ToolRun many = zelktest::runZelktrace({"format", fileEndingIn(streams.path(), ".trc")}, scratch);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(many.status, 0) << many.err;
    const std::vector<Shown> a = parseDump(one.out), b = parseDump(many.out);
    ASSERT_EQ(a.size(), 4u * 300 * 3);
    ASSERT_EQ(b.size(), a.size());
    EXPECT_EQ(byThread(b), byThread(a));
    EXPECT_TRUE(contains(many.out, eol("Records = 3600\n"))) << many.out.substr(0, 200);
}

// A death: recover finishes every stream, and every record of a returned
// call is in the dump, each thread's in order, the notice of the death last.
TEST(StreamsEndToEnd, RecoverAfterADeathKeepsEveryReturnedCall) {
    TempDir dir, scratch;
    const zelktest::ChildResult child =
        zelktest::runChild("AFT,PTS=1,BUF=1024,PTH=" + dir.path(), {"streams", "3", "250", "die"});
    ASSERT_EQ(child.exitCode, 0) << child.output;
    const std::string live = fileEndingIn(dir.path(), ".live");
    ASSERT_FALSE(live.empty()) << "the death left no live file";
    const zelktest::ToolRun recovered = zelktest::runZelktrace({"recover", live}, scratch);
    EXPECT_EQ(recovered.status, 0) << recovered.out << recovered.err;
    EXPECT_FALSE(zelktest::fileExists(live));
    // The line counts the buffers that hold the process's records, not the
    // empty first buffer of every stream that never recorded: the stream
    // files written, less one where the notice began a buffer of its own.
    int streamFiles = 0;
    for (const std::string& name : zelktest::listFiles(dir.path()))
        if (name.find(".t") != std::string::npos && name.find(".trc") == std::string::npos) ++streamFiles;
    std::smatch counted;
    ASSERT_TRUE(std::regex_search(recovered.out, counted, std::regex(" records in ([0-9]+) buffers"))) << recovered.out;
    const int buffers = std::stoi(counted[1]);
    EXPECT_TRUE(buffers == streamFiles || buffers == streamFiles - 1) << recovered.out << streamFiles << " stream files";
    const std::vector<Shown> records = parseDump(zelktest::readFile(fileEndingIn(dir.path(), ".fmt")));
    ASSERT_EQ(records.size(), 3u * 250 * 3 + 1);
    EXPECT_EQ(records.back().type, "Text");
    EXPECT_TRUE(contains(records.back().text, "no fault was noted")) << records.back().text;
    std::map<std::string, int> next;  // per thread: the next round
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        const Shown& r = records[i];
        EXPECT_EQ(r.number, static_cast<int>(i));
        if (r.type != "Text") continue;
        const std::string thread = r.text.substr(0, r.text.find('.'));
        EXPECT_EQ(r.text, thread + "." + std::to_string(next[thread]++));
    }
    EXPECT_EQ(next.size(), 3u);
    for (const auto& entry : next) EXPECT_EQ(entry.second, 250) << entry.first;
}

// ---- Deaths ------------------------------------------------------------------------

struct DeathWay {
    const char* name;
    const char* how;
    int exitCode;  // as the parent sees it: 128 + the signal on POSIX
};

void PrintTo(const DeathWay& c, std::ostream* os) { *os << c.name; }

// What differs between two processes made equal: the process and thread ids.
std::string comparable(const std::string& dump) {
    static const std::regex ids("(PID     = |TID:)[0-9]+");
    return std::regex_replace(dump, ids, "$1#");
}

// The recovered dump without the notice of the death that ends it, its
// Records line counting one fewer.
std::string withoutNotice(const std::string& dump) {
    static const std::regex last("(\\r?\\n)\\r?\\n[0-9]+ Text \\(null\\):\\(null\\) \\[\\(null\\) @ 0 ID:0\\][^\\r\\n]*\\r?\\n"
                                 "(died of |no fault was noted: |a fault was noted, but )[^\\r\\n]*\\r?\\n(\\r?\\n\\*\\*\\* END)");
    std::smatch found;
    if (!std::regex_search(dump, found, last)) return dump + "(no notice of the death)";
    std::string without = dump.substr(0, static_cast<size_t>(found.position(0))) + found[1].str() + found[3].str() +
                          dump.substr(static_cast<size_t>(found.position(0) + found.length(0)));
    static const std::regex records("Records = ([0-9]+)");
    std::smatch count;
    if (std::regex_search(without, count, records))
        without.replace(static_cast<size_t>(count.position(1)), static_cast<size_t>(count.length(1)),
                        std::to_string(std::stol(count[1]) - 1));
    return without;
}

class StreamsDeath : public ::testing::TestWithParam<DeathWay> {};

// A per-thread trace whose process dies: recover gives the dump a twin
// process that ends its trace writes, and the notice of the death last.
TEST_P(StreamsDeath, RecoverGivesTheDumpOfANormalEnd) {
    const DeathWay& c = GetParam();
    TempDir dir, twin, scratch;
    const std::string settings = "PTS=1,AFT,BUF=320,";  // several buffer changes, a part-filled last buffer
    const zelktest::ChildResult died = zelktest::runChild(settings + "PTH=" + dir.path(), {"crash", "20", c.how});
    ASSERT_EQ(died.exitCode, c.exitCode) << "the process died as it should";
    ASSERT_FALSE(fileEndingIn(dir.path(), ".live").empty()) << "the death left the live file";
    const zelktest::ToolRun run = zelktest::runZelktrace({"recover", dir.path()}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, ": 60 records in ")) << run.out;
    EXPECT_TRUE(fileEndingIn(dir.path(), ".live").empty());
    ASSERT_EQ(zelktest::runChild(settings + "PTH=" + twin.path(), {"twin", "20"}).exitCode, 0);
    EXPECT_EQ(comparable(withoutNotice(zelktest::readFile(fileEndingIn(dir.path(), ".fmt")))),
              comparable(zelktest::readFile(fileEndingIn(twin.path(), ".fmt"))));
}

INSTANTIATE_TEST_SUITE_P(Ways, StreamsDeath,
                         ::testing::Values(
#ifdef _WIN32
                             DeathWay{"access_violation", "segv", static_cast<int>(0xC0000005u)},
                             DeathWay{"abort", "abort", 3},
                             DeathWay{"terminate_process", "terminate", 9},
#else
                             DeathWay{"segv", "segv", 128 + 11},
                             DeathWay{"abort", "abort", 128 + 6},
                             DeathWay{"kill9_from_outside", "kill9", 128 + 9},
#endif
                             DeathWay{"exit_without_end", "exit", 3}),
                         zelktest::CaseName());

#ifndef _WIN32
// A stream file recover would write, planted by another user before it
// runs: it is never written over; the trace is set aside instead.
TEST(StreamsDeath, APlantedStreamFileOfAnotherUserIsNotWrittenOver) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to 'nobody'";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody'";
    TempDir dir, scratch;
    ASSERT_EQ(zelktest::runChild("PTS=1,AFT,BUF=1024,PTH=" + dir.path(), {"streams", "2", "50", "die"}).exitCode, 0);
    const std::string live = fileEndingIn(dir.path(), ".live");
    ASSERT_FALSE(live.empty());
    zelk::LiveImage image;
    ASSERT_TRUE(image.read(live.c_str()));
    int slot = 0;
    while (slot < kThreadSlots && !image.streamHoldsRecords(slot)) ++slot;
    ASSERT_LT(slot, kThreadSlots);
    const std::string planted = zelk::streamBufferFileName(zelk::withSuffix(live, ".live", ".trc"), slot,
                                                           image.streamBufferNumber(slot));
    zelktest::writeFile(planted, "planted");
    ASSERT_EQ(chown(planted.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const zelktest::ToolRun run = zelktest::runZelktrace({"recover", dir.path()}, scratch);
    // Set aside with the live file's buffers only: the earlier ones are missing there.
    EXPECT_EQ(run.status, 3) << run.err << run.out;
    EXPECT_TRUE(contains(run.out, "belongs to another user than the live file")) << run.out;
    EXPECT_EQ(zelktest::readFile(planted), "planted");
    EXPECT_FALSE(fileEndingIn(dir.path(), "-1.trc").empty()) << "the trace is recovered under a stem of its own";
}
#endif

// ---- A death in the middle of a stream's change -----------------------------------

// The live file of the fault trace above as its process left it: the
// control region and table, each stream's last buffer in its slot, stream
// 3's generation odd with `change` under way on buffer `sequence`.
std::string liveFileOf(const HandMadeTrace& trace, const std::string& traceFile) {
    STraceHeader h;
    std::memcpy(&h, traceFile.data(), sizeof h);
    const int64_t block = zelk::streamBlockSize(h.traceSize, h.bufferSize);
    std::string file(static_cast<size_t>(zelk::kLiveBlockOffset + block), '\0');
    zelk::SLiveHeader live{};
    std::memcpy(live.magic, zelk::kLiveMagic, sizeof live.magic);
    live.version = zelk::kLiveVersion;
    live.blockOffset = zelk::kLiveBlockOffset;
    live.processId = h.processId;
    live.blockSize = static_cast<int32_t>(block);
    live.state = zelk::kLiveRecording;
    std::memcpy(&file[0], &live, sizeof live);
    h.active = 1;
    std::string control = traceFile;
    std::memcpy(&control[0], &h, sizeof h);
    std::memcpy(&file[zelk::kLiveBlockOffset], control.data(), control.size());
    for (int slot = 0; slot < kThreadSlots; ++slot) {
        SStreamEntry e;
        std::memcpy(&e, traceFile.data() + h.traceSize + zelk::kStreamEntrySize * slot, sizeof e);
        const size_t at = static_cast<size_t>(zelk::kLiveBlockOffset + h.traceSize + zelk::kStreamTableSize +
                                              int64_t{h.bufferSize} * slot);
        const auto found = const_cast<HandMadeTrace&>(trace).files().find({slot, e.bufferCount - 1});
        if (found != const_cast<HandMadeTrace&>(trace).files().end())
            std::memcpy(&file[at], found->second.data(), found->second.size());
        else
            std::memcpy(&file[at], std::string("\0\0\0\0", 4).data(), 4);
    }
    return file;
}

struct MidChange {
    const char* name;
    uint32_t change;         // stream 3's, with its generation odd
    bool fileWritten;        // kx4343.t3.2 was written before the death
    bool halfReset;          // the next buffer's header was being written
    size_t records;          // the dump's records
};

void PrintTo(const MidChange& c, std::ostream* os) { *os << c.name; }

class StreamDeath : public ::testing::TestWithParam<MidChange> {};

TEST_P(StreamDeath, IsFinishedAsTheWriterWouldHave) {
    const MidChange& c = GetParam();
    HandMadeTrace trace(kFaultBufferSize);
    for (int i = 0; i < 12; ++i) {
        trace.add(text(3, 10 + 10 * static_cast<uint64_t>(i), label(3, i)));
        if (i < 4) trace.add(text(6, 15 + 10 * static_cast<uint64_t>(i), label(6, i)));
    }
    trace.build();
    std::string traceFile = trace.traceFile();
    std::string live = liveFileOf(trace, traceFile);
    STraceHeader h;
    std::memcpy(&h, traceFile.data(), sizeof h);
    const size_t entry = zelk::kLiveBlockOffset + static_cast<size_t>(h.traceSize) + zelk::kStreamEntrySize * 3;
    const size_t buffer = zelk::kLiveBlockOffset + static_cast<size_t>(h.traceSize) + zelk::kStreamTableSize +
                          static_cast<size_t>(h.bufferSize) * 3;
    zelktest::put32(live, entry + offsetof(SStreamEntry, generation), 5);
    zelktest::put32(live, entry + offsetof(SStreamEntry, change), static_cast<int32_t>(c.change));
    zelktest::put32(live, entry + offsetof(SStreamEntry, changeSequence), 2);
    if (c.halfReset) {
        zelktest::put32(live, buffer + offsetof(STraceBuffer, sequence), 3);
        zelktest::put32(live, buffer + offsetof(STraceBuffer, firstRecord), 12);
    }
    if (c.change == zelk::kLiveClearing) {
        for (int slot = 0; slot < kThreadSlots; ++slot) {
            const size_t e = zelk::kLiveBlockOffset + static_cast<size_t>(h.traceSize) + zelk::kStreamEntrySize * slot;
            zelktest::put32(live, e + offsetof(SStreamEntry, generation), 7);
            zelktest::put32(live, e + offsetof(SStreamEntry, change), static_cast<int32_t>(zelk::kLiveClearing));
        }
        zelktest::put32(live, offsetof(zelk::SLiveHeader, generation), 3);
        zelktest::put32(live, offsetof(zelk::SLiveHeader, change), static_cast<int32_t>(zelk::kLiveClearing));
    }
    TempDir dir, scratch;
    trace.writeTo(dir);
    if (!c.fileWritten) std::remove(dir.file("kx4343.t3.2").c_str());
    zelktest::writeFile(dir.file("kx4343.live"), live);
    // The trace file on disk is that of the last change before the death.
    const zelktest::ToolRun run = zelktest::runZelktrace({"format", dir.file("kx4343.live")}, scratch);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_FALSE(contains(run.err, "missing")) << run.err;
    EXPECT_FALSE(contains(run.err, "damaged")) << run.err;
    const std::vector<Shown> records = parseDump(run.out);
    EXPECT_EQ(records.size(), c.records) << run.out;
    std::vector<std::string> seen;
    for (const Shown& r : records) seen.push_back(r.text);
    std::vector<std::string> expected = c.records == 0 ? std::vector<std::string>{} : allButStream3From(12);
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StreamDeath,
    ::testing::Values(MidChange{"WritingItsFile", zelk::kLiveWritingFiles, false, false, 16},
                      MidChange{"WritingItsFileOverAWholeOne", zelk::kLiveWritingFiles, true, false, 16},
                      MidChange{"BeginningTheNextBuffer", zelk::kLiveBeginningBuffer, true, true, 16},
                      MidChange{"Clearing", zelk::kLiveClearing, true, false, 0}),
    zelktest::CaseName());

// ---- watch ---------------------------------------------------------------------

using Watch = zelktest::WatchRun;

// The records of a dump, after its header summary, up to its end line.
std::string dumpRecords(const std::string& dump) {
    const size_t asserts = dump.find("Asserts = ");
    const size_t end = dump.rfind(eol("\n*** END OF TRACE FORMAT DUMP"));
    if (asserts == std::string::npos || end == std::string::npos) return "(not a dump)";
    const size_t first = dump.find(eol("\n"), asserts) + 2 * eol("\n").size();
    return first <= end ? dump.substr(first, end - first) : "(not a dump)";
}

// A thread that made its records and stopped holds nothing up: its last
// record is printed while it waits, and what follows comes in order.
TEST(StreamsWatch, AStreamThatStoppedRecordingHoldsNothingUp) {
    TempDir dir;
    Watch watch({"--from-start", dir.path()}, dir);
    ASSERT_TRUE(watch.waitFor(true, "waiting for a trace to start"));
    zelktest::ChildResult child{-1, ""};
    std::thread traced([&] {
        child = zelktest::runChild("PTS=1,AFT,BUF=4096,PTH=" + dir.path(),
                                   {"script", dir.path(), "rec:40", "wait:go", "rec:3"});
    });
    // 40 rounds of Enter, Text and Exit: record 119 is the last before the wait.
    const bool shown = watch.waitFor(false, "0000119 Exit");
    zelktest::writeFile(dir.file("go"), "");
    traced.join();
    const std::string out = watch.finish().out;
    EXPECT_TRUE(shown) << "the watch waited for a thread that had stopped recording";
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(watch.status(), 0);
    const std::string dump = zelktest::readFile(fileEndingIn(dir.path(), ".fmt"));
    EXPECT_EQ(out, dumpRecords(dump));
    EXPECT_TRUE(contains(out, eol("\n0000128 Exit"))) << out.substr(out.size() > 400 ? out.size() - 400 : 0);
}

// A clear seen between two looks, or only with the end: the records read
// before it are printed, then the note, then the new numbers from 0.
struct ClearCase {
    const char* name;
    std::vector<std::string> after;  // the script's steps once the first records are shown
};

void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

class StreamsWatchClear : public ::testing::TestWithParam<ClearCase> {};

TEST_P(StreamsWatchClear, RestartsTheNumbersAndSaysSo) {
    TempDir dir;
    // Looks half a second apart when nothing is new: the clear and the end
    // of the first case fall between two of them.
    Watch watch({"--from-start", "--interval", "500", dir.path()}, dir);
    ASSERT_TRUE(watch.waitFor(true, "waiting for a trace to start"));
    std::vector<std::string> steps = {"script", dir.path(), "rec:5", "wait:go1"};
    steps.insert(steps.end(), GetParam().after.begin(), GetParam().after.end());
    zelktest::ChildResult child{-1, ""};
    std::thread traced([&] { child = zelktest::runChild("PTS=1,AFT,BUF=4096,PTH=" + dir.path(), steps); });
    const bool first = watch.waitFor(false, "0000014 Exit");
    zelktest::writeFile(dir.file("go1"), "");
    const bool cleared = watch.waitFor(true, "cleared");
    zelktest::writeFile(dir.file("go2"), "");
    traced.join();
    const std::string out = watch.finish().out;
    EXPECT_TRUE(first && cleared);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(watch.status(), 0);
    const std::string after = dumpRecords(zelktest::readFile(fileEndingIn(dir.path(), ".fmt")));
    const size_t restart = out.find(eol("\n0000000 "), 1);
    ASSERT_NE(restart, std::string::npos) << out;
    EXPECT_EQ(out.substr(restart), after);
    EXPECT_TRUE(contains(out.substr(0, restart), eol("\n0000014 Exit"))) << out;
}

INSTANTIATE_TEST_SUITE_P(Clears, StreamsWatchClear,
                         ::testing::Values(ClearCase{"SeenWithTheEnd", {"clear", "rec:3"}},
                                           ClearCase{"SeenWhileRecording", {"clear", "rec:3", "wait:go2", "rec:2"}}),
                         zelktest::CaseName());

// KEP=1 drops each stream's files behind a watch that looks only every
// quarter second: told as dropped by KEP, not as lost.
TEST(StreamsWatch, FilesDroppedByKepAreNotLosses) {
    TempDir dir;
    Watch watch({"--from-start", "--interval", "250", dir.path()}, dir);
    ASSERT_TRUE(watch.waitFor(true, "waiting for a trace to start"));
    const zelktest::ChildResult child =
        zelktest::runChild("PTS=1,KEP=1,AFT,BUF=4096,PTH=" + dir.path(), {"stress", "600", "8"});
    EXPECT_EQ(child.exitCode, 0);
    watch.finish();
    const std::string err = zelktest::readFile(dir.file("watch.err"));
    EXPECT_EQ(watch.status(), 0) << err;
    EXPECT_FALSE(contains(err, "missing")) << err;
}

// Eight threads, small buffers: the watch from the start prints the dump's
// records line for line, merged as the dump merges them.
TEST(StreamsWatch, OutputIsTheDumpLineForLine) {
    TempDir dir;
    Watch watch({"--from-start", dir.path()}, dir);
    ASSERT_TRUE(watch.waitFor(true, "waiting for a trace to start"));
    const zelktest::ChildResult child =
        zelktest::runChild("PTS=1,AFT,BUF=4096,PTH=" + dir.path(), {"stress", "600", "8"});
    EXPECT_EQ(child.exitCode, 0);
    const std::string out = watch.finish().out;
    EXPECT_EQ(watch.status(), 0);
    const std::string expected = dumpRecords(zelktest::readFile(fileEndingIn(dir.path(), ".fmt")));
    EXPECT_GT(expected.size(), 10000u);
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected) << "the watch's output differs from the dump";
}

}  // namespace
