// The live file's one snapshot reader: a look at the live buffer counts only
// when it falls between two changes, and a mapping cut short under it fails
// the look instead of the process.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "format/live_snapshot.h"
#include "platform/platform.h"
#include "test_support.h"
#include "trace/layout.h"
#include "trace/live.h"
#include "zelktrace.h"

namespace {

using zelk::LiveBufferSnapshot;
using zelk::LiveLayout;
using zelk::LiveSnapshotStatus;

// A control region of 512 bytes with a buffer of 256 behind it, small enough to check each byte of
// a copy.
constexpr LiveLayout kLayout{512, 256};
constexpr size_t kBuffer = zelk::kLiveBlockOffset + 512;

// The bytes of a live file with a buffer header and `used` bytes of it
// filled.
struct Image {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(kBuffer + 256, 0);
    void put(size_t offset, uint32_t value) { std::memcpy(&bytes[offset], &value, sizeof value); }
    Image(uint32_t generation, int32_t sequence, int32_t firstRecord, int32_t used) {
        put(offsetof(zelk::SLiveHeader, generation), generation);
        put(kBuffer + offsetof(STraceBuffer, sequence), static_cast<uint32_t>(sequence));
        put(kBuffer + offsetof(STraceBuffer, firstRecord), static_cast<uint32_t>(firstRecord));
        put(kBuffer + offsetof(STraceBuffer, used), static_cast<uint32_t>(used));
        // Each byte behind the buffer's header gets the low eight bits of its file offset. The
        // buffer is 256 bytes long, so no value occurs twice in this stretch and a shifted copy
        // shows.
        for (size_t i = kBuffer + zelk::kBufferHeaderSize; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(i);
    }
};

TEST(LiveSnapshot, ALookCountsOnlyAtAnEvenGenerationWithAUsedTheBufferHolds) {
    struct Case {
        const char* name;
        uint32_t generation;
        int32_t used;
        size_t length;  // of the bytes; 0: the whole image
        LiveSnapshotStatus status;
    } cases[] = {
        {"between changes", 6, 100, 0, LiveSnapshotStatus::Consistent},
        {"the buffer's header alone", 0, zelk::kBufferHeaderSize, 0, LiveSnapshotStatus::Consistent},
        {"the buffer full", 2, 256, 0, LiveSnapshotStatus::Consistent},
        {"changing", 7, 100, 0, LiveSnapshotStatus::Changing},
        {"used inside the buffer's header", 4, zelk::kBufferHeaderSize - 1, 0, LiveSnapshotStatus::Unsound},
        {"used past the buffer", 4, 257, 0, LiveSnapshotStatus::Unsound},
        {"the buffer's header cut off", 4, 100, kBuffer + 8, LiveSnapshotStatus::Unreadable},
        {"no generation", 4, 100, 16, LiveSnapshotStatus::Unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(c.generation, 3, 40, c.used);
        zelk::LiveHeldBytes bytes(image.bytes.data(), c.length != 0 ? c.length : image.bytes.size());
        LiveBufferSnapshot snapshot;
        // An odd generation is refused as Changing. At an even one, used may run from the size of
        // the buffer's header up to and including 256, so 256 passes and 257 does not.
        ASSERT_EQ(zelk::takeLiveSnapshot(bytes, kLayout, &snapshot), c.status);
        if (c.status != LiveSnapshotStatus::Consistent) continue;
        EXPECT_EQ(snapshot.generation, c.generation);
        EXPECT_EQ(snapshot.sequence, 3);
        EXPECT_EQ(snapshot.firstRecord, 40);
        EXPECT_EQ(snapshot.used, c.used);

        // 0xee marks what the copy must leave alone. From offset 30 with used 100, bytes 30 to 99
        // arrive at the same offsets in the copy, not moved to its front, while 0 to 29 and 100 to
        // 255 keep the mark.
        std::vector<unsigned char> copy(256, 0xee);
        ASSERT_EQ(zelk::copyLiveBuffer(bytes, kLayout, snapshot, 30, copy.data()), LiveSnapshotStatus::Consistent);
        for (int32_t i = 0; i < 256; ++i) {
            const unsigned char want = i >= 30 && i < c.used ? image.bytes[kBuffer + static_cast<size_t>(i)] : 0xee;
            ASSERT_EQ(copy[static_cast<size_t>(i)], want) << "byte " << i;
        }
    }
}

// Bytes whose writer begins a buffer change once the reader has read
// `readsBefore` times: the generation goes odd, and even again after.
class ChangingBytes final : public zelk::LiveBytes {
public:
    // Keeps a reference and writes into the image, so the image must outlive this object, and each
    // row needs a fresh one.
    ChangingBytes(Image& image, int readsBefore, uint32_t moveBy) : image_(image), left_(readsBefore), by_(moveBy) {}
    int64_t length() override { return static_cast<int64_t>(image_.bytes.size()); }
    bool readAt(int64_t offset, void* to, size_t count) override {
        std::memcpy(to, &image_.bytes[static_cast<size_t>(offset)], count);
        // The caller's bytes were copied before this point, so read number readsBefore still
        // returns the old state and only the next one can see the change. The counter then runs on
        // below zero, which makes the change happen just once.
        if (--left_ == 0) {
            uint32_t generation;
            std::memcpy(&generation, &image_.bytes[offsetof(zelk::SLiveHeader, generation)], sizeof generation);
            image_.put(offsetof(zelk::SLiveHeader, generation), generation + by_);
        }
        return true;
    }
    // Goes through readAt so that loading the generation counts as a read too; the read numbers in
    // the table below depend on it.
    bool loadAt(int64_t offset, uint32_t* value) override { return readAt(offset, value, sizeof *value); }
    bool changes() const override { return true; }

private:
    Image& image_;
    int left_;
    uint32_t by_;
};

// A look has to read the generation again after the header words and find it unmoved. Parity alone
// would not do: in the second row 10 becomes 12, even both times, though the words read may belong
// to two states. The copy must likewise still find the generation of its snapshot when it is done,
// else it is Torn.
TEST(LiveSnapshot, AChangeDuringTheLookOrTheCopyThrowsItAway) {
    struct Case {
        const char* name;
        int readsBefore;  // 1: the generation, 2..4: the buffer's header words
        uint32_t moveBy;  // 1: a change begun, 2: one made whole
        LiveSnapshotStatus look;
        LiveSnapshotStatus copy;
    } cases[] = {
        {"begun after the generation", 1, 1, LiveSnapshotStatus::Changing, LiveSnapshotStatus::Consistent},
        {"made between sequence and used", 2, 2, LiveSnapshotStatus::Changing, LiveSnapshotStatus::Consistent},
        {"made as used was read", 4, 2, LiveSnapshotStatus::Changing, LiveSnapshotStatus::Consistent},
        {"begun during the copy", 6, 1, LiveSnapshotStatus::Consistent, LiveSnapshotStatus::Torn},
        {"made during the copy", 6, 2, LiveSnapshotStatus::Consistent, LiveSnapshotStatus::Torn},
        {"after the look and the copy", 8, 1, LiveSnapshotStatus::Consistent, LiveSnapshotStatus::Consistent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(10, 5, 90, 120);
        ChangingBytes bytes(image, c.readsBefore, c.moveBy);
        LiveBufferSnapshot snapshot;
        EXPECT_EQ(zelk::takeLiveSnapshot(bytes, kLayout, &snapshot), c.look);
        if (c.look != LiveSnapshotStatus::Consistent) continue;
        std::vector<unsigned char> copy(256, 0);
        EXPECT_EQ(zelk::copyLiveBuffer(bytes, kLayout, snapshot, zelk::kBufferHeaderSize, copy.data()), c.copy);
    }
}

// Each buffer change moves the generation by 2 and the sequence by 1, so half the generation's
// step must equal the sequence's step. From 8 to 14 is three changes, and 3 to 6 fits. A clear
// also moves the generation by 2 but sets the sequence back: 8 to 16 asks for four changes while 3
// to 3 shows none.
TEST(LiveSnapshot, OnlyBufferChangesMoveTheSequenceWithTheGeneration) {
    struct Case {
        const char* name;
        uint32_t generation;
        int32_t sequence;
        uint32_t laterGeneration;
        int32_t laterSequence;
        bool onlyChanges;
    } cases[] = {
        {"nothing happened", 8, 3, 8, 3, true},
        {"one change", 8, 3, 10, 4, true},
        {"three changes", 8, 3, 14, 6, true},
        {"a clear", 8, 3, 10, 0, false},
        {"a clear and changes back to the same buffer", 8, 3, 16, 3, false},
        {"a change and a clear", 8, 3, 12, 1, false},
        {"the generation past 2^32", 0xfffffffeu, 7, 2, 9, true},
        {"the sequence past 2^31", 8, INT32_MAX, 10, INT32_MIN, true},
        {"the sequence going back", 8, 3, 8, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both steps wrap at 2^32: 0xfffffffe to 2 is a step of 4 and goes with 7 to 9, and
        // INT32_MAX to INT32_MIN is a step of 1. Plain signed subtraction would overflow there,
        // which the language leaves undefined.
        EXPECT_EQ(zelk::onlyBufferChangesBetween(c.generation, c.sequence, c.laterGeneration, c.laterSequence),
                  c.onlyChanges);
    }
}

TEST(LiveSnapshot, TheLayoutIsTrustedOnceTheTraceWasSeenSetUp) {
    struct Case {
        const char* name;
        // One of three signs is enough to show that the trace was set up: active set, a generation
        // other than 0, or the ended state. With none of them, as in the first row, the answer is
        // NotSetUp although the sizes in the bytes already agree.
        int32_t active;
        uint32_t generation;
        uint32_t state;
        int32_t bufferSize;  // in the control region; the live header's block holds 256
        size_t length;       // of the bytes; 0: the whole image
        zelk::LiveLayoutStatus status;
    } cases[] = {
        {"only made", 0, 0, zelk::kLiveRecording, 256, 0, zelk::LiveLayoutStatus::NotSetUp},
        {"recording", 1, 0, zelk::kLiveRecording, 256, 0, zelk::LiveLayoutStatus::Settled},
        {"after a change", 0, 2, zelk::kLiveRecording, 256, 0, zelk::LiveLayoutStatus::Settled},
        {"ended", 0, 0, zelk::kLiveEnded, 256, 0, zelk::LiveLayoutStatus::Settled},
        {"a buffer that does not fill the block", 1, 0, zelk::kLiveRecording, 128, 0,
         zelk::LiveLayoutStatus::Damaged},
        {"the control region cut off", 1, 0, zelk::kLiveRecording, 256, zelk::kLiveBlockOffset + 40,
         zelk::LiveLayoutStatus::Unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(c.generation, 0, 0, zelk::kBufferHeaderSize);
        zelk::SLiveHeader live{};
        std::memcpy(live.magic, zelk::kLiveMagic, sizeof live.magic);
        live.version = zelk::kLiveVersion;
        live.blockOffset = zelk::kLiveBlockOffset;
        live.processId = 77;
        // Stays 512 + 256 = 768 in every row. The row with a buffer of 128 adds up to 640 only and
        // must come out as Damaged.
        live.blockSize = kLayout.traceSize + 256;
        live.generation = c.generation;
        live.state = c.state;
        std::memcpy(image.bytes.data(), &live, sizeof live);
        STraceHeader control{};
        control.active = c.active;
        control.traceSize = kLayout.traceSize;
        control.bufferSize = c.bufferSize;
        control.routineCapacity = 4;
        control.bufferOffset = kLayout.traceSize;
        control.tokenLimit = kLayout.traceSize;
        // The first byte behind a table of four routines, the lowest place where the token area
        // does not overlap the table.
        control.tokenNext = zelk::kHeaderSize + 4 * zelk::kRoutineEntrySize;
        control.processId = 77;
        control.recordCount = 1234;  // counts are not layout
        std::memcpy(&image.bytes[zelk::kLiveBlockOffset], &control, sizeof control);

        zelk::LiveHeldBytes bytes(image.bytes.data(), c.length != 0 ? c.length : image.bytes.size());
        STraceHeader layout{};
        ASSERT_EQ(zelk::readLiveLayout(bytes, live, &layout), c.status);
        if (c.status != zelk::LiveLayoutStatus::Settled) continue;
        EXPECT_EQ(layout.traceSize, kLayout.traceSize);
        EXPECT_EQ(layout.bufferSize, 256);
        EXPECT_EQ(layout.routineCapacity, 4);
        EXPECT_EQ(layout.tokenNext, control.tokenNext);
        EXPECT_EQ(layout.processId, 77u);
        // Set to 1234 in the bytes, yet 0 here: readLiveLayout passes on the layout fields and
        // leaves out the count, which moves with each record.
        EXPECT_EQ(layout.recordCount, 0);
    }
}

TEST(LiveSnapshot, AMappingCutShortFailsEveryLookFromThenOn) {
#ifdef _WIN32
    GTEST_SKIP() << "a mapped file cannot be truncated on Windows";
#else
    zelktest::TempDir dir;
    const std::string path = dir.file("kx1.live");
    Image image(4, 0, 0, 60);
    zelktest::writeFile(path, std::string(image.bytes.begin(), image.bytes.end()));
    zelk::platform::ReadOnlyFileMapping mapping{nullptr, 0, 0};
    ASSERT_TRUE(zelk::platform::mapFileReadOnly(path.c_str(), &mapping));
    zelk::LiveMappedBytes bytes(mapping);
    LiveBufferSnapshot snapshot;
    ASSERT_EQ(zelk::takeLiveSnapshot(bytes, kLayout, &snapshot), LiveSnapshotStatus::Consistent);

    // The header page stays; the block goes.
    std::filesystem::resize_file(path, zelk::kLiveBlockOffset);
    std::vector<unsigned char> copy(256, 0);
    // The pages of the block now lie wholly past the end of the file, where touching a mapped page
    // raises SIGBUS. The reader has to turn that into Unreadable.
    EXPECT_EQ(zelk::copyLiveBuffer(bytes, kLayout, snapshot, 0, copy.data()), LiveSnapshotStatus::Unreadable);
    EXPECT_TRUE(bytes.lost());
    // Starts at 1 so that the 0 expected below must have been written by the failed load. The
    // generation lies in the page that is still there, yet the load fails: once lost, the mapping
    // fails every later read.
    uint32_t generation = 1;
    EXPECT_FALSE(zelk::loadLiveGeneration(bytes, &generation));
    EXPECT_EQ(generation, 0u);
    EXPECT_EQ(zelk::takeLiveSnapshot(bytes, kLayout, &snapshot), LiveSnapshotStatus::Unreadable);
    zelk::platform::releaseReadOnlyFileMapping(&mapping);
#endif
}

}  // namespace
