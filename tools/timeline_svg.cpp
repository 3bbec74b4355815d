// The SVG timeline: the frame up front, then one element per drawn call or
// mark as the engine reports them.
#include "timeline_svg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "format/records.h"
#include "postmortem.h"

namespace zelk::tools {

namespace {

constexpr int kLeft = 170;      // thread labels
constexpr int kRight = 16;
constexpr int kLaneHeight = 12;  // marks of Error, Assert and other records
constexpr int kRowHeight = 16;
constexpr int kBandPad = 3;
constexpr int kBandGap = 4;
constexpr int kLineHeight = 16;
constexpr double kCharWidth = 6.6;  // 11 px monospace
constexpr int kMinCallWidth = 2;    // a call within one millisecond still shows
constexpr int kMarkQuantum = 3;     // marks closer than this are drawn once
constexpr size_t kTooltipChars = 300;

// One colour per component number, light enough for black names; the last
// for calls of no named component.
constexpr const char* kComponentColours[kComponentNameCount] = {
    "#8ecae6", "#ffd166", "#a7c957", "#cdb4db", "#f4a261", "#90be6d",
    "#ffafcc", "#bde0fe", "#e9c46a", "#84a59d", "#c8c8c8",
};
constexpr const char* kErrorColour = "#d62828";
constexpr const char* kAssertColour = "#f77f00";
constexpr const char* kMarkColour = "#555555";      // other records, outlines of cut calls
constexpr const char* kPageColour = "#ffffff";
constexpr const char* kBandColours[2] = {"#fafafa", "#f3f3f3"};  // alternating
constexpr const char* kBandOutline = "#d0d0d0";
constexpr const char* kGridColour = "#e0e0e0";
constexpr const char* kNoteColour = "#444444";       // notes, axis labels, thread ids
constexpr const char* kFooterColour = "#666666";

const char* componentColour(std::string_view component) {
    return kComponentColours[componentNumber(component)];
}

std::string componentLegendName(int number) {
    return number == kComponentNameCount - 1 ? "other" : kComponentNames[number];
}

// The shared slot's second label line, and what it means.
constexpr const char* kSharedSlotLabel = "shared: 24th thread on";
constexpr const char* kSharedSlotNote =
    "Slot 23 is shared: the 24th thread and every later one record on it, each from depth 0, so its "
    "depth can go below 0.";

size_t codePoints(std::string_view utf8) {
    return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The first `count` code points, with "…" in place of the last one when the
// text is longer.
std::string fitText(std::string_view utf8, size_t count) {
    if (codePoints(utf8) <= count) return std::string(utf8);
    if (count == 0) return {};
    size_t kept = 0, end = 0;
    while (end < utf8.size()) {
        if ((static_cast<unsigned char>(utf8[end]) & 0xC0) != 0x80) {
            if (kept == count - 1) break;
            ++kept;
        }
        ++end;
    }
    return std::string(utf8.substr(0, end)) + "\xE2\x80\xA6";
}

std::string durationText(int64_t ms) {
    if (ms < 10000) return std::to_string(ms) + " ms";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ms) / 1000.0);
    return text;
}

// The smallest of 1, 2 and 5 times a power of ten at or above `raw`.
int64_t niceStep(int64_t raw) {
    int64_t power = 1;
    while (true) {
        for (int64_t m : {1, 2, 5})
            if (m * power >= raw) return m * power;
        if (power > INT64_MAX / 100) return power;
        power *= 10;
    }
}

}  // namespace

std::string xmlEscape(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\t': case '\n': case '\r': out += static_cast<char>(c); break;
            default:
                if (c < 0x20) {
                    // U+2400 + c, the control picture.
                    out += "\xE2\x90";
                    out += static_cast<char>(0x80 + c);
                } else if (c == 0xEF && i + 2 < utf8.size() && utf8[i + 1] == '\xBF' &&
                           (utf8[i + 2] == '\xBE' || utf8[i + 2] == '\xBF')) {
                    out += "\xEF\xBF\xBD";  // U+FFFE and U+FFFF are not XML characters
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

class SvgTimelineWriter::Impl {
public:
    Impl(std::ostream& out, const TimelinePlan& plan, const SvgLayout& layout)
        : out_(out), width_(std::max(layout.widthPx, kLeft + kRight + 100)), byOrder_(layout.byOrder) {
        std::vector<std::string> notes = layout.notes;
        if (plan.tracks[kSharedSlot].used) notes.push_back(kSharedSlotNote);
        const Frame frame = layOut(plan, static_cast<int>(notes.size()));
        writeTitle(layout.title, notes);
        writeLegend(frame.legendY, plan.callComponents);
        writeAxis(frame.axisY, frame.bandsBottom);
        writeBands(frame);
        out_ << "<g font-family=\"monospace\" font-size=\"11\">\n";
    }

    struct Band {
        bool used = false;
        uint32_t threadId = 0;
        int rows = 1;
        int top = 0;
        std::vector<int> lastEnd;  // per row: right edge of what is painted, in pixels
        std::array<int, 3> lastMark{-1, -1, -1};
        // Laid out by order: the column each open call began in, per row,
        // and the band's records so far.
        std::vector<int64_t> startColumn;
        int64_t records = 0;
        int64_t lastColumn = 0;
    };

    // Where the parts of the picture go, from the top.
    struct Frame {
        int legendY = 0;
        int axisY = 0;
        int bandsTop = 0;
        int bandsBottom = 0;
    };

    // The scale, the bands' places and the picture's height.
    Frame layOut(const TimelinePlan& plan, int noteLines) {
        if (byOrder_) {
            span_ = std::max<int64_t>(plan.records, 1);  // columns
        } else {
            t0_ = plan.any ? plan.firstNs : 0;
            span_ = std::max<int64_t>(plan.any ? plan.lastNs - plan.firstNs : 0, 1);
        }
        plotWidth_ = width_ - kLeft - kRight;

        Frame frame;
        frame.legendY = 26 + kLineHeight * noteLines + 4;
        frame.axisY = frame.legendY + 22;
        frame.bandsTop = frame.axisY + 8;
        int y = frame.bandsTop;
        for (int s = 0; s < kSlotCount; ++s) {
            const TrackPlan& track = plan.tracks[s];
            if (!track.used) continue;
            Band& band = bands_[s];
            band.used = true;
            band.threadId = track.threadId;
            band.rows = std::clamp(track.maxLevels, 1, kSvgMaxRows);
            band.top = y;
            band.lastEnd.assign(static_cast<size_t>(band.rows), -1);
            band.startColumn.assign(static_cast<size_t>(band.rows), 0);
            y += bandHeight(band) + kBandGap;
        }
        if (y == frame.bandsTop) y += kNoRecordsHeight;
        frame.bandsBottom = y;
        footerY_ = y + 14;
        height_ = footerY_ + 10;
        return frame;
    }

    void writeTitle(const std::string& title, const std::vector<std::string>& notes) {
        out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width_ << "\" height=\"" << height_
             << "\" viewBox=\"0 0 " << width_ << ' ' << height_
             << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
             << "<rect width=\"100%\" height=\"100%\" fill=\"" << kPageColour << "\"/>\n"
             << "<text x=\"8\" y=\"18\" font-size=\"15\" font-weight=\"bold\">" << xmlEscape(narrowToUtf8(title))
             << "</text>\n";
        int noteY = 18;
        for (const std::string& note : notes) {
            noteY += kLineHeight;
            out_ << "<text x=\"8\" y=\"" << noteY << "\" fill=\"" << kNoteColour << "\">"
                 << xmlEscape(narrowToUtf8(note)) << "</text>\n";
        }
    }

    // One swatch per component that has calls, then the marks.
    void writeLegend(int legendY, const std::array<bool, kComponentNameCount>& components) {
        int x = 8;
        for (int i = 0; i < kComponentNameCount; ++i) {
            if (!components[static_cast<size_t>(i)]) continue;
            const std::string name = componentLegendName(i);
            out_ << "<rect x=\"" << x << "\" y=\"" << legendY << "\" width=\"10\" height=\"10\" fill=\""
                 << kComponentColours[i] << "\"/><text x=\"" << x + 13 << "\" y=\"" << legendY + 9
                 << "\" font-size=\"10\">" << name << "</text>\n";
            x += 13 + static_cast<int>(static_cast<double>(name.size()) * 6.0) + 10;
        }
        out_ << "<path d=\"M" << x << ' ' << legendY << "h8l-4 8z\" fill=\"" << kErrorColour
             << "\"/><text x=\"" << x + 11 << "\" y=\"" << legendY + 9 << "\" font-size=\"10\">error</text>\n";
        x += 50;
        out_ << "<path d=\"M" << x << ' ' << legendY << "h8l-4 8z\" fill=\"" << kAssertColour
             << "\"/><text x=\"" << x + 11 << "\" y=\"" << legendY + 9 << "\" font-size=\"10\">assertion</text>\n";
        x += 70;
        out_ << "<circle cx=\"" << x + 3 << "\" cy=\"" << legendY + 5 << "\" r=\"2.5\" fill=\"" << kMarkColour
             << "\"/><text x=\"" << x + 9 << "\" y=\"" << legendY + 9 << "\" font-size=\"10\">other record</text>\n";
        x += 85;
        out_ << "<rect x=\"" << x << "\" y=\"" << legendY << "\" width=\"16\" height=\"10\" fill=\""
             << kComponentColours[kComponentNameCount - 1] << "\" stroke=\"" << kMarkColour
             << "\" stroke-dasharray=\"3 2\"/><text x=\"" << x + 20 << "\" y=\"" << legendY + 9
             << "\" font-size=\"10\">call cut off</text>\n";
    }

    // Axis and grid: whole milliseconds from the first record in view (the
    // clock has no finer unit), or record counts.
    void writeAxis(int axisY, int bandsBottom) {
        const int64_t step = byOrder_ ? niceStep((span_ + 7) / 8)
                                      : std::max<int64_t>(kNsPerMs, niceStep((span_ + 7) / 8));
        const auto label = [&](int64_t t) {
            if (byOrder_) return std::to_string(t) + (t == 0 ? " records" : "");
            constexpr int64_t kNsPerSecond = 1000 * kNsPerMs;
            return step >= kNsPerSecond ? std::to_string(t / kNsPerSecond) + " s"
                                        : std::to_string(t / kNsPerMs) + " ms";
        };
        out_ << "<g stroke=\"" << kGridColour << "\">\n";
        for (int64_t t = 0; t <= span_; t += step)
            out_ << "<line x1=\"" << xOf(t0_ + t) << "\" y1=\"" << axisY + 2 << "\" x2=\"" << xOf(t0_ + t)
                 << "\" y2=\"" << bandsBottom << "\"/>\n";
        out_ << "</g>\n<g font-size=\"10\" fill=\"" << kNoteColour << "\" text-anchor=\"middle\">\n";
        for (int64_t t = 0; t <= span_; t += step)
            out_ << "<text x=\"" << xOf(t0_ + t) << "\" y=\"" << axisY << "\">" << label(t) << "</text>\n";
        out_ << "</g>\n";
    }

    // The bands, empty; calls and marks are drawn over them.
    void writeBands(const Frame& frame) {
        bool shade = false;
        for (int s = 0; s < kSlotCount; ++s) {
            const Band& band = bands_[s];
            if (!band.used) continue;
            out_ << "<rect x=\"" << kLeft << "\" y=\"" << band.top << "\" width=\"" << plotWidth_
                 << "\" height=\"" << bandHeight(band) << "\" fill=\"" << kBandColours[shade ? 1 : 0]
                 << "\" stroke=\"" << kBandOutline << "\"/>\n"
                 << "<text x=\"8\" y=\"" << band.top + 13 << "\" font-weight=\"bold\">slot " << s
                 << "</text><text x=\"8\" y=\"" << band.top + 27 << "\" font-size=\"11\" fill=\"" << kNoteColour
                 << "\">";
            // The shared slot's id is only that of the thread that took it last.
            if (s == kSharedSlot)
                out_ << kSharedSlotLabel << "<title>" << kSharedSlotNote << "</title>";
            else
                out_ << "thread " << band.threadId;
            out_ << "</text>\n";
            shade = !shade;
        }
        if (frame.bandsBottom == frame.bandsTop + kNoRecordsHeight)
            out_ << "<text x=\"" << kLeft << "\" y=\"" << frame.bandsTop + 24 << "\">no records</text>\n";
    }

    // Where a call lies on the x axis, in pixels before rounding.
    std::pair<double, double> span(const Band& band, const OpenCall& call, int level, int64_t endNs,
                                   const TraceEvent* exit) const {
        if (!byOrder_) return {xOf(call.startNs), xOf(endNs)};
        const int64_t start = band.startColumn[static_cast<size_t>(level)];
        // An Exit is the call's last column; a call ended for want of one
        // ends before the record that ended it, or after its band's last.
        const int64_t end = exit != nullptr ? current_ + 1 : finishing_ ? band.lastColumn + 1 : current_;
        return {xOf(start), xOf(std::max(end, start))};
    }
    double instantX(int64_t timeNs) const { return byOrder_ ? xOf(current_) + columnWidth() / 2 : xOf(timeNs); }
    double columnWidth() const { return static_cast<double>(plotWidth_) / static_cast<double>(span_); }

    static int bandHeight(const Band& band) { return kLaneHeight + band.rows * kRowHeight + 2 * kBandPad; }

    // Inside the plot: a call still open at the end ends half a place after
    // the last record, which may lie past the scale's end.
    double xOf(int64_t t) const {
        const double x = kLeft + static_cast<double>(t - t0_) * plotWidth_ / static_cast<double>(span_);
        return std::clamp(x, static_cast<double>(kLeft), static_cast<double>(kLeft + plotWidth_));
    }

    static constexpr int kNoRecordsHeight = 40;
    std::ostream& out_;
    int width_;
    bool byOrder_;
    int64_t seen_ = 0;      // records so far (by order)
    int64_t current_ = 0;   // column of the record being handled
    bool finishing_ = false;
    int height_ = 0;
    int footerY_ = 0;
    int plotWidth_ = 0;
    int64_t t0_ = 0;
    int64_t span_ = 1;  // nanoseconds, or columns by order; at least 1, so there is a scale
    std::array<Band, kSlotCount> bands_;
    int64_t drawnCalls_ = 0;
    int64_t coveredCalls_ = 0;
    int64_t deepCalls_ = 0;
};

SvgTimelineWriter::SvgTimelineWriter(std::ostream& out, const TimelinePlan& plan, const SvgLayout& layout)
    : impl_(std::make_unique<Impl>(out, plan, layout)) {}

SvgTimelineWriter::~SvgTimelineWriter() = default;

void SvgTimelineWriter::record(const TraceEvent& e, int64_t /*timeNs*/) {
    Impl& d = *impl_;
    Impl::Band& band = d.bands_[e.threadNo];
    d.current_ = d.seen_++;
    ++band.records;
    band.lastColumn = d.current_;
}

void SvgTimelineWriter::callBegin(int slot, const OpenCall& /*call*/, int level) {
    Impl& d = *impl_;
    Impl::Band& band = d.bands_[slot];
    if (!band.used || level >= band.rows) return;
    // Calls begun before the band's first record (those whose Enter is not
    // in view) begin at that record.
    band.startColumn[static_cast<size_t>(level)] = band.records == 0 ? d.seen_ : d.current_;
}

void SvgTimelineWriter::finishing() { impl_->finishing_ = true; }

void SvgTimelineWriter::callEnd(int slot, const OpenCall& call, int level, int64_t endNs,
                                const TraceEvent* exit) {
    Impl& d = *impl_;
    Impl::Band& band = d.bands_[slot];
    if (!band.used) return;  // the plan came from another reading of the files
    if (level >= band.rows) {
        ++d.deepCalls_;
        return;
    }
    const auto [x0, x1] = d.span(band, call, level, endNs, exit);
    int left = static_cast<int>(std::floor(x0));
    const int right = std::max(left + kMinCallWidth, static_cast<int>(std::ceil(x1)));
    int& painted = band.lastEnd[static_cast<size_t>(level)];
    if (right <= painted) {
        ++d.coveredCalls_;
        return;
    }
    left = std::max(left, painted);
    painted = right;
    ++d.drawnCalls_;

    const std::string name = narrowToUtf8(routineLabel(call.routine, call.routineId));
    const std::string component = call.component.empty() ? "(null)" : narrowToUtf8(call.component);
    std::string tip = name + " (" + component + ")\n" +
                      durationText(endNs / kNsPerMs - call.startNs / kNsPerMs) + " from +" +
                      durationText(call.startNs / kNsPerMs - d.t0_ / kNsPerMs);
    if (!call.file.empty()) tip += "\n" + narrowToUtf8(call.file) + ":" + std::to_string(call.line);
    if (exit != nullptr) {
        char rc[48];
        std::snprintf(rc, sizeof rc, "\nrc = %d (%08X)", exit->rc, static_cast<uint32_t>(exit->rc));
        tip += rc;
    }
    if (call.enterMissing) tip += "\nbegan before the records in view";
    if (exit == nullptr) tip += "\nits Exit is not in view";
    if (call.errors > 0) tip += "\nerrors: " + std::to_string(call.errors);
    if (call.asserts > 0) tip += "\nassertions: " + std::to_string(call.asserts);

    const int y = band.top + kBandPad + kLaneHeight + level * kRowHeight;
    const int width = right - left;
    d.out_ << "<g><title>" << xmlEscape(tip) << "</title><rect x=\"" << left << "\" y=\"" << y
           << "\" width=\"" << width << "\" height=\"" << kRowHeight - 1 << "\" fill=\""
           << componentColour(call.component) << '"';
    // A call cut by the edge of what is in view has a dashed outline.
    const bool cut = call.enterMissing || exit == nullptr;
    if (call.errors > 0 || call.asserts > 0)
        d.out_ << " stroke=\"" << (call.errors > 0 ? kErrorColour : kAssertColour) << "\" stroke-width=\"1.5\"";
    else if (cut)
        d.out_ << " stroke=\"" << kMarkColour << "\" stroke-width=\"1\"";
    else if (width >= 4)
        d.out_ << " stroke=\"" << kPageColour << "\" stroke-width=\"0.5\"";
    if (cut) d.out_ << " stroke-dasharray=\"3 2\"";
    d.out_ << "/>";
    const auto fits = static_cast<size_t>(std::max(0.0, (width - 6) / kCharWidth));
    if (fits >= 3)
        d.out_ << "<text x=\"" << left + 3 << "\" y=\"" << y + 11 << "\">" << xmlEscape(fitText(name, fits))
               << "</text>";
    d.out_ << "</g>\n";
}

void SvgTimelineWriter::instant(int slot, const TraceEvent& e, int64_t timeNs, int /*level*/) {
    Impl& d = *impl_;
    Impl::Band& band = d.bands_[slot];
    if (!band.used) return;
    const std::string death = deathEventName(e);
    if (!death.empty()) {
        // The death: a line across the faulting thread's row, never merged
        // with the marks near it.
        const double x = d.instantX(timeNs);
        const std::string tip = death + " at +" + durationText(timeNs / kNsPerMs - d.t0_ / kNsPerMs) + "\n" +
                                fitText(e.text, kTooltipChars);
        char position[96];
        std::snprintf(position, sizeof position, "M%.1f %dv%dm-5 0h10", x, band.top, Impl::bandHeight(band));
        d.out_ << "<path class=\"death\" d=\"" << position << "\" stroke=\"" << kErrorColour
               << "\" stroke-width=\"2\" fill=\"none\"><title>" << xmlEscape(tip) << "</title></path>\n";
        return;
    }
    const int kind = isErrorType(e.type) ? 0 : isAssertType(e.type) ? 1 : 2;
    const double x = d.instantX(timeNs);
    const int cell = static_cast<int>(x) / kMarkQuantum;
    if (cell == band.lastMark[static_cast<size_t>(kind)]) return;
    band.lastMark[static_cast<size_t>(kind)] = cell;

    const char* typeName = recordTypeName(e.type);
    std::string tip = typeName != nullptr ? typeName : "type " + std::to_string(e.type);
    tip += " in " + narrowToUtf8(routineLabel(e.routine, e.routineId)) + " at +" +
           durationText(timeNs / kNsPerMs - d.t0_ / kNsPerMs);
    if (!e.file.empty()) tip += "\n" + narrowToUtf8(e.file) + ":" + std::to_string(e.line);
    if (e.hasRc) tip += "\nrc = " + std::to_string(e.rc);
    if (e.hasText) tip += "\n" + fitText(e.text, kTooltipChars);

    char position[64];
    const int top = band.top + kBandPad;
    if (kind == 2) {
        std::snprintf(position, sizeof position, "cx=\"%.1f\" cy=\"%d\" r=\"2.5\"", x, top + 7);
        d.out_ << "<circle " << position << " fill=\"" << kMarkColour << "\"><title>" << xmlEscape(tip)
               << "</title></circle>\n";
    } else {
        std::snprintf(position, sizeof position, "M%.1f %dh8l-4 9z", x - 4, top);
        d.out_ << "<path d=\"" << position << "\" fill=\"" << (kind == 0 ? kErrorColour : kAssertColour)
               << "\"><title>" << xmlEscape(tip) << "</title></path>\n";
    }
}

void SvgTimelineWriter::finish() {
    Impl& d = *impl_;
    std::string line = std::to_string(d.drawnCalls_) + " calls drawn";
    if (d.coveredCalls_ > 0) line += ", " + std::to_string(d.coveredCalls_) + " too small to draw apart";
    if (d.deepCalls_ > 0)
        line += ", " + std::to_string(d.deepCalls_) + " deeper than " + std::to_string(kSvgMaxRows) + " levels";
    d.out_ << "</g>\n<text x=\"8\" y=\"" << d.footerY_ << "\" font-size=\"10\" fill=\"" << kFooterColour << "\">"
           << xmlEscape(line) << "</text>\n</svg>\n";
    d.out_.flush();
}

bool SvgTimelineWriter::ok() const { return !impl_->out_.fail(); }

}  // namespace zelk::tools
