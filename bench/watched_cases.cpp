// What `zelktrace watch` following a trace costs the traced program. The
// pair's time moves between processes by far more than the watch costs (the
// two modes of docs/performance.md), so the watched and the unwatched pair
// are measured in the same process, on the same threads, in alternating
// rounds (unwatched, watched, watched, unwatched, ...), and each is the
// median of its rounds. The process starts the watch itself on its own live
// file before each watched round and ends it (Ctrl-C) after it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "zelktrace.h"

extern char** environ;

namespace zelkbench {
namespace {

constexpr const char* kRoutine = "benchWatchedRoutine";
constexpr const char* kFile = "bench/watched_cases.cpp";
constexpr int kRounds = 12;  // six of each, in ABBA order
constexpr long kPairsPerThreadAndRound = 1000000;
// Time for the watch to map the live file and reach its end before the
// round starts.
constexpr int kWatchSettleMs = 300;

void sleepMs(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// `zelktrace watch LIVEFILE` with its output thrown away, from the next
// record on. -1 when it cannot start.
pid_t startWatcher(const std::string& liveFile) {
    std::string program = ZELKBENCH_WATCH_PROGRAM;
    std::string command = "watch";
    std::string path = liveFile;
    std::vector<char*> argv = {program.data(), command.data(), path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Ctrl-C, as a person ends a watch. False when the watch had already ended
// (it could not follow the trace).
bool stopWatcher(pid_t watcher) {
    int status = 0;
    const bool running = waitpid(watcher, &status, WNOHANG) == 0;
    if (running) {
        kill(watcher, SIGINT);
        waitpid(watcher, &status, 0);
    }
    return running;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The threads of every round, started once: the trace's thread slots are
// never given back.
class RoundThreads {
public:
    RoundThreads(int threads, long pairs, int routineId) : pairs_(pairs), id_(routineId) {
        for (int t = 0; t < threads; ++t) workers_.emplace_back([this] { loop(); });
    }
    ~RoundThreads() {
        stop_.store(true);
        round_.fetch_add(1);
        for (std::thread& w : workers_) w.join();
    }

    // One round on every thread; its wall time in ns.
    uint64_t run() {
        done_.store(0);
        const uint64_t start = nowNs();
        round_.fetch_add(1);
        while (done_.load() < static_cast<int>(workers_.size())) std::this_thread::yield();
        return nowNs() - start;
    }

private:
    void loop() {
        long seen = 0;
        for (;;) {
            while (round_.load() == seen) std::this_thread::yield();
            seen = round_.load();
            if (stop_.load()) return;
            for (long i = 0; i < pairs_; ++i) {
                const int entered = traceEntryAPI(id_, kRoutine, 2, 1, kFile, 40);
                traceExitAPI(entered, 0, 41);
            }
            done_.fetch_add(1);
        }
    }

    const long pairs_;
    const int id_;
    std::atomic<long> round_{0};
    std::atomic<int> done_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

void watchedPair(benchmark::State& state, int threads) {
    if (traceGetTraceOn() == 0) {
        state.SkipWithError("no trace is recording: ZELKQUARNTRACE was not set for this configuration");
        return;
    }
    const bool smoke = options().smoke;
    const long pairs = smoke ? 1000 : kPairsPerThreadAndRound;
    const int rounds = smoke ? 2 : kRounds;
    const int id = traceEntryAPI(0, kRoutine, 2, 1, kFile, __LINE__);
    traceExitAPI(id, 0, __LINE__);
    const std::string liveFile = configDir() + "/kx" + std::to_string(getpid()) + ".live";
    std::vector<double> watched, unwatched;  // ns per record of each round
    bool watchFailed = false;
    RoundThreads workers(threads, pairs, id);
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const bool watch = round % 4 == 1 || round % 4 == 2;
            pid_t watcher = -1;
            if (watch) {
                watcher = startWatcher(liveFile);
                if (watcher <= 0) {
                    watchFailed = true;
                    break;
                }
                sleepMs(smoke ? 50 : kWatchSettleMs);
            }
            const double ns = static_cast<double>(workers.run()) / (2.0 * static_cast<double>(pairs) * threads);
            if (watch && !stopWatcher(watcher)) watchFailed = true;
            (watch ? watched : unwatched).push_back(ns);
            removeTraceOutput();
        }
    }
    if (watchFailed) {
        state.SkipWithError("zelktrace watch could not be started or ended early");
        return;
    }
    const double watchedNs = median(watched), unwatchedNs = median(unwatched);
    state.counters["items_per_second"] = watchedNs > 0 ? 1e9 / watchedNs : 0;
    state.counters["unwatched_per_second"] = unwatchedNs > 0 ? 1e9 / unwatchedNs : 0;
    state.counters["threads"] = threads;  // the summary's thread count: these threads, not the benchmark's
    state.counters["rounds"] = static_cast<double>(watched.size() + unwatched.size());
}

}  // namespace

void registerWatchedCases() {
    for (int threads : {1, 8})
        tune(benchmark::RegisterBenchmark("watched/pair",
                                          [threads](benchmark::State& state) { watchedPair(state, threads); }),
             1);
}

}  // namespace zelkbench
