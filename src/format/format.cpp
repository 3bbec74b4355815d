// The text formatter: the text form of a record and the dump of a trace
// file. The trace object's methods that format are the recorder's
// (trace/dump.cpp) and write through here.
//
// Record texts are written with fwrite/fputc, never as a format string.
#include "format/format.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/records.h"
#include "format/walk.h"
#include "platform/platform.h"
#include "trace/layout.h"

using namespace zelk;

namespace {

// A hex-dump line: 20 bytes as pairs in columns 0 to 59, as characters in
// columns 60 to 79, then the line feed and a terminator.
constexpr int kDataBytesPerLine = 20;
constexpr int kDataCharColumn = 60;
// These sizes hang together: 20 bytes at three columns each (two digits and a blank) reach column
// 60, and 20 characters more reach 80. Change one and the others must follow, or the characters
// overwrite the digits or run off the line.
constexpr int kDataLineWidth = 80;

// A null pointer given to "%s" is undefined behaviour, so names that were not found pass through
// here first.
const char* nameOrNull(const char* name) { return name != nullptr ? name : "(null)"; }

// Formats each record of the walk, numbered, and passes problems on.
class DumpVisitor : public TraceVisitor {
public:
    // The pointers are only borrowed: block, stream and problems must outlive the walk. Only
    // problems may be null.
    DumpVisitor(const STraceHeader* block, FILE* stream, TraceVisitor* problems)
        : block_(block), stream_(stream), problems_(problems) {}

    void onRecord(int32_t recordNumber, const unsigned char* record, const STraceRecord& head,
                  const RecordParts& parts) override {
        writeRecordText(block_, stream_, record, head, parts, recordNumber);
    }
    // A problem leaves no mark in the dump text; with no visitor to take it, it is lost.
    void onProblem(const BufferProblem& problem) override {
        if (problems_ != nullptr) problems_->onProblem(problem);
    }
    void onDropped(const DroppedBuffers& dropped) override {
        // Unlike a problem, dropped buffers are both shown in the dump and passed on.
        writeDroppedLine(stream_, dropped);
        if (problems_ != nullptr) problems_->onDropped(dropped);
    }

private:
    const STraceHeader* block_;
    FILE* stream_;
    TraceVisitor* problems_;
};

}  // namespace

namespace zelk {

// The other dump functions for a whole trace end up here. The header's counts are printed as they
// stand in the block, not counted from the records walked, so the two can differ.
void writeDump(const STraceHeader* h, TraceFiles& files, FILE* stream, TraceVisitor* problems,
               BufferNumbers numbers) {
    if (h == nullptr || stream == nullptr) return;
    fputs("*** START OF TRACE FORMAT DUMP\n\n", stream);
    fprintf(stream, "Version = %d\n", h->version);
    fprintf(stream, "PID     = %d\n", static_cast<int>(h->processId));
    fprintf(stream, "Records = %d\n", h->recordCount);
    fprintf(stream, "Errors  = %d\n", h->errorCount);
    fprintf(stream, "Asserts = %d\n", h->assertCount);
    fputs("\n", stream);
    DumpVisitor visitor(h, stream, problems);
    // The walk calls the visitor back as it goes, so the record texts land between the summary
    // above and the end line below.
    walkTrace(h, files, visitor, numbers);
    fputs("\n*** END OF TRACE FORMAT DUMP\n\n", stream);
}

void writeDump(const STraceHeader* block, const char* traceFileName, FILE* stream, TraceVisitor* problems,
               BufferNumbers numbers) {
    DiskTraceFiles files(traceFileName);
    writeDump(block, files, stream, problems, numbers);
}

bool writeTraceDump(const char* traceFileName, FILE* stream, TraceVisitor* problems, BufferNumbers numbers) {
    if (traceFileName == nullptr || stream == nullptr) return false;
    LoadedTrace loaded;
    // Loading comes before any output, so that a failure leaves the stream untouched.
    if (!loaded.load(traceFileName)) return false;
    writeDump(loaded.header(), traceFileName, stream, problems, numbers);
    // Released only now, since the dump reads the header and the names from the loaded block.
    loaded.release();
    return true;
}

void writeLoadedDump(LoadedTrace& loaded, const char* traceFileName, FILE* stream, TraceVisitor* problems) {
    if (traceFileName == nullptr || loaded.header() == nullptr) return;
    writeDump(loaded.header(), traceFileName, stream, problems, BufferNumbers::Checked);
}

void writeLoadedDump(LoadedTrace& loaded, TraceFiles& files, FILE* stream, TraceVisitor* problems) {
    if (loaded.header() == nullptr) return;
    writeDump(loaded.header(), files, stream, problems, BufferNumbers::Checked);
}

void writeDroppedLine(FILE* stream, const DroppedBuffers& dropped) {
    if (stream == nullptr) return;
    // With streams the line gives a number of records instead of a range: firstKept 500 reads "500
    // records are not kept" here, but "records 0 to 499 are not kept" in the form below.
    if (dropped.streams > 0) {
        fprintf(stream, "*** The older buffers of %d streams were dropped by KEP=%d", static_cast<int>(dropped.streams),
                static_cast<int>(dropped.keep));
        if (dropped.firstKeptKnown && dropped.firstKept > 0)
            fprintf(stream, ": %d records are not kept", static_cast<int>(dropped.firstKept));
        fputc('\n', stream);
        return;
    }
    fprintf(stream, "*** Buffers 0 to %d were dropped by KEP=%d", static_cast<int>(dropped.last),
            static_cast<int>(dropped.keep));
    // An unknown or zero firstKept leaves this part out; zero would otherwise read "records 0 to
    // -1".
    if (dropped.firstKeptKnown && dropped.firstKept > 0)
        fprintf(stream, ": records 0 to %d are not kept", static_cast<int>(dropped.firstKept) - 1);
    fputc('\n', stream);
}

void writeBufferDump(const STraceHeader* block, const unsigned char* buffer, FILE* stream) {
    if (block == nullptr || buffer == nullptr || stream == nullptr) return;
    DumpVisitor visitor(block, stream, nullptr);
    // The buffer's first four bytes are read here, low byte first, and handed to the walk. With no
    // problems visitor, damage found on the way is not reported.
    walkBufferRecords(buffer, block->bufferSize, loadLE32(buffer), visitor);
}

// Neither the stream nor the parts are checked here: the caller must have done both, as
// writeRecord does.
void writeRecordText(const STraceHeader* block, FILE* stream, const unsigned char* record,
                     const STraceRecord& head, const RecordParts& parts, int recordNumber) {
    const RecordNames names = recordNames(block, head);
    fputc('\n', stream);
    // Padded with zeros to seven digits: 42 gives "0000042 ". A negative number leaves the column
    // out.
    if (recordNumber >= 0) fprintf(stream, "%07d ", recordNumber);
    fprintf(stream, "%s %s:%s [%s @ %d ID:%d] TID:%d TS:%u @ %d\n", nameOrNull(names.type),
            nameOrNull(names.component), nameOrNull(names.routine), nameOrNull(names.file),
            head.line, head.probe, static_cast<int>(names.threadId), head.timestamp, head.depth);
    // The same value twice, signed and as its 32 bits: -1 gives "RC = -1 FFFFFFFF".
    if (parts.hasRc) fprintf(stream, "\tRC = %d %08X\n", parts.rc, static_cast<unsigned>(parts.rc));
    if (parts.text == TextKind::Narrow)
        writeNarrowText(stream, reinterpret_cast<const char*>(record + parts.textOffset));
    else if (parts.text == TextKind::Wide)
        writeWideText(stream, record + parts.textOffset);
    if (parts.hasData) writeDataLines(stream, record + parts.dataOffset, parts.dataLength);
}

void writeRecord(const STraceHeader* block, FILE* stream, const unsigned char* record, int recordNumber) {
    if (stream == nullptr || record == nullptr) return;
    STraceRecord head;
    // Copied out rather than read through a cast pointer, because the record may lie unaligned.
    memcpy(&head, record, sizeof head);
    RecordParts parts;
    // Parts are reset after a failed split, so no offset from a damaged record is followed.
    if (!splitRecord(record, head.size, &parts)) parts = RecordParts();
    writeRecordText(block, stream, record, head, parts, recordNumber);
}

void writeDataLines(FILE* stream, const unsigned char* data, int dataLength) {
    if (stream == nullptr || dataLength == 0) return;
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned char* next = data;
    // Two more than the width, for the line feed and the terminator; the fwrite below leaves the
    // terminator out.
    char line[kDataLineWidth + 2];
    int width = kDataBytesPerLine;
    int left = dataLength;
    // A negative length gives one blank line: width follows it below 0 and
    // the count left reaches 0 after one line.
    while (left != 0) {
        // 45 bytes give lines of 20, 20 and 5.
        if (left < width) width = left;
        // Blanks separate the pairs and fill a short last line, so its characters still start at
        // column 60.
        memset(line, ' ', kDataLineWidth);
        for (int k = 0; k < width; ++k) {
            const unsigned char byte = next[k];
            // Byte 0x4B at k = 2 puts '4' in column 6, 'B' in column 7 and 'K' in column 62.
            line[3 * k] = kHex[byte >> 4];
            line[3 * k + 1] = kHex[byte & 0x0F];
            // Anything outside printable ASCII becomes a dot, so that no control character in the
            // data can break the line.
            line[kDataCharColumn + k] = byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
        }
        line[kDataLineWidth] = '\n';
        line[kDataLineWidth + 1] = '\0';
        fwrite(line, 1, kDataLineWidth + 1, stream);
        // A negative width must not move the pointer back before the data.
        if (width > 0) next += width;
        left -= width;
    }
}

void writeNarrowText(FILE* stream, const char* text) {
    if (stream == nullptr) return;
    if (text != nullptr) fwrite(text, 1, strlen(text), stream);
    fputc('\n', stream);
}

void writeWideText(FILE* stream, const unsigned char* unit) {
    if (stream == nullptr) return;
    if (platform::streamIsBinary(stream)) {
        // A binary stream converts nothing: every unit, two bytes, low first.
        if (unit != nullptr) {
            for (; unit[0] != 0 || unit[1] != 0; unit += 2) {
                fputc(unit[0], stream);
                fputc(unit[1], stream);
            }
        }
        // The line feed is a two-byte unit as well, 0A 00, which keeps the units after it aligned
        // in the stream.
        fputc('\n', stream);
        fputc('\0', stream);
        return;
    }
    // A text stream in the "C" locale takes units up to 0xFF as one byte
    // each and stops at the first it cannot convert.
    if (unit != nullptr) {
        // The one condition ends the loop both at the terminator 00 00 and at a unit above 0xFF:
        // 41 00, 42 00, 00 01 writes "AB" and drops the rest.
        for (; unit[1] == 0 && unit[0] != 0; unit += 2) fputc(unit[0], stream);
    }
    fputc('\n', stream);
}

}  // namespace zelk
