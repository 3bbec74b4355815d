// The driver and the summary: one child process per configuration (the
// library reads ZELKQUARNTRACE once, at load), then one table of every case
// with its time per record and its ratios, and the targets.
#include "driver.h"

#include "lttng_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace zelkbench {
namespace {
// The results line that carries what LTTng said of lost events.
constexpr const char* kLttngLossCase = "lttng/session";
}  // namespace

const std::vector<Config>& configs() {
    // The register configuration stores no Enter record (TYP=1 keeps only
    // Exit records) and has room for every registration of its one run.
    static const std::string registerItems =
        "AFT,TYP=1,RTN=" + std::to_string(kRegistrations + 16) +
        ",TOK=" + std::to_string((kRegistrations + 16) * 32);
    static const std::string smallItems = "AFT,BUF=" + std::to_string(kSmallBufferBytes);
    static const std::vector<Config> list = {
        {"off", nullptr, "ZELKQUARNTRACE unset: no trace object, traceOn 0"},
        {"binary", "AFT", "binary files, default buffer; the floor and spdlog run here too"},
        {"threshold", "AFT,MER=2147483647", "a trace whose error threshold is never reached"},
        {"log", "AFT,AFS", "binary files and the text log"},
        {"smallbuf", smallItems.c_str(), "binary files, small buffers"},
        {"register", registerItems.c_str(), "routine registration, Enter records off"},
        {"format", "MLV=999", "a trace object without a trace, for the formatter"},
        {kLttngConfig, nullptr, "LTTng-UST recording into a live session (zelk_bench_lttng)"},
    };
    return list;
}

int pairRecordsPerBuffer(int bufferBytes) {
    // Enter (32 bytes) and Exit (36 bytes) alternate from the 20-byte header on.
    int used = 20, records = 0;
    for (int size = 32; used + size <= bufferBytes; size = size == 32 ? 36 : 32) {
        used += size;
        ++records;
    }
    return records;
}

// ---- Results file ------------------------------------------------------------

std::string formatResultLine(const ResultLine& line) {
    std::string message = line.message;
    std::replace(message.begin(), message.end(), '\t', ' ');
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::ostringstream out;
    out.precision(17);
    out << line.config << '\t' << line.name << '\t' << line.threads << '\t' << line.iterations
        << '\t' << line.realNsPerIteration << '\t' << (line.error ? 1 : 0) << '\t' << message
        << '\t';
    bool first = true;
    for (const auto& [key, value] : line.counters) {
        out << (first ? "" : ";") << key << '=' << value;
        first = false;
    }
    return out.str();
}

bool parseResultLine(const std::string& text, ResultLine* line) {
    std::vector<std::string> fields;
    std::stringstream in(text);
    std::string field;
    while (std::getline(in, field, '\t')) fields.push_back(field);
    if (fields.size() < 7) return false;
    line->config = fields[0];
    line->name = fields[1];
    line->threads = std::atoi(fields[2].c_str());
    line->iterations = std::atoll(fields[3].c_str());
    line->realNsPerIteration = std::atof(fields[4].c_str());
    line->error = fields[5] == "1";
    line->message = fields[6];
    if (fields.size() > 7) {
        std::stringstream counters(fields[7]);
        std::string item;
        while (std::getline(counters, item, ';')) {
            const size_t eq = item.find('=');
            if (eq != std::string::npos) line->counters[item.substr(0, eq)] = std::atof(item.c_str() + eq + 1);
        }
    }
    return true;
}

namespace {

// ---- Figures of one case ---------------------------------------------------

struct Figures {
    bool found = false;
    bool error = false;
    std::string message;
    double nsPerRecord = 0;       // aggregate: wall time / records of all threads
    double recordsPerSecond = 0;  // aggregate
    std::map<std::string, double> counters;
};

class Results {
public:
    explicit Results(const std::string& file) {
        std::ifstream in(file);
        std::string text;
        while (std::getline(in, text)) {
            ResultLine line;
            if (parseResultLine(text, &line)) lines_.push_back(line);
        }
    }

    // The cases in the order they ran, each once.
    std::vector<ResultLine> cases() const {
        std::vector<ResultLine> out;
        for (const ResultLine& l : lines_) {
            bool seen = false;
            for (const ResultLine& o : out)
                seen = seen || (o.config == l.config && o.name == l.name && o.threads == l.threads);
            if (!seen) out.push_back(l);
        }
        return out;
    }

    // The median run of a case, when it was repeated.
    Figures get(const std::string& config, const std::string& name, int threads) const {
        std::vector<const ResultLine*> runs;
        for (const ResultLine& l : lines_)
            if (l.config == config && l.name == name && l.threads == threads) runs.push_back(&l);
        Figures f;
        if (runs.empty()) return f;
        std::sort(runs.begin(), runs.end(), [](const ResultLine* a, const ResultLine* b) {
            return a->realNsPerIteration < b->realNsPerIteration;
        });
        const ResultLine& l = *runs[runs.size() / 2];
        f.found = true;
        f.error = l.error;
        f.message = l.message;
        f.counters = l.counters;
        auto items = l.counters.find("items_per_second");
        if (items != l.counters.end() && items->second > 0) {
            f.recordsPerSecond = items->second;
            f.nsPerRecord = 1e9 / items->second;
        } else {
            f.nsPerRecord = l.realNsPerIteration;
            f.recordsPerSecond = l.realNsPerIteration > 0 ? 1e9 / l.realNsPerIteration : 0;
        }
        return f;
    }

private:
    std::vector<ResultLine> lines_;
};

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string fixed(double v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (startsWith(line, "model name")) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    }
    return "unknown CPU";
}

std::string today() {
    char text[32];
    std::time_t now = std::time(nullptr);
    std::strftime(text, sizeof text, "%Y-%m-%d", std::localtime(&now));
    return text;
}

// What each case measures, for the table.
const char* meaning(const std::string& config, const std::string& name) {
    struct Entry {
        const char* config;
        const char* name;
        const char* text;
    };
    static const Entry entries[] = {
        {"binary", "floor/record", "floor: thread and buffer spin locks, ms clock, 32-byte copy, buffer file when full"},
        {"lttng", "lttng/pair", "LTTng-UST enter + exit events (integer fields), recording session, per-CPU 8 x 1 MiB sub-buffers, per record"},
        {"off", "off/traceGetTraceOn", "an exported call that only reads a flag"},
        {"off", "off/traceEntryAPI", "Enter while traceOn is 0"},
        {"off", "off/traceExitAPI", "Exit while traceOn is 0"},
        {"off", "off/traceTextAPI", "Text while traceOn is 0"},
        {"binary", "filter/levelRejected", "Enter of a routine whose level is filtered out"},
        {"binary", "pair", "traceEntryAPI + traceExitAPI of a registered routine"},
        {"binary", "error/aboveThreshold", "traceErrorAPI, 32-byte text, recorded"},
        {"threshold", "filter/errorBelowThreshold", "traceErrorAPI below the threshold: counted only"},
        {"threshold", "filter/pairBelowThreshold", "the pair below the threshold: no record"},
        {"log", "log/pair", "the pair with the text log on (AFS)"},
        {"smallbuf", "smallBuffers/pair", "the pair with 4096-byte buffers"},
        {"register", "register/newRoutine", "traceEntryAPI registering a new routine"},
        {"binary", "spdlog/sync", "spdlog basic_logger_mt, the same facts, per record"},
        {"binary", "spdlog/async", "spdlog async_logger (queue 8192, block), per record"},
        {"format", "format/traceFormatAPI", "dump of a trace of about a million records"},
        {"format", "format/peakMemory", "peak resident memory of one traceFormatAPI"},
    };
    for (const Entry& e : entries) {
        if (config == e.config && (name == e.name || startsWith(name, (std::string(e.name) + "/").c_str())))
            return e.text;
    }
    if (startsWith(name, "text/")) return "traceTextAPI, text of n bytes";
    if (startsWith(name, "textW/")) return "traceTextWAPI, text of n 16-bit units";
    if (startsWith(name, "data/")) return "traceDataAPI, n data bytes";
    return "";
}

std::string verdict(bool met) { return met ? "met" : "**not met**"; }

void printSummary(const Results& results, bool smoke) {
    std::cout << "\n## zelktrace benchmarks: " << today() << ", " << std::thread::hardware_concurrency()
              << " cores, " << cpuModel() << "\n\n";
    if (smoke) std::cout << "Smoke run: a few iterations per case; the figures mean nothing.\n\n";
    std::cout << "| Case | Threads | ns/record | Mrecords/s | ns/record per thread | library/floor | "
                 "peer/library | What it measures |\n"
              << "|---|---:|---:|---:|---:|---:|---:|---|\n";

    const Figures floor1 = results.get("binary", "floor/record", 1);
    auto floorFor = [&](int threads) {
        Figures f = results.get("binary", "floor/record", threads);
        return f.found && !f.error ? f : floor1;
    };

    for (const ResultLine& c : results.cases()) {
        if (c.name == kLttngLossCase) continue;  // a note, below the table
        const Figures f = results.get(c.config, c.name, c.threads);
        std::cout << "| " << c.name << " | " << c.threads << " | ";
        if (f.error) {
            std::cout << "- | - | - | - | - | " << f.message << " |\n";
            continue;
        }
        if (startsWith(c.name, "format/peakMemory")) {
            std::cout << "- | - | - | - | - | " << meaning(c.config, c.name) << ": "
                      << fixed(f.counters.count("peakKiB") ? f.counters.at("peakKiB") : 0, 0)
                      << " KiB |\n";
            continue;
        }
        std::cout << fixed(f.nsPerRecord, 1) << " | " << fixed(f.recordsPerSecond / 1e6, 2) << " | "
                  << fixed(f.nsPerRecord * c.threads, 1) << " | ";
        const bool isFloor = startsWith(c.name, "floor/");
        const bool isSpdlog = startsWith(c.name, "spdlog/");
        const bool isPeer = isSpdlog || startsWith(c.name, "lttng/");
        const bool isFormat = startsWith(c.name, "format/");  // reads files; records nothing
        const Figures floor = floorFor(c.threads);
        if (!isFloor && !isPeer && !isFormat && floor.found && floor.nsPerRecord > 0)
            std::cout << fixed(f.nsPerRecord / floor.nsPerRecord, 2);
        else if (isFloor)
            std::cout << "1.00";
        std::cout << " | ";
        if (isPeer) {
            const Figures pair = results.get("binary", "pair", c.threads);
            if (pair.found && !pair.error) std::cout << fixed(f.nsPerRecord / pair.nsPerRecord, 2);
        }
        std::cout << " | " << meaning(c.config, c.name);
        if (startsWith(c.name, "format/traceFormatAPI") && f.counters.count("bytes_per_second"))
            std::cout << ": " << fixed(f.counters.at("bytes_per_second") / 1e6, 1) << " MB of dump/s";
        std::cout << " |\n";
    }

    // ---- Derived figures ----------------------------------------------------
    const Figures pair1 = results.get("binary", "pair", 1);
    const Figures pair8 = results.get("binary", "pair", 8);
    const Figures logPair = results.get("log", "log/pair", 1);
    const Figures smallPair = results.get("smallbuf", "smallBuffers/pair", 1);
    std::cout << "\n";
    if (pair1.found && logPair.found && !logPair.error)
        std::cout << "- Text log: " << fixed(logPair.nsPerRecord - pair1.nsPerRecord, 0)
                  << " ns more per record than without it.\n";
    if (pair1.found && smallPair.found && !smallPair.error) {
        const double small = pairRecordsPerBuffer(kSmallBufferBytes);
        const double large = pairRecordsPerBuffer(kDefaultBufferBytes);
        const double perChange =
            (smallPair.nsPerRecord - pair1.nsPerRecord) / (1.0 / small - 1.0 / large);
        std::cout << "- Buffer change (buffer file + trace file written under the buffer lock): about "
                  << fixed(perChange / 1000, 1) << " us each; amortised " << fixed(perChange / large, 1)
                  << " ns per record with " << kDefaultBufferBytes << "-byte buffers ("
                  << fixed(large, 0) << " records each), " << fixed(perChange / small, 1) << " ns with "
                  << kSmallBufferBytes << "-byte buffers.\n";
    }
    const Figures lttngLoss = results.get(kLttngConfig, kLttngLossCase, 1);
    if (lttngLoss.found) std::cout << "- LTTng-UST session: " << lttngLoss.message << "\n";
    const Figures peak0 = results.get("format", "format/peakMemory/0", 1);
    const Figures peak10 = results.get("format", "format/peakMemory/10", 1);
    const Figures peak100 = results.get("format", "format/peakMemory/100", 1);
    if (peak10.found && peak100.found && !peak10.error && !peak100.error) {
        const double base = peak0.found && peak0.counters.count("peakKiB") ? peak0.counters.at("peakKiB") : 0;
        std::cout << "- Formatter peak memory above a process that formats nothing: "
                  << fixed(peak10.counters.at("peakKiB") - base, 0) << " KiB for 10 buffers, "
                  << fixed(peak100.counters.at("peakKiB") - base, 0) << " KiB for 100.\n";
    }

    if (smoke) return;

    // ---- Targets ---------------------------------------------------------------
    std::cout << "\n### Targets\n\n| Target | Measured | Verdict |\n|---|---|---|\n";
    const Figures lttng1 = results.get(kLttngConfig, "lttng/pair", 1);
    if (pair1.found && lttng1.found && !lttng1.error) {
        const double ratio = pair1.nsPerRecord / lttng1.nsPerRecord;
        std::cout << "| Enter+Exit pair, 1 thread, at most 0.8x a recording LTTng-UST session's pair | "
                  << fixed(pair1.nsPerRecord * 2, 1) << " ns per pair vs " << fixed(lttng1.nsPerRecord * 2, 1)
                  << " ns: " << fixed(ratio, 2) << "x | " << verdict(ratio <= 0.8) << " |\n";
    } else if (lttng1.found && lttng1.error) {
        std::cout << "| Enter+Exit pair, 1 thread, at most 0.8x a recording LTTng-UST session's pair | "
                  << lttng1.message << " | not measured |\n";
    }
    if (pair1.found && floor1.found) {
        const double ratio = pair1.nsPerRecord / floor1.nsPerRecord;
        std::cout << "| Enter+Exit pair, 1 thread, at most 1.0x the floor of two records | "
                  << fixed(pair1.nsPerRecord * 2, 1) << " ns per pair vs " << fixed(floor1.nsPerRecord * 2, 1)
                  << " ns: " << fixed(ratio, 2) << "x | " << verdict(ratio <= 1.0) << " |\n";
    }
    const Figures floor8 = results.get("binary", "floor/record", 8);
    if (pair8.found && floor8.found && !pair8.error && !floor8.error) {
        const double ratio = pair8.recordsPerSecond / floor8.recordsPerSecond;
        std::cout << "| 8 threads: aggregate records/s at least the floor's at 8 threads | "
                  << fixed(pair8.recordsPerSecond / 1e6, 2) << " vs " << fixed(floor8.recordsPerSecond / 1e6, 2)
                  << " Mrecords/s: " << fixed(ratio, 2) << "x | " << verdict(ratio >= 1.0) << " |\n";
    }
    for (int threads : {1, 8}) {
        const Figures pair = results.get("binary", "pair", threads);
        const Figures sync = results.get("binary", "spdlog/sync", threads);
        const Figures async = results.get("binary", "spdlog/async", threads);
        if (!pair.found) continue;
        if (sync.found) {
            const double ratio = sync.nsPerRecord / pair.nsPerRecord;
            std::cout << "| At least 5x faster than spdlog's synchronous file logger, " << threads
                      << (threads == 1 ? " thread" : " threads") << " | " << fixed(pair.nsPerRecord, 1)
                      << " vs " << fixed(sync.nsPerRecord, 1) << " ns/record: " << fixed(ratio, 2)
                      << "x | " << verdict(ratio >= 5.0) << " |\n";
        }
        if (async.found) {
            const double ratio = async.nsPerRecord / pair.nsPerRecord;
            std::cout << "| Faster than spdlog's asynchronous logger, " << threads
                      << (threads == 1 ? " thread" : " threads") << " | " << fixed(pair.nsPerRecord, 1)
                      << " vs " << fixed(async.nsPerRecord, 1) << " ns/record: " << fixed(ratio, 2)
                      << "x | " << verdict(ratio > 1.0) << " |\n";
        }
    }
    if (pair1.found && pair8.found) {
        const double ratio = pair8.recordsPerSecond / pair1.recordsPerSecond;
        std::cout << "| 8 threads: aggregate records/s at least that of 1 thread | "
                  << fixed(pair8.recordsPerSecond / 1e6, 2) << " vs " << fixed(pair1.recordsPerSecond / 1e6, 2)
                  << " Mrecords/s: " << fixed(ratio, 2) << "x | " << verdict(ratio >= 1.0) << " |\n";
    }
    const Figures flag = results.get("off", "off/traceGetTraceOn", 1);
    const Figures offEntry = results.get("off", "off/traceEntryAPI", 1);
    const Figures offExit = results.get("off", "off/traceExitAPI", 1);
    const Figures offText = results.get("off", "off/traceTextAPI", 1);
    if (flag.found && offEntry.found && offExit.found && offText.found) {
        const double worst = std::max({offEntry.nsPerRecord, offExit.nsPerRecord, offText.nsPerRecord});
        const double ratio = worst / flag.nsPerRecord;
        std::cout << "| Tracing off within 1.5x of an exported flag read (no lock taken: "
                     "tests/alloc_test.cpp) | "
                  << fixed(offEntry.nsPerRecord, 2) << " (Enter), " << fixed(offExit.nsPerRecord, 2)
                  << " (Exit), " << fixed(offText.nsPerRecord, 2) << " (Text) vs "
                  << fixed(flag.nsPerRecord, 2) << " ns: worst " << fixed(ratio, 2) << "x | "
                  << verdict(ratio <= 1.5) << " |\n";
    }
    if (peak10.found && peak100.found && !peak10.error && !peak100.error) {
        // 90 more buffer files; holding them would add 90 x 128 KiB. The
        // kernel's resident-set figures are themselves coarse (tens of KiB).
        const double growth = peak100.counters.at("peakKiB") - peak10.counters.at("peakKiB");
        const double bufferKiB = kDefaultBufferBytes / 1024.0;
        std::cout << "| Formatter memory does not grow with the trace (one buffer at a time) | "
                  << fixed(growth, 0) << " KiB more for 100 buffers than for 10 (one buffer is "
                  << fixed(bufferKiB, 0) << " KiB) | " << verdict(growth < 2 * bufferKiB) << " |\n";
    }
    std::cout << "| Zero allocations per Enter/Exit, one per variable record | counted by "
                 "tests/alloc_test.cpp, not timed | see the test suite |\n";
}

}  // namespace

namespace {

std::string siblingProgram(const char* name) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : (self.parent_path() / name).string();
}

// A case that could not run, as a line of the results.
void appendSkipped(const std::string& resultsFile, const std::string& name, const std::string& why) {
    ResultLine line;
    line.config = kLttngConfig;
    line.name = name;
    line.error = true;
    line.message = why;
    std::ofstream(resultsFile, std::ios::app) << formatResultLine(line) << '\n';
}

// The LTTng-UST peer inside a session of a daemon of its own. A machine
// without LTTng (or a build without liblttng-ust-dev) skips it with a note;
// a session that cannot be started where LTTng is installed fails the run.
int runLttngConfig(const std::string& dir, const std::vector<std::string>& args,
                   const std::string& resultsFile) {
    const std::string program = siblingProgram(kLttngProgram);
    if (program.empty() || access(program.c_str(), X_OK) != 0 || !LttngSession::toolsPresent()) {
        std::cerr << "LTTng-UST skipped: " << kLttngProgram << ", lttng-sessiond or lttng not found\n";
        appendSkipped(resultsFile, "lttng/pair", "not measured: LTTng-UST is not installed");
        return 0;
    }
    LttngSession session;
    std::string why;
    if (!session.start(dir, &why)) {
        std::cerr << "LTTng-UST session: " << why << "\n";
        appendSkipped(resultsFile, "lttng/pair", why);
        return 1;
    }
    const int status = spawnProgram(program, args, nullptr);
    session.stop();
    ResultLine loss;
    loss.config = kLttngConfig;
    loss.name = kLttngLossCase;
    loss.message = session.lossNote().empty() ? "LTTng kept every event" : session.lossNote();
    std::ofstream(resultsFile, std::ios::app) << formatResultLine(loss) << '\n';
    return status;
}

}  // namespace

int runDriver(const Options& options, const std::vector<std::string>& benchmarkArgs) {
    std::string root = options.rootDir;
    bool ownRoot = false;
    if (root.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelk-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::cerr << "cannot create a temporary directory under " << pattern << "\n";
            return 1;
        }
        root = pattern;
        ownRoot = true;
    }
    if (root.find(',') != std::string::npos) {
        std::cerr << "the directory " << root << " holds a comma, which ZELKQUARNTRACE cannot carry\n";
        return 1;
    }
    const std::string resultsFile = root + "/results.tsv";
    std::ofstream(resultsFile, std::ios::trunc).close();

    bool failed = false;
    for (const Config& config : configs()) {
        const std::string dir = root + "/" + config.name;
        mkdir(dir.c_str(), 0700);
        std::vector<std::string> args = {"--zelk-config=" + std::string(config.name), "--zelk-dir=" + root,
                                         "--zelk-results=" + resultsFile};
        if (options.smoke) args.push_back("--zelk-smoke");
        args.insert(args.end(), benchmarkArgs.begin(), benchmarkArgs.end());
        std::string variable;
        if (config.variable != nullptr) variable = std::string(config.variable) + ",PTH=" + dir;
        std::cerr << "\n==== " << config.name << ": " << config.what;
        if (config.variable != nullptr) std::cerr << " (ZELKQUARNTRACE=" << variable << ")";
        std::cerr << "\n" << std::flush;
        const char* value = config.variable != nullptr ? variable.c_str() : nullptr;
        const int status = std::string(config.name) == kLttngConfig
                               ? runLttngConfig(dir, args, resultsFile)
                               : spawnSelf(args, value);
        if (status != 0) {
            std::cerr << "configuration " << config.name << " failed: exit status " << status << "\n";
            failed = true;
        }
    }

    printSummary(Results(resultsFile), options.smoke);
    if (ownRoot) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return failed ? 1 : 0;
}

}  // namespace zelkbench
