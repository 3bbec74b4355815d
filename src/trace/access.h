// The library's own access to the trace object's private members: its
// subsystems (buffer, format, record tables) and its tests go through it.
// The public header names it only to befriend it.
#pragma once

#include "zelktrace.h"

namespace zelk {

struct TraceInternals {
    static STraceHeader* block(const CZelkTrace& t) { return __atomic_load_n(&t.block, __ATOMIC_ACQUIRE); }
    static void setBlock(CZelkTrace& t, STraceHeader* b) { __atomic_store_n(&t.block, b, __ATOMIC_RELEASE); }
    static bool binaryEnabled(const CZelkTrace& t) { return __atomic_load_n(&t.binaryEnabled, __ATOMIC_ACQUIRE); }
    static void setBinaryEnabled(CZelkTrace& t, bool v) { __atomic_store_n(&t.binaryEnabled, v, __ATOMIC_RELEASE); }
    static unsigned char* logLock(CZelkTrace& t) { return &t.logLock; }

    // Private members, for the formatter and the tests.
    static STraceBuffer* traceBuffer(CZelkTrace& t) { return t.traceBuffer(); }
    static bool readTrace(CZelkTrace& t, const char* name) { return t.readTrace(name); }
    static bool readBuffer(CZelkTrace& t, const char* name, STraceBuffer* b, int n) { return t.readBuffer(name, b, n); }
    static STraceRoutine* traceRoutine(CZelkTrace& t, int id) { return t.traceRoutine(id); }
    static int addToken(CZelkTrace& t, const char* text) { return t.addToken(text); }
    static const char* getToken(CZelkTrace& t, int token) { return t.getToken(token); }
    static void formatBuffers(CZelkTrace& t, const char* name, FILE* s) { t.formatBuffers(name, s); }
    static void formatBuffer(CZelkTrace& t, STraceBuffer* b, FILE* s) { t.formatBuffer(b, s); }
    static void formatData(CZelkTrace& t, FILE* s, char* d, int n) { t.formatData(s, d, n); }
    static void formatText(CZelkTrace& t, FILE* s, char* d, int n) { t.formatText(s, d, n); }
    static void formatTextW(CZelkTrace& t, FILE* s, ZelkWideChar* d, int n) { t.formatTextW(s, d, n); }
};

}  // namespace zelk
