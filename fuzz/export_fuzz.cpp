// Fuzzes `zelktrace export` and `zelktrace summary` (the timeline engine,
// the Trace Event Format writer, the SVG writer and the summary) with
// arbitrary trace-file and buffer-file bytes. Beyond memory safety it checks
// the outputs' contracts: the JSON parses, with valid UTF-8, and every
// thread's "B" and "E" events pair up in time order; the SVG is valid UTF-8
// without the control characters XML forbids.
//
// Input (as for format_fuzz.cpp): one flag byte, the 16-bit little-endian
// lengths of the trace part and of each buffer part, then the parts. Flags:
//   bit 0      pad the trace file with zeros up to its header's traceSize
//   bit 1      pad each buffer file with zeros up to the header's bufferSize
//   bits 2-3   number of buffer files (0 to 3)
//   bit 4      number them 0, 2, 3 (a missing middle buffer) instead of 0, 1, 2
// Padding is capped at 1 MB, so small inputs still give whole real files.
#include <unistd.h>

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
#include "zelktrace.h"

namespace {

using namespace zelk::tools;

constexpr size_t kPadLimit = 1 << 20;

struct Workspace {
    std::string dir;
    Workspace() {
        char pattern[] = "/tmp/zelk-export-fuzz-XXXXXX";
        if (mkdtemp(pattern) != nullptr) dir = pattern;
    }
    std::string file(const std::string& name) const { return dir + "/" + name; }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

int32_t le32At(const std::string& bytes, size_t offset) {
    if (bytes.size() < offset + 4) return 0;
    int32_t v;
    memcpy(&v, bytes.data() + offset, 4);
    return v;
}

void padTo(std::string& bytes, int32_t size) {
    if (size > 0 && static_cast<size_t>(size) > bytes.size())
        bytes.resize(static_cast<size_t>(size) < kPadLimit ? static_cast<size_t>(size) : kPadLimit, '\0');
}

bool writeFile(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return true;
}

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
    std::map<uint32_t, int> open;
    std::map<uint32_t, int64_t> last;
    for (const auto& e : doc["traceEvents"].GetArray()) {
        const std::string ph = e["ph"].GetString();
        if (ph == "M") continue;
        const uint32_t tid = e["tid"].GetUint();
        const int64_t ts = e["ts"].GetInt64();
        if (last.count(tid) != 0 && ts < last[tid]) std::abort();
        last[tid] = ts;
        if (ph == "B") ++open[tid];
        if (ph == "E" && --open[tid] < 0) std::abort();
    }
    for (const auto& entry : open)
        if (entry.second != 0) std::abort();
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
    Workspace& w = workspace();
    if (w.dir.empty() || size < 3) return 0;
    const uint8_t flags = data[0];
    const int bufferFiles = (flags >> 2) & 3;
    const size_t headerBytes = 3 + 2 * static_cast<size_t>(bufferFiles);
    if (size < headerBytes) return 0;

    size_t at = headerBytes;
    auto take = [&](uint16_t wanted) {
        const size_t n = wanted < size - at ? wanted : size - at;
        std::string part(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return part;
    };
    std::string traceBytes = take(le16(data + 1));
    if (flags & 1) padTo(traceBytes, le32At(traceBytes, offsetof(STraceHeader, traceSize)));
    const int32_t bufferSize = le32At(traceBytes, offsetof(STraceHeader, bufferSize));

    const std::string trace = w.file("kx1.trc");
    for (int n = 0; n < 4; ++n) remove(w.file("kx1." + std::to_string(n)).c_str());
    if (!writeFile(trace, traceBytes)) return 0;
    for (int i = 0; i < bufferFiles; ++i) {
        std::string buffer = take(le16(data + 3 + 2 * i));
        if (flags & 2) padTo(buffer, bufferSize);
        const int number = (flags & 16) && i > 0 ? i + 1 : i;
        writeFile(w.file("kx1." + std::to_string(number)), buffer);
    }

    TraceEventSource source;
    std::string error;
    if (!source.open(trace, &error)) return 0;
    TimelineScan scan;
    source.walk([&](const TraceEvent& e) { scan.feed(e); });
    const TimelinePlan plan = scan.finish();

    std::ostringstream json, svg;
    JsonTimelineWriter jsonWriter(json, source.header().processId, "kx1.trc");
    SvgLayout layout;
    layout.title = "kx1.trc";
    layout.notes = source.problems();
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
