// The millisecond clock behind every record's timestamp. Where the processor
// allows it, nowMs answers most calls from a per-thread cache of the
// time-stamp counter; every answer must still be the clock's value at some
// moment of the call: never below a reading just before it, never above one
// just after it, on any thread, on any processor, across migrations and
// whatever the counter does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "platform/platform.h"

namespace {

namespace platform = zelk::platform;

// ---- Every answer lies between the clock just before and just after --------

// The real counter where the load check allowed it, or a stand-in counter
// that advances with the clock (one tick per nanosecond), so that the cache
// is exercised on every host that keeps one.
enum class Counter { Processor, StandIn };
void PrintTo(Counter counter, std::ostream* out) { *out << (counter == Counter::Processor ? "Processor" : "StandIn"); }

uint64_t standInCounter() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Moves the calling thread to the next processor it may run on.
void migrate(unsigned step) {
#if defined(__linux__)
    const unsigned processors = std::thread::hardware_concurrency();
    if (processors < 2) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(step % processors, &set);
    sched_setaffinity(0, sizeof set, &set);  // a processor outside the cgroup fails: stays put
#else
    (void)step;
#endif
}

struct Bracket {
    uint32_t before, value, after;
};

// Reads until the clock has advanced by spanMs; the first answer outside its
// bracket, if any.
bool firstOutside(bool migrates, unsigned seed, uint32_t spanMs, Bracket* bad, uint64_t* reads) {
    const uint32_t start = platform::clockMs();
    uint64_t n = 0;
    for (uint32_t before = start; before - start < spanMs; ++n) {
        if (migrates && n % 512 == 0) migrate(seed + static_cast<unsigned>(n / 512));
        before = platform::clockMs();
        const uint32_t value = platform::nowMs();
        const uint32_t after = platform::clockMs();
        if (value < before || value > after) {
            *bad = {before, value, after};
            *reads = n;
            return true;
        }
    }
    *reads = n;
    return false;
}

class ClockBracket : public ::testing::TestWithParam<Counter> {
protected:
    void SetUp() override {
        if (GetParam() == Counter::Processor && !platform::counterClockUsable())
            GTEST_SKIP() << "this host's clock keeps no counter cache";
        if (GetParam() == Counter::StandIn) platform::setCounterHook(standInCounter, 1000000);
    }
    void TearDown() override { platform::setCounterHook(nullptr, 0); }
};

// Eight threads, half of them hopping between processors, each for 100 ms of
// the clock (many windows of every thread begin and end).
TEST_P(ClockBracket, EveryAnswerLiesBetweenTheClockBeforeAndAfter) {
    constexpr int kThreads = 8;
    constexpr uint32_t kSpanMs = 100;
    std::vector<Bracket> bad(kThreads);
    std::vector<uint64_t> reads(kThreads);
    std::vector<char> outside(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            outside[t] = firstOutside(t % 2 == 1, static_cast<unsigned>(t), kSpanMs, &bad[t], &reads[t]);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_FALSE(outside[t]) << "thread " << t << " read " << bad[t].value << " ms between "
                                 << bad[t].before << " and " << bad[t].after << " after "
                                 << reads[t] << " reads";
        EXPECT_GT(reads[t], 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Counters, ClockBracket, ::testing::Values(Counter::Processor, Counter::StandIn),
                         [](const ::testing::TestParamInfo<Counter>& param) {
                             return param.param == Counter::Processor ? "Processor" : "StandIn";
                         });

// ---- What the counter decides ----------------------------------------------
// A counter the test moves by hand. One tick stands for a picosecond, so a
// window holds about a billion ticks: any step the cases take forward stays
// inside it unless the case means to leave it. Each window opens lower on
// the counter than any before it, so that opening one is always a reading.

std::atomic<uint64_t> g_counter{0};
uint64_t g_nextBase = uint64_t{1} << 62;
uint64_t handCounter() { return g_counter.load(); }
constexpr uint64_t kTicksPerMs = 1000000000;

struct CounterStep {
    const char* name;
    int64_t ticks;        // the counter's move after the window was opened
    bool answersCached;   // true: the window's millisecond; false: a new reading
};

void PrintTo(const CounterStep& step, std::ostream* out) { *out << step.name; }

class CounterWindow : public ::testing::TestWithParam<CounterStep> {
protected:
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "Windows reads its performance counter on every call";
#endif
        platform::setCounterHook(handCounter, kTicksPerMs);
    }
    void TearDown() override { platform::setCounterHook(nullptr, 0); }

    // Opens a window early in a millisecond, lets the clock pass that
    // millisecond, moves the counter and reads again.
    static void openWaitAndStep(int64_t ticks, uint32_t* opened, uint32_t* answer, uint32_t* clockBefore) {
        g_nextBase -= uint64_t{1} << 40;
        const uint64_t base = g_nextBase;
        g_counter = base;
        const uint32_t previous = platform::clockMs();
        while (platform::clockMs() == previous) {
        }
        *opened = platform::nowMs();
        while (platform::clockMs() == *opened) {
        }
        *clockBefore = platform::clockMs();
        g_counter = base + static_cast<uint64_t>(ticks);
        *answer = platform::nowMs();
    }
};

TEST_P(CounterWindow, DecidesBetweenTheCacheAndAReading) {
    const CounterStep& step = GetParam();
    uint32_t opened = 0, answer = 0, clockBefore = 0;
    if (step.answersCached) {
        // The window opens at a millisecond's start unless the thread is
        // preempted between the two readings: a few attempts.
        for (int attempt = 0; attempt < 20; ++attempt) {
            openWaitAndStep(step.ticks, &opened, &answer, &clockBefore);
            if (answer == opened) break;
        }
        EXPECT_EQ(answer, opened) << "a counter inside the window answers its millisecond";
    } else {
        openWaitAndStep(step.ticks, &opened, &answer, &clockBefore);
        EXPECT_GE(answer, clockBefore) << "a counter outside the window reads the clock again";
        EXPECT_GT(answer, opened);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CounterWindow,
    ::testing::Values(CounterStep{"Unchanged", 0, true}, CounterStep{"OneTickOn", 1, true},
                      CounterStep{"OneTickBack", -1, false}, CounterStep{"FarBack", -1000, false},
                      CounterStep{"PastTheMillisecond", static_cast<int64_t>(kTicksPerMs), false}),
    [](const ::testing::TestParamInfo<CounterStep>& param) { return std::string(param.param.name); });

// ---- The load check -----------------------------------------------------------

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
std::string fileText(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool cpuFlag(const std::string& cpuinfo, const std::string& flag) {
    std::istringstream lines(cpuinfo);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        return (line + " ").find(" " + flag + " ") != std::string::npos;
    }
    return false;
}

// The cache is used exactly where the counter keeps a constant rate in every
// power state, RDTSCP exists and the kernel keeps time by the counter.
TEST(ClockLoadCheck, CacheOnlyWhereTheCounterIsInvariantAndKeepsTime) {
    const std::string cpuinfo = fileText("/proc/cpuinfo");
    const std::string source = fileText("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    const bool expected = cpuFlag(cpuinfo, "nonstop_tsc") && cpuFlag(cpuinfo, "rdtscp") && source == "tsc\n";
    EXPECT_EQ(platform::counterClockUsable(), expected) << "clocksource " << source;
}
#endif

}  // namespace
