// The post-mortem of a trace that did not end (recovered, or read with its
// live file): how its process died, then per thread its last record and the
// routines still open at the end, innermost last. The open routines come
// from the records alone, so they are there after kill -9 too.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "format/death_note.h"
#include "timeline.h"

namespace zelk::tools {

class TraceEventSource;

// A thread's calls entered and not left are kept up to this depth; the
// deeper ones are counted.
constexpr size_t kPostMortemDepth = 256;

struct OpenRoutine {
    int32_t routineId = 0;
    std::string name;  // printable
    std::string file;  // printable, "" when the trace has none
    int32_t line = 0;
};

struct PostMortemThread {
    int slot = 0;
    uint32_t threadId = 0;
    int32_t lastRecord = -1;
    int32_t lastType = 0;
    std::string lastRoutine;
    std::vector<OpenRoutine> open;  // outermost first
    int64_t deeper = 0;             // open calls past kPostMortemDepth
};

class PostMortem {
public:
    // Every record of the walk, in order.
    void feed(const TraceEvent& event);
    // The text of a death notice a recovered trace ends with, "" when none.
    const std::string& noticeText() const { return notice_; }
    std::vector<PostMortemThread> threads() const;

private:
    std::string notice_;
    std::array<PostMortemThread, kSlotCount> threads_{};
    std::array<bool, kSlotCount> seen_{};
};

// Whether the summary of the trace gets a post-mortem: its trace did not
// end, or it is a recovered trace (it ends with a death notice).
bool wantsPostMortem(const TraceEventSource& source, const PostMortem& postMortem);

// How the process died, in the notice's words: the recovered trace's own
// notice, or the note of the live file it was read with (named now), or
// the words for no note.
std::string deathCauseOf(const TraceEventSource& source, const PostMortem& postMortem);

void printPostMortem(std::ostream& out, const std::string& cause, const std::vector<PostMortemThread>& threads);

// The death note of the live file a trace was read with, when its trace
// did not end and its writer is gone; else a note with status None (a
// running writer's note is of a fault its own handler survived).
DeathNote liveDeathNote(const TraceEventSource& source);

// A recovered trace's death notice: "died of SIGSEGV", the words before the
// code and thread, or "" when `event` is no death notice.
std::string deathEventName(const TraceEvent& event);

}  // namespace zelk::tools
