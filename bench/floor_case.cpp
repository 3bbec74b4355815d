// The floor of this design: the least any implementation of it must do for
// one record. The thread lock (the slot look-up) and the buffer lock, each
// taken and released with an atomic exchange and the spin locks' back-off;
// one read of the operating system's monotonic clock in milliseconds; the
// 32-byte copy into the buffer; and the buffer written to its numbered file
// (open, write, close) when it is full. The library's cases are compared
// with it.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "zelktrace.h"

namespace zelkbench {
namespace {

// The spin locks' back-off as the design has it: odd passes sleep a
// millisecond once the sum's low bits are not all zero, the others run a
// short busy delay.
inline void sleepOneMs() {
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
}

inline void waitOnePass(uint32_t& sum, uint32_t pass) {
    if ((pass & 1u) != 0 && (sum & 0xFFFFu) != 0) {
        sleepOneMs();
        return;
    }
    for (uint32_t i = 0; i < 20; ++i) {
        sum = i * pass + sum + 5;
        __asm__ __volatile__("" : "+r"(sum));
    }
}

// 1 is free. Taken by exchange; fresh reads while waiting.
inline void floorLock(unsigned char* lock) {
    if (__atomic_exchange_n(lock, 0, __ATOMIC_SEQ_CST) == 1) return;
    for (;;) {
        uint32_t sum = 0;
        for (uint32_t pass = 1; __atomic_load_n(lock, __ATOMIC_RELAXED) != 1; ++pass) waitOnePass(sum, pass);
        if (__atomic_exchange_n(lock, 0, __ATOMIC_SEQ_CST) == 1) return;
    }
}

inline void floorUnlock(unsigned char* lock) { __atomic_exchange_n(lock, 1, __ATOMIC_SEQ_CST); }

// The same clock as the library's timestamps: monotonic, in milliseconds.
inline uint32_t floorNowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

class FloorBuffer {
public:
    explicit FloorBuffer(int sizeBytes) : memory_(static_cast<size_t>(sizeBytes)) {}

    void reset(const std::string& basePath) {
        base_ = basePath;
        used_ = 20;
        sequence_ = 0;
    }

    // The calling thread's slot, looked up under the thread lock: the least
    // a shared thread table asks.
    int32_t slotOf(uint32_t threadId) {
        floorLock(&threadLock_);
        const int32_t slot = threadId == firstThreadId_ ? 0 : 1;
        floorUnlock(&threadLock_);
        return slot;
    }

    void append(const STraceRecord& record) {
        floorLock(&bufferLock_);
        if (used_ + sizeof record > memory_.size()) writeFull();
        std::memcpy(memory_.data() + used_, &record, sizeof record);
        used_ += sizeof record;
        floorUnlock(&bufferLock_);
    }

private:
    void writeFull() {
        char name[4096];
        std::snprintf(name, sizeof name, "%s.%d", base_.c_str(), sequence_++);
        if (FILE* file = std::fopen(name, "wb")) {
            std::fwrite(memory_.data(), 1, memory_.size(), file);
            std::fclose(file);
        }
        used_ = 20;
    }

    // Each lock sits beside the state it guards, as the header's lock bytes do.
    unsigned char threadLock_ = 1;
    uint32_t firstThreadId_ = 1;
    unsigned char bufferLock_ = 1;
    size_t used_ = 20;
    int sequence_ = 0;
    std::vector<unsigned char> memory_;
    std::string base_;
};

FloorBuffer g_floor(kDefaultBufferBytes);

void floorCase(benchmark::State& state) {
    if (state.thread_index() == 0) {
        removeFilesStartingWith("floor.");
        g_floor.reset(configDir() + "/floor");
    }
    STraceRecord record{};
    record.type = 0;
    record.size = sizeof record;
    record.line = 10;
    record.routineId = 1;
    const uint32_t threadId = static_cast<uint32_t>(state.thread_index()) + 1;
    for (auto _ : state) {
        record.threadNo = g_floor.slotOf(threadId);
        record.timestamp = floorNowMs();
        g_floor.append(record);
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- The floor of per-thread streams -------------------------------------------
//
// What a record in a stream of its thread's own needs at least: the
// stream's lock (an exchange on a line no other recording thread writes),
// one reading of the monotonic clock (nanoseconds for the order, the
// millisecond for the record), the 8-byte time and the 32-byte record copied
// into the thread's own buffer, and that buffer written to its own numbered
// file when full. The counter variant adds one atomic add on a line every
// thread writes: the least a total order by record number costs; the
// variant without files starts its buffer again when it is full, which
// tells what the file writes on the recording threads cost.

inline uint64_t floorNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

constexpr int kFloorStreams = 8;

struct alignas(64) FloorStream {
    unsigned char lock = 1;
    size_t used = 20;
    int sequence = 0;
    std::vector<unsigned char> memory;
    std::string base;

    void reset(const std::string& basePath) {
        memory.assign(static_cast<size_t>(kDefaultBufferBytes), 0);
        base = basePath;
        used = 20;
        sequence = 0;
    }

    void append(uint64_t fine, const STraceRecord& record, bool files) {
        floorLock(&lock);
        if (used + sizeof fine + sizeof record > memory.size()) {
            if (files)
                writeFull();
            else
                used = 20;
        }
        std::memcpy(memory.data() + used, &fine, sizeof fine);
        std::memcpy(memory.data() + used + sizeof fine, &record, sizeof record);
        used += sizeof fine + sizeof record;
        floorUnlock(&lock);
    }

    void writeFull() {
        char name[4096];
        std::snprintf(name, sizeof name, "%s.%d", base.c_str(), sequence++);
        if (FILE* file = std::fopen(name, "wb")) {
            std::fwrite(memory.data(), 1, memory.size(), file);
            std::fclose(file);
        }
        used = 20;
    }
};

FloorStream g_streams[kFloorStreams];
alignas(64) std::atomic<uint64_t> g_recordNumber{0};

template <bool kCounter, bool kFiles>
void streamsFloorCase(benchmark::State& state) {
    const int thread = state.thread_index() % kFloorStreams;
    if (state.thread_index() == 0) removeFilesStartingWith("floorstreams.");
    FloorStream& stream = g_streams[thread];
    stream.reset(configDir() + "/floorstreams.t" + std::to_string(thread));
    STraceRecord record{};
    record.type = 0;
    record.size = sizeof record;
    record.line = 10;
    record.routineId = 1;
    record.threadNo = thread;
    for (auto _ : state) {
        const uint64_t now = floorNowNs();
        record.timestamp = static_cast<uint32_t>(now / 1000000u);
        // The number goes where a record would carry it (here the depth word).
        if (kCounter) record.depth = static_cast<int32_t>(g_recordNumber.fetch_add(1, std::memory_order_relaxed));
        stream.append(now, record, kFiles);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

void registerFloorCases() {
    for (int threads : {1, 2, 4, 8}) tune(benchmark::RegisterBenchmark("floor/record", floorCase))->Threads(threads);
    for (int threads : {1, 2, 4, 8})
        tune(benchmark::RegisterBenchmark("floor/streams", streamsFloorCase<false, true>))->Threads(threads);
    for (int threads : {1, 2, 4, 8})
        tune(benchmark::RegisterBenchmark("floor/streamsCounter", streamsFloorCase<true, true>))->Threads(threads);
    for (int threads : {1, 8})
        tune(benchmark::RegisterBenchmark("floor/streamsNoFiles", streamsFloorCase<false, false>))->Threads(threads);
}

}  // namespace zelkbench
