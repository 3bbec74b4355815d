// Fuzzes `zelktrace export` and `zelktrace summary` (the timeline engine,
// the Trace Event Format, SVG, speedscope and folded-stack writers, the
// export's selection and the summary) with arbitrary trace-file and
// buffer-file bytes. Beyond memory safety it checks the outputs' contracts:
// the JSON parses, with valid UTF-8, and every thread's "B" and "E" events
// pair up in time order, also for a selection taken from the input; the SVG
// is valid UTF-8 without the control characters XML forbids; speedscope's
// file has each profile's opens and closes nested, on frames it lists, at
// times that never go back; folded lines are sorted, distinct, "stack N".
//
// The input gives a trace file and buffer files (trace_input.h), read from
// memory through the same readers as files.
#include <array>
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

#include "export_folded.h"
#include "export_json.h"
#include "export_select.h"
#include "export_source.h"
#include "export_speedscope.h"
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

// Each profile's events nest on the shared frames, at times that never go
// back and stay between its start and end.
void checkSpeedscope(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("profiles") || !doc.HasMember("shared"))
        std::abort();
    const rapidjson::SizeType frames = doc["shared"]["frames"].Size();
    for (const auto& profile : doc["profiles"].GetArray()) {
        std::vector<unsigned> open;
        const double start = profile["startValue"].GetDouble();
        double last = start;
        for (const auto& e : profile["events"].GetArray()) {
            const unsigned frame = e["frame"].GetUint();
            const double at = e["at"].GetDouble();
            if (frame >= frames || at < last) std::abort();
            last = at;
            if (e["type"].GetString()[0] == 'O') {
                open.push_back(frame);
            } else {
                if (open.empty() || open.back() != frame) std::abort();
                open.pop_back();
            }
        }
        if (!open.empty() || last != profile["endValue"].GetDouble()) std::abort();
    }
}

// "a;b N" lines, strictly sorted.
void checkFolded(const std::string& text) {
    std::istringstream lines(text);
    std::string line, previous;
    bool first = true;
    while (std::getline(lines, line)) {
        const size_t space = line.rfind(' ');
        if (space == std::string::npos || space == 0 || space + 1 == line.size()) std::abort();
        for (size_t i = space + 1; i < line.size(); ++i)
            if (line[i] < '0' || line[i] > '9') std::abort();
        const std::string stack = line.substr(0, space);
        if (stack.find('\n') != std::string::npos || (!first && !(previous < stack))) std::abort();
        previous = stack;
        first = false;
    }
}

// A selection made of the input's own last bytes, so that the fuzzer steers
// it: a window, a thread, a component, a depth, each taken or not.
ExportSelection selectionOf(const uint8_t* data, size_t size, const TimelinePlan& plan) {
    ExportSelection s;
    if (size < 4) return s;
    const uint8_t* b = data + size - 4;
    if (b[0] & 1) {
        s.byTime = true;
        const int64_t first = plan.any ? plan.firstNs / kNsPerMs : 0;
        s.fromMs = first + (b[1] & 0x0F);
        s.toMs = s.fromMs + (b[1] >> 4);
    }
    if (b[0] & 2) {
        s.byThread = true;
        s.threadId = plan.tracks[static_cast<size_t>(b[2] % kSlotCount)].threadId;
    }
    if (b[0] & 4) {
        s.byComponent = true;
        s.component = b[3] % zelk::kComponentNameCount;
    }
    if (b[0] & 8) s.maxDepth = 1 + (b[3] >> 4);
    return s;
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
    std::ostringstream speedscope, folded, selectedJson;
    SpeedscopeWriter speedscopeWriter(speedscope, "kx1.trc");
    FoldedWriter foldedWriter(folded);
    JsonTimelineWriter selectedWriter(selectedJson, 1, "kx1.trc");
    std::array<uint32_t, kSlotCount> threadIds{};
    for (int s = 0; s < kSlotCount; ++s) threadIds[static_cast<size_t>(s)] = source.header().threads[s].threadId;
    // The selection before all three: the whole trace is one selection too.
    Tee selected({&speedscopeWriter, &foldedWriter, &selectedWriter});
    SelectionSink select(selected, selectionOf(data, size, plan), threadIds,
                         [&source](int32_t routineId, int32_t* component) {
                             return source.componentOf(routineId, component);
                         });
    Tee tee({&jsonWriter, &svgWriter, &orderWriter, &summary, &select});
    Timeline timeline(tee, &plan);
    source.walk([&](const TraceEvent& e) { timeline.feed(e); });
    timeline.finish();
    jsonWriter.finish(timeline.stats(), {{"recordsRead", source.recordsSeen()}});
    source.report(quiet);
    svgWriter.finish();
    orderWriter.finish();
    speedscopeWriter.finish();
    foldedWriter.finish();
    selectedWriter.finish(timeline.stats(), {});
    if (!jsonWriter.ok() || !svgWriter.ok() || !orderWriter.ok() || !speedscopeWriter.ok() || !foldedWriter.ok() ||
        !selectedWriter.ok())
        std::abort();
    checkJson(json.str());
    checkJson(selectedJson.str());
    checkSpeedscope(speedscope.str());
    checkFolded(folded.str());
    checkSvg(svg.str());
    checkSvg(ordered.str());

    std::ostringstream text;
    const TraceSummary result = summary.result();
    printSummaryText(text, result);
    printSummaryCsv(text, result);
    return 0;
}
