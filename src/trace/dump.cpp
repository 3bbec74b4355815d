// The trace object's methods that format: the end-of-trace dump's reader,
// the text log and traceFormatAPI. They are the recorder's (they take its
// locks and paths) and write through the reader library's formatter.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "format/format.h"
#include "lock/lock.h"
#include "platform/platform.h"
#include "trace/access.h"
#include "trace/paths.h"
#include "trace/trace.h"

using namespace zelk;

namespace {

// Only files of this process's user are moved or replaced, never through a
// link: a name planted at ".1" keeps the log where it is.
void rotateLog(const char* logPath) {
    const char* oldPath = oldLogFilePath();
    if (oldPath == nullptr || !platform::ownRegularFile(logPath)) return;
    if (platform::ownRegularFile(oldPath)) platform::removeFile(oldPath);
    platform::moveFileNoReplace(logPath, oldPath);
}

}  // namespace

void CZelkTrace::formatTrace(const char* traceFileName, FILE* stream) {
    ControlGuard control;
    if (stream == nullptr) stream = stdout;
    char* tracePath = nullptr;
    if (traceFileName == nullptr) {
        tracePath = copyTracePath();
        traceFileName = tracePath;
    }
    // All work is done on a loaded copy: this object is neither read nor
    // changed. Every buffer file is shown as it is, whatever it holds.
    if (traceFileName != nullptr) writeTraceDump(traceFileName, stream, nullptr, BufferNumbers::Unchecked);
    free(tracePath);
}

void CZelkTrace::formatBuffers(const char* traceFileName, FILE* stream) {
    zelk::writeDump(TraceInternals::block(*this), traceFileName, stream, nullptr, BufferNumbers::Unchecked);
}

void CZelkTrace::formatBuffer(STraceBuffer* buffer, FILE* stream) {
    writeBufferDump(TraceInternals::block(*this), reinterpret_cast<const unsigned char*>(buffer), stream);
}

void CZelkTrace::formatRecord(FILE* stream, STraceRecord* record, int recordNumber) {
    // A record whose parts do not lie within its own size (only a caller's
    // hand-made record can be so) shows its head line alone.
    zelk::writeRecord(TraceInternals::block(*this), stream, reinterpret_cast<const unsigned char*>(record),
                recordNumber);
}

void CZelkTrace::flushRecord(STraceRecord* record) {
    const char* logPath = logFilePath();
    if (logPath == nullptr || record == nullptr) return;
    // Held from open to close: one record's text is never interleaved with
    // another's, and the log is never open twice.
    noteLockTaken(LockRank::Log);
    exsEnter(&logLock);
    FILE* log = platform::openFile(logPath, platform::FileMode::AppendText);
    const STraceHeader* h = TraceInternals::block(*this);
    const int32_t keep = h != nullptr ? h->reserved : 0;
    // KEP: a log past keep buffers' worth of text becomes ".1" (an older one
    // goes) and the record starts a new one, so both hold about twice that.
    if (log != nullptr && keep > 0 && fseek(log, 0, SEEK_END) == 0 &&
        ftell(log) > int64_t{keep} * h->bufferSize) {
        fclose(log);
        rotateLog(logPath);
        log = platform::openFile(logPath, platform::FileMode::AppendText);
    }
    if (log != nullptr) {
        // Unbuffered: no text of a record ever waits in the stream. A child
        // forked meanwhile inherits the stream, and its exit would write
        // what waited there into this log a second time.
        setvbuf(log, nullptr, _IONBF, 0);
        formatRecord(log, record, -1);
        fclose(log);
    }
    exsExit(&logLock);
    noteLockReleased(LockRank::Log);
}

// The private writers take mutable pointers; they only read.
void CZelkTrace::formatData(FILE* stream, char* data, int dataLength) {
    writeDataLines(stream, reinterpret_cast<const unsigned char*>(data), dataLength);
}

void CZelkTrace::formatText(FILE* stream, char* text, int) { writeNarrowText(stream, text); }

void CZelkTrace::formatTextW(FILE* stream, ZelkWideChar* text, int) {
    // Units are read byte-wise: in a record they lie unaligned.
    writeWideText(stream, reinterpret_cast<const unsigned char*>(text));
}

extern "C" ZELK_API void ZELK_CALL traceFormatAPI(const char* traceFileName) {
    EntryGuard entry;
    if (!entry.first()) return;
    platform::ErrorKeeper keepError;
    {
        // Keeps the trace path from being released while it is formatted.
        ControlGuard control;
        if (CZelkTrace* trace = processTrace()) trace->formatTrace(traceFileName, nullptr);
    }
}
