// speedscope's own file format (https://www.speedscope.app/file-format-schema.json):
// one "evented" profile per thread slot, each a list of frame opens and
// closes, and one table of frames (routine name, file, line) that they all
// share. Far smaller than the Trace Event Format: an event is a frame number
// and a time, with nothing repeated.
//
// Times are microseconds on the same clock as the Trace Event export (the
// engine's times, in fractions where a millisecond is busy), so calls nest
// as they do there. A profile's events are held until the end, a few bytes
// each, since the file lists each profile's whole; the frame table follows
// the profiles, as the format allows any order of its keys.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string_view>

#include "timeline.h"

namespace zelk::tools {

class SpeedscopeWriter : public TimelineSink {
public:
    // `name` names the file's profile group (the trace file's name).
    SpeedscopeWriter(std::ostream& out, std::string_view name);
    ~SpeedscopeWriter() override;
    SpeedscopeWriter(const SpeedscopeWriter&) = delete;
    SpeedscopeWriter& operator=(const SpeedscopeWriter&) = delete;

    void trackBegin(int slot, uint32_t threadId) override;
    void callBegin(int slot, const OpenCall& call, int level) override;
    void callEnd(int slot, const OpenCall& call, int level, int64_t endNs, const TraceEvent* exit) override;

    // Writes the whole document, after the engine's finish().
    void finish();
    // False when a value could not be written (the stream failed).
    bool ok() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::tools
