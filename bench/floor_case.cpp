// The floor of this design: the least any implementation must do for one
// record. One spin lock taken and released with an atomic exchange, the
// millisecond timestamp, a 32-byte copy into the buffer, and the buffer
// written to its numbered file (open, write, close) when it is full. The
// library's cases are compared with it.
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "zelktrace.h"

namespace zelkbench {
namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Fresh reads while waiting, then the exchange again, as the library's lock.
inline void floorLock(unsigned char* lock) {
    while (__atomic_exchange_n(lock, 0, __ATOMIC_SEQ_CST) != 1) {
        while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 1) cpuRelax();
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

    void append(const STraceRecord& record) {
        floorLock(&lock_);
        if (used_ + sizeof record > memory_.size()) writeFull();
        std::memcpy(memory_.data() + used_, &record, sizeof record);
        used_ += sizeof record;
        floorUnlock(&lock_);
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

    // The lock sits beside the state it guards, as the header's lock bytes do.
    unsigned char lock_ = 1;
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
    record.threadNo = static_cast<int32_t>(state.thread_index());
    for (auto _ : state) {
        record.timestamp = floorNowMs();
        g_floor.append(record);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

void registerFloorCases() {
    for (int threads : {1, 2, 4, 8}) tune(benchmark::RegisterBenchmark("floor/record", floorCase))->Threads(threads);
}

}  // namespace zelkbench
