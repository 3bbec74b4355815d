// The thirteen record entry points. Enter and Exit records are built on the
// stack; every other record takes one allocation of its final size.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "platform/platform.h"
#include "record/record.h"
#include "trace/access.h"
#include "trace/control.h"
#include "trace/handover.h"
#include "trace/layout.h"
#include "trace/settings.h"
#include "trace/streams.h"

using namespace zelk;

namespace {

using platform::ErrorKeeper;

// The process trace when it records, else null. Only valid inside a
// RecordingScope.
inline CZelkTrace* recordingTrace(const RecordingScope& scope) {
    if (!scope.live()) return nullptr;
    CZelkTrace* trace = processTrace();
    return trace != nullptr && trace->isActive() ? trace : nullptr;
}

// The record's millisecond. A per-thread trace's stream takes it from the
// same clock reading as the record's fine time, when it stores the record.
inline uint32_t recordTime(CZelkTrace& trace) {
    const STraceHeader* h = TraceInternals::block(trace);
    if (h != nullptr && loadRelaxed(&h->bufferIndex) == kStreamsMark && TraceInternals::binaryEnabled(trace))
        return 0;
    return platform::nowMs();
}

inline STraceRecord recordHeader(int32_t type, int32_t size, int32_t probe, int32_t line,
                                 int32_t routineId, int32_t threadNo, int32_t depth, uint32_t timestamp) {
    STraceRecord r;
    r.type = type;
    r.size = size;
    r.probe = probe;
    r.line = line;
    r.routineId = routineId;
    r.threadNo = threadNo;
    r.depth = depth;
    r.timestamp = timestamp;
    return r;
}

template <typename Char>
size_t textUnits(const Char* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

enum class Counter { None, Error, Assert };

// What a text record carries besides its header: a code before the text
// (Error), or a data dump after it (Data).
enum class Payload { Text, CodeAndText, TextAndData };

struct RecordKind {
    int32_t type;
    Counter counter;
    Payload payload;
};

// Hands a finished record to the buffer and the log, then releases it.
void emit(CZelkTrace& trace, unsigned char* record) {
    trace.writeRecord(reinterpret_cast<STraceRecord*>(record));
    trace.flushRecord(reinterpret_cast<STraceRecord*>(record));
    delete[] record;
}

// The recording work of each entry point lies out of line: with tracing off an
// entry point is then a load, a test and a return, without the stack frame
// the work needs.
#define ZELK_RECORDING_PATH __attribute__((noinline))

template <typename Char>
ZELK_RECORDING_PATH void recordText(const RecordKind& kind, int routineId, int probe,
                                    const Char* text, int rc, const void* data, int dataLength,
                                    int line) {
    EntryGuard entry;
    if (!entry.first()) return;
    ErrorKeeper keepError;
    RecordingScope scope;
    CZelkTrace* trace = recordingTrace(scope);
    if (trace == nullptr) return;
    if (text == nullptr || routineId == 0) return;
    if (kind.payload == Payload::TextAndData) {
        if (dataLength < 0 || (dataLength != 0 && data == nullptr)) return;
    } else {
        dataLength = 0;
    }

    if (kind.counter == Counter::Error) trace->addError();
    if (kind.counter == Counter::Assert) trace->addAssert();
    if (!trace->isValidType(kind.type) || !trace->isEnabled()) return;
    const int threadNo = trace->getCurrentThreadNo();

    const size_t units = textUnits(text);
    const uint64_t textStart = kind.payload == Payload::Text ? kTextOffset : kRcTextOffset;
    const uint64_t textBytes = (uint64_t{units} + 1) * sizeof(Char);
    const uint64_t size = textStart + textBytes + static_cast<uint64_t>(dataLength);
    if (size > INT32_MAX) return;  // no record rather than a short one

    unsigned char* record = new (std::nothrow) unsigned char[size];
    if (record == nullptr) return;
    const STraceRecord head = recordHeader(kind.type, static_cast<int32_t>(size), probe, line,
                                           routineId, threadNo, trace->getDepth(threadNo), recordTime(*trace));
    memcpy(record, &head, sizeof head);
    const int32_t textLength = static_cast<int32_t>(units > INT32_MAX ? INT32_MAX : units);
    switch (kind.payload) {
        case Payload::Text:
            storeLE32(record + kTextLengthOffset, textLength);
            break;
        case Payload::CodeAndText:
            storeLE32(record + kExitRcOffset, rc);
            storeLE32(record + kRcTextLengthOffset, textLength);
            break;
        case Payload::TextAndData:
            storeLE32(record + kDataTextLengthOffset, textLength);
            storeLE32(record + kDataLengthOffset, dataLength);
            break;
    }
    // Units are copied as they are, terminator included (16-bit units are
    // little-endian on every supported host).
    memcpy(record + textStart, text, static_cast<size_t>(textBytes));
    if (dataLength > 0) memcpy(record + textStart + textBytes, data, static_cast<size_t>(dataLength));
    emit(*trace, record);
}

// ---- Notices of full tables ---------------------------------------------------
// Only where function tracing is loaded (noticeFullLimits): its routines
// are registered by the hooks, not by code that can see a 0 id. Each limit
// is reported once per trace. The mark is the block that reported
// it; a new trace may get the same address, so the first registration of a
// trace clears marks that name its block.

enum class Limit { RoutineTable, StringArea };

STraceHeader* g_routineTableNoticed = nullptr;
STraceHeader* g_stringAreaNoticed = nullptr;

STraceHeader** noticeMark(Limit limit) {
    return limit == Limit::RoutineTable ? &g_routineTableNoticed : &g_stringAreaNoticed;
}

void forgetNotices(STraceHeader* h) {
    for (STraceHeader** mark : {&g_routineTableNoticed, &g_stringAreaNoticed}) {
        STraceHeader* expected = h;
        __atomic_compare_exchange_n(mark, &expected, nullptr, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    }
}

constexpr size_t kNoticeLength = 200;

// A Text record of routine id 0 on the calling thread, built on the stack.
void recordNotice(CZelkTrace& trace, int threadNo, const char* text) {
    alignas(STraceRecord) unsigned char record[kTextOffset + kNoticeLength];
    const size_t length = strlen(text);  // below kNoticeLength: snprintf's output
    const int32_t size = static_cast<int32_t>(kTextOffset + length + 1);
    const STraceRecord head = recordHeader(kText, size, 0, 0, kNoticeRoutineId, threadNo,
                                           trace.getDepth(threadNo), recordTime(trace));
    memcpy(record, &head, sizeof head);
    storeLE32(record + kTextLengthOffset, static_cast<int32_t>(length));
    memcpy(record + kTextOffset, text, length);
    record[kTextOffset + length] = 0;
    trace.writeRecord(reinterpret_cast<STraceRecord*>(record));
    trace.flushRecord(reinterpret_cast<STraceRecord*>(record));
}

void noticeFullLimit(CZelkTrace& trace, Limit limit, int threadNo, int routineId) {
    if (!traceSettings().noticeFullLimits) return;
    STraceHeader* h = TraceInternals::block(trace);
    if (h == nullptr || __atomic_exchange_n(noticeMark(limit), h, __ATOMIC_RELAXED) == h) return;
    char text[kNoticeLength];
    if (limit == Limit::RoutineTable) {
        snprintf(text, sizeof text,
                 "zelktrace: the routine table is full (RTN=%d): routines entered from here on "
                 "are not traced; raise RTN",
                 static_cast<int>(h->routineCapacity));
    } else {
        snprintf(text, sizeof text,
                 "zelktrace: the string area is full (TOK=%d): names from routine %d on may be "
                 "missing; raise TOK",
                 static_cast<int>(h->tokenAreaSize), routineId);
    }
    recordNotice(trace, threadNo, text);
}

// Whether the routine just registered lost a string to a full area.
bool stringsMissing(CZelkTrace& trace, int routineId) {
    const STraceRoutine* entry = TraceInternals::traceRoutine(trace, routineId);
    return entry != nullptr && (loadRelaxed(&entry->nameToken) == 0 || loadRelaxed(&entry->fileToken) == 0);
}

constexpr RecordKind kErrorKind{kError, Counter::Error, Payload::CodeAndText};
constexpr RecordKind kErrorWKind{kErrorW, Counter::Error, Payload::CodeAndText};
constexpr RecordKind kAssertKind{kAssert, Counter::Assert, Payload::Text};
constexpr RecordKind kAssertWKind{kAssertW, Counter::Assert, Payload::Text};
constexpr RecordKind kSqlKind{kSql, Counter::None, Payload::Text};
constexpr RecordKind kXmlKind{kXml, Counter::None, Payload::Text};
constexpr RecordKind kXmlWKind{kXmlW, Counter::None, Payload::Text};
constexpr RecordKind kTextKind{kText, Counter::None, Payload::Text};
constexpr RecordKind kTextWKind{kTextW, Counter::None, Payload::Text};
constexpr RecordKind kDataKind{kData, Counter::None, Payload::TextAndData};
constexpr RecordKind kDataWKind{kDataW, Counter::None, Payload::TextAndData};

ZELK_RECORDING_PATH int enterRoutine(int routineId, const char* routineName, int component,
                                     int level, const char* fileName, int line) {
    EntryGuard entry;
    if (!entry.first()) return 0;
    ErrorKeeper keepError;
    RecordingScope scope;
    CZelkTrace* trace = recordingTrace(scope);
    if (trace == nullptr || routineName == nullptr || fileName == nullptr) return 0;

    int threadNo;
    int id = routineId;
    if (id == 0) {
        if (!trace->isValidLevel(level) || !trace->isValidComponent(component)) return 0;
        threadNo = trace->getCurrentThreadNo();
        trace->addDepth(threadNo);
        id = trace->newTraceRoutineId(fileName, routineName, component, level);
        if (id == 0) {  // routine table full: the depth is as it was
            trace->subDepth(threadNo);
            noticeFullLimit(*trace, Limit::RoutineTable, threadNo, 0);
            return 0;
        }
        if (id == 1) forgetNotices(TraceInternals::block(*trace));
        if (stringsMissing(*trace, id)) noticeFullLimit(*trace, Limit::StringArea, threadNo, id);
    } else {
        threadNo = trace->getCurrentThreadNo();
        trace->addDepth(threadNo);
    }
    if (!trace->isValidType(kEnter) || !trace->isEnabled()) return id;

    STraceRecord record = recordHeader(kEnter, kRecordHeaderSize, 0, line, id, threadNo,
                                       trace->getDepth(threadNo), recordTime(*trace));
    trace->writeRecord(&record);
    trace->flushRecord(&record);
    return id;
}

ZELK_RECORDING_PATH void exitRoutine(int routineId, int rc, int line) {
    EntryGuard entry;
    if (!entry.first()) return;
    ErrorKeeper keepError;
    RecordingScope scope;
    CZelkTrace* trace = recordingTrace(scope);
    if (trace == nullptr || routineId == 0) return;

    const int threadNo = trace->getCurrentThreadNo();
    if (trace->isValidType(kExit) && trace->isEnabled()) {
        // The exit record is the 32-byte header and the return code.
        struct {
            STraceRecord head;
            int32_t rc;
        } record;
        static_assert(sizeof record == 36, "Exit record is 36 bytes");
        record.head = recordHeader(kExit, sizeof record, 999, line, routineId, threadNo,
                                   trace->getDepth(threadNo), recordTime(*trace));
        record.rc = rc;
        trace->writeRecord(&record.head);
        trace->flushRecord(&record.head);
    }
    trace->subDepth(threadNo);
}

}  // namespace

extern "C" {

ZELK_API int ZELK_CALL traceEntryAPI(int routineId, const char* routineName, int component,
                                     int level, const char* fileName, int line) {
    if (!recordingHint()) return 0;
    return enterRoutine(routineId, routineName, component, level, fileName, line);
}

ZELK_API void ZELK_CALL traceExitAPI(int routineId, int rc, int line) {
    if (recordingHint()) exitRoutine(routineId, rc, line);
}

ZELK_API void ZELK_CALL traceErrorAPI(int routineId, int probe, const char* text, int rc, int line) {
    if (recordingHint()) recordText(kErrorKind, routineId, probe, text, rc, nullptr, 0, line);
}

ZELK_API void ZELK_CALL traceErrorWAPI(int routineId, int probe, const ZelkWideChar* text, int rc,
                                       int line) {
    if (recordingHint()) recordText(kErrorWKind, routineId, probe, text, rc, nullptr, 0, line);
}

ZELK_API void ZELK_CALL traceAssertAPI(int routineId, int probe, const char* text, int line) {
    if (recordingHint()) recordText(kAssertKind, routineId, probe, text, 0, nullptr, 0, line);
}

ZELK_API void ZELK_CALL traceAssertWAPI(int routineId, int probe, const ZelkWideChar* text, int line) {
    if (recordingHint()) recordText(kAssertWKind, routineId, probe, text, 0, nullptr, 0, line);
}

ZELK_API void ZELK_CALL traceSQLAPI(int routineId, int probe, const char* text, int line) {
    if (recordingHint()) recordText(kSqlKind, routineId, probe, text, 0, nullptr, 0, line);
}

ZELK_API void ZELK_CALL traceXMLAPI(int routineId, int probe, const char* text, int line) {
    if (recordingHint()) recordText(kXmlKind, routineId, probe, text, 0, nullptr, 0, line);
}

ZELK_API void ZELK_CALL traceXMLWAPI(int routineId, int probe, const ZelkWideChar* text, int line) {
    if (recordingHint()) recordText(kXmlWKind, routineId, probe, text, 0, nullptr, 0, line);
}

ZELK_API void ZELK_CALL traceTextAPI(int routineId, int probe, const char* text, int line) {
    if (recordingHint()) recordText(kTextKind, routineId, probe, text, 0, nullptr, 0, line);
}

ZELK_API void ZELK_CALL traceTextWAPI(int routineId, int probe, const ZelkWideChar* text, int line) {
    if (recordingHint()) recordText(kTextWKind, routineId, probe, text, 0, nullptr, 0, line);
}

ZELK_API void ZELK_CALL traceDataAPI(int routineId, int probe, const char* text, const void* data,
                                     int dataLength, int line) {
    if (recordingHint()) recordText(kDataKind, routineId, probe, text, 0, data, dataLength, line);
}

ZELK_API void ZELK_CALL traceDataWAPI(int routineId, int probe, const ZelkWideChar* text,
                                      const void* data, int dataLength, int line) {
    if (recordingHint()) recordText(kDataWKind, routineId, probe, text, 0, data, dataLength, line);
}

}  // extern "C"
