// Folded stacks, the input of the common flame-graph tools (flamegraph.pl,
// inferno, speedscope): one line per distinct stack, "outer;inner;leaf N",
// sorted by the stack's text. N is the time spent in the leaf itself (not
// in its callees), summed over every call with that stack, in whole
// microseconds of the engine's times (rounded, so a stack of very short
// calls may show 0); the tools add the callees' lines to give a call its
// width. Stacks of every thread slot are merged, as the tools expect.
// A ';' in a routine's name would split the stack: it is written as '_',
// as are line breaks.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include "timeline.h"

namespace zelk::tools {

class FoldedWriter : public TimelineSink {
public:
    explicit FoldedWriter(std::ostream& out);
    ~FoldedWriter() override;
    FoldedWriter(const FoldedWriter&) = delete;
    FoldedWriter& operator=(const FoldedWriter&) = delete;

    void callBegin(int slot, const OpenCall& call, int level) override;
    void callEnd(int slot, const OpenCall& call, int level, int64_t endNs, const TraceEvent* exit) override;

    // Writes the lines, after the engine's finish().
    void finish();
    bool ok() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::tools
