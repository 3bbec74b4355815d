// How many records a second `zelktrace watch` shows: the reader alone on a
// trace already made (its buffer files and its live buffer), to a file; and
// the command itself, in a process of its own with its output in a file,
// following a trace that this process makes as fast as one thread can,
// from the first record to the watch's exit at the end of the trace. The
// second is the one that says whether the watch keeps up: its records a
// second count the whole wait for the watch, and `made_per_s` says how fast
// the records were made meanwhile.
//
//   zelk_bench_watch [Google Benchmark flags]   (bench/run starts it)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "format/live_image.h"
#include "live_watch.h"
#include "scratch.h"
#include "zelktrace.h"

extern char** environ;

namespace {

constexpr int kRecordedRounds = 200000;   // 3 records each
constexpr int kFollowedRounds = 300000;   // 3 records each

using zelkbench::Scratch;
using zelkbench::processTrace;


// The process trace with binary files in `dir` (bufferBytes 0: the default).
bool startTrace(const Scratch& scratch, int bufferBytes) {
    CZelkTrace& trace = processTrace();
    trace.startTrace(scratch.dir.c_str(), 999, -1, -1, 0, 0, false, true, 0, 0, bufferBytes);
    return zelkbench::tracesIntoLiveFile(scratch);
}

// An Enter, a Text and an Exit, as a traced routine makes them.
void makeRounds(int rounds) {
    int id = 0;
    for (int i = 0; i < rounds; ++i) {
        id = traceEntryAPI(id, "Watched::step", 2, 1, "bench/watch_throughput.cpp", 60);
        traceTextAPI(id, i, "a line of text for the record", 61);
        traceExitAPI(id, 0, 62);
    }
}

// The reader on a trace already made: every record from the first, read
// from its files and its live buffer, formatted into a file.
void recorded(benchmark::State& state) {
    Scratch scratch("watch");
    const int bufferBytes = static_cast<int>(state.range(0));
    if (!startTrace(scratch, bufferBytes)) {
        state.SkipWithError("the trace has no live file");
        return;
    }
    makeRounds(kRecordedRounds);
    // The records made, as the live file counts them.
    zelk::LiveImage made;
    if (!made.read(scratch.liveFile().c_str())) {
        state.SkipWithError("the live file cannot be read");
        return;
    }
    const int32_t records = made.control()->recordCount;
    const std::string output = scratch.file("watched.txt");
    for (auto _ : state) {
        state.PauseTiming();
        FILE* out = std::fopen(output.c_str(), "wb");
        state.ResumeTiming();
        if (out == nullptr) {
            state.SkipWithError("cannot write the output file");
            break;
        }
        {
            zelk::tools::LiveWatcher watcher(scratch.liveFile(), out, zelk::tools::WatchFilter(), true, nullptr);
            if (!watcher.open()) {
                state.SkipWithError(watcher.problemText());
                std::fclose(out);
                break;
            }
            while (watcher.nextRecord() != records) {
                watcher.step();
                if (!watcher.madeProgress()) break;
            }
            if (watcher.nextRecord() != records || watcher.lossCount() != 0)
                state.SkipWithError("the reader did not show every record");
        }
        std::fclose(out);
    }
    state.SetItemsProcessed(state.iterations() * records);
    processTrace().endTrace();
}

// `zelktrace watch DIR`, standard output to `output`, standard error to
// `notes`. -1 when it cannot start.
pid_t startWatch(const Scratch& scratch, const std::string& output, const std::string& notes) {
    std::string program = ZELKBENCH_WATCH_PROGRAM;
    std::string command = "watch";
    std::string dir = scratch.dir;
    std::vector<char*> argv = {program.data(), command.data(), dir.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, notes.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The command following a trace that a forked child makes as fast as one
// thread makes it and then dies without ending it, as a crash leaves it: a
// watch that keeps up has shown nearly every record at the death, and shows
// the rest from the live file; a watch behind catches up from the files
// then. Timed from the fork to the watch's exit (status 4, no record missing).
void following(benchmark::State& state) {
    const int bufferBytes = static_cast<int>(state.range(0));
    const int32_t records = 3 * kFollowedRounds;
    double madeSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Scratch scratch("watch");
        const std::string output = scratch.file("watch.out");
        const std::string notes = scratch.file("watch.err");
        const pid_t watch = startWatch(scratch, output, notes);
        if (watch < 0) {
            state.SkipWithError("cannot start zelktrace watch");
            break;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (readWhole(notes).find("waiting") == std::string::npos && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            if (!startTrace(scratch, bufferBytes)) _exit(2);
            makeRounds(kFollowedRounds);
            _exit(0);  // the trace not ended
        }
        int childStatus = 0;
        if (child > 0) waitpid(child, &childStatus, 0);
        const auto made = std::chrono::steady_clock::now();
        int status = 0;
        waitpid(watch, &status, 0);

        state.PauseTiming();
        madeSeconds += std::chrono::duration<double>(made - start).count();
        const std::string told = readWhole(notes);
        char last[32];
        std::snprintf(last, sizeof last, "\n%07d ", records - 1);
        const bool whole = WIFEXITED(status) && WEXITSTATUS(status) == 4 && told.find("missing") == std::string::npos &&
                           readWhole(output).find(last) != std::string::npos;
        if (child <= 0 || !WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) {
            state.SkipWithError("the traced child did not run");
            break;
        }
        if (!whole) {
            state.SkipWithError(("the watch did not show every record: " + told).c_str());
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * records);
    if (madeSeconds > 0)
        state.counters["made_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * records / madeSeconds);
}

// Small buffers (a buffer change every few dozen records, most of them
// read back from their files) and the default buffer.
BENCHMARK(recorded)->Name("watch/recorded")->Arg(4096)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(following)->Name("watch/following")->Arg(4096)->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
