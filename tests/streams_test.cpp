// Per-thread record streams (PTS=1): the block, the stream buffer files,
// the trace file's stream table, clear, KEP per stream and the live file,
// read back here byte by byte, independently of the readers.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "format/records.h"
#include "test_support.h"
#include "trace/block.h"
#include "trace/live.h"
#include "trace/settings.h"
#include "trace/streams.h"

using namespace zelktest;

namespace {

constexpr int kSlots = zelk::kThreadSlots;

uint64_t le64(const std::string& bytes, size_t offset) {
    return static_cast<uint32_t>(le32(bytes, offset)) |
           (uint64_t{static_cast<uint32_t>(le32(bytes, offset + 4))} << 32);
}

bool startsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// One entry of a stream buffer.
struct Entry {
    int slot;
    uint64_t time;
    int32_t type;
    int32_t probe;
    int32_t threadNo;
    uint32_t ms;       // the record's timestamp
    std::string text;  // of a Text record
};

// The stream table entry's fields.
struct StreamCounts {
    int32_t bufferCount;
    int32_t recordCount;
    uint32_t generation;
};

// A per-thread trace read back: the control region and table (from the
// trace file or the live block), the streams' entries in stream order.
struct StreamTrace {
    std::string control;  // control region and stream table
    int32_t processId = 0;
    int32_t traceSize = 0;
    int32_t bufferSize = 0;
    StreamCounts counts[kSlots] = {};
    std::vector<Entry> streams[kSlots];
    std::set<int32_t> buffersRead[kSlots];

    bool holdsRecords(int slot) const { return counts[slot].recordCount != 0 || counts[slot].bufferCount > 1; }
};

std::string pidStem(const std::string& dir, int32_t processId) {
    return dir + sep() + "kx" + std::to_string(processId);
}

std::string streamFile(const std::string& dir, int32_t processId, int slot, int32_t number) {
    return pidStem(dir, processId) + ".t" + std::to_string(slot) + "." + std::to_string(number);
}

// The header, table and counts of a control image (trace file or block).
void readControl(const std::string& image, StreamTrace* t) {
    t->control = image;
    ASSERT_GE(image.size(), size_t{zelk::kHeaderSize});
    t->processId = le32(image, offsetof(STraceHeader, processId));
    t->traceSize = le32(image, offsetof(STraceHeader, traceSize));
    t->bufferSize = le32(image, offsetof(STraceHeader, bufferSize));
    ASSERT_EQ(le32(image, offsetof(STraceHeader, bufferIndex)), zelk::kStreamsMark);
    ASSERT_EQ(le32(image, offsetof(STraceHeader, bufferOffset)), t->traceSize);
    ASSERT_EQ(t->traceSize % zelk::kStreamAlign, 0);
    ASSERT_EQ(t->bufferSize % zelk::kStreamAlign, 0);
    ASSERT_GE(image.size(), size_t(t->traceSize) + zelk::kStreamTableSize);
    for (int slot = 0; slot < kSlots; ++slot) {
        const size_t at = size_t(t->traceSize) + size_t(zelk::kStreamEntrySize) * slot;
        t->counts[slot] = {le32(image, at + offsetof(zelk::SStreamEntry, bufferCount)),
                           le32(image, at + offsetof(zelk::SStreamEntry, recordCount)),
                           static_cast<uint32_t>(le32(image, at + offsetof(zelk::SStreamEntry, generation)))};
        EXPECT_GE(t->counts[slot].bufferCount, 1) << "slot " << slot;
    }
}

// One stream buffer image: its header sound for buffer `number` of the
// stream, whose first record is `*next`; its entries appended.
// A live buffer of a process that died may count one record more than
// `used` covers: the record its thread was storing, of a call that did not
// return (the counts come before `used`, as in the single buffer); only
// the bytes below `used` are records.
void readStreamBuffer(const std::string& bytes, StreamTrace* t, int slot, int32_t number, int32_t* next,
                      bool recordInFlight = false) {
    ASSERT_EQ(bytes.size(), size_t(t->bufferSize)) << "slot " << slot << " buffer " << number;
    EXPECT_EQ(le32(bytes, 0), number) << "sequence";
    EXPECT_EQ(le32(bytes, 4), t->bufferSize) << "size";
    if (*next >= 0) { EXPECT_EQ(le32(bytes, 8), *next) << "firstRecord of slot " << slot << " buffer " << number; }
    const int32_t count = le32(bytes, 12);
    const int32_t used = le32(bytes, 16);
    ASSERT_GE(used, zelk::kBufferHeaderSize);
    ASSERT_LE(used, t->bufferSize);
    int32_t at = zelk::kBufferHeaderSize;
    int32_t parsed = 0;
    while (at < used) {
        ASSERT_LE(at + zelk::kStreamTimeSize + zelk::kRecordHeaderSize, used) << "entry header past used";
        Entry e;
        e.slot = slot;
        e.time = le64(bytes, size_t(at));
        const size_t record = size_t(at) + zelk::kStreamTimeSize;
        e.type = le32(bytes, record);
        const int32_t size = le32(bytes, record + 4);
        e.probe = le32(bytes, record + 8);
        e.threadNo = le32(bytes, record + 20);
        e.ms = static_cast<uint32_t>(le32(bytes, record + 28));
        ASSERT_GE(size, zelk::kRecordHeaderSize);
        ASSERT_LE(at + zelk::kStreamTimeSize + size, used) << "record past used";
        if (e.type == zelk::kText) {
            const int32_t length = le32(bytes, record + zelk::kTextLengthOffset);
            ASSERT_EQ(size, zelk::kTextOffset + length + 1);
            e.text = bytes.substr(record + zelk::kTextOffset, size_t(length));
        }
        t->streams[slot].push_back(e);
        at += zelk::kStreamTimeSize + size;
        ++parsed;
    }
    EXPECT_EQ(at, used) << "entries fill used exactly";
    if (recordInFlight && count == parsed + 1) {
        *next = le32(bytes, 8) + parsed;
        return;
    }
    EXPECT_EQ(parsed, count) << "recordCount of slot " << slot << " buffer " << number;
    *next = le32(bytes, 8) + count;
}

// A finished trace: the trace file, then every stream's buffer files that
// exist (KEP may have dropped the oldest).
StreamTrace readFinishedTrace(const std::string& dir) {
    StreamTrace t;
    std::string trc;
    for (const std::string& name : listFiles(dir))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".trc") == 0) trc = dir + sep() + name;
    EXPECT_FALSE(trc.empty()) << "no trace file";
    if (trc.empty()) return t;
    const std::string image = readFile(trc);
    readControl(image, &t);
    if (::testing::Test::HasFatalFailure()) return t;
    EXPECT_EQ(image.size(), size_t(t.traceSize) + zelk::kStreamTableSize) << "trace file: region and table";
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!t.holdsRecords(slot)) continue;
        int32_t next = -1;  // the first kept buffer's first record is whatever KEP left
        for (int32_t n = 0; n < t.counts[slot].bufferCount; ++n) {
            const std::string path = streamFile(dir, t.processId, slot, n);
            if (!fileExists(path)) continue;
            t.buffersRead[slot].insert(n);
            readStreamBuffer(readFile(path), &t, slot, n, &next);
            if (::testing::Test::HasFatalFailure()) return t;
        }
        EXPECT_EQ(next, t.counts[slot].recordCount) << "slot " << slot << ": its records end where its count says";
    }
    return t;
}

// A dead child's live file: the block's table, the buffer files its stream
// changes wrote, and each stream's live buffer.
StreamTrace readLiveTrace(const std::string& dir, const std::string& livePath, bool allowChanging = false) {
    StreamTrace t;
    const std::string live = readFile(livePath);
    EXPECT_GT(live.size(), size_t{zelk::kLiveBlockOffset});
    if (live.size() <= zelk::kLiveBlockOffset) return t;
    const std::string block = live.substr(zelk::kLiveBlockOffset);
    readControl(block, &t);
    if (::testing::Test::HasFatalFailure()) return t;
    EXPECT_EQ(int64_t(le32(live, offsetof(zelk::SLiveHeader, blockSize))),
              zelk::streamBlockSize(t.traceSize, t.bufferSize));
    EXPECT_GE(int64_t(block.size()), zelk::streamBlockSize(t.traceSize, t.bufferSize));
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!allowChanging) {
            EXPECT_EQ(t.counts[slot].generation % 2, 0u) << "slot " << slot << " left changing";
        }
        if (!t.holdsRecords(slot)) continue;
        // A death inside a change (live.h, per stream): while the files of
        // buffer changeSequence are written the stream buffer is whole;
        // once they are, it may be half begun and its file holds it.
        const size_t entryAt = size_t(t.traceSize) + size_t(zelk::kStreamEntrySize) * slot;
        const uint32_t change = uint32_t(le32(block, entryAt + offsetof(zelk::SStreamEntry, change)));
        const bool changing = t.counts[slot].generation % 2 != 0;
        int32_t last = t.counts[slot].bufferCount - 1;
        bool liveBuffer = true;
        if (changing) {
            last = le32(block, entryAt + offsetof(zelk::SStreamEntry, changeSequence));
            liveBuffer = change == zelk::kLiveWritingFiles;
        }
        int32_t next = 0;
        for (int32_t n = 0; n < last + (liveBuffer ? 0 : 1); ++n) {
            t.buffersRead[slot].insert(n);
            readStreamBuffer(readFile(streamFile(dir, t.processId, slot, n)), &t, slot, n, &next);
            if (::testing::Test::HasFatalFailure()) return t;
        }
        if (liveBuffer) {
            const size_t at =
                size_t(zelk::streamBufferOffset(reinterpret_cast<const STraceHeader*>(block.data()), slot));
            readStreamBuffer(block.substr(at, size_t(t.bufferSize)), &t, slot, last, &next, true);
            if (::testing::Test::HasFatalFailure()) return t;
        }
        if (!changing) {
            EXPECT_TRUE(next == t.counts[slot].recordCount || next + 1 == t.counts[slot].recordCount)
                << next << " records read, " << t.counts[slot].recordCount << " counted";
        }
    }
    return t;
}

// Parses "t<thread>.<round>" (any one-letter prefix); false for other text.
bool parseRound(const std::string& text, char prefix, int* thread, int* round) {
    if (text.size() < 4 || text[0] != prefix) return false;
    const size_t dot = text.find('.');
    if (dot == std::string::npos) return false;
    *thread = std::stoi(text.substr(1, dot - 1));
    *round = std::stoi(text.substr(dot + 1));
    return true;
}

// The streams hold every thread's rounds [first, rounds) exactly once, in
// the thread's order, each as Enter, Text, Exit; slots below the last have
// one thread each; times never go back within a stream.
void expectRounds(const StreamTrace& t, int threads, int rounds, char prefix, bool wholeRounds = true) {
    std::map<int, std::vector<int>> seen;  // thread -> rounds in stream order
    std::map<int, std::set<int>> slotsOf;  // thread -> slots its texts are in
    int64_t total = 0;
    for (int slot = 0; slot < kSlots; ++slot) {
        const std::vector<Entry>& stream = t.streams[slot];
        total += int64_t(stream.size());
        for (size_t i = 0; i < stream.size(); ++i) {
            const Entry& e = stream[i];
            EXPECT_EQ(e.threadNo, slot) << "record of another slot's thread";
            if (i > 0) { EXPECT_GE(e.time, stream[i - 1].time) << "time went back in slot " << slot; }
            if (e.type != zelk::kText) continue;
            int thread = 0;
            int round = 0;
            ASSERT_TRUE(parseRound(e.text, prefix, &thread, &round)) << e.text;
            EXPECT_EQ(e.probe, round);
            seen[thread].push_back(round);
            slotsOf[thread].insert(slot);
            // Below the shared slot a stream is one thread's: Enter, Text, Exit.
            if (slot < kSlots - 1 && wholeRounds) {
                ASSERT_GE(i, size_t{1});
                ASSERT_LT(i + 1, stream.size());
                EXPECT_EQ(stream[i - 1].type, zelk::kEnter);
                EXPECT_EQ(stream[i + 1].type, zelk::kExit);
            }
        }
    }
    ASSERT_EQ(int(seen.size()), threads);
    for (const auto& [thread, got] : seen) {
        ASSERT_FALSE(got.empty());
        const int first = got.front();
        EXPECT_TRUE(wholeRounds ? first == 0 : first >= 0) << "thread " << thread << " starts at " << first;
        ASSERT_EQ(int(got.size()), rounds - first) << "thread " << thread;
        for (size_t i = 0; i < got.size(); ++i) { ASSERT_EQ(got[i], first + int(i)) << "thread " << thread; }
        EXPECT_EQ(slotsOf[thread].size(), 1u) << "a thread keeps its slot";
    }
    if (wholeRounds) { EXPECT_EQ(total, int64_t{3} * threads * rounds); }
    std::map<int, int> threadsPerSlot;
    for (const auto& [thread, slots] : slotsOf) ++threadsPerSlot[*slots.begin()];
    for (const auto& [slot, count] : threadsPerSlot)
        if (slot < kSlots - 1) { EXPECT_EQ(count, 1) << "slot " << slot; }
}

// The files of the process in dir, by kind.
struct Names {
    std::vector<std::string> streamFiles;  // kx<pid>.t<slot>.<n>
    std::vector<std::string> bufferFiles;  // kx<pid>.<n>
    bool live = false;
};

Names namesIn(const std::string& dir) {
    Names names;
    for (const std::string& name : listFiles(dir)) {
        const size_t dot = name.find('.');
        if (!startsWith(name, "kx") || dot == std::string::npos) continue;
        const std::string extension = name.substr(dot + 1);
        if (extension == "live") names.live = true;
        if (extension.size() > 1 && extension[0] == 't' && extension[1] >= '0' && extension[1] <= '9')
            names.streamFiles.push_back(name);
        if (!extension.empty() && extension.find_first_not_of("0123456789") == std::string::npos)
            names.bufferFiles.push_back(name);
    }
    return names;
}

std::string settingsFor(const TempDir& dir, const std::string& more) {
    return "AFT,NFM,PTS=1,PTH=" + dir.path() + (more.empty() ? "" : "," + more);
}

// ---- The key ----------------------------------------------------------------------

struct KeyCase {
    const char* name;
    const char* text;
    bool on;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class StreamsKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(StreamsKey, OnlyOneTurnsItOn) {
    std::string text = GetParam().text;
    zelk::ConfigSettings settings = zelk::defaultSettings();
    zelk::parseConfigText(text.data(), &settings);
    EXPECT_EQ(settings.perThreadStreams, GetParam().on);
}

INSTANTIATE_TEST_SUITE_P(Values, StreamsKey,
                         ::testing::Values(KeyCase{"Absent", "AFT,BUF=1024", false},
                                           KeyCase{"One", "AFT,PTS=1", true},
                                           KeyCase{"Zero", "PTS=0,AFT", false},
                                           KeyCase{"Two", "PTS=2", false},
                                           KeyCase{"NoValue", "PTS,AFT", false},
                                           KeyCase{"LowerCase", "pts=1", false},
                                           KeyCase{"LastWins", "PTS=1,PTS=0", false}),
                         CaseName());

// ---- Off: the files are those of a single buffer ------------------------------------

// A trace's files with the fields that name the process or its threads
// zeroed, by name with the process id taken out.
std::map<std::string, std::string> comparableFiles(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : listFiles(dir)) {
        const size_t dot = name.find('.');
        std::string bytes = readFile(dir + sep() + name);
        if (name.compare(dot, std::string::npos, ".trc") == 0) {
            put32(bytes, offsetof(STraceHeader, processId), 0);
            for (int slot = 0; slot < kSlots; ++slot)
                put32(bytes, offsetof(STraceHeader, threads) + sizeof(SThreadSlot) * slot, 0);
        }
        files["kx" + name.substr(dot)] = bytes;
    }
    return files;
}

TEST(StreamsOff, ZeroLeavesEveryFileAsWithoutTheKey) {
    TempDir without;
    TempDir zero;
    ASSERT_EQ(runChild("AFT,NFM,BUF=1024,PTH=" + without.path(), {"twin", "60"}).exitCode, 0);
    ASSERT_EQ(runChild("AFT,NFM,BUF=1024,PTS=0,PTH=" + zero.path(), {"twin", "60"}).exitCode, 0);
    const std::map<std::string, std::string> expected = comparableFiles(without.path());
    ASSERT_TRUE(expected.count("kx.trc"));
    ASSERT_TRUE(expected.count("kx.3")) << "the run changes buffers";
    EXPECT_EQ(comparableFiles(zero.path()), expected);
    const std::string trc = expected.at("kx.trc");
    EXPECT_EQ(le32(trc, offsetof(STraceHeader, bufferIndex)), 0);
    EXPECT_EQ(int64_t(trc.size()), int64_t{le32(trc, offsetof(STraceHeader, traceSize))});
    EXPECT_EQ(le32(trc, offsetof(STraceHeader, bufferSize)), 1024) << "not rounded without the key";
}

// ---- Threads recording ------------------------------------------------------------

struct ThreadsCase {
    const char* name;
    int threads;
    int rounds;
    int bufferSize;  // 0: the default
    int keep;        // KEP, 0 for none
};

void PrintTo(const ThreadsCase& c, std::ostream* os) { *os << c.name; }

class StreamsThreads : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(StreamsThreads, EveryRecordOnceInItsThreadsOrder) {
    const ThreadsCase& c = GetParam();
    TempDir dir;
    std::string more;
    if (c.bufferSize != 0) more += "BUF=" + std::to_string(c.bufferSize);
    if (c.keep != 0) more += (more.empty() ? "KEP=" : ",KEP=") + std::to_string(c.keep);
    const ChildResult child =
        runChild(settingsFor(dir, more), {"streams", std::to_string(c.threads), std::to_string(c.rounds), "end"});
    ASSERT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(field(child.output, "made"), std::to_string(3 * c.threads * c.rounds));
    EXPECT_EQ(field(child.output, "traceOn"), "1");

    const StreamTrace t = readFinishedTrace(dir.path());
    if (HasFatalFailure()) return;
    if (c.bufferSize != 0) {
        EXPECT_GE(t.bufferSize, c.bufferSize);
        EXPECT_LT(t.bufferSize, c.bufferSize + zelk::kStreamAlign);
    }
    expectRounds(t, c.threads, c.rounds, 't', c.keep == 0);
    if (HasFatalFailure()) return;

    // Names: only stream files, each of a stream that holds records and
    // numbered below its count; KEP keeps the newest `keep` of each.
    const Names names = namesIn(dir.path());
    EXPECT_TRUE(names.bufferFiles.empty()) << names.bufferFiles.front();
    EXPECT_FALSE(names.live) << "the end removes the live file";
    std::set<std::string> expected;
    int changed = 0;
    uint32_t buffers = 0;
    uint32_t records = 0;
    for (int slot = 0; slot < kSlots; ++slot) {
        buffers += uint32_t(t.counts[slot].bufferCount);
        records += uint32_t(t.counts[slot].recordCount);
        if (!t.holdsRecords(slot)) continue;
        if (t.counts[slot].bufferCount > 1) ++changed;
        // The stream names its slot's thread, as the thread table does.
        const size_t entryAt = size_t(t.traceSize) + size_t(zelk::kStreamEntrySize) * slot;
        EXPECT_EQ(le32(t.control, entryAt + offsetof(zelk::SStreamEntry, threadId)),
                  le32(t.control, offsetof(STraceHeader, threads) + sizeof(SThreadSlot) * slot))
            << "slot " << slot;
        EXPECT_NE(le32(t.control, entryAt + offsetof(zelk::SStreamEntry, threadId)), 0);
        const int32_t count = t.counts[slot].bufferCount;
        const int32_t from = c.keep == 0 || count <= c.keep ? 0 : count - c.keep;
        for (int32_t n = from; n < count; ++n)
            expected.insert("kx" + std::to_string(t.processId) + ".t" + std::to_string(slot) + "." + std::to_string(n));
        EXPECT_EQ(int(t.buffersRead[slot].size()), count - from) << "slot " << slot;
    }
    EXPECT_EQ(std::set<std::string>(names.streamFiles.begin(), names.streamFiles.end()), expected);
    if (c.bufferSize != 0) { EXPECT_GE(changed, std::min(c.threads, kSlots)) << "every stream changed buffers"; }
    // The header's sums, as of the last write of the trace file (the end's).
    EXPECT_EQ(uint32_t(le32(t.control, offsetof(STraceHeader, bufferCount))), buffers);
    EXPECT_EQ(uint32_t(le32(t.control, offsetof(STraceHeader, recordCount))), records);
    EXPECT_EQ(records, uint32_t(3 * c.threads * c.rounds));

    // Each record's millisecond is its fine time's, as the clock's
    // description in the trace file converts it (within the measured
    // rate's error, which grows with the time since the start).
    const size_t table = size_t(t.traceSize);
    const uint64_t origin = le64(t.control, table + offsetof(zelk::SStreamEntry, origin));
    const uint64_t perMs = le64(t.control, table + offsetof(zelk::SStreamEntry, ticksPerMs));
    const uint32_t originMs = uint32_t(le32(t.control, table + offsetof(zelk::SStreamEntry, originMs)));
    ASSERT_GT(perMs, 0u);
    for (int slot = 0; slot < kSlots; ++slot) {
        for (const Entry& e : t.streams[slot]) {
            ASSERT_GE(e.time, origin);
            const double expectedMs = originMs + double(e.time - origin) / double(perMs);
            ASSERT_NEAR(double(e.ms), expectedMs, 2.0 + 0.02 * (expectedMs - originMs)) << "slot " << slot;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamsThreads,
    ::testing::Values(ThreadsCase{"OneThreadDefaultBuffer", 1, 2000, 0, 0},
                      ThreadsCase{"FourThreadsSmallBuffers", 4, 700, 1024, 0},
                      ThreadsCase{"MoreThreadsThanSlots", 30, 80, 2048, 0},
                      ThreadsCase{"KeepTwoPerStream", 3, 700, 1000, 2}),
    CaseName());

// ---- The order clock across threads ----------------------------------------------

// A record made after another thread's record that it waited for has a
// later time: a merge by time puts the hand-offs in their order.
TEST(StreamsClock, HandOffsFollowEachOther) {
    TempDir dir;
    const int rounds = 300;
    const ChildResult child = runChild(settingsFor(dir, "BUF=2048"), {"handoff", std::to_string(rounds)});
    ASSERT_EQ(child.exitCode, 0) << child.output;
    const StreamTrace t = readFinishedTrace(dir.path());
    if (HasFatalFailure()) return;
    std::map<std::string, uint64_t> timeOf;
    std::set<int> slots;
    for (int slot = 0; slot < kSlots; ++slot) {
        for (const Entry& e : t.streams[slot]) {
            if (e.type != zelk::kText) continue;
            timeOf[e.text] = e.time;
            slots.insert(slot);
        }
    }
    ASSERT_EQ(slots.size(), 2u) << "two threads, two streams";
    ASSERT_EQ(timeOf.size(), size_t(2 * rounds));
    const size_t at = size_t(t.traceSize);
    const uint32_t clock = uint32_t(le32(t.control, at + offsetof(zelk::SStreamEntry, clock)));
    EXPECT_TRUE(clock == zelk::kOrderClockCounter || clock == zelk::kOrderClockMonotonic) << clock;
    EXPECT_GT(le64(t.control, at + offsetof(zelk::SStreamEntry, ticksPerMs)), 0u);
    for (int i = 0; i < rounds; ++i) {
        const std::string a = "a" + std::to_string(i);
        const std::string b = "b" + std::to_string(i);
        const std::string nextA = "a" + std::to_string(i + 1);
#ifdef _WIN32
        // The performance counter may tick more slowly than a hand-off.
        EXPECT_LE(timeOf[a], timeOf[b]) << i;
        if (i + 1 < rounds) { EXPECT_LE(timeOf[b], timeOf[nextA]) << i; }
#else
        EXPECT_LT(timeOf[a], timeOf[b]) << i;
        if (i + 1 < rounds) { EXPECT_LT(timeOf[b], timeOf[nextA]) << i; }
#endif
    }
}

// ---- Clear ------------------------------------------------------------------------

struct ClearCase {
    const char* name;
    int keep;
};

void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

class StreamsClear : public ::testing::TestWithParam<ClearCase> {};

TEST_P(StreamsClear, StreamsStartAgainFromNothing) {
    const ClearCase& c = GetParam();
    TempDir dir;
    const int threads = 3;
    const int rounds = 300;
    const std::string more = "BUF=1024" + (c.keep != 0 ? ",KEP=" + std::to_string(c.keep) : std::string());
    const ChildResult child =
        runChild(settingsFor(dir, more), {"streams", std::to_string(threads), std::to_string(rounds), "clear"});
    ASSERT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(field(child.output, "traceOn"), "1") << "recording again after the clear";
    const StreamTrace t = readFinishedTrace(dir.path());
    if (HasFatalFailure()) return;
    // Only the records made after the clear, numbered from 0 in each stream.
    expectRounds(t, threads, rounds, 'c', c.keep == 0);
    if (c.keep == 0) {
        for (int slot = 0; slot < kSlots; ++slot)
            if (t.holdsRecords(slot)) { EXPECT_EQ(*t.buffersRead[slot].begin(), 0); }
    } else {
        // The ring's files of the numbering before the clear are gone: each
        // stream has its newest `keep` files of the new one, nothing more.
        size_t files = 0;
        for (int slot = 0; slot < kSlots; ++slot) {
            if (!t.holdsRecords(slot)) continue;
            files += std::min<size_t>(size_t(c.keep), size_t(t.counts[slot].bufferCount));
        }
        EXPECT_EQ(namesIn(dir.path()).streamFiles.size(), files);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamsClear,
                         ::testing::Values(ClearCase{"EveryFile", 0}, ClearCase{"KeepTwo", 2}), CaseName());

// ---- A death -----------------------------------------------------------------------

// The child _exits once every thread's calls returned: the live file's
// streams, with the files their changes wrote, hold every record.
TEST(StreamsLive, EveryReturnedCallSurvivesTheDeath) {
    TempDir dir;
    const int threads = 5;
    const int rounds = 400;
    const ChildResult child =
        runChild(settingsFor(dir, "BUF=1024"), {"streams", std::to_string(threads), std::to_string(rounds), "die"});
    ASSERT_EQ(child.exitCode, 0) << child.output;
    std::string live;
    for (const std::string& name : listFiles(dir.path()))
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".live") == 0) live = dir.path() + sep() + name;
    ASSERT_FALSE(live.empty()) << "the live file stays after a death";
    EXPECT_EQ(uint32_t(le32(readFile(live), offsetof(zelk::SLiveHeader, generation))) % 2, 0u);
    const StreamTrace t = readLiveTrace(dir.path(), live);
    if (HasFatalFailure()) return;
    expectRounds(t, threads, rounds, 't');
}

// ---- In one process, under the sanitizers ------------------------------------------

class StreamsInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = zelk::traceSettings();
        zelk::TraceSettings settings = saved_;
        settings.perThreadStreams = true;
        settings.skipEndDump = true;
        zelk::configureTraceSettings(settings);
    }
    void TearDown() override { zelk::configureTraceSettings(saved_); }

    zelk::TraceSettings saved_{};
};

// Threads record across buffer changes while the trace is cleared again and
// again, then the trace ends: no record is torn (the ones of the last
// clear's numbering read back whole), and no race for the sanitizer.
TEST_F(StreamsInProcess, RecordWhileClearing) {
    TempDir dir;
    {
        ProcessTraceFixture fixture;
        startBinaryTrace(fixture.trace(), dir.path(), 1024);
        STraceHeader* h = fixture.header();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(h->bufferIndex, zelk::kStreamsMark);
        ASSERT_EQ(traceGetTraceOn(), 1);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&stop, t] {
                int id = 0;
                for (int i = 0; !stop.load(std::memory_order_relaxed) || i < 200; ++i) {
                    id = traceEntryAPI(id, "clearing", 1, 1, "streams_test.cpp", 1);
                    traceTextAPI(id, i, ("t" + std::to_string(t) + "." + std::to_string(i)).c_str(), 2);
                    traceExitAPI(id, i, 3);
                }
            });
        }
        for (int k = 0; k < 20; ++k) {
            traceClearAPI();
            std::this_thread::yield();
        }
        stop = true;
        for (std::thread& thread : threads) thread.join();
    }
    const StreamTrace t = readFinishedTrace(dir.path());
    if (HasFatalFailure()) return;
    int64_t records = 0;
    for (int slot = 0; slot < kSlots; ++slot) records += int64_t(t.streams[slot].size());
    EXPECT_GT(records, 0);
}

}  // namespace

namespace {

// ---- A thread held up in a stream buffer change at the end -------------------------
// It holds its stream's lock and the buffer lock: the end gives up on it,
// writes nothing and keeps the block. Going on, the thread finishes the
// file it was writing and records nothing more; the trace file and the live
// file stay as the end left them, and the files hold each record once.

enum class BlockKind { Heap, LiveFile };

struct StoppedCase {
    const char* name;
    BlockKind kind;
    int recordsInFiles;  // r000 on, in order, as a reader finds them
};

void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.name; }

// 256 bytes hold four entries of a 41-byte Text record: the second change
// of stream 0, which writes its buffer 1, comes with the ninth record.
constexpr int kStoppedBufferSize = 256;
constexpr int kRecordsBeforeTheChange = 8;

std::atomic<int> g_holdStage{0};  // 1: held in the second stream file's open; 2: go on
std::atomic<int> g_streamOpens{0};

bool isStreamFileName(const char* path) {
    const char* base = std::strrchr(path, '/');
#ifdef _WIN32
    if (const char* back = std::strrchr(path, '\\'); back != nullptr && (base == nullptr || back > base)) base = back;
#endif
    base = base != nullptr ? base + 1 : path;
    const char* t = std::strstr(base, ".t");
    return t != nullptr && t[2] >= '0' && t[2] <= '9';
}

FILE* holdSecondStreamFile(const char* path, zelk::platform::FileMode mode) {
    if (isStreamFileName(path) && g_streamOpens.fetch_add(1) == 1) {
        g_holdStage = 1;
        while (g_holdStage.load() != 2) std::this_thread::yield();
    }
    const std::string name = path;
    return openAsPlatform(name.c_str(), mode);
}

std::string roundText(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "r%03d", i);
    return text;
}

class StreamsStopped : public StreamsInProcess, public ::testing::WithParamInterface<StoppedCase> {};

TEST_P(StreamsStopped, TheEndGivesUpAndTheThreadRecordsNothingMore) {
    const StoppedCase& c = GetParam();
    TempDir dir;
    TempDir otherDir;
    ProcessTraceFixture fixture;
    CZelkTrace other;  // takes the process's one live file: the block is heap memory
    if (c.kind == BlockKind::Heap) startBinaryTrace(other, otherDir.path(), 1024);
    startBinaryTrace(fixture.trace(), dir.path(), kStoppedBufferSize);
    STraceHeader* block = fixture.header();
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->bufferIndex, zelk::kStreamsMark);
    ASSERT_EQ(block->bufferSize, kStoppedBufferSize);
    zelk::SLiveHeader* live = zelk::liveHeaderOf(block);
    ASSERT_EQ(live != nullptr, c.kind == BlockKind::LiveFile);

    g_holdStage = 0;
    g_streamOpens = 0;
    zelk::platform::setOpenHook(holdSecondStreamFile);
    std::thread recorder([] {
        for (int i = 0; i < 3 * kRecordsBeforeTheChange && g_holdStage.load() != 2; ++i)
            traceTextAPI(1, 1, roundText(i).c_str(), i);
    });
    while (g_holdStage.load() != 1) std::this_thread::yield();

    fixture.trace().endTrace();  // gives up on the recorder
    EXPECT_EQ(zelk::TraceInternals::block(fixture.trace()), nullptr);
    EXPECT_EQ(traceGetTraceOn(), 0);
    const std::string traceFileAtEnd = readFile(traceFileName(dir.path()));
    zelk::SLiveHeader liveAtEnd{};
    if (live != nullptr) std::memcpy(&liveAtEnd, live, sizeof liveAtEnd);

    g_holdStage = 2;
    recorder.join();
    zelk::platform::setOpenHook(nullptr);

    const unsigned char* base = reinterpret_cast<const unsigned char*>(block);
    const auto* entry = reinterpret_cast<const zelk::SStreamEntry*>(base + zelk::streamEntryOffset(block, 0));
    EXPECT_EQ(entry->recordCount, kRecordsBeforeTheChange) << "the record in flight was dropped";
    EXPECT_EQ(zelk::loadLE32(base + zelk::streamBufferOffset(block, 0) + offsetof(STraceBuffer, used)),
              zelk::kBufferHeaderSize + kRecordsBeforeTheChange / 2 * (zelk::kStreamTimeSize + 41))
        << "the full buffer as it was, nothing past it";
    EXPECT_EQ(readFile(traceFileName(dir.path())), traceFileAtEnd) << "the trace file stays as the end left it";
    if (live != nullptr) {
        EXPECT_EQ(std::memcmp(&liveAtEnd, live, sizeof liveAtEnd), 0) << "the live file too";
    }
    const std::string pid = std::to_string(static_cast<int>(zelk::platform::processId()));
    EXPECT_TRUE(fileExists(dir.path() + sep() + "kx" + pid + ".t0.1")) << "the file being written is finished";

    // A reader's view: the buffers the trace file names, and with the live
    // file its stream buffer for the one whose file was being written.
    StreamTrace t;
    readControl(traceFileAtEnd, &t);
    ASSERT_FALSE(HasFatalFailure());
    int32_t next = 0;
    for (int32_t n = 0; n < t.counts[0].bufferCount; ++n)
        readStreamBuffer(readFile(streamFile(dir.path(), t.processId, 0, n)), &t, 0, n, &next);
    if (live != nullptr) {
        const std::string bytes(reinterpret_cast<const char*>(base + zelk::streamBufferOffset(block, 0)),
                                size_t(block->bufferSize));
        readStreamBuffer(bytes, &t, 0, t.counts[0].bufferCount, &next);
    }
    std::vector<std::string> texts;
    for (const Entry& e : t.streams[0]) texts.push_back(e.text);
    std::vector<std::string> expected;
    for (int i = 0; i < c.recordsInFiles; ++i) expected.push_back(roundText(i));
    EXPECT_EQ(texts, expected) << "each record once";

    zelk::releaseTraceBlock(block);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, StreamsStopped,
    ::testing::Values(StoppedCase{"HeapBlock", BlockKind::Heap, kRecordsBeforeTheChange / 2},
                      StoppedCase{"LiveFile", BlockKind::LiveFile, kRecordsBeforeTheChange}),
    CaseName());

}  // namespace

namespace {

// ---- A stale per-thread live file ---------------------------------------------------

// A live file that a per-thread trace's writer left at this process's name
// is set aside with the trace file and the buffer files of its streams,
// those below each stream's count; nothing else moves.
TEST_F(StreamsInProcess, AStaleTracesStreamFilesAreSetAsideWithIt) {
    TempDir dir;
    const std::string stem = dir.path() + sep() + "kx" + std::to_string(static_cast<int>(zelk::platform::processId()));
    constexpr int32_t kStaleTraceSize = 0x200;
    std::string image(zelk::kLiveBlockOffset + kStaleTraceSize + zelk::kStreamTableSize, '\0');
    std::memcpy(&image[0], zelk::kLiveMagic, 8);
    put32(image, 0x10, static_cast<int32_t>(zelk::platform::processId()));
    const size_t block = zelk::kLiveBlockOffset;
    put32(image, block + offsetof(STraceHeader, traceSize), kStaleTraceSize);
    put32(image, block + offsetof(STraceHeader, bufferCount), 5);
    put32(image, block + offsetof(STraceHeader, bufferIndex), zelk::kStreamsMark);
    const auto count = [&](int slot, int32_t buffers) {
        put32(image, block + kStaleTraceSize + size_t(zelk::kStreamEntrySize) * slot +
                         offsetof(zelk::SStreamEntry, bufferCount), buffers);
    };
    for (int slot = 0; slot < kSlots; ++slot) count(slot, 0);
    count(0, 2);
    count(3, 1);
    writeFile(stem + ".live", image);
    const std::vector<std::string> moved = {".trc", ".t0.0", ".t0.1", ".t3.0"};
    const std::vector<std::string> stay = {".t0.2", ".t5.0", ".0", ".t3.x"};
    for (const std::string& suffix : moved) writeFile(stem + suffix, "stale" + suffix);
    for (const std::string& suffix : stay) writeFile(stem + suffix, "other" + suffix);

    {
        ProcessTraceFixture fixture;
        startBinaryTrace(fixture.trace(), dir.path(), 1024);
        ASSERT_NE(fixture.header(), nullptr);
        EXPECT_EQ(readFile(stem + "-1.live"), image);
        for (const std::string& suffix : moved) EXPECT_EQ(readFile(stem + "-1" + suffix), "stale" + suffix);
        for (const std::string& suffix : stay) {
            EXPECT_EQ(readFile(stem + suffix), "other" + suffix);
            EXPECT_FALSE(fileExists(stem + "-1" + suffix)) << suffix;
        }
    }
}

}  // namespace

namespace {

// ---- Deaths while threads record ----------------------------------------------------

struct DeathCase {
    const char* name;
    const char* how;  // child_crash's ways to die
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

class StreamsDeath : public ::testing::TestWithParam<DeathCase> {};

// Threads record numbered texts without pause and the process dies once
// each made 300: every stream holds its thread's texts from 0 on, none
// missing, and at least the 300 whose calls had returned.
TEST_P(StreamsDeath, EveryReturnedCallOfEveryThreadSurvives) {
    TempDir dir;
    const int threads = 4;
    runChild(settingsFor(dir, "BUF=1024"), {"crash-threads", std::to_string(threads), GetParam().how});
    std::string live;
    for (const std::string& name : listFiles(dir.path()))
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".live") == 0) live = dir.path() + sep() + name;
    ASSERT_FALSE(live.empty()) << "the live file stays after a death";
    const StreamTrace t = readLiveTrace(dir.path(), live, true);
    if (HasFatalFailure()) return;
    std::map<int, std::vector<int>> seen;
    for (int slot = 0; slot < kSlots; ++slot) {
        for (const Entry& e : t.streams[slot]) {
            if (e.type != zelk::kText) continue;
            const size_t colon = e.text.find(':');
            ASSERT_NE(colon, std::string::npos) << e.text;
            seen[std::stoi(e.text.substr(0, colon))].push_back(std::stoi(e.text.substr(colon + 1)));
        }
    }
    ASSERT_EQ(int(seen.size()), threads);
    for (const auto& [thread, rounds] : seen) {
        EXPECT_GE(rounds.size(), 300u) << "thread " << thread;
        for (size_t i = 0; i < rounds.size(); ++i) ASSERT_EQ(rounds[i], int(i)) << "thread " << thread;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, StreamsDeath,
                         ::testing::Values(DeathCase{"Segv", "segv"}, DeathCase{"Abort", "abort"},
#ifdef _WIN32
                                           DeathCase{"Terminate", "terminate"},
#else
                                           DeathCase{"Kill9", "kill9"},
#endif
                                           DeathCase{"ExitWithoutEnd", "exit"}),
                         CaseName());

}  // namespace

namespace {

// ---- Sizes -------------------------------------------------------------------------

struct SizeCase {
    const char* name;
    const char* settings;
    int bufferSize;  // as the trace settles it
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class StreamsSizes : public ::testing::TestWithParam<SizeCase> {};

// Each stream's buffer and the control region are whole cache lines; a
// buffer whose 24 streams would not fit the block's 32-bit size is the
// default one; without binary files there are no streams.
TEST_P(StreamsSizes, SettleToWholeLines) {
    TempDir dir;
    const ChildResult child = runChild(std::string(GetParam().settings) + ",PTH=" + dir.path(), {"config"});
    ASSERT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(field(child.output, "bufferSize"), std::to_string(GetParam().bufferSize));
    const int traceSize = std::stoi(field(child.output, "traceSize"));
    const int tokenAreaSize = std::stoi(field(child.output, "tokenAreaSize"));
    const int routineCapacity = std::stoi(field(child.output, "routineCapacity"));
    EXPECT_EQ(traceSize, zelk::kHeaderSize + zelk::kRoutineEntrySize * routineCapacity + tokenAreaSize);
    if (std::string(GetParam().settings).find("AFT,PTS=1") != std::string::npos) {
        EXPECT_EQ(traceSize % zelk::kStreamAlign, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamsSizes,
    ::testing::Values(SizeCase{"RoundedUp", "AFT,PTS=1,BUF=1000", 1024},
                      SizeCase{"AlreadyWhole", "AFT,PTS=1,BUF=4096", 4096},
                      SizeCase{"TooLargeForTwentyFour", "AFT,PTS=1,BUF=100000000", zelk::kDefaultBufferSize},
                      SizeCase{"OneBufferAsGiven", "AFT,BUF=1000", 1000},
                      SizeCase{"LogOnlyHasNoStreams", "AFS,PTS=1,BUF=1000", 1000}),
    CaseName());

}  // namespace
