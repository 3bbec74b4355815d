// Shared parts of the benchmark program: the configurations it runs in, the
// options a child run gets, and small helpers for the cases.
//
// The library reads its configuration once, when it is loaded, so every
// configuration is its own process: the driver (no --zelk-config) starts one
// child per configuration with ZELKQUARNTRACE set, collects what each child
// measured and prints one table with the ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelkbench {

// One process configuration: the ZELKQUARNTRACE items (without PTH, which the
// driver adds: a directory of its own under the run's temporary directory),
// or null for a process with the variable unset; and the registrations of
// the cases its child runs (none where this program cannot run them).
struct Config {
    const char* name;
    const char* variable;
    const char* what;
    std::vector<void (*)()> registerCases;
};
// Every configuration, in the order the driver runs them.
const std::vector<Config>& configs();

// Sizes the configurations and the summary share.
constexpr int kDefaultBufferBytes = 131072;
constexpr int kSmallBufferBytes = 4096;
constexpr int kRegistrations = 200000;  // routine table entries of "register"

// What a child run was told by the driver.
struct Options {
    std::string config;      // the configuration's name
    std::string rootDir;     // the run's temporary directory
    std::string resultsFile; // where each run's figures are appended
    bool smoke = false;      // each case once, for a few iterations
    int rounds = 5;          // runs of the target cases, whose medians are judged
    long functionCalls = 2000000;  // calls per thread of the function program; 0: no such series
};
const Options& options();

// The configuration's own directory (its PTH).
std::string configDir();

// Registration of the cases of each configuration.
void registerOffCases();
void registerBinaryCases();
void registerThresholdCases();
void registerLogCases();
void registerSmallBufferCases();
void registerWatchedCases();
void registerStreamsCases();
void registerRegisterCases();
void registerFormatCases();
void registerFloorCases();
void registerSpdlogCases();
// The LTTng-UST configuration: its cases exist only in zelk_bench_lttng, the
// program the driver starts for it, inside a recording session.
constexpr const char* kLttngConfig = "lttng";
// The configuration whose trace `zelktrace watch` follows from another
// process while its cases run.
constexpr const char* kWatchedConfig = "watched";
constexpr const char* kLttngProgram = "zelk_bench_lttng";
void registerLttngCases();

// Applies the run's iteration policy: in smoke runs a few iterations and one
// run per case; otherwise a fixed count when one is given (cases whose state
// cannot be repeated), else Google Benchmark's own --benchmark_min_time.
benchmark::internal::Benchmark* tune(benchmark::internal::Benchmark* b,
                                     benchmark::IterationCount fixed = 0);

// Removes the buffer files and the log a trace of this process wrote into the
// configuration's directory, so that long runs do not fill the disk. The
// trace file (rewritten in place) and the live file stay.
void removeTraceOutput();
// Removes the files in the configuration's directory whose names start with
// prefix.
void removeFilesStartingWith(const std::string& prefix);

// Child modes the format cases start: a trace generator, and one formatting
// pass that writes its own peak resident set (KiB) to peakFile.
int runGenerator(int buffers);
int runFormatPeak(const std::string& traceFile, const std::string& peakFile);
// Starts this program again with args, ZELKQUARNTRACE set to variable (unset
// when null) and standard output sent to /dev/null. Returns the exit status,
// or -1 when it could not be started.
int spawnSelf(const std::vector<std::string>& args, const char* variable);
// The same for another program of the benchmarks (path to it).
int spawnProgram(const std::string& path, const std::vector<std::string>& args, const char* variable);

// Records per buffer of this design for a stream of Enter/Exit pairs.
int pairRecordsPerBuffer(int bufferBytes);

// The function-tracing series (bench/function_series.cpp): the function
// program at 1, 4 and 8 threads, untraced, with the functions library in
// each record mode and with LTTng-UST's function tracer, in rounds; its
// figures are appended to the results file. Returns non-zero when a run
// failed.
int runFunctionSeries(const Options& options, const std::string& root, const std::string& resultsFile);
// Its table and its targets, from the results file.
void printFunctionSeries(const std::string& resultsFile, bool smoke);

}  // namespace zelkbench
