// The process-wide settings the trace core reads beside each trace's own
// parameters. Set once by the configuration step, before any trace starts,
// and only read after that.
#pragma once

#include <cstdint>

namespace zelk {

struct TraceSettings {
    // "NFM": ending a trace writes its binary files but no dump.
    bool skipEndDump;
    // Bytes of string area per routine-table entry that a trace without a
    // given token area size gets at least; 0 leaves the area at its default.
    // The configuration step sets it when function tracing is loaded, whose
    // routines each store a name, often a long demangled one, and a file name.
    int32_t tokenBytesPerRoutine;
    // Set with it: the trace then says once, in a record of its own, when the
    // routine table or the string area fills. A trace of the entry points
    // alone keeps exactly the records its calls make.
    bool noticeFullLimits;
    // "KEP": a trace keeps only its newest keepBuffers buffer files, and its
    // text log rotates once past keepBuffers times the buffer size; 0 keeps
    // every file and one growing log.
    int32_t keepBuffers;
    // "PTS": every thread slot records into a buffer of its own, with files
    // of its own (trace/streams.h), so that threads do not meet per record.
    bool perThreadStreams;
};

constexpr int32_t kFunctionTokenBytesPerRoutine = 64;
// The string area sized that way stays below this, whatever the table.
constexpr int32_t kMaxRoutineSizedTokenArea = 64 << 20;

// Until the configuration step sets them: no NFM, the default string area,
// no notices, no ring, one buffer.
const TraceSettings& traceSettings();
void configureTraceSettings(const TraceSettings& settings);

}  // namespace zelk
