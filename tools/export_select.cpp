// The export's selection between the timeline engine and a writer.
#include "export_select.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zelk::tools {

// Cuts the engine's stream of calls, marks and records down to a selection, and measures what is
// left. SelectionSink mirrors the open calls of each chosen slot in a stack, but passes a kept
// call's begin on only once an event shows that the call has time inside the window; showPending
// then sends the waiting begins. Ends are clipped to the same window, so begins and ends stay
// paired. A slot's trackBegin must come before its events, because beginTrack sends the id stored
// there. KeptPlan is a plain sink that gathers time ranges, record counts and levels from whatever
// reaches it.
int64_t ExportSelection::startNs() const {
    return byTime ? fromMs * kNsPerMs : std::numeric_limits<int64_t>::min();
}

int64_t ExportSelection::endNs() const {
    // The end is exclusive, hence the + 1: with toMs 9 it is 10 * kNsPerMs, so all of millisecond
    // 9 is inside.
    return byTime ? (toMs + 1) * kNsPerMs : std::numeric_limits<int64_t>::max();
}

std::string ExportSelection::describe() const {
    std::vector<std::string> parts;
    if (byTime) parts.push_back("ms " + std::to_string(fromMs) + " to " + std::to_string(toMs));
    if (byThread) parts.push_back("thread " + std::to_string(threadId));
    if (byComponent) {
        const char* name = componentName(component);
        parts.push_back("component " + (name != nullptr ? std::string(name) : std::to_string(component)));
    }
    if (maxDepth > 0) parts.push_back("depth below " + std::to_string(maxDepth));
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

SelectionSink::SelectionSink(TimelineSink& out, const ExportSelection& selection,
                             const std::array<uint32_t, kSlotCount>& threadIds, ComponentOf componentOf)
    : out_(out),
      selection_(selection),
      componentOf_(std::move(componentOf)),
      startNs_(selection.startNs()),
      endNs_(selection.endNs()) {
    // Every slot whose table entry holds the wanted TID is chosen; the ids that trackBegin brings
    // later play no part.
    for (int s = 0; s < kSlotCount; ++s)
        slots_[s].chosen = !selection.byThread || threadIds[static_cast<size_t>(s)] == selection.threadId;
}

bool SelectionSink::componentChosen(int32_t routineId) const {
    if (!selection_.byComponent) return true;
    int32_t component = 0;
    // Once a component is asked for, a routine the lookup does not know counts as not chosen, and
    // so does every routine if no lookup was given.
    return componentOf_ && componentOf_(routineId, &component) && component == selection_.component;
}

// A track is begun only once something of it is passed on, so that a
// writer lists no thread the selection leaves empty.
void SelectionSink::beginTrack(int slot) {
    Slot& s = slots_[slot];
    if (s.begun) return;
    s.begun = true;
    out_.trackBegin(slot, s.trackId);
}

void SelectionSink::showPending(int slot) {
    Slot& s = slots_[slot];
    beginTrack(slot);
    for (Held& held : s.stack) {
        // Rejected calls are stepped over and shown ones are not sent twice, so this can run
        // before every event.
        if (!held.kept || held.shown) continue;
        held.shown = true;
        OpenCall clipped = held.call;
        clipped.startNs = std::max(clipped.startNs, startNs_);
        out_.callBegin(slot, clipped, held.level);
    }
}

void SelectionSink::trackBegin(int slot, uint32_t threadId) { slots_[slot].trackId = threadId; }

void SelectionSink::record(const TraceEvent& e, int64_t timeNs) {
    // maxDepth is not tested here: a record made inside a call too deep to keep still passes.
    if (!slots_[e.threadNo].chosen || !inWindow(timeNs) || !componentChosen(e.routineId)) return;
    beginTrack(e.threadNo);
    out_.record(e, timeNs);
}

void SelectionSink::callBegin(int slot, const OpenCall& call, int level) {
    Slot& s = slots_[slot];
    if (!s.chosen) return;
    // The engine's stack: a call begins at its height.
    if (static_cast<size_t>(level) < s.stack.size()) s.stack.resize(static_cast<size_t>(level));
    Held held;
    held.call = call;
    // This level is the engine's and counts rejected calls too: maxDepth 2 keeps levels 0 and 1. A
    // call begun before the window is kept for now, since its end is not known yet.
    held.kept = (selection_.maxDepth == 0 || level < selection_.maxDepth) && call.startNs < endNs_ &&
                componentChosen(call.routineId);
    // With A kept, B rejected and C kept inside each other, the engine's levels are 0, 1, 2, but C
    // gets level 1 here.
    held.level = s.kept;
    if (held.kept) ++s.kept;
    s.stack.push_back(held);
    // One begun in the window shows the calls around it that began before.
    if (held.kept && call.startNs >= startNs_) showPending(slot);
}

void SelectionSink::callEnd(int slot, const OpenCall& call, int level, int64_t endNs, const TraceEvent* exit) {
    Slot& s = slots_[slot];
    if (!s.chosen || static_cast<size_t>(level) >= s.stack.size()) return;
    // A copy, because the resize below destroys the entry.
    const Held held = s.stack[static_cast<size_t>(level)];
    s.stack.resize(static_cast<size_t>(level));
    if (!held.kept) return;
    --s.kept;
    if (!held.shown) {
        // Ended before the window: left out. Else it spans the window's
        // start, and so do the kept calls around it.
        if (endNs <= startNs_) return;
        // Back on the stack for a moment, so that showPending sends its begin after those of the
        // calls around it.
        s.stack.push_back(held);
        showPending(slot);
        s.stack.pop_back();
    }
    OpenCall clipped = call;
    // The same clipping as in showPending, so the end carries the start time its begin was sent
    // with. A call that outlasts the window ends at endNs_.
    clipped.startNs = std::max(call.startNs, startNs_);
    out_.callEnd(slot, clipped, held.level, std::min(endNs, endNs_), exit);
}

void SelectionSink::instant(int slot, const TraceEvent& e, int64_t timeNs, int level) {
    Slot& s = slots_[slot];
    if (!s.chosen || !inWindow(timeNs) || !componentChosen(e.routineId)) return;
    // A mark made inside a call too deep to keep goes with it.
    if (selection_.maxDepth > 0 && level >= selection_.maxDepth) return;
    // A mark inside the window proves that the kept calls still open around it reach into the
    // window, so their begins must go out first.
    showPending(slot);
    // The level of the innermost kept call: 1 with two of them open, -1 with none.
    out_.instant(slot, e, timeNs, s.kept - 1);
}

void KeptPlan::note(int slot, int64_t timeNs) {
    TrackPlan& track = plan_.tracks[static_cast<size_t>(slot)];
    // The first time seen sets both ends, so the defaults never enter the minimum or maximum:
    // times 7 and then 4 give the range 4 to 7.
    if (!noted_[static_cast<size_t>(slot)]) track.firstNs = track.lastNs = timeNs;
    noted_[static_cast<size_t>(slot)] = true;
    track.firstNs = std::min(track.firstNs, timeNs);
    track.lastNs = std::max(track.lastNs, timeNs);
    if (!plan_.any) plan_.firstNs = plan_.lastNs = timeNs;
    plan_.any = true;
    plan_.firstNs = std::min(plan_.firstNs, timeNs);
    plan_.lastNs = std::max(plan_.lastNs, timeNs);
}

void KeptPlan::trackBegin(int slot, uint32_t threadId) {
    TrackPlan& track = plan_.tracks[static_cast<size_t>(slot)];
    // Behind a SelectionSink this call comes only for slots with something kept, so the others
    // stay unused in the plan.
    track.used = true;
    track.threadId = threadId;
}

void KeptPlan::record(const TraceEvent& e, int64_t timeNs) {
    note(e.threadNo, timeNs);
    ++plan_.tracks[static_cast<size_t>(e.threadNo)].records;
    ++plan_.records;
}

void KeptPlan::callBegin(int slot, const OpenCall& call, int level) {
    note(slot, call.startNs);
    TrackPlan& track = plan_.tracks[static_cast<size_t>(slot)];
    // Levels count from 0, so a call at level 2 needs three of them.
    track.maxLevels = std::max(track.maxLevels, level + 1);
    plan_.callComponents[static_cast<size_t>(componentNumber(call.component))] = true;
}

void KeptPlan::callEnd(int slot, const OpenCall& /*call*/, int /*level*/, int64_t endNs,
                       const TraceEvent* /*exit*/) {
    // A clipped end is the window's exclusive bound, so lastNs can lie one nanosecond past the
    // last time a mark can have.
    note(slot, endNs);
}

void KeptPlan::instant(int slot, const TraceEvent& /*event*/, int64_t timeNs, int /*level*/) { note(slot, timeNs); }

}  // namespace zelk::tools
