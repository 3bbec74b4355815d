// Trace Event Format output through RapidJSON's streaming writer.
#include "export_json.h"

#include <array>
#include <cstdio>


#include "export_rapidjson.h"
#include "format/records.h"
#include "postmortem.h"

namespace zelk::tools {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                     rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

std::string hex32(int32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<uint32_t>(value));
    return text;
}

}  // namespace

class JsonTimelineWriter::Impl {
public:
    Impl(std::ostream& out, uint32_t processId) : out_(out), writer_(buffer_), pid_(processId) {}

    // The writer fills a buffer that goes to the stream in large pieces;
    // emptying it between events leaves the writer's state alone.
    void flush(size_t atLeast) {
        if (buffer_.GetSize() < atLeast) return;
        out_.write(buffer_.GetString(), static_cast<std::streamsize>(buffer_.GetSize()));
        buffer_.Clear();
    }
    void newline() { buffer_.Put('\n'); }

    // Names and file names are token bytes from the file: made valid UTF-8
    // the same way as record texts.
    void text(std::string_view bytes) {
        const std::string valid = narrowToUtf8(bytes);
        good_ &= writer_.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
    }
    void utf8(const std::string& valid) {
        good_ &= writer_.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
    }
    void key(const char* name) { good_ &= writer_.Key(name); }
    void integer(const char* name, int64_t value) {
        key(name);
        good_ &= writer_.Int64(value);
    }
    void unsignedInteger(const char* name, uint32_t value) {
        key(name);
        good_ &= writer_.Uint(value);
    }
    void flag(const char* name) {
        key(name);
        good_ &= writer_.Bool(true);
    }

    // "ts" is in microseconds: whole ones as an integer, else with the
    // nanoseconds as three decimals at most (no trailing zeros).
    void timestamp(int64_t timeNs) {
        key("ts");
        if (timeNs % 1000 == 0) {
            good_ &= writer_.Int64(timeNs / 1000);
            return;
        }
        char text[32];
        int length = std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(timeNs / 1000),
                                   static_cast<long long>(timeNs % 1000));
        while (text[length - 1] == '0') --length;
        good_ &= writer_.RawValue(text, static_cast<size_t>(length), rapidjson::kNumberType);
    }

    // Starts an event object with the fields every event of a track has.
    void startEvent(const char* phase, int slot, int64_t timeNs) {
        newline();  // one event per line: whitespace between values
        good_ &= writer_.StartObject();
        key("ph");
        good_ &= writer_.String(phase);
        timestamp(timeNs);
        unsignedInteger("pid", pid_);
        unsignedInteger("tid", tids_[slot]);
    }
    void nameAndCategory(std::string_view routine, int32_t routineId, std::string_view component) {
        key("name");
        text(routineLabel(routine, routineId));
        key("cat");
        text(component.empty() ? std::string_view("(null)") : component);
    }
    void endEvent() {
        good_ &= writer_.EndObject();
        flush(kFlushBytes);
    }

    // A metadata event ("M"), open in its "args" object; a process's has no
    // tid. Its category is the one Chrome gives them: some readers expect
    // every event to have one.
    void startMetadata(const char* name, const uint32_t* threadId) {
        newline();
        good_ &= writer_.StartObject();
        key("ph");
        good_ &= writer_.String("M");
        key("name");
        good_ &= writer_.String(name);
        key("cat");
        good_ &= writer_.String("__metadata");
        unsignedInteger("pid", pid_);
        if (threadId != nullptr) unsignedInteger("tid", *threadId);
        key("args");
        good_ &= writer_.StartObject();
    }
    void endMetadata() {
        good_ &= writer_.EndObject();
        endEvent();
    }

    static constexpr size_t kFlushBytes = 1 << 16;
    std::ostream& out_;
    rapidjson::StringBuffer buffer_;
    JsonWriter writer_;
    uint32_t pid_;
    std::array<uint32_t, kSlotCount> tids_{};
    bool good_ = true;
};

JsonTimelineWriter::JsonTimelineWriter(std::ostream& out, uint32_t processId, std::string_view processName)
    : impl_(std::make_unique<Impl>(out, processId)) {
    Impl& j = *impl_;
    j.good_ &= j.writer_.StartObject();
    j.key("displayTimeUnit");
    j.good_ &= j.writer_.String("ms");
    j.key("traceEvents");
    j.good_ &= j.writer_.StartArray();
    j.startMetadata("process_name", nullptr);
    j.key("name");
    j.text(processName);
    j.endMetadata();
}

JsonTimelineWriter::~JsonTimelineWriter() = default;

void JsonTimelineWriter::trackBegin(int slot, uint32_t threadId) {
    Impl& j = *impl_;
    j.tids_[slot] = threadId;
    j.startMetadata("thread_name", &threadId);
    j.key("name");
    // The shared slot's id is only that of the thread that took it last.
    j.utf8("slot " + std::to_string(slot) +
           (slot == kSharedSlot
                ? " (shared: the 24th thread and every later one, each from depth 0, so depths can go below 0)"
                : " (thread " + std::to_string(threadId) + ")"));
    j.endMetadata();
    j.startMetadata("thread_sort_index", &threadId);
    j.integer("sort_index", slot);
    j.endMetadata();
}

// A "B" event has no args: speedscope names a frame after the event's name
// followed by its args, so that the routine's name is all it shows. The
// routine's values (the same for every call) and the call's own go into the
// "E" args, which Perfetto and chrome://tracing merge into the call's slice.
void JsonTimelineWriter::callBegin(int slot, const OpenCall& call, int /*level*/) {
    Impl& j = *impl_;
    j.startEvent("B", slot, call.startNs);
    j.nameAndCategory(call.routine, call.routineId, call.component);
    j.endEvent();
}

void JsonTimelineWriter::callEnd(int slot, const OpenCall& call, int /*level*/, int64_t endNs,
                                 const TraceEvent* exit) {
    Impl& j = *impl_;
    j.startEvent("E", slot, endNs);
    j.nameAndCategory(call.routine, call.routineId, call.component);
    j.key("args");
    j.good_ &= j.writer_.StartObject();
    j.integer("routineId", call.routineId);
    j.key("component");
    j.text(call.component.empty() ? std::string_view("(null)") : call.component);
    if (!call.file.empty()) {
        j.key("file");
        j.text(call.file);
    }
    if (!call.enterMissing) j.integer("line", call.line);  // else the Exit's line: not the routine's
    j.integer("depth", call.depth);
    if (call.enterMissing) {
        j.flag("enterMissing");
    } else {
        j.integer("probe", call.probe);
        j.integer("record", call.recordNumber);
    }
    if (exit != nullptr) {
        j.integer("rc", exit->rc);
        j.key("rcHex");
        j.utf8(hex32(exit->rc));
        j.integer("exitLine", exit->line);
        j.integer("exitProbe", exit->probe);
        j.integer("exitRecord", exit->recordNumber);
    } else {
        j.flag("exitMissing");
    }
    j.good_ &= j.writer_.EndObject();
    j.endEvent();
}

void JsonTimelineWriter::instant(int slot, const TraceEvent& e, int64_t timeNs, int /*level*/) {
    Impl& j = *impl_;
    j.startEvent("i", slot, timeNs);
    j.key("s");
    j.good_ &= j.writer_.String("t");
    j.key("name");
    const char* typeName = recordTypeName(e.type);
    // The death of the process, on its faulting thread's track, is named so.
    const std::string death = deathEventName(e);
    j.utf8(!death.empty() ? death : typeName != nullptr ? std::string(typeName) : "type " + std::to_string(e.type));
    j.key("cat");
    j.text(e.component.empty() ? std::string_view("(null)") : e.component);
    j.key("args");
    j.good_ &= j.writer_.StartObject();
    j.key("routine");
    j.text(routineLabel(e.routine, e.routineId));
    j.integer("routineId", e.routineId);
    if (!e.file.empty()) {
        j.key("file");
        j.text(e.file);
    }
    j.integer("line", e.line);
    j.integer("probe", e.probe);
    j.integer("depth", e.depth);
    j.integer("record", e.recordNumber);
    if (e.hasRc) {
        j.integer("rc", e.rc);
        j.key("rcHex");
        j.utf8(hex32(e.rc));
    }
    if (e.hasText) {
        j.key("text");
        j.utf8(e.text);
    }
    if (e.type == kData || e.type == kDataW) {
        j.integer("dataLength", static_cast<int64_t>(e.data.size()));
        j.key("data");
        j.utf8(hexBytes(e.data));
    }
    j.good_ &= j.writer_.EndObject();
    j.endEvent();
}

void JsonTimelineWriter::finish(const TimelineStats& stats,
                                const std::vector<std::pair<std::string, int64_t>>& counts) {
    Impl& j = *impl_;
    j.newline();
    j.good_ &= j.writer_.EndArray();
    j.key("otherData");
    j.good_ &= j.writer_.StartObject();
    for (const auto& [name, value] : counts) {
        j.good_ &= j.writer_.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        j.good_ &= j.writer_.Int64(value);
    }
    j.integer("badSlotRecords", stats.badSlotRecords);
    j.integer("untrackedCalls", stats.untrackedCalls);
    j.integer("exitsMissing", stats.exitsMissing);
    j.integer("entersMissing", stats.entersMissing);
    j.good_ &= j.writer_.EndObject();
    j.good_ &= j.writer_.EndObject();
    j.newline();
    j.flush(0);
    j.out_.flush();
}

bool JsonTimelineWriter::ok() const { return impl_->good_ && !impl_->out_.fail(); }

}  // namespace zelk::tools
