// The function-tracing series: zelk_bench_fnprog (bench/function_program.cpp),
// a parallel program of small nested functions built with
// -finstrument-functions, run as a user runs a program under a function
// tracer, and timed from its start to its exit:
// - untraced: the program alone (the C library's empty hooks);
// - zelktrace: libzelktrace-functions.so preloaded, ZELKQUARNTRACE=AFT,NFM
//   (binary files, no dump at the end), and the same with PTS=1;
// - lttng: LTTng-UST's function tracer (liblttng-ust-cyg-profile-fast.so)
//   preloaded, inside a recording session of its events started for that run
//   alone, so that a run whose session discarded events is known and left out.
// Each thread count runs every variant once per round, in turns; the figures
// are the medians of the rounds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench.h"
#include "driver.h"
#include "lttng_session.h"

// Runs a separate program as a child process under several tracer setups, times it, and reports
// how much each setup slows it down. The measuring half, runFunctionSeries, loops over thread
// counts, rounds and variants; runOnce prepares the environment of one run, runTimed starts and
// times the child, and append writes the outcome as one line of the results file. The printing
// half, printFunctionSeries, has readCells group those lines and take medians, then prints a table
// and verdicts. The results file is the only link between the halves, so measuring has to come
// before printing.
extern char** environ;

namespace zelkbench {
namespace {

// Has three uses that must agree: the config field that readCells filters on, the prefix of each
// result name, and the name of the scratch directory under root.
constexpr const char* kConfig = "functions";
constexpr const char* kProgram = "zelk_bench_fnprog";
constexpr const char* kLttngEvents = "lttng_ust_cyg_profile_fast:*";
// The verdicts in printFunctionSeries ask for 1 and 8 threads; without those counts here their
// rows silently disappear.
constexpr int kThreadCounts[] = {1, 4, 8};
constexpr long kSmokeCalls = 7000;

struct Variant {
    const char* name;
    const char* what;
};
// The names are keys: runOnce compares them to choose the setup, and printFunctionSeries looks
// cells up by them. The order is that of the table's columns, whose header is written out by hand
// there, so change both together.
const Variant kVariants[] = {
    {"untraced", "the program alone"},
    {"zelktrace", "libzelktrace-functions.so, AFT,NFM"},
    {"zelktrace-pts", "libzelktrace-functions.so, AFT,NFM,PTS=1"},
    {"lttng", "liblttng-ust-cyg-profile-fast.so, recording session"},
};

// The tracers' libraries; empty when not built or not installed.
std::string functionsLibrary() {
#ifdef ZELKBENCH_FUNCTIONS_LIBRARY
    return ZELKBENCH_FUNCTIONS_LIBRARY;
#else
    return std::string();
#endif
}

std::string lttngFunctionTracer() {
#ifdef ZELKBENCH_LTTNG_FUNCTION_TRACER
    return ZELKBENCH_LTTNG_FUNCTION_TRACER;
#else
    return std::string();
#endif
}

uint64_t nowNs() {
    // A monotonic clock, so that setting the system time during a run cannot distort a difference.
    // 2 s and 5 ns give 2000000005.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Runs the program with the environment less ZELKQUARNTRACE and LD_PRELOAD,
// plus extra; its output to /dev/null. The exit status, or -1.
int runTimed(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& extra, uint64_t* wallNs) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        // 15 and 11 are the lengths of the two prefixes including the equals sign, so a longer
        // name such as LD_PRELOAD_X is kept.
        if (std::strncmp(*e, "ZELKQUARNTRACE=", 15) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            environment.emplace_back(*e);
    }
    // Added after the filtering, so the child sees only this variant's tracer settings and none
    // inherited from the caller.
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    // The pointers refer to the strings' own storage, so environment must be complete before this
    // loop and outlive the spawn; a later insertion could move the strings. The array ends with a
    // null pointer, as exec requires.
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopies = args;
    std::string name = program;
    std::vector<char*> argv{name.data()};
    for (std::string& a : argCopies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is redirected; the child's error messages still reach the caller's
    // standard error.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Read after all preparation, so the figure covers process creation, library loading, the work
    // and the exit, but not the building of the arrays.
    const uint64_t start = nowNs();
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // On this path and on a failed wait *wallNs is left untouched, so the caller has to initialise
    // it.
    if (failed != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    *wallNs = nowNs() - start;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Death by a signal becomes 128 plus its number, as in a shell: signal 11 gives 139. A killed
    // child therefore never looks like status 0.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void append(const std::string& resultsFile, const ResultLine& line) {
    // The temporary stream is closed at the end of the statement, so each line is in the file
    // before the next run starts.
    std::ofstream(resultsFile, std::ios::app) << formatResultLine(line) << '\n';
}

// One run of one variant: its line in the results. False when it failed.
bool runOnce(const Variant& variant, int threads, long calls, int round, const std::string& dir,
             const std::string& resultsFile) {
    ResultLine line;
    line.config = kConfig;
    line.name = std::string(kConfig) + "/" + variant.name;
    line.threads = threads;
    line.iterations = calls;
    const std::string program = siblingProgram(kProgram);
    const std::string name = variant.name;
    std::vector<std::string> extra;
    if (name == "zelktrace" || name == "zelktrace-pts") {
        if (functionsLibrary().empty()) {
            line.error = true;
            line.message = "not measured: the functions library is not built";
            append(resultsFile, line);
            return true;
        }
        extra.push_back("LD_PRELOAD=" + functionsLibrary());
        // For zelktrace-pts this builds AFT,NFM,PTS=1,PTH= and then dir, the directory that
        // runFunctionSeries deletes after the run.
        extra.push_back("ZELKQUARNTRACE=AFT,NFM" + std::string(name == "zelktrace-pts" ? ",PTS=1" : "") +
                        ",PTH=" + dir);
    }
    LttngSession session;
    if (name == "lttng") {
        std::string why;
        // The order matters: start is tried only when both the tracer and the tools are present.
        // When start fails it has already called stop itself and put the reason in why.
        if (lttngFunctionTracer().empty() || !LttngSession::toolsPresent()) {
            why = "not measured: LTTng-UST's function tracer or lttng-tools is not installed";
        } else if (!session.start(dir, &why, kLttngEvents)) {
            why = "LTTng-UST session: " + why;
        }
        if (!why.empty()) {
            line.error = true;
            line.message = why;
            append(resultsFile, line);
            // A test for a leading "not measured": missing tools return true, whereas a session
            // that could not start has the other prefix and counts as a failure.
            return why.rfind("not measured", 0) == 0;
        }
        extra.push_back("LD_PRELOAD=" + lttngFunctionTracer());
        // The session daemon makes the channel's buffers (per user, for
        // every processor) when the first program registers, which with
        // these sizes takes longer than the whole untraced run: a program
        // of a few calls takes that first, as a session that is already
        // recording would have done.
        uint64_t ignored = 0;
        // No time file is passed, and both the status and the time are dropped, so this warm-up
        // leaves nothing in the results.
        runTimed(program, {"1", "7"}, extra, &ignored);
    }
    // The directory is removed between runs, so a child that dies early leaves no file here rather
    // than an earlier run's figure.
    const std::string timeFile = dir + "/work-time";
    uint64_t wallNs = 0;
    const int status =
        runTimed(program, {std::to_string(threads), std::to_string(calls), timeFile}, extra, &wallNs);
    if (name == "lttng") {
        // Must come before lost(), because the loss note is gathered from what the stop command
        // prints. It comes after runTimed, so waiting for the consumer daemon is not part of the
        // wall time.
        session.stop();
        if (session.lost()) {
            line.error = true;
            line.message = "left out, the session of round " + std::to_string(round) + ": " + session.lossNote();
            std::cerr << "LTTng-UST function tracer, " << threads << " threads, round " << round << ": "
                      << session.lossNote() << " (left out)\n";
        }
    }
    unsigned long long workNs = 0;
    if (FILE* in = std::fopen(timeFile.c_str(), "r")) {
        if (std::fscanf(in, "%llu", &workNs) != 1) workNs = 0;
        std::fclose(in);
    }
    // A workNs of 0 stands for a missing or unreadable time file. The message set here replaces a
    // loss message from above.
    if (status != 0 || workNs == 0) {
        line.error = true;
        line.message = "the program failed: exit status " + std::to_string(status);
    }
    // Holds the wall time of the whole process, not divided by the calls; readCells takes it back
    // as such.
    line.realNsPerIteration = static_cast<double>(wallNs);
    line.counters["work_ns"] = static_cast<double>(workNs);
    append(resultsFile, line);
    return status == 0;
}

// ---- The summary -------------------------------------------------------------------

struct Cell {
    // True when at least one run without an error exists; otherwise the times below are 0 and mean
    // nothing.
    bool found = false;
    std::string message;  // why no usable run, or what was left out
    double wallNs = 0, workNs = 0;
    int leftOut = 0;
};

// Takes a copy because it sorts. {3, 1, 2} gives 2, {4, 1, 3, 2} gives 2.5, and an empty list
// gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::map<std::pair<std::string, int>, Cell> readCells(const std::string& resultsFile) {
    std::map<std::pair<std::string, int>, std::vector<ResultLine>> runs;
    std::ifstream in(resultsFile);
    std::string text;
    while (std::getline(in, text)) {
        ResultLine line;
        // Lines of other series in the same file are skipped. The key drops the prefix and its
        // slash: "functions/lttng" loses 10 characters and becomes "lttng".
        if (parseResultLine(text, &line) && line.config == kConfig)
            runs[{line.name.substr(std::strlen(kConfig) + 1), line.threads}].push_back(line);
    }
    std::map<std::pair<std::string, int>, Cell> cells;
    for (const auto& [key, lines] : runs) {
        Cell& cell = cells[key];
        std::vector<double> wall, work;
        for (const ResultLine& l : lines) {
            // Error lines are counted but kept out of the medians; with several, the last message
            // is the one shown.
            if (l.error) {
                ++cell.leftOut;
                cell.message = l.message;
                continue;
            }
            wall.push_back(l.realNsPerIteration);
            work.push_back(l.counters.count("work_ns") ? l.counters.at("work_ns") : 0);
        }
        cell.found = !wall.empty();
        // The two medians are taken independently, so they may come from different rounds.
        cell.wallNs = median(wall);
        cell.workNs = median(work);
    }
    return cells;
}

std::string fixed(double v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

}  // namespace

// Returns 0 also when there is nothing to run or the program is not found, and 1 when at least one
// run failed. A failure does not end the series; the remaining runs still take place.
int runFunctionSeries(const Options& options, const std::string& root, const std::string& resultsFile) {
    const long calls = options.smoke ? kSmokeCalls : options.functionCalls;
    if (calls <= 0) return 0;
    const std::string program = siblingProgram(kProgram);
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        std::cerr << "function-tracing series skipped: " << kProgram << " not found\n";
        return 0;
    }
    const int rounds = options.smoke ? 1 : options.rounds;
    std::cerr << "\n==== " << kConfig << ": " << kProgram << ", " << calls
              << " calls per thread, untraced, with the functions library (both modes) and with LTTng-UST's "
                 "function tracer, "
              << rounds << " rounds\n"
              << std::flush;
    bool failed = false;
    for (int threads : kThreadCounts) {
        for (int round = 1; round <= rounds; ++round) {
            // The variants are the innermost loop, so a slow phase of the machine falls on
            // neighbouring runs of all of them rather than on one variant. Three rounds make 3 x 3
            // x 4 = 36 calls of runOnce.
            for (const Variant& variant : kVariants) {
                const std::string dir = root + "/" + kConfig;
                // Made anew for each run, since the previous one was removed. mkdir creates only
                // the last component, so root must already exist.
                mkdir(dir.c_str(), 0700);
                if (!runOnce(variant, threads, calls, round, dir, resultsFile)) {
                    std::cerr << kProgram << " failed: " << variant.name << ", " << threads << " threads\n";
                    failed = true;
                }
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);  // up to a gigabyte of trace files
            }
        }
    }
    return failed ? 1 : 0;
}

void printFunctionSeries(const std::string& resultsFile, bool smoke) {
    const auto cells = readCells(resultsFile);
    if (cells.empty()) return;
    // A combination without any line gives an empty Cell, which the table prints as "-".
    const auto cell = [&](const char* variant, int threads) {
        const auto it = cells.find({variant, threads});
        return it == cells.end() ? Cell{} : it->second;
    };
    std::cout << "\n### Function tracing: " << kProgram
              << " (small nested functions, -finstrument-functions, the same calls on every thread)\n\n"
              << "Wall time of the whole process, start to exit, in ms, and its slowdown against the untraced "
                 "run; in brackets the work alone (first thread started to last joined). Medians of the "
                 "rounds.\n\n"
              << "| Threads | untraced | zelktrace | zelktrace PTS=1 | LTTng-UST function tracer |\n"
              << "|---:|---:|---:|---:|---:|\n";
    for (int threads : kThreadCounts) {
        const Cell base = cell("untraced", threads);
        std::cout << "| " << threads;
        for (const Variant& v : kVariants) {
            const Cell c = cell(v.name, threads);
            std::cout << " | ";
            if (!c.found) {
                if (c.leftOut > 1) std::cout << "every run (" << c.leftOut << ") failed or was left out; ";
                std::cout << (c.message.empty() ? "-" : c.message);
                continue;
            }
            std::cout << fixed(c.wallNs / 1e6, 1) << " ms";
            // With 200 ms untraced and 500 ms traced the cell reads "500.0 ms: 2.5x", followed by
            // the ratio of the work times. The untraced column, or a row without a usable base,
            // shows the work time in ms instead.
            if (base.found && std::string(v.name) != "untraced" && base.wallNs > 0 && base.workNs > 0)
                std::cout << ": " << fixed(c.wallNs / base.wallNs, 1) << "x (" << fixed(c.workNs / base.workNs, 1)
                          << "x)";
            else
                std::cout << " (" << fixed(c.workNs / 1e6, 1) << " ms)";
            if (c.leftOut > 0) std::cout << ", " << c.leftOut << " run(s) left out";
        }
        std::cout << " |\n";
    }
    // Explains cells that have a figure but lost some runs; cells without a figure already show
    // their message in the table.
    for (const auto& [key, c] : cells)
        if (c.leftOut > 0 && c.found)
            std::cout << "- " << key.first << ", " << key.second << " threads: " << c.message << "\n";
    if (smoke) return;

    std::cout << "\n| Target | Measured | Verdict |\n|---|---|---|\n";
    // Prints one verdict row, or none when any of the three cells has no usable run. The limit is
    // a share of LTTng-UST's slowdown: 1.0 means no slower, 0.5 at most half.
    const auto slowdownTarget = [&](const char* variant, const char* label, int threads, double limit) {
        const Cell base = cell("untraced", threads), ours = cell(variant, threads), lttng = cell("lttng", threads);
        if (!base.found || !ours.found || !lttng.found || base.wallNs <= 0) return;
        const double oursSlowdown = ours.wallNs / base.wallNs, lttngSlowdown = lttng.wallNs / base.wallNs;
        // The untraced time cancels out, leaving ours over LTTng-UST's. With 100, 300 and 500 ms
        // the slowdowns are 3.0 and 5.0 and the ratio 0.60: met at 1.0, not met at 0.5. The
        // unrounded ratio decides, so 0.504 prints as 0.50 yet misses 0.5.
        const double ratio = oursSlowdown / lttngSlowdown;
        std::cout << "| Function tracing, " << threads << (threads == 1 ? " thread" : " threads") << ", " << label
                  << ": slowdown at most " << fixed(limit, 1) << "x LTTng-UST's function tracer's | "
                  << fixed(oursSlowdown, 1) << "x vs " << fixed(lttngSlowdown, 1) << "x: " << fixed(ratio, 2)
                  << "x | " << (ratio <= limit ? "met" : "**not met**") << " |\n";
    };
    slowdownTarget("zelktrace-pts", "PTS=1", 8, 1.0);
    slowdownTarget("zelktrace-pts", "PTS=1", 1, 0.5);
    slowdownTarget("zelktrace", "single buffer", 1, 0.5);
}

}  // namespace zelkbench
