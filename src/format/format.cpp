// Text formatter, end-of-trace dump and text log (placeholder until the
// formatter lands).
#include <cstdio>

#include "trace/access.h"
#include "trace/trace.h"

void CZelkTrace::formatTrace(const char*, FILE*) {}
void CZelkTrace::formatRecord(FILE*, STraceRecord*, int) {}
void CZelkTrace::flushRecord(STraceRecord*) {}
void CZelkTrace::formatBuffers(const char*, FILE*) {}
void CZelkTrace::formatBuffer(STraceBuffer*, FILE*) {}
void CZelkTrace::formatData(FILE*, char*, int) {}
void CZelkTrace::formatText(FILE*, char*, int) {}
void CZelkTrace::formatTextW(FILE*, ZelkWideChar*, int) {}

extern "C" ZELK_API void ZELK_CALL traceFormatAPI(const char*) {}
