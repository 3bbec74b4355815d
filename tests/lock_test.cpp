// Spin locks with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include "lock/lock.h"
#include "zelktrace.h"

namespace {

using namespace std::chrono_literals;

// Starts a thread that enters the lock and reports when it holds it.
struct Waiter {
    explicit Waiter(unsigned char* lock)
        : thread([this, lock] {
              exsEnter(lock);
              entered = true;
          }) {}
    ~Waiter() { thread.join(); }
    std::atomic<bool> entered{false};
    std::thread thread;
};

TEST(SpinLock, FreeLockIsTakenAtOnceAndReleasedToOne) {
    unsigned char lock = 1;
    exsEnter(&lock);
    EXPECT_EQ(lock, 0);
    exsExit(&lock);
    EXPECT_EQ(lock, 1);
    exsExit(&lock);  // releasing a free lock leaves it free
    EXPECT_EQ(lock, 1);
    lock = 0;
    exsInit(&lock);
    EXPECT_EQ(lock, 1);
}

// A held lock (0), a never-initialised byte (0) and any value other than 0
// or 1 all block until someone sets the byte to 1.
class HeldValue : public ::testing::TestWithParam<unsigned char> {};

TEST_P(HeldValue, BlocksUntilReleased) {
    unsigned char lock = GetParam();
    Waiter waiter(&lock);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(waiter.entered.load());
    exsInit(&lock);
    for (int i = 0; i < 2000 && !waiter.entered; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(waiter.entered.load());
}

INSTANTIATE_TEST_SUITE_P(Values, HeldValue, ::testing::Values(0, 2, 0xFF));

TEST(SpinLock, MutualExclusionUnderContention) {
    unsigned char lock = 1;
    long counter = 0;  // guarded by lock only
    constexpr int kThreads = 8, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                exsEnter(&lock);
                ++counter;
                exsExit(&lock);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(lock, 1);
}

#ifndef _WIN32
std::atomic<int> g_signals{0};
void countSignal(int) { ++g_signals; }

// SIGUSR1 counted in g_signals while it lives.
struct CountedSignal {
    struct sigaction previous {};
    bool installed = false;
    CountedSignal() {
        struct sigaction action {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        installed = sigaction(SIGUSR1, &action, &previous) == 0;
    }
    ~CountedSignal() {
        if (installed) sigaction(SIGUSR1, &previous, nullptr);
    }
    CountedSignal(const CountedSignal&) = delete;
    CountedSignal& operator=(const CountedSignal&) = delete;
};

// A waiter whose back-off sleeps are cut short by signals (as a profiler's
// timer signals do) still leaves the caller's errno as it was.
TEST(SpinLock, InterruptedWaitKeepsErrno) {
    const CountedSignal counted;
    ASSERT_TRUE(counted.installed);

    unsigned char lock = 0;  // held
    std::atomic<int> errnoAfter{-1};
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        errno = 4242;
        exsEnter(&lock);
        errnoAfter = errno;
        entered = true;
    });
    g_signals = 0;
    while (g_signals < 20) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(entered.load());
    exsExit(&lock);
    waiter.join();
    EXPECT_EQ(errnoAfter.load(), 4242);
}

// A bounded wait ends, whatever the rate of the signals that cut its
// back-off sleeps short: one every 20 us here, as a profiler's fast timer
// sends. The signals stop after 10 s at the latest, so a wait that would not
// end without them still ends the test; 2 s is far beyond the 20 ms asked.
TEST(SpinLock, BoundedWaitEndsUnderASignalEvery20Microseconds) {
    const CountedSignal counted;
    ASSERT_TRUE(counted.installed);

    unsigned char lock = 0;  // held
    std::atomic<bool> done{false};
    std::atomic<bool> taken{true};
    std::thread waiter([&] {
        taken = zelk::tryEnterFor(&lock, 20);
        done = true;
    });
    g_signals = 0;
    const auto start = std::chrono::steady_clock::now();
    auto waited = start - start;
    auto next = start;
    while (!done && waited < 10s) {
        // Spun, not slept: a sleep this short lasts the timer's slack.
        waited = std::chrono::steady_clock::now() - start;
        if (start + waited < next) continue;
        pthread_kill(waiter.native_handle(), SIGUSR1);
        next = start + waited + 20us;
    }
    waiter.join();
    EXPECT_FALSE(taken.load());
    EXPECT_LT(waited, 2s) << "the wait went on while signals came";
    EXPECT_GT(g_signals.load(), 20);
}
#endif


// ---- The debug build's check of the lock order (lock/lock.h) ----------------------

struct OrderCase {
    const char* label;
    zelk::LockRank held;
    zelk::LockRank taken;
    bool inOrder;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }

class LockOrder : public ::testing::TestWithParam<OrderCase> {};

// Each nesting the library has passes; the reverse of one, or a rank taken
// twice, ends the process before the lock is waited for.
TEST_P(LockOrder, IsCheckedInDebugBuilds) {
#if defined(NDEBUG) || defined(_WIN32)
    GTEST_SKIP() << "release builds check nothing; no death tests under Wine";
#else
    const OrderCase& c = GetParam();
    auto nest = [&] {
        zelk::noteLockTaken(c.held);
        zelk::noteLockTaken(c.taken);
        zelk::noteLockReleased(c.taken);
        zelk::noteLockReleased(c.held);
    };
    if (c.inOrder) {
        nest();
        // Both free again: the reverse order alone is fine.
        zelk::noteLockTaken(c.taken);
        zelk::noteLockReleased(c.taken);
        zelk::noteLockTaken(c.held);
        zelk::noteLockReleased(c.held);
    } else {
        EXPECT_DEATH(nest(), "lock of rank");
    }
#endif
}

using zelk::LockRank;
INSTANTIATE_TEST_SUITE_P(
    Nestings, LockOrder,
    ::testing::Values(OrderCase{"ControlThenBuffer", LockRank::Control, LockRank::Buffer, true},
                      OrderCase{"BufferThenCounter", LockRank::Buffer, LockRank::Counter, true},
                      OrderCase{"RoutineThenToken", LockRank::Routine, LockRank::Token, true},
                      OrderCase{"StreamThenBuffer", LockRank::Stream, LockRank::Buffer, true},
                      OrderCase{"BufferThenStream", LockRank::Buffer, LockRank::Stream, false},
                      OrderCase{"BufferThenControl", LockRank::Buffer, LockRank::Control, false},
                      OrderCase{"TokenThenRoutine", LockRank::Token, LockRank::Routine, false},
                      OrderCase{"CounterThenBuffer", LockRank::Counter, LockRank::Buffer, false},
                      OrderCase{"BufferTwice", LockRank::Buffer, LockRank::Buffer, false}),
    [](const ::testing::TestParamInfo<OrderCase>& order) { return std::string(order.param.label); });

}  // namespace
