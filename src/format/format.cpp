// The text formatter: the text form of a record, the dump of a trace file,
// the end-of-trace dump's reader and the text log.
//
// Record texts are written with fwrite/fputc, never as a format string.
#include "format/format.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/walk.h"
#include "lock/lock.h"
#include "platform/platform.h"
#include "record/record.h"
#include "trace/access.h"
#include "trace/trace.h"

using namespace zelk;

namespace {

// A hex-dump line: 20 bytes as pairs in columns 0 to 59, as characters in
// columns 60 to 79, then the line feed and a terminator.
constexpr int kDataBytesPerLine = 20;
constexpr int kDataCharColumn = 60;
constexpr int kDataLineWidth = 80;

const char* nameOrNull(const char* name) { return name != nullptr ? name : "(null)"; }

// The text form of one record whose parts were checked to lie inside it.
void writeRecordText(CZelkTrace& trace, FILE* stream, const unsigned char* record,
                     const STraceRecord& head, const RecordParts& parts, int recordNumber) {
    const RecordNames names = recordNames(trace, head);
    fputc('\n', stream);
    if (recordNumber >= 0) fprintf(stream, "%07d ", recordNumber);
    fprintf(stream, "%s %s:%s [%s @ %d ID:%d] TID:%d TS:%u @ %d\n", nameOrNull(names.type),
            nameOrNull(names.component), nameOrNull(names.routine), nameOrNull(names.file),
            head.line, head.probe, static_cast<int>(names.threadId), head.timestamp, head.depth);
    if (parts.hasRc) fprintf(stream, "\tRC = %d %08X\n", parts.rc, static_cast<unsigned>(parts.rc));

    // The private writers take mutable pointers; they only read.
    unsigned char* bytes = const_cast<unsigned char*>(record);
    if (parts.text == TextKind::Narrow) {
        zelk::TraceInternals::formatText(trace, stream, reinterpret_cast<char*>(bytes + parts.textOffset),
                                    parts.textUnits);
    } else if (parts.text == TextKind::Wide) {
        zelk::TraceInternals::formatTextW(trace, stream,
                                     reinterpret_cast<ZelkWideChar*>(bytes + parts.textOffset),
                                     parts.textUnits);
    }
    if (parts.hasData) {
        zelk::TraceInternals::formatData(trace, stream, reinterpret_cast<char*>(bytes + parts.dataOffset),
                                    parts.dataLength);
    }
}

// Formats each record of the walk, numbered, and passes problems on.
class DumpVisitor : public TraceVisitor {
public:
    DumpVisitor(CZelkTrace& trace, FILE* stream, TraceVisitor* problems)
        : trace_(trace), stream_(stream), problems_(problems) {}

    void onRecord(int32_t recordNumber, const unsigned char* record, const STraceRecord& head,
                  const RecordParts& parts) override {
        writeRecordText(trace_, stream_, record, head, parts, recordNumber);
    }
    void onProblem(const BufferProblem& problem) override {
        if (problems_ != nullptr) problems_->onProblem(problem);
    }

private:
    CZelkTrace& trace_;
    FILE* stream_;
    TraceVisitor* problems_;
};

// The dump of a loaded trace: the header summary, every record, the end line.
void dumpLoaded(CZelkTrace& loaded, TraceFiles& files, FILE* stream, TraceVisitor* problems,
                BufferNumbers numbers) {
    const STraceHeader* h = zelk::TraceInternals::block(loaded);
    if (h == nullptr || stream == nullptr) return;
    fputs("*** START OF TRACE FORMAT DUMP\n\n", stream);
    fprintf(stream, "Version = %d\n", h->version);
    fprintf(stream, "PID     = %d\n", static_cast<int>(h->processId));
    fprintf(stream, "Records = %d\n", h->recordCount);
    fprintf(stream, "Errors  = %d\n", h->errorCount);
    fprintf(stream, "Asserts = %d\n", h->assertCount);
    fputs("\n", stream);
    DumpVisitor visitor(loaded, stream, problems);
    walkTrace(loaded, files, visitor, numbers);
    fputs("\n*** END OF TRACE FORMAT DUMP\n\n", stream);
}

void dumpLoaded(CZelkTrace& loaded, const char* traceFileName, FILE* stream, TraceVisitor* problems,
                BufferNumbers numbers) {
    DiskTraceFiles files(traceFileName);
    dumpLoaded(loaded, files, stream, problems, numbers);
}

}  // namespace

namespace zelk {

bool writeTraceDump(const char* traceFileName, FILE* stream, TraceVisitor* problems) {
    if (traceFileName == nullptr || stream == nullptr) return false;
    LoadedTrace loaded;
    if (!loaded.load(traceFileName)) return false;
    writeLoadedDump(loaded, traceFileName, stream, problems);
    loaded.release();
    return true;
}

void writeLoadedDump(LoadedTrace& loaded, const char* traceFileName, FILE* stream, TraceVisitor* problems) {
    if (traceFileName == nullptr || loaded.header() == nullptr) return;
    dumpLoaded(loaded.trace(), traceFileName, stream, problems, BufferNumbers::Checked);
}

void writeLoadedDump(LoadedTrace& loaded, TraceFiles& files, FILE* stream, TraceVisitor* problems) {
    if (loaded.header() == nullptr) return;
    dumpLoaded(loaded.trace(), files, stream, problems, BufferNumbers::Checked);
}

}  // namespace zelk

void CZelkTrace::formatTrace(const char* traceFileName, FILE* stream) {
    ControlGuard control;
    if (stream == nullptr) stream = stdout;
    char* tracePath = nullptr;
    if (traceFileName == nullptr) {
        tracePath = copyTracePath();
        traceFileName = tracePath;
    }
    // All work is done on a temporary object: this one is neither read nor
    // changed. Every buffer file is shown as it is, whatever it holds.
    if (traceFileName != nullptr) {
        LoadedTrace loaded;
        if (loaded.load(traceFileName))
            dumpLoaded(loaded.trace(), traceFileName, stream, nullptr, BufferNumbers::Unchecked);
    }
    free(tracePath);
}

void CZelkTrace::formatBuffers(const char* traceFileName, FILE* stream) {
    dumpLoaded(*this, traceFileName, stream, nullptr, BufferNumbers::Unchecked);
}

void CZelkTrace::formatBuffer(STraceBuffer* buffer, FILE* stream) {
    const STraceHeader* h = zelk::TraceInternals::block(*this);
    if (h == nullptr || buffer == nullptr || stream == nullptr) return;
    DumpVisitor visitor(*this, stream, nullptr);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer);
    walkBufferRecords(bytes, h->bufferSize, loadLE32(bytes), visitor);
}

void CZelkTrace::formatRecord(FILE* stream, STraceRecord* record, int recordNumber) {
    if (stream == nullptr || record == nullptr) return;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(record);
    STraceRecord head;
    memcpy(&head, bytes, sizeof head);
    RecordParts parts;
    // A record whose parts do not lie within its own size (only a caller's
    // hand-made record can be so) shows its head line alone.
    if (!splitRecord(bytes, head.size, &parts)) parts = RecordParts();
    writeRecordText(*this, stream, bytes, head, parts, recordNumber);
}

void CZelkTrace::flushRecord(STraceRecord* record) {
    const char* logPath = logFilePath();
    if (logPath == nullptr || record == nullptr) return;
    // Held from open to close: one record's text is never interleaved with
    // another's, and the log is never open twice.
    exsEnter(&logLock);
    if (FILE* log = platform::openFile(logPath, platform::FileMode::AppendText)) {
        // Unbuffered: no text of a record ever waits in the stream. A child
        // forked meanwhile inherits the stream, and its exit would write
        // what waited there into this log a second time.
        setvbuf(log, nullptr, _IONBF, 0);
        formatRecord(log, record, -1);
        fclose(log);
    }
    exsExit(&logLock);
}

void CZelkTrace::formatData(FILE* stream, char* data, int dataLength) {
    if (stream == nullptr || dataLength == 0) return;
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned char* next = reinterpret_cast<const unsigned char*>(data);
    char line[kDataLineWidth + 2];
    int width = kDataBytesPerLine;
    int left = dataLength;
    // A negative length gives one blank line: width follows it below 0 and
    // the count left reaches 0 after one line.
    while (left != 0) {
        if (left < width) width = left;
        memset(line, ' ', kDataLineWidth);
        for (int k = 0; k < width; ++k) {
            const unsigned char byte = next[k];
            line[3 * k] = kHex[byte >> 4];
            line[3 * k + 1] = kHex[byte & 0x0F];
            line[kDataCharColumn + k] = byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
        }
        line[kDataLineWidth] = '\n';
        line[kDataLineWidth + 1] = '\0';
        fwrite(line, 1, kDataLineWidth + 1, stream);
        if (width > 0) next += width;
        left -= width;
    }
}

void CZelkTrace::formatText(FILE* stream, char* text, int) {
    if (stream == nullptr) return;
    if (text != nullptr) fwrite(text, 1, strlen(text), stream);
    fputc('\n', stream);
}

void CZelkTrace::formatTextW(FILE* stream, ZelkWideChar* text, int) {
    if (stream == nullptr) return;
    // Units are read byte-wise: in a record they lie unaligned.
    const unsigned char* unit = reinterpret_cast<const unsigned char*>(text);
    if (platform::streamIsBinary(stream)) {
        // A binary stream converts nothing: every unit, two bytes, low first.
        if (unit != nullptr) {
            for (; unit[0] != 0 || unit[1] != 0; unit += 2) {
                fputc(unit[0], stream);
                fputc(unit[1], stream);
            }
        }
        fputc('\n', stream);
        fputc('\0', stream);
        return;
    }
    // A text stream in the "C" locale takes units up to 0xFF as one byte
    // each and stops at the first it cannot convert.
    if (unit != nullptr) {
        for (; unit[1] == 0 && unit[0] != 0; unit += 2) fputc(unit[0], stream);
    }
    fputc('\n', stream);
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
