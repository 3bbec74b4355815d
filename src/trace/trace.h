// The trace core's include point. The layout's sizes and accessors are in
// trace/layout.h, the readers' byte sources in format/source.h; the core's
// own parts are in headers by concern: the process trace's life
// (trace/control.h), the hand-over between recording threads and the end
// (trace/handover.h), the paths (trace/paths.h), the settings
// (trace/settings.h), the file writer's memory (trace/file_writes.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "format/source.h"
#include "lock/lock.h"
#include "platform/platform.h"
#include "trace/control.h"
#include "trace/file_writes.h"
#include "trace/handover.h"
#include "trace/layout.h"
#include "trace/paths.h"
#include "trace/settings.h"
#include "zelktrace.h"

namespace zelk {

// readTrace's work on any source: loads the control region into `trace`,
// which holds no block. False, leaving it without one, when the header is
// refused, the source is shorter than traceSize or memory runs out.
bool loadTraceBlock(CZelkTrace& trace, ByteSource& source);

}  // namespace zelk
