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

// Runs every configuration and prints the summary. Returns the exit status:
// non-zero when a child failed, never because of a figure.
int runDriver(const Options& options, const std::vector<std::string>& benchmarkArgs);

}  // namespace zelkbench
