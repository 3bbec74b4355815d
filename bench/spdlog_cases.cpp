// spdlog, the logger a user would otherwise pick, writing the same facts as
// an Enter and an Exit record (routine name, id, line) to a file: its
// synchronous file logger and its asynchronous logger, with their default
// pattern.
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "bench.h"

namespace zelkbench {
namespace {

constexpr const char* kRoutine = "benchRoutine";
constexpr int kRoutineId = 1;
constexpr size_t kAsyncQueueItems = 8192;  // spdlog's default queue size

enum class Mode { Sync, Async };

// Built by thread 0 before the timed loop and torn down after it; Google
// Benchmark's start and stop barriers order this against the other threads.
std::shared_ptr<spdlog::details::thread_pool> g_pool;
std::shared_ptr<spdlog::logger> g_logger;

void setUp(Mode mode) {
    const std::string path = configDir() + (mode == Mode::Sync ? "/spdlog-sync.log" : "/spdlog-async.log");
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);  // truncated
    if (mode == Mode::Sync) {
        g_logger = std::make_shared<spdlog::logger>("sync", sink);
    } else {
        g_pool = std::make_shared<spdlog::details::thread_pool>(kAsyncQueueItems, 1);
        // Blocking when the queue is full: every record reaches the file.
        g_logger = std::make_shared<spdlog::async_logger>("async", sink, g_pool,
                                                          spdlog::async_overflow_policy::block);
    }
}

void tearDown() {
    g_logger->flush();
    g_logger.reset();
    g_pool.reset();  // joins the worker after it has written what is queued
}

void spdlogPair(benchmark::State& state, Mode mode) {
    if (state.thread_index() == 0) setUp(mode);
    for (auto _ : state) {
        g_logger->info("Enter {} id={} line={}", kRoutine, kRoutineId, 40);
        g_logger->info("Exit {} id={} line={} rc={}", kRoutine, kRoutineId, 41, 0);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    if (state.thread_index() == 0) tearDown();
}

}  // namespace

void registerSpdlogCases() {
    for (int threads : {1, 8}) {
        tune(benchmark::RegisterBenchmark("spdlog/sync", spdlogPair, Mode::Sync))->Threads(threads);
        tune(benchmark::RegisterBenchmark("spdlog/async", spdlogPair, Mode::Async))->Threads(threads);
    }
}

}  // namespace zelkbench
