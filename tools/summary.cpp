// Aggregation over the timeline engine's calls, and the two printed forms.
#include "summary.h"

#include <algorithm>
#include <cstdio>

#include "format/records.h"

namespace zelk::tools {

// Converts before masking: in UTF-8 every byte of a multi-byte character is 0x80 or above, so the
// test for control bytes can't damage one. Tabs and line breaks become '?', which keeps a name or
// notice on one output line.
std::string printable(std::string_view bytes) {
    std::string text = narrowToUtf8(bytes);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

namespace {

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as
// 1. Each code point is taken as one column, whatever a terminal makes of it.
size_t displayWidth(const std::string& utf8) {
    return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The byte offset of the character `n` characters from the start.
size_t offsetOfCharacter(const std::string& utf8, size_t n) {
    // With "aéb" and n = 2, 'a' and the lead byte of 'é' use up the count, the continuation byte
    // is skipped, and 'b' is found at offset 3. An n at or past the character count gives the
    // string's size, which substr accepts.
    size_t offset = 0;
    for (; offset < utf8.size(); ++offset) {
        if ((static_cast<unsigned char>(utf8[offset]) & 0xC0) == 0x80) continue;
        if (n == 0) return offset;
        --n;
    }
    return offset;
}

// Every row needs exactly one cell per header entry, and rightAligned one flag per column: print
// indexes them all by column without a bounds check.
struct Table {
    std::vector<std::string> header;
    std::vector<bool> rightAligned;
    std::vector<std::vector<std::string>> rows;

    void print(std::ostream& out) const {
        std::vector<size_t> widths(header.size());
        for (size_t c = 0; c < header.size(); ++c) {
            widths[c] = displayWidth(header[c]);
            for (const auto& row : rows) widths[c] = std::max(widths[c], displayWidth(row[c]));
        }
        const auto line = [&](const std::vector<std::string>& cells) {
            std::string text;
            for (size_t c = 0; c < cells.size(); ++c) {
                // The widths were taken as the maximum over the header and all rows, so this
                // unsigned subtraction can't wrap.
                const std::string pad(widths[c] - displayWidth(cells[c]), ' ');
                if (c != 0) text += "  ";
                // A left-aligned last column gets no padding, which avoids trailing spaces.
                text += rightAligned[c] ? pad + cells[c] : cells[c] + (c + 1 < cells.size() ? pad : "");
            }
            out << text << '\n';
        };
        line(header);
        for (const auto& row : rows) line(row);
    }
};

// Quotes only when a comma, quote or line break requires it, and doubles inner quotes: a"b becomes
// "a""b".
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

void printCsvRow(std::ostream& out, const std::vector<std::string>& cells) {
    for (size_t c = 0; c < cells.size(); ++c) out << (c != 0 ? "," : "") << csvField(cells[c]);
    out << '\n';
}

// "12.345": milliseconds to the microsecond, from nanoseconds.
std::string fineMs(int64_t ns) {
    // Rounds half away from zero, since integer division alone would cut towards zero: 12345500 ns
    // gives 12346 us, printed as "12.346".
    const int64_t us = (ns >= 0 ? ns + 500 : ns - 500) / 1000;
    const int64_t whole = us / 1000, part = us % 1000;
    char text[32];
    // The sign is added by hand when the whole part is 0, because an integer 0 can't carry it:
    // -250 us prints as "-0.250".
    snprintf(text, sizeof text, "%s%lld.%03lld", us < 0 && whole == 0 ? "-" : "", static_cast<long long>(whole),
             static_cast<long long>(part < 0 ? -part : part));
    return text;
}

// The order of the cells must match the headers in both printSummaryText and printSummaryCsv; the
// text form also relies on the name being cell 0.
std::vector<std::string> routineCells(const RoutineSummary& r, bool fine) {
    return {r.name, std::to_string(r.routineId), r.component, std::to_string(r.calls),
            fine ? fineMs(r.totalNs) : std::to_string(r.totalMs), fine ? fineMs(r.selfNs) : std::to_string(r.selfMs),
            std::to_string(r.errors), std::to_string(r.asserts)};
}

std::vector<std::string> threadCells(const ThreadSummary& t) {
    return {std::to_string(t.slot), t.shared ? "shared" : std::to_string(t.threadId), std::to_string(t.records),
            std::to_string(t.maxDepth)};
}

bool hasSharedSlot(const TraceSummary& summary) {
    return std::any_of(summary.threads.begin(), summary.threads.end(), [](const ThreadSummary& t) { return t.shared; });
}

}  // namespace

RoutineSummary* SummaryBuilder::routine(int32_t routineId, std::string_view name, std::string_view component) {
    // The lookup comes before the limit, so a full table still updates routines it already holds.
    // Only a new id gets nullptr, which callers count in otherRoutineRecords_. The name and
    // component stay those of the first sighting.
    auto found = routines_.find(routineId);
    if (found != routines_.end()) return &found->second;
    if (routines_.size() >= kMaxSummaryRoutines) return nullptr;
    RoutineSummary& r = routines_[routineId];
    r.routineId = routineId;
    r.name = printable(routineLabel(name, routineId));
    r.component = component.empty() ? "(null)" : printable(component);
    return &r;
}

void SummaryBuilder::record(const TraceEvent& e, int64_t /*timeNs*/) {
    // Stays set once any event carries a fine time; callEnd reads it to choose its time source.
    fineTimes_ = fineTimes_ || e.hasFineTime;
    if (e.type == kText && e.routineId == kNoticeRoutineId && e.hasText &&
        notices_.size() < kMaxSummaryNotices)
        notices_.push_back(printable(e.text));
    ThreadSummary& thread = threads_[e.threadNo];
    if (!seen_[e.threadNo]) {
        seen_[e.threadNo] = true;
        thread.slot = e.threadNo;
        thread.shared = e.threadNo == kSharedSlot;
        thread.threadId = e.threadId;
        // Starts from the first depth instead of 0, so a thread whose depths are all negative
        // keeps a negative maximum.
        thread.maxDepth = e.depth;
    }
    ++thread.records;
    thread.maxDepth = std::max(thread.maxDepth, e.depth);
    const bool error = isErrorType(e.type), assertion = isAssertType(e.type);
    // Other records count for the thread only and create no routine entry; calls are added in
    // callEnd.
    if (!error && !assertion) return;
    RoutineSummary* r = routine(e.routineId, e.routine, e.component);
    if (r == nullptr) {
        ++otherRoutineRecords_;
    } else {
        r->errors += error ? 1 : 0;
        r->asserts += assertion ? 1 : 0;
    }
}

void SummaryBuilder::callBegin(int slot, const OpenCall& call, int level) {
    std::vector<int32_t>& open = open_[slot];
    // Drops entries left at this level or deeper, so the new call lands at index `level`: {5, 7,
    // 9} at level 2 becomes {5, 7} before the push. A shorter stack is filled up with zeros.
    open.resize(static_cast<size_t>(level));
    open.push_back(call.routineId);
}

void SummaryBuilder::callEnd(int slot, const OpenCall& call, int level, int64_t endNs, const TraceEvent*) {
    std::vector<int32_t>& open = open_[slot];
    // Leaves only the callers, removing this call itself, which the recursion test below depends
    // on. The min keeps the stack from growing.
    open.resize(std::min(open.size(), static_cast<size_t>(level)));
    RoutineSummary* r = routine(call.routineId, call.routine, call.component);
    if (r == nullptr) {
        ++otherRoutineRecords_;
        return;
    }
    // Each end is cut to a millisecond before subtracting, so a call from 1.9 ms to 2.1 ms counts
    // as 1 ms.
    const int64_t duration = endNs / kNsPerMs - call.startNs / kNsPerMs;  // whole milliseconds, as recorded
    // With fine times the call's own length, however short.
    const int64_t durationNs = fineTimes_ ? endNs - call.startNs : duration * kNsPerMs;
    const int64_t childNs = fineTimes_ ? call.childNs : call.childMs * kNsPerMs;
    ++r->calls;
    r->selfMs += duration - call.childMs;
    r->selfNs += durationNs - childNs;
    // Self time adds up for every call, total time only when the routine isn't already open
    // further out. If A runs 10 ms and calls itself for 4 ms, the inner call adds 4 to self and
    // nothing to total, the outer adds 6 and 10, so both end at 10.
    if (std::find(open.begin(), open.end(), call.routineId) == open.end()) {
        r->totalMs += duration;
        r->totalNs += durationNs;
    }
}

TraceSummary SummaryBuilder::result() const {
    TraceSummary summary;
    for (const auto& entry : routines_) summary.routines.push_back(entry.second);
    std::sort(summary.routines.begin(), summary.routines.end(),
              [](const RoutineSummary& a, const RoutineSummary& b) {
                  // The unique id as last tie-break makes the order the same on every run.
                  if (a.totalNs != b.totalNs) return a.totalNs > b.totalNs;
                  if (a.totalMs != b.totalMs) return a.totalMs > b.totalMs;
                  if (a.calls != b.calls) return a.calls > b.calls;
                  if (a.name != b.name) return a.name < b.name;
                  return a.routineId < b.routineId;
              });
    for (int s = 0; s < kSlotCount; ++s)
        if (seen_[s]) summary.threads.push_back(threads_[s]);
    summary.otherRoutineRecords = otherRoutineRecords_;
    summary.notices = notices_;
    summary.fineTimes = fineTimes_;
    return summary;
}

std::string cutInTheMiddle(const std::string& utf8, size_t width) {
    const size_t characters = displayWidth(utf8);
    if (characters <= width || width == 0) return utf8;
    // The ellipsis takes one character and the head gets the odd one: width 10 leaves 5 in front
    // and 4 behind, width 2 leaves 1 and 0.
    const size_t tail = (width - 1) / 2;
    const size_t head = width - 1 - tail;
    return utf8.substr(0, offsetOfCharacter(utf8, head)) + "\xE2\x80\xA6" +
           utf8.substr(offsetOfCharacter(utf8, characters - tail));
}

void printSummaryText(std::ostream& out, const TraceSummary& summary) {
    Table routines{{"routine", "id", "component", "calls", "total ms", "self ms", "errors", "asserts"},
                   {false, true, false, true, true, true, true, true},
                   {}};
    for (const RoutineSummary& r : summary.routines) {
        routines.rows.push_back(routineCells(r, summary.fineTimes));
        // Shortens the name in the text table only; the CSV keeps it whole.
        routines.rows.back()[0] = cutInTheMiddle(r.name, kSummaryNameWidth);
    }
    out << "Routines, by total time\n";
    routines.print(out);
    if (summary.otherRoutineRecords > 0)
        out << "(" << summary.otherRoutineRecords << " calls and records of further routines not shown)\n";
    Table threads{{"slot", "thread id", "records", "max depth"}, {true, true, true, true}, {}};
    for (const ThreadSummary& t : summary.threads) threads.rows.push_back(threadCells(t));
    out << "\nThreads\n";
    threads.print(out);
    if (hasSharedSlot(summary))
        out << "(slot " << kSharedSlot << " is shared: the 24th thread and every later one record on it, each from "
            << "depth 0, so its depth can go below 0)\n";
    if (summary.notices.empty()) return;
    out << "\nNotices in the trace\n";
    for (const std::string& notice : summary.notices) out << notice << '\n';
}

void printSummaryCsv(std::ostream& out, const TraceSummary& summary) {
    printCsvRow(out, {"routine", "id", "component", "calls", "total_ms", "self_ms", "errors", "asserts"});
    for (const RoutineSummary& r : summary.routines) printCsvRow(out, routineCells(r, summary.fineTimes));
    // A blank line separates the two tables, each with its own header row. Notices and the count
    // of further routines appear only in the text form.
    out << '\n';
    printCsvRow(out, {"slot", "thread_id", "records", "max_depth"});
    for (const ThreadSummary& t : summary.threads) printCsvRow(out, threadCells(t));
}

}  // namespace zelk::tools
