// speedscope's file format through RapidJSON's writer.
#include "export_speedscope.h"

#include <array>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "export_rapidjson.h"

namespace zelk::tools {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                     rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

// One row of the shared frame table. Its position in frames_ is the number the events refer to, so
// rows are only appended, never moved or removed.
struct Frame {
    std::string name;  // valid UTF-8
    std::string file;
    int32_t line = 0;
    bool hasLine = false;
};

// A profile's events, as they come: per event the frame number shifted left
// by one (the low bit set for a close) and the nanoseconds since the event
// before, each as a base-128 number of 7 bits a byte.
struct Profile {
    bool used = false;
    uint32_t threadId = 0;
    // Stays false until add() records a first event; finish() leaves out the profiles where it is
    // still false.
    bool any = false;
    // Both the profile's startValue and the base that writeProfile() adds the stored time
    // differences to.
    int64_t firstNs = 0;
    int64_t lastNs = 0;
    std::vector<unsigned char> events;
};

// Low seven bits go first, and a set high bit says that another byte follows: 300 becomes 0xAC
// 0x02. Values below 128, zero included, take one byte.
void putNumber(std::vector<unsigned char>& bytes, uint64_t value) {
    while (value >= 0x80) {
        bytes.push_back(static_cast<unsigned char>(value | 0x80));
        value >>= 7;
    }
    bytes.push_back(static_cast<unsigned char>(value));
}

// Reads back one number of putNumber() and leaves *at just past it, so calls must follow the order
// in which the numbers were put.
uint64_t takeNumber(const std::vector<unsigned char>& bytes, size_t* at) {
    uint64_t value = 0;
    for (int shift = 0; *at < bytes.size(); shift += 7) {
        const unsigned char b = bytes[(*at)++];
        value |= uint64_t{b & 0x7Fu} << shift;
        if ((b & 0x80) == 0) break;
    }
    return value;
}

}  // namespace

class SpeedscopeWriter::Impl {
public:
    Impl(std::ostream& out, std::string_view name) : out_(out), writer_(buffer_), name_(narrowToUtf8(name)) {}

    // Hands the buffered text to the stream once there are at least `atLeast` bytes; 0 sends
    // whatever is there. Clearing the buffer in the middle of the document is possible because
    // writer_ keeps its nesting state apart from it.
    void flush(size_t atLeast) {
        if (buffer_.GetSize() < atLeast) return;
        out_.write(buffer_.GetString(), static_cast<std::streamsize>(buffer_.GetSize()));
        buffer_.Clear();
    }
    void key(const char* name) { good_ &= writer_.Key(name); }
    // The writer checks the encoding, so text that is not valid UTF-8 clears good_. Callers pass
    // literals or text that went through narrowToUtf8().
    void string(const std::string& valid) {
        good_ &= writer_.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
    }
    // Microseconds: whole ones as an integer, else with three decimals at
    // most, as the Trace Event export writes "ts".
    void microseconds(int64_t ns) {
        if (ns % 1000 == 0) {
            good_ &= writer_.Int64(ns / 1000);
            return;
        }
        char text[32];
        // 1234500 ns prints as "1234.500" and is cut to "1234.5". The remainder is not zero here,
        // so the trimming stops at a digit before it can reach the point.
        int length = std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ns / 1000),
                                   static_cast<long long>(ns % 1000));
        while (text[length - 1] == '0') --length;
        good_ &= writer_.RawValue(text, static_cast<size_t>(length), rapidjson::kNumberType);
    }

    // One frame per routine: the name and file of the routine table, the
    // line of the first of its Enters in view.
    uint64_t frameOf(const OpenCall& call) {
        // The size before the append is the index the new frame gets, so the map entry and the
        // push_back below must stay together.
        auto [found, added] = frameIndex_.try_emplace(call.routineId, frames_.size());
        if (added) {
            Frame frame;
            frame.name = narrowToUtf8(routineLabel(call.routine, call.routineId));
            frame.file = narrowToUtf8(call.file);
            frames_.push_back(std::move(frame));
        }
        Frame& frame = frames_[found->second];
        // A call whose Enter is missing gives no line, so a frame may start without one and get it
        // from a later call. This works because the frames are written only in finish().
        if (!frame.hasLine && !call.enterMissing) {
            frame.line = call.line;
            frame.hasLine = true;
        }
        return found->second;
    }

    void add(int slot, uint64_t frame, bool close, int64_t timeNs) {
        Profile& p = profiles_[static_cast<size_t>(slot)];
        // The first event sets both times, so its own stored difference is 0.
        if (!p.any) {
            p.any = true;
            p.firstNs = p.lastNs = timeNs;
        }
        // The engine's times never go back on a slot; the format refuses it.
        if (timeNs < p.lastNs) timeNs = p.lastNs;
        // Frame 5 is stored as 10 for an open and 11 for a close. The difference that follows
        // cannot be negative after the clamp above, which the unsigned cast relies on.
        putNumber(p.events, frame << 1 | (close ? 1 : 0));
        putNumber(p.events, static_cast<uint64_t>(timeNs - p.lastNs));
        p.lastNs = timeNs;
    }

    void writeProfile(int slot, const Profile& p) {
        // Put directly into the buffer, behind the writer's back: it is only white space between
        // JSON tokens, which breaks up the lines of the output.
        buffer_.Put('\n');
        good_ &= writer_.StartObject();
        key("type");
        string("evented");
        key("name");
        string("slot " + std::to_string(slot) +
               (slot == kSharedSlot ? " (shared: the 24th thread and every later one)"
                                    : " (thread " + std::to_string(p.threadId) + ")"));
        key("unit");
        string("microseconds");
        key("startValue");
        microseconds(p.firstNs);
        key("endValue");
        microseconds(p.lastNs);
        key("events");
        good_ &= writer_.StartArray();
        int64_t t = p.firstNs;
        // Each turn takes the two numbers add() put, code then difference. With firstNs 5000 and
        // differences 0 and 1500, the events are written at 5 and 6.5 microseconds.
        for (size_t at = 0; at < p.events.size();) {
            const uint64_t code = takeNumber(p.events, &at);
            t += static_cast<int64_t>(takeNumber(p.events, &at));
            good_ &= writer_.StartObject();
            key("type");
            good_ &= writer_.String((code & 1) != 0 ? "C" : "O");
            key("frame");
            good_ &= writer_.Uint64(code >> 1);
            key("at");
            microseconds(t);
            good_ &= writer_.EndObject();
            flush(kFlushBytes);
        }
        good_ &= writer_.EndArray();
        good_ &= writer_.EndObject();
    }

    // Adds no closes of its own: a call still in open_ would leave its open event unmatched, so
    // the engine must have ended every call before.
    void finish() {
        good_ &= writer_.StartObject();
        key("$schema");
        string("https://www.speedscope.app/file-format-schema.json");
        key("exporter");
        string("zelktrace export");
        key("name");
        string(name_);
        key("activeProfileIndex");
        // An index into the array written below, which skips slots without events; 0 is therefore
        // the first slot that has any, not necessarily slot 0.
        good_ &= writer_.Int(0);
        key("profiles");
        good_ &= writer_.StartArray();
        for (int s = 0; s < kSlotCount; ++s) {
            const Profile& p = profiles_[static_cast<size_t>(s)];
            if (p.any) writeProfile(s, p);
        }
        good_ &= writer_.EndArray();
        buffer_.Put('\n');
        key("shared");
        good_ &= writer_.StartObject();
        key("frames");
        good_ &= writer_.StartArray();
        for (const Frame& frame : frames_) {
            buffer_.Put('\n');
            good_ &= writer_.StartObject();
            key("name");
            string(frame.name);
            if (!frame.file.empty()) {
                key("file");
                string(frame.file);
            }
            if (frame.hasLine) {
                key("line");
                good_ &= writer_.Int(frame.line);
            }
            good_ &= writer_.EndObject();
            flush(kFlushBytes);
        }
        good_ &= writer_.EndArray();
        good_ &= writer_.EndObject();
        good_ &= writer_.EndObject();
        buffer_.Put('\n');
        // Sends the rest whatever its size, then flushes the stream so that a late write failure
        // shows in ok().
        flush(0);
        out_.flush();
    }

    static constexpr size_t kFlushBytes = 1 << 16;
    std::ostream& out_;
    // Must be declared before writer_, which is constructed over it.
    rapidjson::StringBuffer buffer_;
    JsonWriter writer_;
    std::string name_;
    std::array<Profile, kSlotCount> profiles_;
    std::vector<Frame> frames_;
    std::unordered_map<int32_t, size_t> frameIndex_;
    // The frame of each open call, per slot, for its close.
    std::array<std::vector<uint64_t>, kSlotCount> open_;
    // Once false it stays false; writing goes on regardless, and the caller learns of it through
    // ok().
    bool good_ = true;
};

SpeedscopeWriter::SpeedscopeWriter(std::ostream& out, std::string_view name)
    : impl_(std::make_unique<Impl>(out, name)) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
SpeedscopeWriter::~SpeedscopeWriter() = default;

// Only notes the thread for the profile's name; a slot that gets no call afterwards still has no
// profile in the file.
void SpeedscopeWriter::trackBegin(int slot, uint32_t threadId) {
    impl_->profiles_[static_cast<size_t>(slot)].threadId = threadId;
}

void SpeedscopeWriter::callBegin(int slot, const OpenCall& call, int /*level*/) {
    Impl& d = *impl_;
    const uint64_t frame = d.frameOf(call);
    d.open_[static_cast<size_t>(slot)].push_back(frame);
    d.add(slot, frame, false, call.startNs);
}

// The close takes its frame from the top of the slot's stack rather than from the call, so it
// names the same frame as the latest open and the events stay nested.
void SpeedscopeWriter::callEnd(int slot, const OpenCall& /*call*/, int /*level*/, int64_t endNs,
                               const TraceEvent* /*exit*/) {
    Impl& d = *impl_;
    std::vector<uint64_t>& open = d.open_[static_cast<size_t>(slot)];
    if (open.empty()) return;  // the engine ends only what it began
    d.add(slot, open.back(), true, endNs);
    open.pop_back();
}

void SpeedscopeWriter::finish() { impl_->finish(); }

// Meaningful after finish(), since most stream errors can only appear once the text is written
// out.
bool SpeedscopeWriter::ok() const { return impl_->good_ && !impl_->out_.fail(); }

}  // namespace zelk::tools
