// Records from the walker as timeline events.
#include "export_source.h"

#include <cstring>

#include "cli.h"
#include "death_report.h"
#include "format/records.h"
#include "postmortem.h"
#include "format/streams_merge.h"

namespace zelk::tools {

// Turns what the trace walker reports into TraceEvents and hands them to the caller's function one
// by one. A source is opened first, which also fixes the thread ids its events carry; walk() then
// clears the results of an earlier pass and runs a Visitor over the trace. The Visitor fills one
// event again for each record, and notes in the source which buffers were present, missing,
// damaged or dropped. After the last record, walk() may add a notice of the process's death.
// problemLines() and report() read what the latest walk left behind, so they belong after it.
class TraceEventSource::Visitor : public TraceVisitor {
public:
    Visitor(TraceEventSource& source, const std::function<void(const TraceEvent&)>& visit)
        : source_(source), visit_(visit) {}

    // Kept for the ordered records that follow, whose order times are converted with the latest
    // clock received.
    void onStreamClock(const StreamClock& clock) override { clock_ = clock; }

    void onOrderedRecord(int32_t recordNumber, uint64_t orderTime, const unsigned char* record,
                         const STraceRecord& head, const RecordParts& parts) override {
        int64_t ns = 0;
        // When the conversion fails, the flag tells the receiver not to use fineNs; the record is
        // still delivered with its millisecond timestamp.
        event_.hasFineTime = fineTimeNs(clock_, orderTime, &ns);
        event_.fineNs = ns;
        onRecord(recordNumber, record, head, parts);
        // The event is reused, so a later record that comes straight through onRecord must not
        // inherit this one's fine time.
        event_.hasFineTime = false;
    }

    void onStreamBuffer(int32_t slot, int32_t number) override {
        source_.streamBuffersPresent_.emplace_back(slot, number);
    }

    void onRecord(int32_t recordNumber, const unsigned char* record, const STraceRecord& head,
                  const RecordParts& parts) override {
        const RecordNames names = recordNames(source_.input_.loaded().header(), head);
        // Since one object serves all records, every field below is set even when the record has
        // nothing for it; otherwise the previous record's value would show through.
        TraceEvent& e = event_;
        e.recordNumber = recordNumber;
        e.type = head.type;
        e.threadNo = head.threadNo;
        // A slot number outside the table gives thread id 0 instead of a read past the array;
        // threadNo itself is passed on unchanged.
        e.threadId = head.threadNo >= 0 && head.threadNo < kSlotCount ? source_.threadIds_[head.threadNo] : 0;
        e.timestampMs = head.timestamp;
        e.routineId = head.routineId;
        // A name that was not found becomes an empty string, because a string must not be made
        // from a null pointer.
        e.routine = names.routine != nullptr ? names.routine : "";
        e.component = names.component != nullptr ? names.component : "";
        e.file = names.file != nullptr ? names.file : "";
        e.line = head.line;
        e.probe = head.probe;
        e.depth = head.depth;
        e.hasRc = parts.hasRc;
        e.rc = parts.rc;
        // The walker has checked that the text and its terminator, and the
        // data, lie inside the record.
        const char* bytes = reinterpret_cast<const char*>(record);
        e.hasText = parts.text != TextKind::None;
        // textUnits counts characters, not bytes: a wide text of 5 units takes 10 bytes, hence the
        // doubling in the wide case.
        if (parts.text == TextKind::Narrow)
            e.text = narrowToUtf8(std::string_view(bytes + parts.textOffset, static_cast<size_t>(parts.textUnits)));
        else if (parts.text == TextKind::Wide)
            e.text = wideToUtf8(std::string_view(bytes + parts.textOffset, 2 * static_cast<size_t>(parts.textUnits)));
        else
            e.text.clear();
        e.data = parts.hasData && parts.dataLength > 0
                     ? std::string_view(bytes + parts.dataOffset, static_cast<size_t>(parts.dataLength))
                     : std::string_view();
        // Counted before the visit, so the count already includes the record being visited. The
        // death notice added by walk() does not pass here and is not counted.
        ++source_.recordsSeen_;
        visit_(e);
    }

    void onBuffer(int32_t number, const unsigned char* buffer, int32_t bufferSize) override {
        source_.buffersPresent_.push_back(number);
        // The base class's handling must still run; this override only adds the number to the
        // list.
        TraceVisitor::onBuffer(number, buffer, bufferSize);
    }

    void onDropped(const DroppedBuffers& dropped) override {
        source_.hasDropped_ = true;
        source_.dropped_ = dropped;
    }

    void onProblem(const BufferProblem& problem) override {
        if (problem.kind == BufferProblemKind::Missing) {
            // One problem can stand for a range with both ends included: first 3 and last 5 are 3
            // missing buffers. The widening comes before the subtraction, so the sum is done in 64
            // bits.
            source_.buffersMissing_ += int64_t{problem.last} - problem.first + 1;
        } else {
            ++source_.buffersDamaged_;
            // A damaged buffer was read and is already listed.
            if (problem.kind != BufferProblemKind::Damaged) source_.buffersPresent_.push_back(problem.first);
        }
        // The list stops growing at kMaxProblems while the count goes on; the difference is what
        // problemLines() and report() give as "more problems".
        if (source_.problems_.size() < kMaxProblems) source_.problems_.push_back(problem);
        ++source_.problemCount_;
    }

private:
    TraceEventSource& source_;
    // A reference, so the function must outlive the visitor; walk() ensures this by keeping the
    // visitor local to the call.
    const std::function<void(const TraceEvent&)>& visit_;
    TraceEvent event_;
    StreamClock clock_;
};

bool TraceEventSource::open(const std::string& traceFileName, Reporter& reporter) {
    if (!input_.open(traceFileName, reporter)) return false;
    // Only after a successful open, since the ids are read from the loaded header.
    noteThreadIds();
    return true;
}

bool TraceEventSource::open(TraceFiles& files, const std::string& traceFileName, Reporter& reporter) {
    if (!input_.open(files, traceFileName, reporter)) return false;
    noteThreadIds();
    return true;
}

void TraceEventSource::noteThreadIds() {
    uint32_t ids[kSlotCount];
    for (int s = 0; s < kSlotCount; ++s) ids[s] = header().threads[s].threadId;
    // Events carry the ids that uniqueThreadIds returns, which need not be the header's own; code
    // that wants the TID of the thread table must read the header.
    threadIds_ = uniqueThreadIds(ids);
}

bool TraceEventSource::componentOf(int32_t routineId, int32_t* component) {
    const STraceRoutine* routine = routineEntry(input_.loaded().header(), routineId);
    // On false, *component is left as it was, so the caller must look at the result first.
    if (routine == nullptr) return false;
    std::memcpy(component, &routine->component, sizeof *component);
    return true;
}

void TraceEventSource::walk(const std::function<void(const TraceEvent&)>& visit) {
    // Starting from zero lets the same source be walked more than once without adding up the
    // passes. The death notice is not reset: it is looked up once and ends each walk alike.
    recordsSeen_ = buffersMissing_ = buffersDamaged_ = problemCount_ = 0;
    hasDropped_ = false;
    problems_.clear();
    buffersPresent_.clear();
    streamBuffersPresent_.clear();
    Visitor visitor(*this, visit);
    walkTrace(input_.loaded().header(), input_.files(), visitor);
    // A trace read with the live file of a process that died of a fault:
    // the notice recover would end it with, after its last record.
    if (const TraceEvent* death = liveDeath()) visit(*death);
}

const TraceEvent* TraceEventSource::liveDeath() {
    if (!deathLooked_) {
        // Set before the lookup and whatever its outcome, so a trace without a usable note is not
        // searched again on the next walk.
        deathLooked_ = true;
        const DeathNote note = liveDeathNote(*this);
        if (note.usable()) {
            const STraceHeader& h = header();
            // A note without a valid slot is shown on slot 0, so that the event always has a track
            // and the header's thread table is indexed within its bounds.
            const int slot = note.threadSlot >= 0 && note.threadSlot < kSlotCount ? note.threadSlot : 0;
            death_.recordNumber = h.recordCount;
            death_.type = kText;
            death_.threadNo = slot;
            death_.threadId = threadIds_[static_cast<size_t>(slot)];
            death_.timestampMs = note.timestamp;
            death_.routineId = kNoticeRoutineId;
            // The depth the header holds for that thread places the notice at the level where the
            // thread stood.
            death_.depth = h.threads[slot].depth;
            death_.hasText = true;
            death_.text = narrowToUtf8(deathReportText(note));
            hasDeath_ = true;
        }
    }
    return hasDeath_ ? &death_ : nullptr;
}

std::vector<std::string> TraceEventSource::problemLines() const {
    std::vector<std::string> lines;
    const std::string shortName = baseName(fileName());
    for (const BufferProblem& problem : problems_) lines.push_back(describeBufferProblem(shortName, problem));
    // With 4 problems beyond the stored ones, the last line reads "and 4 more problems".
    if (problemCount_ > static_cast<int64_t>(problems_.size()))
        lines.push_back("and " + std::to_string(problemCount_ - static_cast<int64_t>(problems_.size())) +
                        " more problems");
    return lines;
}

void TraceEventSource::report(Reporter& reporter) const {
    if (hasDropped_) reporter.droppedBuffers(dropped_);
    // The reporter gets the full file name, while problemLines() uses the base name only.
    for (const BufferProblem& problem : problems_) reporter.bufferProblem(fileName(), problem);
    if (problemCount_ > static_cast<int64_t>(problems_.size()))
        reporter.incomplete("and " + std::to_string(problemCount_ - static_cast<int64_t>(problems_.size())) +
                            " more problems with its buffer files");
    input_.reportEnding(reporter);
}

}  // namespace zelk::tools
