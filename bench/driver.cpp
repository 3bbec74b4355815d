// The driver and the summary: one child process per configuration (the
// library reads ZELKQUARNTRACE once, at load), then one table of every case
// with its time per record and its ratios, and the targets.
#include "driver.h"

#include "lttng_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
// Doubles as a marker. runLttngConfig writes it for a session without losses and
// printDerivedFigures compares notes with it for equality, so both sides must keep using this
// constant.
constexpr const char* kLttngKeptAll = "kept every event";
// runOrder, the configuration list and the streams targets share this name. The table in meaning()
// spells it out as "streams", so a change here has to be made there too.
constexpr const char* kStreamsConfig = "streams";
// Lines under this name sit in the same results file as the cases, but printCaseTable skips them
// and printFunctionSeries prints them.
constexpr const char* kFunctionsConfig = "functions";  // bench/function_series.cpp
}  // namespace

// Builds the list on the first call and returns the same one afterwards. runOrder keeps pointers
// to its elements, which stay valid because the list is static and const. A null variable is
// passed on as null, so the child runs with ZELKQUARNTRACE unset.
const std::vector<Config>& configs() {
    // The register configuration stores no Enter record (TYP=1 keeps only
    // Exit records) and has room for every registration of its one run.
    static const std::string registerItems =
        "AFT,TYP=1,RTN=" + std::to_string(kRegistrations + 16) +
        ",TOK=" + std::to_string((kRegistrations + 16) * 32);
    // Static, like registerItems above, because Config holds a plain char pointer: the list keeps
    // c_str() of these strings, which would dangle if they ended with this call.
    static const std::string smallItems = "AFT,BUF=" + std::to_string(kSmallBufferBytes);
#ifdef ZELKBENCH_WITH_LTTNG
    const std::vector<void (*)()> lttngCases = {registerLttngCases};
#else
    const std::vector<void (*)()> lttngCases;  // run by zelk_bench_lttng only
#endif
    // The order here is the order of the first pass over the configurations, and so the order of
    // the rows in the case table. Names must be unique: each one also names the child's directory
    // and is the key its results are looked up by.
    static const std::vector<Config> list = {
        {"off", nullptr, "ZELKQUARNTRACE unset: no trace object, traceOn 0", {registerOffCases}},
        {"binary", "AFT", "binary files, default buffer; the floor and spdlog run here too",
         {registerFloorCases, registerBinaryCases, registerSpdlogCases}},
        {kStreamsConfig, "AFT,PTS=1", "binary files, per-thread record streams", {registerStreamsCases}},
        {"threshold", "AFT,MER=2147483647", "a trace whose error threshold is never reached",
         {registerThresholdCases}},
        {"log", "AFT,AFS", "binary files and the text log", {registerLogCases}},
        {"smallbuf", smallItems.c_str(), "binary files, small buffers", {registerSmallBufferCases}},
        {kWatchedConfig, "AFT",
         "binary files, default buffer; the process starts zelktrace watch on its trace for every other pair of rounds",
         {registerWatchedCases}},
        {"register", registerItems.c_str(), "routine registration, Enter records off",
         {registerRegisterCases}},
        {"format", "MLV=999", "a trace object without a trace, for the formatter", {registerFormatCases}},
        {kLttngConfig, nullptr, "LTTng-UST recording into a live session (zelk_bench_lttng)", lttngCases},
    };
    return list;
}

// Counts how many alternating records fit. With 4096 bytes, 59 pairs of 68 bytes bring the use
// from 20 to 4032, one more Enter makes 4064, and the next Exit would need 4100, so the result is
// 119. With 131072 bytes it is 3854.
int pairRecordsPerBuffer(int bufferBytes) {
    // Enter (32 bytes) and Exit (36 bytes) alternate from the 20-byte header on.
    int used = 20, records = 0;
    // The next record's full size is tested before it is added, so a record is never counted in
    // part. A buffer too small for the header and one Enter (under 52 bytes) gives 0.
    for (int size = 32; used + size <= bufferBytes; size = size == 32 ? 36 : 32) {
        used += size;
        ++records;
    }
    return records;
}

// ---- Results file ------------------------------------------------------------

std::string formatResultLine(const ResultLine& line) {
    // A tab separates fields and a newline ends a line, so both become spaces in the message. The
    // configuration, the case name and the counter names are written as they are and must not hold
    // the separators themselves.
    std::string message = line.message;
    std::replace(message.begin(), message.end(), '\t', ' ');
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::ostringstream out;
    // Seventeen significant digits are enough for a double to come back unchanged when
    // parseResultLine reads the text again.
    out.precision(17);
    out << line.config << '\t' << line.name << '\t' << line.threads << '\t' << line.iterations
        << '\t' << line.realNsPerIteration << '\t' << (line.error ? 1 : 0) << '\t' << message
        << '\t';
    // Counters go last, as key=value items joined by semicolons. Without counters the line ends in
    // a tab, which getline does not turn into an eighth field; that is why parseResultLine accepts
    // seven.
    bool first = true;
    for (const auto& [key, value] : line.counters) {
        out << (first ? "" : ";") << key << '=' << value;
        first = false;
    }
    return out.str();
}

// Reads what formatResultLine wrote. With fewer than seven fields it returns false and leaves
// *line untouched. Counters are added to those already in *line, so callers pass a fresh
// ResultLine for each text. Number fields that do not parse read as 0.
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
            // An item such as "items_per_second=2.5e7" is split at its first equals sign; an item
            // without one is dropped.
            if (eq != std::string::npos) line->counters[item.substr(0, eq)] = std::atof(item.c_str() + eq + 1);
        }
    }
    return true;
}

namespace {

// ---- Figures of one case ---------------------------------------------------

struct Figures {
    // Stays false when the results hold no line for the case. A case whose runs all failed has
    // found and error both true, which is why usable() asks for both.
    bool found = false;
    bool error = false;
    std::string message;
    // With 8 threads that together store 100 million records a second this is 10 ns, although each
    // thread spends 80 ns per record. printCaseRow multiplies by the thread count to show the
    // second figure.
    double nsPerRecord = 0;       // aggregate: wall time / records of all threads
    double recordsPerSecond = 0;  // aggregate
    std::map<std::string, double> counters;
};

class Results {
public:
    // Reads the whole file once; lines that do not parse are dropped. A file that cannot be opened
    // leaves no lines, and every lookup then reports a case that was not found.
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
        // Configuration, name and thread count together identify a case. The first line of each is
        // kept, so repeated rounds add no rows. Its own figures may not be the ones to show:
        // printCaseRow uses the line as a key and asks get() for the median.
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
        // Points into lines_, which does not change after the constructor, so sorting moves
        // pointers and copies no lines.
        std::vector<const ResultLine*> runs;
        for (const ResultLine& l : lines_)
            if (l.config == config && l.name == name && l.threads == threads) runs.push_back(&l);
        Figures f;
        if (runs.empty()) return f;
        // Runs left out (a lossy LTTng session, say) count only when no run is usable.
        std::vector<const ResultLine*> good;
        for (const ResultLine* r : runs)
            if (!r->error) good.push_back(r);
        if (!good.empty()) runs = good;
        // Sorted by time per iteration, the element at size / 2 is the median: the third of 5
        // runs, and of an even number the slower of the middle two. When every run is in error
        // they are sorted all the same and f.error tells the caller.
        std::sort(runs.begin(), runs.end(), [](const ResultLine* a, const ResultLine* b) {
            return a->realNsPerIteration < b->realNsPerIteration;
        });
        // All figures, counters included, come from this one run, so they belong together; nothing
        // is averaged across runs.
        const ResultLine& l = *runs[runs.size() / 2];
        f.found = true;
        f.error = l.error;
        f.message = l.message;
        f.counters = l.counters;
        // The rate counter is preferred because one iteration may store several records. 50
        // million items per second give 20 ns per record. Without the counter an iteration counts
        // as one record, and a time of 0 gives a rate of 0 instead of a division by zero.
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

    // Every distinct message a case left over its runs, in the order they ran.
    std::vector<std::string> messages(const std::string& config, const std::string& name) const {
        // Looks at the runs of every thread count. The result is empty when the case left no line
        // at all, which printDerivedFigures reports as no round measured.
        std::vector<std::string> out;
        for (const ResultLine& l : lines_)
            if (l.config == config && l.name == name &&
                std::find(out.begin(), out.end(), l.message) == out.end())
                out.push_back(l.message);
        return out;
    }

private:
    std::vector<ResultLine> lines_;
};

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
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
        // The line reads "model name", padding, a colon, a space and the model; colon + 2 skips
        // the colon and the space. Where /proc/cpuinfo has no such line the fallback below is
        // used.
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
    // An entry matches its configuration and either the exact case name or that name followed by a
    // slash. "floor/streams" therefore covers "floor/streams/..." but not "floor/streamsCounter",
    // and the order of the entries does not matter.
    static const Entry entries[] = {
        {"binary", "floor/record", "floor: thread and buffer spin locks, ms clock, 32-byte copy, buffer file when full"},
        {"binary", "floor/streamsCounter", "floor of streams plus one shared atomic add per record (a total order by number); ratio to floor/streams"},
        {"binary", "floor/streamsNoFiles", "floor of streams without buffer files (a full buffer starts again); ratio to floor/streams"},
        {"binary", "floor/streams", "floor of per-thread streams: own stream's lock, one ns clock reading, 8 + 32-byte copy, own buffer file when full"},
        {"lttng", "lttng/pair", "LTTng-UST enter + exit events (integer fields), recording session (its channel below the table), per record"},
        {"off", "off/traceGetTraceOn", "an exported call that only reads a flag"},
        {"off", "off/traceEntryAPI", "Enter while traceOn is 0"},
        {"off", "off/traceExitAPI", "Exit while traceOn is 0"},
        {"off", "off/traceTextAPI", "Text while traceOn is 0"},
        {"binary", "filter/levelRejected", "Enter of a routine whose level is filtered out"},
        {"binary", "pair", "traceEntryAPI + traceExitAPI of a registered routine"},
        {"streams", "streams/pair", "the pair with per-thread record streams (PTS=1)"},
        {"binary", "error/aboveThreshold", "traceErrorAPI, 32-byte text, recorded"},
        {"threshold", "filter/errorBelowThreshold", "traceErrorAPI below the threshold: counted only"},
        {"threshold", "filter/pairBelowThreshold", "the pair below the threshold: no record"},
        {"log", "log/pair", "the pair with the text log on (AFS)"},
        {"smallbuf", "smallBuffers/pair", "the pair with 4096-byte buffers"},
        {"watched", "watched/pair", "the pair while zelktrace watch follows the trace from another process (median of 6 rounds; unwatched rounds of the same process between them)"},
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
    // These names carry the size n, so they are recognised by prefix in any configuration. A case
    // that matches nothing gets an empty description, and its row is still printed.
    if (startsWith(name, "text/")) return "traceTextAPI, text of n bytes";
    if (startsWith(name, "textW/")) return "traceTextWAPI, text of n 16-bit units";
    if (startsWith(name, "data/")) return "traceDataAPI, n data bytes";
    return "";
}

std::string verdict(bool met) { return met ? "met" : "**not met**"; }

std::string threadsText(int threads) { return std::to_string(threads) + (threads == 1 ? " thread" : " threads"); }

// The test to make before a figure goes into a ratio: get() hands back a failed run when the case
// has no good one, and its times mean nothing.
bool usable(const Figures& f) { return f.found && !f.error; }

// The watched case's unwatched rounds, taken in the same process between its
// watched ones; 0 when not measured.
double unwatchedNsPerRecord(const Figures& watched) {
    // The counter is a rate, so it is turned into a time: 25 million per second become 40 ns.
    // Callers check for a result above 0 before they divide by it.
    const auto it = watched.counters.find("unwatched_per_second");
    return it != watched.counters.end() && it->second > 0 ? 1e9 / it->second : 0;
}

double peakKiB(const Figures& f) { return f.counters.count("peakKiB") ? f.counters.at("peakKiB") : 0; }

// The figures every part of the summary compares against.
struct Baselines {
    // Looks up the shared cases once for the whole summary. A case that was not measured leaves
    // its Figures with found false, so the printing functions test that before comparing.
    explicit Baselines(const Results& results)
        : floor1(results.get("binary", "floor/record", 1)),
          floor8(results.get("binary", "floor/record", 8)),
          pair1(results.get("binary", "pair", 1)),
          pair8(results.get("binary", "pair", 8)),
          peak0(results.get("format", "format/peakMemory/0", 1)),
          peak10(results.get("format", "format/peakMemory/10", 1)),
          peak100(results.get("format", "format/peakMemory/100", 1)) {}
    // peak0 is not asked for, because the growth target needs only the other two and
    // printDerivedFigures takes 0 for a missing peak0.
    bool peaksMeasured() const { return peak10.found && peak100.found && !peak10.error && !peak100.error; }

    Figures floor1, floor8, pair1, pair8, peak0, peak10, peak100;
};

// ---- The case table ----------------------------------------------------------

void printHeading(bool smoke, int rounds) {
    std::cout << "\n## zelktrace benchmarks: " << today() << ", " << std::thread::hardware_concurrency()
              << " cores, " << cpuModel() << "\n\n";
    // A smoke run gets only the warning, since runOrder gives it a single round whatever the
    // options say. With rounds at 1 neither note is printed.
    if (smoke) std::cout << "Smoke run: a few iterations per case; the figures mean nothing.\n\n";
    else if (rounds > 1)
        std::cout << "pair, streams/pair, the floors and lttng/pair: the median of " << rounds
                  << " runs, each in its own process, taken in turns.\n\n";
}

// One row: times, then the ratio to the floor at the same thread count (the
// floor's own row reads 1.00) or, for a peer, the peer's time over the
// library's pair.
void printCaseRow(const Results& results, const Baselines& base, const ResultLine& c) {
    // c only says which case the row is for; the figures are those of its median run.
    const Figures f = results.get(c.config, c.name, c.threads);
    std::cout << "| " << c.name << " | " << c.threads << " | ";
    // The five dashes stand for the three time columns and the two ratio columns, so the message
    // lands in the last column. The peak memory rows below are laid out the same way.
    if (f.error) {
        std::cout << "- | - | - | - | - | " << f.message << " |\n";
        return;
    }
    if (startsWith(c.name, "format/peakMemory")) {
        std::cout << "- | - | - | - | - | " << meaning(c.config, c.name) << ": " << fixed(peakKiB(f), 0)
                  << " KiB |\n";
        return;
    }
    std::cout << fixed(f.nsPerRecord, 1) << " | " << fixed(f.recordsPerSecond / 1e6, 2) << " | "
              << fixed(f.nsPerRecord * c.threads, 1) << " | ";
    // The counter and no-files variants are measured against floor/streams, so they show a ratio
    // and not the fixed 1.00 of a floor.
    const bool isFloor = startsWith(c.name, "floor/") && !startsWith(c.name, "floor/streamsCounter") &&
                         !startsWith(c.name, "floor/streamsNoFiles");
    const bool isPeer = startsWith(c.name, "spdlog/") || startsWith(c.name, "lttng/");
    const bool isFormat = startsWith(c.name, "format/");  // reads files; records nothing
    // Per-thread streams and the shared counter are compared with the floor of
    // streams, everything else with the floor of the one buffer.
    const bool ofStreams = startsWith(c.name, "streams/") || startsWith(c.name, "floor/streamsCounter") ||
                           startsWith(c.name, "floor/streamsNoFiles");
    // When the matching floor has no usable run at this thread count, floor/record at 1 thread is
    // used instead.
    const Figures floorHere = results.get("binary", ofStreams ? "floor/streams" : "floor/record", c.threads);
    const Figures& floor = usable(floorHere) ? floorHere : base.floor1;
    if (!isFloor && !isPeer && !isFormat && floor.found && floor.nsPerRecord > 0)
        std::cout << fixed(f.nsPerRecord / floor.nsPerRecord, 2);
    else if (isFloor)
        std::cout << "1.00";
    std::cout << " | ";
    // Turned the other way round from library/floor: a peer at 60 ns against a pair at 40 ns shows
    // 1.50, so a value above 1 means that the peer is slower.
    if (isPeer) {
        const Figures pair = results.get("binary", "pair", c.threads);
        if (usable(pair)) std::cout << fixed(f.nsPerRecord / pair.nsPerRecord, 2);
    }
    std::cout << " | " << meaning(c.config, c.name);
    // This case reads records, so its useful speed is the dump it writes. MB here is a million
    // bytes.
    if (startsWith(c.name, "format/traceFormatAPI") && f.counters.count("bytes_per_second"))
        std::cout << ": " << fixed(f.counters.at("bytes_per_second") / 1e6, 1) << " MB of dump/s";
    std::cout << " |\n";
}

void printCaseTable(const Results& results, const Baselines& base) {
    // Eight columns. Each way out of printCaseRow must write the same number of cells, or the
    // Markdown table shifts.
    std::cout << "| Case | Threads | ns/record | Mrecords/s | ns/record per thread | library/floor | "
                 "peer/library | What it measures |\n"
              << "|---|---:|---:|---:|---:|---:|---:|---|\n";
    for (const ResultLine& c : results.cases()) {
        if (c.name == kLttngLossCase) continue;  // a note, below the table
        if (c.config == kFunctionsConfig) continue;  // a table of its own
        printCaseRow(results, base, c);
    }
}

// ---- Figures derived from several cases ----------------------------------------

void printDerivedFigures(const Results& results, const Baselines& base) {
    // A figure is printed only when the cases it compares were measured, so a partial run gives a
    // shorter list. The LTTng-UST note differs: it says so when there was no round.
    const Figures logPair = results.get("log", "log/pair", 1);
    const Figures smallPair = results.get("smallbuf", "smallBuffers/pair", 1);
    std::cout << "\n";
    for (int threads : {1, 8}) {
        const Figures watchedPair = results.get(kWatchedConfig, "watched/pair", threads);
        // The unwatched time comes from the same child as the watched one, so differences between
        // processes do not enter the figure. 41 ns against 40 ns reads as 1.0 ns more and 2.5%.
        const double unwatchedNs = unwatchedNsPerRecord(watchedPair);
        if (usable(watchedPair) && unwatchedNs > 0)
            std::cout << "- Watched, " << threadsText(threads)
                      << " (zelktrace watch reading the live file in another process): "
                      << fixed(watchedPair.nsPerRecord - unwatchedNs, 1)
                      << " ns more per record than the unwatched rounds of the same process ("
                      << fixed(unwatchedNs, 1) << " ns), "
                      << fixed(100.0 * (watchedPair.nsPerRecord / unwatchedNs - 1.0), 1) << "%.\n";
    }
    if (base.pair1.found && usable(logPair))
        std::cout << "- Text log: " << fixed(logPair.nsPerRecord - base.pair1.nsPerRecord, 0)
                  << " ns more per record than without it.\n";
    if (base.pair1.found && usable(smallPair)) {
        // The pair's time grows by one buffer change per buffer's records.
        const double small = pairRecordsPerBuffer(kSmallBufferBytes);
        const double large = pairRecordsPerBuffer(kDefaultBufferBytes);
        // If a record costs a fixed time plus one change shared by the records of a buffer,
        // subtracting the two measurements cancels the fixed part. With 119 and 3854 records the
        // divisor is about 0.00814, so 81.4 ns more per record mean about 10 us per change: some
        // 84 ns a record in small buffers and 2.6 ns in large ones.
        const double perChange =
            (smallPair.nsPerRecord - base.pair1.nsPerRecord) / (1.0 / small - 1.0 / large);
        std::cout << "- Buffer change (buffer file + trace file written under the buffer lock): about "
                  << fixed(perChange / 1000, 1) << " us each; amortised " << fixed(perChange / large, 1)
                  << " ns per record with " << kDefaultBufferBytes << "-byte buffers ("
                  << fixed(large, 0) << " records each), " << fixed(perChange / small, 1) << " ns with "
                  << kSmallBufferBytes << "-byte buffers.\n";
    }
    // The total order by record number: one shared atomic add per record.
    for (int threads : {1, 8}) {
        const Figures streams = results.get("binary", "floor/streams", threads);
        const Figures counted = results.get("binary", "floor/streamsCounter", threads);
        if (usable(streams) && usable(counted))
            std::cout << "- A record number from one shared counter, " << threadsText(threads)
                      << " (floor of streams with and without it): " << fixed(counted.recordsPerSecond / 1e6, 2)
                      << " vs " << fixed(streams.recordsPerSecond / 1e6, 2) << " Mrecords/s, "
                      << fixed(counted.nsPerRecord - streams.nsPerRecord, 1) << " ns more per record.\n";
    }
    // What writing the buffer files on the recording threads costs.
    for (int threads : {1, 8}) {
        const Figures streams = results.get("binary", "floor/streams", threads);
        const Figures memoryOnly = results.get("binary", "floor/streamsNoFiles", threads);
        if (usable(streams) && usable(memoryOnly))
            std::cout << "- Buffer files written on the recording threads, " << threadsText(threads)
                      << " (floor of streams with and without them): " << fixed(streams.recordsPerSecond / 1e6, 2)
                      << " vs " << fixed(memoryOnly.recordsPerSecond / 1e6, 2) << " Mrecords/s.\n";
    }
    // One note per session that lost events: its round is left out.
    const std::vector<std::string> lttngNotes = results.messages(kLttngConfig, kLttngLossCase);
    // messages() has already merged equal texts, so any number of rounds without loss leaves one
    // entry. If some round lost events, only the notes of such rounds are listed, each with its
    // number, and the kept-all text is passed over.
    if (lttngNotes.empty())
        std::cout << "- LTTng-UST sessions (" << LttngSession::channelText() << "): no round measured.\n";
    else if (lttngNotes.size() == 1 && lttngNotes[0] == kLttngKeptAll)
        std::cout << "- LTTng-UST sessions (" << LttngSession::channelText() << "): every round kept every event.\n";
    for (const std::string& note : lttngNotes)
        if (note != kLttngKeptAll) std::cout << "- LTTng-UST session " << note << "\n";
    if (base.peaksMeasured()) {
        // Subtracts what the process occupies before it formats anything. Without that measurement
        // 0 is subtracted, and the line shows whole peaks.
        const double floorKiB = base.peak0.found ? peakKiB(base.peak0) : 0;
        std::cout << "- Formatter peak memory above a process that formats nothing: "
                  << fixed(peakKiB(base.peak10) - floorKiB, 0) << " KiB for 10 buffers, "
                  << fixed(peakKiB(base.peak100) - floorKiB, 0) << " KiB for 100.\n";
    }
}

// ---- The targets -------------------------------------------------------------------

void printTarget(const std::string& target, const std::string& measured, const std::string& verdictText) {
    std::cout << "| " << target << " | " << measured << " | " << verdictText << " |\n";
}

// "a vs b unit: ratio x"
std::string comparison(double ours, double theirs, int digits, const std::string& unit, double ratio) {
    // The ratio is passed in and not computed here, because targets differ in direction: some
    // divide the library's figure by the other one, some the reverse.
    return fixed(ours, digits) + " vs " + fixed(theirs, digits) + unit + ": " + fixed(ratio, 2) + "x";
}

// Takes times per pair, so callers double their per-record figures, a pair being two records. The
// doubling cancels out in the ratio, which they take from the undoubled figures.
std::string perPair(double oursNs, double theirsNs, double ratio) {
    return fixed(oursNs, 1) + " ns per pair vs " + fixed(theirsNs, 1) + " ns: " + fixed(ratio, 2) + "x";
}

void printPairTargets(const Results& results, const Baselines& base) {
    const char* lttngTarget = "Enter+Exit pair, 1 thread, at most 0.8x a recording LTTng-UST session's pair";
    const Figures lttng1 = results.get(kLttngConfig, "lttng/pair", 1);
    if (base.pair1.found && usable(lttng1)) {
        const double ratio = base.pair1.nsPerRecord / lttng1.nsPerRecord;
        printTarget(lttngTarget,
                    perPair(base.pair1.nsPerRecord * 2, lttng1.nsPerRecord * 2, ratio),
                    verdict(ratio <= 0.8));
    } else if (lttng1.found && lttng1.error) {
        // LTTng-UST missing, not starting or losing every round is no failed target: the row shows
        // the reason and "not measured". If the results hold no lttng/pair line for 1 thread, the
        // row is left out.
        printTarget(lttngTarget, lttng1.message, "not measured");
    }
    if (base.pair1.found && usable(lttng1)) {
        // The same ratio as above against a tighter limit: a ratio of 0.60 meets the first target
        // and misses this one.
        const double ratio = base.pair1.nsPerRecord / lttng1.nsPerRecord;
        printTarget("Single buffer keeps its figures: the pair, 1 thread, at most 0.5x LTTng-UST's pair",
                    perPair(base.pair1.nsPerRecord * 2, lttng1.nsPerRecord * 2, ratio), verdict(ratio <= 0.5));
    }
    if (base.pair1.found && base.floor1.found) {
        const double ratio = base.pair1.nsPerRecord / base.floor1.nsPerRecord;
        printTarget("Enter+Exit pair, 1 thread, at most 1.0x the floor of two records",
                    perPair(base.pair1.nsPerRecord * 2, base.floor1.nsPerRecord * 2, ratio),
                    verdict(ratio <= 1.0));
    }
    if (usable(base.pair8) && usable(base.floor8)) {
        // Made of rates, not times, so here higher is better and the verdict asks for at least
        // 1.0. The targets above divide times and ask for at most their limit.
        const double ratio = base.pair8.recordsPerSecond / base.floor8.recordsPerSecond;
        printTarget("8 threads: aggregate records/s at least the floor's at 8 threads",
                    comparison(base.pair8.recordsPerSecond / 1e6, base.floor8.recordsPerSecond / 1e6, 2,
                               " Mrecords/s", ratio),
                    verdict(ratio >= 1.0));
    }
}

// Per-thread record streams against the single buffer and LTTng-UST.
void printStreamsTargets(const Results& results, const Baselines& base) {
    for (int threads : {8, 4}) {
        const Figures streams = results.get(kStreamsConfig, "streams/pair", threads);
        const Figures lttng = results.get(kLttngConfig, "lttng/pair", threads);
        // Both sides are needed at this thread count; otherwise the row is left out and not
        // counted as a miss.
        if (!usable(streams) || !usable(lttng)) continue;
        const double ratio = streams.recordsPerSecond / lttng.recordsPerSecond;
        printTarget("Per-thread streams, " + threadsText(threads) +
                        ": aggregate records/s at least LTTng-UST's session's",
                    comparison(streams.recordsPerSecond / 1e6, lttng.recordsPerSecond / 1e6, 2, " Mrecords/s",
                               ratio),
                    verdict(ratio >= 1.0));
    }
    const Figures streams1 = results.get(kStreamsConfig, "streams/pair", 1);
    if (usable(streams1) && usable(base.pair1)) {
        // Times again, so lower is better: 42 ns against 40 ns is 1.05x and meets the limit of
        // 1.1.
        const double ratio = streams1.nsPerRecord / base.pair1.nsPerRecord;
        printTarget("Per-thread streams, 1 thread: at most 1.1x the single buffer's pair",
                    comparison(streams1.nsPerRecord, base.pair1.nsPerRecord, 1, " ns/record", ratio),
                    verdict(ratio <= 1.1));
    }
    const Figures streams8 = results.get(kStreamsConfig, "streams/pair", 8);
    if (usable(streams1) && usable(streams8)) {
        // Compares totals over all threads: a ratio of 1.0 means that eight threads together store
        // just as much as one does alone.
        const double ratio = streams8.recordsPerSecond / streams1.recordsPerSecond;
        printTarget("Per-thread streams, 8 threads: aggregate records/s at least that of 1 thread",
                    comparison(streams8.recordsPerSecond / 1e6, streams1.recordsPerSecond / 1e6, 2,
                               " Mrecords/s", ratio),
                    verdict(ratio >= 1.0));
    }
}

void printPeerTargets(const Results& results) {
    for (int threads : {1, 8}) {
        const Figures pair = results.get("binary", "pair", threads);
        const Figures sync = results.get("binary", "spdlog/sync", threads);
        const Figures async = results.get("binary", "spdlog/async", threads);
        if (!pair.found) continue;
        if (sync.found) {
            // The peer's time over the library's, while the text names the library first: 40 ns
            // against 220 ns prints "40.0 vs 220.0 ns/record: 5.50x" and meets the target.
            const double ratio = sync.nsPerRecord / pair.nsPerRecord;
            printTarget("At least 5x faster than spdlog's synchronous file logger, " + threadsText(threads),
                        comparison(pair.nsPerRecord, sync.nsPerRecord, 1, " ns/record", ratio),
                        verdict(ratio >= 5.0));
        }
        if (async.found) {
            const double ratio = async.nsPerRecord / pair.nsPerRecord;
            // The comparison is strict, since an equal time is not faster.
            printTarget("Faster than spdlog's asynchronous logger, " + threadsText(threads),
                        comparison(pair.nsPerRecord, async.nsPerRecord, 1, " ns/record", ratio),
                        verdict(ratio > 1.0));
        }
    }
}

void printScalingAndCostTargets(const Results& results, const Baselines& base) {
    if (base.pair1.found && base.pair8.found) {
        const double ratio = base.pair8.recordsPerSecond / base.pair1.recordsPerSecond;
        printTarget("8 threads: aggregate records/s at least that of 1 thread",
                    comparison(base.pair8.recordsPerSecond / 1e6, base.pair1.recordsPerSecond / 1e6, 2,
                               " Mrecords/s", ratio),
                    verdict(ratio >= 1.0));
    }
    const Figures watched1 = results.get(kWatchedConfig, "watched/pair", 1);
    const double unwatched1 = unwatchedNsPerRecord(watched1);
    if (usable(watched1) && unwatched1 > 0) {
        // 40.6 ns against 40 ns is 1.015 and passes; 41 ns is 1.025 and does not. Both times come
        // from one process, as a limit of 2% is far below what separates two processes on a shared
        // machine.
        const double ratio = watched1.nsPerRecord / unwatched1;
        printTarget("A watched trace costs the pair at most 2% more (1 thread; rounds of one process)",
                    comparison(watched1.nsPerRecord, unwatched1, 1, " ns/record", ratio),
                    verdict(ratio <= 1.02));
    }
    const Figures flag = results.get("off", "off/traceGetTraceOn", 1);
    const Figures offEntry = results.get("off", "off/traceEntryAPI", 1);
    const Figures offExit = results.get("off", "off/traceExitAPI", 1);
    const Figures offText = results.get("off", "off/traceTextAPI", 1);
    if (flag.found && offEntry.found && offExit.found && offText.found) {
        // The slowest of the three calls is judged, so one slow call cannot hide behind an
        // average. 1.2, 1.3 and 1.4 ns against a flag read of 1.0 ns give 1.40x.
        const double worst = std::max({offEntry.nsPerRecord, offExit.nsPerRecord, offText.nsPerRecord});
        const double ratio = worst / flag.nsPerRecord;
        printTarget("Tracing off within 1.5x of an exported flag read (no lock taken: tests/alloc_test.cpp)",
                    fixed(offEntry.nsPerRecord, 2) + " (Enter), " + fixed(offExit.nsPerRecord, 2) + " (Exit), " +
                        fixed(offText.nsPerRecord, 2) + " (Text) vs " + fixed(flag.nsPerRecord, 2) +
                        " ns: worst " + fixed(ratio, 2) + "x",
                    verdict(ratio <= 1.5));
    }
    if (base.peaksMeasured()) {
        // 90 more buffer files; holding them would add 90 x 128 KiB. The
        // kernel's resident-set figures are themselves coarse (tens of KiB).
        const double growth = peakKiB(base.peak100) - peakKiB(base.peak10);
        // 131072 / 1024 = 128 KiB, so the verdict allows less than 256 KiB of growth. That leaves
        // room for coarse readings and is still far below the 11520 KiB that 90 held buffers would
        // add.
        const double bufferKiB = kDefaultBufferBytes / 1024.0;
        printTarget("Formatter memory does not grow with the trace (one buffer at a time)",
                    fixed(growth, 0) + " KiB more for 100 buffers than for 10 (one buffer is " +
                        fixed(bufferKiB, 0) + " KiB)",
                    verdict(growth < 2 * bufferKiB));
    }
    // Printed whatever was measured; the verdict column points to the test that counts.
    printTarget("Zero allocations per Enter/Exit, one per variable record",
                "counted by tests/alloc_test.cpp, not timed", "see the test suite");
}

void printTargets(const Results& results, const Baselines& base) {
    std::cout << "\n### Targets\n\n| Target | Measured | Verdict |\n|---|---|---|\n";
    printPairTargets(results, base);
    printStreamsTargets(results, base);
    printPeerTargets(results);
    printScalingAndCostTargets(results, base);
}

// The case table, the figures derived from it and, unless a smoke run's
// figures mean nothing, the targets with their verdicts.
void printSummary(const Results& results, bool smoke, int rounds) {
    // Derived figures are printed in smoke runs too, under the heading's warning; only the
    // verdicts are held back.
    const Baselines base(results);
    printHeading(smoke, rounds);
    printCaseTable(results, base);
    printDerivedFigures(results, base);
    if (!smoke) printTargets(results, base);
}

}  // namespace

// Finds a program beside this one through the link to the running executable, so neither the
// working directory nor PATH matters. The result is empty when the link cannot be read. Whether
// the program exists is left to the caller to check.
std::string siblingProgram(const char* name) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : (self.parent_path() / name).string();
}

// firstLine is a zero-based index, so the value countLines gave before a child ran points at that
// child's first line: after 12 lines, index 12 is the thirteenth. Lines are marked and not
// deleted, so the case keeps its row while get() prefers the other rounds.
void leaveOutLinesFrom(const std::string& resultsFile, size_t firstLine, const std::string& why) {
    std::vector<std::string> lines;
    {
        std::ifstream in(resultsFile);
        std::string text;
        while (std::getline(in, text)) lines.push_back(text);
    }
    // Truncates the file, so everything must have been read and the reader closed by now; that is
    // what the block above is for. Nothing else may be appending meanwhile, which holds because
    // the child has exited.
    std::ofstream out(resultsFile, std::ios::trunc);
    for (size_t i = 0; i < lines.size(); ++i) {
        ResultLine line;
        // Lines already in error keep their own message, and lines that do not parse are copied as
        // they stand.
        if (i >= firstLine && parseResultLine(lines[i], &line) && !line.error) {
            line.error = true;
            line.message = why;
            out << formatResultLine(line) << '\n';
        } else {
            out << lines[i] << '\n';
        }
    }
}

// Counts with the same getline loop that leaveOutLinesFrom reads with, so the number can serve as
// an index there. A file that cannot be opened counts as 0.
size_t countLines(const std::string& file) {
    std::ifstream in(file);
    std::string text;
    size_t n = 0;
    while (std::getline(in, text)) ++n;
    return n;
}

namespace {

// A case that could not run, as a line of the results.
void appendSkipped(const std::string& resultsFile, const std::string& name, const std::string& why) {
    ResultLine line;
    line.config = kLttngConfig;
    line.name = name;
    // The error mark keeps the line out of every ratio, while its message still fills the case's
    // row and its target.
    line.error = true;
    line.message = why;
    // The temporary stream is closed at the end of the statement, so the line is in the file
    // before anything else opens it.
    std::ofstream(resultsFile, std::ios::app) << formatResultLine(line) << '\n';
}

// The LTTng-UST peer inside a session of a daemon of its own. A machine
// without LTTng (or a build without liblttng-ust-dev) skips it with a note;
// a session that cannot be started where LTTng is installed fails the run.
int runLttngConfig(const std::string& dir, const std::vector<std::string>& args,
                   const std::string& resultsFile, int round) {
    // Runs one round in a fixed order: check the tools, start the session, note the length of the
    // results file, run the child, stop the session, then judge what was lost. The return value
    // tells runDriver whether the run failed: a missing tool gives 0, a session that does not
    // start gives 1.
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
    // Taken right before the child starts, so that every line from here on is that child's and no
    // earlier round is touched if the session loses events.
    const size_t before = countLines(resultsFile);
    const int status = spawnProgram(program, args, nullptr);
    session.stop();
    // A figure from a session that dropped events is not the peer's figure:
    // that round's cases are left out of the medians, and named.
    ResultLine loss;
    loss.config = kLttngConfig;
    loss.name = kLttngLossCase;
    loss.message = kLttngKeptAll;
    // Lost events do not fail the run: the round's figures are put aside and the child's own exit
    // status is still what is returned.
    if (session.lost()) {
        loss.message = "round " + std::to_string(round) + ": " + session.lossNote() + " (its figures are left out)";
        leaveOutLinesFrom(resultsFile, before, "left out: the session of round " + std::to_string(round) +
                                                   " discarded events");
        std::cerr << "LTTng-UST " << loss.message << "\n";
    }
    // Written after leaveOutLinesFrom on purpose. This line is not in error, so if it were already
    // in the file it would be marked with the rest and its message replaced.
    std::ofstream(resultsFile, std::ios::app) << formatResultLine(loss) << '\n';
    return status;
}

// The target cases (the pair in both modes, the floor and the LTTng-UST pair) move by
// half or more from one process to the next on a shared machine, and not
// together: their configurations run again, in turns, and each case is
// judged by its median run.
constexpr const char* kTargetCasesFilter =
    "^(pair|streams/pair|floor/record|floor/streams|floor/streamsCounter|floor/streamsNoFiles|lttng/pair)/";

// Every configuration once, then the target cases' configurations again,
// alternating, until each has run `rounds` times. The flag is true for a
// repeat.
std::vector<std::pair<const Config*, bool>> runOrder(const Options& options) {
    // Keeps pointers into the static list of configs(), so no Config is copied.
    std::vector<std::pair<const Config*, bool>> order;
    for (const Config& config : configs()) order.emplace_back(&config, false);
    // The first pass counts as round one. With 5 rounds that makes 10 configurations and 4 times 3
    // repeats, 22 child runs in all.
    const int rounds = options.smoke ? 1 : options.rounds;
    for (int round = 1; round < rounds; ++round) {
        for (const Config& config : configs()) {
            const std::string name = config.name;
            // Must agree with kTargetCasesFilter: each case named there belongs to one of these
            // three configurations. Going through them in turn spreads a case's runs over time, so
            // a slow spell of the machine does not hit all runs of one side.
            if (name == "binary" || name == kStreamsConfig || name == kLttngConfig)
                order.emplace_back(&config, true);
        }
    }
    return order;
}

}  // namespace

// Runs the children one after another and prints the summary even when some failed, so the figures
// that were taken are not lost. Returns 1 if a child, the function series or the setup failed,
// else 0.
int runDriver(const Options& options, const std::vector<std::string>& benchmarkArgs) {
    std::string root = options.rootDir;
    bool ownRoot = false;
    if (root.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelk-bench-XXXXXX";
        // mkdtemp replaces the X characters in the string's own storage, so pattern holds the real
        // path only after this call.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::cerr << "cannot create a temporary directory under " << pattern << "\n";
            return 1;
        }
        root = pattern;
        // Only a directory made here is removed at the end; one given in the options stays, with
        // its results file.
        ownRoot = true;
    }
    // Commas separate the items of ZELKQUARNTRACE, and the path is passed as its PTH item, so a
    // comma inside the path would cut it short.
    if (root.find(',') != std::string::npos) {
        std::cerr << "the directory " << root << " holds a comma, which ZELKQUARNTRACE cannot carry\n";
        return 1;
    }
    const std::string resultsFile = root + "/results.tsv";
    // Children append to this file, so it is emptied first; lines of an earlier run in the same
    // directory would otherwise count as further runs in the medians.
    std::ofstream(resultsFile, std::ios::trunc).close();

    bool failed = false;
    int lttngRound = 0;
    if (options.smoke) LttngSession::useSmallChannel();
    for (const auto& [configPointer, repeat] : runOrder(options)) {
        const Config& config = *configPointer;
        const std::string dir = root + "/" + config.name;
        mkdir(dir.c_str(), 0700);
        std::vector<std::string> args = {"--zelk-config=" + std::string(config.name), "--zelk-dir=" + root,
                                         "--zelk-results=" + resultsFile};
        if (options.smoke) args.push_back("--zelk-smoke");
        args.insert(args.end(), benchmarkArgs.begin(), benchmarkArgs.end());
        // A repeat measures the target cases only; the other cases of its configuration keep their
        // single run.
        if (repeat) args.push_back(std::string("--benchmark_filter=") + kTargetCasesFilter);
        std::string variable;
        // For the streams configuration under /tmp/run this gives
        // "AFT,PTS=1,PTH=/tmp/run/streams".
        if (config.variable != nullptr) variable = std::string(config.variable) + ",PTH=" + dir;
        std::cerr << "\n==== " << config.name << ": " << config.what;
        if (config.variable != nullptr) std::cerr << " (ZELKQUARNTRACE=" << variable << ")";
        std::cerr << "\n" << std::flush;
        const char* value = config.variable != nullptr ? variable.c_str() : nullptr;
        // Only the chosen branch is evaluated, so the round number advances for LTTng-UST runs
        // alone and starts at 1.
        const int status = std::string(config.name) == kLttngConfig
                               ? runLttngConfig(dir, args, resultsFile, ++lttngRound)
                               : spawnSelf(args, value);
        if (status != 0) {
            std::cerr << "configuration " << config.name << " failed: exit status " << status << "\n";
            failed = true;
        }
        // Gone before the next process starts: a few gigabytes of trace files
        // waiting to be written back would slow the next run's file writes.
        std::error_code ignored;
        // With the error code given, a failed removal does not throw and the remaining
        // configurations still run. A repeat of the configuration creates the directory anew.
        std::filesystem::remove_all(dir, ignored);
    }

    // The function-tracing program, after every configuration: its rounds
    // start and end processes of their own.
    if (runFunctionSeries(options, root, resultsFile) != 0) failed = true;

    // Must come after all children and the function series, which append to the file, and before
    // the directory that holds the file is removed.
    printSummary(Results(resultsFile), options.smoke, options.rounds);
    printFunctionSeries(resultsFile, options.smoke);
    if (ownRoot) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return failed ? 1 : 0;
}

}  // namespace zelkbench
