// Records from the walker as timeline events.
#include "export_source.h"

#include <cstring>

namespace zelk::tools {

namespace {

std::string errorText(int error) { return error != 0 ? std::strerror(error) : "read error"; }

std::string loadError(const std::string& name, const TraceFileCheck& check) {
    switch (check.status) {
        case TraceFileStatus::NoName:
            return "no trace file named";
        case TraceFileStatus::CannotOpen:
            return name + ": cannot open: " + errorText(check.errnoValue);
        case TraceFileStatus::TooShort:
            return name + ": not a trace file: shorter than a trace header (308 bytes)";
        case TraceFileStatus::NotTrace:
            return name + ": not a trace file: its header does not describe a trace";
        case TraceFileStatus::Truncated:
            return name + ": truncated: the header asks for " + std::to_string(check.traceSize) +
                   " bytes, the file has " + std::to_string(check.fileBytes);
        case TraceFileStatus::Loadable:
            break;
    }
    return name + ": cannot be read";
}

}  // namespace

std::string describeProblem(const BufferProblem& p) {
    const std::string number = std::to_string(p.first);
    switch (p.kind) {
        case BufferProblemKind::Missing:
            return p.first == p.last ? "buffer file " + number + " is missing"
                                     : "buffer files " + number + " to " + std::to_string(p.last) + " are missing";
        case BufferProblemKind::Unreadable:
            return "buffer file " + number + " cannot be read: " + errorText(p.errnoValue);
        case BufferProblemKind::Short:
            return "buffer file " + number + " is short: " + std::to_string(p.fileBytes) + " of " +
                   std::to_string(p.bufferSize) + " bytes";
        case BufferProblemKind::Damaged:
            return "buffer file " + number + " is damaged at record " + std::to_string(p.recordIndex) + " of " +
                   std::to_string(p.recordCount) + " (offset " + std::to_string(p.recordOffset) +
                   "): " + p.reason;
        case BufferProblemKind::NoMemory:
            return "no memory for a buffer of " + std::to_string(p.bufferSize) + " bytes";
    }
    return "buffer file " + number + ": unknown problem";
}

class TraceEventSource::Visitor : public TraceVisitor {
public:
    Visitor(TraceEventSource& source, const std::function<void(const TraceEvent&)>& visit)
        : source_(source), visit_(visit) {}

    void onRecord(int32_t recordNumber, const unsigned char* record, const STraceRecord& head,
                  const RecordParts& parts) override {
        const RecordNames names = recordNames(source_.loaded_.trace(), head);
        TraceEvent& e = event_;
        e.recordNumber = recordNumber;
        e.type = head.type;
        e.threadNo = head.threadNo;
        e.threadId = head.threadNo >= 0 && head.threadNo < kSlotCount ? source_.threadIds_[head.threadNo] : 0;
        e.timestampMs = head.timestamp;
        e.routineId = head.routineId;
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
        if (parts.text == TextKind::Narrow)
            e.text = narrowToUtf8(std::string_view(bytes + parts.textOffset, static_cast<size_t>(parts.textUnits)));
        else if (parts.text == TextKind::Wide)
            e.text = wideToUtf8(std::string_view(bytes + parts.textOffset, 2 * static_cast<size_t>(parts.textUnits)));
        else
            e.text.clear();
        e.data = parts.hasData && parts.dataLength > 0
                     ? std::string_view(bytes + parts.dataOffset, static_cast<size_t>(parts.dataLength))
                     : std::string_view();
        ++source_.recordsSeen_;
        visit_(e);
    }

    void onProblem(const BufferProblem& problem) override {
        if (problem.kind == BufferProblemKind::Missing)
            source_.buffersMissing_ += int64_t{problem.last} - problem.first + 1;
        else
            ++source_.buffersDamaged_;
        if (source_.problems_.size() < kMaxProblemLines)
            source_.problems_.push_back(describeProblem(problem));
        ++source_.problemCount_;
    }

private:
    TraceEventSource& source_;
    const std::function<void(const TraceEvent&)>& visit_;
    TraceEvent event_;
};

bool TraceEventSource::open(const std::string& traceFileName, std::string* error) {
    fileName_ = traceFileName;
    const TraceFileCheck check = checkTraceFile(traceFileName.c_str());
    if (check.status != TraceFileStatus::Loadable || !loaded_.load(traceFileName.c_str())) {
        *error = loadError(traceFileName, check);
        return false;
    }
    uint32_t ids[kSlotCount];
    for (int s = 0; s < kSlotCount; ++s) ids[s] = loaded_.header()->threads[s].threadId;
    threadIds_ = uniqueThreadIds(ids);
    return true;
}

void TraceEventSource::walk(const std::function<void(const TraceEvent&)>& visit) {
    recordsSeen_ = buffersMissing_ = buffersDamaged_ = problemCount_ = 0;
    problems_.clear();
    Visitor visitor(*this, visit);
    walkTrace(loaded_.trace(), fileName_.c_str(), visitor);
    if (problemCount_ > static_cast<int64_t>(problems_.size()))
        problems_.push_back("and " + std::to_string(problemCount_ - static_cast<int64_t>(problems_.size())) +
                            " more problems");
}

}  // namespace zelk::tools
