// Fuzzes `zelktrace export` and `zelktrace summary` (the timeline engine,
// the Trace Event Format writer, the SVG writer and the summary) with
// arbitrary trace-file and buffer-file bytes. Beyond memory safety it checks
// the outputs' contracts: the JSON parses, with valid UTF-8, and every
// thread's "B" and "E" events pair up in time order; the SVG is valid UTF-8
// without the control characters XML forbids.
//
// The input gives a trace file and buffer files (trace_input.h), read from
// memory through the same readers as files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>


#include "export_json.h"
#include "export_source.h"
#include "export_rapidjson.h"
#include "summary.h"
#include "timeline.h"
#include "timeline_svg.h"
#include "trace_input.h"
#include "zelktrace.h"

namespace {

using namespace zelk::tools;

// Hands every report to all three writers, so one second pass serves them.
class Tee : public TimelineSink {
public:
    explicit Tee(std::vector<TimelineSink*> sinks) : sinks_(std::move(sinks)) {}
    void trackBegin(int slot, uint32_t threadId) override {
        for (TimelineSink* s : sinks_) s->trackBegin(slot, threadId);
    }
    void record(const TraceEvent& e, int64_t t) override {
        for (TimelineSink* s : sinks_) s->record(e, t);
    }
    void callBegin(int slot, const OpenCall& c, int level) override {
        for (TimelineSink* s : sinks_) s->callBegin(slot, c, level);
    }
    void callEnd(int slot, const OpenCall& c, int level, int64_t t, const TraceEvent* exit) override {
        for (TimelineSink* s : sinks_) s->callEnd(slot, c, level, t, exit);
    }
    void instant(int slot, const TraceEvent& e, int64_t t, int level) override {
        for (TimelineSink* s : sinks_) s->instant(slot, e, t, level);
    }
    void finishing() override {
        for (TimelineSink* s : sinks_) s->finishing();
    }

private:
    std::vector<TimelineSink*> sinks_;
};

void checkJson(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("traceEvents")) std::abort();
    // Per thread: the begin times of the open calls. A call ends after it
    // begins; times are microseconds, in fractions where a millisecond is busy.
    std::map<uint32_t, std::vector<double>> open;
    std::map<uint32_t, double> last;
    for (const auto& e : doc["traceEvents"].GetArray()) {
        const std::string ph = e["ph"].GetString();
        if (ph == "M") continue;
        const uint32_t tid = e["tid"].GetUint();
        if (!e["ts"].IsNumber()) std::abort();
        const double ts = e["ts"].GetDouble();
        if (last.count(tid) != 0 && ts < last[tid]) std::abort();
        last[tid] = ts;
        if (ph == "B") open[tid].push_back(ts);
        if (ph == "E") {
            if (open[tid].empty() || !(ts > open[tid].back())) std::abort();
            open[tid].pop_back();
        }
    }
    for (const auto& entry : open)
        if (!entry.second.empty()) std::abort();
}

void checkSvg(const std::string& svg) {
    if (narrowToUtf8(svg) != svg) std::abort();
    for (char c : svg) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Kept from input to input: its strings keep their memory, so that
    // padding an input to a large buffer size costs no fresh pages.
    static zelk::MemoryTraceFiles files;
    if (!zelkfuzz::traceFromInput(data, size, &files)) return 0;

    TraceEventSource source;
    Reporter quiet("export", nullptr);
    if (!source.open(files, "kx1.trc", quiet)) return 0;
    TimelineScan scan;
    source.walk([&](const TraceEvent& e) { scan.feed(e); });
    const TimelinePlan plan = scan.finish();

    std::ostringstream json, svg;
    JsonTimelineWriter jsonWriter(json, source.header().processId, "kx1.trc");
    SvgLayout layout;
    layout.title = "kx1.trc";
    layout.notes = source.problemLines();
    SvgTimelineWriter svgWriter(svg, plan, layout);
    std::ostringstream ordered;
    layout.byOrder = true;
    SvgTimelineWriter orderWriter(ordered, plan, layout);
    SummaryBuilder summary;
    Tee tee({&jsonWriter, &svgWriter, &orderWriter, &summary});
    Timeline timeline(tee, &plan);
    source.walk([&](const TraceEvent& e) { timeline.feed(e); });
    timeline.finish();
    jsonWriter.finish(timeline.stats(), {{"recordsRead", source.recordsSeen()}});
    source.report(quiet);
    svgWriter.finish();
    orderWriter.finish();
    if (!jsonWriter.ok() || !svgWriter.ok() || !orderWriter.ok()) std::abort();
    checkJson(json.str());
    checkSvg(svg.str());
    checkSvg(ordered.str());

    std::ostringstream text;
    const TraceSummary result = summary.result();
    printSummaryText(text, result);
    printSummaryCsv(text, result);
    return 0;
}
