// `zelktrace export` and `zelktrace summary`: two passes over the walker's
// records, the first to plan (leading calls, time range, depth), the second
// to write.
#include "export_command.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "commands.h"
#include "platform/platform.h"
#include "export_folded.h"
#include "export_json.h"
#include "export_select.h"
#include "export_source.h"
#include "export_speedscope.h"
#include "postmortem.h"
#include "summary.h"
#include "timeline.h"
#include "timeline_svg.h"

namespace zelk::tools {

namespace {

// The output file through the platform layer's stream, which opens regular
// files only and stops at the file-size limit with a failed write.
class StreamBuffer : public std::streambuf {
public:
    // Borrows the FILE and never closes it; runExport does that. No put area is set up, so single
    // characters arrive in overflow and blocks in xsputn, and buffering is left to the FILE.
    explicit StreamBuffer(FILE* file) : file_(file) {}

protected:
    int_type overflow(int_type c) override {
        // An eof argument means there is no character to store, so it must answer with something
        // other than eof, or the stream would take it as a failed write.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        return std::fputc(traits_type::to_char_type(c), file_) == EOF ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        // A short count from fwrite goes back unchanged; the ostream sees fewer characters than it
        // asked for and sets its bad state, which is how a full disk or the size limit becomes
        // visible.
        return static_cast<std::streamsize>(std::fwrite(text, 1, static_cast<size_t>(count), file_));
    }
    // Lets a flush of the stream reach the C library's buffer, so that runExport's good() test
    // covers bytes that were still waiting there.
    int sync() override { return std::fflush(file_) == 0 ? 0 : -1; }

private:
    FILE* file_;
};

// The table parseCommand, printHelp and printUsageLine work from. Each option has its long name, a
// short name or null, and the label of its value, null for a plain switch. parseSelection and
// runExport look options up by the long name, so a renamed option must change there too.
const CommandSyntax kExport = {
    "export",
    "[--svg [--order] | --speedscope | --folded] [--from MS] [--to MS]\n"
    "                        [--thread TID] [--component NAME|N] [--max-depth N] [-o OUT] TRACEFILE",
    "Writes the trace in the Trace Event Format (JSON) that chrome://tracing and\n"
    "the Perfetto UI open, to OUT or to standard output. OUT must not be the\n"
    "trace file, its live file or one of its buffer files.\n"
    "\n"
    "Other forms:\n"
    "  --svg               a timeline picture; with --order laid out in stored\n"
    "                      order, one column per record, for calls shorter than\n"
    "                      the clock's millisecond\n"
    "  --speedscope        speedscope's own file format: a frame table and each\n"
    "                      thread's frame opens and closes\n"
    "  --folded            folded stacks for flame-graph tools: one line per\n"
    "                      distinct stack, 'outer;inner;leaf N', N the leaf's own\n"
    "                      time in microseconds summed over its calls\n"
    "\n"
    "What to write (any form; calls keep their nesting):\n"
    "  --from MS, --to MS  only the milliseconds from MS to MS (both included) of\n"
    "                      the trace's clock (the TS of the dump); a call cut by\n"
    "                      the window is clipped to its edges\n"
    "  --thread TID        only that thread (the TID of the dump's head line)\n"
    "  --component NAME|N  only calls and records of routines of that component\n"
    "  --max-depth N       only calls with fewer than N calls open around them\n"
    "                      (1: the outermost ones), and the records made in them\n",
    {{"--svg", nullptr, nullptr},
     {"--order", nullptr, nullptr},
     {"--speedscope", nullptr, nullptr},
     {"--folded", nullptr, nullptr},
     {"--from", nullptr, "MS"},
     {"--to", nullptr, "MS"},
     {"--thread", nullptr, "TID"},
     {"--component", nullptr, "NAME|N"},
     {"--max-depth", nullptr, "N"},
     {"--output", "-o", "a file name"}},
    kTraceExitStatus,
};

const CommandSyntax kSummary = {
    "summary",
    "[--csv] TRACEFILE",
    "Prints calls, total and self time, errors and assertions per routine, and\n"
    "records and maximum depth per thread.\n",
    {{"--csv", nullptr, nullptr}},
    kTraceExitStatus,
};

// Opens the trace and runs the first pass, which plans the layout. Its
// problems are not reported: the pass that writes the output reports its own.
bool planTrace(const std::string& traceFile, Reporter& reporter, TraceEventSource& source, TimelinePlan* plan) {
    // Only a failed open gives false, and then the plan stays as the caller made it. Damage met
    // during the walk does not stop planning; it stays in the source, where planGaps can read it.
    if (!source.open(traceFile, reporter)) return false;
    TimelineScan scan;
    source.walk([&](const TraceEvent& e) { scan.feed(e); });
    *plan = scan.finish();
    return true;
}

// What the writing pass left out goes to standard error, and sets the status.
void reportWritingPass(const TraceEventSource& source, const TimelineStats& stats, Reporter& reporter) {
    // Must follow a full walk, since both the source's problems and the engine's counts come from
    // it. The callers run it just before they take the reporter's exit status, so incomplete input
    // can still change that status.
    source.report(reporter);
    if (stats.badSlotRecords > 0)
        reporter.incomplete(std::to_string(stats.badSlotRecords) +
                            " records name a thread slot outside 0 to 23");
}

// One pass over the records to `writer`, through the selection when there
// is one; the engine's statistics.
TimelineStats writingPass(TraceEventSource& source, const TimelinePlan& plan, TimelineSink& writer,
                          const ExportSelection& selection) {
    std::unique_ptr<SelectionSink> select;
    TimelineSink* sink = &writer;
    // Without a selection the engine feeds the writer directly. With one, the filter sits between
    // them, so the engine still sees all records and can follow the nesting of calls that are not
    // written.
    if (selection.any()) {
        std::array<uint32_t, kSlotCount> threadIds{};
        // Records carry a slot, while the user selects by thread id, so the filter gets the
        // header's id for each slot.
        for (int s = 0; s < kSlotCount; ++s) threadIds[static_cast<size_t>(s)] = source.header().threads[s].threadId;
        select = std::make_unique<SelectionSink>(
            writer, selection, threadIds,
            [&source](int32_t routineId, int32_t* component) { return source.componentOf(routineId, component); });
        sink = select.get();
    }
    // The plan must come from a scan of the same trace. The engine keeps a pointer to it, so the
    // plan has to stay alive through the pass.
    Timeline timeline(*sink, &plan);
    source.walk([&](const TraceEvent& e) { timeline.feed(e); });
    // Has to come after the last record and before the statistics are taken and the writer is
    // finished by the caller.
    timeline.finish();
    return timeline.stats();
}

bool writeJson(std::ostream& out, TraceEventSource& source, const TimelinePlan& plan,
               const ExportSelection& selection, TimelineStats* stats) {
    const STraceHeader& h = source.header();
    JsonTimelineWriter writer(out, h.processId, baseName(source.fileName()));
    *stats = writingPass(source, plan, writer, selection);
    // Built after the pass on purpose: recordsRead and the two buffer counts describe what this
    // walk met, while the entries from version to bufferCount are copied from the header. A reader
    // can compare recordsRead with recordCount to see whether records were lost.
    std::vector<std::pair<std::string, int64_t>> counts = {{"version", h.version},
                                                           {"processId", h.processId},
                                                           {"recordCount", h.recordCount},
                                                           {"errorCount", h.errorCount},
                                                           {"assertCount", h.assertCount},
                                                           {"bufferCount", h.bufferCount},
                                                           {"recordsRead", source.recordsSeen()},
                                                           {"buffersMissing", source.buffersMissing()},
                                                           {"buffersDamaged", source.buffersDamaged()}};
    // A reader can tell a part from the whole.
    if (selection.byTime) {
        // Both edges are written even if one option was given. With --from 5 alone, selectedToMs
        // is 9000000000000, the limit parseSelection starts from.
        counts.emplace_back("selectedFromMs", selection.fromMs);
        counts.emplace_back("selectedToMs", selection.toMs);
    }
    // A flag decides here, not the value, because 0 is accepted as a thread id. The depth needs no
    // flag, since its option takes numbers from 1.
    if (selection.byThread) counts.emplace_back("selectedThread", selection.threadId);
    if (selection.byComponent) counts.emplace_back("selectedComponent", selection.component);
    if (selection.maxDepth > 0) counts.emplace_back("selectedMaxDepth", selection.maxDepth);
    writer.finish(*stats, counts);
    return writer.ok();
}

bool writeSpeedscope(std::ostream& out, TraceEventSource& source, const TimelinePlan& plan,
                     const ExportSelection& selection, TimelineStats* stats) {
    SpeedscopeWriter writer(out, baseName(source.fileName()));
    *stats = writingPass(source, plan, writer, selection);
    // The closing part of the document has to be out before ok() is asked, so that a failure while
    // writing it counts too.
    writer.finish();
    return writer.ok();
}

bool writeFolded(std::ostream& out, TraceEventSource& source, const TimelinePlan& plan,
                 const ExportSelection& selection, TimelineStats* stats) {
    FoldedWriter writer(out);
    *stats = writingPass(source, plan, writer, selection);
    writer.finish();
    return writer.ok();
}

// The picture's frame is drawn before the records, so its notes on what is
// missing come from the planning pass; the messages come from this one.
bool writeSvg(std::ostream& out, TraceEventSource& source, const TimelinePlan& plan,
              const std::vector<std::string>& gaps, bool byOrder, const ExportSelection& selection,
              TimelineStats* stats) {
    const STraceHeader& h = source.header();
    // A part of the trace is framed by what it keeps, found on a pass of
    // its own.
    KeptPlan kept;
    // With a selection the trace is walked three times in all: the plan, this pass, which writes
    // nothing and only measures what the filter keeps, and the drawing pass. The statistics
    // returned here are dropped, because the drawing pass returns its own.
    if (selection.any()) writingPass(source, plan, kept, selection);
    const TimelinePlan& view = selection.any() ? kept.plan() : plan;
    SvgLayout layout;
    layout.byOrder = byOrder;
    layout.title = baseName(source.fileName()) + ": process " + std::to_string(h.processId);
    std::string line = std::to_string(view.records) + " records";
    if (view.any) {
        // Each end is cut to whole milliseconds before subtracting, so the figure counts clock
        // steps. Records at 1900000 and 2100000 ns give 2 - 1 = 1 ms, although they lie 0.2 ms
        // apart.
        line += " over " + std::to_string(view.lastNs / kNsPerMs - view.firstNs / kNsPerMs) + " ms, the first " +
                std::to_string(view.firstNs / kNsPerMs) + " ms after the library was loaded";
    }
    // These two counts come from the header and cover the whole trace, even when a selection
    // narrows the records counted before them.
    line += "; errors " + std::to_string(h.errorCount) + ", assertions " + std::to_string(h.assertCount);
    layout.notes.push_back(line);
    layout.notes.push_back(byOrder ? "Laid out in the order the records were stored, one column per record; "
                                     "the tooltips give the times."
                                   : "The clock counts milliseconds; records within one millisecond are spaced "
                                     "in the order they were stored.");
    if (selection.any()) layout.notes.push_back("Only " + selection.describe() + ".");
    // A few lines of what is missing; the full list goes to standard error.
    for (size_t i = 0; i < gaps.size() && i < 3; ++i) layout.notes.push_back("Not shown: " + gaps[i]);
    if (gaps.size() > 3)
        layout.notes.push_back("and " + std::to_string(gaps.size() - 3) + " more problems (see the export's messages)");

    // The writer is framed by the view, but the pass below still gets the full plan, because the
    // engine in front of the filter replays the whole trace.
    SvgTimelineWriter writer(out, view, layout);
    *stats = writingPass(source, plan, writer, selection);
    writer.finish();
    return writer.ok();
}

// What the planning pass found missing, for the picture's notes.
std::vector<std::string> planGaps(const TraceEventSource& source, const TimelinePlan& plan) {
    // The order matters: writeSvg shows only the first three entries, so the source's own problems
    // come before the missing end and the bad slots.
    std::vector<std::string> gaps = source.problemLines();
    if (!source.input().ended()) gaps.push_back(describeNotEnded(baseName(source.fileName())));
    if (plan.badSlotRecords > 0)
        gaps.push_back(std::to_string(plan.badSlotRecords) + " records name a thread slot outside 0 to 23");
    return gaps;
}

// The live file that belongs to the trace: the one read with it, else the
// one that may lie beside it (kx<pid>.live for kx<pid>.trc).
std::string liveFileOf(const TraceEventSource& source) {
    // The name beside the trace is derived only when no live file was read, so the result may name
    // a file that does not exist.
    const std::string& read = source.input().liveFileName();
    if (!read.empty()) return read;
    return liveFileBeside(source.fileName());
}

// Why `output` must not be written: it is the trace file, its live file or
// one of the buffer files the planning pass found, by file identity (so
// under any name, link or hard link); "" when it is none of them. Opening it
// for writing would empty it before the writing pass reads it, or destroy
// the only record of a trace that did not end.
std::string outputIsInput(const std::string& output, const TraceEventSource& source) {
    const std::string live = liveFileOf(source);
    platform::FileIdentity target;
    platform::FileIdentity input;
    // If the output has no identity to compare, for instance because it does not exist yet, the
    // whole block is skipped and only the name test below can refuse it.
    if (platform::fileIdentity(output.c_str(), &target)) {
        if (platform::fileIdentity(source.fileName().c_str(), &input) && input == target)
            return "the output '" + output + "' is the trace file '" + source.fileName() + "'";
        if (!live.empty() && platform::fileIdentity(live.c_str(), &input) && input == target)
            return "the output '" + output + "' is the trace's live file '" + live + "'";
        // Relies on the planning walk having filled both buffer lists; before it there would be
        // nothing here to compare with. Buffers come in two naming schemes, one by number alone
        // and one by slot and number, and both are checked.
        for (const int32_t number : source.buffersPresent()) {
            const std::string buffer = bufferFileName(source.fileName(), number);
            if (platform::fileIdentity(buffer.c_str(), &input) && input == target)
                return "the output '" + output + "' is buffer file '" + buffer + "' of the trace";
        }
        for (const auto& [slot, number] : source.streamBuffersPresent()) {
            const std::string buffer = streamBufferFileName(source.fileName(), slot, number);
            if (platform::fileIdentity(buffer.c_str(), &input) && input == target)
                return "the output '" + output + "' is buffer file '" + buffer + "' of the trace";
        }
    }
    // Every reader takes a file at a live file's name for one, whether or
    // not one is there now.
    if (liveFileNameProcess(output.c_str(), nullptr) || (!live.empty() && output == live))
        return "the output '" + output + "' has the name of a live file";
    return "";
}

// The selection options; what is wrong with them, or "".
std::string parseSelection(const ParsedCommand& command, ExportSelection* selection) {
    // The unwrapped clock's milliseconds, as far as nanoseconds in 64 bits go.
    constexpr int64_t kMaxMs = 9000000000000;
    int64_t number = 0;
    // The upper edge starts at the limit so that --from alone selects to the end of the trace and
    // passes the order check below. The limit of 9000000000000 ms is 9.0e18 ns, just under the
    // 9.22e18 a signed 64-bit integer holds.
    selection->toMs = kMaxMs;
    // Stops at the first bad value, and the selection may then be half filled; the caller must not
    // use it unless the returned text is empty. Names not matched here, such as --output, are
    // passed over.
    for (const auto& [name, value] : command.values) {
        if (name == "--from" || name == "--to") {
            if (!parseNumber(value, 0, kMaxMs, &number))
                return name + " takes milliseconds of the trace's clock, not '" + value + "'";
            selection->byTime = true;
            (name == "--from" ? selection->fromMs : selection->toMs) = number;
        } else if (name == "--thread") {
            // The upper bound is what lets the cast to 32 bits below keep the number whole; the
            // depth option does the same with INT32_MAX.
            if (!parseNumber(value, 0, UINT32_MAX, &number)) return "--thread takes a thread id, not '" + value + "'";
            selection->byThread = true;
            selection->threadId = static_cast<uint32_t>(number);
        } else if (name == "--component") {
            if (!parseComponent(value, &selection->component))
                return "--component takes a component's name or number, not '" + value + "'";
            selection->byComponent = true;
        } else if (name == "--max-depth") {
            if (!parseNumber(value, 1, INT32_MAX, &number))
                return "--max-depth takes a number of levels from 1, not '" + value + "'";
            selection->maxDepth = static_cast<int32_t>(number);
        }
    }
    // Equal edges are allowed: --from 7 --to 7 keeps the one millisecond 7.
    if (selection->fromMs > selection->toMs)
        return "--from " + std::to_string(selection->fromMs) + " is after --to " + std::to_string(selection->toMs);
    return "";
}

}  // namespace

// Checks run from cheap to costly, and the output is opened last: options first, then the planning
// walk, then the comparison of output and inputs, which needs that walk's buffer lists. Everything
// that can refuse the command for its arguments thus happens before the output file is touched.
int runExport(int argc, char** argv) {
    const ParsedCommand command = parseCommand(kExport, argc, argv);
    if (command.outcome == ParsedCommand::Outcome::Help) {
        printHelp(kExport, stdout);
        return kExitOk;
    }
    if (command.outcome != ParsedCommand::Outcome::Run) return kExitUsage;
    Reporter reporter(kExport.name);
    const auto usage = [&](const std::string& text) {
        reporter.usageError(text);
        printUsageLine(kExport, stderr);
        return kExitUsage;
    };
    const bool svg = command.has("--svg");
    const bool speedscope = command.has("--speedscope");
    const bool folded = command.has("--folded");
    // No form at all is fine and means JSON; the sum only rejects two or more.
    if (int{svg} + int{speedscope} + int{folded} > 1) return usage("--svg, --speedscope and --folded are other forms: give one");
    if (command.has("--order") && !svg) return usage("--order lays out the picture: use it with --svg");
    ExportSelection selection;
    const std::string error = parseSelection(command, &selection);
    if (!error.empty()) return usage(error);
    const std::string output = command.value("--output");

    TraceEventSource source;
    TimelinePlan plan;
    if (!planTrace(command.traceFile, reporter, source, &plan)) return kExitUnreadable;
    const std::vector<std::string> gaps = planGaps(source, plan);

    if (!output.empty()) {
        const std::string clash = outputIsInput(output, source);
        if (!clash.empty()) return reporter.usageError(clash + "; nothing is written");
    }
    FILE* file = nullptr;
    if (!output.empty()) {
        file = platform::openChosenOutput(output.c_str());
        if (file == nullptr) return reporter.failure("cannot create '" + output + "'");
    }
    // With no output name the FILE is null, but then `out` is std::cout and nothing goes through
    // this buffer.
    StreamBuffer fileBuffer(file);
    std::ostream fileStream(&fileBuffer);
    std::ostream& out = file == nullptr ? std::cout : fileStream;
    TimelineStats stats;
    bool written = svg          ? writeSvg(out, source, plan, gaps, command.has("--order"), selection, &stats)
                   : speedscope ? writeSpeedscope(out, source, plan, selection, &stats)
                   : folded     ? writeFolded(out, source, plan, selection, &stats)
                                : writeJson(out, source, plan, selection, &stats);
    if (file != nullptr) {
        // The flush comes before fclose because it writes through the FILE. A write error may show
        // up only when buffered bytes go out, so the flush and the close both count toward
        // success, along with the writer's own verdict.
        fileStream.flush();
        const bool flushed = fileStream.good();
        const bool closed = std::fclose(file) == 0;  // closed whatever the flush gave
        written = flushed && closed && written;
    }
    // A failed write ends here, so the trace's own problems are listed only for output that was
    // written in full.
    if (!written) return reporter.failure("cannot write " + (output.empty() ? "standard output" : "'" + output + "'"));
    reportWritingPass(source, stats, reporter);
    return reporter.exitStatus();
}

int runSummary(int argc, char** argv) {
    const ParsedCommand command = parseCommand(kSummary, argc, argv);
    if (command.outcome == ParsedCommand::Outcome::Help) {
        printHelp(kSummary, stdout);
        return kExitOk;
    }
    if (command.outcome != ParsedCommand::Outcome::Run) return kExitUsage;
    Reporter reporter(kSummary.name);
    TraceEventSource source;
    TimelinePlan plan;
    // Although the summary draws nothing, its engine takes the same plan as the exports, so the
    // trace is walked twice here too.
    if (!planTrace(command.traceFile, reporter, source, &plan)) return kExitUnreadable;
    SummaryBuilder builder;
    Timeline timeline(builder, &plan);
    PostMortem postMortem;
    // One walk feeds both consumers: the timeline for the figures and the post-mortem for the
    // threads' state at the end. The latter is gathered even with --csv, where it is not printed.
    source.walk([&](const TraceEvent& e) {
        timeline.feed(e);
        postMortem.feed(e);
    });
    // The engine has to be finished before the builder is asked for its result on the next line.
    timeline.finish();
    const TraceSummary summary = builder.result();
    if (command.has("--csv")) {
        printSummaryCsv(std::cout, summary);
    } else {
        const STraceHeader& h = source.header();
        std::cout << baseName(source.fileName()) << ": process " << h.processId << ", " << source.recordsSeen()
                  << " of " << h.recordCount << " records read; errors " << h.errorCount << ", assertions "
                  << h.assertCount << "\n";
        const DroppedBuffers* dropped = source.dropped();
        // Drops counted per stream have no single range, so describeDropped words them. Otherwise
        // one range went missing: with last 4 and a bufferCount of 10, the text says buffers 5 to
        // 9 were kept and 0 to 4 dropped.
        if (dropped != nullptr && dropped->streams > 0)
            std::cout << "These figures cover the kept buffers only: " << describeDropped(*dropped) << "\n";
        else if (dropped != nullptr)
            std::cout << "These figures cover the kept buffers " << dropped->last + 1 << " to " << h.bufferCount - 1
                      << " only: buffers 0 to " << dropped->last << " were dropped by KEP=" << dropped->keep << "\n";
        std::cout << "\n";
        printSummaryText(std::cout, summary);
        if (wantsPostMortem(source, postMortem))
            printPostMortem(std::cout, deathCauseOf(source, postMortem), postMortem.threads());
    }
    // Flushed before the test, because a full disk or closed pipe may show only when the buffered
    // text leaves; it also puts the tables out ahead of the messages.
    std::cout.flush();
    if (!std::cout) return reporter.failure("cannot write standard output");
    reportWritingPass(source, timeline.stats(), reporter);
    return reporter.exitStatus();
}

}  // namespace zelk::tools
