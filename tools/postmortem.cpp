/*
 * Folds a walk over trace records into each thread slot's last record and its stack of unfinished
 * calls, then prints these under the cause of death. The records must be fed in trace order,
 * because both the stacks and the held notice depend on what came before. The cause is taken from
 * a notice inside the trace if there is one, and otherwise from the live file, whose note counts
 * only when its writer no longer runs.
 */
#include "postmortem.h"

#include "death_report.h"
#include "export_source.h"
#include "format/live_image.h"
#include "format/records.h"
#include "platform/platform.h"
#include "summary.h"

namespace zelk::tools {
namespace {

// The writer of the live file still runs: a note there is of a fault its
// own handler survived (handed on), not of its death.
bool liveWriterRuns(const std::string& liveFile) {
    // A file that cannot be opened or is too short for a header counts as having no running
    // writer.
    SLiveHeader header{};
    FILE* file = platform::openFile(liveFile.c_str(), platform::FileMode::ReadBinary);
    if (file == nullptr) return false;
    LiveFileBytes bytes(file);
    const bool read = bytes.readAt(0, &header, sizeof header);
    fclose(file);
    return read && liveProcessRuns(header);
}

// The routine id alone does not settle it: a notice with other wording is fed as an ordinary
// record.
bool isDeathNotice(const TraceEvent& e) {
    return e.type == kText && e.routineId == kNoticeRoutineId && e.hasText && isDeathNoticeText(e.text);
}

}  // namespace

void PostMortem::feed(const TraceEvent& e) {
    if (e.threadNo < 0 || e.threadNo >= kSlotCount) return;
    // Handled before the thread's state is touched: the notice carries a thread slot too, and
    // would otherwise replace that thread's real last record.
    if (isDeathNotice(e)) {
        notice_ = printable(e.text);
        return;
    }
    PostMortemThread& thread = threads_[static_cast<size_t>(e.threadNo)];
    seen_[static_cast<size_t>(e.threadNo)] = true;
    thread.slot = e.threadNo;
    thread.threadId = e.threadId;
    thread.lastRecord = e.recordNumber;
    thread.lastType = e.type;
    thread.lastRoutine = printable(routineLabel(e.routine, e.routineId));
    // A notice after the last record is the end: one before it was not.
    notice_.clear();
    if (e.type == kEnter) {
        // Past the limit calls are only counted: with 256 open, two more Enters make deeper 2, and
        // the next two Exits bring it back to 0 before the stack is touched again.
        if (thread.open.size() >= kPostMortemDepth) {
            ++thread.deeper;
            return;
        }
        thread.open.push_back(OpenRoutine{e.routineId, thread.lastRoutine, printable(e.file), e.line});
    } else if (e.type == kExit) {
        // The ids of counted calls were not kept, so an Exit is paired with them by number alone.
        if (thread.deeper > 0) {
            --thread.deeper;
            return;
        }
        // The call it ends; an Exit without its Enter ends none.
        for (size_t i = thread.open.size(); i-- > 0;) {
            if (thread.open[i].routineId == e.routineId) {
                // Drops the match and whatever was entered after it: with A, B, C open, an Exit of
                // B leaves A. The search runs from the innermost call, so in a recursion the
                // latest one ends.
                thread.open.resize(i);
                break;
            }
        }
    }
}

std::vector<PostMortemThread> PostMortem::threads() const {
    std::vector<PostMortemThread> list;
    for (size_t s = 0; s < threads_.size(); ++s)
        if (seen_[s]) list.push_back(threads_[s]);
    return list;
}

bool wantsPostMortem(const TraceEventSource& source, const PostMortem& postMortem) {
    return !source.input().ended() || !postMortem.noticeText().empty();
}

DeathNote liveDeathNote(const TraceEventSource& source) {
    const TraceInput& input = source.input();
    // The writer check comes last because it opens the live file; the tests before it need only
    // what the input already knows.
    if (!input.fromLiveFile() || input.ended() || liveWriterRuns(input.liveFileName())) return DeathNote();
    return readDeathNoteFile(input.liveFileName().c_str());
}

std::string deathCauseOf(const TraceEventSource& source, const PostMortem& postMortem) {
    // The trace's own notice wins, so a recovered trace needs no live file to name its cause.
    if (!postMortem.noticeText().empty()) return postMortem.noticeText();
    const TraceInput& input = source.input();
    if (!input.fromLiveFile()) return kNoFaultNotedText;
    if (liveWriterRuns(input.liveFileName())) return "the process still runs: its trace has not ended yet";
    return printable(deathReportText(readDeathNoteFile(input.liveFileName().c_str())));
}

// Writes the strings as they are: feed and deathCauseOf have already passed text from the trace
// through printable.
void printPostMortem(std::ostream& out, const std::string& cause, const std::vector<PostMortemThread>& threads) {
    out << "\nPost-mortem: the trace did not end\n" << cause << '\n';
    for (const PostMortemThread& t : threads) {
        const char* typeName = recordTypeName(t.lastType);
        // A type without a name is shown by its number.
        out << "slot " << t.slot << " (thread " << t.threadId << "): last record " << t.lastRecord << ", "
            << (typeName != nullptr ? typeName : "type " + std::to_string(t.lastType)) << " of " << t.lastRoutine
            << '\n';
        if (t.open.empty()) {
            out << "  no routine open\n";
            continue;
        }
        out << "  open, innermost last:\n";
        for (const OpenRoutine& r : t.open) {
            out << "    " << r.name;
            if (!r.file.empty()) out << " (" << r.file << ":" << r.line << ")";
            out << '\n';
        }
        if (t.deeper > 0) out << "    (" << t.deeper << " deeper calls not shown)\n";
    }
}

std::string deathEventName(const TraceEvent& e) {
    if (!isDeathNotice(e) || e.text.rfind("died of ", 0) != 0) return "";
    // The search starts after the 8 characters of "died of ": in "died of SIGSEGV in thread 7" the
    // next space is at 15, which leaves "died of SIGSEGV". Without a further space the whole text
    // is returned.
    const size_t end = e.text.find_first_of(" ", 8);
    return e.text.substr(0, end);
}

}  // namespace zelk::tools
