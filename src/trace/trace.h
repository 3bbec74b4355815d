// The trace core's include point. The layout's sizes and accessors are in
// trace/layout.h, the readers' byte sources in format/source.h. The core's
// parts are in headers by concern; the library's other folders include the
// public ones: the process trace's life (trace/control.h), the hand-over
// between recording threads and the end (trace/handover.h), the settings
// (trace/settings.h) and the trace object's members (trace/access.h). The
// paths (trace/paths.h) and the file writer's memory (trace/file_writes.h)
// are private to src/trace.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "format/source.h"
#include "platform/platform.h"
#include "trace/control.h"
#include "trace/handover.h"
#include "trace/layout.h"
#include "trace/settings.h"
#include "zelktrace.h"

namespace zelk {

// readTrace's work on any source: loads the control region into `trace`,
// which holds no block. False, leaving it without one, when the header is
// refused, the source is shorter than traceSize or memory runs out.
bool loadTraceBlock(CZelkTrace& trace, ByteSource& source);

}  // namespace zelk
