// A CPU-bound parallel program of small nested functions, built with
// -finstrument-functions, for the function-tracing series of bench/run:
// every thread makes the same calls. The driver runs it untraced (the C
// library's empty hooks), with libzelktrace-functions.so preloaded in each
// record mode, and with LTTng-UST's function tracer preloaded inside a
// recording session, and compares the wall times.
//
//   zelk_bench_fnprog THREADS CALLS_PER_THREAD [TIME_FILE]
//
// TIME_FILE gets the work's wall time in nanoseconds (from before the first
// thread starts to after the last one is joined) and the checksum, which
// keeps the compiler from dropping the calls.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zelkfn {

// Seven calls per branch(): one branch, two twigs, four leaves, each a few
// dozen instructions.
__attribute__((noinline)) uint32_t leaf(uint32_t x) {
    for (int i = 0; i < 4; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
    }
    return x;
}

__attribute__((noinline)) uint32_t twig(uint32_t x) { return leaf(x) + leaf(x ^ 0x9e3779b9u); }

__attribute__((noinline)) uint32_t branch(uint32_t x) { return twig(x) ^ twig(x + 0x7f4a7c15u); }

__attribute__((noinline)) void work(long calls, uint32_t seed, uint32_t* result) {
    uint32_t sum = seed;
    for (long i = 0; i < calls / 7; ++i) sum += branch(sum + static_cast<uint32_t>(i));
    *result = sum;
}

}  // namespace zelkfn

namespace {

__attribute__((no_instrument_function)) uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s THREADS CALLS_PER_THREAD [TIME_FILE]\n", argv[0]);
        return 2;
    }
    const int threads = std::atoi(argv[1]);
    const long calls = std::atol(argv[2]);
    if (threads < 1 || calls < 7) return 2;
    std::vector<uint32_t> results(static_cast<size_t>(threads));
    const uint64_t start = nowNs();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(zelkfn::work, calls, static_cast<uint32_t>(t + 1), &results[static_cast<size_t>(t)]);
    for (std::thread& w : workers) w.join();
    const uint64_t elapsed = nowNs() - start;
    uint32_t checksum = 0;
    for (uint32_t r : results) checksum ^= r;
    if (argc > 3) {
        FILE* out = std::fopen(argv[3], "w");
        if (out == nullptr) return 1;
        std::fprintf(out, "%llu %u\n", static_cast<unsigned long long>(elapsed), checksum);
        std::fclose(out);
    }
    return 0;
}
