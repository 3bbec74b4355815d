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


// RapidJSON's reader checks the output; its own branches are no coverage
// worth steering by, and instrumented they cost a fifth of each run.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#endif
#include "export_rapidjson.h"
#if defined(__clang__)
#pragma clang attribute pop
#endif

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

// Reads the JSON as it streams past (no document tree: the check is most of
// a run's cost otherwise) and checks each event of "traceEvents" as its
// object closes: per thread, times never go back, and every "E" ends the
// latest open "B" after it began; at the end no call is open.
class EventCheck : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, EventCheck> {
public:
    bool StartObject() {
        if (++depth_ == kEventDepth && inEvents_) event_ = Event();
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        if (depth_-- == kEventDepth && inEvents_) return endEvent();
        return true;
    }
    bool StartArray() {
        ++depth_;
        if (depth_ == kEventDepth - 1 && key_ == "traceEvents" && !sawEvents_) inEvents_ = sawEvents_ = true;
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        if (depth_-- == kEventDepth - 1) inEvents_ = false;
        return true;
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        if (depth_ == 1 || (inEvents_ && depth_ == kEventDepth)) key_.assign(text, length);
        return true;
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (field() && key_ == "ph") {
            event_.ph.assign(text, length);
            event_.hasPh = true;
        }
        return true;
    }
    bool Uint(unsigned value) {
        if (field() && key_ == "tid") {
            event_.tid = value;
            event_.hasTid = true;
        }
        return number(value);
    }
    bool Int(int value) { return number(value); }
    bool Int64(int64_t value) { return number(static_cast<double>(value)); }
    bool Uint64(uint64_t value) { return number(static_cast<double>(value)); }
    bool Double(double value) { return number(value); }
    bool Default() { return true; }

    // The document was an object holding "traceEvents", and no call is open.
    bool complete() const {
        if (!sawEvents_) return false;
        for (const auto& entry : open_)
            if (!entry.second.empty()) return false;
        return true;
    }

private:
    static constexpr int kEventDepth = 3;  // root object, traceEvents array, event

    struct Event {
        std::string ph;
        bool hasPh = false;
        uint32_t tid = 0;
        bool hasTid = false;
        double ts = 0;
        bool hasTs = false;
    };

    bool field() const { return inEvents_ && depth_ == kEventDepth; }

    bool number(double value) {
        if (field() && key_ == "ts") {
            event_.ts = value;
            event_.hasTs = true;
        }
        return true;
    }

    // A call ends after it begins; times are microseconds, in fractions
    // where a millisecond is busy.
    bool endEvent() {
        if (!event_.hasPh) return false;
        if (event_.ph == "M") return true;
        if (!event_.hasTid || !event_.hasTs) return false;
        const auto last = last_.find(event_.tid);
        if (last != last_.end() && event_.ts < last->second) return false;
        last_[event_.tid] = event_.ts;
        std::vector<double>& open = open_[event_.tid];
        if (event_.ph == "B") open.push_back(event_.ts);
        if (event_.ph == "E") {
            if (open.empty() || !(event_.ts > open.back())) return false;
            open.pop_back();
        }
        return true;
    }

    int depth_ = 0;
    bool inEvents_ = false;
    bool sawEvents_ = false;
    std::string key_;
    Event event_;
    std::map<uint32_t, std::vector<double>> open_;
    std::map<uint32_t, double> last_;
};

void checkJson(const std::string& json) {
    rapidjson::Reader reader;
    rapidjson::StringStream stream(json.c_str());
    EventCheck check;
    if (!reader.Parse<rapidjson::kParseValidateEncodingFlag>(stream, check) || !check.complete()) std::abort();
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF) without the C0 controls XML forbids.
void checkSvg(const std::string& svg) {
    const auto* p = reinterpret_cast<const unsigned char*>(svg.data());
    const auto* end = p + svg.size();
    while (p < end) {
        const unsigned char b = *p;
        if (b < 0x80) {
            if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') std::abort();
            ++p;
            continue;
        }
        const int length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        if (length == 0 || b > 0xF4 || end - p < length) std::abort();
        uint32_t code = b & (0x7F >> length);
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) std::abort();
            code = (code << 6) | (p[i] & 0x3F);
        }
        const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) std::abort();
        p += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelkfuzz::InputFiles input;  // strings kept from input to input
    zelk::MemoryTraceFiles& files = input.files();
    if (!input.read(data, size)) return 0;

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
