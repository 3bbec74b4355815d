// A static SVG timeline of a trace: one band per thread slot, calls stacked
// by nesting, errors and assertions marked, routine names where they fit and
// as tooltips (<title>). Any browser shows it; rsvg-convert turns it into a
// picture for a report.
//
// The layout comes from the first pass (the time range, the slots and how
// deep each one nests), so the second pass can draw each call as it ends.
// Within one row calls come in time order; a call that falls on pixels its
// row has already painted is not drawn again, so the file stays bounded by
// the picture's size, not the trace's.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "timeline.h"

namespace zelk::tools {

// Rows drawn per band; deeper calls are counted, not drawn.
constexpr int kSvgMaxRows = 24;

struct SvgLayout {
    int widthPx = 1200;
    std::string title;             // the first line
    std::vector<std::string> notes;  // one line each under the title (missing buffers, ...)
    // One column per record in stored order instead of a time axis: for
    // traces whose calls take less than the clock's millisecond.
    bool byOrder = false;
};

class SvgTimelineWriter : public TimelineSink {
public:
    // Writes the frame: title, legend, time axis and the empty bands.
    SvgTimelineWriter(std::ostream& out, const TimelinePlan& plan, const SvgLayout& layout);
    ~SvgTimelineWriter() override;
    SvgTimelineWriter(const SvgTimelineWriter&) = delete;
    SvgTimelineWriter& operator=(const SvgTimelineWriter&) = delete;

    void record(const TraceEvent& event, int64_t timeNs) override;
    void callBegin(int slot, const OpenCall& call, int level) override;
    void callEnd(int slot, const OpenCall& call, int level, int64_t endNs,
                 const TraceEvent* exit) override;
    void instant(int slot, const TraceEvent& event, int64_t timeNs, int level) override;
    void finishing() override;

    // Writes the closing line (what was not drawn) and ends the document.
    void finish();
    bool ok() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Text for XML character data and attribute values: markup characters
// escaped, and the C0 controls XML forbids (all but tab, line feed and
// carriage return) shown as their control pictures (U+2400 + c). Expects
// valid UTF-8.
std::string xmlEscape(std::string_view utf8);

}  // namespace zelk::tools
