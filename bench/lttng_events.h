// The LTTng-UST events of the peer benchmark: the facts of an Enter and an
// Exit record (routine id, line; the Exit's return code) as integer fields,
// the cheapest events LTTng-UST records. Read twice by the provider's
// machinery, hence no #pragma once.
#undef TRACEPOINT_PROVIDER
#define TRACEPOINT_PROVIDER zelkbench

#undef TRACEPOINT_INCLUDE
#define TRACEPOINT_INCLUDE "./lttng_events.h"

#if !defined(ZELKBENCH_LTTNG_EVENTS_H) || defined(TRACEPOINT_HEADER_MULTI_READ)
#define ZELKBENCH_LTTNG_EVENTS_H

#include <lttng/tracepoint.h>

TRACEPOINT_EVENT(zelkbench, enter,
                 TP_ARGS(int, routineId, int, line),
                 TP_FIELDS(ctf_integer(int, routineId, routineId) ctf_integer(int, line, line)))

TRACEPOINT_EVENT(zelkbench, exit,
                 TP_ARGS(int, routineId, int, line, int, rc),
                 TP_FIELDS(ctf_integer(int, routineId, routineId) ctf_integer(int, line, line)
                               ctf_integer(int, rc, rc)))

#endif  // ZELKBENCH_LTTNG_EVENTS_H

#include <lttng/tracepoint-event.h>
