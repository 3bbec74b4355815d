// `zelktrace export` and `zelktrace summary`: two passes over the walker's
// records, the first to plan (leading calls, time range, depth), the second
// to write.
#include "export_command.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "export_json.h"
#include "export_source.h"
#include "summary.h"
#include "timeline.h"
#include "timeline_svg.h"

namespace zelk::tools {

namespace {

constexpr const char* kExportUsage =
    "usage: zelktrace export [--svg [--order]] [-o OUT] TRACEFILE\n"
    "  Writes the trace in the Trace Event Format (JSON) that chrome://tracing and\n"
    "  the Perfetto UI open, or with --svg a timeline picture, to OUT or to\n"
    "  standard output. --order lays the picture out in stored order, one column\n"
    "  per record, for calls shorter than the clock's millisecond.\n"
    "Exit status: 0 the whole trace was written; 1 the trace file could not be read\n"
    "  or OUT not written; 2 usage error; 3 written, but buffer files were missing,\n"
    "  short or damaged (each is named on standard error).\n";
constexpr const char* kSummaryUsage =
    "usage: zelktrace summary [--csv] TRACEFILE\n"
    "  Prints calls, total and self time, errors and assertions per routine, and\n"
    "  records and maximum depth per thread. Exit status as for export.\n";

struct Options {
    std::string traceFile;
    std::string output;
    bool svg = false;
    bool order = false;
    bool csv = false;
    bool help = false;
};

// Parses the words after the subcommand; false (with a message) on a word
// it does not know. `switches` are the ones the subcommand takes.
bool parseOptions(int argc, char** args, const char* command, const std::vector<std::string>& switches,
                  bool allowOutput, Options* options) {
    const auto takes = [&](const std::string& word) {
        return std::find(switches.begin(), switches.end(), word) != switches.end();
    };
    for (int i = 0; i < argc; ++i) {
        const std::string word = args[i];
        if (word == "-h" || word == "--help") {
            options->help = true;
        } else if (takes(word)) {
            (word == "--svg" ? options->svg : word == "--order" ? options->order : options->csv) = true;
        } else if (allowOutput && (word == "-o" || word == "--output")) {
            if (i + 1 >= argc) {
                std::cerr << "zelktrace " << command << ": " << word << " needs a file name\n";
                return false;
            }
            options->output = args[++i];
        } else if (word.size() > 1 && word[0] == '-') {
            std::cerr << "zelktrace " << command << ": unknown option " << word << "\n";
            return false;
        } else if (options->traceFile.empty()) {
            options->traceFile = word;
        } else {
            std::cerr << "zelktrace " << command << ": more than one trace file\n";
            return false;
        }
    }
    if (options->order && !options->svg) {
        std::cerr << "zelktrace " << command << ": --order lays out the picture: use it with --svg\n";
        return false;
    }
    if (!options->help && options->traceFile.empty()) {
        std::cerr << "zelktrace " << command << ": no trace file\n";
        return false;
    }
    return true;
}

std::string baseName(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Opens the trace and runs the first pass. What is left out (missing and
// damaged buffers, records of no thread slot) goes to standard error once,
// here, and into `gaps`.
bool planTrace(const char* command, const Options& options, TraceEventSource& source, TimelinePlan* plan,
               std::vector<std::string>* gaps) {
    std::string error;
    if (!source.open(options.traceFile, &error)) {
        std::cerr << "zelktrace " << command << ": " << error << "\n";
        return false;
    }
    TimelineScan scan;
    source.walk([&](const TraceEvent& e) { scan.feed(e); });
    *plan = scan.finish();
    *gaps = source.problems();
    if (plan->badSlotRecords > 0)
        gaps->push_back(std::to_string(plan->badSlotRecords) + " records name a thread slot outside 0 to 23");
    for (const std::string& gap : *gaps)
        std::cerr << "zelktrace " << command << ": warning: " << options.traceFile << ": " << gap << "\n";
    return true;
}

bool writeJson(std::ostream& out, TraceEventSource& source, const TimelinePlan& plan) {
    const STraceHeader& h = source.header();
    JsonTimelineWriter writer(out, h.processId, baseName(source.fileName()));
    Timeline timeline(writer, &plan);
    source.walk([&](const TraceEvent& e) { timeline.feed(e); });
    timeline.finish();
    writer.finish(timeline.stats(), {{"version", h.version},
                                     {"processId", h.processId},
                                     {"recordCount", h.recordCount},
                                     {"errorCount", h.errorCount},
                                     {"assertCount", h.assertCount},
                                     {"bufferCount", h.bufferCount},
                                     {"recordsRead", source.recordsSeen()},
                                     {"buffersMissing", source.buffersMissing()},
                                     {"buffersDamaged", source.buffersDamaged()}});
    return writer.ok();
}

bool writeSvg(std::ostream& out, TraceEventSource& source, const TimelinePlan& plan,
              const std::vector<std::string>& gaps, bool byOrder) {
    const STraceHeader& h = source.header();
    SvgLayout layout;
    layout.byOrder = byOrder;
    layout.title = baseName(source.fileName()) + ": process " + std::to_string(h.processId);
    std::string line = std::to_string(plan.records) + " records";
    if (plan.any) {
        line += " over " + std::to_string(plan.lastUs / 1000 - plan.firstUs / 1000) + " ms, the first " +
                std::to_string(plan.firstUs / 1000) + " ms after the library was loaded";
    }
    line += "; errors " + std::to_string(h.errorCount) + ", assertions " + std::to_string(h.assertCount);
    layout.notes.push_back(line);
    layout.notes.push_back(byOrder ? "Laid out in the order the records were stored, one column per record; "
                                     "the tooltips give the times."
                                   : "The clock counts milliseconds; records within one millisecond are spaced "
                                     "in the order they were stored.");
    // A few lines of what is missing; the full list went to standard error.
    for (size_t i = 0; i < gaps.size() && i < 3; ++i) layout.notes.push_back("Not shown: " + gaps[i]);
    if (gaps.size() > 3)
        layout.notes.push_back("and " + std::to_string(gaps.size() - 3) + " more problems (see the export's messages)");

    SvgTimelineWriter writer(out, plan, layout);
    Timeline timeline(writer, &plan);
    source.walk([&](const TraceEvent& e) { timeline.feed(e); });
    timeline.finish();
    writer.finish();
    return writer.ok();
}

}  // namespace

int runExport(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc - 1, argv + 1, "export", {"--svg", "--order"}, true, &options)) {
        std::cerr << kExportUsage;
        return kExitUsage;
    }
    if (options.help) {
        std::cout << kExportUsage;
        return kExitOk;
    }
    TraceEventSource source;
    TimelinePlan plan;
    std::vector<std::string> gaps;
    if (!planTrace("export", options, source, &plan, &gaps)) return kExitUnreadable;

    std::ofstream file;
    if (!options.output.empty()) {
        file.open(options.output, std::ios::binary | std::ios::trunc);
        if (!file) {
            std::cerr << "zelktrace export: cannot create " << options.output << "\n";
            return kExitUnreadable;
        }
    }
    std::ostream& out = options.output.empty() ? std::cout : file;
    bool written = options.svg ? writeSvg(out, source, plan, gaps, options.order) : writeJson(out, source, plan);
    if (file.is_open()) {
        file.close();
        written = written && !file.fail();
    }
    if (!written) {
        std::cerr << "zelktrace export: cannot write " << (options.output.empty() ? "standard output" : options.output)
                  << "\n";
        return kExitUnreadable;
    }
    return gaps.empty() ? kExitOk : kExitIncomplete;
}

int runSummary(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc - 1, argv + 1, "summary", {"--csv"}, false, &options)) {
        std::cerr << kSummaryUsage;
        return kExitUsage;
    }
    if (options.help) {
        std::cout << kSummaryUsage;
        return kExitOk;
    }
    TraceEventSource source;
    TimelinePlan plan;
    std::vector<std::string> gaps;
    if (!planTrace("summary", options, source, &plan, &gaps)) return kExitUnreadable;
    SummaryBuilder builder;
    Timeline timeline(builder, &plan);
    source.walk([&](const TraceEvent& e) { timeline.feed(e); });
    timeline.finish();
    const TraceSummary summary = builder.result();
    if (options.csv) {
        printSummaryCsv(std::cout, summary);
    } else {
        const STraceHeader& h = source.header();
        std::cout << baseName(source.fileName()) << ": process " << h.processId << ", " << source.recordsSeen()
                  << " of " << h.recordCount << " records read; errors " << h.errorCount << ", assertions "
                  << h.assertCount << "\n\n";
        printSummaryText(std::cout, summary);
    }
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "zelktrace summary: cannot write standard output\n";
        return kExitUnreadable;
    }
    return gaps.empty() ? kExitOk : kExitIncomplete;
}

}  // namespace zelk::tools
