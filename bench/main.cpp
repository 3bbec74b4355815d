// The benchmark program. Without --zelk-config it is the driver: it runs one
// child per configuration and prints the summary. With --zelk-config it is
// one of those children and runs that configuration's cases with Google
// Benchmark, appending each run's figures to the results file.
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench.h"
#include "driver.h"
#include "zelktrace.h"

extern char** environ;

namespace zelkbench {
namespace {

Options g_options;

// The console table (on standard error: a child's standard output is
// /dev/null, where the formatter's dumps go) plus one line per run in the
// results file for the driver's summary.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    explicit RecordingReporter(const std::string& resultsFile)
        : ConsoleReporter(OO_Tabular), results_(resultsFile, std::ios::app) {
        SetOutputStream(&std::cerr);
        SetErrorStream(&std::cerr);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            ResultLine line;
            line.config = g_options.config;
            line.name = run.run_name.function_name;
            if (!run.run_name.args.empty()) line.name += "/" + run.run_name.args;
            line.threads = static_cast<int>(run.threads);
            line.iterations = static_cast<long long>(run.iterations);
            line.realNsPerIteration = run.GetAdjustedRealTime() * timeUnitToNs(run.time_unit);
            line.error = run.error_occurred;
            line.message = run.error_message;
            for (const auto& [key, counter] : run.counters) line.counters[key] = counter.value;
            // A case that runs threads of its own says how many.
            if (line.counters.count("threads")) line.threads = static_cast<int>(line.counters.at("threads"));
            results_ << formatResultLine(line) << '\n';
            if (run.error_occurred) failed_ = true;
        }
        results_.flush();
    }

    bool failed() const { return failed_; }

private:
    static double timeUnitToNs(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kNanosecond: return 1;
            case benchmark::kMicrosecond: return 1e3;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kSecond: return 1e9;
        }
        return 1;
    }

    std::ofstream results_;
    bool failed_ = false;
};

// Takes "--name=value" (or "--name" for flags) off the command line.
bool takeOption(const std::string& arg, const char* name, std::string* value) {
    const std::string prefix = std::string("--") + name;
    if (arg == prefix) {
        value->clear();
        return true;
    }
    if (arg.compare(0, prefix.size() + 1, prefix + "=") == 0) {
        *value = arg.substr(prefix.size() + 1);
        return true;
    }
    return false;
}

// False for a configuration this program does not know or cannot run.
bool registerConfigCases(const std::string& name) {
    for (const Config& config : configs()) {
        if (name != config.name) continue;
        for (void (*registerCases)() : config.registerCases) registerCases();
        return !config.registerCases.empty();
    }
    return false;
}

int runChild(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    if (!registerConfigCases(g_options.config)) {
        std::cerr << "unknown configuration " << g_options.config << "\n";
        return 2;
    }
    RecordingReporter reporter(g_options.resultsFile);
    // The library calibrates its millisecond clock against the processor's
    // counter once 20 ms have passed since its load, and reads the system
    // clock for every record before that. Every configuration's cases start
    // after it, as in any program that runs longer than that; otherwise the
    // first case of a configuration pays for its first 20 ms.
    usleep(30 * 1000);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // No final buffer, trace file or dump: the figures are all this run wants,
    // and a dump of millions of records would take longer than the run.
    traceSetFileAPI(nullptr);
    return reporter.failed() ? 1 : 0;
}

}  // namespace

const Options& options() { return g_options; }

std::string configDir() { return g_options.rootDir + "/" + g_options.config; }

benchmark::internal::Benchmark* tune(benchmark::internal::Benchmark* b,
                                     benchmark::IterationCount fixed) {
    b->UseRealTime();  // files are written: wall time is what the client waits
    if (g_options.smoke) {
        b->Iterations(3);
    } else if (fixed > 0) {
        b->Iterations(fixed);
    }
    return b;
}

void removeFilesStartingWith(const std::string& prefix) {
    const std::string dir = configDir();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* entry = readdir(d)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
            unlink((dir + "/" + entry->d_name).c_str());
    }
    closedir(d);
}

void removeTraceOutput() {
    // Buffer files "kx<pid>.<n>" (and a stream's "kx<pid>.t<slot>.<n>") and
    // the log "kx<pid>.log"; the trace file "kx<pid>.trc" is rewritten in
    // place and stays, and so does the live file "kx<pid>.live", the block
    // itself, which a watch opens by name.
    const std::string base = "kx" + std::to_string(getpid()) + ".";
    const std::string dir = configDir();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name.compare(0, base.size(), base) == 0 && name != base + "trc" && name != base + "live")
            unlink((dir + "/" + name).c_str());
    }
    closedir(d);
}

int spawnSelf(const std::vector<std::string>& args, const char* variable) {
    return spawnProgram("/proc/self/exe", args, variable);
}

int spawnProgram(const std::string& path, const std::vector<std::string>& args, const char* variable) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ZELKQUARNTRACE=", 15) != 0) environment.emplace_back(*e);
    }
    if (variable != nullptr) environment.push_back(std::string("ZELKQUARNTRACE=") + variable);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string program = "zelk_bench";
    std::vector<std::string> argCopies = args;
    std::vector<char*> argvp{program.data()};
    for (std::string& a : argCopies) argvp.push_back(a.data());
    argvp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed =
        posix_spawn(&pid, path.c_str(), &actions, nullptr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace zelkbench

int main(int argc, char** argv) {
    using namespace zelkbench;
    // Our own options first; the rest goes to Google Benchmark (here, or in
    // the children the driver starts).
    std::vector<char*> rest{argv[0]};
    std::string value, generate, formatPeak, peakFile;
    bool isChild = false, isGenerator = false, isFormatPeak = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (takeOption(arg, "zelk-config", &value)) {
            g_options.config = value;
            isChild = true;
        } else if (takeOption(arg, "zelk-dir", &value)) {
            g_options.rootDir = value;
        } else if (takeOption(arg, "zelk-results", &value)) {
            g_options.resultsFile = value;
        } else if (takeOption(arg, "zelk-smoke", &value) || takeOption(arg, "smoke", &value)) {
            g_options.smoke = true;
        } else if (takeOption(arg, "zelk-rounds", &value)) {
            g_options.rounds = std::max(1, std::atoi(value.c_str()));
        } else if (takeOption(arg, "zelk-function-calls", &value)) {
            g_options.functionCalls = std::atol(value.c_str());
        } else if (takeOption(arg, "zelk-generate", &generate)) {
            isGenerator = true;
        } else if (takeOption(arg, "zelk-format-peak", &formatPeak)) {
            isFormatPeak = true;
        } else if (takeOption(arg, "zelk-peak-file", &peakFile)) {
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (isGenerator) return runGenerator(std::atoi(generate.c_str()));
    if (isFormatPeak) return runFormatPeak(formatPeak, peakFile);
    if (isChild) {
        int childArgc = static_cast<int>(rest.size());
        rest.push_back(nullptr);
        return runChild(childArgc, rest.data());
    }
    std::vector<std::string> passThrough(rest.begin() + 1, rest.end());
    return runDriver(g_options, passThrough);
}
