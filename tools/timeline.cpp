// The timeline engine: calls from Enter and Exit records, per thread slot.
#include "timeline.h"

#include <algorithm>

#include "format/records.h"

namespace zelk::tools {

namespace {

// Far beyond any real trace (278 years), and small enough that
// nanoseconds still fit a signed 64-bit number.
constexpr int64_t kMaxClockMs = int64_t{1} << 43;

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF,
// or a sequence cut short).
size_t utf8SequenceLength(std::string_view s, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = at(i);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0) low = 0xA0;   // overlong
        if (b == 0xED) high = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0) low = 0x90;   // overlong
        if (b == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    if (s.size() - i < length) return 0;
    if (at(i + 1) < low || at(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return length;
}

bool isCallType(int32_t type) { return type == kEnter || type == kExit; }

// A call as its Enter (or, when that is missing, its Exit) describes it.
OpenCall callOf(const TraceEvent& e, int64_t startNs) {
    OpenCall call;
    call.routineId = e.routineId;
    call.routine = e.routine;
    call.component = e.component;
    call.file = e.file;
    call.depth = e.depth;
    call.line = e.line;
    call.probe = e.probe;
    call.startNs = startNs;
    if (e.type == kEnter) {
        call.recordNumber = e.recordNumber;
    } else {
        call.enterMissing = true;
    }
    return call;
}

}  // namespace

bool isErrorType(int32_t type) { return type == kError || type == kErrorW; }
bool isAssertType(int32_t type) { return type == kAssert || type == kAssertW; }

std::string narrowToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        const size_t length = utf8SequenceLength(bytes, i);
        if (length != 0) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            appendUtf8(out, b);  // Latin-1
            ++i;
        }
    }
    return out;
}

std::string wideToUtf8(std::string_view units) {
    std::string out;
    out.reserve(units.size());
    const size_t count = units.size() / 2;
    const auto unit = [&](size_t k) {
        return static_cast<uint32_t>(static_cast<unsigned char>(units[2 * k])) |
               static_cast<uint32_t>(static_cast<unsigned char>(units[2 * k + 1])) << 8;
    };
    for (size_t k = 0; k < count; ++k) {
        const uint32_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < count) {
            const uint32_t next = unit(k + 1);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
                ++k;
                continue;
            }
        }
        appendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    return out;
}

std::string hexBytes(std::string_view data) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(data.size() * 3);
    for (size_t i = 0; i < data.size(); ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (i != 0) out += ' ';
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::array<uint32_t, kSlotCount> uniqueThreadIds(const uint32_t (&ids)[kSlotCount]) {
    std::array<uint32_t, kSlotCount> out{};
    const auto inTable = [&](uint32_t v) { return std::find(std::begin(ids), std::end(ids), v) != std::end(ids); };
    for (int s = 0; s < kSlotCount; ++s) {
        out[s] = ids[s];
        if (std::find(out.begin(), out.begin() + s, ids[s]) == out.begin() + s) continue;
        uint32_t candidate = 0x7FFFFF00u + static_cast<uint32_t>(s);  // below 2^31, for readers of signed ids
        while (inTable(candidate) || std::find(out.begin(), out.begin() + s, candidate) != out.begin() + s)
            candidate -= kSlotCount;
        out[s] = candidate;
    }
    return out;
}

int64_t TraceClock::unwrap(uint32_t raw) {
    if (!started_) {
        started_ = true;
        lastRaw_ = raw;
        last_ = raw;
        return last_;
    }
    int64_t step = static_cast<uint32_t>(raw - lastRaw_);
    if (step >= (int64_t{1} << 31)) step -= int64_t{1} << 32;
    const int64_t t = std::clamp<int64_t>(last_ + step, 0, kMaxClockMs);
    // Only forward steps move the reference, so a record a few milliseconds
    // late does not make the next one look like a wrap.
    if (step > 0) {
        lastRaw_ = raw;
        last_ = t;
    }
    return t;
}

int componentNumber(std::string_view component) {
    for (int i = 0; i < kComponentNameCount - 1; ++i)
        if (component == kComponentNames[i]) return i;
    return kComponentNameCount - 1;
}

std::string routineLabel(std::string_view routine, int32_t routineId) {
    if (!routine.empty()) return std::string(routine);
    return "routine #" + std::to_string(routineId);
}

// ---- Timeline ---------------------------------------------------------------

Timeline::Timeline(TimelineSink& sink, const TimelinePlan* plan) : sink_(sink), plan_(plan) {}

void Timeline::feed(const TraceEvent& e) {
    if (e.threadNo < 0 || e.threadNo >= kSlotCount) {
        ++stats_.badSlotRecords;
        return;
    }
    const int slot = e.threadNo;
    Track& track = tracks_[slot];
    // One thread's records are made one after another; only a shared slot
    // can step back, and viewers need each track in time order.
    const int64_t t = e.hasFineTime ? fineTimeOf(track, e.fineNs) : timeOf(slot, track, millisecondOf(track, e));
    if (!track.started) startTrack(slot, e.threadId, t);
    ++stats_.records;
    sink_.record(e, t);
    if (e.type == kEnter) {
        enter(slot, track, e, t);
    } else if (e.type == kExit) {
        exit(slot, track, e, t);
    } else {
        int level = -1;
        if (!track.stack.empty()) {
            OpenCall& top = track.stack.back();
            if (isErrorType(e.type)) ++top.errors;
            if (isAssertType(e.type)) ++top.asserts;
            level = static_cast<int>(track.stack.size()) - 1;
        }
        sink_.instant(slot, e, t, level);
    }
}

int64_t Timeline::millisecondOf(Track& track, const TraceEvent& e) {
    return track.started ? std::max(clock_.unwrap(e.timestampMs), track.lastMs) : clock_.unwrap(e.timestampMs);
}

// A record's own fine time, kept after the slot's last: one thread's
// records are made one after another.
int64_t Timeline::fineTimeOf(Track& track, int64_t fineNs) {
    int64_t t = std::clamp<int64_t>(fineNs, 0, kMaxClockMs * kNsPerMs);
    if (track.started && t <= track.lastNs) t = track.lastNs + 1;
    track.lastMs = t / kNsPerMs;
    track.lastNs = t;
    track.place = 0;
    track.placesInMs = 0;
    return t;
}

int64_t placeInMillisecondNs(int64_t place, int64_t records) {
    constexpr int64_t kNsPerUs = kNsPerMs / 1000;
    if (records <= kEvenlySpacedRecords) return std::min(place, kEvenlySpacedRecords - 1) * kNsPerUs;
    // place < records, and records is bounded by the records in the files.
    return static_cast<int64_t>(static_cast<double>(std::min(place, records - 1)) * static_cast<double>(kNsPerMs) /
                                static_cast<double>(records));
}

// The record's time on its slot, which also moves the slot's place in the
// millisecond on.
int64_t Timeline::timeOf(int slot, Track& track, int64_t ms) {
    if (track.started && ms == track.lastMs) {
        ++track.place;
    } else {
        if (track.started) noteMillisecondEnd(slot, track);
        track.place = 0;
        track.placesInMs = 0;
        if (plan_ != nullptr) {
            const std::vector<DenseMillisecond>& dense = plan_->tracks[slot].dense;
            while (track.nextDense < dense.size() && dense[track.nextDense].ms < ms) ++track.nextDense;
            if (track.nextDense < dense.size() && dense[track.nextDense].ms == ms)
                track.placesInMs = dense[track.nextDense].records;
        }
    }
    int64_t t = ms * kNsPerMs + placeInMillisecondNs(track.place, track.placesInMs);
    // Strictly after the slot's last record while the millisecond has room:
    // only a second reading that finds more records than the first, or more
    // than a million in one millisecond, runs out of it.
    if (track.started && t <= track.lastNs) t = std::min(track.lastNs + 1, ms * kNsPerMs + kNsPerMs - 1);
    if (track.started) t = std::max(t, track.lastNs);
    track.lastMs = ms;
    track.lastNs = t;
    return t;
}

// The first pass keeps the milliseconds that need spreading.
void Timeline::noteMillisecondEnd(int slot, const Track& track) {
    const int64_t records = track.place + 1;
    if (plan_ == nullptr && records > kEvenlySpacedRecords) dense_[slot].push_back({track.lastMs, records});
}

void Timeline::startTrack(int slot, uint32_t threadId, int64_t timeNs) {
    Track& track = tracks_[slot];
    track.started = true;
    sink_.trackBegin(slot, threadId);
    if (plan_ == nullptr) return;
    for (const OpenCall& leading : plan_->tracks[slot].leading) {
        if (track.stack.size() >= static_cast<size_t>(kMaxOpenCalls)) break;
        track.stack.push_back(leading);
        track.stack.back().startNs = timeNs;
        ++stats_.entersMissing;
        sink_.callBegin(slot, track.stack.back(), static_cast<int>(track.stack.size()) - 1);
    }
}

// Half the distance to the slot's next place in its millisecond, past the
// slot's last record: where a call that has no length ends.
int64_t Timeline::afterLastRecord(const Track& track) {
    const int64_t step = track.placesInMs > kEvenlySpacedRecords ? kNsPerMs / track.placesInMs : kNsPerMs / 1000;
    const int64_t endOfMs = track.lastMs * kNsPerMs + kNsPerMs - 1;
    return std::max(track.lastNs, std::min(track.lastNs + std::max<int64_t>(step / 2, 1), endOfMs));
}

void Timeline::popAndEnd(int slot, Track& track, int64_t endNs, const TraceEvent* exitRecord) {
    const OpenCall call = track.stack.back();
    track.stack.pop_back();
    // A call begun and ended at one record (its Enter is not in view) still
    // ends after it begins: viewers that sort by time would otherwise put
    // the end first.
    if (endNs <= call.startNs) {
        endNs = afterLastRecord(track);
        track.lastNs = endNs;
    }
    if (exitRecord == nullptr) ++stats_.exitsMissing;
    if (!track.stack.empty()) {
        track.stack.back().childMs += endNs / kNsPerMs - call.startNs / kNsPerMs;
        track.stack.back().childNs += endNs - call.startNs;
    }
    sink_.callEnd(slot, call, static_cast<int>(track.stack.size()), endNs, exitRecord);
}

void Timeline::enter(int slot, Track& track, const TraceEvent& e, int64_t timeNs) {
    // A call at this depth or deeper that is still open lost its Exit.
    while (!track.stack.empty() && track.stack.back().depth >= e.depth)
        popAndEnd(slot, track, timeNs, nullptr);
    if (track.stack.size() >= static_cast<size_t>(kMaxOpenCalls)) {
        ++stats_.untrackedCalls;
        return;
    }
    track.stack.push_back(callOf(e, timeNs));
    sink_.callBegin(slot, track.stack.back(), static_cast<int>(track.stack.size()) - 1);
}

void Timeline::exit(int slot, Track& track, const TraceEvent& e, int64_t timeNs) {
    while (!track.stack.empty() && track.stack.back().depth > e.depth)
        popAndEnd(slot, track, timeNs, nullptr);
    if (!track.stack.empty() && track.stack.back().depth == e.depth) {
        if (track.stack.back().routineId == e.routineId) {
            popAndEnd(slot, track, timeNs, &e);
            return;
        }
        popAndEnd(slot, track, timeNs, nullptr);  // another routine's call lost its Exit
    }
    // An Exit without its Enter: a call of no length at its own time.
    ++stats_.entersMissing;
    if (track.stack.size() >= static_cast<size_t>(kMaxOpenCalls)) {
        ++stats_.untrackedCalls;
        return;
    }
    track.stack.push_back(callOf(e, timeNs));
    sink_.callBegin(slot, track.stack.back(), static_cast<int>(track.stack.size()) - 1);
    popAndEnd(slot, track, timeNs, &e);
}

void Timeline::finish() {
    for (int slot = 0; slot < kSlotCount; ++slot)
        if (tracks_[slot].started) noteMillisecondEnd(slot, tracks_[slot]);
    sink_.finishing();
    // The calls still open end just after their slot's last record, which
    // lies inside them.
    for (int slot = 0; slot < kSlotCount; ++slot) {
        Track& track = tracks_[slot];
        const int64_t end = afterLastRecord(track);
        while (!track.stack.empty()) popAndEnd(slot, track, end, nullptr);
    }
}

// ---- TimelineScan -------------------------------------------------------------

class TimelineScan::Collector : public TimelineSink {
public:
    explicit Collector(TimelinePlan& plan) : plan_(plan) {}
    void record(const TraceEvent& e, int64_t timeNs) override {
        TrackPlan& track = plan_.tracks[e.threadNo];
        if (!track.used) {
            track.used = true;
            track.threadId = e.threadId;
            track.firstNs = timeNs;
            track.maxDepth = e.depth;
        }
        track.lastNs = timeNs;
        track.maxDepth = std::max(track.maxDepth, e.depth);
        ++track.records;
    }
    void callBegin(int slot, const OpenCall& call, int level) override {
        TrackPlan& track = plan_.tracks[slot];
        track.maxLevels = std::max(track.maxLevels, level + 1);
        plan_.callComponents[static_cast<size_t>(componentNumber(call.component))] = true;
    }

private:
    TimelinePlan& plan_;
};

TimelineScan::TimelineScan()
    : collector_(std::make_unique<Collector>(plan_)),
      timeline_(std::make_unique<Timeline>(*collector_, nullptr)) {}

TimelineScan::~TimelineScan() = default;

void TimelineScan::feed(const TraceEvent& e) {
    if (e.threadNo >= 0 && e.threadNo < kSlotCount) {
        SlotScan& scan = slots_[e.threadNo];
        // Every earlier record of the slot was deeper: this Exit ends a call
        // that was open before the first record in view.
        std::vector<OpenCall>& leading = plan_.tracks[e.threadNo].leading;
        if (e.type == kExit && e.depth < scan.minCallDepth && e.depth <= scan.minOtherDepth &&
            leading.size() < static_cast<size_t>(kMaxOpenCalls)) {
            const auto keep = [this](std::string_view name) -> std::string_view {
                if (name.empty()) return {};
                return plan_.names->emplace_back(name);
            };
            OpenCall call = callOf(e, 0);  // begun at the slot's first record in the second pass
            call.routine = keep(e.routine);
            call.component = keep(e.component);
            call.file = keep(e.file);
            leading.push_back(call);  // innermost first, for now
        }
        int32_t& least = isCallType(e.type) ? scan.minCallDepth : scan.minOtherDepth;
        least = std::min(least, e.depth);
    }
    timeline_->feed(e);
}

TimelinePlan TimelineScan::finish() {
    timeline_->finish();
    plan_.badSlotRecords = timeline_->stats().badSlotRecords;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        TrackPlan& track = plan_.tracks[slot];
        if (!track.used) continue;
        track.dense = std::move(timeline_->dense_[slot]);
        // The last record's time as the second pass will give it, once its
        // millisecond's records are counted.
        if (!track.dense.empty() && track.dense.back().ms == track.lastNs / kNsPerMs) {
            const int64_t records = track.dense.back().records;
            track.lastNs = track.dense.back().ms * kNsPerMs + placeInMillisecondNs(records - 1, records);
        }
        std::reverse(track.leading.begin(), track.leading.end());
        // An upper bound: the leading calls were counted as calls of no length.
        track.maxLevels = std::min<int32_t>(
            track.maxLevels + static_cast<int32_t>(track.leading.size()), kMaxOpenCalls);
        plan_.records += track.records;
        if (!plan_.any) {
            plan_.any = true;
            plan_.firstNs = track.firstNs;
            plan_.lastNs = track.lastNs;
        }
        plan_.firstNs = std::min(plan_.firstNs, track.firstNs);
        plan_.lastNs = std::max(plan_.lastNs, track.lastNs);
    }
    return std::move(plan_);
}

void runTimeline(const std::vector<TraceEvent>& events, TimelineSink& sink, TimelinePlan* planOut,
                 TimelineStats* statsOut) {
    TimelineScan scan;
    for (const TraceEvent& e : events) scan.feed(e);
    const TimelinePlan plan = scan.finish();
    Timeline timeline(sink, &plan);
    for (const TraceEvent& e : events) timeline.feed(e);
    timeline.finish();
    if (planOut != nullptr) *planOut = plan;
    if (statsOut != nullptr) *statsOut = timeline.stats();
}

}  // namespace zelk::tools
