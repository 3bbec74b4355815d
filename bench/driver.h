// The driver: one child per configuration, then the summary table with the
// ratios and the targets.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench.h"

namespace zelkbench {

// One run of one case, as a child reports it to the driver (one tab-separated
// line in the results file).
struct ResultLine {
    std::string config;
    std::string name;  // function name, "/" and the arguments
    int threads = 1;
    long long iterations = 0;
    double realNsPerIteration = 0;  // aggregate: wall time / all threads' iterations
    bool error = false;
    std::string message;
    std::map<std::string, double> counters;  // items_per_second = records per second
};

std::string formatResultLine(const ResultLine& line);
bool parseResultLine(const std::string& text, ResultLine* line);

// Lines of a file, and the results file's lines from firstLine on marked as
// left out (an error with why), for a round whose figures do not count.
size_t countLines(const std::string& file);
void leaveOutLinesFrom(const std::string& resultsFile, size_t firstLine, const std::string& why);

// The path of another program of the benchmarks, beside this one.
std::string siblingProgram(const char* name);

// Runs every configuration and prints the summary. Returns the exit status:
// non-zero when a child failed, never because of a figure.
int runDriver(const Options& options, const std::vector<std::string>& benchmarkArgs);

}  // namespace zelkbench
